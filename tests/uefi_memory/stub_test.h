// Fixture for the stub's memory code: the fake firmware plus the stub's
// globals back at their load-time values.
#ifndef XZBOOT_TESTS_UEFI_MEMORY_STUB_TEST_H
#define XZBOOT_TESTS_UEFI_MEMORY_STUB_TEST_H

#include "firmware_test.h"

class StubTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		stub_verbosity = 7;
		stub_opt_novamap = 0;
		flat_runtime_mapping = 0;
		runtime_virtual_base = 0x20000000;
	}

	bool console_has(const std::string &text) const
	{
		return fw.console_utf8().find(text) != std::string::npos;
	}
};

inline constexpr uint64_t MiB = 0x100000;

#endif

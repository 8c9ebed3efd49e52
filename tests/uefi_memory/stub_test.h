// Fixture for the stub's memory code: the fake firmware (with the stub's
// globals back at their load-time values) and a look at its console.
#ifndef XZBOOT_TESTS_UEFI_MEMORY_STUB_TEST_H
#define XZBOOT_TESTS_UEFI_MEMORY_STUB_TEST_H

#include "firmware_test.h"

class StubTest : public FirmwareTest {
protected:
	bool console_has(const std::string &text) const
	{
		return fw.console_utf8().find(text) != std::string::npos;
	}
};

inline constexpr uint64_t MiB = 0x100000;

#endif

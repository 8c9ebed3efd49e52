/*
 * GoogleTest fixture over the fake firmware: the stub's globals at their
 * load-time values, the stub reaching the firmware through its system-table
 * pointer, and after each test nothing may be left allocated or misused. A test that keeps memory by design hands it over
 * with fw.take_pages() after checking it.
 */
#ifndef XZBOOT_TESTS_FIRMWARE_TEST_H
#define XZBOOT_TESTS_FIRMWARE_TEST_H

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "stub_globals.h"
#include "uefi/stub.h"

class FirmwareTest : public ::testing::Test {
protected:
	void SetUp() override { start_stub(); }
	void TearDown() override
	{
		EXPECT_EQ(fw.leak_report(), "") << "the code under test left this behind";
		stub_system_table = nullptr;
	}

	// The stub as a freshly loaded image finds it, before each test and
	// before each row that must not see the switches an earlier row set.
	void start_stub()
	{
		reset_stub_globals();
		stub_system_table = fw.system_table();
	}

	fake::FakeFirmware fw;
};

// A table row's own text as its test's name: letters and digits kept, the
// rest '_', which is all GoogleTest takes.
inline std::string case_name(const char *text)
{
	std::string name;
	for (const char *p = text; *p; p++)
		name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return name;
}

#endif

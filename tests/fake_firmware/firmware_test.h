/*
 * GoogleTest fixture over the fake firmware: the stub reaches it through
 * its system-table pointer, and after each test nothing may be left
 * allocated or misused. A test that keeps memory by design hands it over
 * with fw.take_pages() after checking it.
 */
#ifndef XZBOOT_TESTS_FIRMWARE_TEST_H
#define XZBOOT_TESTS_FIRMWARE_TEST_H

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi/stub.h"

class FirmwareTest : public ::testing::Test {
protected:
	void SetUp() override { stub_system_table = fw.system_table(); }
	void TearDown() override
	{
		EXPECT_EQ(fw.leak_report(), "") << "the code under test left this behind";
		stub_system_table = nullptr;
	}

	fake::FakeFirmware fw;
};

#endif

/*
 * Fixture of the text tests: the fake firmware behind the system-table
 * pointer, and the stub's switches back at their load-time values, as the
 * firmware would find them in a freshly loaded image.
 */
#ifndef XZBOOT_TESTS_UEFI_TEXT_TEST_H
#define XZBOOT_TESTS_UEFI_TEXT_TEST_H

#include <string>
#include <vector>

#include "firmware_test.h"
#include "uefi/stub.h"

class TextTest : public FirmwareTest {
protected:
	// The UTF-16 chunks that reached OutputString, in order.
	std::vector<std::u16string> chunks() const { return fw.console_chunks(); }
};

#endif

// Fixture of the file, initial-RAM-disk and Secure Boot tests: the fake
// firmware behind the system-table pointer and the log level at its start.
#ifndef XZBOOT_TESTS_UEFI_FILES_FILES_TEST_H
#define XZBOOT_TESTS_UEFI_FILES_FILES_TEST_H

#include <string>

#include "fake_providers.h"
#include "firmware_test.h"

class StubFilesTest : public FirmwareTest {
protected:
	std::string console() const { return fw.console_utf8(); }
};

// The console text of one levelled message as it reaches the screen.
inline std::string shown(const std::string &message)
{
	std::string out = "EFI stub: ";
	for (char c : message) {
		if (c == '\n')
			out += '\r';
		out += c;
	}
	return out;
}

inline constexpr uint32_t no_limit = 0xFFFFFFFFu;

#endif

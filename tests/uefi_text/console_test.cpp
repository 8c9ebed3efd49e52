// Console output: message levels and the prefix, the 256-byte budget, the
// UTF-8 to UTF-16 conversion and the chunks handed to OutputString.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_test.h"

namespace {

using Units = std::u16string;
using Console = TextTest;

// Drops the chunk boundaries so that a test can compare text alone; tests about the boundaries
// compare chunks() directly.
Units joined(const std::vector<Units> &chunks)
{
	Units all;
	for (const auto &chunk : chunks)
		all += chunk;
	return all;
}

// Widens each byte to one unit, which is right for ASCII only. No carriage return is added, so
// expected texts spell out \r\n themselves.
Units units_of(const std::string &ascii) { return Units(ascii.begin(), ascii.end()); }

TEST_F(Console, LevelsAndPrefix)
{
	// A marked message is shown when its level is below the verbosity: STUB_DEBUG is dropped at 7
	// and shown at 10, level 0 is dropped at 0. Unmarked and STUB_CONTINUE text has no prefix and
	// needs a verbosity of at least 0. The result leaves out mark, prefix and added carriage
	// return, so "i\n" gives 2 although 13 units are shown.
	struct {
		int32_t verbosity;
		const char *message;
		int32_t result;
		const char *shown; // nullptr: nothing written
	} const cases[] = {
		{7, STUB_DEBUG "d\n", 0, nullptr},
		{7, STUB_INFO "i\n", 2, "EFI stub: i\r\n"},
		{7, STUB_MARK "0z", 1, "EFI stub: z"},
		{7, STUB_MARK "5five", 4, "EFI stub: five"},
		{4, STUB_ERROR "e", 1, "EFI stub: e"},
		{4, STUB_WARNING "w", 0, nullptr},
		{4, STUB_INFO "i", 0, nullptr},
		{10, STUB_DEBUG "d", 1, "EFI stub: d"},
		{7, "plain\n", 6, "plain\r\n"},
		{0, "plain", 5, "plain"},
		{0, STUB_MARK "0z", 0, nullptr},
		{0, STUB_CONTINUE "more", 4, "more"},
		{7, STUB_CONTINUE "more", 4, "more"},
		{-1, "plain", 0, nullptr},
		{-1, STUB_CONTINUE "more", 0, nullptr},
		{-1, STUB_ERROR "e", 0, nullptr},
		// A mark with any other byte is no mark: shown whole, U+0001 included.
		{7, STUB_MARK, 1, "\x01"},
		{7, STUB_MARK "8abc", 5, "\x01" "8abc"},
		{0, STUB_MARK "9", 2, "\x01" "9"},
	};
	for (const auto &c : cases) {
		fw.clear_console();
		stub_verbosity = c.verbosity;
		EXPECT_EQ(stub_print_message(c.message), c.result) << c.verbosity << " " << c.message + 1;
		if (!c.shown)
			EXPECT_TRUE(chunks().empty()) << c.verbosity << " " << c.message + 1;
		else
			EXPECT_EQ(joined(chunks()), units_of(c.shown)) << c.verbosity << " " << c.message + 1;
	}
}

TEST_F(Console, PrefixIsAConsoleWriteOfItsOwn)
{
	// "ERROR: " is 7 bytes, "bad" 3, then a space, the digit and the line feed: 13, without the
	// prefix.
	EXPECT_EQ(stub_print_message(STUB_ERROR "ERROR: %s %d\n", "bad", 7), 13);
	EXPECT_EQ(chunks(), (std::vector<Units>{u"EFI stub: ", u"ERROR: bad 7\r\n"}));
}

TEST_F(Console, MessageBudgetIs255Bytes)
{
	// 254 letters and the line feed make 255 bytes, which with the NUL fill the 256. Prefix and
	// carriage return are not charged to the budget, so 266 units reach the console.
	const std::string fits(255 - 1, 'a');
	EXPECT_EQ(stub_print_message(STUB_INFO "%s\n", fits.c_str()), 255);
	EXPECT_EQ(joined(chunks()), u"EFI stub: " + units_of(fits) + u"\r\n");

	fw.clear_console();
	const std::string too_long(256 - 1, 'b');
	EXPECT_EQ(stub_print_message(STUB_INFO "%s\n", too_long.c_str()), -1);
	// The 255 bytes that fitted lose the message's own line feed; the notice
	// follows on the same line.
	EXPECT_EQ(joined(chunks()), u"EFI stub: " + units_of(too_long) + u"[Message truncated]\r\n");

	fw.clear_console();
	const std::string far_too_long(1000, 'c');
	EXPECT_EQ(stub_print_message("%s%s", far_too_long.c_str(), "tail"), -1);
	EXPECT_EQ(joined(chunks()), units_of(far_too_long.substr(0, 255)) + u"[Message truncated]\r\n");
}

TEST_F(Console, NulFromADirectiveEndsWhatIsShown)
{
	// The formatter counts the NUL as an ordinary byte, hence 3, while the console conversion
	// takes it as the end of the text.
	EXPECT_EQ(stub_print_message("a%cb", 0), 3);
	EXPECT_EQ(joined(chunks()), u"a");
}

TEST_F(Console, UnknownDirectiveEndsTheMessage)
{
	// "WARNING: 50%, " is 14 bytes. The line feed behind the unknown directive is lost with the
	// rest, so no \r\n is shown.
	EXPECT_EQ(stub_print_message(STUB_WARNING "WARNING: %d%%, %f and on\n", 50, 1.0), 14);
	EXPECT_EQ(joined(chunks()), u"EFI stub: WARNING: 50%, ");
}

TEST_F(Console, Utf8BecomesUtf16)
{
	// The refused rows cover overlong forms, encoded surrogates, values above U+10FFFF, stray
	// continuation bytes and cut sequences. For an accepted pair, U+1F600 less 0x10000 is 0xF600,
	// whose upper and lower ten bits give 0xD83D and 0xDE00.
	struct {
		std::string bytes;
		Units units;
	} const cases[] = {
		{"ab\ncd", {0x61, 0x62, 0x0D, 0x0A, 0x63, 0x64}},
		{"\n", {0x0D, 0x0A}},
		{"\xC3\xA9", {0x00E9}},
		{"\xE2\x82\xAC", {0x20AC}},
		{"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
		{"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
		{"\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80", {0x7FF, 0x800, 0xFFFF, 0xD800, 0xDC00}},
		// Refused input is shown byte by byte as Latin-1.
		{"\xC3", {0x00C3}},
		{"\xC3\x28", {0x00C3, 0x0028}},
		{"\xC3\xC3", {0x00C3, 0x00C3}},
		{"\xE2\xC0\xAC", {0x00E2, 0x00C0, 0x00AC}},
		{"\xC0\x80", {0x00C0, 0x0080}},
		{"\xC1\xBF", {0x00C1, 0x00BF}},
		{"\xE0\x9F\xBF", {0x00E0, 0x009F, 0x00BF}},
		{"\xF0\x8F\xBF\xBF", {0x00F0, 0x008F, 0x00BF, 0x00BF}},
		{"\xED\xA0\x80", {0x00ED, 0x00A0, 0x0080}},
		{"\xED\xBF\xBF", {0x00ED, 0x00BF, 0x00BF}},
		{"\xF4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},
		{"\x80\xBF\xFF", {0x0080, 0x00BF, 0x00FF}},
		{"\xF8\x88\x80\x80\x80", {0x00F8, 0x0088, 0x0080, 0x0080, 0x0080}},
		{"\xE2\x82", {0x00E2, 0x0082}},
		{"\xE2\x82\n", {0x00E2, 0x0082, 0x0D, 0x0A}},
		{"\xF0\x9F\x98" "A", {0x00F0, 0x009F, 0x0098, 0x41}},
	};
	for (const auto &c : cases) {
		fw.clear_console();
		stub_write_utf8(c.bytes.c_str());
		EXPECT_EQ(chunks(), std::vector<Units>{c.units}) << testing::PrintToString(c.bytes);
	}
}

TEST_F(Console, ChunksOfAtMost127Units)
{
	// 125 is the pivot: a character of two units still fits behind it and makes 127. At 126 units
	// the chunk is closed, since a pair might no longer fit, so 127 letters split into 126 and 1
	// and neither \r\n nor a surrogate pair is torn apart.
	const std::string a125(125, 'a');
	struct {
		std::string text;
		std::vector<size_t> sizes;
		Units last_units_of_first; // checked when not empty
	} const cases[] = {
		{"", {}, {}},
		{a125, {125}, {}},
		{std::string(126, 'a'), {126}, {}},
		{std::string(127, 'a'), {126, 1}, {}},
		{std::string(300, 'a'), {126, 126, 48}, {}},
		{a125 + "\nx", {127, 1}, {0x0D, 0x0A}},
		{a125 + "\xF0\x9F\x98\x80" "x", {127, 1}, {0xD83D, 0xDE00}},
		{std::string(124, 'a') + "\n\n", {126, 2}, {0x0D, 0x0A}},
		{std::string(100, '\n'), {126, 74}, {0x0D, 0x0A}},
	};
	for (const auto &c : cases) {
		fw.clear_console();
		fw.clear_calls();
		stub_write_utf8(c.text.c_str());
		const auto got = chunks();
		std::vector<size_t> sizes;
		for (const auto &chunk : got)
			sizes.push_back(chunk.size());
		EXPECT_EQ(sizes, c.sizes) << c.text.size();
		// Empty text must cause no call at all, not a call with an empty string.
		EXPECT_EQ(fw.calls_of(fake::Service::OutputString).size(), c.sizes.size());
		if (!c.last_units_of_first.empty())
			EXPECT_EQ(got[0].substr(got[0].size() - 2), c.last_units_of_first);
	}
}

// The level-3 message of the file loader, with a firmware file name that
// holds a lone surrogate: two conversions, UTF-16 to UTF-8 and back.
TEST_F(Console, FirmwareTextThroughBothConversions)
{
	const char16_t name[] = {0x0061, 0xD800, 0x0062, 0x20AC, 0};
	// The fixed text is 28 bytes, the name 1 + 3 + 1 + 3 with U+FFFD in place of the lone
	// surrogate, and the line feed 1: 37.
	EXPECT_EQ(stub_print_message(STUB_ERROR "ERROR: Failed to open file: %ls\n", name), 37);
	const char16_t tail[] = {0x0061, 0xFFFD, 0x0062, 0x20AC, 0x000D, 0x000A};
	// tail has no terminator, so its length is passed.
	EXPECT_EQ(chunks(), (std::vector<Units>{u"EFI stub: ", u"ERROR: Failed to open file: " + Units(tail, 6)}));
}

// OutputString's status is handed back, and a failed write does not stop
// the chunks after it.
TEST_F(Console, FailedWriteDoesNotStopTheRest)
{
	// The 1 selects the next call after arming, so the first chunk of 126 is lost. The failed call
	// is still counted, but its text is not recorded.
	fw.fail(fake::Service::OutputString, 1, EFI_DEVICE_ERROR);
	stub_write_utf8(std::string(300, 'a').c_str());
	EXPECT_EQ(fw.count(fake::Service::OutputString), 3u);
	EXPECT_EQ(chunks(), (std::vector<Units>{Units(126, u'a'), Units(48, u'a')}));

	fw.fail(fake::Service::OutputString, 1, EFI_DEVICE_ERROR);
	EXPECT_EQ(stub_con_output_string(u"x"), EFI_DEVICE_ERROR);
	EXPECT_EQ(stub_con_output_string(u"y"), EFI_SUCCESS);
	const auto calls = fw.calls_of(fake::Service::OutputString);
	ASSERT_FALSE(calls.empty());
	EXPECT_EQ(calls.back().args[0], reinterpret_cast<uintptr_t>(fw.system_table()->ConOut));
}

// Firmware without a console: messages go nowhere instead of through a
// null protocol.
TEST_F(Console, NoConsoleOutput)
{
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = fw.system_table()->ConOut;
	fw.system_table()->ConOut = nullptr;
	EXPECT_EQ(stub_con_output_string(u"x"), EFI_UNSUPPORTED);
	// The result is the message's length, 9, even when nothing could be written.
	EXPECT_EQ(stub_print_message(STUB_ERROR "ERROR: %d\n", 1), 9);
	fw.system_table()->ConOut = con_out;
	EXPECT_EQ(fw.count(fake::Service::OutputString), 0u);
}

} // namespace

// The command line: conversion of the load options, argument splitting,
// the option table, the comma-list test and the unused integer helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text_test.h"

namespace {

using fake::Service;

// Feeds load options and command lines to the stub's text functions and compares the results with
// tables. Tests on this fixture run against the fake firmware, so they also check pool calls,
// console text and the switches that the option parser sets; the plain tests call functions that
// need no firmware. convert() puts UTF-16 units into firmware memory and passes them to
// convert_raw(), which runs the converter, checks its buffer and frees it. Switches, console text
// and recorded calls outlast a call, so a test that tries several lines resets what it checks in
// between.
class CommandLine : public TextTest {
protected:
	// Converts the load options (given as UTF-16 units and a byte size) and
	// frees the pool buffer again after checking it.
	std::string convert(const std::u16string &units, int64_t byte_size = -1)
	{
		// The options live in firmware memory of exactly their size, so
		// that a read past LoadOptionsSize is seen.
		const uint32_t size = byte_size < 0 ? static_cast<uint32_t>(units.size() * 2) : byte_size;
		// Stays null for an empty string, so that is handed over as missing options.
		void *options = nullptr;
		if (!units.empty()) {
			options = fw.firmware_alloc(units.size() * 2, 2);
			memcpy(options, units.data(), units.size() * 2);
		}
		// size may be below the allocation, as with 7 of the 10 bytes of "quiet", but must not
		// exceed it, or the converter would be told to read past the units.
		return convert_raw(options, size);
	}

	// The converter returns a NUL-terminated pool buffer and stores its length with the NUL
	// counted: "qui" gives 4, which is also the size asked of AllocatePool.
	std::string convert_raw(void *options, uint32_t size)
	{
		EFI_LOADED_IMAGE_PROTOCOL image = {};
		image.LoadOptions = options;
		image.LoadOptionsSize = size;
		// A length that no table entry has, so a converter that leaves it unset fails the checks
		// below.
		uint32_t length = 0xDEAD;
		// Earlier conversions in the same test allocated too, and the check below expects exactly
		// one allocation.
		fw.clear_calls();
		char *line = stub_load_options_to_utf8(&image, &length);
		EXPECT_NE(line, nullptr);
		if (!line)
			return "<null>";
		const auto allocs = fw.calls_of(Service::AllocatePool);
		EXPECT_EQ(allocs.size(), 1u);
		EXPECT_EQ(allocs[0].args[0], uint64_t{EfiLoaderData});
		EXPECT_EQ(allocs[0].args[1], length);
		const std::string text(line);
		// text ends at the first NUL, so a NUL inside the line would show here as a length that
		// does not match.
		EXPECT_EQ(text.size() + 1, length);
		EXPECT_EQ(fw.boot_services()->FreePool(line), EFI_SUCCESS);
		return text;
	}

	// The console's text, UTF-16 narrowed (the tests print only ASCII).
	std::string console() const { return fw.console_utf8(); }

	// A failed assertion leaves this helper but not the test, which goes on to its own checks.
	void apply(const char *command_line) { ASSERT_EQ(stub_apply_command_line_options(command_line), EFI_SUCCESS); }
};

// The caller adds the "EFI stub: " prefix. The carriage return is part of the text because
// console() in this fixture does not remove it.
std::string too_long(int kept) { return "ERROR: Command line is too long: truncated to " + std::to_string(kept) + " bytes\r\n"; }

// Turns each char into one unit, which is right for ASCII only; other characters in the tables are
// written as UTF-16 literals.
std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST_F(CommandLine, NoOptionsGiveAnEmptyLine)
{
	EXPECT_EQ(convert_raw(nullptr, 0), "");
	// A null pointer gives an empty line even when the size claims 40 bytes.
	EXPECT_EQ(convert_raw(nullptr, 40), "");
	EXPECT_EQ(convert(u"quiet", 0), "");
	EXPECT_EQ(convert(u"quiet", 1), "");
	// An odd last byte is not half a unit.
	EXPECT_EQ(convert(u"quiet", 7), "qui");
	EXPECT_EQ(console(), "");
}

TEST_F(CommandLine, Conversion)
{
	const std::u16string pair = u"\U0001F600";
	// The line ends at the first newline or NUL. A surrogate without its partner becomes U+FFFD,
	// which is EF BF BD, and the unit after it is still converted, so 0x61 0xD800 0x62 keeps its
	// b. At the very end a lone high surrogate is dropped instead. 0x7FF and 0x800 lie on either
	// side of the step from two to three bytes, and 0xDBFF 0xDFFF is the highest code point,
	// U+10FFFF.
	struct {
		std::u16string units;
		std::string line;
	} const cases[] = {
		{u"quiet\nnoinitrd", "quiet"},
		{std::u16string(u"ab\0cd", 5), "ab"},
		{u"h\u00E9llo \u20AC" + pair, "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80"},
		{std::u16string{0x61, 0xD800, 0x62}, "a\xEF\xBF\xBD" "b"},
		{std::u16string{0x61, 0xDC00, 0x62}, "a\xEF\xBF\xBD" "b"},
		{std::u16string{0x61, 0xDBFF, 0xDFFF}, "a\xF4\x8F\xBF\xBF"},
		{u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
		// A high surrogate as the very last unit may be cut from its pair.
		{std::u16string{0x61, 0xD83D}, "a"},
		// Quotes and blanks are kept as they are.
		{u" \"a b\"  c\t", " \"a b\"  c\t"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(convert(c.units), c.line);
	EXPECT_EQ(console(), "");
}

TEST_F(CommandLine, LongLinesAreCutAtUnquotedWhiteSpace)
{
	const std::string a1023(1023, 'a');
	std::string e_acute_511;
	for (int i = 0; i < 511; i++)
		e_acute_511 += "\xC3\xA9";
	// The limit is 1023 bytes plus the NUL, counted in UTF-8: 511 two-byte characters and an a
	// make 1023 and fit, while 512 of them make 1024 and do not. A longer line is cut at a blank
	// outside quotes, and becomes empty when there is none.
	struct {
		std::u16string units;
		std::string line;
		// Used as a flag: when it is not null, the expected text is built from kept, and the
		// string itself is not read.
		const char *message; // nullptr: none
		int kept;
	} const cases[] = {
		{u16(a1023), a1023, nullptr, 0},
		{u16(std::string(1024, 'a')), "", "", 0},
		{u16(std::string(600, 'a') + " " + std::string(600, 'b')), std::string(600, 'a'), "", 600},
		{u16("x \"" + std::string(600, 'q') + " " + std::string(600, 'r') + "\""), "x", "", 1},
		{u16("a b" + std::string(1021, 'c')), "a", "", 1},
		// The blank that makes the count reach 1024 is itself a cut point.
		{u16(std::string(1023, 'a') + " b"), std::string(1023, 'a'), "", 1023},
		{u16(std::string(1022, 'a') + "\tb"), std::string(1022, 'a'), "", 1022},
		{u16(std::string(1021, 'a') + "\tb"), std::string(1021, 'a') + "\tb", nullptr, 0},
		{std::u16string(511, u'\u00E9') + u"a", e_acute_511 + "a", nullptr, 0},
		{std::u16string(512, u'\u00E9'), "", "", 0},
		// A quote outside the counted text never helps: no cut point, empty.
		{u16("\"" + std::string(1100, 'z')), "", "", 0},
		// Only units below 0x80 can be cut points.
		{u16(std::string(1000, 'a')) + u"\u00A0" + u16(std::string(30, 'a')), "", "", 0},
		{u16(std::string(1000, 'a') + " ") + std::u16string(10, u'\u20AC'), std::string(1000, 'a'), "", 1000},
	};
	for (const auto &c : cases) {
		// Takes away the message of the case before, so that the comparison sees this one alone.
		fw.clear_console();
		EXPECT_EQ(convert(c.units), c.line) << c.units.size();
		if (c.message)
			EXPECT_EQ(console(), "EFI stub: " + too_long(c.kept)) << c.units.size();
		else
			EXPECT_EQ(console(), "") << c.units.size();
	}
}

TEST_F(CommandLine, ConversionPoolFailure)
{
	fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	EFI_LOADED_IMAGE_PROTOCOL image = {};
	uint32_t length = 77;
	// Even an image without options needs a buffer for the NUL, so the failing allocation is
	// reached.
	EXPECT_EQ(stub_load_options_to_utf8(&image, &length), nullptr);
	// The length keeps its old value on failure, so a caller has to look at the returned pointer
	// first.
	EXPECT_EQ(length, 77u);
	EXPECT_EQ(console(), "");
}

struct Split {
	const char *text;
	// The marker tells a missing value from an empty one: b alone has none, while c= has an empty
	// string.
	std::vector<std::pair<std::string, std::string>> arguments; // value "<none>" for NULL
};

std::vector<std::pair<std::string, std::string>> split_all(const char *text)
{
	// The splitter takes a writable pointer and a literal must not be written to, so it gets a
	// copy, with the NUL.
	std::vector<char> buffer(text, text + strlen(text) + 1);
	std::vector<std::pair<std::string, std::string>> out;
	char *position = const_cast<char *>(stub_skip_blanks(buffer.data()));
	while (*position) {
		char *name;
		char *value;
		char *next = stub_split_argument(position, &name, &value);
		// The loop ends only if each call moves forward. position is read again afterwards, so
		// next may reach the final NUL but not pass it.
		EXPECT_GT(next, position);
		EXPECT_LE(next, buffer.data() + buffer.size() - 1);
		out.emplace_back(name, value ? value : "<none>");
		// No blanks are skipped here, so the splitter has to return the start of the next
		// argument, not the end of this one.
		position = next;
	}
	return out;
}

TEST(SplitArgument, Table)
{
	// An = ends the name unless it is the first character: =quiet is all name, while ==x has the
	// name = and the value x. A quote that opens the argument or the value is removed, and so is
	// its partner when that comes last; others stay, as in k=v". Blanks inside quotes do not
	// split. The byte 0xA0 counts as a blank, so a UTF-8 no-break space is torn apart and its 0xC2
	// stays on the name.
	const Split cases[] = {
		{"", {}},
		{"  \t ", {}},
		{"quiet", {{"quiet", "<none>"}}},
		{"  a=1   b \t c=", {{"a", "1"}, {"b", "<none>"}, {"c", ""}}},
		{"a=b=c", {{"a", "b=c"}}},
		{"=quiet", {{"=quiet", "<none>"}}},
		{"==x", {{"=", "x"}}},
		{"\"efi=debug,novamap\" x", {{"efi", "debug,novamap"}, {"x", "<none>"}}},
		{"efi=\"debug,novamap\"", {{"efi", "debug,novamap"}}},
		{"efi=\"a b\" next", {{"efi", "a b"}, {"next", "<none>"}}},
		{"\"a b\"c", {{"a b\"c", "<none>"}}},
		{"a\"b c\"d e", {{"a\"b c\"d", "<none>"}, {"e", "<none>"}}},
		{"x=\"unterminated value", {{"x", "unterminated value"}}},
		{"\"", {{"", "<none>"}}},
		{"\"\" y", {{"", "<none>"}, {"y", "<none>"}}},
		{"k=\"", {{"k", ""}}},
		{"k=v\"", {{"k", "v\""}}},
		{"quiet\xC2\xA0noinitrd", {{"quiet\xC2", "<none>"}, {"noinitrd", "<none>"}}},
		{"a\x0b" "b\rc", {{"a", "<none>"}, {"b", "<none>"}, {"c", "<none>"}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(split_all(c.text), c.arguments) << c.text;
}

TEST(ListHasWord, Table)
{
	// A match is a whole item between commas. Case matters, a blank belongs to its item, and a
	// longer item that merely ends in the word, such as no_disable_early_pci_dma, does not count.
	// Empty items do no harm.
	struct {
		const char *list;
		const char *word;
		int result;
	} const cases[] = {
		{"debug", "debug", 1},
		{"novamap,debug", "debug", 1},
		{"debug,novamap", "debug", 1},
		{",debug", "debug", 1},
		{",,debug,,", "debug", 1},
		{"debugging", "debug", 0},
		{"Debug", "debug", 0},
		{"de,bug", "debug", 0},
		{" debug", "debug", 0},
		{"", "debug", 0},
		{"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(stub_list_has_word(c.list, c.word), c.result) << c.list << " / " << c.word;
}

TEST_F(CommandLine, Options)
{
	// The order is that of the braces in the table: {10, 0, 1, 0} is verbosity 10 with novamap
	// set. {7, 0, 0, 0} is the state that start_stub() leaves.
	struct Expect {
		int32_t verbosity;
		uint8_t noinitrd, novamap, stop_pci_dma;
	};
	// The later of quiet (4) and efi=debug (10) wins. An efi= with a value sets novamap anew, so
	// efi=nochunk clears it, while efi without a value leaves it. The PCI DMA switch survives a
	// later efi=debug, and in one list no_disable_early_pci_dma beats its opposite. A bare -- ends
	// the options, but --=1 is an argument like others.
	struct {
		const char *line;
		Expect expect;
	} const cases[] = {
		{"", {7, 0, 0, 0}},
		{"quiet", {4, 0, 0, 0}},
		{"quiet=0", {4, 0, 0, 0}},
		{"Quiet quiet2 =quiet efi nokaslr", {7, 0, 0, 0}},
		{"noinitrd", {7, 1, 0, 0}},
		{"noinitrd=0", {7, 1, 0, 0}},
		{"quiet efi=debug", {10, 0, 0, 0}},
		{"efi=debug quiet", {4, 0, 0, 0}},
		{"efi=debugging efi=Debug", {7, 0, 0, 0}},
		{"efi=,debug", {10, 0, 0, 0}},
		{"efi=novamap", {7, 0, 1, 0}},
		{"efi=novamap efi=nochunk", {7, 0, 0, 0}},
		{"efi=novamap efi", {7, 0, 1, 0}},
		{"efi=disable_early_pci_dma", {7, 0, 0, 1}},
		{"efi=no_disable_early_pci_dma,disable_early_pci_dma", {7, 0, 0, 0}},
		{"efi=no_disable_early_pci_dma,disable_early_pci_dma efi=debug", {10, 0, 0, 0}},
		{"efi=disable_early_pci_dma efi=debug", {10, 0, 0, 1}},
		{"-- quiet", {7, 0, 0, 0}},
		{"noinitrd -- quiet", {7, 1, 0, 0}},
		{"--=1 quiet", {4, 0, 0, 0}},
		{"\"efi=debug,novamap\"", {10, 0, 1, 0}},
		{"efi=\"debug,novamap\"", {10, 0, 1, 0}},
		{"efi=\"debug ,novamap\"", {7, 0, 1, 0}},
		{"quiet\xC2\xA0noinitrd", {7, 1, 0, 0}},
		{"  \t noinitrd\t", {7, 1, 0, 0}},
	};
	for (const auto &c : cases) {
		// Puts the switches back to their defaults, as the line before may have moved them.
		start_stub();
		apply(c.line);
		EXPECT_EQ(stub_verbosity, c.expect.verbosity) << c.line;
		EXPECT_EQ(stub_opt_noinitrd, c.expect.noinitrd) << c.line;
		EXPECT_EQ(stub_opt_novamap, c.expect.novamap) << c.line;
		EXPECT_EQ(stub_opt_stop_pci_dma, c.expect.stop_pci_dma) << c.line;
	}
	EXPECT_EQ(console(), "");
}

// The parser works on a copy: the line that the kernel gets stays whole.
TEST_F(CommandLine, OptionsLeaveTheLineAlone)
{
	// The blanks, quotes and = are places where splitting would leave marks in the text. quiet
	// stands after --, so verbosity has to stay at 7.
	const char line[] = "a=\"b c\" video=efifb:auto -- quiet";
	std::vector<char> copy(line, line + sizeof(line));
	fw.clear_calls();
	apply(copy.data());
	EXPECT_STREQ(copy.data(), line);
	EXPECT_EQ(stub_verbosity, 7);
	EXPECT_EQ(video_option_settings.kind, video_option_auto);
	const auto allocs = fw.calls_of(Service::AllocatePool);
	ASSERT_EQ(allocs.size(), 1u);
	EXPECT_EQ(allocs[0].args[0], uint64_t{EfiLoaderData});
	// sizeof counts the NUL, so the working copy takes exactly the string's own size.
	EXPECT_EQ(allocs[0].args[1], sizeof(line));
	ASSERT_EQ(fw.count(Service::FreePool), 1u);
	EXPECT_EQ(fw.calls_of(Service::FreePool)[0].status, EFI_SUCCESS);
}

// Only the first 1023 bytes of a longer line are looked at.
TEST_F(CommandLine, OptionsReadAtMost1023Bytes)
{
	const std::string filler(1000, 'x');
	// Here quiet ends at byte 1006, within the limit.
	apply((filler + " quiet").c_str());
	EXPECT_EQ(stub_verbosity, 4);
	start_stub();
	// 1000 + 19 + 1 bytes come before quiet, so three of its letters fit and the parser sees qui,
	// which changes nothing.
	apply((filler + std::string(19, ' ') + " quiet").c_str());
	EXPECT_EQ(stub_verbosity, 7);
	fw.clear_calls();
	apply(std::string(5000, 'y').c_str());
	EXPECT_EQ(fw.calls_of(Service::AllocatePool).at(0).args[1], 1024u);
}

TEST_F(CommandLine, VideoOptionsReachTheGraphicsParser)
{
	// mode_or_width holds the mode number or the width, depending on kind. A later valid option
	// replaces an earlier one, but an unknown word such as foo leaves the earlier choice in place.
	struct {
		const char *line;
		uint32_t kind;
		uint32_t mode_or_width;
	} const cases[] = {
		{"video=efifb:list", video_option_list, 0},
		{"video=efifb:mode=7", video_option_mode, 7},
		{"video=efifb", video_option_none, 0},
		{"video=vesafb:list", video_option_none, 0},
		{"video", video_option_none, 0},
		{"video=efifb:auto video=efifb:mode=1", video_option_mode, 1},
		{"video=efifb:mode=1 video=efifb:foo", video_option_mode, 1},
		{"\"video=efifb:800x600\"", video_option_resolution, 800},
	};
	for (const auto &c : cases) {
		start_stub();
		apply(c.line);
		EXPECT_EQ(video_option_settings.kind, c.kind) << c.line;
		EXPECT_EQ(video_option_settings.mode_or_width, c.mode_or_width) << c.line;
	}
}

TEST_F(CommandLine, NullLineChangesNothing)
{
	EXPECT_EQ(stub_apply_command_line_options(nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw.count(Service::AllocatePool), 0u);
}

// No working copy: the status comes back and no switch moves.
TEST_F(CommandLine, OptionsPoolFailure)
{
	fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	// Each of these options would move a switch, so the checks below show that none was applied
	// before the copy was made.
	EXPECT_EQ(stub_apply_command_line_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_verbosity, 7);
	EXPECT_EQ(stub_opt_noinitrd, 0);
	EXPECT_EQ(stub_opt_novamap, 0);
	EXPECT_EQ(fw.count(Service::FreePool), 0u);
	EXPECT_EQ(console(), "");
}

TEST(AdjustLoadOptions, LeavesBothAlone)
{
	char16_t text[] = u"x";
	VOID *options = text;
	// One character and the NUL, at two bytes each.
	uint32_t size = 4;
	stub_adjust_load_options(&options, &size);
	EXPECT_EQ(options, text);
	EXPECT_EQ(size, 4u);
}

TEST(TakeIntItem, Table)
{
	// The result is 0 for no number, 1 for a number alone, 2 when a comma follows, which is
	// consumed too, and 3 when a minus follows, which is left for the caller: "12-3" consumes 2.
	// 0x and a leading 0 choose the base, so 010 is 8. 4294967297 is 2^32 + 1 and keeps its low 32
	// bits, 1.
	struct {
		const char *text;
		int result;
		int32_t value;
		int consumed;
	} const cases[] = {
		{"", 0, 0x5A5A, 0},
		{"12", 1, 12, 2},
		{"12,3", 2, 12, 3},
		{"12-3", 3, 12, 2},
		{"-12", 1, -12, 3},
		{"0x1f,", 2, 31, 5},
		{"010x", 1, 8, 3},
		{"4294967297", 1, 1, 10},
		{"-", 0, 0, 1},
		{"x", 0, 0, 0},
		{",", 0, 0, 0},
	};
	for (const auto &c : cases) {
		const char *cursor = c.text;
		// Shows whether the value was written: an empty text leaves it alone, while x or a lone
		// minus sets it to 0.
		int32_t value = 0x5A5A;
		EXPECT_EQ(stub_take_int_item(&cursor, &value), c.result) << c.text;
		EXPECT_EQ(value, c.value) << c.text;
		EXPECT_EQ(cursor - c.text, c.consumed) << c.text;
	}
	// A null text counts as one without a number, and the place for the value may be null as well.
	const char *cursor = nullptr;
	EXPECT_EQ(stub_take_int_item(&cursor, nullptr), 0);
	cursor = "5,";
	EXPECT_EQ(stub_take_int_item(&cursor, nullptr), 2);
}

TEST(TakeIntList, Table)
{
	// capacity includes element 0, so "1,2,3" with capacity 3 stores two numbers and stops after
	// the second comma. A range is written out, so 2-5 gives four values; one that runs backwards,
	// such as 5-3, adds nothing and ends the list.
	struct {
		const char *text;
		uint32_t capacity;
		std::vector<int32_t> values; // element 0 is the count
		int consumed;
	} const cases[] = {
		{"", 4, {0}, 0},
		{"1,2,3", 8, {3, 1, 2, 3}, 5},
		{"1,2,3", 3, {2, 1, 2}, 4},
		{"7", 8, {1, 7}, 1},
		{"2-5", 8, {4, 2, 3, 4, 5}, 3},
		{"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
		// The range's upper bound is read again as an item only when there
		// is room left, so it is not counted here.
		{"0-9", 4, {9, 0, 1, 2}, 2},
		{"5-3", 8, {0}, 2},
		{"1,5-3", 8, {1, 1}, 4},
		{"-2-1", 8, {4, -2, -1, 0, 1}, 4},
		{"1,x", 8, {1, 1}, 2},
	};
	for (const auto &c : cases) {
		// Element 0 is written even with capacity 0, so there has to be at least one.
		std::vector<int32_t> values(c.capacity ? c.capacity : 1, 0x5A5A);
		const char *end = stub_take_int_list(c.text, c.capacity, values.data());
		// Cuts off the elements that the table does not describe; they are not checked.
		values.resize(c.values.size());
		EXPECT_EQ(values, c.values) << c.text << " / " << c.capacity;
		EXPECT_EQ(end - c.text, c.consumed) << c.text << " / " << c.capacity;
	}
}

// With capacity 0 the list is only counted, into element 0, ranges too.
TEST(TakeIntList, CountOnly)
{
	// There is room for the count alone, so a range must not be written out. The upper bound is
	// counted here: 1, 2 and 7 to 9 make 5.
	int32_t count = 0x5A5A;
	stub_take_int_list("1,2,7-9", 0, &count);
	EXPECT_EQ(count, 5);
	stub_take_int_list("0-1000000000", 0, &count);
	EXPECT_EQ(count, 1000000001);
}

TEST(ParseSizeSuffix, Table)
{
	// The suffixes are powers of 1024 in either case and are consumed with the number, while a
	// comma or an x is left. 16E is 16 times 2^60, which is 2^64 and wraps to 0 in 64 bits.
	struct {
		const char *text;
		uint64_t value;
		int consumed;
	} const cases[] = {
		{"123", 123, 3},
		{"4k", 4096, 2},
		{"4K,", 4096, 2},
		{"2m", 2ull << 20, 2},
		{"3G", 3ull << 30, 2},
		{"1t", 1ull << 40, 2},
		{"1P", 1ull << 50, 2},
		{"1e", 1ull << 60, 2},
		{"16E", 0, 3},
		{"0x10M", 16ull << 20, 5},
		{"5x", 5, 1},
		{"", 0, 0},
	};
	for (const auto &c : cases) {
		const char *end = nullptr;
		EXPECT_EQ(stub_parse_size_suffix(c.text, &end), c.value) << c.text;
		EXPECT_EQ(end - c.text, c.consumed) << c.text;
	}
	// A caller that does not need the end of the number may pass null for it.
	EXPECT_EQ(stub_parse_size_suffix("8k", nullptr), 8192u);
}

} // namespace

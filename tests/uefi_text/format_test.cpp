// The bounded formatter: directives, the UTF-16 conversion, the cut at the
// buffer's size and the division-free decimal conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "uefi/stub.h"

namespace {

// Texts checked through formatted() must be shorter than this, as the NUL needs a byte too.
constexpr uint32_t big = 600;

// The complete output (when it fits in `big`) and the returned length.
template <typename... Args>
std::string formatted(uint32_t *length, const char *format, Args... args)
{
	char buffer[big];
	// The non-zero fill proves that the NUL found at buffer[*length] was stored by the formatter.
	memset(buffer, 0x55, sizeof(buffer));
	*length = stub_snprintf(buffer, sizeof(buffer), format, args...);
	EXPECT_LT(*length, big) << format;
	EXPECT_EQ(buffer[*length], 0) << format;
	// The explicit length keeps NUL bytes inside the output, as "a%cb" with 0 produces.
	return std::string(buffer, *length);
}

// The expected text must be a string literal: sizeof then gives its length with embedded NULs
// included, which a pointer would not.
#define EXPECT_FORMAT(expected, ...)                                                                   \
	do {                                                                                           \
		uint32_t length_;                                                                      \
		const std::string expected_(expected, sizeof(expected) - 1);                          \
		EXPECT_EQ(formatted(&length_, __VA_ARGS__), expected_) << #__VA_ARGS__;                \
		EXPECT_EQ(length_, expected_.size()) << #__VA_ARGS__;                                  \
	} while (0)

void *pointer(uintptr_t value) { return reinterpret_cast<void *>(value); }

TEST(Format, PlainNumbers)
{
	EXPECT_FORMAT("0", "%d", 0);
	EXPECT_FORMAT("-42", "%d", -42);
	// The magnitude 2147483648 does not fit in an int, so negating the value as a signed number
	// would overflow.
	EXPECT_FORMAT("-2147483648", "%d", static_cast<int>(0x80000000u));
	EXPECT_FORMAT("4294967295", "%u", 0xFFFFFFFFu);
	EXPECT_FORMAT("18446744073709551615", "%llu", ~0ull);
	EXPECT_FORMAT("-9223372036854775808", "%lld", static_cast<long long>(1ull << 63));
	// 64 bits are 21 groups of three and one bit left over: 21 sevens behind a 1.
	EXPECT_FORMAT("1777777777777777777777", "%llo", ~0ull);
	EXPECT_FORMAT("100000000ab", "%llx", (1ull << 40) + 0xAB);
	EXPECT_FORMAT("7", "%i", 7);
}

TEST(Format, WidthFlagsPrecision)
{
	EXPECT_FORMAT("   42", "%5d", 42);
	EXPECT_FORMAT("42   ", "%-5d", 42);
	// The width includes the sign, and the zeros go between sign and digits.
	EXPECT_FORMAT("-0042", "%05d", -42);
	EXPECT_FORMAT("+5", "%+d", 5);
	EXPECT_FORMAT("+5", "%+ d", 5);
	EXPECT_FORMAT("+5", "% +d", 5);
	EXPECT_FORMAT(" 5", "% d", 5);
	EXPECT_FORMAT("5", "%+u", 5);
	EXPECT_FORMAT("005", "%.3d", 5);
	// A precision switches the 0 flag off: the digits are filled to 005 and the rest of the width
	// is spaces.
	EXPECT_FORMAT("     005", "%08.3d", 5);
	EXPECT_FORMAT("-0000000005", "%.10d", -5);
	EXPECT_FORMAT(" -5", "%+3d", -5);
	// The - flag wins over 0 in either order.
	EXPECT_FORMAT("5    ", "%-05d", 5);
	EXPECT_FORMAT("5    ", "%0-5d", 5);
	// Zero with precision 0 has no digits, yet a sign and the width's padding are still written,
	// as the next two cases show.
	EXPECT_FORMAT("", "%.0d", 0);
	EXPECT_FORMAT("+", "%+.0d", 0);
	EXPECT_FORMAT("     ", "%5.0d", 0);
	EXPECT_FORMAT("", "%.d", 0);
	EXPECT_FORMAT("", "%.0hhu", 0);
	EXPECT_FORMAT("24", "%.0hhu", 24);
}

TEST(Format, AlternateForm)
{
	EXPECT_FORMAT("0xff", "%#x", 255);
	EXPECT_FORMAT("0XFF", "%#X", 255);
	// Zero keeps its 0x here, unlike in the C library; the comparison with the host below skips
	// such cases.
	EXPECT_FORMAT("0x0", "%#x", 0);
	EXPECT_FORMAT("", "%#.0x", 0);
	// For octal, # only makes sure that the first digit is 0. Nothing is added when the value is 0
	// or when the precision has already supplied a zero, as in 0010.
	EXPECT_FORMAT("010", "%#o", 8);
	EXPECT_FORMAT("0", "%#o", 0);
	EXPECT_FORMAT("0", "%#.0o", 0);
	EXPECT_FORMAT("0010", "%#.4o", 8);
	EXPECT_FORMAT("0x00ff", "%#06x", 255);
	EXPECT_FORMAT("  0xff", "%#6x", 255);
	EXPECT_FORMAT("0xff    ", "%#-8x", 255);
	EXPECT_FORMAT("5", "%#d", 5);
	EXPECT_FORMAT("5", "%#u", 5);
	EXPECT_FORMAT("0x7", "%+#x", 7);
}

TEST(Format, Pointer)
{
	// Without a precision a pointer gets at least 8 digits. That implied minimum does not switch
	// off the 0 flag, so %012p fills to 12 digits, while an explicit precision replaces it.
	EXPECT_FORMAT("00001234", "%p", pointer(0x1234));
	EXPECT_FORMAT("0x00001234", "%#p", pointer(0x1234));
	EXPECT_FORMAT("00000000", "%p", pointer(0));
	EXPECT_FORMAT("0012", "%.4p", pointer(0x12));
	EXPECT_FORMAT("", "%.0p", pointer(0));
	EXPECT_FORMAT("0000000000ab", "%012p", pointer(0xAB));
	EXPECT_FORMAT("00000001", "%+p", pointer(1));
	EXPECT_FORMAT("ffffffff", "%llp", pointer(0xFFFFFFFF));
}

TEST(Format, LengthModifiers)
{
	// h and hh cut the argument to 16 or 8 bits before the sign is looked at: 0x8000 becomes
	// -32768 and 0x1FF becomes 255.
	EXPECT_FORMAT("-32768", "%hd", 0x8000);
	EXPECT_FORMAT("-1", "%hhd", 255);
	EXPECT_FORMAT("255", "%hhu", 0x1FF);
	EXPECT_FORMAT("ffff", "%hx", -1);
	EXPECT_FORMAT("ff", "%hhx", -1);
	// l means 32 bits here, whatever the host's long is, so a plain int is the matching argument.
	EXPECT_FORMAT("ffffffff", "%lx", 0xFFFFFFFFu);
	EXPECT_FORMAT("-1", "%ld", -1);
	EXPECT_FORMAT("B", "%llc", 66);
	EXPECT_FORMAT("str", "%hs", "str");
	EXPECT_FORMAT("str", "%hhs", "str");
	// A 64-bit argument in the middle keeps the ones after it in place.
	EXPECT_FORMAT("1 4294967296 3", "%d %llu %d", 1, 1ull << 32, 3);
}

TEST(Format, Characters)
{
	EXPECT_FORMAT("  A", "%3c", 'A');
	EXPECT_FORMAT("  A", "%03c", 'A');
	EXPECT_FORMAT("A  ", "%-3c", 'A');
	EXPECT_FORMAT("A", "%+.5c", 'A');
	// A NUL through %c is stored and counted, whereas through %lc it is the end of its own text
	// and adds nothing.
	EXPECT_FORMAT("a\0b", "a%cb", 0);
	EXPECT_FORMAT("\xE2\x82\xAC", "%lc", 0x20AC);
	EXPECT_FORMAT("\xEF\xBF\xBD", "%lc", 0xD800);
	EXPECT_FORMAT("ab", "a%lcb", 0);
	// The precision does not cut a single character, but the width counts its UTF-8 bytes: U+00E9
	// takes two of the four below.
	EXPECT_FORMAT("\xE2\x82\xAC", "%.1lc", 0x20AC);
	EXPECT_FORMAT("  \xC3\xA9", "%4lc", 0xE9);
}

TEST(Format, Strings)
{
	EXPECT_FORMAT("hel", "%.3s", "hello");
	EXPECT_FORMAT("      hi", "%8s", "hi");
	EXPECT_FORMAT("      hi", "%08s", "hi");
	EXPECT_FORMAT("hi      |", "%-8s|", "hi");
	EXPECT_FORMAT("", "%.s", "hello");
	// Typed variables hand the null over as the pointer type that the directive expects.
	const char *null_text = nullptr;
	const char16_t *null_wide = nullptr;
	EXPECT_FORMAT("(null)", "%s", null_text);
	EXPECT_FORMAT("(null)", "%.6s", null_text);
	EXPECT_FORMAT("(null)", "%ls", null_wide);
	// The replacement text is written whole or not at all: a precision of 6 lets it through, 5
	// gives an empty string.
	EXPECT_FORMAT("", "%.5s", null_text);
	EXPECT_FORMAT("", "%.0s", null_text);
	EXPECT_FORMAT("", "%.5ls", null_wide);
	EXPECT_FORMAT("  (null)", "%8s", null_text);
	// 8-bit strings are copied as they are, even when a cut splits UTF-8.
	EXPECT_FORMAT("\xC3", "%.1s", "\xC3\xA9");
}

TEST(Format, Utf16Strings)
{
	EXPECT_FORMAT("\x41\xC3\xA9\xE2\x82\xAC", "%ls", u"\u0041\u00E9\u20AC");
	EXPECT_FORMAT("\xF0\x9F\x98\x80", "%ls", u"\U0001F600");
	const char16_t high_then_a[] = {0xD83D, 0x41, 0};
	const char16_t low_then_a[] = {0xDE00, 0x41, 0};
	const char16_t edges[] = {0x07FF, 0x0800, 0xFFFF, 0};
	const char16_t top_pair[] = {0xDBFF, 0xDFFF, 0};
	const char16_t top_low_then_a[] = {0xDFFF, 0x41, 0};
	// Only the unpaired surrogate becomes U+FFFD; the unit after it is read afresh and kept.
	EXPECT_FORMAT("\xEF\xBF\xBD\x41", "%ls", high_then_a);
	EXPECT_FORMAT("\xEF\xBF\xBD\x41", "%ls", low_then_a);
	EXPECT_FORMAT("\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", "%ls", edges);
	EXPECT_FORMAT("\xF4\x8F\xBF\xBF", "%ls", top_pair);
	EXPECT_FORMAT("\xEF\xBF\xBD\x41", "%ls", top_low_then_a);
	EXPECT_FORMAT("   \xC3\xA9", "%5ls", u"\u00E9");
	EXPECT_FORMAT("\xC3\xA9   ", "%-5ls", u"\u00E9");
}

TEST(Format, Utf16Budget)
{
	const char16_t a_high_a[] = {0x41, 0xD83D, 0x41, 0};
	const char16_t high_then_a[] = {0xD83D, 0x41, 0};
	// The precision counts UTF-8 bytes and admits whole characters. The A leaves 2 of 3 bytes, the
	// euro sign needs 3, and conversion stops there although the B behind it would fit.
	EXPECT_FORMAT("A", "%.3ls", u"\u0041\u20AC\u0042");
	EXPECT_FORMAT("\x41\xE2\x82\xAC", "%.4ls", u"\u0041\u20AC\u0042");
	EXPECT_FORMAT("\xF0\x9F\x98\x80", "%.4ls", u"\U0001F600");
	EXPECT_FORMAT("", "%.3ls", u"\U0001F600");
	// A high surrogate needs room for the 4 bytes of a full pair, even if it turns out to be
	// unpaired and its replacement takes 3. With a budget of 3 it is therefore refused.
	EXPECT_FORMAT("", "%.3ls", high_then_a);
	// After the A, 4 bytes remain, so the surrogate is admitted. Only the 3 bytes really used are
	// charged, which leaves one for the last A.
	EXPECT_FORMAT("\x41\xEF\xBF\xBD\x41", "%.5ls", a_high_a);
	EXPECT_FORMAT("", "%.1ls", u"\u07FF");
	EXPECT_FORMAT("\x41", "%.*ls", 1, u"AB");
}

TEST(Format, StarArguments)
{
	EXPECT_FORMAT("    7", "%*d", 5, 7);
	// A negative width argument means left-justified with its magnitude, and so also overrides the
	// 0 flag.
	EXPECT_FORMAT("7    ", "%*d", -5, 7);
	EXPECT_FORMAT("7    ", "%0*d", -5, 7);
	EXPECT_FORMAT("he", "%.*s", 2, "hello");
	// A negative precision argument counts as no precision: the string is not cut, and 0 is
	// printed as 0, not as nothing.
	EXPECT_FORMAT("hello", "%.*s", -1, "hello");
	EXPECT_FORMAT("0", "%.*d", -1, 0);
	EXPECT_FORMAT("7", "%0.*d", -1, 7);
	EXPECT_FORMAT("  007", "%*.*d", 5, 3, 7);
}

TEST(Format, EndsEarly)
{
	EXPECT_FORMAT("a%b", "a%%b");
	// Only a bare %% gives a percent sign; with a flag or a width in between it is an unknown
	// directive and ends the output.
	EXPECT_FORMAT("a", "a%-%b");
	EXPECT_FORMAT("a", "a%zb", 1);
	EXPECT_FORMAT("a", "a%");
	EXPECT_FORMAT("ab", "ab%f", 1.0);
	EXPECT_FORMAT("", "%5%");
	EXPECT_FORMAT("", "%lhd", 1);
	EXPECT_FORMAT("", "%hhhd", 1);
	// %n ends the output too. The 2 passed for it is no pointer, so storing through it would crash
	// the test.
	EXPECT_FORMAT("1", "%d%n%d", 1, 2, 3);
	EXPECT_FORMAT("x", "x%jd%d", 1, 2);
	EXPECT_FORMAT("x", "x%Ld", 1);
}

// Widths beyond what any buffer holds are counted without being stored,
// and a run of digits too long for 32 bits does not turn into a negative
// (left-justifying) width.
TEST(Format, HugeWidthsAreCountedNotStored)
{
	char buffer[8];
	// The result is the full length of the field, while the buffer takes 7 bytes of it and the
	// NUL.
	EXPECT_EQ(stub_snprintf(buffer, sizeof(buffer), "%2147483647d", 1), 2147483647u);
	EXPECT_STREQ(buffer, "       ");
	EXPECT_EQ(stub_snprintf(buffer, sizeof(buffer), "%99999999999d", 1), 2147483647u);
	EXPECT_STREQ(buffer, "       ");
	EXPECT_EQ(stub_snprintf(buffer, sizeof(buffer), "%.2147483647d", 1), 2147483647u);
	EXPECT_STREQ(buffer, "0000000");
	// The magnitude of INT32_MIN, 2147483648, exists only as an unsigned number. It is negative,
	// so the 1 comes first and the spaces follow.
	EXPECT_EQ(stub_snprintf(buffer, sizeof(buffer), "%*d", INT32_MIN, 1), 2147483648u);
	EXPECT_STREQ(buffer, "1      ");
	// Three such fields overflow 32 bits: the length saturates rather than
	// wrap round and send later bytes back into the buffer.
	EXPECT_EQ(stub_snprintf(buffer, sizeof(buffer), "%2147483647d%2147483647d%2147483647dX", 1, 2, 3),
		  0xFFFFFFFFu);
	EXPECT_STREQ(buffer, "       ");
}

// Formats into a buffer of exactly `size` bytes, so that the address
// sanitizer sees any store past it.
struct Cut {
	// The whole buffer, including what lies behind the NUL, so that bytes left at the 0x55 fill
	// can be checked.
	std::vector<uint8_t> bytes;
	// The length the complete output would have, which may exceed the size.
	uint32_t length;
};

template <typename... Args> Cut format_cut(uint32_t size, const char *format, Args... args)
{
	// Size 0 is passed with a null buffer, which the formatter must then leave alone; the copy
	// below is empty.
	std::unique_ptr<char[]> buffer(size ? new char[size] : nullptr);
	if (size)
		memset(buffer.get(), 0x55, size);
	Cut cut;
	cut.length = stub_snprintf(buffer.get(), size, format, args...);
	cut.bytes.assign(buffer.get(), buffer.get() + size);
	return cut;
}

TEST(Format, SizeBounds)
{
	EXPECT_EQ(stub_snprintf(nullptr, 0, "hello"), 5u);
	struct {
		uint32_t size;
		std::vector<uint8_t> stored;
	} const cases[] = {
		{1, {0}},
		{3, {'h', 'e', 0}},
		{5, {'h', 'e', 'l', 'l', 0}},
		{6, {'h', 'e', 'l', 'l', 'o', 0}},
	};
	for (const auto &c : cases) {
		const Cut cut = format_cut(c.size, "hello");
		EXPECT_EQ(cut.length, 5u);
		EXPECT_EQ(cut.bytes, c.stored) << c.size;
	}
	// The full text "ab    |002f|+5" has 14 bytes, of which 7 and the NUL fit.
	const Cut cut = format_cut(8, "%-6s|%04x|%+d", "ab", 0x2F, 5);
	EXPECT_EQ(cut.length, 14u);
	EXPECT_EQ(std::string(cut.bytes.begin(), cut.bytes.end()), std::string("ab    |\0", 8));
}

// The command-line converter's use: the precision is the byte count that
// it computed, the size one more; a multi-byte character that does not fit
// with its NUL leaves a 0 byte where it would begin.
TEST(Format, MultiByteCharactersAreStoredWholeOrNotAtAll)
{
	// Six bytes in UTF-8, so the precision of 5 drops the o. At size 3 the two-byte character
	// would need the last byte, which belongs to the NUL: a 0 is stored at index 1 instead, and
	// the NUL at 2.
	const char16_t *hello = u"h\u00E9llo";
	const uint8_t x = 0x55;
	struct {
		uint32_t size;
		std::vector<uint8_t> stored;
	} const cases[] = {
		{7, {0x68, 0xC3, 0xA9, 0x6C, 0x6C, 0, x}},
		{6, {0x68, 0xC3, 0xA9, 0x6C, 0x6C, 0}},
		{5, {0x68, 0xC3, 0xA9, 0x6C, 0}},
		{3, {0x68, 0, 0}},
		{2, {0x68, 0}},
	};
	for (const auto &c : cases) {
		const Cut cut = format_cut(c.size, "%.*ls", 5, hello);
		EXPECT_EQ(cut.length, 5u);
		EXPECT_EQ(cut.bytes, c.stored) << c.size;
	}
	const Cut four = format_cut(4, "%ls", u"A\u20AC");
	EXPECT_EQ(four.length, 4u);
	// The euro sign would occupy bytes 1 to 3, but 3 is the NUL's. Byte 1 is zeroed and byte 2
	// keeps the fill.
	EXPECT_EQ(four.bytes, (std::vector<uint8_t>{0x41, 0, x, 0}));
	const Cut five = format_cut(5, "%ls", u"A\u20AC");
	EXPECT_EQ(five.bytes, (std::vector<uint8_t>{0x41, 0xE2, 0x82, 0xAC, 0}));
}

// Every size from 0 to past the end: the same full length, a NUL at
// min(length, size - 1), and what is stored is a prefix of the full text
// (up to the first NUL, where a multi-byte character may have been left out).
TEST(Format, EverySizeStoresAPrefix)
{
	const char16_t wide[] = {0x41, 0xD83D, 0xDE00, 0x20AC, 0xDC00, 0x7FF, 0};
	uint32_t full_length;
	const std::string full = formatted(&full_length, "[%-9s|%#012llx|%ls|%+.5d|%c]", "abc",
					   0x123456789ABCull, wide, -77, 'z');
	// full_length + 1 is the first size that holds everything; the one after it shows that spare
	// room changes nothing.
	for (uint32_t size = 0; size <= full_length + 2; size++) {
		const Cut cut = format_cut(size, "[%-9s|%#012llx|%ls|%+.5d|%c]", "abc", 0x123456789ABCull, wide,
					   -77, 'z');
		ASSERT_EQ(cut.length, full_length) << size;
		if (!size)
			continue;
		const uint32_t end = std::min(full_length, size - 1);
		EXPECT_EQ(cut.bytes[end], 0) << size;
		const std::string stored(reinterpret_cast<const char *>(cut.bytes.data()));
		EXPECT_EQ(full.compare(0, stored.size(), stored), 0) << size;
		// A character has at most 4 bytes and is left out if even one lacks room, so the stored
		// text ends at most 3 bytes early.
		EXPECT_GE(stored.size() + 3, end) << size;
	}
}

// The value that the directive really prints, needed to find the zeros: 0x100 under hh is one,
// under h it is not.
uint64_t truncated(uint64_t value, const char *modifier)
{
	if (!strcmp(modifier, "hh"))
		return value & 0xFF;
	if (!strcmp(modifier, "h"))
		return value & 0xFFFF;
	if (!strcmp(modifier, "ll"))
		return value;
	return value & 0xFFFFFFFF;
}

// Where the stub's rules and the C library's agree: integer conversions
// with any flags, width, precision and modifier.
TEST(Format, IntegersAgreeWithTheHostLibrary)
{
	const char *flag_sets[] = {"", "-", "0", "+", " ", "#", "-+", "0 ", "#0", "-#", "+0#", "- 0#"};
	const char *widths[] = {"", "1", "5", "12", "25"};
	const char *precisions[] = {"", ".", ".0", ".1", ".3", ".22"};
	const char *modifiers[] = {"hh", "h", "", "l", "ll"};
	const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
	const uint64_t values[] = {0, 1, 7, 8, 9, 10, 42, 127, 128, 255, 256, 0x7FFF, 0x8000, 0xFFFF, 99999,
				   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 9999999999999999999ull,
				   0x8000000000000000ull, ~0ull};
	unsigned compared = 0;
	for (const char *flags : flag_sets)
		for (const char *width : widths)
			for (const char *precision : precisions)
				for (const char *modifier : modifiers)
					for (const char conv : conversions)
						for (const uint64_t value : values) {
							const std::string format = std::string("%") + flags + width +
										   precision + modifier + conv;
							// Without this the known difference in %#x for zero would fail the
							// comparison. The test is on the truncated value, as 256 under hh
							// prints as zero too.
							if (strchr(flags, '#') && (conv == 'x' || conv == 'X') &&
							    truncated(value, modifier) == 0)
								continue; // the stub writes 0x0, the C library 0
							char expected[128];
							char actual[128];
							uint32_t n;
							int host;
							if (modifier[0] == 'l' && modifier[1] == 'l') {
								host = snprintf(expected, sizeof(expected), format.c_str(),
										value);
								n = stub_snprintf(actual, sizeof(actual), format.c_str(),
										  value);
							} else {
								const auto v = static_cast<unsigned>(value);
								// The host's "l" is 64-bit; the stub's is 32-bit.
								const std::string host_format =
									modifier[0] == 'l' ? std::string("%") + flags + width +
												     precision + conv
											   : format;
								host = snprintf(expected, sizeof(expected),
										host_format.c_str(), v);
								n = stub_snprintf(actual, sizeof(actual), format.c_str(), v);
							}
							ASSERT_EQ(n, static_cast<uint32_t>(host)) << format << " " << value;
							ASSERT_STREQ(actual, expected) << format << " " << value;
							compared++;
						}
	// The tables give 237600 combinations, and the skipped ones are far too few to come near this
	// bound. It catches a loop or a skip that leaves the comparison almost empty.
	EXPECT_GT(compared, 100000u);
}

TEST(Format, DecimalAgreesWithTheHostLibraryOverTheWholeRange)
{
	std::vector<uint64_t> values;
	uint64_t power = 1;
	// 20 rounds reach 10^19, the largest power of ten in 64 bits. The steps around each power
	// cross the change in digit count; below zero they wrap to the largest values.
	for (int k = 0; k < 20; k++, power *= 10)
		for (int64_t delta = -2; delta <= 2; delta++)
			values.push_back(power + delta);
	for (int bit = 0; bit < 64; bit++)
		for (int64_t delta = -1; delta <= 1; delta++)
			values.push_back((1ull << bit) + delta);
	// Every combination of empty and full 16-bit limbs, where the carries
	// between the base-10000 groups are largest.
	for (unsigned mask = 0; mask < 16; mask++) {
		uint64_t v = 0;
		for (int limb = 0; limb < 4; limb++)
			if (mask & (1u << limb))
				v |= 0xFFFFull << (16 * limb);
		values.push_back(v);
	}
	// A fixed seed makes a failure repeatable.
	std::mt19937_64 random(12345);
	// Shifting by a random count spreads the values over all bit lengths; unshifted draws would
	// nearly all have 19 or 20 digits.
	for (int i = 0; i < 200000; i++)
		values.push_back(random() >> (random() % 64));

	for (const uint64_t v : values) {
		char expected[32];
		char actual[32];
		snprintf(expected, sizeof(expected), "%llu|%lld", static_cast<unsigned long long>(v),
			 static_cast<long long>(v));
		stub_snprintf(actual, sizeof(actual), "%llu|%lld", v, v);
		ASSERT_STREQ(actual, expected);
	}
}

// The division by 10000 through a multiplication is exact over the whole
// range of sums that the decimal conversion forms.
TEST(Format, LowFourDigitsSplitExactly)
{
	// The helpers take a pointer just past the last digit and fill the four places before it, so
	// digits[4] stays 0 and ends the string.
	char digits[5] = {};
	for (uint32_t q = 0; q <= 112552; q++)
		for (const uint32_t r : {0u, 1u, 4999u, 9998u, 9999u}) {
			const uint32_t s = q * 10000 + r;
			ASSERT_EQ(stub_put_low_4_digits(digits + 4, s), q) << s;
			char expected[5];
			snprintf(expected, sizeof(expected), "%04u", r);
			ASSERT_STREQ(digits, expected) << s;
		}
	// 1125520955 is 112552 * 10000 + 955; the remainder keeps its leading zero.
	EXPECT_EQ(stub_put_low_4_digits(digits + 4, 1125520955u), 112552u);
	EXPECT_STREQ(digits, "0955");
	for (uint32_t n = 0; n < 10000; n++) {
		stub_put_4_digits(digits + 4, n);
		char expected[5];
		snprintf(expected, sizeof(expected), "%04u", n);
		ASSERT_STREQ(digits, expected);
	}
}

// The reader takes a pointer to a va_list so that a * can consume an argument on the caller's
// behalf; this wrapper builds such a list from ordinary arguments.
int32_t read_width(const char **cursor, ...)
{
	va_list args;
	va_start(args, cursor);
	const int32_t value = stub_read_field_width(cursor, &args);
	va_end(args);
	return value;
}

// The width reader, used for width and precision alike.
TEST(Format, ReadFieldWidth)
{
	// star is read only when the text begins with *, and its sign is handed back for the caller to
	// interpret. Behind a * no digits are taken, so "*5" consumes one byte. A number too large is
	// held at INT32_MAX, yet all ten digits are consumed, or the rest would be taken for the
	// directive.
	struct {
		const char *text;
		int star;
		int32_t value;
		int consumed;
	} const cases[] = {
		{"123x", 0, 123, 3},
		{"*x", -9, -9, 1},
		{"*5", 7, 7, 1},
		{"x", 5, 0, 0},
		{"4294967296", 0, INT32_MAX, 10},
	};
	for (const auto &c : cases) {
		const char *cursor = c.text;
		EXPECT_EQ(read_width(&cursor, c.star), c.value) << c.text;
		EXPECT_EQ(cursor - c.text, c.consumed) << c.text;
	}
}

} // namespace

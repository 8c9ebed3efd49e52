// The UTF-16 and UTF-8 rules that the console, the formatter and the
// command line share, at each boundary they compare against.
#include <gtest/gtest.h>

#include "uefi/unicode.h"

namespace {

TEST(Unicode, SurrogateRangesAtEachEdge)
{
	struct {
		uint32_t value;
		bool high, low;
	} const cases[] = {
		{0x0000, false, false},
		{0xD7FF, false, false},
		{0xD800, true, false},
		{0xDBFF, true, false},
		{0xDC00, false, true},
		{0xDFFF, false, true},
		{0xE000, false, false},
		{0xFFFD, false, false},
		{0x1D800, false, false}, // a code point whose low 16 bits would be one
	};
	for (const auto &c : cases) {
		EXPECT_EQ(utf16_is_high_surrogate(c.value), c.high) << std::hex << c.value;
		EXPECT_EQ(utf16_is_low_surrogate(c.value), c.low) << std::hex << c.value;
		EXPECT_EQ(utf16_is_surrogate(c.value), c.high || c.low) << std::hex << c.value;
	}
}

TEST(Unicode, PairsBothWays)
{
	struct {
		uint32_t code_point;
		uint16_t high, low;
	} const cases[] = {
		{0x10000, 0xD800, 0xDC00},
		{0x103FF, 0xD800, 0xDFFF},
		{0x10400, 0xD801, 0xDC00},
		{0x1F600, 0xD83D, 0xDE00},
		{0x10FFFF, 0xDBFF, 0xDFFF},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(utf16_pair_code_point(c.high, c.low), c.code_point) << std::hex << c.code_point;
		EXPECT_EQ(utf16_high_surrogate(c.code_point), c.high) << std::hex << c.code_point;
		EXPECT_EQ(utf16_low_surrogate(c.code_point), c.low) << std::hex << c.code_point;
	}
}

TEST(Unicode, Utf8LengthAtEachSideOfABoundary)
{
	struct {
		uint32_t code_point, length;
	} const cases[] = {
		{0x00, 1},
		{0x7F, 1},
		{0x80, 2},
		{0x7FF, 2},
		{0x800, 3},
		{0xFFFF, 3},
		{0x10000, 4},
		{0x10FFFF, 4},
		{unicode_replacement_character, 3}, // what a lone surrogate becomes
	};
	for (const auto &c : cases)
		EXPECT_EQ(utf8_length(c.code_point), c.length) << std::hex << c.code_point;
}

} // namespace

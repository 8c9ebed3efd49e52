/*
 * Checks ctype_table against three references: a written list of ranges that fixes the exact bits
 * of each byte, the host's C library for ASCII, and a separate list of blanks over all 256 values.
 * The last two go through the CTYPE_ masks and the ctype_is_ helpers, so they also test how the
 * bits are read.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "lib.h"

namespace {

// Both ends are inclusive, and classes is the whole expected table entry.
struct class_range {
	unsigned first, last;
	uint8_t classes;
};

/* The table by ranges of Latin-1 byte values. */
constexpr class_range latin1_classes[] = {
	{0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
	{0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
	{0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
	{0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
	{0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
};

TEST(CtypeTable, EveryByteHasTheClassesOfItsRange)
{
	unsigned next = 0;
	for (const auto &range : latin1_classes) {
		ASSERT_EQ(range.first, next) << "ranges must cover every byte once";
		for (unsigned c = range.first; c <= range.last; c++)
			EXPECT_EQ(ctype_table[c], range.classes) << "byte 0x" << std::hex << c;
		// A gap or overlap stops the test at the next range: after 0x00 to 0x08 the next must
		// start at 0x09. The last range ends at 0xff, which leaves 256.
		next = range.last + 1;
	}
	EXPECT_EQ(next, 256u);
}

/* For ASCII the host's C locale is an independent oracle of each class. */
TEST(CtypeTable, AsciiClassesAgreeWithTheCLocale)
{
	for (int c = 0; c < 0x80; c++) {
		uint8_t entry = ctype_table[c];
		// Both sides are reduced to 0 or 1, because a mask yields its own bit and the C functions
		// any nonzero value.
		EXPECT_EQ(!!(entry & CTYPE_UPPER), !!std::isupper(c)) << c;
		EXPECT_EQ(!!(entry & CTYPE_LOWER), !!std::islower(c)) << c;
		EXPECT_EQ(!!(entry & CTYPE_DIGIT), !!std::isdigit(c)) << c;
		EXPECT_EQ(!!(entry & CTYPE_CONTROL), !!std::iscntrl(c)) << c;
		EXPECT_EQ(!!(entry & CTYPE_PUNCT), !!std::ispunct(c)) << c;
		EXPECT_EQ(!!(entry & CTYPE_SPACE), !!std::isspace(c)) << c;
		EXPECT_EQ(!!ctype_is_xdigit(static_cast<unsigned char>(c)), !!std::isxdigit(c)) << c;
	}
}

TEST(CtypeTable, WhiteSpaceIsExactlyTheBlanksAndTheNoBreakSpace)
{
	for (unsigned c = 0; c < 256; c++) {
		bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
		EXPECT_EQ(!!ctype_is_space(static_cast<unsigned char>(c)), blank) << "byte 0x" << std::hex << c;
	}
}

} // namespace

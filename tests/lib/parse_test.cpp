/*
 * Tests parse_u64 and parse_s64 for both the value and the address where reading stopped. Where
 * they are meant to agree with strtoull and strtoll, those give the expected answers; where they
 * differ, on overflow, blanks, '+' and unusable bases, the expected value and length are written
 * in tables.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib.h"

namespace {

struct parse_case {
	const char *text;
	unsigned base;
};

/* Texts on which strtoull and strtoll are the oracle: no leading blank,
 * no overflow, no '+', a base of 0 or 2..16. */
constexpr parse_case oracle_cases[] = {
	{"0", 0}, {"7", 0}, {"123", 0}, {"123abc", 0}, {"0x1f", 0}, {"0X1F", 0}, {"0xABCDEFabcdef", 0},
	{"0x", 0}, {"0xg", 0}, {"0X:", 0}, {"017", 0}, {"08", 0}, {"0778", 0}, {"", 0}, {"x", 0},
	{"18446744073709551615", 0}, {"0xffffffffffffffff", 0}, {"01777777777777777777777", 0},
	{"9223372036854775807", 0}, {"1\xb2", 0}, {"4\xa0", 0}, {"12,34", 0}, {"5K", 0},
	{"ff", 16}, {"0x10", 16}, {"0X", 16}, {"0xz", 16}, {"fG", 16}, {"0x10", 10}, {"0x10", 8},
	{"101012", 2}, {"777", 8}, {"789", 8}, {"z", 16}, {"99", 9}, {"aA", 11}, {"cd", 13},
};

TEST(NumberParsers, UnsignedMatchesStrtoull)
{
	for (auto [text, base] : oracle_cases) {
		// Both parsers read the same text, so the two end addresses can be compared directly. For
		// "0xg" that is just after the "0", as no hex digit follows the prefix.
		char *expected_end;
		unsigned long long expected = std::strtoull(text, &expected_end, static_cast<int>(base));
		const char *end = nullptr;
		EXPECT_EQ(parse_u64(text, &end, base), expected) << '"' << text << "\" base " << base;
		EXPECT_EQ(end, expected_end) << '"' << text << "\" base " << base;
	}
}

TEST(NumberParsers, SignedMatchesStrtollWithAndWithoutMinus)
{
	for (auto [text, base] : oracle_cases) {
		// Each text is also tried with a minus in front; the empty one becomes a lone "-", which
		// reads nothing.
		std::string negative = std::string("-") + text;
		for (const char *input : {text, negative.c_str()}) {
			char *expected_end;
			// strtoll sets errno on overflow but does not clear it, so an old ERANGE would wrongly
			// skip later cases.
			errno = 0;
			long long expected = std::strtoll(input, &expected_end, static_cast<int>(base));
			if (errno == ERANGE)
				continue; /* strtoll clamps; these wrap (tested below) */
			const char *end = nullptr;
			EXPECT_EQ(parse_s64(input, &end, base), expected) << '"' << input << "\" base " << base;
			EXPECT_EQ(end, expected_end) << '"' << input << "\" base " << base;
		}
	}
	const char *end = nullptr;
	// The magnitude 2^63 is one more than INT64_MAX, yet its negation fits.
	EXPECT_EQ(parse_s64("-9223372036854775808", &end, 0), INT64_MIN);
	EXPECT_EQ(*end, '\0');
}

// consumed counts characters from the start of text, 0 meaning that nothing was read. The signed
// cases store their value as the unsigned bit pattern.
struct own_case {
	const char *text;
	unsigned base;
	uint64_t value;
	size_t consumed;
};

/* Where the parsers differ from the C library on purpose. */
TEST(NumberParsers, WrapSkipNoBlanksAndRejectUnusableBases)
{
	const own_case cases[] = {
		{"18446744073709551616", 0, 0, 20},    /* 2^64 wraps instead of clamping */
		{"18446744073709551617x", 10, 1, 20},
		{"0x10000000000000001", 0, 1, 19},
		{" 12", 0, 0, 0},                       /* no leading blanks */
		{"\t0x5", 16, 0, 0},
		{"12", 1, 0, 0},                        /* bases outside 2..16 read nothing */
		{"12", 17, 0, 0},
		{"zz", 36, 0, 0},
		{"12", 1u << 31, 0, 0},
		{"gh", 17, 0, 0},
	};
	for (const auto &c : cases) {
		const char *end = nullptr;
		EXPECT_EQ(parse_u64(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
		EXPECT_EQ(end, c.text + c.consumed) << '"' << c.text << "\" base " << c.base;
	}
	// In the wrapping cases, 2^64 - 1 negated modulo 2^64 is 1, and 2^63 + 1 negated is 2^63 - 1,
	// which is INT64_MAX.
	const own_case signed_cases[] = {
		{"-", 0, 0, 0},                         /* a sign alone reads nothing */
		{"-x", 0, 0, 0},
		{"+5", 0, 0, 0},                        /* only '-' is a sign */
		{"--5", 0, 0, 0},
		{"-18446744073709551615", 0, 1, 21},    /* magnitudes wrap modulo 2^64 */
		{"-9223372036854775809", 0, static_cast<uint64_t>(INT64_MAX), 20},
	};
	for (const auto &c : signed_cases) {
		const char *end = nullptr;
		EXPECT_EQ(parse_s64(c.text, &end, c.base), static_cast<int64_t>(c.value)) << '"' << c.text << '"';
		EXPECT_EQ(end, c.text + c.consumed) << '"' << c.text << '"';
	}
}

TEST(NumberParsers, EndAddressIsOptional)
{
	// The comma still ends the number when no end address is wanted.
	EXPECT_EQ(parse_u64("0x2a,", nullptr, 0), 42u);
	EXPECT_EQ(parse_s64("-0x2a", nullptr, 0), -42);
	EXPECT_EQ(parse_s64("-", nullptr, 0), 0);
}

} // namespace

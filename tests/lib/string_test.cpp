/*
 * Compares the xzboot_ memory and string routines with the host C library on the same inputs. The
 * writing routines work on one of two equal buffers while the library works on the other, and the
 * whole buffers must then match, so a byte written outside the range is caught as well. The
 * comparing routines are checked by sign, the searching ones by the exact address returned.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib.h"

namespace {

constexpr size_t max_length = 70;
constexpr size_t max_offset = 8;
// 102 bytes. The furthest access ends at 7 + 70 = 77, so there are always spare bytes behind it to
// show a write that runs over.
constexpr size_t buffer_size = max_length + 2 * max_offset + 16;

// The C library promises just the sign of a comparison, not its size, so results are reduced to
// -1, 0 or 1 first.
int sign(int value) { return (value > 0) - (value < 0); }

/* Distinct bytes, high ones included, so a byte from the wrong place shows. */
std::vector<unsigned char> pattern(size_t size, unsigned seed)
{
	// 37 is odd, so the values do not repeat within 256 bytes. Another seed changes the byte at
	// each index, which tells source bytes from untouched destination bytes.
	std::vector<unsigned char> bytes(size);
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<unsigned char>(i * 37 + seed * 101 + 0x80);
	return bytes;
}

TEST(StringRoutines, MemcpyMatchesLibcForAllAlignmentsAndLengths)
{
	for (size_t src_offset = 0; src_offset < max_offset; src_offset++)
		for (size_t dst_offset = 0; dst_offset < max_offset; dst_offset++)
			for (size_t length = 0; length <= max_length; length++) {
				auto src = pattern(buffer_size, 1);
				auto ours = pattern(buffer_size, 2);
				auto expected = ours;
				void *result = xzboot_memcpy(ours.data() + dst_offset, src.data() + src_offset, length);
				std::memcpy(expected.data() + dst_offset, src.data() + src_offset, length);
				ASSERT_EQ(result, ours.data() + dst_offset);
				ASSERT_EQ(ours, expected) << "src+" << src_offset << " dst+" << dst_offset << " length " << length;
			}
}

/* Source and destination inside one buffer: overlaps in both directions. */
TEST(StringRoutines, MemmoveMatchesLibcForOverlapsBothWays)
{
	// Offsets of 0 to 19 put the destination up to 19 bytes before or after the source. The
	// longest move ends at 19 + 70 = 89, inside the 90-byte buffer.
	constexpr size_t span = 20;
	for (size_t src_offset = 0; src_offset < span; src_offset++)
		for (size_t dst_offset = 0; dst_offset < span; dst_offset++)
			for (size_t length = 0; length <= max_length; length++) {
				auto ours = pattern(max_length + span, 3);
				auto expected = ours;
				void *result = xzboot_memmove(ours.data() + dst_offset, ours.data() + src_offset, length);
				std::memmove(expected.data() + dst_offset, expected.data() + src_offset, length);
				ASSERT_EQ(result, ours.data() + dst_offset);
				ASSERT_EQ(ours, expected) << "src+" << src_offset << " dst+" << dst_offset << " length " << length;
			}
}

TEST(StringRoutines, MemsetMatchesLibcAndUsesOnlyTheLowByte)
{
	// 0x1ff must fill with 0xff and -128 with 0x80, as the value is converted to a byte.
	for (int value : {0, 0x5a, 0xa5, 0x1ff, -1, -128})
		for (size_t offset = 0; offset < max_offset; offset++)
			for (size_t length = 0; length <= max_length; length++) {
				auto ours = pattern(buffer_size, 4);
				auto expected = ours;
				void *result = xzboot_memset(ours.data() + offset, value, length);
				std::memset(expected.data() + offset, value, length);
				ASSERT_EQ(result, ours.data() + offset);
				ASSERT_EQ(ours, expected) << "value " << value << " offset " << offset << " length " << length;
			}
}

/* The first differing byte decides, compared as unsigned. */
TEST(StringRoutines, MemcmpOrdersBytesAsUnsigned)
{
	const std::pair<unsigned char, unsigned char> differences[] = {
		{0x01, 0x02}, {0x02, 0x01}, {0x7f, 0x80}, {0x80, 0x7f}, {0x00, 0xff}, {0xff, 0x00}, {0xfe, 0xff},
	};
	for (auto [a, b] : differences)
		for (size_t length = 1; length <= 24; length++)
			for (size_t at = 0; at < length; at++) {
				auto left = pattern(length, 5);
				auto right = left;
				left[at] = a;
				right[at] = b;
				// The following byte differs as well, so a routine that lets a later byte decide,
				// such as one comparing whole little-endian words, can get the wrong sign.
				if (at + 1 < length)
					right[at + 1] = static_cast<unsigned char>(left[at + 1] ^ 0xff);
				int expected = std::memcmp(left.data(), right.data(), length);
				ASSERT_EQ(sign(xzboot_memcmp(left.data(), right.data(), length)), sign(expected))
					<< int(a) << " vs " << int(b) << " at " << at;
				// With the length cut to at, the difference lies just outside, and reading one
				// byte too many would give a nonzero result.
				ASSERT_EQ(xzboot_memcmp(left.data(), right.data(), at), 0) << "bytes before the difference";
			}
	EXPECT_EQ(xzboot_memcmp("abc", "abd", 0), 0);
}

TEST(StringRoutines, MemchrFindsTheFirstMatchWithinTheLength)
{
	// 'a' and 0xe9 occur twice, so returning the later match shows. 0xe9 - 256 and 0x100 + 'b'
	// must be reduced to a byte before the search, and 'b' with length 3 sits just past the end
	// and must not be found.
	const unsigned char bytes[] = {'a', 0x00, 0xe9, 'b', 0xe9, 'a'};
	const struct {
		int c;
		size_t length;
	} cases[] = {
		{'a', 6}, {'b', 6}, {0, 6}, {0xe9, 6}, {0xe9 - 256, 6}, {0x100 + 'b', 6}, {'z', 6}, {'b', 3}, {'a', 0},
	};
	for (auto [c, length] : cases)
		EXPECT_EQ(xzboot_memchr(bytes, c, length), std::memchr(bytes, c, length)) << "c " << c << " length " << length;
}

TEST(StringRoutines, LengthsMatchLibc)
{
	for (const char *text : {"", "a", "hello world", "tab\there", "\xe9t\xe9"}) {
		EXPECT_EQ(xzboot_strlen(text), std::strlen(text)) << text;
		// The limits fall below and above the lengths: "hello world" gives 3 for a limit of 3 and
		// 11 for 100.
		for (size_t max : {size_t{0}, size_t{1}, size_t{3}, size_t{100}})
			EXPECT_EQ(xzboot_strnlen(text, max), strnlen(text, max)) << text << " max " << max;
	}
	/* strnlen must not look past max: a buffer without a terminator. */
	const char unterminated[4] = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(xzboot_strnlen(unterminated, sizeof unterminated), 4u);
}

TEST(StringRoutines, ComparisonsMatchLibcIncludingHighBytes)
{
	// Includes prefixes of one another and bytes from 0x80 up, which must sort after ASCII even
	// where char is signed.
	const char *texts[] = {"", "a", "ab", "abc", "abd", "abC", "b", "\x7f", "\x80", "\xff", "a\xe9", "a\x01", "quiet", "quiet=1"};
	for (const char *a : texts)
		for (const char *b : texts) {
			EXPECT_EQ(sign(xzboot_strcmp(a, b)), sign(std::strcmp(a, b))) << '"' << a << "\" vs \"" << b << '"';
			// "quiet" and "quiet=1" are equal for n = 5 but not for 64, where the terminator meets
			// '='.
			for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{64}})
				EXPECT_EQ(sign(xzboot_strncmp(a, b, n)), sign(std::strncmp(a, b, n)))
					<< '"' << a << "\" vs \"" << b << "\" n " << n;
		}
}

TEST(StringRoutines, CharacterSearchesMatchLibc)
{
	const char *texts[] = {"", "a", "banana", "x=\xe9=y", "no match here"};
	// Searching for 0 must find the terminator itself. In "banana", 'a' is at index 1 from the
	// front and 5 from the back.
	const int characters[] = {'a', 'n', '=', 'z', 0, 0xe9, 0xe9 - 256, 0x100 + 'a'};
	for (const char *text : texts)
		for (int c : characters) {
			EXPECT_EQ(xzboot_strchr(text, c), std::strchr(text, c)) << '"' << text << "\" c " << c;
			EXPECT_EQ(xzboot_strrchr(text, c), std::strrchr(text, c)) << '"' << text << "\" c " << c;
		}
}

TEST(StringRoutines, StrstrMatchesLibc)
{
	// Some pairs need a restart after a partial match: "aab" is in "aaab" at 1, "abcabd" in
	// "abcabcabd" at 3. An empty needle matches at the start, and the last needle is one character
	// longer than the text it resembles.
	const char *haystacks[] = {"", "a", "aaab", "efi=debug,novamap", "abcabcabd", "\xe9\xe8"};
	const char *needles[] = {"", "a", "aab", "novamap", "abd", "abcabd", "debug,", "\xe8", "missing", "efi=debug,novamap!"};
	for (const char *haystack : haystacks)
		for (const char *needle : needles)
			EXPECT_EQ(xzboot_strstr(haystack, needle), std::strstr(haystack, needle))
				<< '"' << haystack << "\" / \"" << needle << '"';
}

} // namespace

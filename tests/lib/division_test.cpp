/*
 * Holds the division, shift and leading-zero routines against the host's own operators, or against
 * written results where C++ leaves the operation undefined. Division operands are random pairs
 * plus edge values crossed with each other, and one template runs them through each of the four
 * widths and signs. A zero divisor ends in a trap function defined here, which throws so that a
 * test can observe it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "boot.h"
#include "lib.h"

namespace {

/* The image halts here; the tests only need to see that it was reached. */
struct divide_by_zero_trap {};

} // namespace

// Has C linkage and stands outside the unnamed namespace so that the division code links to it.
// The exception leaves through the division routine, which therefore does not go on with a zero
// divisor.
extern "C" void boot_trap_divide_by_zero(void)
{
	throw divide_by_zero_trap{};
}

namespace {

constexpr uint64_t random_seed = 0x5eed2024;
constexpr int random_pairs = 20000;

/* Operands of every size: a random word shifted right by a random count. */
template <typename T> std::vector<std::pair<T, T>> random_operands()
{
	// Seeded anew on each call, so the pairs do not depend on which tests ran before.
	std::mt19937_64 random(random_seed);
	std::vector<std::pair<T, T>> pairs;
	auto draw = [&random] {
		T value = static_cast<T>(random());
		// Shifting as unsigned brings in zeros; a signed shift would copy the sign bit and leave
		// many negative values near -1. The count stays below the width of T, 0 to 31 for a 32-bit
		// type.
		return static_cast<T>(static_cast<std::make_unsigned_t<T>>(value) >> (random() % (8 * sizeof(T))));
	};
	// Zero divisors are dropped, so the loop runs until enough pairs are kept rather than for a
	// fixed number of draws.
	while (pairs.size() < random_pairs) {
		T dividend = draw(), divisor = draw();
		// Most shifted values are non-negative, so about half are negated to mix the signs. Going
		// through unsigned keeps the negation of the minimum value defined.
		if (std::is_signed_v<T> && (random() & 1))
			dividend = static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(dividend));
		if (std::is_signed_v<T> && (random() & 1))
			divisor = static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(divisor));
		if (divisor != 0)
			pairs.emplace_back(dividend, divisor);
	}
	return pairs;
}

/* Edge values crossed with each other, plus the random pairs; the host's
 * own / and % are the oracle, so the quotient that overflows is left out. */
template <typename T> std::vector<std::pair<T, T>> operands(std::initializer_list<T> edges)
{
	auto pairs = random_operands<T>();
	for (T dividend : edges)
		for (T divisor : edges)
			if (divisor != 0 && !(std::is_signed_v<T> && dividend == std::numeric_limits<T>::min() && divisor == T(-1)))
				pairs.emplace_back(dividend, divisor);
	return pairs;
}

// Runs each pair with and without a place for the remainder; the quotient must be the same either
// way.
template <typename T, typename F> void expect_host_division(F divide, std::initializer_list<T> edges)
{
	for (auto [dividend, divisor] : operands<T>(edges)) {
		// Preset so that a routine which never stores the remainder is noticed.
		T remainder = 0x55;
		ASSERT_EQ(divide(dividend, divisor, &remainder), dividend / divisor) << dividend << " / " << divisor;
		ASSERT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
		ASSERT_EQ(divide(dividend, divisor, nullptr), dividend / divisor) << dividend << " / " << divisor;
	}
}

TEST(Division, Unsigned32MatchesTheHost)
{
	expect_host_division<uint32_t>(divide_u32, {0u, 1u, 2u, 3u, 7u, 10u, 0xffffu, 0x10000u, 0x12345678u, 0x7fffffffu,
						    0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu});
}

TEST(Division, Signed32MatchesTheHost)
{
	expect_host_division<int32_t>(divide_s32, {0, 1, -1, 2, -2, 3, -3, 7, -7, 0x12345678, -0x12345678, INT32_MAX,
						   INT32_MAX - 1, INT32_MIN, INT32_MIN + 1});
}

TEST(Division, Unsigned64MatchesTheHost)
{
	expect_host_division<uint64_t>(divide_u64, {0ull, 1ull, 2ull, 3ull, 10ull, 0xffffffffull, 0x100000000ull,
						    0x100000001ull, 0x123456789abcdefull, 1ull << 62, 1ull << 63,
						    (1ull << 63) + 1, UINT64_MAX - 1, UINT64_MAX});
}

TEST(Division, Signed64MatchesTheHost)
{
	expect_host_division<int64_t>(divide_s64, {0ll, 1ll, -1ll, 2ll, -2ll, 3ll, -7ll, 0xffffffffll, -0xffffffffll,
						   0x100000000ll, -0x100000000ll, 0x123456789abcdefll, INT64_MAX,
						   INT64_MIN, INT64_MIN + 1});
}

/* The host cannot be asked: the quotient that does not fit wraps. */
TEST(Division, MostNegativeByMinusOneWrapsWithZeroRemainder)
{
	// Starts at 1, so that the expected 0 has to be written by the routine.
	int32_t remainder32 = 1;
	EXPECT_EQ(divide_s32(INT32_MIN, -1, &remainder32), INT32_MIN);
	EXPECT_EQ(remainder32, 0);
	int64_t remainder64 = 1;
	EXPECT_EQ(divide_s64(INT64_MIN, -1, &remainder64), INT64_MIN);
	EXPECT_EQ(remainder64, 0);
}

// Covers 0 / 0, the extreme dividends, and calls with and without a remainder address. The
// variables stay unset because only their addresses are used.
TEST(Division, ZeroDivisorReachesTheTrap)
{
	uint32_t u32;
	int32_t s32;
	uint64_t u64;
	int64_t s64;
	EXPECT_THROW(divide_u32(1, 0, &u32), divide_by_zero_trap);
	EXPECT_THROW(divide_u32(0, 0, nullptr), divide_by_zero_trap);
	EXPECT_THROW(divide_s32(INT32_MIN, 0, &s32), divide_by_zero_trap);
	EXPECT_THROW(divide_u64(UINT64_MAX, 0, &u64), divide_by_zero_trap);
	EXPECT_THROW(divide_u64(5, 0, nullptr), divide_by_zero_trap);
	EXPECT_THROW(divide_s64(-1, 0, &s64), divide_by_zero_trap);
}

// Chosen around the word boundary and the sign bit, with two patterns whose hex digits all differ,
// so that a misplaced nibble shows.
constexpr uint64_t shift_values[] = {0, 1, 0x80000000ull, 0xffffffffull, 0x100000000ull, 0x8000000000000000ull,
				     0xfedcba9876543210ull, 0x0123456789abcdefull, UINT64_MAX};

TEST(Shifts, InRangeCountsMatchTheHost)
{
	for (uint64_t value : shift_values)
		for (int count : {0, 1, 4, 31, 32, 33, 47, 63}) {
			EXPECT_EQ(shift_left_u64(value, count), value << count) << std::hex << value << " << " << count;
			EXPECT_EQ(shift_right_u64(value, count), value >> count) << std::hex << value << " >> " << count;
			int64_t signed_value = static_cast<int64_t>(value);
			EXPECT_EQ(shift_right_s64(signed_value, count), signed_value >> count)
				<< std::hex << value << " >> " << count;
		}
}

// Negative counts belong here too: -1 and -64 must act like very large counts. The host's shift is
// undefined for these, so the results are written out: 0, or -1 for a negative value shifted
// arithmetically.
TEST(Shifts, CountsOf64AndAboveShiftEverythingOut)
{
	for (uint64_t value : shift_values)
		for (int count : {64, 65, 100, 0x7fffffff, -1, -64}) {
			int64_t signed_value = static_cast<int64_t>(value);
			EXPECT_EQ(shift_left_u64(value, count), 0u) << count;
			EXPECT_EQ(shift_right_u64(value, count), 0u) << count;
			EXPECT_EQ(shift_right_s64(signed_value, count), signed_value < 0 ? -1 : 0) << count;
		}
}

/* The count is that of the top set bit, whatever lies below it. */
TEST(LeadingZeros, CountsUpToTheTopSetBit)
{
	// Neighbours on each side of a power of two catch a count that is off by one: 0xff has 24
	// leading zeros, 0x100 has 23.
	struct {
		uint32_t value;
		int zeros;
	} const cases[] = {
		{0, 32}, {1, 31}, {2, 30}, {3, 30}, {0xff, 24}, {0x100, 23}, {0xffff, 16}, {0x10000, 15},
		{0x00ffffff, 8}, {0x01000000, 7}, {0x12345678, 3}, {0x7fffffff, 1}, {0x80000000, 0},
		{0xffffffff, 0},
	};
	for (auto c : cases)
		EXPECT_EQ(count_leading_zeros_u32(c.value), c.zeros) << std::hex << c.value;
	// For top = 8 this tries 0x100, 0x1ff and 0x155, and each must give 23.
	for (int top = 0; top < 32; top++) {
		uint32_t bit = 1u << top;
		for (uint32_t below : {0u, bit - 1, (bit - 1) & 0x55555555u})
			EXPECT_EQ(count_leading_zeros_u32(bit | below), 31 - top) << std::hex << (bit | below);
	}
}

} // namespace

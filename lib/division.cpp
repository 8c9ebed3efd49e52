/*
 * Integer division, 64-bit shifts and the leading-zero count for a
 * processor without divide or clz instructions, and without libgcc to
 * supply them. Division is the binary long division: line the divisor's top
 * bit up with the dividend's, then subtract and shift once per quotient bit.
 *
 * Everything here is written on 32-bit halves or with constant shifts, so
 * that the compiler never needs one of these helpers to build them; only
 * the leading-zero count of the divisions may become a call of
 * count_leading_zeros_u32 (as __clzsi2) where the processor has no clz.
 */
#include "boot.h"
#include "lib.h"

namespace {

constexpr int word_bits = 32;
constexpr int double_word_bits = 64;

uint32_t low_half(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t high_half(uint64_t value) { return static_cast<uint32_t>(value >> word_bits); }
uint64_t join_halves(uint32_t high, uint32_t low)
{
	return (static_cast<uint64_t>(high) << word_bits) | low;
}

/* Both leading-zero counts take a nonzero value. */
int leading_zeros_u32(uint32_t value) { return __builtin_clz(value); }
int leading_zeros_u64(uint64_t value)
{
	uint32_t high = high_half(value);
	return high ? leading_zeros_u32(high) : word_bits + leading_zeros_u32(low_half(value));
}

uint32_t magnitude_u32(int32_t value)
{
	return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

uint64_t magnitude_u64(int64_t value)
{
	return value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

/* Divisor nonzero and at most the dividend. */
uint32_t long_divide_u32(uint32_t dividend, uint32_t divisor, uint32_t *remainder)
{
	int steps = leading_zeros_u32(divisor) - leading_zeros_u32(dividend);
	divisor <<= steps;
	uint32_t quotient = 0;
	for (; steps >= 0; steps--) {
		quotient <<= 1;
		if (dividend >= divisor) {
			dividend -= divisor;
			quotient |= 1;
		}
		divisor >>= 1;
	}
	*remainder = dividend;
	return quotient;
}

uint64_t long_divide_u64(uint64_t dividend, uint64_t divisor, uint64_t *remainder)
{
	int steps = leading_zeros_u64(divisor) - leading_zeros_u64(dividend);
	divisor = shift_left_u64(divisor, steps);
	uint64_t quotient = 0;
	for (; steps >= 0; steps--) {
		quotient <<= 1;
		if (dividend >= divisor) {
			dividend -= divisor;
			quotient |= 1;
		}
		divisor >>= 1;
	}
	*remainder = dividend;
	return quotient;
}

/* One step of the halving search: when the top `half` bits of the value
 * are all zero, count them and shift them out. */
void skip_zero_top(uint32_t &value, int &zeros, int half)
{
	if ((value >> (word_bits - half)) == 0) {
		zeros += half;
		value <<= half;
	}
}

} // namespace

extern "C" {

uint32_t divide_u32(uint32_t dividend, uint32_t divisor, uint32_t *remainder)
{
	if (divisor == 0)
		boot_trap_divide_by_zero();
	uint32_t quotient = 0;
	uint32_t rest = dividend;
	if (dividend >= divisor)
		quotient = long_divide_u32(dividend, divisor, &rest);
	if (remainder)
		*remainder = rest;
	return quotient;
}

int32_t divide_s32(int32_t dividend, int32_t divisor, int32_t *remainder)
{
	uint32_t rest;
	uint32_t quotient = divide_u32(magnitude_u32(dividend), magnitude_u32(divisor), &rest);
	if ((dividend < 0) != (divisor < 0))
		quotient = 0u - quotient;
	if (dividend < 0)
		rest = 0u - rest;
	if (remainder)
		*remainder = static_cast<int32_t>(rest);
	return static_cast<int32_t>(quotient);
}

uint64_t divide_u64(uint64_t dividend, uint64_t divisor, uint64_t *remainder)
{
	if (divisor == 0)
		boot_trap_divide_by_zero();
	uint64_t quotient = 0;
	uint64_t rest = dividend;
	if (high_half(dividend) == 0) {
		/* The common case of the formatter: both fit one register. */
		if (high_half(divisor) == 0) {
			uint32_t rest32;
			quotient = divide_u32(low_half(dividend), low_half(divisor), &rest32);
			rest = rest32;
		}
	} else if (dividend >= divisor) {
		quotient = long_divide_u64(dividend, divisor, &rest);
	}
	if (remainder)
		*remainder = rest;
	return quotient;
}

int64_t divide_s64(int64_t dividend, int64_t divisor, int64_t *remainder)
{
	uint64_t rest;
	uint64_t quotient = divide_u64(magnitude_u64(dividend), magnitude_u64(divisor), &rest);
	if ((dividend < 0) != (divisor < 0))
		quotient = 0u - quotient;
	if (dividend < 0)
		rest = 0u - rest;
	if (remainder)
		*remainder = static_cast<int64_t>(rest);
	return static_cast<int64_t>(quotient);
}

uint64_t shift_left_u64(uint64_t value, int count)
{
	unsigned n = static_cast<unsigned>(count);
	uint32_t low = low_half(value);
	uint32_t high = high_half(value);
	if (n >= double_word_bits)
		return 0;
	if (n >= word_bits)
		return join_halves(low << (n - word_bits), 0);
	if (n == 0)
		return value;
	return join_halves((high << n) | (low >> (word_bits - n)), low << n);
}

uint64_t shift_right_u64(uint64_t value, int count)
{
	unsigned n = static_cast<unsigned>(count);
	uint32_t low = low_half(value);
	uint32_t high = high_half(value);
	if (n >= double_word_bits)
		return 0;
	if (n >= word_bits)
		return high >> (n - word_bits);
	if (n == 0)
		return value;
	return join_halves(high >> n, (low >> n) | (high << (word_bits - n)));
}

int64_t shift_right_s64(int64_t value, int count)
{
	unsigned n = static_cast<unsigned>(count);
	uint64_t bits = static_cast<uint64_t>(value);
	uint32_t sign_fill = value < 0 ? ~0u : 0u;
	if (n >= double_word_bits)
		return static_cast<int64_t>(join_halves(sign_fill, sign_fill));
	uint64_t shifted = shift_right_u64(bits, count);
	if (n == 0 || value >= 0)
		return static_cast<int64_t>(shifted);
	/* Fill the vacated top n bits with ones. */
	return static_cast<int64_t>(shifted | shift_left_u64(~0ull, double_word_bits - static_cast<int>(n)));
}

/*
 * A halving search with constant shifts and no loop, so that the compiler
 * cannot see a leading-zero count in it and call this routine from itself.
 */
int count_leading_zeros_u32(uint32_t value)
{
	if (value == 0)
		return word_bits;
	int zeros = 0;
	skip_zero_top(value, zeros, 16);
	skip_zero_top(value, zeros, 8);
	skip_zero_top(value, zeros, 4);
	skip_zero_top(value, zeros, 2);
	skip_zero_top(value, zeros, 1);
	return zeros;
}

} // extern "C"

/*
 * Number parsers for the command-line helpers: strtoull/strtoll without
 * leading blanks, without overflow clamping (the value wraps modulo 2^64),
 * and with digits recognised through ctype_table.
 */
#include "lib.h"

namespace {

constexpr unsigned smallest_base = 2;
/* ctype_table marks only 'a'-'f' and 'A'-'F' as digit letters. */
constexpr unsigned largest_base = 16;
constexpr unsigned case_bit = 0x20;

/* The digit's value, or largest_base when the byte is no digit at all. */
unsigned digit_value(unsigned char c)
{
	if (ctype_table[c] & CTYPE_DIGIT)
		return c - '0';
	if (ctype_table[c] & CTYPE_HEX_LETTER)
		return (c | case_bit) - 'a' + 10;
	return largest_base;
}

/* "0x" or "0X" followed by a hexadecimal digit. */
bool has_hex_prefix(const char *text)
{
	return text[0] == '0' && (static_cast<unsigned char>(text[1]) | case_bit) == 'x' &&
	       ctype_is_xdigit(static_cast<unsigned char>(text[2]));
}

unsigned detect_base(const char *text)
{
	if (has_hex_prefix(text))
		return 16;
	if (text[0] == '0')
		return 8;
	return 10;
}

} // namespace

extern "C" {

/*
 * A base outside 2..16 (other than 0) reads nothing: the result is 0 and
 * *end is the text itself, as when no digit follows.
 */
uint64_t parse_u64(const char *text, const char **end, unsigned base)
{
	const char *p = text;
	if (base == 0)
		base = detect_base(text);
	if (base == 16 && has_hex_prefix(p))
		p += 2;
	uint64_t value = 0;
	if (base >= smallest_base && base <= largest_base) {
		for (unsigned digit; (digit = digit_value(static_cast<unsigned char>(*p))) < base; p++)
			value = value * base + digit;
	}
	if (end)
		*end = p;
	return value;
}

/*
 * One optional '-' (no '+'), then parse_u64; the magnitude is negated
 * modulo 2^64, so "-9223372036854775808" gives INT64_MIN and larger
 * magnitudes wrap like parse_u64's values. A '-' without a digit after it
 * reads nothing.
 */
int64_t parse_s64(const char *text, const char **end, unsigned base)
{
	if (text[0] != '-')
		return static_cast<int64_t>(parse_u64(text, end, base));
	const char *stop;
	uint64_t magnitude = parse_u64(text + 1, &stop, base);
	if (end)
		*end = stop == text + 1 ? text : stop;
	return static_cast<int64_t>(0 - magnitude);
}

} // extern "C"

/*
 * The stub's bounded formatter. It never stores a byte at or past the
 * caller's size and returns the length of the whole output, so callers see
 * a cut by comparing. Besides 8-bit strings it takes the firmware's UTF-16
 * text and writes it as UTF-8.
 *
 * The target links no run-time library, and 64-bit division there would
 * call one: decimal digits come from 16-bit limbs with constant multipliers,
 * and the divisions by 10000 and by 10 are multiplications and shifts.
 */
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "uefi/stub.h"
#include "uefi/unicode.h"

namespace {

// 64-bit octal, the longest number, has 22 digits.
constexpr uint32_t digit_scratch_size = 22;
constexpr uint32_t decimal_digit_count = 20;
constexpr uint32_t no_budget = 0x7FFFFFFF;
constexpr int32_t no_precision = -1;
constexpr uint32_t position_limit = 0xFFFFFFFF;

enum : uint32_t {
	flag_left = 0x01,
	flag_zero = 0x02,
	flag_plus = 0x04,
	flag_space = 0x08,
	flag_alternate = 0x10,
};

enum length_modifier : uint8_t {
	modifier_none,
	modifier_hh,
	modifier_h,
	modifier_l,
	modifier_ll,
};

struct format_output {
	char *buffer;
	uint32_t size;
	uint32_t position;
};

struct directive {
	uint32_t flags;
	int64_t width;
	int32_t precision;
	length_modifier modifier;
	char conversion;
};

struct utf16_character {
	uint32_t code_point;
	uint32_t units;
	uint32_t bytes;
};

// The position saturates instead of wrapping: a wrapped position would
// store later bytes over the start of the buffer and report a short length.
void advance(format_output &out, uint32_t count)
{
	out.position = count > position_limit - out.position ? position_limit : out.position + count;
}

void put_byte(format_output &out, char c)
{
	if (out.position < out.size)
		out.buffer[out.position] = c;
	advance(out, 1);
}

// Padding may be as wide as a 31-bit field: store only what fits, count all.
void put_repeated(format_output &out, char c, int64_t count)
{
	if (count <= 0)
		return;
	const uint32_t n = count > position_limit ? position_limit : static_cast<uint32_t>(count);
	if (out.position < out.size) {
		const uint32_t room = out.size - out.position;
		const uint32_t stored = n < room ? n : room;
		for (uint32_t i = 0; i < stored; i++)
			out.buffer[out.position + i] = c;
	}
	advance(out, n);
}

void put_bytes(format_output &out, const char *bytes, uint32_t length)
{
	for (uint32_t i = 0; i < length; i++)
		put_byte(out, bytes[i]);
}

// The character that starts at text, when it fits in room bytes of budget.
// A high surrogate wants room for a pair even when none follows, so the
// measure and the write always agree on where the text ends.
bool utf16_take(const CHAR16 *text, uint32_t room, utf16_character &c)
{
	const uint32_t unit = text[0];
	if (unit == 0)
		return false;
	if (utf16_is_high_surrogate(unit)) {
		if (room < utf8_length(unicode_first_supplementary))
			return false;
		const uint32_t next = text[1];
		if (utf16_is_low_surrogate(next)) {
			const uint32_t code_point = utf16_pair_code_point(unit, next);
			c = {code_point, 2, utf8_length(code_point)};
		} else {
			c = {unicode_replacement_character, 1, utf8_length(unicode_replacement_character)};
		}
		return true;
	}
	const uint32_t code_point = utf16_is_low_surrogate(unit) ? unicode_replacement_character : unit;
	c = {code_point, 1, utf8_length(code_point)};
	return c.bytes <= room;
}

uint32_t utf16_measure(const CHAR16 *text, uint32_t budget)
{
	uint32_t count = 0;
	utf16_character c;
	while (count < budget && utf16_take(text, budget - count, c)) {
		count += c.bytes;
		text += c.units;
	}
	return count;
}

// A character of several bytes is stored whole, with room left for the
// NUL, or not at all: a 0 byte then marks where it would have begun.
void put_utf8(format_output &out, const utf16_character &c)
{
	const uint32_t cp = c.code_point;
	char bytes[4];
	switch (c.bytes) {
	case 1:
		put_byte(out, static_cast<char>(cp));
		return;
	case 2:
		bytes[0] = static_cast<char>(0xC0 + (cp >> 6));
		bytes[1] = static_cast<char>(0x80 + (cp & 0x3F));
		break;
	case 3:
		bytes[0] = static_cast<char>(0xE0 + (cp >> 12));
		bytes[1] = static_cast<char>(0x80 + ((cp >> 6) & 0x3F));
		bytes[2] = static_cast<char>(0x80 + (cp & 0x3F));
		break;
	default:
		bytes[0] = static_cast<char>(0xF0 + (cp >> 18));
		bytes[1] = static_cast<char>(0x80 + ((cp >> 12) & 0x3F));
		bytes[2] = static_cast<char>(0x80 + ((cp >> 6) & 0x3F));
		bytes[3] = static_cast<char>(0x80 + (cp & 0x3F));
		break;
	}
	if (out.position < out.size) {
		if (c.bytes < out.size - out.position)
			for (uint32_t i = 0; i < c.bytes; i++)
				out.buffer[out.position + i] = bytes[i];
		else
			out.buffer[out.position] = 0;
	}
	advance(out, c.bytes);
}

void put_utf16(format_output &out, const CHAR16 *text, uint32_t budget)
{
	uint32_t count = 0;
	utf16_character c;
	while (count < budget && utf16_take(text, budget - count, c)) {
		put_utf8(out, c);
		count += c.bytes;
		text += c.units;
	}
}

// Blanks around a text of the given length, as the field asks.
void put_field_start(format_output &out, const directive &d, int64_t length)
{
	if (!(d.flags & flag_left))
		put_repeated(out, ' ', d.width - length);
}

void put_field_end(format_output &out, const directive &d, int64_t length)
{
	if (d.flags & flag_left)
		put_repeated(out, ' ', d.width - length);
}

void put_8bit_string(format_output &out, const directive &d, const char *text)
{
	const uint32_t limit = d.precision < 0 ? no_budget : static_cast<uint32_t>(d.precision);
	const uint32_t length = static_cast<uint32_t>(strnlen(text, limit));
	put_field_start(out, d, length);
	put_bytes(out, text, length);
	put_field_end(out, d, length);
}

void put_utf16_string(format_output &out, const directive &d, const CHAR16 *text, uint32_t budget)
{
	const uint32_t length = utf16_measure(text, budget);
	put_field_start(out, d, length);
	put_utf16(out, text, budget);
	put_field_end(out, d, length);
}

void format_string(format_output &out, const directive &d, va_list *args)
{
	const void *pointer = va_arg(*args, const void *);
	if (!pointer) {
		put_8bit_string(out, d, d.precision < 0 || d.precision >= 6 ? "(null)" : "");
		return;
	}
	if (d.modifier == modifier_l) {
		const uint32_t budget = d.precision < 0 ? no_budget : static_cast<uint32_t>(d.precision);
		put_utf16_string(out, d, static_cast<const CHAR16 *>(pointer), budget);
	} else {
		put_8bit_string(out, d, static_cast<const char *>(pointer));
	}
}

void format_character(format_output &out, const directive &d, va_list *args)
{
	const int value = va_arg(*args, int);
	if (d.modifier == modifier_l) {
		const CHAR16 unit[2] = {static_cast<CHAR16>(value), 0};
		put_utf16_string(out, d, unit, no_budget);
		return;
	}
	put_field_start(out, d, 1);
	put_byte(out, static_cast<char>(value));
	put_field_end(out, d, 1);
}

uint32_t octal_digits(char *end, uint64_t value)
{
	uint32_t count = 0;
	for (; value; value >>= 3, count++)
		*--end = static_cast<char>('0' + (value & 7));
	return count;
}

uint32_t hexadecimal_digits(char *end, uint64_t value, bool lower_case)
{
	static const char digits[] = "0123456789ABCDEF";
	const char case_bit = lower_case ? 0x20 : 0;
	uint32_t count = 0;
	for (; value; value >>= 4, count++)
		*--end = static_cast<char>(digits[value & 15] | case_bit);
	return count;
}

// The value in base 10000 from its 16-bit limbs d0 to d3, with
// 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656. No sum exceeds
// 1,125,520,955, inside the range where the division by 10000 is exact.
uint32_t decimal_digits(char *end, uint64_t value)
{
	const uint32_t d0 = static_cast<uint32_t>(value) & 0xFFFF;
	const uint32_t d1 = static_cast<uint32_t>(value) >> 16;
	const uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
	const uint32_t d3 = static_cast<uint32_t>(value >> 48);

	uint32_t carry = stub_put_low_4_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
	carry = stub_put_low_4_digits(end - 4, 6 * d1 + 9496 * d2 + 7671 * d3 + carry);
	carry = stub_put_low_4_digits(end - 8, 42 * d2 + 4749 * d3 + carry);
	carry = stub_put_low_4_digits(end - 12, 281 * d3 + carry);
	stub_put_4_digits(end - 16, carry);

	uint32_t count = decimal_digit_count;
	while (count && end[-static_cast<int32_t>(count)] == '0')
		count--;
	return count;
}

uint64_t take_unsigned(va_list *args, length_modifier modifier)
{
	switch (modifier) {
	case modifier_hh:
		return static_cast<uint8_t>(va_arg(*args, unsigned int));
	case modifier_h:
		return static_cast<uint16_t>(va_arg(*args, unsigned int));
	case modifier_ll:
		return va_arg(*args, unsigned long long);
	default:
		return va_arg(*args, unsigned int);
	}
}

int64_t take_signed(va_list *args, length_modifier modifier)
{
	switch (modifier) {
	case modifier_hh:
		return static_cast<int8_t>(va_arg(*args, int));
	case modifier_h:
		return static_cast<int16_t>(va_arg(*args, int));
	case modifier_ll:
		return va_arg(*args, long long);
	default:
		return va_arg(*args, int);
	}
}

void format_number(format_output &out, directive d, va_list *args)
{
	const char conv = d.conversion;
	const bool is_signed = conv == 'd' || conv == 'i';
	const bool is_decimal = is_signed || conv == 'u';
	const bool is_pointer = conv == 'p';
	if (is_decimal)
		d.flags &= ~flag_alternate;

	uint64_t magnitude;
	char sign = 0;
	if (is_pointer) {
		magnitude = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void *)));
	} else if (is_signed) {
		const int64_t value = take_signed(args, d.modifier);
		if (value < 0) {
			// The most negative value keeps its bit pattern: as an unsigned
			// number that is its magnitude.
			magnitude = 0 - static_cast<uint64_t>(value);
			sign = '-';
		} else {
			magnitude = static_cast<uint64_t>(value);
			sign = d.flags & flag_plus ? '+' : d.flags & flag_space ? ' ' : 0;
		}
	} else {
		magnitude = take_unsigned(args, d.modifier);
	}
	if (sign)
		d.width -= 1;

	char scratch[digit_scratch_size];
	char *const end = scratch + digit_scratch_size;
	uint32_t digits = 0;
	if (magnitude) {
		if (is_decimal)
			digits = decimal_digits(end, magnitude);
		else if (conv == 'o')
			digits = octal_digits(end, magnitude);
		else
			digits = hexadecimal_digits(end, magnitude, conv != 'X');
	}

	int64_t length = d.precision >= 0 ? d.precision : is_pointer ? 8 : 1;
	if (length < digits)
		length = digits;

	const char *prefix = "";
	if (d.flags & flag_alternate) {
		if (conv == 'o') {
			if (digits == length)
				length += 1;
		} else if (length > 0) {
			prefix = conv == 'X' ? "0X" : "0x";
			d.width -= 2;
		}
	}
	if ((d.flags & flag_zero) && length < d.width)
		length = d.width;

	put_field_start(out, d, length);
	if (sign)
		put_byte(out, sign);
	put_bytes(out, prefix, static_cast<uint32_t>(strlen(prefix)));
	put_repeated(out, '0', length - digits);
	put_bytes(out, end - digits, digits);
	put_field_end(out, d, length);
}

} // namespace

// Width and precision: digits (saturating, so a long run cannot turn
// negative) or '*' for the next argument.
int32_t stub_read_field_width(const char **format, va_list *args)
{
	const char *p = *format;
	if (*p == '*') {
		*format = p + 1;
		return va_arg(*args, int);
	}
	int32_t value = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		const int32_t digit = *p - '0';
		value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
	}
	*format = p;
	return value;
}

// n / 10 as (n * 0xCCD) >> 15, exact below 16,389.
void stub_put_4_digits(char *end, uint32_t number)
{
	for (int i = 0; i < 3; i++) {
		const uint32_t quotient = (number * 0xCCD) >> 15;
		*--end = static_cast<char>('0' + (number - 10 * quotient));
		number = quotient;
	}
	*--end = static_cast<char>('0' + number);
}

// n / 10000 as the high bits of n * 0x346DC5D7, exact below 1,128,869,999.
uint32_t stub_put_low_4_digits(char *end, uint32_t number)
{
	const uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(number) * 0x346DC5D7u) >> 43);
	stub_put_4_digits(end, number - 10000 * quotient);
	return quotient;
}

namespace {

bool parse_flag(char c, uint32_t &flags)
{
	switch (c) {
	case '-':
		flags |= flag_left;
		return true;
	case '0':
		flags |= flag_zero;
		return true;
	case '+':
		flags |= flag_plus;
		return true;
	case ' ':
		flags |= flag_space;
		return true;
	case '#':
		flags |= flag_alternate;
		return true;
	default:
		return false;
	}
}

// Everything between '%' and the conversion character.
directive parse_directive(const char **format, va_list *args)
{
	directive d = {0, 0, no_precision, modifier_none, 0};
	const char *p = *format;
	while (parse_flag(*p, d.flags))
		p++;

	d.width = stub_read_field_width(&p, args);
	if (d.width < 0) {
		d.width = -d.width;
		d.flags |= flag_left;
	}
	if (*p == '.') {
		p++;
		d.precision = stub_read_field_width(&p, args);
		if (d.precision < 0)
			d.precision = no_precision;
	}
	if (d.flags & flag_left || d.precision >= 0)
		d.flags &= ~flag_zero;

	if (*p == 'h' || *p == 'l') {
		const char letter = *p++;
		const bool twice = *p == letter;
		if (twice)
			p++;
		d.modifier = letter == 'h' ? (twice ? modifier_hh : modifier_h) : (twice ? modifier_ll : modifier_l);
	}
	d.conversion = *p;
	*format = p;
	return d;
}

// False for a conversion that the formatter does not know: the output
// ends there.
bool format_conversion(format_output &out, directive d, va_list *args)
{
	switch (d.conversion) {
	case 'c':
		d.flags &= flag_left;
		format_character(out, d, args);
		return true;
	case 's':
		d.flags &= flag_left;
		format_string(out, d, args);
		return true;
	case 'd':
	case 'i':
	case 'o':
	case 'u':
	case 'x':
	case 'X':
	case 'p':
		format_number(out, d, args);
		return true;
	default:
		return false;
	}
}

} // namespace

uint32_t stub_vsnprintf(char *buffer, uint32_t size, const char *format, va_list args)
{
	format_output out = {buffer, size, 0};
	va_list ap;
	va_copy(ap, args);

	while (*format) {
		if (*format != '%') {
			put_byte(out, *format++);
			continue;
		}
		if (format[1] == '%') {
			put_byte(out, '%');
			format += 2;
			continue;
		}
		format++;
		const directive d = parse_directive(&format, &ap);
		if (!format_conversion(out, d, &ap))
			break;
		format++;
	}
	va_end(ap);

	if (size)
		buffer[out.position < size ? out.position : size - 1] = 0;
	return out.position;
}

uint32_t stub_snprintf(char *buffer, uint32_t size, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const uint32_t length = stub_vsnprintf(buffer, size, format, args);
	va_end(args);
	return length;
}

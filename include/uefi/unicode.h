/*
 * The UTF-16 and UTF-8 arithmetic of the stub's text: the console turns
 * UTF-8 into the firmware's UTF-16, the formatter's %ls turns UTF-16 into
 * UTF-8, and the command line measures the load options before that
 * conversion. One set of rules, so that the measure and the conversion
 * agree on every character's length.
 */
#ifndef XZBOOT_UEFI_UNICODE_H
#define XZBOOT_UEFI_UNICODE_H

#include <stdint.h>

// What a surrogate without its other half stands for.
inline constexpr uint32_t unicode_replacement_character = 0xFFFD;
// The first code point outside the 16-bit plane: it takes a surrogate pair.
inline constexpr uint32_t unicode_first_supplementary = 0x10000;

constexpr bool utf16_is_high_surrogate(uint32_t unit)
{
	return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool utf16_is_low_surrogate(uint32_t unit)
{
	return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Either half of a pair: a unit, or a code point that is no character.
constexpr bool utf16_is_surrogate(uint32_t value)
{
	return value >= 0xD800 && value <= 0xDFFF;
}

constexpr uint32_t utf16_pair_code_point(uint32_t high, uint32_t low)
{
	return unicode_first_supplementary + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The two halves of a code point from 0x10000 to 0x10FFFF.
constexpr uint16_t utf16_high_surrogate(uint32_t code_point)
{
	return static_cast<uint16_t>(0xD7C0 + (code_point >> 10));
}

constexpr uint16_t utf16_low_surrogate(uint32_t code_point)
{
	return static_cast<uint16_t>(0xDC00 + (code_point & 0x3FF));
}

// Bytes of the shortest UTF-8 form of a code point.
constexpr uint32_t utf8_length(uint32_t code_point)
{
	return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < unicode_first_supplementary ? 3 : 4;
}

#endif

/*
 * Shared helpers of both subsystems, libfdt and XZ Embedded: string and
 * memory routines, the character-class table and the number parsers.
 *
 * The target build has no C library, so these are the real memcpy and
 * friends. The host build gives them an xzboot_ prefix, so that the unit
 * tests can hold them against the host's C library.
 */
#ifndef XZBOOT_LIB_H
#define XZBOOT_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef XZBOOT_HOST
#define LIB_NAME(name) xzboot_##name
#else
#define LIB_NAME(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif

void *LIB_NAME(memcpy)(void *dst, const void *src, size_t n);
void *LIB_NAME(memmove)(void *dst, const void *src, size_t n);
void *LIB_NAME(memset)(void *dst, int c, size_t n);
int LIB_NAME(memcmp)(const void *a, const void *b, size_t n);
void *LIB_NAME(memchr)(const void *s, int c, size_t n);
size_t LIB_NAME(strlen)(const char *s);
size_t LIB_NAME(strnlen)(const char *s, size_t max);
int LIB_NAME(strcmp)(const char *a, const char *b);
int LIB_NAME(strncmp)(const char *a, const char *b, size_t n);
char *LIB_NAME(strchr)(const char *s, int c);
char *LIB_NAME(strrchr)(const char *s, int c);
char *LIB_NAME(strstr)(const char *haystack, const char *needle);

/* Character classes, Latin-1; one entry per byte value. */
enum {
	CTYPE_UPPER = 0x01,
	CTYPE_LOWER = 0x02,
	CTYPE_DIGIT = 0x04,
	CTYPE_CONTROL = 0x08,
	CTYPE_PUNCT = 0x10,
	CTYPE_SPACE = 0x20,
	CTYPE_HEX_LETTER = 0x40,
	CTYPE_HARD_SPACE = 0x80,
};
extern const uint8_t ctype_table[256];

static inline int ctype_is_space(unsigned char c) { return ctype_table[c] & CTYPE_SPACE; }
static inline int ctype_is_xdigit(unsigned char c)
{
	return ctype_table[c] & (CTYPE_DIGIT | CTYPE_HEX_LETTER);
}

/*
 * strtoull/strtoll without the leading blanks: base 0 detects "0x"/"0X"
 * followed by a hexadecimal digit (16), another leading '0' (8), else 10.
 * Stops at the first byte that is not a digit of the base and stores where
 * in *end when end is not NULL. No overflow check: the value wraps. Bases
 * 2 to 16 (the digit letters of ctype_table); any other base reads nothing
 * (0, *end = text). parse_s64 takes one optional '-' (no '+') and negates
 * modulo 2^64; a '-' with no digit after it reads nothing.
 */
uint64_t parse_u64(const char *text, const char **end, unsigned base);
int64_t parse_s64(const char *text, const char **end, unsigned base);

/*
 * Division and 64-bit shifts behind the run-time ABI entry points of the
 * target (lib/aeabi.S), under names of their own so that the host tests
 * reach them. C semantics: quotients truncate toward zero, a remainder
 * takes the dividend's sign, and the one overflowing quotient, the most
 * negative value divided by -1, wraps to itself with remainder 0. The
 * remainder is stored when its address is not NULL. A zero divisor calls
 * boot_trap_divide_by_zero. Shift counts of 64 and above (negative ones
 * too) shift every bit out: 0, or the sign in every bit.
 */
uint32_t divide_u32(uint32_t dividend, uint32_t divisor, uint32_t *remainder);
int32_t divide_s32(int32_t dividend, int32_t divisor, int32_t *remainder);
uint64_t divide_u64(uint64_t dividend, uint64_t divisor, uint64_t *remainder);
int64_t divide_s64(int64_t dividend, int64_t divisor, int64_t *remainder);
uint64_t shift_left_u64(uint64_t value, int count);
uint64_t shift_right_u64(uint64_t value, int count);
int64_t shift_right_s64(int64_t value, int count);

/*
 * The number of leading zero bits of a word, 32 for 0: the helper behind
 * the compiler's __clzsi2 on processors without a clz instruction.
 */
int count_leading_zeros_u32(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif

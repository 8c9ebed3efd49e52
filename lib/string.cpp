/*
 * Memory and string routines with their standard meaning. The target has no
 * C library and is built without unaligned accesses, so the copies move
 * whole words only once source and destination are both word aligned and
 * move bytes when the two can never be; the decoder's large copies
 * (uncompressed chunks into the output) are the case that benefits.
 */
#include "lib.h"

namespace {

/* Word access to memory that the caller hands over as bytes of any type. */
typedef uint32_t __attribute__((may_alias)) alias_word;

constexpr uintptr_t word_mask = sizeof(uint32_t) - 1;

/* Word copies need both pointers aligned; that can be reached only when
 * they agree in their low bits. */
bool same_word_offset(const void *a, const void *b)
{
	return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & word_mask) == 0;
}

bool word_aligned(const void *p)
{
	return (reinterpret_cast<uintptr_t>(p) & word_mask) == 0;
}

/* Ascending copy; also right for overlaps where dst lies below src. */
void copy_forward(unsigned char *dst, const unsigned char *src, size_t n)
{
	if (same_word_offset(dst, src)) {
		for (; n && !word_aligned(dst); n--)
			*dst++ = *src++;
		alias_word *d = reinterpret_cast<alias_word *>(dst);
		const alias_word *s = reinterpret_cast<const alias_word *>(src);
		for (; n >= 4 * sizeof(uint32_t); n -= 4 * sizeof(uint32_t)) {
			uint32_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
			d[0] = w0;
			d[1] = w1;
			d[2] = w2;
			d[3] = w3;
			d += 4;
			s += 4;
		}
		for (; n >= sizeof(uint32_t); n -= sizeof(uint32_t))
			*d++ = *s++;
		dst = reinterpret_cast<unsigned char *>(d);
		src = reinterpret_cast<const unsigned char *>(s);
	}
	while (n--)
		*dst++ = *src++;
}

/* Descending copy, for overlaps where dst lies above src. */
void copy_backward(unsigned char *dst, const unsigned char *src, size_t n)
{
	dst += n;
	src += n;
	if (same_word_offset(dst, src)) {
		for (; n && !word_aligned(dst); n--)
			*--dst = *--src;
		alias_word *d = reinterpret_cast<alias_word *>(dst);
		const alias_word *s = reinterpret_cast<const alias_word *>(src);
		for (; n >= sizeof(uint32_t); n -= sizeof(uint32_t))
			*--d = *--s;
		dst = reinterpret_cast<unsigned char *>(d);
		src = reinterpret_cast<const unsigned char *>(s);
	}
	while (n--)
		*--dst = *--src;
}

} // namespace

extern "C" {

void *LIB_NAME(memcpy)(void *dst, const void *src, size_t n)
{
	copy_forward(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), n);
	return dst;
}

void *LIB_NAME(memmove)(void *dst, const void *src, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dst);
	const unsigned char *s = static_cast<const unsigned char *>(src);
	/* Only a destination that starts inside the source needs the
	 * descending copy; the unsigned difference wraps for one below it. */
	if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) < n)
		copy_backward(d, s, n);
	else
		copy_forward(d, s, n);
	return dst;
}

void *LIB_NAME(memset)(void *dst, int c, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dst);
	unsigned char byte = static_cast<unsigned char>(c);
	for (; n && (reinterpret_cast<uintptr_t>(d) & word_mask); n--)
		*d++ = byte;
	alias_word *w = reinterpret_cast<alias_word *>(d);
	uint32_t pattern = byte * 0x01010101u;
	for (; n >= sizeof(uint32_t); n -= sizeof(uint32_t))
		*w++ = pattern;
	d = reinterpret_cast<unsigned char *>(w);
	while (n--)
		*d++ = byte;
	return dst;
}

int LIB_NAME(memcmp)(const void *a, const void *b, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(a);
	const unsigned char *q = static_cast<const unsigned char *>(b);
	for (; n; n--, p++, q++) {
		if (*p != *q)
			return *p - *q;
	}
	return 0;
}

void *LIB_NAME(memchr)(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);
	unsigned char byte = static_cast<unsigned char>(c);
	for (; n; n--, p++) {
		if (*p == byte)
			return const_cast<unsigned char *>(p);
	}
	return nullptr;
}

size_t LIB_NAME(strlen)(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return static_cast<size_t>(p - s);
}

size_t LIB_NAME(strnlen)(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

int LIB_NAME(strcmp)(const char *a, const char *b)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
	while (*p && *p == *q) {
		p++;
		q++;
	}
	return *p - *q;
}

int LIB_NAME(strncmp)(const char *a, const char *b, size_t n)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
	for (; n; n--, p++, q++) {
		if (*p != *q)
			return *p - *q;
		if (!*p)
			break;
	}
	return 0;
}

char *LIB_NAME(strchr)(const char *s, int c)
{
	char ch = static_cast<char>(c);
	for (;; s++) {
		if (*s == ch)
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *LIB_NAME(strrchr)(const char *s, int c)
{
	char ch = static_cast<char>(c);
	const char *last = nullptr;
	for (;; s++) {
		if (*s == ch)
			last = s;
		if (!*s)
			return const_cast<char *>(last);
	}
}

char *LIB_NAME(strstr)(const char *haystack, const char *needle)
{
	size_t length = LIB_NAME(strlen)(needle);
	for (; *haystack; haystack++) {
		if (LIB_NAME(strncmp)(haystack, needle, length) == 0)
			return const_cast<char *>(haystack);
	}
	return length == 0 ? const_cast<char *>(haystack) : nullptr;
}

} // extern "C"

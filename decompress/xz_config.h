/*
 * XZ Embedded as the boot image builds it: single-call decoding only, the
 * ARM branch-conversion filter as the one filter allowed before LZMA2, the
 * integrity checks none and CRC32 only (CRC64 and SHA-256 streams are
 * refused with XZ_OPTIONS_ERROR), every block of decoder state from the
 * early heap, and the CRC table under the name the pointer table lists.
 */
#ifndef XZBOOT_XZ_CONFIG_H
#define XZBOOT_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

/*
 * What the glue relies on, held against the build: no multi-call mode (it
 * would allocate a dictionary the heap cannot hold), no check beyond CRC32
 * (an unverified or CRC64 stream must be refused, not accepted), no other
 * branch filter ahead of LZMA2.
 */
#if defined(XZ_DEC_PREALLOC) || defined(XZ_DEC_DYNALLOC)
#error "the boot image decodes in single-call mode only"
#endif
#if defined(XZ_USE_CRC64) || defined(XZ_DEC_ANY_CHECK)
#error "the boot image accepts the checks none and CRC32 only"
#endif
#if defined(XZ_DEC_X86) || defined(XZ_DEC_POWERPC) || defined(XZ_DEC_IA64) || \
	defined(XZ_DEC_ARMTHUMB) || defined(XZ_DEC_SPARC) || defined(XZ_DEC_ARM64) || \
	defined(XZ_DEC_RISCV)
#error "the ARM branch conversion is the only filter allowed ahead of LZMA2"
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "boot.h"
#include "lib.h"
#include "xz.h"

#ifdef XZBOOT_HOST
/* The host build of the same trees uses the project's routines by their
 * host names, so the tests exercise them too. */
#define memcpy xzboot_memcpy
#define memmove xzboot_memmove
#define memset xzboot_memset
#define memcmp xzboot_memcmp
#endif

#define kmalloc(size, flags) boot_alloc((int32_t)(size))
#define kfree(ptr) boot_release(ptr)
#define vmalloc(size) boot_alloc((int32_t)(size))
#define vfree(ptr) boot_release(ptr)

/* The table is an ordinary global (not file-static), so that the decoder
 * reaches it through its pointer-table word like the other globals. */
#define xz_crc32_table boot_crc32_lookup
#define STATIC_RW_DATA

#define memeq(a, b, size) (memcmp(a, b, size) == 0)
#define memzero(buf, size) memset(buf, 0, size)

#ifndef min
#define min(x, y) ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y) min(x, y)

#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif

/* The payload's words stand at any offset: always read bytewise. */
static inline uint32_t get_unaligned_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) |
	       ((uint32_t)buf[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *buf)
{
	return ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) |
	       (uint32_t)buf[3];
}

static inline void put_unaligned_le32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)val;
	buf[1] = (uint8_t)(val >> 8);
	buf[2] = (uint8_t)(val >> 16);
	buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)(val >> 24);
	buf[1] = (uint8_t)(val >> 16);
	buf[2] = (uint8_t)(val >> 8);
	buf[3] = (uint8_t)val;
}

#define get_le32 get_unaligned_le32

/*
 * The LZMA2 chunk layer runs once per chunk (at most 2 MiB of output) and
 * the decoding loop below it once per byte. The build compiles the file for
 * speed and asks for this split with XZBOOT_LZMA2_CHUNK_LAYER_COLD: the
 * chunk layer, and what only it calls, cold (compiled for size, about 300
 * bytes less); the loop hot, or it would be taken for cold too, being
 * called only from there. Declarations only: the attributes join the
 * definitions that follow in the same file.
 */
#ifdef XZBOOT_LZMA2_CHUNK_LAYER_COLD
struct xz_dec_lzma2;
__attribute__((cold)) enum xz_ret xz_dec_lzma2_run(struct xz_dec_lzma2 *s, struct xz_buf *b);
static __attribute__((hot)) bool lzma_main(struct xz_dec_lzma2 *s);
#endif

#endif

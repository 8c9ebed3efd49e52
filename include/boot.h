/*
 * The boot head and the decompression: what their C++ files offer each
 * other and the head's assembly, with the head's calling conventions.
 */
#ifndef XZBOOT_BOOT_H
#define XZBOOT_BOOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory-start probe: runs before relocation, so no global and no
 * absolute address. Returns the RAM start for the given provisional start. */
uint32_t boot_probe_memory_start(uint32_t start, const void *boot_data);
uint32_t boot_root_cell_count(const void *tree, const char *name);

/* Unpack driver: decodes the payload to `output`; returns only on success. */
void boot_unpack_kernel(uint32_t output, uint32_t heap_start, uint32_t heap_end);

/* XZ glue: 0 when the stream decoded; otherwise `error` is called. */
typedef void (*boot_error_hook)(const char *message);
int boot_xz_unpack(const uint8_t *input, int32_t length, uint8_t *output, boot_error_hook error);

/* Early allocator: a bump pointer over the 64 KiB heap. */
void *boot_alloc(int32_t size);
void boot_release(void *pointer);

/* Fatal path: none of these returns, none uses a global. */
__attribute__((noreturn)) void boot_halt_with_message(const char *message);
__attribute__((noreturn)) void boot_trap_divide_by_zero(void);
__attribute__((noreturn)) void boot_trap_overflow(const char *operation);
__attribute__((noreturn)) void boot_trap_stack_guard(void);

/* Character output: shows nothing in the image that users get. */
void boot_putstr(const char *text);

/* Second entry into the head, from the loader stub once boot services are
 * gone: kernel address, device-tree address and size. */
__attribute__((noreturn)) void boot_uefi_handover(uint32_t kernel, uint32_t tree, uint32_t tree_size);

/* Decompression globals, in BSS, reached through boot_global_pointer_table. */
extern uint32_t boot_heap_start;
extern uint32_t boot_heap_end;
extern uint32_t boot_heap_next;
extern int32_t boot_heap_live_count;
extern uint32_t boot_crc32_lookup[256];

/* The payload, placed by the image builder. */
extern const uint8_t boot_payload_start[];
extern const uint8_t boot_payload_end[];

#ifdef __cplusplus
}
#endif

#endif

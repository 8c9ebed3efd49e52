/*
 * Unpack driver: decodes the payload into the kernel address, once per
 * boot, after the head's pointer fix-up; every failure halts inside.
 */
#include "boot.h"

#include <stdint.h>

void boot_unpack_kernel(uint32_t output, uint32_t heap_start, uint32_t heap_end)
{
	boot_heap_start = heap_start;
	boot_heap_end = heap_end;

	boot_putstr("Uncompressing Kelvo...");
	/* The length takes in the decoded-size word behind the stream; the
	 * decoder stops at the stream footer and never reads it. */
	boot_error_hook const boot_halt_hook = boot_halt_with_message;
	boot_xz_unpack(boot_payload_start, static_cast<int32_t>(boot_payload_end - boot_payload_start),
		       reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(output)), boot_halt_hook);
	boot_putstr(" done, booting the kernel.\n");
}

/*
 * Early allocator: a bump pointer over the 64 KiB early heap, which holds
 * nothing but the XZ decoder's state. Memory comes back only all at once,
 * when the last live block is released.
 */
#include "boot.h"

#include <stdint.h>

uint32_t boot_heap_start;
uint32_t boot_heap_end;
uint32_t boot_heap_next;
int32_t boot_heap_live_count;

namespace {

constexpr uint32_t heap_alignment = 4;

/*
 * A block that would run past the top of the address space is refused and
 * leaves the bump pointer at the very top, so that the refusal sticks like
 * one at the heap end instead of wrapping round to a low address.
 */
constexpr uint32_t heap_exhausted = UINT32_MAX;

void *heap_address(uint32_t address)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

} // namespace

void *boot_alloc(int32_t size)
{
	if (size < 0)
		return nullptr;
	if (boot_heap_next == 0)
		boot_heap_next = boot_heap_start;

	uint32_t next = boot_heap_next;
	uint32_t block = (next + heap_alignment - 1) & ~(heap_alignment - 1);
	uint32_t block_end = block + static_cast<uint32_t>(size);
	bool wrapped = block < next || block_end < block;

	/* Stored before the bound test: a refusal leaves the pointer at or past
	 * the end, so later requests fail too until the heap is reset. */
	boot_heap_next = wrapped ? heap_exhausted : block_end;
	if (wrapped || (boot_heap_end != 0 && boot_heap_next >= boot_heap_end))
		return nullptr;

	boot_heap_live_count++;
	return heap_address(block);
}

void boot_release(void *pointer)
{
	(void)pointer;
	boot_heap_live_count--;
	if (boot_heap_live_count == 0)
		boot_heap_next = boot_heap_start;
}

/*
 * Page and alignment arithmetic and the walk over a firmware memory map,
 * shared by the stub's files that take pages or read the map. Freestanding
 * and inline: nothing here allocates or keeps an address.
 */
#ifndef XZBOOT_UEFI_MEMORY_MAP_H
#define XZBOOT_UEFI_MEMORY_MAP_H

#include <stdint.h>

#include "uefi/types.h"

// Rounds up to a power-of-two alignment, in 64 bits so that a 32-bit value
// near 4 GiB rounds past it instead of wrapping. A value of 0 stays 0:
// ((0 - 1) | (a - 1)) + 1 wraps to 0.
static inline uint64_t stub_align_up(uint64_t value, uint64_t alignment)
{
	return ((value - 1) | (alignment - 1)) + 1;
}

static inline uint64_t stub_page_align_up(uint64_t value)
{
	return stub_align_up(value, EFI_PAGE_SIZE);
}

// Whole pages for a byte size. A shift instead of (size + 4095) / 4096, so
// that a size near 4 GiB asks for about 4 GiB instead of wrapping to none.
static inline uint32_t stub_pages_for(uint32_t size)
{
	return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

// Descriptors are stepped by the firmware's descriptor size, which may be
// larger than the structure.
static inline EFI_MEMORY_DESCRIPTOR *stub_descriptor_at(EFI_MEMORY_DESCRIPTOR *map, uint32_t offset)
{
	return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) + offset);
}

// The whole descriptors of a map, in order, for a range-for:
//     for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(map, size, descriptor_size))
// A tail shorter than one descriptor is not read, and a descriptor size of 0
// gives no descriptor. Counted in bytes rather than by index, so that no
// division by the descriptor size is needed: the processor has no divide
// instruction.
struct stub_descriptors {
	EFI_MEMORY_DESCRIPTOR *map;
	uint32_t map_size;
	uint32_t descriptor_size;

	struct end_mark {};

	struct position {
		const stub_descriptors *walk;
		uint32_t offset;

		EFI_MEMORY_DESCRIPTOR *operator*() const { return stub_descriptor_at(walk->map, offset); }
		position &operator++()
		{
			offset += walk->descriptor_size;
			return *this;
		}
		// The offset never passes the map size, so the difference cannot wrap.
		bool operator!=(end_mark) const
		{
			return walk->descriptor_size != 0 && walk->map_size - offset >= walk->descriptor_size;
		}
	};

	stub_descriptors(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_size, uint32_t descriptor_size)
		: map(map), map_size(map_size), descriptor_size(descriptor_size)
	{
	}
	position begin() const { return {this, 0}; }
	end_mark end() const { return {}; }
};

#endif

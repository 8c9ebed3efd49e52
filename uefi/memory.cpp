// Page-level memory services over the firmware's boot services: the memory
// map snapshot, pages below a limit, first fit above a minimum, and the
// image move that uses them.
#include <string.h>

#include "uefi/stub.h"

namespace {

constexpr uint32_t first_descriptor_size_guess = sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr uint32_t first_buffer_descriptors = 32;
// Room the ExitBootServices retry can use when allocations since the fetch
// have added descriptors.
constexpr uint32_t minimum_spare_descriptors = 8;
constexpr uint32_t growth_descriptors = 8;
constexpr uint64_t four_gib = 0x100000000ull;

// The first place in the descriptor, at or above the minimum and aligned,
// that holds rounded bytes below 4 GiB; false when there is none.
bool fitting_start(const EFI_MEMORY_DESCRIPTOR *d, uint64_t rounded, uint64_t pages, uint64_t align,
		   uint32_t minimum, uint64_t *start)
{
	if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
		return false;
	uint64_t at = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
	at = stub_align_up(at, align);
	if (at + rounded > d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT))
		return false;
	// The stub keeps 32-bit addresses: the whole block must lie below 4 GiB.
	if (at + rounded > four_gib)
		return false;
	*start = at;
	return true;
}

} // namespace

EFI_STATUS stub_fetch_memory_map(const memory_map_request *request)
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();

	*request->descriptor_size = first_descriptor_size_guess;
	*request->memory_map_size = first_buffer_descriptors * *request->descriptor_size;
	*request->pool_size = *request->memory_map_size;
	for (;;) {
		void *buffer;
		EFI_STATUS status = bs->AllocatePool(EfiLoaderData, *request->memory_map_size, &buffer);
		if (status != EFI_SUCCESS)
			return status;

		*request->descriptor_size = 0;
		UINTN key = 0;
		UINT32 version;
		status = bs->GetMemoryMap(request->memory_map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer),
					  &key, request->descriptor_size, &version);
		if (status == EFI_SUCCESS) {
			// A firmware that reports success with no descriptor size
			// gives nothing to step by, and nothing to divide by.
			if (*request->descriptor_size == 0) {
				bs->FreePool(buffer);
				return EFI_UNSUPPORTED;
			}
			uint32_t spare = (*request->pool_size - *request->memory_map_size) /
					 *request->descriptor_size;
			if (spare >= minimum_spare_descriptors) {
				if (request->memory_map_key)
					*request->memory_map_key = key;
				if (request->descriptor_version)
					*request->descriptor_version = version;
				*request->memory_map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
				return EFI_SUCCESS;
			}
		} else if (status != EFI_BUFFER_TOO_SMALL) {
			bs->FreePool(buffer);
			return status;
		}
		bs->FreePool(buffer);
		*request->memory_map_size += growth_descriptors * *request->descriptor_size;
		*request->pool_size = *request->memory_map_size;
	}
}

EFI_STATUS stub_alloc_pages_below(uint32_t size, uint32_t *address, uint32_t maximum)
{
	// The last byte of the last whole page at or below the maximum. Below
	// the first page end there is none; 32-bit arithmetic would turn that
	// into "anywhere".
	uint64_t limit = ((uint64_t(maximum) + 1) & ~uint64_t(EFI_PAGE_SIZE - 1));
	if (limit == 0)
		return EFI_NOT_FOUND;
	EFI_PHYSICAL_ADDRESS memory = limit - 1;
	EFI_STATUS status =
		stub_boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, stub_pages_for(size), &memory);
	if (status == EFI_SUCCESS)
		*address = static_cast<uint32_t>(memory);
	return status;
}

void stub_free_pages(uint32_t size, uint32_t address)
{
	if (size == 0)
		return;
	stub_boot_services()->FreePages(address, stub_pages_for(size));
}

EFI_STATUS stub_alloc_first_fit_above(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum)
{
	EFI_MEMORY_DESCRIPTOR *map;
	uint32_t map_size, descriptor_size, pool_size;
	const memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &pool_size};
	EFI_STATUS status = stub_fetch_memory_map(&request);
	if (status != EFI_SUCCESS)
		return status;

	// 64-bit, so that a size near 4 GiB does not round to nothing.
	const uint64_t rounded = stub_page_align_up(size);
	const uint64_t pages = rounded >> EFI_PAGE_SHIFT;
	const uint64_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	bool allocated = false;

	// First fit in map order: each descriptor's lowest fitting place is
	// asked for until the firmware grants one.
	for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(map, map_size, descriptor_size)) {
		uint64_t start;
		if (!fitting_start(d, rounded, pages, align, minimum, &start))
			continue;
		EFI_PHYSICAL_ADDRESS memory = start;
		if (bs->AllocatePages(AllocateAddress, EfiLoaderData, static_cast<UINTN>(pages), &memory) ==
		    EFI_SUCCESS) {
			*address = static_cast<uint32_t>(start);
			allocated = true;
			break;
		}
	}
	bs->FreePool(map);
	return allocated ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Kept among the page services; the boot sequence places the kernel itself, so the link drops it.
EFI_STATUS stub_move_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
			   uint32_t preferred_address, uint32_t alignment, uint32_t minimum)
{
	if (!image_address || image_size == 0 || image_size > allocation_size)
		return EFI_INVALID_PARAMETER;

	uint32_t new_address = preferred_address;
	EFI_PHYSICAL_ADDRESS memory = preferred_address;
	if (stub_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, stub_pages_for(allocation_size),
						&memory) != EFI_SUCCESS) {
		EFI_STATUS status = stub_alloc_first_fit_above(allocation_size, alignment, &new_address, minimum);
		if (status != EFI_SUCCESS) {
			stub_print_message(STUB_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
			return status;
		}
	}
	memcpy(stub_pointer(new_address), stub_pointer(*image_address), image_size);
	*image_address = new_address;
	return EFI_SUCCESS;
}

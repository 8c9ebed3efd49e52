// Virtual addresses for the firmware's runtime regions, handed to
// SetVirtualAddressMap once boot services are gone. Each region keeps its
// offset within its 64 KiB frame, so the kernel can map it with 64 KiB
// pages; 2 MiB-aligned regions of 2 MiB or more get 2 MiB-aligned
// addresses, so they can take section mappings.
#include <string.h>

#include "uefi/stub.h"

uint64_t runtime_virtual_base = 0x20000000;
uint8_t flat_runtime_mapping STUB_INITIALISED_DATA = 0;

namespace {

constexpr uint64_t frame_size = 0x10000;     // 64 KiB
constexpr uint64_t section_size = 0x200000;  // 2 MiB

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d)
{
	return (d->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

// The region's virtual start above the running base, which moves past the
// region's frame-aligned span.
uint64_t choose_virtual_start(const EFI_MEMORY_DESCRIPTOR *d, uint64_t *base)
{
	const uint64_t paddr = d->PhysicalStart & ~(frame_size - 1);
	const uint64_t size = (d->NumberOfPages << EFI_PAGE_SHIFT) + (d->PhysicalStart - paddr);
	const bool section = (d->PhysicalStart & (section_size - 1)) == 0 && size >= section_size;
	*base = stub_align_up(*base, section ? section_size : frame_size);
	const uint64_t virtual_start = *base + (d->PhysicalStart - paddr);
	*base += size;
	return virtual_start;
}

} // namespace

void stub_build_runtime_map(EFI_MEMORY_DESCRIPTOR *memory_map, uint32_t map_size, uint32_t descriptor_size,
			    EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t *count)
{
	*count = 0;
	uint64_t base = runtime_virtual_base;
	uint8_t *out = reinterpret_cast<uint8_t *>(runtime_map);

	for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(memory_map, map_size, descriptor_size)) {
		if (!is_runtime(d))
			continue;
		d->VirtualStart = d->PhysicalStart;
		if (stub_opt_novamap)
			continue;
		if (!flat_runtime_mapping)
			d->VirtualStart = choose_virtual_start(d, &base);
		memcpy(out, d, descriptor_size);
		out += descriptor_size;
		*count += 1;
	}
}

void stub_apply_virtual_map(EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t count, uint32_t descriptor_size,
			    uint32_t descriptor_version, EFI_MEMORY_DESCRIPTOR *memory_map, uint32_t map_size)
{
	if (stub_opt_novamap)
		return;
	EFI_STATUS status = stub_runtime_services()->SetVirtualAddressMap(count * descriptor_size, descriptor_size,
									 descriptor_version, runtime_map);
	if (status == EFI_SUCCESS)
		return;
	// The firmware kept its physical addresses: tell the kernel that no
	// region has a virtual one.
	for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(memory_map, map_size, descriptor_size))
		if (is_runtime(d))
			d->VirtualStart = 0;
}

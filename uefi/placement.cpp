// Where the kernel will live: a 32 MiB window reserved from the firmware
// before anything else takes memory, 2 MiB aligned like the direct road's
// kernel base, with the kernel at the same offset as there.
#include "boot_layout.h"
#include "uefi/stub.h"

namespace {

constexpr uint32_t kernel_block_size = 0x2200000;   // 34 MiB searched for
constexpr uint32_t kernel_block_alignment = EFI_PAGE_SIZE;
constexpr uint32_t kernel_base_alignment = 0x200000; // 2 MiB
constexpr uint32_t kernel_window_offset = 0x3000;     // from kernel_base
constexpr uint32_t kernel_window_size = 0x2000000;    // 32 MiB kept
// A block this far past a 2 MiB boundary still has its window start
// (kernel_base + 0x3000) inside it when kernel_base rounds down.
constexpr uint32_t kernel_round_down_limit = kernel_window_offset;

// The image builder refuses a payload whose decoded kernel and BSS exceed
// this footprint, so the window always holds what the head decodes into it.
static_assert(kernel_window_size - (BOOT_KERNEL_OFFSET - kernel_window_offset) == BOOT_KERNEL_MAX_FOOTPRINT);
// Rounding up moves kernel_base less than 2 MiB - 0x3000 past the block,
// so the window ends inside it.
static_assert(kernel_window_size + kernel_base_alignment <= kernel_block_size);

uint32_t choose_kernel_base(uint32_t block)
{
	uint32_t offset = block & (kernel_base_alignment - 1);
	if (offset <= kernel_round_down_limit)
		return block - offset;
	uint32_t kernel_base = block - offset + kernel_base_alignment;
	stub_print_message(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
			   static_cast<unsigned long>(block), static_cast<unsigned long>(kernel_base));
	return kernel_base;
}

} // namespace

EFI_STATUS stub_place_kernel(uint32_t *image_address, uint32_t *image_size, uint32_t *reserve_address,
			     uint32_t *reserve_size)
{
	uint32_t block;
	EFI_STATUS status = stub_alloc_first_fit_above(kernel_block_size, kernel_block_alignment, &block, 0);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
		return status;
	}

	const uint32_t kernel_base = choose_kernel_base(block);
	const uint32_t reserve_addr = kernel_base + kernel_window_offset;
	*reserve_address = reserve_addr;
	*reserve_size = kernel_window_size;

	// Give back what lies around the window; the results are not needed,
	// since pages that stay allocated only cost memory.
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	if (reserve_addr > block)
		bs->FreePages(block, (reserve_addr - block) >> EFI_PAGE_SHIFT);
	bs->FreePages(reserve_addr + kernel_window_size,
		      (block + kernel_base_alignment - reserve_addr) >> EFI_PAGE_SHIFT);

	const uint32_t kernel_address = kernel_base + BOOT_KERNEL_OFFSET;
	*image_address = kernel_address;
	*image_size = 0;
	stub_print_message(STUB_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
			   static_cast<unsigned long>(kernel_address), static_cast<unsigned long>(reserve_addr));
	return EFI_SUCCESS;
}

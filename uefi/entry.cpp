// The PE entry point: the UEFI road from the firmware's call to the hand-over
// into the boot head. Until boot services are left, every failure gives back
// what the road holds, newest first, and returns the failing step's status;
// configuration tables already installed for the kernel stay installed.
#include <stdint.h>
#include <string.h>

#include "boot.h"
#include "libfdt.h"
#include "uefi/stub.h"

namespace {

constexpr CHAR16 dtb_prefix[] = u"dtb=";
constexpr uint32_t dtb_prefix_size = sizeof(dtb_prefix) - sizeof(CHAR16);
constexpr uint32_t no_file_limit = 0xFFFFFFFF;

// The initial RAM disk stays within reach of the kernel's early mapping,
// which starts at the kernel address rounded down to 4 MiB.
constexpr uint32_t initrd_window_alignment_mask = ~0x3FFFFFu;
constexpr uint32_t initrd_window_size = 0x20000000;

// What the road holds from step to step; all of it starts as 0 or NULL.
struct boot_sequence {
	EFI_HANDLE image_handle;
	EFI_LOADED_IMAGE_PROTOCOL *image;
	char *command_line;
	framebuffer_info *framebuffer;
	uint32_t heap_address, heap_size;
	uint32_t kernel_address, kernel_image_size;
	uint32_t reserve_address, reserve_size;
	uint32_t given_tree_address, given_tree_size;
	bool given_tree_from_files;
	uint32_t initrd_address, initrd_size;
	uint32_t new_tree;
};

/* Given back on failure: each frees what its name says, then calls the one
 * for what was taken before. */

EFI_STATUS release_framebuffer_and_command_line(boot_sequence *road, EFI_STATUS status)
{
	stub_remove_framebuffer_info_table(road->framebuffer);
	stub_boot_services()->FreePool(road->command_line);
	return status;
}

EFI_STATUS release_kernel_and_heap(boot_sequence *road, EFI_STATUS status)
{
	stub_free_pages(road->kernel_image_size, road->kernel_address);
	stub_free_pages(road->reserve_size, road->reserve_address);
	stub_free_pages(road->heap_size, road->heap_address);
	return release_framebuffer_and_command_line(road, status);
}

EFI_STATUS release_initrd_and_tree(boot_sequence *road, EFI_STATUS status)
{
	// Once ExitBootServices has been called the firmware may have shut its
	// allocator down, even when the call failed: nothing can be given back.
	if (stub_exit_boot_services_called)
		return status;
	stub_free_pages(road->initrd_size, road->initrd_address);
	if (road->given_tree_from_files)
		stub_free_pages(road->given_tree_size, road->given_tree_address);
	return release_kernel_and_heap(road, status);
}

/* Steps that never stop the boot. */

void set_up_graphics(boot_sequence *road)
{
	UINTN size = 0;
	const EFI_STATUS probe = stub_boot_services()->LocateHandle(
		ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr, &size, nullptr);
	if (probe != EFI_BUFFER_TOO_SMALL)
		return;
	framebuffer_info *info = stub_install_framebuffer_info_table();
	if (!info)
		return;
	if (stub_setup_framebuffer(info, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), size) != EFI_SUCCESS) {
		stub_remove_framebuffer_info_table(info);
		return;
	}
	road->framebuffer = info;
}

void choose_tree_source(boot_sequence *road)
{
	if (road->given_tree_address) {
		stub_print_message(STUB_INFO "Using DTB from command line\n");
		return;
	}
	const void *tree = stub_tree_from_config_table(&road->given_tree_size);
	if (tree) {
		road->given_tree_address = stub_address(tree);
		stub_print_message(STUB_INFO "Using DTB from configuration table\n");
		return;
	}
	stub_print_message(STUB_INFO "Generating empty DTB\n");
}

void load_initrd(boot_sequence *road)
{
	if (stub_opt_noinitrd)
		return;
	const uint32_t hard_limit = (road->kernel_address & initrd_window_alignment_mask) + initrd_window_size;
	uint32_t address = 0, size = 0;
	if (stub_load_initrd_from_media_path(&address, &size, hard_limit) != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to load initrd!\n");
		return;
	}
	road->initrd_address = address;
	road->initrd_size = size;
}

void read_properties_tables()
{
	const auto *properties = static_cast<const EFI_PROPERTIES_TABLE *>(
		stub_find_config_table(EFI_PROPERTIES_TABLE_GUID));
	const uint32_t protection = properties ? static_cast<uint32_t>(properties->MemoryProtectionAttribute) : 0;
	flat_runtime_mapping =
		(protection & EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) ? 1 : 0;

	// Without the table every runtime service counts as supported.
	const auto *runtime = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
		stub_find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
	if (runtime && !(runtime->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
		stub_opt_novamap = 1;
}

void install_reservation_table()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	void *buffer;
	if (bs->AllocatePool(EfiLoaderData, sizeof(reservation_list_head), &buffer) != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to allocate memreserve entry!\n");
		return;
	}
	memset(buffer, 0, sizeof(reservation_list_head));
	if (bs->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), buffer) != EFI_SUCCESS)
		stub_print_message(STUB_ERROR "ERROR: Failed to install memreserve config table!\n");
}

/* Steps that can fail. */

EFI_STATUS load_given_tree(boot_sequence *road)
{
	if (stub_query_secure_boot_mode() != secure_boot_disabled) {
		if (strstr(road->command_line, "dtb="))
			stub_print_message(STUB_ERROR "ERROR: Ignoring DTB from command line.\n");
		return EFI_SUCCESS;
	}
	EFI_STATUS status = stub_load_files_from_option(road->image, dtb_prefix, dtb_prefix_size, no_file_limit,
							no_file_limit, &road->given_tree_address,
							&road->given_tree_size);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to load device tree!\n");
		return status;
	}
	road->given_tree_from_files = road->given_tree_address != 0;
	return EFI_SUCCESS;
}

} // namespace

// The head decodes with its early heap above the stack top. The image's PE
// size covers it, so the firmware has given the image those pages already;
// should the image ever end short of the heap, the pages past it could go to
// anyone before the exit, so they are taken here, before the kernel is
// placed, or the boot stops.
EFI_STATUS stub_reserve_early_heap(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t heap_end, uint32_t *address,
				   uint32_t *size)
{
	const uint64_t start = stub_page_align_up(stub_address(image->ImageBase) + image->ImageSize);
	const uint64_t end = stub_page_align_up(heap_end);
	if (end <= start)
		return EFI_SUCCESS;
	EFI_PHYSICAL_ADDRESS memory = start;
	const EFI_STATUS status = stub_boot_services()->AllocatePages(
		AllocateAddress, EfiLoaderData, static_cast<UINTN>((end - start) / EFI_PAGE_SIZE), &memory);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to reserve the early heap past the image\n");
		return status;
	}
	*address = static_cast<uint32_t>(start);
	*size = static_cast<uint32_t>(end - start);
	return EFI_SUCCESS;
}

extern "C" EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
	stub_system_table = system_table;
	if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return EFI_INVALID_PARAMETER;

	EFI_STATUS status = stub_check_cpu_and_save_state();
	if (status != EFI_SUCCESS)
		return status;

	boot_sequence road = {};
	road.image_handle = image_handle;
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	void *image;
	status = bs->HandleProtocol(image_handle, efi_guid_arg(EFI_LOADED_IMAGE_PROTOCOL_GUID), &image);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to get loaded image protocol\n");
		return status;
	}
	road.image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(image);

	uint32_t command_line_length;
	road.command_line = stub_load_options_to_utf8(road.image, &command_line_length);
	if (!road.command_line) {
		stub_print_message(STUB_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
		return EFI_OUT_OF_RESOURCES;
	}
	status = stub_apply_command_line_options(road.command_line);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to parse options\n");
		bs->FreePool(road.command_line);
		return status;
	}
	stub_print_message(STUB_INFO "Booting Kelvo Kernel...\n");

	set_up_graphics(&road);

	status = stub_reserve_early_heap(road.image, stub_early_heap_end(), &road.heap_address, &road.heap_size);
	if (status != EFI_SUCCESS)
		return release_framebuffer_and_command_line(&road, status);
	status = stub_place_kernel(&road.kernel_address, &road.kernel_image_size, &road.reserve_address,
				   &road.reserve_size);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to relocate kernel\n");
		// The heap was reserved before the kernel: give it back too.
		stub_free_pages(road.heap_size, road.heap_address);
		return release_framebuffer_and_command_line(&road, status);
	}

	stub_install_tpm_log_table();

	status = load_given_tree(&road);
	if (status != EFI_SUCCESS)
		return release_kernel_and_heap(&road, status);
	choose_tree_source(&road);

	load_initrd(&road);
	stub_install_seed_table();
	read_properties_tables();
	install_reservation_table();

	handed_ranges handed;
	stub_find_handed_tables(&handed);

	status = stub_build_tree_and_exit(road.image_handle, &road.new_tree, road.initrd_address, road.initrd_size,
					  road.command_line, stub_pointer(road.given_tree_address),
					  road.given_tree_size);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to update FDT and exit boot services\n");
		return release_initrd_and_tree(&road, status);
	}

	// Boot services are gone: nothing from here on calls the firmware.
	stub_save_cpu_state_after_exit();
	stub_clean_handed_ranges(&handed, stub_pointer(road.new_tree));
	boot_uefi_handover(road.kernel_address, road.new_tree, fdt_totalsize(stub_pointer(road.new_tree)));
}

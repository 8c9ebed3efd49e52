// The device tree that the kernel is handed: a fresh 2 MiB copy of the
// chosen tree (or an empty one) with the boot facts in /chosen, and the
// final memory map written into it while boot services are being left.
#include <string.h>

#include "libfdt.h"
#include "uefi/stub.h"

namespace {

constexpr uint32_t new_tree_size = 0x200000; // 2 MiB, never grown
constexpr uint32_t below_4_gib = 0xFFFFFFFF;
constexpr uint32_t root_cells = 2;

uint32_t tree_total_size(const void *tree)
{
	return fdt_totalsize(tree);
}

// Values go in as big-endian bytes; the target takes no unaligned access,
// and libfdt copies from these aligned locals.
int set_u32(void *tree, int node, const char *name, uint32_t value)
{
	const fdt32_t be = cpu_to_fdt32(value);
	return fdt_setprop(tree, node, name, &be, sizeof(be));
}

int set_u64(void *tree, int node, const char *name, uint64_t value)
{
	const fdt64_t be = cpu_to_fdt64(value);
	return fdt_setprop(tree, node, name, &be, sizeof(be));
}

int fill_u32(void *tree, int node, const char *name, uint32_t value)
{
	const fdt32_t be = cpu_to_fdt32(value);
	return fdt_setprop_inplace(tree, node, name, &be, sizeof(be));
}

int fill_u64(void *tree, int node, const char *name, uint64_t value)
{
	const fdt64_t be = cpu_to_fdt64(value);
	return fdt_setprop_inplace(tree, node, name, &be, sizeof(be));
}

// The given tree copied into the new one, after its header has been
// checked and the caller's size (0: not known) shown to hold all of it.
bool open_given_tree(const void *given_tree, uint32_t given_tree_size, void *tree)
{
	if (fdt_check_header(given_tree) != 0) {
		stub_print_message(STUB_ERROR "ERROR: Device Tree header not valid!\n");
		return false;
	}
	if (given_tree_size != 0 && given_tree_size < tree_total_size(given_tree)) {
		stub_print_message(STUB_ERROR "ERROR: Truncated device tree! foo!\n");
		return false;
	}
	return fdt_open_into(given_tree, tree, new_tree_size) == 0;
}

// An empty tree whose root says how /memory and friends count their cells.
// A failure to set the counts leaves them out; the tree is still usable.
bool create_empty_tree(void *tree)
{
	if (fdt_create_empty_tree(tree, new_tree_size) != 0)
		return false;
	const int root = fdt_path_offset(tree, "/");
	set_u32(tree, root, "#address-cells", root_cells);
	set_u32(tree, root, "#size-cells", root_cells);
	return true;
}

// The kernel takes its reservations from the UEFI memory map, not from
// whatever the firmware or a file left in the tree.
void empty_reservations(void *tree)
{
	for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--)
		fdt_del_mem_rsv(tree, n);
}

int find_or_add_chosen(void *tree)
{
	const int chosen = fdt_subnode_offset(tree, 0, "chosen");
	if (chosen >= 0)
		return chosen;
	return fdt_add_subnode(tree, 0, "chosen");
}

// The properties whose values are known before the exit; the memory map's
// four are all-ones placeholders of their final length, so that the exit
// callback can fill them in place without moving anything in the tree.
bool set_chosen_properties(void *tree, uint64_t initrd_address, uint64_t initrd_size, const char *command_line)
{
	int chosen = find_or_add_chosen(tree);
	if (chosen < 0)
		return false;
	if (command_line && command_line[0] != '\0' &&
	    fdt_setprop(tree, chosen, "bootargs", command_line, strlen(command_line) + 1) != 0)
		return false;
	if (initrd_size != 0) {
		if (set_u64(tree, chosen, "kelvo,initrd-start", initrd_address) != 0 ||
		    set_u64(tree, chosen, "kelvo,initrd-end", initrd_address + initrd_size) != 0)
			return false;
	}
	// Adding properties may have moved the node.
	chosen = fdt_subnode_offset(tree, 0, "chosen");
	return set_u64(tree, chosen, "kelvo,uefi-system-table", stub_address(stub_system_table)) == 0 &&
	       set_u64(tree, chosen, "kelvo,uefi-mmap-start", ~0ull) == 0 &&
	       set_u32(tree, chosen, "kelvo,uefi-mmap-size", ~0u) == 0 &&
	       set_u32(tree, chosen, "kelvo,uefi-mmap-desc-size", ~0u) == 0 &&
	       set_u32(tree, chosen, "kelvo,uefi-mmap-desc-ver", ~0u) == 0;
}

bool build_tree(void *tree, uint64_t initrd_address, uint64_t initrd_size, const char *command_line,
		const void *given_tree, uint32_t given_tree_size)
{
	const bool opened = given_tree ? open_given_tree(given_tree, given_tree_size, tree)
				       : create_empty_tree(tree);
	if (!opened)
		return false;
	empty_reservations(tree);
	if (!set_chosen_properties(tree, initrd_address, initrd_size, command_line))
		return false;
	fdt_pack(tree);
	return true;
}

// Bytes that the runtime map of this final map will take. It is written
// into the buffer of the first fetch, which a firmware whose map grew
// runtime regions since then could overrun.
uint32_t runtime_map_bytes(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_size, uint32_t descriptor_size)
{
	if (stub_opt_novamap)
		return 0;
	uint32_t bytes = 0;
	for (const EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(map, map_size, descriptor_size))
		if (d->Attribute & EFI_MEMORY_RUNTIME)
			bytes += descriptor_size;
	return bytes;
}

void free_tree_and_runtime_buffer(uint32_t tree, EFI_MEMORY_DESCRIPTOR *runtime_buffer)
{
	stub_free_pages(new_tree_size, tree);
	stub_boot_services()->FreePool(runtime_buffer);
}

} // namespace

void *stub_tree_from_config_table(uint32_t *size)
{
	void *tree = stub_find_config_table(EFI_DTB_TABLE_GUID);
	if (!tree)
		return nullptr;
	if (fdt_check_header(tree) != 0) {
		stub_print_message(STUB_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
		return nullptr;
	}
	*size = tree_total_size(tree);
	return tree;
}

EFI_STATUS stub_on_final_memory_map(const memory_map_request *request, exit_callback_context *context)
{
	EFI_MEMORY_DESCRIPTOR *map = *request->memory_map;
	const uint32_t map_size = *request->memory_map_size;
	const uint32_t descriptor_size = *request->descriptor_size;

	if (runtime_map_bytes(map, map_size, descriptor_size) > context->runtime_descriptors_size)
		return EFI_LOAD_ERROR;
	stub_build_runtime_map(map, map_size, descriptor_size, context->runtime_descriptors,
			       context->runtime_descriptor_count);

	void *tree = context->new_tree;
	const int chosen = fdt_path_offset(tree, "/chosen");
	if (chosen < 0)
		return EFI_LOAD_ERROR;
	if (fill_u64(tree, chosen, "kelvo,uefi-mmap-start", stub_address(map)) != 0 ||
	    fill_u32(tree, chosen, "kelvo,uefi-mmap-size", map_size) != 0 ||
	    fill_u32(tree, chosen, "kelvo,uefi-mmap-desc-size", descriptor_size) != 0 ||
	    fill_u32(tree, chosen, "kelvo,uefi-mmap-desc-ver", *request->descriptor_version) != 0)
		return EFI_LOAD_ERROR;
	return EFI_SUCCESS;
}

EFI_STATUS stub_build_tree_and_exit(EFI_HANDLE image, uint32_t *new_tree, uint64_t initrd_address,
				    uint64_t initrd_size, const char *command_line, const void *given_tree,
				    uint32_t given_tree_size)
{
	EFI_MEMORY_DESCRIPTOR *runtime_buffer;
	EFI_MEMORY_DESCRIPTOR *final_map = nullptr;
	uint32_t map_size, descriptor_size, descriptor_version, map_key, pool_size;
	memory_map_request request = {&runtime_buffer, &map_size,   &descriptor_size,
				      &descriptor_version, &map_key, &pool_size};

	EFI_STATUS status = stub_fetch_memory_map(&request);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
		return status;
	}
	// The first map's contents are never read: its buffer is only room
	// for the runtime map, which takes a subset of a map of about its size.
	const uint32_t runtime_buffer_size = pool_size;

	stub_print_message(STUB_INFO "Exiting boot services...\n");
	request.memory_map = &final_map;

	if (stub_alloc_pages_below(new_tree_size, new_tree, below_4_gib) != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
		stub_boot_services()->FreePool(runtime_buffer);
		return EFI_LOAD_ERROR;
	}
	void *tree = stub_pointer(*new_tree);

	if (!build_tree(tree, initrd_address, initrd_size, command_line, given_tree, given_tree_size)) {
		stub_print_message(STUB_ERROR "ERROR: Unable to construct new device tree.\n");
		free_tree_and_runtime_buffer(*new_tree, runtime_buffer);
		return EFI_LOAD_ERROR;
	}

	uint32_t runtime_count = 0;
	exit_callback_context context = {runtime_buffer, &runtime_count, tree, runtime_buffer_size};
	status = stub_leave_boot_services(image, &request, &context, stub_on_final_memory_map);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Exit boot services failed.\n");
		// Once ExitBootServices has been called the firmware may have torn
		// down its allocator: the pages stay where they are.
		if (!stub_exit_boot_services_called)
			free_tree_and_runtime_buffer(*new_tree, runtime_buffer);
		return EFI_LOAD_ERROR;
	}

	stub_apply_virtual_map(runtime_buffer, runtime_count, descriptor_size, descriptor_version, final_map,
			       map_size);
	return EFI_SUCCESS;
}

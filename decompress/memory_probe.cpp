/*
 * Memory-start probe: checks the head's provisional RAM start against the
 * memory banks of a device tree passed as boot data.
 *
 * It runs before the head relocates itself and before the pointer table is
 * fixed up, with caches in whatever state the bootloader left them. So: no
 * global, no static data holding an address, nothing written but the stack.
 * The oldest processors cannot load an unaligned word and newer ones fault
 * on one when alignment checking is on; neither the boot data pointer nor
 * a property value inside the tree is promised to be word-aligned, so
 * everything this file reads itself it reads bytewise.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot.h"
#include "libfdt.h"

namespace {

/* The DTB magic 0xD00DFEED as its first four bytes read little-endian. */
constexpr uint32_t dtb_magic_le = 0xEDFE0DD0;
/* libfdt loads the tags of the structure block as whole words. It refuses
 * trees off an 8-byte boundary only in some calls, and never checks where
 * the structure block starts, so a tree that breaks either would have the
 * walk fault on an unaligned load. */
constexpr uintptr_t dtb_alignment = 8;
constexpr uint32_t struct_offset_field = 8;
constexpr uint32_t struct_alignment = 4;
constexpr uint32_t cell_bytes = 4;
constexpr uint32_t max_cells = 2;
constexpr uint32_t default_cells = 1;
/* Stands for "no bank seen"; a bank based there changes nothing. */
constexpr uint32_t no_lowest = 0xFFFFFFFF;
constexpr uint32_t bank_round_mask = 0x1FFFFF;
/* The last 2 MiB boundary below 4 GiB. */
constexpr uint32_t last_round_start = 0xFFE00000;

uint32_t read_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t read_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool is_dtb(const void *boot_data)
{
	return boot_data && read_le32(static_cast<const uint8_t *>(boot_data)) == dtb_magic_le;
}

bool is_walkable(const void *tree)
{
	const uint8_t *header = static_cast<const uint8_t *>(tree);
	return (reinterpret_cast<uintptr_t>(tree) & (dtb_alignment - 1)) == 0 &&
	       (read_be32(header + struct_offset_field) & (struct_alignment - 1)) == 0;
}

/* A "device_type" of exactly "memory". The value must end inside the
 * property, so that the comparison never runs past it. */
bool is_memory_node(const void *tree, int node)
{
	int length = 0;
	const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &length));
	if (!type || length <= 0)
		return false;
	return strnlen(type, size_t(length)) < size_t(length) && strcmp(type, "memory") == 0;
}

/* "kelvo,usable-memory" overrides "reg" whenever it is present, however
 * short: it is how a previous stage narrows what the kernel may use. */
const uint8_t *bank_list(const void *tree, int node, int *length)
{
	const void *list = fdt_getprop(tree, node, "kelvo,usable-memory", length);
	if (!list)
		list = fdt_getprop(tree, node, "reg", length);
	return static_cast<const uint8_t *>(list);
}

uint64_t read_size(const uint8_t *cells, uint32_t size_cells)
{
	if (size_cells == 1)
		return read_be32(cells);
	return uint64_t(read_be32(cells)) << 32 | read_be32(cells + cell_bytes);
}

struct bank_scan {
	uint32_t start;
	uint32_t lowest;
	bool contains_start;
};

/* Folds one node's banks into the scan; stops at the first bank that
 * holds the provisional start. */
void scan_banks(const uint8_t *list, uint32_t length, uint32_t address_cells, uint32_t size_cells,
		bank_scan *scan)
{
	/* Stepping by whole entries drops trailing cells and bytes alike, and
	 * needs no division helper this early. */
	uint32_t entry_bytes = (address_cells + size_cells) * cell_bytes;
	for (uint32_t offset = 0; length - offset >= entry_bytes; offset += entry_bytes) {
		const uint8_t *entry = list + offset;
		uint64_t size = read_size(entry + address_cells * cell_bytes, size_cells);
		if (size == 0)
			continue;
		/* Only the low 4 GiB can hold this kernel. */
		if (address_cells == 2 && read_be32(entry) != 0)
			continue;
		uint32_t base = read_be32(entry + (address_cells - 1) * cell_bytes);
		/* In 64 bits, so that a bank reaching past 4 GiB holds every
		 * address from its base upwards. */
		if (base <= scan->start && uint64_t(scan->start) < uint64_t(base) + size) {
			scan->contains_start = true;
			return;
		}
		if (base < scan->lowest)
			scan->lowest = base;
	}
}

/* A bank above the last 2 MiB boundary has no boundary left at or above
 * it; rounding would wrap to 0, where there may be no RAM at all. Such a
 * bank cannot hold the kernel anyway, so the provisional start stands. */
uint32_t rounded_lowest(uint32_t lowest, uint32_t start)
{
	if (lowest == no_lowest || lowest > last_round_start)
		return start;
	return ((lowest - 1) | bank_round_mask) + 1;
}

} // namespace

extern "C" uint32_t boot_root_cell_count(const void *tree, const char *name)
{
	int root = fdt_path_offset(tree, "/");
	if (root < 0)
		return default_cells;
	int length = 0;
	const void *value = fdt_getprop(tree, root, name, &length);
	if (!value || length < int(cell_bytes))
		return default_cells;
	return read_be32(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t boot_probe_memory_start(uint32_t start, const void *boot_data)
{
	if (!is_dtb(boot_data) || !is_walkable(boot_data))
		return start;
	const void *tree = boot_data;

	uint32_t address_cells = boot_root_cell_count(tree, "#address-cells");
	uint32_t size_cells = boot_root_cell_count(tree, "#size-cells");
	if (address_cells == 0 || address_cells > max_cells || size_cells == 0 || size_cells > max_cells)
		return start;

	bank_scan scan = {start, no_lowest, false};
	for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
		if (!is_memory_node(tree, node))
			continue;
		int length = 0;
		const uint8_t *list = bank_list(tree, node, &length);
		if (!list || length <= 0)
			continue;
		scan_banks(list, uint32_t(length), address_cells, size_cells, &scan);
		if (scan.contains_start)
			return start;
	}
	return rounded_lowest(scan.lowest, start);
}

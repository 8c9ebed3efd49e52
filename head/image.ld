/*
 * The boot image, linked at 0 and position independent: header and PE
 * header, then one .text section (head, code, read-only data with the size
 * table first, payload, zero fill to 4 KiB), then .data with the global
 * pointer table first. BSS, boot stack and early heap follow the file.
 */
#include "boot_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.head.header))
		boot_text_start = .;
		/* The head in the order of its section names: entry first,
		 * then the cache routines, the processor table and the
		 * hand-over code in the order that the UEFI re-entry cleans. */
		KEEP(*(SORT_BY_NAME(.text.head.*)))
		*(.text .text.*)
		boot_code_end = .;
		. = ALIGN(4);
		KEEP(*(.rodata.boot_size_table))
		*(.rodata .rodata.*)
		KEEP(*(.payload))
		. = ALIGN(BOOT_SECTION_ALIGN);
	}
	boot_data_start = .;

	.data : {
		/* The words that the head relocates by the load offset. */
		boot_global_pointer_table = .;
		*(.got) *(.got.plt)
		boot_global_pointer_table_end = .;
		*(.data .data.*)
		boot_data_end = .;
		. = ALIGN(BOOT_FILE_ALIGN);
	}
	boot_image_end = .;

	.bss (NOLOAD) : {
		boot_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		boot_bss_end = .;
	}
	boot_stack_top = boot_bss_end + BOOT_STACK_SIZE;
	boot_heap_top = boot_stack_top + BOOT_EARLY_HEAP_SIZE;

	boot_headroom = boot_bss_end - boot_placement_check + BOOT_TRANSLATION_TABLE_SIZE + BOOT_HEADROOM_EXTRA;

	boot_pe_code_size = boot_data_start - boot_text_start;
	boot_pe_data_raw_size = boot_image_end - boot_data_start;
	/* Under UEFI the early heap lies past the stack top, where nothing else
	 * reserves it: the image size covers it, so that the firmware gives
	 * the image those pages, writable, with the rest of .data. */
	boot_pe_data_virtual_size = ALIGN(boot_heap_top - boot_data_start, BOOT_FILE_ALIGN);
	boot_pe_image_size = boot_data_start + boot_pe_data_virtual_size;

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}

	/* Rules the boot relies on; a violation fails the link, not the boot. */
	.init_array : { *(.init_array*) *(.ctors*) }
	ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run: none may exist")
	.data.rel.ro : { *(.data.rel.ro*) }
	ASSERT(SIZEOF(.data.rel.ro) == 0, "address constants in const data would need relocation")
	.rel.dyn : { *(.rel.dyn) }
	ASSERT(SIZEOF(.rel.dyn) == 0, "dynamic relocations are never applied")
	ASSERT(boot_text_start == BOOT_SECTION_ALIGN, "the headers must end at 4 KiB")
	ASSERT(boot_entry == BOOT_SECTION_ALIGN, "the header branches to the head at 4 KiB")
	ASSERT(boot_size_table % 4 == 0, "the size table is word aligned")
	ASSERT(stub_image_entry % 2 == 0, "the PE entry must be ARM code")
	ASSERT(boot_image_end == boot_bss_start, "BSS begins at the end of the file")
	/* With the MMU on, an image outside the cacheable window is executable
	 * only in the restart point's 1 MiB section and the next: code from
	 * the restart point on must fit in 1 MiB, and only the mode change and
	 * the load-address choice, which run with the MMU off, precede it. */
	ASSERT(boot_code_end - boot_placement_check <= 0x100000, "code that runs with the MMU on must lie within 1 MiB of the restart point")
	ASSERT(boot_entry < boot_choose_load_address && boot_choose_load_address < boot_placement_check, "only the MMU-off start of the head precedes the restart point")
	/* The UEFI re-entry cleans one stretch, from the dispatcher to the end
	 * of the hand-over code: the processor table and the routines it
	 * names must lie inside it, in the order of their section names. */
	ASSERT(boot_cache_routine_select < boot_cpu_cache_table && boot_cpu_cache_table < boot_uefi_handover, "the hand-over cleans from the cache dispatcher through the processor table to its own end: they must lie in that order")
}

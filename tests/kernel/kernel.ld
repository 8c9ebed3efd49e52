/*
 * The test kernel, linked at 0 and run wherever the boot image decodes it:
 * one section of code and constants, padded to 32 bytes so that the
 * checksum loop walks whole blocks. Nothing to relocate, nothing in BSS
 * that needs clearing: the entry record and the stack follow the image.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.kernel))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(32);
	}
	.data : { *(.data .data.*) *(.bss .bss.* COMMON) }
	ASSERT(SIZEOF(.data) == 0, "the test kernel keeps no data: it runs unrelocated anywhere")
	ASSERT(kernel_start == 0, "the header comes first")
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

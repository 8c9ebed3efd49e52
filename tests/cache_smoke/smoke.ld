/* The cache smoke program, linked at 0 and run wherever QEMU loads it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(smoke_start)

SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.smoke)) *(SORT_BY_NAME(.text.head.*)) *(.text .text.*) }
	.data : { *(.data .data.*) *(.bss .bss.* COMMON) }
	ASSERT(SIZEOF(.data) == 0, "everything lives in the one loaded section")
	ASSERT(smoke_start == 0, "the raw binary starts with the program")
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

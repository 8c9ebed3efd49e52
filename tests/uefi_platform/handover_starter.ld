/* The hand-over starter, linked at 0 and run wherever the harness places it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(handover_starter_start)

SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.starter)) *(.text .text.*) }
	.data : { *(.data .data.*) *(.bss .bss.* COMMON) }
	ASSERT(SIZEOF(.data) == 0, "the starter keeps everything in its one section")
	ASSERT(handover_starter_start == 0, "the parameter words are at fixed offsets")
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

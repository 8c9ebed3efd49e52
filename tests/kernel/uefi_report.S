/*
 * What a kernel finds behind /chosen on the UEFI road, reported raw for
 * the runner to judge: the final memory map, the firmware's system table,
 * its configuration table (reached through the map's runtime regions, as
 * the firmware's pointers are virtual once SetVirtualAddressMap has run),
 * its runtime services table (reached the same way) and the records of
 * the GUIDs below. Memory is shown as
 *
 *     XZTK mem 0xADDRESS HEXBYTES        (at most 32 bytes a line)
 *
 * and a read that the kernel refused as
 *
 *     XZTK skip 0xADDRESS 0xSIZE
 *
 * Only the map itself is read on the strength of /chosen alone (after its
 * sizes and alignment make sense); everything else is read only when the
 * map shows it inside one RAM descriptor, so a wrong pointer is reported
 * instead of faulting. Words are read with aligned loads only (with the
 * MMU off every access is strongly ordered and must be aligned); pointers
 * that are not aligned are refused.
 *
 * ARMv4, so that the kernel still runs on every core of the cache table.
 *
 * Kept registers while reporting:
 *   r6 = the memory map, r7 = its end, r8 = descriptor size,
 *   r9 = serial port, r11 = the entry record of kernel.S
 */
	.arch	armv4
	.syntax unified
	.arm

#include "record.h"

/* EFI_SYSTEM_TABLE, 32-bit ARM. */
#define SYSTAB_SIZE              72
#define SYSTAB_RUNTIME           56
#define SYSTAB_ENTRIES           64
#define SYSTAB_CONFIG            68
#define CONFIG_ENTRY_SIZE        20
#define CONFIG_TABLE             16
/* EFI_RUNTIME_SERVICES: its header and fourteen services. */
#define RUNTIME_SIZE             80
/* More entries than any firmware installs: a count past it is garbage. */
#define CONFIG_MAX_ENTRIES       64

/* EFI_MEMORY_DESCRIPTOR. */
#define DESC_TYPE                0
#define DESC_PHYSICAL            8
#define DESC_VIRTUAL             16
#define DESC_PAGES               24
#define DESC_ATTRIBUTE_HIGH      36
#define DESC_MIN_SIZE            40
#define DESC_MAX_SIZE            256
#define EFI_MEMORY_RUNTIME_HIGH  0x80000000
#define PAGE_SHIFT               12
#define PAGES_BELOW_4G           0x100000
/* Memory types that are RAM: loader, boot and runtime code and data,
 * conventional, ACPI reclaim and NVS, persistent. */
#define RAM_TYPES                0x000046FE
#define MAP_MAX_SIZE             0x10000

#define DUMP_LINE                32

#define UART_DR                  0x00
#define UART_FR                  0x18
#define UART_FR_TXFF             (1 << 5)

/*
 * uefi_record guid..., fixed, limit: one record that the stub installs or
 * reads. Its size is fixed bytes when limit is 0; else fixed bytes plus
 * the 32-bit length at its start, refused past limit bytes in all.
 * The GUID is given as its five groups, the last split after 16 bits.
 */
	.macro	uefi_record a, b, c, d, e_high, e_low, fixed, limit
	.word	\a
	.short	\b, \c
	.byte	(\d >> 8), (\d & 0xFF)
	.byte	(\e_high >> 8), (\e_high & 0xFF)
	.byte	(\e_low >> 24), ((\e_low >> 16) & 0xFF), ((\e_low >> 8) & 0xFF), (\e_low & 0xFF)
	.word	\fixed, \limit
	.endm
#define RECORD_SIZE              24
#define RECORD_FIXED             16
#define RECORD_LIMIT             20

	.section .text.uefi_report, "ax", %progbits

/*
 * uefi_report: the report above; nothing when /chosen names no system
 * table (the direct road).
 * In: r11 = entry record. Clobber: r0-r3, r12 (stack).
 */
	.global	uefi_report
uefi_report:
	push	{r4-r9, lr}
	ldr	r9, [r11, #REC_UART]
	mov	r0, #PROP_SYSTAB
	mov	r1, #8
	bl	uefi_prop
	cmp	r1, #0
	beq	9f
	mov	r5, r0			/* the system table */
	bl	uefi_read_map
	cmp	r0, #0
	beq	9f
	mov	r0, r5
	bl	uefi_report_tables
9:	pop	{r4-r9, pc}

/*
 * uefi_read_map: takes the final memory map from /chosen, shows it, and
 * keeps it when its shape makes sense and it lies in RAM it describes
 * itself; reports uefi_map_ok.
 * In: r11 = entry record. Out: r0 = 1 when kept (r6-r8 set), else 0.
 * Clobber: r1-r3, r12 (stack).
 */
uefi_read_map:
	push	{r4, lr}
	mov	r4, #0			/* verdict */
	mov	r0, #PROP_MMAP_START
	mov	r1, #8
	bl	uefi_prop
	cmp	r1, #0
	beq	8f
	mov	r6, r0
	mov	r0, #PROP_MMAP_SIZE
	mov	r1, #4
	bl	uefi_prop
	cmp	r1, #0
	beq	8f
	mov	r7, r0
	mov	r0, #PROP_MMAP_DESC_SIZE
	mov	r1, #4
	bl	uefi_prop
	cmp	r1, #0
	beq	8f
	mov	r8, r0
	/* 8-aligned descriptors of a sane size, a whole number of them, in a
	 * map that is not empty, not huge and does not wrap. */
	tst	r6, #7
	tsteq	r8, #7
	bne	8f
	cmp	r8, #DESC_MIN_SIZE
	rsbshs	r0, r8, #DESC_MAX_SIZE
	blo	8f
	sub	r0, r7, #1
	cmp	r0, #MAP_MAX_SIZE
	bhs	8f
	mov	r0, r7
1:	subs	r0, r0, r8		/* size mod descriptor size */
	bhi	1b
	bne	8f
	adds	r0, r6, r7
	bcs	8f
	mov	r0, r6
	mov	r1, r7
	bl	uefi_dump
	add	r7, r6, r7
	sub	r1, r7, r6
	mov	r0, r6
	mov	r2, #DESC_PHYSICAL
	bl	uefi_find
	cmp	r0, #0
	movne	r4, #1
8:	mov	r1, r4
	adr	r0, .Lmap_ok
	bl	uefi_text_hex
	mov	r0, #'\n'
	bl	uefi_putc
	mov	r0, r4
	pop	{r4, pc}
.Lmap_ok:
	.asciz	"XZTK uefi_map_ok=0x"
	.align	2

/*
 * uefi_report_tables: shows the system table, its runtime services table,
 * its configuration table and every record of .Luefi_records that it
 * names.
 * In: r0 = system table (physical), r6-r9, r11 kept registers.
 * Clobber: r0-r3, r12 (stack).
 */
uefi_report_tables:
	push	{r4-r5, lr}
	mov	r4, r0
	mov	r1, #SYSTAB_SIZE
	bl	uefi_show
	cmp	r0, #0
	beq	9f
	ldr	r0, [r4, #SYSTAB_RUNTIME]
	mov	r1, #RUNTIME_SIZE
	bl	uefi_show_virtual
	ldr	r5, [r4, #SYSTAB_ENTRIES]
	cmp	r5, #CONFIG_MAX_ENTRIES
	movhi	r5, #CONFIG_MAX_ENTRIES
	mov	r0, #CONFIG_ENTRY_SIZE
	mul	r1, r5, r0
	ldr	r0, [r4, #SYSTAB_CONFIG]
	bl	uefi_show_virtual
	movs	r4, r0
	beq	9f
1:	subs	r5, r5, #1
	bmi	9f
	mov	r0, r4
	bl	uefi_report_record
	add	r4, r4, #CONFIG_ENTRY_SIZE
	b	1b
9:	pop	{r4-r5, pc}

/*
 * uefi_show_virtual: shows a range named by its virtual address, found
 * through the map's runtime regions, else reports its skip.
 * In: r0 = virtual start, r1 = size, r6-r9 kept registers.
 * Out: r0 = its physical start when shown, else 0.
 * Clobber: r1-r3, r12 (stack).
 */
uefi_show_virtual:
	push	{r4, lr}
	mov	r2, #DESC_VIRTUAL
	push	{r0, r1}
	bl	uefi_find
	cmp	r0, #0
	pop	{r0, r1}
	beq	8f
	mov	r4, r3			/* its physical start */
	mov	r0, r3
	bl	uefi_show
	cmp	r0, #0
	movne	r0, r4
	pop	{r4, pc}
8:	bl	uefi_skip
	mov	r0, #0
	pop	{r4, pc}

/*
 * uefi_report_record: shows the record of one configuration-table entry
 * when its GUID is in .Luefi_records.
 * In: r0 = the entry. Clobber: r0-r3, r12 (stack).
 */
uefi_report_record:
	push	{r4-r5, lr}
	mov	r4, r0
	adr	r5, .Luefi_records
1:	adr	r0, .Luefi_records_end
	cmp	r5, r0
	bhs	9f
	mov	r3, #0
2:	ldr	r0, [r4, r3]
	ldr	r1, [r5, r3]
	cmp	r0, r1
	addne	r5, r5, #RECORD_SIZE
	bne	1b
	add	r3, r3, #4
	cmp	r3, #16
	blo	2b
	ldr	r4, [r4, #CONFIG_TABLE]
	ldr	r1, [r5, #RECORD_FIXED]
	ldr	r2, [r5, #RECORD_LIMIT]
	cmp	r2, #0
	beq	3f
	/* Its length word first, then the whole of it. */
	mov	r0, r4
	push	{r1, r2}
	mov	r1, #4
	bl	uefi_readable
	cmp	r0, #0
	pop	{r1, r2}
	moveq	r1, #4
	beq	8f
	ldr	r0, [r4]
	cmp	r0, r2
	bhi	8f			/* (shown as the skip of its fixed part) */
	add	r1, r1, r0
	cmp	r1, r2
	bhi	8f
3:	mov	r0, r4
	bl	uefi_show
	b	9f
8:	mov	r0, r4
	bl	uefi_skip
9:	pop	{r4-r5, pc}

/* The records the stub installs for the kernel, and the firmware's two
 * properties tables, which decide how the runtime regions are mapped. */
	.align	2
.Luefi_records:
	/* processor state */
	uefi_record 0xef79e4aa, 0x3c3d, 0x4989, 0xb902, 0x07a9, 0x43e550d2, 16, 0
	/* random seed */
	uefi_record 0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e5, 0x8aad, 0xf180f57b, 4, 548
	/* TPM event log */
	uefi_record 0xb7799cb0, 0xeca2, 0x4943, 0x9667, 0x1fae, 0x07b747fa, 12, MAP_MAX_SIZE
	/* framebuffer */
	uefi_record 0xe03fc20a, 0x85dc, 0x406e, 0xb90e, 0x4ab5, 0x02371d95, 64, 0
	/* memory reservations */
	uefi_record 0x888eb0c6, 0x8ede, 0x4ff5, 0xa8f0, 0x9aee, 0x5cb977c2, 16, 0
	/* EFI_PROPERTIES_TABLE */
	uefi_record 0x880aaca3, 0x4adc, 0x4a04, 0x9079, 0xb747, 0x340825e5, 16, 0
	/* EFI_RT_PROPERTIES_TABLE */
	uefi_record 0xeb66918a, 0x7eef, 0x402a, 0x842e, 0x931d, 0x21c38ae9, 8, 0
.Luefi_records_end:

/*
 * uefi_find: the descriptor of the map that holds a range.
 * In: r0 = start, r1 = size, r2 = DESC_PHYSICAL to look the range up by
 *     physical address (RAM descriptors), or DESC_VIRTUAL by virtual
 *     address (RAM descriptors of runtime regions); r6-r8 the map.
 * Out: r0 = the descriptor or 0; r3 = the range's physical start.
 * Clobber: r1, r2, r12 (stack).
 */
uefi_find:
	push	{r4-r5, lr}
	adds	r3, r0, r1
	bcs	8f			/* a range that wraps is nowhere */
	mov	r12, r6
1:	cmp	r12, r7
	bhs	8f
	ldr	r3, [r12, #DESC_TYPE]
	cmp	r3, #32
	bhs	7f
	ldr	r4, =RAM_TYPES
	mov	r4, r4, lsr r3
	tst	r4, #1
	beq	7f
	cmp	r2, #DESC_VIRTUAL
	bne	2f
	ldr	r3, [r12, #DESC_ATTRIBUTE_HIGH]
	tst	r3, #EFI_MEMORY_RUNTIME_HIGH
	beq	7f
2:	add	r4, r12, r2
	ldr	r5, [r4, #4]		/* the start looked up by */
	ldr	r4, [r4]
	cmp	r5, #0
	bne	7f
	subs	r3, r0, r4		/* offset into it */
	blo	7f
	ldr	r4, [r12, #(DESC_PAGES + 4)]
	cmp	r4, #0
	bne	7f			/* (a region past 4 GiB is no RAM of ours) */
	ldr	r4, [r12, #DESC_PAGES]
	cmp	r4, #PAGES_BELOW_4G
	mvnhs	r4, #0
	movlo	r4, r4, lsl #PAGE_SHIFT	/* its size */
	cmp	r1, r4
	bhi	7f
	sub	r4, r4, r1
	cmp	r3, r4
	bhi	7f
	ldr	r4, [r12, #DESC_PHYSICAL]
	add	r3, r3, r4
	mov	r0, r12
	pop	{r4-r5, pc}
7:	add	r12, r12, r8
	b	1b
8:	mov	r0, #0
	pop	{r4-r5, pc}

/*
 * uefi_readable: whether a range lies in RAM that the map describes and
 * starts word aligned.
 * In: r0 = start, r1 = size, r6-r8 the map. Out: r0 = 1 or 0.
 * Clobber: r1-r3, r12 (stack).
 */
uefi_readable:
	push	{lr}
	tst	r0, #3
	movne	r0, #0
	popne	{pc}
	mov	r2, #DESC_PHYSICAL
	bl	uefi_find
	cmp	r0, #0
	movne	r0, #1
	pop	{pc}

/*
 * uefi_show: shows a range when it is readable, else reports its skip.
 * In: r0 = start, r1 = size. Out: r0 = 1 when shown, else 0.
 * Clobber: r1-r3, r12 (stack).
 */
uefi_show:
	push	{r4-r5, lr}
	mov	r4, r0
	mov	r5, r1
	bl	uefi_readable
	cmp	r0, #0
	mov	r0, r4
	mov	r1, r5
	beq	8f
	bl	uefi_dump
	mov	r0, #1
	pop	{r4-r5, pc}
8:	bl	uefi_skip
	mov	r0, #0
	pop	{r4-r5, pc}

/*
 * uefi_dump: "XZTK mem" lines over a range, read a byte at a time.
 * In: r0 = start, r1 = size, r9 = serial port. Clobber: r0-r3 (stack).
 */
uefi_dump:
	push	{r4-r6, lr}
	mov	r4, r0
	add	r5, r0, r1		/* end */
1:	cmp	r4, r5
	bhs	9f
	adr	r0, .Lmem
	mov	r1, r4
	bl	uefi_text_hex
	mov	r0, #' '
	bl	uefi_putc
	add	r6, r4, #DUMP_LINE
2:	cmp	r4, r6
	cmplo	r4, r5
	bhs	3f
	ldrb	r0, [r4], #1
	mov	r1, #4
	bl	uefi_hex
	b	2b
3:	mov	r0, #'\n'
	bl	uefi_putc
	b	1b
9:	pop	{r4-r6, pc}
.Lmem:	.asciz	"XZTK mem 0x"
	.align	2

/*
 * uefi_skip: "XZTK skip 0xSTART 0xSIZE".
 * In: r0 = start, r1 = size, r9 = serial port. Clobber: r0-r3 (stack).
 */
uefi_skip:
	push	{r4, lr}
	mov	r4, r1
	mov	r1, r0
	adr	r0, .Lskip
	bl	uefi_text_hex
	adr	r0, .Lskip_size
	mov	r1, r4
	bl	uefi_text_hex
	mov	r0, #'\n'
	bl	uefi_putc
	pop	{r4, pc}
.Lskip:	.asciz	"XZTK skip 0x"
.Lskip_size:
	.asciz	" 0x"
	.align	2

/*
 * uefi_text_hex: a text, then a value in eight hex digits.
 * In: r0 = text, r1 = value, r9 = serial port. Clobber: r0-r3 (stack).
 */
uefi_text_hex:
	push	{r4, lr}
	mov	r4, r1
	bl	uefi_puts
	mov	r0, r4
	mov	r1, #28
	bl	uefi_hex
	pop	{r4, pc}

/*
 * uefi_prop: the low 32 bits of a property of /chosen whose high bits, if
 * it has them, are 0.
 * In: r0 = its slot in the entry record, r1 = the length it must have,
 *     r11 = entry record.
 * Out: r1 = 1 and r0 = the value, or r1 = 0 when /chosen lacks it, its
 *      length differs or it reaches past 4 GiB. Clobber: r2, r3, r12.
 */
uefi_prop:
	add	r2, r11, r0
	ldmia	r2, {r2, r3}		/* value, length */
	cmp	r2, #0
	cmpne	r3, r1
	movne	r1, #0
	movne	pc, lr
	mov	r0, #0			/* big-endian, high byte first */
	mov	r12, #0			/* the bytes shifted out past 32 bits */
	add	r3, r2, r3
1:	orr	r12, r12, r0, lsr #24
	ldrb	r1, [r2], #1
	orr	r0, r1, r0, lsl #8
	cmp	r2, r3
	blo	1b
	cmp	r12, #0
	movne	r1, #0
	moveq	r1, #1
	mov	pc, lr

/*
 * uefi_hex: hex digits of a value, from the top one down.
 * In: r0 = value, r1 = shift of the top digit (28: eight digits, 4: two),
 *     r9 = serial port. Clobber: r0-r3 (stack).
 */
uefi_hex:
	push	{r4-r5, lr}
	mov	r4, r0
	mov	r5, r1
1:	mov	r0, r4, lsr r5
	and	r0, r0, #0xF
	adr	r1, .Lhex_digits
	ldrb	r0, [r1, r0]
	bl	uefi_putc
	subs	r5, r5, #4
	bpl	1b
	pop	{r4-r5, pc}
.Lhex_digits:
	.ascii	"0123456789abcdef"
	.align	2

/*
 * uefi_puts: prints a NUL-terminated string.
 * In: r0 = string, r9 = serial port. Clobber: r0, r3 (stack).
 */
uefi_puts:
	push	{r4, lr}
	mov	r4, r0
1:	ldrb	r0, [r4], #1
	cmp	r0, #0
	popeq	{r4, pc}
	bl	uefi_putc
	b	1b

/*
 * uefi_putc: one character to the PL011, waiting while its FIFO is full.
 * In: r0 = character, r9 = serial port. Clobber: r3.
 */
uefi_putc:
	ldr	r3, [r9, #UART_FR]
	tst	r3, #UART_FR_TXFF
	bne	uefi_putc
	str	r0, [r9, #UART_DR]
	mov	pc, lr

	.ltorg

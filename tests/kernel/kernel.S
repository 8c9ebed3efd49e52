/*
 * The test kernel: what a boot image enters at the kernel address. It keeps
 * what it was handed, reports it over the serial port one "XZTK key=value"
 * line at a time (with what /chosen holds when r2 points at a device
 * tree), checks its own decoded image against the checksum that
 * the build wrote into it, and ends QEMU through semihosting with status 0
 * when its own checks pass.
 *
 * ARM (A32) for ARMv4, so that every processor of the cache table runs
 * it; registers that only newer cores have are read after the ID registers
 * say they exist. Position independent: it runs wherever it was decoded,
 * with no stack but the one it sets up in its own BSS.
 *
 * Kept registers while reporting:
 *   r10 = run address of the kernel's first byte
 *   r11 = the entry record (in BSS, right after the image)
 */
#include "cp15.h"
#include "semihosting.h"

#define KERNEL_MAGIC      0x4B545A58    /* "XZTK" */
#define STACK_SIZE        0x1000

#include "record.h"

/* Own checks: a bit per failure in the exit status. */
#define FAIL_CHECKSUM     (1 << 0)
#define FAIL_R0           (1 << 1)
#define FAIL_SCTLR_M      (1 << 2)
#define FAIL_SCTLR_C      (1 << 3)
#define FAIL_HSCTLR_M     (1 << 4)
#define FAIL_HSCTLR_C     (1 << 5)

/* Serial ports, chosen by where the kernel runs: versatilepb has RAM at 0,
 * virt at 1 GiB. */
#define UART_VERSATILE    0x101f1000
#define UART_VIRT         0x09000000
#define UART_DR           0x00
#define UART_FR           0x18
#define UART_FR_TXFF      (1 << 5)

/* Flattened device tree: header words and structure tokens. */
#define FDT_MAGIC                0xD00DFEED
#define FDT_TOTALSIZE            4
#define FDT_OFF_DT_STRUCT        8
#define FDT_OFF_DT_STRINGS       12
#define FDT_VERSION              20
#define FDT_SIZE_DT_STRINGS      32
#define FDT_SIZE_DT_STRUCT       36
#define FDT_VERSION_STRUCT_SIZE  17	/* first version with size_dt_struct */
#define FDT_BEGIN_NODE           1
#define FDT_END_NODE             2
#define FDT_PROP                 3
#define FDT_NOP                  4
#define FDT_END                  9

#define ID_PFR1_TIMER_SHIFT      16
#define ID_PFR1_GIC_SYSREG       0xF0000000
#define HDCR_HPMN_MASK           0x1F
#define MIDR_ARCH_CPUID          0xF
#define MIDR_ARCH_V6             0x7
#define ID_MMFR0_VMSA            0xF
#define ID_MMFR0_VMSA_V6         2

/* Section descriptors of the boot's flat table. */
#define TT_UNCACHED       0xC12
#define TT_WINDOW_SIZE    0x10000000
#define TT_SECTION_SHIFT  20
#define TT_ENTRIES        4096

	.syntax unified
	.arm

/* ubfx_arch reg: MIDR bits 19:16 (the architecture field), ARMv5 style. */
	.macro	ubfx_arch reg
	mov	\reg, \reg, lsr #16
	and	\reg, \reg, #0xF
	.endm

/*
 * report "key": prints "XZTK key=0x%08x" with the value in r1. The key is
 * stored right after the call; the call returns past it.
 * Clobber: r0-r3, r12, lr.
 */
	.macro	report key
	bl	kernel_report_inline
	.asciz	"\key"
	.align	2
	.endm

/*
 * report_text "key": prints XZTK key="text" with the r2 bytes at r1, less
 * one NUL at their end; a byte outside printable ASCII, '"' and '\' are
 * shown as \xHH, so the line stays one line and reads back exactly.
 * Clobber: r0-r3, r12, lr.
 */
	.macro	report_text key
	bl	kernel_report_text_inline
	.asciz	"\key"
	.align	2
	.endm

/*
 * report_bit "key", reg, shift: the bit of reg at shift, as 0 or 1.
 * Clobber: r0-r3, r12, lr.
 */
	.macro	report_bit key, reg, shift
	mov	r1, \reg, lsr #\shift
	and	r1, r1, #1
	report	"\key"
	.endm

/*
 * report_prop "key", slot: the low 32 bits of a 4- or 8-byte property of
 * /chosen, reported as key when the tree held it.
 * Clobber: r0-r3, r12, lr.
 */
	.macro	report_prop key, slot
	mov	r0, #\slot
	bl	kernel_prop_value
	cmp	r0, #0
	beq	.Lno_\@
	report	"\key"
.Lno_\@:
	.endm

	.section .text.kernel, "ax", %progbits
	.global kernel_start
/*
 * The kernel's first bytes. The build writes the image size and the
 * checksum over the whole image (this slot read as 0) into the header.
 */
kernel_start:
	b	kernel_entry
	.word	KERNEL_MAGIC
kernel_size:
	.word	0			/* whole image in bytes, a multiple of 32 */
kernel_checksum:
	.word	0			/* see kernel_checksum_compute */
	.word	0, 0, 0, 0		/* the first 32-byte block */

/*
 * kernel_entry: the kernel address.
 * In:  r0, r1, r2 as the boot image hands them; any mode.
 * Out: does not return; QEMU ends with the checks' result.
 */
kernel_entry:
	/* The counter first, so that it counts the boot and not this code. */
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mov	r9, sp
	mov	r8, #0			/* has timer */
	mov	r0, #0
	mov	r1, #0
	mrc	CP15_MIDR(r3)
	ubfx_arch r3
	cmp	r3, #MIDR_ARCH_CPUID
	bne	1f
	mrc	CP15_ID_PFR1(r3)
	tst	r3, #(0xF << ID_PFR1_TIMER_SHIFT)
	.arch	armv7-a		/* only where the ID registers name a timer */
	mrrcne	p15, 1, r0, r1, c14	/* CNTVCT */
	.arch	armv4
	movne	r8, #1
1:	adr	r10, kernel_start
	ldr	r11, kernel_size
	add	r11, r10, r11
	str	r4, [r11, #REC_R0]
	str	r5, [r11, #REC_R1]
	str	r6, [r11, #REC_R2]
	str	r7, [r11, #REC_CPSR]
	str	r0, [r11, #REC_COUNT_LO]
	str	r1, [r11, #REC_COUNT_HI]
	str	r8, [r11, #REC_HAS_TIMER]
	str	r9, [r11, #REC_SP]
	mov	r0, #0
	str	r0, [r11, #REC_FAILURES]
	ldr	r0, =UART_VIRT
	cmp	r10, #0x10000000
	ldrlo	r0, =UART_VERSATILE
	str	r0, [r11, #REC_UART]
	add	sp, r11, #STACK_SIZE
	add	sp, sp, #REC_SIZE
	bic	sp, sp, #7

	bl	kernel_report_entry
	bl	kernel_report_control
	bl	kernel_report_memory_controls
	bl	kernel_report_boot_state
	bl	kernel_report_image
	bl	kernel_report_table
	bl	kernel_read_tree
	bl	kernel_report_tree
#ifndef TEST_KERNEL_DIRECT_ONLY
	bl	uefi_report
#endif
	b	kernel_finish

/*
 * kernel_report_entry: the boot registers, the mode and masks, the count.
 * In: r11 = entry record. Clobber: r0-r5, lr (stack).
 */
kernel_report_entry:
	push	{r4, lr}
	ldr	r1, [r11, #REC_R0]
	report	"r0"
	ldr	r1, [r11, #REC_R0]
	cmp	r1, #0
	movne	r0, #FAIL_R0
	blne	kernel_fail
	ldr	r1, [r11, #REC_R1]
	report	"r1"
	ldr	r1, [r11, #REC_R2]
	report	"r2"
	ldr	r4, [r11, #REC_CPSR]
	mov	r1, r4
	report	"cpsr"
	and	r1, r4, #0x1F
	report	"mode"
	mov	r1, r4, lsr #7
	and	r1, r1, #1
	report	"i"
	mov	r1, r4, lsr #6
	and	r1, r1, #1
	report	"f"
	mov	r1, r4, lsr #8
	and	r1, r1, #1
	report	"a"
	ldr	r0, [r11, #REC_HAS_TIMER]
	cmp	r0, #0
	beq	1f
	ldr	r1, [r11, #REC_COUNT_HI]
	report	"count_hi"
	ldr	r1, [r11, #REC_COUNT_LO]
	report	"count"
1:	pop	{r4, pc}

/*
 * kernel_report_control: MIDR, SCTLR (M and C must be clear) and, in HYP,
 * HSCTLR (M and C must be clear too).
 * In: r11 = entry record. Clobber: r0-r5, lr (stack).
 */
kernel_report_control:
	push	{r4, lr}
	mrc	CP15_MIDR(r1)
	report	"midr"
	mrc	CP15_SCTLR(r4)
	mov	r1, r4
	report	"sctlr"
	and	r1, r4, #1
	report	"sctlr_m"
	tst	r4, #1
	movne	r0, #FAIL_SCTLR_M
	blne	kernel_fail
	mov	r1, r4, lsr #2
	and	r1, r1, #1
	report	"sctlr_c"
	tst	r4, #4
	movne	r0, #FAIL_SCTLR_C
	blne	kernel_fail
	ldr	r0, [r11, #REC_CPSR]
	and	r0, r0, #0x1F
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	mrc	CP15_HSCTLR(r4)
	mov	r1, r4
	report	"hsctlr"
	and	r1, r4, #1
	report	"hsctlr_m"
	tst	r4, #1
	movne	r0, #FAIL_HSCTLR_M
	blne	kernel_fail
	mov	r1, r4, lsr #2
	and	r1, r1, #1
	report	"hsctlr_c"
	tst	r4, #4
	movne	r0, #FAIL_HSCTLR_C
	blne	kernel_fail
1:	pop	{r4, pc}

/*
 * kernel_report_memory_controls: the SCTLR bits that a bootloader may
 * leave set and the boot must not pass on (alignment faults, TEX remap)
 * or that tell its disable apart (the write buffer), and the domain and
 * translation controls it set for its table. Where the ID registers exist,
 * their VMSA field too, so that the harness knows which of these the
 * processor has: DACR with a VMSA and on every processor before them (on
 * the older protection units c3 holds the bufferable bits instead, which
 * the harness does not take for DACR), TTBCR on ARMv6 and from VMSAv6 on.
 * Clobber: r0-r5, r12, lr (stack).
 */
kernel_report_memory_controls:
	push	{r4, r5, lr}
	mrc	CP15_SCTLR(r4)
	report_bit "sctlr_a", r4, 1
	report_bit "sctlr_w", r4, 3
	report_bit "sctlr_tre", r4, 28
	mrc	CP15_MIDR(r4)
	ubfx_arch r4
	mov	r5, #ID_MMFR0_VMSA_V6		@ r5 = VMSA version, as far as known
	cmp	r4, #MIDR_ARCH_CPUID
	bne	1f
	mrc	CP15_ID_MMFR0(r5)
	and	r5, r5, #ID_MMFR0_VMSA
	mov	r1, r5
	report	"vmsa"
	cmp	r5, #0
	beq	9f				@ no VMSA: no DACR, no TTBCR
1:	mrc	CP15_DACR(r1)
	report	"dacr"
	cmp	r4, #MIDR_ARCH_V6
	cmpne	r4, #MIDR_ARCH_CPUID
	bne	9f
	cmp	r5, #ID_MMFR0_VMSA_V6
	blo	9f
	mrc	CP15_TTBCR(r1)
	report	"ttbcr"
9:	pop	{r4, r5, pc}

/*
 * kernel_report_boot_state: what the boot leaves that the kernel may rely
 * on beyond the boot registers: the instruction-cache bit (the boot's
 * disable leaves it as its enable set it), and the SVC stack pointer,
 * which names the copy of the image that ran the fix-up (its stack top).
 * Entered in HYP mode through the hand-over: SPSR_hyp holds the SVC status
 * at that hypervisor call, so the masks the head decoded under, and the
 * HYP controls that the stub leaves neutral, with the GIC's HYP registers
 * where the processor has its system-register interface.
 * In: r11 = entry record. Clobber: r0-r5, r12, lr (stack).
 */
kernel_report_boot_state:
	push	{r4, r5, lr}
	mrc	CP15_SCTLR(r4)
	report_bit "sctlr_i", r4, 12
	ldr	r1, [r11, #REC_SP]
	ldr	r0, [r11, #REC_CPSR]
	and	r0, r0, #0x1F
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	.arch	armv7-a
	.arch_extension virt
	mrs	r1, SP_svc
	.arch	armv4
1:	report	"sp_svc"
	ldr	r0, [r11, #REC_CPSR]
	and	r0, r0, #0x1F
	cmp	r0, #PSR_MODE_HYP
	bne	9f
	mrs	r5, spsr
	and	r1, r5, #0x1F
	report	"spsr_mode"
	report_bit "spsr_a", r5, 8
	report_bit "spsr_i", r5, 7
	report_bit "spsr_f", r5, 6
	report_bit "sctlr_itd", r4, 7
	report_bit "sctlr_sed", r4, 8
	report_bit "sctlr_wxn", r4, 19
	report_bit "sctlr_uwxn", r4, 20
	mrc	CP15_HCR(r1)
	report	"hcr"
	mrc	CP15_HCPTR(r1)
	report	"hcptr"
	mrc	CP15_HSTR(r1)
	report	"hstr"
	mrc	CP15_HDCR(r1)
	bic	r1, r1, #HDCR_HPMN_MASK
	report	"hdcr_traps"
	mrc	CP15_VPIDR(r4)
	mrc	CP15_MIDR(r5)
	cmp	r4, r5
	moveq	r1, #1
	movne	r1, #0
	report	"vpidr_is_midr"
	mrc	CP15_VMPIDR(r4)
	mrc	CP15_MPIDR(r5)
	cmp	r4, r5
	moveq	r1, #1
	movne	r1, #0
	report	"vmpidr_is_mpidr"
	mrc	CP15_ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	beq	9f
	mrc	CP15_ICC_HSRE(r1)
	report	"icc_hsre"
	mrc	CP15_ICH_HCR(r1)
	report	"ich_hcr"
9:	pop	{r4, r5, pc}

/*
 * kernel_report_image: where the kernel runs, its size and whether its
 * checksum matches the one the build wrote.
 * In: r10 = kernel start, r11 = entry record. Clobber: r0-r9, lr (stack).
 */
kernel_report_image:
	push	{r4, lr}
	mov	r1, r10
	report	"load"
	ldr	r1, kernel_size
	report	"size"
	bl	kernel_checksum_compute
	mov	r4, r0
	mov	r1, r0
	report	"checksum"
	ldr	r1, kernel_checksum
	report	"checksum_expected"
	ldr	r0, kernel_checksum
	cmp	r0, r4
	movne	r0, #FAIL_CHECKSUM
	blne	kernel_fail
	ldr	r0, kernel_checksum
	cmp	r0, r4
	moveq	r1, #1
	movne	r1, #0
	report	"checksum_ok"
	pop	{r4, pc}

/*
 * kernel_checksum_compute: h = word + (h ror 27) over every word of the
 * image in order, the checksum slot read as 0. Order matters to it, so a
 * block copied to the wrong place is caught as well as a flipped bit.
 * In: r10 = kernel start. Out: r0 = checksum. Clobber: r1-r9.
 */
kernel_checksum_compute:
	mov	r0, #0
	ldmia	r10, {r2-r9}
	mov	r5, #0			/* the checksum slot, word 3 */
	add	r0, r2, r0, ror #27
	add	r0, r3, r0, ror #27
	add	r0, r4, r0, ror #27
	add	r0, r5, r0, ror #27
	add	r0, r6, r0, ror #27
	add	r0, r7, r0, ror #27
	add	r0, r8, r0, ror #27
	add	r0, r9, r0, ror #27
	ldr	r1, kernel_size
	add	r1, r10, r1		/* end */
	add	r12, r10, #32
1:	cmp	r12, r1
	movhs	pc, lr
	ldmia	r12!, {r2-r9}
	add	r0, r2, r0, ror #27
	add	r0, r3, r0, ror #27
	add	r0, r4, r0, ror #27
	add	r0, r5, r0, ror #27
	add	r0, r6, r0, ror #27
	add	r0, r7, r0, ror #27
	add	r0, r8, r0, ror #27
	add	r0, r9, r0, ror #27
	b	1b

/*
 * kernel_report_table: the first-level table that the boot left in the
 * 16 KiB below the kernel. T = (kernel - 16 KiB) rounded down to 16 KiB,
 * W = T rounded down to 256 KiB. Reports the entry of W's section, the
 * entry of the first section past the 256 MiB window, the kernel's own
 * section, and checks every entry against the window rule: inside the
 * window (W <= base < W + 256 MiB, unsigned, the end modulo 2^32, so a
 * window that wraps past 4 GiB holds no section) it must equal the
 * window entry's flags, outside it the uncached flags; an outside entry
 * with the window's flags is a code section (counted, first one named);
 * anything else is counted as bad. With no section in the window, the
 * first code section's flags stand for the window's. The flags used are
 * reported as tt_flags. Only meaningful on processors that got a table;
 * the harness decides.
 * In: r10 = kernel start. Clobber: r0-r9, lr (stack).
 */
kernel_report_table:
	push	{r4-r9, lr}
	sub	r4, r10, #0x4000
	bic	r4, r4, #0x3F00
	bic	r4, r4, #0x00FF		/* T */
	mov	r1, r4
	report	"tt_base"
	mov	r5, r4, lsr #18
	mov	r5, r5, lsl #18		/* W */
	mov	r0, r5, lsr #TT_SECTION_SHIFT
	ldr	r6, [r4, r0, lsl #2]	/* window entry */
	mov	r1, r6
	report	"tt_window"
	add	r0, r5, #TT_WINDOW_SIZE
	mov	r0, r0, lsr #TT_SECTION_SHIFT
	ldr	r1, [r4, r0, lsl #2]
	report	"tt_outside"
	mov	r0, r10, lsr #TT_SECTION_SHIFT
	ldr	r1, [r4, r0, lsl #2]
	report	"tt_kernel"
	/* r7 = section index, r8 = bad count, r9 = code count,
	 * r6 = window flags (0: not known yet), r3 = first code section,
	 * r12 = window end */
	mov	r0, r6, lsl #20
	mov	r6, r0, lsr #20
	mov	r7, #0
	mov	r8, #0
	mov	r9, #0
	mvn	r3, #0
	add	r12, r5, #TT_WINDOW_SIZE
	cmp	r12, r5
	movls	r6, #0
1:	ldr	r0, [r4, r7, lsl #2]
	mov	r1, r7, lsl #TT_SECTION_SHIFT
	cmp	r1, r5
	cmphs	r12, r1
	orrhi	r2, r1, r6
	orrls	r2, r1, #(TT_UNCACHED & 0xFF0)
	orrls	r2, r2, #(TT_UNCACHED & 0x00F)
	cmp	r0, r2
	beq	2f
	cmp	r6, #0
	moveq	r6, r0, lsl #20
	moveq	r6, r6, lsr #20
	orr	r2, r1, r6		/* outside, window flags: code */
	cmp	r0, r2
	addne	r8, r8, #1
	bne	2f
	add	r9, r9, #1
	cmn	r3, #1
	moveq	r3, r7
2:	add	r7, r7, #1
	cmp	r7, #TT_ENTRIES
	blo	1b
	mov	r4, r3
	mov	r1, r6
	report	"tt_flags"
	mov	r1, r8
	report	"tt_bad"
	mov	r1, r9
	report	"tt_code_count"
	mov	r1, r4
	report	"tt_code_first"
	pop	{r4-r9, pc}

/*
 * kernel_read_tree: when r2 points at a device tree, walks its structure
 * block to the top-level node "chosen" and keeps where the values of the
 * properties it knows lie. Every read stays inside the bounds that the
 * header gives; a structure that breaks one ends the walk as bad.
 * In: r11 = entry record. Clobber: r0-r9, r12, lr (stack).
 *
 * During the walk: r4 = depth, r5 = cursor, r6 = end of the structure
 * block, r7 = strings block, r8 = its end, r9 = 1 inside /chosen.
 */
kernel_read_tree:
	push	{r4-r9, lr}
	mov	r0, #0
	add	r1, r11, #REC_TREE_FOUND
	mov	r2, #(REC_SIZE - REC_TREE_FOUND)
1:	subs	r2, r2, #4
	str	r0, [r1, r2]
	bne	1b
	ldr	r4, [r11, #REC_R2]
	tst	r4, #3			/* a tree is aligned; boot tags or */
	bne	.Ltree_done		/* anything else may not be */
	mov	r0, r4
	bl	kernel_be32
	ldr	r1, =FDT_MAGIC
	cmp	r0, r1
	bne	.Ltree_done
	mov	r0, #1
	str	r0, [r11, #REC_TREE_FOUND]
	add	r0, r4, #FDT_TOTALSIZE
	bl	kernel_be32
	mov	r9, r0
	adds	r1, r4, r9
	bcs	.Ltree_bad		/* the tree would wrap past 4 GiB */
	add	r0, r4, #FDT_OFF_DT_STRINGS
	bl	kernel_be32
	mov	r7, r0
	add	r0, r4, #FDT_SIZE_DT_STRINGS
	bl	kernel_be32
	mov	r8, r0
	add	r0, r4, #FDT_OFF_DT_STRUCT
	bl	kernel_be32
	mov	r5, r0
	add	r0, r4, #FDT_VERSION
	bl	kernel_be32
	cmp	r0, #FDT_VERSION_STRUCT_SIZE
	sublo	r6, r9, r5		/* older trees: up to the tree's end */
	blo	1f
	add	r0, r4, #FDT_SIZE_DT_STRUCT
	bl	kernel_be32
	mov	r6, r0
	/* offset <= total and size <= total - offset, for both blocks */
1:	cmp	r5, r9
	bhi	.Ltree_bad
	sub	r0, r9, r5
	cmp	r6, r0
	bhi	.Ltree_bad
	cmp	r7, r9
	bhi	.Ltree_bad
	sub	r0, r9, r7
	cmp	r8, r0
	bhi	.Ltree_bad
	add	r5, r4, r5
	add	r6, r5, r6
	add	r7, r4, r7
	add	r8, r7, r8
	mov	r4, #0
	mov	r9, #0
.Ltree_token:
	sub	r0, r6, r5
	cmp	r0, #4
	blo	.Ltree_bad		/* (also a cursor past the end) */
	cmp	r5, r6
	bhi	.Ltree_bad
	mov	r0, r5
	bl	kernel_be32
	add	r5, r5, #4
	cmp	r0, #FDT_BEGIN_NODE
	beq	.Ltree_begin
	cmp	r0, #FDT_END_NODE
	beq	.Ltree_end_node
	cmp	r0, #FDT_PROP
	beq	.Ltree_prop
	cmp	r0, #FDT_NOP
	beq	.Ltree_token
	cmp	r0, #FDT_END
	beq	.Ltree_done
	b	.Ltree_bad

.Ltree_begin:
	add	r4, r4, #1
	cmp	r4, #2			/* a child of the root */
	cmpeq	r9, #0
	bne	1f
	mov	r0, r5
	adr	r1, .Lchosen
	mov	r2, r6
	bl	kernel_tree_string_is
	cmp	r0, #0
	movne	r9, #1
	strne	r9, [r11, #REC_TREE_CHOSEN]
1:	mov	r0, r5
	mov	r1, r6
	bl	kernel_tree_skip_string
	movs	r5, r0
	beq	.Ltree_bad
	b	.Ltree_token

.Ltree_end_node:
	cmp	r4, #0
	beq	.Ltree_bad
	cmp	r4, #2
	cmpeq	r9, #1
	beq	.Ltree_done		/* /chosen read: nothing more to find */
	sub	r4, r4, #1
	b	.Ltree_token

.Ltree_prop:
	sub	r0, r6, r5
	cmp	r0, #8
	blo	.Ltree_bad
	mov	r0, r5
	bl	kernel_be32
	push	{r0}			/* value length */
	add	r0, r5, #4
	bl	kernel_be32
	mov	r1, r0			/* name offset */
	pop	{r2}
	add	r5, r5, #8		/* the value */
	sub	r0, r6, r5
	cmp	r2, r0
	bhi	.Ltree_bad
	cmp	r4, #2
	cmpeq	r9, #1
	bne	1f
	sub	r0, r8, r7
	cmp	r1, r0
	bhs	.Ltree_bad
	add	r0, r7, r1
	mov	r1, r5
	bl	kernel_keep_prop
1:	add	r5, r5, r2
	add	r5, r5, #3
	bic	r5, r5, #3
	b	.Ltree_token

.Ltree_bad:
	mov	r0, #1
	str	r0, [r11, #REC_TREE_BAD]
.Ltree_done:
	pop	{r4-r9, pc}
.Lchosen:
	.asciz	"chosen"
	.align	2

/*
 * kernel_keep_prop: when a property of /chosen is one of those reported,
 * keeps where its value lies and its length.
 * In: r0 = its name (in the strings block), r1 = value, r2 = length,
 *     r8 = end of the strings block, r11 = entry record.
 * Out: r2 unchanged. Clobber: r0, r1, r3, r12, lr (stack).
 */
kernel_keep_prop:
	push	{r2, r4-r7, lr}
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	adr	r7, .Lchosen_props
1:	ldrb	r3, [r7], #1		/* slot, 0 ends the table */
	cmp	r3, #0
	beq	2f
	push	{r3}
	mov	r0, r4
	mov	r1, r7
	mov	r2, r8
	bl	kernel_tree_string_is
	mov	r7, r1
	pop	{r3}
	cmp	r0, #0
	beq	1b
	str	r5, [r11, r3]
	add	r3, r3, #4
	str	r6, [r11, r3]
2:	pop	{r2, r4-r7, pc}
/* Slot in the record, then the property's name. */
.Lchosen_props:
	.byte	PROP_BOOTARGS
	.asciz	"bootargs"
	.byte	PROP_INITRD_START
	.asciz	"kelvo,initrd-start"
	.byte	PROP_INITRD_END
	.asciz	"kelvo,initrd-end"
	.byte	PROP_SYSTAB
	.asciz	"kelvo,uefi-system-table"
	.byte	PROP_MMAP_START
	.asciz	"kelvo,uefi-mmap-start"
	.byte	PROP_MMAP_SIZE
	.asciz	"kelvo,uefi-mmap-size"
	.byte	PROP_MMAP_DESC_SIZE
	.asciz	"kelvo,uefi-mmap-desc-size"
	.byte	PROP_MMAP_DESC_VER
	.asciz	"kelvo,uefi-mmap-desc-ver"
	.byte	0
	.align	2

/*
 * kernel_tree_string_is: compares a string in the tree with a key.
 * In: r0 = the tree's string, r1 = key (NUL-terminated), r2 = first byte
 *     past where the tree's string may lie.
 * Out: r0 = 1 when they are equal, else 0; r1 = past the key's NUL.
 * Clobber: r2, r3, r12.
 */
kernel_tree_string_is:
	push	{r4, lr}
	mov	r4, #1			/* equal so far */
1:	ldrb	r3, [r1], #1
	cmp	r4, #0
	beq	2f
	cmp	r0, r2
	movhs	r4, #0
	bhs	2f
	ldrb	r12, [r0], #1
	cmp	r12, r3
	movne	r4, #0
2:	cmp	r3, #0
	bne	1b
	mov	r0, r4
	pop	{r4, pc}

/*
 * kernel_tree_skip_string: the word after a node name.
 * In: r0 = name, r1 = first byte past where it may lie.
 * Out: r0 = first word boundary past its NUL, or 0 when no NUL lies
 *      before the bound. Clobber: r2.
 */
kernel_tree_skip_string:
1:	cmp	r0, r1
	movhs	r0, #0
	movhs	pc, lr
	ldrb	r2, [r0], #1
	cmp	r2, #0
	bne	1b
	add	r0, r0, #3
	bic	r0, r0, #3
	mov	pc, lr

/*
 * kernel_be32: a big-endian word, read a byte at a time.
 * In: r0 = address (any alignment). Out: r0 = the word. Clobber: r1, r2.
 */
kernel_be32:
	ldrb	r1, [r0]
	ldrb	r2, [r0, #1]
	orr	r1, r2, r1, lsl #8
	ldrb	r2, [r0, #2]
	orr	r1, r2, r1, lsl #8
	ldrb	r2, [r0, #3]
	orr	r0, r2, r1, lsl #8
	mov	pc, lr

/*
 * kernel_prop_value: the low 32 bits of a 4- or 8-byte property.
 * In: r0 = its slot in the record, r11 = entry record.
 * Out: r0 = 1 and r1 = the value when the tree held it with one of these
 *      lengths, else r0 = 0. Clobber: r2, lr (stack).
 */
kernel_prop_value:
	push	{lr}
	add	r2, r11, r0
	ldr	r0, [r2]
	ldr	r1, [r2, #4]
	cmp	r0, #0
	beq	1f
	cmp	r1, #4
	cmpne	r1, #8
	movne	r0, #0
	bne	1f
	add	r0, r0, r1
	sub	r0, r0, #4		/* the last word holds the low bits */
	bl	kernel_be32
	mov	r1, r0
	mov	r0, #1
1:	pop	{pc}

/*
 * kernel_report_tree: what kernel_read_tree found; nothing when r2 was not
 * a tree. The initial RAM disk's sum is h = byte + (h ror 27) over
 * [initrd_start, initrd_end), reported when both ends are known and in
 * order.
 * In: r11 = entry record. Clobber: r0-r6, r12, lr (stack).
 */
kernel_report_tree:
	push	{r4-r6, lr}
	ldr	r0, [r11, #REC_TREE_FOUND]
	cmp	r0, #0
	beq	9f
	ldr	r1, [r11, #REC_TREE_BAD]
	report	"dtb_bad"
	ldr	r1, [r11, #REC_TREE_CHOSEN]
	report	"chosen"
	ldr	r1, [r11, #PROP_BOOTARGS]
	cmp	r1, #0
	beq	1f
	ldr	r1, [r11, #(PROP_BOOTARGS + 4)]
	report	"bootargs_len"
	ldr	r1, [r11, #PROP_BOOTARGS]
	ldr	r2, [r11, #(PROP_BOOTARGS + 4)]
	report_text "bootargs"
1:	report_prop "initrd_start", PROP_INITRD_START
	report_prop "initrd_end", PROP_INITRD_END
	report_prop "systab", PROP_SYSTAB
	report_prop "mmap_start", PROP_MMAP_START
	report_prop "mmap_size", PROP_MMAP_SIZE
	report_prop "mmap_desc_size", PROP_MMAP_DESC_SIZE
	report_prop "mmap_desc_ver", PROP_MMAP_DESC_VER
	mov	r0, #PROP_INITRD_START
	bl	kernel_prop_value
	movs	r4, r0
	mov	r5, r1
	mov	r0, #PROP_INITRD_END
	bl	kernel_prop_value
	cmp	r0, #0
	cmpne	r4, #0
	beq	9f
	cmp	r1, r5
	blo	9f
	mov	r6, r1
	mov	r1, #0
2:	cmp	r5, r6
	bhs	3f
	ldrb	r0, [r5], #1
	add	r1, r0, r1, ror #27
	b	2b
3:	report	"initrd_sum"
9:	pop	{r4-r6, pc}

/*
 * kernel_finish: the verdict, then the end of QEMU with it as status.
 * In: r11 = entry record. Does not return.
 */
kernel_finish:
	ldr	r1, [r11, #REC_FAILURES]
	report	"failures"
	ldr	r4, [r11, #REC_FAILURES]
	cmp	r4, #0
	adreq	r0, .Lpass
	adrne	r0, .Lfail
	bl	kernel_puts
	/* No semihosting: it stays there, the harness times out. */
	semihosting_exit r4
.Lpass:	.asciz	"XZTK result=pass\n"
.Lfail:	.asciz	"XZTK result=fail\n"
	.align	2

/*
 * kernel_fail: adds a failure bit to the record.
 * In: r0 = bit, r11 = entry record. Clobber: r0, r1.
 */
kernel_fail:
	ldr	r1, [r11, #REC_FAILURES]
	orr	r1, r1, r0
	str	r1, [r11, #REC_FAILURES]
	mov	pc, lr

kernel_report_inline:
	mov	r12, r1
	push	{r4, lr}
	mov	r4, lr
	adr	r0, .Lprefix
	bl	kernel_puts
	mov	r0, r4
	bl	kernel_puts		/* returns r0 = end of the key */
	add	r4, r0, #4		/* past the NUL, word aligned */
	bic	r4, r4, #3
	mov	r0, #'='
	bl	kernel_putc
	mov	r0, r12
	bl	kernel_put_hex
	mov	r0, #'\n'
	bl	kernel_putc
	mov	lr, r4
	pop	{r4}
	add	sp, sp, #4
	mov	pc, lr
.Lprefix:
	.asciz	"XZTK "
	.align	2

/*
 * kernel_report_text_inline: the body of report_text.
 * In: r1 = text, r2 = its length, lr = the key. Clobber: r0-r3, r12.
 */
kernel_report_text_inline:
	push	{r4-r6, lr}
	mov	r5, r1
	mov	r6, r2
	cmp	r6, #0
	beq	1f
	sub	r0, r6, #1
	ldrb	r0, [r5, r0]
	cmp	r0, #0
	subeq	r6, r6, #1		/* the terminating NUL is not shown */
1:	adr	r0, .Lprefix
	bl	kernel_puts
	ldr	r0, [sp, #12]		/* the key, after the call */
	bl	kernel_puts
	add	r4, r0, #4
	bic	r4, r4, #3
	str	r4, [sp, #12]		/* return past it */
	adr	r0, .Lquote_open
	bl	kernel_puts
	add	r6, r5, r6		/* end */
2:	cmp	r5, r6
	bhs	3f
	ldrb	r4, [r5], #1
	cmp	r4, #' '
	rsbshs	r0, r4, #'~'
	blo	4f
	cmp	r4, #'"'
	cmpne	r4, #'\\'
	beq	4f
	mov	r0, r4
	bl	kernel_putc
	b	2b
4:	mov	r0, #'\\'
	bl	kernel_putc
	mov	r0, #'x'
	bl	kernel_putc
	mov	r0, r4
	mov	r1, #4			/* two digits */
	bl	kernel_put_digits
	b	2b
3:	mov	r0, #'"'
	bl	kernel_putc
	mov	r0, #'\n'
	bl	kernel_putc
	pop	{r4-r6, pc}
.Lquote_open:
	.asciz	"=\""
	.align	2

/*
 * kernel_put_hex: "0x" and eight hex digits.
 * In: r0 = value. Clobber: r0-r3, lr (stack).
 */
kernel_put_hex:
	push	{r4, lr}
	mov	r4, r0
	mov	r0, #'0'
	bl	kernel_putc
	mov	r0, #'x'
	bl	kernel_putc
	mov	r0, r4
	mov	r1, #28
	bl	kernel_put_digits
	pop	{r4, pc}

/*
 * kernel_put_digits: hex digits of a value, from the top one down.
 * In: r0 = value, r1 = shift of the top digit (28: eight digits).
 * Clobber: r0-r3, lr (stack).
 */
kernel_put_digits:
	push	{r4, r5, lr}
	mov	r4, r0
	mov	r5, r1
1:	mov	r0, r4, lsr r5
	and	r0, r0, #0xF
	cmp	r0, #10
	addlo	r0, r0, #'0'
	addhs	r0, r0, #('a' - 10)
	bl	kernel_putc
	subs	r5, r5, #4
	bpl	1b
	pop	{r4, r5, pc}

/*
 * kernel_puts: prints a NUL-terminated string.
 * In: r0 = string. Out: r0 = address of its NUL. Clobber: r1-r3, lr (stack).
 */
kernel_puts:
	push	{r4, lr}
	mov	r4, r0
1:	ldrb	r0, [r4]
	cmp	r0, #0
	beq	2f
	bl	kernel_putc
	add	r4, r4, #1
	b	1b
2:	mov	r0, r4
	pop	{r4, pc}

/*
 * kernel_putc: one character to the PL011, waiting while its FIFO is full.
 * In: r0 = character, r11 = entry record. Clobber: r1, r2.
 */
kernel_putc:
	ldr	r1, [r11, #REC_UART]
1:	ldr	r2, [r1, #UART_FR]
	tst	r2, #UART_FR_TXFF
	bne	1b
	str	r0, [r1, #UART_DR]
	mov	pc, lr

	.ltorg

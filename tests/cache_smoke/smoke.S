/*
 * Cache smoke test: a bare-metal program that runs the head's cache
 * routines (and, when started in HYP mode, the HYP stub) on the emulated
 * processor, checks what they leave behind and exits through semihosting
 * with 0, or with the number of the first check that failed.
 *
 * Loaded as a raw binary at RAM start + 0x10000 and position independent.
 * RAM start = run address rounded down to 128 MiB, as in the head. The
 * harness places three expectation words at RAM start + 0x3000:
 *   +0  entry bits of a cached section (0xC1E or 0xC0E), 0: no table
 *   +4  control-register bits that must be set after the enable
 *   +8  control-register bits that must be clear after the enable
 *   +12 1: a split protection unit, whose registers must read back after
 *       the enable as the seven words from +16 name (data and instruction
 *       region 7, data and instruction cacheable bits, bufferable bits,
 *       data and instruction access permissions); 0: no protection unit
 *
 * Two kernel addresses are tried: 32 KiB above the RAM start (a 256 MiB
 * boundary on the boards used: the window starts there and the code lies
 * inside it) and RAM start + 0x07F08000 (the window lies above this code,
 * so only the code's two sections are cached outside it).
 */
#include "cp15.h"
#include "semihosting.h"

#define EXPECT_OFFSET          0x3000
#define EXIT_BLOCK_OFFSET      0x3100
#define KERNEL_SLOT_OFFSET     0x3200    /* the kernel address r4 must keep */
#define HIGH_KERNEL_SECTION    0x07F00000    /* + 0x8000: the second kernel address */
#define UNCACHED_BITS          0xC12
#define STUB_REFUSED           0x0BADCA11
#define TEST_TRAP_ANSWER       0x600D
#define TWO_GIB                0x80000000

	/* Fail with check number n unless the condition holds. */
	.macro	expect cond, n
	b\cond	.Lok\@
	mov	r0, #\n
	b	smoke_exit
.Lok\@:
	.endm

	/* r11 = RAM start, from the run address (the routines under test
	 * may clobber r9-r12). */
	.macro	ram_start
	mov	r11, pc
	and	r11, r11, #0xF8000000
	.endm

	/* Sentinels in the registers that the head keeps. */
	.macro	sentinels
	ldr	r5, =0x55555555
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	ldr	sp, =0x5A5A5A5A
	.endm

	.macro	check_sentinels n
	ram_start
	add	r1, r11, #KERNEL_SLOT_OFFSET
	ldr	r1, [r1]
	ldr	r0, =0x5A5A5A5A
	cmp	sp, r0
	ldreq	r0, =0x55555555
	cmpeq	r5, r0
	ldreq	r0, =0x66666666
	cmpeq	r6, r0
	ldreq	r0, =0x77777777
	cmpeq	r7, r0
	ldreq	r0, =0x88888888
	cmpeq	r8, r0
	cmpeq	r4, r1
	expect	eq, \n
	.endm

	/* r0 = entry of section index \index (register) in table r10; fail
	 * with \n unless it is (\index << 20) | \bits (register). */
	.macro	expect_entry index, bits, n
	ldr	r0, [r10, \index, lsl #2]
	orr	r1, \bits, \index, lsl #20
	cmp	r0, r1
	expect	eq, \n
	.endm

	/* Fail with \n unless r0, a protection-unit register read back, is
	 * the expectation word at r2 + \offset. Clobber: r1. */
	.macro	expect_pu offset, n
	ldr	r1, [r2, #\offset]
	cmp	r0, r1
	expect	eq, \n
	.endm

/*
 * cache_round: enable, clean and disable around kernel address r4, with
 * checks after each. No return address survives the calls (r9-r12 are the
 * routines' to clobber), so this is a macro, used once per kernel address.
 */
	.macro	cache_round
	sentinels
	bl	boot_caches_enable
	check_sentinels 10
	ram_start

	mrc	CP15_SCTLR(r3)
	add	r2, r11, #EXPECT_OFFSET
	ldr	r0, [r2, #4]
	and	r1, r3, r0
	cmp	r1, r0
	expect	eq, 11				@ bits that must be on
	ldr	r0, [r2, #8]
	tst	r3, r0
	expect	eq, 12				@ bits that must be off
	ldr	r0, [r2, #12]
	cmp	r0, #0
	beq	.Lno_pu\@
	mrc	CP15_PU_DREGION7(r0)
	expect_pu 16, 50
	mrc	CP15_PU_IREGION7(r0)
	expect_pu 20, 51
	mrc	CP15_PU_DCACHEABLE(r0)
	expect_pu 24, 52
	mrc	CP15_PU_ICACHEABLE(r0)
	expect_pu 28, 53
	mrc	CP15_PU_BUFFERABLE(r0)
	expect_pu 32, 54
	mrc	CP15_PU_DACCESS(r0)
	expect_pu 36, 55
	mrc	CP15_PU_IACCESS(r0)
	expect_pu 40, 56
.Lno_pu\@:

	ldr	r3, [r2]			@ cached entry bits, 0: no table
	cmp	r3, #0
	beq	.Lclean\@
	sub	r10, r4, #0x4000		@ the table (r4 is 16 KiB aligned + 0x8000)
	mov	r2, #(UNCACHED_BITS & 0xF00)
	orr	r2, r2, #(UNCACHED_BITS & 0xFF)
	mov	r8, r11, lsr #20		@ section of the RAM start and the code
	add	r0, r11, #0x8000
	cmp	r4, r0
	bne	.Lhigh\@

	/* Window from the RAM start: its first and last sections cached,
	 * the one below and the one above uncached. */
	expect_entry r8, r3, 20
	add	r7, r8, #0xFF
	expect_entry r7, r3, 21
	add	r7, r8, #0x100
	expect_entry r7, r2, 22
	sub	r7, r8, #1
	mov	r7, r7, lsl #20			@ modulo 4096 sections
	mov	r7, r7, lsr #20
	expect_entry r7, r2, 23
	b	.Lclean\@

	/* Window from RAM start + 127 MiB: the code's section and the next
	 * cached although outside it, the third not. */
.Lhigh\@:
	expect_entry r8, r3, 30
	add	r7, r8, #1
	expect_entry r7, r3, 31
	add	r7, r8, #2
	expect_entry r7, r2, 32
	add	r7, r8, #0x7F
	expect_entry r7, r3, 33
	add	r7, r8, #0x17C
	add	r7, r7, #2
	expect_entry r7, r3, 34
	add	r7, r7, #1
	expect_entry r7, r2, 35

.Lclean\@:
	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	sentinels
	add	r0, r11, #EXIT_BLOCK_OFFSET
	add	r1, r0, #0x100
	bl	boot_caches_clean
	check_sentinels 13
	orr	r4, r4, #1			@ flag set: the clean still returns
	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	sentinels
	add	r0, r11, #EXIT_BLOCK_OFFSET
	add	r1, r0, #0x100
	bl	boot_caches_clean
	check_sentinels 16
	bic	r4, r4, #1

	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	sentinels
	bl	boot_caches_disable
	check_sentinels 14
	ram_start
	mrc	CP15_SCTLR(r3)
	tst	r3, #(SCTLR_M | SCTLR_C)
	expect	eq, 15
	.endm

	.section .text.smoke, "ax", %progbits
	.arm
	.global	smoke_start
	/* The table keeps the sections from the head's restart point on
	 * executable; here the driver stands in for the head: all of it runs
	 * with the MMU on. */
	.global	boot_placement_check
	.set	boot_placement_check, smoke_start
smoke_start:
	ram_start
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bleq	hyp_stub_checks			@ returns in SVC mode

	/* Outside HYP mode the stub setup changes nothing and keeps r1, r2. */
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	bl	boot_hyp_stub_setup
	ldr	r0, =0x11111111
	cmp	r1, r0
	ldreq	r0, =0x22222222
	cmpeq	r2, r0
	expect	eq, 1

	add	r4, r11, #0x8000
	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	cache_round
	add	r4, r11, #HIGH_KERNEL_SECTION
	add	r4, r4, #0x8000
	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	cache_round

	/* A clean over a range across 2 GiB, which no boot's ranges cross:
	 * the emulated caches ignore its addresses, but a trace of this run
	 * sees every line of it asked for. */
	sentinels
	ldr	r0, =(TWO_GIB - 0x1000)
	ldr	r1, =(TWO_GIB + 0x1000)
	bl	boot_caches_clean
	check_sentinels 17

	adr	r0, hyp_started
	ldr	r0, [r0]
	cmp	r0, #0
	beq	smoke_exit			@ r0 = 0: passed
	adr	r0, hyp_end
	bl	boot_hyp_jump_call		@ does not return
	mov	r0, #2
	b	smoke_exit

hyp_started:
	.word	0
	.ltorg

/* smoke_exit: r0 = exit status, r11 = RAM start. The exit block has a
 * place of its own: sp holds a sentinel, not a stack. */
smoke_exit:
	add	r1, r11, #EXIT_BLOCK_OFFSET
	semihosting_exit r0, r1

	.arch	armv7-a
	.arch_extension virt
/*
 * hyp_stub_checks: in HYP mode, install the stub and check it, then go down
 * to SVC mode and use the stub calls from there. Returns in SVC mode.
 */
hyp_stub_checks:
	mov	r9, lr
	adr	r0, hyp_started
	mov	r1, #1
	str	r1, [r0]

	/* The stub setup writes r0 and r3 alone. */
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	ldr	r4, =0x44444444
	add	r0, r11, #KERNEL_SLOT_OFFSET
	str	r4, [r0]
	sentinels
	mov	r10, r11
	ldr	r11, =0xBBBBBBBB
	ldr	r12, =0xCCCCCCCC
	bl	boot_hyp_stub_setup
	ldr	r0, =0xBBBBBBBB
	cmp	r11, r0
	ldreq	r0, =0xCCCCCCCC
	cmpeq	r12, r0
	ldreq	r0, =0x11111111
	cmpeq	r1, r0
	ldreq	r0, =0x22222222
	cmpeq	r2, r0
	mov	r11, r10
	expect	eq, 40
	check_sentinels 41

	mrc	CP15_HVBAR(r0)
	adr	r1, boot_hyp_vector_table_ref
	ldr	r2, [r1]
	add	r1, r1, r2
	cmp	r0, r1
	expect	eq, 43
	mrc	CP15_HCR(r0)
	cmp	r0, #0
	expect	eq, 44
	mrc	CP15_MIDR(r0)
	mrc	CP15_VPIDR(r1)
	cmp	r0, r1
	expect	eq, 45

	/* Down to SVC mode as the head does. */
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I | PSR_F)
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0
	adr	r0, 1f
	msr	ELR_hyp, r0
	eret

1:	mov	r0, #2				@ unknown call: refused
	ldr	r1, =0x11111111
	hvc	#0
	ldr	r2, =STUB_REFUSED
	cmp	r0, r2
	ldreq	r2, =0x11111111
	cmpeq	r1, r2
	expect	eq, 46

	adr	r0, smoke_hyp_vectors		@ call 0 to a table of ours
	bl	boot_hyp_hvbar_write
	cmp	r0, #0
	expect	eq, 47
	adr	r1, boot_hyp_vector_table_ref	@ ours puts the stub's back
	ldr	r2, [r1]
	add	r1, r1, r2
	mov	r0, #7
	hvc	#0
	ldr	r1, =TEST_TRAP_ANSWER
	cmp	r0, r1
	expect	eq, 48
	mov	pc, r9

boot_hyp_vector_table_ref:
	.word	boot_hyp_vector_table - boot_hyp_vector_table_ref

/* Reached by stub call 1 from SVC mode: must run in HYP mode. */
hyp_end:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	expect	eq, 49
	mov	r0, #0
	b	smoke_exit

	.ltorg

/* A HYP vector table of the test's: the trap slot answers and restores
 * HVBAR to r1, so that the stub is in place again. */
	.align	5
smoke_hyp_vectors:
	.rept	5
	b	.
	.endr
	b	smoke_hyp_trap
	b	.
	b	.
smoke_hyp_trap:
	mcr	CP15_HVBAR(r1)
	movw	r0, #TEST_TRAP_ANSWER
	eret

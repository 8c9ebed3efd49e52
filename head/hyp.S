/*
 * HYP stub: what the head leaves behind in HYP mode when it was started
 * there, so that SVC-mode code can still reach HYP mode later: a vector
 * table whose only live slot is the HYP trap, a handler with two calls, the
 * setup that leaves the HYP controls neutral, and the two SVC-side wrappers.
 *
 * Stub calls (hvc #0; the immediate is not looked at):
 *   r0 = 0  HVBAR = r1, returns r0 = 0
 *   r0 = 1  continue at r1 in HYP mode, no return
 *   other   returns r0 = 0x0BADCA11
 *
 * Everything lives in one section so that adr reaches the vector table from
 * the setup. The table must lie on a 32-byte boundary: HVBAR has no low five
 * bits, and a move keeps that alignment.
 */
#include "asm.h"
#include "cp15.h"

#define HYP_CALL_SET_VECTORS  0
#define HYP_CALL_JUMP         1
#define HYP_CALL_REFUSED      0x0BADCA11
#define HDCR_HPMN_MASK        0x1F          /* counters lower modes may use */
#define ID_PFR1_GIC_SYSREG    0xF0000000
#define ICC_HSRE_SRE          (1 << 0)
#define ICC_HSRE_ENABLE       (1 << 3)

	.section .text.head.1_hyp.boot_hyp_vector_table, "ax", %progbits
	.arch	armv7-a
	.arch_extension virt

/*
 * boot_hyp_vector_table: HYP vectors. Slot 5 takes the HYP trap, where a
 * hypervisor call from a lower mode arrives; any other exception in HYP
 * mode has nothing to return to and spins in its slot.
 */
	.align	5
routine boot_hyp_vector_table
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 hypervisor call in HYP mode
	b	.				@ 0x0C prefetch abort
	b	.				@ 0x10 data abort
	b	boot_hyp_call_handler		@ 0x14 HYP trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
endfunc boot_hyp_vector_table

/*
 * boot_hyp_call_handler: the stub calls, in HYP mode.
 * In:  r0 call number, r1 argument.
 * Out: r0 = 0 (call 0) or 0x0BADCA11 (unknown call), exception return to
 *      the caller; call 1 does not return.
 * Clobber: r0 only; every other register is the caller's.
 */
routine boot_hyp_call_handler
	cmp	r0, #HYP_CALL_SET_VECTORS
	bne	1f
	mcr	CP15_HVBAR(r1)
	eret					@ r0 is already 0
1:	cmp	r0, #HYP_CALL_JUMP
	bne	2f
	bx	r1
2:	movw	r0, #:lower16:HYP_CALL_REFUSED
	movt	r0, #:upper16:HYP_CALL_REFUSED
	eret
endfunc boot_hyp_call_handler

/*
 * boot_hyp_stub_setup: install the stub when running in HYP mode. Runs
 * first thing on every processor, so the mode test before the HYP-only
 * part uses ARMv4 instructions alone.
 * In:  nothing (r1, r2 are the bootloader's and stay as they are).
 * Out: HVBAR = the stub's vectors; HYP traps, HYP MMU and caches off; the
 *      lower modes see the real ID registers. Outside HYP mode nothing
 *      changes.
 * Clobber: r0, flags (r3 is also the callers' to lose; it stays unused).
 */
routine boot_hyp_stub_setup
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	movne	pc, lr

	adr	r0, boot_hyp_vector_table
	mcr	CP15_HVBAR(r0)
	mov	r0, #0
	mcr	CP15_HCR(r0)
	mcr	CP15_HCPTR(r0)
	mcr	CP15_HSTR(r0)
	mcr	CP15_HSCTLR(r0)

	mrc	CP15_HDCR(r0)
	and	r0, r0, #HDCR_HPMN_MASK
	mcr	CP15_HDCR(r0)

	mrc	CP15_SCTLR(r0)
	orr	r0, r0, #SCTLR_CP15BEN
	bic	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	bic	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	CP15_SCTLR(r0)

	mrc	CP15_MIDR(r0)
	mcr	CP15_VPIDR(r0)
	mrc	CP15_MPIDR(r0)
	mcr	CP15_VMPIDR(r0)

	/* Only an interrupt controller with a system-register interface has
	 * these; a higher exception level may still refuse the access, which
	 * shows as SRE reading back 0, and then ICH_HCR must stay alone. */
	mrc	CP15_ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	beq	1f
	mrc	CP15_ICC_HSRE(r0)
	orr	r0, r0, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	mcr	CP15_ICC_HSRE(r0)
	isb
	mrc	CP15_ICC_HSRE(r0)
	tst	r0, #ICC_HSRE_SRE
	beq	1f
	mov	r0, #0
	mcr	CP15_ICH_HCR(r0)
1:	mov	pc, lr
endfunc boot_hyp_stub_setup

/*
 * boot_hyp_hvbar_write: stub call 0 from SVC mode.
 * In:  r0 new HYP vector base (32-byte aligned).
 * Out: r0 = 0.  Clobber: r1.
 */
routine boot_hyp_hvbar_write
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTORS
	hvc	#0
	bx	lr
endfunc boot_hyp_hvbar_write

/*
 * boot_hyp_jump_call: stub call 1, continue at an address in HYP mode.
 * In:  r0 address.  Out: does not return.  Clobber: r0, r1.
 * Kept for code after the head that wants HYP back (the cache smoke driver
 * uses it); the boot sequence never calls it.
 */
routine boot_hyp_jump_call
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#0
	b	.				@ only without a stub
endfunc boot_hyp_jump_call

	.arch	armv4

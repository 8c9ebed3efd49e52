/*
 * Assembly helpers: every routine in a section of its own, with its type and
 * size, so that the image map and the build checks can name it. The section
 * prefix decides where the linker script places the routine.
 */
#ifndef XZBOOT_ASM_H
#define XZBOOT_ASM_H

#ifdef __ASSEMBLER__

#include "cp15.h"

/* func name, section: start a routine in .text.<section>.<name>. */
	.macro func name, section=text
	.section .text.\section\().\name, "ax", %progbits
	.type \name, %function
	.global \name
	.align 2
\name:
	.endm

/* routine name: a routine inside the current section, for code that must
 * stay in one piece (branches and adr between its routines). */
	.macro routine name
	.type \name, %function
	.global \name
	.align 2
\name:
	.endm

	.macro endfunc name
	.size \name, . - \name
	.endm

/* hyp_eret_to_svc psr, tmp, target: leave HYP mode by exception return
 * to target in SVC mode, with A, I and F masked and ARM state; psr holds
 * the current status, whose other bits carry over. The caller enables the
 * Virtualization Extensions.  Clobber: psr, tmp. */
	.macro hyp_eret_to_svc psr, tmp, target
	bic	\psr, \psr, #(PSR_MODE_MASK | PSR_T)
	orr	\psr, \psr, #(PSR_MODE_SVC | PSR_I | PSR_F)
	orr	\psr, \psr, #PSR_A
	msr	spsr_cxsf, \psr			@ SPSR_hyp
	adr	\tmp, \target
	msr	ELR_hyp, \tmp
	eret
	.endm


#endif
#endif

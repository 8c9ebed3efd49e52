/*
 * Assembly helpers: every routine in a section of its own, with its type and
 * size, so that the image map and the build checks can name it. The section
 * prefix decides where the linker script places the routine.
 */
#ifndef XZBOOT_ASM_H
#define XZBOOT_ASM_H

#ifdef __ASSEMBLER__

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


#endif
#endif

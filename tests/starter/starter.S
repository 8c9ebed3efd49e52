/*
 * The starter: a bootloader of the emulated tests for the starts that QEMU
 * cannot set up by itself. Placed anywhere with -device loader and started
 * there, it enters the boot image at a chosen address with chosen r1 and
 * r2, in the mode the test asks for. The harness patches the parameter
 * words below into a copy of this file.
 *
 * The image can be staged elsewhere and copied into place first: QEMU
 * itself loads a device tree at the start of RAM on some machines, where a
 * file placed with -device loader would overlap it.
 *
 * ARM (A32), ARMv4, position independent. User mode needs VBAR (ARMv7
 * Security Extensions): its SVC vector answers the semihosting request
 * 0x17 ("enter SVC"), which QEMU does not implement, by returning to the
 * caller in SVC mode with IRQ and FIQ masked. The dirty HYP start needs
 * the Virtualization Extensions (and the reset mode HYP); the dirty SVC
 * start, the reset mode SVC.
 */
#include "cp15.h"
#include "semihosting.h"

#define STARTER_MAGIC        0x54535A58    /* "XZST" */
#define MODE_AS_RESET        0             /* enter in the reset mode (SVC or HYP), masks as they are */
#define MODE_SVC_IRQ         1             /* SVC with IRQ, FIQ and asynchronous aborts unmasked */
#define MODE_USER            2             /* user mode, IRQ and FIQ masked */
#define MODE_HYP_DIRTY       3             /* HYP, its controls as no reset leaves them */
#define MODE_FIQ             4             /* FIQ, IRQ and FIQ masked, the other bank's r8/r9 set */
#define PSR_MODE_FIQ         0x11
#define MODE_SVC_DIRTY       5             /* SVC, the memory controls as a bootloader leaves them */

/* What a firmware may leave in the HYP controls, none of which stops the
 * image from booting once its stub has set them neutral: trapped SMC, WFI
 * and WFE; trapped FP, trace and CPACR accesses; trapped CP15 c9 and c15;
 * debug and monitor traps; virtual ID registers that are not the real ones;
 * write-implies-never-execute on (which would fault the boot's first
 * instruction fetch through its writable flat table); the GIC's virtual
 * CPU interface enabled; and asynchronous aborts, IRQ and FIQ unmasked. */
#define HCR_DIRTY            ((1 << 19) | (1 << 14) | (1 << 13))
#define HCPTR_DIRTY          ((1 << 31) | (1 << 20) | (1 << 11) | (1 << 10))
#define HSTR_DIRTY           ((1 << 15) | (1 << 9))
#define HDCR_DIRTY           0xF60
#define VPIDR_DIRTY          0x4100F0F0
#define VMPIDR_DIRTY         0x80000F0F
#define ICH_HCR_EN           1
#define ID_PFR1_GIC_SYSREG   0xF0000000
#define ICC_HSRE_SRE         1

/* What a bootloader that ran with its own MMU set-up may leave behind,
 * none of which the boot may keep: alignment faults and, on VMSAv7, TEX
 * remap on with memory types of its own; the TTBR0/TTBR1 split at its
 * lowest (TTBR0 then covers only the low 32 MiB, below every image that an
 * emulated test places above it); every domain manager, so that no
 * permission or execute-never bit would be checked. Only the registers the
 * processor has: the split from VMSAv6 on, TEX remap from VMSAv7. */
#define TTBCR_N_32M          7
#define DACR_ALL_MANAGER     0xFFFFFFFF
#define PRRR_DIRTY           0x5A5A5A5A    /* memory types that no table of the boot means */
#define NMRR_DIRTY           0xA5A5A5A5
#define MIDR_ARCH_SHIFT      16
#define MIDR_ARCH_V6         0x7
#define MIDR_ARCH_CPUID      0xF
#define ID_MMFR0_VMSA        0xF
#define ID_MMFR0_VMSA_V6     2
#define ID_MMFR0_VMSA_V7     3


#define EXIT_UNEXPECTED_SVC  0x70
#define EXIT_EXCEPTION       0x71

	.syntax unified
	.arm
	.section .text.starter, "ax", %progbits
	.global starter_start
starter_start:
	b	starter_entry
	.word	STARTER_MAGIC
starter_image:	.word	0		/* 0x08: address to enter */
starter_r1:	.word	0		/* 0x0C */
starter_r2:	.word	0		/* 0x10 */
starter_mode:	.word	MODE_AS_RESET	/* 0x14 */
starter_svc_calls: .word 0		/* 0x18: requests 0x17 answered */
starter_copy_from: .word 0		/* 0x1C: staged image, copied to starter_image */
starter_copy_size: .word 0		/* 0x20: its size, a multiple of 4; 0: no copy */
starter_bank_r8: .word	0		/* 0x24: r8 of every mode but FIQ, for a FIQ start */
starter_bank_r9: .word	0		/* 0x28: r9 likewise */

/*
 * starter_entry: the first instruction QEMU runs.
 * In: nothing (reset state). Out: enters the image; does not return.
 */
starter_entry:
	adrl	sp, starter_stack_top
	bl	starter_copy_image
	ldr	r3, starter_mode
	cmp	r3, #MODE_USER
	beq	starter_enter_user
	cmp	r3, #MODE_FIQ
	beq	starter_enter_fiq
	cmp	r3, #MODE_SVC_IRQ
	moveq	r0, #PSR_MODE_SVC
	msreq	cpsr_cx, r0
	cmp	r3, #MODE_HYP_DIRTY
	bleq	starter_dirty_hyp
	cmp	r3, #MODE_SVC_DIRTY
	bleq	starter_dirty_svc
	ldr	r1, starter_r1
	ldr	r2, starter_r2
	ldr	pc, starter_image

/*
 * starter_copy_image: copies the staged image into place, word by word
 * from the lowest; the harness keeps the two apart.
 * Clobber: r0-r3.
 */
starter_copy_image:
	ldr	r0, starter_copy_from
	ldr	r1, starter_image
	ldr	r2, starter_copy_size
1:	subs	r2, r2, #4
	movlo	pc, lr
	ldr	r3, [r0], #4
	str	r3, [r1], #4
	b	1b

/*
 * starter_dirty_hyp: the HYP controls as a firmware may leave them.
 * In: HYP mode. Clobber: r0.
 */
starter_dirty_hyp:
	mrs	r0, cpsr
	bic	r0, r0, #(PSR_A | PSR_I | PSR_F)
	msr	cpsr_cx, r0
	ldr	r0, =HCR_DIRTY
	mcr	CP15_HCR(r0)
	ldr	r0, =HCPTR_DIRTY
	mcr	CP15_HCPTR(r0)
	ldr	r0, =HSTR_DIRTY
	mcr	CP15_HSTR(r0)
	mrc	CP15_HDCR(r0)
	orr	r0, r0, #HDCR_DIRTY
	mcr	CP15_HDCR(r0)
	ldr	r0, =VPIDR_DIRTY
	mcr	CP15_VPIDR(r0)
	ldr	r0, =VMPIDR_DIRTY
	mcr	CP15_VMPIDR(r0)
	mrc	CP15_SCTLR(r0)
	orr	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	orr	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	CP15_SCTLR(r0)
	mrc	CP15_ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	moveq	pc, lr
	mrc	CP15_ICC_HSRE(r0)
	tst	r0, #ICC_HSRE_SRE
	moveq	pc, lr
	mov	r0, #ICH_HCR_EN
	mcr	CP15_ICH_HCR(r0)
	mov	pc, lr

/*
 * starter_dirty_svc: the memory controls as a bootloader may leave them,
 * with its MMU off again, each only where the processor has it: the
 * alignment bit everywhere; DACR and the TTBCR split on ARMv6 and on a
 * VMSA from v6 on; TEX remap and its memory types on VMSAv7. Before ARMv6
 * the MIDR does not tell an MMU from a protection unit, whose c3 is no
 * DACR, so only the alignment bit is set there.
 * In: SVC mode. Clobber: r0-r2, flags.
 */
starter_dirty_svc:
	mrc	CP15_SCTLR(r1)
	orr	r1, r1, #SCTLR_A
	mrc	CP15_MIDR(r0)
	mov	r0, r0, lsr #MIDR_ARCH_SHIFT
	and	r0, r0, #0xF
	cmp	r0, #MIDR_ARCH_V6
	moveq	r2, #ID_MMFR0_VMSA_V6		@ r2 = VMSA version, as ID_MMFR0 names it
	beq	1f
	cmp	r0, #MIDR_ARCH_CPUID
	bne	2f
	mrc	CP15_ID_MMFR0(r2)
	ands	r2, r2, #ID_MMFR0_VMSA
	beq	2f
	cmp	r2, #ID_MMFR0_VMSA_V7
	blo	1f
	orr	r1, r1, #SCTLR_TRE
	ldr	r0, =PRRR_DIRTY
	mcr	CP15_PRRR(r0)
	ldr	r0, =NMRR_DIRTY
	mcr	CP15_NMRR(r0)
1:	ldr	r0, =DACR_ALL_MANAGER
	mcr	CP15_DACR(r0)
	cmp	r2, #ID_MMFR0_VMSA_V6
	movhs	r0, #TTBCR_N_32M
	mcrhs	CP15_TTBCR(r0)
2:	mcr	CP15_SCTLR(r1)
	mov	pc, lr

/*
 * starter_enter_user: exception return into user mode at the image.
 * In: sp = SVC stack. Does not return.
 */
starter_enter_user:
	adr	r0, starter_vectors
	mcr	p15, 0, r0, c12, c0, 0	/* VBAR */
	mov	r0, #(PSR_MODE_USR | PSR_I | PSR_F)
	msr	spsr_cxsf, r0
	ldr	lr, starter_image
	ldr	r1, starter_r1
	ldr	r2, starter_r2
	movs	pc, lr

/*
 * starter_enter_fiq: enters the image in FIQ mode, IRQ and FIQ masked
 * (CPSR 0xD1), with r8 and r9 of the bank that every other mode shares
 * set first: a value that the image keeps there across its mode change
 * comes back as these. In: SVC mode. Does not return.
 */
starter_enter_fiq:
	ldr	r8, starter_bank_r8
	ldr	r9, starter_bank_r9
	msr	cpsr_c, #(PSR_MODE_FIQ | PSR_I | PSR_F)
	ldr	r1, starter_r1
	ldr	r2, starter_r2
	ldr	pc, starter_image

/*
 * starter_svc: the SVC vector. Answers semihosting 0x17 from user mode by
 * returning to the caller in SVC mode with IRQ and FIQ masked, registers
 * other than lr and sp as they were; anything else ends QEMU.
 * In: lr = return address (after the svc), r0 = request.
 */
starter_svc:
	push	{r0-r3, r12, lr}
	ldr	r2, [lr, #-4]
	bic	r2, r2, #0xFF000000
	ldr	r3, =SEMIHOSTING_SVC
	cmp	r2, r3
	cmpeq	r0, #SEMIHOSTING_ENTER_SVC
	movne	r4, #EXIT_UNEXPECTED_SVC
	adrne	r1, .Lunexpected
	bne	starter_exit
	ldr	r0, starter_svc_calls
	add	r0, r0, #1
	str	r0, starter_svc_calls
	mov	r0, #SYS_WRITE0
	adr	r1, .Lanswered
	svc	SEMIHOSTING_SVC		/* from SVC mode: QEMU's own */
	pop	{r0-r3, r12, lr}
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I | PSR_F)
	mov	r0, #0
	mov	pc, lr
.Lanswered:	.asciz	"XZST svc 0x17 answered\n"
.Lunexpected:	.asciz	"XZST unexpected svc\n"
.Lexception:	.asciz	"XZST unexpected exception\n"
	.align	2

/*
 * starter_exception: every other vector. Ends QEMU with a status of its own.
 */
starter_exception:
	mov	r4, #EXIT_EXCEPTION
	adr	r1, .Lexception
	/* fall through */
/*
 * starter_exit: prints the message and ends QEMU.
 * In: r1 = message, r4 = exit status. Does not return.
 */
starter_exit:
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I | PSR_F)
	adrl	sp, starter_stack_top
	mov	r0, #SYS_WRITE0
	svc	SEMIHOSTING_SVC
	semihosting_exit r4
	.ltorg

/* VBAR needs 32-byte alignment. */
	.align	5
starter_vectors:
	b	starter_exception	/* reset */
	b	starter_exception	/* undefined instruction */
	b	starter_svc
	b	starter_exception	/* prefetch abort */
	b	starter_exception	/* data abort */
	b	starter_exception	/* unused */
	b	starter_exception	/* IRQ */
	b	starter_exception	/* FIQ */

	.align	3
starter_stack:
	.space	512
starter_stack_top:

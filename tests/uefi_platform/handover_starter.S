/*
 * The firmware's last moment, as the UEFI re-entry sees it: a starter of
 * the emulated tests that leaves the processor in one of the states a UEFI
 * firmware can hand over (SVC or HYP mode, that mode's MMU on or off) and
 * then calls boot_uefi_handover inside a placed boot image, as the loader
 * stub does once boot services are gone: r0 = kernel address, r1 = device
 * tree, r2 = its total size.
 *
 * Its parameter words follow the layout of tests/starter so that the boot
 * harness can patch the common ones (entry, r1, r2); the kernel address and
 * the scenario follow them. ARMv7-A with the Virtualization Extensions
 * (UEFI on this architecture implies ARMv7), position independent.
 *
 * The scenario's MMU-on states use identity maps in which 1 GiB to 2 GiB
 * (the RAM of QEMU's virt machine) is normal write-back memory and the rest
 * is device memory. The SVC-mode table (16 KiB) goes at the starter's
 * 1 MiB boundary + 512 KiB, so the starter must be placed where that is RAM
 * that nothing else uses.
 */
#include "cp15.h"
#include "semihosting.h"

#define STARTER_MAGIC        0x54535A58    /* "XZST", as tests/starter */

#define SCENARIO_SVC_MMU_OFF 0     /* and IRQ, FIQ, aborts unmasked */
#define SCENARIO_SVC_MMU_ON  1
#define SCENARIO_HYP_MMU_OFF 2
#define SCENARIO_HYP_MMU_ON  3     /* with HSCTLR.TE set, for the re-entry to clear */

#define EXIT_WRONG_MODE      0x72

/* Short-descriptor sections: AP = 0b11; normal write-back, or device with
 * execute-never. */
#define SECTION_NORMAL       0xC0E
#define SECTION_DEVICE       0xC16
#define SVC_TABLE_OFFSET     0x80000
#define DACR_ALL_CLIENT      0x55555555

/* Long-descriptor (HYP) regime: HMAIR0 attribute 0 normal write-back,
 * attribute 1 device; HTCR with T0SZ = 0 (4 GiB, four 1 GiB blocks at the
 * first level), write-back walks, inner shareable, RES1 bits 31 and 23. */
#define HMAIR0_VALUE         0x000004FF
#define HTCR_VALUE           0x80803500
/* HSCTLR as the scenario sets it: its RES1 bits, M, C, I and TE. */
#define HSCTLR_RES1          0x30C50830
#define HSCTLR_TE            (1 << 30)

#define CP15_HMAIR0(rt)      p15, 4, rt, c10, c2, 0
#define CP15_HTCR(rt)        p15, 4, rt, c2, c0, 2
#define CP15_TLBIALLH(rt)    p15, 4, rt, c8, c7, 0

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.section .text.starter, "ax", %progbits
	.global handover_starter_start
handover_starter_start:
	b	handover_starter_entry
	.word	STARTER_MAGIC
hs_entry:	.word	0		/* 0x08: run address of boot_uefi_handover */
hs_tree:	.word	0		/* 0x0C: device-tree address (r1) */
hs_tree_size:	.word	0		/* 0x10: its size (r2); 0: the tree's totalsize */
		.word	0		/* 0x14: tests/starter's mode, not used */
		.word	0		/* 0x18: not used */
		.word	0		/* 0x1C: not used (no staging) */
		.word	0		/* 0x20: not used */
hs_kernel:	.word	0		/* 0x24: kernel address (r0) */
hs_scenario:	.word	0		/* 0x28: SCENARIO_* */

/*
 * handover_starter_entry: the first instruction QEMU runs.
 * In: reset state (SVC, or HYP with virtualization on). Does not return.
 */
handover_starter_entry:
	adr	sp, hs_stack_top
	ldr	r5, hs_scenario
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r5, #SCENARIO_HYP_MMU_OFF
	movlo	r1, #PSR_MODE_SVC
	movhs	r1, #PSR_MODE_HYP
	cmp	r0, r1
	bne	handover_starter_wrong_mode

	cmp	r5, #SCENARIO_SVC_MMU_OFF
	bne	1f
	cpsie	aif
1:	cmp	r5, #SCENARIO_SVC_MMU_ON
	bleq	handover_starter_svc_mmu_on
	cmp	r5, #SCENARIO_HYP_MMU_ON
	bleq	handover_starter_hyp_mmu_on

	ldr	r0, hs_kernel
	ldr	r1, hs_tree
	ldr	r2, hs_tree_size
	cmp	r2, #0
	ldreq	r2, [r1, #4]			@ big-endian totalsize
	reveq	r2, r2
	ldr	pc, hs_entry

/*
 * handover_starter_svc_mmu_on: identity map, MMU and caches on in SVC mode.
 * Clobber: r0-r4.
 */
handover_starter_svc_mmu_on:
	mov	r0, pc
	mov	r0, r0, lsr #20
	mov	r0, r0, lsl #20
	add	r0, r0, #SVC_TABLE_OFFSET	@ table, 16 KiB aligned
	mov	r1, #0				@ section index
1:	mov	r2, r1, lsl #20
	cmp	r1, #0x400
	blo	2f
	cmp	r1, #0x800
	orrlo	r2, r2, #(SECTION_NORMAL & 0xFF)
	orrlo	r2, r2, #(SECTION_NORMAL & 0xF00)
	blo	3f
2:	orr	r2, r2, #(SECTION_DEVICE & 0xFF)
	orr	r2, r2, #(SECTION_DEVICE & 0xF00)
3:	str	r2, [r0, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #0x1000
	blo	1b

	dsb
	mov	r1, #0
	mcr	CP15_TTBCR(r1)
	mcr	CP15_TTBR0(r0)
	ldr	r1, =DACR_ALL_CLIENT
	mcr	CP15_DACR(r1)
	mcr	CP15_TLBIALL(r1)
	dsb
	isb
	mrc	CP15_SCTLR(r1)
	orr	r1, r1, #(SCTLR_M | SCTLR_C)
	orr	r1, r1, #SCTLR_I
	mcr	CP15_SCTLR(r1)
	isb
	bx	lr

/*
 * handover_starter_hyp_mmu_on: identity map, HYP MMU and caches on, and
 * exceptions to HYP mode in Thumb state (which the re-entry must undo).
 * Clobber: r0-r1.
 */
handover_starter_hyp_mmu_on:
	ldr	r0, =HMAIR0_VALUE
	mcr	CP15_HMAIR0(r0)
	ldr	r0, =HTCR_VALUE
	mcr	CP15_HTCR(r0)
	adr	r0, hs_hyp_table
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		@ HTTBR
	mcr	CP15_TLBIALLH(r1)
	dsb
	isb
	ldr	r0, =(HSCTLR_RES1 | HSCTLR_TE | SCTLR_I | SCTLR_C | SCTLR_M)
	mcr	CP15_HSCTLR(r0)
	isb
	bx	lr

/*
 * handover_starter_wrong_mode: QEMU started in another mode than the
 * scenario needs (virtualization on or off); ends QEMU with its own status.
 */
handover_starter_wrong_mode:
	mov	r0, #SYS_WRITE0
	adr	r1, .Lwrong_mode
	svc	SEMIHOSTING_SVC
	mov	r0, #EXIT_WRONG_MODE
	semihosting_exit r0
.Lwrong_mode:	.asciz	"XZHS wrong start mode for the scenario\n"
	.align	2
	.ltorg

/* First-level long descriptors: four 1 GiB blocks, AF set; RAM normal and
 * inner shareable, the rest device and execute-never. */
	.align	5
hs_hyp_table:
	.word	0x00000405, 0x00400000
	.word	0x40000701, 0x00000000
	.word	0x80000405, 0x00400000
	.word	0xC0000405, 0x00400000

	.align	3
hs_stack:
	.space	256
hs_stack_top:

/*
 * UEFI re-entry into the boot head: the loader stub's last call, once boot
 * services are gone. It brings the processor state the firmware left (mode,
 * MMU, caches) to what the head expects and joins the direct road at
 * boot_fixup_entry, with no memory-start probe and no overlap test: the stub
 * has reserved the kernel window, and the image stays where the firmware
 * loaded it.
 *
 * Registers from here on, as the head keeps them (head/entry.S):
 *
 *   r4  kernel address; bit 0 set = caches not yet on
 *   r5  device-tree end (address + size), up to the tree's clean
 *   r7  machine number, 0xFFFFFFFF on this road
 *   r8  boot-data address = the device tree
 *
 * The cache routines clobber r0-r3, r9-r12 and lr and keep r4-r8; the HYP
 * stub setup clobbers r0 and r3 only. Nothing here uses the stack before
 * the stack pointer is set at the end.
 *
 * UEFI on this architecture implies ARMv7, so the whole routine may use its
 * instructions and the Virtualization Extensions' registers; the HYP-only
 * ones run only after the mode test has found HYP mode.
 */
#include "asm.h"
#include "boot_layout.h"
#include "cp15.h"

	.arch	armv7-a
	.arch_extension virt

/*
 * boot_uefi_handover(kernel address, tree address, tree size): never returns.
 * In:  r0 kernel address (bit 0 clear), r1 device-tree address, r2 its total
 *      size; SVC or HYP mode, MMU and caches as the firmware left them.
 * Out: to boot_fixup_entry with r4 = kernel address and flag, r7 =
 *      0xFFFFFFFF, r8 = tree, the boot status in the SPSR of the mode the
 *      head goes on in, sp = stack top.
 * Clobber: everything; the caller's state is abandoned.
 */
func boot_uefi_handover, head.4d_handover
	mov	r4, r0
	mov	r8, r1
	add	r5, r1, r2

	/* The stretch from the processor-table lookup to the end of this
	 * routine is what runs from here to the end, with whatever caching
	 * the firmware chose; make memory and the instruction stream agree
	 * on it before anything below can switch the caches off. */
	ldr	r0, .Lhandover_lookup
.Lhandover_lookup_base:
	add	r0, pc, r0
	adr	r1, .Lhandover_end
	bl	boot_caches_clean

	/* The later started-in-HYP test reads the mode the firmware left. */
	mrs	r0, cpsr
	msr	spsr_cxsf, r0
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	.Lhandover_not_hyp

	mrc	CP15_HSCTLR(r1)
	tst	r1, #SCTLR_M
	beq	.Lhandover_hyp_mmu_off

	/* HYP with its MMU on: stay in HYP mode on the firmware's translation
	 * and caches. Exceptions taken here must run ARM code, and the final
	 * hypervisor call from HYP mode must find the hand-over vectors. */
	bic	r1, r1, #SCTLR_TE
	mcr	CP15_HSCTLR(r1)
	ldr	r1, .Lhandover_vectors
.Lhandover_vectors_base:
	add	r1, pc, r1
	mcr	CP15_HVBAR(r1)
	isb
	b	.Lhandover_tree

	/* HYP with its MMU off: install the stub and go on in SVC mode, as
	 * the direct road does when started in HYP; the head turns its own
	 * caches on later. */
.Lhandover_hyp_mmu_off:
	bl	boot_hyp_stub_setup		@ keeps r4, r5, r8
	mrs	r0, cpsr
	hyp_eret_to_svc r0, r1, .Lhandover_in_svc
.Lhandover_in_svc:
	mov	r0, #PSR_MODE_HYP		@ started in HYP, every other bit 0
	msr	spsr_cxsf, r0
	orr	r4, r4, #1
	b	.Lhandover_tree

	/* SVC (or any mode but HYP): keep the firmware's MMU and caches for
	 * the decoding when they are on; otherwise the head switches its own
	 * on after the fix-up. */
.Lhandover_not_hyp:
	mrc	CP15_SCTLR(r1)
	tst	r1, #SCTLR_M
	orreq	r4, r4, #1

	/* The kernel reads the tree with its caches off. */
.Lhandover_tree:
	mov	r0, r8
	mov	r1, r5
	bl	boot_caches_clean

	ldr	r0, .Lhandover_stack_top
.Lhandover_stack_top_base:
	add	r0, pc, r0
	mov	sp, r0
	mov	r7, #BOOT_MACHINE_UEFI
	b	boot_fixup_entry

	/* Distances to the run addresses, from the pc that reads them. */
.Lhandover_lookup:
	.word	boot_cache_routine_select - (.Lhandover_lookup_base + 8)
.Lhandover_vectors:
	.word	boot_hyp_handover_vectors - (.Lhandover_vectors_base + 8)
.Lhandover_stack_top:
	.word	boot_stack_top - (.Lhandover_stack_top_base + 8)
.Lhandover_end:
endfunc boot_uefi_handover

	.arch	armv4

/*
 * Boot head, direct road: from the first instruction after the image header
 * to the kernel. Entered with the MMU and data cache off, in any mode, at
 * any address; everything is reached relative to the program counter.
 *
 * The road, in the steps that the routines below name:
 *
 *    1  keep the boot status (CPSR); install the HYP stub when in HYP
 *       mode; keep r1 (machine number) and r2 (boot data)
 *    2  in user mode, ask for SVC mode through semihosting call 0x17
 *    3  go to SVC mode with IRQ and FIQ masked (A too when leaving HYP
 *       mode, by exception return); boot status into SPSR_svc
 *    4  provisional RAM start = run address rounded down to 128 MiB;
 *       stack pointer to the stack top
 *    5  RAM start from the probe of the boot data; kernel address =
 *       RAM start + 0x8000
 *    6  caches on now, or set the flag that makes them wait
 *    7  restart point: stack top, data end and decoded size again
 *    8  overlap test: does the decoded kernel reach this copy?
 *    9  if so, copy the image above the decoded kernel, clean, and
 *       restart in the copy
 *   10  add the load offset to the global pointer table
 *   11  clear BSS
 *   12  caches on, if they waited
 *   13  decode the payload to the kernel address
 *   14  clean over the decoded kernel; data cache and MMU off
 *   15  started in HYP: back to HYP mode through the hand-over vectors
 *   16  enter the kernel
 *
 * Kept registers (every routine the head calls leaves them alone: the
 * cache and HYP routines by their own conventions, the C++ probe and unpack
 * driver as callee-saved registers of the procedure-call standard):
 *
 *   r4  kernel address; bit 0 set = caches not yet on
 *   r6  move offset, from the copy up to the restart (survives the clean)
 *   r7  machine number (r1 at entry)
 *   r8  boot-data address (r2 at entry)
 *   sp  stack top (BSS end + 4 KiB), once step 4 has set it
 *
 * Until the head is in SVC mode it keeps the boot status (CPSR at entry)
 * in r5 and the boot-data address in r6: r8 to r12 are banked in FIQ mode,
 * so a value left there would not be the one SVC mode reads. From SVC mode
 * on the boot status is in SPSR_svc; "started in HYP" is read from there.
 */
#include "asm.h"
#include "boot_layout.h"
#include "cp15.h"
#include "semihosting.h"


/* rd = run address of sym, for symbols beyond the reach of adr. */
	.macro adr_far rd, sym
	ldr	\rd, .Ladr_far_lit\@
	add	\rd, pc, \rd			@ pc reads as the literal's address
	b	.Ladr_far_end\@
.Ladr_far_lit\@:
	.word	\sym - .Ladr_far_lit\@
.Ladr_far_end\@:
	.endm

/* rd = the decoded size, read byte by byte: the word is unaligned. */
	.macro load_decoded_size rd, t0, t1, t2
	adr	\t0, .Llink_size_word
	ldr	\t1, [\t0]
	add	\t0, \t0, \t1
	ldrb	\rd, [\t0]
	ldrb	\t1, [\t0, #1]
	ldrb	\t2, [\t0, #2]
	ldrb	\t0, [\t0, #3]
	orr	\rd, \rd, \t1, lsl #8
	orr	\rd, \rd, \t2, lsl #16
	orr	\rd, \rd, \t0, lsl #24
	.endm

/* rd = the stack top. */
	.macro load_stack_top rd, t0
	adr	\t0, .Llink_stack_top
	ldr	\rd, [\t0]
	add	\rd, \t0, \rd
	.endm

/* Z set when the boot status in SPSR names HYP mode. */
	.macro test_started_in_hyp t0
	mrs	\t0, spsr
	and	\t0, \t0, #PSR_MODE_MASK
	teq	\t0, #PSR_MODE_HYP
	.endm

/*
 * boot_entry: steps 1 to 3, settle the processor mode.
 * In:  r1 machine number, r2 boot-data address, any mode.
 * Out: SVC mode, IRQ and FIQ masked (and A too when started in HYP),
 *      boot status in SPSR_svc, r7/r8 = r1/r2. Falls into
 *      boot_choose_load_address.
 */
	.section .text.head.0_entry, "ax", %progbits
routine boot_entry
	mrs	r5, cpsr			@ the boot status
	bl	boot_hyp_stub_setup		@ only in HYP; keeps r1, r2, r5, r6
	mov	r7, r1
	mov	r6, r2

	tst	r5, #3				@ user mode: both low mode bits 0
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC
1:	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	msrne	cpsr_c, #(PSR_MODE_SVC | PSR_I | PSR_F)	@ the control byte only: A stays
	bne	2f
	.arch	armv7-a
	.arch_extension virt
	hyp_eret_to_svc r0, r1, 2f
	.arch	armv4

2:	msr	spsr_cxsf, r5
	mov	r8, r6
	b	boot_choose_load_address
endfunc boot_entry

/*
 * boot_choose_load_address: steps 4 to 6.
 * In:  r7, r8 kept; boot status in SPSR_svc.
 * Out: r4 = kernel address, bit 0 set when the caches must wait; sp = stack
 *      top; caches on unless the flag is set. Falls into the restart point.
 */
routine boot_choose_load_address
	mov	r0, pc
	and	r0, r0, #BOOT_RAM_GUESS_MASK	@ provisional RAM start
	load_stack_top sp, r1
	mov	r1, r8
	bl	boot_probe_memory_start
	add	r4, r0, #BOOT_KERNEL_OFFSET

	/*
	 * Early cache decision. The translation table goes in the 16 KiB
	 * below the kernel address; unless that is below this code or well
	 * clear of the image's end, it could land on the image, so the caches
	 * wait until after the move.
	 */
boot_cache_decision:
	adr	r0, boot_cache_decision
	cmp	r4, r0
	bhi	2f
	/* At or below this code. A move, if one follows, takes the head
	 * above the decoded kernel, and the copy runs with the MMU on: it is
	 * executable there only inside the table's window, and a window
	 * that would end past 4 GiB holds no section. Then the caches wait,
	 * and the copy that decodes builds the table. */
	sub	r1, r4, #BOOT_TRANSLATION_TABLE_SIZE
	adds	r1, r1, #BOOT_CACHE_WINDOW_SIZE
	bcc	1f
	orr	r4, r4, #1
	b	boot_placement_check
2:	ldr	r1, .Llink_headroom
	add	r1, r0, r1
	cmp	r4, r1
	orrlo	r4, r4, #1
	blo	boot_placement_check
	/* The enable returns straight to the restart point: no instruction
	 * before it runs with the MMU on, where only the sections from the
	 * restart point on are sure to be executable. */
1:	adr	lr, boot_placement_check
	b	boot_caches_enable
endfunc boot_choose_load_address

/*
 * boot_placement_check: the restart point, steps 7 to 9. Entered from above
 * and, after a move, in the moved copy.
 * In:  r4 kernel address and flag, r7, r8.
 * Out: to boot_fixup_entry when the decoded kernel leaves this copy alone;
 *      else the image is copied above the kernel and restarted there.
 */
routine boot_placement_check
	load_stack_top sp, r0
	adr	r0, .Llink_stack_top
	ldr	r1, [r0, #4]
	add	r11, r0, r1			@ data end
	load_decoded_size r5, r0, r1, r2

	add	r0, sp, #(BOOT_EARLY_HEAP_SIZE + BOOT_TRANSLATION_TABLE_SIZE)
	cmp	r4, r0
	bhs	boot_fixup_entry		@ kernel above heap and table
	add	r0, r4, r5
	adr	r1, boot_fixup_entry
	cmp	r0, r1
	bls	boot_fixup_entry		@ only the spent head is overwritten

	bic	r9, r4, #1			@ destination, from the kernel address
	add	r9, r9, r5			@ without its flag: the same whether
	add	r9, r9, #BOOT_MOVE_GAP		@ the caches wait or not
	bic	r9, r9, #(BOOT_MOVE_ALIGN - 1)
	adr	r10, boot_placement_check
	bic	r10, r10, #31			@ source start

	test_started_in_hyp r0
	bne	1f
	adr_far	r0, boot_hyp_vector_table	@ the stub's vectors in the copy
	add	r0, r0, r9
	sub	r0, r0, r10
	bl	boot_hyp_hvbar_write

1:	sub	r0, r11, r10			@ length, in whole 32-byte blocks
	add	r0, r0, #31
	bic	r0, r0, #31
	add	r12, r10, r0			@ source end
	add	r11, r9, r0			@ destination end
	mov	r9, r10
	mov	r10, r12
	/* r9 = source start (the limit), r10 = source, r11 = destination */
2:	ldmdb	r10!, {r0-r3, r5, r6, r12, lr}
	stmdb	r11!, {r0-r3, r5, r6, r12, lr}
	cmp	r10, r9
	bhi	2b

	sub	r6, r11, r10			@ move offset
	mov	r0, r11
	add	r1, sp, r6			@ the copy's stack top
	bl	boot_caches_clean
	adr	r0, boot_placement_check
	add	r0, r0, r6
	mov	pc, r0
endfunc boot_placement_check

/*
 * boot_fixup_entry: steps 10 to 16, shared with the UEFI road.
 * In:  r4 kernel address and flag, r7 machine number, r8 boot-data address,
 *      boot status in the SPSR of the current mode, sp = stack top.
 * Out: does not return; the kernel is entered through boot_jump_to_kernel.
 */
routine boot_fixup_entry
	adr	r0, boot_link_table
	ldmia	r0, {r1, r2, r3, r5, r9}	@ link addresses: table, BSS, pointers
	subs	r0, r0, r1			@ load offset
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r9, r9, r0
1:	cmp	r5, r9
	ldrlo	r1, [r5]
	addlo	r1, r1, r0
	strlo	r1, [r5], #4
	blo	1b

2:	mov	r0, #0				@ BSS, 16 bytes a step; the last
	mov	r1, #0				@ step may run up to 12 bytes into
	mov	r5, #0				@ the empty bottom of the stack
	mov	r9, #0
3:	cmp	r2, r3
	stmloia	r2!, {r0, r1, r5, r9}
	blo	3b

	tst	r4, #1
	beq	4f
	bic	r4, r4, #1
	bl	boot_caches_enable

4:	mov	r0, r4
	load_stack_top r1, r2
	add	r2, r1, #BOOT_EARLY_HEAP_SIZE
	bl	boot_unpack_kernel

	load_decoded_size r1, r0, r2, r3
	mov	r0, r4
	add	r1, r4, r1
	bl	boot_caches_clean
	bl	boot_caches_disable

	test_started_in_hyp r0
	bne	boot_jump_to_kernel
	adr_far	r0, boot_hyp_handover_vectors
	bl	boot_hyp_hvbar_write
	.arch	armv7-a
	.arch_extension virt
	hvc	#0				@ arrives at the hand-over vectors' slot 5
	.arch	armv4
endfunc boot_fixup_entry

/*
 * boot_link_table: link-time values beside the code. Words 1 to 5 are link
 * addresses (their difference to the run address is the load offset);
 * words 6, 7 and 9 are distances from the word that holds them.
 */
	.align	2
	.type boot_link_table, %object
	.global boot_link_table
boot_link_table:
	.word	boot_link_table
	.word	boot_bss_start
	.word	boot_bss_end
	.word	boot_global_pointer_table
	.word	boot_global_pointer_table_end
.Llink_stack_top:
	.word	boot_stack_top - .Llink_stack_top
	.word	boot_image_end - .Llink_stack_top	@ data end
.Llink_headroom:
	.word	boot_headroom
.Llink_size_word:
	.word	boot_decoded_size_word - .Llink_size_word
	.size boot_link_table, . - boot_link_table

/*
 * boot_hyp_handover_vectors: HYP vectors for the way back into HYP mode at
 * the end. Slot 2 takes a hypervisor call made in HYP mode (UEFI road with
 * the HYP MMU on), slot 5 one made from SVC mode.
 */
	.section .text.head.4a_handover.boot_hyp_handover_vectors, "ax", %progbits
	.align	5
	.global boot_hyp_handover_vectors
	.type boot_hyp_handover_vectors, %function
boot_hyp_handover_vectors:
	b	.
	b	.
	b	boot_hyp_mmu_off_then_jump
	b	.
	b	.
	b	boot_jump_to_kernel
	b	.
	b	.
	.size boot_hyp_handover_vectors, . - boot_hyp_handover_vectors

/*
 * boot_jump_to_kernel: enter the kernel with the boot registers.
 * In:  r4 kernel address (bit 0 clear: ARM state), r7, r8.
 */
func boot_jump_to_kernel, head.4b_jump
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4				@ ARM state: bit 0 is clear; ARMv4 has no bx
endfunc boot_jump_to_kernel

/*
 * boot_hyp_mmu_off_then_jump: HYP MMU and data cache off, then the kernel.
 * In:  HYP mode; r4, r7, r8.  Clobber: r0.
 */
	.arch	armv7-a
	.arch_extension virt
func boot_hyp_mmu_off_then_jump, head.4c_mmu_off
	mrc	CP15_HSCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	CP15_HSCTLR(r0)
	isb
	b	boot_jump_to_kernel
endfunc boot_hyp_mmu_off_then_jump
	.arch	armv4

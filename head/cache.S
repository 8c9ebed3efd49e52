/*
 * Cache and MMU control, chosen by processor ID.
 *
 * boot_caches_enable, boot_caches_disable and boot_caches_clean look the
 * running processor up in boot_cpu_cache_table by its MIDR and jump into the
 * row's slot for the operation, so the routine found there returns straight
 * to the head. On processors with an MMU, switching caches on means building
 * a flat section table in the 16 KiB below the kernel address and turning
 * the MMU on with it.
 *
 * These routines run at any point of the head, before or after the move and
 * the pointer fix-up, so they use no global and no stack: nested calls keep
 * the return address in r12. The head's registers:
 *
 *   r4  kernel address; bit 0 set = caches not yet on (read, never written)
 *   r5-r8, sp  preserved (r6, the move offset, lives across a clean)
 *   r0-r3, r9-r12, lr, flags  free for these routines
 *
 * The dispatcher, the table and every routine that runs on the oldest
 * processors (generic MMU, protection units, test-clean loop) assemble for
 * ARMv4; the ARMv6 and ARMv7 routines raise the architecture locally.
 */
#include "asm.h"
#include "boot_layout.h"
#include "cp15.h"

/* Slots of a table row, as offsets from the row. */
#define ROW_ENABLE    8
#define ROW_DISABLE   12
#define ROW_CLEAN     16
#define ROW_SIZE      20

/* Short-descriptor first-level section entries: AP = 0b11, section type. */
#define SECTION_SHIFT        20
#define SECTION_SIZE         (1 << SECTION_SHIFT)
#define SECTION_BASE_BITS    0xC00          /* AP = 0b11 (full access) */
#define SECTION_UNCACHED     0x12           /* type 0b10, bit 4 set, C = B = 0 */
#define SECTION_CACHED       0x1E           /* C = B = 1, bit 4 set */
#define SECTION_CACHED_V7    0x0E           /* C = B = 1, bit 4 (XN) clear */
#define TABLE_ALIGN_SHIFT    14             /* 16 KiB table */
#define WINDOW_ALIGN_SHIFT   18             /* window start: 256 KiB multiple */
#define WINDOW_SIZE          BOOT_CACHE_WINDOW_SIZE

#define DACR_ALL_MANAGER     0xFFFFFFFF
#define DACR_D0_CLIENT_NOT   0x2            /* ~this: domain 0 client, rest manager */
#define TTBCR_EAE            0x80000000
#define TTBCR_PD0_N          0x17           /* PD0 and the TTBR0/TTBR1 split */
#define ID_MMFR0_VMSA        0xF
#define ID_MMFR1_L1HVD       0xF0000        /* L1Hvd: whole Harvard L1 cache operations */

/* Protection unit: region 7 covers all 4 GiB, cached, buffered, full access. */
#define PU_REGION_4G_ON      0x3F           /* base 0, size field 0x1F, enable */
#define PU_REGION7_BIT       0x80
#define PU_REGION7_FULL      0xC000

/* Generic clean by displacement: defaults when there is no CTR. */
#define DISPLACE_SIZE        0x10000
#define DISPLACE_STRIDE      32

/* ------------------------------------------------------------------------
 * Entry operations: choose the slot, then dispatch.
 */

/*
 * boot_caches_enable: switch caches (and the MMU) on by the processor's row.
 * In:  r4 kernel address (the table goes below it); MMU off.
 * Out: nothing.  Clobber: r0-r3, r9-r12, lr, flags.
 */
func boot_caches_enable, head.2_cache
	mov	r3, #ROW_ENABLE
	b	boot_cache_routine_select
endfunc boot_caches_enable

/*
 * boot_caches_disable: data cache and MMU (or protection unit) off.
 * In:  nothing.  Out: nothing.  Clobber: r0-r3, r9-r12, lr, flags.
 */
func boot_caches_disable, head.2_cache
	mov	r3, #ROW_DISABLE
	b	boot_cache_routine_select
endfunc boot_caches_disable

/*
 * boot_caches_clean: clean and invalidate so that memory and the
 * instruction stream see what was written through the caches.
 * In:  r0 start, r1 end (exclusive), r4 flag (set: no data-cache work).
 *      The dispatcher leaves r0-r2 alone, so start and end reach the
 *      routine unchanged where they are.
 * Out: nothing.  Clobber: r0-r3, r9-r12, lr, flags.
 */
func boot_caches_clean, head.2_cache
	mov	r3, #ROW_CLEAN
	b	boot_cache_routine_select
endfunc boot_caches_clean

/* ------------------------------------------------------------------------
 * Translation table and MMU switch-on, shared by the enable routines.
 */

/*
 * boot_page_table_build: flat section table in the 16 KiB below the kernel
 * address. Sections in the 256 MiB window from just below the table get the
 * cached flags F, all others are uncached (and execute-never on ARMv7); the
 * section holding the head's restart point and the one after it are cached
 * wherever they lie, so the instruction stream stays cached and executable
 * when the MMU goes on. Every instruction that runs with the MMU on lies
 * from the restart point on, within 1 MiB of it (the link checks both), so
 * those two sections hold all of it: anchoring on this routine instead
 * would leave the restart point and the fix-up, which lie below it, in an
 * execute-never section whenever a 1 MiB boundary falls in between.
 * In:  r3 F (SECTION_CACHED or SECTION_CACHED_V7), r4 kernel address.
 * Out: r0 T, the table address.
 * Clobber: r1-r3, r9, r11, flags. Keeps r10 and r12 for its callers.
 */
func boot_page_table_build, head.2_cache
	sub	r0, r4, #BOOT_TRANSLATION_TABLE_SIZE
	mov	r0, r0, lsr #TABLE_ALIGN_SHIFT
	mov	r0, r0, lsl #TABLE_ALIGN_SHIFT		@ T
	mov	r1, r0, lsr #WINDOW_ALIGN_SHIFT
	mov	r1, r1, lsl #WINDOW_ALIGN_SHIFT		@ W
	add	r2, r1, #WINDOW_SIZE			@ W_end, modulo 2^32
	orr	r3, r3, #SECTION_BASE_BITS		@ cached entry bits
	mov	r9, #0					@ section base i << 20

	/* Entry i lives at T + 4i = T + (base >> 18). A window that wraps
	 * past 4 GiB (W_end below W) holds no section, as the unsigned
	 * pair of compares gives. */
1:	cmp	r9, r1
	cmphs	r2, r9
	orrhi	r11, r9, r3
	orrls	r11, r9, #SECTION_BASE_BITS
	orrls	r11, r11, #SECTION_UNCACHED
	str	r11, [r0, r9, lsr #(SECTION_SHIFT - 2)]
	adds	r9, r9, #SECTION_SIZE
	bcc	1b

	/* The running code's sections, from the restart point's on, written
	 * last. Past the top section there is no next one: the write would
	 * land on the kernel address instead of in the table. */
	ldr	r9, .Lrestart_point
.Lrestart_point_base:
	add	r9, pc, r9
	mov	r9, r9, lsr #SECTION_SHIFT
	mov	r9, r9, lsl #SECTION_SHIFT
	orr	r11, r9, r3
	str	r11, [r0, r9, lsr #(SECTION_SHIFT - 2)]
	adds	r9, r9, #SECTION_SIZE
	orrcc	r11, r9, r3
	strcc	r11, [r0, r9, lsr #(SECTION_SHIFT - 2)]
	mov	pc, lr
.Lrestart_point:
	.word	boot_placement_check - (.Lrestart_point_base + 8)
endfunc boot_page_table_build

/*
 * boot_mmu_switch_on: load the table and write the control register. The
 * write sits on a 32-byte boundary with its read-back right after it in the
 * same cache line, and the return address depends on the value read (minus
 * that value shifted out to 0), so nothing runs on until the write has taken
 * effect.
 * In:  r0 T, r1 control value V (MMU, data cache and write buffer are
 *      added here).
 * Out: nothing.  Clobber: r1, r2.
 */
func boot_mmu_switch_on, head.2_cache
	orr	r1, r1, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	CP15_TTBR0(r0)
	mov	r2, #DACR_ALL_MANAGER
	mcr	CP15_DACR(r2)
	b	1f
	.align	5
1:	mcr	CP15_SCTLR(r1)
	mrc	CP15_SCTLR(r1)
	sub	pc, lr, r1, lsr #32
endfunc boot_mmu_switch_on

/* ------------------------------------------------------------------------
 * Enable routines.
 */

/*
 * boot_mmu_generic_caches_enable: ARMv4/v5 MMU (also the tail of ARMv6).
 * In:  r4 kernel address.  Out: nothing.
 * Clobber: r0-r3, r9, r11, r12, flags.
 */
func boot_mmu_generic_caches_enable, head.2_cache
	mov	r12, lr
	mov	r3, #SECTION_CACHED
	bl	boot_page_table_build
	mov	r1, #0
	mcr	CP15_DSB(r1)
	mcr	CP15_TLBIALL(r1)
	mrc	CP15_SCTLR(r1)
	orr	r1, r1, #(SCTLR_I | SCTLR_RR)
	orr	r1, r1, #(SCTLR_P | SCTLR_D)
	bl	boot_mmu_switch_on
	mov	r1, #0
	mcr	CP15_TLBIALL(r1)
	mov	pc, r12
endfunc boot_mmu_generic_caches_enable

/*
 * boot_v6_caches_enable: alignment faults off and the ARMv6 unaligned
 * model on, then as the generic MMU. ARMv6 has the TTBR0/TTBR1 split that
 * the generic switch-on never writes: a bootloader that left it set would
 * have TTBR0, and so the flat table, cover only the low part of memory,
 * so it is cleared here as the ARMv7 enable clears it.
 * In:  r4 kernel address.  Out: nothing.
 * Clobber: r0-r3, r9, r11, r12, flags.
 */
func boot_v6_caches_enable, head.2_cache
	mrc	CP15_SCTLR(r0)
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	CP15_SCTLR(r0)
	mrc	CP15_TTBCR(r0)
	bic	r0, r0, #TTBCR_PD0_N
	mcr	CP15_TTBCR(r0)
	b	boot_mmu_generic_caches_enable
endfunc boot_v6_caches_enable

/*
 * boot_fa526_caches_enable: the FA526 wants both caches invalidated before
 * the MMU goes on; only the instruction cache bit is added to V.
 * In:  r4 kernel address.  Out: nothing.
 * Clobber: r0-r3, r9, r11, r12, flags.
 */
func boot_fa526_caches_enable, head.2_cache
	mov	r12, lr
	mov	r3, #SECTION_CACHED
	bl	boot_page_table_build
	mov	r1, #0
	mcr	CP15_IDCIALL(r1)
	mcr	CP15_DSB(r1)
	mcr	CP15_TLBIALL(r1)
	mrc	CP15_SCTLR(r1)
	orr	r1, r1, #SCTLR_I
	bl	boot_mmu_switch_on
	mov	r1, #0
	mcr	CP15_TLBIALL(r1)
	mov	pc, r12
endfunc boot_fa526_caches_enable

	.arch	armv7-a
/*
 * boot_v7_caches_enable: caches on; with a VMSA also the flat table and the
 * MMU (domain 0 client, so execute-never on the uncached sections holds).
 * Without a VMSA (a protection-unit ARMv7) only the caches go on.
 * In:  r4 kernel address.  Out: nothing.
 * Clobber: r0-r3, r9-r12, flags.
 */
func boot_v7_caches_enable, head.2_cache
	mov	r12, lr
	mrc	CP15_SCTLR(r0)
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN
	mcr	CP15_SCTLR(r0)
	isb

1:	mrc	CP15_ID_MMFR0(r10)
	ands	r10, r10, #ID_MMFR0_VMSA		@ r10 != 0: VMSA
	movne	r3, #SECTION_CACHED_V7
	blne	boot_page_table_build			@ r0 = T; keeps r10, r12

	mov	r1, #0
	mcr	CP15_DSB(r1)
	cmp	r10, #0
	mcrne	CP15_TLBIALL(r1)

	mrc	CP15_SCTLR(r1)
	bic	r1, r1, #(SCTLR_TRE | SCTLR_A)
	orr	r1, r1, #(SCTLR_I | SCTLR_RR)
	orr	r1, r1, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r1, r1, #SCTLR_U
	beq	2f
	orr	r1, r1, #SCTLR_M
	mcr	CP15_TTBR0(r0)				@ walk attributes 0
	mvn	r2, #DACR_D0_CLIENT_NOT
	mcr	CP15_DACR(r2)
	mrc	CP15_TTBCR(r2)
	bic	r2, r2, #TTBCR_EAE
	bic	r2, r2, #TTBCR_PD0_N
	mcr	CP15_TTBCR(r2)

2:	mcr	CP15_ISB(r2)
	mcr	CP15_SCTLR(r1)
	mrc	CP15_SCTLR(r1)
	mcr	CP15_ISB(r2)
	mov	pc, r12
endfunc boot_v7_caches_enable
	.arch	armv4

/*
 * boot_mpu_split_caches_enable: protection unit with separate instruction
 * and data sides (no MMU, no table): one 4 GiB region, cached and buffered.
 * In:  nothing.  Out: nothing.  Clobber: r0, flags.
 */
func boot_mpu_split_caches_enable, head.2_cache
	mov	r0, #PU_REGION_4G_ON
	mcr	CP15_PU_DREGION7(r0)
	mcr	CP15_PU_IREGION7(r0)
	mov	r0, #PU_REGION7_BIT
	mcr	CP15_PU_DCACHEABLE(r0)
	mcr	CP15_PU_ICACHEABLE(r0)
	mcr	CP15_PU_BUFFERABLE(r0)
	mov	r0, #PU_REGION7_FULL
	mcr	CP15_PU_IACCESS(r0)
	mcr	CP15_PU_DACCESS(r0)
	mov	r0, #0
	mcr	CP15_DSB(r0)
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DCIALL(r0)
	mrc	CP15_SCTLR(r0)
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DCIALL(r0)
	mov	pc, lr
endfunc boot_mpu_split_caches_enable

/*
 * boot_mpu_unified_caches_enable: protection unit with one unified cache.
 * In:  nothing.  Out: nothing.  Clobber: r0, flags.
 */
func boot_mpu_unified_caches_enable, head.2_cache
	mov	r0, #PU_REGION_4G_ON
	mcr	CP15_PU_DREGION7(r0)
	mov	r0, #PU_REGION7_BIT
	mcr	CP15_PU_DCACHEABLE(r0)
	mcr	CP15_PU_BUFFERABLE(r0)
	mov	r0, #PU_REGION7_FULL
	mcr	CP15_PU_DACCESS(r0)
	mov	r0, #0
	mcr	CP15_CIALL(r0)
	mrc	CP15_SCTLR(r0)
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_CIALL(r0)
	mov	pc, lr
endfunc boot_mpu_unified_caches_enable

/* ------------------------------------------------------------------------
 * Lookup and table. From here to the end of the head's hand-over code the
 * UEFI re-entry cleans one stretch, so the order of these sections matters.
 */

/*
 * boot_cache_routine_select: find the first row with
 * ((MIDR ^ id) & mask) == 0 and jump into its slot. The last row matches
 * everything, so the search ends.
 * In:  r3 slot offset (ROW_ENABLE, ROW_DISABLE or ROW_CLEAN); r0-r2 are
 *      passed through untouched; lr = the entry operation's caller.
 * Out: r9 = MIDR, still at hand in the chosen routine.
 * Clobber: r9-r12, flags.
 */
func boot_cache_routine_select, head.3a_lookup
	mrc	CP15_MIDR(r9)
	ldr	r10, .Ltable_offset
.Ltable_base:
	add	r10, pc, r10
1:	ldmia	r10, {r11, r12}				@ id, mask
	eor	r11, r11, r9
	tst	r11, r12
	addeq	pc, r10, r3
	add	r10, r10, #ROW_SIZE
	b	1b
.Ltable_offset:
	.word	boot_cpu_cache_table - (.Ltable_base + 8)
endfunc boot_cache_routine_select

/* One row: id, mask and three one-instruction slots; "none" returns. */
	.macro cache_slot routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	.macro cache_row id, mask, enable, disable, clean
	.word	\id, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.endm

#define GENERIC boot_mmu_generic_caches_enable, boot_mmu_generic_caches_disable

/*
 * boot_cpu_cache_table: 19 rows of 20 bytes, searched from the first; a
 * more specific row must come before the architecture rows it overrides.
 */
	.section .text.head.3b_table.boot_cpu_cache_table, "ax", %progbits
	.align	2
	.type	boot_cpu_cache_table, %object
	.global	boot_cpu_cache_table
boot_cpu_cache_table:
	/* 1: ARM Ltd, bits 15:12 = 0: ARM6 and older, no cache control */
	cache_row 0x41000000, 0xFF00F000, none, none, none
	/* 2: ARM Ltd part 0x70x/0x71x in the old ID format: ARM7 (ARM710) */
	cache_row 0x41007000, 0xFFF8FE00, none, none, none
	/* 3: ARM720T: MMU, write-through cache, nothing to clean */
	cache_row 0x41807200, 0xFFFFFF00, GENERIC, none
	/* 4: ARM740T: protection unit, unified cache */
	cache_row 0x41007400, 0xFF00FF00, boot_mpu_unified_caches_enable, boot_mpu_unified_caches_disable, boot_mpu_unified_caches_clean
	/* 5: ARM940T, ARM946E-S: protection unit, split caches */
	cache_row 0x41009400, 0xFF00FF00, boot_mpu_split_caches_enable, boot_mpu_split_caches_disable, boot_mpu_split_caches_clean
	/* 6: ARM926EJ-S */
	cache_row 0x41069260, 0xFF0FFFF0, GENERIC, boot_v5tej_caches_clean
	/* 7: any other ARM7 (bits 15:12 = 7) */
	cache_row 0x00007000, 0x0000F000, none, none, none
	/* 8: DEC StrongARM SA-110, SA-1100 */
	cache_row 0x4401A100, 0xFFFFFFE0, GENERIC, boot_mmu_generic_caches_clean
	/* 9: Intel StrongARM SA-1110 */
	cache_row 0x6901B110, 0xFFFFFFF0, GENERIC, boot_mmu_generic_caches_clean
	/* 10: Marvell (0x56), ARMv5TE, part 0x690 */
	cache_row 0x56056900, 0xFFFFFF00, GENERIC, boot_mmu_generic_caches_clean
	/* 11: Marvell (0x56), variant 1, ARMv5TE, parts 0x800-0x8FF */
	cache_row 0x56158000, 0xFFFFF000, GENERIC, boot_v5tej_caches_clean
	/* 12: Marvell (0x56), any other ARMv5TE */
	cache_row 0x56050000, 0xFF0F0000, GENERIC, boot_v5tej_caches_clean
	/* 13: Faraday FA526 */
	cache_row 0x66015261, 0xFF01FFF1, boot_fa526_caches_enable, boot_mmu_generic_caches_disable, boot_fa526_caches_clean
	/* 14: architecture field 2: ARMv4T */
	cache_row 0x00020000, 0x000F0000, GENERIC, boot_mmu_generic_caches_clean
	/* 15: architecture field 5: ARMv5TE */
	cache_row 0x00050000, 0x000F0000, GENERIC, boot_mmu_generic_caches_clean
	/* 16: architecture field 6: ARMv5TEJ */
	cache_row 0x00060000, 0x000F0000, GENERIC, boot_v5tej_caches_clean
	/* 17: architecture field 7 with bits 15:12 = 0xB: ARM11 (ARMv6) */
	cache_row 0x0007B000, 0x000FF000, boot_v6_caches_enable, boot_mmu_generic_caches_disable, boot_v6_caches_clean
	/* 18: CPUID scheme: ARMv7, and the ARMv6 cores that use it */
	cache_row 0x000F0000, 0x000F0000, boot_v7_caches_enable, boot_v7_caches_disable, boot_v7_caches_clean
	/* 19: anything else: caches left as they are */
	cache_row 0x00000000, 0x00000000, none, none, none
	.size	boot_cpu_cache_table, . - boot_cpu_cache_table

#undef GENERIC

/* ------------------------------------------------------------------------
 * Disable routines. None cleans (the head always cleans first) and none
 * looks at the flag.
 */

/*
 * boot_mmu_generic_caches_disable: MMU, data cache and write buffer off;
 * the instruction cache stays as it is. Also the ARMv6 and FA526 disable.
 * In:  nothing.  Out: nothing.  Clobber: r0.
 */
func boot_mmu_generic_caches_disable, head.3c_late
	mrc	CP15_SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_IDCIALL(r0)
	mcr	CP15_TLBIALL(r0)
	mov	pc, lr
endfunc boot_mmu_generic_caches_disable

	.arch	armv7-a
/*
 * boot_v7_caches_disable: MMU and data cache off, TLB and branch
 * predictors invalidated.
 * In:  nothing.  Out: nothing.  Clobber: r0.
 */
func boot_v7_caches_disable, head.3c_late
	mrc	CP15_SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_TLBIALL(r0)
	mcr	CP15_BPIALL(r0)
	mcr	CP15_DSB(r0)
	mcr	CP15_ISB(r0)
	mov	pc, lr
endfunc boot_v7_caches_disable
	.arch	armv4

/*
 * boot_mpu_split_caches_disable: protection unit, data cache and write
 * buffer off.
 * In:  nothing.  Out: nothing.  Clobber: r0.
 */
func boot_mpu_split_caches_disable, head.3c_late
	mrc	CP15_SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_DSB(r0)
	mcr	CP15_DCIALL(r0)
	mcr	CP15_ICIALLU(r0)
	mov	pc, lr
endfunc boot_mpu_split_caches_disable

/*
 * boot_mpu_unified_caches_disable: protection unit and cache off.
 * In:  nothing.  Out: nothing.  Clobber: r0.
 */
func boot_mpu_unified_caches_disable, head.3c_late
	mrc	CP15_SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	CP15_SCTLR(r0)
	mov	r0, #0
	mcr	CP15_CIALL(r0)
	mov	pc, lr
endfunc boot_mpu_unified_caches_disable

/* ------------------------------------------------------------------------
 * Clean routines. While the flag in r4 is set the data cache has never been
 * on, so there is nothing in it to write back.
 */

	.arch	armv7-a
/*
 * boot_v7_caches_clean: clean and invalidate the data cache over the range
 * by line (or whole, where the processor offers that), then the
 * instruction cache. The walk compares unsigned and stops on the last line,
 * so a range across 2 GiB or up to the top of memory neither stops early
 * nor wraps.
 * In:  r0 start, r1 end (exclusive), r4 flag.  Out: nothing.
 * Clobber: r0-r3, flags.
 */
func boot_v7_caches_clean, head.3c_late
	mrc	CP15_SCTLR(r2)
	tst	r2, #SCTLR_CP15BEN
	bne	1f
	orr	r2, r2, #SCTLR_CP15BEN
	mcr	CP15_SCTLR(r2)
	isb

1:	tst	r4, #1
	bne	.Lv7_clean_done
	mrc	CP15_ID_MMFR1(r2)
	tst	r2, #ID_MMFR1_L1HVD
	beq	2f
	mov	r2, #0
	mcr	CP15_DCCIALL(r2)
	b	.Lv7_clean_done

2:	mrc	CP15_CTR(r2)
	mov	r2, r2, lsr #16				@ DminLine, log2 words; no
	and	r2, r2, #0xF				@ ubfx: ARMv6 cores land here too
	mov	r3, #4
	mov	r3, r3, lsl r2				@ line size in bytes
	cmp	r1, r0
	bls	.Lv7_clean_done				@ empty range
	sub	r2, r3, #1
	bic	r0, r0, r2				@ first line
	sub	r1, r1, #1
	bic	r1, r1, r2				@ last line
3:	mcr	CP15_DCCIMVAC(r0)
	cmp	r0, r1
	addlo	r0, r0, r3
	blo	3b

.Lv7_clean_done:
	mov	r2, #0
	mcr	CP15_DSB(r2)
	mcr	CP15_ICIALLU(r2)
	mcr	CP15_DSB(r2)
	mcr	CP15_ISB(r2)
	mov	pc, lr
endfunc boot_v7_caches_clean
	.arch	armv4

/*
 * boot_v6_caches_clean: whole data and unified caches (unless the flag is
 * set), always the instruction cache and the write buffer.
 * In:  r4 flag.  Out: nothing.  Clobber: r0, flags.
 */
func boot_v6_caches_clean, head.3c_late
	mov	r0, #0
	tst	r4, #1
	mcreq	CP15_DCCIALL(r0)
	mcr	CP15_ICIALLU(r0)
	mcreq	CP15_UCCIALL(r0)
	mcr	CP15_DSB(r0)
	mov	pc, lr
endfunc boot_v6_caches_clean

/*
 * boot_v5tej_caches_clean: repeat test, clean and invalidate until the data
 * cache reports clean (Z set), then the instruction cache.
 * In:  r4 flag.  Out: nothing.  Clobber: r0, flags.
 */
func boot_v5tej_caches_clean, head.3c_late
	tst	r4, #1
	movne	pc, lr
1:	mrc	CP15_DCTCI(r15)
	bne	1b
	mov	r0, #0
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DSB(r0)
	mov	pc, lr
endfunc boot_v5tej_caches_clean

/*
 * boot_mmu_generic_caches_clean: write dirty lines back by reading a
 * cache-sized stretch from this code on, which evicts every line. A
 * processor without a cache type register returns MIDR for CTR; then the
 * defaults stand.
 * In:  r4 flag, r9 MIDR (from the dispatcher).  Out: nothing.
 * Clobber: r0-r3, flags.
 */
func boot_mmu_generic_caches_clean, head.3c_late
	tst	r4, #1
	movne	pc, lr
	mov	r1, #DISPLACE_SIZE
	mov	r2, #DISPLACE_STRIDE
	mrc	CP15_CTR(r3)
	teq	r3, r9
	beq	1f
	mov	r0, r3, lsr #18
	and	r0, r0, #7
	mov	r1, #1024
	mov	r1, r1, lsl r0				@ data cache size
	tst	r3, #(1 << 14)
	addne	r1, r1, r1, lsr #1			@ M bit: half as much again
	mov	r0, r3, lsr #12
	and	r0, r0, #3
	mov	r2, #8
	mov	r2, r2, lsl r0				@ line length
1:	adr	r0, boot_mmu_generic_caches_clean
	bic	r0, r0, #63
	add	r1, r0, r1
2:	ldr	r3, [r0], r2
	cmp	r0, r1
	blo	2b
	mov	r0, #0
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DCIALL(r0)
	mcr	CP15_DSB(r0)
	mov	pc, lr
endfunc boot_mmu_generic_caches_clean

/*
 * boot_fa526_caches_clean: whole data cache, then the instruction cache.
 * In:  r4 flag.  Out: nothing.  Clobber: r0, flags.
 */
func boot_fa526_caches_clean, head.3c_late
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	mcr	CP15_DCCIALL(r0)
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DSB(r0)
	mov	pc, lr
endfunc boot_fa526_caches_clean

/*
 * boot_mpu_split_caches_clean: clean and invalidate every data line by
 * index (64 indices in each of 8 segments), then the instruction cache.
 * In:  r4 flag.  Out: nothing.  Clobber: r0-r2, flags.
 */
func boot_mpu_split_caches_clean, head.3c_late
	tst	r4, #1
	movne	pc, lr
	mov	r1, #7					@ segment
1:	mov	r2, #63					@ index
2:	mov	r0, r2, lsl #26
	orr	r0, r0, r1, lsl #5
	mcr	CP15_DCCIIDX(r0)
	subs	r2, r2, #1
	bpl	2b
	subs	r1, r1, #1
	bpl	1b
	mov	r0, #0
	mcr	CP15_ICIALLU(r0)
	mcr	CP15_DSB(r0)
	mov	pc, lr
endfunc boot_mpu_split_caches_clean

/*
 * boot_mpu_unified_caches_clean: the unified cache of these cores writes
 * through, so invalidating it is all the clean there is.
 * In:  r4 flag.  Out: nothing.  Clobber: r0, flags.
 */
func boot_mpu_unified_caches_clean, head.3c_late
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	mcr	CP15_CIALL(r0)
	mov	pc, lr
endfunc boot_mpu_unified_caches_clean

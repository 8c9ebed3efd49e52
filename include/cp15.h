/*
 * System registers of the ARM architecture, named once as the operand
 * tuples of mrc/mcr with the general register left for the caller:
 *
 *     mrc  p15, 0, r0, c0, c0, 0   is written   mrc CP15_MIDR(r0)
 *
 * Names follow the ARM Architecture Reference Manual (ARMv7-A/R, B4.1).
 */
#ifndef XZBOOT_CP15_H
#define XZBOOT_CP15_H

#define CP15_MIDR(rt)      p15, 0, rt, c0, c0, 0
#define CP15_CTR(rt)       p15, 0, rt, c0, c0, 1
#define CP15_MPIDR(rt)     p15, 0, rt, c0, c0, 5
#define CP15_ID_PFR1(rt)   p15, 0, rt, c0, c1, 1
#define CP15_ID_MMFR0(rt)  p15, 0, rt, c0, c1, 4
#define CP15_ID_MMFR1(rt)  p15, 0, rt, c0, c1, 5
#define CP15_SCTLR(rt)     p15, 0, rt, c1, c0, 0
#define CP15_TTBR0(rt)     p15, 0, rt, c2, c0, 0
#define CP15_TTBCR(rt)     p15, 0, rt, c2, c0, 2
#define CP15_DACR(rt)      p15, 0, rt, c3, c0, 0
#define CP15_PRRR(rt)      p15, 0, rt, c10, c2, 0   /* memory types under TEX remap */
#define CP15_NMRR(rt)      p15, 0, rt, c10, c2, 1

/*
 * Cache, TLB and barrier operations (c7, c8). Several predate ARMv7 and
 * keep their older meaning on the processors that have them.
 */
#define CP15_ICIALLU(rt)   p15, 0, rt, c7, c5, 0    /* invalidate instruction cache */
#define CP15_ISB(rt)       p15, 0, rt, c7, c5, 4    /* instruction barrier (ARMv6 form) */
#define CP15_BPIALL(rt)    p15, 0, rt, c7, c5, 6    /* invalidate branch predictors */
#define CP15_DCIALL(rt)    p15, 0, rt, c7, c6, 0    /* invalidate data cache (pre-ARMv7) */
#define CP15_IDCIALL(rt)   p15, 0, rt, c7, c7, 0    /* invalidate both caches (pre-ARMv7) */
#define CP15_CIALL(rt)     p15, 0, rt, c7, c0, 0    /* invalidate unified cache (protection unit) */
#define CP15_DCCMVAC(rt)   p15, 0, rt, c7, c10, 1   /* clean data line by address to coherency */
#define CP15_DSB(rt)       p15, 0, rt, c7, c10, 4   /* drain write buffer / data barrier */
#define CP15_DCCIALL(rt)   p15, 0, rt, c7, c14, 0   /* clean+invalidate data cache (pre-ARMv7) */
#define CP15_DCCIMVAC(rt)  p15, 0, rt, c7, c14, 1   /* clean+invalidate data line by address */
#define CP15_DCCIIDX(rt)   p15, 0, rt, c7, c14, 2   /* clean+invalidate data line by index */
#define CP15_DCTCI(rt)     p15, 0, rt, c7, c14, 3   /* test, clean and invalidate (result in flags) */
#define CP15_UCCIALL(rt)   p15, 0, rt, c7, c15, 0   /* clean+invalidate unified cache (ARMv6) */
#define CP15_TLBIALL(rt)   p15, 0, rt, c8, c7, 0    /* invalidate TLBs */

/* Protection unit (no MMU): region attributes and regions. */
#define CP15_PU_DCACHEABLE(rt)  p15, 0, rt, c2, c0, 0
#define CP15_PU_ICACHEABLE(rt)  p15, 0, rt, c2, c0, 1
#define CP15_PU_BUFFERABLE(rt)  p15, 0, rt, c3, c0, 0
#define CP15_PU_DACCESS(rt)     p15, 0, rt, c5, c0, 0
#define CP15_PU_IACCESS(rt)     p15, 0, rt, c5, c0, 1
#define CP15_PU_DREGION7(rt)    p15, 0, rt, c6, c7, 0
#define CP15_PU_IREGION7(rt)    p15, 0, rt, c6, c7, 1

/* Virtualization Extensions (HYP mode). */
#define CP15_VPIDR(rt)     p15, 4, rt, c0, c0, 0
#define CP15_VMPIDR(rt)    p15, 4, rt, c0, c0, 5
#define CP15_HSCTLR(rt)    p15, 4, rt, c1, c0, 0
#define CP15_HCR(rt)       p15, 4, rt, c1, c1, 0
#define CP15_HDCR(rt)      p15, 4, rt, c1, c1, 1
#define CP15_HCPTR(rt)     p15, 4, rt, c1, c1, 2
#define CP15_HSTR(rt)      p15, 4, rt, c1, c1, 3
#define CP15_HVBAR(rt)     p15, 4, rt, c12, c0, 0
#define CP15_ICC_HSRE(rt)  p15, 4, rt, c12, c9, 5
#define CP15_ICH_HCR(rt)   p15, 4, rt, c12, c11, 0

/* Program status register fields. */
#define PSR_MODE_MASK  0x1f
#define PSR_MODE_USR   0x10
#define PSR_MODE_SVC   0x13
#define PSR_MODE_HYP   0x1a
#define PSR_F          (1 << 6)
#define PSR_I          (1 << 7)
#define PSR_A          (1 << 8)
#define PSR_T          (1 << 5)

/* SCTLR bits. */
#define SCTLR_M        (1 << 0)
#define SCTLR_A        (1 << 1)
#define SCTLR_C        (1 << 2)
#define SCTLR_CP15BEN  (1 << 5)
#define SCTLR_I        (1 << 12)
#define SCTLR_W        (1 << 3)    /* write buffer (pre-ARMv7) */
#define SCTLR_P        (1 << 4)    /* 32-bit exception handlers (pre-ARMv6); RES1 later */
#define SCTLR_D        (1 << 5)    /* 32-bit data addresses (pre-ARMv6); CP15BEN later */
#define SCTLR_ITD      (1 << 7)
#define SCTLR_SED      (1 << 8)
#define SCTLR_RR       (1 << 14)   /* round-robin replacement */
#define SCTLR_WXN      (1 << 19)
#define SCTLR_UWXN     (1 << 20)
#define SCTLR_U        (1 << 22)   /* ARMv6 unaligned access model */
#define SCTLR_TRE      (1 << 28)   /* TEX remap */
#define SCTLR_TE       (1 << 30)   /* exceptions in Thumb state (also HSCTLR) */

#endif

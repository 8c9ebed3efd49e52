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

#endif

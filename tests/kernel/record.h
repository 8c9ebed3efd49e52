/*
 * The test kernel's entry record, at the image end (the first bytes of its
 * BSS): what kernel.S keeps of its entry and of /chosen, shared with the
 * reporting routines in the other files of the kernel.
 */
#ifndef XZBOOT_TEST_KERNEL_RECORD_H
#define XZBOOT_TEST_KERNEL_RECORD_H

/* The entry record, at the image end (the first bytes of BSS). */
#define REC_R0            0
#define REC_R1            4
#define REC_R2            8
#define REC_CPSR          12
#define REC_COUNT_LO      16
#define REC_COUNT_HI      20
#define REC_HAS_TIMER     24
#define REC_UART          28
#define REC_FAILURES      32
#define REC_SP            36		/* the stack pointer the boot left */
/* What the device tree in r2 holds, when it is one (cleared at entry). */
#define REC_TREE_FOUND    40		/* r2 pointed at a tree's magic */
#define REC_TREE_BAD      44		/* its structure broke a bound */
#define REC_TREE_CHOSEN   48		/* the top-level node "chosen" seen */
/* Values of the properties of /chosen: address and length each, address
 * 0 when the property is absent. */
#define REC_PROPS         52
#define PROP_BOOTARGS     (REC_PROPS + 0)
#define PROP_INITRD_START (REC_PROPS + 8)
#define PROP_INITRD_END   (REC_PROPS + 16)
#define PROP_SYSTAB       (REC_PROPS + 24)
#define PROP_MMAP_START   (REC_PROPS + 32)
#define PROP_MMAP_SIZE    (REC_PROPS + 40)
#define PROP_MMAP_DESC_SIZE (REC_PROPS + 48)
#define PROP_MMAP_DESC_VER (REC_PROPS + 56)
#define REC_SIZE          (REC_PROPS + 64)

#endif

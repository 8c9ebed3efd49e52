/*
 * Constants of the image layout, shared by the assembly, the C++ code, the
 * linker script and (by reading this file) the image tools.
 */
#ifndef XZBOOT_BOOT_LAYOUT_H
#define XZBOOT_BOOT_LAYOUT_H

#define BOOT_KERNEL_OFFSET       0x8000      /* kernel address above the RAM start */
#define BOOT_EARLY_HEAP_SIZE     0x10000     /* decoder state, above the stack top */
#define BOOT_STACK_SIZE          0x1000      /* from BSS end up to the stack top */
#define BOOT_TRANSLATION_TABLE_SIZE 0x4000   /* just below the kernel address */
#define BOOT_CACHE_WINDOW_SIZE   0x10000000  /* cacheable sections, from below the table */
#define BOOT_HEADROOM_EXTRA      0x100000    /* headroom beyond the table */
#define BOOT_RAM_GUESS_MASK      0xF8000000  /* provisional RAM start: 128 MiB */
#define BOOT_MOVE_GAP            0x900       /* move destination past the kernel */
#define BOOT_MOVE_ALIGN          0x100
#define BOOT_SECTION_ALIGN       0x1000      /* PE sections, and the first section start */
#define BOOT_FILE_ALIGN          0x200       /* PE file alignment */
#define BOOT_HEADER_MAGIC        0x016F2818
#define BOOT_HEADER_ENDIAN       0x04030201
#define BOOT_HEADER_MAGIC2       0x45454545
#define BOOT_SIZE_TABLE_TAG      0x5A534C4B
#define BOOT_PE_HEADER_OFFSET    0x40
#define BOOT_MACHINE_UEFI        0xFFFFFFFF  /* machine number on the UEFI road */

/* The largest decoded kernel plus BSS that the UEFI kernel window can take:
 * 32 MiB from the window base + 0x3000, less the 0x5000 up to the kernel
 * address. */
#define BOOT_KERNEL_MAX_FOOTPRINT 33533952

#endif

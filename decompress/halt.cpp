/*
 * The fatal path of the boot head and decompression: the halt routine and
 * the three traps. They use no global and run at any time, before or after
 * the pointer fix-up, with the MMU on or off, in any processor mode.
 */
#include "boot.h"

#ifdef XZBOOT_HOST
/* Host build only: the test that provoked the halt takes over here, since
 * the spin below would hang it. */
extern "C" [[noreturn]] void boot_halt_host_seam(const char *message);
#endif

void boot_halt_with_message(const char *message)
{
	boot_putstr("\n\n");
	boot_putstr(message);
	boot_putstr("\n\n -- System halted");
#ifdef XZBOOT_HOST
	boot_halt_host_seam(message);
#else
	/* Nothing is left to return to: spin on a branch to itself. */
	asm volatile("1:\tb\t1b");
	__builtin_unreachable();
#endif
}

void boot_trap_divide_by_zero(void)
{
	boot_halt_with_message("Attempting division by 0!");
}

/* Kept with the traps for bounds-checked string operations; the image makes none. */
void boot_trap_overflow(const char *operation)
{
	(void)operation;
	boot_halt_with_message("detected buffer overflow");
}

/* Kept with the traps for a stack guard; the image is built without stack protection. */
void boot_trap_stack_guard(void)
{
	boot_halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

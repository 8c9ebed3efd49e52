/*
 * Character output of the boot head and decompression. The image that
 * users get shows nothing. The images of the emulated tests are built with
 * XZBOOT_SEMIHOSTING_CONSOLE, which writes to the semihosting console so
 * that the tests can read the progress and halt messages.
 */
#include "boot.h"
#include "semihosting.h"

void boot_putstr(const char *text)
{
#ifdef XZBOOT_SEMIHOSTING_CONSOLE
	register int operation asm("r0") = SYS_WRITE0;
	register const char *argument asm("r1") = text;
	/* A debugger or emulator answers the call; were it ever taken as a
	 * real exception in SVC mode, it would overwrite LR_svc. */
	asm volatile("svc\t%[number]"
		     : "+r"(operation)
		     : "r"(argument), [number] "i"(SEMIHOSTING_SVC)
		     : "memory", "lr");
#else
	(void)text;
#endif
}

/*
 * Character output of the boot head and decompression. The image that
 * users get shows nothing. The images of the emulated tests are built with
 * XZBOOT_SEMIHOSTING_CONSOLE, which writes to the semihosting console so
 * that the tests can read the progress and halt messages.
 */
#include "boot.h"

#ifdef XZBOOT_SEMIHOSTING_CONSOLE
namespace {
constexpr int semihosting_write0 = 0x04;
} // namespace
#endif

void boot_putstr(const char *text)
{
#ifdef XZBOOT_SEMIHOSTING_CONSOLE
	register int operation asm("r0") = semihosting_write0;
	register const char *argument asm("r1") = text;
	/* A debugger or emulator answers the call; were it ever taken as a
	 * real exception in SVC mode, it would overwrite LR_svc. */
	asm volatile("svc\t0x123456" : "+r"(operation) : "r"(argument) : "memory", "lr");
#else
	(void)text;
#endif
}

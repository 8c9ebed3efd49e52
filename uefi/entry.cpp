// PE entry point of the loader stub. Until the boot sequence exists the
// image declines to run under UEFI.
#include <stdint.h>

extern "C" uint32_t stub_image_entry(void *, void *)
{
	return 0x80000003u; // EFI_UNSUPPORTED
}

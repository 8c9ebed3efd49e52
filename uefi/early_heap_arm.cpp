// Where the boot head's early heap ends in the running image. The layout
// symbol is reached relative to the program counter, so this is its run
// address wherever the firmware loaded the image.
#include <stdint.h>

#include "uefi/stub.h"

extern "C" const uint8_t boot_heap_top[];

uint32_t stub_early_heap_end()
{
	return stub_address(boot_heap_top);
}

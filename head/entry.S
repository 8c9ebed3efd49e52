/* Boot head: direct road. (Placeholder until the road is built.) */
#include "asm.h"

func boot_entry, head.0_entry
1:	b	1b
endfunc boot_entry

/* The target has no C library: <string.h> of libfdt and XZ Embedded. */
#include "lib.h"

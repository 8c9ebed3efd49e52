/* The target has no C library; libfdt includes this header but needs nothing of it. */
#include <stddef.h>

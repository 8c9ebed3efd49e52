/*
 * Forced into every C and C++ file that runs before the head's pointer
 * fix-up (the head's helpers, the memory probe, the loader stub, libfdt and
 * the string routines). Hidden visibility, declarations included, makes the
 * compiler reach every global relative to the program counter instead of
 * through the global pointer table, which still holds link addresses then.
 */
#pragma GCC visibility push(hidden)

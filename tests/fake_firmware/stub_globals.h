// The loader stub's globals as a freshly loaded image holds them, for the
// fixtures that run the real stub.
#ifndef XZBOOT_TESTS_STUB_GLOBALS_H
#define XZBOOT_TESTS_STUB_GLOBALS_H

// Puts every global of the stub back at its load-time value, the
// system-table pointer (NULL) included.
void reset_stub_globals();

#endif

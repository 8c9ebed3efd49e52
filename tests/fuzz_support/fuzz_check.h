// What a fuzzer's own checks do when one fails: stop at once, so that
// libFuzzer keeps the input as a crash.
#ifndef XZBOOT_FUZZ_CHECK_H
#define XZBOOT_FUZZ_CHECK_H

#define FUZZ_CHECK(condition)                    \
	do {                                     \
		if (!(condition))                \
			__builtin_trap();        \
	} while (0)

#endif

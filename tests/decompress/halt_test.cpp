/*
 * The halt routine and the traps, seen through the host build's seam: the
 * exact texts handed to the character output, and no way back.
 */
#include "boot.h"
#include "host_support.h"

#include <gtest/gtest.h>

namespace {

TEST(halt, hands_the_three_texts_in_order_and_never_returns)
{
	console_clear();
	bool returned = false;
	auto halted = run_until_halt([&] {
		boot_halt_with_message("XZ-compressed data is corrupt");
		returned = true;
	});
	EXPECT_FALSE(returned);
	EXPECT_EQ(halted, std::string("XZ-compressed data is corrupt"));
	EXPECT_EQ(console_text(), "\n\nXZ-compressed data is corrupt\n\n -- System halted");
}

TEST(halt, traps_halt_with_their_fixed_messages)
{
	struct {
		const char *name;
		void (*trap)();
		const char *message;
	} const cases[] = {
		{"division", [] { boot_trap_divide_by_zero(); }, "Attempting division by 0!"},
		{"overflow", [] { boot_trap_overflow("strncpy"); }, "detected buffer overflow"},
		{"stack guard", [] { boot_trap_stack_guard(); }, "stack-protector: Kernel stack is corrupted\n"},
	};
	for (auto c : cases) {
		console_clear();
		bool returned = false;
		auto halted = run_until_halt([&] {
			c.trap();
			returned = true;
		});
		EXPECT_FALSE(returned) << c.name;
		EXPECT_EQ(halted, std::string(c.message)) << c.name;
		EXPECT_EQ(console_text(), "\n\n" + std::string(c.message) + "\n\n -- System halted") << c.name;
	}
}

} // namespace

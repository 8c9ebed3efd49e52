/*
 * The bump allocator over plain numbers: it never touches the memory it
 * hands out, so the heap can lie anywhere in the 32-bit space here.
 */
#include "boot.h"
#include "host_support.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t heap = 0x40100000;
constexpr uint32_t heap_size = 0x10000;

class early_alloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Zeroes boot_heap_next, after which the first request starts from boot_heap_start, so a
		// test can still move either bound before it allocates.
		clear_decompress_globals();
		boot_heap_start = heap;
		boot_heap_end = heap + heap_size;
	}

	static uint32_t alloc(int32_t size)
	{
		return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(boot_alloc(size)));
	}
};

TEST_F(early_alloc, negative_size_is_refused_and_changes_nothing)
{
	for (int32_t size : {-1, -4, INT32_MIN}) {
		EXPECT_EQ(alloc(size), 0u) << size;
		EXPECT_EQ(boot_heap_next, 0u) << size;
		EXPECT_EQ(boot_heap_live_count, 0) << size;
	}
	EXPECT_EQ(alloc(8), heap);
}

TEST_F(early_alloc, size_zero_returns_the_next_address_and_counts)
{
	EXPECT_EQ(alloc(3), heap);
	// The 3 bytes end at heap + 3, so the next block starts at the next word, heap + 4. A
	// zero-size block takes no room and the second one gets the same address, yet both count as
	// live.
	EXPECT_EQ(alloc(0), heap + 4);
	EXPECT_EQ(alloc(0), heap + 4);
	EXPECT_EQ(boot_heap_live_count, 3);
}

TEST_F(early_alloc, blocks_are_word_aligned_and_packed)
{
	struct {
		int32_t size;
		uint32_t offset;
	} const steps[] = {{1, 0}, {1, 4}, {4, 8}, {5, 12}, {2, 20}, {0, 24}, {7, 24}, {1, 32}};
	for (auto step : steps)
		EXPECT_EQ(alloc(step.size), heap + step.offset) << step.size;
	// The last block takes one byte at offset 32. The pointer stays at its unrounded end, 33;
	// alignment is left to the next request.
	EXPECT_EQ(boot_heap_next, heap + 33);
}

TEST_F(early_alloc, unaligned_heap_start_is_rounded_up)
{
	boot_heap_start = heap + 2;
	EXPECT_EQ(alloc(4), heap + 4);
}

TEST_F(early_alloc, first_requests_at_the_heap_size)
{
	// A block must end below the heap end: 0xFFFF bytes stop one short of it, while 0x10000 reach
	// it and are refused.
	struct {
		int32_t size;
		bool granted;
	} const cases[] = {{0xFFFF, true}, {0x10000, false}, {0x10001, false}, {INT32_MAX, false}};
	for (auto c : cases) {
		// A refused request leaves the pointer at or past the end, which would spoil the next
		// case.
		SetUp();
		EXPECT_EQ(alloc(c.size), c.granted ? heap : 0u) << c.size;
		EXPECT_EQ(boot_heap_live_count, c.granted ? 1 : 0) << c.size;
		/* Refused or not, the pointer has moved past the block. */
		EXPECT_EQ(boot_heap_next, heap + static_cast<uint32_t>(c.size)) << c.size;
	}
}

TEST_F(early_alloc, a_block_ending_at_the_heap_end_is_refused)
{
	ASSERT_EQ(alloc(0xFFF0), heap);
	EXPECT_EQ(alloc(0x10), 0u);
}

TEST_F(early_alloc, refusal_sticks_until_the_live_count_returns_to_zero)
{
	ASSERT_EQ(alloc(100), heap);
	ASSERT_EQ(alloc(200), heap + 100);
	// Moves the pointer to heap + 300 + 0x10000, past the end, so even 0 bytes are refused
	// afterwards. Refusals add nothing to the live count, so two releases empty the heap.
	EXPECT_EQ(alloc(0x10000), 0u);
	EXPECT_EQ(alloc(4), 0u);
	EXPECT_EQ(alloc(0), 0u);
	EXPECT_EQ(boot_heap_live_count, 2);

	boot_release(nullptr);
	EXPECT_EQ(alloc(4), 0u) << "one block still live";
	boot_release(nullptr);
	EXPECT_EQ(boot_heap_next, heap);
	EXPECT_EQ(alloc(4), heap);
}

TEST_F(early_alloc, last_release_empties_the_heap)
{
	boot_heap_start = heap + 1;
	for (int32_t size : {1208, 56, 28456})
		ASSERT_NE(alloc(size), 0u);
	for (int i = 0; i < 3; i++) {
		EXPECT_NE(boot_heap_next, boot_heap_start);
		// This address belongs to no block: release goes by the count alone.
		boot_release(reinterpret_cast<void *>(0x1234));
	}
	EXPECT_EQ(boot_heap_live_count, 0);
	EXPECT_EQ(boot_heap_next, boot_heap_start);
	EXPECT_EQ(alloc(8), heap + 4);
}

TEST_F(early_alloc, release_below_zero_resets_nothing)
{
	ASSERT_EQ(alloc(16), heap);
	boot_release(nullptr);
	ASSERT_EQ(alloc(16), heap);
	// Forced to 0, the count drops to -1 on release. Only landing on 0 exactly resets the pointer,
	// so it stays at heap + 16.
	boot_heap_live_count = 0;
	boot_release(nullptr);
	EXPECT_EQ(boot_heap_live_count, -1);
	EXPECT_EQ(boot_heap_next, heap + 16);
	boot_release(nullptr);
	EXPECT_EQ(boot_heap_live_count, -2);
	EXPECT_EQ(boot_heap_next, heap + 16);
}

TEST_F(early_alloc, no_heap_end_means_no_upper_limit)
{
	boot_heap_end = 0;
	EXPECT_EQ(alloc(0x10000000), heap);
	EXPECT_EQ(alloc(4), heap + 0x10000000);
}

/* Near the top of the address space a large request must not wrap round to
 * a block at a low address, with or without a heap end. */
TEST_F(early_alloc, block_past_the_top_of_the_address_space_is_refused_for_good)
{
	for (uint32_t end : {0u, 0xFFFFFFF0u}) {
		SetUp();
		boot_heap_start = 0xFFFF0000;
		boot_heap_end = end;
		ASSERT_EQ(alloc(16), 0xFFFF0000u) << end;
		// In 32 bits 0xFFFF0010 + 0x7FFFFFFF wraps to 0x7FFF000F, below either block start, so
		// comparing the sum with the end 0xFFFFFFF0 would not catch it.
		EXPECT_EQ(alloc(INT32_MAX), 0u) << end;
		EXPECT_EQ(alloc(4), 0u) << end;
		EXPECT_EQ(boot_heap_live_count, 1) << end;
		boot_release(nullptr);
		EXPECT_EQ(alloc(4), 0xFFFF0000u) << end;
	}
}

} // namespace

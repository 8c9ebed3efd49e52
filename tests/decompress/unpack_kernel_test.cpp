/*
 * The unpack driver over a payload placed as the image places it (the
 * stand-in kernel packed by the image builder's own compressor). The test
 * program is built once per payload: XZBOOT_TEST_PAYLOAD_BAD marks the one
 * with a flipped byte.
 */
#include "boot.h"
#include "host_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

constexpr uint32_t early_heap_size = 0x10000;

class unpack_kernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_decompress_globals();
		console_clear();
	}

	std::optional<std::string> run()
	{
		return run_until_halt([&] {
			boot_unpack_kernel(output.address(), heap.address(), heap.address() + early_heap_size);
		});
	}

	low_region heap{early_heap_size};
	low_region output{4 << 20};
};

#ifndef XZBOOT_TEST_PAYLOAD_BAD

std::vector<uint8_t> expected_kernel()
{
	std::ifstream in(XZBOOT_TEST_KERNEL, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

/* The decoded-size word behind the stream, read byte by byte. */
uint32_t decoded_size_word()
{
	const uint8_t *word = boot_payload_end - 4;
	return word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24;
}

TEST_F(unpack_kernel, decodes_the_payload_into_the_output)
{
	std::vector<uint8_t> kernel = expected_kernel();
	ASSERT_FALSE(kernel.empty());
	ASSERT_EQ(decoded_size_word(), kernel.size());

	EXPECT_EQ(run(), std::nullopt);
	EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.data()));
	EXPECT_EQ(console_text(), "Uncompressing Kelvo... done, booting the kernel.\n");
	EXPECT_EQ(boot_heap_start, heap.address());
	EXPECT_EQ(boot_heap_end, heap.address() + early_heap_size);
	EXPECT_EQ(boot_heap_live_count, 0);
	EXPECT_EQ(boot_heap_next, boot_heap_start);
}

#else

TEST_F(unpack_kernel, a_damaged_payload_halts_after_the_first_text)
{
	EXPECT_EQ(run(), std::string("XZ-compressed data is corrupt"));
	EXPECT_EQ(console_text(),
		  "Uncompressing Kelvo...\n\nXZ-compressed data is corrupt\n\n -- System halted");
	EXPECT_EQ(boot_heap_live_count, 0);
	EXPECT_EQ(boot_heap_next, boot_heap_start);
}

#endif

} // namespace

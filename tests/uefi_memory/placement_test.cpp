// Kernel placement: the 2 MiB-aligned base, the window kept, the pages
// given back around it, and the messages.
#include <cstdio>

#include "stub_test.h"

using fake::Region;
using fake::Service;

namespace {

constexpr uint64_t B = 0x40000000; // any multiple of 2 MiB
// 32 MiB in 4 KiB pages, the same amount as the reserve size checked below.
constexpr uint32_t window_pages = 8192;

// The head lies before the kept window and the tail after it. Head, window and tail add up to the
// 34 MiB block, 8704 pages: in the first row 3 + 8192 + 509.
struct Row {
	// The window starts 0x3000 above the base and may not start before the block. A block at B +
	// 0x3000 can therefore still use base B, while one at B + 0x4000 has to move up to B + 2 MiB.
	uint64_t block, kernel_base;
	// True in the rows where the base had to move up past the start of the block.
	bool says_free_memory;
	uint64_t head_start, head_pages; // head_pages 0: nothing freed
	uint64_t tail_start, tail_pages;
};

// One row per line of the placement table: the block is where the first
// fit lands, since the only free memory starts there.
const Row rows[] = {
	{B, B, false, B, 3, B + 32 * MiB + 0x3000, 509},
	{B + 0x1000, B, false, B + 0x1000, 2, B + 32 * MiB + 0x3000, 510},
	{B + 0x3000, B, false, 0, 0, B + 32 * MiB + 0x3000, 512},
	{B + 0x4000, B + 2 * MiB, true, B + 0x4000, 511, B + 34 * MiB + 0x3000, 1},
	{B + 2 * MiB - 0x1000, B + 2 * MiB, true, B + 2 * MiB - 0x1000, 4, B + 34 * MiB + 0x3000, 508},
};

class PlaceKernel : public StubTest, public testing::WithParamInterface<Row> {};

std::string hex(uint64_t value)
{
	// Room enough for the longest value: the prefix, 16 digits and the terminator take 19 bytes.
	char text[24];
	std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
	return text;
}

TEST_P(PlaceKernel, KeepsTheWindowAndGivesBackTheRest)
{
	const Row &row = GetParam();
	// High enough for the debug line, which the default level leaves out.
	stub_verbosity = 10;
	fw.set_memory_map({{EfiConventionalMemory, row.block, 0x3000}});

	// Starting at 1 shows that the zero image size is really written.
	uint32_t image = 1, image_size = 1, reserve = 1, reserve_size = 1;
	ASSERT_EQ(stub_place_kernel(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
	const uint64_t reserve_addr = row.kernel_base + 0x3000;
	// The image goes 0x5000 above the start of the window.
	EXPECT_EQ(image, row.kernel_base + 0x8000);
	EXPECT_EQ(image_size, 0u);
	EXPECT_EQ(reserve, reserve_addr);
	EXPECT_EQ(reserve_size, 0x2000000u);
	// The window lies inside the block.
	EXPECT_LE(row.block, reserve_addr);
	// The other end: 32 MiB from the window's start must not run past the 34 MiB block.
	EXPECT_LE(reserve_addr + 32 * MiB, row.block + 34 * MiB);

	std::vector<std::vector<uint64_t>> freed, expected;
	for (const auto &call : fw.calls_of(Service::FreePages))
		freed.push_back(call.args);
	// An empty head must not lead to a FreePages call, so nothing is expected for it.
	if (row.head_pages)
		expected.push_back({row.head_start, row.head_pages});
	expected.push_back({row.tail_start, row.tail_pages});
	// Compares order as well: the head is given back before the tail.
	EXPECT_EQ(freed, expected);
	ASSERT_EQ(fw.outstanding_pages(), (std::vector<fake::PageRange>{{reserve_addr, window_pages, EfiLoaderData}}));
	EXPECT_TRUE(fw.take_pages(reserve_addr, window_pages));

	const std::string free_memory =
		"Free memory starts at " + hex(row.block) + ", setting kernel_base to " + hex(row.kernel_base);
	// Checks both ways, so the message must also be absent when the base did not move up.
	EXPECT_EQ(console_has(free_memory), row.says_free_memory) << fw.console_utf8();
	EXPECT_TRUE(console_has("DEBUG: image addr == " + hex(image) + ", reserve_addr == " + hex(reserve_addr)))
		<< fw.console_utf8();
}

INSTANTIATE_TEST_SUITE_P(EveryRow, PlaceKernel, testing::ValuesIn(rows));

class PlaceKernelFailure : public StubTest {};

TEST_F(PlaceKernelFailure, NoBlockOf34MiBWritesNothing)
{
	// The free region is one page short of 34 MiB; the second is large enough but is not free
	// memory.
	fw.set_memory_map({{EfiConventionalMemory, B, 0x21FF}, {EfiLoaderData, B + 64 * MiB, 0x10000}});
	// Four different values, so that any write to an output shows.
	uint32_t image = 1, image_size = 2, reserve = 3, reserve_size = 4;
	EXPECT_EQ(stub_place_kernel(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
	EXPECT_EQ(image, 1u);
	EXPECT_EQ(image_size, 2u);
	EXPECT_EQ(reserve, 3u);
	EXPECT_EQ(reserve_size, 4u);
	EXPECT_TRUE(console_has("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel."));
}

TEST_F(PlaceKernelFailure, MapFetchFailureIsPassedUp)
{
	// The first pool request is the buffer for the memory map, so placement fails before it looks
	// for a block.
	fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	uint32_t image, image_size, reserve, reserve_size;
	EXPECT_EQ(stub_place_kernel(&image, &image_size, &reserve, &reserve_size), EFI_OUT_OF_RESOURCES);
	EXPECT_TRUE(console_has("ERROR: Unable to allocate memory for uncompressed kernel."));
}

TEST_F(PlaceKernelFailure, RefusedGiveBackStillPlaces)
{
	// This start leaves both a head of 511 pages and a tail of one, so two frees are tried.
	fw.set_memory_map({{EfiConventionalMemory, B + 0x4000, 0x3000}});
	fw.fail_from(Service::FreePages, 1, EFI_DEVICE_ERROR);
	uint32_t image, image_size, reserve, reserve_size;
	ASSERT_EQ(stub_place_kernel(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
	EXPECT_EQ(image, B + 2 * MiB + 0x8000);
	// The tail is still tried after the head was refused.
	EXPECT_EQ(fw.count(Service::FreePages), 2u);
	// The whole 34 MiB block stays with the stub.
	EXPECT_TRUE(fw.take_pages(B + 0x4000, 0x2200));
}

TEST_F(PlaceKernelFailure, DebugLineOnlyAtDebugLevel)
{
	fw.set_memory_map({{EfiConventionalMemory, B, 0x3000}});
	uint32_t image, image_size, reserve, reserve_size;
	ASSERT_EQ(stub_place_kernel(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
	// The block starts at the base here, so there is no free-memory message either, and the debug
	// line needs a higher level.
	EXPECT_EQ(fw.console_utf8(), "");
	EXPECT_TRUE(fw.take_pages(reserve, window_pages));
}

} // namespace

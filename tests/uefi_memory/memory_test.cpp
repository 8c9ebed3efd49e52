// Memory-map fetch, pages below a limit, giving pages back, first fit and
// the image move, against the fake firmware.
#include <cstring>

#include "stub_test.h"

using fake::Region;
using fake::Service;

namespace {

// A map of n free regions of one page each, 64 KiB apart.
std::vector<Region> map_of(unsigned n)
{
	std::vector<Region> map;
	// Region 24, for example, starts at 0x20180000. The ull suffix keeps the address arithmetic in
	// 64 bits.
	for (unsigned i = 0; i < n; i++)
		map.push_back({EfiConventionalMemory, 0x20000000 + i * 0x10000ull, 1});
	return map;
}

// Outputs of one fetch. The numbers start at 0xDEAD so that a field the fetch never wrote stands
// out.
struct Fetched {
	EFI_MEMORY_DESCRIPTOR *map = nullptr;
	uint32_t map_size = 0xDEAD, descriptor_size = 0xDEAD, descriptor_version = 0xDEAD, key = 0xDEAD,
		 pool_size = 0xDEAD;
	// The request holds pointers into this object, so the object must stay in place and outlive
	// it.
	memory_map_request request() { return {&map, &map_size, &descriptor_size, &descriptor_version, &key, &pool_size}; }
};

// Sizes in call order; the second argument of AllocatePool is the byte count.
std::vector<uint64_t> pool_sizes_asked(const fake::FakeFirmware &fw)
{
	std::vector<uint64_t> sizes;
	for (const auto &call : fw.calls_of(Service::AllocatePool))
		sizes.push_back(call.args[1]);
	return sizes;
}

class FetchMemoryMap : public StubTest {};

// One map shape and the buffer sizes it should lead to; the last size is the buffer the caller
// receives.
struct GrowthCase {
	unsigned descriptors;
	uint32_t descriptor_size;
	std::vector<uint64_t> pool_sizes; // every AllocatePool, in order
};

// The first buffer is 1280 bytes. If fewer than eight descriptors are left over, it is dropped for
// one of the used size plus eight descriptors. With 25 descriptors of 40 bytes, 1000 are used and
// 280 left, room for 7, so the next request is 1000 + 320 = 1320.
TEST_F(FetchMemoryMap, GrowsUntilEightDescriptorsAreSpare)
{
	const GrowthCase cases[] = {
		{24, 40, {1280}},	  // exactly 8 to spare in the first buffer
		{25, 40, {1280, 1320}},	  // 7 to spare: 1000 + 8 * 40
		{40, 40, {1280, 1920}},	  // too small: the firmware's 1600 + 320
		{20, 48, {1280, 1344}},	  // 960 used, 6 of 48 spare: 960 + 384
		{30, 48, {1280, 1824}},	  // too small: 1440 + 384
		{1, 4096, {1280, 36864}}, // a descriptor far larger than the guess
	};
	for (const GrowthCase &c : cases) {
		SCOPED_TRACE(testing::Message() << c.descriptors << " descriptors of " << c.descriptor_size);
		fw.set_memory_map(map_of(c.descriptors), c.descriptor_size, 7);
		// Drops the calls of the previous round, its closing FreePool included, so that the lists
		// below cover this fetch alone.
		fw.clear_calls();
		Fetched f;
		auto request = f.request();
		ASSERT_EQ(stub_fetch_memory_map(&request), EFI_SUCCESS);
		EXPECT_EQ(pool_sizes_asked(fw), c.pool_sizes);
		// Each buffer but the last must have been freed on the way.
		EXPECT_EQ(fw.calls_of(Service::FreePool).size(), c.pool_sizes.size() - 1);
		// The map size is what the firmware filled, while the pool size is what was allocated;
		// after a growth they differ by eight descriptors.
		EXPECT_EQ(f.map_size, c.descriptors * c.descriptor_size);
		EXPECT_EQ(f.pool_size, c.pool_sizes.back());
		EXPECT_EQ(f.descriptor_size, c.descriptor_size);
		EXPECT_EQ(f.descriptor_version, 7u);
		// The key has to belong to the current map, because ExitBootServices refuses a stale one.
		EXPECT_EQ(f.key, fw.map_key());
		// The buffer holds the firmware's map and belongs to the caller.
		auto *last = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(f.map) +
								       (c.descriptors - 1) * c.descriptor_size);
		// Stepping by the firmware's descriptor size, not by the size of the C struct, reaches the
		// last entry. Its start address shows that the map arrived whole.
		EXPECT_EQ(last->PhysicalStart, 0x20000000 + (c.descriptors - 1) * 0x10000ull);
		ASSERT_EQ(fw.outstanding_pool().size(), 1u);
		EXPECT_EQ(fw.outstanding_pool()[0].first, reinterpret_cast<uintptr_t>(f.map));
		// The caller frees the buffer. Without this the next round would find two pool blocks
		// outstanding.
		stub_boot_services()->FreePool(f.map);
	}
}

TEST_F(FetchMemoryMap, OptionalOutputsMayBeNull)
{
	EFI_MEMORY_DESCRIPTOR *map;
	uint32_t map_size, descriptor_size, pool_size;
	// The two null members are the descriptor version and the key.
	const memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &pool_size};
	ASSERT_EQ(stub_fetch_memory_map(&request), EFI_SUCCESS);
	// The fixture's starting map comes to 40 bytes, which is one descriptor.
	EXPECT_EQ(map_size, 40u);
	stub_boot_services()->FreePool(map);
}

TEST_F(FetchMemoryMap, FailuresFreeTheBufferAndPassTheStatusUp)
{
	// The nth call counts from 1. The last column tells how far the fetch got: a refused first
	// allocation means the firmware was never asked for a map.
	struct {
		Service service;
		unsigned nth;
		EFI_STATUS status;
		unsigned get_memory_map_calls;
	} cases[] = {
		{Service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, 1}, // no second attempt
		{Service::GetMemoryMap, 2, EFI_DEVICE_ERROR, 2},
		{Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 0},
		{Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, 1}, // the grown buffer
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << fake::service_name(c.service) << " call " << c.nth);
		// With 25 regions the first buffer has only 7 descriptors to spare. A map that fitted at
		// once would never reach the second calls that two of the cases make fail.
		fw.set_memory_map(map_of(25)); // needs a second round
		fw.clear_calls();
		// Taken as a difference, so the check holds whether or not clearing the calls resets the
		// counter.
		unsigned before = fw.count(Service::GetMemoryMap);
		fw.fail(c.service, c.nth, c.status);
		Fetched f;
		auto request = f.request();
		EXPECT_EQ(stub_fetch_memory_map(&request), c.status);
		EXPECT_EQ(fw.count(Service::GetMemoryMap) - before, c.get_memory_map_calls);
		// Holds for a failure in the second round as well, where the first buffer has already been
		// in use.
		EXPECT_TRUE(fw.outstanding_pool().empty());
		EXPECT_EQ(f.key, 0xDEADu) << "no key on failure";
	}
}

TEST_F(FetchMemoryMap, ZeroDescriptorSizeOnSuccessIsRefused)
{
	// A walk through a map in steps of zero bytes would never advance, so success with such a size
	// has to become an error.
	fw.set_memory_map({}, 0);
	Fetched f;
	auto request = f.request();
	EXPECT_EQ(stub_fetch_memory_map(&request), EFI_UNSUPPORTED);
	EXPECT_TRUE(fw.outstanding_pool().empty());
}

class PagesBelow : public StubTest {};

TEST_F(PagesBelow, AsksForWholePagesEndingAtOrBelowTheMaximum)
{
	// The limit is the last byte of the last whole page at or below the maximum: add one, round
	// down to 4096, subtract one. For 0x9FFFFFFE that gives 0x9FFFFFFF, 0x9FFFF000, then
	// 0x9FFFEFFF. For 0xFFFFFFFF the added one must not wrap in 32 bits.
	struct {
		uint32_t size, maximum;
		uint64_t pages, limit;
	} cases[] = {
		{1, 0xA0000000, 1, 0x9FFFFFFF},
		{4096, 0x9FFFFFFF, 1, 0x9FFFFFFF},
		{4097, 0x9FFFFFFE, 2, 0x9FFFEFFF},
		{0x100000, 0xFFFFFFFF, 256, 0xFFFFFFFF},
		{8192, 0x30000FFF, 2, 0x30000FFF},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " maximum " << std::hex << c.maximum);
		fw.clear_calls();
		uint32_t address = 0;
		ASSERT_EQ(stub_alloc_pages_below(c.size, &address, c.maximum), EFI_SUCCESS);
		auto calls = fw.calls_of(Service::AllocatePages);
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
		EXPECT_EQ(calls[0].args[1], EfiLoaderData);
		EXPECT_EQ(calls[0].args[2], c.pages);
		// The address parameter goes both ways; this is its value on entry. With
		// AllocateMaxAddress it is the highest address that the allocation may touch.
		EXPECT_EQ(calls[0].args[4], c.limit);
		// The limit is inclusive, so the last byte is compared, not the end.
		EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.limit);
		ASSERT_EQ(fw.outstanding_pages().size(), 1u);
		EXPECT_EQ(fw.outstanding_pages()[0], (fake::PageRange{address, c.pages, EfiLoaderData}));
		// Takes the same byte size as the allocation and has to round it to the same page count,
		// or pages would stay behind.
		stub_free_pages(c.size, address);
		EXPECT_TRUE(fw.outstanding_pages().empty());
	}
}

TEST_F(PagesBelow, FailureLeavesTheAddressAlone)
{
	// One variable serves all three failures, so the last check covers each of them.
	uint32_t address = 0x1234;
	// Below the first page there is no page at all, and a size near 4 GiB
	// must not wrap to nothing.
	EXPECT_EQ(stub_alloc_pages_below(1, &address, 0xFFE), EFI_NOT_FOUND);
	// 0xFFE plus one rounds down to 0, which leaves no page to ask for, so the firmware isn't
	// called.
	EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
	EXPECT_EQ(stub_alloc_pages_below(0xFFFFFFFF, &address, 0xFFFFFFFF), EFI_NOT_FOUND);
	// 4 GiB is 0x100000 pages. In 32 bits, 0xFFFFFFFF + 4095 would wrap to 0xFFE and give 0 pages.
	EXPECT_EQ(fw.calls_of(Service::AllocatePages).back().args[2], 0x100000u);
	// The 1 counts from here: AllocatePages has been called before, and it is the next call that
	// fails.
	fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_alloc_pages_below(4096, &address, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(address, 0x1234u);
}

TEST_F(PagesBelow, FreeRoundsUpToWholePagesAndIgnoresZero)
{
	struct {
		uint32_t size;
		uint64_t pages;
	} cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {12289, 4}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		EFI_PHYSICAL_ADDRESS at = 0x30000000;
		// Allocates the exact range first, so that the fake has these pages to take back.
		ASSERT_EQ(stub_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, c.pages, &at),
			  EFI_SUCCESS);
		fw.clear_calls();
		// A zero size must cause no firmware call at all; the real free follows only after that is
		// checked.
		stub_free_pages(0, 0x30000000);
		EXPECT_TRUE(fw.calls().empty());
		stub_free_pages(c.size, 0x30000000);
		auto calls = fw.calls_of(Service::FreePages);
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{0x30000000, c.pages}));
	}
}

class FirstFit : public StubTest {};

// One search: the map, the request, and the outcome. The address counts only in rows that succeed.
struct FitCase {
	const char *what;
	std::vector<Region> map;
	uint32_t size, alignment, minimum;
	EFI_STATUS status;
	uint32_t address;
};

// In each free region the candidate is the higher of region start and minimum, rounded up to the
// alignment. It is taken if the whole pages fit before the region's end and below 4 GiB; otherwise
// the next region in map order gets its turn.
TEST_F(FirstFit, TakesTheFirstFittingPlaceInMapOrder)
{
	// 34 MiB, or 0x2200 pages, so a region of 0x21FF pages is one page too small.
	const uint32_t big = 0x2200000;
	// Minimum 0x21000123 with alignment 0x10000 gives 0x21010000. For the exact fit, 0x3000 pages
	// from 0x20000000 end at 0x23000000, just where 0x21000000 plus 0x2000000 ends; a minimum one
	// page higher no longer fits. In the last row 0xFFF80000 plus 0x100000 ends at 0x100080000,
	// past 4 GiB.
	const FitCase cases[] = {
		{"first region too small",
		 {{EfiConventionalMemory, 0x20000000, 0x2000}, {EfiConventionalMemory, 0x80000000, 0x10000}},
		 big, 4096, 0, EFI_SUCCESS, 0x80000000},
		{"map order, not address order",
		 {{EfiConventionalMemory, 0x40000000, 0x4000}, {EfiConventionalMemory, 0x20000000, 0x4000}},
		 big, 4096, 0, EFI_SUCCESS, 0x40000000},
		{"only free memory counts",
		 {{EfiBootServicesData, 0x20000000, 0x4000}, {EfiRuntimeServicesCode, 0x30000000, 0x4000},
		  {EfiConventionalMemory, 0x40000000, 0x4000}},
		 big, 4096, 0, EFI_SUCCESS, 0x40000000},
		{"minimum inside the region, then aligned",
		 {{EfiConventionalMemory, 0x20000000, 0x4000}}, 0x1000000, 0x10000, 0x21000123, EFI_SUCCESS,
		 0x21010000},
		{"room ends exactly at the region's end",
		 {{EfiConventionalMemory, 0x20000000, 0x3000}, {EfiConventionalMemory, 0x30000000, 0x3000}},
		 0x2000000, 4096, 0x21000000, EFI_SUCCESS, 0x21000000},
		{"too little room after the minimum: next region",
		 {{EfiConventionalMemory, 0x20000000, 0x3000}, {EfiConventionalMemory, 0x30000000, 0x3000}},
		 0x2000000, 4096, 0x21001000, EFI_SUCCESS, 0x30000000},
		{"alignment 0 acts as 4096",
		 {{EfiConventionalMemory, 0x20001000, 16}}, 4096, 0, 0, EFI_SUCCESS, 0x20001000},
		{"alignment moves the start",
		 {{EfiConventionalMemory, 0x20001000, 16}}, 4096, 0x10000, 0, EFI_SUCCESS, 0x20010000},
		{"size rounds up to whole pages",
		 {{EfiConventionalMemory, 0x20000000, 1}, {EfiConventionalMemory, 0x30000000, 2}}, 4097, 4096, 0,
		 EFI_SUCCESS, 0x30000000},
		{"no free memory", {{EfiLoaderCode, 0x20000000, 0x10000}}, 4096, 4096, 0, EFI_NOT_FOUND, 0},
		{"nothing fits", {{EfiConventionalMemory, 0x20000000, 0x21FF}}, big, 4096, 0, EFI_NOT_FOUND, 0},
		{"a block that would reach past 4 GiB is no use to a 32-bit stub",
		 {{EfiConventionalMemory, 0xFFF80000, 0x10000}, {EfiConventionalMemory, 0x100000000, 0x10000},
		  {EfiConventionalMemory, 0x20000000, 0x100}},
		 0x100000, 4096, 0, EFI_SUCCESS, 0x20000000},
	};
	for (const FitCase &c : cases) {
		SCOPED_TRACE(c.what);
		fw.set_memory_map(c.map);
		// A marker that a failed search must leave in place.
		uint32_t address = 0xDEAD0000;
		ASSERT_EQ(stub_alloc_first_fit_above(c.size, c.alignment, &address, c.minimum), c.status);
		EXPECT_TRUE(fw.outstanding_pool().empty()) << "the map buffer is freed";
		if (c.status != EFI_SUCCESS) {
			EXPECT_EQ(address, 0xDEAD0000u);
			EXPECT_TRUE(fw.outstanding_pages().empty());
			continue;
		}
		EXPECT_EQ(address, c.address);
		// Widened to 64 bits before the rounding, so that the sum can't wrap.
		const uint64_t pages = (uint64_t(c.size) + 4095) / 4096;
		ASSERT_EQ(fw.outstanding_pages().size(), 1u);
		EXPECT_EQ(fw.outstanding_pages()[0], (fake::PageRange{c.address, pages, EfiLoaderData}));
		// Takes the block off the outstanding list; the next row expects to find exactly one
		// there, or none.
		EXPECT_TRUE(fw.take_pages(c.address, pages));
	}
}

TEST_F(FirstFit, RefusedPlaceMovesOnToTheNextRegion)
{
	fw.set_memory_map({{EfiConventionalMemory, 0x20000000, 0x100}, {EfiConventionalMemory, 0x30000000, 0x100}});
	// Refuses the first place although the map shows it as free, so the search has to go on from a
	// firmware error.
	fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
	uint32_t address;
	ASSERT_EQ(stub_alloc_first_fit_above(0x10000, 4096, &address, 0), EFI_SUCCESS);
	EXPECT_EQ(address, 0x30000000u);
	auto calls = fw.calls_of(Service::AllocatePages);
	// A refused region isn't tried again at a higher address.
	ASSERT_EQ(calls.size(), 2u) << "one place per region";
	// With AllocateAddress the entry value is the exact place wanted.
	EXPECT_EQ(calls[0].args[4], 0x20000000u);
	EXPECT_EQ(calls[0].args[0], AllocateAddress);
	EXPECT_EQ(calls[0].args[2], 16u);
	EXPECT_TRUE(fw.take_pages(address, 16));

	// Every place refused: not found, whatever the firmware said.
	fw.fail_from(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_alloc_first_fit_above(0x10000, 4096, &address, 0), EFI_NOT_FOUND);
}

TEST_F(FirstFit, FetchFailureIsPassedUp)
{
	// The search starts with a map fetch, so this fails it before any region is looked at.
	fw.fail(Service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
	uint32_t address = 7;
	EXPECT_EQ(stub_alloc_first_fit_above(4096, 4096, &address, 0), EFI_DEVICE_ERROR);
	EXPECT_EQ(address, 7u);
	EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
}

class MoveImage : public StubTest {
protected:
	// An image in firmware-owned memory, so only the move allocates.
	uint32_t make_image(uint32_t size)
	{
		// Takes memory from the fake directly, which keeps the call log empty for the test that
		// expects no calls.
		auto *image = static_cast<uint8_t *>(fw.firmware_alloc(size));
		// Neighbouring bytes differ, and the pattern repeats only after 256 bytes, so a copy
		// shifted by a few bytes would show.
		for (uint32_t i = 0; i < size; i++)
			image[i] = static_cast<uint8_t>(i * 7 + 1);
		return stub_address(image);
	}
	static bool same_bytes(uint32_t a, uint32_t b, uint32_t size)
	{
		return std::memcmp(stub_pointer(a), stub_pointer(b), size) == 0;
	}
};

TEST_F(MoveImage, BadArgumentsAllocateNothing)
{
	uint32_t image = make_image(16);
	// In order: no address, an empty image, an image one byte larger than its allocation, and an
	// allocation of zero.
	struct {
		uint32_t *address;
		uint32_t size, allocation;
	} cases[] = {{nullptr, 16, 4096}, {&image, 0, 4096}, {&image, 4097, 4096}, {&image, 16, 0}};
	for (const auto &c : cases) {
		EXPECT_EQ(stub_move_image(c.address, c.size, c.allocation, 0x30000000, 4096, 0), EFI_INVALID_PARAMETER);
	}
	// The arguments must be refused before any firmware call, and without a message.
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(MoveImage, CopiesToThePreferredAddress)
{
	// The move overwrites the address it is given, so the old one is kept for comparing the bytes.
	const uint32_t old = make_image(5000);
	uint32_t image = old;
	// The allocation of 12287 bytes rounds up to 3 pages, while only the 5000 image bytes are
	// compared.
	ASSERT_EQ(stub_move_image(&image, 5000, 3 * 4096 - 1, 0x30000000, 4096, 0), EFI_SUCCESS);
	EXPECT_EQ(image, 0x30000000u);
	EXPECT_TRUE(same_bytes(image, old, 5000));
	EXPECT_TRUE(fw.take_pages(0x30000000, 3));
}

TEST_F(MoveImage, FallsBackToFirstFitAboveTheMinimum)
{
	const uint32_t old = make_image(4096);
	uint32_t image = old;
	// The preferred address is not free memory.
	ASSERT_EQ(stub_move_image(&image, 4096, 0x100000, 0x18000000, 0x200000, 0x30000001), EFI_SUCCESS);
	// The minimum 0x30000001 rounded up to the 2 MiB alignment.
	EXPECT_EQ(image, 0x30200000u);
	EXPECT_TRUE(same_bytes(image, old, 4096));
	// The allocation of 0x100000 bytes is 256 pages, though the image fills just one.
	EXPECT_TRUE(fw.take_pages(0x30200000, 256));
}

TEST_F(MoveImage, NoRoomAnywhereIsReported)
{
	// Only 4 pages are free and the move needs 16, so both the preferred address and the search
	// fail.
	fw.set_memory_map({{EfiConventionalMemory, 0x30000000, 4}});
	const uint32_t old = make_image(64);
	uint32_t image = old;
	EXPECT_EQ(stub_move_image(&image, 64, 0x10000, 0x30000000, 4096, 0), EFI_NOT_FOUND);
	// On failure the caller still holds the address of the old image.
	EXPECT_EQ(image, old);
	EXPECT_TRUE(console_has("ERROR: Failed to allocate usable memory for kernel."));
}

} // namespace

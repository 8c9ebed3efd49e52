// The page and alignment arithmetic and the memory-map walk that the stub's
// page services, runtime map and device tree share.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi/memory_map.h"

namespace {

TEST(MemoryMapArithmetic, AlignUpAtEachSideOfABoundary)
{
	struct {
		uint64_t value, alignment, expect;
	} const cases[] = {
		{0, 0x1000, 0}, // 0 stays 0, through the wrap
		{1, 0x1000, 0x1000},
		{0xFFF, 0x1000, 0x1000},
		{0x1000, 0x1000, 0x1000},
		{0x1001, 0x1000, 0x2000},
		{0x1FFFFF, 0x200000, 0x200000},
		{0x200001, 0x200000, 0x400000},
		{0xFFFFF001, 0x1000, 0x100000000}, // past 4 GiB, not back to 0
		{0xFFFFFFFF, 0x10000, 0x100000000},
		{0x100000000, 0x10000, 0x100000000},
		{0x12345, 1, 0x12345},
	};
	for (const auto &c : cases)
		EXPECT_EQ(stub_align_up(c.value, c.alignment), c.expect) << std::hex << c.value << " to " << c.alignment;
}

TEST(MemoryMapArithmetic, PageRoundingAndPageCounts)
{
	struct {
		uint32_t size;
		uint64_t rounded;
		uint32_t pages;
	} const cases[] = {
		{0, 0, 0},
		{1, 0x1000, 1},
		{0xFFF, 0x1000, 1},
		{0x1000, 0x1000, 1},
		{0x1001, 0x2000, 2},
		{0xFFFFF000, 0xFFFFF000, 0xFFFFF},
		{0xFFFFF001, 0x100000000, 0x100000}, // about 4 GiB, not none
		{0xFFFFFFFF, 0x100000000, 0x100000},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(stub_page_align_up(c.size), c.rounded) << std::hex << c.size;
		EXPECT_EQ(stub_pages_for(c.size), c.pages) << std::hex << c.size;
	}
}

// A map of descriptors of the given size whose Type fields count 1, 2, ...
// and whose bytes past the structure are 0xEE, so that a walk that steps by
// the structure instead lands on garbage.
std::vector<uint8_t> numbered_map(uint32_t count, uint32_t descriptor_size, uint32_t tail)
{
	std::vector<uint8_t> bytes(count * descriptor_size + tail, 0xEE);
	for (uint32_t i = 0; i < count; i++) {
		EFI_MEMORY_DESCRIPTOR d = {};
		d.Type = i + 1;
		std::memcpy(bytes.data() + i * descriptor_size, &d, sizeof(d));
	}
	return bytes;
}

TEST(MemoryMapWalk, WholeDescriptorsOnlyInOrder)
{
	constexpr uint32_t plain = sizeof(EFI_MEMORY_DESCRIPTOR);
	struct {
		const char *name;
		uint32_t count, laid_out_size, tail; // the map as laid out
		uint32_t map_size, descriptor_size;  // the map as the walk is told
		uint32_t expect;		     // descriptors walked: Types 1 to expect
	} const cases[] = {
		{"empty map", 0, plain, 0, 0, plain, 0},
		{"one byte short of one", 1, plain, 0, plain - 1, plain, 0},
		{"exactly one", 1, plain, 0, plain, plain, 1},
		{"three", 3, plain, 0, 3 * plain, plain, 3},
		{"a tail one byte short", 3, plain, plain - 1, 4 * plain - 1, plain, 3},
		{"larger descriptors", 3, 48, 0, 3 * 48, 48, 3},
		{"larger, a tail one byte short", 3, 48, 47, 4 * 48 - 1, 48, 3},
		{"no descriptor size", 3, plain, 0, 3 * plain, 0, 0},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> bytes = numbered_map(c.count, c.laid_out_size, c.tail);
		auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data());
		std::vector<uint32_t> types;
		for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(map, c.map_size, c.descriptor_size)) {
			types.push_back(d->Type);
			if (types.size() > c.count)
				break; // a walk past the map, or one that never ends
		}
		std::vector<uint32_t> expect;
		for (uint32_t i = 1; i <= c.expect; i++)
			expect.push_back(i);
		EXPECT_EQ(types, expect) << c.name;
	}
}

// The walk hands out the map's own descriptors: a write through it lands in
// the map.
TEST(MemoryMapWalk, DescriptorsAreTheMapsOwn)
{
	std::vector<uint8_t> bytes = numbered_map(2, 48, 0);
	auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data());
	for (EFI_MEMORY_DESCRIPTOR *d : stub_descriptors(map, 96, 48))
		d->VirtualStart = d->Type * 0x1000;
	EXPECT_EQ(stub_descriptor_at(map, 0)->VirtualStart, 0x1000u);
	EXPECT_EQ(stub_descriptor_at(map, 48)->VirtualStart, 0x2000u);
	EXPECT_EQ(bytes[40], 0xEE) << "the bytes past the structure stay";
}

} // namespace

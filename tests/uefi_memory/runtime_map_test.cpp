// Virtual addresses for runtime regions, and handing them to the firmware.
#include <cstring>

#include "stub_test.h"

using fake::Service;

namespace {

constexpr uint64_t runtime = EFI_MEMORY_RUNTIME;

struct Row {
	uint32_t type;
	uint64_t start, pages, attribute;
};

// A memory map as the firmware would hand it over, with bytes past the 40
// known ones that differ per descriptor, so that whole copies show.
class Map {
public:
	// The descriptor size must be at least 40, since the constructor copies a whole descriptor
	// structure into each slot.
	Map(std::vector<Row> rows, uint32_t descriptor_size = 40)
		: size_(descriptor_size), bytes_(rows.size() * descriptor_size)
	{
		for (size_t i = 0; i < rows.size(); i++) {
			uint8_t *d = bytes_.data() + i * size_;
			// Fills the slot first, then the known fields go on top. With a size of 48, bytes 40
			// to 47 of descriptor 1 keep the value 0xC1.
			std::memset(d, 0xC0 + static_cast<int>(i), size_);
			EFI_MEMORY_DESCRIPTOR m{};
			m.Type = rows[i].type;
			m.PhysicalStart = rows[i].start;
			m.VirtualStart = 0x5A5A0000 + i; // what the firmware left there
			m.NumberOfPages = rows[i].pages;
			m.Attribute = rows[i].attribute;
			std::memcpy(d, &m, sizeof(m));
		}
	}
	EFI_MEMORY_DESCRIPTOR *data() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes_.data()); }
	// Steps by the map's own descriptor size; indexing the typed pointer from data() would miss
	// the entries of a map with larger descriptors.
	EFI_MEMORY_DESCRIPTOR &operator[](size_t i)
	{
		return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes_.data() + i * size_);
	}
	const uint8_t *bytes(size_t i) const { return bytes_.data() + i * size_; }
	uint32_t map_size() const { return static_cast<uint32_t>(bytes_.size()); }
	uint32_t descriptor_size() const { return size_; }
	size_t count() const { return bytes_.size() / size_; }

private:
	uint32_t size_;
	std::vector<uint8_t> bytes_;
};

class RuntimeMap : public StubTest {
protected:
	// Builds into a buffer as large as the map, the way the tree build
	// sizes it, and returns the count.
	uint32_t build(Map &map)
	{
		// A fresh buffer for each build, with one guard byte at the end. The 0xEE filling shows
		// which bytes the build left alone.
		out_ = std::vector<uint8_t>(map.map_size() + 1, 0xEE);
		uint32_t count = 0xDEAD;
		stub_build_runtime_map(map.data(), map.map_size(), map.descriptor_size(),
				       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out_.data()), &count);
		EXPECT_EQ(out_.back(), 0xEE) << "the runtime map stays inside its buffer";
		return count;
	}
	// Reads the buffer of the latest build. For maps of larger descriptors the size has to be
	// passed, or the wrong bytes are read.
	const EFI_MEMORY_DESCRIPTOR &out(size_t i, uint32_t descriptor_size = 40)
	{
		return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(out_.data() + i * descriptor_size);
	}
	void leave_boot_services()
	{
		// UEFI allows SetVirtualAddressMap only after boot services have ended, so tests call this
		// between build and apply. The key must be that of the current map.
		ASSERT_EQ(stub_boot_services()->ExitBootServices(nullptr, fw.map_key()), EFI_SUCCESS);
	}
	void apply(Map &map, uint32_t count)
	{
		// Hands over both the runtime copy, which goes to the firmware, and the full map, whose
		// virtual starts are cleared if the firmware refuses. The 1 is the descriptor version.
		stub_apply_virtual_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out_.data()), count,
				       map.descriptor_size(), 1, map.data(), map.map_size());
	}

	// Filled by build and used by out and apply, so build has to come first.
	std::vector<uint8_t> out_;
};

TEST_F(RuntimeMap, WorkedExample)
{
	Map map({{EfiRuntimeServicesCode, 0x40000000, 512, runtime},
		 {EfiConventionalMemory, 0x48000000, 100, 0},
		 {EfiRuntimeServicesData, 0x40201000, 3, runtime},
		 {EfiRuntimeServicesData, 0x40400000, 256, runtime},
		 {EfiLoaderData, 0x49000000, 1, 0},
		 {EfiRuntimeServicesCode, 0x40600000, 1024, runtime}});
	ASSERT_EQ(build(map), 4u);
	// Addresses start at 512 MiB. The first region takes 2 MiB. The second keeps its offset of
	// 0x1000 within a 64 KiB frame. The third is only 1 MiB long, so it goes to the next 64 KiB
	// boundary. The fourth is 2 MiB aligned and 4 MiB long, so it moves up to the next 2 MiB
	// boundary, 516 MiB.
	const uint64_t expected[] = {512 * MiB, 514 * MiB + 0x1000, 514 * MiB + 0x10000, 516 * MiB};
	// Positions in the full map; the runtime copy holds the same regions without gaps.
	const size_t runtime_rows[] = {0, 2, 3, 5};
	for (size_t i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		// The chosen address is written to the original descriptor and to the copy alike.
		EXPECT_EQ(map[runtime_rows[i]].VirtualStart, expected[i]);
		EXPECT_EQ(out(i).VirtualStart, expected[i]);
		EXPECT_EQ(out(i).PhysicalStart, map[runtime_rows[i]].PhysicalStart);
	}
	// Other descriptors are neither changed nor copied.
	EXPECT_EQ(map[1].VirtualStart, 0x5A5A0001u);
	EXPECT_EQ(map[4].VirtualStart, 0x5A5A0004u);

	// The same map again gives the same addresses.
	Map again({{EfiRuntimeServicesCode, 0x40000000, 512, runtime}});
	ASSERT_EQ(build(again), 1u);
	EXPECT_EQ(again[0].VirtualStart, 512 * MiB);
}

TEST_F(RuntimeMap, AlignmentFollowsStartAndSize)
{
	// A region gets 2 MiB alignment only if its start is 2 MiB aligned and it is at least 2 MiB
	// long; others get 64 KiB plus their offset in the frame. After the first page the next free
	// address is 0x20001000. The start 0x40011000 thus becomes 0x20011000, its 16 pages end at
	// 0x20021000, and the following page goes to 0x20030000.
	struct {
		const char *what;
		uint64_t start, pages;
		uint64_t virtual_start;
		uint64_t next_virtual_start; // of a 64 KiB-aligned page after it
	} cases[] = {
		{"2 MiB aligned, exactly 2 MiB", 0x40000000, 512, 0x20200000, 0x20400000},
		{"2 MiB aligned, 2 MiB - 4 KiB", 0x40000000, 511, 0x20010000, 0x20210000},
		{"64 KiB but not 2 MiB aligned, 4 MiB", 0x40010000, 1024, 0x20010000, 0x20410000},
		{"0x1000 into its frame", 0x40011000, 16, 0x20011000, 0x20030000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A first page moves the base off every alignment.
		Map map({{EfiRuntimeServicesData, 0x50000000, 1, runtime},
			 {EfiRuntimeServicesCode, c.start, c.pages, runtime},
			 {EfiRuntimeServicesData, 0x50010000, 1, runtime}});
		ASSERT_EQ(build(map), 3u);
		EXPECT_EQ(map[0].VirtualStart, 0x20000000u);
		EXPECT_EQ(map[1].VirtualStart, c.virtual_start);
		EXPECT_EQ(map[2].VirtualStart, c.next_virtual_start);
	}
}

TEST_F(RuntimeMap, WholeDescriptorsAreCopied)
{
	Map map({{EfiLoaderData, 0x48000000, 1, 0},
		 {EfiRuntimeServicesData, 0x40000000, 16, runtime | 0x8}},
		48);
	ASSERT_EQ(build(map), 1u);
	// Compares all 48 bytes, the new virtual start included, because the original was updated too.
	EXPECT_EQ(std::memcmp(out_.data(), map.bytes(1), 48), 0);
	// The last byte lies past the known fields; 0xC1 is the filling of descriptor 1, the runtime
	// one.
	EXPECT_EQ(out_[47], 0xC1);
	EXPECT_EQ(out(0, 48).Attribute, runtime | 0x8);
}

TEST_F(RuntimeMap, NoRuntimeRegionsStillCallsTheFirmware)
{
	Map map({{EfiConventionalMemory, 0x48000000, 100, 0}});
	ASSERT_EQ(build(map), 0u);
	leave_boot_services();
	apply(map, 0);
	auto calls = fw.calls_of(Service::SetVirtualAddressMap);
	ASSERT_EQ(calls.size(), 1u);
	// Zero bytes of map, but still with the real descriptor size.
	EXPECT_EQ(calls[0].args[0], 0u);
	EXPECT_EQ(calls[0].args[1], 40u);
}

TEST_F(RuntimeMap, NovamapKeepsPhysicalAddressesAndSkipsTheFirmware)
{
	stub_opt_novamap = 1;
	Map map({{EfiRuntimeServicesCode, 0x40001000, 3, runtime}, {EfiLoaderData, 0x48000000, 1, 0},
		 {EfiRuntimeServicesData, 0x40400000, 512, runtime}});
	// The count is zero although two regions are runtime; their virtual starts are set to the
	// physical ones in the full map only.
	ASSERT_EQ(build(map), 0u);
	EXPECT_EQ(map[0].VirtualStart, 0x40001000u);
	EXPECT_EQ(map[1].VirtualStart, 0x5A5A0001u);
	EXPECT_EQ(map[2].VirtualStart, 0x40400000u);
	EXPECT_EQ(out_[0], 0xEE) << "nothing copied";
	leave_boot_services();
	apply(map, 0);
	// A zero count alone doesn't stop the call, as the test without runtime regions shows; here it
	// is the option that does.
	EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), 0u);
}

TEST_F(RuntimeMap, FlatMappingHandsTheFirmwareAnIdentityMap)
{
	flat_runtime_mapping = 1;
	Map map({{EfiRuntimeServicesCode, 0x40001000, 3, runtime}, {EfiLoaderData, 0x48000000, 1, 0},
		 {EfiRuntimeServicesData, 0x40400000, 512, runtime}});
	const uint32_t count = build(map);
	// Unlike with novamap, the regions are copied and counted, so the firmware does get a map.
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(out(0).VirtualStart, 0x40001000u);
	EXPECT_EQ(out(1).VirtualStart, 0x40400000u);
	leave_boot_services();
	apply(map, count);
	// Two descriptors of 40 bytes, without the guard byte.
	const std::vector<uint8_t> expected(out_.begin(), out_.begin() + 80);
	EXPECT_EQ(fw.virtual_map_bytes(), expected);
}

TEST_F(RuntimeMap, SecondBuildReplacesTheFirst)
{
	Map first({{EfiRuntimeServicesCode, 0x40000000, 512, runtime},
		   {EfiRuntimeServicesData, 0x40400000, 16, runtime},
		   {EfiRuntimeServicesData, 0x40600000, 16, runtime}});
	ASSERT_EQ(build(first), 3u);
	Map second({{EfiRuntimeServicesData, 0x40400000, 16, runtime}, {EfiLoaderData, 0x48000000, 1, 0}});
	ASSERT_EQ(build(second), 1u);
	EXPECT_EQ(out(0).PhysicalStart, 0x40400000u);
	// The first build used addresses from the same base, so a position carried over between builds
	// would show here.
	EXPECT_EQ(out(0).VirtualStart, 0x20000000u) << "starts again from the base";
	EXPECT_EQ(out_[40], 0xEE) << "nothing of the first build is left";
}

TEST_F(RuntimeMap, RefusedMapClearsVirtualStartsOfRuntimeRegions)
{
	Map map({{EfiRuntimeServicesCode, 0x40000000, 512, runtime}, {EfiLoaderData, 0x48000000, 1, 0},
		 {EfiRuntimeServicesData, 0x40400000, 16, runtime}});
	const uint32_t count = build(map);
	// Kept to show that the refusal changes the full map and not the runtime copy.
	const std::vector<uint8_t> built = out_;
	leave_boot_services();
	fw.fail(Service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
	apply(map, count);
	// Only runtime regions are reset to zero; the loader region keeps what the firmware left
	// there.
	EXPECT_EQ(map[0].VirtualStart, 0u);
	EXPECT_EQ(map[1].VirtualStart, 0x5A5A0001u);
	EXPECT_EQ(map[2].VirtualStart, 0u);
	EXPECT_EQ(out_, built) << "the runtime map is left as built";
	EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(RuntimeMap, AcceptedMapKeepsTheChosenAddresses)
{
	Map map({{EfiRuntimeServicesCode, 0x40000000, 512, runtime}});
	const uint32_t count = build(map);
	leave_boot_services();
	apply(map, count);
	EXPECT_EQ(map[0].VirtualStart, 512 * MiB);
	auto calls = fw.calls_of(Service::SetVirtualAddressMap);
	ASSERT_EQ(calls.size(), 1u);
	// In order: map size, descriptor size, version and the buffer itself, so the firmware works on
	// the runtime copy in place.
	EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{40, 40, 1, reinterpret_cast<uintptr_t>(out_.data())}));
}

} // namespace

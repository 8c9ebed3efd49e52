// The new device tree: what /chosen holds, what is kept of a given tree,
// the tree made from scratch, the firmware's own tree, and every way the
// build fails before boot services are left.
#include "tree_test.h"

using fake::Region;
using fake::Service;

namespace {

// Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that steps through the map by sizeof
// instead of the firmware's stride reads wrong rows.
constexpr uint32_t descriptor_size = 48;
constexpr uint32_t descriptor_version = 3;

// Fixture for whole builds: a fake memory map with two runtime regions, a call that builds and
// exits, and the address of the resulting tree.
class BuildTree : public TreeTest {
protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		// The free region is 0x40000 pages, 1 GiB from 0x20000000 up to the runtime data at
		// 0x60000000, which leaves ample room below 4 GiB for the 2 MiB tree.
		fw.set_memory_map({Region{EfiRuntimeServicesCode, 0x18000000, 0x10, EFI_MEMORY_RUNTIME},
				   Region{EfiConventionalMemory, 0x20000000, 0x40000},
				   Region{EfiRuntimeServicesData, 0x60000000, 0x200, EFI_MEMORY_RUNTIME}},
				  descriptor_size, descriptor_version);
	}

	// Builds and exits; on success new_tree is the kernel's tree.
	EFI_STATUS build(const char *command_line, void *given = nullptr, uint32_t given_size = 0,
			 uint64_t initrd_address = 0, uint64_t initrd_size = 0)
	{
		return stub_build_tree_and_exit(fw.new_handle(), &new_tree, initrd_address, initrd_size, command_line,
						given, given_size);
	}

	// Meaningful only after a successful build; until then new_tree holds the marker value, not an
	// address.
	const void *tree() const { return stub_pointer(new_tree); }

	// A marker that no build would return, as it is not page aligned: failure tests compare
	// against it to see that the output was not written.
	uint32_t new_tree = 0xDEADBEEF;
};

TEST_F(BuildTree, EmptyTreeGetsCellCountsChosenAndTheFinalMap)
{
	ASSERT_EQ(build("console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
	EXPECT_TRUE(fw.boot_services_exited());
	ASSERT_EQ(fdt_check_header(tree()), 0);
	EXPECT_EQ(new_tree % EFI_PAGE_SIZE, 0u);
	EXPECT_LT(fdt_totalsize(tree()), 0x1000u) << "packed, not the 2 MiB it was built in";

	// Two cells each, so addresses and sizes in a tree made from scratch are 64 bits wide.
	EXPECT_EQ(property(tree(), "/", "#address-cells").bytes, be32(2));
	EXPECT_EQ(property(tree(), "/", "#size-cells").bytes, be32(2));
	EXPECT_EQ(property(tree(), "/chosen", "bootargs").bytes.back(), 0) << "terminating NUL included";
	EXPECT_EQ(property(tree(), "/chosen", "bootargs").text(), "console=ttyAMA0 root=/dev/vda");
	EXPECT_FALSE(property(tree(), "/chosen", "kelvo,initrd-start").found);
	EXPECT_FALSE(property(tree(), "/chosen", "kelvo,initrd-end").found);
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,uefi-system-table").bytes,
		  be64(reinterpret_cast<uintptr_t>(fw.system_table())));

	// The placeholders hold the map that ExitBootServices accepted: the
	// second pool buffer, the first being the runtime map's room.
	auto pool = fw.outstanding_pool();
	// An assertion, not an expectation, because both entries are indexed next.
	ASSERT_EQ(pool.size(), 2u);
	// Takes the buffer at the higher address as the second one, which relies on the fake pool
	// handing out rising addresses.
	const uint64_t final_map = std::max(pool[0].first, pool[1].first);
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,uefi-mmap-start").bytes, be64(final_map));
	const uint32_t rows = fw.memory_map().size();
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,uefi-mmap-size").bytes, be32(rows * descriptor_size));
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,uefi-mmap-desc-size").bytes, be32(descriptor_size));
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,uefi-mmap-desc-ver").bytes, be32(descriptor_version));
	// The tree itself is in that map, as loader data.
	bool tree_in_map = false;
	// Rows are stepped by the firmware's stride, the same one the tree reports to the kernel.
	for (uint32_t i = 0; i < rows; i++) {
		auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(final_map + i * descriptor_size);
		// The descriptor has to cover the full 2 MiB: packing shrinks the tree's contents, not its
		// allocation, as the outstanding pages below confirm.
		tree_in_map |= d->Type == EfiLoaderData && d->PhysicalStart <= new_tree &&
			       new_tree + two_mib <= d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
	}
	EXPECT_TRUE(tree_in_map);
	EXPECT_EQ(fw.outstanding_pages(), (std::vector<fake::PageRange>{{new_tree, tree_pages, EfiLoaderData}}));
	EXPECT_NE(console().find("EFI stub: Exiting boot services...\n"), std::string::npos);
	take_kernel_memory(new_tree);
}

// Null and empty command lines have to behave alike, so one body runs for both.
class BuildTreeWithoutCommandLine : public BuildTree, public testing::WithParamInterface<const char *> {};

TEST_P(BuildTreeWithoutCommandLine, WritesNoBootargs)
{
	Tree given;
	// A value already in the tree shows the difference between leaving bootargs alone and
	// overwriting it with an empty string.
	given.set("/chosen", "bootargs", "from the firmware");
	ASSERT_EQ(build(GetParam(), given.data(), given.pack()), EFI_SUCCESS);
	EXPECT_EQ(property(tree(), "/chosen", "bootargs").text(), "from the firmware");
	take_kernel_memory(new_tree);
}

INSTANTIATE_TEST_SUITE_P(NullAndEmpty, BuildTreeWithoutCommandLine, testing::Values(nullptr, ""));

TEST_F(BuildTree, GivenTreeKeepsItsNodesAndLosesItsReservations)
{
	Tree given;
	// One cell, where a tree from scratch gets two, so an unwanted rewrite would show; #size-cells
	// is left out to see that it is not added either.
	given.set_bytes("/", "#address-cells", be32(1));
	given.set("/memory@40000000", "device_type", "memory");
	given.set_bytes("/memory@40000000", "reg", {0x40, 0, 0, 0, 0x20, 0, 0, 0});
	given.set("/chosen", "bootargs", "old");
	given.set("/chosen", "stdout-path", "/pl011@9000000");
	given.set_bytes("/chosen", "kelvo,initrd-start", be64(0x1234));
	given.set("/chosen/child", "compatible", "kept");
	// Two entries, so that a removal which stops after the first, or skips one as the indexes
	// shift, is caught.
	given.reserve(0x48000000, 0x100000);
	given.reserve(0x4F000000, 0x1000);
	const uint32_t size = given.pack();
	// A copy taken before the build, since the comparison at the end needs the original bytes.
	const std::vector<uint8_t> before(static_cast<uint8_t *>(given.data()),
					  static_cast<uint8_t *>(given.data()) + size);

	ASSERT_EQ(build("new args", given.data(), size), EFI_SUCCESS);
	EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
	EXPECT_EQ(property(tree(), "/", "#address-cells").bytes, be32(1)) << "cells of a given tree stay";
	EXPECT_FALSE(property(tree(), "/", "#size-cells").found);
	EXPECT_EQ(property(tree(), "/memory@40000000", "reg").bytes,
		  (std::vector<uint8_t>{0x40, 0, 0, 0, 0x20, 0, 0, 0}));
	EXPECT_EQ(property(tree(), "/chosen", "bootargs").text(), "new args");
	EXPECT_EQ(property(tree(), "/chosen", "stdout-path").text(), "/pl011@9000000");
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,initrd-start").bytes, be64(0x1234))
		<< "no initial RAM disk: the given value stays";
	EXPECT_EQ(property(tree(), "/chosen/child", "compatible").text(), "kept");
	EXPECT_TRUE(property(tree(), "/chosen", "kelvo,uefi-mmap-start").found);
	EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<uint8_t *>(given.data())))
		<< "the given tree is not changed";
	take_kernel_memory(new_tree);
}

TEST_F(BuildTree, GivenTreeWithoutChosenGetsOne)
{
	Tree given;
	given.set("/soc", "compatible", "simple-bus");
	ASSERT_EQ(build("x", given.data(), 0), EFI_SUCCESS) << "size 0 skips the truncation test";
	EXPECT_EQ(property(tree(), "/chosen", "bootargs").text(), "x");
	EXPECT_EQ(property(tree(), "/soc", "compatible").text(), "simple-bus");
	take_kernel_memory(new_tree);
}

// The expected bytes are written out rather than made with be64, so the byte order is checked
// independently of that helper.
struct InitrdCase {
	uint64_t address, size;
	std::vector<uint8_t> start, end;
};

class BuildTreeWithInitrd : public BuildTree, public testing::WithParamInterface<InitrdCase> {};

TEST_P(BuildTreeWithInitrd, StartAndEndAreBigEndian64Bit)
{
	const InitrdCase &c = GetParam();
	Tree given;
	// A stale start address that has to be replaced here, while a build without an initial RAM
	// disk keeps it.
	given.set_bytes("/chosen", "kelvo,initrd-start", be64(0x1234));
	ASSERT_EQ(build(nullptr, given.data(), given.pack(), c.address, c.size), EFI_SUCCESS);
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,initrd-start").bytes, c.start);
	EXPECT_EQ(property(tree(), "/chosen", "kelvo,initrd-end").bytes, c.end);
	take_kernel_memory(new_tree);
}

// The end is address plus size, one past the last byte: 0x48000000 + 0x01000000 gives 0x49000000.
// The second sum, 0xFFFFF000 + 0x2000, is 0x100001000; in 32 bits it would shrink to 0x1000, below
// the start.
INSTANTIATE_TEST_SUITE_P(
	Addresses, BuildTreeWithInitrd,
	testing::Values(InitrdCase{0x48000000, 0x01000000, {0, 0, 0, 0, 0x48, 0, 0, 0}, {0, 0, 0, 0, 0x49, 0, 0, 0}},
			// The end passes 4 GiB and carries into the upper word.
			InitrdCase{0xFFFFF000, 0x2000, {0, 0, 0, 0, 0xFF, 0xFF, 0xF0, 0}, {0, 0, 0, 1, 0, 0, 0x10, 0}}));

// Wraps a message as the stub prints it, so that whole console outputs can be compared by joining
// lines.
std::string line(const char *text)
{
	return std::string("EFI stub: ") + text + "\n";
}

const std::string exiting = line("Exiting boot services...");
const std::string cannot_construct = line("ERROR: Unable to construct new device tree.");

enum class BadTree { header, truncated, too_big, no_room_in_chosen };

// The messages are those expected after the "Exiting" line; the name becomes the test's suffix.
struct BuildFailure {
	const char *name;
	BadTree kind;
	std::string messages;
};

class BuildTreeFails : public BuildTree, public testing::WithParamInterface<BuildFailure> {};

// Each failure of the build itself: its messages in order after the
// "Exiting" line, EFI_LOAD_ERROR, the 2 MiB and the runtime-map buffer given
// back (the fixture's leak check), and boot services still there.
TEST_P(BuildTreeFails, GivesBackTreeAndRuntimeBuffer)
{
	// Three times the room the stub builds in, so that a tree too large for it can be made here.
	std::vector<uint8_t> bytes(3 * two_mib);
	void *given = bytes.data();
	uint32_t given_size = 0;
	std::string command_line = "quiet";
	switch (GetParam().kind) {
	case BadTree::header:
		ASSERT_EQ(fdt_create_empty_tree(given, 0x1000), 0);
		given_size = fdt_totalsize(given);
		// Damages the magic number alone; the size passed still matches the header, so the
		// truncation test cannot be what fails.
		bytes[0] ^= 0xFF;
		break;
	case BadTree::truncated:
		ASSERT_EQ(fdt_create_empty_tree(given, 0x1000), 0);
		// One byte short of the header's total, the smallest truncation there is, with the header
		// itself valid.
		given_size = fdt_totalsize(given) - 1;
		break;
	case BadTree::too_big:
		// libfdt records the whole buffer as the tree's total size, so this nearly empty tree
		// counts as 6 MiB.
		ASSERT_EQ(fdt_create_empty_tree(given, 3 * two_mib), 0);
		given_size = fdt_totalsize(given);
		break;
	case BadTree::no_room_in_chosen: {
		// Fits the 2 MiB, with too little room left for the command line.
		ASSERT_EQ(fdt_create_empty_tree(given, 3 * two_mib), 0);
		// The filler leaves 0x200, or 512, bytes of the 2 MiB, and the tree's own structure takes
		// part of that; the 1000 characters below cannot fit. Packing matters: without it the
		// total would stay at 6 MiB and this would repeat the too_big case.
		std::vector<uint8_t> filler(two_mib - 0x200);
		ASSERT_EQ(fdt_setprop(given, 0, "filler", filler.data(), filler.size()), 0);
		ASSERT_EQ(fdt_pack(given), 0);
		given_size = fdt_totalsize(given);
		command_line.assign(1000, 'a');
		break;
	}
	}

	EXPECT_EQ(build(command_line.c_str(), given, given_size), EFI_LOAD_ERROR);
	EXPECT_EQ(console(), exiting + GetParam().messages);
	// One allocation in every case, even for a bad header: the given tree is examined only after
	// the 2 MiB have been obtained, so each failure has them to free.
	EXPECT_EQ(fw.count(Service::AllocatePages), 1u);
	EXPECT_EQ(fw.count(Service::FreePages), 1u);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
	EXPECT_FALSE(fw.boot_services_exited());
}

// Only a bad header and a truncation have a message of their own before the general one; running
// out of room, in either form, gives the general one alone.
INSTANTIATE_TEST_SUITE_P(
	Trees, BuildTreeFails,
	testing::Values(
		BuildFailure{"header", BadTree::header, line("ERROR: Device Tree header not valid!") + cannot_construct},
		BuildFailure{"truncated", BadTree::truncated,
			     line("ERROR: Truncated device tree! foo!") + cannot_construct},
		BuildFailure{"too_big", BadTree::too_big, cannot_construct},
		BuildFailure{"no_room_in_chosen", BadTree::no_room_in_chosen, cannot_construct}),
	[](const testing::TestParamInfo<BuildFailure> &info) { return std::string(info.param.name); });

TEST_F(BuildTree, NoTwoMibBelow4GibGivesBackTheRuntimeBuffer)
{
	fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
	// The firmware's EFI_OUT_OF_RESOURCES is not passed on; the caller gets EFI_LOAD_ERROR, unlike
	// a failing first map fetch, whose status comes through unchanged.
	EXPECT_EQ(build("x"), EFI_LOAD_ERROR);
	EXPECT_EQ(console(), exiting + line("ERROR: Unable to allocate memory for new device tree."));
	EXPECT_EQ(new_tree, 0xDEADBEEFu);
	auto asked = fw.calls_of(Service::AllocatePages);
	ASSERT_EQ(asked.size(), 1u);
	EXPECT_EQ(asked[0].args[0], AllocateMaxAddress);
	EXPECT_EQ(asked[0].args[1], EfiLoaderData);
	EXPECT_EQ(asked[0].args[2], tree_pages);
	// With AllocateMaxAddress this is the highest address allowed, which keeps the tree where its
	// address fits the 32-bit new_tree.
	EXPECT_EQ(asked[0].args[4], 0xFFFFFFFFu);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
}

TEST_F(BuildTree, FirstMapFetchFailingReturnsItsStatus)
{
	fw.fail(Service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
	EXPECT_EQ(build("x"), EFI_DEVICE_ERROR);
	// No "Exiting" line comes first: the map is fetched before that message, and before any pages
	// are allocated.
	EXPECT_EQ(console(), line("ERROR: Unable to retrieve UEFI memory map."));
	EXPECT_EQ(new_tree, 0xDEADBEEFu);
	EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
}

class TreeFromConfigTable : public TreeTest {};

TEST_F(TreeFromConfigTable, NoTableGivesNullQuietly)
{
	// An arbitrary marker: without a tree the size must stay unwritten, not become 0.
	uint32_t size = 0x5555;
	EXPECT_EQ(stub_tree_from_config_table(&size), nullptr);
	EXPECT_EQ(size, 0x5555u);
	EXPECT_EQ(console(), "");
}

TEST_F(TreeFromConfigTable, ValidTreeIsTakenWhereItIs)
{
	Tree firmware_tree;
	firmware_tree.set("/chosen", "stdout-path", "serial0");
	const uint32_t total = firmware_tree.pack();
	fw.add_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
	uint32_t size = 0;
	// The same pointer, so the firmware's tree is used in place and not copied.
	EXPECT_EQ(stub_tree_from_config_table(&size), firmware_tree.data());
	EXPECT_EQ(size, total);
	EXPECT_EQ(console(), "");
}

TEST_F(TreeFromConfigTable, BadHeaderIsReportedAndIgnored)
{
	Tree firmware_tree;
	// The total size is a big-endian word at offset 4, set here to 8, less than the 40 bytes of
	// the header. The magic number stays intact, so a check of that alone would let the tree
	// through.
	static_cast<uint8_t *>(firmware_tree.data())[4] = 0; // totalsize below the header
	static_cast<uint8_t *>(firmware_tree.data())[5] = 0;
	static_cast<uint8_t *>(firmware_tree.data())[6] = 0;
	static_cast<uint8_t *>(firmware_tree.data())[7] = 8;
	fw.add_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
	uint32_t size = 0x5555;
	// A bad tree gives the same result as none, a null pointer and an untouched size; only the
	// console message tells them apart.
	EXPECT_EQ(stub_tree_from_config_table(&size), nullptr);
	EXPECT_EQ(size, 0x5555u);
	EXPECT_EQ(console(), line("ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."));
}

} // namespace

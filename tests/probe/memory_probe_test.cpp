// The memory-start probe over device trees compiled by dtc at test time.
// Every tree is handed over in read-only memory, so a probe that wrote
// into the boot data would crash instead of passing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot.h"

namespace {

std::vector<uint8_t> compile_dts(const std::string &source)
{
	char path[] = "/tmp/xzboot-probe-XXXXXX.dts";
	int fd = mkstemps(path, 4);
	if (fd < 0)
		return {};
	bool written = write(fd, source.data(), source.size()) == ssize_t(source.size());
	close(fd);
	std::vector<uint8_t> blob;
	if (written) {
		std::string command = std::string(XZBOOT_DTC) + " -q -I dts -O dtb " + path;
		if (FILE *out = popen(command.c_str(), "r")) {
			uint8_t buffer[4096];
			size_t n;
			while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
				blob.insert(blob.end(), buffer, buffer + n);
			if (pclose(out) != 0)
				blob.clear();
		}
	}
	unlink(path);
	return blob;
}

std::string tree_source(const std::string &root, const std::string &nodes)
{
	return "/dts-v1/;\n/ {\n" + root + "\n" + nodes + "\n};\n";
}

// The blob at `offset` into a fresh mapping that is made read-only.
class read_only_blob {
public:
	read_only_blob(const std::vector<uint8_t> &blob, size_t offset = 0)
	{
		long page = sysconf(_SC_PAGESIZE);
		size_ = (offset + blob.size() + page - 1) / page * page;
		base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base_ == MAP_FAILED) {
			base_ = nullptr;
			return;
		}
		memcpy(static_cast<uint8_t *>(base_) + offset, blob.data(), blob.size());
		mprotect(base_, size_, PROT_READ);
		data_ = static_cast<uint8_t *>(base_) + offset;
	}
	~read_only_blob()
	{
		if (base_)
			munmap(base_, size_);
	}
	read_only_blob(const read_only_blob &) = delete;
	read_only_blob &operator=(const read_only_blob &) = delete;
	const void *data() const { return data_; }

private:
	void *base_ = nullptr;
	size_t size_ = 0;
	const void *data_ = nullptr;
};

constexpr const char *cells_1_1 = "#address-cells = <1>; #size-cells = <1>;";
constexpr const char *cells_2_2 = "#address-cells = <2>; #size-cells = <2>;";

struct probe_case {
	const char *name;
	const char *root;
	const char *nodes;
	uint32_t start;
	uint32_t expected;
};

void PrintTo(const probe_case &c, std::ostream *os) { *os << c.name; }

// clang-format off
const probe_case probe_cases[] = {
	// One 256 MiB bank at 1.5 GiB; the end is exclusive.
	{"bank_holds_start", cells_1_1,
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x60000000, 0x60000000},
	{"bank_holds_start_inside", cells_1_1,
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x68000000, 0x68000000},
	{"start_at_bank_end", cells_1_1,
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x70000000, 0x60000000},
	{"start_below_bank", cells_1_1,
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x58000000, 0x60000000},
	// 128 MiB at 1.5 GiB + 1 MiB, start 1.75 GiB: rounded up to 2 MiB.
	{"lowest_rounded_up", cells_1_1,
	 "memory@60100000 { device_type = \"memory\"; reg = <0x60100000 0x08000000>; };",
	 0x70000000, 0x60200000},
	{"lowest_on_boundary_kept", cells_1_1,
	 "memory@60200000 { device_type = \"memory\"; reg = <0x60200000 0x100000>; };",
	 0x78000000, 0x60200000},
	{"lowest_zero", cells_1_1,
	 "memory@0 { device_type = \"memory\"; reg = <0 0x1000>; };",
	 0x08000000, 0x00000000},
	{"lowest_last_boundary", cells_1_1,
	 "memory@ffe00000 { device_type = \"memory\"; reg = <0xffe00000 0x1000>; };",
	 0x08000000, 0xFFE00000},
	// No 2 MiB boundary left below 4 GiB: the provisional start stands.
	{"lowest_past_last_boundary", cells_1_1,
	 "memory@ffe00001 { device_type = \"memory\"; reg = <0xffe00001 0x1000>; };",
	 0x08000000, 0x08000000},
	{"lowest_at_none_marker", cells_1_1,
	 "memory@ffffffff { device_type = \"memory\"; reg = <0xffffffff 1>; };",
	 0x08000000, 0x08000000},
	// A 32-bit bank that ends exactly at 4 GiB holds its top half.
	{"bank_up_to_4g", cells_1_1,
	 "memory@f0000000 { device_type = \"memory\"; reg = <0xf0000000 0x10000000>; };",
	 0xF8000000, 0xF8000000},
	// 4 GiB at 2 GiB, sizes in 64 bits whose low cell is 0.
	{"bank_4g_at_2g_base", cells_2_2,
	 "memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 1 0>; };",
	 0x80000000, 0x80000000},
	{"bank_4g_at_2g_high", cells_2_2,
	 "memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 1 0>; };",
	 0xF8000000, 0xF8000000},
	{"bank_4g_at_2g_top", cells_2_2,
	 "memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 1 0>; };",
	 0xFFFFFFFF, 0xFFFFFFFF},
	{"bank_4g_at_2g_below", cells_2_2,
	 "memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 1 0>; };",
	 0x78000000, 0x80000000},
	// A bank above 4 GiB whose low cells would hold the start, and an
	// empty bank below the real one: both skipped.
	{"high_and_empty_banks_skipped", cells_2_2,
	 "memory@100000000 { device_type = \"memory\"; reg = <1 0x40000000 0 0x40000000 0 0x10000000 0 0 0 0x60000000 0 0x100000>; };",
	 0x40000000, 0x60000000},
	{"empty_bank_holding_start_skipped", cells_1_1,
	 "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0 0x60000000 0x100000>; };",
	 0x40000000, 0x60000000},
	{"only_skipped_banks", cells_2_2,
	 "memory@100000000 { device_type = \"memory\"; reg = <1 0 0 0x10000000 0 0x40000000 0 0>; };",
	 0x80000000, 0x80000000},
	// "kelvo,usable-memory" replaces "reg", even when too short for a bank.
	{"usable_memory_too_short", cells_1_1,
	 "memory@40000000 { device_type = \"memory\"; kelvo,usable-memory = <0x40000000>; reg = <0x40000000 0x10000000>; };",
	 0x80000000, 0x80000000},
	{"usable_memory_replaces_reg", cells_1_1,
	 "memory@40000000 { device_type = \"memory\"; kelvo,usable-memory = <0x50000000 0x1000000>; reg = <0x40000000 0x40000000>; };",
	 0x40000000, 0x50000000},
	// Only whole entries of whole cells count.
	{"fifth_cell_ignored", cells_1_1,
	 "memory@70000000 { device_type = \"memory\"; reg = <0x70000000 0x100000 0x60000000 0x100000 0x40000000>; };",
	 0x78000000, 0x60000000},
	{"trailing_bytes_ignored", cells_1_1,
	 "memory@60000000 { device_type = \"memory\"; reg = [60 00 00 00 00 10 00 00 40 00 00]; };",
	 0x78000000, 0x60000000},
	{"second_bank_holds_start", cells_1_1,
	 "memory@70000000 { device_type = \"memory\"; reg = <0x70000000 0x1000000 0x60000000 0x10000000>; };",
	 0x60000000, 0x60000000},
	{"list_shorter_than_entry", cells_2_2,
	 "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0>; };"
	 "memory@60000000 { device_type = \"memory\"; reg = <0 0x60000000 0 0x100000 0 0x40000000 0>; };",
	 0x78000000, 0x60000000},
	// Root cell counts: missing means 1, and only 1 or 2 go on.
	{"address_cells_missing", "#size-cells = <1>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };",
	 0x78000000, 0x60000000},
	{"both_cells_missing", "",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };",
	 0x78000000, 0x60000000},
	{"address_cells_long", "#address-cells = <2 5>; #size-cells = <1>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0 0x60000000 0x100000>; };",
	 0x78000000, 0x60000000},
	{"address_cells_short", "#address-cells = [00 00 02]; #size-cells = <1>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };",
	 0x78000000, 0x60000000},
	{"address_cells_zero", "#address-cells = <0>; #size-cells = <1>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000 0x60000000 0x100000>; };",
	 0x78000000, 0x78000000},
	{"address_cells_three", "#address-cells = <3>; #size-cells = <1>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0 0 0x60000000 0x100000>; };",
	 0x78000000, 0x78000000},
	{"size_cells_zero", "#address-cells = <1>; #size-cells = <0>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };",
	 0x78000000, 0x78000000},
	{"size_cells_three", "#address-cells = <1>; #size-cells = <3>;",
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0 0 0x100000>; };",
	 0x78000000, 0x78000000},
	// Only a "device_type" of exactly "memory" makes a memory node; the
	// unterminated one would match if the comparison ran past its value.
	{"device_type_exact", cells_1_1,
	 "a@10000000 { device_type = \"Memory\"; reg = <0x10000000 0x100000>; };"
	 "b@20000000 { device_type = \"memory \"; reg = <0x20000000 0x100000>; };"
	 "c@28000000 { device_type = \"memor\"; reg = <0x28000000 0x100000>; };"
	 "d@30000000 { reg = <0x30000000 0x100000>; };"
	 "e@38000000 { device_type = [6d 65 6d 6f 72 79]; reg = <0x38000000 0x100000>; };"
	 "memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x100000>; };",
	 0x78000000, 0x50000000},
	{"device_type_first_string", cells_1_1,
	 "memory@50000000 { device_type = \"memory\", \"extra\"; reg = <0x50000000 0x100000>; };",
	 0x78000000, 0x50000000},
	{"no_memory_node", cells_1_1,
	 "chosen { bootargs = \"console=ttyS0\"; };",
	 0x78000000, 0x78000000},
	// Every memory node in document order, nested ones included.
	{"nodes_in_order_holding", cells_1_1,
	 "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x100000>; };"
	 "soc { #address-cells = <1>; #size-cells = <1>;"
	 "  sram@8000000 { device_type = \"memory\"; reg = <0x08000000 0x10000>; }; };"
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x60000000, 0x60000000},
	{"nodes_in_order_lowest", cells_1_1,
	 "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x100000>; };"
	 "soc { #address-cells = <1>; #size-cells = <1>;"
	 "  sram@8000000 { device_type = \"memory\"; reg = <0x08000000 0x10000>; }; };"
	 "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };",
	 0x80000000, 0x08000000},
};
// clang-format on

class ProbeTree : public testing::TestWithParam<probe_case> {};

TEST_P(ProbeTree, GivesRamStart)
{
	const probe_case &c = GetParam();
	std::vector<uint8_t> dtb = compile_dts(tree_source(c.root, c.nodes));
	ASSERT_FALSE(dtb.empty()) << "dtc failed on:\n" << tree_source(c.root, c.nodes);
	read_only_blob tree(dtb);
	ASSERT_NE(tree.data(), nullptr);
	EXPECT_EQ(boot_probe_memory_start(c.start, tree.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Trees, ProbeTree, testing::ValuesIn(probe_cases),
			 [](const testing::TestParamInfo<probe_case> &info) { return info.param.name; });

struct cell_count_case {
	const char *property;
	uint32_t expected;
};

TEST(RootCellCount, FirstCellOrOne)
{
	std::vector<uint8_t> dtb = compile_dts(tree_source(
		"two = <2>; wide = <0x12345678 7>; short = [00 00 02]; empty; zero = <0>;", ""));
	ASSERT_FALSE(dtb.empty());
	read_only_blob tree(dtb);
	const cell_count_case cases[] = {
		{"two", 2}, {"wide", 0x12345678}, {"short", 1}, {"empty", 1}, {"zero", 0}, {"missing", 1},
	};
	for (const cell_count_case &c : cases)
		EXPECT_EQ(boot_root_cell_count(tree.data(), c.property), c.expected) << c.property;
}

TEST(RootCellCount, NoRootGivesOne)
{
	// A blob that libfdt cannot open has no root node to read.
	std::vector<uint8_t> junk(64, 0);
	const uint8_t magic[] = {0xD0, 0x0D, 0xFE, 0xED};
	memcpy(junk.data(), magic, sizeof magic);
	read_only_blob tree(junk);
	EXPECT_EQ(boot_root_cell_count(tree.data(), "#address-cells"), 1u);
}

// A tree the probe would use if it looked: the start must come back only
// because the boot data is not a usable device tree.
const char *const usable_nodes =
	"memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x100000>; };";

TEST(ProbeBootData, NullKeepsStart)
{
	EXPECT_EQ(boot_probe_memory_start(0x78000000, nullptr), 0x78000000u);
}

TEST(ProbeBootData, TagListKeepsStart)
{
	// A boot tag list: a core tag, a memory tag for 256 MiB at 1.5 GiB, the end.
	const uint32_t tags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x10000000, 0x60000000, 0, 0};
	std::vector<uint8_t> blob(sizeof tags);
	memcpy(blob.data(), tags, sizeof tags);
	read_only_blob data(blob);
	EXPECT_EQ(boot_probe_memory_start(0x78000000, data.data()), 0x78000000u);
}

TEST(ProbeBootData, MagicInWrongByteOrderKeepsStart)
{
	std::vector<uint8_t> dtb = compile_dts(tree_source(cells_1_1, usable_nodes));
	ASSERT_FALSE(dtb.empty());
	ASSERT_EQ(boot_probe_memory_start(0x78000000, read_only_blob(dtb).data()), 0x60000000u);
	std::swap(dtb[0], dtb[3]);
	std::swap(dtb[1], dtb[2]);
	EXPECT_EQ(boot_probe_memory_start(0x78000000, read_only_blob(dtb).data()), 0x78000000u);
}

TEST(ProbeBootData, MisalignedTreeKeepsStart)
{
	// libfdt refuses trees off an 8-byte boundary; its structure walk would
	// load misaligned words from one (the sanitizer stops the test then).
	std::vector<uint8_t> dtb = compile_dts(tree_source(cells_1_1, usable_nodes));
	ASSERT_FALSE(dtb.empty());
	for (size_t offset : {1, 2, 4}) {
		read_only_blob tree(dtb, offset);
		EXPECT_EQ(boot_probe_memory_start(0x78000000, tree.data()), 0x78000000u) << offset;
	}
}

uint32_t read_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void write_be32(uint8_t *p, uint32_t value)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(value >> (24 - 8 * i));
}

TEST(ProbeBootData, MisalignedStructureBlockKeepsStart)
{
	// The same tree with its structure block moved 2 bytes on: whole and
	// consistent, but every tag load of the walk would be misaligned.
	std::vector<uint8_t> dtb = compile_dts(tree_source(cells_1_1, usable_nodes));
	ASSERT_FALSE(dtb.empty());
	uint32_t struct_offset = read_be32(&dtb[8]);
	uint32_t strings_offset = read_be32(&dtb[12]);
	ASSERT_GT(strings_offset, struct_offset);
	dtb.insert(dtb.begin() + struct_offset, 2, 0);
	write_be32(&dtb[4], uint32_t(dtb.size()));
	write_be32(&dtb[8], struct_offset + 2);
	write_be32(&dtb[12], strings_offset + 2);
	read_only_blob tree(dtb);
	EXPECT_EQ(boot_probe_memory_start(0x78000000, tree.data()), 0x78000000u);
}

} // namespace

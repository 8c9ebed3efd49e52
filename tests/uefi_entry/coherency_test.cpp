// What the kernel is handed beside its tree, cleaned to the point of
// coherency before the hand-over when the firmware's caches are on: a boot
// with an initial RAM disk, a seed, a TPM log and a framebuffer record, in
// each processor state that a firmware can hand over, with the firmware's
// own tables in a runtime region that SetVirtualAddressMap moves; the
// final-events table that the exit appends to; records that an earlier
// stage left with a length word of its own. A clean counts only when the
// bytes it wrote back are the bytes the kernel finds, so a clean that comes
// before a range's last write fails as surely as a missing one.
#include <ostream>

#include "cp15.h"
#include "entry_test.h"
#include "fake_tcg2.h"

namespace {

using fake::FakeInitrdProvider;
using fake::Region;
using fake::Service;

constexpr uint32_t mode_svc = 0x600001d3;
constexpr uint32_t mode_hyp = 0x600001da;
constexpr uint32_t mmu_on = 0x00c50879;
constexpr uint32_t mmu_off = 0x00c50878;

// A runtime region whose virtual start the stub chooses before the exit
// and clears again when SetVirtualAddressMap fails after it.
constexpr uint64_t runtime_start = 0x1C000000;
constexpr uint64_t runtime_pages = 16;

constexpr uint32_t seed_bytes = 32;
constexpr uint32_t tcg1_event_header = 32;
constexpr uint32_t tcg1_event_data = 24;

EFI_STATUS EFIAPI rng_fill(EFI_RNG_PROTOCOL *, EFI_GUID *, UINTN length, UINT8 *value)
{
	for (UINTN i = 0; i < length; i++)
		value[i] = static_cast<UINT8>(0x5A + i);
	return EFI_SUCCESS;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION screen = {0, 1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 1024};

EFI_STATUS EFIAPI one_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 mode, UINTN *size,
			   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
	*size = sizeof(screen);
	*info = &screen;
	return mode == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

struct CleanCase {
	const char *name;
	uint32_t cpsr, sctlr, hsctlr;
	EFI_STATUS virtual_map_status;
	bool cleaned;
};

void PrintTo(const CleanCase &c, std::ostream *os)
{
	*os << c.name;
}

const CleanCase clean_cases[] = {
	{"SVC, MMU on", mode_svc, mmu_on, 0, EFI_SUCCESS, true},
	{"SVC, MMU on, virtual map refused", mode_svc, mmu_on, 0, EFI_UNSUPPORTED, true},
	// HSCTLR governs HYP mode, whatever SCTLR says.
	{"HYP, HYP MMU on", mode_hyp, mmu_off, mmu_on, EFI_SUCCESS, true},
	{"SVC, MMU off", mode_svc, mmu_off, 0, EFI_SUCCESS, false},
	{"HYP, HYP MMU off", mode_hyp, mmu_on, mmu_off, EFI_SUCCESS, false},
};

// What tells a clean that counts: the range, as the kernel will read it, is
// what one of the cleans wrote back.
class CleanCheck : public EntryTest {
protected:
	void expect_cleaned(const char *what, const void *start, uint64_t size) const
	{
		ASSERT_NE(start, nullptr) << what;
		const auto address = reinterpret_cast<uintptr_t>(start);
		const auto *now = static_cast<const uint8_t *>(start);
		for (const host_cpu::clean &c : host_cpu::state.cleans)
			if (c.address <= address && address + size <= uint64_t{c.address} + c.size &&
			    std::equal(now, now + size, c.bytes.begin() + (address - c.address)))
				return;
		ADD_FAILURE() << what << " at 0x" << std::hex << address << ", 0x" << size
			      << " bytes: no clean after its last write";
	}
	void expect_not_cleaned(const char *what, const void *start) const
	{
		const auto address = reinterpret_cast<uintptr_t>(start);
		for (const host_cpu::clean &c : host_cpu::state.cleans)
			EXPECT_FALSE(c.address <= address && address < uint64_t{c.address} + c.size)
				<< what << " at 0x" << std::hex << address << " cleaned over 0x" << c.size << " bytes";
	}
	void caches_on()
	{
		host_cpu::state.cpsr = mode_svc;
		host_cpu::state.sctlr = mmu_on;
	}

	FakeTcg2 tcg2;
};

class HandedRanges : public CleanCheck, public testing::WithParamInterface<CleanCase> {
protected:
	void SetUp() override
	{
		CleanCheck::SetUp();
		// The map again with runtime regions, one of them over the
		// firmware's own data, where its system table, runtime services
		// and configuration tables lie; the image's pages with it.
		fw.set_memory_map({Region{EfiRuntimeServicesData, fake::firmware_data_base,
					  (fake::firmware_data_end - fake::firmware_data_base) / EFI_PAGE_SIZE,
					  EFI_MEMORY_RUNTIME},
				   Region{EfiRuntimeServicesData, runtime_start, runtime_pages, EFI_MEMORY_RUNTIME},
				   Region{EfiConventionalMemory, ram_start, (ram_end - ram_start) / EFI_PAGE_SIZE}});
		uint64_t base = image_base;
		ASSERT_EQ(fw.allocate_pages(AllocateAddress, EfiLoaderCode, image_pages, &base), EFI_SUCCESS);

		fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng);
		// One TCG 1.2 event; the firmware has no log in the TCG 2 format.
		auto *tcg1_log = static_cast<uint8_t *>(fw.firmware_alloc(tcg1_event_header + tcg1_event_data));
		std::memset(tcg1_log, 0x3C, tcg1_event_header + tcg1_event_data);
		std::memcpy(tcg1_log + 28, &tcg1_event_data, sizeof(tcg1_event_data));
		const auto at = reinterpret_cast<uintptr_t>(tcg1_log);
		tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, at, at};
		fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
		fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
	}

	uint32_t chosen_u32(const char *name) const
	{
		int length = 0;
		const auto *bytes = static_cast<const uint8_t *>(chosen(name, &length));
		EXPECT_EQ(length, 4) << name;
		return bytes ? uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3] : 0;
	}

	EFI_RNG_PROTOCOL rng = {nullptr, rng_fill};
	EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode = {1, 0, &screen, sizeof(screen), 0x50000000, 1024 * 768 * 4};
	EFI_GRAPHICS_OUTPUT_PROTOCOL gop = {one_mode, nullptr, nullptr, &gop_mode};
};

TEST_P(HandedRanges, CleanedAfterTheirLastWriteWhenTheCachesAreOn)
{
	const CleanCase &c = GetParam();
	host_cpu::state.cpsr = c.cpsr;
	host_cpu::state.sctlr = c.sctlr;
	host_cpu::state.hsctlr = c.hsctlr;
	// The exit half of the processor state differs from the entry half.
	// The firmware's tables where the kernel finds them: SetVirtualAddressMap
	// moves the system table's pointers to them.
	const EFI_SYSTEM_TABLE *st = fw.system_table();
	const void *runtime_services = st->RuntimeServices;
	const void *config_table = nullptr;
	fw.on_call(Service::ExitBootServices, [&](unsigned) {
		host_cpu::state.cpsr ^= PSR_F;
		config_table = st->ConfigurationTable;
	});
	fw.set_virtual_map_status(c.virtual_map_status);
	std::vector<uint8_t> initrd(0x3001);
	for (size_t i = 0; i < initrd.size(); i++)
		initrd[i] = static_cast<uint8_t>(i * 7 + 3);
	FakeInitrdProvider provider(fw, fake::initrd_media_path_bytes(), initrd);

	ASSERT_EQ(enter(), handed_over);

	ASSERT_NE(stub_processor_state, nullptr);
	EXPECT_NE(stub_processor_state->exit_cpsr, stub_processor_state->entry_cpsr);
	const uint64_t initrd_start = chosen_u64("kelvo,initrd-start");
	ASSERT_EQ(chosen_u64("kelvo,initrd-end") - initrd_start, initrd.size());
	const auto *map = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
		static_cast<uintptr_t>(chosen_u64("kelvo,uefi-mmap-start")));
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(map->VirtualStart, c.virtual_map_status == EFI_SUCCESS ? runtime_virtual_base : 0);
	const bool moved = c.virtual_map_status == EFI_SUCCESS;
	EXPECT_EQ(st->RuntimeServices != runtime_services, moved);
	EXPECT_EQ(st->ConfigurationTable != config_table, moved);

	if (!c.cleaned) {
		EXPECT_TRUE(host_cpu::state.cleans.empty()) << "no line can be dirty with the MMU off";
	} else {
		expect_cleaned("initial RAM disk", reinterpret_cast<const void *>(static_cast<uintptr_t>(initrd_start)),
			       initrd.size());
		expect_cleaned("final memory map", map, chosen_u32("kelvo,uefi-mmap-size"));
		expect_cleaned("processor state", stub_processor_state, sizeof(processor_state_record));
		expect_cleaned("seed", fw.config_table(seed_record_guid), sizeof(seed_record) + seed_bytes);
		expect_cleaned("TPM log", fw.config_table(tpm_log_table_guid),
			       offsetof(tpm_log_record, event_log) + tcg1_event_header + tcg1_event_data);
		expect_cleaned("framebuffer", fw.config_table(framebuffer_info_table_guid), sizeof(framebuffer_info));
		expect_cleaned("memory reservation", fw.config_table(reservation_list_guid),
			       sizeof(reservation_list_head));
		expect_cleaned("system table", st, sizeof(EFI_SYSTEM_TABLE));
		expect_cleaned("runtime services", runtime_services, sizeof(EFI_RUNTIME_SERVICES));
		expect_cleaned("configuration table", config_table,
			       st->NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE));
	}

	// The framebuffer, seed and TPM log records.
	take_handed_over({initrd_start}, 3);
}

// Without an initial RAM disk of the stub's own, the firmware's tree keeps
// the one that it names, here in 32-bit cells: the kernel reads that range.
TEST_F(CleanCheck, InitialRamDiskNamedInThirtyTwoBitCellsIsCleaned)
{
	caches_on();
	constexpr uint32_t initrd_size = 0x1234;
	auto *initrd = static_cast<uint8_t *>(fw.firmware_alloc(initrd_size));
	std::memset(initrd, 0x6B, initrd_size);
	const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(initrd));
	ASSERT_EQ(reinterpret_cast<uintptr_t>(initrd), start) << "the fake firmware's memory lies below 4 GiB";

	void *tree = fw.firmware_alloc(0x1000, 8);
	ASSERT_EQ(fdt_create_empty_tree(tree, 0x1000), 0);
	const int node = fdt_add_subnode(tree, 0, "chosen");
	ASSERT_GE(node, 0);
	ASSERT_EQ(fdt_setprop_u32(tree, node, "kelvo,initrd-start", start), 0);
	ASSERT_EQ(fdt_setprop_u32(tree, node, "kelvo,initrd-end", start + initrd_size), 0);
	fw.add_config_table(EFI_DTB_TABLE_GUID, tree);

	ASSERT_EQ(enter(), handed_over);

	int length = 0;
	ASSERT_NE(chosen("kelvo,initrd-start", &length), nullptr);
	EXPECT_EQ(length, 4);
	expect_cleaned("initial RAM disk of the firmware's tree", initrd, initrd_size);
	take_handed_over();
}

uint8_t *firmware_copy(fake::FakeFirmware &fw, const Bytes &bytes, size_t room)
{
	auto *memory = static_cast<uint8_t *>(fw.firmware_alloc(room));
	std::memcpy(memory, bytes.data(), bytes.size());
	return memory;
}

// A TCG 2 log of the header event and `last`, offered by the firmware's
// protocol; its size as the stub copies it.
size_t offer_tcg2_log(fake::FakeFirmware &fw, FakeTcg2 &tcg2, const Digests &banks, const Bytes &last)
{
	const Bytes header = spec_id_header(banks);
	const auto log = reinterpret_cast<uintptr_t>(firmware_copy(fw, header + last, header.size() + last.size()));
	tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, log, log + header.size()};
	fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
	return header.size() + last.size();
}

// The firmware appends to its final-events table until boot services end:
// the kernel reads every event that is there by then.
TEST_F(CleanCheck, FinalEventsAppendedDuringTheExitAreCleaned)
{
	caches_on();
	const Digests banks = {{sha1, 20}, {sha256, 32}};
	offer_tcg2_log(fw, tcg2, banks, tcg2_event(13, banks, 40));

	// One event when the log is copied, a second one logged by the exit.
	const Bytes early = tcg2_event(5, banks, 17);
	const Bytes late = tcg2_event(7, banks, 0x31);
	const Bytes before_exit = final_events_table(1, {early});
	uint8_t *table = firmware_copy(fw, before_exit, before_exit.size() + late.size());
	fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);
	fw.on_call(Service::ExitBootServices, [&](unsigned) {
		std::memcpy(table + before_exit.size(), late.data(), late.size());
		table[offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents)] = 2;
	});

	ASSERT_EQ(enter(), handed_over);

	const auto *record = static_cast<const tpm_log_record *>(fw.config_table(tpm_log_table_guid));
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->final_events_size, early.size()) << "the copy tells what was there before the exit";
	expect_cleaned("final-events table", table, before_exit.size() + late.size());
	take_handed_over({}, 1);
}

// The log the stub copied itself is cleaned whole, however long: its length
// word is the stub's own.
TEST_F(CleanCheck, OwnTpmLogLongerThanAnyForeignOneIsCleanedWhole)
{
	caches_on();
	const Digests banks = {{sha256, 32}};
	const size_t size = offer_tcg2_log(fw, tcg2, banks, tcg2_event(9, banks, 0x100000));

	ASSERT_EQ(enter(), handed_over);

	const auto *record = static_cast<const tpm_log_record *>(fw.config_table(tpm_log_table_guid));
	ASSERT_NE(record, nullptr);
	ASSERT_EQ(record->log_size, size);
	ASSERT_GT(record->log_size, 0x100000u);
	expect_cleaned("TPM log copied by the stub", record, offsetof(tpm_log_record, event_log) + record->log_size);
	take_handed_over({}, 1);
}

// A record that an earlier stage left installed is cleaned only as far as
// this stub would hand on a record of its kind itself: a seed of the fresh
// bytes and the most that is taken over, a TPM log of at most 1 MiB.
// Beyond that its length word is not believed, and efi=debug says so.
struct ForeignRecordCase {
	const char *name;
	EFI_GUID guid;
	uint32_t fixed_size, length;
	bool cleaned;
};

void PrintTo(const ForeignRecordCase &c, std::ostream *os)
{
	*os << c.name;
}

constexpr uint32_t tpm_fixed = offsetof(tpm_log_record, event_log);

const ForeignRecordCase foreign_record_cases[] = {
	{"seed at the longest this stub installs", seed_record_guid, sizeof(seed_record), 32 + 512, true},
	{"seed one byte longer", seed_record_guid, sizeof(seed_record), 32 + 512 + 1, false},
	{"seed of 1 GiB", seed_record_guid, sizeof(seed_record), 0x3FFFFFF0, false},
	{"TPM log of 1 MiB", tpm_log_table_guid, tpm_fixed, 0x100000, true},
	{"TPM log one byte longer", tpm_log_table_guid, tpm_fixed, 0x100001, false},
	{"TPM log of nearly 4 GiB", tpm_log_table_guid, tpm_fixed, 0xFFFFFFF0, false},
};

class ForeignRecord : public CleanCheck, public testing::WithParamInterface<ForeignRecordCase> {};

TEST_P(ForeignRecord, CleanedOnlyUpToTheLongestOfItsKind)
{
	const ForeignRecordCase &c = GetParam();
	caches_on();
	set_options(u"efi=debug");
	// Only what is cleaned must exist: the rest is never read.
	const size_t size = c.cleaned ? c.fixed_size + c.length : 64;
	auto *record = static_cast<uint8_t *>(fw.firmware_alloc(size));
	std::memset(record, 0x3D, size);
	std::memcpy(record, &c.length, sizeof(c.length));
	fw.add_config_table(c.guid, record);

	ASSERT_EQ(enter(), handed_over);

	char line[96];
	std::snprintf(line, sizeof(line), "EFI stub: DEBUG: Not cleaning the table at 0x%lx: length 0x%lx, at most 0x%lx\n",
		      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record)), static_cast<unsigned long>(c.length),
		      static_cast<unsigned long>(c.fixed_size == sizeof(seed_record) ? 32 + 512 : 0x100000));
	EXPECT_EQ(printed(line), !c.cleaned) << console();
	if (c.cleaned)
		expect_cleaned(c.name, record, size);
	else
		expect_not_cleaned(c.name, record);
	take_handed_over();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ForeignRecord, testing::ValuesIn(foreign_record_cases),
			 [](const auto &info) { return case_name(info.param.name); });

INSTANTIATE_TEST_SUITE_P(States, HandedRanges, testing::ValuesIn(clean_cases),
			 [](const auto &info) { return case_name(info.param.name); });

} // namespace

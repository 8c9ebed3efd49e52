// Platform check and processor-state table against the fake firmware, with
// the processor's registers set by each test.
#include <ostream>
#include <string>

#include "cpu_state_host.h"
#include "firmware_test.h"

namespace {

using fake::Service;

constexpr uint32_t mode_svc = 0x13;
constexpr uint32_t mode_hyp = 0x1A;
constexpr uint32_t mode_system = 0x1F;
constexpr uint32_t masks_and_flags = 0x600001c0; // Z, C, I, F and A: not the mode

class PlatformCheck : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		host_cpu::state = {};
	}

	void TearDown() override
	{
		// A register that faults outside HYP mode must never be read there.
		EXPECT_EQ(host_cpu::state.hsctlr_reads_outside_hyp, 0u);
		FirmwareTest::TearDown();
	}

	// The record stays allocated for the kernel: check it, then give it back
	// so that the leak check holds for everything else.
	void release_installed_record()
	{
		ASSERT_NE(stub_processor_state, nullptr);
		EXPECT_EQ(fw.config_table(processor_state_table_guid), stub_processor_state);
		ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(efi_guid_arg(processor_state_table_guid), nullptr),
			  EFI_SUCCESS);
		ASSERT_EQ(fw.boot_services()->FreePool(stub_processor_state), EFI_SUCCESS);
		stub_processor_state = nullptr;
	}

	static void set_processor(uint32_t mode, uint32_t sctlr, uint32_t hsctlr)
	{
		host_cpu::state.cpsr = masks_and_flags | mode;
		host_cpu::state.sctlr = sctlr;
		host_cpu::state.hsctlr = hsctlr;
	}
};

struct ModeCase {
	const char *name;
	uint32_t mode;
	uint32_t sctlr;
	uint32_t hsctlr;
	const char *message;
	uint32_t recorded_control;
};

// SCTLR and HSCTLR hold values that differ in every case, and in bit 0
// where the message depends on it, so that reading the wrong one shows.
const ModeCase mode_cases[] = {
	{"svc_mmu_on", mode_svc, 0x00c5187d, 0x30c50830,
	 "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
	{"svc_mmu_off", mode_svc, 0x00c50878, 0x30c50831,
	 "EFI stub: Entering in SVC mode with MMU disabled\r\n", 0x00c50878},
	{"hyp_mmu_off", mode_hyp, 0x00c5187d, 0x30c50830,
	 "EFI stub: Entering in HYP mode with MMU disabled\r\n", 0x30c50830},
	{"hyp_mmu_on", mode_hyp, 0x00c50878, 0x30c51835,
	 "EFI stub: Entering in HYP mode with MMU enabled\r\n", 0x30c51835},
	// Any mode but HYP counts as SVC and is described by SCTLR.
	{"system_mode", mode_system, 0x00c5187d, 0x30c50830,
	 "EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
	*os << c.name;
}

class PlatformModes : public PlatformCheck, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PlatformModes, ReportsAndRecordsTheEntryState)
{
	const ModeCase &c = GetParam();
	set_processor(c.mode, c.sctlr, c.hsctlr);

	ASSERT_EQ(stub_check_cpu_and_save_state(), EFI_SUCCESS);

	EXPECT_EQ(fw.console_utf8(), c.message);
	ASSERT_NE(stub_processor_state, nullptr);
	EXPECT_EQ(stub_processor_state->entry_cpsr, masks_and_flags | c.mode);
	EXPECT_EQ(stub_processor_state->entry_control, c.recorded_control);

	// A 16-byte pool buffer of loader data, installed under its GUID.
	const auto pools = fw.calls_of(Service::AllocatePool);
	ASSERT_EQ(pools.size(), 1u);
	EXPECT_EQ(pools[0].args[0], uint64_t{EfiLoaderData});
	EXPECT_EQ(pools[0].args[1], sizeof(processor_state_record));
	EXPECT_EQ(fw.count(Service::InstallConfigurationTable), 1u);
	release_installed_record();
}

TEST_P(PlatformModes, ExitSnapshotFillsTheSecondHalfWithoutTheFirmware)
{
	const ModeCase &c = GetParam();
	set_processor(mode_svc, 0x00c5187d, 0);
	ASSERT_EQ(stub_check_cpu_and_save_state(), EFI_SUCCESS);
	const processor_state_record at_entry = *stub_processor_state;

	// The state as the loader leaves it differs from the entry state.
	set_processor(c.mode, c.sctlr, c.hsctlr);
	host_cpu::state.cpsr ^= 0x80000000;
	fw.clear_calls();
	stub_save_cpu_state_after_exit();

	EXPECT_TRUE(fw.calls().empty()) << "boot services are gone by now";
	EXPECT_EQ(stub_processor_state->entry_cpsr, at_entry.entry_cpsr);
	EXPECT_EQ(stub_processor_state->entry_control, at_entry.entry_control);
	EXPECT_EQ(stub_processor_state->exit_cpsr, (masks_and_flags | c.mode) ^ 0x80000000);
	EXPECT_EQ(stub_processor_state->exit_control, c.recorded_control);
	release_installed_record();
}

INSTANTIATE_TEST_SUITE_P(Modes, PlatformModes, ::testing::ValuesIn(mode_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ID_MMFR0 bits [3:0] as a signed number: 5, 6 and 7 have the
// long-descriptor format; 8 to 15 are negative. The other bits never count.
TEST_F(PlatformCheck, LongDescriptorSupportDecidesByTheSignedVmsaField)
{
	for (uint32_t field = 0; field < 16; field++) {
		for (uint32_t other_bits : {0x00000000u, 0xfffffff0u}) {
			SCOPED_TRACE(testing::Message() << "ID_MMFR0 = " << std::hex << (other_bits | field));
			host_cpu::state.id_mmfr0 = other_bits | field;
			fw.clear_console();
			fw.clear_calls();

			const bool accepted = field >= 5 && field <= 7;
			const EFI_STATUS status = stub_check_cpu_and_save_state();
			if (accepted) {
				EXPECT_EQ(status, EFI_SUCCESS);
				release_installed_record();
				continue;
			}
			EXPECT_EQ(status, EFI_UNSUPPORTED);
			EXPECT_EQ(fw.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
						     "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
			// The table was installed, then removed with NULL, and the
			// record freed: nothing is left for a kernel to find.
			const auto installs = fw.calls_of(Service::InstallConfigurationTable);
			ASSERT_EQ(installs.size(), 2u);
			EXPECT_NE(installs[0].args[1], 0u);
			EXPECT_EQ(installs[1].args[1], 0u);
			EXPECT_EQ(fw.config_table(processor_state_table_guid), nullptr);
			EXPECT_EQ(fw.count(Service::FreePool), 1u);
			EXPECT_EQ(fw.leak_report(), "");
		}
	}
}

TEST_F(PlatformCheck, RefusalIgnoresAFailedTableRemoval)
{
	host_cpu::state.id_mmfr0 = 0x10201104;
	fw.fail(Service::InstallConfigurationTable, 2, EFI_DEVICE_ERROR);

	EXPECT_EQ(stub_check_cpu_and_save_state(), EFI_UNSUPPORTED);
	EXPECT_EQ(fw.count(Service::InstallConfigurationTable), 2u);
	EXPECT_EQ(fw.count(Service::FreePool), 1u);
	EXPECT_EQ(stub_processor_state, nullptr);
}

TEST_F(PlatformCheck, PoolFailureReturnsItsStatusAfterTheModeMessage)
{
	fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

	EXPECT_EQ(stub_check_cpu_and_save_state(), EFI_OUT_OF_RESOURCES);

	EXPECT_EQ(fw.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
				     "EFI stub: ERROR: allocate_pool() failed\r\n");
	EXPECT_EQ(fw.count(Service::InstallConfigurationTable), 0u);
	EXPECT_EQ(host_cpu::state.id_mmfr0_reads, 0u);
	EXPECT_EQ(stub_processor_state, nullptr);
}

TEST_F(PlatformCheck, InstallFailureFreesTheRecordAndSkipsTheLpaeTest)
{
	// Without LPAE too: the installation's status wins, since the test
	// does not run.
	host_cpu::state.id_mmfr0 = 0x3;
	fw.fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);

	EXPECT_EQ(stub_check_cpu_and_save_state(), EFI_OUT_OF_RESOURCES);

	EXPECT_EQ(fw.console_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
				     "EFI stub: ERROR: install_configuration_table() failed\r\n");
	EXPECT_EQ(fw.count(Service::FreePool), 1u);
	EXPECT_EQ(host_cpu::state.id_mmfr0_reads, 0u);
	EXPECT_EQ(fw.config_table(processor_state_table_guid), nullptr);
	EXPECT_EQ(stub_processor_state, nullptr);
}

// The mode message is information: the initial log level shows it, a quiet
// one does not, and an error still shows under "quiet".
TEST_F(PlatformCheck, MessagesFollowTheLogLevel)
{
	stub_verbosity = 4;
	host_cpu::state.id_mmfr0 = 0;

	EXPECT_EQ(stub_check_cpu_and_save_state(), EFI_UNSUPPORTED);
	EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
}


/* The lines that a clean by address visits. */

struct LineSpanCase {
	const char *name;
	uint32_t address, size, line_size;
	uint32_t first, last;
};

void PrintTo(const LineSpanCase &c, std::ostream *os)
{
	*os << c.name;
}

const LineSpanCase line_span_cases[] = {
	{"one byte", 0x40001234, 1, 64, 0x40001200, 0x40001200},
	{"whole lines", 0x40001000, 0x80, 64, 0x40001000, 0x40001040},
	{"a byte into the next line", 0x40001000, 0x41, 64, 0x40001000, 0x40001040},
	{"unaligned start and end", 0x4000103F, 2, 64, 0x40001000, 0x40001040},
	{"16-byte lines", 0x40001234, 0x20, 16, 0x40001230, 0x40001250},
	{"across 2 GiB", 0x7FFFF000, 0x2000, 64, 0x7FFFF000, 0x80000FC0},
	{"up to the top of the address space", 0xFFFFFF00, 0x100, 64, 0xFFFFFF00, 0xFFFFFFC0},
	{"past the top stops there", 0xFFFFFF00, 0x1000, 64, 0xFFFFFF00, 0xFFFFFFC0},
};

class CacheLineSpan : public ::testing::TestWithParam<LineSpanCase> {};

TEST_P(CacheLineSpan, CoversEveryByteWithoutWrapping)
{
	const LineSpanCase &c = GetParam();
	const cache_line_span span = cache_lines_of(c.address, c.size, c.line_size);
	EXPECT_EQ(span.first, c.first);
	EXPECT_EQ(span.last, c.last);
}

INSTANTIATE_TEST_SUITE_P(Ranges, CacheLineSpan, ::testing::ValuesIn(line_span_cases),
			 [](const auto &info) { return case_name(info.param.name); });

/* The clean's stride: the smallest data-cache line that CTR names. */

struct CacheTypeCase {
	const char *name;
	uint32_t ctr; // as the core reads it
	uint32_t data_line_size;
};

void PrintTo(const CacheTypeCase &c, std::ostream *os)
{
	*os << c.name;
}

const CacheTypeCase cache_type_cases[] = {
	{"cortex-a15", 0x8444C004, 64},
	{"cortex-a7", 0x84448003, 64},
	{"cortex-a9", 0x80038003, 32},
	{"cortex-a8", 0x82048004, 64},
};

class CacheType : public ::testing::TestWithParam<CacheTypeCase> {};

TEST_P(CacheType, DataLineSizeIsTheSmallestLine)
{
	const CacheTypeCase &c = GetParam();
	EXPECT_EQ(cache_type{c.ctr}.data_line_size(), c.data_line_size);
}

INSTANTIATE_TEST_SUITE_P(Cores, CacheType, ::testing::ValuesIn(cache_type_cases),
			 [](const auto &info) { return case_name(info.param.name); });

} // namespace

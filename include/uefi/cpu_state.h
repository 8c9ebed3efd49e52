/*
 * The processor registers that the loader stub reads, as typed values (ARM
 * Architecture Reference Manual, ARMv7-A/R), the one read accessor per
 * register, and the stub's one cache operation. The layouts compile
 * everywhere; the reads and the clean need the real processor
 * (uefi/cpu_state_arm.cpp) and are stood in for by the host tests.
 */
#ifndef XZBOOT_UEFI_CPU_STATE_H
#define XZBOOT_UEFI_CPU_STATE_H

#include <stdint.h>

// CPSR: current program status register (B1.3.3).
struct program_status {
	uint32_t value;

	static constexpr uint32_t mode_mask = 0x1F;
	static constexpr uint32_t mode_hyp = 0x1A;

	uint32_t mode() const { return value & mode_mask; }
	bool hyp() const { return mode() == mode_hyp; }
};

// SCTLR and HSCTLR: system control registers (B4.1.130, B4.1.66); bit 0 is
// the MMU enable of the translation regime that each one controls.
struct system_control {
	uint32_t value;

	bool m() const { return value & 1; }
};

// ID_MMFR0: memory model feature register 0 (B4.1.89). Its fields count up
// as the architecture grows, and a field read as a signed 4-bit number
// keeps its top half for values that say "none of the known forms".
struct memory_model_feature_0 {
	uint32_t value;

	// VMSA support, bits [3:0]: 5 adds the long-descriptor format (LPAE).
	static constexpr int32_t vmsa_long_descriptor = 5;

	int32_t vmsa() const
	{
		const int32_t field = static_cast<int32_t>(value & 0xF);
		return field >= 8 ? field - 16 : field;
	}
	bool long_descriptor() const { return vmsa() >= vmsa_long_descriptor; }
};

// CTR: cache type register (B4.1.42), in the ARMv7 format: every processor
// that passes the platform check has it. DminLine, bits [19:16], is the
// log2 of the smallest data-cache line in words; cleaning by that stride
// reaches every line whatever the size of the others.
struct cache_type {
	uint32_t value;

	uint32_t data_line_size() const { return 4u << ((value >> 16) & 0xF); }
};

// The first and the last line (both line-aligned) that hold a byte of
// [address, address + size), size not 0. A range that would run past the
// top of the address space stops at its last line instead of wrapping.
struct cache_line_span {
	uint32_t first;
	uint32_t last;
};

inline cache_line_span cache_lines_of(uint32_t address, uint32_t size, uint32_t line_size)
{
	const uint32_t mask = ~(line_size - 1);
	const uint64_t end = uint64_t{address} + size - 1;
	const uint32_t last_byte = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
	return {address & mask, last_byte & mask};
}

extern "C" {

program_status stub_read_cpsr();
// Readable only in HYP mode; any other mode takes an undefined-instruction
// exception, so callers test the mode first.
system_control stub_read_hsctlr();
system_control stub_read_sctlr();
memory_model_feature_0 stub_read_id_mmfr0();

// Writes back to the point of coherency every data-cache line holding a byte
// of [address, address + size), so that memory holds what was written
// through the cache; size 0 cleans nothing. Nothing is invalidated: the
// lines stay valid for whoever reads on with the cache on.
void stub_clean_to_coherency(uint32_t address, uint32_t size);

}

#endif

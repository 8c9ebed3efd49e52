/*
 * The processor registers that the loader stub's platform check reads, as
 * typed values (ARM Architecture Reference Manual, ARMv7-A/R), and the one
 * read accessor per register. The layouts compile everywhere; the reads
 * need the real processor (uefi/cpu_state_arm.cpp) and are stood in for by
 * the host tests.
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

extern "C" {

program_status stub_read_cpsr();
// Readable only in HYP mode; any other mode takes an undefined-instruction
// exception, so callers test the mode first.
system_control stub_read_hsctlr();
system_control stub_read_sctlr();
memory_model_feature_0 stub_read_id_mmfr0();

}

#endif

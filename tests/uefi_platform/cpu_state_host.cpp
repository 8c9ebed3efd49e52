// Host stand-in for uefi/cpu_state_arm.cpp.
#include "cpu_state_host.h"

namespace host_cpu {
registers state;
}

using host_cpu::state;

program_status stub_read_cpsr()
{
	state.cpsr_reads++;
	return {state.cpsr};
}

system_control stub_read_hsctlr()
{
	state.hsctlr_reads++;
	// Takes the mode from state.cpsr directly, so this check doesn't add to cpsr_reads.
	if (!program_status{state.cpsr}.hyp())
		state.hsctlr_reads_outside_hyp++;
	return {state.hsctlr};
}

system_control stub_read_sctlr()
{
	state.sctlr_reads++;
	return {state.sctlr};
}

memory_model_feature_0 stub_read_id_mmfr0()
{
	state.id_mmfr0_reads++;
	return {state.id_mmfr0};
}

void stub_clean_to_coherency(uint32_t address, uint32_t size)
{
	// The 32-bit address is used as a host pointer, so the range must lie below 4 GiB and be
	// readable for size bytes.
	const auto *bytes = reinterpret_cast<const uint8_t *>(uintptr_t{address});
	state.cleans.push_back({address, size, std::vector<uint8_t>(bytes, bytes + size)});
}

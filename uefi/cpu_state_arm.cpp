// The platform check's register reads on the processor itself. Each read
// is volatile: the mode and the MMU state change between the entry and the
// exit snapshot, so no read may be merged with an earlier one.
#include "uefi/cpu_state.h"

program_status stub_read_cpsr()
{
	uint32_t value;
	asm volatile("mrs %0, cpsr" : "=r"(value));
	return {value};
}

system_control stub_read_hsctlr()
{
	uint32_t value;
	asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
	return {value};
}

system_control stub_read_sctlr()
{
	uint32_t value;
	asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
	return {value};
}

memory_model_feature_0 stub_read_id_mmfr0()
{
	uint32_t value;
	asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
	return {value};
}

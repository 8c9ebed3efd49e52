// The platform check's register reads on the processor itself. Each read
// is volatile: the mode and the MMU state change between the entry and the
// exit snapshot, so no read may be merged with an earlier one.
#include "cp15.h"
#include "uefi/cpu_state.h"

// The register tuples of cp15.h as inline-assembly text.
#define CP15_TEXT_(...) #__VA_ARGS__
#define CP15_TEXT(...) CP15_TEXT_(__VA_ARGS__)

program_status stub_read_cpsr()
{
	uint32_t value;
	asm volatile("mrs %0, cpsr" : "=r"(value));
	return {value};
}

system_control stub_read_hsctlr()
{
	uint32_t value;
	asm volatile("mrc " CP15_TEXT(CP15_HSCTLR(%0)) : "=r"(value));
	return {value};
}

system_control stub_read_sctlr()
{
	uint32_t value;
	asm volatile("mrc " CP15_TEXT(CP15_SCTLR(%0)) : "=r"(value));
	return {value};
}

memory_model_feature_0 stub_read_id_mmfr0()
{
	uint32_t value;
	asm volatile("mrc " CP15_TEXT(CP15_ID_MMFR0(%0)) : "=r"(value));
	return {value};
}

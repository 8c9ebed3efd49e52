// The stub's register reads and its cache clean on the processor itself.
// Each read is volatile: the mode and the MMU state change between the
// entry and the exit snapshot, so no read may be merged with an earlier one.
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

namespace {

cache_type read_ctr()
{
	uint32_t value;
	asm volatile("mrc " CP15_TEXT(CP15_CTR(%0)) : "=r"(value));
	return {value};
}

} // namespace

// UEFI on this architecture means ARMv7, so the barrier is the instruction
// rather than its CP15 form, which the firmware may have disabled (SCTLR
// CP15BEN). The first "memory" clobber keeps every store to the range
// ahead of the cleans, the last keeps them all ahead of what follows.
__attribute__((target("arch=armv7-a"))) void stub_clean_to_coherency(uint32_t address, uint32_t size)
{
	if (size == 0)
		return;
	const uint32_t line_size = read_ctr().data_line_size();
	const cache_line_span lines = cache_lines_of(address, size, line_size);
	asm volatile("" : : : "memory");
	for (uint32_t line = lines.first;; line += line_size) {
		asm volatile("mcr " CP15_TEXT(CP15_DCCMVAC(%0)) : : "r"(line));
		if (line == lines.last)
			break;
	}
	asm volatile("dsb sy" : : : "memory");
}

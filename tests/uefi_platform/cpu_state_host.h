// The stub's register reads on the host: the values a test sets, and a
// count of every read, so that a test sees which registers the code under
// test looked at. HSCTLR read outside HYP mode would be an
// undefined-instruction exception on the processor; here it is counted.
// Each clean to the point of coherency is recorded with the bytes that it
// would have written back, so that a test can tell whether a range was
// cleaned after its last write.
#ifndef XZBOOT_TESTS_UEFI_PLATFORM_CPU_STATE_HOST_H
#define XZBOOT_TESTS_UEFI_PLATFORM_CPU_STATE_HOST_H

#include <cstdint>
#include <vector>

#include "uefi/cpu_state.h"

namespace host_cpu {

struct clean {
	uint32_t address;
	uint32_t size;
	std::vector<uint8_t> bytes; // the range as memory held it at the clean
};

struct registers {
	uint32_t cpsr = 0x600001d3; // SVC, I, F and A masked
	uint32_t sctlr = 0x00c50879; // MMU, caches on: as the firmware leaves it
	uint32_t hsctlr = 0;
	uint32_t id_mmfr0 = 0x10201105; // long-descriptor VMSA

	unsigned cpsr_reads = 0;
	unsigned sctlr_reads = 0;
	unsigned hsctlr_reads = 0;
	unsigned id_mmfr0_reads = 0;
	unsigned hsctlr_reads_outside_hyp = 0;

	std::vector<clean> cleans;
};

// What the next reads return; reset to the defaults above by each fixture.
extern registers state;

} // namespace host_cpu

#endif

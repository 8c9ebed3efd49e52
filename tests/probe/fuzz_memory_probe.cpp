// Arbitrary blobs as boot data. The tree gets a buffer of exactly its
// declared size, so the sanitizer catches any read past it; the probe must
// answer with the start or a 2 MiB boundary and leave the blob untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot.h"

namespace {

constexpr size_t header_size = 40;

uint32_t read_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < header_size)
		return -1;
	uint32_t total = read_be32(data + 4);
	if (total < header_size || total > size)
		return -1;

	uint8_t *tree = static_cast<uint8_t *>(malloc(total));
	memcpy(tree, data, total);
	const uint32_t starts[] = {0x00000000, 0x40000000, 0x80000000, 0xF8000000, 0xFFFFFFFF};
	for (uint32_t start : starts) {
		uint32_t ram = boot_probe_memory_start(start, tree);
		if (ram != start && ((ram & 0x1FFFFF) != 0 || ram > 0xFFE00000))
			abort();
	}
	if (memcmp(tree, data, total) != 0)
		abort();
	free(tree);
	return 0;
}

// Little-endian fields appended to a byte run, as the TCG event structures
// lay them out; shared by the TPM log's tests and its fuzzer.
#ifndef XZBOOT_TESTS_UEFI_TABLES_TCG_BYTES_H
#define XZBOOT_TESTS_UEFI_TABLES_TCG_BYTES_H

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v));
	b.push_back(static_cast<uint8_t>(v >> 8));
}

#endif

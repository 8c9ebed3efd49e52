// Little-endian fields appended to a byte run, as the TCG event structures
// lay them out, and the TCG 2 events built from them; shared by the TPM
// log's tests, its fuzzer and the tests of what the kernel is handed.
#ifndef XZBOOT_TESTS_UEFI_TABLES_TCG_BYTES_H
#define XZBOOT_TESTS_UEFI_TABLES_TCG_BYTES_H

#include <cstdint>
#include <cstring>
#include <utility>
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

using Digests = std::vector<std::pair<uint16_t, uint16_t>>; // algorithm ID, digest size

constexpr uint16_t sha1 = 0x0004;
constexpr uint16_t sha256 = 0x000B;

inline Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The first event of a TCG 2 log, in TCG 1.2 form.
inline Bytes spec_id_header(const Digests &algorithms, const char *signature = "Spec ID Event03")
{
	Bytes data(16, 0);
	std::memcpy(data.data(), signature, std::strlen(signature) + 1);
	put32(data, 0);					// platform class
	data.insert(data.end(), {0, 2, 0, 2});		// version minor, major, errata; UINTN size
	put32(data, static_cast<uint32_t>(algorithms.size()));
	for (auto [id, size] : algorithms) {
		put16(data, id);
		put16(data, size);
	}
	data.push_back(0); // vendor information size

	Bytes event;
	put32(event, 0); // PCR
	put32(event, 3); // EV_NO_ACTION
	event.insert(event.end(), 20, 0);
	put32(event, static_cast<uint32_t>(data.size()));
	return event + data;
}

inline Bytes tcg2_event(uint32_t type, const Digests &digests, uint32_t data_size)
{
	Bytes event;
	put32(event, 7); // PCR
	put32(event, type);
	put32(event, static_cast<uint32_t>(digests.size()));
	for (auto [id, size] : digests) {
		put16(event, id);
		event.insert(event.end(), size, 0xD1);
	}
	put32(event, data_size);
	event.insert(event.end(), data_size, 0xE0);
	return event;
}

#endif

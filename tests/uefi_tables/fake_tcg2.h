// The firmware's TCG2 protocol and final-events table as the TPM log's
// tests and the tests of what the kernel is handed lay them out.
#ifndef XZBOOT_TESTS_UEFI_TABLES_FAKE_TCG2_H
#define XZBOOT_TESTS_UEFI_TABLES_FAKE_TCG2_H

#include <map>
#include <vector>

#include "tcg_bytes.h"
#include "uefi/protocols.h"

// A TCG2 protocol that hands out a prepared answer per log format.
struct FakeTcg2 {
	EFI_TCG2_PROTOCOL protocol{};
	struct Answer {
		EFI_STATUS status;
		uint64_t first, last;
	};
	std::map<uint32_t, Answer> answers;
	std::vector<uint32_t> formats;

	static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *self, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
					       EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
	{
		auto *tcg2 = reinterpret_cast<FakeTcg2 *>(self);
		tcg2->formats.push_back(format);
		auto it = tcg2->answers.find(format);
		if (it == tcg2->answers.end())
			return EFI_INVALID_PARAMETER;
		// Written even on failure: the stub must not believe them then.
		*location = it->second.first;
		*last_entry = it->second.last;
		*truncated = 1;
		return it->second.status;
	}

	FakeTcg2() { protocol.GetEventLog = get_event_log; }
};

// A final-events table: version 1, `count` events, then `events`.
inline Bytes final_events_table(uint64_t count, const std::vector<Bytes> &events)
{
	Bytes table;
	put32(table, 1);
	put32(table, 0);
	put32(table, static_cast<uint32_t>(count));
	put32(table, static_cast<uint32_t>(count >> 32));
	for (const Bytes &e : events)
		table = table + e;
	return table;
}

#endif

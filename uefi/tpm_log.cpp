/*
 * The firmware's TPM event log, copied for the kernel. The log is reachable
 * only through the TCG2 protocol, which is gone with boot services, so the
 * stub copies it from its first event to the end of its last into a table
 * of its own. The firmware reports where the last event starts, not where
 * it ends: the last event's size is read from the event itself.
 *
 * Events are packed and may lie at any alignment; every field is read
 * bytewise.
 */
#include <stdint.h>
#include <string.h>

#include "uefi/stub.h"

namespace {

constexpr uint32_t record_header_size = 12; // log_size, final_events_size, log_format and spare

// TCG 1.2 event (TCG_PCR_EVENT): PCR index, type, SHA-1 digest, data size.
constexpr uint32_t tcg1_event_type_offset = 4;
constexpr uint32_t tcg1_digest_offset = 8;
constexpr uint32_t tcg1_digest_size = 20;
constexpr uint32_t tcg1_event_size_offset = 28;
constexpr uint32_t tcg1_header_size = 32;

// TCG 2 event (TCG_PCR_EVENT2): PCR index, type, digest count, digests.
constexpr uint32_t tcg2_event_type_offset = 4;
constexpr uint32_t tcg2_digest_count_offset = 8;
constexpr uint32_t tcg2_digests_offset = 12;

// The TCG Spec ID event that opens a TCG 2 log, in TCG 1.2 form.
constexpr uint32_t ev_no_action = 3;
constexpr uint32_t spec_id_signature_offset = tcg1_header_size;
constexpr char spec_id_signature[16] = "Spec ID Event03";
constexpr uint32_t spec_id_algorithm_count_offset = 0x38;
constexpr uint32_t spec_id_algorithms_offset = 0x3C;
constexpr uint32_t spec_id_algorithm_entry_size = 4; // algorithm ID, digest size

constexpr uint32_t final_events_offset = 16;
constexpr uint64_t unreachable_log_size = ~0ull;

uint32_t read_u32(const uint8_t *p)
{
	uint32_t value;
	memcpy(&value, p, sizeof(value));
	return value;
}

uint16_t read_u16(const uint8_t *p)
{
	uint16_t value;
	memcpy(&value, p, sizeof(value));
	return value;
}

const uint8_t *bytes_at(uint32_t address)
{
	return static_cast<const uint8_t *>(stub_pointer(address));
}

bool is_spec_id_header(const uint8_t *header)
{
	static constexpr uint8_t zero_digest[tcg1_digest_size] = {};
	return read_u32(header) == 0 && read_u32(header + tcg1_event_type_offset) == ev_no_action &&
	       memcmp(header + tcg1_digest_offset, zero_digest, sizeof(zero_digest)) == 0 &&
	       memcmp(header + spec_id_signature_offset, spec_id_signature, sizeof(spec_id_signature)) == 0;
}

// The digest size that the header lists for an algorithm; false when the
// algorithm is not in its list.
bool listed_digest_size(const uint8_t *header, uint32_t algorithms, uint16_t algorithm, uint16_t *size)
{
	const uint8_t *entry = header + spec_id_algorithms_offset;
	for (uint32_t i = 0; i < algorithms; i++, entry += spec_id_algorithm_entry_size) {
		if (read_u16(entry) == algorithm) {
			*size = read_u16(entry + 2);
			return true;
		}
	}
	return false;
}

// Size of a TCG 2 event, whose digest sizes only the log's header knows;
// 0 when the event cannot be sized against that header. It is reckoned in
// 64 bits: a corrupt EventSize near 4 GiB must not wrap into a small size
// that ends the copy inside the event, and an event larger than 4 GiB lies
// in no memory that this program can reach.
uint32_t tcg2_event_size(const uint8_t *event, const uint8_t *header)
{
	if (!is_spec_id_header(header))
		return 0;
	const uint32_t algorithms = read_u32(header + spec_id_algorithm_count_offset);
	if (algorithms == 0 || read_u32(event + tcg2_digest_count_offset) != algorithms)
		return 0;

	uint64_t offset = tcg2_digests_offset;
	for (uint32_t i = 0; i < algorithms; i++) {
		uint16_t digest_size;
		if (!listed_digest_size(header, algorithms, read_u16(event + offset), &digest_size))
			return 0;
		offset += sizeof(uint16_t) + digest_size;
		if (offset > UINT32_MAX)
			return 0;
	}
	const uint32_t data_size = read_u32(event + offset);
	if (data_size == 0 && read_u32(event + tcg2_event_type_offset) == 0)
		return 0;
	const uint64_t size = offset + sizeof(uint32_t) + data_size;
	return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

// Asks for the log in one format; false when the firmware has none in it.
// A log that starts or ends above 4 GiB is out of this 32-bit program's
// reach: its low address bits would name some other memory.
bool get_event_log(EFI_TCG2_PROTOCOL *tcg2, uint32_t format, uint32_t *first, uint32_t *last)
{
	EFI_PHYSICAL_ADDRESS location = 0;
	EFI_PHYSICAL_ADDRESS last_entry = 0;
	BOOLEAN truncated = 0;
	EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
	if (status != EFI_SUCCESS || location == 0)
		return false;
	if ((location | last_entry) >> 32)
		return false;
	*first = static_cast<uint32_t>(location);
	*last = static_cast<uint32_t>(last_entry);
	return true;
}

// The log from its first event to the end of its last, in 64 bits so that
// a large last event cannot wrap into a small size. A last event reported
// below the first describes no log that fits in memory.
uint64_t log_size(uint32_t format, uint32_t first, uint32_t last)
{
	if (last == 0)
		return 0;
	if (last < first)
		return unreachable_log_size;
	const uint64_t to_last = uint64_t(last) - first;
	if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
		return to_last + tcg2_event_size(bytes_at(last), bytes_at(first));
	return to_last + tcg1_header_size + read_u32(bytes_at(last) + tcg1_event_size_offset);
}

} // namespace

// Events that the firmware logged after the TCG 2 log was handed out land
// in the final-events table; the kernel needs their total size.
uint32_t stub_final_events_size(const void *table, const void *log_header)
{
	if (!table || !log_header)
		return 0;
	const auto *bytes = static_cast<const uint8_t *>(table);
	const auto *header = static_cast<const uint8_t *>(log_header);
	// The low word of NumberOfEvents, taken as a signed count.
	int32_t count = static_cast<int32_t>(read_u32(bytes + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents)));
	uint32_t total = 0;
	for (; count > 0; count--) {
		const uint32_t size = tcg2_event_size(bytes + final_events_offset + total, header);
		// The walk cannot move past an event it cannot size: every later
		// event would add 0 as well. Nor past 4 GiB of table, where the
		// next event could not lie.
		if (size == 0 || size > UINT32_MAX - total)
			break;
		total += size;
	}
	return total;
}

tpm_log_record *stub_tpm_log = nullptr;

void stub_install_tpm_log_table()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	void *interface = nullptr;
	if (bs->LocateProtocol(efi_guid_arg(EFI_TCG2_PROTOCOL_GUID), nullptr, &interface) != EFI_SUCCESS)
		return;
	auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

	uint32_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
	uint32_t first, last;
	if (!get_event_log(tcg2, format, &first, &last)) {
		format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
		if (!get_event_log(tcg2, format, &first, &last))
			return;
	}
	const uint64_t size = log_size(format, first, last);

	// A size that does not fit the 32-bit address space with the header is
	// one that no pool can hold.
	void *buffer = nullptr;
	EFI_STATUS status = size > UINT32_MAX - record_header_size
				    ? EFI_OUT_OF_RESOURCES
				    : bs->AllocatePool(EfiLoaderData, static_cast<uint32_t>(size) + record_header_size,
						       &buffer);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
		return;
	}
	auto *record = static_cast<tpm_log_record *>(buffer);
	const uint32_t final_size =
		format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
			? stub_final_events_size(stub_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), bytes_at(first))
			: 0;

	memset(record, 0, static_cast<uint32_t>(size) + record_header_size);
	record->log_size = static_cast<uint32_t>(size);
	record->final_events_size = final_size;
	record->log_format = static_cast<uint8_t>(format);
	memcpy(record->event_log, bytes_at(first), static_cast<uint32_t>(size));

	if (bs->InstallConfigurationTable(efi_guid_arg(tpm_log_table_guid), record) != EFI_SUCCESS)
		bs->FreePool(record);
	else
		stub_tpm_log = record;
}

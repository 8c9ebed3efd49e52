// The TPM log's sizing under logs laid out from arbitrary choices, in both
// formats and with a final-events table: no read past what the firmware
// laid out (the log and the table each end at an inaccessible page), and a
// record whose sizes are ones the layout allows: the last event copied
// whole or not at all, and the final events counted to the end of one of
// them. A size that wrapped in 32 bits would be neither.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "tcg_bytes.h"
#include "uefi/stub.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t record_header_size = 12;

// Firmware memory below 4 GiB whose end touches an inaccessible page: the
// bytes placed there end exactly at the page.
class GuardedRegion {
public:
	static constexpr uint32_t room = 0x10000;

	GuardedRegion()
	{
		void *p = mmap(nullptr, room + EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
		FUZZ_CHECK(p != MAP_FAILED);
		base_ = static_cast<uint8_t *>(p);
		FUZZ_CHECK(mprotect(base_ + room, EFI_PAGE_SIZE, PROT_NONE) == 0);
	}

	uint8_t *place(const Bytes &bytes)
	{
		FUZZ_CHECK(bytes.size() <= room);
		uint8_t *start = base_ + room - bytes.size();
		if (!bytes.empty())
			std::memcpy(start, bytes.data(), bytes.size());
		return start;
	}

private:
	uint8_t *base_;
};

struct Algorithm {
	uint16_t id;
	uint16_t digest_size;
};

// The header's choices, as the events are laid out against them.
struct Header {
	std::vector<Algorithm> algorithms; // the list as laid out
	uint32_t claimed = 0;		    // the count it states, at most the list's length
	bool valid = true;		    // it is a Spec ID header at all
};

const uint16_t known_ids[] = {0x0004, 0x000B, 0x000C, 0x000D, 0x0012};

Bytes spec_id_header(FuzzedDataProvider &in, Header &h)
{
	const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 5);
	for (uint32_t i = 0; i < n; i++) {
		const uint16_t id = in.ConsumeBool() ? known_ids[in.ConsumeIntegralInRange<size_t>(0, 4)]
						     : in.ConsumeIntegral<uint16_t>();
		h.algorithms.push_back({id, in.ConsumeIntegralInRange<uint16_t>(0, 64)});
	}
	h.claimed = in.ConsumeIntegralInRange<uint32_t>(0, n);

	Bytes data(16, 0);
	std::memcpy(data.data(), "Spec ID Event03", 16);
	if (in.ConsumeBool()) {
		data[in.ConsumeIntegralInRange<size_t>(0, 15)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
		h.valid = false;
	}
	put32(data, 0);
	data.insert(data.end(), {0, 2, 0, 2});
	put32(data, h.claimed);
	for (const Algorithm &a : h.algorithms) {
		put16(data, a.id);
		put16(data, a.digest_size);
	}
	data.push_back(0);

	Bytes event;
	const uint32_t pcr = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
	const uint32_t type = in.ConsumeBool() ? 3 : in.ConsumeIntegral<uint32_t>();
	put32(event, pcr);
	put32(event, type);
	Bytes digest(20, 0);
	if (in.ConsumeBool()) {
		digest[in.ConsumeIntegralInRange<size_t>(0, 19)] = in.ConsumeIntegralInRange<uint8_t>(1, 255);
		h.valid = false;
	}
	if (pcr != 0 || type != 3)
		h.valid = false;
	event.insert(event.end(), digest.begin(), digest.end());
	put32(event, static_cast<uint32_t>(data.size()));
	event.insert(event.end(), data.begin(), data.end());
	return event;
}

// A TCG 2 event laid out against the header. Its extent is known when it
// is laid out to the end of its data; an event whose digest list names an
// algorithm the header lacks, whose count is not the header's (or the
// header lists none or is no Spec ID header), or whose type and data size
// are both 0, has none.
// data_room bounds the data that is laid out; a larger EventSize claims
// data past what exists, or, with only_past_4_gib, an extent past 4 GiB
// that no walk may follow.
Bytes tcg2_event(FuzzedDataProvider &in, const Header &h, uint32_t data_room, bool only_past_4_gib,
		 std::optional<uint64_t> &extent)
{
	Bytes event;
	extent.reset();
	put32(event, in.ConsumeIntegral<uint32_t>());
	const uint32_t type = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
	put32(event, type);
	const bool count_matches = in.ConsumeBool();
	const uint32_t count = count_matches ? h.claimed : in.ConsumeIntegral<uint32_t>();
	put32(event, count);
	if (!h.valid || count != h.claimed || count == 0)
		return event;
	const std::vector<Algorithm> listed(h.algorithms.begin(), h.algorithms.begin() + h.claimed);
	for (uint32_t i = 0; i < count; i++) {
		const bool use_listed = in.ConsumeIntegralInRange<int>(0, 7) != 0;
		const uint16_t id = use_listed ? listed[in.ConsumeIntegralInRange<size_t>(0, count - 1)].id
					       : in.ConsumeIntegral<uint16_t>();
		put16(event, id);
		const Algorithm *first = nullptr;
		for (const Algorithm &a : listed)
			if (a.id == id) {
				first = &a;
				break;
			}
		if (!first)
			return event;
		event.insert(event.end(), first->digest_size, 0xD1);
	}
	const uint32_t data_size = in.ConsumeBool()  ? in.ConsumeIntegralInRange<uint32_t>(0, data_room)
				   : only_past_4_gib ? in.ConsumeIntegralInRange<uint32_t>(UINT32_MAX - 15, UINT32_MAX)
						     : in.ConsumeIntegral<uint32_t>();
	put32(event, data_size);
	// Type and data size both 0 end the log: such an event has no extent.
	if (type == 0 && data_size == 0)
		return event;
	if (data_size <= data_room) {
		event.insert(event.end(), data_size, 0xE0);
		extent = event.size();
	} else {
		extent = uint64_t(event.size()) + data_size;
	}
	return event;
}

// Memory kept for the whole run: mapping it per input would cost more than
// the sizing itself.
GuardedRegion *log_region;
GuardedRegion *table_region;

uint64_t offered_first, offered_last;
uint32_t offered_format;
uint32_t laid_out_log; // bytes of the log that exist from the first event on
void *installed;

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
				EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
	*truncated = 0;
	if (format != offered_format)
		return EFI_INVALID_PARAMETER;
	*location = offered_first;
	*last_entry = offered_last;
	return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL tcg2 = {nullptr, get_event_log};

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *, VOID **interface)
{
	FUZZ_CHECK(std::memcmp(guid, &EFI_TCG2_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0);
	*interface = &tcg2;
	return EFI_SUCCESS;
}

std::vector<uint64_t> allocations; // the sizes asked for

// A record larger than the log that exists could only be filled from
// memory that does not: refused, after its size has been noted.
EFI_STATUS EFIAPI allocate_pool(UINT32 type, UINTN size, VOID **buffer)
{
	FUZZ_CHECK(type == EfiLoaderData);
	allocations.push_back(size);
	if (size > laid_out_log + record_header_size)
		return EFI_OUT_OF_RESOURCES;
	*buffer = std::malloc(size);
	return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer)
{
	std::free(buffer);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(EFI_GUID *guid, VOID *table)
{
	FUZZ_CHECK(std::memcmp(guid, &tpm_log_table_guid, sizeof(EFI_GUID)) == 0);
	installed = table;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *)
{
	return EFI_SUCCESS;
}

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE system_table;
EFI_CONFIGURATION_TABLE final_events_entry;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!log_region) {
		log_region = new GuardedRegion;
		table_region = new GuardedRegion;
	}
	boot_services.LocateProtocol = locate_protocol;
	boot_services.AllocatePool = allocate_pool;
	boot_services.FreePool = free_pool;
	boot_services.InstallConfigurationTable = install_configuration_table;
	con_out.OutputString = output_string;
	system_table.BootServices = &boot_services;
	system_table.ConOut = &con_out;
	system_table.NumberOfTableEntries = 0;
	system_table.ConfigurationTable = &final_events_entry;
	stub_system_table = &system_table;
	stub_verbosity = 7;
	allocations.clear();
	installed = nullptr;

	FuzzedDataProvider in(data, size);
	const bool tcg2_format = in.ConsumeBool();
	offered_format = tcg2_format ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;

	// The log: a first event, events between that nobody reads, a last.
	Header header;
	Bytes log = tcg2_format ? spec_id_header(in, header) : Bytes{};
	const Bytes between = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
	log.insert(log.end(), between.begin(), between.end());
	const uint32_t to_last = static_cast<uint32_t>(log.size());
	std::optional<uint64_t> last_extent;
	const bool has_last = in.ConsumeIntegralInRange<int>(0, 15) != 0;
	if (has_last) {
		if (tcg2_format) {
			const Bytes last = tcg2_event(in, header, 256, false, last_extent);
			log.insert(log.end(), last.begin(), last.end());
		} else {
			Bytes last(28, 0x5A);
			const uint32_t data_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 256)
								    : in.ConsumeIntegral<uint32_t>();
			put32(last, data_size);
			if (data_size <= 256)
				last.insert(last.end(), data_size, 0xE1);
			log.insert(log.end(), last.begin(), last.end());
			last_extent = 32 + uint64_t(data_size);
		}
	}
	// A TCG 1.2 log's first event is only read as the last one.
	if (log.empty())
		return 0;
	const uint8_t *first = log_region->place(log);
	laid_out_log = static_cast<uint32_t>(log.size());
	offered_first = stub_address(first);
	offered_last = has_last ? offered_first + to_last : 0;

	// The final-events table: events laid out in a row, then one whose
	// digest count no header has, so a walk that follows the layout stops
	// before the guard page.
	std::vector<std::optional<uint64_t>> final_extents;
	uint64_t number_of_events = 0;
	if (in.ConsumeBool()) {
		Bytes table;
		put32(table, 1);
		put32(table, 0);
		number_of_events = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 8)
						    : in.ConsumeIntegral<uint64_t>();
		put32(table, static_cast<uint32_t>(number_of_events));
		put32(table, static_cast<uint32_t>(number_of_events >> 32));
		const uint32_t events = in.ConsumeIntegralInRange<uint32_t>(0, 6);
		for (uint32_t i = 0; i < events; i++) {
			std::optional<uint64_t> extent;
			const Bytes event = tcg2_event(in, header, 128, true, extent);
			table.insert(table.end(), event.begin(), event.end());
			final_extents.push_back(extent);
			// The walk cannot pass an event without a known end.
			if (!extent || *extent != event.size())
				break;
		}
		put32(table, 0);
		put32(table, 0);
		put32(table, header.claimed + 1);
		final_events_entry = {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table_region->place(table)};
		system_table.NumberOfTableEntries = 1;
	}

	stub_install_tpm_log_table();

	// The size the layout gives: through the last event when its extent
	// is known and fits 32 bits, else only up to it.
	uint64_t log_size = 0;
	if (has_last)
		log_size = last_extent && *last_extent <= UINT32_MAX ? to_last + *last_extent : to_last;
	FUZZ_CHECK(allocations.size() <= 1);
	if (!allocations.empty())
		FUZZ_CHECK(allocations[0] - record_header_size == log_size);

	// The final events: counted to the end of one of the first events that
	// the count covers, each with a known end, within 32 bits.
	std::set<uint64_t> final_sizes = {0};
	if (tcg2_format) {
		const int32_t count = static_cast<int32_t>(number_of_events);
		uint64_t total = 0;
		for (int32_t i = 0; i < count && i < static_cast<int32_t>(final_extents.size()); i++) {
			if (!final_extents[i])
				break;
			total += *final_extents[i];
			if (total > UINT32_MAX)
				break;
			final_sizes.insert(total);
		}
	}

	if (installed) {
		const auto *record = static_cast<const tpm_log_record *>(installed);
		FUZZ_CHECK(record->log_format == offered_format);
		FUZZ_CHECK(record->log_size == log_size);
		FUZZ_CHECK(final_sizes.count(record->final_events_size));
		FUZZ_CHECK(std::memcmp(record->event_log, first, record->log_size) == 0);
		std::free(installed);
	}
	return 0;
}

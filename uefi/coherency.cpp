// What the kernel is handed, made visible to a kernel that starts with its
// data cache off. When the firmware ran with its MMU on, everything written
// under UEFI went through its write-back cache: the records installed for
// the kernel, the initial RAM disk that the firmware's load-file provider
// read in, the final memory map with the virtual starts written into it,
// the events that the firmware appended to its final-events table while it
// left boot services, and the system table and runtime services table,
// whose pointers and CRCs SetVirtualAddressMap rewrote. Until those lines
// are written back, memory holds older bytes, and a kernel that reads with
// its cache off, or invalidates its cache before using it, sees them. The
// head cleans the tree and the kernel it decodes; the rest is cleaned here,
// by address, once nothing writes it any more.
//
// Only clean, never invalidate: the lines stay valid for the decoding,
// which on these roads still runs on the firmware's caches.
#include <string.h>

#include "libfdt.h"
#include "uefi/cpu_state.h"
#include "uefi/stub.h"

namespace {

constexpr uint64_t address_space_end = 0x100000000ull;

// A range is noted only when it lies inside the 32-bit address space: a
// record whose stated size runs past it is not memory that can be cleaned.
// Address 0 is memory like any other (RAM starts there on some boards):
// what is absent is told by its callers.
void add_range(handed_ranges *handed, uint64_t address, uint64_t size)
{
	if (size == 0 || address + size > address_space_end || handed->count == handed->capacity)
		return;
	handed->range[handed->count++] = {static_cast<uint32_t>(address), static_cast<uint32_t>(size)};
}

void add_object(handed_ranges *handed, const void *object, uint64_t size)
{
	if (object)
		add_range(handed, stub_address(object), size);
}

// What the kernel finds under each GUID, at the size it reads: a fixed
// part, and for a record that states its own length in its first word,
// that length on top. Whatever installed a record, that is the one the
// kernel will use. The TPM log that this stub copied itself is believed at
// its length, which the stub wrote; any other length word only up to the
// longest record of that kind that the stub hands on or takes over. Beyond
// it a corrupt word would send the clean across memory that the firmware
// may not even map, after the exit, with nobody left to tell.
struct handed_record {
	EFI_GUID guid;
	uint16_t fixed_size;
	uint32_t max_length; // of a record sized by its first word; 0: fixed size
};

// A TPM event log of one boot holds some hundreds of events of about a
// hundred bytes each, and firmware keeps it in an area of its own of tens
// of KiB: 1 MiB is far above any real log an earlier stage could have left,
// and still a bounded clean.
constexpr uint32_t max_tpm_log_size = 0x100000;

static_assert(offsetof(seed_record, length) == 0 && offsetof(tpm_log_record, log_size) == 0);

constexpr handed_record handed_records[] = {
	{processor_state_table_guid, sizeof(processor_state_record), 0},
	{reservation_list_guid, sizeof(reservation_list_head), 0},
	{framebuffer_info_table_guid, sizeof(framebuffer_info), 0},
	{seed_record_guid, sizeof(seed_record), seed_fresh_size + seed_kept_max},
	{tpm_log_table_guid, offsetof(tpm_log_record, event_log), max_tpm_log_size},
};

// Room for each range noted: the system table, its runtime services and
// configuration tables, the records, the final-events table, the final
// memory map and the initial RAM disk.
static_assert(handed_ranges::capacity == 3 + sizeof(handed_records) / sizeof(handed_records[0]) + 3);

// The record's length word; its record is packed, so the word may lie
// unaligned.
uint32_t length_word(const void *table)
{
	uint32_t length;
	memcpy(&length, table, sizeof(length));
	return length;
}

void add_records(handed_ranges *handed)
{
	for (const handed_record &record : handed_records) {
		const void *table = stub_find_config_table(record.guid);
		if (!table)
			continue;
		uint64_t size = record.fixed_size;
		if (record.max_length) {
			const uint32_t length = length_word(table);
			if (length > record.max_length && table != stub_tpm_log) {
				stub_print_message(STUB_DEBUG
						   "DEBUG: Not cleaning the table at 0x%lx: length 0x%lx, at most 0x%lx\n",
						   static_cast<unsigned long>(stub_address(table)),
						   static_cast<unsigned long>(length),
						   static_cast<unsigned long>(record.max_length));
				continue;
			}
			size += length;
		}
		add_object(handed, table, size);
	}
}

// The events of a TCG 2 log are sized against the header event that opens
// the copied log; a copy without events, or of a TCG 1.2 log, has none.
const void *tcg2_log_header()
{
	const auto *log = static_cast<const tpm_log_record *>(stub_find_config_table(tpm_log_table_guid));
	if (!log || length_word(log) == 0 || log->log_format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
		return nullptr;
	return log->event_log;
}

// The final-events table as the exit left it: its fixed part and, when the
// log's header can size them, the events behind it.
void add_final_events(handed_ranges *handed)
{
	add_object(handed, handed->final_events,
		   uint64_t{sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)} +
			   stub_final_events_size(handed->final_events, handed->log_header));
}

// A /chosen value of the tree, big-endian, of 4 or 8 bytes; 0 when absent.
uint64_t chosen_value(const void *tree, int chosen, const char *name)
{
	int length = 0;
	const auto *bytes = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, name, &length));
	if (!bytes || (length != sizeof(fdt64_t) && length != sizeof(fdt32_t)))
		return 0;
	uint64_t value = 0;
	for (int i = 0; i < length; i++)
		value = value << 8 | bytes[i];
	return value;
}

// The final memory map and the initial RAM disk, as the kernel will find
// them named in /chosen.
void add_chosen_ranges(handed_ranges *handed, const void *tree)
{
	const int chosen = fdt_path_offset(tree, "/chosen");
	if (chosen < 0)
		return;
	add_range(handed, chosen_value(tree, chosen, "kelvo,uefi-mmap-start"),
		  chosen_value(tree, chosen, "kelvo,uefi-mmap-size"));
	const uint64_t initrd_start = chosen_value(tree, chosen, "kelvo,initrd-start");
	const uint64_t initrd_end = chosen_value(tree, chosen, "kelvo,initrd-end");
	if (initrd_end > initrd_start)
		add_range(handed, initrd_start, initrd_end - initrd_start);
}

// With the MMU off, the firmware's data accesses bypassed the cache: no
// line can be dirty. The exit snapshot holds the control register of the
// mode that the hand-over runs in (HSCTLR in HYP mode, else SCTLR).
bool caches_on_at_exit()
{
	return stub_processor_state && system_control{stub_processor_state->exit_control}.m();
}

} // namespace

void stub_find_handed_tables(handed_ranges *handed)
{
	*handed = {};
	const EFI_SYSTEM_TABLE *st = stub_system_table;
	add_object(handed, st, sizeof(EFI_SYSTEM_TABLE));
	add_object(handed, st->RuntimeServices, sizeof(EFI_RUNTIME_SERVICES));
	add_object(handed, st->ConfigurationTable,
		   uint64_t{st->NumberOfTableEntries} * sizeof(EFI_CONFIGURATION_TABLE));
	add_records(handed);
	handed->final_events = stub_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
	handed->log_header = tcg2_log_header();
}

void stub_clean_handed_ranges(handed_ranges *handed, const void *tree)
{
	add_final_events(handed);
	add_chosen_ranges(handed, tree);
	if (!caches_on_at_exit())
		return;
	for (uint32_t i = 0; i < handed->count; i++)
		stub_clean_to_coherency(handed->range[i].address, handed->range[i].size);
}

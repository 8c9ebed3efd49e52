/*
 * A UEFI firmware of the project's own for the host tests: the system
 * table, boot services, runtime services and console protocols are ordinary
 * functions over a simulated physical memory that lies below 4 GiB of the
 * test process, so the stub's 32-bit addresses are real pointers.
 *
 * What it offers a test:
 *  - a memory map that the test sets (descriptor size and version too),
 *    with real page allocation from it and pool allocation beside it, and
 *    accounting of everything still outstanding;
 *  - configuration tables, a handle database, variables, a console that
 *    records every UTF-16 chunk that it is handed, key strokes;
 *  - a record of every call with its arguments and result;
 *  - failure injection: the Nth call of any service returns a chosen
 *    status without doing anything;
 *  - a hook per service that runs before the service, to change the
 *    firmware's state between calls.
 *
 * Only one FakeFirmware exists at a time: the services reach it through a
 * process-wide pointer, just as real firmware services have no context.
 * To add a service: give it a body in fake_firmware.cpp that starts with
 * enter(), and it is recorded and can be failed like the others.
 */
#ifndef XZBOOT_TESTS_FAKE_FIRMWARE_H
#define XZBOOT_TESTS_FAKE_FIRMWARE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi/efi.h"

namespace fake {

#define FAKE_FIRMWARE_SERVICES(X) \
	X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool) \
	X(FreePool) X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent) \
	X(CheckEvent) X(InstallProtocolInterface) X(ReinstallProtocolInterface) \
	X(UninstallProtocolInterface) X(HandleProtocol) X(RegisterProtocolNotify) X(LocateHandle) \
	X(LocateDevicePath) X(InstallConfigurationTable) X(LoadImage) X(StartImage) X(Exit) \
	X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount) X(Stall) X(SetWatchdogTimer) \
	X(ConnectController) X(DisconnectController) X(OpenProtocol) X(CloseProtocol) \
	X(OpenProtocolInformation) X(ProtocolsPerHandle) X(LocateHandleBuffer) X(LocateProtocol) \
	X(InstallMultipleProtocolInterfaces) X(UninstallMultipleProtocolInterfaces) \
	X(CalculateCrc32) X(CopyMem) X(SetMem) X(CreateEventEx) \
	X(GetTime) X(SetTime) X(GetWakeupTime) X(SetWakeupTime) X(SetVirtualAddressMap) \
	X(ConvertPointer) X(GetVariable) X(GetNextVariableName) X(SetVariable) \
	X(GetNextHighMonotonicCount) X(ResetSystem) X(UpdateCapsule) X(QueryCapsuleCapabilities) \
	X(QueryVariableInfo) \
	X(ConOutReset) X(OutputString) X(TestString) X(QueryMode) X(SetMode) X(SetAttribute) \
	X(ClearScreen) X(SetCursorPosition) X(EnableCursor) X(ConInReset) X(ReadKeyStroke)

enum class Service : unsigned {
#define FAKE_SERVICE_ENUM(name) name,
	FAKE_FIRMWARE_SERVICES(FAKE_SERVICE_ENUM)
#undef FAKE_SERVICE_ENUM
	Count
};
const char *service_name(Service service);
// The boot services proper: these may not be called after ExitBootServices.
bool is_boot_service(Service service);
// The text console's services, which end with the boot services too.
bool is_console_service(Service service);

// One call as the firmware saw it; arguments widened to 64 bits, pointers
// as their addresses.
struct Call {
	Service service;
	std::vector<uint64_t> args;
	EFI_STATUS status;
};

// One row of the memory map as a test writes it.
struct Region {
	uint32_t type;
	uint64_t start;
	uint64_t pages;
	uint64_t attribute = 0;
	uint64_t virtual_start = 0;
	uint64_t end() const { return start + pages * EFI_PAGE_SIZE; }
	bool operator==(const Region &) const = default;
};

struct PageRange {
	uint64_t start;
	uint64_t pages;
	uint32_t type;
	bool operator==(const PageRange &) const = default;
};

// Simulated physical memory. The pool and the firmware's own data come
// from the bottom of it and never show in the memory map; the default map
// offers the rest as conventional memory. Everything lies below the
// address-sanitizer shadow (0x7fff8000), which bounds the usable low range.
inline constexpr uint64_t ram_base = 0x10000000;
inline constexpr uint64_t ram_end = 0x70000000;
inline constexpr uint64_t pool_base = ram_base;
inline constexpr uint64_t pool_end = 0x14000000;
inline constexpr uint64_t firmware_data_base = pool_end;
inline constexpr uint64_t firmware_data_end = 0x18000000;
inline constexpr uint64_t default_conventional_base = 0x20000000;
inline constexpr uint64_t default_conventional_end = ram_end;

class FakeFirmware {
public:
	FakeFirmware();
	~FakeFirmware();
	FakeFirmware(const FakeFirmware &) = delete;
	FakeFirmware &operator=(const FakeFirmware &) = delete;

	static FakeFirmware &active();

	EFI_SYSTEM_TABLE *system_table() { return st_; }
	EFI_BOOT_SERVICES *boot_services() { return bs_; }
	EFI_RUNTIME_SERVICES *runtime_services() { return rt_; }

	/* Memory map. */
	// Replaces the whole map (rows in the order given, which is the order
	// GetMemoryMap reports); pages allocated before are forgotten.
	void set_memory_map(std::vector<Region> regions, uint32_t descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR),
			    uint32_t descriptor_version = 1);
	const std::vector<Region> &memory_map() const { return map_; }
	uint32_t descriptor_size() const { return descriptor_size_; }
	uint32_t map_key() const { return map_key_; }
	// Bytes past the 40 known ones in each descriptor that GetMemoryMap
	// writes, so that a test can see whether descriptors travel whole.
	static constexpr uint8_t descriptor_tail_fill = 0xA5;

	/* Accounting of what the caller holds. */
	std::vector<PageRange> outstanding_pages() const;
	std::vector<std::pair<uint64_t, uint32_t>> outstanding_pool() const; // address, size
	size_t outstanding_events() const { return events_.size(); }
	// The test takes over pages that the code under test keeps by design:
	// false unless the whole range is outstanding.
	bool take_pages(uint64_t start, uint64_t pages);
	// The same for a pool buffer: false unless it is outstanding.
	bool take_pool(uint64_t address);
	// Misuse seen so far: frees of memory never allocated, calls after
	// ExitBootServices, arguments that the UEFI specification forbids.
	const std::vector<std::string> &misuse() const { return misuse_; }
	void note_misuse(std::string what) { misuse_.push_back(std::move(what)); }
	// Nothing outstanding and no misuse; otherwise a description of both.
	std::string leak_report() const;

	/* Memory that the firmware owns (never counted as outstanding). */
	void *firmware_alloc(size_t size, size_t align = 16);

	/* Calls. */
	const std::vector<Call> &calls() const { return calls_; }
	std::vector<Call> calls_of(Service service) const;
	// Calls of the service since the firmware was made or calls were last
	// cleared.
	unsigned count(Service service) const { return counts_[static_cast<unsigned>(service)]; }
	// Forgets the calls so far and starts counting again; failures already
	// asked for keep their place relative to now.
	void clear_calls();

	// The nth call (from 1) of the service from now on returns status.
	void fail(Service service, unsigned nth, EFI_STATUS status);
	// Every call of the service from the nth one on returns status.
	void fail_from(Service service, unsigned nth, EFI_STATUS status);
	// Runs before each call of the service with its number (from 1), ahead
	// of failure injection.
	void on_call(Service service, std::function<void(unsigned nth)> hook);

	/* Configuration tables. */
	void add_config_table(const EFI_GUID &guid, void *table);
	void *config_table(const EFI_GUID &guid) const;
	size_t config_table_count() const { return tables_.size(); }

	/* Handles and protocols. */
	EFI_HANDLE new_handle();
	void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
	void *protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;

	/* Console. */
	const std::vector<std::u16string> &console_chunks() const { return chunks_; }
	std::u16string console_utf16() const;
	std::string console_utf8() const;
	void clear_console() { chunks_.clear(); }
	void push_key(uint16_t scan_code, char16_t unicode_char);

	/* Variables. */
	void set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
			  std::vector<uint8_t> data);

	/* Runtime. */
	bool boot_services_exited() const { return exited_; }
	// The descriptors that SetVirtualAddressMap was handed (whole bytes).
	// When it succeeds, the system table's RuntimeServices and
	// ConfigurationTable pointers that a descriptor covers take their
	// virtual addresses, as real firmware converts them.
	const std::vector<uint8_t> &virtual_map_bytes() const { return virtual_map_; }
	void set_virtual_map_status(EFI_STATUS status) { virtual_map_status_ = status; }

	/* Used by the service bodies. */
	struct Rule {
		Service service;
		unsigned first, last;
		EFI_STATUS status;
	};
	struct Event {
		uint32_t type;
		uint64_t trigger = 0;
		bool signalled = false;
	};
	struct Variable {
		uint32_t attributes;
		std::vector<uint8_t> data;
	};
	struct Handle {
		std::vector<std::pair<EFI_GUID, void *>> protocols;
	};
	// Records the call and tells whether an injected status replaces it;
	// leave() stores the result in the record.
	bool enter(Service service, std::vector<uint64_t> args, EFI_STATUS *injected, size_t *index);
	EFI_STATUS leave(size_t index, EFI_STATUS status);

	EFI_STATUS allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t *memory);
	EFI_STATUS free_pages(uint64_t memory, uint64_t pages);
	bool pages_outstanding(uint64_t start, uint64_t end) const;
	void forget_pages(uint64_t start, uint64_t end);
	EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
				  UINT32 *version);
	EFI_STATUS allocate_pool(uint32_t type, uint32_t size, void **buffer);
	EFI_STATUS free_pool(void *buffer);
	EFI_STATUS install_config_table(const EFI_GUID &guid, void *table);
	void publish_config_tables();
	void convert_to_virtual(uint32_t descriptor_size);

	std::vector<Region> map_;
	uint32_t descriptor_size_ = sizeof(EFI_MEMORY_DESCRIPTOR);
	uint32_t descriptor_version_ = 1;
	uint32_t map_key_ = 1;
	std::vector<unsigned> map_origin_; // which test-given row each row came from
	std::map<uint64_t, PageRange> pages_; // outstanding, keyed by start
	std::map<uint64_t, uint32_t> pool_;   // outstanding, address to size
	uint64_t pool_next_ = pool_base;
	uint64_t firmware_next_ = firmware_data_base;
	std::vector<Call> calls_;
	std::vector<unsigned> counts_;
	std::vector<Rule> rules_;
	std::map<unsigned, std::function<void(unsigned)>> hooks_;
	std::vector<std::string> misuse_;
	std::vector<std::pair<EFI_GUID, void *>> tables_;
	std::map<void *, Handle> handles_;
	std::map<void *, Event> events_;
	std::map<std::pair<std::u16string, std::string>, Variable> variables_;
	std::vector<std::u16string> chunks_;
	std::vector<EFI_INPUT_KEY> keys_;
	std::vector<uint8_t> virtual_map_;
	EFI_STATUS virtual_map_status_ = EFI_SUCCESS;
	bool virtual_map_set_ = false;
	bool exited_ = false;

	EFI_SYSTEM_TABLE *st_;
	EFI_BOOT_SERVICES *bs_;
	EFI_RUNTIME_SERVICES *rt_;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out_;
	SIMPLE_TEXT_OUTPUT_MODE *con_out_mode_;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in_;
	EFI_HANDLE console_out_handle_;
	EFI_HANDLE console_in_handle_;
	EFI_EVENT key_event_;
};

std::string guid_key(const EFI_GUID &guid);
// The CRC-32 of the UEFI table headers (and of CalculateCrc32).
uint32_t crc32(const uint8_t *data, size_t size);
std::string utf16_to_utf8(const std::u16string &text);

} // namespace fake

#endif

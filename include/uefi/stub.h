/*
 * The loader stub's operations and globals, as its files offer them to one
 * another and to the host tests. Addresses and sizes that the stub keeps are
 * 32-bit values; in the host build the fake firmware's memory lies below
 * 4 GiB, so they are real addresses there too.
 */
#ifndef XZBOOT_UEFI_STUB_H
#define XZBOOT_UEFI_STUB_H

#include <stdarg.h>
#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/memory_map.h"

// A global kept in the image's initialised data even when
// it starts as zero: it must hold its value from the moment the firmware
// loads the image, with nothing to clear BSS before the entry runs.
#define STUB_INITIALISED_DATA __attribute__((section(".data.stub")))

static inline void *stub_pointer(uint32_t address)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

static inline uint32_t stub_address(const void *pointer)
{
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

extern "C" {

/* System table access. */

// Stored by the entry before anything else; never changed afterwards.
extern EFI_SYSTEM_TABLE *stub_system_table;

static inline EFI_BOOT_SERVICES *stub_boot_services()
{
	return stub_system_table->BootServices;
}

static inline EFI_RUNTIME_SERVICES *stub_runtime_services()
{
	return stub_system_table->RuntimeServices;
}

// VendorTable of the first configuration table whose GUID matches in all
// 16 bytes, or NULL.
void *stub_find_config_table(EFI_GUID guid);

/* Memory map and page allocation. */

// The caller owns the record and every variable it points to; only
// descriptor_version and memory_map_key may be NULL.
struct memory_map_request {
	EFI_MEMORY_DESCRIPTOR **memory_map;
	uint32_t *memory_map_size;
	uint32_t *descriptor_size;
	uint32_t *descriptor_version;
	uint32_t *memory_map_key;
	uint32_t *pool_size;
};

EFI_STATUS stub_fetch_memory_map(const memory_map_request *request);
EFI_STATUS stub_alloc_pages_below(uint32_t size, uint32_t *address, uint32_t maximum);
void stub_free_pages(uint32_t size, uint32_t address);
EFI_STATUS stub_alloc_first_fit_above(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum);
EFI_STATUS stub_move_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
			   uint32_t preferred_address, uint32_t alignment, uint32_t minimum);

/* Kernel placement. */

EFI_STATUS stub_place_kernel(uint32_t *image_address, uint32_t *image_size, uint32_t *reserve_address,
			     uint32_t *reserve_size);

/* Runtime address map. */

extern uint64_t runtime_virtual_base;
extern uint8_t flat_runtime_mapping;

void stub_build_runtime_map(EFI_MEMORY_DESCRIPTOR *memory_map, uint32_t map_size, uint32_t descriptor_size,
			    EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t *count);
void stub_apply_virtual_map(EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t count, uint32_t descriptor_size,
			    uint32_t descriptor_version, EFI_MEMORY_DESCRIPTOR *memory_map, uint32_t map_size);

/* Console, formatter, command line and graphics options. */

// The mark in front of a levelled message: the byte 0x01 and a level digit.
// Kept as separate literals, since "\x01" "3" written as one would be read
// as the single escape \x013.
#define STUB_MARK "\001"
#define STUB_ERROR STUB_MARK "3"
#define STUB_WARNING STUB_MARK "4"
#define STUB_INFO STUB_MARK "6"
#define STUB_DEBUG STUB_MARK "7"
// Shown at every log level that is not negative, without the prefix.
#define STUB_CONTINUE STUB_MARK "c"

// The log level: a levelled message is shown when its digit is below it.
extern int32_t stub_verbosity;

// Shows a levelled message (a format text that may begin with the byte
// 0x01 and a level digit) when its level passes the log level.
int32_t stub_print_message(const char *format, ...);
void stub_write_utf8(const char *text);
EFI_STATUS stub_con_output_string(const CHAR16 *text);

// Bounded formatter: never stores past size, NUL-terminates when size is
// not 0, returns the length of the complete output.
uint32_t stub_vsnprintf(char *buffer, uint32_t size, const char *format, va_list args);
uint32_t stub_snprintf(char *buffer, uint32_t size, const char *format, ...);
int32_t stub_read_field_width(const char **format, va_list *args);
void stub_put_4_digits(char *end, uint32_t number);
uint32_t stub_put_low_4_digits(char *end, uint32_t number);

// Switches set by the options, read by later steps.
extern uint8_t stub_opt_noinitrd;
// Set by the option "efi=novamap", and by the entry when the firmware
// cannot take a virtual address map.
extern uint8_t stub_opt_novamap;
extern uint8_t stub_opt_stop_pci_dma;

char *stub_load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *length);
EFI_STATUS stub_apply_command_line_options(const char *command_line);
char *stub_split_argument(char *position, char **name, char **value);
int stub_list_has_word(const char *list, const char *word);
const char *stub_skip_blanks(const char *text);
void stub_adjust_load_options(VOID **options, uint32_t *size);
int stub_take_int_item(const char **cursor, int32_t *value);
const char *stub_take_int_list(const char *text, uint32_t capacity, int32_t *values);
uint64_t stub_parse_size_suffix(const char *text, const char **end);

// What the option "video=efifb:..." asks of the graphics set-up.
enum video_option_kind : uint32_t {
	video_option_none = 0,
	video_option_mode = 1,
	video_option_resolution = 2,
	video_option_auto = 3,
	video_option_list = 4,
};

struct video_options {
	uint32_t kind;
	uint32_t mode_or_width;
	uint32_t height;
	int32_t pixel_format; // -1 any, else the UEFI PixelFormat 0 or 1
	uint8_t depth;	      // bits per pixel, 0 any
};

extern video_options video_option_settings;

void stub_parse_video_options(const char *text);
int stub_has_prefix(const char *text, const char *prefix);

/* Platform check and processor state. */

// Installed for the kernel under processor_state_table_guid: the state as
// the firmware handed it over and as the stub leaves it. The control value
// is HSCTLR when the snapshot's CPSR names HYP mode, else SCTLR.
struct processor_state_record {
	uint32_t entry_cpsr;
	uint32_t entry_control;
	uint32_t exit_cpsr;
	uint32_t exit_control;
};

extern processor_state_record *stub_processor_state;

EFI_STATUS stub_check_cpu_and_save_state();
void stub_save_cpu_state_after_exit();

/* Random seed, TPM event log, graphics output and framebuffer record. */

// The seed table for the kernel: a length, then that many seed bytes.
struct seed_record {
	uint32_t length;
	uint8_t bits[];
};

// The seed bytes fresh from the RNG protocol, and the most of an earlier
// stage's seed that is taken over behind them.
constexpr uint32_t seed_fresh_size = 32;
constexpr uint32_t seed_kept_max = 512;

EFI_STATUS stub_rng_fill(uint32_t size, void *buffer);
EFI_STATUS stub_install_seed_table();

// The TPM event log copied for the kernel, from its first event on.
struct __attribute__((packed)) tpm_log_record {
	uint32_t log_size;
	uint32_t final_events_size;
	uint8_t log_format;
	uint8_t event_log[];
};

void stub_install_tpm_log_table();
// The record that stub_install_tpm_log_table installed, whose length the
// stub set itself; null while there is none.
extern tpm_log_record *stub_tpm_log;
// Total size of the events in a final-events table (NULL: none), each sized
// against the header event that opens the log they continue (NULL: no
// header, so none can be); the walk stops at the first event that cannot be
// sized.
uint32_t stub_final_events_size(const void *table, const void *log_header);

// The screen as the kernel finds it under framebuffer_info_table_guid.
// Byte-packed: capabilities and base_high lie off their natural alignment.
struct __attribute__((packed)) framebuffer_info {
	uint8_t unused_00[15];
	uint8_t video_type;
	uint8_t unused_10[2];
	uint16_t width;
	uint16_t height;
	uint16_t depth;
	uint32_t base_low;
	uint32_t size;
	uint8_t unused_20[4];
	uint16_t line_length;
	uint8_t red_size;
	uint8_t red_position;
	uint8_t green_size;
	uint8_t green_position;
	uint8_t blue_size;
	uint8_t blue_position;
	uint8_t reserved_size;
	uint8_t reserved_position;
	uint8_t unused_2e[4];
	uint16_t pages;
	uint8_t unused_34[2];
	uint32_t capabilities;
	uint32_t base_high;
	uint8_t unused_3e[2];
};

framebuffer_info *stub_install_framebuffer_info_table();
void stub_remove_framebuffer_info_table(framebuffer_info *info);
EFI_STATUS stub_setup_framebuffer(framebuffer_info *info, EFI_GUID *protocol, uint32_t handle_buffer_size);
uint8_t stub_pixel_depth(uint32_t pixel_format, EFI_PIXEL_BITMASK masks);
void stub_mask_to_field(uint32_t mask, uint8_t *position, uint8_t *size);
EFI_STATUS stub_wait_key_with_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

/* Files named on the command line, initial RAM disk, Secure Boot state. */

// Every file named after the prefix in the load options, read from the
// image's own volume into one block of loader-data pages.
EFI_STATUS stub_load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix,
				       uint32_t prefix_size, uint32_t soft_limit, uint32_t hard_limit,
				       uint32_t *address, uint32_t *size);

// The initial RAM disk from the load-file provider on its vendor media
// path, below the hard limit; address and size 0 when there is none.
EFI_STATUS stub_load_initrd_from_media_path(uint32_t *address, uint32_t *size, uint32_t hard_limit);

enum secure_boot_state : uint32_t {
	secure_boot_unknown = 1,
	secure_boot_disabled = 2,
	secure_boot_enabled = 3,
};

secure_boot_state stub_query_secure_boot_mode();

/* Device tree for the kernel, exit from boot services, PCI DMA shutdown. */

// What stub_leave_boot_services hands its callback beside the request.
// runtime_descriptors_size is the room in the runtime-map buffer, kept here
// because the request's pool size describes the final map after the fetch.
struct exit_callback_context {
	EFI_MEMORY_DESCRIPTOR *runtime_descriptors;
	uint32_t *runtime_descriptor_count;
	void *new_tree;
	uint32_t runtime_descriptors_size;
};

typedef EFI_STATUS (*stub_exit_callback)(const memory_map_request *request, exit_callback_context *context);

// Set just before the first ExitBootServices call: from then on the firmware
// allows only GetMemoryMap and ExitBootServices, whatever the call returned.
extern uint8_t stub_exit_boot_services_called;

void *stub_tree_from_config_table(uint32_t *size);
EFI_STATUS stub_build_tree_and_exit(EFI_HANDLE image, uint32_t *new_tree, uint64_t initrd_address,
				    uint64_t initrd_size, const char *command_line, const void *given_tree,
				    uint32_t given_tree_size);
EFI_STATUS stub_on_final_memory_map(const memory_map_request *request, exit_callback_context *context);
EFI_STATUS stub_leave_boot_services(EFI_HANDLE image, const memory_map_request *request,
				    exit_callback_context *context, stub_exit_callback callback);
void stub_stop_pci_dma();

/* What the kernel is handed, seen by it with its data cache off. */

// One stretch of memory that the kernel reads.
struct handed_range {
	uint32_t address;
	uint32_t size;
};

// Everything handed to the kernel beside the device tree and the kernel
// itself, which the head cleans: the system table, its runtime services
// and configuration tables, the records installed there, the firmware's
// final-events table, the final memory map and the initial RAM disk.
struct handed_ranges {
	static constexpr uint32_t capacity = 11;
	handed_range range[capacity];
	uint32_t count;
	// Found before the exit, sized after it: the firmware appends to the
	// final-events table until boot services end. The header event of the
	// copied TCG 2 log sizes its events (NULL: no such log).
	const void *final_events;
	const void *log_header;
};

// Notes the system table, its runtime services and configuration tables
// and the records that the kernel finds there, at their final sizes, and
// finds the final-events table. Called once every record is installed and
// before the exit: SetVirtualAddressMap turns the system table's pointers
// into virtual addresses. A record whose length word is more than any
// this stub hands on is not noted, with a debug line.
void stub_find_handed_tables(handed_ranges *handed);
// Adds the final-events table as the exit left it, the final memory map and
// the initial RAM disk as the tree names them and, when the firmware's MMU
// (and with it its caches) is on, cleans every range to the point of
// coherency. Called after the last write of any of them, right before the
// hand-over, which enters the kernel with the data cache off.
void stub_clean_handed_ranges(handed_ranges *handed, const void *tree);

/* Entry and boot sequence. */

// Installed empty under reservation_list_guid; the kernel fills it in.
struct reservation_list_head {
	uint32_t size;
	uint32_t count;
	uint64_t next;
};

// Run address of the end of the boot head's early heap (the heap top of the
// image layout).
uint32_t stub_early_heap_end();
// Takes the pages from the end of the loaded image to heap_end as loader
// data; size 0 when the image already covers them.
EFI_STATUS stub_reserve_early_heap(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t heap_end, uint32_t *address,
				   uint32_t *size);
EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

}

#ifndef XZBOOT_HOST
static_assert(sizeof(memory_map_request) == 24);
static_assert(sizeof(exit_callback_context) == 16);
#endif
static_assert(sizeof(processor_state_record) == 16);
static_assert(sizeof(reservation_list_head) == 16);
static_assert(sizeof(seed_record) == 4);
static_assert(offsetof(tpm_log_record, event_log) == 9);
static_assert(sizeof(framebuffer_info) == 64);
static_assert(offsetof(framebuffer_info, video_type) == 0x0F);
static_assert(offsetof(framebuffer_info, width) == 0x12);
static_assert(offsetof(framebuffer_info, base_low) == 0x18);
static_assert(offsetof(framebuffer_info, line_length) == 0x24);
static_assert(offsetof(framebuffer_info, reserved_position) == 0x2D);
static_assert(offsetof(framebuffer_info, pages) == 0x32);
static_assert(offsetof(framebuffer_info, capabilities) == 0x36);
static_assert(offsetof(framebuffer_info, base_high) == 0x3A);

#endif

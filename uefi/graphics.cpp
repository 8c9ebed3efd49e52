/*
 * The screen for the kernel: one graphics output is chosen (the console's
 * own when it has a usable mode, else the first usable one), its mode is
 * changed when the "efifb:" requests ask for it, and the framebuffer that
 * results is described in a record that the kernel finds as a
 * configuration table. The record is runtime-services data so that it
 * survives the end of boot services.
 */
#include <stdint.h>
#include <string.h>

#include "uefi/stub.h"

namespace {

// Picks a graphics output, may change its mode, and writes the result into a framebuffer record.
// The record comes zeroed from stub_install_framebuffer_info_table; stub_setup_framebuffer then
// finds the output, lets target_mode turn video_option_settings into a mode number, switches, and
// only afterwards reads the mode structure to fill the record. A request that can't be met prints
// a message and keeps the current mode instead of failing the setup. Depth and colour fields both
// rest on stub_mask_to_field.
constexpr uint8_t video_type_efi = 0x70;
constexpr uint32_t capability_always = 1u << 0;
constexpr uint32_t capability_64bit_base = 1u << 1;
constexpr uint32_t direct_colour_depth = 32;
constexpr uint32_t direct_colour_bytes = 4;
constexpr uint32_t key_wait_microseconds = 10000000;
constexpr uint64_t timer_units_per_microsecond = 10; // timer periods are in 100 ns

using mode_information = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// The enumeration puts the two 8-bit colour orders and the bit mask format first, so PixelBltOnly
// and any value above it fail this one comparison.
bool is_usable(const mode_information &info) { return info.PixelFormat <= PixelBitMask; }

uint8_t mode_depth(const mode_information &info)
{
	return stub_pixel_depth(info.PixelFormat, info.PixelInformation);
}

uint32_t mode_area(const mode_information &info) { return info.HorizontalResolution * info.VerticalResolution; }

const mode_information &current_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) { return *gop->Mode->Info; }

// Another mode's information, copied out of the buffer that the firmware
// allocates for it, which goes straight back.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_information *info)
{
	UINTN size;
	mode_information *buffer = nullptr;
	if (gop->QueryMode(gop, mode, &size, &buffer) != EFI_SUCCESS)
		return false;
	*info = *buffer;
	// The firmware allocated the buffer for the caller, so it is freed here, after the copy; a
	// failed query leaves nothing to free.
	stub_boot_services()->FreePool(buffer);
	return true;
}

// A mode other than the current one that can be judged: its information
// could be read and it has a framebuffer.
bool query_candidate(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_information *info)
{
	// The order matters: info is filled only when query_mode succeeds, so is_usable must come
	// last.
	return mode != gop->Mode->Mode && query_mode(gop, mode, info) && is_usable(*info);
}

/* Choosing the output. */

EFI_GRAPHICS_OUTPUT_PROTOCOL *find_graphics_output(const EFI_HANDLE *handles, uint32_t count, EFI_GUID *protocol)
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;

	for (uint32_t i = 0; i < count; i++) {
		void *interface;
		if (bs->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS)
			continue;
		auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
		// Judged before the console test, so a console output without a framebuffer is passed
		// over. With A usable, B a blt-only console and C a usable console, A is remembered, B
		// skipped and C returned.
		if (!is_usable(current_info(gop)))
			continue;
		void *console;
		// Only the presence of the protocol on the handle counts; the interface itself is not
		// used.
		if (bs->HandleProtocol(handles[i], efi_guid_arg(console_output_handle_guid), &console) ==
		    EFI_SUCCESS)
			return gop;
		if (!first_usable)
			first_usable = gop;
	}
	return first_usable;
}

/* Choosing the mode. */

uint32_t numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode)
{
	const uint32_t current = gop->Mode->Mode;
	// The current mode needs neither the range check nor a query, and set_mode will then do
	// nothing.
	if (mode == current)
		return current;
	// Modes are numbered from 0, so with a MaxMode of 30 the last valid number is 29.
	if (mode >= gop->Mode->MaxMode) {
		stub_print_message(STUB_ERROR "ERROR: Requested mode is invalid\n");
		return current;
	}
	mode_information info;
	if (!query_mode(gop, mode, &info)) {
		stub_print_message(STUB_ERROR "ERROR: Couldn't get mode information\n");
		return current;
	}
	if (!is_usable(info)) {
		stub_print_message(STUB_ERROR "ERROR: Invalid PixelFormat\n");
		return current;
	}
	return mode;
}

bool matches_resolution(const mode_information &info, const video_options &request)
{
	// A negative pixel format and a depth of 0 each mean "any". The sign is tested before the
	// cast, which would turn -1 into 4294967295 and match no format.
	return info.HorizontalResolution == request.mode_or_width && info.VerticalResolution == request.height &&
	       (request.pixel_format < 0 || static_cast<uint32_t>(request.pixel_format) == info.PixelFormat) &&
	       (request.depth == 0 || request.depth == mode_depth(info));
}

uint32_t resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const video_options &request)
{
	const uint32_t current = gop->Mode->Mode;
	// The current mode is tried first because query_candidate skips it in the loop. Otherwise the
	// lowest-numbered match wins.
	if (matches_resolution(current_info(gop), request))
		return current;
	for (uint32_t mode = 0; mode < gop->Mode->MaxMode; mode++) {
		mode_information info;
		if (query_candidate(gop, mode, &info) && matches_resolution(info, request))
			return mode;
	}
	stub_print_message(STUB_ERROR "ERROR: Couldn't find requested mode\n");
	return current;
}

// The largest area wins; on an equal area only a greater depth does, so of
// equals the mode found first stays.
uint32_t automatic_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
	uint32_t best = gop->Mode->Mode;
	uint32_t best_area = mode_area(current_info(gop));
	uint8_t best_depth = mode_depth(current_info(gop));

	for (uint32_t mode = 0; mode < gop->Mode->MaxMode; mode++) {
		mode_information info;
		if (!query_candidate(gop, mode, &info))
			continue;
		const uint32_t area = mode_area(info);
		const uint8_t depth = mode_depth(info);
		// From 1920x1080 at 32 bits, a 1920x1200 mode at 24 bits wins on area despite its smaller
		// depth, while another 1920x1080 at 32 bits changes nothing.
		if (area >= best_area && (depth > best_depth || area > best_area)) {
			best = mode;
			best_area = area;
			best_depth = depth;
		}
	}
	return best;
}

const char *pixel_format_word(uint32_t format)
{
	if (format == PixelRedGreenBlueReserved8BitPerColor)
		return "rgb";
	if (format == PixelBlueGreenRedReserved8BitPerColor)
		return "bgr";
	// Empty because list_modes prints the depth as a number in this place.
	if (format == PixelBitMask)
		return "";
	if (format == PixelBltOnly)
		return "blt";
	return "xxx";
}

void wait_for_key()
{
	EFI_INPUT_KEY key;
	const EFI_STATUS status = stub_wait_key_with_timeout(key_wait_microseconds, &key);
	// A timeout is a normal end of the wait. Other failures, such as a missing console input, fall
	// through to a fixed delay so that the list stays readable.
	if (status == EFI_SUCCESS || status == EFI_TIMEOUT)
		return;
	stub_print_message(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
	stub_boot_services()->Stall(key_wait_microseconds);
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
	const uint32_t current = gop->Mode->Mode;
	const uint32_t max_mode = gop->Mode->MaxMode;

	stub_print_message("Available graphics modes are 0-%u\n", max_mode - 1);
	stub_write_utf8("  * = current mode\n  - = unusable mode\n");
	for (uint32_t mode = 0; mode < max_mode; mode++) {
		mode_information info;
		if (!query_mode(gop, mode, &info))
			continue;
		// Only bit mask modes get a number; for the others the format word says enough, and 0 with
		// a precision of 0 prints no digits under printf rules.
		const uint32_t depth = info.PixelFormat == PixelBitMask ? mode_depth(info) : 0;
		stub_print_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
				   is_usable(info) ? ' ' : '-', info.HorizontalResolution, info.VerticalResolution,
				   pixel_format_word(info.PixelFormat), depth);
	}
	stub_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
	wait_for_key();
}

uint32_t target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
	const video_options &request = video_option_settings;
	switch (request.kind) {
	case video_option_mode:
		return numbered_mode(gop, request.mode_or_width);
	case video_option_resolution:
		return resolution_mode(gop, request);
	case video_option_auto:
		return automatic_mode(gop);
	case video_option_list:
		list_modes(gop);
		return gop->Mode->Mode;
	default:
		return gop->Mode->Mode;
	}
}

void set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode)
{
	// SetMode also clears the screen, so setting the mode already in force would wipe it for
	// nothing.
	if (gop->Mode->Mode == mode)
		return;
	if (gop->SetMode(gop, mode) != EFI_SUCCESS)
		stub_print_message(STUB_ERROR "ERROR: Failed to set requested mode\n");
}

/* Filling the record. */

void set_colours(framebuffer_info *fb, uint8_t red, uint8_t green, uint8_t blue)
{
	fb->red_size = 8;
	fb->red_position = red;
	fb->green_size = 8;
	fb->green_position = green;
	fb->blue_size = 8;
	fb->blue_position = blue;
	fb->reserved_size = 8;
	fb->reserved_position = 24;
}

// Colour layout, depth and line length. A mode without a framebuffer can
// only be left behind by a failed mode change; it gets no pixel layout.
void fill_pixel_layout(framebuffer_info *fb, const mode_information &info)
{
	if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor ||
	    info.PixelFormat == PixelBlueGreenRedReserved8BitPerColor) {
		if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
			set_colours(fb, 0, 8, 16);
		else
			set_colours(fb, 16, 8, 0);
		fb->depth = direct_colour_depth;
		// Uses PixelsPerScanLine, not the visible width, since lines may be padded: 1366 visible
		// pixels in lines of 1376 give 5504 bytes.
		fb->line_length = static_cast<uint16_t>(info.PixelsPerScanLine * direct_colour_bytes);
		return;
	}
	if (info.PixelFormat != PixelBitMask)
		return;
	const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
	uint8_t red_size, green_size, blue_size, reserved_size;
	stub_mask_to_field(masks.RedMask, &fb->red_position, &red_size);
	stub_mask_to_field(masks.GreenMask, &fb->green_position, &green_size);
	stub_mask_to_field(masks.BlueMask, &fb->blue_position, &blue_size);
	stub_mask_to_field(masks.ReservedMask, &fb->reserved_position, &reserved_size);
	fb->red_size = red_size;
	fb->green_size = green_size;
	fb->blue_size = blue_size;
	fb->reserved_size = reserved_size;
	// For 5-6-5 masks with nothing reserved this is 5 + 6 + 5 + 0 = 16, and 1024 pixels per line
	// then take 1024 * 16 / 8 = 2048 bytes.
	const uint16_t depth = static_cast<uint16_t>(red_size + green_size + blue_size + reserved_size);
	fb->depth = depth;
	fb->line_length = static_cast<uint16_t>((info.PixelsPerScanLine * depth) >> 3);
}

void fill_record(framebuffer_info *fb, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
	const mode_information &info = *mode->Info;
	fb->video_type = video_type_efi;
	fb->width = static_cast<uint16_t>(info.HorizontalResolution);
	fb->height = static_cast<uint16_t>(info.VerticalResolution);
	fill_pixel_layout(fb, info);
	// Needs the line length from fill_pixel_layout: 7680 * 1080 = 8294400 bytes. The cast keeps
	// the product unsigned, as two 16-bit values would otherwise multiply as signed int.
	fb->size = uint32_t(fb->line_length) * fb->height;
	fb->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
	fb->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
	fb->pages = 1;
	// The 64-bit flag tells the reader that base_high matters; it is set exactly when the base
	// lies at or above 4 GiB.
	fb->capabilities = capability_always | (fb->base_high ? capability_64bit_base : 0);
}

} // namespace

framebuffer_info *stub_install_framebuffer_info_table()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	void *buffer;
	if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(framebuffer_info), &buffer) != EFI_SUCCESS)
		return nullptr;
	// Pool memory arrives with arbitrary contents, and fill_record does not write every field in
	// every case.
	memset(buffer, 0, sizeof(framebuffer_info));
	// The firmware keeps the pointer, not a copy, so on success the buffer must stay allocated
	// until stub_remove_framebuffer_info_table.
	if (bs->InstallConfigurationTable(efi_guid_arg(framebuffer_info_table_guid), buffer) != EFI_SUCCESS) {
		bs->FreePool(buffer);
		return nullptr;
	}
	return static_cast<framebuffer_info *>(buffer);
}

void stub_remove_framebuffer_info_table(framebuffer_info *info)
{
	if (!info)
		return;
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	// A null table removes the entry. This goes before the free so that the firmware never lists a
	// freed record.
	bs->InstallConfigurationTable(efi_guid_arg(framebuffer_info_table_guid), nullptr);
	bs->FreePool(info);
}

// The handle buffer size is in bytes and is not grown: if the handles don't fit, LocateHandle's
// error is returned. On any error the record is left unwritten.
EFI_STATUS stub_setup_framebuffer(framebuffer_info *info, EFI_GUID *protocol, uint32_t handle_buffer_size)
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	void *buffer;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
	if (status != EFI_SUCCESS)
		return status;
	auto *handles = static_cast<EFI_HANDLE *>(buffer);

	UINTN size = handle_buffer_size;
	status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
	if (status != EFI_SUCCESS) {
		bs->FreePool(buffer);
		return status;
	}
	// LocateHandle has replaced size with the bytes it filled, so 12 bytes of 4-byte handles make
	// 3.
	EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = find_graphics_output(handles, size / sizeof(EFI_HANDLE), protocol);
	if (!gop) {
		bs->FreePool(buffer);
		return EFI_NOT_FOUND;
	}

	set_mode(gop, target_mode(gop));
	// gop->Mode is read after the switch, so the record describes the mode really in force, even
	// when SetMode failed.
	fill_record(info, gop->Mode);
	bs->FreePool(buffer);
	return EFI_SUCCESS;
}

// For bit masks the depth is the span from the lowest to the highest bit of all masks together:
// 5-6-5 masks combine to 0xFFFF, giving 16. Every other format reports 32.
uint8_t stub_pixel_depth(uint32_t pixel_format, EFI_PIXEL_BITMASK masks)
{
	if (pixel_format != PixelBitMask)
		return direct_colour_depth;
	uint8_t position, size;
	stub_mask_to_field(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &position, &size);
	return size;
}

// Finds the lowest and highest set bits: 0x00FF0000 has 16 and 23, so position 16 and size 8.
void stub_mask_to_field(uint32_t mask, uint8_t *position, uint8_t *size)
{
	// Without a set bit the searches below would never stop, and an unused reserved mask is
	// normally 0.
	if (mask == 0) {
		*position = 0;
		*size = 0;
		return;
	}
	uint8_t low = 0;
	while (!(mask & (1u << low)))
		low++;
	uint8_t high = 31;
	while (!(mask & (1u << high)))
		high--;
	*position = low;
	*size = static_cast<uint8_t>(high - low + 1);
}

// Returns EFI_SUCCESS with the key filled in, EFI_TIMEOUT when the timer ends first, or the error
// of the step that failed.
EFI_STATUS stub_wait_key_with_timeout(uint32_t microseconds, EFI_INPUT_KEY *key)
{
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = stub_system_table->ConIn;
	if (!con_in)
		return EFI_UNSUPPORTED;
	EFI_BOOT_SERVICES *bs = stub_boot_services();

	EFI_EVENT timer;
	EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
	if (status != EFI_SUCCESS)
		return status;
	// Widened before multiplying: 10 seconds is 100000000 units, but 32 bits would overflow beyond
	// about 429 seconds.
	status = bs->SetTimer(timer, TimerRelative, uint64_t(microseconds) * timer_units_per_microsecond);
	if (status != EFI_SUCCESS) {
		bs->CloseEvent(timer);
		return status;
	}

	// The order gives index its meaning below: 0 is a key, 1 is the timer.
	EFI_EVENT events[2] = {con_in->WaitForKey, timer};
	UINTN index;
	status = bs->WaitForEvent(2, events, &index);
	if (status == EFI_SUCCESS)
		status = index != 0 ? EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
	// Reached after a key, a timeout or a failed wait alike, so the timer event is not leaked.
	bs->CloseEvent(timer);
	return status;
}

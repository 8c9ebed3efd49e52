// Files named on the command line after an option prefix (dtb=), read from
// the volume the image itself was loaded from and placed back to back in
// one block of pages.
//
// The load options are outside input: every unit is read within the byte
// size that the firmware gave, a name is cut at 255 units, and sizes that
// would make the 32-bit total or its page rounding wrap are refused.
#include <stdint.h>
#include <string.h>

#include "uefi/stub.h"

namespace {

constexpr CHAR16 name_end = 0;
constexpr CHAR16 blank = 0x20;
constexpr CHAR16 line_feed = 0x0A;
constexpr CHAR16 slash = 0x2F;
constexpr CHAR16 backslash = 0x5C;

// Units taken for one name, the one that ends it included.
constexpr uint32_t name_units_max = 255;

// The largest total whose page rounding still fits in 32 bits.
constexpr uint32_t total_max = 0xFFFFF000u;

// EFI_FILE_INFO with room for a name of 255 units and its end: the name is
// handed to Open from here, then GetInfo overwrites the whole record.
struct file_info_with_name {
	UINT64 Size;
	UINT64 FileSize;
	UINT64 PhysicalSize;
	EFI_TIME CreateTime;
	EFI_TIME LastAccessTime;
	EFI_TIME ModificationTime;
	UINT64 Attribute;
	CHAR16 FileName[name_units_max + 1];
};
static_assert(offsetof(file_info_with_name, FileName) == 80);
static_assert(sizeof(file_info_with_name) == 592);

// The load options as units, with the position that the search has reached.
// Units are put together from bytes: the firmware's buffer need not be
// aligned for 16-bit reads.
struct option_text {
	const uint8_t *bytes;
	uint32_t units;

	CHAR16 unit(uint32_t i) const { return CHAR16(bytes[2 * i] | (bytes[2 * i + 1] << 8)); }
	void advance(uint32_t count)
	{
		bytes += 2 * count;
		units -= count;
	}
};

// The files read so far and the volume they come from.
struct file_block {
	EFI_FILE_PROTOCOL *volume;
	uint32_t address;
	uint32_t total;
};

// The index of the unit after the first prefix that has at least one unit
// after it, anywhere in the text (nodtb= holds dtb=).
bool find_prefix(const option_text &text, const CHAR16 *prefix, uint32_t prefix_size, uint32_t *after)
{
	const uint32_t prefix_units = prefix_size / 2;
	for (uint32_t k = 0; k < text.units && text.units - k > prefix_units; k++) {
		if (memcmp(text.bytes + 2 * k, prefix, prefix_size) == 0) {
			*after = k + prefix_units;
			return true;
		}
	}
	return false;
}

// Copies the name that starts at unit j into the record's FileName, with
// '/' as '\' and leading separators dropped; returns the index of the first
// unit not consumed.
uint32_t take_name(const option_text &text, uint32_t j, CHAR16 *name)
{
	while (j < text.units && (text.unit(j) == slash || text.unit(j) == backslash))
		j++;
	uint32_t stored = 0;
	for (uint32_t taken = 0; taken < name_units_max && j < text.units; taken++) {
		CHAR16 c = text.unit(j++);
		if (c == name_end || c == blank || c == line_feed)
			break;
		name[stored++] = c == slash ? backslash : c;
	}
	name[stored] = name_end;
	return j;
}

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **volume)
{
	void *interface;
	EFI_STATUS status =
		stub_boot_services()->HandleProtocol(device, efi_guid_arg(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), &interface);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
		return status;
	}
	auto *file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
	status = file_system->OpenVolume(file_system, volume);
	if (status != EFI_SUCCESS)
		stub_print_message(STUB_ERROR "ERROR: Failed to open volume\n");
	return status;
}

// Gives up: the file (when open) and the volume closed, the block held at
// this moment, of the given size, given back.
EFI_STATUS abandon(file_block &block, EFI_FILE_PROTOCOL *file, uint32_t block_size, EFI_STATUS status)
{
	if (file)
		file->Close(file);
	block.volume->Close(block.volume);
	stub_free_pages(block_size, block.address);
	return status;
}

EFI_STATUS allocate_block(uint32_t size, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit)
{
	if (soft_limit < hard_limit) {
		EFI_STATUS status = stub_alloc_pages_below(size, address, soft_limit);
		if (status != EFI_OUT_OF_RESOURCES)
			return status;
	}
	return stub_alloc_pages_below(size, address, hard_limit);
}

// Makes room for new_total bytes: a larger block only when the files so
// far and the next one need more whole pages than the block has.
EFI_STATUS grow_block(file_block &block, uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit)
{
	if (stub_pages_for(new_total) <= stub_pages_for(block.total))
		return EFI_SUCCESS;
	uint32_t address;
	EFI_STATUS status = allocate_block(new_total, &address, soft_limit, hard_limit);
	if (status != EFI_SUCCESS)
		return status;
	if (block.address != 0) {
		memcpy(stub_pointer(address), stub_pointer(block.address), block.total);
		stub_free_pages(block.total, block.address);
	}
	block.address = address;
	return EFI_SUCCESS;
}

// Reads size bytes to the destination. A read that succeeds with nothing
// (the file is shorter than it said) or with more than was asked for ends
// the loop as a failure, so that it can neither spin nor run past the end.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size)
{
	while (size != 0) {
		UINTN count = size;
		EFI_STATUS status = file->Read(file, &count, destination);
		if (status != EFI_SUCCESS)
			return status;
		if (count == 0 || count > size)
			return EFI_LOAD_ERROR;
		destination += count;
		size -= count;
	}
	return EFI_SUCCESS;
}

// Opens one name on the volume and appends the file to the block. On
// failure everything is closed and the block given back.
EFI_STATUS load_one_file(file_block &block, file_info_with_name &info, uint32_t soft_limit, uint32_t hard_limit)
{
	EFI_FILE_PROTOCOL *file;
	EFI_STATUS status = block.volume->Open(block.volume, &file, info.FileName, EFI_FILE_MODE_READ, 0);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to open file: %ls\n", info.FileName);
		return abandon(block, nullptr, block.total, status);
	}

	UINTN info_size = sizeof(info);
	status = file->GetInfo(file, efi_guid_arg(EFI_FILE_INFO_ID), &info_size, &info);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to get file info\n");
		return abandon(block, file, block.total, status);
	}

	// A size of 4 GiB or more, or a total past total_max, would wrap the
	// count or its rounding: refused as memory that cannot be had.
	const bool too_large = info.FileSize > total_max - block.total;
	const uint32_t size = too_large ? 0 : uint32_t(info.FileSize);
	const uint32_t new_total = block.total + size;
	status = too_large ? EFI_OUT_OF_RESOURCES : grow_block(block, new_total, soft_limit, hard_limit);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
		return abandon(block, file, block.total, status);
	}

	status = read_whole(file, static_cast<uint8_t *>(stub_pointer(block.address)) + block.total, size);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to read file\n");
		return abandon(block, file, new_total, status);
	}
	file->Close(file);
	block.total = new_total;
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS stub_load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix,
				       uint32_t prefix_size, uint32_t soft_limit, uint32_t hard_limit,
				       uint32_t *address, uint32_t *size)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;

	VOID *options = image->LoadOptions;
	uint32_t options_size = image->LoadOptionsSize;
	stub_adjust_load_options(&options, &options_size);
	option_text text = {static_cast<const uint8_t *>(options), options ? options_size / 2 : 0};

	file_block block = {nullptr, 0, 0};
	file_info_with_name info;
	uint32_t after;
	while (find_prefix(text, prefix, prefix_size, &after)) {
		text.advance(take_name(text, after, info.FileName));
		if (!block.volume) {
			EFI_STATUS status = open_volume(image->DeviceHandle, &block.volume);
			if (status != EFI_SUCCESS)
				return status;
		}
		EFI_STATUS status = load_one_file(block, info, soft_limit, hard_limit);
		if (status != EFI_SUCCESS)
			return status;
	}

	*address = block.address;
	*size = block.total;
	if (block.volume)
		block.volume->Close(block.volume);
	return EFI_SUCCESS;
}

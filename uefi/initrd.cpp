// The initial RAM disk, as offered through the load-file protocol on a fixed
// vendor media path. The provider decides what it is; the stub only asks
// for its size, gives it pages below a limit and lets it fill them.
#include <stdint.h>

#include "uefi/stub.h"

namespace {

constexpr uint8_t media_device_path = 0x04;
constexpr uint8_t media_vendor_subtype = 0x03;
constexpr uint8_t end_device_path = 0x7F;
constexpr uint8_t end_entire_device_path = 0xFF;

// One vendor media node and the end node: plain bytes, no address in it.
struct initrd_device_path {
	EFI_DEVICE_PATH_PROTOCOL vendor;
	EFI_GUID guid;
	EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_vendor_media_path = {
	{media_device_path, media_vendor_subtype, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
	KELVO_EFI_INITRD_MEDIA_GUID,
	{end_device_path, end_entire_device_path, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The provider and the rest of the path that its handle does not cover,
// which is what LoadFile wants (for an exact match, the end node).
EFI_STATUS locate_provider(EFI_LOAD_FILE2_PROTOCOL **provider, EFI_DEVICE_PATH_PROTOCOL **remaining)
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	*remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_vendor_media_path.vendor);
	EFI_HANDLE handle;
	EFI_STATUS status = bs->LocateDevicePath(efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID), remaining, &handle);
	if (status != EFI_SUCCESS)
		return status;
	void *interface;
	status = bs->HandleProtocol(handle, efi_guid_arg(EFI_LOAD_FILE2_PROTOCOL_GUID), &interface);
	if (status == EFI_SUCCESS)
		*provider = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);
	return status;
}

// Pages past what the provider delivered go back at once, so that the
// pages kept always match the size handed on (and freed by that size).
void give_back_tail(uint32_t address, uint32_t allocated, uint32_t delivered)
{
	const uint32_t kept = stub_pages_for(delivered);
	const uint32_t surplus = stub_pages_for(allocated) - kept;
	if (surplus != 0)
		stub_boot_services()->FreePages(address + kept * EFI_PAGE_SIZE, surplus);
}

} // namespace

EFI_STATUS stub_load_initrd_from_media_path(uint32_t *address, uint32_t *size, uint32_t hard_limit)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;

	EFI_LOAD_FILE2_PROTOCOL *provider;
	EFI_DEVICE_PATH_PROTOCOL *remaining;
	EFI_STATUS status = locate_provider(&provider, &remaining);

	uint32_t pages = 0;
	UINTN probed = 0;
	if (status == EFI_SUCCESS) {
		// A provider that answers the size probe with anything but "too
		// small", or with a size of nothing, has no initial RAM disk to
		// give however it words it.
		if (provider->LoadFile(provider, remaining, 0, &probed, nullptr) != EFI_BUFFER_TOO_SMALL ||
		    probed == 0)
			return EFI_LOAD_ERROR;
		status = stub_alloc_pages_below(probed, &pages, hard_limit);
	}
	if (status == EFI_NOT_FOUND) {
		*address = 0;
		*size = 0;
		return EFI_SUCCESS;
	}
	if (status != EFI_SUCCESS)
		return status;

	// More than the pages hold would mean the provider wrote past them;
	// nothing at all would leave pages that no size accounts for.
	UINTN delivered = probed;
	if (provider->LoadFile(provider, remaining, 0, &delivered, stub_pointer(pages)) != EFI_SUCCESS ||
	    delivered == 0 || delivered > probed) {
		stub_free_pages(probed, pages);
		return EFI_LOAD_ERROR;
	}
	give_back_tail(pages, probed, delivered);

	*address = pages;
	*size = delivered;
	stub_print_message(STUB_INFO "Loaded initrd from KELVO_EFI_INITRD_MEDIA_GUID device path\n");
	return EFI_SUCCESS;
}

// Leaving boot services with the final memory map. The firmware takes the
// map key of the last GetMemoryMap only; anything that allocates or frees
// between the fetch and ExitBootServices makes it stale, which the one
// retry covers.
#include "uefi/stub.h"

uint8_t stub_exit_boot_services_called STUB_INITIALISED_DATA = 0;

namespace {

EFI_STATUS exit_boot_services(EFI_HANDLE image, const memory_map_request *request)
{
	stub_exit_boot_services_called = 1;
	return stub_boot_services()->ExitBootServices(image, *request->memory_map_key);
}

// The map again, into the buffer already held: after the first
// ExitBootServices nothing may be allocated, and the fetch left room for
// the descriptors that the allocations since then can have added.
EFI_STATUS refetch_memory_map(const memory_map_request *request)
{
	*request->memory_map_size = *request->pool_size;
	return stub_boot_services()->GetMemoryMap(request->memory_map_size, *request->memory_map,
						  request->memory_map_key, request->descriptor_size,
						  request->descriptor_version);
}

} // namespace

EFI_STATUS stub_leave_boot_services(EFI_HANDLE image, const memory_map_request *request,
				    exit_callback_context *context, stub_exit_callback callback)
{
	EFI_STATUS status = stub_fetch_memory_map(request);
	if (status != EFI_SUCCESS)
		return status;

	status = callback(request, context);
	if (status != EFI_SUCCESS) {
		stub_boot_services()->FreePool(*request->memory_map);
		return status;
	}

	if (stub_opt_stop_pci_dma)
		stub_stop_pci_dma();

	status = exit_boot_services(image, request);
	if (status != EFI_INVALID_PARAMETER)
		return status;

	// From here on only GetMemoryMap and ExitBootServices may be called,
	// and nothing is given back.
	status = refetch_memory_map(request);
	if (status != EFI_SUCCESS)
		return status;
	status = callback(request, context);
	if (status != EFI_SUCCESS)
		return status;
	return exit_boot_services(image, request);
}

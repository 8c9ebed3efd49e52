// Keeping PCI devices from DMA of their own once the kernel owns memory:
// devices behind a bridge lose their firmware drivers (display controllers
// excepted, so the console stays), and every PCI-to-PCI bridge stops
// forwarding bus-master cycles.
#include "uefi/stub.h"

namespace {

// PCI configuration space (PCI Local Bus Specification, type 0/1 header).
constexpr uint32_t pci_command_offset = 0x04;
constexpr uint32_t pci_class_offset = 0x0A; // sub-class, then base class
constexpr uint16_t pci_command_bus_master = 1u << 2;
constexpr uint16_t pci_class_vga = 0x0300;
constexpr uint16_t pci_class_bridge_pci = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
	void *pci = nullptr;
	if (stub_boot_services()->HandleProtocol(handle, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), &pci) !=
	    EFI_SUCCESS)
		return nullptr;
	return static_cast<EFI_PCI_IO_PROTOCOL *>(pci);
}

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value)
{
	return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

EFI_STATUS write_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t value)
{
	return pci->Pci.Write(pci, EfiPciIoWidthUint16, offset, 1, &value);
}

// Clearing a bridge's bus mastering cuts off the devices behind it, so
// their drivers are stopped first rather than left with DMA in flight.
void disconnect_behind_bridge(EFI_HANDLE handle)
{
	EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
	if (!pci)
		return;
	UINTN segment, bus, device, function;
	if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
		return;
	uint16_t class_code;
	if (read_config16(pci, pci_class_offset, &class_code) != EFI_SUCCESS || class_code == pci_class_vga)
		return;
	stub_boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void clear_bridge_bus_master(EFI_HANDLE handle)
{
	EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
	if (!pci)
		return;
	uint16_t class_code, command;
	if (read_config16(pci, pci_class_offset, &class_code) != EFI_SUCCESS || class_code != pci_class_bridge_pci)
		return;
	if (read_config16(pci, pci_command_offset, &command) != EFI_SUCCESS)
		return;
	if (!(command & pci_command_bus_master))
		return;
	command &= static_cast<uint16_t>(~pci_command_bus_master);
	if (write_config16(pci, pci_command_offset, command) != EFI_SUCCESS)
		stub_print_message(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void stub_stop_pci_dma()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	UINTN size = 0;
	EFI_STATUS status = bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), nullptr, &size,
					     nullptr);
	if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
		return;
	if (status != EFI_BUFFER_TOO_SMALL) {
		stub_print_message(STUB_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
		return;
	}

	void *buffer;
	if (bs->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
		return;
	}
	EFI_HANDLE *pci_handle = static_cast<EFI_HANDLE *>(buffer);
	if (bs->LocateHandle(ByProtocol, efi_guid_arg(EFI_PCI_IO_PROTOCOL_GUID), nullptr, &size, pci_handle) !=
	    EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
		bs->FreePool(buffer);
		return;
	}

	// Every disconnect before any bridge is closed.
	const uint32_t count = size / sizeof(EFI_HANDLE);
	for (uint32_t i = 0; i < count; i++)
		disconnect_behind_bridge(pci_handle[i]);
	for (uint32_t i = 0; i < count; i++)
		clear_bridge_bus_master(pci_handle[i]);
	bs->FreePool(buffer);
}

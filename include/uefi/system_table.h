/* EFI_SYSTEM_TABLE, the one table that the firmware hands to the stub. */
#ifndef XZBOOT_UEFI_SYSTEM_TABLE_H
#define XZBOOT_UEFI_SYSTEM_TABLE_H

#include "uefi/boot_services.h"
#include "uefi/protocols.h"
#include "uefi/runtime_services.h"
#include "uefi/types.h"

// The bytes "IBI SYST".
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// Lays out the root table from which the stub reaches the consoles, both service tables and the
// configuration tables. ConfigurationTable points to an array of NumberOfTableEntries entries, so
// a search must read the two together. The member order is the firmware's and must not change.
struct EFI_SYSTEM_TABLE {
	EFI_TABLE_HEADER Hdr;
	CHAR16 *FirmwareVendor;
	UINT32 FirmwareRevision;
	EFI_HANDLE ConsoleInHandle;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
	EFI_HANDLE ConsoleOutHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
	EFI_HANDLE StandardErrorHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
	EFI_RUNTIME_SERVICES *RuntimeServices;
	EFI_BOOT_SERVICES *BootServices;
	UINTN NumberOfTableEntries;
	EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

#ifndef XZBOOT_HOST
// The header takes 24 bytes, 0x18, and each later member takes 4 on the target, so ConIn, three
// members on, lies at 0x18 + 12 = 0x24.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2C);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3C);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);
#endif

#endif

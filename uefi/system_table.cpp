// The one way into the firmware: the system table that the entry stores.
#include <string.h>

#include "uefi/stub.h"

EFI_SYSTEM_TABLE *stub_system_table STUB_INITIALISED_DATA = nullptr;

void *stub_find_config_table(EFI_GUID guid)
{
	const UINTN count = stub_system_table->NumberOfTableEntries;
	const EFI_CONFIGURATION_TABLE *tables = stub_system_table->ConfigurationTable;

	for (UINTN i = 0; i < count; i++)
		if (memcmp(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0)
			return tables[i].VendorTable;
	return nullptr;
}

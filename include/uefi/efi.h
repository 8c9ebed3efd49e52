/* Everything of UEFI that the loader stub uses. */
#ifndef XZBOOT_UEFI_EFI_H
#define XZBOOT_UEFI_EFI_H

#include "uefi/boot_services.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"
#include "uefi/runtime_services.h"
#include "uefi/system_table.h"
#include "uefi/types.h"

#endif

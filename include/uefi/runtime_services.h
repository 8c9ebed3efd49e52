/* EFI_RUNTIME_SERVICES with the UEFI specification's member order. */
#ifndef XZBOOT_UEFI_RUNTIME_SERVICES_H
#define XZBOOT_UEFI_RUNTIME_SERVICES_H

#include "uefi/types.h"

/* Describes the firmware's runtime services as a table of function pointers that are found purely
   by position: a header, then one pointer per service, each with its signature fixed by a typedef.
   The stub gets at the table through stub_runtime_services, which reads its address from the
   system table. Adding, dropping or swapping a member would silently send calls to a different
   service. */
struct EFI_TIME {
	UINT16 Year;
	UINT8 Month;
	UINT8 Day;
	UINT8 Hour;
	UINT8 Minute;
	UINT8 Second;
	UINT8 Pad1;
	UINT32 Nanosecond;
	INT16 TimeZone;
	UINT8 Daylight;
	UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
	UINT32 Resolution;
	UINT32 Accuracy;
	BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 {
	EfiResetCold = 0,
	EfiResetWarm = 1,
	EfiResetShutdown = 2,
	EfiResetPlatformSpecific = 3,
};

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
/* DescriptorSize is the stride between entries of VirtualMap; pass the size that GetMemoryMap
   returned, since it may exceed sizeof(EFI_MEMORY_DESCRIPTOR). */
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
							UINT32 DescriptorVersion,
							EFI_MEMORY_DESCRIPTOR *VirtualMap);
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
/* DataSize goes in as the room in Data and comes back as the variable's size, so set it again
   before each call. */
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
					     UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
						       EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
					     UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
/* ResetType is a plain UINT32; the unscoped EFI_RESET_TYPE values convert to it without a cast. */
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
					       EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
							   UINT64 *MaximumCapsuleSize, UINT32 *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
						    UINT64 *RemainingVariableStorageSize,
						    UINT64 *MaximumVariableSize);

struct EFI_RUNTIME_SERVICES {
	EFI_TABLE_HEADER Hdr;
	EFI_GET_TIME GetTime;
	EFI_SET_TIME SetTime;
	EFI_GET_WAKEUP_TIME GetWakeupTime;
	EFI_SET_WAKEUP_TIME SetWakeupTime;
	EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
	EFI_CONVERT_POINTER ConvertPointer;
	EFI_GET_VARIABLE GetVariable;
	EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
	EFI_SET_VARIABLE SetVariable;
	EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
	EFI_RESET_SYSTEM ResetSystem;
	EFI_UPDATE_CAPSULE UpdateCapsule;
	EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
	EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

#ifndef XZBOOT_HOST
/* With 4-byte pointers, four services follow the 24-byte header: 24 + 4 * 4 = 40. The host's
   8-byte pointers would give 56, hence the target-only check. */
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);
#endif

#endif

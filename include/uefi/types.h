/*
 * Basic UEFI types with the UEFI specification's names, as the loader stub
 * sees them on 32-bit ARM.
 *
 * UINTN is 32 bits in both builds: the stub is a 32-bit program, and the
 * host's fake firmware keeps its memory below 4 GiB, so the stub's 32-bit
 * addresses and sizes mean the same there. Pointers keep their natural
 * width, which is why the layout checks hold in the target build only.
 */
#ifndef XZBOOT_UEFI_TYPES_H
#define XZBOOT_UEFI_TYPES_H

#include <stddef.h>
#include <stdint.h>

// The UEFI calling convention on 32-bit ARM is plain AAPCS. The host's fake
// firmware is built by the same compiler as the code that calls it.
#define EFIAPI

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// Each field little-endian in memory; compared as 16 bytes.
struct EFI_GUID {
	UINT32 Data1;
	UINT16 Data2;
	UINT16 Data3;
	UINT8 Data4[8];
};

struct EFI_TABLE_HEADER {
	UINT64 Signature;
	UINT32 Revision;
	UINT32 HeaderSize;
	UINT32 CRC32;
	UINT32 Reserved;
};

enum EFI_MEMORY_TYPE : UINT32 {
	EfiReservedMemoryType = 0,
	EfiLoaderCode = 1,
	EfiLoaderData = 2,
	EfiBootServicesCode = 3,
	EfiBootServicesData = 4,
	EfiRuntimeServicesCode = 5,
	EfiRuntimeServicesData = 6,
	EfiConventionalMemory = 7,
	EfiUnusableMemory = 8,
	EfiACPIReclaimMemory = 9,
	EfiACPIMemoryNVS = 10,
	EfiMemoryMappedIO = 11,
	EfiMemoryMappedIOPortSpace = 12,
	EfiPalCode = 13,
	EfiPersistentMemory = 14,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
	AllocateAnyPages = 0,
	AllocateMaxAddress = 1,
	AllocateAddress = 2,
};

inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
inline constexpr UINT32 EFI_PAGE_SIZE = 4096;
inline constexpr UINT32 EFI_PAGE_SHIFT = 12;

// The firmware's descriptor size may be larger than this structure: step
// through a map by the size that GetMemoryMap returned, never by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
	UINT32 Type;
	UINT32 Pad;
	EFI_PHYSICAL_ADDRESS PhysicalStart;
	EFI_VIRTUAL_ADDRESS VirtualStart;
	UINT64 NumberOfPages;
	UINT64 Attribute;
};

struct EFI_CONFIGURATION_TABLE {
	EFI_GUID VendorGuid;
	VOID *VendorTable;
};

// Device-path node header; Length includes the header.
struct EFI_DEVICE_PATH_PROTOCOL {
	UINT8 Type;
	UINT8 SubType;
	UINT8 Length[2];
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
	AllHandles = 0,
	ByRegisterNotify = 1,
	ByProtocol = 2,
};

enum EFI_TIMER_DELAY : UINT32 {
	TimerCancel = 0,
	TimerPeriodic = 1,
	TimerRelative = 2,
};

inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;

#ifndef XZBOOT_HOST
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
#endif

#endif

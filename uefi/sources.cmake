# The loader stub runs where the firmware put it, before any fix-up.
set(XZBOOT_UEFI_SOURCES)
set(XZBOOT_UEFI_ENTRY_SOURCES uefi/entry.cpp)
set(XZBOOT_UEFI_TARGET_SOURCES)

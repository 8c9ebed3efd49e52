# The loader stub runs where the firmware put it, before any fix-up.
set(XZBOOT_UEFI_SOURCES)
# Firmware access, memory map and pages, kernel placement, runtime map.
list(APPEND XZBOOT_UEFI_SOURCES
  uefi/system_table.cpp)
set(XZBOOT_UEFI_ENTRY_SOURCES uefi/entry.cpp)
set(XZBOOT_UEFI_TARGET_SOURCES)

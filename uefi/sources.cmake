# The loader stub runs where the firmware put it, before any fix-up.
set(XZBOOT_UEFI_SOURCES)
# Firmware access, memory map and pages, kernel placement, runtime map.
list(APPEND XZBOOT_UEFI_SOURCES
  uefi/system_table.cpp
  uefi/memory.cpp
  uefi/placement.cpp
  uefi/runtime_map.cpp)
# Console, formatter, command line and graphics options.
list(APPEND XZBOOT_UEFI_SOURCES
  uefi/format.cpp
  uefi/console.cpp
  uefi/command_line.cpp
  uefi/video_options.cpp)
# Platform check and processor state.
list(APPEND XZBOOT_UEFI_SOURCES uefi/platform.cpp)
# Files named on the command line, initial RAM disk, Secure Boot state.
list(APPEND XZBOOT_UEFI_SOURCES uefi/files.cpp uefi/initrd.cpp uefi/secure_boot.cpp)
# Random seed, TPM event log, graphics output and framebuffer record.
list(APPEND XZBOOT_UEFI_SOURCES uefi/seed.cpp uefi/tpm_log.cpp uefi/graphics.cpp)
# Device tree for the kernel, exit from boot services, PCI DMA shutdown.
list(APPEND XZBOOT_UEFI_SOURCES uefi/device_tree.cpp uefi/exit.cpp uefi/pci.cpp)
# What the kernel is handed, cleaned for a kernel that starts with its data
# cache off.
list(APPEND XZBOOT_UEFI_SOURCES uefi/coherency.cpp)
set(XZBOOT_UEFI_ENTRY_SOURCES uefi/entry.cpp)
set(XZBOOT_UEFI_TARGET_SOURCES)
# The register reads and the cache clean; the host tests stand in for them.
list(APPEND XZBOOT_UEFI_TARGET_SOURCES uefi/cpu_state_arm.cpp)
# Where the early heap ends in the running image; the host tests say it.
list(APPEND XZBOOT_UEFI_TARGET_SOURCES uefi/early_heap_arm.cpp)

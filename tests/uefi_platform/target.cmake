# The hand-over starter of the emulated UEFI re-entry tests:
# uefi_platform/handover_starter.bin, patched per boot by run_handover.py.
xzboot_add_bare_program(xzboot_handover_starter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handover_starter.S
  LDSCRIPT ${CMAKE_CURRENT_LIST_DIR}/handover_starter.ld
  BINARY ${CMAKE_BINARY_DIR}/uefi_platform/handover_starter.bin
  MARCH armv7-a)

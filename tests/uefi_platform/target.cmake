# The hand-over starter of the emulated UEFI re-entry tests:
# uefi_platform/handover_starter.bin, patched per boot by run_handover.py.
add_executable(xzboot_handover_starter ${CMAKE_CURRENT_LIST_DIR}/handover_starter.S)
target_include_directories(xzboot_handover_starter PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(xzboot_handover_starter PRIVATE -marm -march=armv7-a -mfloat-abi=soft)
target_link_options(xzboot_handover_starter PRIVATE -nostdlib -nostartfiles
  -T ${CMAKE_CURRENT_LIST_DIR}/handover_starter.ld)
set_target_properties(xzboot_handover_starter PROPERTIES
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/handover_starter.ld SUFFIX .elf)
set(handover_starter_bin "${CMAKE_BINARY_DIR}/uefi_platform/handover_starter.bin")
add_custom_command(OUTPUT "${handover_starter_bin}"
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:xzboot_handover_starter> "${handover_starter_bin}"
  DEPENDS xzboot_handover_starter VERBATIM)
add_custom_target(handover_starter_bin ALL DEPENDS "${handover_starter_bin}")

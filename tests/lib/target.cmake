# The run-time ABI helpers on an ARM processor: a static program over the
# image's own division and shift routines (no libgcc), run by qemu-arm from
# the host tests; the image's memory routines serve the compiler's calls.
add_executable(xzboot_aeabi_check
  ${CMAKE_CURRENT_LIST_DIR}/aeabi_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aeabi_check_support.S
  ${CMAKE_SOURCE_DIR}/lib/division.cpp
  ${CMAKE_SOURCE_DIR}/lib/string.cpp
  ${CMAKE_SOURCE_DIR}/lib/aeabi.S)
target_link_libraries(xzboot_aeabi_check PRIVATE xzboot_compact)
target_link_options(xzboot_aeabi_check PRIVATE -nostdlib -nostartfiles -static -Wl,--no-undefined)
set_target_properties(xzboot_aeabi_check PROPERTIES
  OUTPUT_NAME aeabi_check SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lib)

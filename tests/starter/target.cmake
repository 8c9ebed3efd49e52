# The starter of the emulated tests: starter.bin, whose parameter words the
# harness patches into a copy per boot.
add_executable(xzboot_test_starter ${CMAKE_CURRENT_LIST_DIR}/starter.S)
target_include_directories(xzboot_test_starter PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(xzboot_test_starter PRIVATE -marm -march=armv5te -mfloat-abi=soft)
target_link_options(xzboot_test_starter PRIVATE -nostdlib -nostartfiles
  -T ${CMAKE_CURRENT_LIST_DIR}/starter.ld)
set_target_properties(xzboot_test_starter PROPERTIES
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/starter.ld SUFFIX .elf)
set(starter_bin "${CMAKE_BINARY_DIR}/starter/starter.bin")
add_custom_command(OUTPUT "${starter_bin}"
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:xzboot_test_starter> "${starter_bin}"
  DEPENDS xzboot_test_starter VERBATIM)
add_custom_target(starter_bin ALL DEPENDS "${starter_bin}")

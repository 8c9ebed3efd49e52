# The cache smoke program: the head's cache and HYP routines linked with a
# bare-metal driver that checks what they do on the emulated processor.
add_executable(xzboot_cache_smoke ${CMAKE_CURRENT_LIST_DIR}/smoke.S
  ${CMAKE_SOURCE_DIR}/head/cache.S ${CMAKE_SOURCE_DIR}/head/hyp.S)
target_include_directories(xzboot_cache_smoke PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(xzboot_cache_smoke PRIVATE -marm -march=armv5te -mfloat-abi=soft)
target_link_options(xzboot_cache_smoke PRIVATE -nostdlib -nostartfiles
  -T ${CMAKE_CURRENT_LIST_DIR}/smoke.ld)
set_target_properties(xzboot_cache_smoke PROPERTIES
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/smoke.ld SUFFIX .elf)
set(cache_smoke_bin "${CMAKE_BINARY_DIR}/cache_smoke/smoke.bin")
add_custom_command(OUTPUT "${cache_smoke_bin}"
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:xzboot_cache_smoke> "${cache_smoke_bin}"
  DEPENDS xzboot_cache_smoke VERBATIM)
add_custom_target(cache_smoke_bin ALL DEPENDS "${cache_smoke_bin}")

# The cache smoke program: the head's cache and HYP routines linked with a
# bare-metal driver that checks what they do on the emulated processor.
xzboot_add_bare_program(xzboot_cache_smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/smoke.S ${CMAKE_SOURCE_DIR}/head/cache.S ${CMAKE_SOURCE_DIR}/head/hyp.S
  LDSCRIPT ${CMAKE_CURRENT_LIST_DIR}/smoke.ld
  BINARY ${CMAKE_BINARY_DIR}/cache_smoke/smoke.bin)

# The starter of the emulated tests: starter.bin, whose parameter words the
# harness patches into a copy per boot.
xzboot_add_bare_program(xzboot_test_starter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/starter.S
  LDSCRIPT ${CMAKE_CURRENT_LIST_DIR}/starter.ld
  BINARY ${CMAKE_BINARY_DIR}/starter/starter.bin)

# Runs after the head's pointer fix-up: reaches its globals through
# boot_global_pointer_table.
set(XZBOOT_DECOMPRESS_SOURCES
  decompress/unpack.cpp
  decompress/early_alloc.cpp
  decompress/xz_glue.cpp)
# Runs before the fix-up: no globals, everything relative to the running code.
set(XZBOOT_DECOMPRESS_EARLY_SOURCES
  decompress/halt.cpp
  decompress/memory_probe.cpp)
# Target only (the character output).
set(XZBOOT_DECOMPRESS_TARGET_SOURCES
  decompress/char_output.cpp)

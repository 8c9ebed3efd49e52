# Runs after the head's pointer fix-up: reaches its globals through
# boot_global_pointer_table.
set(XZBOOT_DECOMPRESS_SOURCES)
# Runs before the fix-up: no globals, everything relative to the running code.
set(XZBOOT_DECOMPRESS_EARLY_SOURCES)
# Target only (the character output).
set(XZBOOT_DECOMPRESS_TARGET_SOURCES)

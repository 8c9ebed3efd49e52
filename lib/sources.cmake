# Portable: built for the target and, with host names, for the unit tests.
set(XZBOOT_LIB_SOURCES)
# Target only.
set(XZBOOT_LIB_TARGET_SOURCES)

# Portable: built for the target and, with host names, for the unit tests.
set(XZBOOT_LIB_SOURCES
  lib/string.cpp
  lib/ctype.cpp
  lib/parse.cpp
  lib/division.cpp)
# Target only.
set(XZBOOT_LIB_TARGET_SOURCES
  lib/aeabi.S)

# Bare-metal 32-bit ARM: the boot image and the test kernel.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The binary tools by the same prefix, forced: a configure that ran before
# the cross toolchain was installed has cached the host's, which cannot read
# the target's objects, and would otherwise keep them.
foreach(tool AR RANLIB OBJCOPY OBJDUMP NM READELF STRIP)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} arm-none-eabi-${name} CACHE FILEPATH "" FORCE)
endforeach()

# Target build: every object of the boot image, freestanding ARM (A32),
# little-endian, ARMv4 without unaligned accesses so that the oldest
# processors of the cache table run it (no bx, no clz: returns are mov pc,
# and lib/ supplies the compiler's leading-zero count); soft float, so no FP
# or SIMD instruction appears (firmware may leave the FPU off). The loader
# stub shares these flags: on ARMv7, where UEFI runs, mov pc and ldm into pc
# interwork, so its calls of Thumb firmware and its return to it work.
# Newer instructions live only in the assembly routines that run on the
# processors having them. Everything is compiled for size (xzboot_compact)
# but the decoder's hot files, which have flags of their own (xzboot_decoder).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(XZBOOT_TOOLS "${CMAKE_SOURCE_DIR}/tools")

# What runs once per boot is the image's fixed size, so it is compiled for
# size, and the image's file size moves in whole 4 KiB steps (.data starts
# at the next 4 KiB boundary after the payload). Beside -Os: no
# shrink-wrapping (at -Os it gives early exits epilogues of their own), no
# inlining of small functions, register allocation that weighs loop
# pressure, no code hoisting and no loop optimizer; measured on the loader,
# each takes a few tens of bytes off, together about 250.
set(xzboot_size_options -Os -fno-shrink-wrap -fno-inline-small-functions -fira-loop-pressure
  -fno-code-hoisting -fno-tree-loop-optimize)
# What every target object is built with, whatever it is optimised for.
add_library(xzboot_freestanding INTERFACE)
target_compile_options(xzboot_freestanding INTERFACE
  -marm -march=armv4 -mno-unaligned-access -mfloat-abi=soft -mlittle-endian
  -ffreestanding -nostdlib -fpic -ffunction-sections -fdata-sections -fno-common
  -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables
  -g -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-non-call-exceptions>)
target_include_directories(xzboot_freestanding INTERFACE
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/decompress ${LIBFDT_DIR} ${XZ_EMBEDDED_DIR})
# No C library on the target: <string.h> and <stdlib.h> are the project's own.
target_compile_options(xzboot_freestanding INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-isystem ${CMAKE_SOURCE_DIR}/include/libc>)
add_library(xzboot_compact INTERFACE)
target_link_libraries(xzboot_compact INTERFACE xzboot_freestanding)
target_compile_options(xzboot_compact INTERFACE ${xzboot_size_options})

# Code that runs before the pointer fix-up: everything hidden, so that no
# global is reached through the pointer table.
add_library(xzboot_early OBJECT
  ${XZBOOT_HEAD_SOURCES} ${XZBOOT_LIB_SOURCES} ${XZBOOT_LIB_TARGET_SOURCES}
  ${XZBOOT_DECOMPRESS_EARLY_SOURCES} ${XZBOOT_UEFI_SOURCES} ${XZBOOT_UEFI_ENTRY_SOURCES} ${XZBOOT_UEFI_TARGET_SOURCES}
  ${LIBFDT_SOURCES})
target_link_libraries(xzboot_early PRIVATE xzboot_compact)
target_compile_options(xzboot_early PRIVATE
  $<$<COMPILE_LANGUAGE:C,CXX>:-include ${CMAKE_SOURCE_DIR}/include/early_visibility.h>)
# The string routines must not be turned back into calls of themselves.
set_source_files_properties(${XZBOOT_LIB_SOURCES} ${XZBOOT_LIB_TARGET_SOURCES}
  PROPERTIES COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns")
set_source_files_properties(${LIBFDT_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")

# Code that runs after the fix-up: its globals through the pointer table.
# Decoding is nearly the whole boot; what runs once per stream, block or
# chunk is fixed size instead. So only the loops that run per decoded byte
# are compiled for speed: the LZMA decoder (xz_dec_lzma2.c) and the CRC32
# (xz_crc32.c), in xzboot_decoder below. The stream parser (xz_dec_stream.c),
# the glue and the ARM branch filter (xz_dec_bcj.c) stay here at -Os: the
# parser and the glue run once per stream, and the filter's one pass over the
# output costs a quarter instruction per byte more at -Os, a fair price for
# its 180 bytes.
set(xzboot_decoder_hot_sources ${XZ_EMBEDDED_DIR}/xz_dec_lzma2.c ${XZ_EMBEDDED_DIR}/xz_crc32.c)
set(xzboot_late_sources ${XZBOOT_DECOMPRESS_SOURCES} ${XZ_EMBEDDED_SOURCES})
list(REMOVE_ITEM xzboot_late_sources ${xzboot_decoder_hot_sources})
add_library(xzboot_late OBJECT ${xzboot_late_sources})
target_link_libraries(xzboot_late PRIVATE xzboot_compact)

# The decoder's hot files, after the fix-up like the rest of the decoder,
# at -O3 and never with the size options. Inside the LZMA file the chunk
# layer, which runs once per LZMA2 chunk, is marked cold and so compiled for
# size, and the decoding loop that it calls is marked hot so that it stays
# fast (see xz_config.h); inlining beyond what the two attributes ask is
# left out there (about 260 bytes for half an instruction per byte). There
# is no SIMD unit to vectorize for; unswitching the decoder's loops only
# adds code; code hoisting is asked for by name, since -O3 alone leaves it
# out of the decoding loop, which it makes 52 bytes shorter; the CRC's loop
# is unrolled twice because it runs once per decoded byte (unrolled further
# it gains half an instruction per byte for 300 bytes), while unrolling the
# LZMA decoder costs more code than it saves.
add_library(xzboot_decoder OBJECT ${xzboot_decoder_hot_sources})
target_link_libraries(xzboot_decoder PRIVATE xzboot_freestanding)
target_compile_options(xzboot_decoder PRIVATE -O3 -fno-tree-vectorize -fno-unswitch-loops -fcode-hoisting)
set_source_files_properties(${XZ_EMBEDDED_DIR}/xz_dec_lzma2.c PROPERTIES
  COMPILE_OPTIONS -fno-inline-functions COMPILE_DEFINITIONS XZBOOT_LZMA2_CHUNK_LAYER_COLD=1)
set_source_files_properties(${XZ_EMBEDDED_DIR}/xz_crc32.c
  PROPERTIES COMPILE_OPTIONS "-funroll-loops;--param=max-unroll-times=2")

# The character output, once per kind of image: silent in the users' image,
# the semihosting console in the test images. It runs at any time, so it is
# built like the early code.
add_library(xzboot_char_output OBJECT ${XZBOOT_DECOMPRESS_TARGET_SOURCES})
add_library(xzboot_char_output_semihosting OBJECT ${XZBOOT_DECOMPRESS_TARGET_SOURCES})
target_compile_definitions(xzboot_char_output_semihosting PRIVATE XZBOOT_SEMIHOSTING_CONSOLE=1)
foreach(output xzboot_char_output xzboot_char_output_semihosting)
  target_link_libraries(${output} PRIVATE xzboot_compact)
  target_compile_options(${output} PRIVATE -include ${CMAKE_SOURCE_DIR}/include/early_visibility.h)
endforeach()

# The objects of the loader that the two kinds of image share.
set(xzboot_loader_objects $<TARGET_OBJECTS:xzboot_early> $<TARGET_OBJECTS:xzboot_late>
  $<TARGET_OBJECTS:xzboot_decoder>)
add_library(xzboot_loader STATIC ${xzboot_loader_objects} $<TARGET_OBJECTS:xzboot_char_output>)
add_library(xzboot_test_loader STATIC ${xzboot_loader_objects} $<TARGET_OBJECTS:xzboot_char_output_semihosting>)
set(XZBOOT_LDSCRIPT "${CMAKE_SOURCE_DIR}/head/image.ld")

# xzboot_add_image(NAME KERNEL <binary> BSS <bytes> [LOADER <archive target>])
# builds images/NAME.img (and NAME.elf) around a kernel binary.
function(xzboot_add_image name)
  cmake_parse_arguments(IMG "" "KERNEL;BSS;LOADER;DEPENDS" "" ${ARGN})
  if(NOT IMG_LOADER)
    set(IMG_LOADER xzboot_loader)
  endif()
  set(out "${CMAKE_BINARY_DIR}/images/${name}.img")
  add_custom_command(OUTPUT "${out}" "${CMAKE_BINARY_DIR}/images/${name}.elf"
    COMMAND ${Python3_EXECUTABLE} ${XZBOOT_TOOLS}/mkimage.py
      --loader $<TARGET_FILE:${IMG_LOADER}> --ldscript ${XZBOOT_LDSCRIPT}
      --kernel ${IMG_KERNEL} --bss ${IMG_BSS} --output "${out}"
    DEPENDS ${IMG_LOADER} ${XZBOOT_LDSCRIPT} ${XZBOOT_TOOLS}/mkimage.py ${IMG_KERNEL} ${IMG_DEPENDS}
    COMMENT "Building boot image ${name}.img" VERBATIM)
  add_custom_target(image_${name} ALL DEPENDS "${out}")
endfunction()

# xzboot_add_bare_program(NAME SOURCES files... LDSCRIPT file BINARY out
#   [MARCH arch]): a bare-metal ARM program of the tests (the test kernel, the
# starters, the cache smoke driver), linked by its own script, and its raw
# binary, which QEMU loads or the image builder packs. ARMv4 unless MARCH
# says otherwise: they run on every processor that the image runs on.
function(xzboot_add_bare_program name)
  cmake_parse_arguments(P "" "LDSCRIPT;BINARY;MARCH" "SOURCES" ${ARGN})
  if(NOT P_MARCH)
    set(P_MARCH armv4)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE -marm -march=${P_MARCH} -mfloat-abi=soft)
  target_link_options(${name} PRIVATE -nostdlib -nostartfiles -T ${P_LDSCRIPT})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${P_LDSCRIPT} SUFFIX .elf)
  add_custom_command(OUTPUT "${P_BINARY}"
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> "${P_BINARY}"
    DEPENDS ${name} VERBATIM)
  add_custom_target(${name}_bin ALL DEPENDS "${P_BINARY}")
endfunction()

# Programs that the image carries or that start it in the emulated tests.
file(GLOB xzboot_target_parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/target.cmake)
foreach(part ${xzboot_target_parts})
  include(${part})
endforeach()

# Host build: the portable sources of the image compiled for this machine,
# GoogleTest suites over them, fuzzers, the build checks of the built image
# and the emulated boots. Built with clang so that libFuzzer is at hand.
enable_testing()
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(XZBOOT_TARGET_BUILD "${CMAKE_SOURCE_DIR}/build/target" CACHE PATH "the target build whose images the tests check and boot")
set(XZBOOT_FUZZ_SECONDS 20 CACHE STRING "time given to each fuzzer in the test run")
set(XZBOOT_TOOLS "${CMAKE_SOURCE_DIR}/tools")

set(xzboot_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_library(xzboot_host_flags INTERFACE)
target_compile_definitions(xzboot_host_flags INTERFACE XZBOOT_HOST=1)
target_compile_options(xzboot_host_flags INTERFACE ${xzboot_sanitize} -g -Wall -Wextra)
target_link_options(xzboot_host_flags INTERFACE ${xzboot_sanitize})
target_include_directories(xzboot_host_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/decompress ${LIBFDT_DIR} ${XZ_EMBEDDED_DIR})

# xzboot_host_library(NAME SOURCES...): the portable sources of one area.
function(xzboot_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC xzboot_host_flags)
endfunction()

xzboot_host_library(xzboot_host_libfdt ${LIBFDT_SOURCES})
target_compile_options(xzboot_host_libfdt PRIVATE -w)
if(XZBOOT_LIB_SOURCES)
  xzboot_host_library(xzboot_host_lib ${XZBOOT_LIB_SOURCES})
endif()

# The loader stub's portable sources, once, for every host test of the stub.
# A test links what it reaches; the processor reads and the early heap's
# address are the tests' own stand-ins.
set(xzboot_uefi_host_sources ${XZBOOT_UEFI_SOURCES} ${XZBOOT_UEFI_ENTRY_SOURCES})
list(TRANSFORM xzboot_uefi_host_sources PREPEND ${CMAKE_SOURCE_DIR}/)
xzboot_host_library(xzboot_host_uefi ${xzboot_uefi_host_sources})
target_link_libraries(xzboot_host_uefi PUBLIC xzboot_host_lib xzboot_host_libfdt)

# xzboot_add_gtest(NAME SOURCES... [LIBS libs...]): one GoogleTest program.
function(xzboot_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} xzboot_host_flags GTest::gtest GTest::gtest_main)
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}")
endfunction()

# xzboot_add_fuzzer(NAME SOURCES...): a libFuzzer program over the given
# sources, run for XZBOOT_FUZZ_SECONDS by the test run (label fuzz).
function(xzboot_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;ARGS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  target_compile_definitions(${name} PRIVATE XZBOOT_HOST=1)
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/decompress ${LIBFDT_DIR} ${XZ_EMBEDDED_DIR}
    ${CMAKE_SOURCE_DIR}/tests/fuzz_support)
  target_compile_options(${name} PRIVATE -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${XZBOOT_FUZZ_SECONDS} -rss_limit_mb=2048 ${F_ARGS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

file(GLOB xzboot_test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${xzboot_test_dirs})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
file(GLOB xzboot_bench_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*)
foreach(dir ${xzboot_bench_dirs})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

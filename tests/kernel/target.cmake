# The test kernels and the images around them for the emulated boots:
# testkernel (the code padded to the size of a real kernel), testkernel_small
# (the code alone, without the UEFI report, for the placement that ends
# below the head's fix-up) and testkernel_corrupt (testkernel with one byte
# of its XZ stream flipped).
set(test_kernel_dir "${CMAKE_BINARY_DIR}/kernels")
# About the decoded size of a real kernel.
set(test_kernel_size 21578428)
# The kernel's own stack and entry record live past its image.
set(test_kernel_bss 0x10000)

set(test_kernel_code "${test_kernel_dir}/testkernel_code.bin")
xzboot_add_bare_program(xzboot_test_kernel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel.S ${CMAKE_CURRENT_LIST_DIR}/uefi_report.S
  LDSCRIPT ${CMAKE_CURRENT_LIST_DIR}/kernel.ld
  BINARY "${test_kernel_code}")
# The small kernel must end below the head's fix-up when decoded over the
# image's header, so it leaves out what only the UEFI boots need.
set(test_kernel_direct_code "${test_kernel_dir}/testkernel_direct_code.bin")
xzboot_add_bare_program(xzboot_test_kernel_direct
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel.S
  LDSCRIPT ${CMAKE_CURRENT_LIST_DIR}/kernel.ld
  BINARY "${test_kernel_direct_code}")
target_compile_definitions(xzboot_test_kernel_direct PRIVATE TEST_KERNEL_DIRECT_ONLY)

foreach(variant testkernel testkernel_small)
  if(variant STREQUAL "testkernel")
    set(size ${test_kernel_size})
    set(code "${test_kernel_code}")
  else()
    set(size 0)
    set(code "${test_kernel_direct_code}")
  endif()
  add_custom_command(OUTPUT "${test_kernel_dir}/${variant}.bin"
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mkkernel.py
      --code "${code}" --size ${size} -o "${test_kernel_dir}/${variant}.bin"
    DEPENDS "${code}" ${CMAKE_CURRENT_LIST_DIR}/mkkernel.py
    COMMENT "Test kernel ${variant}.bin" VERBATIM)
  if(TARGET xzboot_test_loader)
    set(loader LOADER xzboot_test_loader)
  else()
    set(loader)
  endif()
  xzboot_add_image(${variant} KERNEL "${test_kernel_dir}/${variant}.bin" BSS ${test_kernel_bss} ${loader})
endforeach()

# testkernel_odd: the sizes that no other image has. The decoded size ends
# in 0xFF (bytes past the checked image), where the move's destination
# rounding lands closest to the kernel's end, and the loader's BSS length
# is not a multiple of 16, so that its clear runs past BSS end.
set(odd_kernel "${test_kernel_dir}/testkernel_odd.bin")
add_custom_command(OUTPUT "${odd_kernel}"
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mkkernel.py
    --code "${test_kernel_code}" --size-low-byte 0xff -o "${odd_kernel}"
  DEPENDS "${test_kernel_code}" ${CMAKE_CURRENT_LIST_DIR}/mkkernel.py
  COMMENT "Test kernel testkernel_odd.bin" VERBATIM)
add_library(xzboot_test_loader_odd_bss STATIC ${xzboot_loader_objects}
  $<TARGET_OBJECTS:xzboot_char_output_semihosting> ${CMAKE_CURRENT_LIST_DIR}/bss_pad.S)
xzboot_add_image(testkernel_odd KERNEL "${odd_kernel}" BSS ${test_kernel_bss} LOADER xzboot_test_loader_odd_bss)

set(corrupt_image "${CMAKE_BINARY_DIR}/images/testkernel_corrupt.img")
add_custom_command(OUTPUT "${corrupt_image}"
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/corrupt_payload.py
    "${CMAKE_BINARY_DIR}/images/testkernel.img" "${corrupt_image}"
  DEPENDS image_testkernel "${CMAKE_BINARY_DIR}/images/testkernel.img"
    ${CMAKE_CURRENT_LIST_DIR}/corrupt_payload.py
  COMMENT "Boot image testkernel_corrupt.img (one byte of its stream flipped on purpose)" VERBATIM)
add_custom_target(image_testkernel_corrupt ALL DEPENDS "${corrupt_image}")

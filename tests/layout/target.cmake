# A sample kernel of known content for the layout checks: machine-code-like
# words, so that the branch conversion and LZMA2 have something real to do.
set(sample_kernel "${CMAKE_BINARY_DIR}/kernels/sample.bin")
add_custom_command(OUTPUT "${sample_kernel}"
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_sample_kernel.py "${sample_kernel}"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_sample_kernel.py VERBATIM)
xzboot_add_image(sample KERNEL "${sample_kernel}" BSS 4096)

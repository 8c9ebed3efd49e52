# The two dependencies, as scripts/setup.sh left them in the cache. They are
# compiled by the project (freestanding for the target), never committed.
set(LIBFDT_DIR "${XZBOOT_CACHE}/libfdt")
set(XZ_EMBEDDED_DIR "${XZBOOT_CACHE}/xz-embedded")
if(NOT EXISTS "${LIBFDT_DIR}/libfdt.h" OR NOT EXISTS "${XZ_EMBEDDED_DIR}/xz.h")
  message(FATAL_ERROR "dependency sources missing in ${XZBOOT_CACHE}: run scripts/setup.sh first")
endif()

# Only what the boot image calls: header check, read, read-write, sequential
# write (for the empty tree) and in-place write.
set(LIBFDT_SOURCES
  ${LIBFDT_DIR}/fdt.c ${LIBFDT_DIR}/fdt_ro.c ${LIBFDT_DIR}/fdt_rw.c
  ${LIBFDT_DIR}/fdt_sw.c ${LIBFDT_DIR}/fdt_wip.c ${LIBFDT_DIR}/fdt_empty_tree.c)

set(XZ_EMBEDDED_SOURCES
  ${XZ_EMBEDDED_DIR}/xz_crc32.c ${XZ_EMBEDDED_DIR}/xz_dec_stream.c
  ${XZ_EMBEDDED_DIR}/xz_dec_lzma2.c ${XZ_EMBEDDED_DIR}/xz_dec_bcj.c)

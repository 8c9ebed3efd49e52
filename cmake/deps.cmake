# The two dependencies, as scripts/setup.sh left them in the cache. They are
# compiled by the project (freestanding for the target), never committed.
set(LIBFDT_DIR "${XZBOOT_CACHE}/libfdt")
set(XZ_EMBEDDED_DIR "${XZBOOT_CACHE}/xz-embedded")

# The set-up command that fills this build's cache, for the messages below,
# quoted for a shell (a quote in the path closes, escapes and reopens).
set(xzboot_setup "bash scripts/setup.sh")
if(NOT XZBOOT_CACHE STREQUAL XZBOOT_DEFAULT_CACHE)
  string(REPLACE "'" "'\\''" xzboot_cache_quoted "${XZBOOT_CACHE}")
  set(xzboot_setup "XZBOOT_CACHE='${xzboot_cache_quoted}' ${xzboot_setup}")
endif()

# Every cached file is checked against the hashes that set-up checked, at
# each configure: a file edited after set-up would otherwise compile without
# notice. CMake configures again whenever one of them changes, so the check
# follows the cache; about twenty small files keep it cheap.
set(xzboot_deps_hashes "${CMAKE_CURRENT_LIST_DIR}/../scripts/deps.sha256")
file(STRINGS "${xzboot_deps_hashes}" xzboot_deps_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${xzboot_deps_hashes}")
foreach(line IN LISTS xzboot_deps_lines)
  if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
    message(FATAL_ERROR "scripts/deps.sha256: unreadable line '${line}'")
  endif()
  set(want "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(path "${XZBOOT_CACHE}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "dependency source ${path} missing: run '${xzboot_setup}' first")
  endif()
  file(SHA256 "${path}" have)
  if(NOT have STREQUAL want)
    message(FATAL_ERROR "dependency source ${path} does not match scripts/deps.sha256 "
      "(changed since set-up): run '${xzboot_setup}' to fetch it again")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endforeach()

# Only what the boot image calls: header check, read, read-write, sequential
# write (for the empty tree) and in-place write.
set(LIBFDT_SOURCES
  ${LIBFDT_DIR}/fdt.c ${LIBFDT_DIR}/fdt_ro.c ${LIBFDT_DIR}/fdt_rw.c
  ${LIBFDT_DIR}/fdt_sw.c ${LIBFDT_DIR}/fdt_wip.c ${LIBFDT_DIR}/fdt_empty_tree.c)

set(XZ_EMBEDDED_SOURCES
  ${XZ_EMBEDDED_DIR}/xz_crc32.c ${XZ_EMBEDDED_DIR}/xz_dec_stream.c
  ${XZ_EMBEDDED_DIR}/xz_dec_lzma2.c ${XZ_EMBEDDED_DIR}/xz_dec_bcj.c)

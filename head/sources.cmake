# Assembly of the boot head; target only. Section names order the head in the
# image (see image.ld).
set(XZBOOT_HEAD_SOURCES
  head/header.S
  head/entry.S
  head/hyp.S
  head/cache.S
  head/uefi_handover.S)

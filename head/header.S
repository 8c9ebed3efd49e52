/*
 * The first 4 KiB of the image: the 64-byte image header that ARM
 * bootloaders read and jump through, and the PE/COFF header that lets UEFI
 * firmware load the same file as a 32-bit ARM EFI application. No code of
 * the image reads either; every value that depends on the link comes from
 * symbols of image.ld.
 */
#include "boot_layout.h"

	.section .head.header, "ax", %progbits
	.arm

/*
 * boot_header. The first word executes as eor r5, r5, #0x4d000 and reads
 * "MZ" to a PE loader; executed twice it leaves r5 as it was. r0-r2 pass
 * through to the head untouched.
 */
	.global boot_header
	.type boot_header, %object
boot_header:
	.word	0xe2255a4d
	.word	0xe2255a4d
	.rept	6
	mov	r0, r0
	.endr
	b	boot_entry
	.word	BOOT_HEADER_MAGIC
	.word	0				@ start address: linked at 0
	.word	boot_image_end			@ end address = file size
	.word	BOOT_HEADER_ENDIAN
	.word	BOOT_HEADER_MAGIC2
	.word	boot_size_table
	.word	BOOT_PE_HEADER_OFFSET		@ also e_lfanew
	.size boot_header, . - boot_header

/* PE/COFF file header, directly after the image header. */
	.global boot_pe_header
	.type boot_pe_header, %object
boot_pe_header:
	.ascii	"PE\0\0"
	.hword	0x01c2				@ Machine: IMAGE_FILE_MACHINE_THUMB (UEFI's ARM)
	.hword	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.hword	boot_pe_optional_header_end - boot_pe_optional_header
	.hword	0x0306				@ executable, 32-bit, line numbers and debug stripped

boot_pe_optional_header:
	.hword	0x010b				@ PE32
	.byte	2, 20				@ linker version
	.word	boot_pe_code_size		@ SizeOfCode
	.word	boot_pe_data_virtual_size	@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	stub_image_entry		@ AddressOfEntryPoint
	.word	boot_text_start			@ BaseOfCode
	.word	boot_data_start			@ BaseOfData
	.word	0				@ ImageBase: linked at 0, nothing patched
	.word	BOOT_SECTION_ALIGN		@ SectionAlignment
	.word	BOOT_FILE_ALIGN			@ FileAlignment
	.hword	0, 0				@ operating system version
	.hword	1, 0				@ image version
	.hword	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	boot_pe_image_size		@ SizeOfImage
	.word	boot_text_start			@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve and commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.rept	6				@ export, import, resource, exception,
	.word	0, 0				@ certificate, base relocation: none
	.endr
boot_pe_optional_header_end:

	.ascii	".text\0\0\0"
	.word	boot_pe_code_size		@ VirtualSize
	.word	boot_text_start			@ VirtualAddress
	.word	boot_pe_code_size		@ SizeOfRawData
	.word	boot_text_start			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.hword	0, 0
	.word	0x60000020			@ code, execute, read

	.ascii	".data\0\0\0"
	.word	boot_pe_data_virtual_size	@ VirtualSize: up to the early heap end
	.word	boot_data_start			@ VirtualAddress
	.word	boot_pe_data_raw_size		@ SizeOfRawData: the initialised data
	.word	boot_data_start			@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040			@ initialised data, read, write

	.word	0xe320f000, 0xe320f000		@ two A32 no-operations, then zero fill
	.size boot_pe_header, . - boot_pe_header
	.org	BOOT_SECTION_ALIGN

/*
 * boot_size_table: read by loaders that place the image, never by the image
 * itself. One entry (length, tag, data) and the 0 word that ends the table;
 * first in the read-only data.
 */
	.section .rodata.boot_size_table, "a", %progbits
	.align	2
	.global boot_size_table
	.type boot_size_table, %object
boot_size_table:
	.word	6				@ entry length in words
	.word	BOOT_SIZE_TABLE_TAG
	.word	boot_decoded_size_word		@ offset of the decoded-size word
	.word	boot_kernel_bss_size		@ the kernel's BSS beyond its decoded size
	.word	BOOT_KERNEL_OFFSET
	.word	BOOT_EARLY_HEAP_SIZE
	.word	0				@ end of the table
	.size boot_size_table, . - boot_size_table

/*
 * Loader BSS added for the test image whose BSS length must not be a
 * multiple of 16: the loader's own BSS ends on an 8-byte boundary, so 8 or
 * 16 more bytes, whichever it needs. place.ram_start_odd_sizes refuses to
 * run on an image that lost the odd length, so a change of the loader's BSS
 * that needs the other figure shows there. Retained ("R"): nothing refers
 * to it, and the image is linked with unused sections collected.
 */
	.section .bss.xzboot_test_pad, "awR", %nobits
	.space	16

/*
 * Eight more bytes of loader BSS, for the test image whose BSS length must
 * not be a multiple of 16. Retained ("R"): nothing refers to it, and the
 * image is linked with unused sections collected.
 */
	.section .bss.xzboot_test_pad, "awR", %nobits
	.space	8

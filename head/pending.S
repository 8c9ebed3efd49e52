/* Temporary weak stand-ins while the routines are being written. */
	.text
	.irp name, boot_probe_memory_start, boot_hyp_vector_table, boot_caches_enable, boot_hyp_stub_setup, boot_hyp_hvbar_write, boot_caches_clean, boot_unpack_kernel, boot_caches_disable
	.weak \name
	.type \name, %function
\name:
	bx lr
	.endr

// Platform check: the processor state the firmware handed over, published
// to the kernel in a configuration table, and the refusal of processors
// that the kernel cannot run on (it uses the long-descriptor translation
// format). After boot services, the same record takes a second snapshot.
#include "uefi/cpu_state.h"
#include "uefi/stub.h"

processor_state_record *stub_processor_state STUB_INITIALISED_DATA = nullptr;

namespace {

struct control_snapshot {
	program_status cpsr;
	system_control control;
};

// HSCTLR governs the HYP regime, SCTLR every other mode's; HSCTLR cannot
// even be read outside HYP mode.
control_snapshot take_snapshot()
{
	const program_status cpsr = stub_read_cpsr();
	return {cpsr, cpsr.hyp() ? stub_read_hsctlr() : stub_read_sctlr()};
}

} // namespace

EFI_STATUS stub_check_cpu_and_save_state()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	const control_snapshot entry = take_snapshot();

	stub_print_message(STUB_INFO "Entering in %s mode with MMU %sabled\n", entry.cpsr.hyp() ? "HYP" : "SVC",
			   entry.control.m() ? "en" : "dis");

	void *buffer = nullptr;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(processor_state_record), &buffer);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: allocate_pool() failed\n");
		return status;
	}
	stub_processor_state = static_cast<processor_state_record *>(buffer);
	stub_processor_state->entry_cpsr = entry.cpsr.value;
	stub_processor_state->entry_control = entry.control.value;

	status = bs->InstallConfigurationTable(efi_guid_arg(processor_state_table_guid), stub_processor_state);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_ERROR "ERROR: install_configuration_table() failed\n");
		bs->FreePool(stub_processor_state);
		stub_processor_state = nullptr;
		return status;
	}

	if (!stub_read_id_mmfr0().long_descriptor()) {
		stub_print_message(STUB_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
		bs->InstallConfigurationTable(efi_guid_arg(processor_state_table_guid), nullptr);
		bs->FreePool(stub_processor_state);
		stub_processor_state = nullptr;
		return EFI_UNSUPPORTED;
	}
	return EFI_SUCCESS;
}

void stub_save_cpu_state_after_exit()
{
	// Only reached after a successful check; without a record there is
	// nowhere to write, and no firmware left to complain to.
	if (!stub_processor_state)
		return;
	const control_snapshot exit = take_snapshot();
	stub_processor_state->exit_cpsr = exit.cpsr.value;
	stub_processor_state->exit_control = exit.control.value;
}

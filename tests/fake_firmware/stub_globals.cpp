// The load-time values are read from the stub's own definitions before any
// test runs, so that no fixture types them again and a changed initial value
// reaches every test.
#include "stub_globals.h"

#include "uefi/stub.h"

namespace {

struct stub_globals {
	EFI_SYSTEM_TABLE *system_table;
	int32_t verbosity;
	uint8_t noinitrd;
	uint8_t novamap;
	uint8_t stop_pci_dma;
	video_options video;
	uint64_t runtime_base;
	uint8_t flat_runtime;
	uint8_t exit_boot_services_called;
	processor_state_record *processor_state;
	tpm_log_record *tpm_log;
};

stub_globals current()
{
	return {stub_system_table,
		stub_verbosity,
		stub_opt_noinitrd,
		stub_opt_novamap,
		stub_opt_stop_pci_dma,
		video_option_settings,
		runtime_virtual_base,
		flat_runtime_mapping,
		stub_exit_boot_services_called,
		stub_processor_state,
		stub_tpm_log};
}

// Taken when the program starts: the stub's globals are constant-initialised,
// so they hold their load-time values before this runs.
const stub_globals load_time = current();

} // namespace

void reset_stub_globals()
{
	stub_system_table = load_time.system_table;
	stub_verbosity = load_time.verbosity;
	stub_opt_noinitrd = load_time.noinitrd;
	stub_opt_novamap = load_time.novamap;
	stub_opt_stop_pci_dma = load_time.stop_pci_dma;
	video_option_settings = load_time.video;
	runtime_virtual_base = load_time.runtime_base;
	flat_runtime_mapping = load_time.flat_runtime;
	stub_exit_boot_services_called = load_time.exit_boot_services_called;
	stub_processor_state = load_time.processor_state;
	stub_tpm_log = load_time.tpm_log;
}

// The load-time values are read from the stub's own definitions before any
// test runs, so that no fixture types them again and a changed initial value
// reaches every test.
#include "stub_globals.h"

#include <tuple>

#include "uefi/stub.h"

namespace {

// Every global of the stub that a test may change, named once.
auto stub_globals()
{
	return std::tie(stub_system_table, stub_verbosity, stub_opt_noinitrd, stub_opt_novamap, stub_opt_stop_pci_dma,
			video_option_settings, runtime_virtual_base, flat_runtime_mapping,
			stub_exit_boot_services_called, stub_processor_state, stub_tpm_log);
}

template <class... T> std::tuple<T...> copy_of(std::tuple<T &...> globals)
{
	return globals;
}

// Taken when the program starts: the stub's globals are constant-initialised,
// so they hold their load-time values before this runs.
const auto load_time = copy_of(stub_globals());

} // namespace

void reset_stub_globals()
{
	stub_globals() = load_time;
}

// Whether UEFI Secure Boot is in force, from the firmware's variables. The
// stub reads files named on the command line only when it is not.
#include <stdint.h>

#include "uefi/stub.h"

namespace {

constexpr CHAR16 secure_boot_variable[] = u"SecureBoot";
constexpr CHAR16 setup_mode_variable[] = u"SetupMode";
// Set by the first-stage loader when its user turned validation off; it
// counts only while it lives in memory, never when stored in flash.
constexpr CHAR16 mok_state_variable[] = u"MokSBStateRT";

// Every variable read here is one byte wide. The size that the firmware
// reports back is left in *delivered.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, uint8_t *value,
			      UINTN *delivered)
{
	*delivered = 1;
	return stub_runtime_services()->GetVariable(const_cast<CHAR16 *>(name), efi_guid_arg(vendor), attributes,
						    delivered, value);
}

} // namespace

secure_boot_state stub_query_secure_boot_mode()
{
	uint8_t secure_boot = 0;
	UINTN delivered;
	EFI_STATUS status = read_byte_variable(secure_boot_variable, EFI_GLOBAL_VARIABLE, nullptr, &secure_boot,
					       &delivered);
	if (status == EFI_NOT_FOUND)
		return secure_boot_disabled;
	// A read that succeeds without delivering the byte tells nothing
	// either, and must not be taken for "off".
	if (status != EFI_SUCCESS || delivered == 0) {
		stub_print_message(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
		return secure_boot_unknown;
	}

	// A failed read leaves the preset: not in setup mode.
	uint8_t setup_mode = 0;
	read_byte_variable(setup_mode_variable, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode, &delivered);

	if (secure_boot == 0)
		return secure_boot_disabled;
	if (setup_mode == 1)
		return secure_boot_disabled;

	// Presets that grant no override should the firmware leave them alone.
	uint8_t mok_state = 0;
	UINT32 attributes = EFI_VARIABLE_NON_VOLATILE;
	status = read_byte_variable(mok_state_variable, mok_vendor_guid, &attributes, &mok_state, &delivered);
	if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
		return secure_boot_disabled;

	stub_print_message(STUB_INFO "UEFI Secure Boot is enabled.\n");
	return secure_boot_enabled;
}

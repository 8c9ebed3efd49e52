/*
 * The random seed for the kernel: 32 fresh bytes from the firmware's RNG
 * protocol, followed by the seed that an earlier boot stage may have left
 * under the same table GUID, published as one new table.
 *
 * The seed is a secret: it is never printed, and every buffer that held it
 * is overwritten with zeros before it goes back to the firmware, since the
 * firmware hands freed pool to whoever asks next.
 */
#include <stdint.h>
#include <string.h>

#include "uefi/stub.h"

namespace {

// The wipe must reach memory even though the buffer is freed right after:
// the compiler may know memset, and must not treat the stores as dead.
void wipe_secret(void *buffer, uint32_t size)
{
	memset(buffer, 0, size);
	__asm__ __volatile__("" : : "r"(buffer) : "memory");
}

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng)
{
	void *interface = nullptr;
	EFI_STATUS status =
		stub_boot_services()->LocateProtocol(efi_guid_arg(EFI_RNG_PROTOCOL_GUID), nullptr, &interface);
	*rng = static_cast<EFI_RNG_PROTOCOL *>(interface);
	return status;
}

// The raw algorithm first; a firmware that does not offer it gets one more
// chance with its default.
EFI_STATUS fill_fresh_seed(EFI_RNG_PROTOCOL *rng, uint8_t *bytes)
{
	EFI_STATUS status = rng->GetRNG(rng, efi_guid_arg(EFI_RNG_ALGORITHM_RAW), seed_fresh_size, bytes);
	if (status == EFI_UNSUPPORTED)
		status = rng->GetRNG(rng, nullptr, seed_fresh_size, bytes);
	return status;
}

void warn_retaining(const seed_record *earlier)
{
	if (earlier)
		stub_print_message(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

} // namespace

// Kept beside the seed table for callers wanting random bytes; the boot sequence does not call it.
EFI_STATUS stub_rng_fill(uint32_t size, void *buffer)
{
	EFI_RNG_PROTOCOL *rng;
	EFI_STATUS status = locate_rng(&rng);
	if (status != EFI_SUCCESS)
		return status;
	return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t *>(buffer));
}

EFI_STATUS stub_install_seed_table()
{
	EFI_BOOT_SERVICES *bs = stub_boot_services();
	EFI_RNG_PROTOCOL *rng;
	EFI_STATUS status = locate_rng(&rng);
	if (status != EFI_SUCCESS)
		return status;

	auto *earlier = static_cast<seed_record *>(stub_find_config_table(seed_record_guid));
	const uint32_t kept = earlier && earlier->length <= seed_kept_max ? earlier->length : 0;
	const uint32_t record_size = sizeof(seed_record) + seed_fresh_size + kept;

	void *buffer;
	status = bs->AllocatePool(EfiACPIReclaimMemory, record_size, &buffer);
	if (status != EFI_SUCCESS) {
		stub_print_message(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
		warn_retaining(earlier);
		return status;
	}
	auto *record = static_cast<seed_record *>(buffer);

	status = fill_fresh_seed(rng, record->bits);
	if (status == EFI_SUCCESS) {
		record->length = seed_fresh_size + kept;
		if (kept)
			memcpy(record->bits + seed_fresh_size, earlier->bits, kept);
		status = bs->InstallConfigurationTable(efi_guid_arg(seed_record_guid), record);
	}
	if (status != EFI_SUCCESS) {
		wipe_secret(record, record_size);
		bs->FreePool(record);
		stub_print_message(STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
		warn_retaining(earlier);
		return status;
	}

	// The earlier seed now lives on in the new record only.
	if (kept) {
		wipe_secret(earlier->bits, kept);
		bs->FreePool(earlier);
	}
	return EFI_SUCCESS;
}

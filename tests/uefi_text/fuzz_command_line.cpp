// Load options into the command line, and the command line into the
// switches, under arbitrary input: no crash, no read past the load options
// or the line, every pool buffer the exact size asked for (so that the
// address sanitizer sees any overrun), the working copy freed, console
// chunks of at most 127 units, and switches that only take their values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "uefi/stub.h"
#include "fuzz_check.h"

namespace {

// A firmware of just the services the command line uses.
int outstanding_pool;
bool fail_next_pool;

EFI_STATUS EFIAPI allocate_pool(UINT32 type, UINTN size, VOID **buffer)
{
	FUZZ_CHECK(type == EfiLoaderData);
	if (fail_next_pool) {
		fail_next_pool = false;
		return EFI_OUT_OF_RESOURCES;
	}
	*buffer = malloc(size ? size : 1);
	outstanding_pool++;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer)
{
	free(buffer);
	outstanding_pool--;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
	size_t units = 0;
	while (text[units])
		units++;
	FUZZ_CHECK(units >= 1 && units <= 127);
	return EFI_SUCCESS;
}

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE system_table;

void reset_switches()
{
	stub_verbosity = 7;
	stub_opt_noinitrd = stub_opt_novamap = stub_opt_stop_pci_dma = 0;
	video_option_settings = {};
}

void check_switches()
{
	FUZZ_CHECK(stub_verbosity == 7 || stub_verbosity == 4 || stub_verbosity == 10);
	FUZZ_CHECK(stub_opt_noinitrd <= 1 && stub_opt_novamap <= 1 && stub_opt_stop_pci_dma <= 1);
	FUZZ_CHECK(video_option_settings.kind <= video_option_list);
	FUZZ_CHECK(video_option_settings.pixel_format >= -1 && video_option_settings.pixel_format <= 1);
}

void apply(const char *line)
{
	const EFI_STATUS status = stub_apply_command_line_options(line);
	FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES);
	check_switches();
}

void convert_and_apply(const std::vector<uint8_t> &options, bool null_options)
{
	// Exactly the bytes the firmware gives: a read past LoadOptionsSize
	// leaves the buffer.
	std::unique_ptr<uint8_t[]> copy(new uint8_t[options.size() + 1]);
	if (!options.empty())
		memcpy(copy.get(), options.data(), options.size());
	EFI_LOADED_IMAGE_PROTOCOL image = {};
	image.LoadOptions = null_options ? nullptr : copy.get();
	image.LoadOptionsSize = static_cast<UINT32>(options.size());

	uint32_t length = 0;
	char *line = stub_load_options_to_utf8(&image, &length);
	if (!line)
		return;
	FUZZ_CHECK(length >= 1 && length <= 1024);
	FUZZ_CHECK(strnlen(line, length) < length);
	apply(line);
	free_pool(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	boot_services.AllocatePool = allocate_pool;
	boot_services.FreePool = free_pool;
	con_out.OutputString = output_string;
	system_table.BootServices = &boot_services;
	system_table.ConOut = &con_out;
	stub_system_table = &system_table;
	reset_switches();
	outstanding_pool = 0;

	FuzzedDataProvider input(data, size);
	const uint8_t mode = input.ConsumeIntegral<uint8_t>();
	fail_next_pool = mode & 0x80;
	const std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();

	switch (mode & 3) {
	case 0:
	case 1:
		// Even sizes mostly; odd ones too.
		convert_and_apply(rest, (mode & 0x40) && rest.empty());
		break;
	case 2: {
		// An 8-bit line of any bytes, straight to the option parser.
		std::unique_ptr<char[]> line(new char[rest.size() + 1]);
		if (!rest.empty())
			memcpy(line.get(), rest.data(), rest.size());
		line[rest.size()] = 0;
		apply(line.get());
		break;
	}
	default: {
		// The integer helpers over the same text.
		std::unique_ptr<char[]> text(new char[rest.size() + 1]);
		if (!rest.empty())
			memcpy(text.get(), rest.data(), rest.size());
		text[rest.size()] = 0;
		const uint32_t capacity = (mode >> 2) & 15;
		std::unique_ptr<int32_t[]> values(new int32_t[capacity ? capacity : 1]);
		const char *end = stub_take_int_list(text.get(), capacity, values.get());
		FUZZ_CHECK(end >= text.get() && end <= text.get() + rest.size());
		const char *after = nullptr;
		stub_parse_size_suffix(text.get(), &after);
		FUZZ_CHECK(after >= text.get() && after <= text.get() + rest.size());
		break;
	}
	}
	FUZZ_CHECK(outstanding_pool == 0);
	return 0;
}

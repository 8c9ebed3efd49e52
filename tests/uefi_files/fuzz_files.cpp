// Files named after "dtb=" in arbitrary load options: no read past the
// options (an exact-size buffer that the address sanitizer watches), every
// name handed to Open ended within its 256 units and free of what ends or
// separates a name at its start, no write past the block (a guard page
// after each allocation), every instance closed, the block holding exactly
// the files in order on success, and nothing left allocated on failure.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "uefi/stub.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t name_room = 256;

// Pages below 2 GiB, so that the stub's 32-bit addresses are real, each run
// followed by an inaccessible page.
struct Allocation {
	uint64_t pages;
};
std::map<uint32_t, Allocation> allocations;
uint32_t fail_allocation_nth, allocation_calls;

EFI_STATUS EFIAPI allocate_pages(UINT32 type, UINT32 memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory)
{
	FUZZ_CHECK(type == AllocateMaxAddress && memory_type == EfiLoaderData && pages != 0);
	if (++allocation_calls == fail_allocation_nth)
		return EFI_OUT_OF_RESOURCES;
	void *p = mmap(nullptr, (uint64_t(pages) + 1) * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED)
		return EFI_OUT_OF_RESOURCES;
	mprotect(static_cast<uint8_t *>(p) + uint64_t(pages) * EFI_PAGE_SIZE, EFI_PAGE_SIZE, PROT_NONE);
	const uint32_t address = stub_address(p);
	if (address + uint64_t(pages) * EFI_PAGE_SIZE - 1 > *memory) {
		munmap(p, (uint64_t(pages) + 1) * EFI_PAGE_SIZE);
		return EFI_NOT_FOUND;
	}
	allocations[address] = {pages};
	*memory = address;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	auto it = allocations.find(static_cast<uint32_t>(memory));
	FUZZ_CHECK(it != allocations.end() && it->second.pages == pages);
	munmap(stub_pointer(static_cast<uint32_t>(memory)), (uint64_t(pages) + 1) * EFI_PAGE_SIZE);
	allocations.erase(it);
	return EFI_SUCCESS;
}

/* A volume on which every name is a file whose size and bytes follow from
   the name. */

int open_instances;
uint32_t fail_read_nth, read_calls;
struct Opened {
	uint32_t size;
	uint8_t seed;
};
std::vector<Opened> opened;

struct File {
	EFI_FILE_PROTOCOL protocol;
	uint32_t size;
	uint32_t position;
	uint8_t seed;
};

uint8_t content(uint8_t seed, uint32_t offset)
{
	return static_cast<uint8_t>(seed + offset * 31);
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This)
{
	open_instances--;
	delete reinterpret_cast<File *>(This);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer)
{
	File *f = reinterpret_cast<File *>(This);
	if (++read_calls == fail_read_nth)
		return EFI_DEVICE_ERROR;
	// Halves at most, so that the stub's loop goes round.
	uint32_t count = *size < f->size - f->position ? *size : f->size - f->position;
	if (count > 1)
		count = count / 2 + 1;
	auto *out = static_cast<uint8_t *>(buffer);
	for (uint32_t i = 0; i < count; i++)
		out[i] = content(f->seed, f->position + i);
	f->position += count;
	*size = count;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, EFI_GUID *, UINTN *size, VOID *buffer)
{
	FUZZ_CHECK(*size == 592);
	File *f = reinterpret_cast<File *>(This);
	std::memset(buffer, 0xEE, *size);
	const uint64_t file_size = f->size;
	std::memcpy(static_cast<uint8_t *>(buffer) + 8, &file_size, 8);
	return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL make_protocol();

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **handle, CHAR16 *name, UINT64 mode, UINT64)
{
	FUZZ_CHECK(mode == EFI_FILE_MODE_READ);
	uint32_t length = 0;
	while (length < name_room && name[length])
		length++;
	FUZZ_CHECK(length < name_room);
	FUZZ_CHECK(length == 0 || (name[0] != u'/' && name[0] != u'\\'));
	uint32_t hash = 2166136261u;
	for (uint32_t i = 0; i < length; i++) {
		FUZZ_CHECK(name[i] != u'/' && name[i] != u' ' && name[i] != u'\n');
		hash = (hash ^ name[i]) * 16777619u;
	}
	if (hash % 11 == 0)
		return EFI_NOT_FOUND;
	File *f = new File{make_protocol(), hash % 9000, 0, static_cast<uint8_t>(hash >> 8)};
	opened.push_back({f->size, f->seed});
	open_instances++;
	*handle = &f->protocol;
	return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL make_protocol()
{
	EFI_FILE_PROTOCOL p{};
	p.Open = file_open;
	p.Close = file_close;
	p.Read = file_read;
	p.GetInfo = file_get_info;
	return p;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root)
{
	File *f = new File{make_protocol(), 0, 0, 0};
	open_instances++;
	*root = &f->protocol;
	return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system = {0x00010000, open_volume};
uint8_t device_handle;

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface)
{
	FUZZ_CHECK(handle == &device_handle);
	FUZZ_CHECK(std::memcmp(guid, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0);
	*interface = &file_system;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *)
{
	return EFI_SUCCESS;
}

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE system_table;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	boot_services.AllocatePages = allocate_pages;
	boot_services.FreePages = free_pages;
	boot_services.HandleProtocol = handle_protocol;
	con_out.OutputString = output_string;
	system_table.BootServices = &boot_services;
	system_table.ConOut = &con_out;
	stub_system_table = &system_table;
	stub_verbosity = 7;

	FuzzedDataProvider input(data, size);
	fail_allocation_nth = input.ConsumeIntegralInRange<uint32_t>(0, 4);
	fail_read_nth = input.ConsumeIntegralInRange<uint32_t>(0, 8);
	const uint32_t soft = input.ConsumeBool() ? 0x7FFFFFFFu : input.ConsumeIntegral<uint32_t>();
	const uint32_t hard = input.ConsumeBool() ? 0xFFFFFFFFu : input.ConsumeIntegral<uint32_t>();
	const std::vector<uint8_t> text = input.ConsumeRemainingBytes<uint8_t>();
	allocation_calls = read_calls = 0;
	opened.clear();

	// Exactly the bytes given, at an odd address when the size is odd.
	uint8_t *options = static_cast<uint8_t *>(malloc(text.size() ? text.size() : 1));
	if (!text.empty())
		std::memcpy(options, text.data(), text.size());
	EFI_LOADED_IMAGE_PROTOCOL image{};
	image.DeviceHandle = &device_handle;
	image.LoadOptions = text.empty() ? nullptr : options;
	image.LoadOptionsSize = static_cast<uint32_t>(text.size());

	uint32_t address = 0xDEADBEEF, total = 0xDEADBEEF;
	const EFI_STATUS status =
		stub_load_files_from_option(&image, u"dtb=", 8, soft, hard, &address, &total);
	free(options);

	FUZZ_CHECK(open_instances == 0);
	if (status != EFI_SUCCESS) {
		FUZZ_CHECK(address == 0xDEADBEEF && total == 0xDEADBEEF);
		FUZZ_CHECK(allocations.empty());
		return 0;
	}
	uint32_t expected = 0;
	for (const Opened &o : opened)
		expected += o.size;
	FUZZ_CHECK(total == expected);
	FUZZ_CHECK((address == 0) == (total == 0));
	if (total == 0) {
		FUZZ_CHECK(allocations.empty());
		return 0;
	}
	FUZZ_CHECK(allocations.size() == 1 && allocations.begin()->first == address);
	FUZZ_CHECK(address + uint64_t(allocations.begin()->second.pages) * EFI_PAGE_SIZE - 1 <= hard);
	// The files in order, each from its own start.
	const auto *block = static_cast<const uint8_t *>(stub_pointer(address));
	uint32_t offset = 0;
	for (const Opened &o : opened)
		for (uint32_t i = 0; i < o.size; i++)
			FUZZ_CHECK(block[offset++] == content(o.seed, i));
	free_pages(address, allocations.begin()->second.pages);
	return 0;
}

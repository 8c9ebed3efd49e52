// Fixture for the boot sequence: a loaded image in the fake firmware's
// memory with its load options, a volume on its device, the switches at
// their load-time values, the hand-over caught on its way into the head, and
// a spy on the frees that notes what each one gave back and when.
#ifndef XZBOOT_TESTS_UEFI_ENTRY_ENTRY_TEST_H
#define XZBOOT_TESTS_UEFI_ENTRY_ENTRY_TEST_H

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpu_state_host.h"
#include "fake_providers.h"
#include "firmware_test.h"
#include "libfdt.h"

// What the head was handed; set by the stand-in for boot_uefi_handover.
struct handover_record {
	bool taken;
	uint32_t kernel, tree, tree_size;
};
extern handover_record handover;
extern jmp_buf handover_return;
// What the stand-in for stub_early_heap_end answers.
extern uint32_t host_early_heap_end;

// A status no step returns: the entry went into the head.
inline constexpr EFI_STATUS handed_over = 0x0BADC0DE;

// The image as the firmware loaded it, with a PE image size that ends at
// the stack top (the build's own size covers the heap too) and the heap end
// 64 KiB past it, so that the entry has the 16 pages after the image's last
// page to reserve.
inline constexpr uint64_t image_base = 0x6F000000;
inline constexpr uint64_t image_size = 0x30b800;
inline constexpr uint32_t heap_end_offset = 0x31b610;
inline constexpr uint64_t heap_start = image_base + 0x30c000;
inline constexpr uint64_t heap_pages = 16;
inline constexpr uint64_t image_pages = (image_size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
inline constexpr uint64_t tree_pages = 0x200000 / EFI_PAGE_SIZE;
inline constexpr uint64_t ram_start = 0x20200000;
inline constexpr uint64_t ram_end = 0x70000000;

inline uint64_t pages_for(uint64_t size)
{
	return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

// One buffer given back, as the spy saw it.
struct release {
	bool pages;	   // FreePages, else FreePool
	uint64_t address;
	uint64_t amount;   // pages, or pool bytes
	size_t console_at; // console length at the time of the free
};

class EntryTest : public FirmwareTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// The load options as the firmware hands them over (UTF-16, NUL
	// included); none at all when never called.
	void set_options(const std::u16string &text)
	{
		options = text;
		options.push_back(u'\0');
		image.LoadOptions = options.data();
		image.LoadOptionsSize = static_cast<uint32_t>(options.size() * sizeof(char16_t));
	}

	EFI_STATUS enter()
	{
		handover = {};
		if (setjmp(handover_return) != 0)
			return handed_over;
		return stub_image_entry(image_handle, fw.system_table());
	}

	// The console without the carriage returns put before each line feed.
	std::string console() const
	{
		std::string text = fw.console_utf8();
		text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
		return text;
	}
	bool printed(const std::string &line) const { return console().find(line) != std::string::npos; }

	const void *new_tree() const { return reinterpret_cast<const void *>(uintptr_t{handover.tree}); }
	// A /chosen property of the new tree, or NULL.
	const void *chosen(const char *name, int *length = nullptr) const
	{
		const int node = fdt_path_offset(new_tree(), "/chosen");
		return node < 0 ? nullptr : fdt_getprop(new_tree(), node, name, length);
	}
	uint64_t chosen_u64(const char *name) const;

	// What the kernel keeps after a hand-over (heap, kernel window, new
	// tree, the tables and the final maps): checked, then taken over so
	// that the leak check sees anything else. extra_pages lists further
	// kept page ranges (initial RAM disk, "dtb=" files) by start.
	void take_handed_over(std::vector<uint64_t> extra_pages = {}, unsigned extra_pool = 0,
			      bool heap_reserved = true);
	// The tables that stay installed whatever fails after the platform
	// check: the processor-state record and, when made, the
	// memory-reservation record.
	void take_installed_tables();
	void take_all_remaining();

	EFI_HANDLE image_handle = nullptr;
	EFI_LOADED_IMAGE_PROTOCOL image = {};
	std::u16string options;
	std::unique_ptr<fake::FakeVolume> volume;
	std::vector<release> releases;

private:
	static EFI_STATUS EFIAPI spy_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
	static EFI_STATUS EFIAPI spy_free_pool(VOID *buffer);
	static EntryTest *spying;
	EFI_FREE_PAGES real_free_pages = nullptr;
	EFI_FREE_POOL real_free_pool = nullptr;
};

#endif

// Every step of the boot sequence that can fail: its message, the status
// handed back to the firmware, and what is given back after the entry's
// line, newest first.
#include <functional>

#include "entry_test.h"

using fake::FakeInitrdProvider;
using fake::Region;
using fake::Service;

namespace {

constexpr uint32_t initrd_size = 0x2800; // 3 pages
constexpr uint64_t framebuffer_record_size = sizeof(framebuffer_info);

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info = {0, 640, 480, PixelBlueGreenRedReserved8BitPerColor, {}, 640};
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode = {1, 0, &mode_info, sizeof(mode_info), 0x50000000, 640 * 480 * 4};

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32, UINTN *size,
				 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
	*size = sizeof(mode_info);
	*info = &mode_info;
	return EFI_SUCCESS;
}

class Failure;

struct FailureCase {
	const char *name;
	const char16_t *options;
	std::function<void(Failure &)> arm;
	EFI_STATUS status;
	const char *routine_line; // the failing routine's own line, or NULL
	const char *entry_line; // the entry's line for the step, or NULL
	// Given back after the entry's line, in order: "initrd", "dtb",
	// "kernel window", "heap", "framebuffer", "command line".
	std::vector<std::string> released;
};

class Failure : public EntryTest, public testing::WithParamInterface<FailureCase> {
protected:
	void SetUp() override
	{
		EntryTest::SetUp();
		gop = {gop_query_mode, nullptr, nullptr, &gop_mode};
		fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
		std::vector<uint8_t> tree(0x800);
		fdt_create_empty_tree(tree.data(), tree.size());
		volume->add_file(u"board.dtb", tree);
		initrd = std::make_unique<FakeInitrdProvider>(fw, fake::initrd_media_path_bytes(),
							      std::vector<uint8_t>(initrd_size, 0x5A));
	}

	// What a free gave back, named by its size: each kind differs.
	std::string label(const release &r) const
	{
		if (r.pages) {
			if (r.amount == heap_pages)
				return "heap";
			if (r.amount == pages_for(initrd_size))
				return "initrd";
			if (r.amount == 1)
				return "dtb";
			if (r.amount == tree_pages)
				return "new tree";
			if (r.amount >= 0x2000)
				return "kernel window";
			return "pages " + std::to_string(r.amount);
		}
		if (r.amount == framebuffer_record_size)
			return "framebuffer";
		if (r.amount == command_line_size)
			return "command line";
		return "pool " + std::to_string(r.amount);
	}

	std::vector<std::string> released_after(size_t console_position) const
	{
		std::vector<std::string> out;
		for (const release &r : releases)
			if (r.console_at > console_position)
				out.push_back(label(r));
		return out;
	}

public:
	fake::FakeFirmware &firmware() { return fw; }
	EFI_GRAPHICS_OUTPUT_PROTOCOL gop;
	std::unique_ptr<FakeInitrdProvider> initrd;
	uint64_t command_line_size = 0;
};

// The nth call of the service from the one that follows the call of
// another service (the trigger) fails.
void fail_after(Failure &t, Service trigger, unsigned trigger_nth, Service service, EFI_STATUS status)
{
	t.firmware().on_call(trigger, [&t, trigger_nth, service, status](unsigned nth) {
		if (nth == trigger_nth)
			t.firmware().fail(service, 1, status);
	});
}

const FailureCase failure_cases[] = {
	{"loaded image protocol", u"root=/dev/vda",
	 [](Failure &t) { t.firmware().fail(Service::HandleProtocol, 1, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED, nullptr,
	 "ERROR: Failed to get loaded image protocol\n", {}},
	// The processor-state record is the first pool buffer, the command
	// line the second, whatever the firmware's reason.
	{"command line", u"root=/dev/vda",
	 [](Failure &t) { t.firmware().fail(Service::AllocatePool, 2, EFI_DEVICE_ERROR); }, EFI_OUT_OF_RESOURCES, nullptr,
	 "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", {}},
	{"options", u"root=/dev/vda",
	 [](Failure &t) { t.firmware().fail(Service::AllocatePool, 3, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, nullptr,
	 "ERROR: Failed to parse options\n", {"command line"}},
	// The heap is taken first, so it must be there to be given back.
	{"early heap", u"root=/dev/vda",
	 [](Failure &t) {
		 EFI_PHYSICAL_ADDRESS taken = heap_start + 5 * EFI_PAGE_SIZE;
		 ASSERT_EQ(t.firmware().allocate_pages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_SUCCESS);
	 },
	 EFI_NOT_FOUND, nullptr, "ERROR: Failed to reserve the early heap past the image\n",
	 {"framebuffer", "command line"}},
	{"kernel placement", u"root=/dev/vda",
	 [](Failure &t) {
		 // 32 MiB around the image: no block of 34 MiB anywhere.
		 t.firmware().set_memory_map({Region{EfiConventionalMemory, 0x6E000000, 0x2000}});
		 EFI_PHYSICAL_ADDRESS base = image_base;
		 ASSERT_EQ(t.firmware().allocate_pages(AllocateAddress, EfiLoaderCode, image_pages, &base), EFI_SUCCESS);
	 },
	 EFI_NOT_FOUND, nullptr, "ERROR: Failed to relocate kernel\n", {"heap", "framebuffer", "command line"}},
	{"dtb= file missing", u"dtb=missing.dtb", [](Failure &) {}, EFI_NOT_FOUND,
	 "ERROR: Failed to open file: missing.dtb\n", "ERROR: Failed to load device tree!\n",
	 {"kernel window", "heap", "framebuffer", "command line"}},
	// The memory-reservation table is the last install before the tree's
	// 2 MiB are asked for.
	{"tree build", u"dtb=board.dtb",
	 [](Failure &t) {
		 t.firmware().on_call(Service::AllocatePages, [&t](unsigned) {
			 if (t.firmware().config_table(reservation_list_guid))
				 t.firmware().fail(Service::AllocatePages, 0, EFI_OUT_OF_RESOURCES);
		 });
	 },
	 EFI_LOAD_ERROR, "ERROR: Unable to allocate memory for new device tree.\n",
	 "ERROR: Failed to update FDT and exit boot services\n",
	 {"initrd", "dtb", "kernel window", "heap", "framebuffer", "command line"}},
	// A tree from the firmware belongs to the firmware.
	{"tree build, firmware tree", u"root=/dev/vda",
	 [](Failure &t) {
		 void *tree = t.firmware().firmware_alloc(0x800);
		 fdt_create_empty_tree(tree, 0x800);
		 t.firmware().add_config_table(EFI_DTB_TABLE_GUID, tree);
		 fail_after(t, Service::InstallConfigurationTable, 3, Service::GetMemoryMap, EFI_DEVICE_ERROR);
	 },
	 EFI_DEVICE_ERROR, "ERROR: Unable to retrieve UEFI memory map.\n",
	 "ERROR: Failed to update FDT and exit boot services\n",
	 {"initrd", "kernel window", "heap", "framebuffer", "command line"}},
};

TEST_P(Failure, MessageStatusAndReleasesNewestFirst)
{
	const FailureCase &c = GetParam();
	set_options(c.options);
	command_line_size = std::u16string(c.options).size() + 1;
	c.arm(*this);

	EXPECT_EQ(enter(), c.status);
	EXPECT_FALSE(handover.taken);
	EXPECT_FALSE(fw.boot_services_exited());
	const std::string text = console();
	if (c.routine_line)
		EXPECT_NE(text.find(std::string("EFI stub: ") + c.routine_line), std::string::npos) << text;
	// Found in the console as recorded, carriage returns included, where
	// the spy measured its positions.
	std::string entry_text = std::string("EFI stub: ") + c.entry_line;
	entry_text.pop_back();
	const size_t entry_at = fw.console_utf8().find(entry_text);
	ASSERT_NE(entry_at, std::string::npos) << text;
	EXPECT_TRUE(text.size() >= std::strlen(c.entry_line) &&
		    text.compare(text.size() - std::strlen(c.entry_line), std::string::npos, c.entry_line) == 0)
		<< "the entry's line comes last:\n" << text;
	EXPECT_EQ(released_after(entry_at), c.released);
	// Nothing else is left but the tables that stay installed, and the
	// early heap's blocker of the heap case.
	take_installed_tables();
	for (const auto &range : fw.outstanding_pages())
		if (range.start != image_base)
			EXPECT_EQ(range.type, EfiBootServicesData) << "pages at " << range.start;
	take_all_remaining();
}

INSTANTIATE_TEST_SUITE_P(Steps, Failure, testing::ValuesIn(failure_cases),
			 [](const auto &info) { return case_name(info.param.name); });

// Once ExitBootServices has been called the firmware may have torn its
// allocator down, even when the call failed: the entry gives nothing back
// and only reports.
TEST_F(EntryTest, ExitFailureAfterExitBootServicesGivesNothingBack)
{
	fw.fail_from(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
	EXPECT_EQ(enter(), EFI_LOAD_ERROR);
	EXPECT_TRUE(console().ends_with("EFI stub: ERROR: Exit boot services failed.\n"
					"EFI stub: ERROR: Failed to update FDT and exit boot services\n"))
		<< console();
	EXPECT_EQ(fw.count(Service::ExitBootServices), 2u);
	const size_t entry_at = fw.console_utf8().find("EFI stub: ERROR: Failed to update FDT");
	for (const release &r : releases)
		EXPECT_LE(r.console_at, entry_at) << "given back after the exit: " << r.address;
	take_all_remaining();
}

} // namespace

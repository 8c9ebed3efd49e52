// The boot sequence of the PE entry on its way to the head: the system-table
// test, the command line and its switches, the device-tree source under each
// Secure Boot state, the initial RAM disk, graphics, the firmware's
// properties tables, the empty memory-reservation table and what is handed
// to the head.
#include <optional>

#include "entry_test.h"

using fake::FakeInitrdProvider;
using fake::Region;
using fake::Service;

// Runs the stub's entry against a fake firmware on the host and gets control back by longjmp once
// the entry calls the head's hand-over function. The fixture lays out memory, a volume and a
// loaded image, and puts spies over the two free services. A test then sets options, variables or
// protocols, calls enter() and looks at the new tree, the configuration tables, the console and
// the call log. Boots that reach the head end in take_handed_over, which claims the memory the
// kernel keeps, so whatever is still outstanding afterwards is a leak.
handover_record handover;
jmp_buf handover_return;
uint32_t host_early_heap_end;

// The head's entry from the stub: back to the test instead.
extern "C" void boot_uefi_handover(uint32_t kernel, uint32_t tree, uint32_t tree_size)
{
	// Recorded before the jump, because nothing after longjmp runs. The frame that filled
	// handover_return must still be active here, and C++ leaves a jump over non-trivial
	// destructors undefined.
	handover = {true, kernel, tree, tree_size};
	longjmp(handover_return, 1);
}

uint32_t stub_early_heap_end()
{
	// SetUp sets this to image_base plus heap_end_offset, so the heap that the stub reserves lies
	// in the fake firmware's RAM.
	return host_early_heap_end;
}

// The firmware's service pointers carry no context argument, so the static spies find their test
// through this pointer. It is set between SetUp and TearDown and null outside them.
EntryTest *EntryTest::spying = nullptr;

EFI_STATUS EFIAPI EntryTest::spy_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	// The console length at the time of the release is kept with it, so a test can tell which
	// messages were printed before the memory was given back.
	spying->releases.push_back({true, memory, pages, spying->fw.console_utf8().size()});
	return spying->real_free_pages(memory, pages);
}

EFI_STATUS EFIAPI EntryTest::spy_free_pool(VOID *buffer)
{
	// The size has to be looked up before the real call, while the buffer is still listed as
	// outstanding. A buffer that is not in the list is recorded with size 0.
	uint64_t size = 0;
	for (const auto &[address, bytes] : spying->fw.outstanding_pool())
		if (address == reinterpret_cast<uintptr_t>(buffer))
			size = bytes;
	spying->releases.push_back({false, reinterpret_cast<uintptr_t>(buffer), size, spying->fw.console_utf8().size()});
	return spying->real_free_pool(buffer);
}

void EntryTest::SetUp()
{
	FirmwareTest::SetUp();
	// Cleared for each test, so a test changes the processor state after SetUp and before enter().
	host_cpu::state = {};
	stub_system_table = nullptr; // the entry stores it itself

	fw.set_memory_map({Region{EfiConventionalMemory, ram_start, (ram_end - ram_start) / EFI_PAGE_SIZE}});
	// AllocateAddress takes the wanted address through this variable. Claiming the image's pages
	// first keeps the stub's own allocations from landing on them.
	uint64_t base = image_base;
	ASSERT_EQ(fw.allocate_pages(AllocateAddress, EfiLoaderCode, image_pages, &base), EFI_SUCCESS);
	host_early_heap_end = static_cast<uint32_t>(image_base + heap_end_offset);

	volume = std::make_unique<fake::FakeVolume>(fw);
	image.Revision = 0x1000;
	image.DeviceHandle = volume->device();
	image.ImageBase = reinterpret_cast<VOID *>(uintptr_t{image_base});
	image.ImageSize = image_size;
	image.ImageCodeType = EfiLoaderCode;
	image.ImageDataType = EfiLoaderData;
	image_handle = fw.new_handle();
	fw.install_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);

	// The spies dereference this pointer and call through the two saved services, so all three are
	// filled in before the table's entries are replaced.
	spying = this;
	real_free_pages = fw.boot_services()->FreePages;
	real_free_pool = fw.boot_services()->FreePool;
	fw.boot_services()->FreePages = spy_free_pages;
	fw.boot_services()->FreePool = spy_free_pool;
}

void EntryTest::TearDown()
{
	// The real services go back first: a release made through the table while the rest is torn
	// down would otherwise reach a spy whose test pointer is already null.
	fw.boot_services()->FreePages = real_free_pages;
	fw.boot_services()->FreePool = real_free_pool;
	spying = nullptr;
	// The image's pages must still be allocated here. This fails if the entry released the image
	// it runs from.
	EXPECT_TRUE(fw.take_pages(image_base, image_pages)) << "the firmware's own image";
	// The volume was built on fw, so it goes before the base class takes the firmware down.
	volume.reset();
	FirmwareTest::TearDown();
}

// Puts the cell pair together from big-endian bytes: 00 00 00 00 20 20 80 00 gives 0x20208000. A
// missing property gives 0, and a length other than 8 fails the test without ending it.
uint64_t EntryTest::chosen_u64(const char *name) const
{
	int length = 0;
	const auto *bytes = static_cast<const uint8_t *>(chosen(name, &length));
	EXPECT_EQ(length, 8) << name;
	uint64_t value = 0;
	for (int i = 0; bytes && i < length; i++)
		value = value << 8 | bytes[i];
	return value;
}

// Claims the pool of the two records that a plain boot installs. Either may be absent, since some
// tests make the allocation or the installation fail; a processor state that exists must also be
// the one in the configuration table.
void EntryTest::take_installed_tables()
{
	if (stub_processor_state) {
		EXPECT_EQ(fw.config_table(processor_state_table_guid), stub_processor_state);
		EXPECT_TRUE(fw.take_pool(reinterpret_cast<uintptr_t>(stub_processor_state)));
	}
	if (void *reservation = fw.config_table(reservation_list_guid))
		EXPECT_TRUE(fw.take_pool(reinterpret_cast<uintptr_t>(reservation)));
}

void EntryTest::take_all_remaining()
{
	// The image's pages are left out because TearDown claims them itself and expects to find them.
	for (const auto &range : fw.outstanding_pages())
		if (range.start != image_base)
			fw.take_pages(range.start, range.pages);
	for (const auto &[address, size] : fw.outstanding_pool())
		fw.take_pool(address);
}

// Claims what a successful boot leaves to the kernel. extra_pages names the start of further page
// ranges that may stay, extra_pool counts further pool buffers, and heap_reserved is false when
// the image already covers the early heap. A page range that matches none of these stays
// outstanding.
void EntryTest::take_handed_over(std::vector<uint64_t> extra_pages, unsigned extra_pool, bool heap_reserved)
{
	ASSERT_TRUE(handover.taken);
	EXPECT_TRUE(fw.boot_services_exited());
	// Compared with the flag rather than just expected true, so a test that passes false also
	// proves that no such reservation was made.
	EXPECT_EQ(fw.take_pages(heap_start, heap_pages), heap_reserved) << "the early heap past the image";
	EXPECT_TRUE(fw.take_pages(handover.tree, tree_pages)) << "the new tree's 2 MiB";
	bool window = false;
	for (const auto &range : fw.outstanding_pages()) {
		const bool kept = std::find(extra_pages.begin(), extra_pages.end(), range.start) != extra_pages.end();
		// The kernel need not start its window: a kernel at 0x20208000 lies 0x8000 bytes past a 2
		// MiB boundary. The range is therefore found by containment, with its end exclusive.
		if (range.start <= handover.kernel && handover.kernel < range.start + range.pages * EFI_PAGE_SIZE) {
			EXPECT_EQ(range.type, EfiLoaderData);
			window = fw.take_pages(range.start, range.pages);
		} else if (kept) {
			EXPECT_TRUE(fw.take_pages(range.start, range.pages));
		}
	}
	EXPECT_TRUE(window) << "the kernel window holds the kernel address";
	// Has to come before the count below, which would otherwise include the processor state and
	// the reservation record.
	take_installed_tables();
	// The command line, the runtime-map buffer and the final memory map.
	EXPECT_EQ(fw.outstanding_pool().size(), 3u + extra_pool);
	// Claimed even when the count was wrong, so one unexpected buffer is reported once and not a
	// second time as a leak.
	for (const auto &[address, size] : fw.outstanding_pool())
		fw.take_pool(address);
}

namespace {

// A device tree of the tests' own with a model that names where it came
// from.
std::vector<uint8_t> tree_with_model(const char *model)
{
	// The page of room is for building. Packing and shrinking the vector make its size the tree's
	// exact size, which TreeSource relies on when it looks for the loaded file in memory.
	std::vector<uint8_t> tree(0x1000);
	EXPECT_EQ(fdt_create_empty_tree(tree.data(), tree.size()), 0);
	EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "model", model), 0);
	EXPECT_EQ(fdt_pack(tree.data()), 0);
	tree.resize(fdt_totalsize(tree.data()));
	return tree;
}

// A tree without a model gives an empty string, which is how the cases below describe a generated
// tree.
std::string model_of(const void *tree)
{
	const char *model = static_cast<const char *>(fdt_getprop(tree, 0, "model", nullptr));
	return model ? model : "";
}

using Entry = EntryTest;

TEST_F(Entry, SystemTableWithoutItsSignatureIsRefusedBeforeAnything)
{
	const UINT64 signature = fw.system_table()->Hdr.Signature;
	fw.system_table()->Hdr.Signature = signature ^ 0x20; // "IBI SYSt"
	// SetUp has already called the firmware; clearing the log makes the empty-log check below
	// speak of the entry alone.
	fw.clear_calls();

	EXPECT_EQ(enter(), EFI_INVALID_PARAMETER);
	EXPECT_EQ(stub_system_table, fw.system_table()) << "stored before the test";
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(console(), "");
	EXPECT_EQ(host_cpu::state.cpsr_reads, 0u) << "no platform check either";
	fw.system_table()->Hdr.Signature = signature;
}

TEST_F(Entry, PlatformCheckFailureIsReturnedWithItsOwnMessageOnly)
{
	host_cpu::state.id_mmfr0 = 0x10201103; // short descriptors only

	EXPECT_EQ(enter(), EFI_UNSUPPORTED);
	// The loaded image, and with it the load options, has not been looked up yet, so the platform
	// check depends on no command-line switch.
	EXPECT_EQ(fw.count(Service::HandleProtocol), 0u);
	EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\n"
			     "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
}

// Without load options, and with nothing else offered, the road ends in the
// head with an empty command line, a tree of its own and everything the
// kernel needs kept.
TEST_F(Entry, WithoutLoadOptionsBootsOnAnEmptyLineAndAnEmptyTree)
{
	ASSERT_EQ(enter(), handed_over);

	EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\n"
			     "EFI stub: Booting Kelvo Kernel...\n"
			     "EFI stub: Generating empty DTB\n"
			     "EFI stub: Exiting boot services...\n");
	// The first free block starts at a 2 MiB boundary: kernel base there.
	EXPECT_EQ(handover.kernel, ram_start + 0x8000);
	ASSERT_EQ(fdt_check_header(new_tree()), 0);
	EXPECT_EQ(handover.tree_size, fdt_totalsize(new_tree())) << "the packed size, not the 2 MiB buffer";
	EXPECT_LT(handover.tree_size, 0x10000u);
	int length = -1;
	const char *bootargs = static_cast<const char *>(chosen("bootargs", &length));
	// Two forms count as an empty command line: no property at all, or a property of one byte that
	// is the terminating NUL.
	EXPECT_TRUE(bootargs == nullptr || std::string(bootargs, length) == std::string(1, '\0'));
	EXPECT_EQ(chosen_u64("kelvo,uefi-system-table"), reinterpret_cast<uintptr_t>(fw.system_table()));

	// The heap past the image is the stub's loader data until the head uses it.
	bool heap = false;
	for (const auto &range : fw.outstanding_pages())
		heap |= range == fake::PageRange{heap_start, heap_pages, EfiLoaderData};
	EXPECT_TRUE(heap);

	const auto *reservation = static_cast<const uint8_t *>(fw.config_table(reservation_list_guid));
	ASSERT_NE(reservation, nullptr);
	EXPECT_EQ(std::vector<uint8_t>(reservation, reservation + 16), std::vector<uint8_t>(16, 0));

	// The state after the exit is recorded; nothing after it calls the
	// firmware (the leak check reports any such call as misuse).
	ASSERT_NE(stub_processor_state, nullptr);
	EXPECT_EQ(stub_processor_state->exit_cpsr, host_cpu::state.cpsr);
	EXPECT_EQ(stub_processor_state->exit_control, host_cpu::state.sctlr);
	// Starts one past the last valid index, so a log without an exit fails the assertion below.
	// The loop keeps the last match, which allows for an exit that is tried more than once.
	size_t exit = fw.calls().size();
	for (size_t i = 0; i < fw.calls().size(); i++)
		if (fw.calls()[i].service == Service::ExitBootServices)
			exit = i;
	ASSERT_LT(exit, fw.calls().size());
	// Runtime services remain legal after the exit, SetVirtualAddressMap among them, so just boot
	// services are refused here.
	for (size_t i = exit + 1; i < fw.calls().size(); i++)
		EXPECT_FALSE(fake::is_boot_service(fw.calls()[i].service)) << fake::service_name(fw.calls()[i].service);
	take_handed_over();
}

// The build's PE image size covers the heap: nothing is left to reserve.
TEST_F(Entry, HeapInsideTheImageIsNotReservedAgain)
{
	// With the image reaching exactly to the heap's end, no bytes are left past it. The false
	// passed below checks that the range was not allocated.
	image.ImageSize = heap_end_offset;
	ASSERT_EQ(enter(), handed_over);

	take_handed_over({}, 0, false);
}

TEST_F(Entry, QuietHidesTheBannerAndTreeSourceButNotThePlatformLine)
{
	set_options(u"quiet");
	ASSERT_EQ(enter(), handed_over);

	// The platform line is printed before the load options are fetched, so quiet cannot reach it.
	EXPECT_EQ(console(), "EFI stub: Entering in SVC mode with MMU enabled\n");
	EXPECT_EQ(std::string(static_cast<const char *>(chosen("bootargs"))), "quiet");
	take_handed_over();
}

/* Where the tree comes from, under each Secure Boot state. */

enum class secure_boot { absent, enabled, setup_mode, unreadable };

struct TreeSourceCase {
	const char *name;
	secure_boot state;
	const char16_t *options;
	bool firmware_tree;
	const char *source_line;
	bool ignored;	    // "Ignoring DTB from command line."
	const char *model;  // of the tree handed over; "" for an empty one
	bool file_read;
};

// The cases cross three inputs: the Secure Boot state, a dtb= option and a tree from the firmware.
// A state that cannot be read is treated like an enabled one, and the option is matched as plain
// text, so "nodtb=board.dtb" also brings the message.
const TreeSourceCase tree_source_cases[] = {
	{"disabled, dtb= file", secure_boot::absent, u"root=/dev/vda dtb=board.dtb", true,
	 "Using DTB from command line\n", false, "from-file", true},
	{"setup mode counts as disabled", secure_boot::setup_mode, u"dtb=board.dtb", false,
	 "Using DTB from command line\n", false, "from-file", true},
	{"disabled, no dtb=", secure_boot::absent, u"root=/dev/vda", true, "Using DTB from configuration table\n",
	 false, "from-firmware", false},
	{"disabled, nothing", secure_boot::absent, u"root=/dev/vda", false, "Generating empty DTB\n", false, "",
	 false},
	{"enabled, dtb= ignored", secure_boot::enabled, u"dtb=board.dtb", true,
	 "Using DTB from configuration table\n", true, "from-firmware", false},
	{"enabled, dtb= inside a word", secure_boot::enabled, u"nodtb=board.dtb", false, "Generating empty DTB\n",
	 true, "", false},
	{"enabled, no dtb=", secure_boot::enabled, u"root=/dev/vda", true, "Using DTB from configuration table\n",
	 false, "from-firmware", false},
	{"unknown, dtb= ignored", secure_boot::unreadable, u"dtb=board.dtb", false, "Generating empty DTB\n", true,
	 "", false},
};

class TreeSource : public EntryTest, public testing::WithParamInterface<TreeSourceCase> {};

TEST_P(TreeSource, ChosenByPreferenceAndSecureBoot)
{
	const TreeSourceCase &c = GetParam();
	set_options(c.options);
	const std::vector<uint8_t> file = tree_with_model("from-file");
	// The file is there in every case, so an empty list of opened files means that the entry did
	// not try, not that the file was missing.
	volume->add_file(u"board.dtb", file);
	if (c.firmware_tree) {
		const std::vector<uint8_t> tree = tree_with_model("from-firmware");
		// The vector ends with this block, so the tree is copied to firmware memory that lasts
		// through enter().
		void *firmware = fw.firmware_alloc(tree.size());
		std::memcpy(firmware, tree.data(), tree.size());
		fw.add_config_table(EFI_DTB_TABLE_GUID, firmware);
	}
	if (c.state == secure_boot::enabled || c.state == secure_boot::setup_mode) {
		fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
		// Setup mode has SecureBoot at 1 as well; SetupMode alone tells it from the enabled case.
		// The absent state sets neither variable.
		fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {uint8_t(c.state == secure_boot::setup_mode)});
	}
	if (c.state == secure_boot::unreadable)
		fw.fail_from(Service::GetVariable, 1, EFI_DEVICE_ERROR);

	ASSERT_EQ(enter(), handed_over);

	EXPECT_TRUE(printed(std::string("EFI stub: ") + c.source_line)) << console();
	EXPECT_EQ(printed("EFI stub: ERROR: Ignoring DTB from command line.\n"), c.ignored) << console();
	EXPECT_EQ(model_of(new_tree()), c.model);
	EXPECT_EQ(volume->opened, c.file_read ? std::vector<std::u16string>{u"board.dtb"}
					      : std::vector<std::u16string>{});
	// The loaded files stay for the kernel (its tree was copied from them).
	std::vector<uint64_t> kept;
	// The test does not know where the file was loaded, so it searches by page count and then by
	// content. The count comes first and keeps the comparison inside the range.
	for (const auto &range : fw.outstanding_pages())
		if (c.file_read && range.pages == pages_for(file.size()) && std::memcmp(
			reinterpret_cast<const void *>(uintptr_t{range.start}), file.data(), file.size()) == 0)
			kept.push_back(range.start);
	EXPECT_EQ(kept.size(), c.file_read ? 1u : 0u);
	take_handed_over(kept);
}

INSTANTIATE_TEST_SUITE_P(States, TreeSource, testing::ValuesIn(tree_source_cases),
			 [](const auto &info) { return case_name(info.param.name); });

/* The initial RAM disk. */

std::vector<uint8_t> initrd_data()
{
	// 0x2800 bytes are two and a half pages, so an end address rounded up to a page would show.
	// The pattern runs through all 256 byte values before it repeats.
	std::vector<uint8_t> data(0x2800);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 5 + 1);
	return data;
}

TEST_F(Entry, InitrdIsLoadedBelowTheKernelsReachAndNamedInTheTree)
{
	FakeInitrdProvider provider(fw, fake::initrd_media_path_bytes(), initrd_data());
	ASSERT_EQ(enter(), handed_over);

	const uint64_t start = chosen_u64("kelvo,initrd-start"), end = chosen_u64("kelvo,initrd-end");
	EXPECT_EQ(end - start, initrd_data().size());
	EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(uintptr_t{start}), initrd_data().data(), end - start), 0);
	// Kernel at 0x20208000: its 4 MiB boundary is 0x20000000, so the
	// limit is 0x40000000, and the firmware gives the highest pages below.
	ASSERT_EQ(handover.kernel, 0x20208000u);
	EXPECT_LE(end, 0x40000000u);
	EXPECT_GT(start, 0x3FF00000u);
	take_handed_over({start});
}

TEST_F(Entry, NoinitrdAsksNoProvider)
{
	// The provider is present, so the silence checked below comes from the option and not from a
	// lack of anything to ask.
	FakeInitrdProvider provider(fw, fake::initrd_media_path_bytes(), initrd_data());
	set_options(u"noinitrd");
	ASSERT_EQ(enter(), handed_over);

	EXPECT_EQ(fw.count(Service::LocateDevicePath), 0u);
	EXPECT_TRUE(provider.requests.empty());
	EXPECT_EQ(chosen("kelvo,initrd-start"), nullptr);
	take_handed_over();
}

TEST_F(Entry, InitrdThatFailsToLoadIsLeftOut)
{
	FakeInitrdProvider provider(fw, fake::initrd_media_path_bytes(), initrd_data());
	provider.load_status = EFI_DEVICE_ERROR;
	ASSERT_EQ(enter(), handed_over);

	EXPECT_TRUE(printed("EFI stub: ERROR: Failed to load initrd!\n")) << console();
	EXPECT_EQ(chosen("kelvo,initrd-start"), nullptr);
	// No extra pages are named here, so a buffer still held after the failed load would remain
	// outstanding.
	take_handed_over();
}

/* Graphics. */

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info;
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode;

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 mode, UINTN *size,
				 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
	// The fake output has the single mode 0; for another number the caller's size and info are
	// left untouched.
	if (mode != 0)
		return EFI_INVALID_PARAMETER;
	*size = sizeof(mode_info);
	*info = &mode_info;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 mode)
{
	return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The framebuffer table's installs and removals, in call order, with the
// index of each call.
std::vector<std::pair<size_t, bool>> framebuffer_table_calls(const std::vector<fake::Call> &calls)
{
	// A call with a null table removes the entry, which gives false in the pair. The GUID is read
	// through the logged pointer after the call has returned, so it must still point to live
	// memory.
	std::vector<std::pair<size_t, bool>> out;
	for (size_t i = 0; i < calls.size(); i++) {
		const fake::Call &call = calls[i];
		if (call.service != Service::InstallConfigurationTable)
			continue;
		const auto *guid = reinterpret_cast<const EFI_GUID *>(uintptr_t{call.args[0]});
		if (std::memcmp(guid, &framebuffer_info_table_guid, sizeof(EFI_GUID)) == 0)
			out.push_back({i, call.args[1] != 0});
	}
	return out;
}

struct GraphicsCase {
	const char *name;
	std::optional<uint32_t> pixel_format; // no graphics output at all when empty
	bool record_kept;
};

const GraphicsCase graphics_cases[] = {
	{"no graphics output", std::nullopt, false},
	{"blt only, set-up fails", PixelBltOnly, false},
	{"linear framebuffer", PixelBlueGreenRedReserved8BitPerColor, true},
};

class Graphics : public EntryTest, public testing::WithParamInterface<GraphicsCase> {};

TEST_P(Graphics, RecordKeptOnlyWhenASetUpSucceeds)
{
	const GraphicsCase &c = GetParam();
	// The protocol lives on this stack frame, which outlasts enter(). Its mode record is at file
	// scope and filled in for each case.
	EFI_GRAPHICS_OUTPUT_PROTOCOL gop = {gop_query_mode, gop_set_mode, nullptr, &gop_mode};
	if (c.pixel_format) {
		mode_info = {0, 800, 600, *c.pixel_format, {}, 800};
		gop_mode = {1, 0, &mode_info, sizeof(mode_info), 0x50000000, 800 * 600 * 4};
		fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
	}
	ASSERT_EQ(enter(), handed_over);

	const auto table_calls = framebuffer_table_calls(fw.calls());
	// The first GetMemoryMap call marks the start of the kernel's placement. The removal must have
	// a lower index in the log.
	size_t first_map = 0;
	while (first_map < fw.calls().size() && fw.calls()[first_map].service != Service::GetMemoryMap)
		first_map++;
	auto *record = static_cast<framebuffer_info *>(fw.config_table(framebuffer_info_table_guid));
	if (!c.pixel_format) {
		EXPECT_TRUE(table_calls.empty());
	} else {
		// Installed before the set-up, and taken back at once when it fails,
		// before the kernel is placed.
		ASSERT_EQ(table_calls.size(), c.record_kept ? 1u : 2u);
		EXPECT_TRUE(table_calls[0].second);
		if (!c.record_kept) {
			EXPECT_FALSE(table_calls[1].second);
			EXPECT_LT(table_calls[1].first, first_map);
		}
	}
	EXPECT_EQ(record != nullptr, c.record_kept);
	if (record) {
		EXPECT_EQ(record->width, 800);
		EXPECT_EQ(record->base_low, 0x50000000u);
		// Claimed here, so that take_handed_over still finds its usual three pool buffers without
		// an extra count.
		EXPECT_TRUE(fw.take_pool(reinterpret_cast<uintptr_t>(record)));
	}
	take_handed_over();
}

INSTANTIATE_TEST_SUITE_P(Outputs, Graphics, testing::ValuesIn(graphics_cases),
			 [](const auto &info) { return case_name(info.param.name); });

/* The firmware's properties tables. */

struct PropertiesCase {
	const char *name;
	std::optional<uint64_t> protection; // EFI_PROPERTIES_TABLE, when present
	std::optional<uint32_t> supported;  // EFI_RT_PROPERTIES_TABLE, when present
	bool novamap_option;
	uint8_t flat, novamap;
};

// Flat mapping follows bit 0 alone: 0x100000002 is not zero but leaves it off. Novamap is turned
// on when bit 0x80 is missing, as in 0x7F. A table that has the bit does not clear the option, so
// 0xFFFF with efi=novamap still gives 1.
const PropertiesCase properties_cases[] = {
	{"no tables", std::nullopt, std::nullopt, false, 0, 0},
	{"no tables keep the novamap option", std::nullopt, std::nullopt, true, 0, 1},
	{"non-executable PE data", 1, std::nullopt, false, 1, 0},
	{"other protection bits", 0x100000002ull, std::nullopt, false, 0, 0},
	{"virtual map not supported", std::nullopt, 0x7F, false, 0, 1},
	{"virtual map supported", std::nullopt, 0x80, false, 0, 0},
	{"virtual map supported keeps the option", 0, 0xFFFF, true, 0, 1},
};

class Properties : public EntryTest, public testing::WithParamInterface<PropertiesCase> {};

TEST_P(Properties, FlatMappingAndNovamap)
{
	const PropertiesCase &c = GetParam();
	// Both tables are installed by address and so must outlive enter(). An absent value becomes 0
	// here, but that table is then not installed.
	EFI_PROPERTIES_TABLE properties = {0x10000, sizeof(EFI_PROPERTIES_TABLE), c.protection.value_or(0)};
	EFI_RT_PROPERTIES_TABLE runtime = {1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported.value_or(0)};
	if (c.protection)
		fw.add_config_table(EFI_PROPERTIES_TABLE_GUID, &properties);
	if (c.supported)
		fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &runtime);
	if (c.novamap_option)
		set_options(u"efi=novamap");
	flat_runtime_mapping = 1; // a stale value: the entry always writes it

	ASSERT_EQ(enter(), handed_over);
	EXPECT_EQ(flat_runtime_mapping, c.flat);
	EXPECT_EQ(stub_opt_novamap, c.novamap);
	take_handed_over();
}

INSTANTIATE_TEST_SUITE_P(Tables, Properties, testing::ValuesIn(properties_cases),
			 [](const auto &info) { return case_name(info.param.name); });

/* The memory-reservation table: its failures never stop the boot. */

TEST_F(Entry, MemreserveAllocationFailureIsReportedAndTheBootGoesOn)
{
	// The random seed's protocol lookup comes just before the record.
	fw.on_call(Service::LocateProtocol, [&](unsigned nth) {
		// The failure is armed from inside the second lookup and hits the next AllocatePool, so
		// allocations made earlier in the boot do not have to be counted.
		if (nth == 2)
			fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	});
	ASSERT_EQ(enter(), handed_over);

	EXPECT_TRUE(printed("EFI stub: ERROR: Failed to allocate memreserve entry!\n")) << console();
	EXPECT_EQ(fw.config_table(reservation_list_guid), nullptr);
	take_handed_over();
}

TEST_F(Entry, MemreserveInstallFailureKeepsTheRecordAndTheBootGoesOn)
{
	// Processor state first, then the reservation table.
	fw.fail(Service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
	ASSERT_EQ(enter(), handed_over);

	EXPECT_TRUE(printed("EFI stub: ERROR: Failed to install memreserve config table!\n")) << console();
	EXPECT_EQ(fw.config_table(reservation_list_guid), nullptr);
	// With the installation refused, no table leads to the record, so it is recognised by its 16
	// zero bytes. Checking the size first keeps the read within the buffer.
	bool zeroed_record = false;
	for (const auto &[address, size] : fw.outstanding_pool())
		zeroed_record |= size == 16 && std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(address),
								    reinterpret_cast<const uint8_t *>(address) + 16) ==
							   std::vector<uint8_t>(16, 0);
	EXPECT_TRUE(zeroed_record);
	// The record is still in the pool but not in a table, so take_installed_tables passes it by
	// and the count becomes four.
	take_handed_over({}, 1);
}

} // namespace

// Graphics output and the framebuffer record: which output is chosen,
// which mode the "efifb:" requests lead to, what the record says about
// it, and the mode list with its key wait.
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "tables_test.h"

namespace {

using mode_information = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Fills the structure in its declared order with version 0. A pixels_per_line of 0 stands for "no
// padding", so the line is as long as the width; the bgr case with 800 pixels and 832 per line is
// one that pads.
mode_information mode_of(uint32_t format, uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks = {},
			 uint32_t pixels_per_line = 0)
{
	return {0, width, height, format, masks, pixels_per_line ? pixels_per_line : width};
}
mode_information rgb(uint32_t w, uint32_t h) { return mode_of(PixelRedGreenBlueReserved8BitPerColor, w, h); }
mode_information bgr(uint32_t w, uint32_t h) { return mode_of(PixelBlueGreenRedReserved8BitPerColor, w, h); }
mode_information blt(uint32_t w, uint32_t h) { return mode_of(PixelBltOnly, w, h); }
// Red in bits 11 to 15, green in 5 to 10, blue in 0 to 4. Together the masks cover 16 bits without
// a gap, so the sum of the fields and the span of the masks agree here, unlike in masks_spread
// below.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
// The ORed masks span 32 bits, the four fields only 24.
constexpr EFI_PIXEL_BITMASK masks_spread = {0x000000FF, 0x0000FF00, 0xFF000000, 0};
mode_information bitmask(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK masks = masks_565)
{
	return mode_of(PixelBitMask, w, h, masks);
}

// A graphics output over a list of modes. QueryMode hands out pool that
// the caller must give back; SetMode switches the mode structure.
struct FakeGop {
	// Must stay the first member: of() casts the protocol pointer that the callbacks receive
	// straight back to the FakeGop around it.
	EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
	EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
	// The copy that mode.Info points to. The object thus holds pointers into itself (protocol.Mode
	// and mode.Info), so it must not be copied or moved once built.
	mode_information current{};
	std::vector<mode_information> modes;
	std::set<uint32_t> failing_queries;
	EFI_STATUS set_mode_status = EFI_SUCCESS;
	// Both lists record the numbers asked for before any check, so refused calls show up in them
	// too.
	std::vector<uint32_t> queried, set;

	static FakeGop *of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return reinterpret_cast<FakeGop *>(self); }

	static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
					    mode_information **info)
	{
		FakeGop *gop = of(self);
		gop->queried.push_back(number);
		// Two ways to fail: a number past the list, or one a test named in failing_queries.
		// Neither allocates, so the caller has no buffer to free after an error.
		if (number >= gop->modes.size() || gop->failing_queries.count(number))
			return EFI_DEVICE_ERROR;
		void *buffer;
		// The buffer comes from the fake firmware's pool rather than from the modes list, so a
		// caller that forgets to free it leaves an outstanding allocation.
		EFI_STATUS status = fake::FakeFirmware::active().allocate_pool(EfiBootServicesData,
									       sizeof(mode_information), &buffer);
		if (status)
			return status;
		std::memcpy(buffer, &gop->modes[number], sizeof(mode_information));
		*size = sizeof(mode_information);
		*info = static_cast<mode_information *>(buffer);
		return EFI_SUCCESS;
	}

	static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number)
	{
		FakeGop *gop = of(self);
		gop->set.push_back(number);
		// A status set by the test wins over the range check and returns before select(), so after
		// a failed change the mode structure still describes the old mode.
		if (gop->set_mode_status != EFI_SUCCESS)
			return gop->set_mode_status;
		if (number >= gop->modes.size())
			return EFI_UNSUPPORTED;
		gop->select(number);
		return EFI_SUCCESS;
	}

	// Makes a mode current by updating the number and the information together. It does no range
	// check: set_mode tests the number first, and the constructor needs a non-empty list and a
	// current_mode within it.
	void select(uint32_t number)
	{
		mode.Mode = number;
		current = modes[number];
		mode.Info = &current;
		mode.SizeOfInfo = sizeof(current);
	}

	FakeGop(std::vector<mode_information> list, uint32_t current_mode, uint64_t base) : modes(std::move(list))
	{
		protocol.QueryMode = query_mode;
		protocol.SetMode = set_mode;
		protocol.Mode = &mode;
		// Counted from the member, because the constructor's own list has been moved from by now.
		// Valid mode numbers run from 0 to MaxMode - 1.
		mode.MaxMode = static_cast<uint32_t>(modes.size());
		mode.FrameBufferBase = base;
		// A deliberately odd value. The record cases expect line length times height instead, such
		// as 4096 * 768, so a size copied from here would show up at once.
		mode.FrameBufferSize = 0x12345; // never used
		select(current_mode);
	}
};

constexpr uint64_t default_base = 0x80000000;

class GraphicsTest : public TablesTest {
protected:
	void TearDown() override
	{
		// Goes before the base class TearDown so that the record's pool is already back by then.
		// The record may be null, if a test never installed one or removed it itself; the call
		// then does nothing.
		stub_remove_framebuffer_info_table(record);
		TablesTest::TearDown();
	}

	// Adds one output on a handle of its own. The reference stays good while more outputs are
	// added, because the vector holds pointers and each FakeGop keeps its address.
	FakeGop &add_output(std::vector<mode_information> modes, uint32_t current, bool console_output = false,
			    uint64_t base = default_base)
	{
		outputs.push_back(std::make_unique<FakeGop>(std::move(modes), current, base));
		FakeGop &gop = *outputs.back();
		EFI_HANDLE handle = fw.new_handle();
		fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
		// Goes on the same handle as the graphics protocol, since it is the handle that is marked
		// as a console output. The interface is only the address of an int shared by all outputs.
		if (console_output)
			fw.install_protocol(handle, console_output_handle_guid, &console_marker);
		return gop;
	}

	// What the entry does: probe for the size, install the record, set up.
	EFI_STATUS set_up_graphics()
	{
		// With no buffer and a size of 0, LocateHandle answers EFI_BUFFER_TOO_SMALL and stores the
		// bytes needed. A test must add at least one output first, as an empty search would give a
		// different status.
		UINTN size = 0;
		EXPECT_EQ(fw.boot_services()->LocateHandle(ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
							   nullptr, &size, nullptr),
			  EFI_BUFFER_TOO_SMALL);
		probe_size = size;
		record = stub_install_framebuffer_info_table();
		EXPECT_NE(record, nullptr);
		// EXPECT_NE does not stop the function, so this return keeps a null record from reaching
		// the set-up.
		if (!record)
			return EFI_ABORTED;
		// Drops the calls made by the probe and the install. The first AllocatePool a test then
		// sees is the set-up's own and not that of the record.
		fw.clear_calls();
		return stub_setup_framebuffer(record, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), probe_size);
	}

	// Sums over all outputs, so that a zero shows that not even a rejected output was queried.
	unsigned queries() const
	{
		unsigned n = 0;
		for (const auto &gop : outputs)
			n += gop->queried.size();
		return n;
	}

	std::vector<std::unique_ptr<FakeGop>> outputs;
	framebuffer_info *record = nullptr;
	uint32_t probe_size = 0;
	int console_marker = 0;
};

/* The record's helpers. */

struct MaskCase {
	uint32_t mask;
	uint8_t position, size;
};

// The size is the highest bit minus the lowest plus one. For 0x0F0F0 the set bits run from 4 to
// 15, which gives position 4 and size 12 although only eight bits are set. An empty mask gives 0
// and 0.
TEST(MaskToField, PositionOfTheLowestBitAndSpanToTheHighest)
{
	const MaskCase cases[] = {
		{0, 0, 0},	    {0xF800, 11, 5},	  {0x07E0, 5, 6},	   {0x001F, 0, 5},
		{1, 0, 1},	    {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0x0F0F0, 4, 12}, // gaps count
	};
	for (const MaskCase &c : cases) {
		// Neither value occurs among the expected ones, so a field that the function leaves
		// unwritten, say for mask 0, fails the check.
		uint8_t position = 0xEE, size = 0xEE;
		stub_mask_to_field(c.mask, &position, &size);
		EXPECT_EQ(position, c.position) << std::hex << c.mask;
		EXPECT_EQ(size, c.size) << std::hex << c.mask;
	}
}

// The masks count only for PixelBitMask; the first case passes 565 masks with an RGB format and
// still gets 32. masks_565 ORs to 0xFFFF, a span of 16. A lone 0x00F0 gives 4, so zero bits below
// the lowest set bit do not count.
TEST(PixelDepth, ThirtyTwoUnlessBitMaskThenTheSpanOfAllMasks)
{
	struct {
		uint32_t format;
		EFI_PIXEL_BITMASK masks;
		uint8_t depth;
	} const cases[] = {
		{PixelRedGreenBlueReserved8BitPerColor, masks_565, 32},
		{PixelBlueGreenRedReserved8BitPerColor, {}, 32},
		{PixelBltOnly, {}, 32},
		{9, {}, 32},
		{PixelBitMask, {}, 0},
		{PixelBitMask, masks_565, 16},
		{PixelBitMask, masks_spread, 32},
		{PixelBitMask, {0, 0, 0x00F0, 0}, 4},
	};
	for (const auto &c : cases)
		EXPECT_EQ(stub_pixel_depth(c.format, c.masks), c.depth) << c.format;
}

/* Install and remove. */

TEST_F(GraphicsTest, RecordIsZeroedRuntimeDataInstalledUnderItsGuid)
{
	record = stub_install_framebuffer_info_table();
	ASSERT_NE(record, nullptr);

	auto allocations = fw.calls_of(fake::Service::AllocatePool);
	ASSERT_EQ(allocations.size(), 1u);
	// Runtime services data is not reclaimed when boot services end, so the record can still be
	// read by whoever finds it through the configuration table.
	EXPECT_EQ(allocations[0].args[0], EfiRuntimeServicesData);
	EXPECT_EQ(allocations[0].args[1], 64u);
	EXPECT_EQ(fw.config_table(framebuffer_info_table_guid), record);
	const auto *bytes = reinterpret_cast<const uint8_t *>(record);
	EXPECT_TRUE(all_zero(std::vector<uint8_t>(bytes, bytes + 64)));

	stub_remove_framebuffer_info_table(record);
	// Cleared so that TearDown does not remove and free the same record a second time.
	record = nullptr;
	EXPECT_EQ(fw.config_table(framebuffer_info_table_guid), nullptr);
	EXPECT_EQ(fw.count(fake::Service::FreePool), 1u);
}

TEST_F(GraphicsTest, NoRecordWhenItCannotBeAllocatedOrInstalled)
{
	// The 1 means the next call of that service, counted from here and not from the start of the
	// test.
	fw.fail(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_install_framebuffer_info_table(), nullptr);
	EXPECT_EQ(fw.count(fake::Service::InstallConfigurationTable), 0u);

	fw.fail(fake::Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_install_framebuffer_info_table(), nullptr);
	// When the table cannot be installed, the record already allocated has to be freed again, as
	// the caller gets only a null pointer and could not do it.
	EXPECT_EQ(fw.count(fake::Service::FreePool), 1u);
	EXPECT_EQ(fw.config_table(framebuffer_info_table_guid), nullptr);

	fw.clear_calls();
	// TearDown relies on this: removing a null record makes no firmware call and prints nothing.
	stub_remove_framebuffer_info_table(nullptr);
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(console(), "");
}

/* Choosing the output. */

struct OutputCase {
	const char *name;
	std::vector<std::pair<uint32_t, bool>> outputs; // pixel format of the current mode, console output
	int chosen;					 // -1: none
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class GraphicsOutputChoice : public GraphicsTest, public ::testing::WithParamInterface<OutputCase> {};

// Each output's current mode has a width of its own, so the record shows
// which output was taken.
TEST_P(GraphicsOutputChoice, ConsoleOutputPreferredAmongUsableOnes)
{
	const OutputCase &c = GetParam();
	for (size_t i = 0; i < c.outputs.size(); i++)
		add_output({mode_of(c.outputs[i].first, 100 + uint32_t(i), 50)}, 0, c.outputs[i].second);

	const EFI_STATUS status = set_up_graphics();

	auto allocations = fw.calls_of(fake::Service::AllocatePool);
	ASSERT_GE(allocations.size(), 1u);
	EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
	EXPECT_EQ(allocations[0].args[1], probe_size);
	// One handle for each output added; three outputs with 8-byte handles make a probe size of 24.
	EXPECT_EQ(probe_size, c.outputs.size() * sizeof(EFI_HANDLE));
	if (c.chosen < 0) {
		EXPECT_EQ(status, EFI_NOT_FOUND);
		// A set-up that finds no usable output must leave the installed record as zeroed as it
		// was, with no half-filled fields.
		const auto *bytes = reinterpret_cast<const uint8_t *>(record);
		EXPECT_TRUE(all_zero(std::vector<uint8_t>(bytes, bytes + 64)));
	} else {
		EXPECT_EQ(status, EFI_SUCCESS);
		EXPECT_EQ(record->width, 100 + c.chosen);
	}
	// With no mode requested, the current mode's information comes from the mode structure, so no
	// output needs a query.
	EXPECT_EQ(queries(), 0u);
	EXPECT_EQ(console(), "");
}

constexpr uint32_t kRgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t kBitMask = PixelBitMask;
constexpr uint32_t kBlt = PixelBltOnly;

// Usable means RGB, BGR or bit mask. A console output wins over an earlier plain one, but only if
// it is usable: a BLT-only or unknown format loses to the next output even with the mark. Without
// a usable console output the first usable one is taken, so in no_console_first_usable index 1 is
// chosen and not the RGB output at 2.
INSTANTIATE_TEST_SUITE_P(
	Outputs, GraphicsOutputChoice,
	::testing::Values(OutputCase{"one", {{kRgb, false}}, 0},
			  OutputCase{"second_is_console", {{kRgb, false}, {kRgb, true}, {kRgb, false}}, 1},
			  OutputCase{"no_console_first_usable", {{kBlt, false}, {kBitMask, false}, {kRgb, false}}, 1},
			  OutputCase{"console_but_blt_only", {{kBlt, true}, {kRgb, false}}, 1},
			  OutputCase{"unknown_format_is_unusable", {{7, true}, {kBitMask, false}}, 1},
			  OutputCase{"all_blt_only", {{kBlt, true}, {kBlt, false}}, -1}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(GraphicsTest, OutputWhoseProtocolCannotBeOpenedIsPassedOver)
{
	// The console output would normally win, so a width of 101 shows that the failed open removed
	// it and the plain output took its place.
	add_output({rgb(100, 50)}, 0, true);
	add_output({rgb(101, 50)}, 0);
	fw.fail(fake::Service::HandleProtocol, 1, EFI_UNSUPPORTED);
	// The failure counts from the set-up's first HandleProtocol.
	UINTN size = 0;
	fw.boot_services()->LocateHandle(ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr,
					 &size, nullptr);
	record = stub_install_framebuffer_info_table();
	ASSERT_NE(record, nullptr);

	EXPECT_EQ(stub_setup_framebuffer(record, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), size),
		  EFI_SUCCESS);
	EXPECT_EQ(record->width, 101);
}

TEST_F(GraphicsTest, HandleBufferOrHandleListFailureIsPassedOn)
{
	add_output({rgb(100, 50)}, 0);
	UINTN size = 0;
	// The probe must come before the LocateHandle failure is armed, or it would use up that
	// failure itself.
	fw.boot_services()->LocateHandle(ByProtocol, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr,
					 &size, nullptr);
	record = stub_install_framebuffer_info_table();
	ASSERT_NE(record, nullptr);

	fw.fail(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_setup_framebuffer(record, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), size),
		  EFI_OUT_OF_RESOURCES);
	// This time the handle buffer is allocated and only then does the search fail, so the buffer
	// has to be given back on the error path as well.
	fw.fail(fake::Service::LocateHandle, 1, EFI_DEVICE_ERROR);
	EXPECT_EQ(stub_setup_framebuffer(record, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), size),
		  EFI_DEVICE_ERROR);
	// Neither failure may have started to fill the record.
	EXPECT_EQ(record->video_type, 0);
	EXPECT_EQ(console(), "");
}

/* The record. */

struct RecordCase {
	const char *name;
	mode_information mode;
	uint64_t base;
	// Expected fields.
	uint16_t width, height, depth, line_length;
	uint32_t size;
	uint8_t colours[8]; // red size, position; green; blue; reserved
	uint32_t capabilities;
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class GraphicsRecord : public GraphicsTest, public ::testing::WithParamInterface<RecordCase> {};

// Compared as 64 bytes, so that every byte no field names must be zero
// though the pool came uncleared.
TEST_P(GraphicsRecord, DescribesTheFinalMode)
{
	const RecordCase &c = GetParam();
	add_output({c.mode}, 0, false, c.base);

	ASSERT_EQ(set_up_graphics(), EFI_SUCCESS);

	framebuffer_info expected;
	// Clears the whole object including any padding, which matters because the comparison below is
	// by bytes.
	std::memset(&expected, 0, sizeof(expected));
	expected.video_type = 0x70;
	expected.width = c.width;
	expected.height = c.height;
	expected.depth = c.depth;
	expected.base_low = static_cast<uint32_t>(c.base);
	expected.size = c.size;
	expected.line_length = c.line_length;
	// Copies over four adjacent size and position pairs, starting at red_size. This needs the
	// pairs to lie in the record in the order of the colours array, with no gap.
	std::memcpy(&expected.red_size, c.colours, 8);
	expected.pages = 1;
	expected.capabilities = c.capabilities;
	// The base is split in two: 0x120000000 becomes 0x20000000 in base_low and 1 here. That is
	// also the one case which expects capabilities of 3 instead of 1.
	expected.base_high = static_cast<uint32_t>(c.base >> 32);
	EXPECT_EQ(std::memcmp(record, &expected, sizeof(expected)), 0);
	// The byte comparison above already covers these fields; checking them one by one tells which
	// one is wrong when it fails.
	EXPECT_EQ(record->width, c.width);
	EXPECT_EQ(record->depth, c.depth);
	EXPECT_EQ(record->line_length, c.line_length);
	EXPECT_EQ(record->size, c.size);
	EXPECT_EQ(uint32_t(record->capabilities), c.capabilities); // off its alignment
	EXPECT_EQ(std::vector<uint8_t>(&record->red_size, &record->red_size + 8),
		  std::vector<uint8_t>(c.colours, c.colours + 8));
}

// Line length is pixels per line times depth / 8: 832 * 32 / 8 = 3328 for the padded BGR mode. For
// bit masks the depth is the sum of the field sizes, so masks_spread gives 8 + 8 + 8 = 24 and 301
// * 3 = 903, although its span is 32. In the last case 70000 is stored as 4464 and 280000 as
// 17856, so the size is 17856 * 2 = 35712.
INSTANTIATE_TEST_SUITE_P(
	Modes, GraphicsRecord,
	::testing::Values(
		RecordCase{"rgb", rgb(1024, 768), 0x80000000, 1024, 768, 32, 4096, 4096 * 768,
			   {8, 0, 8, 8, 8, 16, 8, 24}, 1},
		RecordCase{"bgr_wide_lines_high_base", mode_of(PixelBlueGreenRedReserved8BitPerColor, 800, 600, {}, 832),
			   0x120000000ull, 800, 600, 32, 3328, 3328 * 600, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
		RecordCase{"bit_mask_565", bitmask(640, 480), 0x40000000, 640, 480, 16, 1280, 1280 * 480,
			   {5, 11, 6, 5, 5, 0, 0, 0}, 1},
		RecordCase{"bit_mask_fields_add_up", mode_of(PixelBitMask, 300, 200, masks_spread, 301), 0x40000000,
			   300, 200, 24, 903, 903 * 200, {8, 0, 8, 8, 8, 24, 0, 0}, 1},
		// Width and line length keep their low 16 bits; the size is their
		// product as stored.
		RecordCase{"too_wide_for_the_fields", rgb(70000, 2), 0x40000000, 70000 & 0xFFFF, 2, 32,
			   (70000 * 4) & 0xFFFF, ((70000 * 4) & 0xFFFF) * 2, {8, 0, 8, 8, 8, 16, 8, 24}, 1}),
	[](const auto &info) { return std::string(info.param.name); });

/* Mode requests. */

struct ModeCase {
	const char *name;
	std::vector<mode_information> modes;
	uint32_t current;
	video_options request;
	std::set<uint32_t> failing_queries;
	// Empty means that SetMode must not be called at all, not even for the mode already current.
	std::optional<uint32_t> set;	// the SetMode call expected
	const char *message;		// "" for none
	// An index into modes. It equals current when the request is refused or already met, and the
	// newly set mode otherwise.
	uint32_t final_mode;		// the mode the record describes
	bool no_queries = false;	// the request is settled without QueryMode
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class GraphicsModeRequest : public GraphicsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GraphicsModeRequest, ChoosesTheTargetMode)
{
	const ModeCase &c = GetParam();
	FakeGop &gop = add_output(c.modes, c.current);
	gop.failing_queries = c.failing_queries;
	// The request is global state read during the set-up, so it has to be in place before
	// set_up_graphics().
	video_option_settings = c.request;

	// A request that cannot be met is no failure of the set-up: a message is printed, the current
	// mode stays, and the record is still filled.
	ASSERT_EQ(set_up_graphics(), EFI_SUCCESS);

	// Comparing the whole list also catches a second SetMode call.
	EXPECT_EQ(gop.set, c.set ? std::vector<uint32_t>{*c.set} : std::vector<uint32_t>{});
	EXPECT_EQ(console(), c.message);
	EXPECT_EQ(record->width, c.modes[c.final_mode].HorizontalResolution);
	EXPECT_EQ(record->height, c.modes[c.final_mode].VerticalResolution);
	if (c.no_queries)
		EXPECT_TRUE(gop.queried.empty());
	// Every QueryMode buffer went back (the leak check), and the current
	// mode is read from the mode structure, never queried.
	for (uint32_t q : gop.queried)
		EXPECT_NE(q, c.current);
}

// Four modes, so 3 is the last valid number and 4 the first invalid one. Mode 2 is BLT-only and
// can be queried but not chosen.
const std::vector<mode_information> numbered = {rgb(800, 600), rgb(1024, 768), blt(1280, 1024), bgr(640, 480)};
constexpr const char *couldnt_find = "EFI stub: ERROR: Couldn't find requested mode\n";

video_options mode_request(uint32_t n) { return {video_option_mode, n, 0, 0, 0}; }
// The defaults leave the format (-1) and the depth (0) open, so that only width and height have to
// match.
video_options resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0)
{
	return {video_option_resolution, w, h, format, depth};
}
const video_options automatic = {video_option_auto, 0, 0, 0, 0};

// The checks come in a fixed order. The current mode and a number not below MaxMode are settled
// without a query; then the query may fail; then the format is judged. Only a number that passes
// them all reaches SetMode, as 3 does in "other", and the record then shows 640x480.
INSTANTIATE_TEST_SUITE_P(
	ByNumber, GraphicsModeRequest,
	::testing::Values(
		ModeCase{"none", numbered, 1, {}, {}, std::nullopt, "", 1, true},
		ModeCase{"unknown_kind", numbered, 1, {9, 0, 0, 0, 0}, {}, std::nullopt, "", 1, true},
		ModeCase{"current", numbered, 1, mode_request(1), {}, std::nullopt, "", 1, true},
		ModeCase{"max_mode", numbered, 1, mode_request(4), {}, std::nullopt,
			 "EFI stub: ERROR: Requested mode is invalid\n", 1, true},
		ModeCase{"query_fails", numbered, 1, mode_request(3), {3}, std::nullopt,
			 "EFI stub: ERROR: Couldn't get mode information\n", 1},
		ModeCase{"blt_only", numbered, 1, mode_request(2), {}, std::nullopt,
			 "EFI stub: ERROR: Invalid PixelFormat\n", 1},
		ModeCase{"other", numbered, 1, mode_request(3), {}, 3u, "", 3}),
	[](const auto &info) { return std::string(info.param.name); });

// The current mode is tried first and, if it fits, ends the search without a query. Otherwise the
// lowest usable match wins, as mode 2 does in first_usable_match after the BLT-only mode 0. Depth
// compares the span of the masks: a request for 32 passes over 565 (16) and takes masks_spread
// (32), though the record would give that mode a depth of 24.
INSTANTIATE_TEST_SUITE_P(
	ByResolution, GraphicsModeRequest,
	::testing::Values(
		ModeCase{"format_not_offered", {rgb(800, 600), bgr(1024, 768)}, 0, resolution(1024, 768, 0), {},
			 std::nullopt, couldnt_find, 0},
		ModeCase{"current_matches", {bgr(1024, 768), rgb(1024, 768)}, 0, resolution(1024, 768), {},
			 std::nullopt, "", 0, true},
		ModeCase{"first_usable_match",
			 {blt(1024, 768), rgb(800, 600), bgr(1024, 768), rgb(1024, 768)}, 1, resolution(1024, 768), {},
			 2u, "", 2},
		ModeCase{"failing_query_skipped", {rgb(800, 600), bgr(1024, 768), rgb(1024, 768)}, 0,
			 resolution(1024, 768), {1}, 2u, "", 2},
		ModeCase{"format_chosen", {rgb(800, 600), bgr(1024, 768), rgb(1024, 768)}, 0,
			 resolution(1024, 768, 0), {}, 2u, "", 2},
		ModeCase{"depth_is_the_span_of_the_masks",
			 {rgb(800, 600), bitmask(1024, 768), bitmask(1024, 768, masks_spread)}, 0,
			 resolution(1024, 768, -1, 32), {}, 2u, "", 2},
		ModeCase{"depth_16", {rgb(800, 600), rgb(1024, 768), bitmask(1024, 768)}, 0,
			 resolution(1024, 768, -1, 16), {}, 2u, "", 2},
		ModeCase{"height_differs", {rgb(800, 600), rgb(1024, 767)}, 0, resolution(1024, 768), {},
			 std::nullopt, couldnt_find, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// Area decides first: 1280 * 1024 = 1310720 at 16 bits beats 1024 * 768 = 786432 at 32. Depth only
// breaks a tie in area. A candidate has to be strictly better than the best so far, which starts
// as the current mode; so an equal mode never causes a change, and of two equal candidates the
// lower number stays.
INSTANTIATE_TEST_SUITE_P(
	Automatic, GraphicsModeRequest,
	::testing::Values(
		ModeCase{"larger_area_wins_over_depth", {rgb(1024, 768), rgb(800, 600), bitmask(1280, 1024)}, 0,
			 automatic, {}, 2u, "", 2},
		ModeCase{"equal_area_needs_more_depth", {bitmask(1024, 768), rgb(1024, 768)}, 0, automatic, {}, 1u,
			 "", 1},
		ModeCase{"equal_to_current_stays", {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}, 2, automatic, {},
			 std::nullopt, "", 2},
		ModeCase{"lower_of_two_equals", {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, automatic, {},
			 1u, "", 1},
		ModeCase{"blt_only_and_failing_skipped",
			 {rgb(640, 480), blt(1920, 1080), rgb(1600, 1200), rgb(1280, 1024)}, 0, automatic, {2}, 3u, "",
			 3}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(GraphicsTest, FailedModeChangeIsReportedAndTheFirmwaresModeDescribed)
{
	FakeGop &gop = add_output(numbered, 1);
	gop.set_mode_status = EFI_DEVICE_ERROR;
	video_option_settings = mode_request(0);

	EXPECT_EQ(set_up_graphics(), EFI_SUCCESS);

	// The braces make a list holding the single mode number 0, not an empty list.
	EXPECT_EQ(gop.set, std::vector<uint32_t>{0});
	EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
	// The width of mode 1, which is still current, rather than the 800 of the mode that could not
	// be set.
	EXPECT_EQ(record->width, 1024);
}

/* The mode list. */

const std::vector<mode_information> listed = {
	rgb(800, 600), bgr(1024, 768), blt(1280, 1024), bitmask(640, 480), mode_of(7, 320, 200), rgb(1, 1)};
// Line i belongs to listed[i], so both arrays must change together. The star marks the current
// mode, 1 in these tests; the dash marks BLT-only and unknown formats. A bit mask mode shows its
// depth in place of a format name.
const char *const listed_lines[] = {"Mode   0   : Resolution 800x600-rgb\n", "Mode   1 * : Resolution 1024x768-bgr\n",
				    "Mode   2  -: Resolution 1280x1024-blt\n", "Mode   3   : Resolution 640x480-16\n",
				    "Mode   4  -: Resolution 320x200-xxx\n", "Mode   5   : Resolution 1x1-rgb\n"};

// The list as shown when the given modes cannot be queried.
std::string list_text(const std::set<uint32_t> &failing)
{
	// The range depends on the number of modes, not on which queries work, so it stays 0-5 even
	// when mode 5 cannot be read.
	std::string text = "Available graphics modes are 0-5\n  * = current mode\n  - = unusable mode\n";
	for (uint32_t i = 0; i < std::size(listed_lines); i++)
		if (!failing.count(i))
			text += listed_lines[i];
	return text + "\nPress any key to continue (or wait 10 seconds)\n";
}
constexpr const char *unable_to_read_key = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";

struct ListCase {
	const char *name;
	bool key;
	std::optional<fake::Service> failing; // a service of the key wait that fails
	bool no_console_input = false;
	// Set when the key wait itself fails and a plain delay takes its place. A timer that simply
	// runs out is not such a case.
	bool waits_ten_seconds = false;
	std::set<uint32_t> failing_queries = {5};
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class GraphicsModeList : public GraphicsTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(GraphicsModeList, ListsEveryQueriedModeAndWaitsForAKey)
{
	const ListCase &c = GetParam();
	FakeGop &gop = add_output(listed, 1);
	gop.failing_queries = c.failing_queries;
	video_option_settings = {video_option_list, 0, 0, 0, 0};
	if (c.key)
		fw.push_key(0, u'q');
	if (c.failing)
		fw.fail(*c.failing, 1, EFI_DEVICE_ERROR);
	if (c.no_console_input)
		fw.system_table()->ConIn = nullptr;

	ASSERT_EQ(set_up_graphics(), EFI_SUCCESS);

	EXPECT_EQ(console(), list_text(c.failing_queries) + (c.waits_ten_seconds ? unable_to_read_key : ""));
	auto stalls = fw.calls_of(fake::Service::Stall);
	if (c.waits_ten_seconds) {
		ASSERT_EQ(stalls.size(), 1u);
		// Stall counts in microseconds, so this is ten seconds.
		EXPECT_EQ(stalls[0].args[0], 10000000u);
	} else {
		EXPECT_TRUE(stalls.empty());
	}
	// A key is read only after the wait has reported one. With a failing service the queued key
	// must stay unread.
	EXPECT_EQ(fw.count(fake::Service::ReadKeyStroke), c.key && !c.failing ? 1u : 0u);
	// Listing changes no mode; the record describes mode 1, which was current from the start.
	EXPECT_TRUE(gop.set.empty());
	EXPECT_EQ(record->width, 1024);
	// The timer is gone however the wait ended (also in the leak check).
	EXPECT_EQ(fw.outstanding_events(), 0u);
}

// Both normal endings, a key and the timer running out, are silent and need no further delay. A
// missing console input, or a failure to create, set or wait for the timer, leads to the error
// message and one Stall instead.
INSTANTIATE_TEST_SUITE_P(
	Waits, GraphicsModeList,
	::testing::Values(ListCase{"key_pressed", true, std::nullopt},
			  ListCase{"timer_first", false, std::nullopt},
			  ListCase{"no_console_input", false, std::nullopt, true, true},
			  ListCase{"no_timer", true, fake::Service::CreateEvent, false, true},
			  ListCase{"timer_cannot_be_set", true, fake::Service::SetTimer, false, true},
			  ListCase{"wait_fails", true, fake::Service::WaitForEvent, false, true},
			  // A mode that cannot be queried costs its own line only.
			  ListCase{"middle_query_fails", true, std::nullopt, false, false, {2}}),
	[](const auto &info) { return std::string(info.param.name); });

// The two fixed texts bypass the message routine: they show even at a log
// level below every message.
TEST_F(GraphicsTest, FixedListTextsAreWrittenStraightToTheConsole)
{
	add_output(listed, 1);
	video_option_settings = {video_option_list, 0, 0, 0, 0};
	// The heading with the mode range and the line for each mode go through the message routine
	// and vanish at this level; what is left in the expected text is written directly.
	stub_verbosity = -1;
	fw.push_key(0, u'q');

	ASSERT_EQ(set_up_graphics(), EFI_SUCCESS);

	EXPECT_EQ(console(), "  * = current mode\n  - = unusable mode\n"
			     "\nPress any key to continue (or wait 10 seconds)\n");
}

/* The key wait. */

TEST_F(GraphicsTest, KeyWaitReadsTheKeyAgainstARelativeTimer)
{
	fw.push_key(0x17, u'k');
	EFI_INPUT_KEY key = {};

	ASSERT_EQ(stub_wait_key_with_timeout(0xFFFFFFFFu, &key), EFI_SUCCESS);

	EXPECT_EQ(key.ScanCode, 0x17);
	EXPECT_EQ(key.UnicodeChar, u'k');
	auto created = fw.calls_of(fake::Service::CreateEvent);
	ASSERT_EQ(created.size(), 1u);
	EXPECT_EQ(created[0].args[0], EVT_TIMER);
	// No priority level, notify function or context: the event is only waited for and never calls
	// back.
	EXPECT_EQ(created[0].args[1], 0u);
	EXPECT_EQ(created[0].args[2], 0u);
	EXPECT_EQ(created[0].args[3], 0u);
	auto timers = fw.calls_of(fake::Service::SetTimer);
	ASSERT_EQ(timers.size(), 1u);
	// The largest 32-bit timeout times 10 is 42949672950. A 32-bit product would have wrapped to
	// 4294967286, about a tenth of the time asked for.
	EXPECT_EQ(timers[0].args[1], TimerRelative);
	// Microseconds to 100 ns units in 64 bits: no wrap at 4 Gi.
	EXPECT_EQ(timers[0].args[2], 42949672950ull);
	auto waits = fw.calls_of(fake::Service::WaitForEvent);
	ASSERT_EQ(waits.size(), 1u);
	// One event for the key and one for the timer, so that whichever comes first ends the wait.
	EXPECT_EQ(waits[0].args[0], 2u);
	EXPECT_EQ(fw.count(fake::Service::CloseEvent), 1u);
}

TEST_F(GraphicsTest, KeyWaitStatuses)
{
	EFI_INPUT_KEY key = {};
	// No key is queued, so the timer ends the wait, and the caller can tell this from a real
	// failure by the status.
	EXPECT_EQ(stub_wait_key_with_timeout(1, &key), EFI_TIMEOUT);

	fw.fail(fake::Service::WaitForEvent, 1, EFI_INVALID_PARAMETER);
	EXPECT_EQ(stub_wait_key_with_timeout(1, &key), EFI_INVALID_PARAMETER);

	fw.fail(fake::Service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(stub_wait_key_with_timeout(1, &key), EFI_OUT_OF_RESOURCES);

	fw.system_table()->ConIn = nullptr;
	EXPECT_EQ(stub_wait_key_with_timeout(1, &key), EFI_UNSUPPORTED);
	// The calls are the timeout, the failed wait and the failed creation. The fourth wait adds
	// none, since a missing console input is noticed before the timer is created.
	EXPECT_EQ(fw.count(fake::Service::CreateEvent), 3u);
	// One less than was asked for: a failed CreateEvent leaves no event to close, while the failed
	// wait still closes its own.
	EXPECT_EQ(fw.count(fake::Service::CloseEvent), 2u);
}

} // namespace

// Files named after "dtb=" in the load options: names as the options give
// them, the one block they are read into, the address limits, and every
// failure giving back what it holds, against a fake volume.
#include <cstring>
#include <string>
#include <vector>

#include "files_test.h"

using namespace std::string_literals;
using fake::FakeVolume;
using fake::Service;

namespace {

// Both out-parameters start at this value, so a failed load that wrote either of them shows. Zero
// would not do, because a load that succeeds without any bytes hands back zero.
constexpr uint32_t untouched = 0xDEADBEEF;
const char16_t dtb_prefix[] = u"dtb=";

// The step of 13 is odd, so the bytes repeat only after 256, and two seeds give different bytes at
// the same index. Data that was shifted, swapped or left out therefore fails a comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
	std::vector<uint8_t> data(size);
	for (size_t i = 0; i < size; i++)
		data[i] = static_cast<uint8_t>(seed + i * 13);
	return data;
}

// Makes a file's content from its own name, so the joined block also shows which files were read
// and in what order. Only the low byte of each unit is kept, which is enough for the ASCII names
// used here, and an empty name gives an empty file.
std::vector<uint8_t> bytes_of(const std::u16string &name)
{
	std::vector<uint8_t> data;
	for (char16_t c : name)
		data.push_back(static_cast<uint8_t>(c));
	return data;
}

// Rounds up to whole pages: 5000 bytes give (5000 + 4095) / 4096 = 2, 4096 give 1, and 0 gives 0.
uint64_t pages_for(uint64_t size)
{
	return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

class Files : public StubFilesTest {
protected:
	// Keeps the text in a member, because the image holds only a pointer to it. The size is in
	// bytes, two per unit, with no terminator counted; embedded NULs do count, as the size comes
	// from the string's length and not from a search for its end.
	EFI_STATUS load(const std::u16string &text, uint32_t soft = no_limit, uint32_t hard = no_limit)
	{
		options = text;
		image.DeviceHandle = volume.device();
		image.LoadOptions = options.data();
		image.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
		return load_image(soft, hard);
	}

	EFI_STATUS load_image(uint32_t soft = no_limit, uint32_t hard = no_limit)
	{
		// 8 is the prefix's length in bytes: four units of two bytes, without the terminator.
		return stub_load_files_from_option(&image, dtb_prefix, 8, soft, hard, &address, &size);
	}

	// Use it only after a successful load; before that, the address is still the marker value and
	// must not be read through.
	std::vector<uint8_t> block() const
	{
		const auto *p = static_cast<const uint8_t *>(stub_pointer(address));
		return std::vector<uint8_t>(p, p + size);
	}

	// The block is the one thing left allocated; the test takes it over.
	void expect_kept_block()
	{
		// Success without any bytes, as with a file of an empty name, has to come back as address
		// 0 with no page held.
		if (size == 0) {
			EXPECT_EQ(address, 0u);
			EXPECT_TRUE(fw.outstanding_pages().empty());
			return;
		}
		const auto kept = fw.outstanding_pages();
		// Has to stop the function on failure, since the lines below index the first entry.
		ASSERT_EQ(kept.size(), 1u);
		EXPECT_EQ(kept[0].start, address);
		EXPECT_EQ(kept[0].pages, pages_for(size));
		EXPECT_EQ(kept[0].type, EfiLoaderData);
		EXPECT_TRUE(fw.take_pages(address, pages_for(size)));
	}

	FakeVolume volume{fw};
	EFI_LOADED_IMAGE_PROTOCOL image{};
	std::u16string options;
	// Set once per test. In a test that loads twice, the second call starts from the first call's
	// results.
	uint32_t address = untouched, size = untouched;
};

/* Names as the load options give them. */

struct NameCase {
	// Becomes the generated test's name through case_name, so it has to differ from row to row:
	// GoogleTest rejects duplicate names.
	const char *what;
	std::u16string options;
	std::vector<std::u16string> names; // opened, in this order
};

// 255 units are the longest name passed on in one piece; these two strings sit at that limit and
// one below it.
const std::u16string n255(255, u'n');
const std::u16string n254(254, u'n');

// The prefix is matched wherever it occurs, even inside a word. After a name cut at 255 units the
// search resumes at the very next unit, so a "dtb=q" directly behind it starts a second name; with
// 254 units the blank still ends the name itself. The rows with a NUL need the s suffix, as a
// plain literal would be cut at the NUL when converted to a string. In the row with 600 units of
// filler, the prefix starts at byte 1202.
const NameCase name_cases[] = {
	{"no prefix", u"console=ttyAMA0 root=/dev/vda", {}},
	{"prefix at the very end", u"root=x dtb=", {}},
	{"separators skipped and turned", u"dtb=\\dtbs/board.dtb", {u"dtbs\\board.dtb"}},
	{"every leading separator skipped", u"dtb=//\\a/b/c.dtb quiet", {u"a\\b\\c.dtb"}},
	{"inside a longer word", u"nodtb=x.dtb", {u"x.dtb"}},
	{"inside a list", u"quiet,dtb=x.dtb", {u"x.dtb"}},
	{"tab is part of the name", u"dtb=a\tb c", {u"a\tb"}},
	{"empty name", u"dtb= x", {u""}},
	{"two names", u"dtb=a.dtb dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
	{"line feed ends a name", u"dtb=one\ndtb=two", {u"one", u"two"}},
	{"nul ends a name", u"dtb=one\0dtb=two"s, {u"one", u"two"}},
	{"after a line feed", u"x\ndtb=lf.dtb", {u"lf.dtb"}},
	{"after a nul", u"x\0dtb=nul.dtb"s, {u"nul.dtb"}},
	{"after the first 1023 bytes", std::u16string(600, u'x') + u" dtb=far.dtb", {u"far.dtb"}},
	{"a long name is cut at 255 units", u"dtb=" + n255 + u"dtb=q" + std::u16string(40, u'm'),
	 {n255, u"q" + std::u16string(40, u'm')}},
	{"254 units and the blank that ends them", u"dtb=" + n254 + u" dtb=q", {n254, u"q"}},
	{"255 units leave the blank to the search", u"dtb=" + n255 + u" dtb=q", {n255, u"q"}},
};

class FileNames : public Files, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FileNames, OpenedAndReadInOrder)
{
	const NameCase &c = GetParam();
	std::vector<uint8_t> expected;
	for (const auto &name : c.names) {
		// Added before the load, since a name the volume lacks makes the load fail.
		volume.add_file(name, bytes_of(name));
		const auto data = bytes_of(name);
		expected.insert(expected.end(), data.begin(), data.end());
	}

	ASSERT_EQ(load(c.options), EFI_SUCCESS);
	EXPECT_EQ(volume.opened, c.names);
	EXPECT_EQ(volume.open_instances(), 0) << "every file and the volume closed";
	EXPECT_EQ(console(), "");
	if (c.names.empty()) {
		EXPECT_EQ(address, 0u);
		EXPECT_EQ(size, 0u);
		EXPECT_EQ(fw.count(Service::HandleProtocol), 0u) << "no file-system call without a name";
		EXPECT_EQ(volume.open_volume_calls, 0u);
		return;
	}
	EXPECT_EQ(block(), expected);
	expect_kept_block();
}

INSTANTIATE_TEST_SUITE_P(LoadOptions, FileNames, ::testing::ValuesIn(name_cases),
			 [](const auto &info) { return case_name(info.param.what); });

// Only the units inside LoadOptionsSize count: an odd byte drops, and a
// prefix with nothing after it inside the size names nothing.
TEST_F(Files, OnlyUnitsInsideTheGivenSizeCount)
{
	// Only "a" exists, so taking in one unit too many would ask for "ab" and fail the load.
	volume.add_file(u"a", {1});
	options = u"dtb=ab dtb=c";
	image.DeviceHandle = volume.device();
	image.LoadOptions = options.data();

	// 11 bytes are five whole units, "dtb=a", and half of the "b", which is dropped.
	image.LoadOptionsSize = 11;
	ASSERT_EQ(load_image(), EFI_SUCCESS);
	EXPECT_EQ(volume.opened, std::vector<std::u16string>{u"a"});
	expect_kept_block();

	// The record grows across loads, so it is emptied to show the second call alone.
	volume.opened.clear();
	// 9 bytes hold the four units of the prefix and half a unit, so no name follows. The size was
	// 1 after the first load, and the 0 expected below shows that it was written again.
	image.LoadOptionsSize = 9;
	ASSERT_EQ(load_image(), EFI_SUCCESS);
	EXPECT_TRUE(volume.opened.empty());
	EXPECT_EQ(size, 0u);

	// A null pointer counts as no options, even though the size of 24 covers the whole text.
	image.LoadOptions = nullptr;
	image.LoadOptionsSize = 24;
	ASSERT_EQ(load_image(), EFI_SUCCESS);
	EXPECT_TRUE(volume.opened.empty());
}

// The firmware's buffer need not be aligned for 16-bit units.
TEST_F(Files, LoadOptionsAtAnOddAddress)
{
	volume.add_file(u"x.dtb", {5, 6, 7});
	const std::u16string text = u"dtb=x.dtb";
	// The spare first byte moves the text to an odd address. It is copied with memcpy because
	// storing 16-bit units through a misaligned pointer is undefined.
	std::vector<uint8_t> buffer(1 + text.size() * 2);
	std::memcpy(buffer.data() + 1, text.data(), text.size() * 2);
	image.DeviceHandle = volume.device();
	image.LoadOptions = buffer.data() + 1;
	image.LoadOptionsSize = static_cast<uint32_t>(text.size() * 2);

	ASSERT_EQ(load_image(), EFI_SUCCESS);
	EXPECT_EQ(block(), (std::vector<uint8_t>{5, 6, 7}));
	expect_kept_block();
}

/* The block. */

TEST_F(Files, FilesBackToBackInOneBlock)
{
	// The sizes are chosen so that the first file fits one page while the total of 5000 bytes
	// needs two, which forces the block to move.
	const auto a = pattern(3000, 1), b = pattern(2000, 2);
	volume.add_file(u"a.dtb", a);
	volume.add_file(u"b.dtb", b);
	ASSERT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);

	EXPECT_EQ(size, 5000u);
	auto expected = a;
	expected.insert(expected.end(), b.begin(), b.end());
	EXPECT_EQ(block(), expected) << "b starts at offset 3000";

	// One page for a, then two pages for both, with a copied over and its
	// page given back.
	const auto allocations = fw.calls_of(Service::AllocatePages);
	ASSERT_EQ(allocations.size(), 2u);
	EXPECT_EQ(allocations[0].args[1], EfiLoaderData);
	EXPECT_EQ(allocations[0].args[2], 1u);
	EXPECT_EQ(allocations[1].args[2], 2u);
	const auto frees = fw.calls_of(Service::FreePages);
	ASSERT_EQ(frees.size(), 1u);
	EXPECT_EQ(frees[0].args[1], 1u);
	// What is freed must be the old block, not the one handed back.
	EXPECT_NE(frees[0].args[0], address);

	// One volume for both names, opened for reading, closed at the end.
	EXPECT_EQ(volume.open_volume_calls, 1u);
	EXPECT_EQ(volume.open_modes, (std::vector<uint64_t>{EFI_FILE_MODE_READ, EFI_FILE_MODE_READ}));
	EXPECT_EQ(volume.get_info_sizes, (std::vector<uint64_t>{592, 592}));
	EXPECT_EQ(volume.open_instances(), 0);
	expect_kept_block();
}

// 1000 + 1000 bytes stay within the 4096 of the first page, so the second file goes into the room
// left there and nothing is moved.
TEST_F(Files, FilesSharingAPageNeedOneAllocation)
{
	volume.add_file(u"a", pattern(1000, 1));
	volume.add_file(u"b", pattern(1000, 2));
	ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
	EXPECT_EQ(size, 2000u);
	EXPECT_EQ(fw.count(Service::AllocatePages), 1u);
	EXPECT_EQ(fw.count(Service::FreePages), 0u);
	expect_kept_block();
}

TEST_F(Files, EmptyFilesAddNothing)
{
	volume.add_file(u"empty", {});
	ASSERT_EQ(load(u"dtb=empty"), EFI_SUCCESS);
	EXPECT_EQ(address, 0u);
	EXPECT_EQ(size, 0u);
	// The counts cover the whole test, so they are checked before the second load adds to them.
	EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
	EXPECT_EQ(volume.read_calls, 0u);
	EXPECT_EQ(volume.open_instances(), 0);

	volume.add_file(u"a", pattern(100, 1));
	volume.add_file(u"b", pattern(100, 2));
	// The empty file in the middle must not shift what follows: b starts at offset 100.
	ASSERT_EQ(load(u"dtb=a dtb=empty dtb=b"), EFI_SUCCESS);
	EXPECT_EQ(size, 200u);
	auto expected = pattern(100, 1), b = pattern(100, 2);
	expected.insert(expected.end(), b.begin(), b.end());
	EXPECT_EQ(block(), expected);
	expect_kept_block();
}

TEST_F(Files, ReadsUntilTheWholeFileIsIn)
{
	const auto a = pattern(2500, 3);
	volume.add_file(u"a", a);
	// 2500 bytes arrive as 1000, 1000 and 500. Exactly three reads also means that no further one
	// is made once the file is complete.
	volume.read_chunk = 1000;
	ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
	EXPECT_EQ(volume.read_calls, 3u);
	EXPECT_EQ(block(), a);
	expect_kept_block();
}

TEST_F(Files, NullOutParameters)
{
	volume.add_file(u"a", {1});
	options = u"dtb=a";
	image.DeviceHandle = volume.device();
	image.LoadOptions = options.data();
	image.LoadOptionsSize = 10;
	EXPECT_EQ(stub_load_files_from_option(&image, dtb_prefix, 8, no_limit, no_limit, nullptr, &size),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(stub_load_files_from_option(&image, dtb_prefix, 8, no_limit, no_limit, &address, nullptr),
		  EFI_INVALID_PARAMETER);
	// The image is otherwise valid, and the null pointer has to be refused before any firmware
	// service is called.
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_TRUE(volume.opened.empty());
}

/* Address limits. */

struct LimitCase {
	const char *what;
	uint32_t soft, hard;
	EFI_STATUS first_answer; // injected into the first AllocatePages, 0 none
	// The highest address given to each AllocatePages call, in order; on success the block must
	// lie below the last one.
	std::vector<uint64_t> limits_asked;
	EFI_STATUS expected;
};

// Limits are inclusive: each is the last byte that a page may cover, hence the trailing FFF.
constexpr uint32_t low = 0x2FFFFFFF, high = 0x5FFFFFFF;

// The hard limit is tried only after EFI_OUT_OF_RESOURCES, and only when it lies above the soft
// one. A soft limit above the hard one is lowered to it, so high and low ask for low alone. The
// injected failure hits just the first call, which lets the second attempt succeed.
const LimitCase limit_cases[] = {
	{"below the soft limit", low, high, 0, {low}, EFI_SUCCESS},
	{"out of resources below soft tries hard", low, high, EFI_OUT_OF_RESOURCES, {low, high}, EFI_SUCCESS},
	{"not found below soft stands", low, high, EFI_NOT_FOUND, {low}, EFI_NOT_FOUND},
	{"soft above hard is not used", high, low, 0, {low}, EFI_SUCCESS},
	{"equal limits ask once", low, low, EFI_OUT_OF_RESOURCES, {low}, EFI_OUT_OF_RESOURCES},
};

class FileLimits : public Files, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileLimits, BlockBelowTheLimit)
{
	const LimitCase &c = GetParam();
	volume.add_file(u"a", pattern(5000, 4));
	if (c.first_answer)
		fw.fail(Service::AllocatePages, 1, c.first_answer);

	ASSERT_EQ(load(u"dtb=a", c.soft, c.hard), c.expected);
	std::vector<uint64_t> asked;
	for (const auto &call : fw.calls_of(Service::AllocatePages)) {
		EXPECT_EQ(call.args[0], AllocateMaxAddress);
		asked.push_back(call.args[4]);
	}
	EXPECT_EQ(asked, c.limits_asked);
	if (c.expected != EFI_SUCCESS) {
		EXPECT_EQ(console(), shown("ERROR: Failed to allocate memory for files\n"));
		EXPECT_EQ(address, untouched);
		return;
	}
	// Checks the last byte of the whole pages, not of the data: 5000 bytes occupy 8192. The
	// address is widened first so that the sum cannot wrap at 32 bits.
	EXPECT_LE(uint64_t(address) + pages_for(size) * EFI_PAGE_SIZE - 1, c.limits_asked.back());
	expect_kept_block();
}

INSTANTIATE_TEST_SUITE_P(SoftAndHard, FileLimits, ::testing::ValuesIn(limit_cases),
			 [](const auto &info) { return case_name(info.param.what); });

/* Failures. */

struct FailureCase {
	const char *what;
	// Runs after both files are on the volume and before the load, so it can change or erase a
	// file as well as inject a failure.
	void (*arrange)(FakeVolume &volume, fake::FakeFirmware &fw);
	EFI_STATUS expected;
	// Without the prefix and carriage return, which shown() adds.
	const char *message;
};

// a.dtb has 3000 bytes and b.dtb 2000, so the second AllocatePages is the one made for b.dtb. An
// overstated read already fails on a.dtb. The size of 4 GiB + 10 would look like 10 if cut to 32
// bits. In the last row the total is 0xFFFFF001, and rounding that up to a page, + 0xFFF, gives
// 0x100000000, one more than 32 bits hold.
const FailureCase failure_cases[] = {
	{"no file system on the device",
	 [](FakeVolume &, fake::FakeFirmware &fw) { fw.fail(Service::HandleProtocol, 1, EFI_UNSUPPORTED); },
	 EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto\n"},
	{"volume does not open", [](FakeVolume &v, fake::FakeFirmware &) { v.fail_open_volume_nth = 1; },
	 EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
	{"second file does not open", [](FakeVolume &v, fake::FakeFirmware &) { v.fail_open_nth = 2; },
	 EFI_DEVICE_ERROR, "ERROR: Failed to open file: b.dtb\n"},
	{"second file missing", [](FakeVolume &v, fake::FakeFirmware &) { v.files.erase(u"b.dtb"); },
	 EFI_NOT_FOUND, "ERROR: Failed to open file: b.dtb\n"},
	{"no info on the second file", [](FakeVolume &v, fake::FakeFirmware &) { v.fail_get_info_nth = 2; },
	 EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
	{"no room for the second file",
	 [](FakeVolume &, fake::FakeFirmware &fw) { fw.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
	 EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
	{"second file unreadable", [](FakeVolume &v, fake::FakeFirmware &) { v.fail_read_nth = 2; },
	 EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
	{"second file shorter than it says",
	 [](FakeVolume &v, fake::FakeFirmware &) { v.files[u"b.dtb"].reported_size = 3000; }, EFI_LOAD_ERROR,
	 "ERROR: Failed to read file\n"},
	{"read claims more than asked", [](FakeVolume &v, fake::FakeFirmware &) { v.read_overstates = 1; },
	 EFI_LOAD_ERROR, "ERROR: Failed to read file\n"},
	{"second file of 4 GiB and more",
	 [](FakeVolume &v, fake::FakeFirmware &) { v.files[u"b.dtb"].reported_size = 0x100000000ull + 10; },
	 EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
	{"total past what 32 bits round",
	 [](FakeVolume &v, fake::FakeFirmware &) { v.files[u"b.dtb"].reported_size = 0xFFFFF000u - 3000 + 1; },
	 EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
};

class FileFailure : public Files, public ::testing::WithParamInterface<FailureCase> {};

// Each failure prints its one message, closes what is open, gives back the
// block held at that moment (the fixture's leak check) and leaves the
// out-parameters as they were.
TEST_P(FileFailure, ReleasesWhatItHolds)
{
	const FailureCase &c = GetParam();
	volume.add_file(u"a.dtb", pattern(3000, 1));
	volume.add_file(u"b.dtb", pattern(2000, 2));
	c.arrange(volume, fw);

	EXPECT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), c.expected);
	// Compares the whole console text, so a second message would fail the test too.
	EXPECT_EQ(console(), shown(c.message));
	EXPECT_EQ(address, untouched);
	EXPECT_EQ(size, untouched);
	EXPECT_EQ(volume.open_instances(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, FileFailure, ::testing::ValuesIn(failure_cases),
			 [](const auto &info) { return case_name(info.param.what); });

} // namespace

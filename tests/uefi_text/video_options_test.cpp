// The graphics requests after "video=efifb:".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/stub.h"

namespace {

// Mirrors the five fields of video_options so that the defaulted comparison covers them all at
// once: a parser that sets a field it should have left alone fails the case.
struct Record {
	uint32_t kind, mode_or_width, height;
	int32_t pixel_format;
	uint8_t depth;
	bool operator==(const Record &) const = default;
};

// gtest finds this by argument-dependent lookup, so it stays in Record's namespace. The depth goes
// through int because a uint8_t would be streamed as a character.
void PrintTo(const Record &r, std::ostream *os)
{
	*os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format " << r.pixel_format
	    << ", depth " << int(r.depth) << "}";
}

// Parses each text in turn, as successive "video" options do, from a
// record that starts as the image has it.
Record parsed(std::vector<std::string> texts, video_options start = {})
{
	// The record is global; overwriting it here keeps one case's result out of the next, while the
	// texts of one call build on each other.
	video_option_settings = start;
	for (const auto &text : texts)
		stub_parse_video_options(text.c_str());
	const video_options &v = video_option_settings;
	return {v.kind, v.mode_or_width, v.height, v.pixel_format, v.depth};
}

constexpr uint32_t none = video_option_none;
constexpr uint32_t mode = video_option_mode;
constexpr uint32_t resolution = video_option_resolution;
constexpr uint32_t automatic = video_option_auto;
constexpr uint32_t list = video_option_list;

TEST(VideoOptions, Requests)
{
	// Numbers wrap to the width of their field: 4294967297 is 2^32 + 1 and gives width 1, depth
	// 272 is 256 + 16 and gives 16. A mode reads C prefixes (010 is 8, 0x10 is 16), a resolution
	// is decimal (010 is 10). A resolution without a format stores -1, unlike the 0 of an
	// untouched record. Mode and width share a field, so "1024x768-rgb,mode=2" replaces 1024 by 2
	// and leaves height 768 and format 0 behind.
	struct {
		const char *text;
		Record record;
	} const cases[] = {
		{"", {none, 0, 0, 0, 0}},
		{",,,", {none, 0, 0, 0, 0}},
		{"foo,bar", {none, 0, 0, 0, 0}},
		{"1024x768", {resolution, 1024, 768, -1, 0}},
		{"1024x768-rgb", {resolution, 1024, 768, 0, 0}},
		{"1024x768-bgr", {resolution, 1024, 768, 1, 0}},
		{"800x600-16", {resolution, 800, 600, -1, 16}},
		{"800x600-0", {resolution, 800, 600, -1, 0}},
		{"800x600-272", {resolution, 800, 600, -1, 16}},
		{"800x600-010", {resolution, 800, 600, -1, 10}},
		{"0x10x5", {none, 0, 0, 0, 0}},
		{"010x020", {resolution, 10, 20, -1, 0}},
		{"4294967297x1", {resolution, 1, 1, -1, 0}},
		{"mode=0x10", {mode, 16, 0, 0, 0}},
		{"mode=010", {mode, 8, 0, 0, 0}},
		{"mode=", {mode, 0, 0, 0, 0}},
		{"mode=12", {mode, 12, 0, 0, 0}},
		{"auto", {automatic, 0, 0, 0, 0}},
		{"list", {list, 0, 0, 0, 0}},
		// Skipped whole: nothing of a form that fails part-way is kept.
		{"mode=0x", {none, 0, 0, 0, 0}},
		{"mode=3x", {none, 0, 0, 0, 0}},
		{"Mode=3", {none, 0, 0, 0, 0}},
		{"1024X768", {none, 0, 0, 0, 0}},
		{"1024x768-RGB", {none, 0, 0, 0, 0}},
		{"1024x768-rgb-16", {none, 0, 0, 0, 0}},
		{"1024x768-", {none, 0, 0, 0, 0}},
		{"1024x768-16x", {none, 0, 0, 0, 0}},
		{"1024x", {none, 0, 0, 0, 0}},
		{"1024", {none, 0, 0, 0, 0}},
		{"autox", {none, 0, 0, 0, 0}},
		{"Auto", {none, 0, 0, 0, 0}},
		{"lists", {none, 0, 0, 0, 0}},
		// The last request understood decides; skipped ones change nothing.
		{"list,1024x768", {resolution, 1024, 768, -1, 0}},
		{"1024x768-rgb,mode=2", {mode, 2, 768, 0, 0}},
		{"foo,auto", {automatic, 0, 0, 0, 0}},
		{"auto,,list", {list, 0, 0, 0, 0}},
		{"mode=3,1024X768,autox", {mode, 3, 0, 0, 0}},
		{"1024x768-bgr,auto", {automatic, 1024, 768, 1, 0}},
		{"mode=3x,mode=4", {mode, 4, 0, 0, 0}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parsed({c.text}), c.record) << c.text;
}

TEST(VideoOptions, LaterOptionsContinueFromTheRecord)
{
	EXPECT_EQ(parsed({"auto", "mode=1"}), (Record{mode, 1, 0, 0, 0}));
	// "auto" changes the kind alone; size, format and depth of the earlier option stay.
	EXPECT_EQ(parsed({"640x480-32", "auto"}), (Record{automatic, 640, 480, -1, 32}));
	EXPECT_EQ(parsed({"mode=5", "", "junk"}), (Record{mode, 5, 0, 0, 0}));
	// A record that an earlier option left keeps its fields when the later
	// request is skipped part-way.
	EXPECT_EQ(parsed({"1600x1200-x"}, {resolution, 1, 2, 1, 8}), (Record{resolution, 1, 2, 1, 8}));
}

TEST(VideoOptions, HasPrefix)
{
	EXPECT_EQ(stub_has_prefix("mode=3", "mode="), 1);
	EXPECT_EQ(stub_has_prefix("mode", "mode="), 0);
	EXPECT_EQ(stub_has_prefix("anything", ""), 1);
	EXPECT_EQ(stub_has_prefix("", "x"), 0);
}

} // namespace

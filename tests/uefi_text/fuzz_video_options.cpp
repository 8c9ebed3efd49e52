// The graphics option parser under arbitrary text, one option or several:
// no crash, no read past the text, and a record that holds only values
// the graphics set-up can be handed.
#include <cstdint>
#include <cstring>
#include <memory>

#include "uefi/stub.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	video_option_settings = {};
	// A NUL in the input ends one option's text and starts the next, as
	// successive "video=efifb:" options would hand them over.
	std::unique_ptr<char[]> text(new char[size + 1]);
	if (size)
		memcpy(text.get(), data, size);
	text[size] = 0;
	for (size_t start = 0; start <= size; start += strlen(text.get() + start) + 1) {
		stub_parse_video_options(text.get() + start);
		const video_options &v = video_option_settings;
		FUZZ_CHECK(v.kind <= video_option_list);
		FUZZ_CHECK(v.pixel_format >= -1 && v.pixel_format <= 1);
	}
	return 0;
}

/*
 * The requests after "video=efifb:": a comma-separated list, of which the
 * last one understood decides what the graphics set-up does. A request that
 * does not parse whole is skipped and leaves the record as it was.
 */
#include <stdint.h>
#include <string.h>

#include "lib.h"
#include "uefi/stub.h"

// Walks the option text one request at a time and tries the mode, resolution and word forms in
// turn until one fits. A parser checks its request to the end before it writes to the shared
// record, so a failed attempt leaves no partial values. Nothing resets the record between requests
// or calls; a later match overwrites just the fields that its own form sets.
video_options video_option_settings STUB_INITIALISED_DATA = {};

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A form matches only when its text ends the request.
bool ends_request(const char *p) { return *p == ',' || *p == 0; }

bool parse_mode(const char *p, video_options &record)
{
	if (!stub_has_prefix(p, "mode="))
		return false;
	const char *end;
	const uint32_t mode = static_cast<uint32_t>(parse_u64(p + 5, &end, 0));
	if (!ends_request(end))
		return false;
	record.kind = video_option_mode;
	record.mode_or_width = mode;
	return true;
}

bool parse_resolution(const char *p, video_options &record)
{
	if (!is_decimal_digit(*p))
		return false;
	const char *end;
	const uint32_t width = static_cast<uint32_t>(parse_u64(p, &end, 10));
	if (end[0] != 'x' || !is_decimal_digit(end[1]))
		return false;
	const uint32_t height = static_cast<uint32_t>(parse_u64(end + 1, &end, 10));

	// These presets stay when the request names no format or depth, and a suffix replaces one of
	// them at most: 1024x768-32 gives depth 32 with format -1, 1024x768-rgb sets the format and
	// keeps depth 0.
	int32_t pixel_format = -1;
	uint8_t depth = 0;
	if (*end == '-') {
		end++;
		if (stub_has_prefix(end, "rgb")) {
			pixel_format = PixelRedGreenBlueReserved8BitPerColor;
			end += 3;
		} else if (stub_has_prefix(end, "bgr")) {
			pixel_format = PixelBlueGreenRedReserved8BitPerColor;
			end += 3;
		} else if (is_decimal_digit(*end)) {
			depth = static_cast<uint8_t>(parse_u64(end, &end, 10));
		} else {
			return false;
		}
	}
	if (!ends_request(end))
		return false;
	record.kind = video_option_resolution;
	record.mode_or_width = width;
	record.height = height;
	record.pixel_format = pixel_format;
	record.depth = depth;
	return true;
}

bool parse_word(const char *p, const char *word, video_option_kind kind, video_options &record)
{
	// The prefix test has to come first, as it proves the text reaches far enough to look past the
	// word. "automatic" passes it for "auto" but fails the end test.
	if (!stub_has_prefix(p, word) || !ends_request(p + strlen(word)))
		return false;
	// Other fields keep earlier values: after "mode=3,auto" mode_or_width is still 3.
	record.kind = kind;
	return true;
}

bool parse_request(const char *p, video_options &record)
{
	return parse_mode(p, record) || parse_resolution(p, record) ||
	       parse_word(p, "auto", video_option_auto, record) || parse_word(p, "list", video_option_list, record);
}

} // namespace

int stub_has_prefix(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

void stub_parse_video_options(const char *text)
{
	while (*text) {
		parse_request(text, video_option_settings);
		// The parser does not report how far it read, so the skip scans from the request's start,
		// matched or not. An empty request between two commas is passed over the same way.
		while (*text && *text != ',')
			text++;
		if (*text == ',')
			text++;
	}
}

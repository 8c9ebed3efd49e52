/*
 * Everything the stub shows goes through here: the level mark at the front
 * of a message decides whether it is shown, and the UTF-8 text becomes the
 * UTF-16 that the firmware console takes, a carriage return before each
 * line feed. Nothing is allocated: a message that reports a failed
 * allocation must still get out.
 */
#include <stdarg.h>
#include <stdint.h>

#include "uefi/stub.h"
#include "uefi/unicode.h"

int32_t stub_verbosity = 7;

namespace {

constexpr uint32_t message_buffer_size = 256;
// A chunk goes out once it holds this many units; a carriage return and line
// feed or a surrogate pair can take it to one more, and the NUL follows.
constexpr uint32_t chunk_flush_units = 126;
constexpr uint32_t chunk_buffer_units = 130;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Strict UTF-8: the length of the shortest-form sequence at text and its
// code point, or 0 when the bytes there do not form one.
uint32_t utf8_sequence(const uint8_t *text, uint32_t &code_point)
{
	const uint32_t lead = text[0];
	uint32_t length = 0;
	while (length < 8 && (lead & (0x80u >> length)))
		length++;
	if (length < 2 || length > 4)
		return 0;

	uint32_t cp = lead & (0x7Fu >> length);
	for (uint32_t i = 1; i < length; i++) {
		// A NUL is no continuation byte, so the text's end is never passed.
		if (text[i] < 0x80 || text[i] > 0xBF)
			return 0;
		cp = (cp << 6) | (text[i] & 0x3F);
	}
	// An overlong form is one whose length is not the shortest for cp.
	if (cp >= 0x110000 || utf16_is_surrogate(cp) || length != utf8_length(cp))
		return 0;
	code_point = cp;
	return length;
}

} // namespace

EFI_STATUS stub_con_output_string(const CHAR16 *text)
{
	// Without a console there is nowhere to write; the caller ignores this.
	if (!stub_system_table || !stub_system_table->ConOut)
		return EFI_UNSUPPORTED;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = stub_system_table->ConOut;
	return con_out->OutputString(con_out, const_cast<CHAR16 *>(text));
}

void stub_write_utf8(const char *text)
{
	CHAR16 chunk[chunk_buffer_units];
	uint32_t units = 0;
	const uint8_t *p = reinterpret_cast<const uint8_t *>(text);

	while (*p) {
		if (*p == '\n')
			chunk[units++] = u'\r';
		uint32_t cp;
		uint32_t length = utf8_sequence(p, cp);
		if (!length) {
			// Not valid UTF-8: shown as the Latin-1 character of the byte.
			cp = *p;
			length = 1;
		}
		if (cp >= unicode_first_supplementary) {
			chunk[units++] = static_cast<CHAR16>(utf16_high_surrogate(cp));
			chunk[units++] = static_cast<CHAR16>(utf16_low_surrogate(cp));
		} else {
			chunk[units++] = static_cast<CHAR16>(cp);
		}
		p += length;
		if (units >= chunk_flush_units || !*p) {
			chunk[units] = 0;
			stub_con_output_string(chunk);
			units = 0;
		}
	}
}

int32_t stub_print_message(const char *format, ...)
{
	const int32_t level = stub_verbosity;
	const char *text = format;

	if (text[0] == STUB_MARK[0] && is_level_digit(text[1])) {
		if (text[1] - '0' >= level)
			return 0;
		stub_write_utf8("EFI stub: ");
		text += 2;
	} else {
		if (level < 0)
			return 0;
		if (text[0] == STUB_MARK[0] && text[1] == 'c')
			text += 2;
	}

	char message[message_buffer_size];
	va_list args;
	va_start(args, format);
	const uint32_t length = stub_vsnprintf(message, sizeof(message), text, args);
	va_end(args);

	stub_write_utf8(message);
	if (length < message_buffer_size)
		return static_cast<int32_t>(length);
	stub_write_utf8("[Message truncated]\n");
	return -1;
}

/*
 * The command line: the firmware's UTF-16 load options become the UTF-8
 * line that the kernel gets, and the few options that the stub itself
 * understands set its switches. The options are split on a copy, since
 * splitting writes NUL bytes into the text.
 */
#include <stdint.h>
#include <string.h>

#include "lib.h"
#include "uefi/stub.h"
#include "uefi/unicode.h"

uint8_t stub_opt_noinitrd STUB_INITIALISED_DATA = 0;
uint8_t stub_opt_novamap STUB_INITIALISED_DATA = 0;
uint8_t stub_opt_stop_pci_dma STUB_INITIALISED_DATA = 0;

namespace {

// The converted line holds at most this many bytes before its NUL.
constexpr uint32_t command_line_max = 1023;
constexpr int32_t verbosity_quiet = 4;
constexpr int32_t verbosity_debug = 10;

bool is_blank(char c) { return ctype_is_space(static_cast<unsigned char>(c)); }

// How many UTF-8 bytes of the load options to keep: up to the first 0 unit
// or line feed, cut before the last unquoted white space when the whole
// would not fit.
uint32_t utf8_keep_count(const CHAR16 *text, uint32_t units)
{
	uint32_t count = 0;
	uint32_t cut = 0;
	bool quoted = false;

	for (uint32_t i = 0; i < units; i++) {
		const uint32_t u = text[i];
		if (u == 0 || u == '\n')
			break;
		if (u < 0x80) {
			if (u == '"')
				quoted = !quoted;
			else if (!quoted && is_blank(static_cast<char>(u)))
				cut = count;
			count += 1;
		} else if (utf16_is_high_surrogate(u)) {
			// A high surrogate as the last unit may be half of a pair whose
			// other half lies past the options: leave it out.
			if (i + 1 == units)
				break;
			const uint32_t next = text[i + 1];
			if (utf16_is_low_surrogate(next)) {
				count += utf8_length(utf16_pair_code_point(u, next));
				i++;
			} else {
				count += utf8_length(unicode_replacement_character);
			}
		} else {
			// A lone low surrogate becomes the replacement character, of
			// the same length.
			count += utf8_length(u);
		}
		if (count > command_line_max) {
			stub_print_message(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
					   static_cast<int>(cut));
			return cut;
		}
	}
	return count;
}

void *allocate_pool(uint32_t size, EFI_STATUS &status)
{
	void *buffer = nullptr;
	status = stub_boot_services()->AllocatePool(EfiLoaderData, size, &buffer);
	return status == EFI_SUCCESS ? buffer : nullptr;
}

void apply_efi_words(const char *value)
{
	// "nochunk" is accepted and changes nothing here.
	stub_opt_novamap = stub_list_has_word(value, "novamap") ? 1 : 0;
	if (stub_list_has_word(value, "disable_early_pci_dma"))
		stub_opt_stop_pci_dma = 1;
	if (stub_list_has_word(value, "no_disable_early_pci_dma"))
		stub_opt_stop_pci_dma = 0;
	if (stub_list_has_word(value, "debug"))
		stub_verbosity = verbosity_debug;
}

// False when the argument ends the options.
bool apply_argument(const char *name, const char *value)
{
	if (strcmp(name, "--") == 0)
		return value != nullptr;
	if (strcmp(name, "quiet") == 0)
		stub_verbosity = verbosity_quiet;
	else if (strcmp(name, "noinitrd") == 0)
		stub_opt_noinitrd = 1;
	else if (strcmp(name, "efi") == 0 && value)
		apply_efi_words(value);
	else if (strcmp(name, "video") == 0 && value && strncmp(value, "efifb:", 6) == 0)
		stub_parse_video_options(value + 6);
	// "nokaslr" is accepted and changes nothing; anything else is ignored.
	return true;
}

} // namespace

char *stub_load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *length)
{
	const CHAR16 *text = static_cast<const CHAR16 *>(image->LoadOptions);
	const uint32_t units = image->LoadOptionsSize / 2;
	const uint32_t count = text && units ? utf8_keep_count(text, units) : 0;

	EFI_STATUS status;
	char *line = static_cast<char *>(allocate_pool(count + 1, status));
	if (!line)
		return nullptr;
	stub_snprintf(line, count + 1, "%.*ls", static_cast<int>(count), text);
	*length = count + 1;
	return line;
}

EFI_STATUS stub_apply_command_line_options(const char *command_line)
{
	if (!command_line)
		return EFI_SUCCESS;

	const uint32_t length = static_cast<uint32_t>(strnlen(command_line, command_line_max));
	EFI_STATUS status;
	char *copy = static_cast<char *>(allocate_pool(length + 1, status));
	if (!copy)
		return status;
	memcpy(copy, command_line, length);
	copy[length] = 0;

	char *position = const_cast<char *>(stub_skip_blanks(copy));
	while (*position) {
		char *name;
		char *value;
		position = stub_split_argument(position, &name, &value);
		if (!apply_argument(name, value))
			break;
	}
	stub_boot_services()->FreePool(copy);
	return EFI_SUCCESS;
}

char *stub_split_argument(char *position, char **name, char **value)
{
	const bool quoted = *position == '"';
	char *text = quoted ? position + 1 : position;
	bool in_quotes = quoted;
	char *split = nullptr;

	uint32_t e = 0;
	for (; text[e]; e++) {
		const char c = text[e];
		if (!in_quotes && is_blank(c))
			break;
		if (c == '=' && e > 0 && !split)
			split = text + e;
		else if (c == '"')
			in_quotes = !in_quotes;
	}
	char *const terminator = text + e;

	*name = text;
	*value = nullptr;
	if (split) {
		*split = 0;
		*value = split + 1;
		if (split[1] == '"') {
			*value = split + 2;
			if (terminator[-1] == '"')
				terminator[-1] = 0;
		}
	}
	// terminator - 1 is at the latest the opening quote itself.
	if (quoted && terminator[-1] == '"')
		terminator[-1] = 0;

	char *next = terminator;
	if (*terminator) {
		*terminator = 0;
		next = terminator + 1;
	}
	return const_cast<char *>(stub_skip_blanks(next));
}

int stub_list_has_word(const char *list, const char *word)
{
	const size_t length = strlen(word);
	while (*list) {
		if (strncmp(list, word, length) == 0 && (list[length] == ',' || list[length] == 0))
			return 1;
		while (*list && *list != ',')
			list++;
		if (*list == ',')
			list++;
	}
	return 0;
}

const char *stub_skip_blanks(const char *text)
{
	while (is_blank(*text))
		text++;
	return text;
}

// A hook for firmware whose load options need mending before they are read;
// this system takes them as they come.
void stub_adjust_load_options(VOID **options, uint32_t *size)
{
	(void)options;
	(void)size;
}

// Kept for options that take numbers; none that the boot sequence reads does, so the link drops it.
int stub_take_int_item(const char **cursor, int32_t *value)
{
	const char *p = *cursor;
	if (!p || !*p)
		return 0;

	const bool negative = *p == '-';
	if (negative)
		p++;
	const char *end;
	const uint32_t number = static_cast<uint32_t>(parse_u64(p, &end, 0));
	*cursor = end;
	if (value)
		*value = static_cast<int32_t>(negative ? 0u - number : number);
	if (end == p)
		return 0;
	if (*end == ',') {
		*cursor = end + 1;
		return 2;
	}
	return *end == '-' ? 3 : 1;
}

// Kept like stub_take_int_item. Counts in 64 bits: a range such as
// 0-2147483647 must not wrap the count.
const char *stub_take_int_list(const char *text, uint32_t capacity, int32_t *values)
{
	int64_t i = 1;
	while (capacity == 0 || i < capacity) {
		int32_t *slot = capacity ? &values[i] : &values[0];
		const int result = stub_take_int_item(&text, slot);
		if (result == 0)
			break;
		if (result == 3) {
			const int32_t first = *slot;
			text++;
			const int32_t last = static_cast<int32_t>(parse_s64(text, nullptr, 0));
			if (last < first)
				break;
			const int64_t span = static_cast<int64_t>(last) - first;
			const int64_t room = capacity ? capacity - i : 0;
			const int64_t stored = span < room ? span : room;
			for (int64_t k = 0; k < stored; k++)
				values[i + k] = static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(k));
			i += span;
			continue;
		}
		i += 1;
		if (result == 1)
			break;
	}
	values[0] = static_cast<int32_t>(i - 1);
	return text;
}

// Kept like stub_take_int_item, for sizes such as "64M".
uint64_t stub_parse_size_suffix(const char *text, const char **end)
{
	const char *p;
	uint64_t number = parse_u64(text, &p, 0);
	static const char suffixes[] = "KMGTPE";
	for (uint32_t k = 0; suffixes[k]; k++) {
		if ((*p | 0x20) == (suffixes[k] | 0x20)) {
			number <<= 10 * (k + 1);
			p++;
			break;
		}
	}
	if (end)
		*end = p;
	return number;
}

// The formatter under arbitrary format texts: no crash, no read or write
// outside its buffers, never a store at or past the size, a NUL where it
// belongs, the same full length for every size and a stored text that is a
// prefix of the complete output.
//
// A variable argument list cannot be built at run time, so the format text
// is cut into pieces of one directive each, and every piece is called with
// the arguments that its directive takes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "uefi/stub.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t reference_limit = 1 << 16;

struct Piece {
	std::string format;
	int stars = 0;
	char modifier = 0; // 'H' for "hh", 'L' for "ll"
	char conversion = 0;
};

// The directive grammar as the formatter reads it, to know what arguments
// a piece takes.
std::vector<Piece> cut_into_pieces(const std::string &text)
{
	std::vector<Piece> pieces;
	size_t start = 0;
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] != '%') {
			i++;
			continue;
		}
		if (i + 1 < text.size() && text[i + 1] == '%') {
			i += 2;
			continue;
		}
		Piece piece;
		size_t q = i + 1;
		while (q < text.size() && strchr("-0+ #", text[q]) && text[q])
			q++;
		if (q < text.size() && text[q] == '*')
			piece.stars++, q++;
		else
			while (q < text.size() && text[q] >= '0' && text[q] <= '9')
				q++;
		if (q < text.size() && text[q] == '.') {
			q++;
			if (q < text.size() && text[q] == '*')
				piece.stars++, q++;
			else
				while (q < text.size() && text[q] >= '0' && text[q] <= '9')
					q++;
		}
		if (q < text.size() && (text[q] == 'h' || text[q] == 'l')) {
			const char letter = text[q++];
			piece.modifier = letter;
			if (q < text.size() && text[q] == letter)
				piece.modifier = letter == 'h' ? 'H' : 'L', q++;
		}
		piece.conversion = q < text.size() ? text[q] : 0;
		const size_t end = q < text.size() ? q + 1 : text.size();
		piece.format = text.substr(start, end - start);
		pieces.push_back(piece);
		start = i = end;
	}
	if (start < text.size()) {
		Piece tail;
		tail.format = text.substr(start);
		pieces.push_back(tail);
	}
	return pieces;
}

template <typename... Args> void check(const std::string &format, uint32_t size, Args... args)
{
	const uint32_t full = stub_snprintf(nullptr, 0, format.c_str(), args...);

	std::unique_ptr<char[]> buffer(size ? new char[size] : nullptr);
	if (size)
		memset(buffer.get(), 0xAA, size);
	FUZZ_CHECK(stub_snprintf(buffer.get(), size, format.c_str(), args...) == full);
	if (!size || full >= reference_limit)
		return;
	const uint32_t end = full < size - 1 ? full : size - 1;
	FUZZ_CHECK(buffer[end] == 0);

	std::unique_ptr<char[]> whole(new char[full + 1]);
	FUZZ_CHECK(stub_snprintf(whole.get(), full + 1, format.c_str(), args...) == full);
	FUZZ_CHECK(whole[full] == 0);
	// Up to the NUL the cut text is the complete one, except that a
	// multi-byte character without room for itself and the NUL is left
	// out, a 0 byte in its place, within its own 4 bytes before the end.
	uint32_t same = 0;
	while (same < end && buffer[same] == whole[same])
		same++;
	if (same < end)
		FUZZ_CHECK(buffer[same] == 0 && static_cast<uint8_t>(whole[same]) >= 0xC0 && same + 4 > end);
}

template <typename T> void run(const Piece &piece, uint32_t size, int star1, int star2, T value)
{
	switch (piece.stars) {
	case 0:
		check(piece.format, size, value);
		break;
	case 1:
		check(piece.format, size, star1, value);
		break;
	default:
		check(piece.format, size, star1, star2, value);
		break;
	}
}

// Length of the complete UTF-8 sequence at text, or 0.
size_t utf8_sequence(const uint8_t *text, size_t room)
{
	const uint8_t lead = text[0];
	const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
	if (!length || length > room)
		return 0;
	for (size_t i = 1; i < length; i++)
		if ((text[i] & 0xC0) != 0x80)
			return 0;
	return length;
}

// UTF-16 text cut by a budget and by the buffer's size is still whole
// UTF-8: never a partial character before the NUL.
void check_utf16_cut(const char16_t *units, uint32_t size, uint32_t blanks, int precision)
{
	std::unique_ptr<char[]> buffer(new char[size + 1]);
	const std::string format = std::string(blanks, ' ') + "%.*ls";
	stub_snprintf(buffer.get(), size + 1, format.c_str(), precision, units);
	const size_t stored = strlen(buffer.get());
	FUZZ_CHECK(stored <= size);
	if (precision >= 0)
		FUZZ_CHECK(stored <= blanks + static_cast<uint32_t>(precision));
	const auto *bytes = reinterpret_cast<const uint8_t *>(buffer.get());
	for (size_t i = 0; i < stored;) {
		const size_t length = utf8_sequence(bytes + i, stored - i);
		FUZZ_CHECK(length);
		i += length;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider input(data, size);
	const uint32_t buffer_size = input.ConsumeIntegralInRange<uint32_t>(0, 300);
	const std::string format = input.ConsumeRandomLengthString(256);
	// Widths from '*' are mostly modest, sometimes anything at all.
	const bool wild = input.ConsumeBool();
	const int star1 = wild ? input.ConsumeIntegral<int>() : input.ConsumeIntegralInRange<int>(-40, 40);
	const int star2 = wild ? input.ConsumeIntegral<int>() : input.ConsumeIntegralInRange<int>(-40, 40);
	const uint64_t number = input.ConsumeIntegral<uint64_t>();
	const bool null_string = input.ConsumeBool();
	const std::string text = input.ConsumeRandomLengthString(64);
	std::vector<char16_t> wide;
	while (input.remaining_bytes() >= 2 && wide.size() < 64)
		wide.push_back(input.ConsumeIntegral<char16_t>());
	// Exactly as long as the strings, terminator included.
	std::unique_ptr<char[]> narrow(new char[text.size() + 1]);
	memcpy(narrow.get(), text.c_str(), text.size() + 1);
	std::unique_ptr<char16_t[]> units(new char16_t[wide.size() + 1]);
	std::copy(wide.begin(), wide.end(), units.get());
	units[wide.size()] = 0;

	check_utf16_cut(units.get(), buffer_size, static_cast<uint32_t>(number & 7), star1);

	for (const Piece &piece : cut_into_pieces(format)) {
		switch (piece.conversion) {
		case 's':
			if (piece.modifier == 'l')
				run(piece, buffer_size, star1, star2,
				    null_string ? nullptr : static_cast<const char16_t *>(units.get()));
			else
				run(piece, buffer_size, star1, star2,
				    null_string ? nullptr : static_cast<const char *>(narrow.get()));
			break;
		case 'p':
			run(piece, buffer_size, star1, star2, reinterpret_cast<void *>(static_cast<uintptr_t>(number)));
			break;
		case 'd':
		case 'i':
		case 'o':
		case 'u':
		case 'x':
		case 'X':
			if (piece.modifier == 'L')
				run(piece, buffer_size, star1, star2, static_cast<unsigned long long>(number));
			else
				run(piece, buffer_size, star1, star2, static_cast<unsigned>(number));
			break;
		default:
			// 'c', an unknown conversion (which takes nothing) or plain text.
			run(piece, buffer_size, star1, star2, static_cast<int>(number));
			break;
		}
	}
	return 0;
}

/*
 * XZ glue: the whole payload in one single-call run of XZ Embedded, the
 * decoder's state from the early heap, every outcome but success handed to
 * the error hook as a message.
 */
#include "boot.h"

#include "xz.h"

namespace {

/* No bound on the output: the stream alone says how far decoding writes. */
constexpr size_t unbounded_output = 0xFFFFFFFF;

/* The decoder in single-call mode uses the output as its dictionary. */
constexpr uint32_t no_dictionary = 0;

/* Returned only when the error hook came back, which the boot's never does. */
constexpr int unpack_failed = -1;

const char *xz_result_message(enum xz_ret result)
{
	switch (result) {
	case XZ_MEM_ERROR:
		return "XZ decompressor ran out of memory";
	case XZ_FORMAT_ERROR:
		return "Input is not in the XZ format (wrong magic bytes)";
	case XZ_OPTIONS_ERROR:
		return "Input was encoded with settings that are not supported by this XZ decoder";
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		return "XZ-compressed data is corrupt";
	default:
		return "Bug in the XZ decompressor";
	}
}

} // namespace

int boot_xz_unpack(const uint8_t *input, int32_t length, uint8_t *output, boot_error_hook error)
{
	xz_crc32_init();

	struct xz_dec *state = xz_dec_init(XZ_SINGLE, no_dictionary);
	if (state == nullptr) {
		error(xz_result_message(XZ_MEM_ERROR));
		return unpack_failed;
	}

	/* A negative length is taken as no input at all rather than as a huge
	 * count that would send the decoder reading past the payload. */
	struct xz_buf buffer = {
		.in = input,
		.in_pos = 0,
		.in_size = length > 0 ? static_cast<size_t>(length) : 0,
		.out = output,
		.out_pos = 0,
		.out_size = unbounded_output,
	};
	enum xz_ret result = xz_dec_run(state, &buffer);

	/* Released before the result is looked at: the heap is empty again
	 * whatever happened, also when the hook below never returns. */
	xz_dec_end(state);

	if (result == XZ_STREAM_END)
		return 0;
	error(xz_result_message(result));
	return unpack_failed;
}

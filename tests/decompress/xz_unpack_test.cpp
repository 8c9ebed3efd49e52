/*
 * The XZ glue over real streams made by the xz command: what decodes, what
 * is refused with which halt message, and the early heap empty again after
 * every outcome.
 */
#include "boot.h"
#include "host_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr size_t early_heap_size = 0x10000;
constexpr size_t kernel_size = 300 * 1024;

const char *const not_supported =
	"Input was encoded with settings that are not supported by this XZ decoder";
const char *const corrupt = "XZ-compressed data is corrupt";
const char *const wrong_magic = "Input is not in the XZ format (wrong magic bytes)";
const char *const out_of_memory = "XZ decompressor ran out of memory";

std::string halt_text(const std::string &message)
{
	return "\n\n" + message + "\n\n -- System halted";
}

const std::vector<uint8_t> &kernel()
{
	static const std::vector<uint8_t> data = kernel_like_data(kernel_size, 7);
	return data;
}

/* The stream as the image builder packs it. */
const std::vector<uint8_t> &image_stream()
{
	static const std::vector<uint8_t> stream = xz_pack(kernel(), image_xz_options);
	return stream;
}

/* Offset of the block's stored check, for a one-block stream: right before
 * the index, whose size the footer's backward-size field gives. */
size_t check_field_offset(const std::vector<uint8_t> &stream, size_t check_size)
{
	const uint8_t *footer = stream.data() + stream.size() - 12;
	uint32_t backward = footer[4] | footer[5] << 8 | footer[6] << 16 | uint32_t(footer[7]) << 24;
	size_t index_size = (static_cast<size_t>(backward) + 1) * 4;
	return stream.size() - 12 - index_size - check_size;
}

class xz_unpack : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_decompress_globals();
		console_clear();
		boot_heap_start = heap.address();
		boot_heap_end = heap.address() + early_heap_size;
	}

	void expect_heap_empty(const std::string &context)
	{
		EXPECT_EQ(boot_heap_live_count, 0) << context;
		EXPECT_EQ(boot_heap_next, boot_heap_start) << context;
	}

	/* Decodes with the halt routine as the error hook, as the driver does:
	 * the halt message, or nothing when the stream decoded. */
	std::optional<std::string> unpack(const std::vector<uint8_t> &input, std::vector<uint8_t> &output)
	{
		int result = -2;
		auto halted = run_until_halt([&] {
			result = boot_xz_unpack(input.data(), static_cast<int32_t>(input.size()), output.data(),
						boot_halt_with_message);
		});
		if (!halted)
			EXPECT_EQ(result, 0);
		return halted;
	}

	low_region heap{early_heap_size};
};

TEST_F(xz_unpack, streams_that_decode_byte_for_byte)
{
	struct {
		const char *options;
		size_t size;
	} const cases[] = {
		{image_xz_options, kernel_size},
		{"--format=xz --check=none --arm --lzma2=preset=6", kernel_size},
		{"--format=xz --check=crc32 --lzma2=preset=1", kernel_size},
		/* Several blocks in the one stream. */
		{"--format=xz --check=crc32 --block-size=65536 --arm --lzma2", kernel_size},
		/* Mostly uncompressed chunks. */
		{"--format=xz --check=crc32 --lzma2=preset=0", 4096},
		{image_xz_options, 0},
	};
	for (auto c : cases) {
		std::vector<uint8_t> data(kernel().begin(), kernel().begin() + c.size);
		std::vector<uint8_t> stream = xz_pack(data, c.options);
		std::vector<uint8_t> output(c.size + 4096, 0x5A);
		console_clear();
		EXPECT_EQ(unpack(stream, output), std::nullopt) << c.options;
		EXPECT_TRUE(std::equal(data.begin(), data.end(), output.begin())) << c.options;
		EXPECT_EQ(output[c.size], 0x5A) << "wrote past the decoded size: " << c.options;
		EXPECT_EQ(console_text(), "") << c.options;
		expect_heap_empty(c.options);
	}
}

TEST_F(xz_unpack, crc32_table_is_filled_before_decoding)
{
	std::vector<uint8_t> output(kernel_size);
	ASSERT_EQ(unpack(image_stream(), output), std::nullopt);
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t r = i;
		for (int bit = 0; bit < 8; bit++)
			r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
		ASSERT_EQ(boot_crc32_lookup[i], r) << i;
	}
}

/* The decoded-size word after the stream lies on an inaccessible page:
 * decoding succeeds only if nothing reads past the stream footer. */
TEST_F(xz_unpack, the_size_word_behind_the_stream_is_never_read)
{
	const std::vector<uint8_t> &stream = image_stream();
	low_region input(stream.size());
	std::memcpy(input.data(), stream.data(), stream.size());
	std::vector<uint8_t> output(kernel_size);
	int result = -2;
	auto halted = run_until_halt([&] {
		result = boot_xz_unpack(input.data(), static_cast<int32_t>(stream.size() + 4), output.data(),
					boot_halt_with_message);
	});
	EXPECT_EQ(halted, std::nullopt);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(output, kernel());
}

enum class damage { none, first_byte, cut_half, cut_footer, flip_middle, flip_crc32 };

TEST_F(xz_unpack, refused_streams_halt_with_the_message_of_their_result)
{
	struct {
		const char *name;
		const char *options;
		damage how;
		const char *message;
	} const cases[] = {
		{"crc64 check", "--format=xz --check=crc64 --arm --lzma2", damage::none, not_supported},
		{"sha256 check", "--format=xz --check=sha256 --arm --lzma2", damage::none, not_supported},
		{"x86 branch filter", "--format=xz --check=crc32 --x86 --lzma2", damage::none, not_supported},
		{"thumb branch filter", "--format=xz --check=crc32 --armthumb --lzma2", damage::none, not_supported},
		{"delta filter", "--format=xz --check=crc32 --delta=dist=4 --lzma2", damage::none, not_supported},
		{"three filters", "--format=xz --check=crc32 --x86 --arm --lzma2", damage::none, not_supported},
		{"legacy lzma format", "--format=lzma", damage::none, wrong_magic},
		{"raw stream", "--format=raw", damage::none, wrong_magic},
		{"first magic byte", image_xz_options, damage::first_byte, wrong_magic},
		{"cut in half", image_xz_options, damage::cut_half, corrupt},
		{"cut before the footer end", image_xz_options, damage::cut_footer, corrupt},
		{"flipped byte", image_xz_options, damage::flip_middle, corrupt},
		{"wrong crc32", image_xz_options, damage::flip_crc32, corrupt},
	};
	for (auto c : cases) {
		std::vector<uint8_t> stream = c.how == damage::none ? xz_pack(kernel(), c.options) : image_stream();
		switch (c.how) {
		case damage::none:
			break;
		case damage::first_byte:
			stream[0] ^= 0x01;
			break;
		case damage::cut_half:
			stream.resize(stream.size() / 2);
			break;
		case damage::cut_footer:
			stream.resize(stream.size() - 1);
			break;
		case damage::flip_middle:
			stream[stream.size() / 2] ^= 0x10;
			break;
		case damage::flip_crc32:
			stream[check_field_offset(stream, 4)] ^= 0x80;
			break;
		}
		/* Room beyond the kernel: a corrupt stream may decode further
		 * than the kernel before it is caught. */
		std::vector<uint8_t> output(kernel_size + (4 << 20));
		console_clear();
		EXPECT_EQ(unpack(stream, output), std::string(c.message)) << c.name;
		EXPECT_EQ(console_text(), halt_text(c.message)) << c.name;
		expect_heap_empty(c.name);
	}
}

TEST_F(xz_unpack, a_wrong_crc32_is_caught_only_by_the_check)
{
	/* Each byte of the stored check, flipped alone: the data decodes in
	 * full, and only then does the check refuse it. */
	std::vector<uint8_t> stream = image_stream();
	size_t at = check_field_offset(stream, 4);
	std::vector<uint8_t> output(kernel_size + (4 << 20));
	ASSERT_EQ(unpack(stream, output), std::nullopt);
	for (size_t i = 0; i < 4; i++) {
		std::vector<uint8_t> damaged = stream;
		damaged[at + i] ^= 0x01;
		EXPECT_EQ(unpack(damaged, output), std::string(corrupt)) << i;
		EXPECT_TRUE(std::equal(kernel().begin(), kernel().end(), output.begin())) << i;
	}
}

TEST_F(xz_unpack, no_input_at_all_is_corrupt)
{
	std::vector<uint8_t> output(16);
	for (int32_t length : {0, -1, INT32_MIN}) {
		auto halted = run_until_halt([&] {
			boot_xz_unpack(image_stream().data(), length, output.data(), boot_halt_with_message);
		});
		EXPECT_EQ(halted, std::string(corrupt)) << length;
		expect_heap_empty(std::to_string(length));
	}
}

/* Heaps too small for the decoder's state. A refused first block leaves
 * nothing to give back, so the refusal stays in force; when the second or
 * third block is refused, the blocks already taken are given back and the
 * heap is empty again. */
TEST_F(xz_unpack, decoder_state_that_does_not_fit_halts_out_of_memory)
{
	std::vector<uint8_t> output(kernel_size);
	auto unpack_with_heap = [&](uint32_t size) {
		clear_decompress_globals();
		boot_heap_start = heap.address();
		boot_heap_end = heap.address() + size;
		console_clear();
		EXPECT_EQ(unpack(image_stream(), output), std::string(out_of_memory)) << size;
		EXPECT_EQ(console_text(), halt_text(out_of_memory)) << size;
		EXPECT_EQ(boot_heap_live_count, 0) << size;
	};

	unpack_with_heap(16);
	EXPECT_GE(boot_heap_next, boot_heap_end);
	uint32_t first_block = boot_heap_next - boot_heap_start;
	ASSERT_GT(first_block, 16u);

	for (uint32_t size : {first_block + 8, 4000u, 20000u}) {
		unpack_with_heap(size);
		EXPECT_EQ(boot_heap_next, boot_heap_start) << size;
	}
}

/* All of the decoder's memory is in the early heap, well inside it: paint
 * the heap, decode, and find the highest byte that changed. */
TEST_F(xz_unpack, decoder_state_fits_the_early_heap_with_room_to_spare)
{
	size_t high_water = 0;
	for (uint8_t paint : {0x00, 0xFF}) {
		std::memset(heap.data(), paint, early_heap_size);
		std::vector<uint8_t> output(kernel_size);
		ASSERT_EQ(unpack(image_stream(), output), std::nullopt);
		for (size_t i = early_heap_size; i > 0; i--)
			if (heap.data()[i - 1] != paint) {
				high_water = std::max(high_water, i);
				break;
			}
	}
	EXPECT_GT(high_water, 1000u);
	EXPECT_LT(high_water, early_heap_size / 2);
}

/* The hook is the caller's: one that returns still gets the message once,
 * after the heap is empty again, and the glue reports the failure. */
TEST_F(xz_unpack, a_hook_that_returns_sees_the_heap_empty)
{
	static std::vector<std::string> messages;
	static int32_t live_at_hook;
	messages.clear();
	live_at_hook = -1;
	auto hook = [](const char *message) {
		messages.emplace_back(message);
		live_at_hook = boot_heap_live_count;
	};
	std::vector<uint8_t> stream = image_stream();
	stream[0] = 0;
	std::vector<uint8_t> output(kernel_size);
	EXPECT_NE(boot_xz_unpack(stream.data(), static_cast<int32_t>(stream.size()), output.data(), hook), 0);
	EXPECT_EQ(messages, std::vector<std::string>{wrong_magic});
	EXPECT_EQ(live_at_hook, 0);
}

} // namespace

/*
 * Decoding benchmark: one payload, packed as the image builder packs a
 * kernel, decoded by the boot image's XZ glue (XZ Embedded, single call,
 * state in a 64 KiB early heap) and by liblzma's single-call decoder.
 * Prints both throughputs, their ratio, the compression ratio and the
 * early heap's high-water mark.
 *
 *     xzboot_decode_bench CORPUS.payload CORPUS.bin [RUNS]
 */
#include "boot.h"

#include <lzma.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t early_heap_size = 0x10000;
constexpr size_t size_word_length = 4;

std::vector<uint8_t> read_file(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "decode_bench: cannot read %s\n", path);
		std::exit(2);
	}
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void fail(const char *message)
{
	std::fprintf(stderr, "decode_bench: %s\n", message);
	std::exit(1);
}

/* The early heap as the boot has it: 64 KiB at a 32-bit address. */
uint8_t *map_early_heap()
{
	void *p = mmap(nullptr, early_heap_size, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED)
		fail("no memory below 4 GiB for the early heap");
	return static_cast<uint8_t *>(p);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* One run of the glue on a heap painted with `paint`; returns the time and
 * leaves in *high_water the offset past the highest heap byte it changed. */
double run_xzboot(const std::vector<uint8_t> &payload, std::vector<uint8_t> &output, uint8_t *heap,
		  uint8_t paint, size_t *high_water)
{
	std::memset(heap, paint, early_heap_size);
	boot_heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap));
	boot_heap_end = boot_heap_start + early_heap_size;
	boot_heap_next = 0;
	boot_heap_live_count = 0;

	auto start = std::chrono::steady_clock::now();
	/* The whole payload, size word included, as the unpack driver passes it. */
	int result = boot_xz_unpack(payload.data(), static_cast<int32_t>(payload.size()), output.data(),
				    [](const char *message) { fail(message); });
	double elapsed = seconds_since(start);
	if (result != 0 || boot_heap_live_count != 0)
		fail("the glue did not decode the payload cleanly");

	size_t top = early_heap_size;
	while (top > 0 && heap[top - 1] == paint)
		top--;
	*high_water = std::max(*high_water, top);
	return elapsed;
}

double run_liblzma(const std::vector<uint8_t> &payload, std::vector<uint8_t> &output)
{
	uint64_t memlimit = UINT64_MAX;
	size_t in_pos = 0, out_pos = 0;
	auto start = std::chrono::steady_clock::now();
	lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.data(), &in_pos,
						 payload.size() - size_word_length, output.data(), &out_pos,
						 output.size());
	double elapsed = seconds_since(start);
	if (ret != LZMA_OK || out_pos != output.size())
		fail("liblzma did not decode the payload");
	return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: %s CORPUS.payload CORPUS.bin [RUNS]\n", argv[0]);
		return 2;
	}
	std::vector<uint8_t> payload = read_file(argv[1]);
	std::vector<uint8_t> corpus = read_file(argv[2]);
	int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
	if (payload.size() <= size_word_length)
		fail("payload too short");
	const uint8_t *word = payload.data() + payload.size() - size_word_length;
	uint32_t decoded = word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24;
	if (decoded != corpus.size())
		fail("the payload's size word does not match the corpus");

	uint8_t *heap = map_early_heap();
	std::vector<uint8_t> output(decoded);
	double best_xzboot = 1e30, best_liblzma = 1e30;
	size_t high_water = 0;
	for (int i = 0; i < runs; i++) {
		/* Two paints, so that a byte the decoder happens to leave at the
		 * paint value cannot hide the top of its state. */
		best_xzboot = std::min(best_xzboot, run_xzboot(payload, output, heap, i % 2 ? 0xFF : 0x00,
							       &high_water));
		if (output != corpus)
			fail("the glue's output differs from the corpus");
		std::fill(output.begin(), output.end(), 0);
		best_liblzma = std::min(best_liblzma, run_liblzma(payload, output));
		if (output != corpus)
			fail("liblzma's output differs from the corpus");
	}

	double mib = static_cast<double>(decoded) / (1024.0 * 1024.0);
	std::printf("corpus:            %u bytes decoded, %zu bytes of stream (compression ratio %.2f : 1)\n",
		    decoded, payload.size() - size_word_length,
		    static_cast<double>(decoded) / static_cast<double>(payload.size() - size_word_length));
	std::printf("boot_xz_unpack:    %.1f MiB/s (best of %d: %.3f s)\n", mib / best_xzboot, runs, best_xzboot);
	std::printf("liblzma:           %.1f MiB/s (best of %d: %.3f s)\n", mib / best_liblzma, runs, best_liblzma);
	std::printf("throughput ratio:  %.2f (boot_xz_unpack / liblzma)\n", best_liblzma / best_xzboot);
	std::printf("early heap:        high-water mark %zu of %zu bytes\n", high_water, early_heap_size);
	return 0;
}

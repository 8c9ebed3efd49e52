#include "host_support.h"

#include "boot.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

const char *const image_xz_options = XZBOOT_IMAGE_XZ_OPTIONS;

namespace {

std::string console;
std::jmp_buf halt_return;
// Set while an action runs. Outside that time halt_return may point into a frame that has ended,
// so a halt then aborts instead of jumping.
bool halt_armed;
std::string halt_message;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" void boot_putstr(const char *text)
{
	console += text;
}

extern "C" [[noreturn]] void boot_halt_host_seam(const char *message)
{
	if (!halt_armed) {
		std::fprintf(stderr, "halt outside run_until_halt: %s\n", message);
		std::abort();
	}
	halt_message = message;
	// The jump runs no destructors, so frames between here and run_until_halt must hold no objects
	// that need one.
	std::longjmp(halt_return, 1);
}

const std::string &console_text() { return console; }

void console_clear() { console.clear(); }

std::optional<std::string> run_until_halt(const std::function<void()> &action)
{
	if (setjmp(halt_return) != 0) {
		halt_armed = false;
		return halt_message;
	}
	halt_armed = true;
	action();
	halt_armed = false;
	return std::nullopt;
}

low_region::low_region(size_t size) : size_(size)
{
	size_t page = page_size();
	// With 4096-byte pages, size 5000 rounds to 8192 and maps 16384. The data starts at offset
	// 7288 and ends at 12288, where the upper guard page begins; the start is word aligned only if
	// size is a multiple of 4.
	mapping_size_ = round_up(size, page) + 2 * page;
	void *p = mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED)
		throw std::runtime_error("no memory below 4 GiB");
	mapping_ = static_cast<uint8_t *>(p);
	/* The region ends exactly at the upper guard page. */
	start_ = mapping_ + page + (round_up(size, page) - size);
	if (mprotect(mapping_ + page, round_up(size, page), PROT_READ | PROT_WRITE) != 0)
		throw std::runtime_error("mprotect failed");
}

low_region::~low_region()
{
	munmap(mapping_, mapping_size_);
}

void clear_decompress_globals()
{
	boot_heap_start = 0;
	boot_heap_end = 0;
	boot_heap_next = 0;
	boot_heap_live_count = 0;
	// Leaves no table from an earlier decode to hide a missing fill.
	std::memset(boot_crc32_lookup, 0, sizeof(boot_crc32_lookup));
}

std::vector<uint8_t> kernel_like_data(size_t size, uint32_t seed)
{
	static const char text[] = "Uncompressing the kernel image; device tree, memory node, "
				   "initial RAM disk at 0x48000000\n";
	std::mt19937 rng(seed);
	std::vector<uint8_t> data;
	data.reserve(size + 4);
	while (data.size() < size) {
		uint32_t r = rng() % 100;
		uint32_t word;
		if (r < 10)
			word = 0xEB000000 | (rng() & 0xFFFFFF); /* bl */
		else if (r < 55)
			word = 0xE0000000 | ((rng() & 0xFFFFF) << 4) | (rng() & 0xF);
		else if (r < 65) {
			// Keeps all four bytes ahead of the terminating zero.
			size_t at = rng() % (sizeof(text) - 5);
			std::memcpy(&word, text + at, 4);
		} else {
			static const uint32_t constants[] = {0, 1, 0xFFFFFFFF, 0xE12FFF1E, 0xE1A00000};
			word = constants[rng() % 5];
		}
		for (int i = 0; i < 4; i++)
			data.push_back(static_cast<uint8_t>(word >> (8 * i)));
	}
	// Whole words can overshoot by up to 3 bytes: size 5 grows to 8 and is cut back.
	data.resize(size);
	return data;
}

std::vector<uint8_t> xz_pack(const std::vector<uint8_t> &data, const std::string &options)
{
	char input[] = "/tmp/xzboot-test-XXXXXX";
	int fd = mkstemp(input);
	if (fd < 0)
		throw std::runtime_error("mkstemp failed");
	if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
		throw std::runtime_error("write failed");
	close(fd);
	std::string output = std::string(input) + ".xz";
	// The shell splits options into separate arguments.
	std::string command = std::string(XZBOOT_XZ_COMMAND) + " " + options + " --stdout " + input + " > " + output;
	int status = std::system(command.c_str());
	// Read and unlink before the check, so that a failed xz leaves no files behind.
	std::vector<uint8_t> packed = read_file(output);
	unlink(input);
	unlink(output.c_str());
	if (status != 0 || packed.empty())
		throw std::runtime_error("xz failed: " + command);
	return packed;
}

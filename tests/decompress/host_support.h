/*
 * What the decoding path reaches outside itself, as the host tests provide
 * it: the character output records its text, the halt routine's seam
 * jumps back into the test, and memory below 4 GiB stands in for the
 * early heap and the kernel area, whose addresses are 32-bit words.
 */
#ifndef XZBOOT_TESTS_DECOMPRESS_HOST_SUPPORT_H
#define XZBOOT_TESTS_DECOMPRESS_HOST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/* Everything handed to boot_putstr since the last console_clear(). */
const std::string &console_text();
void console_clear();

/* Runs the action; returns the message of the halt that ended it, or
 * nothing when the action returned. */
std::optional<std::string> run_until_halt(const std::function<void()> &action);

/* A region below 4 GiB between two inaccessible pages, so that a write
 * past either end faults at once. */
class low_region {
public:
	explicit low_region(size_t size);
	~low_region();
	low_region(const low_region &) = delete;
	low_region &operator=(const low_region &) = delete;

	uint8_t *data() const { return start_; }
	uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start_)); }
	size_t size() const { return size_; }

private:
	uint8_t *mapping_;
	size_t mapping_size_;
	uint8_t *start_;
	size_t size_;
};

/* The globals as the head leaves them before the driver runs: BSS cleared. */
void clear_decompress_globals();

/* Deterministic stand-in for kernel contents: ARM branch-and-link and data
 * processing words among constants and text. */
std::vector<uint8_t> kernel_like_data(size_t size, uint32_t seed);

/* The data packed by the xz command with the given options. */
std::vector<uint8_t> xz_pack(const std::vector<uint8_t> &data, const std::string &options);

/* The xz options of the image builder. */
extern const char *const image_xz_options;

#endif

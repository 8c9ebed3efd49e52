// Fixture for the device-tree build and the exit: the fake firmware, the
// stub's switches at their load-time values, trees made with libfdt, and
// what the exit leaves to the kernel.
#ifndef XZBOOT_TESTS_UEFI_TREE_TREE_TEST_H
#define XZBOOT_TESTS_UEFI_TREE_TREE_TEST_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_test.h"
#include "libfdt.h"

inline constexpr uint32_t two_mib = 0x200000;
inline constexpr uint32_t tree_pages = two_mib / EFI_PAGE_SIZE;

class TreeTest : public FirmwareTest {
protected:
	// The console without the carriage returns the stub puts before each
	// line feed.
	std::string console() const
	{
		std::string text = fw.console_utf8();
		text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
		return text;
	}

	// After a successful exit the kernel owns the new tree and both map
	// buffers: check that exactly those are left, then take them over.
	void take_kernel_memory(uint32_t tree)
	{
		EXPECT_TRUE(fw.take_pages(tree, tree_pages));
		auto pool = fw.outstanding_pool();
		EXPECT_EQ(pool.size(), 2u) << "runtime-map buffer and final memory map";
		for (const auto &[address, size] : pool)
			fw.take_pool(address);
	}
};

// A tree of the tests' own, built with libfdt in a buffer of its own.
class Tree {
public:
	explicit Tree(uint32_t capacity = 0x10000) : bytes_(capacity)
	{
		EXPECT_EQ(fdt_create_empty_tree(bytes_.data(), capacity), 0);
	}
	void *data() { return bytes_.data(); }
	int node(const char *path)
	{
		int offset = fdt_path_offset(data(), path);
		if (offset >= 0)
			return offset;
		const char *slash = std::strrchr(path, '/');
		std::string parent(path, slash == path ? 1 : slash - path);
		offset = fdt_add_subnode(data(), node(parent.c_str()), slash + 1);
		EXPECT_GE(offset, 0) << path;
		return offset;
	}
	void set(const char *path, const char *name, const std::string &value)
	{
		EXPECT_EQ(fdt_setprop(data(), node(path), name, value.c_str(), value.size() + 1), 0);
	}
	void set_bytes(const char *path, const char *name, const std::vector<uint8_t> &value)
	{
		EXPECT_EQ(fdt_setprop(data(), node(path), name, value.data(), value.size()), 0);
	}
	void reserve(uint64_t address, uint64_t size) { EXPECT_EQ(fdt_add_mem_rsv(data(), address, size), 0); }
	uint32_t pack()
	{
		EXPECT_EQ(fdt_pack(data()), 0);
		return fdt_totalsize(data());
	}

private:
	std::vector<uint8_t> bytes_;
};

// A property's bytes, or nothing with found false.
struct Property {
	bool found = false;
	std::vector<uint8_t> bytes;
	std::string text() const { return found && !bytes.empty() ? std::string(bytes.begin(), bytes.end() - 1) : ""; }
};

inline Property property(const void *tree, const char *path, const char *name)
{
	Property p;
	const int node = fdt_path_offset(tree, path);
	if (node < 0)
		return p;
	int length;
	auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
	if (!value)
		return p;
	p.found = true;
	p.bytes.assign(value, value + length);
	return p;
}

inline std::vector<uint8_t> be32(uint32_t v)
{
	return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline std::vector<uint8_t> be64(uint64_t v)
{
	std::vector<uint8_t> out = be32(uint32_t(v >> 32));
	std::vector<uint8_t> low = be32(uint32_t(v));
	out.insert(out.end(), low.begin(), low.end());
	return out;
}

#endif

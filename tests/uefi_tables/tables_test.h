/*
 * Fixture of the table tests: the fake firmware behind the system-table
 * pointer, the stub's switches at their load-time values, and helpers for
 * what the kernel would keep and for what the stub handed back.
 */
#ifndef XZBOOT_TESTS_UEFI_TABLES_TEST_H
#define XZBOOT_TESTS_UEFI_TABLES_TEST_H

#include <cstring>
#include <string>
#include <vector>

#include "firmware_test.h"
#include "uefi/stub.h"

class TablesTest : public FirmwareTest {
protected:
	// The console as the firmware saw it, with the stub's carriage returns
	// taken out again.
	std::string console() const
	{
		std::string text = fw.console_utf8();
		std::string plain;
		for (char c : text)
			if (c != '\r')
				plain += c;
		return plain;
	}

	// Pool that the code under test keeps for the kernel by design; the
	// test gives it back after checking it, so the leak check sees the rest.
	void release_kept(void *buffer) { EXPECT_EQ(fw.free_pool(buffer), EFI_SUCCESS); }

	// Pool that the test allocates in the caller's name (an earlier boot
	// stage's table, a firmware answer), outside the call record.
	void *test_pool(uint32_t type, uint32_t size)
	{
		void *buffer = nullptr;
		EXPECT_EQ(fw.allocate_pool(type, size, &buffer), EFI_SUCCESS);
		return buffer;
	}

	// Snapshots the contents of every outstanding pool buffer just before
	// each FreePool, so that a test can see what a freed buffer held at
	// the moment it went back.
	void watch_frees()
	{
		fw.on_call(fake::Service::FreePool, [this](unsigned) {
			std::map<uint64_t, std::vector<uint8_t>> snapshot;
			for (const auto &[address, size] : fw.outstanding_pool()) {
				const auto *p = reinterpret_cast<const uint8_t *>(address);
				snapshot[address] = std::vector<uint8_t>(p, p + size);
			}
			snapshots_.push_back(std::move(snapshot));
		});
	}

	// What each FreePool since watch_frees() handed back, in call order.
	std::vector<std::vector<uint8_t>> freed_contents() const
	{
		std::vector<std::vector<uint8_t>> freed;
		const std::vector<fake::Call> frees = fw.calls_of(fake::Service::FreePool);
		const size_t first = frees.size() - snapshots_.size();
		for (size_t i = 0; i < snapshots_.size(); i++) {
			auto it = snapshots_[i].find(frees[first + i].args[0]);
			freed.push_back(it == snapshots_[i].end() ? std::vector<uint8_t>{} : it->second);
		}
		return freed;
	}

	static bool all_zero(const std::vector<uint8_t> &bytes)
	{
		for (uint8_t b : bytes)
			if (b)
				return false;
		return !bytes.empty();
	}

	std::vector<std::map<uint64_t, std::vector<uint8_t>>> snapshots_;
};

#endif

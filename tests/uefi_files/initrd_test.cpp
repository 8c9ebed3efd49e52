// The initial RAM disk through the load-file provider on its vendor media
// path, against the fake firmware's LocateDevicePath and page allocation.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "files_test.h"

using fake::FakeInitrdProvider;
using fake::Service;

namespace {

const char *const loaded_message = "Loaded initrd from KELVO_EFI_INITRD_MEDIA_GUID device path\n";
const std::vector<uint8_t> end_node = {0x7F, 0xFF, 0x04, 0x00};
constexpr uint32_t untouched = 0xDEADBEEF;

std::vector<uint8_t> pattern(size_t size)
{
	std::vector<uint8_t> data(size);
	for (size_t i = 0; i < size; i++)
		data[i] = static_cast<uint8_t>(i * 7 + 3);
	return data;
}

uint64_t pages_for(uint64_t size)
{
	return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

class Initrd : public StubFilesTest {
protected:
	FakeInitrdProvider &provide(size_t size, std::vector<uint8_t> path = fake::initrd_media_path_bytes())
	{
		provider = std::make_unique<FakeInitrdProvider>(fw, std::move(path), pattern(size));
		return *provider;
	}

	EFI_STATUS load(uint32_t hard_limit = no_limit)
	{
		return stub_load_initrd_from_media_path(&address, &size, hard_limit);
	}

	// Checks the pages the stub kept for the initial RAM disk and takes
	// them over, so that the fixture's leak check sees the rest.
	void expect_kept(uint64_t bytes)
	{
		const auto kept = fw.outstanding_pages();
		ASSERT_EQ(kept.size(), 1u);
		EXPECT_EQ(kept[0].start, address);
		EXPECT_EQ(kept[0].pages, pages_for(bytes));
		EXPECT_EQ(kept[0].type, EfiLoaderData);
		EXPECT_TRUE(fw.take_pages(address, pages_for(bytes)));
	}

	std::unique_ptr<FakeInitrdProvider> provider;
	uint32_t address = untouched, size = untouched;
};

TEST_F(Initrd, LoadedFromTheProviderIntoPagesBelowTheLimit)
{
	const uint32_t hard_limit = 0x30000000;
	auto &p = provide(10000);
	ASSERT_EQ(load(hard_limit), EFI_SUCCESS);

	EXPECT_EQ(size, 10000u);
	ASSERT_NE(address, 0u);
	EXPECT_EQ(std::memcmp(stub_pointer(address), p.data.data(), p.data.size()), 0);
	EXPECT_LE(uint64_t(address) + pages_for(10000) * EFI_PAGE_SIZE - 1, hard_limit);
	EXPECT_EQ(console(), shown(loaded_message));

	// The size probe, then the load, both handed the rest of the path that
	// LocateDevicePath left: the end node, not the vendor node.
	ASSERT_EQ(p.requests.size(), 2u);
	EXPECT_EQ(p.requests[0].file_path, end_node);
	EXPECT_EQ(p.requests[0].boot_policy, 0);
	EXPECT_EQ(p.requests[0].buffer_size, 0u);
	EXPECT_FALSE(p.requests[0].has_buffer);
	EXPECT_EQ(p.requests[1].file_path, end_node);
	EXPECT_EQ(p.requests[1].boot_policy, 0);
	EXPECT_EQ(p.requests[1].buffer_size, 10000u);
	EXPECT_TRUE(p.requests[1].has_buffer);
	expect_kept(10000);
}

// A provider whose own device path covers only part of the initial RAM
// disk's path gets the part that remains.
TEST_F(Initrd, ProviderIsHandedTheRemainingPath)
{
	auto &p = provide(100, end_node);
	ASSERT_EQ(load(), EFI_SUCCESS);
	ASSERT_EQ(p.requests.size(), 2u);
	EXPECT_EQ(p.requests[0].file_path, fake::initrd_media_path_bytes());
	expect_kept(100);
}

// The limit is the last byte the pages may cover: the allocation is asked
// for pages that end at or below it.
TEST_F(Initrd, HardLimitBoundsTheAllocation)
{
	provide(4096);
	fw.set_memory_map({{EfiConventionalMemory, 0x20000000, 0x100}});
	ASSERT_EQ(load(0x20010FFF), EFI_SUCCESS);
	EXPECT_EQ(address, 0x20010000u);
	const auto calls = fw.calls_of(Service::AllocatePages);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
	EXPECT_EQ(calls[0].args[4], 0x20010FFFu) << "the highest address asked for";
	expect_kept(4096);
}

TEST_F(Initrd, NoProviderMeansNoInitrdSilently)
{
	ASSERT_EQ(load(), EFI_SUCCESS);
	EXPECT_EQ(address, 0u);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(console(), "");
	EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
}

TEST_F(Initrd, ShorterDeliveryIsHandedOnAndTheSurplusPagesGiven)
{
	auto &p = provide(10000);
	p.delivered_size = 5000;
	ASSERT_EQ(load(), EFI_SUCCESS);
	EXPECT_EQ(size, 5000u);
	// Three pages asked for, the third given back at once: the entry frees
	// the initial RAM disk by the size handed on.
	expect_kept(5000);
}

TEST_F(Initrd, NullOutParameters)
{
	provide(100);
	EXPECT_EQ(stub_load_initrd_from_media_path(nullptr, &size, no_limit), EFI_INVALID_PARAMETER);
	EXPECT_EQ(stub_load_initrd_from_media_path(&address, nullptr, no_limit), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(size, untouched);
	EXPECT_EQ(address, untouched);
}

struct FailureCase {
	const char *what;
	Service failing_service; // Service::Count: none
	EFI_STATUS service_status;
	std::optional<EFI_STATUS> probe_status;
	std::optional<uint64_t> probe_size;
	std::optional<EFI_STATUS> load_status;
	std::optional<uint64_t> delivered_size;
	EFI_STATUS expected;
	bool none; // success with address and size 0
};

constexpr Service no_service = Service::Count;

const FailureCase failure_cases[] = {
	{"LocateDevicePath not found", Service::LocateDevicePath, EFI_NOT_FOUND, {}, {}, {}, {}, EFI_SUCCESS, true},
	{"LocateDevicePath fails", Service::LocateDevicePath, EFI_DEVICE_ERROR, {}, {}, {}, {}, EFI_DEVICE_ERROR,
	 false},
	{"HandleProtocol not found", Service::HandleProtocol, EFI_NOT_FOUND, {}, {}, {}, {}, EFI_SUCCESS, true},
	{"HandleProtocol unsupported", Service::HandleProtocol, EFI_UNSUPPORTED, {}, {}, {}, {}, EFI_UNSUPPORTED,
	 false},
	{"no pages below the limit", Service::AllocatePages, EFI_NOT_FOUND, {}, {}, {}, {}, EFI_SUCCESS, true},
	{"out of pages", Service::AllocatePages, EFI_OUT_OF_RESOURCES, {}, {}, {}, {}, EFI_OUT_OF_RESOURCES, false},
	{"probe succeeds", no_service, 0, EFI_SUCCESS, 0, {}, {}, EFI_LOAD_ERROR, false},
	{"probe fails", no_service, 0, EFI_DEVICE_ERROR, {}, {}, {}, EFI_LOAD_ERROR, false},
	{"probe says too small for nothing", no_service, 0, {}, 0, {}, {}, EFI_LOAD_ERROR, false},
	{"load fails", no_service, 0, {}, {}, EFI_DEVICE_ERROR, {}, EFI_LOAD_ERROR, false},
	{"load claims more than asked", no_service, 0, {}, {}, {}, 10001, EFI_LOAD_ERROR, false},
	{"load delivers nothing", no_service, 0, {}, {}, {}, 0, EFI_LOAD_ERROR, false},
};

class InitrdFailure : public Initrd, public ::testing::WithParamInterface<FailureCase> {};

// Nothing is kept on any of these (the fixture checks), no message is
// printed here, and the out-parameters are touched only to say "none".
TEST_P(InitrdFailure, StatusAndNothingKept)
{
	const FailureCase &c = GetParam();
	auto &p = provide(10000);
	p.probe_status = c.probe_status;
	p.probe_size = c.probe_size;
	p.load_status = c.load_status;
	p.delivered_size = c.delivered_size;
	if (c.failing_service != no_service)
		fw.fail(c.failing_service, 1, c.service_status);

	EXPECT_EQ(load(), c.expected);
	EXPECT_EQ(address, c.none ? 0u : untouched);
	EXPECT_EQ(size, c.none ? 0u : untouched);
	EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, InitrdFailure, ::testing::ValuesIn(failure_cases),
			 [](const auto &info) { return case_name(info.param.what); });

} // namespace

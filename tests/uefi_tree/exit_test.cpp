// Leaving boot services: the exit callback, the one retry on a stale map
// key, PCI DMA shutdown on the first attempt only, the runtime map's room,
// what a failure gives back, and the virtual address map afterwards.
#include "tree_test.h"

using fake::Region;
using fake::Service;

namespace {

constexpr uint32_t descriptor_size = 40;

/* stub_leave_boot_services with a callback of the test's own. */

struct CallbackLog {
	std::vector<uint32_t> map_sizes; // the map each run saw
	std::vector<size_t> calls_before; // firmware calls made before each run
	std::vector<EFI_STATUS> results; // what each run returns; then success
};
CallbackLog callback_log;

EFI_STATUS test_callback(const memory_map_request *request, exit_callback_context *)
{
	const size_t run = callback_log.map_sizes.size();
	callback_log.map_sizes.push_back(*request->memory_map_size);
	callback_log.calls_before.push_back(fake::FakeFirmware::active().calls().size());
	return run < callback_log.results.size() ? callback_log.results[run] : EFI_SUCCESS;
}

class LeaveBootServices : public TreeTest {
protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		callback_log = {};
	}

	EFI_STATUS leave()
	{
		return stub_leave_boot_services(fw.new_handle(), &request, &context, test_callback);
	}

	// Boot services other than GetMemoryMap and ExitBootServices called
	// after the first ExitBootServices.
	std::vector<std::string> calls_after_first_exit() const
	{
		std::vector<std::string> names;
		bool exiting = false;
		for (const fake::Call &call : fw.calls()) {
			if (exiting && fake::is_boot_service(call.service) && call.service != Service::GetMemoryMap &&
			    call.service != Service::ExitBootServices)
				names.push_back(fake::service_name(call.service));
			exiting |= call.service == Service::ExitBootServices;
		}
		return names;
	}

	EFI_MEMORY_DESCRIPTOR *map = nullptr;
	uint32_t map_size, size, version, key, pool_size;
	memory_map_request request = {&map, &map_size, &size, &version, &key, &pool_size};
	exit_callback_context context = {};
};

TEST_F(LeaveBootServices, FailingCallbackGivesBackTheMapAndNeverExits)
{
	callback_log.results = {EFI_LOAD_ERROR};
	EXPECT_EQ(leave(), EFI_LOAD_ERROR);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
	EXPECT_EQ(fw.count(Service::FreePool), 1u); // the fixture checks it was the map
	EXPECT_EQ(stub_exit_boot_services_called, 0);
}

TEST_F(LeaveBootServices, FetchFailingReturnsItsStatusWithoutCallback)
{
	fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(leave(), EFI_OUT_OF_RESOURCES);
	EXPECT_TRUE(callback_log.map_sizes.empty());
	EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
}

TEST_F(LeaveBootServices, ErrorOtherThanInvalidParameterEndsAtOnce)
{
	fw.fail(Service::ExitBootServices, 1, EFI_DEVICE_ERROR);
	EXPECT_EQ(leave(), EFI_DEVICE_ERROR);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 1u);
	EXPECT_EQ(callback_log.map_sizes.size(), 1u);
	EXPECT_EQ(stub_exit_boot_services_called, 1);
	EXPECT_TRUE(calls_after_first_exit().empty());
	EXPECT_TRUE(fw.take_pool(stub_address(map)));
}

// The shutdown's disconnects may change the map, but only after the callback
// has written it into the tree; the retry covers the stale key they leave.
TEST_F(LeaveBootServices, PciShutdownRunsAfterTheCallbackAndBeforeTheFirstExit)
{
	stub_opt_stop_pci_dma = 1;
	ASSERT_EQ(leave(), EFI_SUCCESS);

	const std::vector<fake::Call> &calls = fw.calls();
	auto first = [&](Service service) {
		return std::find_if(calls.begin(), calls.end(),
				    [&](const fake::Call &call) { return call.service == service; }) -
		       calls.begin();
	};
	ASSERT_EQ(callback_log.calls_before.size(), 1u);
	const auto pci_probe = first(Service::LocateHandle);
	ASSERT_LT(pci_probe, static_cast<std::ptrdiff_t>(calls.size()));
	EXPECT_GE(pci_probe, static_cast<std::ptrdiff_t>(callback_log.calls_before[0]));
	EXPECT_LT(pci_probe, first(Service::ExitBootServices));
	EXPECT_TRUE(fw.take_pool(stub_address(map)));
}

struct RetryCase {
	const char *name;
	EFI_STATUS refetch;	    // injected into the GetMemoryMap of the retry, 0: none
	EFI_STATUS second_callback; // what the callback's second run returns
	EFI_STATUS second_exit;	    // injected into the second ExitBootServices, 0: none
	EFI_STATUS result;
	unsigned exits;
};

class LeaveBootServicesRetry : public LeaveBootServices, public testing::WithParamInterface<RetryCase> {};

// A stale key: the map is fetched again into the same buffer, the callback
// runs on it, and the second ExitBootServices decides. Nothing is allocated
// or freed from the first ExitBootServices on, whatever fails.
TEST_P(LeaveBootServicesRetry, RefetchesIntoTheSameBufferOnce)
{
	const RetryCase &c = GetParam();
	fw.fail(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
	if (c.second_exit)
		fw.fail(Service::ExitBootServices, 2, c.second_exit);
	if (c.refetch)
		fw.fail(Service::GetMemoryMap, 2, c.refetch);
	callback_log.results = {EFI_SUCCESS, c.second_callback};
	// The firmware's map grows by a descriptor between the two attempts.
	fw.on_call(Service::ExitBootServices, [&](unsigned nth) {
		if (nth != 1)
			return;
		EFI_PHYSICAL_ADDRESS page = 0x30000000;
		fw.allocate_pages(AllocateAddress, EfiBootServicesData, 1, &page);
	});

	EXPECT_EQ(leave(), c.result);
	EXPECT_EQ(fw.count(Service::ExitBootServices), c.exits);
	EXPECT_EQ(fw.count(Service::AllocatePool), 1u);
	EXPECT_TRUE(calls_after_first_exit().empty());
	auto fetches = fw.calls_of(Service::GetMemoryMap);
	ASSERT_EQ(fetches.size(), 2u);
	EXPECT_EQ(fetches[1].args[0], pool_size) << "the whole buffer is offered";
	EXPECT_EQ(fetches[1].args[1], fetches[0].args[1]) << "the same buffer";
	if (!c.refetch) {
		ASSERT_EQ(callback_log.map_sizes.size(), 2u);
		EXPECT_EQ(callback_log.map_sizes[1], callback_log.map_sizes[0] + 2 * descriptor_size);
	} else {
		EXPECT_EQ(callback_log.map_sizes.size(), 1u);
	}
	EXPECT_EQ(fw.boot_services_exited(), c.result == EFI_SUCCESS);
	EXPECT_TRUE(fw.take_pool(stub_address(map)));
	EXPECT_TRUE(fw.take_pages(0x30000000, 1));
}

INSTANTIATE_TEST_SUITE_P(
	Outcomes, LeaveBootServicesRetry,
	testing::Values(RetryCase{"second_exit_succeeds", 0, EFI_SUCCESS, 0, EFI_SUCCESS, 2},
			RetryCase{"second_exit_fails", 0, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, 2},
			RetryCase{"refetch_fails", EFI_DEVICE_ERROR, EFI_SUCCESS, 0, EFI_DEVICE_ERROR, 1},
			RetryCase{"second_callback_fails", 0, EFI_LOAD_ERROR, 0, EFI_LOAD_ERROR, 1}),
	[](const testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

/* The exit callback on a tree of the test's own. */

struct PlaceholderCase {
	const char *name;
	bool chosen;		   // the tree has /chosen
	const char *short_property; // a placeholder one byte short, or nullptr
	EFI_STATUS result;
};

void PrintTo(const PlaceholderCase &c, std::ostream *os) { *os << c.name; }

class FinalMapCallback : public TreeTest, public testing::WithParamInterface<PlaceholderCase> {};

// The four values go into placeholders whose room was fixed at the build;
// a tree that has none to take them fails the exit with EFI_LOAD_ERROR, not
// with libfdt's code, and the kernel never sees a tree still holding them.
TEST_P(FinalMapCallback, FillsThePlaceholdersOrFailsWithLoadError)
{
	const PlaceholderCase &c = GetParam();
	Tree tree;
	if (c.chosen) {
		const std::pair<const char *, size_t> placeholders[] = {{"kelvo,uefi-mmap-start", 8},
									 {"kelvo,uefi-mmap-size", 4},
									 {"kelvo,uefi-mmap-desc-size", 4},
									 {"kelvo,uefi-mmap-desc-ver", 4}};
		for (auto [name, size] : placeholders) {
			const bool short_one = c.short_property && std::strcmp(name, c.short_property) == 0;
			tree.set_bytes("/chosen", name, std::vector<uint8_t>(size - short_one, 0xFF));
		}
	}
	auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(fw.firmware_alloc(descriptor_size));
	*map = {EfiConventionalMemory, 0, 0x20000000, 0, 0x10, 0};
	uint32_t map_size = descriptor_size, size = descriptor_size, version = 1, key = 0, pool_size = 0;
	EFI_MEMORY_DESCRIPTOR *map_pointer = map;
	const memory_map_request request = {&map_pointer, &map_size, &size, &version, &key, &pool_size};
	EFI_MEMORY_DESCRIPTOR runtime[1];
	uint32_t count = 0;
	exit_callback_context context = {runtime, &count, tree.data(), sizeof(runtime)};

	EXPECT_EQ(stub_on_final_memory_map(&request, &context), c.result);
	if (c.result == EFI_SUCCESS) {
		EXPECT_EQ(property(tree.data(), "/chosen", "kelvo,uefi-mmap-start").bytes, be64(stub_address(map)));
		EXPECT_EQ(property(tree.data(), "/chosen", "kelvo,uefi-mmap-size").bytes, be32(descriptor_size));
		EXPECT_EQ(property(tree.data(), "/chosen", "kelvo,uefi-mmap-desc-size").bytes, be32(descriptor_size));
		EXPECT_EQ(property(tree.data(), "/chosen", "kelvo,uefi-mmap-desc-ver").bytes, be32(1));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Trees, FinalMapCallback,
	testing::Values(PlaceholderCase{"placeholders_in_place", true, nullptr, EFI_SUCCESS},
			PlaceholderCase{"no_chosen", false, nullptr, EFI_LOAD_ERROR},
			PlaceholderCase{"start_short", true, "kelvo,uefi-mmap-start", EFI_LOAD_ERROR},
			PlaceholderCase{"size_short", true, "kelvo,uefi-mmap-size", EFI_LOAD_ERROR},
			PlaceholderCase{"desc_size_short", true, "kelvo,uefi-mmap-desc-size", EFI_LOAD_ERROR},
			PlaceholderCase{"desc_ver_short", true, "kelvo,uefi-mmap-desc-ver", EFI_LOAD_ERROR}),
	[](const testing::TestParamInfo<PlaceholderCase> &info) { return std::string(info.param.name); });

/* The exit as stub_build_tree_and_exit drives it. */

// A PCI I/O instance that every query fails: enough to see whether the DMA
// shutdown ran, without touching anything.
EFI_STATUS EFIAPI no_location(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *)
{
	return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI no_config(EFI_PCI_IO_PROTOCOL *, UINT32, UINT32, UINTN, VOID *)
{
	return EFI_DEVICE_ERROR;
}

class ExitFromTreeBuild : public TreeTest {
protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		fw.set_memory_map({Region{EfiRuntimeServicesCode, 0x18000000, 0x10, EFI_MEMORY_RUNTIME},
				   Region{EfiConventionalMemory, 0x20000000, 0x40000, 0, 0x77},
				   Region{EfiRuntimeServicesData, 0x18200000, 0x200, EFI_MEMORY_RUNTIME},
				   Region{EfiBootServicesData, 0x18400000, 0x10, 0, 0x88}});
		pci.GetLocation = no_location;
		pci.Pci.Read = no_config;
		pci.Pci.Write = no_config;
		fw.install_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, &pci);
	}

	EFI_STATUS build()
	{
		return stub_build_tree_and_exit(fw.new_handle(), &new_tree, 0, 0, "root=/dev/vda", nullptr, 0);
	}

	const void *tree() const { return stub_pointer(new_tree); }

	uint32_t be32_at(const char *name) const
	{
		auto bytes = property(tree(), "/chosen", name).bytes;
		EXPECT_EQ(bytes.size(), 4u) << name;
		return bytes.size() == 4 ? bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3] : 0;
	}

	// The final memory map as the tree names it.
	std::vector<EFI_MEMORY_DESCRIPTOR> final_map() const
	{
		auto start = property(tree(), "/chosen", "kelvo,uefi-mmap-start").bytes;
		EXPECT_EQ(start.size(), 8u);
		uint64_t address = 0;
		for (uint8_t b : start)
			address = address << 8 | b;
		const uint32_t size = be32_at("kelvo,uefi-mmap-size"), step = be32_at("kelvo,uefi-mmap-desc-size");
		std::vector<EFI_MEMORY_DESCRIPTOR> out;
		for (uint32_t offset = 0; step && offset + step <= size; offset += step)
			out.push_back(*reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(address + offset));
		return out;
	}

	unsigned runtime_rows() const
	{
		unsigned n = 0;
		for (const Region &r : fw.memory_map())
			n += (r.attribute & EFI_MEMORY_RUNTIME) != 0;
		return n;
	}

	EFI_PCI_IO_PROTOCOL pci = {};
	uint32_t new_tree = 0;
};

TEST_F(ExitFromTreeBuild, StaleKeyRetriesOnceWithPciShutdownOnlyOnTheFirstAttempt)
{
	stub_opt_stop_pci_dma = 1;
	// A firmware timer event allocating between the fetch and the exit.
	fw.on_call(Service::ExitBootServices, [&](unsigned nth) {
		if (nth != 1)
			return;
		EFI_PHYSICAL_ADDRESS page = 0x30000000;
		fw.allocate_pages(AllocateAddress, EfiBootServicesData, 1, &page);
	});

	ASSERT_EQ(build(), EFI_SUCCESS);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 2u);
	EXPECT_EQ(fw.count(Service::LocateHandle), 2u) << "one run of the PCI shutdown: size probe and fetch";
	EXPECT_EQ(console().find("ERROR"), std::string::npos) << console();
	// The tree describes the map that the second ExitBootServices took.
	EXPECT_EQ(be32_at("kelvo,uefi-mmap-size"), fw.memory_map().size() * descriptor_size);
	auto map = final_map();
	ASSERT_EQ(map.size(), fw.memory_map().size());
	EXPECT_EQ(map[2].PhysicalStart, 0x30000000u);
	EXPECT_EQ(fw.virtual_map_bytes().size(), runtime_rows() * descriptor_size);
	EXPECT_TRUE(fw.take_pages(0x30000000, 1));
	take_kernel_memory(new_tree);
}

TEST_F(ExitFromTreeBuild, PciShutdownNotAskedForIsNotRun)
{
	ASSERT_EQ(build(), EFI_SUCCESS);
	EXPECT_EQ(fw.count(Service::LocateHandle), 0u);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 1u);
	take_kernel_memory(new_tree);
}

// More runtime regions in the final map than the first map's buffer can
// take as runtime map: the exit is refused before anything is overrun.
TEST_F(ExitFromTreeBuild, RuntimeMapThatWouldOverrunItsBufferFailsTheExit)
{
	std::vector<Region> grown = fw.memory_map();
	for (unsigned i = 0; i < 40; i++)
		grown.push_back(Region{EfiRuntimeServicesData, 0x80000000ull + i * 0x10000, 1, EFI_MEMORY_RUNTIME});
	// The firmware's map changes while the tree is allocated.
	fw.on_call(Service::AllocatePages, [&](unsigned nth) {
		if (nth == 1)
			fw.set_memory_map(grown);
	});

	EXPECT_EQ(build(), EFI_LOAD_ERROR);
	EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
	EXPECT_NE(console().find("EFI stub: ERROR: Exit boot services failed.\n"), std::string::npos);
	// The 2 MiB, the final map and the runtime buffer are back: the
	// fixture's leak check.
	EXPECT_EQ(fw.count(Service::FreePages), 1u);
}

TEST_F(ExitFromTreeBuild, FailureAfterExitBootServicesGivesNothingBack)
{
	fw.fail(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
	fw.fail(Service::ExitBootServices, 2, EFI_INVALID_PARAMETER);

	EXPECT_EQ(build(), EFI_LOAD_ERROR);
	EXPECT_NE(console().find("EFI stub: ERROR: Exit boot services failed.\n"), std::string::npos);
	EXPECT_EQ(stub_exit_boot_services_called, 1);
	EXPECT_EQ(fw.count(Service::FreePages), 0u);
	EXPECT_EQ(fw.count(Service::FreePool), 0u);
	EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), 0u);
	take_kernel_memory(new_tree);
}

enum class VirtualMap { chosen, novamap, flat, refused };

struct VirtualMapCase {
	const char *name;
	VirtualMap kind;
	uint32_t descriptor_size = 40; // the firmware's stride and version
	uint32_t descriptor_version = 1;
};

void PrintTo(const VirtualMapCase &c, std::ostream *os) { *os << c.name; }

class ExitVirtualMap : public ExitFromTreeBuild, public testing::WithParamInterface<VirtualMapCase> {};

// What the kernel finds for each runtime region after the exit; other
// descriptors keep what the firmware gave. The exit succeeds in every case.
TEST_P(ExitVirtualMap, RuntimeRegionsInTheFinalMap)
{
	const VirtualMap kind = GetParam().kind;
	const uint32_t stride = GetParam().descriptor_size;
	fw.set_memory_map(fw.memory_map(), stride, GetParam().descriptor_version);
	stub_opt_novamap = kind == VirtualMap::novamap;
	flat_runtime_mapping = kind == VirtualMap::flat;
	if (kind == VirtualMap::refused)
		fw.set_virtual_map_status(EFI_UNSUPPORTED);

	ASSERT_EQ(build(), EFI_SUCCESS);
	EXPECT_TRUE(fw.boot_services_exited());
	EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), kind == VirtualMap::novamap ? 0u : 1u);
	EXPECT_EQ(be32_at("kelvo,uefi-mmap-desc-size"), stride);
	EXPECT_EQ(be32_at("kelvo,uefi-mmap-desc-ver"), GetParam().descriptor_version);
	for (const fake::Call &call : fw.calls_of(Service::SetVirtualAddressMap)) {
		EXPECT_EQ(call.args[1], stride);
		EXPECT_EQ(call.args[2], GetParam().descriptor_version);
	}

	auto map = final_map();
	const auto &rows = fw.memory_map();
	ASSERT_EQ(map.size(), rows.size());
	std::vector<uint64_t> handed; // virtual starts that SetVirtualAddressMap got
	const auto &bytes = fw.virtual_map_bytes();
	for (size_t offset = 0; offset + stride <= bytes.size(); offset += stride)
		handed.push_back(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes.data() + offset)->VirtualStart);
	size_t runtime = 0;
	for (size_t i = 0; i < map.size(); i++) {
		SCOPED_TRACE(testing::Message() << "descriptor " << i);
		if (!(rows[i].attribute & EFI_MEMORY_RUNTIME)) {
			EXPECT_EQ(map[i].VirtualStart, rows[i].virtual_start);
			continue;
		}
		switch (kind) {
		case VirtualMap::chosen:
			ASSERT_LT(runtime, handed.size());
			EXPECT_GE(map[i].VirtualStart, 0x20000000u);
			EXPECT_EQ(map[i].VirtualStart, handed[runtime]);
			break;
		case VirtualMap::flat:
			ASSERT_LT(runtime, handed.size());
			EXPECT_EQ(map[i].VirtualStart, map[i].PhysicalStart);
			EXPECT_EQ(handed[runtime], map[i].PhysicalStart);
			break;
		case VirtualMap::novamap:
			EXPECT_EQ(map[i].VirtualStart, map[i].PhysicalStart);
			break;
		case VirtualMap::refused:
			EXPECT_EQ(map[i].VirtualStart, 0u);
			break;
		}
		runtime++;
	}
	EXPECT_EQ(runtime, 2u);
	EXPECT_EQ(handed.size(), kind == VirtualMap::novamap ? 0u : runtime);
	EXPECT_EQ(bytes.size(), handed.size() * stride);
	take_kernel_memory(new_tree);
}

INSTANTIATE_TEST_SUITE_P(Switches, ExitVirtualMap,
			 testing::Values(VirtualMapCase{"chosen", VirtualMap::chosen},
					 VirtualMapCase{"novamap", VirtualMap::novamap},
					 VirtualMapCase{"flat", VirtualMap::flat},
					 VirtualMapCase{"refused", VirtualMap::refused},
					 VirtualMapCase{"chosen_48_byte_version_2", VirtualMap::chosen, 48, 2}),
			 [](const testing::TestParamInfo<VirtualMapCase> &info) { return std::string(info.param.name); });

} // namespace

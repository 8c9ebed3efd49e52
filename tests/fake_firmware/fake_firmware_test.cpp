// The fake firmware holds to the UEFI rules that the stub's tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "firmware_test.h"

using fake::FakeFirmware;
using fake::Region;
using fake::Service;

namespace {

TEST(FakeFirmware, SystemTableReachesEveryTable)
{
	FakeFirmware fw;
	EFI_SYSTEM_TABLE *st = fw.system_table();
	EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
	// The tests reach the services both through the system table and through these accessors, so
	// the two routes have to lead to the same tables.
	EXPECT_EQ(st->BootServices, fw.boot_services());
	EXPECT_EQ(st->RuntimeServices, fw.runtime_services());
	EXPECT_NE(st->ConOut, nullptr);
	EXPECT_NE(st->ConIn, nullptr);
	// The firmware's own records lie where a 32-bit address reaches them.
	EXPECT_LT(reinterpret_cast<uintptr_t>(st), 0x100000000ull);
}

TEST(FakeFirmware, PagesComeFromTheMapAndGoBack)
{
	FakeFirmware fw;
	// The first row spans 0x100 pages, 0x30000000 up to 0x30100000, so the runtime row begins
	// exactly where free memory ends.
	fw.set_memory_map({{EfiConventionalMemory, 0x30000000, 0x100},
			   {EfiRuntimeServicesData, 0x30100000, 4, EFI_MEMORY_RUNTIME}});
	EFI_BOOT_SERVICES *bs = fw.boot_services();

	EFI_PHYSICAL_ADDRESS at = 0x30010000;
	ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
	// The address lies 0x10 pages into the free row, which is split around the allocation: 0x10 +
	// 2 + 0xEE = 0x100 pages. Region's equality also compares attribute and virtual_start, so the
	// untouched runtime row must keep its attribute.
	std::vector<Region> expected = {{EfiConventionalMemory, 0x30000000, 0x10},
					{EfiLoaderData, 0x30010000, 2},
					{EfiConventionalMemory, 0x30012000, 0xEE},
					{EfiRuntimeServicesData, 0x30100000, 4, EFI_MEMORY_RUNTIME}};
	EXPECT_EQ(fw.memory_map(), expected);
	std::memset(reinterpret_cast<void *>(at), 0x5A, 2 * EFI_PAGE_SIZE); // real memory

	// Taken already, or not free memory at all.
	EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
	EFI_PHYSICAL_ADDRESS runtime = 0x30100000;
	EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &runtime), EFI_NOT_FOUND);

	// Part of an allocation can be given back, the rest stays outstanding.
	EXPECT_EQ(bs->FreePages(0x30011000, 1), EFI_SUCCESS);
	ASSERT_EQ(fw.outstanding_pages().size(), 1u);
	EXPECT_EQ(fw.outstanding_pages()[0].start, 0x30010000u);
	EXPECT_EQ(bs->FreePages(0x30010000, 1), EFI_SUCCESS);
	// With the last page back, the pieces have to join into one row of 0x100 pages again; a map
	// left in fragments would fail here even if every page were free.
	EXPECT_EQ(fw.memory_map()[0], (Region{EfiConventionalMemory, 0x30000000, 0x100}));
	EXPECT_EQ(fw.leak_report(), "");

	// Freeing what was never allocated is misuse.
	EXPECT_EQ(bs->FreePages(0x30000000, 1), EFI_NOT_FOUND);
	EXPECT_EQ(fw.misuse().size(), 1u);
}

TEST(FakeFirmware, MaxAddressTakesTheHighestPlaceBelowTheLimit)
{
	FakeFirmware fw;
	fw.set_memory_map({{EfiConventionalMemory, 0x20000000, 0x1000}, {EfiConventionalMemory, 0x40000000, 0x1000}});
	// The limit is the last byte that the allocation may touch. A page at 0x40000000 ends at
	// 0x40000FFF, one byte too far, so the choice falls to the last page of the first region:
	// 0x20000000 + 0xFFF * 0x1000 = 0x20FFF000.
	EFI_PHYSICAL_ADDRESS at = 0x40000FFE;
	ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
	EXPECT_EQ(at, 0x20FFF000u) << "the second region has no whole page at or below the limit";
	// Two pages from 0x40000000 end at exactly 0x40001FFF, which shows that the limit itself is
	// included.
	at = 0x40001FFF;
	ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
	EXPECT_EQ(at, 0x40000000u);
	EXPECT_EQ(fw.outstanding_pages().size(), 2u);
}

TEST(FakeFirmware, MemoryMapTellsItsSizeAndFillsWholeDescriptors)
{
	FakeFirmware fw;
	fw.set_memory_map({{EfiConventionalMemory, 0x30000000, 16}, {EfiLoaderCode, 0x30010000, 1}}, 48, 3);
	// Two descriptors of 48 bytes need 96, so 95 is the largest size that must still be refused.
	// The refused call writes the needed size back, and the second call below passes it on
	// unchanged.
	UINTN size = 95, key = 0, descriptor_size = 0;
	UINT32 version = 0;
	EXPECT_EQ(fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
		  EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 96u);
	EXPECT_EQ(descriptor_size, 48u);

	// The buffer is read through a descriptor pointer, whose 64-bit fields need this alignment.
	alignas(8) uint8_t buffer[96];
	ASSERT_EQ(fw.boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key,
						   &descriptor_size, &version),
		  EFI_SUCCESS);
	EXPECT_EQ(version, 3u);
	EXPECT_EQ(key, fw.map_key());
	// Rows are stepped by the reported 48 bytes, not by the size of the structure; indexing an
	// EFI_MEMORY_DESCRIPTOR array would land inside the first row's tail.
	auto *second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer + 48);
	EXPECT_EQ(second->Type, EfiLoaderCode);
	EXPECT_EQ(second->PhysicalStart, 0x30010000u);
	// The known fields fill bytes 0 to 39 of a row, so the tails are bytes 40 to 47 and 88 to 95.
	// The checks take the first byte of one and the last byte of the other.
	EXPECT_EQ(buffer[40], FakeFirmware::descriptor_tail_fill);
	EXPECT_EQ(buffer[95], FakeFirmware::descriptor_tail_fill);
}

TEST(FakeFirmware, InjectedFailureReplacesExactlyTheNthCall)
{
	FakeFirmware fw;
	fw.fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
	// The buffers start out null so that a pointer written by the failed call would show.
	void *buffers[3] = {};
	EFI_STATUS status[3];
	for (int i = 0; i < 3; i++)
		status[i] = fw.boot_services()->AllocatePool(EfiLoaderData, 64, &buffers[i]);
	EXPECT_EQ(status[0], EFI_SUCCESS);
	EXPECT_EQ(status[1], EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(buffers[1], nullptr) << "a failed call does nothing";
	EXPECT_EQ(status[2], EFI_SUCCESS);
	// The failed call is recorded too, with its arguments and the injected status; args[1] is the
	// requested size.
	auto calls = fw.calls_of(Service::AllocatePool);
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[1].status, EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(calls[1].args[1], 64u);
	EXPECT_EQ(fw.outstanding_pool().size(), 2u);

	// The refused frees do nothing, so both buffers remain outstanding afterwards.
	fw.fail_from(Service::FreePool, 1, EFI_DEVICE_ERROR);
	EXPECT_EQ(fw.boot_services()->FreePool(buffers[0]), EFI_DEVICE_ERROR);
	EXPECT_EQ(fw.boot_services()->FreePool(buffers[2]), EFI_DEVICE_ERROR);
	EXPECT_EQ(fw.outstanding_pool().size(), 2u);
}

TEST(FakeFirmware, ClearingCallsRestartsTheCountButKeepsPendingFailures)
{
	FakeFirmware fw;
	EFI_BOOT_SERVICES *bs = fw.boot_services();
	// Both rules count from the same moment, so the order in which they are asked for does not
	// matter: calls 1 and 3 fail and call 2 succeeds.
	fw.fail(Service::Stall, 3, EFI_DEVICE_ERROR);
	fw.fail(Service::Stall, 1, EFI_TIMEOUT);
	EXPECT_EQ(bs->Stall(1), EFI_TIMEOUT);
	EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
	fw.clear_calls();
	EXPECT_EQ(fw.count(Service::Stall), 0u);
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR) << "still the third call overall";
	EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
	EXPECT_EQ(fw.count(Service::Stall), 2u);
}

TEST(FakeFirmware, HookRunsBeforeTheCall)
{
	FakeFirmware fw;
	fw.set_memory_map({{EfiConventionalMemory, 0x30000000, 16}});
	// The hook changes the map ahead of the second call's own work, so that call already reports
	// two rows: 2 * 40 = 80 bytes against 40 before.
	fw.on_call(Service::GetMemoryMap, [&](unsigned nth) {
		if (nth == 2)
			fw.set_memory_map({{EfiConventionalMemory, 0x30000000, 16}, {EfiLoaderCode, 0x40000000, 1}});
	});
	UINTN size = 0, key, descriptor_size;
	UINT32 version;
	fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
	EXPECT_EQ(size, 40u);
	size = 0;
	fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
	EXPECT_EQ(size, 80u);
}

TEST(FakeFirmware, PoolBuffersAreLowAndFreedOnlyOnce)
{
	FakeFirmware fw;
	void *buffer = nullptr;
	ASSERT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
	EXPECT_GE(reinterpret_cast<uintptr_t>(buffer), fake::pool_base);
	EXPECT_LT(reinterpret_cast<uintptr_t>(buffer), fake::pool_end);
	std::memset(buffer, 0, 100);
	EXPECT_NE(fw.leak_report(), "");
	EXPECT_EQ(fw.boot_services()->FreePool(buffer), EFI_SUCCESS);
	EXPECT_EQ(fw.leak_report(), "");
	EXPECT_EQ(fw.boot_services()->FreePool(buffer), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw.misuse().size(), 1u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
TEST(FakeFirmwareDeathTest, WritingPastAPoolBufferIsCaught)
{
	// The firmware is created inside the statement because a death test runs it in a child
	// process. Index 13 is the first byte past a 13-byte buffer, so the bound must be exact and
	// not rounded up to an aligned size; volatile keeps the compiler from dropping the store.
	EXPECT_DEATH(
		{
			FakeFirmware fw;
			void *buffer = nullptr;
			fw.boot_services()->AllocatePool(EfiLoaderData, 13, &buffer);
			static_cast<volatile uint8_t *>(buffer)[13] = 0;
		},
		"AddressSanitizer");
}
#endif
#endif

TEST(FakeFirmware, ConsoleKeepsEveryChunk)
{
	FakeFirmware fw;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.system_table()->ConOut;
	// U+00E9 is one UTF-16 unit but two bytes in UTF-8, C3 A9, so the last check covers conversion
	// as well as the joining of chunks.
	char16_t first[] = u"EFI stub: \u00e9";
	char16_t second[] = u"\r\n";
	out->OutputString(out, first);
	out->OutputString(out, second);
	ASSERT_EQ(fw.console_chunks().size(), 2u);
	EXPECT_EQ(fw.console_chunks()[1], u"\r\n");
	EXPECT_EQ(fw.console_utf8(), "EFI stub: \xc3\xa9\r\n");
}

TEST(FakeFirmware, ConfigurationTablesInstallReplaceAndRemove)
{
	FakeFirmware fw;
	static int a, b;
	EFI_BOOT_SERVICES *bs = fw.boot_services();
	EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), &a), EFI_SUCCESS);
	// The same GUID again replaces the pointer in place, so the count stays at 1; a null table
	// then removes the entry, and removing it twice is an error.
	EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), &b), EFI_SUCCESS);
	EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 1u);
	EXPECT_EQ(fw.system_table()->ConfigurationTable[0].VendorTable, &b);
	EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 0u);
	EXPECT_EQ(bs->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), nullptr), EFI_NOT_FOUND);
}

TEST(FakeFirmware, BootServicesAfterExitAreMisuse)
{
	FakeFirmware fw;
	UINTN size = 0, key = 0, descriptor_size;
	UINT32 version;
	fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
	// A wrong key is refused without ending the boot services and without counting as misuse, so a
	// caller may fetch the map again and retry.
	EXPECT_EQ(fw.boot_services()->ExitBootServices(nullptr, fw.map_key() + 1), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw.boot_services()->ExitBootServices(nullptr, fw.map_key()), EFI_SUCCESS);
	EXPECT_TRUE(fw.misuse().empty());
	fw.boot_services()->Stall(1);
	EXPECT_EQ(fw.misuse().size(), 1u);
	CHAR16 text[] = u"late";
	fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, text);
	EXPECT_EQ(fw.misuse().size(), 2u) << "the console goes with the boot services";
}

/* SetVirtualAddressMap moves the system table's pointers. */

// The CRC of a table whose header holds it, taken with that field zero.
template <typename T> bool crc_holds(const T *table)
{
	// The field is cleared in a copy so that the table under test stays unchanged. The whole
	// structure is summed, header included.
	T copy;
	std::memcpy(&copy, table, sizeof(copy));
	copy.Hdr.CRC32 = 0;
	return table->Hdr.CRC32 == fake::crc32(reinterpret_cast<const uint8_t *>(&copy), sizeof(copy));
}

struct VirtualMapCase {
	const char *name;
	bool covers_tables; // one runtime descriptor over the firmware's own data
	EFI_STATUS status;
	bool converted;
};

const VirtualMapCase virtual_map_cases[] = {
	{"tables covered", true, EFI_SUCCESS, true},
	{"tables not covered", false, EFI_SUCCESS, false},
	{"map refused", true, EFI_UNSUPPORTED, false},
};

class VirtualMap : public testing::TestWithParam<VirtualMapCase> {};

TEST_P(VirtualMap, ConvertsTheSystemTablesPointersItCovers)
{
	const VirtualMapCase &c = GetParam();
	FakeFirmware fw;
	static int table;
	ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(efi_guid_arg(reservation_list_guid), &table),
		  EFI_SUCCESS);
	EFI_SYSTEM_TABLE *st = fw.system_table();
	// Both addresses are taken before the call, because a successful one overwrites the fields
	// they come from.
	const uint64_t runtime = reinterpret_cast<uintptr_t>(st->RuntimeServices);
	const uint64_t config = reinterpret_cast<uintptr_t>(st->ConfigurationTable);
	const uint64_t virtual_base = 0x20000000;
	EFI_MEMORY_DESCRIPTOR map = {EfiRuntimeServicesData, 0, 0, 0, 0, EFI_MEMORY_RUNTIME};
	// The length is 0x4000000 / 0x1000 = 0x4000 pages in either case. From pool_base that reaches
	// 0x14000000, just short of the firmware's data, so the uncovered case misses the tables by
	// ending where they begin.
	map.PhysicalStart = c.covers_tables ? fake::firmware_data_base : fake::pool_base;
	map.VirtualStart = virtual_base;
	map.NumberOfPages = (fake::firmware_data_end - fake::firmware_data_base) / EFI_PAGE_SIZE;
	// In the covered cases this is 0x20000000 - 0x14000000 = 0xC000000, so a table at 0x14001000
	// would be expected at 0x20001000.
	const uint64_t moved = virtual_base - map.PhysicalStart;
	fw.set_virtual_map_status(c.status);
	ASSERT_EQ(fw.boot_services()->ExitBootServices(nullptr, fw.map_key()), EFI_SUCCESS);

	EXPECT_EQ(fw.runtime_services()->SetVirtualAddressMap(sizeof(map), sizeof(map), 1, &map), c.status);

	// Only the pointer values are compared: nothing is mapped for the test at the virtual
	// addresses, so the converted pointers must not be followed. The table itself is still read at
	// its old address.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(st->RuntimeServices), c.converted ? runtime + moved : runtime);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(st->ConfigurationTable), c.converted ? config + moved : config);
	EXPECT_EQ(st->BootServices, fw.boot_services()) << "boot services are gone, not moved";
	// The checksum covers the pointer fields, so it has to be renewed when they are converted and
	// must still hold when they are not.
	EXPECT_TRUE(crc_holds(st));
	EXPECT_TRUE(crc_holds(fw.runtime_services()));
	EXPECT_TRUE(fw.misuse().empty());
}

// GoogleTest does not allow spaces in generated test names, so the readable case names pass
// through case_name first.
INSTANTIATE_TEST_SUITE_P(Maps, VirtualMap, testing::ValuesIn(virtual_map_cases),
			 [](const auto &info) { return case_name(info.param.name); });

} // namespace

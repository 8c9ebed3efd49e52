// Configuration-table lookup through the system-table pointer.
#include "firmware_test.h"

namespace {

// These tests compare the pointer that stub_find_config_table returns with the tables the fake
// firmware holds at that moment: none, several under two GUIDs, or one added between two lookups.
class ConfigTable : public FirmwareTest {};

constexpr EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from guid_a in the sixteenth byte alone, 9 for 8, so a comparison that stopped early
// would return &first.
constexpr EFI_GUID guid_a_last_byte = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID guid_b = {0x44444444, 0x5555, 0x6666, {9, 9, 9, 9, 9, 9, 9, 9}};

TEST_F(ConfigTable, EmptyTableFindsNothing)
{
	ASSERT_EQ(stub_system_table->NumberOfTableEntries, 0u);
	EXPECT_EQ(stub_find_config_table(guid_a), nullptr);
	EXPECT_EQ(stub_find_config_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(ConfigTable, FirstMatchInTableOrderAndAllSixteenBytes)
{
	static int first, second, other;
	fw.add_config_table(guid_b, &other);
	fw.add_config_table(guid_a, &first);
	fw.add_config_table(guid_a, &second);
	EXPECT_EQ(stub_find_config_table(guid_a), &first);
	EXPECT_EQ(stub_find_config_table(guid_b), &other);
	EXPECT_EQ(stub_find_config_table(guid_a_last_byte), nullptr);
}

TEST_F(ConfigTable, SeesTablesTheFirmwareInstalledLater)
{
	static int table;
	// Looking up before the install catches a lookup that keeps an earlier miss or an earlier
	// entry count.
	EXPECT_EQ(stub_find_config_table(guid_b), nullptr);
	ASSERT_EQ(stub_boot_services()->InstallConfigurationTable(efi_guid_arg(guid_b), &table), EFI_SUCCESS);
	EXPECT_EQ(stub_find_config_table(guid_b), &table);
}

} // namespace

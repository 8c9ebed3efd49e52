// The Secure Boot state from the three variables, against the fake
// firmware's variable store.
#include <cstring>
#include <optional>
#include <vector>

#include "files_test.h"

using fake::Service;

namespace {

// Attributes as firmware stores them: boot-service and runtime access,
// non-volatile or not.
constexpr uint32_t volatile_attributes = 0x6;
// Differs from the volatile set in bit 0 alone, the UEFI non-volatile bit, so the two MokSBStateRT
// 1 rows below differ in nothing but that bit.
constexpr uint32_t stored_attributes = 0x7;

// In the cases an empty optional means the variable does not exist, while Variable{{}} exists with
// zero bytes of data. The two end differently: disabled for the first, unknown for the second.
struct Variable {
	std::vector<uint8_t> data;
	uint32_t attributes = stored_attributes;
};

struct StateCase {
	const char *what;
	std::optional<Variable> secure_boot, setup_mode, mok_state;
	// The reads go SecureBoot, SetupMode, MokSBStateRT, so 2 makes the SetupMode read fail.
	unsigned failing_read; // which GetVariable call fails (from 1), 0 none
	secure_boot_state expected;
	// Empty means that nothing at all may be printed.
	const char *message;   // the whole console output
	// Shows where the query stops: 1 after SecureBoot, 2 after SetupMode, 3 when the override was
	// looked at too.
	unsigned reads;	       // GetVariable calls made
};

const char *const enabled = "UEFI Secure Boot is enabled.\n";
const char *const unknown = "ERROR: Could not determine UEFI Secure Boot status.\n";

// A missing SecureBoot means disabled, but one that can't be read means unknown. A SetupMode that
// can't be read does not stop the query, and only the exact value 1 counts as setup mode. The
// override disables only as a single volatile byte 1. Values of two bytes behave like failed
// reads, since the query offers room for one byte.
const StateCase state_cases[] = {
	{"no SecureBoot variable", {}, {}, {}, 0, secure_boot_disabled, "", 1},
	{"SecureBoot 0", Variable{{0}}, Variable{{0}}, {}, 0, secure_boot_disabled, "", 2},
	{"setup mode", Variable{{1}}, Variable{{1}}, {}, 0, secure_boot_disabled, "", 2},
	{"setup mode 2 is not setup mode", Variable{{1}}, Variable{{2}}, {}, 0, secure_boot_enabled, enabled, 3},
	{"on, no override", Variable{{1}}, Variable{{0}}, {}, 0, secure_boot_enabled, enabled, 3},
	{"SecureBoot 2 counts as on", Variable{{2}}, Variable{{0}}, {}, 0, secure_boot_enabled, enabled, 3},
	{"volatile MokSBStateRT 1", Variable{{1}}, Variable{{0}}, Variable{{1}, volatile_attributes}, 0,
	 secure_boot_disabled, "", 3},
	{"stored MokSBStateRT 1", Variable{{1}}, Variable{{0}}, Variable{{1}, stored_attributes}, 0,
	 secure_boot_enabled, enabled, 3},
	{"volatile MokSBStateRT 0", Variable{{1}}, Variable{{0}}, Variable{{0}, volatile_attributes}, 0,
	 secure_boot_enabled, enabled, 3},
	{"volatile MokSBStateRT 2", Variable{{1}}, Variable{{0}}, Variable{{2}, volatile_attributes}, 0,
	 secure_boot_enabled, enabled, 3},
	{"MokSBStateRT of two bytes", Variable{{1}}, Variable{{0}}, Variable{{1, 0}, volatile_attributes}, 0,
	 secure_boot_enabled, enabled, 3},
	{"failing MokSBStateRT read", Variable{{1}}, Variable{{0}}, Variable{{1}, volatile_attributes}, 3,
	 secure_boot_enabled, enabled, 3},
	{"SetupMode read fails", Variable{{1}}, Variable{{1}}, {}, 2, secure_boot_enabled, enabled, 3},
	{"SetupMode of two bytes", Variable{{1}}, Variable{{1, 0}}, {}, 0, secure_boot_enabled, enabled, 3},
	{"SecureBoot read fails", Variable{{1}}, Variable{{1}}, {}, 1, secure_boot_unknown, unknown, 1},
	{"SecureBoot of two bytes", Variable{{0, 0}}, {}, {}, 0, secure_boot_unknown, unknown, 1},
	{"SecureBoot without data", Variable{{}}, {}, {}, 0, secure_boot_unknown, unknown, 1},
};

class SecureBootState : public StubFilesTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SecureBootState, FromTheVariables)
{
	const StateCase &c = GetParam();
	// Only variables the row carries are stored, so a read of the others is meant to find nothing.
	if (c.secure_boot)
		fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
	if (c.setup_mode)
		fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
	if (c.mok_state)
		fw.set_variable(u"MokSBStateRT", mok_vendor_guid, c.mok_state->attributes, c.mok_state->data);
	// Must be set up before the query runs, since it picks out one of the query's own reads.
	if (c.failing_read)
		fw.fail(Service::GetVariable, c.failing_read, EFI_DEVICE_ERROR);

	EXPECT_EQ(stub_query_secure_boot_mode(), c.expected);
	EXPECT_EQ(console(), *c.message ? shown(c.message) : "");
	EXPECT_EQ(fw.count(Service::GetVariable), c.reads);
}

// The name is built from the row's text, and googletest needs the names within a suite to be
// unique, so no two rows should share a text.
INSTANTIATE_TEST_SUITE_P(Variables, SecureBootState, ::testing::ValuesIn(state_cases),
			 [](const auto &info) { return case_name(info.param.what); });

// Each variable is asked for by its name and vendor, one byte at a time;
// only the override asks for the attributes that decide it.
TEST_F(StubFilesTest, SecureBootReadsEachVariableAsOneByte)
{
	// These values carry the query through all three reads. SecureBoot 0 or SetupMode 1 would end
	// it early, and the count of three below would fail.
	fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, {1});
	fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attributes, {0});
	fw.set_variable(u"MokSBStateRT", mok_vendor_guid, stored_attributes, {0});
	stub_query_secure_boot_mode();

	struct Expected {
		std::u16string name;
		const EFI_GUID *vendor;
		// Whether the call passes a pointer for the attributes, not what they contain.
		bool attributes;
	};
	const Expected expected[] = {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, false},
				     {u"SetupMode", &EFI_GLOBAL_VARIABLE, false},
				     {u"MokSBStateRT", &mok_vendor_guid, true}};
	const auto calls = fw.calls_of(Service::GetVariable);
	// Stops the test here on a wrong count, since the loop indexes three calls.
	ASSERT_EQ(calls.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const auto &args = calls[i].args;
		// The recorded arguments are raw integers in GetVariable's order: name, vendor,
		// attributes, data size. The name is read through its pointer after the query has
		// returned, so it has to outlive the call.
		EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(args[0])), expected[i].name);
		// Compares the GUID's bytes, so the stub may pass its own copy.
		EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(args[1]), expected[i].vendor, sizeof(EFI_GUID)), 0);
		EXPECT_EQ(args[2] != 0, expected[i].attributes);
		EXPECT_EQ(args[3], 1u) << "data size handed in";
	}
}

} // namespace

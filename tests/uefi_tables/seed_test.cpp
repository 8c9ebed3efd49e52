// The random seed table: fresh bytes from the RNG protocol, an earlier
// stage's seed merged behind them, and no trace of a seed left in freed
// memory.
#include <cstring>
#include <deque>
#include <optional>

#include "tables_test.h"

namespace {

// An RNG protocol that answers from a queue of statuses (success once the
// queue is empty) and fills with a recognisable pattern.
struct FakeRng {
	// Must stay the first member, since get_rng casts the protocol pointer back to the FakeRng
	// around it.
	EFI_RNG_PROTOCOL protocol;
	std::deque<EFI_STATUS> answers;
	struct Request {
		std::optional<EFI_GUID> algorithm; // none: the firmware's default
		uint32_t length;
	};
	std::vector<Request> requests;
	// Runs on across requests, so the first 32 bytes handed out are 0x40 to 0x5F. A failed request
	// neither advances it nor writes to the buffer.
	uint8_t next_byte = 0x40;

	static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, EFI_GUID *algorithm, UINTN length, UINT8 *value)
	{
		auto *rng = reinterpret_cast<FakeRng *>(self);
		rng->requests.push_back({algorithm ? std::optional<EFI_GUID>(*algorithm) : std::nullopt, length});
		EFI_STATUS status = EFI_SUCCESS;
		if (!rng->answers.empty()) {
			status = rng->answers.front();
			rng->answers.pop_front();
		}
		if (status == EFI_SUCCESS)
			for (UINTN i = 0; i < length; i++)
				value[i] = rng->next_byte++;
		return status;
	}

	// The first entry of the protocol, GetInfo, is null: the tested code has to try an algorithm
	// and go by the status, not ask for the list first.
	FakeRng() { protocol = {nullptr, get_rng}; }
};

bool is_raw(const std::optional<EFI_GUID> &algorithm)
{
	return algorithm && std::memcmp(&*algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) == 0;
}

constexpr const char *failed_allocation = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
constexpr const char *failed_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
constexpr const char *retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class SeedTest : public TablesTest {
protected:
	void install_rng() { fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol); }

	// An earlier boot stage's seed table: its bytes count down from 0xFF.
	seed_record *add_earlier_seed(uint32_t length)
	{
		auto *record = static_cast<seed_record *>(test_pool(EfiACPIReclaimMemory, 4 + length));
		record->length = length;
		for (uint32_t i = 0; i < length; i++)
			record->bits[i] = static_cast<uint8_t>(0xFF - i);
		fw.add_config_table(seed_record_guid, record);
		return record;
	}

	// Must follow the same formula as add_earlier_seed, as it is the expected value for those
	// bytes.
	std::vector<uint8_t> earlier_bytes(uint32_t length) const
	{
		std::vector<uint8_t> bytes;
		for (uint32_t i = 0; i < length; i++)
			bytes.push_back(static_cast<uint8_t>(0xFF - i));
		return bytes;
	}

	FakeRng rng;
};

struct MergeCase {
	const char *name;
	// No value means no earlier table; 0 means a table that is there but empty.
	std::optional<uint32_t> earlier_length;
	uint32_t new_length;
	bool merged; // the earlier record wiped and freed
};

void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class SeedMerge : public SeedTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SeedMerge, FreshBytesFirstThenTheEarlierSeed)
{
	const MergeCase &c = GetParam();
	install_rng();
	seed_record *earlier = c.earlier_length ? add_earlier_seed(*c.earlier_length) : nullptr;
	// Starts after the earlier seed is in place, so that only what the tested call frees is
	// recorded.
	watch_frees();

	ASSERT_EQ(stub_install_seed_table(), EFI_SUCCESS);

	auto allocations = fw.calls_of(fake::Service::AllocatePool);
	// A single allocation sized for both parts: the earlier length has to be known before any
	// random bytes are requested.
	ASSERT_EQ(allocations.size(), 1u);
	EXPECT_EQ(allocations[0].args[0], EfiACPIReclaimMemory);
	EXPECT_EQ(allocations[0].args[1], 4 + c.new_length);

	auto *record = static_cast<seed_record *>(fw.config_table(seed_record_guid));
	ASSERT_NE(record, nullptr);
	ASSERT_NE(record, earlier);
	EXPECT_EQ(record->length, c.new_length);
	ASSERT_EQ(rng.requests.size(), 1u);
	EXPECT_TRUE(is_raw(rng.requests[0].algorithm));
	// The request stays at 32 bytes whatever the earlier length; the merged seed only makes the
	// record longer.
	EXPECT_EQ(rng.requests[0].length, 32u);
	for (uint32_t i = 0; i < 32; i++)
		EXPECT_EQ(record->bits[i], 0x40 + i) << i;
	// The earlier seed starts right behind the 32 fresh bytes. With an earlier length of 1 the
	// record holds 33, the last one being 0xFF.
	if (c.merged)
		EXPECT_EQ(std::vector<uint8_t>(record->bits + 32, record->bits + c.new_length),
			  earlier_bytes(*c.earlier_length));

	auto freed = freed_contents();
	if (c.merged) {
		// The length stays; every seed byte is zero when it goes back.
		ASSERT_EQ(freed.size(), 1u);
		ASSERT_EQ(freed[0].size(), 4 + *c.earlier_length);
		uint32_t freed_length;
		std::memcpy(&freed_length, freed[0].data(), sizeof(freed_length));
		EXPECT_EQ(freed_length, *c.earlier_length);
		EXPECT_TRUE(all_zero(std::vector<uint8_t>(freed[0].begin() + 4, freed[0].end())));
	} else {
		EXPECT_TRUE(freed.empty());
	}
	// After a merge the earlier record is already freed and must not be read; only an ignored one
	// may be looked at and freed here.
	if (earlier && !c.merged) {
		// Left alone, though the table no longer points to it.
		EXPECT_EQ(earlier->length, *c.earlier_length);
		EXPECT_EQ(std::vector<uint8_t>(earlier->bits, earlier->bits + earlier->length),
			  earlier_bytes(*c.earlier_length));
		EXPECT_EQ(fw.free_pool(earlier), EFI_SUCCESS);
	}
	EXPECT_EQ(console(), "");
	release_kept(record);
}

// Lengths from 1 to 512 are merged, so the largest record holds 32 + 512 = 544 bytes. At 0 there
// is nothing to add, and 513 is past the limit; both give the plain 32 bytes.
INSTANTIATE_TEST_SUITE_P(
	Earlier, SeedMerge,
	::testing::Values(MergeCase{"none", std::nullopt, 32, false}, MergeCase{"empty", 0u, 32, false},
			  MergeCase{"one_byte", 1u, 33, true}, MergeCase{"largest", 512u, 544, true},
			  MergeCase{"too_long", 513u, 32, false}),
	[](const auto &info) { return std::string(info.param.name); });

struct FallbackCase {
	const char *name;
	std::vector<EFI_STATUS> answers;
	size_t requests;
	EFI_STATUS result;
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }

class SeedFallback : public SeedTest, public ::testing::WithParamInterface<FallbackCase> {};

// Only a raw algorithm that is not offered earns the second request, and
// that one asks for the firmware's default.
TEST_P(SeedFallback, DefaultAlgorithmOnlyAfterUnsupported)
{
	const FallbackCase &c = GetParam();
	install_rng();
	// One status for each expected request, in order. An extra request would succeed, but the
	// count below would reveal it.
	rng.answers.assign(c.answers.begin(), c.answers.end());

	EXPECT_EQ(stub_install_seed_table(), c.result);

	ASSERT_EQ(rng.requests.size(), c.requests);
	EXPECT_TRUE(is_raw(rng.requests[0].algorithm));
	if (c.requests == 2) {
		EXPECT_FALSE(rng.requests[1].algorithm.has_value());
		EXPECT_EQ(rng.requests[1].length, 32u);
	}
	auto *record = static_cast<seed_record *>(fw.config_table(seed_record_guid));
	if (c.result == EFI_SUCCESS) {
		ASSERT_NE(record, nullptr);
		EXPECT_EQ(record->length, 32u);
		// An unsupported raw algorithm is not worth a warning as long as the default one delivers.
		EXPECT_EQ(console(), "");
		release_kept(record);
	} else {
		EXPECT_EQ(record, nullptr);
		EXPECT_EQ(console(), failed_seed);
	}
}

// A device error on the raw request ends the attempt at once. When both requests fail, the status
// of the second is returned: EFI_NOT_READY, not EFI_UNSUPPORTED.
INSTANTIATE_TEST_SUITE_P(
	Answers, SeedFallback,
	::testing::Values(FallbackCase{"raw_offered", {EFI_SUCCESS}, 1, EFI_SUCCESS},
			  FallbackCase{"raw_unsupported", {EFI_UNSUPPORTED, EFI_SUCCESS}, 2, EFI_SUCCESS},
			  FallbackCase{"raw_fails", {EFI_DEVICE_ERROR}, 1, EFI_DEVICE_ERROR},
			  FallbackCase{"default_fails_too", {EFI_UNSUPPORTED, EFI_NOT_READY}, 2, EFI_NOT_READY}),
	[](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
	const char *name;
	bool with_earlier;
	bool install_fails; // else the RNG fails
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class SeedFailure : public SeedTest, public ::testing::WithParamInterface<FailureCase> {};

// After the allocation every failure wipes the whole new record before it
// goes back, and the table stays as it was.
TEST_P(SeedFailure, NewRecordWipedEarlierOneKept)
{
	const FailureCase &c = GetParam();
	install_rng();
	// At 16 bytes this one is short enough to be merged, so the new record is sized for it: 4 + 32
	// + 16 = 52.
	seed_record *earlier = c.with_earlier ? add_earlier_seed(16) : nullptr;
	if (c.install_fails)
		fw.fail(fake::Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
	else
		rng.answers = {EFI_DEVICE_ERROR};
	watch_frees();

	EXPECT_EQ(stub_install_seed_table(), c.install_fails ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);

	auto freed = freed_contents();
	ASSERT_EQ(freed.size(), 1u);
	EXPECT_EQ(freed[0].size(), 4u + 32 + (c.with_earlier ? 16 : 0));
	// Here the length field is cleared too, unlike in an earlier record freed after a merge, which
	// keeps its length.
	EXPECT_TRUE(all_zero(freed[0]));
	// Still the earlier record, or null if there was none. The earlier seed may therefore be wiped
	// and freed only after the new table has been installed.
	EXPECT_EQ(fw.config_table(seed_record_guid), earlier);
	if (earlier) {
		EXPECT_EQ(earlier->length, 16u);
		EXPECT_EQ(std::vector<uint8_t>(earlier->bits, earlier->bits + 16), earlier_bytes(16));
		// Both kinds of failure print the same warning; the second text follows only when there is
		// an earlier seed to fall back on.
		EXPECT_EQ(console(), std::string(failed_seed) + retaining);
		EXPECT_EQ(fw.free_pool(earlier), EFI_SUCCESS);
	} else {
		EXPECT_EQ(console(), failed_seed);
	}
}

INSTANTIATE_TEST_SUITE_P(Steps, SeedFailure,
			 ::testing::Values(FailureCase{"rng_alone", false, false},
					   FailureCase{"rng_with_earlier", true, false},
					   FailureCase{"install_alone", false, true},
					   FailureCase{"install_with_earlier", true, true}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(SeedTest, AllocationFailureWarnsAndKeepsTheEarlierSeed)
{
	install_rng();
	seed_record *earlier = add_earlier_seed(600); // too long to merge: still "retained"
	fw.fail(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

	EXPECT_EQ(stub_install_seed_table(), EFI_OUT_OF_RESOURCES);

	// The record is allocated before the RNG is asked, so no random bytes are drawn that would
	// have nowhere to go.
	EXPECT_TRUE(rng.requests.empty());
	EXPECT_EQ(fw.config_table(seed_record_guid), earlier);
	EXPECT_EQ(console(), std::string(failed_allocation) + retaining);
	EXPECT_EQ(fw.free_pool(earlier), EFI_SUCCESS);
}

TEST_F(SeedTest, NoRngProtocolChangesNothing)
{
	seed_record *earlier = add_earlier_seed(8);

	// The protocol is looked up before anything else happens, so a machine without one gets a
	// status but no allocation and no warning.
	EXPECT_EQ(stub_install_seed_table(), EFI_NOT_FOUND);

	EXPECT_EQ(fw.count(fake::Service::AllocatePool), 0u);
	EXPECT_EQ(fw.config_table(seed_record_guid), earlier);
	EXPECT_EQ(console(), "");
	EXPECT_EQ(fw.free_pool(earlier), EFI_SUCCESS);
}

TEST_F(SeedTest, RngFillUsesTheDefaultAlgorithmAndPassesItsStatusOn)
{
	uint8_t buffer[5] = {1, 2, 3, 4, 5};
	// Without a protocol the buffer must come back untouched, which the next line checks.
	EXPECT_EQ(stub_rng_fill(sizeof(buffer), buffer), EFI_NOT_FOUND);
	EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

	install_rng();
	ASSERT_EQ(stub_rng_fill(sizeof(buffer), buffer), EFI_SUCCESS);
	ASSERT_EQ(rng.requests.size(), 1u);
	EXPECT_FALSE(rng.requests[0].algorithm.has_value());
	EXPECT_EQ(rng.requests[0].length, 5u);
	EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44}));

	// No fallback here: an unsupported default is the answer.
	rng.answers = {EFI_UNSUPPORTED};
	// The one queued answer is used up here; a second attempt would have succeeded and hidden the
	// error.
	EXPECT_EQ(stub_rng_fill(sizeof(buffer), buffer), EFI_UNSUPPORTED);
	EXPECT_EQ(rng.requests.size(), 2u);
	// Looked up anew on every call.
	EXPECT_EQ(fw.count(fake::Service::LocateProtocol), 3u);
}

} // namespace

// The TPM event-log table: the firmware's log copied from its first event
// to the end of its last, whose size only the log's own header can tell,
// and the size of the events in the final-events table.
#include <cstring>
#include <map>
#include <optional>

#include "fake_tcg2.h"
#include "tables_test.h"

namespace {

// Lays out TPM event logs byte by byte in fake firmware memory, runs stub_install_tpm_log_table()
// on them and checks the record that it installs as a configuration table. Small builders make the
// events, offer_log() places them and keeps a copy in log_, and installed() compares the record
// with that copy before a test looks at the sizes. The protocol, its answers and any final-events
// table have to be set up before the stub is called, as it reads them during that one call. An
// installed record goes back through release_kept(), or the leak check would count it.
constexpr uint16_t sm3 = 0x0012;
// A digest takes 2 bytes of algorithm ID plus its size, so an event with both banks is 12 + 22 +
// 34 + 4 = 72 bytes before its data. The final_ events further down are built from this list at
// start-up, so it has to stay defined above them.
const Digests both_banks = {{sha1, 20}, {sha256, 32}};

// An event whose EventSize claims more data than is laid out after it.
Bytes tcg2_event_claiming(uint32_t type, const Digests &digests, uint32_t claimed_size)
{
	// Built without data, the event ends in its 4-byte size field, so cutting 4 bytes and
	// appending the claimed size changes that field alone. With both banks the result is 72 bytes
	// long, whatever it claims.
	Bytes event = tcg2_event(type, digests, 0);
	event.resize(event.size() - 4);
	put32(event, claimed_size);
	return event;
}

// Takes the bytes by value, so the caller's run stays as it was. The offset must lie inside the
// run. In a Spec ID header, 0 is the low byte of the PCR, 4 that of the event type, and 8 + 19 the
// last of the 20 digest bytes.
Bytes with_byte(Bytes bytes, size_t offset, uint8_t value)
{
	bytes[offset] = value;
	return bytes;
}

// The digest has a fixed length in this format, so an event is 4 + 4 + 20 + 4 = 32 bytes plus its
// data and can be sized without a header.
Bytes tcg1_event(uint32_t type, uint32_t data_size)
{
	Bytes event;
	put32(event, 4); // PCR
	put32(event, type);
	event.insert(event.end(), 20, 0x5A);
	put32(event, data_size);
	event.insert(event.end(), data_size, 0xE1);
	return event;
}

class TpmLogTest : public TablesTest {
protected:
	void install_tcg2() { fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol); }

	// Firmware memory holding the bytes one past an aligned address, so
	// that fields land on odd addresses.
	uint32_t place(const Bytes &bytes)
	{
		// The extra byte makes up for the step of one, so the bytes end where the allocation ends.
		auto *p = static_cast<uint8_t *>(fw.firmware_alloc(bytes.size() + 1)) + 1;
		std::memcpy(p, bytes.data(), bytes.size());
		return stub_address(p);
	}

	// A log of the given events; the answer names the last one.
	uint32_t offer_log(uint32_t format, const std::vector<Bytes> &events, EFI_STATUS status = EFI_SUCCESS)
	{
		Bytes all;
		for (const Bytes &e : events)
			all = all + e;
		// Kept for installed(), which compares the copy with it. A test that calls place()
		// directly leaves it empty.
		log_ = all;
		const uint32_t first = place(all);
		// There must be at least one event, since the last one's start is found by going back its
		// size from the end: for events of 35, 32 and 45 bytes that is first + 67.
		tcg2.answers[format] = {status, first, first + uint32_t(all.size() - events.back().size())};
		return first;
	}

	void add_final_events(uint64_t count, const std::vector<Bytes> &events)
	{
		fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, stub_pointer(place(final_events_table(count, events))));
	}

	// The installed record, checked for its pool type and size, the copy
	// of the log and its zero tail; nullptr when none was installed.
	tpm_log_record *installed()
	{
		auto *record = static_cast<tpm_log_record *>(fw.config_table(tpm_log_table_guid));
		if (!record)
			return nullptr;
		// Expects one recorded AllocatePool in the whole test, so a test that needs pool of its
		// own has to take it outside the call record.
		auto allocations = fw.calls_of(fake::Service::AllocatePool);
		EXPECT_EQ(allocations.size(), 1u);
		EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
		EXPECT_EQ(allocations[0].args[1], record->log_size + 12u);
		// The smaller of the two lengths keeps the expected range inside log_; a log_size that is
		// too large then fails as a difference in length.
		EXPECT_EQ(Bytes(record->event_log, record->event_log + record->log_size),
			  Bytes(log_.begin(), log_.begin() + std::min<size_t>(record->log_size, log_.size())));
		const uint8_t *tail = record->event_log + record->log_size;
		EXPECT_EQ(Bytes(tail, tail + 3), Bytes(3, 0));
		return record;
	}

	// answers holds the reply for each format; formats lists the formats in the order in which the
	// stub asked for them.
	FakeTcg2 tcg2;
	Bytes log_;
};

// The test puts a fixed middle event between header and last. sized picks one of two right sizes:
// through the end of last, or up to its start.
struct LastEventCase {
	const char *name;
	Bytes header;
	Bytes last;
	bool sized; // the last event is copied whole
};

// Without this, googletest would print a failing case's parameter as raw bytes.
void PrintTo(const LastEventCase &c, std::ostream *os) { *os << c.name; }

class TpmLastEvent : public TpmLogTest, public ::testing::WithParamInterface<LastEventCase> {};

TEST_P(TpmLastEvent, CopiedWholeOnlyWhenTheHeaderCanSizeIt)
{
	const LastEventCase &c = GetParam();
	install_tcg2();
	const Bytes middle = tcg2_event(13, both_banks, 9);
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {c.header, middle, c.last});

	stub_install_tpm_log_table();

	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	// With the two-bank header this is 69 + 81 = 150. In both_banks the last event adds 72 + 7 =
	// 79, so log_size is 229; in unlisted_algorithm it stays 150.
	const uint32_t to_last = uint32_t(c.header.size() + middle.size());
	EXPECT_EQ(record->log_size, c.sized ? to_last + c.last.size() : to_last);
	EXPECT_EQ(record->log_format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
	EXPECT_EQ(record->final_events_size, 0u);
	EXPECT_EQ(tcg2.formats, (std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2}));
	EXPECT_EQ(console(), "");
	release_kept(record);
}

// To be sized, an event needs the header's digest count and IDs from the header's list, though
// their order may differ. Type 0 with 4 data bytes is still an event, and so is type 5 with none,
// but both at 0 leave it unsized. The cases from wrong_signature on vary the header instead.
INSTANTIATE_TEST_SUITE_P(
	Logs, TpmLastEvent,
	::testing::Values(
		LastEventCase{"both_banks", spec_id_header(both_banks), tcg2_event(5, both_banks, 7), true},
		LastEventCase{"banks_in_other_order", spec_id_header(both_banks),
			      tcg2_event(5, {{sha256, 32}, {sha1, 20}}, 3), true},
		LastEventCase{"type_zero_with_data", spec_id_header(both_banks), tcg2_event(0, both_banks, 4), true},
		LastEventCase{"no_data_with_type", spec_id_header(both_banks), tcg2_event(5, both_banks, 0), true},
		LastEventCase{"type_and_size_zero", spec_id_header(both_banks), tcg2_event(0, both_banks, 0), false},
		// A size that does not fit in 32 bits is one that cannot be sized.
		LastEventCase{"size_past_4_gib", spec_id_header(both_banks),
			      tcg2_event_claiming(5, both_banks, 0xFFFFFFF0), false},
		LastEventCase{"unlisted_algorithm", spec_id_header(both_banks),
			      tcg2_event(5, {{sha1, 20}, {sm3, 32}}, 7), false},
		LastEventCase{"fewer_digests", spec_id_header(both_banks), tcg2_event(5, {{sha1, 20}}, 7), false},
		LastEventCase{"wrong_signature", spec_id_header(both_banks, "Spec ID Event02"),
			      tcg2_event(5, both_banks, 7), false},
		LastEventCase{"header_without_algorithms", spec_id_header({}), tcg2_event(5, {}, 7), false},
		LastEventCase{"header_pcr_not_0", with_byte(spec_id_header(both_banks), 0, 1),
			      tcg2_event(5, both_banks, 7), false},
		LastEventCase{"header_type_not_no_action", with_byte(spec_id_header(both_banks), 4, 4),
			      tcg2_event(5, both_banks, 7), false},
		LastEventCase{"header_digest_not_zero", with_byte(spec_id_header(both_banks), 8 + 19, 1),
			      tcg2_event(5, both_banks, 7), false}),
	[](const auto &info) { return std::string(info.param.name); });

// A corrupt EventSize near 4 GiB: the distance to the event's end must not
// wrap into a small size (here 69 + 56 = 125) that stops the copy inside
// the event; the event cannot be sized and the copy stops at its start.
TEST_F(TpmLogTest, LastEventSizeNear4GiBDoesNotWrap)
{
	install_tcg2();
	const Bytes header = spec_id_header(both_banks);
	ASSERT_EQ(header.size(), 69u);
	// The event takes 72 bytes up to its data, and 72 + 0xFFFFFFF0 is 56 when cut to 32 bits.
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {header, tcg2_event_claiming(5, both_banks, 0xFFFFFFF0)});

	stub_install_tpm_log_table();

	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->log_size, 69u);
	EXPECT_EQ(console(), "");
	release_kept(record);
}

TEST_F(TpmLogTest, NoLastEventGivesAnEmptyLogWithTheFinalEventsCounted)
{
	install_tcg2();
	const Bytes header = spec_id_header(both_banks);
	const uint32_t first = place(header);
	// A last entry of 0 means that there is no event to copy. The first address still leads to the
	// header, whose digest sizes are needed to size the final event: 72 + 11 = 83 bytes.
	tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, first, 0};
	const Bytes late = tcg2_event(6, both_banks, 11);
	add_final_events(1, {late});

	stub_install_tpm_log_table();

	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->log_size, 0u);
	EXPECT_EQ(record->log_format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
	EXPECT_EQ(record->final_events_size, late.size());
	release_kept(record);
}

// count is what the table states and may differ from the number of events laid out. expected is
// the size up to the last event that could be counted.
struct FinalEventsCase {
	const char *name;
	uint64_t count;
	std::vector<Bytes> events;
	uint32_t expected;
	bool valid_header = true;
};

void PrintTo(const FinalEventsCase &c, std::ostream *os) { *os << c.name; }

class TpmFinalEvents : public TpmLogTest, public ::testing::WithParamInterface<FinalEventsCase> {};

TEST_P(TpmFinalEvents, SizedAgainstTheLogsHeaderUntilOneCannotBe)
{
	const FinalEventsCase &c = GetParam();
	install_tcg2();
	// The shortened signature makes the header unusable, so no digest size is known and the total
	// stays 0.
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
		  {c.valid_header ? spec_id_header(both_banks) : spec_id_header(both_banks, "Spec ID Event"),
		   tcg2_event(1, both_banks, 2)});
	add_final_events(c.count, c.events);

	stub_install_tpm_log_table();

	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->final_events_size, c.expected);
	release_kept(record);
}

const Bytes final_a = tcg2_event(2, both_banks, 5);	 // 4 + 4 + 4 + 22 + 34 + 4 + 5 = 77 bytes
const Bytes final_b = tcg2_event(2, both_banks, 40);	 // 112 bytes
// As long as final_a, 77 bytes, but the header does not list sm3, so the length of that digest is
// unknown to the stub.
const Bytes final_bad = tcg2_event(2, {{sha1, 20}, {sm3, 32}}, 5);
const Bytes final_huge = tcg2_event_claiming(2, both_banks, 0xFFFFFFF0);

// The case two gives 77 + 112 = 189. An event that cannot be sized ends the walk, so final_b after
// it adds nothing. The count is taken from its low 32 bits as a signed number: 0x100000000 becomes
// 0 and 0x80000001 negative, and neither covers an event.
INSTANTIATE_TEST_SUITE_P(
	Tables, TpmFinalEvents,
	::testing::Values(
		FinalEventsCase{"two", 2, {final_a, final_b}, uint32_t(final_a.size() + final_b.size())},
		FinalEventsCase{"count_below_events", 1, {final_a, final_b}, uint32_t(final_a.size())},
		FinalEventsCase{"second_unsizable", 3, {final_a, final_bad, final_b}, uint32_t(final_a.size())},
		FinalEventsCase{"second_past_4_gib", 3, {final_a, final_huge, final_b}, uint32_t(final_a.size())},
		FinalEventsCase{"none", 0, {final_a}, 0},
		FinalEventsCase{"low_word_zero", 0x100000000ull, {final_a}, 0},
		FinalEventsCase{"count_negative", 0x80000001ull, {final_a}, 0},
		FinalEventsCase{"header_unusable", 1, {final_a}, 0, false}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(TpmLogTest, NoFinalEventsTableCountsZero)
{
	install_tcg2();
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {spec_id_header(both_banks), tcg2_event(1, both_banks, 2)});

	stub_install_tpm_log_table();

	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->final_events_size, 0u);
	release_kept(record);
}

struct FallbackCase {
	const char *name;
	std::optional<FakeTcg2::Answer> tcg2_answer; // none: the format is refused
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }

class TpmFallback : public TpmLogTest, public ::testing::WithParamInterface<FallbackCase> {};

// A firmware without a TCG 2 log hands out the old format; its final events
// belong to the TCG 2 format and are not counted.
TEST_P(TpmFallback, TcgOnePointTwoWhenTheNewFormatIsNotThere)
{
	const FallbackCase &c = GetParam();
	install_tcg2();
	const Bytes last = tcg1_event(8, 13);
	// 35 + 32 + 45 = 112 bytes, which are expected to be copied whole.
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {tcg1_event(8, 3), tcg1_event(9, 0), last});
	// Stored under the other format, so the TCG 1.2 answer from offer_log() stays in place.
	if (c.tcg2_answer)
		tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = *c.tcg2_answer;
	add_final_events(1, {final_a});

	stub_install_tpm_log_table();

	EXPECT_EQ(tcg2.formats,
		  (std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2}));
	tpm_log_record *record = installed();
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->log_format, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
	EXPECT_EQ(record->log_size, log_.size());
	EXPECT_EQ(record->final_events_size, 0u);
	release_kept(record);
}

// Each of these must lead on to the old format. The address in failed does not count because of
// its status, and 0x100000000 shifted by 8 has 32 zero low bits, so below 4 GiB there is no first
// event.
INSTANTIATE_TEST_SUITE_P(Answers, TpmFallback,
			 ::testing::Values(FallbackCase{"refused", std::nullopt},
					   FallbackCase{"failed", FakeTcg2::Answer{EFI_DEVICE_ERROR, 0x30000000, 0}},
					   FallbackCase{"no_first_event", FakeTcg2::Answer{EFI_SUCCESS, 0, 0x30000000}},
					   FallbackCase{"first_event_above_4g_only",
							FakeTcg2::Answer{EFI_SUCCESS, 0x100000000ull << 8, 0}}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(TpmLogTest, NothingWithoutALogInEitherFormat)
{
	install_tcg2();
	// The call succeeds but names no first event. That is no error: nothing is allocated and
	// nothing printed.
	tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, 0, 0};

	stub_install_tpm_log_table();

	EXPECT_EQ(tcg2.formats.size(), 2u);
	EXPECT_EQ(fw.count(fake::Service::AllocatePool), 0u);
	EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
	EXPECT_EQ(console(), "");
}

TEST_F(TpmLogTest, NothingWithoutTheProtocol)
{
	// install_tcg2() was not called, so there is no protocol to find, which also passes without a
	// message.
	stub_install_tpm_log_table();

	EXPECT_EQ(fw.count(fake::Service::AllocatePool), 0u);
	EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
	EXPECT_EQ(console(), "");
}

TEST_F(TpmLogTest, AllocationFailureIsReported)
{
	install_tcg2();
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {tcg1_event(8, 3)});
	fw.fail(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

	stub_install_tpm_log_table();

	EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
	// The fixture's console() has taken out the carriage return, so the line feed stands alone.
	EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
}

TEST_F(TpmLogTest, RecordFreedWhenItCannotBeInstalled)
{
	install_tcg2();
	offer_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {tcg1_event(8, 3)});
	fw.fail(fake::Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);

	stub_install_tpm_log_table();

	EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
	// Once the installation fails nobody else knows of the record, so the stub has to free it
	// itself. Unlike a failed allocation, this prints nothing.
	EXPECT_EQ(fw.count(fake::Service::FreePool), 1u);
	EXPECT_EQ(console(), "");
}

// A firmware that reports its last event below its first describes no log
// that fits memory; the size must not wrap into a small buffer that the
// copy would then overrun.
TEST_F(TpmLogTest, LastEventBelowTheFirstIsNoLog)
{
	install_tcg2();
	const uint32_t first = place(tcg1_event(8, 3) + tcg1_event(8, 3));
	// The distance from first to last is -35 and the last event is 35 bytes long, so in 32 bits
	// the log's size would come out as 0.
	tcg2.answers[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, first + 35, first};

	stub_install_tpm_log_table();

	// The message is the one for a failed allocation, although AllocatePool was not reached.
	EXPECT_EQ(fw.count(fake::Service::AllocatePool), 0u);
	EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
	EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
}

} // namespace

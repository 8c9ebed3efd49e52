// The fake firmware's state and its services; see fake_firmware.h.
#include "fake_firmware.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace fake {
namespace {

// Firmware table entries are plain C function pointers with no context argument, so the services
// reach their state through this pointer by way of FakeFirmware::active(). The constructor sets it
// and the destructor clears it, which is why two instances cannot live at the same time.
FakeFirmware *active_firmware = nullptr;

// These bytes stay poisoned on both sides of a pool buffer. Two neighbouring buffers therefore
// have at least 64 poisoned bytes between them, and AddressSanitizer reports an access that runs
// off either end.
constexpr uint32_t pool_redzone = 32;
constexpr uint8_t pool_fill = 0xAF; // UEFI pool is not cleared: neither is ours

// Widens a pointer to the 64-bit form in which call arguments are recorded, whatever the pointer
// size of the build.
uint64_t addr(const void *p)
{
	return reinterpret_cast<uintptr_t>(p);
}

// The simulated physical memory is mapped once per process at its fixed
// place; each FakeFirmware starts from zeroed pages.
void map_ram()
{
	// The mapping outlives each FakeFirmware, so a second construction must not map the range
	// again: MAP_FIXED_NOREPLACE would refuse the place already taken.
	static bool mapped = false;
	if (mapped)
		return;
	void *want = reinterpret_cast<void *>(ram_base);
	// MAP_FIXED_NOREPLACE makes the call fail rather than replace something already mapped there,
	// and MAP_NORESERVE avoids reserving swap for a range that is mostly left untouched.
	void *got = mmap(want, ram_end - ram_base, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	// Comparing with the wanted address catches MAP_FAILED and also a kernel that takes the
	// address as a mere hint and maps elsewhere.
	if (got != want) {
		std::fprintf(stderr, "fake firmware: cannot map simulated memory at %#llx\n",
			     static_cast<unsigned long long>(ram_base));
		std::abort();
	}
	mapped = true;
}

bool valid_memory_type(uint32_t type)
{
	// Conventional memory is the type of free memory, so an allocation of that type would still
	// look free in the map. Values from 0x70000000 up are the ranges UEFI leaves to OEMs and OS
	// loaders.
	return (type < 15 && type != EfiConventionalMemory && type != EfiPersistentMemory) ||
	       type >= 0x70000000u;
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
	return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// Walks the nodes of a device path, each starting with a type byte, a subtype byte and a 16-bit
// little-endian length that counts the header too. One 12-byte node followed by the end node gives
// 12; a path of the end node alone gives 0.
size_t device_path_bytes_before_end(const EFI_DEVICE_PATH_PROTOCOL *path)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
	size_t n = 0;
	while (!(p[n] == 0x7F && p[n + 1] == 0xFF)) {
		size_t len = p[n + 2] | (p[n + 3] << 8);
		// A length below 4 cannot even cover the node's header, and a length of 0 would keep the
		// loop on the same node for ever.
		if (len < 4)
			break;
		n += len;
	}
	return n;
}

// A table's header CRC, taken over the whole table with the field itself 0.
template <typename T> void seal(T *table)
{
	// The field lies inside the summed range, so it must be cleared first. A change made to a
	// sealed table needs another seal, or the stored CRC no longer matches the contents.
	table->Hdr.CRC32 = 0;
	table->Hdr.CRC32 = crc32(reinterpret_cast<const uint8_t *>(table), sizeof(*table));
}

} // namespace

const char *service_name(Service service)
{
	// The names are generated from the same macro list that names the services, so their order
	// must agree with the enumerators of Service, whose values index this array.
	static const char *const names[] = {
#define FAKE_SERVICE_NAME(name) #name,
		FAKE_FIRMWARE_SERVICES(FAKE_SERVICE_NAME)
#undef FAKE_SERVICE_NAME
	};
	unsigned i = static_cast<unsigned>(service);
	return i < static_cast<unsigned>(Service::Count) ? names[i] : "?";
}

bool is_boot_service(Service service)
{
	// Relies on the order of the enumerators: the boot services come first and CreateEventEx is
	// the last of them. A boot service placed after it would escape the check in enter() for calls
	// after the exit.
	return service <= Service::CreateEventEx;
}

bool is_console_service(Service service)
{
	// Also a range test on enumerator order, so a new console service has to go between
	// ConOutReset and ReadKeyStroke.
	return service >= Service::ConOutReset && service <= Service::ReadKeyStroke;
}

// Bitwise CRC-32 in its reflected form, the one UEFI uses for table headers. No bytes at all give
// 0, since the start value is simply inverted; the ASCII digits "123456789" give 0xCBF43926.
uint32_t crc32(const uint8_t *data, size_t size)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; i++) {
		crc ^= data[i];
		// Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
		// is applied just when the bit shifted out was 1, without a branch.
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

std::string guid_key(const EFI_GUID &guid)
{
	// The raw bytes become the key, which gives GUIDs the ordering of std::string. The explicit
	// length matters because a GUID may contain zero bytes.
	return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

std::string utf16_to_utf8(const std::u16string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		uint32_t c = text[i];
		// Joins a high surrogate with the low one after it. D83D DE00 becomes 0x10000 + (0x3D <<
		// 10) + 0x200 = 0x1F600, which comes out as F0 9F 98 80. A surrogate without its partner
		// falls through and is written as three bytes, so stray units still show in the output.
		if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
		    text[i + 1] < 0xE000) {
			c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
			i++;
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			// Two bytes carry 5 and 6 bits: U+00E9 gives C3 A9.
			out += static_cast<char>(0xC0 | (c >> 6));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xE0 | (c >> 12));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | (c >> 18));
			out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return out;
}

/* Recording and failure injection. */

bool FakeFirmware::enter(Service service, std::vector<uint64_t> args, EFI_STATUS *injected, size_t *index)
{
	unsigned s = static_cast<unsigned>(service);
	// The counter goes up before the hook and the rules are looked at, so numbering starts at 1
	// and a failed call counts like any other.
	unsigned nth = ++counts_[s];
	// The console's drivers are boot-services drivers: they go with the exit.
	if (exited_ && (is_boot_service(service) || is_console_service(service)))
		note_misuse(std::string(service_name(service)) + " called after ExitBootServices");
	// The hook runs before the call is recorded and before rules are tested. It can thus change
	// state the service is about to use, and services it calls itself are recorded ahead of this
	// call; the index is taken only afterwards for that reason.
	auto hook = hooks_.find(s);
	if (hook != hooks_.end())
		hook->second(nth);
	*index = calls_.size();
	// EFI_SUCCESS is a placeholder until leave() stores the real result. Services without a result
	// do not call leave(), so their records keep it.
	calls_.push_back(Call{service, std::move(args), EFI_SUCCESS});
	// Rules are tried in the order in which they were added, and the first one covering this call
	// decides the status.
	for (const Rule &rule : rules_) {
		if (rule.service == service && nth >= rule.first && nth <= rule.last) {
			*injected = rule.status;
			return true;
		}
	}
	return false;
}

EFI_STATUS FakeFirmware::leave(size_t index, EFI_STATUS status)
{
	// An index that is no longer in the list is ignored, and the caller still gets its status.
	if (index < calls_.size())
		calls_[index].status = status;
	return status;
}

void FakeFirmware::fail(Service service, unsigned nth, EFI_STATUS status)
{
	// The position is counted from now, not from the start: with a count of 3, asking for the 2nd
	// call makes a rule for call 5 alone.
	unsigned base = count(service);
	rules_.push_back(Rule{service, base + nth, base + nth, status});
}

void FakeFirmware::fail_from(Service service, unsigned nth, EFI_STATUS status)
{
	unsigned base = count(service);
	// The upper bound ~0u stands for "no end", and clear_calls() treats that value specially when
	// it renumbers the rules.
	rules_.push_back(Rule{service, base + nth, ~0u, status});
}

void FakeFirmware::on_call(Service service, std::function<void(unsigned)> hook)
{
	// There is one hook per service, so setting another replaces the one before. The hook receives
	// the number of the call, counted since the last clear_calls().
	hooks_[static_cast<unsigned>(service)] = std::move(hook);
}

void FakeFirmware::clear_calls()
{
	calls_.clear();
	// Counting restarts at 1, so pending rules are moved down by the calls already made and keep
	// hitting the same future calls. After 3 calls a rule for call 5 becomes one for call 2.
	std::vector<Rule> kept;
	for (Rule rule : rules_) {
		unsigned done = counts_[static_cast<unsigned>(rule.service)];
		// The whole range of this rule lies in the past, so it can no longer apply.
		if (rule.last <= done)
			continue;
		// A range that has already begun continues with the very next call: first 2 after 5 calls
		// becomes 1. An open end stays open.
		rule.first = rule.first > done ? rule.first - done : 1;
		if (rule.last != ~0u)
			rule.last -= done;
		kept.push_back(rule);
	}
	rules_ = std::move(kept);
	// This has to come after the loop, which still needs the old counts.
	std::fill(counts_.begin(), counts_.end(), 0);
}

std::vector<Call> FakeFirmware::calls_of(Service service) const
{
	std::vector<Call> out;
	for (const Call &call : calls_)
		if (call.service == service)
			out.push_back(call);
	return out;
}

// Every service body starts here: the call is recorded, its hook run and an
// injected failure returned before the service does anything.
#define ENTER(service, ...)                                                         \
	FakeFirmware &fw = FakeFirmware::active();                                  \
	size_t call_index;                                                          \
	EFI_STATUS injected;                                                        \
	if (fw.enter(Service::service, {__VA_ARGS__}, &injected, &call_index)) \
	return fw.leave(call_index, injected)
// Contains the return, so it can stand alone as the body of an if. The status expression, often
// the service's real work, is evaluated before leave() writes it into the record.
#define LEAVE(status) return fw.leave(call_index, (status))
// Services without a result can be recorded but not failed.
#define ENTER_VOID(service, ...)                                          \
	FakeFirmware &fw = FakeFirmware::active();                        \
	size_t call_index;                                                \
	EFI_STATUS injected;                                              \
	fw.enter(Service::service, {__VA_ARGS__}, &injected, &call_index); \
	(void)call_index

/* Memory map and pages. */

void FakeFirmware::set_memory_map(std::vector<Region> regions, uint32_t descriptor_size, uint32_t descriptor_version)
{
	// Replaces the map as a whole. Earlier page allocations are forgotten, as they refer to the
	// old rows, and the key changes so that one read before is refused by ExitBootServices.
	map_ = std::move(regions);
	map_origin_.clear();
	for (unsigned i = 0; i < map_.size(); i++)
		map_origin_.push_back(i);
	descriptor_size_ = descriptor_size;
	descriptor_version_ = descriptor_version;
	pages_.clear();
	map_key_++;
}

namespace {

// Gives [start, end) the type, splitting rows as needed, and joins rows that
// came from the same test-given row again when they meet.
void retype(std::vector<Region> &map, std::vector<unsigned> &origin, uint64_t start, uint64_t end, uint32_t type)
{
	// The map is rebuilt rather than edited in place. Retyping [0x2000, 0x3000) inside a row
	// [0x1000, 0x5000) yields rows of 1, 1 and 2 pages; giving that range its old type back joins
	// them into one row of 4 pages.
	std::vector<Region> out;
	std::vector<unsigned> out_origin;
	auto push = [&](Region r, unsigned o) {
		// Equal type, equal attribute and touching ends are not enough to join: the origin must
		// match as well. Two adjacent rows that the test gave separately therefore stay two rows.
		if (!out.empty() && out_origin.back() == o && out.back().type == r.type &&
		    out.back().attribute == r.attribute && out.back().end() == r.start) {
			out.back().pages += r.pages;
			return;
		}
		out.push_back(r);
		out_origin.push_back(o);
	};
	for (size_t i = 0; i < map.size(); i++) {
		Region r = map[i];
		// A row outside the range still goes through push, because the row before it may just have
		// regained its type and can now be joined with it.
		if (r.end() <= start || r.start >= end) {
			push(r, origin[i]);
			continue;
		}
		if (r.start < start) {
			Region a = r;
			a.pages = (start - r.start) / EFI_PAGE_SIZE;
			push(a, origin[i]);
		}
		Region m = r;
		// Clamping to the row lets one range span several rows; each contributes its own
		// overlapping part.
		m.start = std::max(r.start, start);
		m.pages = (std::min(r.end(), end) - m.start) / EFI_PAGE_SIZE;
		m.type = type;
		push(m, origin[i]);
		if (r.end() > end) {
			Region c = r;
			c.start = end;
			c.pages = (r.end() - end) / EFI_PAGE_SIZE;
			push(c, origin[i]);
		}
	}
	map = std::move(out);
	origin = std::move(out_origin);
}

} // namespace

// Picks a place in conventional memory, retypes it in the map and records it in pages_ for the
// leak report and for FreePages. Invalid arguments are also noted as misuse, while a request that
// finds no room is an ordinary EFI_NOT_FOUND.
EFI_STATUS FakeFirmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t *memory)
{
	if (!memory || type > AllocateAddress || !valid_memory_type(memory_type)) {
		note_misuse("AllocatePages with an invalid argument");
		return EFI_INVALID_PARAMETER;
	}
	if (pages == 0 || pages > (1ull << 52))
		return EFI_NOT_FOUND;
	const uint64_t bytes = pages * EFI_PAGE_SIZE;
	uint64_t start = 0;
	bool found = false;
	if (type == AllocateAddress) {
		start = *memory;
		if (start % EFI_PAGE_SIZE)
			return EFI_NOT_FOUND;
		// The whole range has to fit in a single conventional row; two free rows that merely touch
		// do not serve a request that crosses their border.
		for (const Region &r : map_)
			if (r.type == EfiConventionalMemory && r.start <= start && start + bytes <= r.end())
				found = true;
	} else {
		// Highest place below the limit, the way common firmware does it;
		// never above 4 GiB, since the stub keeps 32-bit addresses.
		uint64_t max = type == AllocateMaxAddress ? std::min<uint64_t>(*memory, 0xFFFFFFFFull)
							  : 0xFFFFFFFFull;
		// The limit given by the caller is the highest address that may be used, so it is
		// inclusive. Adding 1 before rounding down makes 0x1FFFFF give the limit 0x200000, while
		// 0x1FFFFE gives 0x1FF000.
		uint64_t limit = (max + 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
		for (const Region &r : map_) {
			if (r.type != EfiConventionalMemory)
				continue;
			// A row reaching past the limit is still usable up to it. For a row ending at
			// 0x8000000 and 16 pages, the candidate start is 0x7FF0000.
			uint64_t top = std::min(r.end(), limit);
			if (top < r.start + bytes)
				continue;
			// Rows need not be sorted, so each is compared and the highest start wins.
			if (!found || top - bytes > start)
				start = top - bytes;
			found = true;
		}
	}
	if (!found)
		return EFI_NOT_FOUND;
	// Map, allocation record and key change together. The new key makes a memory map read earlier
	// stale, so a caller that allocates after GetMemoryMap has to read it again before
	// ExitBootServices.
	retype(map_, map_origin_, start, start + bytes, memory_type);
	pages_[start] = PageRange{start, pages, memory_type};
	map_key_++;
	*memory = start;
	return EFI_SUCCESS;
}

// Tells whether [start, end) is covered without a gap by recorded allocations, possibly several in
// a row. With allocations [0x1000, 0x3000) and [0x3000, 0x4000), a query from 0x2000 to 0x4000
// moves the cursor to 0x3000 and then to 0x4000. An empty range counts as covered.
bool FakeFirmware::pages_outstanding(uint64_t start, uint64_t end) const
{
	uint64_t cursor = start;
	while (cursor < end) {
		// upper_bound finds the first allocation that starts after the cursor, so the one before
		// it is the only candidate to contain the cursor.
		auto it = pages_.upper_bound(cursor);
		if (it == pages_.begin())
			return false;
		--it;
		uint64_t range_end = it->second.start + it->second.pages * EFI_PAGE_SIZE;
		if (range_end <= cursor)
			return false;
		cursor = range_end;
	}
	return true;
}

// Cuts the range out of the records and keeps what is left on either side. Dropping [0x2000,
// 0x3000) from 4 pages at 0x1000 leaves 1 page at 0x1000 and 2 pages at 0x3000.
void FakeFirmware::forget_pages(uint64_t start, uint64_t end)
{
	// A new map is filled because the pieces kept would otherwise be inserted into the container
	// being walked.
	std::map<uint64_t, PageRange> kept;
	for (const auto &[s, range] : pages_) {
		uint64_t range_end = s + range.pages * EFI_PAGE_SIZE;
		if (range_end <= start || s >= end) {
			kept[s] = range;
			continue;
		}
		if (s < start)
			kept[s] = PageRange{s, (start - s) / EFI_PAGE_SIZE, range.type};
		if (range_end > end)
			kept[end] = PageRange{end, (range_end - end) / EFI_PAGE_SIZE, range.type};
	}
	pages_ = std::move(kept);
}

// The range may be part of one allocation or span several adjacent ones. The checks come before
// any change, so a refused call leaves the map, the records and the key as they were.
EFI_STATUS FakeFirmware::free_pages(uint64_t memory, uint64_t pages)
{
	if (memory % EFI_PAGE_SIZE || pages == 0) {
		note_misuse("FreePages with an invalid argument");
		return EFI_INVALID_PARAMETER;
	}
	const uint64_t end = memory + pages * EFI_PAGE_SIZE;
	// Every page of the range must be one that AllocatePages handed out.
	if (!pages_outstanding(memory, end)) {
		char what[96];
		std::snprintf(what, sizeof(what), "FreePages of %#llx, %llu pages, not all allocated",
			      static_cast<unsigned long long>(memory), static_cast<unsigned long long>(pages));
		note_misuse(what);
		return EFI_NOT_FOUND;
	}
	forget_pages(memory, end);
	// With the type back to conventional, retype() joins the pages with their free neighbours from
	// the same original row.
	retype(map_, map_origin_, memory, end, EfiConventionalMemory);
	map_key_++;
	return EFI_SUCCESS;
}

// Supports the usual two-step use: a first call with too small a size learns the size needed and
// the descriptor layout, and a second one gets the map and its key. Reading the map does not
// change the key.
EFI_STATUS FakeFirmware::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
					UINT32 *version)
{
	if (!size) {
		note_misuse("GetMemoryMap without a size");
		return EFI_INVALID_PARAMETER;
	}
	// The row count depends on how allocations have split the map, so a size learned earlier may
	// be too small after another allocation.
	const uint64_t needed = uint64_t(map_.size()) * descriptor_size_;
	if (descriptor_size)
		*descriptor_size = descriptor_size_;
	if (version)
		*version = descriptor_version_;
	// The size is tested before the other pointers, so a caller may ask for the size with a NULL
	// map. The key is not written in this case.
	if (*size < needed) {
		*size = static_cast<UINTN>(needed);
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!map || !key || !descriptor_size || !version) {
		note_misuse("GetMemoryMap with a NULL pointer");
		return EFI_INVALID_PARAMETER;
	}
	uint8_t *out = reinterpret_cast<uint8_t *>(map);
	for (const Region &r : map_) {
		// The whole stride is filled first, so bytes beyond the standard fields hold a pattern. A
		// caller stepping by sizeof(EFI_MEMORY_DESCRIPTOR) instead of the reported size then reads
		// that pattern when the stride is larger.
		std::memset(out, descriptor_tail_fill, descriptor_size_);
		EFI_MEMORY_DESCRIPTOR d{};
		d.Type = r.type;
		d.PhysicalStart = r.start;
		d.VirtualStart = r.virtual_start;
		d.NumberOfPages = r.pages;
		d.Attribute = r.attribute;
		// The copy is bounded by the stride, so it cannot run into the next row, and a byte copy
		// asks no alignment of the caller's buffer.
		std::memcpy(out, &d, std::min<size_t>(sizeof(d), descriptor_size_));
		out += descriptor_size_;
	}
	*size = static_cast<UINTN>(needed);
	*key = map_key_;
	return EFI_SUCCESS;
}

std::vector<PageRange> FakeFirmware::outstanding_pages() const
{
	std::vector<PageRange> out;
	for (const auto &[start, range] : pages_)
		out.push_back(range);
	return out;
}

bool FakeFirmware::take_pages(uint64_t start, uint64_t pages)
{
	// The test owns the range now; the memory map keeps showing it in use.
	const uint64_t end = start + pages * EFI_PAGE_SIZE;
	// A range that is not fully allocated is left alone, so either all of it changes hands or
	// none.
	if (pages == 0 || !pages_outstanding(start, end))
		return false;
	// Unlike free_pages(), this changes neither the map nor its key. The pages just stop counting
	// as leaked, and a later FreePages of them is misuse.
	forget_pages(start, end);
	return true;
}

bool FakeFirmware::take_pool(uint64_t address)
{
	// The buffer stays readable and writable, as it is not poisoned here. It leaves the leak
	// report, and a later FreePool of it is noted as misuse.
	return pool_.erase(address) != 0;
}

/* Pool. */

EFI_STATUS FakeFirmware::allocate_pool(uint32_t type, uint32_t size, void **buffer)
{
	if (!buffer || !valid_memory_type(type)) {
		note_misuse("AllocatePool with an invalid argument");
		return EFI_INVALID_PARAMETER;
	}
	// Buffers are cut one after another from the pool range and addresses are not reused, so a
	// stale pointer to a freed buffer cannot come to point at a new one.
	uint64_t start = pool_next_ + pool_redzone;
	// A request for 20 bytes moves pool_next_ by 96: 32 before, 20 rounded up to 32, and 32 after.
	// Each step is a multiple of 16, so all buffers share the alignment of the first.
	uint64_t next = start + ((uint64_t(size) + 15) & ~uint64_t(15)) + pool_redzone;
	// On exhaustion pool_next_ is not advanced, so a smaller request may still succeed.
	if (next > pool_end)
		return EFI_OUT_OF_RESOURCES;
	pool_next_ = next;
	void *p = reinterpret_cast<void *>(start);
	// Opens exactly the requested bytes, not the rounded size, so writing byte 21 of a 20-byte
	// buffer is reported too. It has to come before the memset, which would otherwise touch
	// poisoned memory.
	ASAN_UNPOISON_MEMORY_REGION(p, size);
	std::memset(p, pool_fill, size);
	pool_[start] = size;
	*buffer = p;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(void *buffer)
{
	// Only the exact start address of a live buffer is found. A pointer into its middle, a second
	// free and NULL all end as misuse.
	auto it = pool_.find(addr(buffer));
	if (it == pool_.end()) {
		char what[80];
		std::snprintf(what, sizeof(what), "FreePool of %p, not an outstanding pool buffer", buffer);
		note_misuse(what);
		return EFI_INVALID_PARAMETER;
	}
	// Done before the erase, as the entry still supplies the size. From here on an access to the
	// buffer is reported as a use of poisoned memory.
	ASAN_POISON_MEMORY_REGION(buffer, it->second);
	pool_.erase(it);
	return EFI_SUCCESS;
}

std::vector<std::pair<uint64_t, uint32_t>> FakeFirmware::outstanding_pool() const
{
	// Each pair is the start address and the size asked for, without rounding or red zones.
	return {pool_.begin(), pool_.end()};
}

// Hands out memory for the firmware's own tables, handles and events. It is not given back one
// piece at a time and does not appear in the leak report; it starts afresh with the next
// FakeFirmware.
void *FakeFirmware::firmware_alloc(size_t size, size_t align)
{
	// Rounds up to the alignment, which must be a power of two for the mask to work: 0x1001 with
	// alignment 16 becomes 0x1010.
	uint64_t start = (firmware_next_ + align - 1) & ~uint64_t(align - 1);
	if (start + size > firmware_data_end) {
		std::fprintf(stderr, "fake firmware: firmware data exhausted\n");
		std::abort();
	}
	firmware_next_ = start + size;
	return reinterpret_cast<void *>(start);
}

std::string FakeFirmware::leak_report() const
{
	// Collects what a finished test should not leave behind: pool buffers, pages, open events and
	// noted misuse. With none of these the result is an empty string.
	std::string report;
	char line[128];
	for (const auto &[start, size] : pool_) {
		std::snprintf(line, sizeof(line), "pool buffer %#llx of %u bytes still allocated\n",
			      static_cast<unsigned long long>(start), size);
		report += line;
	}
	for (const auto &[start, range] : pages_) {
		std::snprintf(line, sizeof(line), "%llu pages at %#llx still allocated\n",
			      static_cast<unsigned long long>(range.pages), static_cast<unsigned long long>(start));
		report += line;
	}
	if (!events_.empty())
		report += std::to_string(events_.size()) + " events still open\n";
	for (const std::string &m : misuse_)
		report += "misuse: " + m + "\n";
	return report;
}

/* Configuration tables. */

void FakeFirmware::publish_config_tables()
{
	// Every change publishes a new array and leaves the old one in place, so a pointer read
	// earlier from the system table keeps showing the old entries. At least one element is
	// allocated, so an empty list still has an array of its own.
	auto *array = static_cast<EFI_CONFIGURATION_TABLE *>(
		firmware_alloc(sizeof(EFI_CONFIGURATION_TABLE) * std::max<size_t>(tables_.size(), 1)));
	for (size_t i = 0; i < tables_.size(); i++) {
		array[i].VendorGuid = tables_[i].first;
		array[i].VendorTable = tables_[i].second;
	}
	st_->NumberOfTableEntries = static_cast<UINTN>(tables_.size());
	st_->ConfigurationTable = array;
	// Has to follow both assignments, since the CRC covers the entry count and the array pointer.
	seal(st_);
}

// One call covers three cases: a known GUID gets its pointer replaced, a known GUID with a NULL
// table is removed, and an unknown GUID is added. Removing an unknown GUID is the one failure, and
// it publishes nothing.
EFI_STATUS FakeFirmware::install_config_table(const EFI_GUID &guid, void *table)
{
	auto it = std::find_if(tables_.begin(), tables_.end(),
			       [&](const auto &entry) { return same_guid(entry.first, guid); });
	if (it != tables_.end()) {
		if (table)
			it->second = table;
		else
			tables_.erase(it);
	} else if (table) {
		tables_.emplace_back(guid, table);
	} else {
		return EFI_NOT_FOUND;
	}
	publish_config_tables();
	return EFI_SUCCESS;
}

void FakeFirmware::add_config_table(const EFI_GUID &guid, void *table)
{
	// A table added by the test may repeat a GUID, which the firmware's own
	// service would not allow.
	tables_.emplace_back(guid, table);
	publish_config_tables();
}

void *FakeFirmware::config_table(const EFI_GUID &guid) const
{
	// The first entry wins, which matters when add_config_table() has given the same GUID twice.
	for (const auto &entry : tables_)
		if (same_guid(entry.first, guid))
			return entry.second;
	return nullptr;
}

/* Runtime. */

// As real firmware does once it has a virtual map: the system table's
// pointers to its runtime services and configuration tables move to their
// virtual addresses, and both tables are sealed again. A pointer that no
// descriptor of the map covers stays as it was.
void FakeFirmware::convert_to_virtual(uint32_t descriptor_size)
{
	// Generic over the pointer type, so the same code moves both fields. It works on the copy of
	// the map that SetVirtualAddressMap stored.
	auto convert = [&](auto *&pointer) {
		const uint64_t address = addr(pointer);
		// Steps by the caller's descriptor size, which may exceed the structure. An incomplete
		// last descriptor is skipped, and a size of 0 ends the loop at once instead of repeating
		// offset 0.
		for (size_t offset = 0; descriptor_size && offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= virtual_map_.size();
		     offset += descriptor_size) {
			EFI_MEMORY_DESCRIPTOR d;
			// The stored map is a plain byte vector, so a descriptor is copied out rather than
			// read in place with unknown alignment.
			std::memcpy(&d, virtual_map_.data() + offset, sizeof(d));
			if (d.PhysicalStart <= address && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) {
				// The offset within the region is kept: with a region at 0x1000 mapped to
				// 0xC0001000, address 0x1040 becomes 0xC0001040.
				const uint64_t moved = d.VirtualStart + (address - d.PhysicalStart);
				pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
					static_cast<uintptr_t>(moved));
				return;
			}
		}
	};
	convert(st_->RuntimeServices);
	convert(st_->ConfigurationTable);
	// The members rt_ and st_ still hold the addresses at which the tables can be reached here;
	// only the pointers stored in the system table have moved. Sealing through them therefore
	// keeps working after the conversion.
	seal(rt_);
	seal(st_);
}

/* Handles. */

EFI_HANDLE FakeFirmware::new_handle()
{
	// The address of a small firmware block serves as the handle, which makes it unique and
	// non-null. The index expression below creates an empty record, so the handle is known before
	// it carries any protocol.
	EFI_HANDLE handle = firmware_alloc(16);
	handles_[handle];
	return handle;
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
	// Adds without looking for the GUID first, and creates a record if the handle was unknown. The
	// InstallProtocolInterface service does its own check for a duplicate before it calls this.
	handles_[handle].protocols.emplace_back(guid, interface);
}

void *FakeFirmware::protocol(EFI_HANDLE handle, const EFI_GUID &guid) const
{
	// An unknown handle and a known one without the protocol both give nullptr. Services that must
	// tell them apart look into handles_ themselves.
	auto it = handles_.find(handle);
	if (it == handles_.end())
		return nullptr;
	for (const auto &entry : it->second.protocols)
		if (same_guid(entry.first, guid))
			return entry.second;
	return nullptr;
}

/* Console and variables. */

std::u16string FakeFirmware::console_utf16() const
{
	// Output is kept as one chunk per OutputString call and joined only here.
	std::u16string all;
	for (const auto &chunk : chunks_)
		all += chunk;
	return all;
}

std::string FakeFirmware::console_utf8() const
{
	// Converting after joining lets a surrogate pair be decoded even if its halves were written by
	// two separate OutputString calls.
	return utf16_to_utf8(console_utf16());
}

void FakeFirmware::push_key(uint16_t scan_code, char16_t unicode_char)
{
	keys_.push_back(EFI_INPUT_KEY{scan_code, unicode_char});
}

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
				std::vector<uint8_t> data)
{
	// Replaces a variable of the same name and vendor. Empty data is stored as an empty variable,
	// whereas the SetVariable service takes a size of 0 as a deletion.
	variables_[{name, guid_key(vendor)}] = Variable{attributes, std::move(data)};
}

/* The services as the firmware tables point to them. */

namespace {

EFI_TPL EFIAPI fw_RaiseTPL(EFI_TPL tpl)
{
	ENTER_VOID(RaiseTPL, tpl);
	// The priority level is not tracked, so the previous level reported is the same whatever was
	// raised before.
	return 4; // TPL_APPLICATION
}

VOID EFIAPI fw_RestoreTPL(EFI_TPL tpl)
{
	ENTER_VOID(RestoreTPL, tpl);
}

EFI_STATUS EFIAPI fw_AllocatePages(UINT32 type, UINT32 memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory)
{
	// The arguments are captured before the service runs, so the record holds the address or limit
	// the caller passed in *memory, not the result written there. The NULL test keeps the
	// recording itself from crashing on a bad call.
	ENTER(AllocatePages, type, memory_type, pages, addr(memory), memory ? *memory : 0);
	LEAVE(fw.allocate_pages(type, memory_type, pages, memory));
}

EFI_STATUS EFIAPI fw_FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	ENTER(FreePages, memory, pages);
	LEAVE(fw.free_pages(memory, pages));
}

EFI_STATUS EFIAPI fw_GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
				  UINT32 *version)
{
	// Records the buffer size as it came in; the service overwrites it afterwards.
	ENTER(GetMemoryMap, size ? *size : 0, addr(map), addr(key), addr(descriptor_size), addr(version));
	LEAVE(fw.get_memory_map(size, map, key, descriptor_size, version));
}

EFI_STATUS EFIAPI fw_AllocatePool(UINT32 type, UINTN size, VOID **buffer)
{
	ENTER(AllocatePool, type, size, addr(buffer));
	LEAVE(fw.allocate_pool(type, size, buffer));
}

EFI_STATUS EFIAPI fw_FreePool(VOID *buffer)
{
	ENTER(FreePool, addr(buffer));
	LEAVE(fw.free_pool(buffer));
}

EFI_STATUS EFIAPI fw_CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event)
{
	ENTER(CreateEvent, type, tpl, addr(reinterpret_cast<void *>(notify)), addr(context), addr(event));
	if (!event)
		LEAVE(EFI_INVALID_PARAMETER);
	*event = fw.firmware_alloc(16);
	// Only the type is kept. The notify function and its context appear in the recorded arguments
	// but are not stored, so nothing here calls them back.
	fw.events_[*event] = FakeFirmware::Event{type};
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_SetTimer(EFI_EVENT event, UINT32 type, UINT64 trigger)
{
	ENTER(SetTimer, addr(event), type, trigger);
	auto it = fw.events_.find(event);
	// Only events created with EVT_TIMER can be armed, so the other kinds are refused like unknown
	// ones.
	if (it == fw.events_.end() || !(it->second.type & EVT_TIMER))
		LEAVE(EFI_INVALID_PARAMETER);
	it->second.trigger = type == TimerCancel ? 0 : trigger;
	LEAVE(EFI_SUCCESS);
}

// Time does not pass: an armed timer fires at once, the key event when a
// key is queued. An event that could never fire would hang real firmware.
EFI_STATUS EFIAPI fw_WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index)
{
	ENTER(WaitForEvent, count, addr(events), addr(index));
	if (count == 0 || !events || !index)
		LEAVE(EFI_INVALID_PARAMETER);
	// Events are tried in array order, so the lowest index that fires is reported and later
	// entries are not examined.
	for (UINTN i = 0; i < count; i++) {
		bool fires = false;
		// The key event is not in events_, so it has to be recognised before the lookup. It stays
		// ready until ReadKeyStroke or a reset empties the queue.
		if (events[i] == fw.key_event_) {
			fires = !fw.keys_.empty();
		} else {
			auto it = fw.events_.find(events[i]);
			if (it == fw.events_.end())
				LEAVE(EFI_INVALID_PARAMETER);
			fires = it->second.signalled || it->second.trigger != 0;
			// Waiting uses up a signal but leaves the trigger, so an armed timer fires again on
			// each later wait until it is cancelled.
			it->second.signalled = false;
		}
		if (fires) {
			*index = i;
			LEAVE(EFI_SUCCESS);
		}
	}
	// The test gets a misuse note and an error back where a wait without end would otherwise hang
	// it.
	fw.note_misuse("WaitForEvent on events that never fire");
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SignalEvent(EFI_EVENT event)
{
	ENTER(SignalEvent, addr(event));
	auto it = fw.events_.find(event);
	if (it == fw.events_.end())
		LEAVE(EFI_INVALID_PARAMETER);
	// Sets the flag that WaitForEvent and CheckEvent look at; no notify function is run.
	it->second.signalled = true;
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_CloseEvent(EFI_EVENT event)
{
	ENTER(CloseEvent, addr(event));
	// The console's key event was never entered in events_, so closing it is misuse as well.
	if (!fw.events_.erase(event)) {
		fw.note_misuse("CloseEvent of an unknown event");
		LEAVE(EFI_INVALID_PARAMETER);
	}
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_CheckEvent(EFI_EVENT event)
{
	ENTER(CheckEvent, addr(event));
	if (event == fw.key_event_)
		LEAVE(fw.keys_.empty() ? EFI_NOT_READY : EFI_SUCCESS);
	auto it = fw.events_.find(event);
	if (it == fw.events_.end())
		LEAVE(EFI_INVALID_PARAMETER);
	LEAVE(it->second.signalled || it->second.trigger ? EFI_SUCCESS : EFI_NOT_READY);
}

EFI_STATUS EFIAPI fw_InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol, UINT32 type, VOID *interface)
{
	ENTER(InstallProtocolInterface, addr(handle), addr(protocol), type, addr(interface));
	if (!handle || !protocol)
		LEAVE(EFI_INVALID_PARAMETER);
	// A null handle asks for a new one, which is written back to the caller. An existing handle
	// must not already carry the protocol.
	if (!*handle)
		*handle = fw.new_handle();
	else if (fw.protocol(*handle, *protocol))
		LEAVE(EFI_INVALID_PARAMETER);
	fw.install_protocol(*handle, *protocol, interface);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *old_interface,
						VOID *new_interface)
{
	ENTER(ReinstallProtocolInterface, addr(handle), addr(protocol), addr(old_interface), addr(new_interface));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *interface)
{
	ENTER(UninstallProtocolInterface, addr(handle), addr(protocol), addr(interface));
	auto it = fw.handles_.find(handle);
	if (it == fw.handles_.end() || !protocol)
		LEAVE(EFI_INVALID_PARAMETER);
	auto &list = it->second.protocols;
	for (auto entry = list.begin(); entry != list.end(); ++entry) {
		// Both the GUID and the interface pointer must match, so a caller cannot remove an
		// interface by naming the protocol alone.
		if (same_guid(entry->first, *protocol) && entry->second == interface) {
			// Erasing invalidates the iterator, so the function returns at once instead of
			// continuing the loop.
			list.erase(entry);
			LEAVE(EFI_SUCCESS);
		}
	}
	LEAVE(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI fw_HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface)
{
	ENTER(HandleProtocol, addr(handle), addr(protocol), addr(interface));
	// An unknown handle is an invalid argument, while a known one without the protocol gives
	// EFI_UNSUPPORTED below and a NULL interface.
	if (!protocol || !interface || !fw.handles_.count(handle))
		LEAVE(EFI_INVALID_PARAMETER);
	void *found = fw.protocol(handle, *protocol);
	*interface = found;
	LEAVE(found ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_RegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration)
{
	ENTER(RegisterProtocolNotify, addr(protocol), addr(event), addr(registration));
	LEAVE(EFI_UNSUPPORTED);
}

std::vector<EFI_HANDLE> handles_with(FakeFirmware &fw, UINT32 search, const EFI_GUID *protocol)
{
	std::vector<EFI_HANDLE> found;
	// The protocol pointer is not dereferenced for AllHandles, so it may be NULL then. For other
	// searches the callers must have checked it.
	for (const auto &[handle, record] : fw.handles_)
		if (search == AllHandles || fw.protocol(handle, *protocol))
			found.push_back(handle);
	return found;
}

EFI_STATUS EFIAPI fw_LocateHandle(UINT32 search, EFI_GUID *protocol, VOID *key, UINTN *size, EFI_HANDLE *buffer)
{
	ENTER(LocateHandle, search, addr(protocol), addr(key), size ? *size : 0, addr(buffer));
	if (!size || (search == ByProtocol && !protocol) || (search != ByProtocol && search != AllHandles))
		LEAVE(EFI_INVALID_PARAMETER);
	std::vector<EFI_HANDLE> found = handles_with(fw, search, protocol);
	if (found.empty())
		LEAVE(EFI_NOT_FOUND);
	// The size is in bytes, not handles, both when reported and when compared.
	UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
	if (*size < needed) {
		*size = needed;
		LEAVE(EFI_BUFFER_TOO_SMALL);
	}
	// Tested after the size, so that a call with size 0 and no buffer can be used to ask for the
	// size.
	if (!buffer)
		LEAVE(EFI_INVALID_PARAMETER);
	std::copy(found.begin(), found.end(), buffer);
	*size = needed;
	LEAVE(EFI_SUCCESS);
}

// The handle carrying the protocol whose device path is the longest prefix
// of *path (end node excluded); *path is moved past that prefix.
EFI_STATUS EFIAPI fw_LocateDevicePath(EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
	ENTER(LocateDevicePath, addr(protocol), addr(path), addr(device));
	if (!protocol || !path || !*path || !device)
		LEAVE(EFI_INVALID_PARAMETER);
	const size_t wanted = device_path_bytes_before_end(*path);
	EFI_HANDLE best = nullptr;
	size_t best_len = 0;
	for (const auto &[handle, record] : fw.handles_) {
		if (!fw.protocol(handle, *protocol))
			continue;
		// A candidate needs both the wanted protocol and a device path of its own; handles with
		// just one of them are passed over.
		auto *own = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(fw.protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
		if (!own)
			continue;
		size_t len = device_path_bytes_before_end(own);
		// The length is compared first so that memcmp stays within the nodes of *path. If own
		// paths of 12 and 20 bytes both match, the 20-byte one wins and *path moves on by 20.
		// Testing best for null lets an own path of length 0 match when nothing longer does.
		if (len <= wanted && std::memcmp(own, *path, len) == 0 && (!best || len > best_len)) {
			best = handle;
			best_len = len;
		}
	}
	if (!best)
		LEAVE(EFI_NOT_FOUND);
	*device = best;
	*path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_len);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_InstallConfigurationTable(EFI_GUID *guid, VOID *table)
{
	ENTER(InstallConfigurationTable, addr(guid), addr(table));
	if (!guid)
		LEAVE(EFI_INVALID_PARAMETER);
	LEAVE(fw.install_config_table(*guid, table));
}

EFI_STATUS EFIAPI fw_LoadImage(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source,
			       UINTN size, EFI_HANDLE *image)
{
	ENTER(LoadImage, policy, addr(parent), addr(path), addr(source), size, addr(image));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_StartImage(EFI_HANDLE image, UINTN *exit_size, CHAR16 **exit_data)
{
	ENTER(StartImage, addr(image), addr(exit_size), addr(exit_data));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_Exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16 *data)
{
	ENTER(Exit, addr(image), status, size, addr(data));
	// Returns to the caller instead of ending the image, so code after the call goes on running in
	// a test.
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_UnloadImage(EFI_HANDLE image)
{
	ENTER(UnloadImage, addr(image));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_ExitBootServices(EFI_HANDLE image, UINTN key)
{
	ENTER(ExitBootServices, addr(image), key);
	// The key must be the current one. An allocation or release of pages since the map was read
	// makes it stale; the call then fails without leaving boot services, and the caller can read
	// the map again and retry.
	if (key != fw.map_key_)
		LEAVE(EFI_INVALID_PARAMETER);
	// From now on enter() notes each boot or console service call as misuse, a second
	// ExitBootServices included.
	fw.exited_ = true;
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_GetNextMonotonicCount(UINT64 *count)
{
	ENTER(GetNextMonotonicCount, addr(count));
	// The number returned is the length of the call record, which already includes this call, so
	// it grows from one call to the next until the record is cleared.
	if (!count)
		LEAVE(EFI_INVALID_PARAMETER);
	*count = fw.calls_.size();
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_Stall(UINTN microseconds)
{
	ENTER(Stall, microseconds);
	// Returns at once: the delay shows only in the recorded argument, which keeps tests fast.
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, CHAR16 *data)
{
	ENTER(SetWatchdogTimer, timeout, code, size, addr(data));
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *path,
				       BOOLEAN recursive)
{
	ENTER(ConnectController, addr(controller), addr(driver), addr(path), recursive);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
	ENTER(DisconnectController, addr(controller), addr(driver), addr(child));
	LEAVE(fw.handles_.count(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI fw_OpenProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
				  EFI_HANDLE controller, UINT32 attributes)
{
	ENTER(OpenProtocol, addr(handle), addr(protocol), addr(interface), addr(agent), addr(controller),
	      attributes);
	if (!protocol || !fw.handles_.count(handle))
		LEAVE(EFI_INVALID_PARAMETER);
	void *found = fw.protocol(handle, *protocol);
	// The interface pointer is optional here, unlike in HandleProtocol, so a caller can merely
	// test for the protocol.
	if (interface)
		*interface = found;
	LEAVE(found ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_CloseProtocol(EFI_HANDLE handle, EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller)
{
	ENTER(CloseProtocol, addr(handle), addr(protocol), addr(agent), addr(controller));
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID *protocol, VOID **entries, UINTN *count)
{
	ENTER(OpenProtocolInformation, addr(handle), addr(protocol), addr(entries), addr(count));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count)
{
	ENTER(ProtocolsPerHandle, addr(handle), addr(buffer), addr(count));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_LocateHandleBuffer(UINT32 search, EFI_GUID *protocol, VOID *key, UINTN *count,
					EFI_HANDLE **buffer)
{
	ENTER(LocateHandleBuffer, search, addr(protocol), addr(key), addr(count), addr(buffer));
	if (!count || !buffer || (search == ByProtocol && !protocol) ||
	    (search != ByProtocol && search != AllHandles))
		LEAVE(EFI_INVALID_PARAMETER);
	std::vector<EFI_HANDLE> found = handles_with(fw, search, protocol);
	if (found.empty())
		LEAVE(EFI_NOT_FOUND);
	void *pool;
	// The caller owns this buffer and must release it with FreePool, or it appears in the leak
	// report. Calling allocate_pool() directly means that no AllocatePool call is recorded and
	// failures injected for AllocatePool do not strike here.
	EFI_STATUS status = fw.allocate_pool(EfiBootServicesData,
					     static_cast<uint32_t>(found.size() * sizeof(EFI_HANDLE)), &pool);
	if (status)
		LEAVE(status);
	std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(pool));
	*buffer = static_cast<EFI_HANDLE *>(pool);
	*count = static_cast<UINTN>(found.size());
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface)
{
	ENTER(LocateProtocol, addr(protocol), addr(registration), addr(interface));
	if (!protocol || !interface)
		LEAVE(EFI_INVALID_PARAMETER);
	for (const auto &[handle, record] : fw.handles_) {
		// The first handle that carries the protocol supplies the interface, so with several
		// providers the iteration order of handles_ decides.
		if (void *found = fw.protocol(handle, *protocol)) {
			*interface = found;
			LEAVE(EFI_SUCCESS);
		}
	}
	*interface = nullptr;
	LEAVE(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI fw_InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...)
{
	// Only the handle is recorded, as the variable arguments are not read.
	ENTER(InstallMultipleProtocolInterfaces, addr(handle));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...)
{
	ENTER(UninstallMultipleProtocolInterfaces, addr(handle));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_CalculateCrc32(VOID *data, UINTN size, UINT32 *crc)
{
	ENTER(CalculateCrc32, addr(data), size, addr(crc));
	if (!data || !crc || size == 0)
		LEAVE(EFI_INVALID_PARAMETER);
	*crc = crc32(static_cast<const uint8_t *>(data), size);
	LEAVE(EFI_SUCCESS);
}

VOID EFIAPI fw_CopyMem(VOID *destination, VOID *source, UINTN length)
{
	ENTER_VOID(CopyMem, addr(destination), addr(source), length);
	// memmove rather than memcpy, because the UEFI service allows source and destination to
	// overlap.
	std::memmove(destination, source, length);
}

VOID EFIAPI fw_SetMem(VOID *buffer, UINTN size, UINT8 value)
{
	ENTER_VOID(SetMem, addr(buffer), size, value);
	// The service takes the size before the value, the reverse of memset, so the two are swapped
	// here.
	std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI fw_CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
				   const EFI_GUID *group, EFI_EVENT *event)
{
	ENTER(CreateEventEx, type, tpl, addr(reinterpret_cast<void *>(notify)), addr(context), addr(group),
	      addr(event));
	LEAVE(EFI_UNSUPPORTED);
}

/* Runtime services. */

EFI_STATUS EFIAPI fw_GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities)
{
	ENTER(GetTime, addr(time), addr(capabilities));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SetTime(EFI_TIME *time)
{
	ENTER(SetTime, addr(time));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_GetWakeupTime(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time)
{
	ENTER(GetWakeupTime, addr(enabled), addr(pending), addr(time));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SetWakeupTime(BOOLEAN enable, EFI_TIME *time)
{
	ENTER(SetWakeupTime, enable, addr(time));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
					  EFI_MEMORY_DESCRIPTOR *map)
{
	ENTER(SetVirtualAddressMap, size, descriptor_size, version, addr(map));
	// Both misuse checks only leave a note; the call then goes on and its map replaces the one
	// stored before.
	if (!fw.exited_)
		fw.note_misuse("SetVirtualAddressMap before ExitBootServices");
	if (fw.virtual_map_set_)
		fw.note_misuse("SetVirtualAddressMap called twice");
	fw.virtual_map_set_ = true;
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
	// Keeps a copy of the caller's bytes for convert_to_virtual(), which reads them next. A NULL
	// map is stored as an empty one, whatever the size says.
	fw.virtual_map_.assign(bytes, bytes + (map ? size : 0));
	// The status to return is held in a member, and the tables are converted only if it is
	// success. A failure injected through a rule returns earlier, before the map is even stored.
	if (fw.virtual_map_status_ == EFI_SUCCESS)
		fw.convert_to_virtual(descriptor_size);
	LEAVE(fw.virtual_map_status_);
}

EFI_STATUS EFIAPI fw_ConvertPointer(UINTN disposition, VOID **address)
{
	ENTER(ConvertPointer, disposition, addr(address));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_GetVariable(CHAR16 *name, EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data)
{
	ENTER(GetVariable, addr(name), addr(vendor), addr(attributes), size ? *size : 0, addr(data));
	if (!name || !vendor || !size)
		LEAVE(EFI_INVALID_PARAMETER);
	auto it = fw.variables_.find({std::u16string(name), guid_key(*vendor)});
	if (it == fw.variables_.end())
		LEAVE(EFI_NOT_FOUND);
	const auto &value = it->second.data;
	// Reports the size needed without touching the data buffer, so a call with size 0 serves as a
	// size query.
	if (*size < value.size()) {
		*size = static_cast<UINTN>(value.size());
		LEAVE(EFI_BUFFER_TOO_SMALL);
	}
	// An empty value needs no buffer, so NULL is accepted for it.
	if (!data && !value.empty())
		LEAVE(EFI_INVALID_PARAMETER);
	std::copy(value.begin(), value.end(), static_cast<uint8_t *>(data));
	*size = static_cast<UINTN>(value.size());
	if (attributes)
		*attributes = it->second.attributes;
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *vendor)
{
	ENTER(GetNextVariableName, addr(size), addr(name), addr(vendor));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SetVariable(CHAR16 *name, EFI_GUID *vendor, UINT32 attributes, UINTN size, VOID *data)
{
	ENTER(SetVariable, addr(name), addr(vendor), attributes, size, addr(data));
	if (!name || !vendor || (size && !data))
		LEAVE(EFI_INVALID_PARAMETER);
	std::pair<std::u16string, std::string> key{std::u16string(name), guid_key(*vendor)};
	// Deletion is asked for by a size of 0 or by attributes of 0, and deleting a variable that
	// does not exist gives EFI_NOT_FOUND.
	if (size == 0 || attributes == 0) {
		LEAVE(fw.variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND);
	}
	const uint8_t *bytes = static_cast<const uint8_t *>(data);
	fw.variables_[key] = FakeFirmware::Variable{attributes, std::vector<uint8_t>(bytes, bytes + size)};
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_GetNextHighMonotonicCount(UINT32 *count)
{
	ENTER(GetNextHighMonotonicCount, addr(count));
	LEAVE(EFI_UNSUPPORTED);
}

// Recorded only: a test sees that the reset was asked for, and the caller
// goes on, which real firmware would not let it do.
VOID EFIAPI fw_ResetSystem(UINT32 type, EFI_STATUS status, UINTN size, VOID *data)
{
	ENTER_VOID(ResetSystem, type, status, size, addr(data));
}

EFI_STATUS EFIAPI fw_UpdateCapsule(VOID **headers, UINTN count, EFI_PHYSICAL_ADDRESS list)
{
	ENTER(UpdateCapsule, addr(headers), count, list);
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_QueryCapsuleCapabilities(VOID **headers, UINTN count, UINT64 *maximum, UINT32 *reset)
{
	ENTER(QueryCapsuleCapabilities, addr(headers), count, addr(maximum), addr(reset));
	LEAVE(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage, UINT64 *remaining,
				       UINT64 *maximum_size)
{
	ENTER(QueryVariableInfo, attributes, addr(maximum_storage), addr(remaining), addr(maximum_size));
	LEAVE(EFI_UNSUPPORTED);
}

/* Console protocols. */

EFI_STATUS EFIAPI fw_ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended)
{
	ENTER(ConOutReset, addr(self), extended);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *string)
{
	ENTER(OutputString, addr(self), addr(string));
	// A wrong This pointer is noted, yet the text is still taken, so the console output stays
	// complete for the test.
	if (self != fw.con_out_)
		fw.note_misuse("OutputString with a This that is not ConOut");
	if (!string)
		LEAVE(EFI_INVALID_PARAMETER);
	fw.chunks_.emplace_back(string);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *string)
{
	ENTER(TestString, addr(self), addr(string));
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns, UINTN *rows)
{
	ENTER(QueryMode, addr(self), mode, addr(columns), addr(rows));
	// Mode 0 is the only one, in agreement with the MaxMode of 1 set by the constructor and with
	// SetMode.
	if (mode != 0 || !columns || !rows)
		LEAVE(EFI_UNSUPPORTED);
	*columns = 80;
	*rows = 25;
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode)
{
	ENTER(SetMode, addr(self), mode);
	LEAVE(mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fw_SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute)
{
	ENTER(SetAttribute, addr(self), attribute);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self)
{
	ENTER(ClearScreen, addr(self));
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row)
{
	ENTER(SetCursorPosition, addr(self), column, row);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible)
{
	ENTER(EnableCursor, addr(self), visible);
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended)
{
	ENTER(ConInReset, addr(self), extended);
	// Throws away keys queued but not yet read, so a key pushed before the reset is lost to the
	// caller.
	fw.keys_.clear();
	LEAVE(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fw_ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
	ENTER(ReadKeyStroke, addr(self), addr(key));
	if (!key)
		LEAVE(EFI_INVALID_PARAMETER);
	// An empty queue gives EFI_NOT_READY rather than waiting; a caller that wants to wait uses
	// WaitForEvent on the key event.
	if (fw.keys_.empty())
		LEAVE(EFI_NOT_READY);
	*key = fw.keys_.front();
	// Keys are handed out in the order they were pushed, and each is read once.
	fw.keys_.erase(fw.keys_.begin());
	LEAVE(EFI_SUCCESS);
}

template <typename T> T *firmware_object(FakeFirmware &fw)
{
	// Allocates from firmware memory with an alignment of at least 16. The object is zeroed, so
	// table entries the constructor does not fill are null.
	T *object = static_cast<T *>(fw.firmware_alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T)));
	std::memset(object, 0, sizeof(T));
	return object;
}

} // namespace

/* Construction. */

FakeFirmware &FakeFirmware::active()
{
	// Without an instance there is nowhere to record the call or note the misuse, so the process
	// stops with a message.
	if (!active_firmware) {
		std::fprintf(stderr, "fake firmware: a service was called with no firmware present\n");
		std::abort();
	}
	return *active_firmware;
}

FakeFirmware::FakeFirmware() : counts_(static_cast<unsigned>(Service::Count), 0)
{
	// Checked before the shared memory is touched, since going on would wipe the tables and
	// buffers of the instance still alive.
	if (active_firmware) {
		std::fprintf(stderr, "fake firmware: only one may exist at a time\n");
		std::abort();
	}
	// Must come first: everything below writes into the simulated memory. The previous poisoning
	// is lifted next, and only then is the pool range poisoned again, as the reverse order would
	// undo it.
	map_ram();
	// Zero pages for every firmware: the previous one's data is gone.
	ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(ram_base), ram_end - ram_base);
	// For a private anonymous mapping this drops the pages, and the next access finds them filled
	// with zeros. That is cheaper than clearing the whole range by hand.
	madvise(reinterpret_cast<void *>(ram_base), ram_end - ram_base, MADV_DONTNEED);
	// Pool memory is unusable until AllocatePool hands a piece of it out.
	ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(pool_base), pool_end - pool_base);
	active_firmware = this;

	bs_ = firmware_object<EFI_BOOT_SERVICES>(*this);
	bs_->Hdr.Signature = 0x56524553544f4f42ull; // "BOOTSERV"
	bs_->Hdr.Revision = 0x00020046;
	bs_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
// Joins the field name with the fw_ prefix, so each table field needs a function of the same name
// above, and the compiler checks that the signatures agree.
#define FAKE_BOOT_SERVICE(name) bs_->name = fw_##name;
	FAKE_BOOT_SERVICE(RaiseTPL) FAKE_BOOT_SERVICE(RestoreTPL) FAKE_BOOT_SERVICE(AllocatePages)
	FAKE_BOOT_SERVICE(FreePages) FAKE_BOOT_SERVICE(GetMemoryMap) FAKE_BOOT_SERVICE(AllocatePool)
	FAKE_BOOT_SERVICE(FreePool) FAKE_BOOT_SERVICE(CreateEvent) FAKE_BOOT_SERVICE(SetTimer)
	FAKE_BOOT_SERVICE(WaitForEvent) FAKE_BOOT_SERVICE(SignalEvent) FAKE_BOOT_SERVICE(CloseEvent)
	FAKE_BOOT_SERVICE(CheckEvent) FAKE_BOOT_SERVICE(InstallProtocolInterface)
	FAKE_BOOT_SERVICE(ReinstallProtocolInterface) FAKE_BOOT_SERVICE(UninstallProtocolInterface)
	FAKE_BOOT_SERVICE(HandleProtocol) FAKE_BOOT_SERVICE(RegisterProtocolNotify)
	FAKE_BOOT_SERVICE(LocateHandle) FAKE_BOOT_SERVICE(LocateDevicePath)
	FAKE_BOOT_SERVICE(InstallConfigurationTable) FAKE_BOOT_SERVICE(LoadImage)
	FAKE_BOOT_SERVICE(StartImage) FAKE_BOOT_SERVICE(Exit) FAKE_BOOT_SERVICE(UnloadImage)
	FAKE_BOOT_SERVICE(ExitBootServices) FAKE_BOOT_SERVICE(GetNextMonotonicCount)
	FAKE_BOOT_SERVICE(Stall) FAKE_BOOT_SERVICE(SetWatchdogTimer) FAKE_BOOT_SERVICE(ConnectController)
	FAKE_BOOT_SERVICE(DisconnectController) FAKE_BOOT_SERVICE(OpenProtocol)
	FAKE_BOOT_SERVICE(CloseProtocol) FAKE_BOOT_SERVICE(OpenProtocolInformation)
	FAKE_BOOT_SERVICE(ProtocolsPerHandle) FAKE_BOOT_SERVICE(LocateHandleBuffer)
	FAKE_BOOT_SERVICE(LocateProtocol) FAKE_BOOT_SERVICE(InstallMultipleProtocolInterfaces)
	FAKE_BOOT_SERVICE(UninstallMultipleProtocolInterfaces) FAKE_BOOT_SERVICE(CalculateCrc32)
	FAKE_BOOT_SERVICE(CopyMem) FAKE_BOOT_SERVICE(SetMem) FAKE_BOOT_SERVICE(CreateEventEx)
#undef FAKE_BOOT_SERVICE

	rt_ = firmware_object<EFI_RUNTIME_SERVICES>(*this);
	rt_->Hdr.Signature = 0x56524553544e5552ull; // "RUNTSERV"
	rt_->Hdr.Revision = 0x00020046;
	rt_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
#define FAKE_RUNTIME_SERVICE(name) rt_->name = fw_##name;
	FAKE_RUNTIME_SERVICE(GetTime) FAKE_RUNTIME_SERVICE(SetTime) FAKE_RUNTIME_SERVICE(GetWakeupTime)
	FAKE_RUNTIME_SERVICE(SetWakeupTime) FAKE_RUNTIME_SERVICE(SetVirtualAddressMap)
	FAKE_RUNTIME_SERVICE(ConvertPointer) FAKE_RUNTIME_SERVICE(GetVariable)
	FAKE_RUNTIME_SERVICE(GetNextVariableName) FAKE_RUNTIME_SERVICE(SetVariable)
	FAKE_RUNTIME_SERVICE(GetNextHighMonotonicCount) FAKE_RUNTIME_SERVICE(ResetSystem)
	FAKE_RUNTIME_SERVICE(UpdateCapsule) FAKE_RUNTIME_SERVICE(QueryCapsuleCapabilities)
	FAKE_RUNTIME_SERVICE(QueryVariableInfo)
#undef FAKE_RUNTIME_SERVICE
	seal(rt_);

	con_out_mode_ = firmware_object<SIMPLE_TEXT_OUTPUT_MODE>(*this);
	con_out_mode_->MaxMode = 1;
	con_out_ = firmware_object<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(*this);
	con_out_->Reset = fw_ConOutReset;
	con_out_->OutputString = fw_OutputString;
	con_out_->TestString = fw_TestString;
	con_out_->QueryMode = fw_QueryMode;
	con_out_->SetMode = fw_SetMode;
	con_out_->SetAttribute = fw_SetAttribute;
	con_out_->ClearScreen = fw_ClearScreen;
	con_out_->SetCursorPosition = fw_SetCursorPosition;
	con_out_->EnableCursor = fw_EnableCursor;
	con_out_->Mode = con_out_mode_;

	// Kept out of events_ on purpose of its handling: WaitForEvent and CheckEvent compare against
	// this pointer and look at the key queue instead of a signal flag.
	key_event_ = firmware_alloc(16);
	con_in_ = firmware_object<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(*this);
	con_in_->Reset = fw_ConInReset;
	con_in_->ReadKeyStroke = fw_ReadKeyStroke;
	con_in_->WaitForKey = key_event_;

	console_out_handle_ = new_handle();
	console_in_handle_ = new_handle();

	static const char16_t vendor[] = u"xzboot fake firmware";
	// The string is copied into simulated memory so that the system table points there rather than
	// into the test program. The size includes the terminating zero.
	auto *vendor_copy = static_cast<CHAR16 *>(firmware_alloc(sizeof(vendor)));
	std::memcpy(vendor_copy, vendor, sizeof(vendor));

	st_ = firmware_object<EFI_SYSTEM_TABLE>(*this);
	st_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
	st_->Hdr.Revision = 0x00020046;
	st_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
	st_->FirmwareVendor = vendor_copy;
	st_->FirmwareRevision = 1;
	st_->ConsoleInHandle = console_in_handle_;
	st_->ConIn = con_in_;
	st_->ConsoleOutHandle = console_out_handle_;
	st_->ConOut = con_out_;
	// Standard error shares the console's handle and protocol, so text written to either ends up
	// in the same chunks in call order.
	st_->StandardErrorHandle = console_out_handle_;
	st_->StdErr = con_out_;
	st_->RuntimeServices = rt_;
	st_->BootServices = bs_;
	// Fills in the empty table list and seals the system table, so it has to follow the
	// assignments above.
	publish_config_tables();

	// The default map is a single conventional row; a test can replace it with set_memory_map()
	// before it runs the code under test.
	set_memory_map({Region{EfiConventionalMemory, default_conventional_base,
			       (default_conventional_end - default_conventional_base) / EFI_PAGE_SIZE}});
}

FakeFirmware::~FakeFirmware()
{
	// Lifts all poisoning but leaves the range mapped for the next instance. With the pointer
	// cleared, a service called late aborts in active() instead of using a dead object.
	ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(ram_base), ram_end - ram_base);
	active_firmware = nullptr;
}

} // namespace fake

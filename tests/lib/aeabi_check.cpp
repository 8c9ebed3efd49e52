/*
 * The run-time ABI helpers run on an ARM processor: each entry point is
 * called with its own register convention and its results are held against
 * the identities of truncating division (n = q * d + r, |r| < |d|, r takes
 * n's sign) and against the compiler's inline shifts.
 */
#include <stdint.h>

extern "C" {
// The helpers are declared without their real parameters because their addresses are just handed
// to check_call and check_traps, which take the argument registers as an array. No C++ call may go
// through these signatures.
void __aeabi_uidiv(void);
void __aeabi_idiv(void);
void __aeabi_uidivmod(void);
void __aeabi_idivmod(void);
void __aeabi_uldivmod(void);
void __aeabi_ldivmod(void);
void __aeabi_llsl(void);
void __aeabi_llsr(void);
void __aeabi_lasr(void);
void __clzsi2(void);

void check_write(const char *text);
// Takes r0 to r3 from in and leaves the result registers in out. A zero return means that the
// helper did not keep the registers it must preserve, which call() reports under its own name.
int check_call(void (*helper)(void), const uint32_t in[4], uint32_t out[4]);
// Returns nonzero when the helper trapped on these operands, which is what the zero-divisor checks
// want.
int check_traps(void (*helper)(void), const uint32_t in[4]);
int check_main(void);
}

namespace {

// Counts failures beyond those printed as well, since it is also check_main's return value.
int failures;
/* Enough to see which helper goes wrong without flooding the log. */
constexpr int failures_shown = 10;

void fail(const char *what)
{
	// The increment happens whether or not the text is printed: counts 0 to 9 before it print,
	// later ones only add up.
	if (failures++ < failures_shown) {
		check_write("FAIL: ");
		check_write(what);
		check_write("\n");
	}
}

// The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
// join(1, 2) is 0x200000001.
uint64_t join(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

/* Results of one call; a clobbered callee-saved register is a failure too. */
struct call_result {
	uint32_t r[4];
};

// A register failure does not end the check: the results are still returned, so the caller can
// report a wrong value separately.
call_result call(void (*helper)(void), uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3, const char *name)
{
	const uint32_t in[4] = {r0, r1, r2, r3};
	call_result out{};
	if (!check_call(helper, in, out.r))
		fail(name);
	return out;
}

// The negation is done in unsigned arithmetic, because -INT64_MIN would overflow; here it gives
// 2^63.
uint64_t magnitude(int64_t value) { return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value); }

// The bound on r is needed beside the sum: 7 / 7 answered as q = 0, r = 7 satisfies the sum but
// not r < d.
bool truncating_u(uint64_t n, uint64_t d, uint64_t q, uint64_t r) { return r < d && q * d + r == n; }

// The sign test rejects rounding towards minus infinity. For -7 / 2, both q = -3, r = -1 and q =
// -4, r = 1 add up to n, but only the first has a remainder with n's sign.
bool truncating_s(int64_t n, int64_t d, int64_t q, int64_t r)
{
	bool sign_ok = r == 0 || ((r < 0) == (n < 0));
	// The product and sum are formed unsigned, so an odd result from a helper wraps instead of
	// causing signed overflow in the check itself.
	return sign_ok && magnitude(r) < magnitude(d) && static_cast<uint64_t>(q) * static_cast<uint64_t>(d) + static_cast<uint64_t>(r) == static_cast<uint64_t>(n);
}

/* The quotient-only helpers take nothing in r2: a caller leaves anything
 * there, here the address of a word that must stay as it was. */
constexpr uint32_t canary_value = 0xC0DECAFEu;
volatile uint32_t canary = canary_value;

uint32_t quotient_only(void (*helper)(void), uint32_t n, uint32_t d, const char *name, const char *canary_name)
{
	canary = canary_value;
	uint32_t q = call(helper, n, d, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&canary)), 0, name).r[0];
	if (canary != canary_value)
		fail(canary_name);
	return q;
}

void check_divide_32(uint32_t n, uint32_t d)
{
	call_result a = call(__aeabi_uidivmod, n, d, 0, 0, "uidivmod keeps registers");
	if (!truncating_u(n, d, a.r[0], a.r[1]))
		fail("uidivmod");
	if (quotient_only(__aeabi_uidiv, n, d, "uidiv keeps registers", "uidiv writes through r2") != a.r[0])
		fail("uidiv");
	int32_t sn = static_cast<int32_t>(n), sd = static_cast<int32_t>(d);
	call_result s = call(__aeabi_idivmod, n, d, 0, 0, "idivmod keeps registers");
	int32_t q = static_cast<int32_t>(s.r[0]), r = static_cast<int32_t>(s.r[1]);
	bool wraps = sn == INT32_MIN && sd == -1;
	if (wraps ? (q != INT32_MIN || r != 0) : !truncating_s(sn, sd, q, r))
		fail("idivmod");
	if (quotient_only(__aeabi_idiv, n, d, "idiv keeps registers", "idiv writes through r2") != s.r[0])
		fail("idiv");
}

void check_divide_64(uint64_t n, uint64_t d)
{
	// Each 64-bit operand travels as two registers, low word first: n in r0 and r1, d in r2 and
	// r3. The quotient comes back in r0 and r1, the remainder in r2 and r3.
	uint32_t nl = static_cast<uint32_t>(n), nh = static_cast<uint32_t>(n >> 32);
	uint32_t dl = static_cast<uint32_t>(d), dh = static_cast<uint32_t>(d >> 32);
	call_result a = call(__aeabi_uldivmod, nl, nh, dl, dh, "uldivmod keeps registers");
	if (!truncating_u(n, d, join(a.r[0], a.r[1]), join(a.r[2], a.r[3])))
		fail("uldivmod");
	int64_t sn = static_cast<int64_t>(n), sd = static_cast<int64_t>(d);
	call_result s = call(__aeabi_ldivmod, nl, nh, dl, dh, "ldivmod keeps registers");
	int64_t q = static_cast<int64_t>(join(s.r[0], s.r[1])), r = static_cast<int64_t>(join(s.r[2], s.r[3]));
	bool wraps = sn == INT64_MIN && sd == -1;
	if (wraps ? (q != INT64_MIN || r != 0) : !truncating_s(sn, sd, q, r))
		fail("ldivmod");
}

void check_shifts(uint64_t value, uint32_t count)
{
	uint32_t low = static_cast<uint32_t>(value), high = static_cast<uint32_t>(value >> 32);
	volatile uint32_t inline_count = count; /* keeps the compiler's own shift inline code */
	// C++ leaves shifts by 64 or more undefined, so the expected value is spelled out for them: 0,
	// or copies of the sign bit for the arithmetic shift. A count of 100 turns 0x8000000000000000
	// into 0, 0 and -1.
	uint64_t left = count < 64 ? value << inline_count : 0;
	uint64_t right = count < 64 ? value >> inline_count : 0;
	int64_t arithmetic = count < 64 ? static_cast<int64_t>(value) >> inline_count : (static_cast<int64_t>(value) < 0 ? -1 : 0);
	call_result l = call(__aeabi_llsl, low, high, count, 0, "llsl keeps registers");
	if (join(l.r[0], l.r[1]) != left)
		fail("llsl");
	call_result r = call(__aeabi_llsr, low, high, count, 0, "llsr keeps registers");
	if (join(r.r[0], r.r[1]) != right)
		fail("llsr");
	call_result a = call(__aeabi_lasr, low, high, count, 0, "lasr keeps registers");
	if (static_cast<int64_t>(join(a.r[0], a.r[1])) != arithmetic)
		fail("lasr");
}

/* Expected counts from how each value is built, not from a count of the
 * compiler's, which on ARMv4 would be a call of the helper under test. */
void check_leading_zeros()
{
	// Zero has no top bit for the loop below to build, so it is checked apart.
	if (call(__clzsi2, 0, 0, 0, 0, "clzsi2 keeps registers").r[0] != 32)
		fail("clzsi2 of 0");
	for (uint32_t top = 0; top < 32; top++) {
		uint32_t bit = 1u << top;
		// Below the top bit come no bits, all bits, and a mixture. For top = 4 the values are
		// 0x10, 0x1f and 0x15, and 27 is expected of each.
		const uint32_t belows[] = {0, bit - 1, (bit - 1) & 0xa5a5a5a5u};
		for (uint32_t below : belows)
			if (call(__clzsi2, bit | below, 0, 0, 0, "clzsi2 keeps registers").r[0] != 31 - top)
				fail("clzsi2");
	}
}

/* A fixed-seed generator, so that every run checks the same operands. */
uint64_t random_state = 0x5eed2024u;
// A xorshift step. The state must not start at 0, since the shifts and XORs would then keep it at
// 0 for good.
uint64_t next_random()
{
	random_state ^= random_state << 13;
	random_state ^= random_state >> 7;
	random_state ^= random_state << 17;
	return random_state;
}

constexpr uint64_t edges[] = {
	0, 1, 2, 3, 7, 10, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff, 0x100000000ull,
	0x123456789abcdefull, 0x7fffffffffffffffull, 0x8000000000000000ull, 0x8000000000000001ull,
	0xffffffff80000000ull, 0xfffffffffffffffeull, 0xffffffffffffffffull,
};

// Here a normal return from the helper is the failure.
void check_trap(void (*helper)(void), uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3, const char *name)
{
	const uint32_t in[4] = {r0, r1, r2, r3};
	if (!check_traps(helper, in))
		fail(name);
}

} // namespace

int check_main(void)
{
	for (uint64_t n : edges)
		for (uint64_t d : edges) {
			// The two guards differ because the 32-bit check sees just the low word: 0x100000000
			// is a valid 64-bit divisor but truncates to 0.
			if (static_cast<uint32_t>(d) != 0)
				check_divide_32(static_cast<uint32_t>(n), static_cast<uint32_t>(d));
			if (d != 0)
				check_divide_64(n, d);
		}
	for (int i = 0; i < 5000; i++) {
		// The random right shift of 0 to 63 spreads the operands over all sizes; unshifted words
		// would nearly always be close to 64 bits long.
		uint64_t n = next_random() >> (next_random() % 64);
		uint64_t d = next_random() >> (next_random() % 64);
		if (static_cast<uint32_t>(d) != 0)
			check_divide_32(static_cast<uint32_t>(n), static_cast<uint32_t>(d));
		if (d != 0)
			check_divide_64(n, d);
	}
	// The counts sit on both sides of 32, where bits cross from one word to the other, and of 64,
	// where nothing of the value is left.
	constexpr uint32_t counts[] = {0, 1, 31, 32, 33, 63, 64, 100};
	for (uint64_t value : edges)
		for (uint32_t count : counts)
			check_shifts(value, count);

	check_leading_zeros();

	// The dividends include 0 and the most negative value, so that neither 0 / 0 nor a sign
	// adjustment gets round the trap.
	check_trap(__aeabi_uidiv, 1, 0, 0, 0, "uidiv by zero traps");
	check_trap(__aeabi_idiv, 1, 0, 0, 0, "idiv by zero traps");
	check_trap(__aeabi_uidivmod, 0, 0, 0, 0, "uidivmod by zero traps");
	check_trap(__aeabi_idivmod, 0x80000000u, 0, 0, 0, "idivmod by zero traps");
	check_trap(__aeabi_uldivmod, 1, 1, 0, 0, "uldivmod by zero traps");
	check_trap(__aeabi_ldivmod, 0, 0x80000000u, 0, 0, "ldivmod by zero traps");

	check_write(failures ? "run-time ABI helpers: FAILED\n" : "run-time ABI helpers: all checks passed\n");
	return failures;
}

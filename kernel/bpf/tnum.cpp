/*
 * Tristate-number arithmetic: pure functions on {value, mask} pairs.
 */
#include <zelvo/tnum.h>
#include <zelvo/bitops.h>
#include <zelvo/sprintf.h>

// Tracks what is known of a 64-bit value whose bits may be partly unknown: a set mask bit is
// unknown and has a zero value bit, and a clear mask bit means the value bit is exact. Operations
// return a pair covering the results their inputs can give, sometimes with extra ones. Keeping
// value and mask disjoint is the invariant the arithmetic relies on.
struct tnum tnum_const(u64 value) { return TNUM(value, 0); }

// Keeps the leading bits that both ends share. For 4 to 6, chi is 2, bits is 2 and delta is 3,
// giving {4, 3}, which covers 4 to 7.
struct tnum tnum_range(u64 min, u64 max)
{
	u64 chi = min ^ max;
	int bits = chi ? 64 - __builtin_clzll(chi) : 0;

	/* The ends differ in the sign bit: nothing is known. */
	if (bits > 63)
		return tnum_unknown;
	u64 delta = (1ULL << bits) - 1;
	return TNUM(min & ~delta, delta);
}

struct tnum tnum_lshift(struct tnum a, u8 shift) { return TNUM(a.value << shift, a.mask << shift); }

struct tnum tnum_rshift(struct tnum a, u8 shift) { return TNUM(a.value >> shift, a.mask >> shift); }

struct tnum tnum_arshift(struct tnum a, u8 min_shift, u8 insn_bitness)
{
	/* The 32-bit form leaves the upper halves zero, as a 32-bit result does. */
	if (insn_bitness == 32)
		return TNUM((u32)((s32)(u32)a.value >> min_shift), (u32)((s32)(u32)a.mask >> min_shift));
	// The mask is shifted arithmetically too, so an unknown sign bit makes the bits copied from it
	// unknown.
	return TNUM((u64)((s64)a.value >> min_shift), (u64)((s64)a.mask >> min_shift));
}

// sv is the smallest sum and sigma the largest, and bits where they differ depend on carries. {1,
// 2} + {1, 0} gives sv 2, sigma 4 and chi 6, so the result is {0, 6}.
struct tnum tnum_add(struct tnum a, struct tnum b)
{
	u64 sm = a.mask + b.mask;
	u64 sv = a.value + b.value;
	u64 sigma = sm + sv;
	u64 chi = sigma ^ sv;
	u64 mu = chi | a.mask | b.mask;
	return TNUM(sv & ~mu, mu);
}

// alpha is the largest difference and beta the smallest, so their differing bits depend on
// borrows.
struct tnum tnum_sub(struct tnum a, struct tnum b)
{
	u64 dv = a.value - b.value;
	u64 alpha = dv + a.mask;
	u64 beta = dv - b.mask;
	u64 chi = alpha ^ beta;
	u64 mu = chi | a.mask | b.mask;
	return TNUM(dv & ~mu, mu);
}

struct tnum tnum_and(struct tnum a, struct tnum b)
{
	u64 alpha = a.value | a.mask;
	u64 beta = b.value | b.mask;
	u64 v = a.value & b.value;
	return TNUM(v, alpha & beta & ~v);
}

struct tnum tnum_or(struct tnum a, struct tnum b)
{
	u64 v = a.value | b.value;
	u64 mu = a.mask | b.mask;
	return TNUM(v, mu & ~v);
}

struct tnum tnum_xor(struct tnum a, struct tnum b)
{
	u64 v = a.value ^ b.value;
	u64 mu = a.mask | b.mask;
	return TNUM(v & ~mu, mu);
}

struct tnum tnum_mul(struct tnum a, struct tnum b)
{
	// The known parts multiply exactly, and acc_m gathers the uncertainty separately.
	u64 acc_v = a.value * b.value;
	u64 acc_m = 0;

	/* Shift-and-add: each possibly-set bit of a adds a shifted b. */
	while (a.value || a.mask) {
		if (a.value & 1) {
			acc_m = acc_m | b.mask | (acc_m + b.mask);
		} else if (a.mask & 1) {
			u64 x = b.value | b.mask;
			acc_m = acc_m | x | (acc_m + x);
		}
		a = tnum_rshift(a, 1);
		b = tnum_lshift(b, 1);
	}
	return tnum_add(TNUM(acc_v, 0), TNUM(0, acc_m));
}

// Both inputs must describe the same value: a bit known in either is known in the result.
struct tnum tnum_intersect(struct tnum a, struct tnum b)
{
	u64 v = a.value | b.value;
	u64 mu = a.mask & b.mask;
	return TNUM(v & ~mu, mu);
}

struct tnum tnum_cast(struct tnum a, u8 size)
{
	u64 keep = size >= 8 ? ~0ULL : (1ULL << (size * 8)) - 1;
	return TNUM(a.value & keep, a.mask & keep);
}

bool tnum_is_aligned(struct tnum a, u64 size)
{
	if (!size)
		return true;
	// Works for powers of two, where size - 1 selects the low bits.
	return !((a.value | a.mask) & (size - 1));
}

// True when the values b allows are all allowed by a.
bool tnum_in(struct tnum a, struct tnum b)
{
	if (b.mask & ~a.mask)
		return false;
	b.value &= ~a.mask;
	return a.value == b.value;
}

struct tnum tnum_subreg(struct tnum a) { return tnum_cast(a, 4); }

struct tnum tnum_clear_subreg(struct tnum a) { return tnum_lshift(tnum_rshift(a, 32), 32); }

struct tnum tnum_const_subreg(struct tnum a, u32 value) { return tnum_or(tnum_clear_subreg(a), tnum_const(value)); }

int tnum_strn(char *str, size_t size, struct tnum a)
{
	return snprintf(str, size, "(%#llx; %#llx)", (unsigned long long)a.value, (unsigned long long)a.mask);
}

// Multi-precision integers: records and constants, addition, comparison,
// shifts, multiplication (schoolbook, Karatsuba, unbalanced), division,
// modular arithmetic, exponentiation and inversion, checked against GMP on
// randomised signed operands of 1 to 4096 bits, and the reporting of
// failed allocations.
#include <gmp.h>
#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/mpi.h>
#include <zelvo/errno.h>

namespace {

using MpiPtr = std::unique_ptr<struct mpi, void (*)(struct mpi *)>;
// The deleter runs when the pointer leaves scope, so an early return from a failed ASSERT still
// releases the record. A null result is held without a call to mpi_free.
MpiPtr own(struct mpi *p) { return MpiPtr(p, mpi_free); }

// Owns one GMP integer, released in the destructor. The two conversion operators let a Z be passed
// straight to GMP functions. GMP's macros, such as mpz_sgn and mpz_cmp_ui, reach into the struct
// and get no conversion, which is why they are given z.v.
struct Z {
	mpz_t v;
	Z() { mpz_init(v); }
	explicit Z(long x) { mpz_init_set_si(v, x); }
	explicit Z(int x) { mpz_init_set_si(v, x); }
	// The text is hexadecimal without a 0x prefix, with an optional leading minus: Z("42") is 66,
	// while Z(42) is 42.
	explicit Z(const char *hex) { mpz_init_set_str(v, hex, 16); }
	Z(const Z &o) { mpz_init_set(v, o.v); }
	Z &operator=(const Z &o) { mpz_set(v, o.v); return *this; }
	~Z() { mpz_clear(v); }
	operator mpz_ptr() { return v; }
	operator mpz_srcptr() const { return v; }
	// GMP allocates the text with its own allocator, so it must go back through GMP's free
	// function, which also wants the allocated size: the length plus the terminator.
	std::string str() const
	{
		char *s = mpz_get_str(nullptr, 16, v);
		std::string r(s);
		void (*freefn)(void *, size_t);
		mp_get_memory_functions(nullptr, nullptr, &freefn);
		freefn(s, r.size() + 1);
		return r;
	}
};

/* A number holding z, with room for extra limbs beyond its size. */
struct mpi *from_z(const Z &z, unsigned int extra = 0)
{
	// Rounds the bit length up to whole limbs: 33 bits give (33 + 31) / 32 = 2. mpz_sizeinbase
	// reports 1 for zero, so zero is handled apart and gets no limbs.
	size_t count = mpz_sgn(z.v) ? (mpz_sizeinbase(z, 2) + 31) / 32 : 0;
	struct mpi *a = mpi_alloc(count + extra);
	if (count)
		mpz_export(a->limbs, &count, -1, 4, 0, 0, z);
	// mpz_export writes the magnitude, least significant limb first, and ignores the sign, which
	// is therefore stored separately.
	a->used = count;
	a->negative = mpz_sgn(z.v) < 0;
	return a;
}

// Takes high zero limbs as they are, so it also reads records that are not normalised. A zero with
// its sign set comes back as plain 0, since GMP has no negative zero.
Z to_z(const struct mpi *a)
{
	Z z;
	if (a->used)
		mpz_import(z, a->used, -1, 4, 0, 0, a->limbs);
	if (a->negative)
		mpz_neg(z, z);
	return z;
}

/* The value, and the invariants of an arithmetic result. */
::testing::AssertionResult holds(const struct mpi *a, const Z &want)
{
	// Checked first, because the tests after it read limbs up to used and would run past the
	// buffer. As the comparison is by value, a negative zero passes as 0.
	if (a->used > a->capacity)
		return ::testing::AssertionFailure() << "used " << a->used << " > capacity " << a->capacity;
	if (a->used && !a->limbs[a->used - 1])
		return ::testing::AssertionFailure() << "not normalised";
	Z got = to_z(a);
	if (mpz_cmp(got, want))
		return ::testing::AssertionFailure() << "got " << got.str() << " want " << want.str();
	return ::testing::AssertionSuccess();
}

// Comparison functions promise just the sign of their result, and mpi_cmp may return a difference
// of limb counts such as 2, so both sides are reduced to -1, 0 or 1 before they are compared.
int sgn(int x) { return (x > 0) - (x < 0); }

/*
 * Random operands: mostly random limbs, sometimes runs of ones, single
 * bits or sparse values, which stress carries and quotient estimates.
 */
struct Gen {
	std::mt19937 rng;
	explicit Gen(uint32_t seed) : rng(seed) {}

	// Picks one of four upper limits with equal chance, so that short operands turn up often
	// beside long ones. The result is at least 1, which num needs.
	unsigned int bits()
	{
		switch (rng() % 4) {
		case 0: return 1 + rng() % 64;
		case 1: return 1 + rng() % 512;
		case 2: return 1 + rng() % 1100;
		default: return 1 + rng() % 4096;
		}
	}

	// Builds a number of at most nbits bits; nbits must not be 0, as the code takes a remainder by
	// the limb count. The result can be zero, when the sparse or single-bit pattern leaves nothing
	// below the mask and the top bit is not forced, so callers that divide by it must check.
	Z num(unsigned int nbits, bool sign)
	{
		Z z;
		unsigned int nlimbs = (nbits + 31) / 32;
		std::vector<uint32_t> l(nlimbs);
		switch (rng() % 6) {
		case 0:
			for (auto &x : l)
				x = 0xffffffff;
			break;
		case 1:
			l[rng() % nlimbs] = 1u << (rng() % 32);
			break;
		case 2:
			for (auto &x : l)
				x = (rng() % 4 == 0) ? rng() : 0;
			break;
		default:
			for (auto &x : l)
				x = rng();
		}
		// Drops bits above nbits: 37 bits take two limbs, and the top one keeps 37 % 32 = 5 bits,
		// mask 0x1f. A multiple of 32 must skip this, since its mask would come out as 0 and wipe
		// the limb.
		if (nbits % 32)
			l[nlimbs - 1] &= (1u << (nbits % 32)) - 1;
		// Keep the exact bit length most of the time.
		if (rng() % 4)
			l[nlimbs - 1] |= 1u << ((nbits - 1) % 32);
		mpz_import(z, nlimbs, -1, 4, 0, 0, l.data());
		if (sign && (rng() & 1))
			mpz_neg(z, z);
		return z;
	}

	Z any(bool sign = true) { return num(bits(), sign); }
};

class Mpi : public ::testing::Test {
protected:
	// Runs once before the first test of the suite. The constant table is thus shared between
	// tests, and a test that alters an entry has to put it back.
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(mpi_constants_init(), 0);
	}
};

TEST_F(Mpi, records_grow_copy_and_flags)
{
	auto a = own(mpi_alloc(0));
	ASSERT_TRUE(a);
	EXPECT_EQ(a->capacity, 0u);
	EXPECT_EQ(a->limbs, nullptr);
	EXPECT_EQ(a->used, 0u);
	EXPECT_EQ(a->bit_count, 0u);

	// Too many limbs for a 32-bit byte size: refused, nothing changes.
	EXPECT_EQ(mpi_grow(a.get(), 0x40000000), -ENOMEM);
	// 0x40000000 limbs of 4 bytes make 2^32 bytes, which wraps to 0 in 32 bits.
	EXPECT_EQ(a->capacity, 0u);
	{
		// The inner block ends the failure injection, so that the same request can succeed right
		// after it.
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mpi_grow(a.get(), 4), -ENOMEM);
	}
	EXPECT_EQ(a->capacity, 0u);
	ASSERT_EQ(mpi_grow(a.get(), 4), 0);
	EXPECT_EQ(a->capacity, 4u);
	// Growth keeps the limbs and never shrinks.
	a->limbs[0] = 0x12345678;
	// The first and last limbs are marked, so a copy that stops short at either end shows up.
	a->limbs[3] = 0x9abcdef0;
	a->used = 4;
	ASSERT_EQ(mpi_grow(a.get(), 9), 0);
	EXPECT_EQ(a->capacity, 9u);
	EXPECT_EQ(a->limbs[0], 0x12345678u);
	EXPECT_EQ(a->limbs[3], 0x9abcdef0u);
	ASSERT_EQ(mpi_grow(a.get(), 2), 0);
	EXPECT_EQ(a->capacity, 9u);

	// Copies clear the constant mark; same-size allocation keeps flags.
	a->flags = 0x35;
	a->negative = 1;
	auto c = own(mpi_clone(a.get()));
	// 0x35 without the 0x30 bits leaves 5. Those two bits are what the built-in constants carry.
	EXPECT_EQ(c->flags, 5u);
	EXPECT_EQ(c->negative, 1u);
	// The copy is sized by the four limbs in use, not by the source's capacity of nine.
	EXPECT_EQ(c->capacity, 4u);
	EXPECT_TRUE(holds(c.get(), to_z(a.get())));
	auto s = own(mpi_set(nullptr, a.get()));
	EXPECT_EQ(s->flags, 5u);
	EXPECT_TRUE(holds(s.get(), to_z(a.get())));
	auto same = own(mpi_alloc_same_size(a.get()));
	EXPECT_EQ(same->capacity, 4u);
	EXPECT_EQ(same->used, 0u);
	EXPECT_EQ(same->flags, 0x35u);
	a->flags = 0;
	EXPECT_EQ(mpi_clone(nullptr), nullptr);
	EXPECT_EQ(mpi_alloc_same_size(nullptr), nullptr);

	// mpi_set into a record too small grows it; failure returns null and
	// leaves the destination as it was.
	auto small = own(mpi_new_ui(7));
	{
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mpi_set(small.get(), a.get()), nullptr);
		EXPECT_EQ(mpi_set(nullptr, a.get()), nullptr);
	}
	EXPECT_TRUE(holds(small.get(), Z(7)));
	EXPECT_EQ(mpi_set(small.get(), a.get()), small.get());
	EXPECT_TRUE(holds(small.get(), to_z(a.get())));

	auto u = own(mpi_set_ui(nullptr, 0xdeadbeef));
	EXPECT_TRUE(holds(u.get(), Z("deadbeef")));
	// Zero has to be stored with no limbs: holds would reject a single zero limb as not
	// normalised.
	EXPECT_EQ(mpi_set_ui(u.get(), 0), u.get());
	EXPECT_TRUE(holds(u.get(), Z(0)));

	// Clearing resets the value and the flags, which were 5 here, but keeps the buffer for reuse.
	mpi_clear(s.get());
	EXPECT_EQ(s->used, 0u);
	EXPECT_EQ(s->flags, 0u);
	EXPECT_EQ(s->capacity, 4u);
}

TEST_F(Mpi, constants_and_their_messages)
{
	// Indexed by selector, so the order must match the MPI_C_ numbering and there must be an entry
	// for each constant. With six entries, 6 is the first selector out of range.
	static const unsigned long values[] = { 0, 1, 2, 3, 4, 8 };
	for (int i = 0; i < MPI_NUMBER_OF_CONSTANTS; i++) {
		struct mpi *c = mpi_const(i);
		ASSERT_TRUE(c);
		EXPECT_EQ(c->flags, 0x30u);
		EXPECT_EQ(mpi_cmp_ui(c, values[i]), 0);
	}
	// Initialising again creates nothing new.
	struct mpi *two = mpi_const(MPI_C_TWO);
	EXPECT_EQ(mpi_constants_init(), 0);
	EXPECT_EQ(mpi_const(MPI_C_TWO), two);

	// Capture starts here, after the valid lookups, so the log should hold just the four messages
	// provoked below, in that order.
	KlogCapture log;
	EXPECT_EQ(mpi_const(6), nullptr);
	EXPECT_EQ(mpi_const(-1), nullptr);
	// Blanking a table entry imitates a lookup before initialisation. The saved pointer goes back
	// at once, because the table outlives this test.
	struct mpi *saved = mpi_constant_table[MPI_C_FOUR];
	mpi_constant_table[MPI_C_FOUR] = nullptr;
	EXPECT_EQ(mpi_const(MPI_C_FOUR), nullptr);
	mpi_constant_table[MPI_C_FOUR] = saved;
	// Held as a raw pointer because the release itself is under test: mpi_free is expected to log
	// the unknown flag 8.
	struct mpi *odd = mpi_new_ui(1);
	odd->flags = 8;
	mpi_free(odd);

	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].text, "MPI: invalid mpi_const selector 6");
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[1].text, "MPI: invalid mpi_const selector -1");
	EXPECT_EQ(lines[2].text, "MPI: MPI subsystem not initialized");
	EXPECT_EQ(lines[2].level, 3);
	EXPECT_EQ(lines[3].text, "invalid flag value in mpi");
	EXPECT_EQ(lines[3].level, 6);
}

TEST_F(Mpi, cond_swap_swaps_by_flag_and_refuses_oversized_values)
{
	Z x("-123456789abcdef0123456789"), y("42");
	// x has 97 bits and needs four limbs. The extra room gives a six limbs and b five, so either
	// record can hold either value and the swap is allowed.
	auto a = own(from_z(x, 2)), b = own(from_z(y, 4));
	ASSERT_EQ(mpi_cond_swap(a.get(), b.get(), 0), 0);
	EXPECT_TRUE(holds(a.get(), x));
	EXPECT_TRUE(holds(b.get(), y));
	ASSERT_EQ(mpi_cond_swap(a.get(), b.get(), 1), 0);
	EXPECT_TRUE(holds(a.get(), y));
	EXPECT_TRUE(holds(b.get(), x));

	// b's four limbs do not fit the two-limb capacity of c.
	auto c = own(from_z(Z(5), 1));
	EXPECT_EQ(mpi_cond_swap(c.get(), b.get(), 1), -EINVAL);
	EXPECT_TRUE(holds(c.get(), Z(5)));
	EXPECT_TRUE(holds(b.get(), x));
}

// Says which operand the destination w shares its record with. Tests cast a random number from 0
// to 3 to this type, so the values must stay contiguous from 0.
enum Alias { FRESH, W_IS_U, W_IS_V, ALL_SAME };

/* Runs op(w, u, v) in one of the aliasing arrangements; returns w's value. */
template <typename Op>
Z run_binary(Op op, const Z &u, const Z &v, Alias alias, int *err)
{
	Z got;
	// Here v is ignored: the operation sees u three times, and callers must work out the expected
	// value from u alone.
	if (alias == ALL_SAME) {
		auto a = own(from_z(u));
		*err = op(a.get(), a.get(), a.get());
		got = to_z(a.get());
		// Comparing the value with itself cannot fail, so this checks just the capacity and the
		// normalisation. The caller compares the number with GMP's.
		EXPECT_TRUE(holds(a.get(), got));
		return got;
	}
	auto a = own(from_z(u)), b = own(from_z(v));
	// One limb is too small for most results, which makes the operation grow its destination. The
	// operands made by from_z have no spare limbs either, so writing over them needs growth as
	// well.
	auto w = own(mpi_alloc(1));
	struct mpi *dst = alias == W_IS_U ? a.get() : alias == W_IS_V ? b.get() : w.get();
	*err = op(dst, a.get(), b.get());
	got = to_z(dst);
	EXPECT_TRUE(holds(dst, got));
	return got;
}

TEST_F(Mpi, add_and_sub_match_gmp)
{
	Gen g(1);
	for (int i = 0; i < 1500; i++) {
		// Independent random operands would hardly ever be equal or opposite, so both cases are
		// forced about one time in eight. They make the result cancel down to zero.
		Z u = g.any(), v = (g.rng() % 8 == 0) ? Z(u) : g.any();
		if (g.rng() % 8 == 0)
			mpz_neg(v, u);
		Alias alias = (Alias)(g.rng() % 4);
		Z want;
		int err;
		Z got = run_binary(mpi_add, u, v, alias, &err);
		ASSERT_EQ(err, 0);
		if (alias == ALL_SAME)
			mpz_add(want, u, u);
		else
			mpz_add(want, u, v);
		ASSERT_EQ(mpz_cmp(got, want), 0) << i << " " << u.str() << " + " << v.str();

		got = run_binary(mpi_sub, u, v, alias, &err);
		ASSERT_EQ(err, 0);
		// With one record in all three places the difference is u - u, whatever v was.
		if (alias == ALL_SAME)
			mpz_set_ui(want, 0);
		else
			mpz_sub(want, u, v);
		ASSERT_EQ(mpz_cmp(got, want), 0) << i << " " << u.str() << " - " << v.str();
	}
}

TEST_F(Mpi, sum_of_opposites_is_a_zero_with_u_sign)
{
	auto u = own(from_z(Z(-5))), v = own(from_z(Z(5))), w = own(mpi_alloc(0));
	ASSERT_EQ(mpi_add(w.get(), u.get(), v.get()), 0);
	EXPECT_EQ(w->used, 0u);
	EXPECT_EQ(w->negative, 1u);
	// A negative zero is zero to cmp_ui and cmpabs, below zero to cmp.
	auto zero = own(mpi_alloc(0));
	EXPECT_EQ(mpi_cmp_ui(w.get(), 0), 0);
	EXPECT_EQ(mpi_cmpabs(w.get(), zero.get()), 0);
	EXPECT_LT(mpi_cmp(w.get(), zero.get()), 0);
}

TEST_F(Mpi, compare_matches_gmp_and_keeps_count_differences)
{
	auto big = own(from_z(Z("-10000000000"))), five = own(from_z(Z(-5)));
	// Both are negative, so the larger magnitude is the smaller number, although it has two limbs
	// against one.
	EXPECT_LT(mpi_cmp(big.get(), five.get()), 0);
	EXPECT_GT(mpi_cmp(five.get(), big.get()), 0);
	// Limb-count differences come back as they are.
	auto p3 = own(from_z(Z("100000000000000000000000"))), p1 = own(from_z(Z(3)));
	// Three limbs against one give 3 - 1 = 2, not 1. Callers may rely on the sign of the result
	// but not on its size.
	EXPECT_EQ(mpi_cmp(p3.get(), p1.get()), 2);
	EXPECT_EQ(mpi_cmp(p1.get(), p3.get()), -2);
	auto zero = own(mpi_alloc(0));
	EXPECT_EQ(mpi_cmp_ui(zero.get(), 0), 0);
	EXPECT_EQ(mpi_cmp_ui(zero.get(), 1), -1);

	// A number with high zero limbs compares by its value.
	auto padded = own(from_z(Z(9), 3));
	padded->limbs[1] = padded->limbs[2] = 0;
	padded->used = 3;
	EXPECT_EQ(mpi_cmp_ui(padded.get(), 9), 0);
	// The comparison trims its operand as a side effect: used drops from 3 to 1.
	EXPECT_EQ(padded->used, 1u);

	Gen g(2);
	for (int i = 0; i < 1500; i++) {
		Z u = g.any(), v = (g.rng() % 6 == 0) ? Z(u) : g.any();
		if (g.rng() % 6 == 0)
			mpz_neg(v, u);
		auto a = own(from_z(u)), b = own(from_z(v));
		ASSERT_EQ(sgn(mpi_cmp(a.get(), b.get())), sgn(mpz_cmp(u, v))) << u.str() << " " << v.str();
		ASSERT_EQ(sgn(mpi_cmpabs(a.get(), b.get())), sgn(mpz_cmpabs(u, v)));
		// Half the time this is the magnitude of u when it fits in 32 bits, and 0 otherwise. That
		// reaches equality for a positive u, and for a negative one a difference in sign alone: u
		// = -5 gives 5, and the answer must be -1.
		unsigned long small = (g.rng() & 1) ? g.rng() : (mpz_sgn(u.v) && mpz_sizeinbase(u, 2) <= 32 ? mpz_get_ui(u) : 0);
		ASSERT_EQ(mpi_cmp_ui(a.get(), small), sgn(mpz_cmp_ui(u.v, small)));
	}
}

TEST_F(Mpi, sub_ui_matches_gmp)
{
	Gen g(3);
	for (int i = 0; i < 1000; i++) {
		// One case in ten subtracts from zero and another from a single limb of either sign, where
		// the result can cross zero, as in 3 - 10 = -7.
		Z u = (i % 10 == 0) ? Z(0) : g.any();
		if (i % 10 == 1)
			u = g.num(1 + g.rng() % 32, true);
		unsigned long v = (g.rng() % 5 == 0) ? 0 : g.rng();
		auto a = own(from_z(u));
		auto w = own(mpi_alloc(0));
		bool in_place = g.rng() & 1;
		struct mpi *dst = in_place ? a.get() : w.get();
		ASSERT_EQ(mpi_sub_ui(dst, a.get(), v), 0);
		Z want;
		mpz_sub_ui(want, u, v);
		ASSERT_TRUE(holds(dst, want)) << u.str() << " - " << v;
	}
	// Zero minus 5 needs one limb, which the empty destination can get only by allocating.
	auto z = own(mpi_alloc(0)), w = own(mpi_alloc(0));
	{
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mpi_sub_ui(w.get(), z.get(), 5), -ENOMEM);
	}
	EXPECT_EQ(w->used, 0u);
}

TEST_F(Mpi, shifts_and_bits_match_gmp)
{
	Gen g(4);
	for (int i = 0; i < 1500; i++) {
		Z u = g.any();
		// A quarter of the shifts are whole limbs, from 0 to 128 bits, where there is no bit part.
		// The others reach 4199, past the longest operand of 4096 bits.
		unsigned int n = (g.rng() % 4 == 0) ? 32 * (g.rng() % 5) : g.rng() % 4200;
		Z mag, want;
		mpz_abs(mag, u);

		// Right shift: the magnitude shifted, the sign kept.
		auto a = own(from_z(u)), x = own(mpi_alloc(0));
		bool in_place = g.rng() & 1;
		struct mpi *dst = in_place ? a.get() : x.get();
		ASSERT_EQ(mpi_rshift(dst, a.get(), n), 0);
		// The magnitude is shifted, so negative numbers round towards zero: -5 >> 1 is -2, where
		// an arithmetic shift would give -3.
		mpz_tdiv_q_2exp(want, mag, n);
		Z got = to_z(dst);
		mpz_abs(got, got);
		ASSERT_TRUE(holds(dst, to_z(dst)));
		ASSERT_EQ(mpz_cmp(got, want), 0) << u.str() << " >> " << n;
		// The sign is compared only for a nonzero result, because a zero may keep the sign of its
		// operand.
		if (mpz_sgn(want.v))
			ASSERT_EQ(dst->negative, (u32)(mpz_sgn(u.v) < 0));

		auto b = own(from_z(u)), y = own(mpi_alloc(0));
		dst = in_place ? b.get() : y.get();
		ASSERT_EQ(mpi_shift_left(dst, b.get(), n), 0);
		mpz_mul_2exp(want, u, n);
		ASSERT_TRUE(holds(dst, want)) << u.str() << " << " << n;

		auto c = own(from_z(u));
		ASSERT_EQ(mpi_get_nbits(c.get()), mpz_sgn(u.v) ? mpz_sizeinbase(u, 2) : 0);
		for (int k = 0; k < 8; k++) {
			// Positions run up to 39 bits past the top, where the answer must be 0. GMP is asked
			// about mag and not u, because it treats negative numbers as two's complement while
			// the record stores a magnitude.
			unsigned int bit = g.rng() % (mpz_sizeinbase(u, 2) + 40);
			ASSERT_EQ(mpi_test_bit(c.get(), bit), mpz_tstbit(mag, bit));
		}
		unsigned int bit = g.rng() % (mpz_sizeinbase(u, 2) + 40);
		mpi_clear_bit(c.get(), bit);
		mpz_clrbit(mag, bit);
		// Read through to_z and not holds, so clearing the top bit may leave high zero limbs
		// without failing the test.
		Z cm = to_z(c.get());
		mpz_abs(cm, cm);
		ASSERT_EQ(mpz_cmp(cm, mag), 0);

		// set_highbit: bit n set, everything above cleared.
		auto h = own(from_z(u));
		unsigned int hb = g.rng() % 4200;
		ASSERT_EQ(mpi_set_highbit(h.get(), hb), 0);
		Z hm;
		mpz_abs(hm, u);
		// Keeps the bits below hb, then sets bit hb itself: 11 (binary 1011) with hb = 2 gives 3,
		// then 7. When hb lies above the operand, the gap must read as zeros.
		mpz_fdiv_r_2exp(hm, hm, hb);
		mpz_setbit(hm, hb);
		Z hv = to_z(h.get());
		mpz_abs(hv, hv);
		ASSERT_EQ(mpz_cmp(hv, hm), 0) << u.str() << " highbit " << hb;
		ASSERT_EQ(h->negative, (u32)(mpz_sgn(u.v) < 0));
	}

	// Shifting by the bit length or more gives zero; by 32k whole limbs move.
	auto v = own(from_z(Z("123456789abcdef0fedcba98")));
	// The value has 93 bits in three limbs, so a shift by 96 leaves no limbs at all.
	ASSERT_EQ(mpi_rshift(v.get(), v.get(), 96), 0);
	EXPECT_EQ(v->used, 0u);
	auto w = own(from_z(Z("123456789abcdef0fedcba98")));
	ASSERT_EQ(mpi_rshift(w.get(), w.get(), 64), 0);
	EXPECT_TRUE(holds(w.get(), Z("12345678")));
	auto one = own(from_z(Z("-ffffffffffffffffffff")));
	// Clears everything above bit 0 and sets that bit, so the magnitude becomes 1 while the sign
	// stays.
	ASSERT_EQ(mpi_set_highbit(one.get(), 0), 0);
	EXPECT_TRUE(holds(one.get(), Z(-1)));
}

TEST_F(Mpi, mul_matches_gmp_across_karatsuba_sizes)
{
	Gen g(5);
	// Limb counts around the threshold and unbalanced shapes, then random.
	const std::pair<unsigned, unsigned> shapes[] = {
		{ 15, 15 }, { 16, 16 }, { 17, 17 }, { 16, 40 }, { 40, 16 }, { 31, 31 }, { 32, 32 }, { 33, 33 },
		{ 64, 64 }, { 65, 17 }, { 128, 128 }, { 128, 20 }, { 128, 47 }, { 100, 33 }, { 1, 128 }, { 48, 16 },
	};
	// Pairs such as 16 by 40 and 40 by 16 check that the operands may come in either order of
	// length. Lengths such as 100 by 33 do not divide evenly and leave a remainder block.
	for (auto [ul, vl] : shapes) {
		for (int rep = 0; rep < 4; rep++) {
			Z u = g.num(32 * ul, true), v = g.num(32 * vl, true);
			Z want;
			int err;
			for (Alias alias : { FRESH, W_IS_U, W_IS_V }) {
				Z got = run_binary(mpi_mul, u, v, alias, &err);
				ASSERT_EQ(err, 0);
				mpz_mul(want, u, v);
				ASSERT_EQ(mpz_cmp(got, want), 0) << ul << "x" << vl;
			}
			// Multiplying a record by itself into itself covers squaring and overwriting the
			// operand in one call.
			Z sq = run_binary(mpi_mul, u, u, ALL_SAME, &err);
			ASSERT_EQ(err, 0);
			mpz_mul(want, u, u);
			ASSERT_EQ(mpz_cmp(sq, want), 0) << ul << " squared";
		}
	}
	for (int i = 0; i < 600; i++) {
		Z u = g.any(), v = (g.rng() % 10 == 0) ? Z(0) : g.any();
		Alias alias = (Alias)(g.rng() % 4);
		int err;
		Z got = run_binary(mpi_mul, u, v, alias, &err);
		ASSERT_EQ(err, 0);
		Z want;
		if (alias == ALL_SAME)
			mpz_mul(want, u, u);
		else
			mpz_mul(want, u, v);
		ASSERT_EQ(mpz_cmp(got, want), 0);
	}
}

TEST_F(Mpi, limb_products_agree_with_the_schoolbook_product)
{
	std::mt19937 rng(6);
	for (unsigned int n = 1; n <= 70; n++) {
		std::vector<mpi_limb_t> u(n), v(n), ref(2 * n), got(2 * n), tspace(2 * n);
		for (unsigned int i = 0; i < n; i++) {
			// Limbs of all ones produce the largest carries. They fill u when n is a multiple of 3
			// and v when it is a multiple of 5, so at n = 15, 30, 45 and 60 both are full.
			u[i] = (n % 3 == 0) ? 0xffffffff : rng();
			v[i] = (n % 5 == 0) ? 0xffffffff : rng();
		}
		limb_mul_basecase(ref.data(), u.data(), v.data(), n);
		ASSERT_EQ(limb_mul_n(got.data(), u.data(), v.data(), n), 0);
		ASSERT_EQ(got, ref) << n;
		// Karatsuba splits its operands in two, so it needs at least two limbs. Calling it
		// directly covers small sizes whichever method limb_mul_n picks for them.
		if (n >= 2) {
			// Wipes the correct product left by limb_mul_n, so a limb that Karatsuba fails to
			// write cannot pass by chance.
			std::fill(got.begin(), got.end(), 0x5a5a5a5a);
			limb_mul_karatsuba(got.data(), u.data(), v.data(), n, tspace.data());
			ASSERT_EQ(got, ref) << n;
		}
		limb_sqr_basecase(ref.data(), u.data(), n);
		ASSERT_EQ(limb_mul_n(got.data(), u.data(), u.data(), n), 0);
		ASSERT_EQ(got, ref) << n << " squared";
		if (n >= 2) {
			std::fill(got.begin(), got.end(), 0x5a5a5a5a);
			limb_sqr_karatsuba(got.data(), u.data(), n, tspace.data());
			ASSERT_EQ(got, ref) << n << " squared";
		}
	}
	// An unbalanced product with a nested scratch record for the long tail.
	std::vector<mpi_limb_t> u(200), v(40), ref(240), got(240);
	for (auto &x : u)
		x = rng();
	for (auto &x : v)
		x = rng();
	std::fill(ref.begin(), ref.end(), 0);
	// Builds the reference one row at a time: row i adds u * v[i] at offset i, and its carry goes
	// into limb 200 + i, which no earlier row has touched. The rows accumulate, so ref has to
	// start as zeros.
	for (unsigned int i = 0; i < 40; i++)
		ref[200 + i] = limb_addmul_1(ref.data() + i, u.data(), 200, v[i]);
	struct karatsuba_scratch ctx = {};
	ASSERT_EQ(limb_mul_unbalanced(got.data(), u.data(), 200, v.data(), 40, &ctx), 0);
	EXPECT_EQ(got, ref);
	// 200 = 4 blocks of 40 plus 40: no partial block. 215 leaves 15 + 40.
	std::vector<mpi_limb_t> u2(235), ref2(275), got2(275);
	for (auto &x : u2)
		x = rng();
	std::fill(ref2.begin(), ref2.end(), 0);
	for (unsigned int i = 0; i < 40; i++)
		ref2[235 + i] = limb_addmul_1(ref2.data() + i, u2.data(), 235, v[i]);
	// 235 limbs are five blocks of 40 and a tail of 35, shorter than v. The scratch record from
	// the first product is passed in again, so its reuse is tested too.
	ASSERT_EQ(limb_mul_unbalanced(got2.data(), u2.data(), 235, v.data(), 40, &ctx), 0);
	EXPECT_EQ(got2, ref2);
	// Releases the buffers hanging off ctx and resets its pointers; ctx itself lives on the stack.
	karatsuba_scratch_release(&ctx);
	EXPECT_EQ(ctx.tspace, nullptr);
	EXPECT_EQ(ctx.next, nullptr);
}

TEST_F(Mpi, single_limb_division_both_methods)
{
	std::mt19937 rng(7);
	for (int i = 0; i < 3000; i++) {
		unsigned int n = 1 + rng() % 6;
		std::vector<mpi_limb_t> num(n), q(n);
		for (auto &x : num)
			x = rng();
		// A zero top limb gives a dividend that is not normalised, or a zero dividend when n is 1.
		if (i % 7 == 0)
			num[n - 1] = 0;
		// The random shift spreads the divisors over all bit lengths from 32 down. It can produce
		// 0, which is replaced by 1.
		mpi_limb_t d = rng() >> (rng() % 32);
		if (!d)
			d = 1;
		// A set top bit means that the divisor needs no normalising shift.
		if (i % 5 == 0)
			d |= 0x80000000;
		Z zn, zq, zr;
		mpz_import(zn, n, -1, 4, 0, 0, num.data());
		mpz_tdiv_qr_ui(zq, zr, zn, d);
		ASSERT_EQ(limb_mod_1(num.data(), n, d), mpz_get_ui(zr));
		ASSERT_EQ(limb_divmod_1(q.data(), num.data(), n, d), mpz_get_ui(zr));
		Z gq;
		mpz_import(gq, n, -1, 4, 0, 0, q.data());
		ASSERT_EQ(mpz_cmp(gq, zq), 0) << zn.str() << " / " << d;
		// In place, the quotient over its own dividend.
		ASSERT_EQ(limb_divmod_1(num.data(), num.data(), n, d), mpz_get_ui(zr));
		// q came from the run with separate buffers, so both ways of calling must agree limb for
		// limb.
		ASSERT_EQ(num, q);
	}
}

TEST_F(Mpi, divrem_with_extra_quotient_limbs)
{
	Gen g(8);
	for (int i = 0; i < 300; i++) {
		unsigned int dsize = 1 + g.rng() % 6, nsize = dsize + g.rng() % 6, qextra = g.rng() % 3;
		// The quotient has one limb more than limb_divrem stores, because the function returns the
		// top one and the test puts it in place afterwards.
		std::vector<mpi_limb_t> d(dsize), n(nsize + qextra + 1), q(nsize - dsize + qextra + 1);
		for (auto &x : d)
			x = g.rng();
		// limb_divrem expects a normalised divisor, one with its top bit set.
		d[dsize - 1] |= 0x80000000;
		for (unsigned int k = 0; k < nsize; k++)
			n[k] = g.rng();
		Z zn, zd, zq, zr;
		mpz_import(zn, nsize, -1, 4, 0, 0, n.data());
		mpz_import(zd, dsize, -1, 4, 0, 0, d.data());
		// Asking for qextra limbs is like appending that many zero limbs below the dividend. With
		// one limb each, 0xc0000000 by 0x80000000 and qextra 1 gives 1.5 * 2^32: the stored limb
		// is 0x80000000 and the returned one is 1.
		mpz_mul_2exp(zn, zn, 32 * qextra);
		mpz_tdiv_qr(zq, zr, zn, zd);
		mpi_limb_t top = limb_divrem(q.data(), qextra, n.data(), nsize, d.data(), dsize);
		q[nsize - dsize + qextra] = top;
		Z gq, gr;
		mpz_import(gq, q.size(), -1, 4, 0, 0, q.data());
		// The remainder is left in the low dsize limbs of the dividend, which is overwritten.
		mpz_import(gr, dsize, -1, 4, 0, 0, n.data());
		ASSERT_EQ(mpz_cmp(gq, zq), 0) << i;
		ASSERT_EQ(mpz_cmp(gr, zr), 0) << i;
	}
}

TEST_F(Mpi, division_matches_gmp)
{
	Gen g(9);
	for (int i = 0; i < 1500; i++) {
		Z n = g.any(), d;
		switch (g.rng() % 5) {
		case 0: d = g.num(1 + g.rng() % 32, true); break;   // one limb
		case 1: d = g.num(33 + g.rng() % 32, true); break;  // two limbs
		case 2: d = g.num(32 * (1 + g.rng() % 40), true); break; // top bit set: no shift
		default: d = g.any();
		}
		// The generator can return zero, and GMP aborts on a zero divisor.
		if (!mpz_sgn(d.v))
			continue;
		Z wq, wr, wf;
		mpz_tdiv_qr(wq, wr, n, d);
		// Truncation gives the remainder the sign of the dividend, floor that of the divisor: for
		// -7 by 3 the remainders are -1 and 2.
		mpz_fdiv_r(wf, n, d);

		int mode = g.rng() % 4;
		auto num = own(from_z(n)), den = own(from_z(d));
		auto q = own(mpi_alloc(0)), r = own(mpi_alloc(0));
		struct mpi *qd = q.get(), *rd = r.get();
		if (mode == 1)
			qd = num.get(); // quotient over the dividend
		else if (mode == 2)
			rd = num.get(); // remainder over the dividend
		else if (mode == 3)
			rd = den.get(); // remainder over the divisor
		ASSERT_EQ(mpi_div_trunc(qd, rd, num.get(), den.get()), 0);
		ASSERT_TRUE(holds(qd, wq)) << n.str() << " / " << d.str() << " mode " << mode;
		ASSERT_TRUE(holds(rd, wr)) << n.str() << " % " << d.str() << " mode " << mode;
		if (mpz_sgn(wr.v))
			ASSERT_EQ(rd->negative, (u32)(mpz_sgn(n.v) < 0));

		// Remainder alone, truncating and floor, in place and apart.
		auto num2 = own(from_z(n)), den2 = own(from_z(d)), r2 = own(mpi_alloc(0));
		ASSERT_EQ(mpi_rem_trunc(r2.get(), num2.get(), den2.get()), 0);
		ASSERT_TRUE(holds(r2.get(), wr));
		ASSERT_EQ(mpi_rem_floor(r2.get(), num2.get(), den2.get()), 0);
		ASSERT_TRUE(holds(r2.get(), wf)) << n.str() << " fmod " << d.str();
		// The result goes over the divisor, so the floor correction must still work with the
		// divisor's original value.
		ASSERT_EQ(mpi_reduce(den2.get(), num2.get(), den2.get()), 0);
		ASSERT_TRUE(holds(den2.get(), wf));
		if (mpz_sgn(n.v)) {
			ASSERT_EQ(mpi_reduce(num2.get(), num2.get(), num2.get()), 0);
			ASSERT_TRUE(holds(num2.get(), Z(0)));
		}
	}

	// A dividend with fewer limbs than the divisor is the remainder.
	auto small = own(from_z(Z("-12345"))), big = own(from_z(Z("1000000000000000000")));
	// Starts as 99 to show that a zero quotient is really written.
	auto q = own(from_z(Z(99))), r = own(mpi_alloc(0));
	ASSERT_EQ(mpi_div_trunc(q.get(), r.get(), small.get(), big.get()), 0);
	EXPECT_TRUE(holds(q.get(), Z(0)));
	EXPECT_TRUE(holds(r.get(), Z(-0x12345)));
	// Division by zero is refused without touching anything.
	auto zero = own(mpi_alloc(0));
	EXPECT_EQ(mpi_div_trunc(q.get(), r.get(), big.get(), zero.get()), -EINVAL);
	EXPECT_TRUE(holds(r.get(), Z(-0x12345)));
}

TEST_F(Mpi, modular_sum_and_product_remainders)
{
	auto m3 = own(from_z(Z(-3))), p5 = own(from_z(Z(5))), p7 = own(from_z(Z(7)));
	auto m15 = own(from_z(Z(-15))), zero = own(mpi_alloc(0)), w = own(mpi_alloc(0));
	// The product keeps the truncating remainder's sign, sums take floor.
	ASSERT_EQ(mpi_mulm(w.get(), m3.get(), p5.get(), p7.get()), 0);
	// -3 * 5 = -15 = -2 * 7 - 1, so truncation leaves -1. The sum below reduces the same -15 with
	// floor and gets -1 + 7 = 6.
	EXPECT_TRUE(holds(w.get(), Z(-1)));
	ASSERT_EQ(mpi_addm(w.get(), m15.get(), zero.get(), p7.get()), 0);
	EXPECT_TRUE(holds(w.get(), Z(6)));
	ASSERT_EQ(mpi_subm(w.get(), p5.get(), p7.get(), p7.get()), 0);
	EXPECT_TRUE(holds(w.get(), Z(5)));
	ASSERT_EQ(mpi_subm(w.get(), m3.get(), p5.get(), p7.get()), 0);
	EXPECT_TRUE(holds(w.get(), Z(6)));

	Gen g(10);
	for (int i = 0; i < 400; i++) {
		Z u = g.any(), v = g.any(), m = g.any(false);
		if (!mpz_sgn(m.v))
			continue;
		Z want, t;
		auto a = own(from_z(u)), b = own(from_z(v)), mod = own(from_z(m));
		// The destination may be the modulus.
		bool into_mod = g.rng() % 4 == 0;
		struct mpi *dst = into_mod ? mod.get() : w.get();
		ASSERT_EQ(mpi_mulm(dst, a.get(), b.get(), mod.get()), 0);
		mpz_mul(t, u, v);
		mpz_tdiv_r(want, t, m);
		ASSERT_TRUE(holds(dst, want));
		// A fresh modulus for each operation, since the call before may have written its result
		// over the last one.
		auto mod2 = own(from_z(m));
		dst = into_mod ? mod2.get() : w.get();
		ASSERT_EQ(mpi_addm(dst, a.get(), b.get(), mod2.get()), 0);
		mpz_add(t, u, v);
		mpz_fdiv_r(want, t, m);
		ASSERT_TRUE(holds(dst, want));
		auto mod3 = own(from_z(m));
		dst = into_mod ? mod3.get() : w.get();
		ASSERT_EQ(mpi_subm(dst, a.get(), b.get(), mod3.get()), 0);
		mpz_sub(t, u, v);
		mpz_fdiv_r(want, t, m);
		ASSERT_TRUE(holds(dst, want));
	}
}

TEST_F(Mpi, powm_matches_gmp)
{
	Gen g(11);
	for (int i = 0; i < 400; i++) {
		unsigned int mbits = 1 + g.rng() % 700;
		Z m = g.num(mbits, false);
		if (!mpz_sgn(m.v))
			continue;
		// A third of the bases can be far longer than the modulus and need reducing before the
		// first multiplication. The others are at most about its length.
		Z b = (g.rng() % 3 == 0) ? g.num(1 + g.rng() % 1500, true) : g.num(1 + g.rng() % (mbits + 8), true);
		Z e = g.num(1 + g.rng() % 300, false);
		Z want;
		mpz_powm(want, b, e, m);
		int mode = g.rng() % 4;
		auto base = own(from_z(b)), ex = own(from_z(e)), mod = own(from_z(m)), r = own(mpi_alloc(0));
		// The destination is in turn a record of its own, the base, the exponent and the modulus,
		// so the function must be done with an operand before it overwrites it.
		struct mpi *dst = mode == 0 ? r.get() : mode == 1 ? base.get() : mode == 2 ? ex.get() : mod.get();
		ASSERT_EQ(mpi_powm(dst, base.get(), ex.get(), mod.get()), 0);
		ASSERT_TRUE(holds(dst, want)) << b.str() << " ^ " << e.str() << " mod " << m.str();
	}
	// A few operands of full size.
	for (unsigned int mbits : { 2048u, 4096u, 4095u }) {
		Z m = g.num(mbits, false), b = g.num(mbits + 100, true), e = g.num(mbits == 2048 ? 2048 : 160, false);
		// Makes the modulus odd, and also nonzero, which the generator does not promise.
		mpz_setbit(m, 0);
		Z want;
		mpz_powm(want, b, e, m);
		auto base = own(from_z(b)), ex = own(from_z(e)), mod = own(from_z(m)), r = own(mpi_alloc(0));
		ASSERT_EQ(mpi_powm(r.get(), base.get(), ex.get(), mod.get()), 0);
		ASSERT_TRUE(holds(r.get(), want)) << mbits;
	}
}

TEST_F(Mpi, powm_edges)
{
	// Shared by the calls below, so each one has to replace what the previous one left.
	auto r = own(mpi_alloc(0));
	// Results as hexadecimal text; errors as "error N".
	auto pow = [&](const char *b, const char *e, const char *m) {
		auto base = own(from_z(Z(b))), ex = own(from_z(Z(e))), mod = own(from_z(Z(m)));
		int err = mpi_powm(r.get(), base.get(), ex.get(), mod.get());
		return err ? "error " + std::to_string(err) : to_z(r.get()).str();
	};
	EXPECT_EQ(pow("5", "0", "7"), "1");
	// Everything is 0 modulo 1, even a zeroth power.
	EXPECT_EQ(pow("5", "0", "1"), "0");
	EXPECT_EQ(pow("5", "3", "0"), "error -22");
	EXPECT_EQ(pow("0", "5", "7"), "0");
	// (-2)^3 = -8, and -8 + 2 * 7 = 6: the result is the non-negative residue, unlike the
	// remainder from mpi_mulm.
	EXPECT_EQ(pow("-2", "3", "7"), "6");
	EXPECT_EQ(pow("-2", "2", "7"), "4");
	// With a negative modulus too the result is the residue of -8.
	EXPECT_EQ(pow("-2", "3", "-7"), "6");
	EXPECT_EQ(pow("-2", "2", "-7"), "4");
	// A modulus with its top bit set needs no normalisation shift; a result
	// that never outgrew it must still come back reduced.
	EXPECT_EQ(pow("ffffffff", "1", "80000001"), "7ffffffe");
	// The same case with four limbs: base and modulus have equal length, yet the base is larger.
	// Their difference is fffffffe, so the result must also shrink to one limb.
	Z m("ffffffffffffffffffffffff00000001"), b("ffffffffffffffffffffffffffffffff"), want;
	auto base = own(from_z(b)), ex = own(from_z(Z(1))), mod = own(from_z(m));
	ASSERT_EQ(mpi_powm(r.get(), base.get(), ex.get(), mod.get()), 0);
	mpz_mod(want, b, m);
	EXPECT_TRUE(holds(r.get(), want));
}

TEST_F(Mpi, invm_matches_gmp_and_reports_missing_inverses)
{
	auto inv = [](long a, long n, Z *x) {
		// x starts at -77, a value no inverse can have, so an untouched destination can be told
		// from a written one.
		auto aa = own(from_z(Z(a))), nn = own(from_z(Z(n))), xx = own(from_z(Z(-77)));
		int r = mpi_invm(xx.get(), aa.get(), nn.get());
		*x = to_z(xx.get());
		return r;
	};
	Z x;
	EXPECT_EQ(inv(3, 7, &x), 1);
	// 3 * 5 = 15 = 2 * 7 + 1.
	EXPECT_EQ(mpz_cmp_si(x.v, 5), 0);
	EXPECT_EQ(inv(0, 7, &x), 0);
	EXPECT_EQ(inv(3, 1, &x), 0);
	EXPECT_EQ(inv(3, 0, &x), 0);
	// Shared factors: no inverse, and x keeps its value.
	EXPECT_EQ(inv(6, 9, &x), 0);
	EXPECT_EQ(mpz_cmp_si(x.v, -77), 0);
	EXPECT_EQ(inv(4, 10, &x), 0);
	EXPECT_EQ(inv(7, 7, &x), 0);
	EXPECT_EQ(inv(3, 10, &x), 1);
	EXPECT_EQ(mpz_cmp_si(x.v, 7), 0);

	Gen g(12);
	int found = 0, missing = 0;
	for (int i = 0; i < 600; i++) {
		Z n = g.num(2 + g.rng() % 1200, false), a = g.num(1 + g.rng() % 1300, false);
		if (mpz_cmp_ui(n.v, 1) <= 0 || !mpz_sgn(a.v))
			continue;
		if (g.rng() % 3 == 0)
			mpz_setbit(n, 0); // odd moduli, as in the curve code
		Z want;
		int has = mpz_invert(want, a, n);
		auto aa = own(from_z(a)), nn = own(from_z(n)), xx = own(mpi_alloc(0));
		int r = mpi_invm(xx.get(), aa.get(), nn.get());
		ASSERT_EQ(r, has ? 1 : 0) << a.str() << " mod " << n.str();
		// GMP leaves want undefined when there is no inverse, so the values are compared just when
		// one exists.
		if (has) {
			ASSERT_TRUE(holds(xx.get(), want)) << a.str() << " mod " << n.str();
			found++;
		} else {
			missing++;
		}
	}
	// Guards the test itself: if the generator stopped producing enough of either kind, one branch
	// above would go almost unchecked.
	EXPECT_GT(found, 100);
	EXPECT_GT(missing, 50);

	// Full-size operands, odd and even moduli.
	for (int i = 0; i < 2; i++) {
		Z n = g.num(4096, false), a = g.num(4000 + i * 48, false), want;
		if (i)
			mpz_setbit(n, 0);
		int has = mpz_invert(want, a, n);
		auto aa = own(from_z(a)), nn = own(from_z(n)), xx = own(mpi_alloc(0));
		ASSERT_EQ(mpi_invm(xx.get(), aa.get(), nn.get()), has ? 1 : 0);
		if (has)
			EXPECT_TRUE(holds(xx.get(), want));
	}
}

/*
 * Runs op with the k-th allocation failing, for k = 1, 2, ... until it
 * succeeds: each failure must be -ENOMEM and leave the check true.
 */
void sweep_failures(const char *what, const std::function<int()> &op, const std::function<bool()> &unchanged)
{
	for (unsigned long k = 1; k < 200; k++) {
		int r;
		unsigned long failed;
		{
			auto f = ScopedAllocFailure::nth(k);
			r = op();
			// No failure means that op made fewer than k allocations and ran undisturbed, which
			// ends the sweep. An operation with three allocations fails for k = 1, 2 and 3 and
			// succeeds at 4.
			failed = f.failures();
		}
		if (!failed) {
			EXPECT_GE(r, 0) << what;
			return;
		}
		EXPECT_EQ(r, -ENOMEM) << what << " allocation " << k;
		EXPECT_TRUE(unchanged()) << what << " allocation " << k;
	}
	// Reached after 199 failing rounds, so an operation that keeps allocating cannot loop for
	// ever.
	ADD_FAILURE() << what << " never succeeded";
}

TEST_F(Mpi, failed_allocations_are_reported_and_keep_destinations)
{
	Gen g(13);
	Z u = g.num(2000, true), v = g.num(1500, true), m = g.num(1024, false), e = g.num(64, false);
	Z old("-123456789");
	mpz_setbit(m, 0);
	auto a = own(from_z(u)), b = own(from_z(v)), mod = own(from_z(m)), ex = own(from_z(e));
	auto w = own(from_z(old));
	// Compares the value and not the capacity, so a failed call may already have enlarged w. It
	// captures w by reference and therefore sees the record put in by each reset.
	auto kept = [&] { return static_cast<bool>(holds(w.get(), old)); };

	sweep_failures("add", [&] { return mpi_add(w.get(), a.get(), b.get()); }, kept);
	// The last round of a sweep succeeds and leaves a result in w, so the old value and its small
	// buffer are restored before the next one.
	w.reset(from_z(old));
	sweep_failures("sub", [&] { return mpi_sub(w.get(), a.get(), b.get()); }, kept);
	w.reset(from_z(old));
	sweep_failures("mul", [&] { return mpi_mul(w.get(), a.get(), b.get()); }, kept);
	Z want;
	mpz_mul(want, u, v);
	EXPECT_TRUE(holds(w.get(), want));
	w.reset(from_z(old));
	sweep_failures("shift", [&] { return mpi_shift_left(w.get(), a.get(), 77); }, kept);
	w.reset(from_z(old));
	sweep_failures("highbit", [&] { return mpi_set_highbit(w.get(), 3000); }, kept);
	w.reset(from_z(old));
	auto q = own(from_z(old));
	// Both destinations are checked: a failure must not leave a new quotient beside an old
	// remainder.
	sweep_failures("div", [&] { return mpi_div_trunc(q.get(), w.get(), a.get(), b.get()); },
		       [&] { return kept() && static_cast<bool>(holds(q.get(), old)); });
	w.reset(from_z(old));
	sweep_failures("rem_floor", [&] { return mpi_rem_floor(w.get(), a.get(), b.get()); }, kept);
	w.reset(from_z(old));
	sweep_failures("powm", [&] { return mpi_powm(w.get(), a.get(), ex.get(), mod.get()); }, kept);
	mpz_powm(want, u, e, m);
	EXPECT_TRUE(holds(w.get(), want));
	w.reset(from_z(old));
	auto sa = own(from_z(Z("1234567"))), sm = own(from_z(Z("fffffffb")));
	// mpi_invm returns 1 on success, which is folded to 0 here while errors pass through. The call
	// after the sweep checks the 1 itself.
	sweep_failures("invm", [&] { int r = mpi_invm(w.get(), sa.get(), sm.get()); return r < 0 ? r : 0; },
		       kept);
	ASSERT_EQ(mpi_invm(w.get(), sa.get(), sm.get()), 1);
	Z inv;
	mpz_invert(inv, Z("1234567"), Z("fffffffb"));
	EXPECT_TRUE(holds(w.get(), inv));
	w.reset(from_z(old));
	// Parsing follows a different rule on failure: w ends up empty and does not keep its old
	// value.
	sweep_failures("fromstr", [&] { return mpi_fromstr(w.get(), "0x123456789abcdef0123456789"); },
		       [&] { return w->used == 0; });
	EXPECT_TRUE(holds(w.get(), Z("123456789abcdef0123456789")));
}

} // namespace

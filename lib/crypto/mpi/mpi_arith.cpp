// Multi-precision addition, subtraction, comparison, shifts and single
// bits. Destinations may be the same records as the operands: every
// operand field is read before the destination is written.
#include <zelvo/mpi.h>
#include <zelvo/errno.h>

#include "mpi_internal.h"

// Handles numbers as a magnitude in limbs plus a separate sign flag. Signed addition picks between
// adding and subtracting magnitudes, and subtraction is addition of a negated copy. Operations
// that may need more room grow the destination first and load limb pointers afterwards, then trim
// high zero limbs from the result. Comparisons and the bit count trim their operands too, so they
// may lower used on numbers they otherwise only read.
void mpi_normalize(struct mpi *a)
{
	a->used = limb_normalized_size(a->limbs, a->used);
}

// l is the operand with more limbs and s the other. Operands should be normalised, because a
// larger limb count is taken to mean a larger magnitude.
int mpi_add(struct mpi *w, struct mpi *u, struct mpi *v)
{
	struct mpi *l = u, *s = v;
	if (u->used < v->used) {
		l = v;
		s = u;
	}
	unsigned int lsize = l->used, ssize = s->used;
	u32 lsign = l->negative, ssign = s->negative;

	// The extra limb holds the carry when magnitudes are added.
	int err = mpi_grow(w, lsize + 1);
	if (err)
		return err;
	// Growth may have moved w's limbs, and w may be l or s.
	const mpi_limb_t *lp = l->limbs, *sp = s->limbs;
	mpi_limb_t *wp = w->limbs;
	unsigned int wsize;
	u32 wsign;

	if (!ssize) {
		if (wp != lp)
			limb_copy(wp, lp, lsize);
		wsize = lsize;
		wsign = lsign;
	} else if (lsign == ssign) {
		wp[lsize] = limb_add(wp, lp, lsize, sp, ssize);
		wsize = lsize + 1;
		wsign = lsign;
	} else if (lsize != ssize) {
		limb_sub(wp, lp, lsize, sp, ssize);
		wsize = lsize;
		wsign = lsign;
	} else if (limb_cmp(lp, sp, lsize) < 0) {
		// Equal lengths need a real comparison, so that the smaller magnitude is subtracted from
		// the larger. For 5 + (-7), 7 - 5 = 2 is stored and the sign of l is flipped, giving -2.
		limb_sub_n(wp, sp, lp, lsize);
		wsize = lsize;
		wsign = !lsign;
	} else {
		limb_sub_n(wp, lp, sp, lsize);
		wsize = lsize;
		wsign = lsign;
	}
	w->used = limb_normalized_size(wp, wsize);
	w->negative = wsign;
	return 0;
}

// The sign is flipped on a clone, so v keeps its value even when it is a shared constant, and w
// may be v.
int mpi_sub(struct mpi *w, struct mpi *u, struct mpi *v)
{
	struct mpi *vv = mpi_clone(v);
	if (!vv)
		return -ENOMEM;
	vv->negative = !vv->negative;
	int err = mpi_add(w, u, vv);
	mpi_free(vv);
	return err;
}

int mpi_sub_ui(struct mpi *w, struct mpi *u, unsigned long v)
{
	unsigned int usize = u->used;
	u32 usign = u->negative;

	// 0 - v is -v, and the sign is set only when v is nonzero.
	if (!usize) {
		int err = mpi_grow(w, 1);
		if (err)
			return err;
		w->limbs[0] = v;
		w->used = v ? 1 : 0;
		w->negative = v != 0;
		return 0;
	}

	int err = mpi_grow(w, usize + 1);
	if (err)
		return err;
	const mpi_limb_t *up = u->limbs;
	mpi_limb_t *wp = w->limbs;
	unsigned int wsize;

	// For a negative u the magnitudes add: -5 - 3 is -(5 + 3).
	if (usign) {
		wp[usize] = limb_add_1(wp, up, usize, v);
		wsize = usize + 1;
		w->negative = 1;
	} else if (usize == 1 && up[0] < v) {
		// The result crosses zero, so the operands are swapped: 5 - 7 stores 2 with the sign set.
		wp[0] = v - up[0];
		wsize = 1;
		w->negative = 1;
	} else {
		limb_sub_1(wp, up, usize, v);
		wsize = usize;
		w->negative = 0;
	}
	w->used = limb_normalized_size(wp, wsize);
	return 0;
}

int mpi_compare(struct mpi *u, struct mpi *v, bool absmode)
{
	mpi_normalize(u);
	mpi_normalize(v);
	unsigned int usize = u->used, vsize = v->used;
	bool uneg = !absmode && u->negative;
	bool vneg = !absmode && v->negative;

	if (!uneg && vneg)
		return 1;
	if (uneg && !vneg)
		return -1;
	// The signs agree here, so the limb count decides, reversed for negatives because the longer
	// one is then the smaller number. Callers should test only the sign of the result, which need
	// not be 1 or -1.
	if (usize != vsize)
		return uneg ? (int)(vsize - usize) : (int)(usize - vsize);
	if (!usize)
		return 0;
	int cmp = limb_cmp(u->limbs, v->limbs, usize);
	if (!cmp)
		return 0;
	// For two negatives the smaller magnitude is the greater number: -3 against -5 gives cmp < 0
	// and the result 1.
	return (cmp < 0) == uneg ? 1 : -1;
}

int mpi_cmp(struct mpi *u, struct mpi *v)
{
	return mpi_compare(u, v, false);
}

int mpi_cmpabs(struct mpi *u, struct mpi *v)
{
	return mpi_compare(u, v, true);
}

int mpi_cmp_ui(struct mpi *u, unsigned long v)
{
	mpi_normalize(u);
	// Zero is settled before the sign is looked at, so a zero with negative set still equals 0.
	if (!u->used)
		return v ? -1 : 0;
	if (u->negative)
		return -1;
	if (u->used > 1)
		return 1;
	mpi_limb_t limb = u->limbs[0];
	return limb == v ? 0 : (limb > v ? 1 : -1);
}

unsigned int mpi_get_nbits(struct mpi *a)
{
	mpi_normalize(a);
	if (!a->used)
		return 0;
	// Normalising made the top limb nonzero. Two limbs with a top limb of 1 give 64 - 31 = 33
	// bits.
	return a->used * MPI_LIMB_BITS - limb_clz(a->limbs[a->used - 1]);
}

int mpi_test_bit(struct mpi *a, unsigned int n)
{
	unsigned int limb = n / MPI_LIMB_BITS, bit = n % MPI_LIMB_BITS;
	if (limb >= a->used)
		return 0;
	return (a->limbs[limb] >> bit) & 1;
}

void mpi_clear_bit(struct mpi *a, unsigned int n)
{
	unsigned int limb = n / MPI_LIMB_BITS, bit = n % MPI_LIMB_BITS;
	if (limb >= a->used)
		return;
	a->limbs[limb] &= ~((mpi_limb_t)1 << bit);
}

int mpi_set_highbit(struct mpi *a, unsigned int n)
{
	unsigned int limb = n / MPI_LIMB_BITS, bit = n % MPI_LIMB_BITS;
	if (limb >= a->used) {
		// Growth zero-fills only beyond the old capacity.
		int err = mpi_grow(a, limb + 1);
		if (err)
			return err;
		limb_zero(a->limbs + a->used, limb + 1 - a->used);
	}
	mpi_limb_t b = (mpi_limb_t)1 << bit;
	// Sets bit n and clears everything above it. For n = 34 the limb is 1, b is 4 and the mask is
	// 7; lowering used then discards any higher limbs.
	a->limbs[limb] = (a->limbs[limb] | b) & (b | (b - 1));
	a->used = limb + 1;
	return 0;
}

/* Drops the k low limbs of a (k < used). */
static void mpi_drop_low_limbs(struct mpi *a, unsigned int k)
{
	for (unsigned int i = 0; i + k < a->used; i++)
		a->limbs[i] = a->limbs[i + k];
	a->limbs[a->used - k] = 0;
	a->used -= k;
}

/* Inserts k zero limbs at the bottom of a. */
static int mpi_insert_low_limbs(struct mpi *a, unsigned int k)
{
	int err = mpi_grow(a, a->used + k);
	if (err)
		return err;
	limb_copy_decr(a->limbs + k, a->limbs, a->used);
	limb_zero(a->limbs, k);
	a->used += k;
	return 0;
}

int mpi_rshift(struct mpi *x, struct mpi *a, unsigned int n)
{
	unsigned int k = n / MPI_LIMB_BITS, c = n % MPI_LIMB_BITS;

	if (x != a) {
		int err = mpi_grow(x, a->used);
		if (err)
			return err;
		x->negative = a->negative;
		// Short shifts go from a to x in one pass. A zero c needs a plain copy, because
		// limb_rshift cannot shift by 0.
		if (n < MPI_LIMB_BITS) {
			if (c)
				limb_rshift(x->limbs, a->limbs, a->used, c);
			else
				limb_copy(x->limbs, a->limbs, a->used);
			x->used = a->used;
			mpi_normalize(x);
			return 0;
		}
		limb_copy(x->limbs, a->limbs, a->used);
		x->used = a->used;
	}

	// Every limb is shifted out, so the result is zero; this also guarantees k < used for the call
	// below.
	if (k >= x->used) {
		x->used = 0;
		return 0;
	}
	// The helper clears limbs[used - k], which for k = 0 would lie past the used limbs.
	if (k)
		mpi_drop_low_limbs(x, k);
	if (c)
		limb_rshift(x->limbs, x->limbs, x->used, c);
	mpi_normalize(x);
	return 0;
}

int mpi_shift_left(struct mpi *x, struct mpi *a, unsigned int n)
{
	unsigned int k = n / MPI_LIMB_BITS, c = n % MPI_LIMB_BITS;
	int err;

	if (x != a) {
		err = mpi_grow(x, a->used + k + 1);
		if (err)
			return err;
		limb_copy(x->limbs, a->limbs, a->used);
		x->used = a->used;
		x->negative = a->negative;
	}
	if (!c) {
		err = mpi_insert_low_limbs(x, k);
		if (!err)
			mpi_normalize(x);
		return err;
	}

	// Shifts up one limb too far, then back down by the remainder, so the bits leaving the top
	// already have a limb to land in. For n = 4 that is up 32 bits and down 28.
	err = mpi_insert_low_limbs(x, k + 1);
	if (err)
		return err;
	limb_rshift(x->limbs, x->limbs, x->used, MPI_LIMB_BITS - c);
	mpi_normalize(x);
	return 0;
}

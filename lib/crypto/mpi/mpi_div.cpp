// Multi-precision division: by one limb through a precomputed reciprocal,
// by longer divisors with Knuth's Algorithm D, and the truncating and
// floor remainders built on them. No 64-bit division is used.
#include <zelvo/mpi.h>
#include <zelvo/errno.h>

#include "mpi_internal.h"

/* The reciprocal of a normalised d: floor((B^2 - 1) / d) - B. */
static inline mpi_limb_t limb_invert(mpi_limb_t d)
{
	mpi_limb_t r;
	return limb_udiv_qrnnd(&r, ~d, ~(mpi_limb_t)0, d);
}

/*
 * Quotient of (nh, nl) by a normalised d with nh < d, from the reciprocal
 * di: one multiply gives an estimate that is off by at most one either way.
 */
static inline mpi_limb_t limb_udiv_preinv(mpi_limb_t *r, mpi_limb_t nh, mpi_limb_t nl, mpi_limb_t d,
					   mpi_limb_t di)
{
	u64 q = (u64)di * nh + (((u64)nh << 32) | nl);
	mpi_limb_t q1 = (mpi_limb_t)(q >> 32) + 1;
	mpi_limb_t q0 = (mpi_limb_t)q;
	mpi_limb_t rr = nl - q1 * d;
	if (rr > q0) {
		q1--;
		rr += d;
	}
	if (rr >= d) {
		q1++;
		rr -= d;
	}
	*r = rr;
	return q1;
}

/* Shared body of limb_mod_1 and limb_divmod_1; quot may be null. */
static mpi_limb_t limb_div_1(mpi_limb_t *quot, const mpi_limb_t *dividend, unsigned int n, mpi_limb_t d)
{
	if (!n)
		return 0;
	if (n == 1) {
		// quot may be the dividend itself.
		mpi_limb_t x = dividend[0];
		if (quot)
			quot[0] = x / d;
		return x % d;
	}

	unsigned int s = limb_clz(d);
	mpi_limb_t r, q;
	if (s) {
		d <<= s;
		mpi_limb_t di = limb_invert(d);
		mpi_limb_t n1 = dividend[n - 1];
		r = n1 >> (32 - s);
		for (unsigned int i = n - 1; i > 0; i--) {
			mpi_limb_t n0 = dividend[i - 1];
			q = limb_udiv_preinv(&r, r, (n1 << s) | (n0 >> (32 - s)), d, di);
			if (quot)
				quot[i] = q;
			n1 = n0;
		}
		q = limb_udiv_preinv(&r, r, n1 << s, d, di);
		if (quot)
			quot[0] = q;
		return r >> s;
	}

	mpi_limb_t di = limb_invert(d);
	unsigned int i = n;
	r = 0;
	if (dividend[n - 1] < d) {
		r = dividend[n - 1];
		if (quot)
			quot[n - 1] = 0;
		i--;
	}
	while (i--) {
		q = limb_udiv_preinv(&r, r, dividend[i], d, di);
		if (quot)
			quot[i] = q;
	}
	return r;
}

mpi_limb_t limb_mod_1(const mpi_limb_t *dividend, unsigned int n, mpi_limb_t divisor)
{
	return limb_div_1(nullptr, dividend, n, divisor);
}

mpi_limb_t limb_divmod_1(mpi_limb_t *quot, const mpi_limb_t *dividend, unsigned int n, mpi_limb_t divisor)
{
	return limb_div_1(quot, dividend, n, divisor);
}

/*
 * Divides np (nsize limbs) by the normalised dp (dsize limbs, top bit
 * set), with qextra_limbs further quotient limbs below the point. The
 * quotient's nsize - dsize + qextra_limbs low limbs go to qp, which may be
 * np + dsize; the most significant quotient limb (0 or 1) is returned and
 * the remainder is left in np[0..dsize).
 */
mpi_limb_t limb_divrem(mpi_limb_t *qp, unsigned int qextra_limbs, mpi_limb_t *np, unsigned int nsize,
		       const mpi_limb_t *dp, unsigned int dsize)
{
	mpi_limb_t most_significant_q_limb = 0;

	if (!dsize)
		return 0;

	if (dsize == 1) {
		mpi_limb_t d = dp[0];
		mpi_limb_t r = np[nsize - 1];
		if (r >= d) {
			r -= d;
			most_significant_q_limb = 1;
		}
		for (unsigned int i = nsize - 1; i-- > 0;)
			qp[qextra_limbs + i] = limb_udiv_qrnnd(&r, r, np[i], d);
		for (unsigned int i = qextra_limbs; i-- > 0;)
			qp[i] = limb_udiv_qrnnd(&r, r, 0, d);
		np[0] = r;
		return most_significant_q_limb;
	}

	// Algorithm D. The window np[j..j+dsize] holds the partial remainder
	// with its top limb n0; below the point, zero limbs are shifted in.
	mpi_limb_t dx = dp[dsize - 1], d1 = dp[dsize - 2];
	mpi_limb_t *win = np + nsize - dsize;
	if (limb_cmp(win, dp, dsize) >= 0) {
		limb_sub_n(win, win, dp, dsize);
		most_significant_q_limb = 1;
	}

	for (unsigned int k = nsize - dsize + qextra_limbs; k-- > 0;) {
		if (k >= qextra_limbs) {
			win = np + (k - qextra_limbs);
		} else {
			win = np;
			limb_copy_decr(np + 1, np, dsize);
			np[0] = 0;
		}
		mpi_limb_t n0 = win[dsize], n1 = win[dsize - 1], n2 = win[dsize - 2];
		mpi_limb_t q, r;

		if (n0 >= dx) {
			// n0 == dx: the estimate B - 1, with r = n0·B + n1 - (B - 1)·dx.
			q = ~(mpi_limb_t)0;
			r = n1 + dx;
			if (r < dx)
				goto estimate_done; // r >= B: no correction needed
		} else {
			q = limb_udiv_qrnnd(&r, n0, n1, dx);
		}
		{
			mpi_limb_t ph, pl;
			limb_umul(&ph, &pl, d1, q);
			while (ph > r || (ph == r && pl > n2)) {
				q--;
				r += dx;
				if (r < dx)
					break;
				ph -= pl < d1;
				pl -= d1;
			}
		}
estimate_done:
		mpi_limb_t cy = limb_submul_1(win, dp, dsize, q);
		if (n0 < cy) {
			limb_add_n(win, win, dp, dsize);
			q--;
		}
		win[dsize] = 0;
		qp[k] = q;
	}
	return most_significant_q_limb;
}

int mpi_div_trunc(struct mpi *quot, struct mpi *rem, struct mpi *num, struct mpi *den)
{
	unsigned int nsize = limb_normalized_size(num->limbs, num->used);
	unsigned int dsize = limb_normalized_size(den->limbs, den->used);
	u32 sign_remainder = num->negative;
	u32 sign_quotient = num->negative ^ den->negative;
	int err;

	if (!dsize)
		return -EINVAL;

	err = mpi_grow(rem, nsize + 1);
	if (err)
		return err;

	if (nsize < dsize) {
		if (rem != num)
			limb_copy(rem->limbs, num->limbs, nsize);
		rem->used = nsize;
		rem->negative = sign_remainder;
		if (quot) {
			quot->used = 0;
			quot->negative = 0;
		}
		return 0;
	}

	if (quot) {
		err = mpi_grow(quot, nsize - dsize + 1);
		if (err)
			return err;
	}

	if (dsize == 1) {
		mpi_limb_t d = den->limbs[0], r;
		if (quot) {
			r = limb_divmod_1(quot->limbs, num->limbs, nsize, d);
			quot->used = limb_normalized_size(quot->limbs, nsize);
			quot->negative = sign_quotient;
		} else {
			r = limb_mod_1(num->limbs, nsize, d);
		}
		rem->limbs[0] = r;
		rem->used = r ? 1 : 0;
		rem->negative = sign_remainder;
		return 0;
	}

	mpi_limb_t *tmp = nullptr;
	const mpi_limb_t *dp = den->limbs;
	mpi_limb_t *rp = rem->limbs;
	unsigned int shift = limb_clz(dp[dsize - 1]);

	if (shift || dp == rp || (quot && dp == quot->limbs)) {
		tmp = mpi_limbs_alloc(dsize);
		if (!tmp)
			return -ENOMEM;
		if (shift)
			limb_lshift(tmp, dp, dsize, shift);
		else
			limb_copy(tmp, dp, dsize);
		dp = tmp;
	}
	// The dividend goes into rem's array (room for nsize + 1 limbs); the
	// quotient, when not wanted, lands above the remainder there.
	if (shift) {
		mpi_limb_t cy = limb_lshift(rp, num->limbs, nsize, shift);
		if (cy)
			rp[nsize++] = cy;
	} else if (rp != num->limbs) {
		limb_copy(rp, num->limbs, nsize);
	}

	mpi_limb_t *qp = quot ? quot->limbs : rp + dsize;
	mpi_limb_t q_limb = limb_divrem(qp, 0, rp, nsize, dp, dsize);
	if (quot) {
		unsigned int qsize = nsize - dsize;
		if (q_limb)
			qp[qsize++] = q_limb;
		quot->used = limb_normalized_size(qp, qsize);
		quot->negative = sign_quotient;
	}

	unsigned int rsize = limb_normalized_size(rp, dsize);
	if (shift && rsize) {
		limb_rshift(rp, rp, rsize, shift);
		rsize = limb_normalized_size(rp, rsize);
	}
	rem->used = rsize;
	rem->negative = sign_remainder;
	mpi_limbs_free(tmp);
	return 0;
}

int mpi_rem_trunc(struct mpi *rem, struct mpi *num, struct mpi *den)
{
	return mpi_div_trunc(nullptr, rem, num, den);
}

int mpi_rem_floor(struct mpi *rem, struct mpi *dividend, struct mpi *divisor)
{
	struct mpi *temp = nullptr;
	u32 divisor_sign = divisor->negative;
	u32 dividend_sign = dividend->negative;

	// Room for the final correction up front, so that it cannot fail after
	// the truncating remainder has been stored.
	unsigned int room = dividend->used > divisor->used ? dividend->used : divisor->used;
	int err = mpi_grow(rem, room + 1);
	if (err)
		return err;
	if (rem == divisor) {
		temp = mpi_clone(divisor);
		if (!temp)
			return -ENOMEM;
		divisor = temp;
	}
	err = mpi_rem_trunc(rem, dividend, divisor);
	if (!err && divisor_sign != dividend_sign && rem->used)
		err = mpi_add(rem, rem, divisor);
	mpi_free(temp);
	return err;
}

int mpi_reduce(struct mpi *rem, struct mpi *dividend, struct mpi *divisor)
{
	return mpi_rem_floor(rem, dividend, divisor);
}

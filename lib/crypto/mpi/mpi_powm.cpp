// Modular exponentiation: left-to-right square-and-multiply on limb
// vectors, reducing by the modulus shifted to have its top bit set, so that
// one normalisation serves the whole exponentiation.
#include <zelvo/mpi.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>

#include "mpi_internal.h"

int mpi_powm(struct mpi *res, struct mpi *base, struct mpi *exp, struct mpi *mod)
{
	unsigned int esize = limb_normalized_size(exp->limbs, exp->used);
	unsigned int msize = limb_normalized_size(mod->limbs, mod->used);
	unsigned int bsize = limb_normalized_size(base->limbs, base->used);
	u32 bsign = base->negative;
	mpi_limb_t *mp = nullptr, *bp_copy = nullptr, *rp = nullptr, *xp = nullptr, *tspace = nullptr;
	struct karatsuba_scratch scratch = {};
	unsigned int rsize, size, shift;
	bool exp_odd;
	const mpi_limb_t *bp, *ep;
	int err = -ENOMEM;

	if (!msize)
		return -EINVAL;

	if (!esize) {
		// x^0 is 1, which is 0 modulo 1.
		err = mpi_grow(res, 1);
		if (err)
			return err;
		res->limbs[0] = 1;
		res->used = (msize == 1 && mod->limbs[0] == 1) ? 0 : 1;
		res->negative = 0;
		return 0;
	}
	exp_odd = exp->limbs[0] & 1;
	ep = exp->limbs;

	// The result is built in arrays of its own and installed at the end,
	// so res may be any operand and keeps its value on failure.
	size = 2 * msize;
	mp = mpi_limbs_alloc(msize);
	if (!mp)
		goto out;
	shift = limb_clz(mod->limbs[msize - 1]);
	if (shift)
		limb_lshift(mp, mod->limbs, msize, shift);
	else
		limb_copy(mp, mod->limbs, msize);

	bp = base->limbs;
	if (bsize > msize) {
		// Reducing by a multiple of the modulus keeps the residue.
		bp_copy = mpi_limbs_alloc(bsize);
		if (!bp_copy)
			goto out;
		limb_copy(bp_copy, base->limbs, bsize);
		limb_divrem(bp_copy + msize, 0, bp_copy, bsize, mp, msize);
		bsize = limb_normalized_size(bp_copy, msize);
		bp = bp_copy;
	}
	if (!bsize) {
		err = mpi_grow(res, 1);
		if (err)
			goto out;
		res->used = 0;
		res->negative = 0;
		goto out;
	}

	rp = mpi_limbs_alloc(size);
	xp = mpi_limbs_alloc(size);
	tspace = msize >= KARATSUBA_THRESHOLD ? mpi_limbs_alloc(2 * msize) : nullptr;
	if (!rp || !xp || (msize >= KARATSUBA_THRESHOLD && !tspace))
		goto out;

	limb_copy(rp, bp, bsize);
	rsize = bsize;
	{
		unsigned int i = esize - 1;
		mpi_limb_t e = ep[i];
		unsigned int c = limb_clz(e);
		// Skip the leading zeros and the leading 1 bit of the top limb.
		e = (e << c) << 1;
		c = MPI_LIMB_BITS - 1 - c;

		for (;;) {
			while (c) {
				unsigned int xsize = 2 * rsize;
				if (rsize < KARATSUBA_THRESHOLD)
					limb_sqr_basecase(xp, rp, rsize);
				else
					limb_sqr_karatsuba(xp, rp, rsize, tspace);
				if (xsize > msize) {
					limb_divrem(xp + msize, 0, xp, xsize, mp, msize);
					xsize = msize;
				}
				mpi_limb_t *t = rp;
				rp = xp;
				xp = t;
				rsize = xsize;

				if (e >> (MPI_LIMB_BITS - 1)) {
					// rsize never drops below bsize: sizes only grow until
					// they are capped at msize >= bsize.
					xsize = rsize + bsize;
					if (bsize < KARATSUBA_THRESHOLD) {
						mpi_limb_t top;
						err = limb_mul(xp, rp, rsize, bp, bsize, &top);
					} else {
						err = limb_mul_unbalanced(xp, rp, rsize, bp, bsize, &scratch);
					}
					if (err)
						goto out;
					err = -ENOMEM;
					if (xsize > msize) {
						limb_divrem(xp + msize, 0, xp, xsize, mp, msize);
						xsize = msize;
					}
					t = rp;
					rp = xp;
					xp = t;
					rsize = xsize;
				}
				e <<= 1;
				c--;
				cond_resched();
			}
			if (!i--)
				break;
			e = ep[i];
			c = MPI_LIMB_BITS;
		}
	}

	// Undo the normalisation: (r·2^s mod m·2^s) / 2^s is r mod m. The final
	// reduction also covers results that never outgrew the modulus.
	if (shift) {
		mpi_limb_t cy = limb_lshift(rp, rp, rsize, shift);
		if (cy)
			rp[rsize++] = cy;
	}
	if (rsize >= msize) {
		limb_divrem(rp + msize, 0, rp, rsize, mp, msize);
		rsize = msize;
	}
	if (shift) {
		limb_rshift(rp, rp, rsize, shift);
		limb_rshift(mp, mp, msize, shift);
	}
	rsize = limb_normalized_size(rp, rsize);

	// An odd power of a negative base is the negated residue, |m| - r. It
	// stays non-negative whatever the modulus's sign: a negated |m| - r
	// would be congruent to r instead.
	if (bsign && exp_odd && rsize) {
		limb_sub(rp, mp, msize, rp, rsize);
		rsize = limb_normalized_size(rp, msize);
	}

	mpi_limbs_assign(res, rp, size);
	rp = nullptr;
	res->used = rsize;
	res->negative = 0;
	err = 0;

out:
	mpi_limbs_free(mp);
	mpi_limbs_free(bp_copy);
	mpi_limbs_free(rp);
	mpi_limbs_free(xp);
	mpi_limbs_free(tspace);
	karatsuba_scratch_release(&scratch);
	return err;
}

// Multi-precision multiplication: schoolbook products below 16 limbs,
// Karatsuba from 16 limbs, and unbalanced products cut into blocks of the
// shorter operand with a chain of scratch buffers, one per nesting level.
#include <zelvo/mpi.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

#include "mpi_internal.h"

void limb_mul_basecase(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size)
{
	// The first row writes, the others add; multipliers 0 and 1 need no product.
	mpi_limb_t v = vp[0];
	if (v <= 1) {
		if (v == 1)
			limb_copy(prod, up, size);
		else
			limb_zero(prod, size);
		prod[size] = 0;
	} else {
		prod[size] = limb_mul_1(prod, up, size, v);
	}
	for (unsigned int i = 1; i < size; i++) {
		v = vp[i];
		mpi_limb_t cy;
		if (v <= 1) {
			cy = v ? limb_add_n(prod + i, prod + i, up, size) : 0;
		} else {
			cy = limb_addmul_1(prod + i, up, size, v);
		}
		prod[size + i] = cy;
	}
}

void limb_sqr_basecase(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int size)
{
	limb_mul_basecase(prod, up, up, size);
}

static void mul_n_recurse(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size,
			  mpi_limb_t *tspace)
{
	if (size < KARATSUBA_THRESHOLD)
		limb_mul_basecase(prod, up, vp, size);
	else
		limb_mul_karatsuba(prod, up, vp, size, tspace);
}

static void sqr_n_recurse(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int size, mpi_limb_t *tspace)
{
	if (size < KARATSUBA_THRESHOLD)
		limb_sqr_basecase(prod, up, size);
	else
		limb_sqr_karatsuba(prod, up, size, tspace);
}

/*
 * Karatsuba's combination step. With h = n / 2, the product's upper half
 * already holds H = U1·V1 and tspace holds |M|, the magnitude of the
 * middle correction, negative when mneg is set. Forms
 * H·B^n + (H + L ± |M|)·B^h + L with L = U0·V0 computed by lo(). The
 * sums run modulo B^2n: intermediate borrows out of the top cancel.
 */
template <typename LowProduct>
static void karatsuba_combine(mpi_limb_t *prod, unsigned int n, mpi_limb_t *tspace, bool mneg, LowProduct lo)
{
	unsigned int h = n / 2;
	mpi_limb_t *top = prod + n + h;
	mpi_limb_t cy;

	// prod[h..2n) = H·B^h + H: copy H's low half down and add its high half.
	limb_copy(prod + h, prod + n, h);
	cy = limb_add_n(prod + n, prod + n, prod + n + h, h);
	limb_add_1(top, top, h, cy);

	// ± |M| at offset h.
	if (mneg) {
		cy = limb_sub_n(prod + h, prod + h, tspace, n);
		limb_sub_1(top, top, h, cy);
	} else {
		cy = limb_add_n(prod + h, prod + h, tspace, n);
		limb_add_1(top, top, h, cy);
	}

	// L at offset h and at offset 0.
	lo(tspace, tspace + n);
	cy = limb_add_n(prod + h, prod + h, tspace, n);
	limb_add_1(top, top, h, cy);
	limb_copy(prod, tspace, h);
	cy = limb_add_n(prod + h, prod + h, tspace + h, h);
	limb_add_1(prod + n, prod + n, n, cy);
}

void limb_mul_karatsuba(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size,
			mpi_limb_t *tspace)
{
	if (size & 1) {
		// The even low part recursively, then the last limb of each operand.
		unsigned int esize = size - 1;
		mul_n_recurse(prod, up, vp, esize, tspace);
		prod[esize + esize] = limb_addmul_1(prod + esize, up, esize, vp[esize]);
		prod[esize + size] = limb_addmul_1(prod + esize, vp, size, up[esize]);
		return;
	}

	unsigned int h = size / 2;
	bool mneg = false;

	mul_n_recurse(prod + size, up + h, vp + h, h, tspace);
	// M = (U1 - U0)·(V0 - V1), formed from the magnitudes.
	if (limb_cmp(up + h, up, h) >= 0) {
		limb_sub_n(prod, up + h, up, h);
	} else {
		limb_sub_n(prod, up, up + h, h);
		mneg = !mneg;
	}
	if (limb_cmp(vp + h, vp, h) >= 0) {
		limb_sub_n(prod + h, vp + h, vp, h);
		mneg = !mneg;
	} else {
		limb_sub_n(prod + h, vp, vp + h, h);
	}
	mul_n_recurse(tspace, prod, prod + h, h, tspace + size);

	karatsuba_combine(prod, size, tspace, mneg, [&](mpi_limb_t *dst, mpi_limb_t *tmp) {
		mul_n_recurse(dst, up, vp, h, tmp);
	});
}

void limb_sqr_karatsuba(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int size, mpi_limb_t *tspace)
{
	if (size & 1) {
		unsigned int esize = size - 1;
		sqr_n_recurse(prod, up, esize, tspace);
		prod[esize + esize] = limb_addmul_1(prod + esize, up, esize, up[esize]);
		prod[esize + size] = limb_addmul_1(prod + esize, up, size, up[esize]);
		return;
	}

	unsigned int h = size / 2;

	sqr_n_recurse(prod + size, up + h, h, tspace);
	// M = -(U1 - U0)^2.
	if (limb_cmp(up + h, up, h) >= 0)
		limb_sub_n(prod, up + h, up, h);
	else
		limb_sub_n(prod, up, up + h, h);
	sqr_n_recurse(tspace, prod, h, tspace + size);

	karatsuba_combine(prod, size, tspace, true, [&](mpi_limb_t *dst, mpi_limb_t *tmp) {
		sqr_n_recurse(dst, up, h, tmp);
	});
}

int limb_mul_n(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size)
{
	if (size < KARATSUBA_THRESHOLD) {
		if (up == vp)
			limb_sqr_basecase(prod, up, size);
		else
			limb_mul_basecase(prod, up, vp, size);
		return 0;
	}
	mpi_limb_t *tspace = mpi_limbs_alloc(2 * size);
	if (!tspace)
		return -ENOMEM;
	if (up == vp)
		limb_sqr_karatsuba(prod, up, size, tspace);
	else
		limb_mul_karatsuba(prod, up, vp, size, tspace);
	mpi_limbs_free(tspace);
	return 0;
}

/* Makes *arr hold at least n limbs; its old contents need not survive. */
static int scratch_reserve(mpi_limb_t **arr, unsigned int *limbs, unsigned int n)
{
	if (*limbs >= n)
		return 0;
	mpi_limb_t *p = mpi_limbs_alloc(n);
	if (!p)
		return -ENOMEM;
	mpi_limbs_free(*arr);
	*arr = p;
	*limbs = n;
	return 0;
}

int limb_mul_unbalanced(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int usize, const mpi_limb_t *vp,
			unsigned int vsize, struct karatsuba_scratch *ctx)
{
	int err = scratch_reserve(&ctx->tspace, &ctx->tspace_limbs, 2 * vsize);
	if (err)
		return err;

	mul_n_recurse(prod, up, vp, vsize, ctx->tspace);
	prod += vsize;
	up += vsize;
	usize -= vsize;

	if (usize >= vsize) {
		err = scratch_reserve(&ctx->tp, &ctx->tp_limbs, 2 * vsize);
		if (err)
			return err;
		do {
			mul_n_recurse(ctx->tp, up, vp, vsize, ctx->tspace);
			mpi_limb_t cy = limb_add_n(prod, prod, ctx->tp, vsize);
			limb_add_1(prod + vsize, ctx->tp + vsize, vsize, cy);
			prod += vsize;
			up += vsize;
			usize -= vsize;
		} while (usize >= vsize);
	}

	if (usize) {
		// The partial block: v (vsize limbs) times the rest of u.
		if (usize < KARATSUBA_THRESHOLD) {
			mpi_limb_t top;
			err = limb_mul(ctx->tspace, vp, vsize, up, usize, &top);
		} else {
			if (!ctx->next) {
				ctx->next = (struct karatsuba_scratch *)kzalloc(sizeof(*ctx->next), GFP_KERNEL);
				if (!ctx->next)
					return -ENOMEM;
			}
			err = limb_mul_unbalanced(ctx->tspace, vp, vsize, up, usize, ctx->next);
		}
		if (err)
			return err;
		mpi_limb_t cy = limb_add_n(prod, prod, ctx->tspace, vsize);
		limb_add_1(prod + vsize, ctx->tspace + vsize, usize, cy);
	}
	return 0;
}

void karatsuba_scratch_release(struct karatsuba_scratch *ctx)
{
	mpi_limbs_free(ctx->tspace);
	mpi_limbs_free(ctx->tp);
	ctx->tspace = ctx->tp = nullptr;
	ctx->tspace_limbs = ctx->tp_limbs = 0;
	struct karatsuba_scratch *next = ctx->next;
	ctx->next = nullptr;
	while (next) {
		struct karatsuba_scratch *after = next->next;
		mpi_limbs_free(next->tspace);
		mpi_limbs_free(next->tp);
		kfree(next);
		next = after;
	}
}

int limb_mul(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int usize, const mpi_limb_t *vp,
	     unsigned int vsize, mpi_limb_t *top_limb)
{
	if (vsize < KARATSUBA_THRESHOLD) {
		if (!vsize) {
			*top_limb = 0;
			return 0;
		}
		mpi_limb_t v = vp[0];
		if (v <= 1) {
			if (v == 1)
				limb_copy(prod, up, usize);
			else
				limb_zero(prod, usize);
			prod[usize] = 0;
		} else {
			prod[usize] = limb_mul_1(prod, up, usize, v);
		}
		for (unsigned int i = 1; i < vsize; i++) {
			v = vp[i];
			mpi_limb_t cy;
			if (v <= 1)
				cy = v ? limb_add_n(prod + i, prod + i, up, usize) : 0;
			else
				cy = limb_addmul_1(prod + i, up, usize, v);
			prod[usize + i] = cy;
		}
		*top_limb = prod[usize + vsize - 1];
		return 0;
	}

	struct karatsuba_scratch ctx = {};
	int err = limb_mul_unbalanced(prod, up, usize, vp, vsize, &ctx);
	karatsuba_scratch_release(&ctx);
	if (err)
		return err;
	*top_limb = prod[usize + vsize - 1];
	return 0;
}

int mpi_mul(struct mpi *w, struct mpi *u, struct mpi *v)
{
	if (u->used < v->used) {
		struct mpi *t = u;
		u = v;
		v = t;
	}
	unsigned int usize = u->used, vsize = v->used;
	u32 sign = u->negative ^ v->negative;
	unsigned int wsize = usize + vsize;
	const mpi_limb_t *up = u->limbs, *vp = v->limbs;
	mpi_limb_t *wp = w->limbs;
	mpi_limb_t *fresh = nullptr, *tmp = nullptr;
	unsigned int fresh_limbs = wsize;
	int err = 0;

	if (vsize >= KARATSUBA_THRESHOLD) {
		// The product needs scratch memory that may fail to come: build it
		// apart, so that w keeps its value on failure.
		if (w->capacity > fresh_limbs)
			fresh_limbs = w->capacity;
		wp = fresh = mpi_limbs_alloc(fresh_limbs);
		if (!fresh)
			return -ENOMEM;
	} else if (w->capacity < wsize) {
		if (wp && (wp == up || wp == vp)) {
			wp = fresh = mpi_limbs_alloc(wsize);
			if (!fresh)
				return -ENOMEM;
		} else {
			err = mpi_grow(w, wsize);
			if (err)
				return err;
			wp = w->limbs;
		}
	} else if (wp == up) {
		// w is an operand with room: the product must not overwrite it.
		if (usize) {
			tmp = mpi_limbs_alloc(usize);
			if (!tmp)
				return -ENOMEM;
			limb_copy(tmp, up, usize);
		}
		if (up == vp)
			vp = tmp;
		up = tmp;
	} else if (wp == vp) {
		if (vsize) {
			tmp = mpi_limbs_alloc(vsize);
			if (!tmp)
				return -ENOMEM;
			limb_copy(tmp, vp, vsize);
		}
		vp = tmp;
	}

	if (!vsize) {
		wsize = 0;
	} else {
		mpi_limb_t top;
		err = limb_mul(wp, up, usize, vp, vsize, &top);
		if (err) {
			mpi_limbs_free(fresh);
			mpi_limbs_free(tmp);
			return err;
		}
		if (!top)
			wsize--;
	}

	if (fresh)
		mpi_limbs_assign(w, fresh, fresh_limbs);
	w->used = wsize;
	w->negative = sign;
	mpi_limbs_free(tmp);
	return 0;
}

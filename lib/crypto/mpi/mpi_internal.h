/*
 * Helpers shared by the multi-precision files: limb copies, single-limb
 * carry propagation, double-limb products and the 64-by-32 division step
 * built from 32-bit divisions.
 */
#pragma once

#include <zelvo/mpi.h>

static inline void limb_copy(mpi_limb_t *d, const mpi_limb_t *s, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		d[i] = s[i];
}

/* Copies from the top down, for overlapping moves to higher addresses. */
static inline void limb_copy_decr(mpi_limb_t *d, const mpi_limb_t *s, unsigned int n)
{
	while (n--)
		d[n] = s[n];
}

static inline void limb_zero(mpi_limb_t *d, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		d[i] = 0;
}

static inline unsigned int limb_normalized_size(const mpi_limb_t *p, unsigned int n)
{
	while (n && !p[n - 1])
		n--;
	return n;
}

/* res = s1 + v over n limbs (n >= 0); returns the carry out. */
static inline mpi_limb_t limb_add_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t v)
{
	for (unsigned int i = 0; i < n; i++) {
		mpi_limb_t x = s1[i] + v;
		v = x < v;
		res[i] = x;
	}
	return v;
}

/* res = s1 - v over n limbs; returns the borrow out. */
static inline mpi_limb_t limb_sub_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t v)
{
	for (unsigned int i = 0; i < n; i++) {
		mpi_limb_t x = s1[i];
		res[i] = x - v;
		v = x < v;
	}
	return v;
}

/* res = s1 + s2 with n1 >= n2 limbs; returns the carry out. */
static inline mpi_limb_t limb_add(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n1, const mpi_limb_t *s2,
				  unsigned int n2)
{
	mpi_limb_t cy = n2 ? limb_add_n(res, s1, s2, n2) : 0;
	return limb_add_1(res + n2, s1 + n2, n1 - n2, cy);
}

/* res = s1 - s2 with n1 >= n2 limbs; returns the borrow out. */
static inline mpi_limb_t limb_sub(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n1, const mpi_limb_t *s2,
				  unsigned int n2)
{
	mpi_limb_t cy = n2 ? limb_sub_n(res, s1, s2, n2) : 0;
	return limb_sub_1(res + n2, s1 + n2, n1 - n2, cy);
}

static inline unsigned int limb_clz(mpi_limb_t x)
{
	return x ? __builtin_clz(x) : 32;
}

/* (hi, lo) = a * b */
static inline void limb_umul(mpi_limb_t *hi, mpi_limb_t *lo, mpi_limb_t a, mpi_limb_t b)
{
	u64 p = (u64)a * b;
	*hi = (mpi_limb_t)(p >> 32);
	*lo = (mpi_limb_t)p;
}

/*
 * Quotient of (n1, n0) by a normalised d (top bit set) with n1 < d, from
 * two 32-by-16 steps, each estimate corrected at most twice; the remainder
 * goes to *r.
 */
static inline mpi_limb_t limb_udiv_qrnnd(mpi_limb_t *r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
	mpi_limb_t d1 = d >> 16, d0 = d & 0xffff;
	mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
	mpi_limb_t m = q1 * d0;
	r1 = (r1 << 16) | (n0 >> 16);
	if (r1 < m) {
		q1--;
		r1 += d;
		if (r1 >= d && r1 < m) {
			q1--;
			r1 += d;
		}
	}
	r1 -= m;

	mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
	m = q0 * d0;
	r0 = (r0 << 16) | (n0 & 0xffff);
	if (r0 < m) {
		q0--;
		r0 += d;
		if (r0 >= d && r0 < m) {
			q0--;
			r0 += d;
		}
	}
	r0 -= m;
	*r = r0;
	return (q1 << 16) | q0;
}

/*
 * Grows a to n limbs and raises `used` to n, zeroing the limbs it brings
 * into use, for the fixed-size field routines. A number already using more
 * limbs is left as it is.
 */
static inline int mpi_resize_used(struct mpi *a, unsigned int n)
{
	int err = mpi_grow(a, n);
	if (err)
		return err;
	if (a->used < n) {
		limb_zero(a->limbs + a->used, n - a->used);
		a->used = n;
	}
	return 0;
}

// Limb-vector arithmetic: n-limb addition and subtraction, shifts,
// comparison, and the single-limb multiply steps under multiplication and
// division. Results may overlap their sources where stated in the header.
#include <zelvo/mpi.h>

#include "mpi_internal.h"

// Works on vectors of n 32-bit limbs with the least significant limb at index 0. Addition,
// subtraction and the multiply steps run upward, handing a carry or borrow from limb to limb and
// returning the last one, so the caller decides whether to store it, propagate it or drop it.
mpi_limb_t limb_add_n(mpi_limb_t *res, const mpi_limb_t *s1, const mpi_limb_t *s2, unsigned int n)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		mpi_limb_t y = s2[i] + cy;
		// The sum wraps only for an all-ones limb plus a carry, giving y = 0; the test after the
		// next addition then cannot fire, so cy stays 0 or 1.
		cy = y < cy;
		mpi_limb_t x = s1[i] + y;
		cy += x < y;
		res[i] = x;
	}
	return cy;
}

// A returned borrow of 1 means s2 was larger and res holds the difference modulo 2^(32n).
mpi_limb_t limb_sub_n(mpi_limb_t *res, const mpi_limb_t *s1, const mpi_limb_t *s2, unsigned int n)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		mpi_limb_t y = s2[i] + cy;
		cy = y < cy;
		// Saved before res[i] is written, because res may be s1.
		mpi_limb_t x = s1[i];
		cy += x < y;
		res[i] = x - y;
	}
	return cy;
}

// cnt must be 1 to 31, since either shift by 32 would be undefined. Working from the top down lets
// res equal s. Shifting the single limb 0x80000001 by 1 stores 2 and returns 1.
mpi_limb_t limb_lshift(mpi_limb_t *res, const mpi_limb_t *s, unsigned int n, unsigned int cnt)
{
	if (!n)
		return 0;
	unsigned int sh2 = 32 - cnt;
	mpi_limb_t high = s[n - 1];
	mpi_limb_t ret = high >> sh2;
	mpi_limb_t low = high << cnt;
	for (unsigned int i = n - 1; i > 0; i--) {
		high = s[i - 1];
		res[i] = low | (high >> sh2);
		low = high << cnt;
	}
	res[0] = low;
	return ret;
}

// Works from the bottom up, so res may equal s. The bits shifted out return at the top of a limb:
// 3 shifted by 1 stores 1 and returns 0x80000000.
mpi_limb_t limb_rshift(mpi_limb_t *res, const mpi_limb_t *s, unsigned int n, unsigned int cnt)
{
	if (!n)
		return 0;
	unsigned int sh2 = 32 - cnt;
	mpi_limb_t high = s[0];
	mpi_limb_t ret = high << sh2;
	mpi_limb_t low = high >> cnt;
	for (unsigned int i = 1; i < n; i++) {
		high = s[i];
		res[i - 1] = low | (high << sh2);
		low = high >> cnt;
	}
	res[n - 1] = low;
	return ret;
}

int limb_cmp(const mpi_limb_t *a, const mpi_limb_t *b, unsigned int n)
{
	while (n--) {
		if (a[n] != b[n])
			return a[n] > b[n] ? 1 : -1;
	}
	return 0;
}

mpi_limb_t limb_mul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		u64 p = (u64)s1[i] * k + cy;
		res[i] = (mpi_limb_t)p;
		cy = (mpi_limb_t)(p >> 32);
	}
	return cy;
}

mpi_limb_t limb_addmul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		// s1[i] * k + res[i] + cy never exceeds 2^64 - 1.
		u64 p = (u64)s1[i] * k + res[i] + cy;
		res[i] = (mpi_limb_t)p;
		cy = (mpi_limb_t)(p >> 32);
	}
	return cy;
}

mpi_limb_t limb_submul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		u64 p = (u64)s1[i] * k + cy;
		mpi_limb_t lo = (mpi_limb_t)p;
		cy = (mpi_limb_t)(p >> 32);
		mpi_limb_t x = res[i];
		// Cannot overflow: the high word is all ones only when lo is 0, and then x < lo is false.
		cy += x < lo;
		res[i] = x - lo;
	}
	return cy;
}

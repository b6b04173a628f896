// Modular addition, subtraction and multiplication, and the modular
// inverse by the halving form of the extended Euclidean algorithm.
#include <zelvo/mpi.h>
#include <zelvo/errno.h>

#include "mpi_internal.h"

/*
 * The destination may be the modulus itself: the unreduced value then
 * goes to a temporary, since the reduction still needs the modulus.
 */
template <typename Op>
static int mod_op(struct mpi *w, struct mpi *m, Op op, int (*reduce)(struct mpi *, struct mpi *, struct mpi *))
{
	// With w distinct from m, w itself holds the unreduced value, and reduce then works on it in
	// place.
	if (w != m) {
		int err = op(w);
		return err ? err : reduce(w, w, m);
	}
	struct mpi *t = mpi_alloc(0);
	if (!t)
		return -ENOMEM;
	int err = op(t);
	if (!err)
		err = reduce(t, t, m);
	if (!err && !mpi_set(w, t))
		err = -ENOMEM;
	mpi_free(t);
	return err;
}

int mpi_mulm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m)
{
	return mod_op(w, m, [&](struct mpi *dst) { return mpi_mul(dst, u, v); }, mpi_rem_trunc);
}

int mpi_addm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m)
{
	return mod_op(w, m, [&](struct mpi *dst) { return mpi_add(dst, u, v); }, mpi_reduce);
}

int mpi_subm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m)
{
	return mod_op(w, m, [&](struct mpi *dst) { return mpi_sub(dst, u, v); }, mpi_reduce);
}

// Returns 1 with the inverse in x, 0 when there is none, or a negative error. x is written only
// after the last use of a and n, so it may be either of them.
int mpi_invm(struct mpi *x, struct mpi *a, struct mpi *n)
{
	// Null from the start because every exit through out frees the whole set, and the second
	// column stays null when v is odd.
	struct mpi *u = nullptr, *v = nullptr;
	struct mpi *u1 = nullptr, *u2 = nullptr, *u3 = nullptr;
	struct mpi *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
	struct mpi *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
	unsigned int k;
	bool odd;
	int err = -ENOMEM;

	// Nothing is invertible modulo 0 or 1, and 0 nowhere.
	if (!mpi_cmp_ui(a, 0) || !mpi_cmp_ui(n, 1) || !mpi_cmp_ui(n, 0))
		return 0;

#define CHECK(expr)                       \
	do {                              \
		err = (expr);             \
		if (err)                  \
			goto out;         \
	} while (0)
#define CHECK_PTR(expr)                   \
	do {                              \
		if (!(expr)) {            \
			err = -ENOMEM;    \
			goto out;         \
		}                         \
	} while (0)

	CHECK_PTR(u = mpi_clone(a));
	CHECK_PTR(v = mpi_clone(n));
	// Both operands are non-zero here, so the loop ends, with at least one of them odd.
	for (k = 0; !mpi_test_bit(u, 0) && !mpi_test_bit(v, 0); k++) {
		CHECK(mpi_rshift(u, u, 1));
		CHECK(mpi_rshift(v, v, 1));
	}
	odd = mpi_test_bit(v, 0);

	// Each triple keeps u·x1 + v·x2 = x3. With v odd the x2 column is not needed, as x1 alone
	// gives the inverse modulo v.
	CHECK_PTR(u1 = mpi_new_ui(1));
	if (!odd)
		CHECK_PTR(u2 = mpi_new_ui(0));
	CHECK_PTR(u3 = mpi_clone(u));
	CHECK_PTR(v1 = mpi_clone(v));
	if (!odd) {
		CHECK_PTR(v2 = mpi_alloc(u->used + 1));
		CHECK(mpi_sub(v2, u1, u));
	}
	CHECK_PTR(v3 = mpi_clone(v));
	// An odd u starts from t = (0, -1, -v), which may already be odd, so the jump tests t3 before
	// halving.
	if (mpi_test_bit(u, 0)) {
		CHECK_PTR(t1 = mpi_new_ui(0));
		if (!odd) {
			CHECK_PTR(t2 = mpi_new_ui(1));
			t2->negative = 1;
		}
		CHECK_PTR(t3 = mpi_clone(v));
		t3->negative = !t3->negative;
		goto test_t3;
	}
	CHECK_PTR(t1 = mpi_new_ui(1));
	if (!odd)
		CHECK_PTR(t2 = mpi_new_ui(0));
	CHECK_PTR(t3 = mpi_clone(u));

	do {
		do {
			if (!odd) {
				if (mpi_test_bit(t1, 0) || mpi_test_bit(t2, 0)) {
					// Adding v to t1 and taking u from t2 cancel in the invariant, and make both
					// even so the shifts are exact.
					CHECK(mpi_add(t1, t1, v));
					CHECK(mpi_sub(t2, t2, u));
				}
				CHECK(mpi_rshift(t1, t1, 1));
				CHECK(mpi_rshift(t2, t2, 1));
				CHECK(mpi_rshift(t3, t3, 1));
			} else {
				if (mpi_test_bit(t1, 0))
					CHECK(mpi_add(t1, t1, v));
				CHECK(mpi_rshift(t1, t1, 1));
				CHECK(mpi_rshift(t3, t3, 1));
			}
test_t3:
			;
		} while (!mpi_test_bit(t3, 0));

		if (!t3->negative) {
			CHECK_PTR(mpi_set(u1, t1));
			if (!odd)
				CHECK_PTR(mpi_set(u2, t2));
			CHECK_PTR(mpi_set(u3, t3));
		} else {
			// Stores -t shifted by (v, -u), so v3 becomes positive and the invariant still holds.
			CHECK(mpi_sub(v1, v, t1));
			if (!odd) {
				// s2 = -u - t2
				CHECK(mpi_add(v2, u, t2));
				// Zero must not carry a minus sign.
				v2->negative = v2->used ? !v2->negative : 0;
			}
			CHECK_PTR(mpi_set(v3, t3));
			v3->negative = !v3->negative;
		}
		CHECK(mpi_sub(t1, u1, v1));
		if (!odd)
			CHECK(mpi_sub(t2, u2, v2));
		CHECK(mpi_sub(t3, u3, v3));
		// Brings t1 back up by v; t2 gives up u to match.
		if (t1->negative) {
			CHECK(mpi_add(t1, t1, v));
			if (!odd)
				CHECK(mpi_sub(t2, t2, u));
		}
	} while (mpi_cmp_ui(t3, 0));

	// u3 now holds the greatest common divisor of the halved operands: an
	// inverse exists only when it is 1 and no factor 2 was shared.
	if (k || mpi_cmp_ui(u3, 1)) {
		err = 0;
		goto out;
	}
	// For a = 3, n = 7, u3 falls to 1 with u1 = 5, and 3·5 = 15 = 2·7 + 1.
	CHECK_PTR(mpi_set(x, u1));
	err = 1;

#undef CHECK
#undef CHECK_PTR
out:
	mpi_free(u);
	mpi_free(v);
	mpi_free(u1);
	mpi_free(u2);
	mpi_free(u3);
	mpi_free(v1);
	mpi_free(v2);
	mpi_free(v3);
	mpi_free(t1);
	mpi_free(t2);
	mpi_free(t3);
	return err;
}

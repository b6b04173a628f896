// Elliptic-curve point arithmetic over prime fields: short Weierstrass
// curves in Jacobian coordinates, Montgomery curves with the x-only
// ladder, twisted Edwards curves in projective coordinates, and fixed-size
// field routines for 2^255 - 19 and 2^448 - 2^224 - 1.
#include <zelvo/mpi.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>

#include "mpi_internal.h"

// Evaluates the expression once and returns its negative error from the enclosing function; zero
// and positive results go on. Because it returns at once, a function that owns temporaries has to
// free them by another route, which is why the multiplication routines carry err to an out label
// instead.
#define EC_TRY(expr)                      \
	do {                              \
		int __err = (expr);       \
		if (__err < 0)            \
			return __err;     \
	} while (0)

// Copies one integer into another and returns -ENOMEM from the enclosing function when mpi_set
// reports failure by a null result. EC_SET_UI does the same for a small constant.
#define EC_SET(dst, src)                  \
	do {                              \
		if (!mpi_set(dst, src))   \
			return -ENOMEM;   \
	} while (0)

#define EC_SET_UI(dst, v)                 \
	do {                              \
		if (!mpi_set_ui(dst, v))  \
			return -ENOMEM;   \
	} while (0)

/* A shared constant, which start-up must have created. */
static int ec_const(struct mpi **c, int selector)
{
	*c = mpi_const(selector);
	return *c ? 0 : -EINVAL;
}

/* Generic field operations, for any prime. */

static int ec_addm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	EC_TRY(mpi_add(w, u, v));
	return mpi_reduce(w, w, ctx->p);
}

// Adds p back while the difference is negative, so for u and v in [0, p) one addition is enough:
// with p = 23, 3 - 20 = -17 becomes 6. The result is not reduced from above; it is below p only if
// u was, and p - 0 gives p itself.
static int ec_subm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	EC_TRY(mpi_sub(w, u, v));
	while (w->negative && w->used)
		EC_TRY(mpi_add(w, w, ctx->p));
	return 0;
}

static int ec_mulm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	EC_TRY(mpi_mul(w, u, v));
	return mpi_reduce(w, w, ctx->p);
}

static int ec_sqrm(struct mpi *w, struct mpi *b, struct mpi_ec_context *ctx)
{
	return ec_mulm(w, b, b, ctx);
}

// Doubles by a one-bit shift, then reduces; for u below p the shifted value is below 2p.
static int ec_dblm(struct mpi *w, struct mpi *u, struct mpi_ec_context *ctx)
{
	EC_TRY(mpi_shift_left(w, u, 1));
	return mpi_reduce(w, w, ctx->p);
}

static int ec_powm(struct mpi *w, struct mpi *b, struct mpi *e, struct mpi_ec_context *ctx)
{
	return mpi_powm(w, b, e, ctx->p);
}

/* x = a^-1 mod p; a missing inverse is an error, not a value. */
static int ec_invm(struct mpi *x, struct mpi *a, struct mpi_ec_context *ctx)
{
	// mpi_invm answers in three ways: negative for a failure, zero when a has no inverse modulo p,
	// and positive on success. This wrapper turns them into the usual zero-or-negative form, so
	// its callers can test it like the other field operations.
	int r = mpi_invm(x, a, ctx->p);
	if (r < 0)
		return r;
	if (!r) {
		pr_err("ec_invm: inverse does not exist:\n");
		return -EINVAL;
	}
	return 0;
}

/* Masked limb-vector steps: no branch depends on the mask. */

static void limb_add_n_masked(mpi_limb_t *w, const mpi_limb_t *u, const mpi_limb_t *v, unsigned int n,
			      mpi_limb_t mask)
{
	mpi_limb_t cy = 0;
	for (unsigned int i = 0; i < n; i++) {
		// Two places can wrap. Adding the old carry to an all-ones limb makes y zero and sets cy;
		// adding u[i] then cannot wrap, since x equals u[i]. So cy stays 0 or 1. With a zero mask
		// the loop copies u into w. u[i] is read before w[i] is written, so both may be the same
		// vector, and the final carry is dropped.
		mpi_limb_t y = (v[i] & mask) + cy;
		cy = y < cy;
		mpi_limb_t x = u[i] + y;
		cy += x < y;
		w[i] = x;
	}
}

// The fixed-size routines index raw limbs, so w, u and v must each have exactly n limbs in use. A
// value that was normalised to fewer limbs is refused here, and mpi_point_resize or
// mpi_resize_used must pad it first.
static bool ec_sizes_ok(const char *msg, unsigned int n, struct mpi *w, struct mpi *u, struct mpi *v)
{
	if (w->used == n && u->used == n && v->used == n)
		return true;
	printk("%s", msg);
	return false;
}

/* 2^255 - 19 over eight limbs. */
#define LIMBS_25519 8

// Both inputs are below 2^255, so the sum fits in eight 32-bit limbs without a carry. p is
// subtracted, and a borrow shows that the sum was already below p, in which case the mask adds p
// back. For 2 + 3, 5 - p borrows and p is restored, giving 5; for (p - 1) + (p - 1) nothing
// borrows and p - 2 remains.
static int addm_25519(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("addm_25519: different sizes\n", LIMBS_25519, w, u, v))
		return -EINVAL;
	mpi_limb_t *wp = w->limbs;
	const mpi_limb_t *p = ctx->p->limbs;
	limb_add_n(wp, u->limbs, v->limbs, LIMBS_25519);
	mpi_limb_t borrow = limb_sub_n(wp, wp, p, LIMBS_25519);
	limb_add_n_masked(wp, wp, p, LIMBS_25519, (mpi_limb_t)0 - borrow);
	wp[LIMBS_25519 - 1] &= 0x7fffffff;
	return 0;
}

static int subm_25519(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("subm_25519: different sizes\n", LIMBS_25519, w, u, v))
		return -EINVAL;
	mpi_limb_t *wp = w->limbs;
	// A borrow means u was less than v, and the limbs then hold u - v + 2^256. Adding p and
	// dropping the carry out of the top limb leaves u - v + p.
	mpi_limb_t borrow = limb_sub_n(wp, u->limbs, v->limbs, LIMBS_25519);
	limb_add_n_masked(wp, wp, ctx->p->limbs, LIMBS_25519, (mpi_limb_t)0 - borrow);
	wp[LIMBS_25519 - 1] &= 0x7fffffff;
	return 0;
}

// The full product goes into the local n, so w may be the same integer as u or v. It is split at
// bit 255 and the upper part h is folded back 19 times, first in full and then for the few bits
// left over. If the multiplication fails, w has not been touched yet.
static int mulm_25519(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("mulm_25519: different sizes\n", LIMBS_25519, w, u, v))
		return -EINVAL;
	mpi_limb_t n[2 * LIMBS_25519], h[LIMBS_25519], s[LIMBS_25519 + 1];
	mpi_limb_t *wp = w->limbs;
	const mpi_limb_t *p = ctx->p->limbs;

	EC_TRY(limb_mul_n(n, u->limbs, v->limbs, LIMBS_25519));

	// n = h·2^255 + low, and 2^255 = 19 (mod p): w = low + 19·h.
	for (unsigned int i = 0; i < LIMBS_25519; i++) {
		// Bit 255 is bit 31 of limb 7, so limb i of h joins the top bit of n[i + 7] with the low
		// 31 bits of n[i + 8].
		mpi_limb_t above = i + 8 < 2 * LIMBS_25519 ? n[i + 8] : 0;
		h[i] = (n[i + 7] >> 31) | (above << 1);
	}
	// Builds 19·h as 16·h by a shift of four bits plus h three times. h is below 2^255, so 19·h
	// needs a ninth limb, which collects the shifted-out bits and the carries.
	s[LIMBS_25519] = limb_lshift(s, h, LIMBS_25519, 4);
	for (int k = 0; k < 3; k++)
		s[LIMBS_25519] += limb_add_n(s, s, h, LIMBS_25519);
	limb_copy(wp, n, LIMBS_25519);
	wp[LIMBS_25519 - 1] &= 0x7fffffff;
	mpi_limb_t c = s[LIMBS_25519] + limb_add_n(wp, wp, s, LIMBS_25519);

	// Fold the bits at and above 255 once more, then reduce below p.
	mpi_limb_t hi = c * 2 + (wp[LIMBS_25519 - 1] >> 31);
	wp[LIMBS_25519 - 1] &= 0x7fffffff;
	// low + 19·h is below 20·2^255, so hi is at most 19 and this adds at most 361. The value is
	// then below 2^255 + 361, which is less than 2p, so the single conditional subtraction below
	// is enough.
	limb_add_1(wp, wp, LIMBS_25519, hi * 19);
	mpi_limb_t borrow = limb_sub_n(wp, wp, p, LIMBS_25519);
	limb_add_n_masked(wp, wp, p, LIMBS_25519, (mpi_limb_t)0 - borrow);
	return 0;
}

static int dblm_25519(struct mpi *w, struct mpi *u, struct mpi_ec_context *ctx)
{
	return addm_25519(w, u, u, ctx);
}

static int sqrm_25519(struct mpi *w, struct mpi *b, struct mpi_ec_context *ctx)
{
	return mulm_25519(w, b, b, ctx);
}

/* 2^448 - 2^224 - 1 over fourteen limbs, in halves of seven (224 bits). */
#define LIMBS_448 14
// 7 limbs of 32 bits are 224 bits, the position of the middle term of the prime, so folding works
// on whole limbs with no shifts.
#define HALF_448 7

static int addm_448(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("addm_448: different sizes\n", LIMBS_448, w, u, v))
		return -EINVAL;
	mpi_limb_t *wp = w->limbs, t[LIMBS_448];
	mpi_limb_t cy = limb_add_n(wp, u->limbs, v->limbs, LIMBS_448);
	// Subtract p when the sum carried out of 448 bits or is at least p,
	// so that sums stay below p and later differences stay exact.
	mpi_limb_t borrow = limb_sub_n(t, wp, ctx->p->limbs, LIMBS_448);
	// The mask is all ones when the sum left 448 bits or when subtracting p did not borrow. In the
	// carry case the borrow from t is expected: it cancels the lost 2^448, so t still holds the
	// right value. The loop then picks t or the plain sum by XOR without a branch.
	mpi_limb_t mask = (mpi_limb_t)0 - (cy | (borrow ^ 1));
	for (unsigned int i = 0; i < LIMBS_448; i++)
		wp[i] ^= mask & (wp[i] ^ t[i]);
	return 0;
}

static int subm_448(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("subm_448: different sizes\n", LIMBS_448, w, u, v))
		return -EINVAL;
	mpi_limb_t *wp = w->limbs;
	mpi_limb_t borrow = limb_sub_n(wp, u->limbs, v->limbs, LIMBS_448);
	// After a borrow the limbs hold u - v + 2^448; adding p and dropping the carry leaves u - v +
	// p.
	limb_add_n_masked(wp, wp, ctx->p->limbs, LIMBS_448, (mpi_limb_t)0 - borrow);
	return 0;
}

static int mulm_448(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx)
{
	if (!ec_sizes_ok("mulm_448: different sizes\n", LIMBS_448, w, u, v))
		return -EINVAL;
	mpi_limb_t n[2 * LIMBS_448];
	mpi_limb_t *wp = w->limbs;
	// Four 224-bit quarters of the product, so n = a0 + a1·2^224 + a2·2^448 + a3·2^672. Since
	// 2^672 = 2^448 + 2^224 = 2·2^224 + 1 (mod p), a3 counts once in the low half and twice in the
	// high half.
	const mpi_limb_t *a0 = n, *a1 = n + HALF_448, *a2 = n + 2 * HALF_448, *a3 = n + 3 * HALF_448;

	EC_TRY(limb_mul_n(n, u->limbs, v->limbs, LIMBS_448));

	// With 2^448 = 2^224 + 1 (mod p):
	// low = a0 + a2 + a3, high = a1 + a2 + 2·a3 + the low half's carry.
	mpi_limb_t lo[HALF_448], hi[HALF_448];
	mpi_limb_t cl = limb_add_n(lo, a0, a2, HALF_448);
	cl += limb_add_n(lo, lo, a3, HALF_448);
	mpi_limb_t ch = limb_add_n(hi, a1, a2, HALF_448);
	ch += limb_add_n(hi, hi, a3, HALF_448);
	ch += limb_add_n(hi, hi, a3, HALF_448);
	// The low half's carry, at most 2, has weight 2^224 and so belongs at the bottom of the high
	// half. The high half adds up to less than 4·2^224, which keeps ch at 3 or below.
	ch += limb_add_1(hi, hi, HALF_448, cl);
	limb_copy(wp, lo, HALF_448);
	limb_copy(wp + HALF_448, hi, HALF_448);

	// Fold the carry c·2^448 back as c at bit 0 and bit 224. Adding can
	// carry out of 448 bits again when the high half is nearly full; a
	// second fold of that single carry cannot.
	for (int round = 0; round < 2; round++) {
		mpi_limb_t cy = limb_add_1(wp, wp, HALF_448, ch);
		ch = limb_add_1(wp + HALF_448, wp + HALF_448, HALF_448, ch + cy);
	}

	// After folding, the value is below 2^448 and therefore below 2p, so one subtraction with a
	// masked add-back reduces it fully.
	mpi_limb_t borrow = limb_sub_n(wp, wp, ctx->p->limbs, LIMBS_448);
	limb_add_n_masked(wp, wp, ctx->p->limbs, LIMBS_448, (mpi_limb_t)0 - borrow);
	return 0;
}

static int dblm_448(struct mpi *w, struct mpi *u, struct mpi_ec_context *ctx)
{
	return addm_448(w, u, u, ctx);
}

static int sqrm_448(struct mpi *w, struct mpi *b, struct mpi_ec_context *ctx)
{
	return mulm_448(w, b, b, ctx);
}

// Ties a prime, written as a hex string, to a matching set of field routines. mpi_ec_init takes
// the five functions together, because they share one fixed operand size.
struct ec_field_row {
	const char *p;
	mpi_ec_addm_fn addm;
	mpi_ec_subm_fn subm;
	mpi_ec_mulm_fn mulm;
	mpi_ec_dblm_fn dblm;
	mpi_ec_sqrm_fn sqrm;
};

// mpi_ec_init searches this table in order and stops at the row whose p is null, so that row has
// to stay last.
static const struct ec_field_row ec_field_table[] = {
	{ "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", addm_25519, subm_25519,
	  mulm_25519, dblm_25519, sqrm_25519 },
	{ "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
	  "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
	  addm_448, subm_448, mulm_448, dblm_448, sqrm_448 },
	{ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};

/* The low-order points of the two Montgomery curves, each list led by its prime. */
static const char *const ec_low_order_25519[] = {
	"0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
	"0x0000000000000000000000000000000000000000000000000000000000000000",
	"0x0000000000000000000000000000000000000000000000000000000000000001",
	"0x00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0",
	"0x57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f",
	"0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
	"0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee",
	nullptr,
};

// The values include unreduced forms: the leading prime stands for 0, and the last entry, p + 1,
// for 1. mpi_ec_init copies the strings up to the null, prime included, into the scratch slots.
static const char *const ec_low_order_448[] = {
	"0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
	"ffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
	"0x00000000000000000000000000000000000000000000000000000000"
	"00000000000000000000000000000000000000000000000000000000",
	"0x00000000000000000000000000000000000000000000000000000000"
	"00000000000000000000000000000000000000000000000000000001",
	"0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
	"fffffffffffffffffffffffffffffffffffffffffffffffffffffffe",
	"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
	"00000000000000000000000000000000000000000000000000000000",
	nullptr,
};

static const char *const *const ec_low_order_points[] = { ec_low_order_25519, ec_low_order_448 };

/* Points. */

int mpi_point_init(struct mpi_point *p)
{
	// The three coordinates start out without limbs. If one allocation fails, the others are freed
	// and all three pointers end up null, so no half-built point is left behind.
	p->x = mpi_alloc(0);
	p->y = mpi_alloc(0);
	p->z = mpi_alloc(0);
	if (p->x && p->y && p->z)
		return 0;
	mpi_point_free_parts(p);
	return -ENOMEM;
}

// Frees the coordinates but not the struct, which makes it the counterpart of mpi_point_init for
// points embedded in something else. Points from mpi_point_new go to mpi_point_release.
void mpi_point_free_parts(struct mpi_point *p)
{
	mpi_free(p->x);
	mpi_free(p->y);
	mpi_free(p->z);
	p->x = p->y = p->z = nullptr;
}

// The bit count has no effect: coordinates begin empty and get their size from later assignments
// or mpi_point_resize. The caller owns the returned point, and null means that memory ran out.
struct mpi_point *mpi_point_new(unsigned int nbits)
{
	(void)nbits;
	struct mpi_point *p = (struct mpi_point *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	if (mpi_point_init(p)) {
		kfree(p);
		return nullptr;
	}
	return p;
}

// Accepts null, which the multiplication routines need, since their shared exit also runs when
// some of the points were not allocated.
void mpi_point_release(struct mpi_point *p)
{
	if (!p)
		return;
	mpi_point_free_parts(p);
	kfree(p);
}

// Brings the coordinates to exactly p's limb count for the fixed-size field routines. Y is left
// alone on Montgomery curves, because the x-only ladder does not use it.
int mpi_point_resize(struct mpi_point *p, struct mpi_ec_context *ctx)
{
	unsigned int nlimbs = ctx->p->used;
	EC_TRY(mpi_resize_used(p->x, nlimbs));
	if (ctx->model != EC_MODEL_MONTGOMERY)
		EC_TRY(mpi_resize_used(p->y, nlimbs));
	return mpi_resize_used(p->z, nlimbs);
}

// Copies the coordinates one after another, so a failure part-way leaves d with a mix of old and
// new values.
static int point_set(struct mpi_point *d, struct mpi_point *s)
{
	EC_SET(d->x, s->x);
	EC_SET(d->y, s->y);
	EC_SET(d->z, s->z);
	return 0;
}

// Used for the fixed points: (1, 1, 0) is infinity in Jacobian coordinates and (0, 1, 1) the
// neutral element on Edwards curves.
static int point_set_ui(struct mpi_point *d, unsigned long x, unsigned long y, unsigned long z)
{
	EC_SET_UI(d->x, x);
	EC_SET_UI(d->y, y);
	EC_SET_UI(d->z, z);
	return 0;
}

/* Contexts. */

static void ec_free_owned(struct mpi_ec_context *ctx)
{
	mpi_free(ctx->p);
	mpi_free(ctx->a);
	mpi_free(ctx->b);
	mpi_free(ctx->two_inv_p);
	// Clearing the pointers lets mpi_ec_deinit run after a failed mpi_ec_init without freeing
	// anything twice.
	ctx->p = ctx->a = ctx->b = ctx->two_inv_p = nullptr;
	for (int i = 0; i < MPI_EC_NSCRATCH; i++) {
		mpi_free(ctx->scratch[i]);
		ctx->scratch[i] = nullptr;
	}
}

/* A negative coefficient becomes p - |c|, positive over p's limb count. */
static int ec_coefficient_positive(struct mpi *c, struct mpi *p)
{
	if (!c->negative)
		return 0;
	EC_TRY(mpi_reduce(c, c, p));
	c->negative = 0;
	return mpi_resize_used(c, p->used);
}

// Clones p, a and b, so the caller keeps its own; a negative a or b is however rewritten in place
// first. On failure the scratch slots are freed whether or not this call filled them, so they must
// not hold stray values on entry.
int mpi_ec_init(struct mpi_ec_context *ctx, enum mpi_ec_model model, enum mpi_ec_dialect dialect, int flags,
		struct mpi *p, struct mpi *a, struct mpi *b)
{
	int err = ec_coefficient_positive(a, p);
	if (!err)
		err = ec_coefficient_positive(b, p);
	if (err)
		return err;

	ctx->model = model;
	ctx->dialect = dialect;
	ctx->flags = flags;
	// An encoded Ed25519 point takes 256 bits, one more than the 255-bit prime, as the top bit
	// carries the sign of x.
	ctx->nbits = dialect == EC_DIALECT_ED25519 ? 256 : mpi_get_nbits(p);
	ctx->p = mpi_clone(p);
	ctx->a = mpi_clone(a);
	ctx->b = mpi_clone(b);
	ctx->d = nullptr;
	ctx->two_inv_p = nullptr;
	// Both flags vouch for values derived from the earlier a and p. Clearing them makes the
	// Weierstrass doubling and addition work them out again on first use.
	ctx->known &= ~(MPI_EC_KNOWN_A_IS_PMINUS3 | MPI_EC_KNOWN_TWO_INV_P);
	err = -ENOMEM;
	if (!ctx->p || !ctx->a || !ctx->b)
		goto fail;

	// On Montgomery curves the scratch slots hold the low-order points of the matching prime
	// instead of temporaries, so code for this model must not use them as work space. With another
	// prime the slots are not filled.
	if (model == EC_MODEL_MONTGOMERY) {
		for (const char *const *list : ec_low_order_points) {
			struct mpi *prime = mpi_scanval(list[0]);
			if (!prime)
				goto fail;
			bool match = !mpi_cmp(prime, p);
			mpi_free(prime);
			if (!match)
				continue;
			for (int i = 0; list[i] && i < MPI_EC_NSCRATCH; i++) {
				ctx->scratch[i] = mpi_scanval(list[i]);
				if (!ctx->scratch[i])
					goto fail;
			}
			break;
		}
	} else {
		// For the other two models the slots are plain temporaries, shared by doubling and
		// addition. A routine must not expect their contents to survive a call to the other.
		for (int i = 0; i < MPI_EC_NSCRATCH; i++) {
			ctx->scratch[i] = mpi_alloc_same_size(p);
			if (!ctx->scratch[i])
				goto fail;
		}
	}

	// The generic routines are the default for any prime; a match in the table below replaces the
	// whole set.
	ctx->addm = ec_addm;
	ctx->subm = ec_subm;
	ctx->mulm = ec_mulm;
	ctx->sqrm = ec_sqrm;
	ctx->dblm = ec_dblm;

	for (const struct ec_field_row *row = ec_field_table; row->p; row++) {
		struct mpi *prime = mpi_scanval(row->p);
		if (!prime)
			goto fail;
		bool match = !mpi_cmp(prime, p);
		mpi_free(prime);
		if (!match)
			continue;
		ctx->addm = row->addm;
		ctx->subm = row->subm;
		ctx->mulm = row->mulm;
		ctx->dblm = row->dblm;
		ctx->sqrm = row->sqrm;
		// The fixed-size routines work on operands of exactly p's size.
		unsigned int nlimbs = ctx->p->used;
		// A small coefficient may occupy a single limb after cloning. The fixed-size routines
		// would refuse it, so a, b and the scratch values are padded with zero limbs up to p's
		// size.
		if (mpi_resize_used(ctx->a, nlimbs) || mpi_resize_used(ctx->b, nlimbs))
			goto fail;
		for (int i = 0; i < MPI_EC_NSCRATCH; i++)
			if (ctx->scratch[i] && mpi_resize_used(ctx->scratch[i], nlimbs))
				goto fail;
		break;
	}
	return 0;

fail:
	ec_free_owned(ctx);
	return err;
}

// Besides what mpi_ec_init allocated, the context owns g, n, q and d, which are released here. The
// pointers are reset to null afterwards.
void mpi_ec_deinit(struct mpi_ec_context *ctx)
{
	ec_free_owned(ctx);
	mpi_point_release(ctx->g);
	mpi_free(ctx->n);
	mpi_point_release(ctx->q);
	mpi_free(ctx->d);
	ctx->g = ctx->q = nullptr;
	ctx->n = ctx->d = nullptr;
}

/* Affine coordinates. */

int mpi_ec_get_affine(struct mpi *x, struct mpi *y, struct mpi_point *point, struct mpi_ec_context *ctx)
{
	// Z = 0 is the point at infinity, which has no affine form on Weierstrass curves; the caller
	// gets -1 and x and y stay unchanged.
	if (!mpi_cmp_ui(point->z, 0))
		return -1;

	switch (ctx->model) {
	// x = X/Z^2 and y = Y/Z^3, with one inversion for both; either output may be null. With p = 23
	// and (5, 1, 2): the inverse of 2 is 12, its square 6 and its cube 3, so x = 30 mod 23 = 7 and
	// y = 3.
	case EC_MODEL_WEIERSTRASS: {
		struct mpi *z1 = mpi_alloc(0), *z2 = mpi_alloc(0), *z3 = mpi_alloc(0);
		int err = -ENOMEM;
		if (z1 && z2 && z3) {
			err = ec_invm(z1, point->z, ctx);
			if (!err)
				err = ec_mulm(z2, z1, z1, ctx);
			if (!err && x)
				err = ec_mulm(x, point->x, z2, ctx);
			if (!err && y)
				err = ec_mulm(z3, z2, z1, ctx);
			if (!err && y)
				err = ec_mulm(y, point->y, z3, ctx);
		}
		mpi_free(z1);
		mpi_free(z2);
		mpi_free(z3);
		return err;
	}
	// X is copied without dividing by Z, so the point must already have Z = 1, as
	// mul_point_montgomery leaves its finite results. x is written even when a request for y then
	// makes the call fail.
	case EC_MODEL_MONTGOMERY:
		if (x)
			EC_SET(x, point->x);
		if (y) {
			pr_err("%s: Getting Y-coordinate on %s is not supported\n", "mpi_ec_get_affine", "Montgomery");
			return -1;
		}
		return 0;
	case EC_MODEL_EDWARDS: {
		unsigned int nlimbs = ctx->p->used;
		struct mpi *z = mpi_alloc(0);
		if (!z)
			return -ENOMEM;
		// A positive answer means that the inverse exists, and the resize replaces it with zero or
		// an error. The inverse can come back with fewer limbs than p, hence the padding before
		// ctx->mulm sees it.
		int err = mpi_invm(z, point->z, ctx->p);
		if (!err) {
			pr_err("ec_invm: inverse does not exist:\n");
			err = -EINVAL;
		} else if (err > 0) {
			err = mpi_resize_used(z, nlimbs);
		}
		if (!err)
			err = mpi_point_resize(point, ctx);
		if (!err && x) {
			err = mpi_resize_used(x, nlimbs);
			if (!err)
				err = ctx->mulm(x, point->x, z, ctx);
		}
		if (!err && y) {
			err = mpi_resize_used(y, nlimbs);
			if (!err)
				err = ctx->mulm(y, point->y, z, ctx);
		}
		mpi_free(z);
		return err;
	}
	}
	return -1;
}

/* Doubling. */

static int dup_point_weierstrass(struct mpi_point *result, struct mpi_point *point, struct mpi_ec_context *ctx)
{
	// result may be the same point as the input, as it is in scalar multiplication. The order
	// below allows this: Z3 is written after Z has been used in l1, and X3 and Y3 after the last
	// reads of X and Y.
	struct mpi *x3 = result->x, *y3 = result->y, *z3 = result->z;
	struct mpi *t1 = ctx->scratch[0], *t2 = ctx->scratch[1];
	struct mpi *l1 = ctx->scratch[3], *l2 = ctx->scratch[4], *l3 = ctx->scratch[5];
	struct mpi *c2, *c3, *c4, *c8;

	// A point with Y = 0 is its own negative, so its double is infinity, just as for infinity
	// itself. Both give (1, 1, 0).
	if (!mpi_cmp_ui(point->y, 0) || !mpi_cmp_ui(point->z, 0))
		return point_set_ui(result, 1, 1, 0);

	EC_TRY(ec_const(&c2, MPI_C_TWO));
	EC_TRY(ec_const(&c3, MPI_C_THREE));
	EC_TRY(ec_const(&c4, MPI_C_FOUR));
	EC_TRY(ec_const(&c8, MPI_C_EIGHT));

	// Whether a equals p - 3 is found once per context and remembered. The flag is set after the
	// comparison has worked, so a failed attempt is repeated next time.
	if (!(ctx->known & MPI_EC_KNOWN_A_IS_PMINUS3)) {
		struct mpi *t = mpi_alloc(0);
		if (!t)
			return -ENOMEM;
		int err = mpi_sub_ui(t, ctx->p, 3);
		if (!err)
			ctx->a_is_p_minus_3 = !mpi_cmp(ctx->a, t);
		mpi_free(t);
		EC_TRY(err);
		ctx->known |= MPI_EC_KNOWN_A_IS_PMINUS3;
	}

	// With a = -3, 3X^2 + aZ^4 factors into 3(X - Z^2)(X + Z^2), which avoids the power of Z and
	// the multiplication by a.
	if (ctx->a_is_p_minus_3) {
		// l1 = 3(X - Z^2)(X + Z^2)
		EC_TRY(ec_mulm(t1, point->z, point->z, ctx));
		EC_TRY(ec_subm(l1, point->x, t1, ctx));
		EC_TRY(ec_mulm(l1, l1, c3, ctx));
		EC_TRY(ec_addm(t2, point->x, t1, ctx));
		EC_TRY(ec_mulm(l1, l1, t2, ctx));
	} else {
		// l1 = 3X^2 + aZ^4
		EC_TRY(ec_mulm(l1, point->x, point->x, ctx));
		EC_TRY(ec_mulm(l1, l1, c3, ctx));
		EC_TRY(ec_powm(t1, point->z, c4, ctx));
		EC_TRY(ec_mulm(t1, t1, ctx->a, ctx));
		EC_TRY(ec_addm(l1, l1, t1, ctx));
	}
	// Z3 = 2YZ
	EC_TRY(ec_mulm(z3, point->y, point->z, ctx));
	EC_TRY(ec_mulm(z3, z3, c2, ctx));
	// l2 = 4X·Y^2
	EC_TRY(ec_mulm(t2, point->y, point->y, ctx));
	EC_TRY(ec_mulm(l2, t2, point->x, ctx));
	EC_TRY(ec_mulm(l2, l2, c4, ctx));
	// X3 = l1^2 - 2·l2
	EC_TRY(ec_mulm(x3, l1, l1, ctx));
	EC_TRY(ec_mulm(t1, l2, c2, ctx));
	EC_TRY(ec_subm(x3, x3, t1, ctx));
	// l3 = 8Y^4
	EC_TRY(ec_mulm(t2, t2, t2, ctx));
	EC_TRY(ec_mulm(l3, t2, c8, ctx));
	// Y3 = l1(l2 - X3) - l3
	EC_TRY(ec_subm(y3, l2, x3, ctx));
	EC_TRY(ec_mulm(y3, y3, l1, ctx));
	EC_TRY(ec_subm(y3, y3, l3, ctx));
	// Example with p = 23, a = 1 and the point (3, 10, 1): l1 = 5, Z3 = 20, l2 = 4, X3 = 25 - 8 =
	// 17, l3 = 6 and Y3 = 21. In affine form this is (7, 12).
	return 0;
}

static int dup_point_edwards(struct mpi_point *result, struct mpi_point *point, struct mpi_ec_context *ctx)
{
	struct mpi *b = ctx->scratch[0], *c = ctx->scratch[1], *d = ctx->scratch[2], *e = ctx->scratch[3];
	struct mpi *f = ctx->scratch[4], *h = ctx->scratch[5], *j = ctx->scratch[6];

	// Comparisons elsewhere may have normalised the coordinates; the
	// fixed-size field routines want them at p's size again.
	EC_TRY(mpi_point_resize(point, ctx));
	EC_TRY(mpi_point_resize(result, ctx));
	// B = (X + Y)^2, C = X^2, D = Y^2
	EC_TRY(ctx->addm(b, point->x, point->y, ctx));
	EC_TRY(ctx->sqrm(b, b, ctx));
	EC_TRY(ctx->sqrm(c, point->x, ctx));
	EC_TRY(ctx->sqrm(d, point->y, ctx));
	// E = aC, F = E + D, H = Z^2, J = F - 2H
	if (ctx->dialect == EC_DIALECT_ED25519)
		EC_TRY(ctx->subm(e, ctx->p, c, ctx));
	else
		EC_TRY(ctx->mulm(e, ctx->a, c, ctx));
	// On Ed25519, where a = -1, E is p - C and equals p rather than 0 when C is 0. The addition
	// copes with that: p + D is still below 2p, and one subtraction leaves D.
	EC_TRY(ctx->addm(f, e, d, ctx));
	EC_TRY(ctx->sqrm(h, point->z, ctx));
	EC_TRY(ctx->dblm(h, h, ctx));
	EC_TRY(ctx->subm(j, f, h, ctx));
	// X3 = (B - C - D)·J, Y3 = F·(E - D), Z3 = F·J
	EC_TRY(ctx->subm(b, b, c, ctx));
	// (X + Y)^2 - X^2 - Y^2 leaves 2XY, so a squaring takes the place of a multiplication. The
	// neutral point needs no special case: (0, 1, 1) doubles to (0, -1, -1), which is the same
	// point.
	EC_TRY(ctx->subm(b, b, d, ctx));
	EC_TRY(ctx->mulm(result->x, b, j, ctx));
	EC_TRY(ctx->subm(result->y, e, d, ctx));
	EC_TRY(ctx->mulm(result->y, result->y, f, ctx));
	EC_TRY(ctx->mulm(result->z, f, j, ctx));
	return 0;
}

int mpi_ec_dup_point(struct mpi_point *result, struct mpi_point *point, struct mpi_ec_context *ctx)
{
	switch (ctx->model) {
	case EC_MODEL_WEIERSTRASS:
		return dup_point_weierstrass(result, point, ctx);
	case EC_MODEL_MONTGOMERY:
		pr_err("%s: %s not yet supported\n", "mpi_ec_dup_point", "Montgomery");
		return -EOPNOTSUPP;
	case EC_MODEL_EDWARDS:
		return dup_point_edwards(result, point, ctx);
	}
	return -EINVAL;
}

/* Addition. */

static int add_points_weierstrass(struct mpi_point *result, struct mpi_point *p1, struct mpi_point *p2,
				  struct mpi_ec_context *ctx)
{
	struct mpi *x1 = p1->x, *y1 = p1->y, *z1 = p1->z, *x2 = p2->x, *y2 = p2->y, *z2 = p2->z;
	struct mpi *x3 = result->x, *y3 = result->y, *z3 = result->z;
	struct mpi *l1 = ctx->scratch[0], *l2 = ctx->scratch[1], *l3 = ctx->scratch[2];
	struct mpi *l4 = ctx->scratch[3], *l5 = ctx->scratch[4], *l6 = ctx->scratch[5];
	struct mpi *l7 = ctx->scratch[6], *l8 = ctx->scratch[7], *l9 = ctx->scratch[8];
	struct mpi *t1 = ctx->scratch[9], *t2 = ctx->scratch[10];
	struct mpi *c2, *c3;

	// The formulas below break down for equal points, where l3 and l6 are both zero, so doubling
	// takes over. Infinity on either side returns the other operand.
	if (!mpi_cmp(x1, x2) && !mpi_cmp(y1, y2) && !mpi_cmp(z1, z2))
		return mpi_ec_dup_point(result, p1, ctx);
	if (!mpi_cmp_ui(z1, 0))
		return point_set(result, p2);
	if (!mpi_cmp_ui(z2, 0))
		return point_set(result, p1);

	EC_TRY(ec_const(&c2, MPI_C_TWO));
	EC_TRY(ec_const(&c3, MPI_C_THREE));

	bool z1_is_one = !mpi_cmp_ui(z1, 1), z2_is_one = !mpi_cmp_ui(z2, 1);
	// l1 = X1·Z2^2, l2 = X2·Z1^2
	if (z2_is_one) {
		EC_SET(l1, x1);
	} else {
		EC_TRY(ec_powm(l1, z2, c2, ctx));
		EC_TRY(ec_mulm(l1, l1, x1, ctx));
	}
	if (z1_is_one) {
		EC_SET(l2, x2);
	} else {
		EC_TRY(ec_powm(l2, z1, c2, ctx));
		EC_TRY(ec_mulm(l2, l2, x2, ctx));
	}
	EC_TRY(ec_subm(l3, l1, l2, ctx));
	// l4 = Y1·Z2^3, l5 = Y2·Z1^3
	EC_TRY(ec_powm(l4, z2, c3, ctx));
	EC_TRY(ec_mulm(l4, l4, y1, ctx));
	EC_TRY(ec_powm(l5, z1, c3, ctx));
	EC_TRY(ec_mulm(l5, l5, y2, ctx));
	EC_TRY(ec_subm(l6, l4, l5, ctx));

	// l3 = 0 means that both points have the same affine x. If the y values agree too, they are
	// one point in different coordinates and are doubled; otherwise they are opposite and add up
	// to infinity. result has not been written yet, so it may still be p1.
	if (!mpi_cmp_ui(l3, 0)) {
		if (!mpi_cmp_ui(l6, 0))
			return mpi_ec_dup_point(result, p1, ctx);
		return point_set_ui(result, 1, 1, 0);
	}

	EC_TRY(ec_addm(l7, l1, l2, ctx));
	EC_TRY(ec_addm(l8, l4, l5, ctx));
	// Z3 = Z1·Z2·l3
	EC_TRY(ec_mulm(z3, z1, z2, ctx));
	EC_TRY(ec_mulm(z3, z3, l3, ctx));
	// X3 = l6^2 - l7·l3^2
	EC_TRY(ec_mulm(t1, l6, l6, ctx));
	EC_TRY(ec_mulm(t2, l3, l3, ctx));
	EC_TRY(ec_mulm(t2, t2, l7, ctx));
	EC_TRY(ec_subm(x3, t1, t2, ctx));
	// l9 = (l7·l3^2 - 2·X3)·l6
	EC_TRY(ec_mulm(t1, x3, c2, ctx));
	EC_TRY(ec_subm(t1, t2, t1, ctx));
	EC_TRY(ec_mulm(l9, t1, l6, ctx));
	// Y3 = (l9 - l8·l3^3) / 2
	EC_TRY(ec_mulm(t1, l3, l3, ctx));
	EC_TRY(ec_mulm(t1, t1, l3, ctx));
	EC_TRY(ec_mulm(t1, t1, l8, ctx));
	EC_TRY(ec_subm(y3, l9, t1, ctx));
	// The inverse of 2 is computed on first use and kept until mpi_ec_init clears the flag. It
	// exists because p is odd.
	if (!(ctx->known & MPI_EC_KNOWN_TWO_INV_P)) {
		struct mpi *inv = mpi_alloc(0);
		if (!inv)
			return -ENOMEM;
		int err = ec_invm(inv, c2, ctx);
		if (err) {
			mpi_free(inv);
			return err;
		}
		mpi_free(ctx->two_inv_p);
		ctx->two_inv_p = inv;
		ctx->known |= MPI_EC_KNOWN_TWO_INV_P;
	}
	// Example with p = 23 and (3, 10, 1) + (9, 7, 1): l3 = 17, l6 = 3, Z3 = 17, X3 = 9 - 18 = 14,
	// l9 = 16 and l8·l3^3 = 8. The halving multiplies 8 by 12, the inverse of 2, so Y3 = 4; in
	// affine form this is (17, 20).
	return ec_mulm(y3, y3, ctx->two_inv_p, ctx);
}

static int add_points_edwards(struct mpi_point *result, struct mpi_point *p1, struct mpi_point *p2,
			      struct mpi_ec_context *ctx)
{
	// The neutral element goes through the same formula: adding (0, 1, 1) to (X, Y, Z) gives
	// (X·Z^3, Y·Z^3, Z^4), the same point scaled. The multiplication loop relies on this when it
	// starts from the neutral element.
	struct mpi *a = ctx->scratch[0], *b = ctx->scratch[1], *c = ctx->scratch[2], *d = ctx->scratch[3];
	struct mpi *e = ctx->scratch[4], *f = ctx->scratch[5], *g = ctx->scratch[6], *t = ctx->scratch[7];

	EC_TRY(mpi_point_resize(p1, ctx));
	EC_TRY(mpi_point_resize(p2, ctx));
	EC_TRY(mpi_point_resize(result, ctx));
	// A = Z1·Z2, B = A^2, C = X1·X2, D = Y1·Y2, E = d·C·D
	EC_TRY(ctx->mulm(a, p1->z, p2->z, ctx));
	EC_TRY(ctx->sqrm(b, a, ctx));
	EC_TRY(ctx->mulm(c, p1->x, p2->x, ctx));
	EC_TRY(ctx->mulm(d, p1->y, p2->y, ctx));
	// For Edwards curves ctx->b holds the curve constant d of the equation; ctx->d is a separate
	// field.
	EC_TRY(ctx->mulm(e, ctx->b, c, ctx));
	EC_TRY(ctx->mulm(e, e, d, ctx));
	// F = B - E, G = B + E
	EC_TRY(ctx->subm(f, b, e, ctx));
	EC_TRY(ctx->addm(g, b, e, ctx));
	// X3 = A·F·((X1 + Y1)(X2 + Y2) - C - D)
	EC_TRY(ctx->addm(t, p1->x, p1->y, ctx));
	// This is the first write to result. X1 + Y1 is already in t and the other products are in
	// scratch slots, so result may be p1 or p2.
	EC_TRY(ctx->addm(result->x, p2->x, p2->y, ctx));
	EC_TRY(ctx->mulm(result->x, result->x, t, ctx));
	EC_TRY(ctx->subm(result->x, result->x, c, ctx));
	EC_TRY(ctx->subm(result->x, result->x, d, ctx));
	EC_TRY(ctx->mulm(result->x, result->x, f, ctx));
	EC_TRY(ctx->mulm(result->x, result->x, a, ctx));
	// Y3 = A·G·(D - aC)
	if (ctx->dialect == EC_DIALECT_ED25519) {
		EC_TRY(ctx->addm(result->y, d, c, ctx));
	} else {
		EC_TRY(ctx->mulm(result->y, ctx->a, c, ctx));
		EC_TRY(ctx->subm(result->y, d, result->y, ctx));
	}
	EC_TRY(ctx->mulm(result->y, result->y, g, ctx));
	EC_TRY(ctx->mulm(result->y, result->y, a, ctx));
	// Z3 = F·G
	return ctx->mulm(result->z, f, g, ctx);
}

// Chooses the formula by curve model. Montgomery curves are refused, since an x-only sum also
// needs the difference of the two points, which montgomery_ladder receives as an argument.
int mpi_ec_add_points(struct mpi_point *result, struct mpi_point *p1, struct mpi_point *p2,
		      struct mpi_ec_context *ctx)
{
	switch (ctx->model) {
	case EC_MODEL_WEIERSTRASS:
		return add_points_weierstrass(result, p1, p2, ctx);
	case EC_MODEL_MONTGOMERY:
		pr_err("%s: %s not yet supported\n", "mpi_ec_add_points", "Montgomery");
		return -EOPNOTSUPP;
	case EC_MODEL_EDWARDS:
		return add_points_edwards(result, p1, p2, ctx);
	}
	return -EINVAL;
}

/* Scalar multiplication. */

/* One ladder step: prd = 2·Q1 and sum = Q1 + Q2, given X = x(Q2 - Q1). */
static int montgomery_ladder(struct mpi_point *prd, struct mpi_point *sum, struct mpi_point *p1,
			     struct mpi_point *p2, struct mpi *dif_x, struct mpi_ec_context *ctx)
{
	// p1 and p2 serve as work space and are destroyed, so the four points must be distinct. X + Z
	// is taken before X - Z overwrites Z.
	EC_TRY(ctx->addm(sum->x, p2->x, p2->z, ctx));
	EC_TRY(ctx->subm(p2->z, p2->x, p2->z, ctx));
	EC_TRY(ctx->addm(prd->x, p1->x, p1->z, ctx));
	EC_TRY(ctx->subm(p1->z, p1->x, p1->z, ctx));
	EC_TRY(ctx->mulm(p2->x, p1->z, sum->x, ctx));
	EC_TRY(ctx->mulm(p2->z, prd->x, p2->z, ctx));
	EC_TRY(ctx->sqrm(p1->x, prd->x, ctx));
	EC_TRY(ctx->sqrm(p1->z, p1->z, ctx));
	EC_TRY(ctx->addm(sum->x, p2->x, p2->z, ctx));
	EC_TRY(ctx->subm(p2->z, p2->x, p2->z, ctx));
	EC_TRY(ctx->mulm(prd->x, p1->x, p1->z, ctx));
	EC_TRY(ctx->subm(p1->z, p1->x, p1->z, ctx));
	EC_TRY(ctx->sqrm(sum->x, sum->x, ctx));
	EC_TRY(ctx->sqrm(sum->z, p2->z, ctx));
	// p1->z now holds (X + Z)^2 - (X - Z)^2 = 4XZ, and ctx->a holds (A - 2)/4 for the curve's A.
	// For Z = 1 the new Z becomes 4x(x^2 + (4a + 2)x + 1), where 4a + 2 is A.
	EC_TRY(ctx->mulm(prd->z, p1->z, ctx->a, ctx));
	EC_TRY(ctx->mulm(sum->z, sum->z, dif_x, ctx));
	EC_TRY(ctx->addm(prd->z, p1->x, prd->z, ctx));
	EC_TRY(ctx->mulm(prd->z, prd->z, p1->z, ctx));
	return 0;
}

// Y is not swapped because the ladder neither reads nor writes it.
static int point_swap_xz(struct mpi_point *a, struct mpi_point *b, unsigned long flag)
{
	EC_TRY(mpi_cond_swap(a->x, b->x, flag));
	return mpi_cond_swap(a->z, b->z, flag);
}

static int mul_point_montgomery(struct mpi_point *result, struct mpi *scalar, struct mpi_point *point,
				struct mpi_ec_context *ctx)
{
	unsigned int nbits = mpi_get_nbits(scalar);
	unsigned int nlimbs = ctx->p->used;
	struct mpi_point *q1 = mpi_point_new(0), *q2 = mpi_point_new(0);
	struct mpi_point *w1 = mpi_point_new(0), *w2 = mpi_point_new(0);
	struct mpi *zinv = mpi_alloc(0);
	int err = -ENOMEM;

	if (!q1 || !q2 || !w1 || !w2 || !zinv)
		goto out;
	// Q1 starts at infinity, (1 : 0), and Q2 at the input point. Their difference is the input
	// point, and the ladder keeps it so, which is why point->x can serve as the difference in each
	// step.
	if (!mpi_set_ui(q1->x, 1) || !mpi_set_ui(q1->z, 0) || !mpi_set(q2->x, point->x) || !mpi_set_ui(q2->z, 1))
		goto out;
	err = mpi_point_resize(q1, ctx);
	if (!err)
		err = mpi_point_resize(q2, ctx);
	if (!err)
		err = mpi_point_resize(w1, ctx);
	if (!err)
		err = mpi_point_resize(w2, ctx);
	if (!err)
		err = mpi_resize_used(point->x, nlimbs);
	if (err)
		goto out;

	{
		// The same steps for every bit; only the swap masks depend on it.
		struct mpi_point *p1 = q1, *p2 = q2, *prd = w1, *sum = w2;
		for (unsigned int j = nbits; j-- > 0;) {
			// From (k, k + 1) times the point, a 0 bit leads to (2k, 2k + 1) and a 1 bit to (2k +
			// 1, 2k + 2), where the swaps choose which one is doubled. Scalar 5, binary 101, goes
			// (0, 1), (1, 2), (2, 3), (5, 6).
			unsigned long bit = mpi_test_bit(scalar, j);
			err = point_swap_xz(p1, p2, bit);
			if (!err)
				err = montgomery_ladder(prd, sum, p1, p2, point->x, ctx);
			if (!err)
				err = point_swap_xz(prd, sum, bit);
			if (err)
				goto out;
			// The outputs become the next inputs by exchanging pointers, and the used-up inputs
			// become the next work pair.
			struct mpi_point *t = p1;
			p1 = prd;
			prd = t;
			t = p2;
			p2 = sum;
			sum = t;
		}
	}
	// After an odd number of steps the final Q1 sits in the work pair.
	err = point_swap_xz(q1, w1, nbits & 1);
	if (err)
		goto out;

	mpi_clear(result->y);
	// Z = 0 means that the product is infinity, returned as X = 1, Z = 0. A zero scalar ends here
	// too, since the loop does not run and Q1 keeps its starting value. Otherwise X is divided by
	// Z and Z set to 1, as mpi_ec_get_affine expects.
	if (!mpi_cmp_ui(q1->z, 0)) {
		if (!mpi_set_ui(result->x, 1) || !mpi_set_ui(result->z, 0))
			err = -ENOMEM;
	} else {
		err = ec_invm(zinv, q1->z, ctx);
		if (!err)
			err = ec_mulm(result->x, q1->x, zinv, ctx);
		if (!err && !mpi_set_ui(result->z, 1))
			err = -ENOMEM;
	}

out:
	mpi_point_release(q1);
	mpi_point_release(q2);
	mpi_point_release(w1);
	mpi_point_release(w2);
	mpi_free(zinv);
	return err;
}

static int mul_point_edwards(struct mpi_point *result, struct mpi *scalar, struct mpi_point *point,
			     struct mpi_ec_context *ctx)
{
	struct mpi_point *copy = nullptr;
	int err;

	// The result is cleared first: keep the point when it is the result.
	if (result == point) {
		copy = mpi_point_new(0);
		if (!copy)
			return -ENOMEM;
		err = point_set(copy, point);
		if (err)
			goto out;
		point = copy;
	}
	{
		// A scalar below p is processed over p's full bit length; its leading zero bits just
		// double the neutral element. The enclosing block also keeps the earlier goto from jumping
		// past an initialised variable, which C++ does not allow.
		unsigned int nbits = mpi_cmp(scalar, ctx->p) < 0 ? mpi_get_nbits(ctx->p) : mpi_get_nbits(scalar);
		err = point_set_ui(result, 0, 1, 1);
		if (!err)
			err = mpi_point_resize(result, ctx);
		if (!err)
			err = mpi_point_resize(point, ctx);
		for (unsigned int j = nbits; !err && j-- > 0;) {
			err = mpi_ec_dup_point(result, result, ctx);
			if (!err && mpi_test_bit(scalar, j))
				err = mpi_ec_add_points(result, result, point, ctx);
		}
	}
out:
	mpi_point_release(copy);
	return err;
}

static int mul_point_weierstrass(struct mpi_point *result, struct mpi *scalar, struct mpi_point *point,
				 struct mpi_ec_context *ctx)
{
	// k and yy are private copies because a negative scalar changes both: (-k)·P is computed as
	// k·(-P). The caller's scalar and point keep their values unless result is that point.
	struct mpi *k = mpi_clone(scalar), *yy = mpi_clone(point->y), *h = mpi_alloc(0);
	struct mpi *z2 = mpi_alloc(0), *z3 = mpi_alloc(0);
	struct mpi_point *p1 = mpi_point_new(0), *p1inv = mpi_point_new(0);
	struct mpi *c3;
	int err = -ENOMEM;

	if (!k || !yy || !h || !z2 || !z3 || !p1 || !p1inv)
		goto out;
	err = ec_const(&c3, MPI_C_THREE);
	if (err)
		goto out;

	if (k->negative) {
		k->negative = 0;
		err = ec_subm(yy, ctx->p, yy, ctx);
		if (err)
			goto out;
	}

	// P1 = P in affine form, and its negation.
	if (!mpi_cmp_ui(point->z, 1)) {
		err = -ENOMEM;
		if (!mpi_set(p1->x, point->x) || !mpi_set(p1->y, yy))
			goto out;
	} else {
		// A point at infinity stops here with -EINVAL, since Z = 0 has no inverse.
		err = ec_invm(z2, point->z, ctx);
		if (!err)
			err = ec_mulm(z3, z2, z2, ctx);
		if (!err)
			err = ec_mulm(p1->x, point->x, z3, ctx);
		if (!err)
			err = ec_mulm(z3, z3, z2, ctx);
		if (!err)
			err = ec_mulm(p1->y, yy, z3, ctx);
		if (err)
			goto out;
	}
	err = -ENOMEM;
	// With Z = 1 in both helper points, each addition in the loop can skip scaling X by Z2^2.
	if (!mpi_set_ui(p1->z, 1) || !mpi_set(p1inv->x, p1->x) || !mpi_set(p1inv->z, p1->z))
		goto out;
	err = ec_subm(p1inv->y, ctx->p, p1->y, ctx);
	if (!err)
		err = mpi_mul(h, k, c3);
	if (err)
		goto out;

	{
		unsigned int loops = mpi_get_nbits(h);
		// For k = 0, 3k has no bits and the result has Z = 0. Any other k makes 3k at least 3,
		// which has two bits or more.
		if (loops < 2) {
			err = point_set_ui(result, 0, 0, 0);
			goto out;
		}
		err = -ENOMEM;
		if (!mpi_set(result->x, point->x) || !mpi_set(result->y, yy) || !mpi_set(result->z, point->z))
			goto out;
		err = 0;
		// Signed digits of 3k: add where 3k has a 1 and k a 0, subtract
		// where it is the other way round.
		for (unsigned int i = loops - 2; !err && i > 0; i--) {
			// The start value P accounts for the top bit of 3k, and bit 0 is left out because (3k
			// - k)/2 = k. For k = 7, 3k is 10101: the doublings give 2P, 4P and 8P, and at bit 1,
			// set in k alone, P is subtracted to reach 7P.
			err = mpi_ec_dup_point(result, result, ctx);
			if (err)
				break;
			int hb = mpi_test_bit(h, i), kb = mpi_test_bit(k, i);
			if (hb && !kb)
				err = mpi_ec_add_points(result, result, p1, ctx);
			else if (!hb && kb)
				err = mpi_ec_add_points(result, result, p1inv, ctx);
		}
	}

out:
	mpi_free(k);
	mpi_free(yy);
	mpi_free(h);
	mpi_free(z2);
	mpi_free(z3);
	mpi_point_release(p1);
	mpi_point_release(p1inv);
	return err;
}

// The form of the result depends on the model: Jacobian for Weierstrass, projective for Edwards,
// and X with Z = 1 or infinity for Montgomery. Model values other than the first two cases take
// the Weierstrass path.
int mpi_ec_mul_point(struct mpi_point *result, struct mpi *scalar, struct mpi_point *point,
		     struct mpi_ec_context *ctx)
{
	switch (ctx->model) {
	case EC_MODEL_EDWARDS:
		return mul_point_edwards(result, scalar, point, ctx);
	case EC_MODEL_MONTGOMERY:
		return mul_point_montgomery(result, scalar, point, ctx);
	default:
		return mul_point_weierstrass(result, scalar, point, ctx);
	}
}

/* The on-curve test. */

static int curve_point_check(struct mpi_point *point, struct mpi_ec_context *ctx, struct mpi *x, struct mpi *y,
			     struct mpi *w)
{
	switch (ctx->model) {
	case EC_MODEL_WEIERSTRASS: {
		struct mpi *c3;
		EC_TRY(ec_const(&c3, MPI_C_THREE));
		if (mpi_ec_get_affine(x, y, point, ctx))
			return 0;
		// y^2 == x^3 + a·x + b
		EC_TRY(ec_sqrm(y, y, ctx));
		EC_TRY(ec_mulm(w, ctx->a, x, ctx));
		// x is overwritten by its cube, so a·x has to be taken first. With p = 23, a = b = 1 and
		// (3, 10), y^2 = 100 mod 23 = 8 and 3 + 27 + 1 = 31 mod 23 = 8, so the point passes.
		EC_TRY(ec_powm(x, x, c3, ctx));
		EC_TRY(ec_addm(w, w, x, ctx));
		EC_TRY(ec_addm(w, w, ctx->b, ctx));
		return !mpi_cmp(y, w);
	}
	case EC_MODEL_MONTGOMERY: {
		struct mpi *c1, *c2, *c4;
		EC_TRY(ec_const(&c1, MPI_C_ONE));
		EC_TRY(ec_const(&c2, MPI_C_TWO));
		EC_TRY(ec_const(&c4, MPI_C_FOUR));
		if (mpi_ec_get_affine(x, nullptr, point, ctx))
			return 0;
		// w = ((4a + 2)·x + x^2 + 1)·x·b must be a square: w^((p-1)/2) == 1.
		EC_TRY(ec_mulm(w, ctx->a, c4, ctx));
		EC_TRY(ec_addm(w, w, c2, ctx));
		EC_TRY(ec_mulm(w, w, x, ctx));
		EC_TRY(ec_sqrm(y, x, ctx));
		EC_TRY(ec_addm(w, w, y, ctx));
		EC_TRY(ec_addm(w, w, c1, ctx));
		EC_TRY(ec_mulm(w, w, x, ctx));
		EC_TRY(ec_mulm(w, w, ctx->b, ctx));
		// y has done its work as x^2 and is reused for the exponent (p - 1)/2.
		EC_TRY(ec_subm(y, ctx->p, c1, ctx));
		EC_TRY(mpi_rshift(y, y, 1));
		EC_TRY(ec_powm(w, w, y, ctx));
		// Euler's criterion gives 1 for a nonzero square. For x = 0, w is 0 and stays 0, so that
		// point is reported as not on the curve.
		return !mpi_cmp_ui(w, 1);
	}
	case EC_MODEL_EDWARDS: {
		// The fixed-size routines check the size of their output as well. x and y are sized by
		// mpi_ec_get_affine, but w has to be sized here.
		EC_TRY(mpi_resize_used(w, ctx->p->used));
		if (mpi_ec_get_affine(x, y, point, ctx))
			return 0;
		// -x^2 + y^2 == 1 + d·x^2·y^2 (a = -1), or a·x^2 in general.
		EC_TRY(ctx->sqrm(x, x, ctx));
		EC_TRY(ctx->sqrm(y, y, ctx));
		if (ctx->dialect == EC_DIALECT_ED25519)
			EC_TRY(ctx->subm(w, ctx->p, x, ctx));
		else
			EC_TRY(ctx->mulm(w, ctx->a, x, ctx));
		EC_TRY(ctx->addm(w, w, y, ctx));
		EC_TRY(ctx->mulm(x, x, y, ctx));
		EC_TRY(ctx->mulm(x, x, ctx->b, ctx));
		EC_TRY(ctx->subm(w, w, x, ctx));
		return !mpi_cmp_ui(w, 1);
	}
	}
	return 0;
}

// Returns 1 for a point on the curve and 0 otherwise, also when memory runs out or a field
// operation fails. Coordinates whose absolute value is p or more are turned down before any
// arithmetic, and infinity on a Weierstrass curve counts as 0 because it has no affine form.
int mpi_ec_curve_point(struct mpi_point *point, struct mpi_ec_context *ctx)
{
	if (mpi_cmpabs(point->x, ctx->p) >= 0 || mpi_cmpabs(point->y, ctx->p) >= 0 ||
	    mpi_cmpabs(point->z, ctx->p) >= 0)
		return 0;

	struct mpi *x = mpi_alloc(0), *y = mpi_alloc(0), *w = mpi_alloc(0);
	int r = 0;
	if (x && y && w)
		r = curve_point_check(point, ctx, x, y, w);
	mpi_free(x);
	mpi_free(y);
	mpi_free(w);
	// Failures never pass for a point on the curve.
	return r > 0 ? 1 : 0;
}

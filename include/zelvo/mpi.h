/*
 * Multi-precision integers (lib/crypto/mpi/): signed numbers of any size
 * in sign-and-magnitude form over 32-bit limbs, for the public-key code.
 *
 * Destinations come first and may be the same record as a source. Every
 * operation that may need memory reports a failed allocation: int results
 * are 0 or a negative error number (-ENOMEM), pointer results are null.
 * No number is ever written beyond its capacity. The single operations
 * (copies, addition, subtraction, shifts, multiplication, division,
 * exponentiation, inversion) leave their destination unchanged when they
 * fail; composed ones (the modular sums and products) leave it a valid
 * number of unspecified value.
 */
#pragma once

#include <zelvo/types.h>

typedef u32 mpi_limb_t;

#define MPI_LIMB_BITS 32
#define MPI_LIMB_BYTES 4

/* The largest limb count whose byte size still fits 32 bits. */
#define MPI_MAX_LIMBS 0x3FFFFFFFu

/* Numbers above this many bits are refused by the readers. */
#define MPI_MAX_IMPORT_BITS 16384
/* The longest hexadecimal text mpi_fromstr accepts. */
#define MPI_MAX_SCAN_CHARS (16 * 1024 * 1024)

/* `flags`: the two bits that mark the shared constants. */
#define MPI_FLAG_CONST 0x30

struct mpi {
	u32 capacity;      /* limbs allocated in `limbs` */
	u32 used;          /* limbs in use; 0 is the value zero */
	u32 bit_count;     /* bit length recorded by the byte readers */
	u32 negative;      /* sign of the value */
	u32 flags;         /* 0, or MPI_FLAG_CONST for the shared constants */
	mpi_limb_t *limbs; /* magnitude, least significant limb first */
};
static_assert(sizeof(struct mpi) == 20 + sizeof(void *));

/* Shared constants, by selector. */
enum mpi_const_selector {
	MPI_C_ZERO = 0,
	MPI_C_ONE = 1,
	MPI_C_TWO = 2,
	MPI_C_THREE = 3,
	MPI_C_FOUR = 4,
	MPI_C_EIGHT = 5,
	MPI_NUMBER_OF_CONSTANTS = 6,
};
extern struct mpi *mpi_constant_table[MPI_NUMBER_OF_CONSTANTS];

/* Start-up (postcore level): creates the shared constants. */
int mpi_constants_init(void);
struct mpi *mpi_const(int selector);

/* Records. */
struct mpi *mpi_alloc(unsigned int nlimbs);
void mpi_free(struct mpi *a);
void mpi_clear(struct mpi *a);
__must_check struct mpi *mpi_set(struct mpi *w, struct mpi *u);
__must_check struct mpi *mpi_set_ui(struct mpi *w, unsigned long u);
mpi_limb_t *mpi_limbs_alloc(unsigned int nlimbs);
void mpi_limbs_free(mpi_limb_t *a);
void mpi_limbs_assign(struct mpi *a, mpi_limb_t *ap, unsigned int nlimbs);
__must_check int mpi_grow(struct mpi *a, unsigned int nlimbs);
struct mpi *mpi_clone(struct mpi *a);
struct mpi *mpi_alloc_same_size(struct mpi *a);
struct mpi *mpi_new_ui(unsigned long u);
/* Swaps the values when swap is 1; -EINVAL (nothing swapped) when either
 * number uses more limbs than the smaller capacity. */
__must_check int mpi_cond_swap(struct mpi *a, struct mpi *b, unsigned long swap);

/* Addition, subtraction, comparison, shifts and bits. */
__must_check int mpi_add(struct mpi *w, struct mpi *u, struct mpi *v);
__must_check int mpi_sub(struct mpi *w, struct mpi *u, struct mpi *v);
__must_check int mpi_sub_ui(struct mpi *w, struct mpi *u, unsigned long v);
int mpi_compare(struct mpi *u, struct mpi *v, bool absmode);
int mpi_cmp(struct mpi *u, struct mpi *v);
int mpi_cmpabs(struct mpi *u, struct mpi *v);
int mpi_cmp_ui(struct mpi *u, unsigned long v);
void mpi_normalize(struct mpi *a);
unsigned int mpi_get_nbits(struct mpi *a);
int mpi_test_bit(struct mpi *a, unsigned int n);
void mpi_clear_bit(struct mpi *a, unsigned int n);
__must_check int mpi_set_highbit(struct mpi *a, unsigned int n);
__must_check int mpi_rshift(struct mpi *x, struct mpi *a, unsigned int n);
__must_check int mpi_shift_left(struct mpi *x, struct mpi *a, unsigned int n);

/* Multiplication, division and modular arithmetic. */
__must_check int mpi_mul(struct mpi *w, struct mpi *u, struct mpi *v);
__must_check int mpi_mulm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m);
__must_check int mpi_addm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m);
__must_check int mpi_subm(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi *m);
__must_check int mpi_powm(struct mpi *res, struct mpi *base, struct mpi *exp, struct mpi *mod);
/* 1 with x = a^-1 mod n; 0 when no inverse exists (a is 0, n is 0 or 1,
 * or a and n share a factor), x then unchanged; -ENOMEM. */
__must_check int mpi_invm(struct mpi *x, struct mpi *a, struct mpi *n);
/* Division by zero is refused with -EINVAL. */
__must_check int mpi_div_trunc(struct mpi *quot, struct mpi *rem, struct mpi *num, struct mpi *den);
__must_check int mpi_rem_trunc(struct mpi *rem, struct mpi *num, struct mpi *den);
__must_check int mpi_rem_floor(struct mpi *rem, struct mpi *dividend, struct mpi *divisor);
__must_check int mpi_reduce(struct mpi *rem, struct mpi *dividend, struct mpi *divisor);

/* Limb vectors: sizes in limbs, least significant limb first. */
mpi_limb_t limb_add_n(mpi_limb_t *res, const mpi_limb_t *s1, const mpi_limb_t *s2, unsigned int n);
mpi_limb_t limb_sub_n(mpi_limb_t *res, const mpi_limb_t *s1, const mpi_limb_t *s2, unsigned int n);
mpi_limb_t limb_lshift(mpi_limb_t *res, const mpi_limb_t *s, unsigned int n, unsigned int cnt);
mpi_limb_t limb_rshift(mpi_limb_t *res, const mpi_limb_t *s, unsigned int n, unsigned int cnt);
int limb_cmp(const mpi_limb_t *a, const mpi_limb_t *b, unsigned int n);
mpi_limb_t limb_mul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k);
mpi_limb_t limb_addmul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k);
mpi_limb_t limb_submul_1(mpi_limb_t *res, const mpi_limb_t *s1, unsigned int n, mpi_limb_t k);
mpi_limb_t limb_mod_1(const mpi_limb_t *dividend, unsigned int n, mpi_limb_t divisor);
mpi_limb_t limb_divmod_1(mpi_limb_t *quot, const mpi_limb_t *dividend, unsigned int n, mpi_limb_t divisor);
mpi_limb_t limb_divrem(mpi_limb_t *qp, unsigned int qextra_limbs, mpi_limb_t *np, unsigned int nsize,
		       const mpi_limb_t *dp, unsigned int dsize);

/* Temporary state of one unbalanced multiplication, one record per nesting level. */
struct karatsuba_scratch {
	struct karatsuba_scratch *next;
	mpi_limb_t *tspace;
	unsigned int tspace_limbs;
	mpi_limb_t *tp;
	unsigned int tp_limbs;
};

#define KARATSUBA_THRESHOLD 16

void limb_mul_basecase(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size);
void limb_sqr_basecase(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int size);
void limb_mul_karatsuba(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size,
			mpi_limb_t *tspace);
void limb_sqr_karatsuba(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int size, mpi_limb_t *tspace);
__must_check int limb_mul_n(mpi_limb_t *prod, const mpi_limb_t *up, const mpi_limb_t *vp, unsigned int size);
__must_check int limb_mul(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int usize, const mpi_limb_t *vp,
			  unsigned int vsize, mpi_limb_t *top_limb);
__must_check int limb_mul_unbalanced(mpi_limb_t *prod, const mpi_limb_t *up, unsigned int usize,
				     const mpi_limb_t *vp, unsigned int vsize, struct karatsuba_scratch *ctx);
void karatsuba_scratch_release(struct karatsuba_scratch *ctx);

/* Conversion. */
enum mpi_format {
	MPI_FORMAT_SIGNED = 1,
	MPI_FORMAT_OPENPGP = 2,
	MPI_FORMAT_SSH = 3,
	MPI_FORMAT_HEX = 4,
	MPI_FORMAT_UNSIGNED = 5,
};

struct scatterlist;

struct mpi *mpi_read_raw_data(const void *xbuffer, size_t nbytes);
struct mpi *mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread);
__must_check int mpi_fromstr(struct mpi *val, const char *str);
struct mpi *mpi_scanval(const char *string);
int mpi_read_buffer(struct mpi *a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign);
void *mpi_get_buffer(struct mpi *a, unsigned int *nbytes, int *sign);
int mpi_write_to_sgl(struct mpi *a, struct scatterlist *sgl, unsigned int nbytes, int *sign);
struct mpi *mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes);
int mpi_print(enum mpi_format format, unsigned char *buffer, size_t buflen, size_t *nwritten, struct mpi *a);
void mpi_bytes_negate(u8 *bytes, size_t n);

/* Elliptic-curve point arithmetic over prime fields. */
enum mpi_ec_model {
	EC_MODEL_WEIERSTRASS = 0,
	EC_MODEL_MONTGOMERY = 1,
	EC_MODEL_EDWARDS = 2,
};

enum mpi_ec_dialect {
	EC_DIALECT_STANDARD = 0,
	EC_DIALECT_ED25519 = 1,
};

/* A point in projective coordinates; the point at infinity has z = 0. */
struct mpi_point {
	struct mpi *x;
	struct mpi *y;
	struct mpi *z;
};

struct mpi_ec_context;

/* The field operations of a context: results reduced modulo p. */
typedef int (*mpi_ec_addm_fn)(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx);
typedef int (*mpi_ec_subm_fn)(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx);
typedef int (*mpi_ec_mulm_fn)(struct mpi *w, struct mpi *u, struct mpi *v, struct mpi_ec_context *ctx);
typedef int (*mpi_ec_sqrm_fn)(struct mpi *w, struct mpi *b, struct mpi_ec_context *ctx);
typedef int (*mpi_ec_dblm_fn)(struct mpi *w, struct mpi *u, struct mpi_ec_context *ctx);

#define MPI_EC_NSCRATCH 11
/* `known` bits. */
#define MPI_EC_KNOWN_A_IS_PMINUS3 0x80
#define MPI_EC_KNOWN_TWO_INV_P 0x40

struct mpi_ec_context {
	enum mpi_ec_model model;
	enum mpi_ec_dialect dialect;
	u32 flags;
	u32 nbits;
	struct mpi *p;
	struct mpi *a; /* Montgomery: (A - 2) / 4 */
	struct mpi *b; /* Edwards: d */
	struct mpi_point *g;
	struct mpi *n;
	struct mpi_point *q;
	struct mpi *d;
	u8 known;
	u32 a_is_p_minus_3;
	struct mpi *two_inv_p;
	struct mpi *scratch[MPI_EC_NSCRATCH];
	mpi_ec_addm_fn addm;
	mpi_ec_subm_fn subm;
	mpi_ec_mulm_fn mulm;
	mpi_ec_sqrm_fn sqrm;
	mpi_ec_dblm_fn dblm;
};

struct mpi_point *mpi_point_new(unsigned int nbits);
void mpi_point_release(struct mpi_point *p);
__must_check int mpi_point_init(struct mpi_point *p);
void mpi_point_free_parts(struct mpi_point *p);
/* The context must be zero-filled first; on failure nothing is left allocated. */
__must_check int mpi_ec_init(struct mpi_ec_context *ctx, enum mpi_ec_model model,
			     enum mpi_ec_dialect dialect, int flags, struct mpi *p, struct mpi *a, struct mpi *b);
void mpi_ec_deinit(struct mpi_ec_context *ctx);
/* 0; -1 for the point at infinity or an unsupported request; -EINVAL when
 * z has no inverse; -ENOMEM. */
int mpi_ec_get_affine(struct mpi *x, struct mpi *y, struct mpi_point *point, struct mpi_ec_context *ctx);
__must_check int mpi_ec_dup_point(struct mpi_point *result, struct mpi_point *point, struct mpi_ec_context *ctx);
__must_check int mpi_ec_add_points(struct mpi_point *result, struct mpi_point *p1, struct mpi_point *p2,
				   struct mpi_ec_context *ctx);
__must_check int mpi_ec_mul_point(struct mpi_point *result, struct mpi *scalar, struct mpi_point *point,
				  struct mpi_ec_context *ctx);
/* 1 when the point lies on the curve; 0 otherwise and on any failure. */
int mpi_ec_curve_point(struct mpi_point *point, struct mpi_ec_context *ctx);
__must_check int mpi_point_resize(struct mpi_point *p, struct mpi_ec_context *ctx);

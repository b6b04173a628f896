/*
 * GF(2^128) multiplication for block-cipher modes. Elements are held as
 * two 64-bit halves in a stated byte order and converted on every load and
 * store, so the results are the same on every machine.
 *
 * gf128mul_lle serves GHASH without a key table: its instruction sequence
 * and memory accesses do not depend on the multiplier. The table forms
 * index by data and trade that for speed.
 */
#include <crypto/gf128mul.h>
#include <crypto/utils.h>
#include <zelvo/byteorder.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>

/* Entry i: the carry-less product of i and 0x87. */
const u16 gf128_reduce_be[256] = {
	0x0000, 0x0087, 0x010e, 0x0189, 0x021c, 0x029b, 0x0312, 0x0395,
	0x0438, 0x04bf, 0x0536, 0x05b1, 0x0624, 0x06a3, 0x072a, 0x07ad,
	0x0870, 0x08f7, 0x097e, 0x09f9, 0x0a6c, 0x0aeb, 0x0b62, 0x0be5,
	0x0c48, 0x0ccf, 0x0d46, 0x0dc1, 0x0e54, 0x0ed3, 0x0f5a, 0x0fdd,
	0x10e0, 0x1067, 0x11ee, 0x1169, 0x12fc, 0x127b, 0x13f2, 0x1375,
	0x14d8, 0x145f, 0x15d6, 0x1551, 0x16c4, 0x1643, 0x17ca, 0x174d,
	0x1890, 0x1817, 0x199e, 0x1919, 0x1a8c, 0x1a0b, 0x1b82, 0x1b05,
	0x1ca8, 0x1c2f, 0x1da6, 0x1d21, 0x1eb4, 0x1e33, 0x1fba, 0x1f3d,
	0x21c0, 0x2147, 0x20ce, 0x2049, 0x23dc, 0x235b, 0x22d2, 0x2255,
	0x25f8, 0x257f, 0x24f6, 0x2471, 0x27e4, 0x2763, 0x26ea, 0x266d,
	0x29b0, 0x2937, 0x28be, 0x2839, 0x2bac, 0x2b2b, 0x2aa2, 0x2a25,
	0x2d88, 0x2d0f, 0x2c86, 0x2c01, 0x2f94, 0x2f13, 0x2e9a, 0x2e1d,
	0x3120, 0x31a7, 0x302e, 0x30a9, 0x333c, 0x33bb, 0x3232, 0x32b5,
	0x3518, 0x359f, 0x3416, 0x3491, 0x3704, 0x3783, 0x360a, 0x368d,
	0x3950, 0x39d7, 0x385e, 0x38d9, 0x3b4c, 0x3bcb, 0x3a42, 0x3ac5,
	0x3d68, 0x3def, 0x3c66, 0x3ce1, 0x3f74, 0x3ff3, 0x3e7a, 0x3efd,
	0x4380, 0x4307, 0x428e, 0x4209, 0x419c, 0x411b, 0x4092, 0x4015,
	0x47b8, 0x473f, 0x46b6, 0x4631, 0x45a4, 0x4523, 0x44aa, 0x442d,
	0x4bf0, 0x4b77, 0x4afe, 0x4a79, 0x49ec, 0x496b, 0x48e2, 0x4865,
	0x4fc8, 0x4f4f, 0x4ec6, 0x4e41, 0x4dd4, 0x4d53, 0x4cda, 0x4c5d,
	0x5360, 0x53e7, 0x526e, 0x52e9, 0x517c, 0x51fb, 0x5072, 0x50f5,
	0x5758, 0x57df, 0x5656, 0x56d1, 0x5544, 0x55c3, 0x544a, 0x54cd,
	0x5b10, 0x5b97, 0x5a1e, 0x5a99, 0x590c, 0x598b, 0x5802, 0x5885,
	0x5f28, 0x5faf, 0x5e26, 0x5ea1, 0x5d34, 0x5db3, 0x5c3a, 0x5cbd,
	0x6240, 0x62c7, 0x634e, 0x63c9, 0x605c, 0x60db, 0x6152, 0x61d5,
	0x6678, 0x66ff, 0x6776, 0x67f1, 0x6464, 0x64e3, 0x656a, 0x65ed,
	0x6a30, 0x6ab7, 0x6b3e, 0x6bb9, 0x682c, 0x68ab, 0x6922, 0x69a5,
	0x6e08, 0x6e8f, 0x6f06, 0x6f81, 0x6c14, 0x6c93, 0x6d1a, 0x6d9d,
	0x72a0, 0x7227, 0x73ae, 0x7329, 0x70bc, 0x703b, 0x71b2, 0x7135,
	0x7698, 0x761f, 0x7796, 0x7711, 0x7484, 0x7403, 0x758a, 0x750d,
	0x7ad0, 0x7a57, 0x7bde, 0x7b59, 0x78cc, 0x784b, 0x79c2, 0x7945,
	0x7ee8, 0x7e6f, 0x7fe6, 0x7f61, 0x7cf4, 0x7c73, 0x7dfa, 0x7d7d,
};

/* Entry i: the XOR of 0xE100 >> k over every set bit 0x80 >> k of i. */
const u16 gf128_reduce_le[256] = {
	0x0000, 0x01c2, 0x0384, 0x0246, 0x0708, 0x06ca, 0x048c, 0x054e,
	0x0e10, 0x0fd2, 0x0d94, 0x0c56, 0x0918, 0x08da, 0x0a9c, 0x0b5e,
	0x1c20, 0x1de2, 0x1fa4, 0x1e66, 0x1b28, 0x1aea, 0x18ac, 0x196e,
	0x1230, 0x13f2, 0x11b4, 0x1076, 0x1538, 0x14fa, 0x16bc, 0x177e,
	0x3840, 0x3982, 0x3bc4, 0x3a06, 0x3f48, 0x3e8a, 0x3ccc, 0x3d0e,
	0x3650, 0x3792, 0x35d4, 0x3416, 0x3158, 0x309a, 0x32dc, 0x331e,
	0x2460, 0x25a2, 0x27e4, 0x2626, 0x2368, 0x22aa, 0x20ec, 0x212e,
	0x2a70, 0x2bb2, 0x29f4, 0x2836, 0x2d78, 0x2cba, 0x2efc, 0x2f3e,
	0x7080, 0x7142, 0x7304, 0x72c6, 0x7788, 0x764a, 0x740c, 0x75ce,
	0x7e90, 0x7f52, 0x7d14, 0x7cd6, 0x7998, 0x785a, 0x7a1c, 0x7bde,
	0x6ca0, 0x6d62, 0x6f24, 0x6ee6, 0x6ba8, 0x6a6a, 0x682c, 0x69ee,
	0x62b0, 0x6372, 0x6134, 0x60f6, 0x65b8, 0x647a, 0x663c, 0x67fe,
	0x48c0, 0x4902, 0x4b44, 0x4a86, 0x4fc8, 0x4e0a, 0x4c4c, 0x4d8e,
	0x46d0, 0x4712, 0x4554, 0x4496, 0x41d8, 0x401a, 0x425c, 0x439e,
	0x54e0, 0x5522, 0x5764, 0x56a6, 0x53e8, 0x522a, 0x506c, 0x51ae,
	0x5af0, 0x5b32, 0x5974, 0x58b6, 0x5df8, 0x5c3a, 0x5e7c, 0x5fbe,
	0xe100, 0xe0c2, 0xe284, 0xe346, 0xe608, 0xe7ca, 0xe58c, 0xe44e,
	0xef10, 0xeed2, 0xec94, 0xed56, 0xe818, 0xe9da, 0xeb9c, 0xea5e,
	0xfd20, 0xfce2, 0xfea4, 0xff66, 0xfa28, 0xfbea, 0xf9ac, 0xf86e,
	0xf330, 0xf2f2, 0xf0b4, 0xf176, 0xf438, 0xf5fa, 0xf7bc, 0xf67e,
	0xd940, 0xd882, 0xdac4, 0xdb06, 0xde48, 0xdf8a, 0xddcc, 0xdc0e,
	0xd750, 0xd692, 0xd4d4, 0xd516, 0xd058, 0xd19a, 0xd3dc, 0xd21e,
	0xc560, 0xc4a2, 0xc6e4, 0xc726, 0xc268, 0xc3aa, 0xc1ec, 0xc02e,
	0xcb70, 0xcab2, 0xc8f4, 0xc936, 0xcc78, 0xcdba, 0xcffc, 0xce3e,
	0x9180, 0x9042, 0x9204, 0x93c6, 0x9688, 0x974a, 0x950c, 0x94ce,
	0x9f90, 0x9e52, 0x9c14, 0x9dd6, 0x9898, 0x995a, 0x9b1c, 0x9ade,
	0x8da0, 0x8c62, 0x8e24, 0x8fe6, 0x8aa8, 0x8b6a, 0x892c, 0x88ee,
	0x83b0, 0x8272, 0x8034, 0x81f6, 0x84b8, 0x857a, 0x873c, 0x86fe,
	0xa9c0, 0xa802, 0xaa44, 0xab86, 0xaec8, 0xaf0a, 0xad4c, 0xac8e,
	0xa7d0, 0xa612, 0xa454, 0xa596, 0xa0d8, 0xa11a, 0xa35c, 0xa29e,
	0xb5e0, 0xb422, 0xb664, 0xb7a6, 0xb2e8, 0xb32a, 0xb16c, 0xb0ae,
	0xbbf0, 0xba32, 0xb874, 0xb9b6, 0xbcf8, 0xbd3a, 0xbf7c, 0xbebe,
};

namespace {

inline void be128_xor(struct gf128_be *r, const struct gf128_be *p, const struct gf128_be *q)
{
	/* XOR is the same in every byte order. */
	r->a = p->a ^ q->a;
	r->b = p->b ^ q->b;
}

/* Times x, lle: shift right; the bit shifted out folds back as 0xE1 into byte 0. */
inline void gf128mul_x_lle(struct gf128_be *r, const struct gf128_be *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	/* A mask from the carried-out bit, not a branch. */
	u64 tt = (0 - (b & 1)) & ((u64)0xe1 << 56);

	r->b = cpu_to_be64((b >> 1) | (a << 63));
	r->a = cpu_to_be64((a >> 1) ^ tt);
}

/* Times x, bbe: shift left; bit 127 folds back as 0x87 into byte 15. */
inline void gf128mul_x_bbe(struct gf128_be *r, const struct gf128_be *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = (0 - (a >> 63)) & 0x87;

	r->a = cpu_to_be64((a << 1) | (b >> 63));
	r->b = cpu_to_be64((b << 1) ^ tt);
}

/* Times x^8, lle, through the reduction table. */
inline void gf128mul_x8_lle(struct gf128_be *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = gf128_reduce_le[b & 0xff];

	x->b = cpu_to_be64((b >> 8) | (a << 56));
	x->a = cpu_to_be64((a >> 8) ^ (tt << 48));
}

/* The same reduction computed without the table, each term selected by a mask. */
inline u64 gf128_reduce_le_ti(u64 byte)
{
	u64 v = 0;
	for (int k = 0; k < 8; k++)
		v ^= (0 - ((byte >> (7 - k)) & 1)) & ((u64)0xe100 >> k);
	return v;
}

inline void gf128mul_x8_lle_ti(struct gf128_be *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = gf128_reduce_le_ti(b & 0xff);

	x->b = cpu_to_be64((b >> 8) | (a << 56));
	x->a = cpu_to_be64((a >> 8) ^ (tt << 48));
}

/* Times x^8, bbe: shift left; byte 0 folds back into bytes 14..15. */
inline void gf128mul_x8_bbe(struct gf128_be *x)
{
	u64 a = be64_to_cpu(x->a);
	u64 b = be64_to_cpu(x->b);
	u64 tt = gf128_reduce_be[a >> 56];

	x->a = cpu_to_be64((a << 8) | (b >> 56));
	x->b = cpu_to_be64((b << 8) ^ tt);
}

/* Entries j + k = entry j ^ entry k, from the powers of two already set. */
void gf128mul_table_xor_fill(struct gf128mul_table_4k *t)
{
	for (int j = 2; j < 256; j += j)
		for (int k = 1; k < j; ++k)
			be128_xor(&t->t[j + k], &t->t[j], &t->t[k]);
}

} // namespace

void gf128mul_x8_ble(struct gf128_le *r, const struct gf128_le *x)
{
	u64 a = le64_to_cpu(x->a);
	u64 b = le64_to_cpu(x->b);
	u64 tt = gf128_reduce_be[a >> 56];

	r->a = cpu_to_le64((a << 8) | (b >> 56));
	r->b = cpu_to_le64((b << 8) ^ tt);
}

void gf128mul_lle(struct gf128_be *r, const struct gf128_be *b)
{
	/*
	 * p[2j] = r * x^j; the odd entries stay zero, and a clear bit selects
	 * one of them, so every bit costs the same load and XOR. Each even/odd
	 * pair fills one 32-byte block.
	 */
	__attribute__((aligned(32))) struct gf128_be p[16] = {};
	const u8 *bp = (const u8 *)b;

	p[0] = *r;
	for (int i = 0; i < 7; i++)
		gf128mul_x_lle(&p[2 * i + 2], &p[2 * i]);

	*r = {};
	for (int i = 0;;) {
		u8 ch = bp[15 - i];

		be128_xor(r, r, &p[0 + !(ch & 0x80)]);
		be128_xor(r, r, &p[2 + !(ch & 0x40)]);
		be128_xor(r, r, &p[4 + !(ch & 0x20)]);
		be128_xor(r, r, &p[6 + !(ch & 0x10)]);
		be128_xor(r, r, &p[8 + !(ch & 0x08)]);
		be128_xor(r, r, &p[10 + !(ch & 0x04)]);
		be128_xor(r, r, &p[12 + !(ch & 0x02)]);
		be128_xor(r, r, &p[14 + !(ch & 0x01)]);

		if (++i >= 16)
			break;
		gf128mul_x8_lle_ti(r);
	}
	memzero_explicit(p, sizeof(p));
}

void gf128mul_bbe(struct gf128_be *r, const struct gf128_be *b)
{
	struct gf128_be p[8];
	const u8 *bp = (const u8 *)b;

	p[0] = *r;
	for (int i = 0; i < 7; ++i)
		gf128mul_x_bbe(&p[i + 1], &p[i]);

	*r = {};
	for (int i = 0;;) {
		u8 ch = bp[i];

		if (ch & 0x80)
			be128_xor(r, r, &p[7]);
		if (ch & 0x40)
			be128_xor(r, r, &p[6]);
		if (ch & 0x20)
			be128_xor(r, r, &p[5]);
		if (ch & 0x10)
			be128_xor(r, r, &p[4]);
		if (ch & 0x08)
			be128_xor(r, r, &p[3]);
		if (ch & 0x04)
			be128_xor(r, r, &p[2]);
		if (ch & 0x02)
			be128_xor(r, r, &p[1]);
		if (ch & 0x01)
			be128_xor(r, r, &p[0]);

		if (++i >= 16)
			break;
		gf128mul_x8_bbe(r);
	}
}

struct gf128mul_table_4k *gf128mul_init_4k_lle(const struct gf128_be *g)
{
	struct gf128mul_table_4k *t =
		(struct gf128mul_table_4k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return nullptr;
	/* In lle the byte value 0x80 in the lowest-order byte is x^0. */
	t->t[128] = *g;
	for (int j = 64; j > 0; j >>= 1)
		gf128mul_x_lle(&t->t[j], &t->t[j + j]);
	gf128mul_table_xor_fill(t);
	return t;
}

struct gf128mul_table_4k *gf128mul_init_4k_bbe(const struct gf128_be *g)
{
	struct gf128mul_table_4k *t =
		(struct gf128mul_table_4k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return nullptr;
	t->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		gf128mul_x_bbe(&t->t[j + j], &t->t[j]);
	gf128mul_table_xor_fill(t);
	return t;
}

void gf128mul_4k_lle(struct gf128_be *a, const struct gf128mul_table_4k *t)
{
	const u8 *ap = (const u8 *)a;
	struct gf128_be r = t->t[ap[15]];

	for (int i = 14; i >= 0; i--) {
		gf128mul_x8_lle(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}

void gf128mul_4k_bbe(struct gf128_be *a, const struct gf128mul_table_4k *t)
{
	const u8 *ap = (const u8 *)a;
	struct gf128_be r = t->t[ap[0]];

	for (int i = 1; i < 16; i++) {
		gf128mul_x8_bbe(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}

struct gf128mul_table_64k *gf128mul_init_64k_bbe(const struct gf128_be *g)
{
	struct gf128mul_table_64k *t =
		(struct gf128mul_table_64k *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return nullptr;
	for (int i = 0; i < 16; i++) {
		t->t[i] = (struct gf128mul_table_4k *)kzalloc(sizeof(*t->t[i]), GFP_KERNEL);
		if (!t->t[i]) {
			gf128mul_free_64k(t);
			return nullptr;
		}
	}

	t->t[0]->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		gf128mul_x_bbe(&t->t[0]->t[j + j], &t->t[0]->t[j]);

	for (int i = 0;;) {
		gf128mul_table_xor_fill(t->t[i]);
		if (++i >= 16)
			break;
		for (int j = 128; j > 0; j >>= 1) {
			t->t[i]->t[j] = t->t[i - 1]->t[j];
			gf128mul_x8_bbe(&t->t[i]->t[j]);
		}
	}
	return t;
}

void gf128mul_64k_bbe(struct gf128_be *a, const struct gf128mul_table_64k *t)
{
	const u8 *ap = (const u8 *)a;
	struct gf128_be r = t->t[0]->t[ap[15]];

	for (int i = 1; i < 16; i++)
		be128_xor(&r, &r, &t->t[i]->t[ap[15 - i]]);
	*a = r;
}

void gf128mul_free_64k(struct gf128mul_table_64k *t)
{
	/* The tables are derived from a key: wipe them on the way out. */
	for (int i = 0; i < 16; i++)
		kfree_sensitive(t->t[i]);
	kfree_sensitive(t);
}

static_assert(sizeof(struct gf128_be) == 16 && sizeof(struct gf128_le) == 16);
static_assert(sizeof(struct gf128mul_table_4k) == 4096);

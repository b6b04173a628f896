/*
 * Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1
 * (lib/crypto/gf128mul.cpp), in three bit orders:
 *   lle - GHASH of GCM: bit 7 of byte 0 is x^0, bit 0 of byte 15 is x^127;
 *   bbe - plain big-endian: byte 15 bit 0 is x^0;
 *   ble - XTS: a little-endian integer, byte 0 bit 0 is x^0.
 * Generic multiplications, and multiplications by a fixed key through
 * 4 KB or 64 KB tables built from it.
 */
#pragma once

#include <zelvo/types.h>

/* Two big-endian halves, high half first: the lle and bbe element. */
struct gf128_be {
	__be64 a; /* bytes 0..7 */
	__be64 b; /* bytes 8..15 */
};

/* Two little-endian halves, low half first: the ble element. */
struct gf128_le {
	__le64 b; /* bytes 0..7, the low half */
	__le64 a; /* bytes 8..15, the high half */
};

/* Entry i: the key times the byte value i in the lowest-order byte position. */
struct gf128mul_table_4k {
	struct gf128_be t[256];
};

/* Table i is table 0 times x^(8i). */
struct gf128mul_table_64k {
	struct gf128mul_table_4k *t[16];
};

/* r = r * b. Timing and memory accesses do not depend on b. */
void gf128mul_lle(struct gf128_be *r, const struct gf128_be *b);
void gf128mul_bbe(struct gf128_be *r, const struct gf128_be *b);
/* r = x * x^8; r may be x. */
void gf128mul_x8_ble(struct gf128_le *r, const struct gf128_le *x);

/* Tables of a key; NULL when allocation fails. Freed with kfree. */
struct gf128mul_table_4k *gf128mul_init_4k_lle(const struct gf128_be *g);
struct gf128mul_table_4k *gf128mul_init_4k_bbe(const struct gf128_be *g);
void gf128mul_4k_lle(struct gf128_be *a, const struct gf128mul_table_4k *t);
void gf128mul_4k_bbe(struct gf128_be *a, const struct gf128mul_table_4k *t);

struct gf128mul_table_64k *gf128mul_init_64k_bbe(const struct gf128_be *g);
void gf128mul_64k_bbe(struct gf128_be *a, const struct gf128mul_table_64k *t);
/* Frees the tables and the pointer array; NULL entries are allowed. */
void gf128mul_free_64k(struct gf128mul_table_64k *t);

/* Byte shifted out by a multiplication by x^8, to its reduction (read-only). */
extern const u16 gf128_reduce_be[256];
extern const u16 gf128_reduce_le[256];

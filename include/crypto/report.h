/*
 * What the registry shows of its algorithms (crypto/proc.cpp): the
 * /proc/crypto listing, and the reports of the front-end types. Each type's
 * report operation appends one netlink attribute whose payload is one of
 * the fixed records below, zero-filled, names NUL-padded to their full
 * width, numbers in the processor's byte order (big-endian on the target).
 */
#pragma once

#include <zelvo/types.h>

struct seq_file;
struct seq_operations;
struct sk_buff;

/* The walk behind /proc/crypto, and its start-up (late level). */
extern const struct seq_operations crypto_proc_seq_ops;
int crypto_proc_init(void);

/* The attribute kind of each type's report. */
enum crypto_report_kind {
	CRYPTO_REPORT_HASH = 3,
	CRYPTO_REPORT_SKCIPHER = 4,
	CRYPTO_REPORT_AEAD = 5,
	CRYPTO_REPORT_RNG = 7,
	CRYPTO_REPORT_AKCIPHER = 9,
	CRYPTO_REPORT_COMPRESS = 11,
};

#define CRYPTO_REPORT_NAME_LEN 64

struct crypto_aead_report {
	char type[CRYPTO_REPORT_NAME_LEN];
	/* The IV generator: "<none>". */
	char geniv[CRYPTO_REPORT_NAME_LEN];
	u32 blocksize;
	u32 maxauthsize;
	u32 ivsize;
};
static_assert(offsetof(struct crypto_aead_report, geniv) == 64);
static_assert(offsetof(struct crypto_aead_report, blocksize) == 128);
static_assert(offsetof(struct crypto_aead_report, maxauthsize) == 132);
static_assert(offsetof(struct crypto_aead_report, ivsize) == 136);
static_assert(sizeof(struct crypto_aead_report) == 140);

struct crypto_skcipher_report {
	char type[CRYPTO_REPORT_NAME_LEN];
	char geniv[CRYPTO_REPORT_NAME_LEN];
	u32 blocksize;
	u32 min_keysize;
	u32 max_keysize;
	u32 ivsize;
};
static_assert(offsetof(struct crypto_skcipher_report, blocksize) == 128);
static_assert(offsetof(struct crypto_skcipher_report, min_keysize) == 132);
static_assert(offsetof(struct crypto_skcipher_report, max_keysize) == 136);
static_assert(offsetof(struct crypto_skcipher_report, ivsize) == 140);
static_assert(sizeof(struct crypto_skcipher_report) == 144);

/* Both hash types: "ahash" or "shash". */
struct crypto_hash_report {
	char type[CRYPTO_REPORT_NAME_LEN];
	u32 blocksize;
	u32 digestsize;
};
static_assert(offsetof(struct crypto_hash_report, blocksize) == 64);
static_assert(offsetof(struct crypto_hash_report, digestsize) == 68);
static_assert(sizeof(struct crypto_hash_report) == 72);

struct crypto_akcipher_report {
	char type[CRYPTO_REPORT_NAME_LEN];
};
static_assert(sizeof(struct crypto_akcipher_report) == 64);

struct crypto_rng_report {
	char type[CRYPTO_REPORT_NAME_LEN];
	u32 seedsize;
};
static_assert(offsetof(struct crypto_rng_report, seedsize) == 64);
static_assert(sizeof(struct crypto_rng_report) == 68);

/* Both compression types: "acomp" or "scomp". */
struct crypto_comp_report {
	char type[CRYPTO_REPORT_NAME_LEN];
};
static_assert(sizeof(struct crypto_comp_report) == 64);

/* The compression types' report (crypto/proc.cpp): 0, or -EMSGSIZE when the message is full. */
int crypto_comp_report_put(struct sk_buff *skb, const char *type);

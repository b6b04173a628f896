/*
 * RSA (crypto/rsa.cpp, crypto/rsa_key.cpp): the raw primitive as the
 * akcipher "rsa" on DER keys (PKCS#1 RSAPublicKey and RSAPrivateKey), and
 * the "pkcs1pad" template (crypto/pkcs1pad.cpp) that wraps it in PKCS#1
 * v1.5 encryption and signature padding.
 */
#pragma once

#include <crypto/akcipher.h>
#include <zelvo/scatterlist.h>
#include <zelvo/types.h>

struct mpi;

/* A parsed key: big-endian integer contents inside the caller's DER buffer. */
struct rsa_key {
	const u8 *n;
	const u8 *e;
	const u8 *d;
	const u8 *p;
	const u8 *q;
	const u8 *dp;
	const u8 *dq;
	const u8 *qinv;
	size_t n_sz;
	size_t e_sz;
	size_t d_sz;
	size_t p_sz;
	size_t q_sz;
	size_t dp_sz;
	size_t dq_sz;
	size_t qinv_sz;
};

/* The "rsa" transform's context; a component not set is none. */
struct rsa_mpi_key {
	struct mpi *n;
	struct mpi *e;
	struct mpi *d;
	struct mpi *p;
	struct mpi *q;
	struct mpi *dp;
	struct mpi *dq;
	struct mpi *qinv;
};

/* 0, the BER decoder's error or -EINVAL for a component out of bounds; the key is zeroed first. */
int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len);
int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len);

/* Start-up (subsystem level): "rsa", then the "pkcs1pad" template. */
int crypto_rsa_start(void);
void crypto_rsa_stop(void);

/* The template, registered by crypto_rsa_start. */
extern struct crypto_template rsa_pkcs1pad_tmpl;

/* Moduli above this many bytes are refused by pkcs1pad. */
#define PKCS1PAD_MAX_KEY_SIZE 4096

/* A pkcs1pad transform's context. */
struct pkcs1pad_ctx {
	struct crypto_akcipher *child;
	/* The modulus size in bytes; 0 while no key is set. */
	u32 key_size;
};

/* A pkcs1pad request's context; the inner request's own context follows it. */
struct pkcs1pad_request {
	/* The padding block chained to the caller's source. */
	struct scatterlist in_sg[2];
	struct scatterlist out_sg[1];
	u8 *in_buf;
	u8 *out_buf;
	struct akcipher_request child_req;
};
static_assert(offsetof(struct pkcs1pad_request, out_sg) == 40 && offsetof(struct pkcs1pad_request, in_buf) == 60);
static_assert(offsetof(struct pkcs1pad_request, child_req) == 72);

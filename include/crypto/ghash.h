/*
 * GHASH, the universal hash of GCM (crypto/ghash.cpp): a keyed shash
 * "ghash" ("ghash-generic") over 16-byte blocks, multiplying by the key
 * H in GF(2^128) through a 4 KiB table built at setkey.
 */
#pragma once

#include <zelvo/types.h>

#define GHASH_BLOCK_SIZE 16
#define GHASH_DIGEST_SIZE 16

struct gf128mul_table_4k;

/* The transform's context: the table of the key, none before one is set. */
struct ghash_ctx {
	struct gf128mul_table_4k *gf128;
};

/* The descriptor's state. */
struct ghash_desc_ctx {
	/* The running value Y, into which the input is XOR-ed. */
	u8 buffer[GHASH_BLOCK_SIZE];
	/* Bytes still missing from a started block; 0 after a whole one. */
	u32 bytes;
};
static_assert(sizeof(struct ghash_desc_ctx) == 20);

/* Start-up (subsystem level) and the way back. */
int crypto_ghash_start(void);
void crypto_ghash_stop(void);

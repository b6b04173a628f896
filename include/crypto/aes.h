/*
 * AES of FIPS-197 for 128-, 192- and 256-bit keys (lib/crypto/aes.cpp):
 * key expansion and single-block encryption and decryption, the latter by
 * the equivalent inverse cipher.
 */
#pragma once

#include <zelvo/types.h>

#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

/*
 * Round keys as column words: the low-order byte of a word is the column's
 * first byte (row 0).
 */
struct aes_context {
	u32 encrypt_keys[AES_MAX_KEYLENGTH_U32];
	u32 decrypt_keys[AES_MAX_KEYLENGTH_U32];
	u32 key_length; /* 16, 24 or 32 bytes */
};

/* The expanded key under the registry algorithm's name (crypto/aes_generic.cpp). */
using crypto_aes_ctx = struct aes_context;

/* Writable and cache-line aligned: every read is a real memory access. */
extern u8 crypto_aes_sbox[256];
extern u8 crypto_aes_inv_sbox[256];

/* 0, or -EINVAL for a key length other than 16, 24 or 32 (ctx untouched). */
int aes_expandkey(struct aes_context *ctx, const u8 *in_key, unsigned int key_len);
/* out may be in; any alignment. */
void aes_encrypt(const struct aes_context *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct aes_context *ctx, u8 *out, const u8 *in);

/*
 * The null algorithms (crypto/null.cpp): identity cipher, compressor,
 * hash and skcipher, for modes that need a slot doing nothing, and one
 * shared "ecb(cipher_null)" transform with which modes copy data between
 * scatterlists.
 */
#pragma once

#include <crypto/skcipher.h>

#define NULL_KEY_SIZE 0
#define NULL_BLOCK_SIZE 1
#define NULL_DIGEST_SIZE 0
#define NULL_IV_SIZE 0

/* The shared transform with one more use, or an error pointer. */
struct crypto_skcipher *crypto_get_default_null_skcipher(void);
/* One use less; the last frees it. */
void crypto_put_default_null_skcipher(void);

int crypto_null_start(void);
void crypto_null_stop(void);

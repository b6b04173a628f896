/*
 * The ChaCha block function and HChaCha (lib/crypto/chacha.cpp). Stream
 * handling (XOR into data, nonce set-up, wider counters) is the callers'.
 */
#pragma once

#include <zelvo/types.h>

#define CHACHA_IV_SIZE 16
#define CHACHA_KEY_SIZE 32
#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS (CHACHA_BLOCK_SIZE / sizeof(u32))
#define HCHACHA_OUT_WORDS 8

/*
 * The state: sixteen native words, 0-3 the constant, 4-11 the key, 12 the
 * block counter, 13-15 the nonce. The round count is 20 or 12.
 */

/* One 64-byte keystream block; adds 1 to word 12, without carry into 13. */
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
/* Words 0-3 and 12-15 of the permuted state, without feed-forward. */
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);

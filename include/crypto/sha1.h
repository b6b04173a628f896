/*
 * The SHA-1 compression function of FIPS 180-4 (lib/crypto/sha1.cpp). Its
 * users prepare 64-byte blocks, padding and length included, themselves.
 */
#pragma once

#include <zelvo/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_WORDS (SHA1_DIGEST_SIZE / 4)
#define SHA1_WORKSPACE_WORDS 16

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

/* Stores the five initial words. */
void sha1_init(u32 *digest);
/*
 * One compression of a 64-byte block (any alignment) added into the
 * digest. The 16-word workspace is left holding message-derived values;
 * wiping it is the caller's business.
 */
void sha1_transform(u32 *digest, const u8 *data, u32 *workspace);

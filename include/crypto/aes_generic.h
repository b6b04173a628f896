/*
 * "aes-generic" (crypto/aes_generic.cpp): AES as a single-block cipher of
 * the registry, on four-table rounds. The key schedule is the library's
 * (<crypto/aes.h>); its expanded key is the transform's context.
 */
#pragma once

#include <crypto/aes.h>
#include <crypto/registry.h>

/*
 * The round tables, 4 x 256 column words each (a word's lowest byte is
 * the column's first): table 0 of each set is the contribution of one
 * state byte to its column, tables 1 to 3 the same rotated left by 8, 16
 * and 24 bits.
 */
struct crypto_aes_table {
	u32 t[4][256];
	constexpr const u32 (&operator[](int k) const)[256] { return t[k]; }
};
extern const struct crypto_aes_table crypto_ft_tab;
extern const struct crypto_aes_table crypto_it_tab;

/* 0, or -EINVAL for a key length other than 16, 24 or 32 bytes. */
int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);

int crypto_aes_start(void);
void crypto_aes_stop(void);

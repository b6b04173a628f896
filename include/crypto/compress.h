/*
 * The buffer compressor (crypto/cipher.cpp): a legacy transform, type code
 * 2, whose operations live in the algorithm record's ops.compress. The
 * flash file systems open one with crypto_alloc_base(name, 2, 0xf) and free
 * it with crypto_destroy_tfm.
 */
#pragma once

#include <crypto/registry.h>

/* A compression transform: the bare transform header, the algorithm's context after it. */
struct crypto_comp {
	struct crypto_tfm base;
};

static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline struct crypto_comp *__crypto_comp_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_comp, base);
}

/*
 * *dlen holds the destination's capacity on entry and the bytes produced
 * after success: 0, or the algorithm's negative error, *dlen then unchanged.
 */
int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

/*
 * The built-in compressors, each registered as a legacy compressor and an
 * scomp algorithm at the subsystem level ("zlib-deflate" as scomp only),
 * and taken off again by the matching stop.
 */
int crypto_deflate_start(void);
void crypto_deflate_stop(void);
int crypto_lzo_start(void);
void crypto_lzo_stop(void);
int crypto_lzorle_start(void);
void crypto_lzorle_stop(void);
int crypto_zstd_start(void);
void crypto_zstd_stop(void);

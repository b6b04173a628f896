// GHASH over the GF(2^128) table multiplication: input is XOR-ed into the
// running value a block at a time, each whole block multiplied by the key
// H. A block left incomplete by an update is finished by the next one or,
// padded with zeros, by final.
#include <crypto/gf128mul.h>
#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <zelvo/init.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>

static struct ghash_desc_ctx *ghash_state(struct shash_desc *desc)
{
	return (struct ghash_desc_ctx *)shash_desc_ctx(desc);
}

static const struct gf128mul_table_4k *ghash_table(struct shash_desc *desc)
{
	return ((struct ghash_ctx *)crypto_shash_ctx(desc->tfm))->gf128;
}

static void ghash_mul(struct ghash_desc_ctx *dctx, const struct gf128mul_table_4k *table)
{
	gf128mul_4k_lle((struct gf128_be *)dctx->buffer, table);
}

static int ghash_init(struct shash_desc *desc)
{
	memset(ghash_state(desc), 0, sizeof(struct ghash_desc_ctx));
	return 0;
}

static int ghash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(tfm);
	struct gf128_be k;

	if (keylen != GHASH_BLOCK_SIZE)
		return -EINVAL;
	if (ctx->gf128)
		kfree_sensitive(ctx->gf128);
	memcpy(&k, key, GHASH_BLOCK_SIZE);
	ctx->gf128 = gf128mul_init_4k_lle(&k);
	hash_wipe(&k, sizeof(k));
	return ctx->gf128 ? 0 : -ENOMEM;
}

static int ghash_update(struct shash_desc *desc, const u8 *src, unsigned int len)
{
	struct ghash_desc_ctx *dctx = ghash_state(desc);
	const struct gf128mul_table_4k *table = ghash_table(desc);
	u8 *dst = dctx->buffer;

	if (dctx->bytes) {
		unsigned int n = min(len, dctx->bytes);
		u8 *pos = dst + (GHASH_BLOCK_SIZE - dctx->bytes);
		dctx->bytes -= n;
		len -= n;
		while (n--)
			*pos++ ^= *src++;
		if (!dctx->bytes)
			ghash_mul(dctx, table);
	}
	while (len >= GHASH_BLOCK_SIZE) {
		for (int i = 0; i < GHASH_BLOCK_SIZE; i++)
			dst[i] ^= src[i];
		ghash_mul(dctx, table);
		src += GHASH_BLOCK_SIZE;
		len -= GHASH_BLOCK_SIZE;
	}
	if (len) {
		dctx->bytes = GHASH_BLOCK_SIZE - len;
		while (len--)
			*dst++ ^= *src++;
	}
	return 0;
}

static int ghash_final(struct shash_desc *desc, u8 *dst)
{
	struct ghash_desc_ctx *dctx = ghash_state(desc);

	// The missing bytes of a started block count as zeros: nothing to XOR.
	if (dctx->bytes)
		ghash_mul(dctx, ghash_table(desc));
	dctx->bytes = 0;
	memcpy(dst, dctx->buffer, GHASH_BLOCK_SIZE);
	return 0;
}

static void ghash_exit_tfm(struct crypto_shash *tfm)
{
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(tfm);

	if (ctx->gf128)
		kfree_sensitive(ctx->gf128);
}

static struct shash_alg ghash_alg = {
	.init = ghash_init,
	.update = ghash_update,
	.final = ghash_final,
	.setkey = ghash_setkey,
	.exit_tfm = ghash_exit_tfm,
	.descsize = sizeof(struct ghash_desc_ctx),
	.digestsize = GHASH_DIGEST_SIZE,
	.base = {.blocksize = GHASH_BLOCK_SIZE,
		 .ctx_size = sizeof(struct ghash_ctx),
		 .priority = 100,
		 .name = "ghash",
		 .driver_name = "ghash-generic"},
};

int crypto_ghash_start(void) { return crypto_register_shash(&ghash_alg); }
subsys_initcall(crypto_ghash_start);

void crypto_ghash_stop(void) { crypto_unregister_shash(&ghash_alg); }

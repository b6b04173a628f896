/*
 * The compressors of data blocks: one crypto transform per algorithm,
 * shared by every mount. Compression is only ever an offer: a short block,
 * one that shrinks too little, or a transform that fails is stored as it
 * is and marked uncompressed, so a write never fails for its compressor.
 */
#include <crypto/compress.h>
#include <zelvo/sched.h>

#include "ubifs.h"

static struct ubifs_compressor none_compr = {
	.compr_type = UBIFS_COMPR_NONE,
	.name = "none",
	.capi_name = "",
};

/* LZO decompression keeps no state in the transform, so it needs no lock. */
static DEFINE_MUTEX(lzo_comp_mutex);
static struct ubifs_compressor lzo_compr = {
	.compr_type = UBIFS_COMPR_LZO,
	.comp_mutex = &lzo_comp_mutex,
	.name = "lzo",
	.capi_name = "lzo",
};

static DEFINE_MUTEX(zlib_comp_mutex);
static DEFINE_MUTEX(zlib_decomp_mutex);
static struct ubifs_compressor zlib_compr = {
	.compr_type = UBIFS_COMPR_ZLIB,
	.comp_mutex = &zlib_comp_mutex,
	.decomp_mutex = &zlib_decomp_mutex,
	.name = "zlib",
	.capi_name = "deflate",
};

static DEFINE_MUTEX(zstd_comp_mutex);
static DEFINE_MUTEX(zstd_decomp_mutex);
static struct ubifs_compressor zstd_compr = {
	.compr_type = UBIFS_COMPR_ZSTD,
	.comp_mutex = &zstd_comp_mutex,
	.decomp_mutex = &zstd_decomp_mutex,
	.name = "zstd",
	.capi_name = "zstd",
};

struct ubifs_compressor *ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

bool ubifs_compr_available(int compr_type)
{
	if ((unsigned int)compr_type >= UBIFS_COMPR_TYPES_CNT)
		return false;
	return ubifs_compressors[compr_type] && ubifs_compressors[compr_type]->capi_name;
}

const char *ubifs_compressor_name(int compr_type)
{
	static const char *const names[UBIFS_COMPR_TYPES_CNT] = {"none", "lzo", "zlib", "zstd"};

	if ((unsigned int)compr_type >= UBIFS_COMPR_TYPES_CNT)
		return "unknown";
	return names[compr_type];
}

/* Stores the block as it is: the fallback of every compression. */
static void store_plain(const void *in_buf, int in_len, void *out_buf, int *out_len, int *compr_type)
{
	memcpy(out_buf, in_buf, in_len);
	*out_len = in_len;
	*compr_type = UBIFS_COMPR_NONE;
}

void ubifs_compress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		    int *compr_type)
{
	struct ubifs_compressor *compr;
	unsigned int dlen = *out_len;
	int err;

	if (*compr_type == UBIFS_COMPR_NONE || in_len < UBIFS_MIN_COMPR_LEN || !ubifs_compr_available(*compr_type))
		goto plain;
	compr = ubifs_compressors[*compr_type];

	if (compr->comp_mutex)
		mutex_lock(compr->comp_mutex);
	err = crypto_comp_compress(compr->cc, (const u8 *)in_buf, in_len, (u8 *)out_buf, &dlen);
	if (compr->comp_mutex)
		mutex_unlock(compr->comp_mutex);
	if (unlikely(err)) {
		ubifs_warn(c, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
			   compr->name, err);
		goto plain;
	}

	/* Too little gained to be worth the decompression on every read. */
	if (in_len - (int)dlen < UBIFS_MIN_COMPRESS_DIFF)
		goto plain;
	*out_len = dlen;
	return;

plain:
	store_plain(in_buf, in_len, out_buf, out_len, compr_type);
}

int ubifs_decompress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		     int compr_type)
{
	struct ubifs_compressor *compr;
	unsigned int dlen = *out_len;
	int err;

	if (unlikely((unsigned int)compr_type >= UBIFS_COMPR_TYPES_CNT)) {
		ubifs_err(c, "invalid compression type %d", compr_type);
		return -EINVAL;
	}
	if (unlikely(!ubifs_compr_available(compr_type))) {
		ubifs_err(c, "%s compression is not compiled in", ubifs_compressor_name(compr_type));
		return -EINVAL;
	}
	compr = ubifs_compressors[compr_type];

	if (compr_type == UBIFS_COMPR_NONE) {
		/* A stored block longer than the room is corrupt, not a reason to overrun. */
		if (unlikely(in_len > *out_len)) {
			ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name,
				  -EINVAL);
			return -EINVAL;
		}
		memcpy(out_buf, in_buf, in_len);
		*out_len = in_len;
		return 0;
	}

	if (compr->decomp_mutex)
		mutex_lock(compr->decomp_mutex);
	err = crypto_comp_decompress(compr->cc, (const u8 *)in_buf, in_len, (u8 *)out_buf, &dlen);
	if (compr->decomp_mutex)
		mutex_unlock(compr->decomp_mutex);
	if (err) {
		ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
		return err;
	}
	*out_len = dlen;
	return 0;
}

/* Opens the transform of one compressor and enters it in the table. */
static int compr_init(struct ubifs_compressor *compr)
{
	if (compr->capi_name && compr->capi_name[0]) {
		struct crypto_tfm *tfm = crypto_alloc_base(compr->capi_name, CRYPTO_ALG_TYPE_COMPRESS,
							   CRYPTO_ALG_TYPE_MASK);

		if (IS_ERR(tfm)) {
			pr_err("UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n", current->pid,
			       compr->name, PTR_ERR(tfm));
			return PTR_ERR(tfm);
		}
		compr->cc = __crypto_comp_cast(tfm);
	}
	ubifs_compressors[compr->compr_type] = compr;
	return 0;
}

static void compr_exit(struct ubifs_compressor *compr)
{
	if (compr->capi_name && compr->capi_name[0] && compr->cc) {
		crypto_destroy_tfm(compr->cc, crypto_comp_tfm(compr->cc));
		compr->cc = nullptr;
	}
	ubifs_compressors[compr->compr_type] = nullptr;
}

int __init ubifs_compressors_init(void)
{
	int err;

	err = compr_init(&lzo_compr);
	if (err)
		return err;
	err = compr_init(&zstd_compr);
	if (err)
		goto out_lzo;
	err = compr_init(&zlib_compr);
	if (err)
		goto out_zstd;
	ubifs_compressors[UBIFS_COMPR_NONE] = &none_compr;
	return 0;

out_zstd:
	compr_exit(&zstd_compr);
out_lzo:
	compr_exit(&lzo_compr);
	return err;
}

void ubifs_compressors_exit(void)
{
	compr_exit(&lzo_compr);
	compr_exit(&zlib_compr);
	compr_exit(&zstd_compr);
	ubifs_compressors[UBIFS_COMPR_NONE] = nullptr;
}

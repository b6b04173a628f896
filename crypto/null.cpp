// The null algorithms: a cipher, a compressor, a hash and an skcipher
// that change nothing. They keep no state and need no key (the hash
// accepts any), so they run anywhere. The shared null skcipher is one
// transform for every mode that copies through it; its pointer and use
// count change under a spin lock, and it is allocated and freed outside.
#include <crypto/hash.h>
#include <crypto/null.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Passes data through unchanged, or ignores it, behind the ordinary cipher, compressor, hash and
// skcipher interfaces. The callback tables are registered at start and withdrawn in reverse order
// at stop. Separately, a get and put pair hands out one shared transform, opened by the name the
// skcipher table registers, so an algorithm of that name must be available when a get has to
// allocate. The count is the number of successful gets not yet put back, and the lock keeps it in
// step with the pointer.
static DEFINE_SPINLOCK(crypto_default_null_skcipher_lock);
static struct crypto_skcipher *crypto_default_null_skcipher;
static int crypto_default_null_skcipher_refcnt;

// On entry *dlen is the room in dst, on success the bytes written. With slen 100, room of 128
// copies 100 and sets *dlen to 100; room of 64 gives -EINVAL and leaves *dlen at 64.
static int null_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (slen > *dlen)
		return -EINVAL;
	memcpy(dst, src, slen);
	*dlen = slen;
	return 0;
}

static int null_init(struct shash_desc *desc) { return 0; }
static int null_update(struct shash_desc *desc, const u8 *data, unsigned int len) { return 0; }
// Writes nothing, so out keeps whatever the caller had there.
static int null_final(struct shash_desc *desc, u8 *out) { return 0; }
static int null_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
static int null_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
static int null_hash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return 0; }

static int null_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) { return 0; }
static int null_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }

static void null_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src) { memcpy(dst, src, NULL_BLOCK_SIZE); }

static int null_skcipher_crypt(struct skcipher_request *req)
{
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);

	while (walk.avail) {
		// In-place requests map both sides to the same address; the data is already where it
		// belongs, and memcpy must not be given overlapping buffers.
		if (walk.src.virt.addr != walk.dst.virt.addr)
			memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.avail);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

static struct shash_alg digest_null = {
	.init = null_init,
	.update = null_update,
	.final = null_final,
	.finup = null_finup,
	.digest = null_digest,
	.setkey = null_hash_setkey,
	.descsize = 0,
	.digestsize = NULL_DIGEST_SIZE,
	.base = {.blocksize = NULL_BLOCK_SIZE,
		 .priority = 0,
		 .name = "digest_null",
		 .driver_name = "digest_null-generic"},
};

static struct skcipher_alg skcipher_null = {
	.setkey = null_skcipher_setkey,
	.encrypt = null_skcipher_crypt,
	.decrypt = null_skcipher_crypt,
	.min_keysize = NULL_KEY_SIZE,
	.max_keysize = NULL_KEY_SIZE,
	.ivsize = NULL_IV_SIZE,
	.base = {.blocksize = NULL_BLOCK_SIZE,
		 .priority = 100,
		 .name = "ecb(cipher_null)",
		 .driver_name = "ecb-cipher_null"},
};

static struct crypto_alg null_algs[] = {
	{
		.flags = CRYPTO_ALG_TYPE_CIPHER,
		.blocksize = NULL_BLOCK_SIZE,
		.priority = 0,
		.name = "cipher_null",
		.driver_name = "cipher_null-generic",
		.ops = {.cipher = {.min_keysize = NULL_KEY_SIZE,
				   .max_keysize = NULL_KEY_SIZE,
				   .setkey = null_setkey,
				   .encrypt = null_crypt,
				   .decrypt = null_crypt}},
	},
	{
		.flags = CRYPTO_ALG_TYPE_COMPRESS,
		.priority = 0,
		.name = "compress_null",
		.driver_name = "compress_null-generic",
		.ops = {.compress = {.compress = null_compress, .decompress = null_compress}},
	},
};

// Each successful get needs one put. On failure the error pointer comes back with the count
// unchanged, so there is nothing to put.
struct crypto_skcipher *crypto_get_default_null_skcipher(void)
{
	struct crypto_skcipher *ntfm = nullptr;
	struct crypto_skcipher *tfm;

	spin_lock_bh(&crypto_default_null_skcipher_lock);
	tfm = crypto_default_null_skcipher;
	if (!tfm) {
		// Allocating a transform can sleep, which is not allowed under a spin lock.
		spin_unlock_bh(&crypto_default_null_skcipher_lock);
		ntfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
		if (IS_ERR(ntfm))
			return ntfm;
		spin_lock_bh(&crypto_default_null_skcipher_lock);
		// The pointer may have been set while the lock was dropped. If two callers allocate at
		// once, the first installs its transform and makes the count 1; the second adopts that
		// one, makes the count 2 and frees its own.
		tfm = crypto_default_null_skcipher;
		if (!tfm) {
			tfm = ntfm;
			ntfm = nullptr;
			crypto_default_null_skcipher = tfm;
		}
	}
	crypto_default_null_skcipher_refcnt++;
	spin_unlock_bh(&crypto_default_null_skcipher_lock);
	// Another caller installed one meanwhile.
	if (ntfm)
		crypto_free_skcipher(ntfm);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_get_default_null_skcipher);

void crypto_put_default_null_skcipher(void)
{
	struct crypto_skcipher *tfm = nullptr;

	spin_lock_bh(&crypto_default_null_skcipher_lock);
	// The last put clears the pointer under the lock, so a later get allocates afresh instead of
	// finding a transform about to be freed.
	if (!--crypto_default_null_skcipher_refcnt) {
		tfm = crypto_default_null_skcipher;
		crypto_default_null_skcipher = nullptr;
	}
	spin_unlock_bh(&crypto_default_null_skcipher_lock);
	if (tfm)
		crypto_free_skcipher(tfm);
}
EXPORT_SYMBOL_GPL(crypto_put_default_null_skcipher);

int crypto_null_start(void)
{
	int err = crypto_register_algs(null_algs, ARRAY_SIZE(null_algs));
	if (err)
		return err;
	err = crypto_register_shash(&digest_null);
	if (err)
		goto out_unregister_algs;
	err = crypto_register_skcipher(&skcipher_null);
	if (err)
		goto out_unregister_shash;
	return 0;

// The labels fall through, undoing only the registrations that succeeded, newest first.
out_unregister_shash:
	crypto_unregister_shash(&digest_null);
out_unregister_algs:
	crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
	return err;
}
subsys_initcall(crypto_null_start);

void crypto_null_stop(void)
{
	crypto_unregister_skcipher(&skcipher_null);
	crypto_unregister_shash(&digest_null);
	crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
}

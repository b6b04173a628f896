// The legacy single-block cipher: key lengths, keys and blocks at any
// address reaching an algorithm that wants them 4-byte aligned, and clones.
#include "crypto_fixture.h"

#include <crypto/cipher.h>
#include <zelvo/module.h>

namespace {

// What the test cipher saw last.
struct xor_seen {
	// Kept for its address alone: after a setkey from an unaligned buffer it points at a temporary
	// copy that is already freed, so the tests compare it but must not read through it.
	const u8 *key;
	const u8 *dst, *src;
	int setkeys;
};
xor_seen seen;

struct xor_ctx {
	// As large as the longest key add_xor registers, 32 bytes; raising that limit means growing
	// this array too.
	u8 key[32];
	unsigned int keylen;
};

constexpr unsigned int XOR_BS = 16;

int xor_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct xor_ctx *)crypto_tfm_ctx(tfm);
	seen.key = key;
	seen.setkeys++;
	// No length check here: the copy relies on the registered 4 to 32 byte range being enforced
	// before the call.
	memcpy(ctx->key, key, keylen);
	ctx->keylen = keylen;
	return 0;
}

// Not a cipher worth the name, but position-dependent and invertible.
void xor_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	auto *ctx = (struct xor_ctx *)crypto_tfm_ctx(tfm);
	seen.dst = dst;
	seen.src = src;
	// A key must be set first, since a keylen of 0 would make the modulo divide by zero. With the
	// key 1 to 8 and source byte 0x4d at i = 9, the key byte is key[1] = 2 and the result is 0x4d
	// ^ 0x02 ^ 0x09 = 0x46.
	for (unsigned int i = 0; i < XOR_BS; i++)
		dst[i] = src[i] ^ ctx->key[i % ctx->keylen] ^ (u8)i;
}

struct cipher : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		// The record is a global shared by the tests, so each starts from a cleared one.
		seen = {};
	}
	// A cipher wanting 4-byte alignment, keys of 4 to 32 bytes.
	struct crypto_alg *add_xor(const char *driver, struct module *owner = nullptr,
				   int (*init)(struct crypto_tfm *) = nullptr)
	{
		struct crypto_alg *alg = fresh("xor", driver);
		alg->type = nullptr;
		alg->flags = CRYPTO_ALG_TYPE_CIPHER;
		alg->blocksize = XOR_BS;
		alg->align_mask = 3;
		alg->ctx_size = sizeof(struct xor_ctx);
		alg->init = init;
		alg->exit = nullptr;
		// XOR with the same key and position undoes itself, so one function serves as both encrypt
		// and decrypt.
		alg->ops.cipher = {4, 32, xor_setkey, xor_crypt, xor_crypt};
		alg->module = owner;
		EXPECT_EQ(crypto_register_alg(alg), 0);
		return alg;
	}
	static struct crypto_cipher *alloc(const char *name)
	{
		struct crypto_tfm *tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
		EXPECT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
		// The null lets each caller stop at its own ASSERT_NE, as a gtest ASSERT cannot be used in
		// a function that returns a value.
		return IS_ERR(tfm) ? nullptr : __crypto_cipher_cast(tfm);
	}
	static void destroy(struct crypto_cipher *c) { crypto_destroy_tfm(c, crypto_cipher_tfm(c)); }
};

} // namespace

TEST_F(cipher, key_lengths_and_unaligned_keys)
{
	add_xor("xor-generic");
	struct crypto_cipher *c = alloc("xor");
	ASSERT_NE(c, nullptr);
	// The fixed alignment makes keybuf + 1 and keybuf + 3 certain to be misaligned; 40 bytes also
	// cover the refused length of 33.
	alignas(8) u8 keybuf[40];
	for (unsigned int i = 0; i < sizeof(keybuf); i++)
		keybuf[i] = (u8)(0xa0 + i);

	struct {
		unsigned int len;
		// Both edges of the accepted range, and one step outside each.
		int want;
	} lengths[] = {{3, -EINVAL}, {4, 0}, {32, 0}, {33, -EINVAL}};
	for (auto &l : lengths) {
		seen.setkeys = 0;
		EXPECT_EQ(crypto_cipher_setkey(c, keybuf, l.len), l.want) << l.len;
		EXPECT_EQ(seen.setkeys, l.want ? 0 : 1) << "a refused length never reaches the algorithm: " << l.len;
	}
	// Still the pointer from the 32-byte key, because the refused 33 never overwrote it.
	EXPECT_EQ(seen.key, keybuf) << "an aligned key is passed as it is";

	// At an odd address: an aligned copy with the same bytes, freed after.
	size_t objects = ktest_slab_live_objects();
	ASSERT_EQ(crypto_cipher_setkey(c, keybuf + 1, 7), 0);
	EXPECT_EQ((uintptr_t)seen.key % 4, 0u);
	EXPECT_NE(seen.key, keybuf + 1);
	auto *ctx = (struct xor_ctx *)crypto_tfm_ctx(crypto_cipher_tfm(c));
	EXPECT_EQ(ctx->keylen, 7u);
	EXPECT_EQ(memcmp(ctx->key, keybuf + 1, 7), 0);
	EXPECT_EQ(ktest_slab_live_objects(), objects);
	{
		// Length 8 is valid, so the error can only come from failing to allocate the aligned copy.
		// The scope ends the forced failures before the cipher is destroyed.
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		seen.setkeys = 0;
		EXPECT_EQ(crypto_cipher_setkey(c, keybuf + 3, 8), -ENOMEM);
		EXPECT_EQ(seen.setkeys, 0);
	}
	destroy(c);
}

TEST_F(cipher, blocks_at_any_alignment_give_the_aligned_result)
{
	add_xor("xor-generic");
	struct crypto_cipher *c = alloc("xor");
	ASSERT_NE(c, nullptr);
	alignas(8) const u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	ASSERT_EQ(crypto_cipher_setkey(c, key, sizeof(key)), 0);

	alignas(8) u8 plain[XOR_BS + 8], want[XOR_BS];
	for (unsigned int i = 0; i < sizeof(plain); i++)
		plain[i] = (u8)(i * 37);
	// This aligned result is the yardstick for every shifted case below.
	crypto_cipher_encrypt_one(c, want, plain);
	EXPECT_EQ(seen.dst, want) << "aligned buffers go straight to the algorithm";
	EXPECT_EQ(seen.src, plain);

	struct {
		// Source alone misaligned, then destination alone, then both.
		unsigned int src_off, dst_off;
	} offsets[] = {{1, 0}, {0, 2}, {3, 1}};
	for (auto &o : offsets) {
		// Zeroing dst gives the check past the block a known value; the furthest byte it reads is
		// 2 + 16 = 18, inside the 24.
		alignas(8) u8 src[XOR_BS + 8], dst[XOR_BS + 8] = {};
		memcpy(src + o.src_off, plain, XOR_BS);
		crypto_cipher_encrypt_one(c, dst + o.dst_off, src + o.src_off);
		EXPECT_EQ(memcmp(dst + o.dst_off, want, XOR_BS), 0) << o.src_off << "/" << o.dst_off;
		EXPECT_EQ((uintptr_t)seen.dst % 4, 0u);
		EXPECT_EQ((uintptr_t)seen.src % 4, 0u);
		EXPECT_EQ(dst[o.dst_off + XOR_BS], 0) << "nothing past the block";

		u8 back[XOR_BS + 8];
		crypto_cipher_decrypt_one(c, back + 1, dst + o.dst_off);
		EXPECT_EQ(memcmp(back + 1, plain, XOR_BS), 0);
	}
	destroy(c);
}

TEST_F(cipher, clones_share_the_algorithm_but_not_the_key)
{
	struct crypto_alg *alg = add_xor("xor-generic");
	struct crypto_cipher *c = alloc("xor");
	ASSERT_NE(c, nullptr);
	alignas(8) const u8 key[4] = {9, 9, 9, 9};
	ASSERT_EQ(crypto_cipher_setkey(c, key, 4), 0);
	// Set by hand on the keyed source, so there is a flag to look for in the clone.
	crypto_cipher_tfm(c)->flags = CRYPTO_TFM_KEY_MISSING;

	struct crypto_cipher *d = crypto_clone_cipher(c);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(crypto_cipher_tfm(d)->alg, alg);
	EXPECT_EQ(crypto_cipher_tfm(d)->flags, CRYPTO_TFM_KEY_MISSING);
	// The clone needs a setkey of its own before it can process a block.
	EXPECT_EQ(((struct xor_ctx *)crypto_tfm_ctx(crypto_cipher_tfm(d)))->keylen, 0u) << "the key stays behind";
	// One reference for the registration and one for each of the two transforms.
	EXPECT_EQ(refcount_read(&alg->refcnt), 3u);
	destroy(d);
	destroy(c);
	EXPECT_EQ(refcount_read(&alg->refcnt), 1u);

	// An algorithm with an init of its own cannot be cloned.
	add_xor("xor-inited", nullptr, tst_alg_init);
	c = alloc("xor-inited");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(PTR_ERR(crypto_clone_cipher(c)), -ENOSYS);
	destroy(c);

	// Nor one whose module is going away.
	static struct module owner;
	owner.state = MODULE_STATE_LIVE;
	atomic_set(&owner.refcnt, 1);
	struct crypto_alg *owned = add_xor("xor-owned", &owner);
	c = alloc("xor-owned");
	ASSERT_NE(c, nullptr);
	// Changed only after the allocation, which has to succeed while the module is live.
	owner.state = MODULE_STATE_GOING;
	EXPECT_EQ(PTR_ERR(crypto_clone_cipher(c)), -ESTALE);
	// The refused clone keeps no reference: the registration and c account for both.
	EXPECT_EQ(refcount_read(&owned->refcnt), 2u);
	destroy(c);
	// The registered algorithm still points at this module when the test body ends, so its state
	// is put back.
	owner.state = MODULE_STATE_LIVE;
}

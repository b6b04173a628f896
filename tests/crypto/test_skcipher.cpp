// The symmetric ciphers: AES against FIPS-197 and OpenSSL; the skcipher
// type's registration limits, key flag and synchronous allocation; the
// walk's steps (direct, bounce, copy, page mode) on a test cipher that
// records what it is offered; ctr(aes) and rfc3686(ctr(aes)) over random
// scatterlists against OpenSSL's AES-CTR; and the null algorithms.
#include <openssl/evp.h>
#include <random>

#include "crypto_fixture.h"
#include "support/kwarn.h"

#include <crypto/aes_generic.h>
#include <crypto/cipher.h>
#include <crypto/compress.h>
#include <crypto/ctr.h>
#include <crypto/hash.h>
#include <crypto/null.h>
#include <crypto/skcipher.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/preempt.h>
#include <zelvo/module_ref.h>
#include <zelvo/scatterlist.h>

namespace {

using bytes = std::vector<u8>;

// The key length picks the AES variant: 16 and 24 bytes are named, and anything else is taken as
// 256-bit. Without padding the output is as long as the input, so out needs no spare block, and
// decryption does not hold back its last block. No final call is made, so the input must be whole
// 16-byte blocks.
bytes openssl_ecb(const bytes &key, const bytes &in, bool enc)
{
	const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
	bytes out(in.size());
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, enc);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_CipherUpdate(ctx, out.data(), &len, in.data(), (int)in.size());
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

// Counter mode XORs a keystream into the data, so this one encrypt call serves as the reference
// for both directions of the cipher under test.
bytes openssl_ctr(const bytes &key, const bytes &ctr, const bytes &in)
{
	const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
	// The spare byte keeps out.data() pointing at real storage when the input is empty; the resize
	// below drops it again.
	bytes out(in.size() + 1);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), ctr.data());
	EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), (int)in.size());
	EVP_CIPHER_CTX_free(ctx);
	out.resize(in.size());
	return out;
}

// The counter block n blocks on: a 128-bit big-endian addition.
bytes ctr_add(bytes ctr, unsigned int n)
{
	// Adds from the last byte upwards, with n holding what is still to be added, carry included. A
	// block ending in fe ff with n = 2: byte 15 gives 0x101, so it becomes 01 and n becomes 1;
	// byte 14 gives 0xff and n becomes 0, which ends the loop. A carry out of byte 0 is dropped,
	// so all 0xff plus one is zero.
	for (int i = 15; i >= 0 && n; i--) {
		unsigned int v = ctr[i] + (n & 0xff);
		ctr[i] = (u8)v;
		n = (n >> 8) + (v >> 8);
	}
	return ctr;
}

/*
 * The test skcipher "tbc": 16-byte blocks, output = input XOR 0x5a, the
 * IV's first byte counting the blocks done. It records every piece it is
 * offered and may be told to leave bytes of a piece, or to check that the
 * destination is untouched while it works.
 */
struct tbc_piece {
	// The addresses are kept as plain integers: the tests check their low bits for alignment and
	// compare them with expected positions, without reading through them.
	u32 avail;
	u32 flags;
	unsigned long src, dst;
};
// This global is how a test talks to the tbc callbacks, which get no argument of its own. Settings
// must be in place before the call that uses them, and assigning {} both clears the settings and
// forgets the recorded pieces.
struct tbc_obs {
	std::vector<tbc_piece> pieces;
	// Taken off the whole-block part of the piece, so it must not exceed that; a multiple of 16
	// keeps the processed part in whole blocks.
	int leave;            // bytes left of the first piece
	bool page_mode;       // use the asynchronous walk
	u8 *watch;            // a destination byte that must keep watch_value during the walk
	u8 watch_value;
	int watch_changed;
	struct skcipher_walk *walk; // the page-mode walk, completed by the test
	// Kept for comparing the address. An aligned copy may be gone once setkey returns, so it must
	// not be read through later.
	const u8 *key;              // what setkey was given
	unsigned int reqsize;       // set by init
} tbc;

// Serves as both encrypt and decrypt, because XOR with a constant undoes itself. If the walk fails
// to start or has nothing to do, the loop is not entered and the result of the start is returned;
// otherwise the result of the last skcipher_walk_done is.
int tbc_crypt(struct skcipher_request *req)
{
	// In page mode the walk must outlive this call, since the test completes it afterwards, so it
	// belongs to the test. In the other mode a local one is enough.
	struct skcipher_walk *walk = tbc.walk;
	struct skcipher_walk local;
	if (!tbc.page_mode)
		walk = &local;
	int err = tbc.page_mode ? skcipher_walk_async(walk, req) : skcipher_walk_virt(walk, req, false);
	while (walk->avail) {
		tbc.pieces.push_back({walk->avail, walk->flags, (unsigned long)walk->src.virt.addr,
				      (unsigned long)walk->dst.virt.addr});
		u8 *src, *dst;
		if (tbc.page_mode) {
			// Page mode hands out a page and an offset instead of an address, so the address is
			// worked out here before the bytes can be touched.
			src = (u8 *)page_address(walk->src.phys.page) + walk->src.phys.offset;
			dst = (u8 *)page_address(walk->dst.phys.page) + walk->dst.phys.offset;
		} else {
			src = (u8 *)walk->src.virt.addr;
			dst = (u8 *)walk->dst.virt.addr;
		}
		// Whole blocks are processed and the rest is handed back: a piece of 20 bytes gives n = 16
		// and left = 4. With leave = 16, a first piece of 48 bytes gives n = 32 and left = 16.
		unsigned int n = walk->avail & ~15U;
		int left = (int)(walk->avail - n);
		if (tbc.pieces.size() == 1 && tbc.leave) {
			n -= (unsigned int)tbc.leave;
			left += tbc.leave;
		}
		for (unsigned int i = 0; i < n; i++)
			dst[i] = src[i] ^ 0x5a;
		// Must come before skcipher_walk_done, because the walk may be working on an aligned copy
		// of the IV that it copies back when it finishes. Blocks handed back are not counted until
		// they are offered again.
		walk->iv[0] += (u8)(n / 16);
		// Looked at after the piece is processed but before the step is finished: a bounced step
		// must not have reached the destination at this point.
		if (tbc.watch && tbc.pieces.size() == 1 && *tbc.watch != tbc.watch_value)
			tbc.watch_changed++;
		err = skcipher_walk_done(walk, left);
	}
	return err;
}

int tbc_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	tbc.key = key;
	// Length 5 lies within the 0 to 16 limits of the keyed test algorithms, so it gets past the
	// type's own length check and lets a test see what follows when the cipher itself refuses a
	// key.
	return keylen == 5 ? -EINVAL : 0;
}
int tbc_init(struct crypto_skcipher *tfm)
{
	// Runs when a transform is set up, so a test must set tbc.reqsize before it allocates.
	crypto_skcipher_set_reqsize(tfm, tbc.reqsize);
	return 0;
}

// A single-block cipher with 2-byte blocks, which counter mode refuses.
void tb2_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src) { memcpy(dst, src, 2); }
int tb2_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }

// Fixture that starts the AES, counter-mode and null algorithms for a test and owns what the test
// creates: algorithm structures, registrations and pages. Tests build requests through crypt() and
// steer the test cipher through the global tbc.
struct ciphers : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		// The global outlives a test, so settings left by the previous one would otherwise leak
		// into this one.
		tbc = {};
		ASSERT_EQ(crypto_aes_start(), 0);
		ASSERT_EQ(crypto_ctr_start(), 0);
		ASSERT_EQ(crypto_null_start(), 0);
	}
	void TearDown() override
	{
		// Covers what is listed in reg_, so a test that registers an algorithm directly must
		// either add it there or unregister it itself. The structures are still alive here, as sk_
		// is destroyed after TearDown.
		for (auto *r : reg_)
			crypto_unregister_skcipher(r);
		// Stopped in the reverse of the order in which SetUp started them.
		crypto_null_stop();
		crypto_ctr_stop();
		crypto_aes_stop();
		for (auto &[page, order] : pages_)
			__free_pages(page, order);
		ktest_run_tasks();
		crypto_test::TearDown();
	}

	// Builds an algorithm without registering it, so that a test can first change its fields. All
	// share the name "tbc" and differ in driver name, by which a test picks one. chunksize and
	// walksize are left unset for registration to fill in. A max_keysize of 0 makes a cipher that
	// needs no key.
	struct skcipher_alg *tbc_alg(const char *driver, u32 align_mask = 0, u32 max_keysize = 16)
	{
		sk_.push_back(std::make_unique<struct skcipher_alg>());
		struct skcipher_alg *alg = sk_.back().get();
		alg->setkey = tbc_setkey;
		alg->encrypt = alg->decrypt = tbc_crypt;
		alg->init = tbc_init;
		alg->min_keysize = 0;
		alg->max_keysize = max_keysize;
		alg->ivsize = 16;
		alg->base.blocksize = 16;
		alg->base.align_mask = align_mask;
		strscpy(alg->base.name, "tbc", sizeof(alg->base.name));
		strscpy(alg->base.driver_name, driver, sizeof(alg->base.driver_name));
		return alg;
	}
	struct skcipher_alg *tbc_register(const char *driver, u32 align_mask = 0, u32 max_keysize = 16)
	{
		struct skcipher_alg *alg = tbc_alg(driver, align_mask, max_keysize);
		EXPECT_EQ(crypto_register_skcipher(alg), 0);
		// Handing it to reg_ leaves the unregistering to TearDown.
		reg_.push_back(alg);
		return alg;
	}
	// Kernel memory of 2^order pages, filled with a pattern.
	u8 *pages(unsigned int order)
	{
		struct page *page = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(page, nullptr);
		pages_.push_back({page, order});
		u8 *p = (u8 *)page_address(page);
		// As 13 is odd, the pattern 5, 18, 31 and so on runs through all 256 byte values before it
		// repeats, so data taken from a slightly wrong offset does not match.
		for (unsigned long i = 0; i < (PAGE_SIZE << order); i++)
			p[i] = (u8)(i * 13 + 5);
		return p;
	}
	// Runs one request from start to end and returns what the algorithm returned. There is no
	// completion callback. The IV buffer is passed on as it is, so the caller sees the chaining
	// value written back to it.
	static int crypt(struct crypto_skcipher *tfm, struct scatterlist *src, struct scatterlist *dst,
			 unsigned int len, u8 *iv, bool enc = true, u32 flags = CRYPTO_REQ_MAY_SLEEP)
	{
		// The algorithm's request context follows the request in the same allocation, so its size
		// has to be asked of this very transform.
		auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) +
								crypto_skcipher_reqsize(tfm), GFP_KERNEL);
		skcipher_request_set_tfm(req, tfm);
		skcipher_request_set_callback(req, flags, nullptr, nullptr);
		skcipher_request_set_crypt(req, src, dst, len, iv);
		int err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
		kfree(req);
		return err;
	}

	// Holds pointers rather than the structures themselves, so that a registered algorithm keeps
	// its address when the vector grows.
	std::vector<std::unique_ptr<struct skcipher_alg>> sk_;
	std::vector<struct skcipher_alg *> reg_;
	// The order is kept with the page because __free_pages needs the one used for the allocation.
	std::vector<std::pair<struct page *, unsigned int>> pages_;
};

/* AES */

TEST_F(ciphers, aes_tables_follow_the_sboxes)
{
	// The tables hold 32-bit words, so the bytes lie in this sequence on a little-endian machine
	// alone. For S-box value 0x63 they are 2s = c6, s, s and 3s = a5, which is the word
	// 0xa56363c6.
	EXPECT_EQ(memcmp(&crypto_ft_tab[0][0], "\xc6\x63\x63\xa5", 4) == 0, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
	for (int i = 0; i < 256; i++) {
		u32 s = crypto_aes_sbox[i], t = crypto_aes_inv_sbox[i];
		// Doubling in the AES field: shift left, and reduce by 0x11b if the top bit was set. 0x63
		// becomes 0xc6, while 0x80 becomes 0x100 ^ 0x11b = 0x1b.
		u32 s2 = (s << 1) ^ ((s & 0x80) ? 0x11b : 0);
		ASSERT_EQ(crypto_ft_tab[0][i], s2 | s << 8 | s << 16 | (s2 ^ s) << 24) << i;
		// Multiplies t by 14 = 2 + 4 + 8: a is doubled each round and added in for the set bits of
		// 14. For the inverse S-box value 0x52 the multiples are a4, 53 and a6, and their XOR is
		// 0x51.
		u32 t14 = 0, a = t;
		for (int b = 0; b < 8; b++, a = (a << 1) ^ ((a & 0x80) ? 0x11b : 0))
			if (14 & (1 << b))
				t14 ^= a;
		ASSERT_EQ(crypto_it_tab[0][i] & 0xff, t14) << i;
		// The other three tables are the first one rotated left by 8, 16 and 24 bits, so
		// 0xa56363c6 in table 0 is 0x6363c6a5 in table 1.
		for (int k = 1; k < 4; k++) {
			ASSERT_EQ(crypto_ft_tab[k][i], crypto_ft_tab[0][i] << (8 * k) | crypto_ft_tab[0][i] >> (32 - 8 * k));
			ASSERT_EQ(crypto_it_tab[k][i], crypto_it_tab[0][i] << (8 * k) | crypto_it_tab[0][i] >> (32 - 8 * k));
		}
	}
	// The loop checks just the low byte of the first inverse table's words, so one full word is
	// pinned here as well.
	EXPECT_EQ(crypto_it_tab[0][0], 0x50a7f451u);
}

TEST_F(ciphers, aes_fips197_vectors_random_blocks_and_odd_addresses)
{
	struct crypto_tfm *tfm = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(tfm), "aes-generic");
	struct crypto_cipher *aes = __crypto_cipher_cast(tfm);
	const char *keys[] = {"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f1011121314151617",
			      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
	const char *outs[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
			      "8ea2b7ca516745bfeafc49904b496089"};
	bytes plain = hex("00112233445566778899aabbccddeeff");
	alignas(8) u8 buf[40];
	for (int k = 0; k < 3; k++) {
		bytes key = hex(keys[k]), want = hex(outs[k]);
		ASSERT_EQ(crypto_cipher_setkey(aes, key.data(), (unsigned int)key.size()), 0);
		for (int off : {0, 1, 3}) {
			// Input and output share buf without overlapping. The input ends at byte 19 at the
			// latest and the output starts at 20, 23 or 21 for offsets 0, 1 and 3, so it ends at
			// 39 at most. For offsets 1 and 3 both addresses are misaligned.
			u8 *in = buf + off, *out = buf + 20 + (off ? 4 - off : 0);
			memcpy(in, plain.data(), 16);
			crypto_cipher_encrypt_one(aes, out, in);
			EXPECT_EQ(bytes(out, out + 16), want) << key.size() << " at +" << off;
			crypto_cipher_decrypt_one(aes, out, out);
			EXPECT_EQ(bytes(out, out + 16), plain) << key.size() << " at +" << off;
		}
	}

	// The fixed seed gives the same keys and blocks on every run, so a failure can be repeated.
	std::mt19937 rng(299);
	for (int i = 0; i < 60; i++) {
		bytes key(16 + 8 * (i % 3)), block(16);
		for (auto *v : {&key, &block})
			for (auto &c : *v)
				c = (u8)rng();
		ASSERT_EQ(crypto_cipher_setkey(aes, key.data(), (unsigned int)key.size()), 0);
		// Offsets 1 to 7 from an 8-byte aligned buffer, so the block is never aligned to 8 bytes.
		u8 *odd = buf + 1 + (i % 7);
		memcpy(odd, block.data(), 16);
		crypto_cipher_encrypt_one(aes, odd, odd);
		EXPECT_EQ(bytes(odd, odd + 16), openssl_ecb(key, block, true));
		// The random block is put back and decrypted as if it were ciphertext. Checking this
		// against OpenSSL, instead of undoing the encryption, keeps matching errors in the two
		// directions from cancelling out.
		memcpy(odd, block.data(), 16);
		crypto_cipher_decrypt_one(aes, odd, odd);
		EXPECT_EQ(bytes(odd, odd + 16), openssl_ecb(key, block, false));
	}

	// Within the limits of 16 and 32, only three lengths are AES keys.
	bytes key(33, 7);
	for (unsigned int len : {15u, 17u, 20u, 31u, 33u})
		EXPECT_EQ(crypto_cipher_setkey(aes, key.data(), len), -EINVAL) << len;
	crypto_destroy_tfm(tfm, tfm);
}

/* CTR and RFC 3686 */

TEST_F(ciphers, ctr_aes_over_random_lists_equals_openssl)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "ctr(aes-generic)");
	EXPECT_EQ(crypto_skcipher_blocksize(tfm), 1u);
	EXPECT_EQ(crypto_skcipher_chunksize(tfm), 16u);
	EXPECT_EQ(crypto_skcipher_ivsize(tfm), 16u);
	// The lists and the IV are null and the length is zero, yet the missing key is what gets
	// reported.
	EXPECT_EQ(crypt(tfm, nullptr, nullptr, 0, nullptr), -ENOKEY);

	// Buffers that start near a page end, so entries cross pages.
	u8 *src_pages = pages(1), *dst_pages = pages(1);
	std::mt19937 rng(3686);
	for (int round = 0; round < 120; round++) {
		bytes key(16 + 8 * (round % 3)), ctr(16);
		for (auto *v : {&key, &ctr})
			for (auto &c : *v)
				c = (u8)rng();
		if (round % 10 == 9)
			memset(ctr.data() + 8, 0xff, 8); // the carry runs into the upper half
		// Lengths run from 0 to 300, which brings in empty requests and partial last blocks.
		unsigned int len = rng() % 301;
		bytes plain(len);
		for (auto &c : plain)
			c = (u8)rng();
		bool in_place = round % 2;
		// The source starts 1 to 200 bytes before the end of the first page and a separate
		// destination 0 to 199 bytes before it. With at most 300 bytes, both stay within their two
		// pages.
		u8 *src = src_pages + PAGE_SIZE - 1 - rng() % 200, *dst = in_place ? src : dst_pages + PAGE_SIZE - rng() % 200;
		memcpy(src, plain.data(), len);
		// Cuts a length into random entries of 1 to 40 bytes, the last one trimmed to fit. A total
		// of 0 gives one empty entry, so that there is still a list to pass.
		auto cut = [&](unsigned int total) {
			std::vector<unsigned int> lens;
			for (unsigned int done = 0; done < total;) {
				unsigned int l = std::min(total - done, 1 + (unsigned int)rng() % 40);
				lens.push_back(l);
				done += l;
			}
			if (lens.empty())
				lens.push_back(0);
			return lens;
		};
		auto ssg = sg_list(src, cut(len));
		// Separate buffers are cut independently, so a block may be split in the source and whole
		// in the destination, or the reverse. In place, both sides must describe the same entries.
		auto dsg = in_place ? ssg : sg_list(dst, cut(len));
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), (unsigned int)key.size()), 0);
		// The request overwrites its IV with the next counter, so it gets a copy and ctr stays as
		// the reference.
		bytes iv = ctr;
		// Both directions must give the same bytes in counter mode. As round % 3 also picks the
		// key length, the encrypt calls use 16-byte keys and the decrypt calls 24- and 32-byte
		// ones.
		ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), len, iv.data(), round % 3 == 0), 0);
		EXPECT_EQ(bytes(dst, dst + len), openssl_ctr(key, ctr, plain))
			<< len << " bytes, " << ssg.size() << "/" << dsg.size() << " entries, in place " << in_place;
		// A partial last block uses up a whole counter value: 17 bytes advance it by 32 / 16 = 2,
		// and 0 bytes leave it alone.
		EXPECT_EQ(iv, ctr_add(ctr, (len + 15) / 16)) << "the next counter after " << len << " bytes";
	}
	crypto_free_skcipher(tfm);
}

TEST_F(ciphers, ctr_partial_block_counter_wrap_and_refused_ciphers)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
	u8 *buf = pages(0);

	// 17 bytes: two counter blocks used, the 17th byte from the second.
	bytes ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), plain(buf, buf + 17);
	bytes iv = ctr;
	auto sg = sg_list(buf, {17});
	ASSERT_EQ(crypt(tfm, sg.data(), sg.data(), 17, iv.data()), 0);
	EXPECT_EQ(bytes(buf, buf + 17), openssl_ctr(key, ctr, plain));
	EXPECT_EQ(iv, hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff01"));

	// The increment carries across all 16 bytes.
	iv = bytes(16, 0xff);
	// The list still describes 17 bytes; the request length limits the work to one block, so the
	// counter steps exactly once.
	ASSERT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv.data()), 0);
	EXPECT_EQ(iv, bytes(16, 0));
	crypto_free_skcipher(tfm);

	// Counter mode takes only ciphers with blocks of a multiple of 4 bytes.
	struct crypto_alg *tb2 = fresh("tb2", "tb2-generic");
	tb2->flags = CRYPTO_ALG_TYPE_CIPHER;
	tb2->type = nullptr;
	tb2->init = nullptr;
	tb2->exit = nullptr;
	tb2->blocksize = 2;
	tb2->ops.cipher = {0, 8, tb2_setkey, tb2_crypt, tb2_crypt};
	ASSERT_EQ(crypto_register_alg(tb2), 0);
	// The lookup takes a reference on the template's module, which is given back with module_put
	// at the end of the test.
	struct crypto_template *ctr_tmpl = crypto_lookup_template("ctr");
	ASSERT_NE(ctr_tmpl, nullptr);
	// The attributes are built by hand so that create can be called directly and its exact error
	// seen. The first gives the wanted type and mask, the second the inner algorithm's name, and a
	// null pointer ends the array. Since tb points at na, writing another name into na is enough
	// for the next call.
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute na = {{sizeof(na), CRYPTO_ATTR_ALG}, {}};
	strscpy(na.data.name, "tb2", sizeof(na.data.name));
	struct crypto_attr *tb[] = {&ta.attr, &na.attr, nullptr};
	EXPECT_EQ(ctr_tmpl->create(ctr_tmpl, tb), -EINVAL);
	// Six bytes: at least 4, but not whole words.
	struct crypto_alg *tb6 = fresh("tb6", "tb6-generic");
	tb6->flags = CRYPTO_ALG_TYPE_CIPHER;
	tb6->type = nullptr;
	tb6->init = nullptr;
	tb6->exit = nullptr;
	tb6->blocksize = 6;
	tb6->ops.cipher = {0, 8, tb2_setkey, tb2_crypt, tb2_crypt};
	ASSERT_EQ(crypto_register_alg(tb6), 0);
	strscpy(na.data.name, "tb6", sizeof(na.data.name));
	EXPECT_EQ(ctr_tmpl->create(ctr_tmpl, tb), -EINVAL);
	// rfc3686 wants a counter-mode stream cipher: an AES block cipher is not one.
	struct crypto_template *rfc = crypto_lookup_template("rfc3686");
	ASSERT_NE(rfc, nullptr);
	strscpy(na.data.name, "ecb(cipher_null)", sizeof(na.data.name));
	EXPECT_EQ(rfc->create(rfc, tb), -EINVAL) << "IV size 0";
	// The same refusal by way of the allocator, where it is enough that some error comes back.
	EXPECT_TRUE(IS_ERR(crypto_alloc_skcipher("ctr(tb2)", 0, 0)));
	module_put(ctr_tmpl->module);
	module_put(rfc->module);
}

TEST_F(ciphers, rfc3686_builds_nonce_iv_and_counter_one)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "rfc3686(ctr(aes-generic))");
	EXPECT_EQ(crypto_skcipher_ivsize(tfm), 8u);
	// An AES key of 16 to 32 bytes plus the 4-byte nonce that follows it. The 3-byte key below is
	// shorter than the nonce alone.
	EXPECT_EQ(crypto_skcipher_min_keysize(tfm), 20u);
	EXPECT_EQ(crypto_skcipher_max_keysize(tfm), 36u);
	bytes key3(3, 1);
	EXPECT_EQ(crypto_skcipher_setkey(tfm, key3.data(), 3), -EINVAL);

	u8 *buf = pages(1);
	std::mt19937 rng(4309);
	for (unsigned int keylen : {20u, 36u}) {
		for (int round = 0; round < 20; round++) {
			bytes key(keylen), iv(8);
			for (auto *v : {&key, &iv})
				for (auto &c : *v)
					c = (u8)rng();
			ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), keylen), 0);
			// Takes the key apart as the cipher should: the last 4 bytes are the nonce and the
			// rest is the AES key. Nonce, 8-byte IV and a big-endian 32-bit counter of 1 then make
			// up the 16-byte block.
			bytes aes_key(key.begin(), key.end() - 4), block(key.end() - 4, key.end());
			block.insert(block.end(), iv.begin(), iv.end());
			block.insert(block.end(), {0, 0, 0, 1});
			// The first round encrypts 16 zero bytes, so the output is the bare keystream block
			// and can be compared with a single ECB encryption.
			unsigned int len = round ? 1 + rng() % 200 : 16;
			bytes plain(len, 0);
			if (round)
				for (auto &c : plain)
					c = (u8)rng();
			u8 *p = buf + PAGE_SIZE - 1 - rng() % 100;
			memcpy(p, plain.data(), len);
			// Cuts at a third of the length: 16 bytes give entries of 5 and 11, while 1 or 2 bytes
			// give an empty first entry, which the walk has to step over.
			auto sg = sg_list(p, {len / 3, len - len / 3});
			bytes req_iv = iv;
			ASSERT_EQ(crypt(tfm, sg.data(), sg.data(), len, req_iv.data()), 0);
			if (!round)
				EXPECT_EQ(bytes(p, p + 16), openssl_ecb(aes_key, block, true))
					<< "the first keystream block is E(nonce || IV || 1)";
			EXPECT_EQ(bytes(p, p + len), openssl_ctr(aes_key, block, plain)) << keylen << "-byte key, " << len;
			EXPECT_EQ(req_iv, iv) << "the request's IV is not the counter";
		}
	}
	crypto_free_skcipher(tfm);
}

/* The walk, on the test cipher */

TEST_F(ciphers, walk_bounces_a_piece_cut_by_an_entry_end_and_writes_it_when_finished)
{
	ktest_expect_warning("crypto/skcipher.cpp:");
	tbc_register("tbc-generic", 0, 0);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("tbc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 *src = pages(0), *dst = src + 1024;
	bytes plain(src, src + 64);
	// The first entry ends 10 bytes into a block, so block one needs 6 bytes from the next entry
	// and cannot be worked on in place. From byte 16 on the source is in one stretch again.
	auto ssg = sg_list(src, {10, 54}), dsg = sg_list(dst, {64});
	// The watched byte holds 0x05 and its output would be 0x05 ^ 0x5a = 0x5f, so an early write
	// cannot go unnoticed.
	tbc.watch = dst;
	tbc.watch_value = dst[0];
	u8 iv[16] = {};
	ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), 32, iv), 0);
	ASSERT_EQ(tbc.pieces.size(), 2u);
	EXPECT_EQ(tbc.pieces[0].avail, 16u);
	EXPECT_EQ(tbc.pieces[0].flags & (SKCIPHER_WALK_BOUNCE | SKCIPHER_WALK_COPY), SKCIPHER_WALK_BOUNCE);
	EXPECT_EQ(tbc.pieces[0].src, tbc.pieces[0].dst);
	EXPECT_EQ(tbc.watch_changed, 0) << "the destination is written when the step finishes";
	EXPECT_EQ(tbc.pieces[1].avail, 16u);
	// The sleep flag does not tell what kind of step this is, so it is masked out.
	EXPECT_EQ(tbc.pieces[1].flags & ~SKCIPHER_WALK_SLEEP, SKCIPHER_WALK_DIFF) << "a direct step";
	EXPECT_EQ(tbc.pieces[1].src, (unsigned long)src + 16);
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(dst[i], plain[i] ^ 0x5a) << i;
	EXPECT_EQ(iv[0], 2);

	// A bounce step must be processed whole; a direct one may leave bytes,
	// which come again in the next piece.
	tbc = {};
	// The bounced piece has 16 bytes, so leaving 16 means that nothing of it is processed, and the
	// walk ends with an error after this one piece.
	tbc.leave = 16;
	EXPECT_EQ(crypt(tfm, ssg.data(), dsg.data(), 32, iv), -EINVAL);
	EXPECT_EQ(tbc.pieces.size(), 1u);
	tbc = {};
	tbc.leave = 16;
	memcpy(src, plain.data(), 64);
	auto whole = sg_list(src, {64});
	ASSERT_EQ(crypt(tfm, whole.data(), dsg.data(), 48, iv), 0);
	ASSERT_EQ(tbc.pieces.size(), 2u);
	EXPECT_EQ(tbc.pieces[0].avail, 48u);
	// 48 bytes were offered and 32 processed, so the remaining 16 come back starting at byte 32.
	EXPECT_EQ(tbc.pieces[1].avail, 16u);
	EXPECT_EQ(tbc.pieces[1].src, (unsigned long)src + 32);
	for (int i = 0; i < 48; i++)
		ASSERT_EQ(dst[i], plain[i] ^ 0x5a) << i;

	// Nothing to do, and too little to do.
	tbc = {};
	// An empty request succeeds without offering a piece; 10 bytes, less than one block, fail
	// before one is offered.
	EXPECT_EQ(crypt(tfm, whole.data(), dsg.data(), 0, iv), 0);
	EXPECT_EQ(crypt(tfm, whole.data(), dsg.data(), 10, iv), -EINVAL);
	EXPECT_TRUE(tbc.pieces.empty());

	// No walk in hard-interrupt context.
	auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request), GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	skcipher_request_set_tfm(req, tfm);
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	skcipher_request_set_crypt(req, whole.data(), dsg.data(), 32, iv);
	// Makes the code believe it runs in a hard interrupt. The count is restored right after the
	// call, before anything else runs.
	preempt_count_add(HARDIRQ_OFFSET);
	int err = crypto_skcipher_encrypt(req);
	preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_EQ(err, -EDEADLK);
	EXPECT_TRUE(tbc.pieces.empty());
	kfree(req);
	crypto_free_skcipher(tfm);
}

TEST_F(ciphers, walk_copies_misaligned_pieces_and_the_iv_through_aligned_memory)
{
	tbc_register("tbc-a3", 3, 0);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("tbc-a3", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 *buf = pages(0);
	// The mask of 3 asks for multiples of 4. Source and destination are 1 and 2 bytes past one, so
	// neither can be used directly.
	u8 *src = buf + 1, *dst = buf + 2050;
	bytes plain(src, src + 64);
	auto ssg = sg_list(src, {64}), dsg = sg_list(dst, {64});
	alignas(4) u8 ivbuf[20] = {};
	u8 *iv = ivbuf + 1;
	iv[0] = 7;
	ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), 64, iv), 0);
	ASSERT_EQ(tbc.pieces.size(), 1u);
	EXPECT_EQ(tbc.pieces[0].flags & (SKCIPHER_WALK_BOUNCE | SKCIPHER_WALK_COPY), SKCIPHER_WALK_COPY);
	EXPECT_EQ(tbc.pieces[0].avail, 64u);
	EXPECT_EQ(tbc.pieces[0].src & 3, 0u);
	// Input and output of a copy step share one aligned buffer.
	EXPECT_EQ(tbc.pieces[0].src, tbc.pieces[0].dst);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(dst[i], plain[i] ^ 0x5a) << i;
	EXPECT_EQ(iv[0], 7 + 4) << "the chaining value reaches the caller's misaligned IV";

	// In place and misaligned, across an entry split that cuts a block.
	tbc = {};
	memcpy(src, plain.data(), 64);
	// 20 = 16 + 4, so the second block takes 4 bytes from the first entry and 12 from the second.
	// The IV is not reset, so its count goes on from 11 to 15.
	auto split = sg_list(src, {20, 44});
	ASSERT_EQ(crypt(tfm, split.data(), split.data(), 64, iv), 0);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(src[i], plain[i] ^ 0x5a) << i;
	for (auto &p : tbc.pieces)
		EXPECT_EQ(p.src & 3, 0u);
	EXPECT_EQ(iv[0], 7 + 8);
	crypto_free_skcipher(tfm);
}

TEST_F(ciphers, walk_in_page_mode_writes_bounced_output_at_completion)
{
	tbc_register("tbc-generic", 0, 0);
	tbc_register("tbc-a3", 3, 0);
	// A bounce step (the first entry ends within a block), and a copy step
	// (one misaligned entry).
	const std::pair<const char *, std::vector<unsigned int>> cases[] = {
		{"tbc-generic", {10, 54}}, {"tbc-a3", {10, 54}}, {"tbc-a3", {64}}};
	for (auto &[driver, lens] : cases) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(driver, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// The odd start matters to tbc-a3, for which source and destination are both misaligned;
		// tbc-generic has no alignment to keep.
		u8 *src = pages(0) + 1, *dst = src + 2048;
		bytes plain(src, src + 64), before(dst, dst + 64);
		auto ssg = sg_list(src, lens), dsg = sg_list(dst, {64});
		struct skcipher_walk walk;
		tbc = {};
		tbc.page_mode = true;
		tbc.walk = &walk;
		alignas(4) u8 ivbuf[20] = {};
		u8 *iv = ivbuf + 1;
		// The request covers 48 of the 64 bytes, so byte 48 of the destination can show a write
		// past the end.
		ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), 48, iv), 0) << driver;
		ASSERT_FALSE(tbc.pieces.empty());
		// Two entries mean a cut first block, which is bounced even where misalignment alone would
		// call for a copy.
		EXPECT_EQ(tbc.pieces[0].flags & (SKCIPHER_WALK_BOUNCE | SKCIPHER_WALK_COPY),
			  lens.size() == 2 ? SKCIPHER_WALK_BOUNCE : SKCIPHER_WALK_COPY)
			<< driver;
		// The comparison stops after the first block because tbc-generic may process the later
		// ones directly, in which case they are already in the destination.
		EXPECT_EQ(bytes(dst, dst + 16), bytes(before.begin(), before.begin() + 16))
			<< driver << ": nothing bounced is written before completion";
		skcipher_walk_complete(&walk, 0);
		for (int i = 0; i < 48; i++)
			ASSERT_EQ(dst[i], plain[i] ^ 0x5a) << driver << " " << i;
		EXPECT_EQ(dst[48], before[48]);
		EXPECT_EQ(iv[0], 3) << driver;

		// With an error the queued output is dropped, and so is the memory.
		tbc.pieces.clear();
		// Puts the old destination back, so that output written in spite of the error would show.
		memcpy(dst, before.data(), 64);
		ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), 48, iv), 0);
		skcipher_walk_complete(&walk, -EIO);
		EXPECT_EQ(bytes(dst, dst + 16), bytes(before.begin(), before.begin() + 16)) << driver;
		// Checked for this driver alone, because its alignment mask is what makes the walk use a
		// copy of the misaligned IV.
		if (!strcmp(driver, "tbc-a3"))
			EXPECT_EQ(iv[0], 3) << "the aligned copy of the IV is not copied back after an error";
		crypto_free_skcipher(tfm);
	}

	// Output that ends with its page clears that page's clean mark at completion, not the next one's.
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("tbc-a3", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The source is misaligned, which forces a copy step. The destination ends exactly at the page
	// end, so the address just past the output already belongs to the next page.
	u8 *buf = pages(1), *src = buf + 1, *dst = buf + PAGE_SIZE - 48;
	struct page *first = virt_to_page(buf);
	auto ssg = sg_list(src, {48}), dsg = sg_list(dst, {48});
	struct skcipher_walk walk;
	tbc = {};
	tbc.page_mode = true;
	tbc.walk = &walk;
	alignas(4) u8 ivbuf[20] = {};
	ASSERT_EQ(crypt(tfm, ssg.data(), dsg.data(), 48, ivbuf + 1), 0);
	ASSERT_FALSE(tbc.pieces.empty());
	EXPECT_EQ(tbc.pieces[0].flags & SKCIPHER_WALK_COPY, SKCIPHER_WALK_COPY);
	// Set after the request has run, so that what the test sees below is the work of the
	// completion alone.
	page_flag_set(first, PG_arch_1);
	page_flag_set(first + 1, PG_arch_1);
	skcipher_walk_complete(&walk, 0);
	EXPECT_FALSE(page_flag_test(first, PG_arch_1));
	EXPECT_TRUE(page_flag_test(first + 1, PG_arch_1));
	crypto_free_skcipher(tfm);
}

/* The type */

TEST_F(ciphers, registration_limits_key_flag_and_synchronous_allocation)
{
	ktest_expect_warning("crypto/skcipher.cpp:");
	struct skcipher_alg *alg = tbc_alg("tbc-limits");
	// A wrong type on purpose: registration has to replace it, as checked below.
	alg->base.flags = CRYPTO_ALG_TYPE_CIPHER;
	// One field at a time goes over the limit and is then restored, so each refusal can be put
	// down to that field.
	for (u32 *field : {&alg->ivsize, &alg->chunksize, &alg->walksize}) {
		u32 keep = *field;
		*field = 513;
		EXPECT_EQ(crypto_register_skcipher(alg), -EINVAL);
		*field = keep;
	}
	// 512 itself is allowed, for the IV as for the walk.
	u32 ivsize = alg->ivsize;
	alg->ivsize = 512, alg->walksize = 512;
	ASSERT_EQ(crypto_register_skcipher(alg), 0);
	alg->ivsize = ivsize;
	reg_.push_back(alg);
	EXPECT_EQ(alg->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_SKCIPHER);
	EXPECT_EQ(alg->chunksize, 16u) << "the block size";
	// With both sizes unset, the walk size falls back to the chunk size, which itself fell back to
	// the block size of 16.
	struct skcipher_alg *plain = tbc_register("tbc-defaults");
	EXPECT_EQ(plain->walksize, 16u) << "the chunk size";

	// The key flag: set while the cipher has none, and again after a failed setkey.
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("tbc-defaults", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_NE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	u8 *buf = pages(0);
	auto sg = sg_list(buf, {16});
	u8 iv[16] = {};
	EXPECT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv), -ENOKEY);
	EXPECT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv, false), -ENOKEY);
	alignas(4) u8 key[20] = {};
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key, 4), 0);
	EXPECT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv), 0);
	// Refused on its length against the limits, so the key set before stays in use. Length 5
	// further down is within the limits and is refused by tbc_setkey, after which the transform
	// counts as having no key.
	EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 17), -EINVAL) << "above max_keysize";
	EXPECT_EQ(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u) << "a refused length changes nothing";
	EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 5), -EINVAL) << "refused by the cipher";
	EXPECT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv), -ENOKEY);
	crypto_free_skcipher(tfm);

	// Without a key size no key is needed; a misaligned key is given aligned.
	tbc_register("tbc-keyless-a3", 3, 0);
	tfm = crypto_alloc_skcipher("tbc-keyless-a3", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	EXPECT_EQ(crypt(tfm, sg.data(), sg.data(), 16, iv), 0);
	crypto_free_skcipher(tfm);
	tbc_register("tbc-a3-keyed", 3, 16);
	tfm = crypto_alloc_skcipher("tbc-a3-keyed", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key + 1, 8), 0);
	// tbc.key is the address that setkey saw. It must be an aligned copy, not the caller's odd
	// one.
	EXPECT_NE(tbc.key, key + 1);
	EXPECT_EQ((unsigned long)tbc.key & 3, 0u);
	crypto_free_skcipher(tfm);

	// Synchronous transforms: request contexts up to 384 bytes, no asynchronous algorithm.
	tbc.reqsize = 384;
	tfm = crypto_alloc_sync_skcipher("tbc-defaults", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	crypto_free_skcipher(tfm);
	tbc.reqsize = 385;
	// Read just before the call, so the difference is the number of warnings this one refusal
	// raised.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(PTR_ERR(crypto_alloc_sync_skcipher("tbc-defaults", 0, 0)), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	tbc.reqsize = 0;
	struct skcipher_alg *async = tbc_alg("tbc-async");
	async->base.flags = CRYPTO_ALG_ASYNC;
	ASSERT_EQ(crypto_register_skcipher(async), 0);
	reg_.push_back(async);
	EXPECT_TRUE(IS_ERR(crypto_alloc_sync_skcipher("tbc-async", 0, 0)));
	tfm = crypto_alloc_skcipher("tbc-async", 0, 0);
	EXPECT_FALSE(IS_ERR(tfm));
	crypto_free_skcipher(tfm);
	EXPECT_EQ(crypto_has_skcipher("tbc-async", 0, 0), 1);
	EXPECT_EQ(crypto_has_skcipher("aes", 0, 0), 0) << "a single-block cipher is not an skcipher";

	// An instance without its free is refused with a warning.
	auto *inst = (struct skcipher_instance *)kzalloc(sizeof(struct skcipher_instance), GFP_KERNEL);
	ASSERT_NE(inst, nullptr);
	warnings = ktest_warning_count();
	EXPECT_EQ(skcipher_register_instance(&tst_template, inst), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	kfree(inst);
}

/* The null algorithms */

TEST_F(ciphers, null_algorithms)
{
	struct crypto_tfm *comp = crypto_alloc_base("compress_null", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(comp));
	u8 out[8] = {};
	// Goes in as the room in out and comes back as the bytes written. Too little room is an error
	// and leaves it unchanged.
	unsigned int dlen = 4;
	EXPECT_EQ(crypto_comp_compress(__crypto_comp_cast(comp), (const u8 *)"abcde", 5, out, &dlen), -EINVAL);
	EXPECT_EQ(dlen, 4u);
	dlen = 5;
	EXPECT_EQ(crypto_comp_decompress(__crypto_comp_cast(comp), (const u8 *)"abcde", 5, out, &dlen), 0);
	EXPECT_EQ(dlen, 5u);
	EXPECT_EQ(memcmp(out, "abcde", 5), 0);
	crypto_destroy_tfm(comp, comp);

	struct crypto_tfm *cipher = crypto_alloc_base("cipher_null", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(cipher));
	EXPECT_EQ(crypto_cipher_setkey(__crypto_cipher_cast(cipher), nullptr, 0), 0);
	crypto_cipher_encrypt_one(__crypto_cipher_cast(cipher), out, (const u8 *)"z");
	EXPECT_EQ(out[0], 'z');
	crypto_destroy_tfm(cipher, cipher);

	// digest_null is a keyed hash: any key, even an empty one, but one.
	struct crypto_shash *hash = crypto_alloc_shash("digest_null", 0, 0);
	ASSERT_FALSE(IS_ERR(hash));
	EXPECT_EQ(crypto_shash_tfm_digest(hash, out, 3, out), -ENOKEY);
	EXPECT_EQ(crypto_shash_setkey(hash, nullptr, 0), 0);
	EXPECT_EQ(crypto_shash_tfm_digest(hash, out, 3, out), 0);
	crypto_free_shash(hash);

	// The shared skcipher: one transform while anyone holds it.
	struct crypto_skcipher *a = crypto_get_default_null_skcipher();
	ASSERT_FALSE(IS_ERR(a));
	// Kept separately because the last put frees the transform, while the registered algorithm
	// stays and its reference count can still be read.
	struct crypto_alg *alg = crypto_skcipher_tfm(a)->alg;
	EXPECT_STREQ(alg->driver_name, "ecb-cipher_null");
	// Includes the reference of the one shared transform, so a second get must not raise it and
	// the last put must lower it by one.
	unsigned int held = refcount_read(&alg->refcnt);
	EXPECT_EQ(crypto_get_default_null_skcipher(), a);
	EXPECT_EQ(refcount_read(&alg->refcnt), held) << "no second transform";
	u8 *buf = pages(0);
	bytes before(buf, buf + 100);
	auto sg = sg_list(buf, {30, 70});
	auto dsg = sg_list(buf + 200, {100});
	EXPECT_EQ(crypt(a, sg.data(), sg.data(), 100, nullptr), 0);
	EXPECT_EQ(bytes(buf, buf + 100), before);
	EXPECT_EQ(crypt(a, sg.data(), dsg.data(), 100, nullptr), 0);
	EXPECT_EQ(bytes(buf + 200, buf + 300), before);
	crypto_put_default_null_skcipher();
	EXPECT_EQ(refcount_read(&alg->refcnt), held);
	crypto_put_default_null_skcipher();
	EXPECT_EQ(refcount_read(&alg->refcnt), held - 1) << "the last put frees it";
	struct crypto_skcipher *b = crypto_get_default_null_skcipher();
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(refcount_read(&alg->refcnt), held) << "allocated anew";
	crypto_put_default_null_skcipher();

	// A failed registration takes the earlier ones off again.
	crypto_null_stop();
	struct skcipher_alg *taken = tbc_alg("ecb-cipher_null");
	ASSERT_EQ(crypto_register_skcipher(taken), 0);
	EXPECT_NE(crypto_null_start(), 0);
	EXPECT_EQ(lookup("cipher_null"), std::to_string(-ENOENT));
	EXPECT_EQ(lookup("compress_null"), std::to_string(-ENOENT));
	EXPECT_EQ(lookup("digest_null"), std::to_string(-ENOENT));
	// Unregistered here and not left to TearDown, because the name must be free before the null
	// algorithms are started again, and TearDown expects them to be running when it stops them.
	crypto_unregister_skcipher(taken);
	ASSERT_EQ(crypto_null_start(), 0);
}

} // namespace

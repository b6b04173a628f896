// The hash types and GHASH: GHASH against published GCM values and
// OpenSSL's GCM tags; shash registration limits, default export, the
// unaligned paths, the key flag and cloning; ahash over shash, the result
// bounce, the hash walk's pieces, and the two-stage default finup of an
// asynchronous algorithm.
#include <openssl/evp.h>
#include <random>

#include "crypto_fixture.h"
#include "support/kwarn.h"

#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <zelvo/gfp.h>
#include <zelvo/scatterlist.h>

namespace {

using bytes = std::vector<u8>;

/*
 * The test shash: an order-sensitive running pair over the bytes, started
 * from the key (or 7 without one), 8-byte digest. It counts what it sees
 * and whether any pointer it got was misaligned for its mask.
 */
struct tsh_state {
	// After each byte a becomes a * 31 + byte and b adds up the new values of a. With key 0 and
	// the bytes "ab", a goes 97, then 97 * 31 + 98 = 3105, and b ends at 97 + 3105 = 3202. Both
	// wrap modulo 2^32.
	u32 a, b;
};
struct tsh_ctx {
	u32 key;
};
// Kept in a global because the algorithm callbacks get no pointer to the fixture. SetUp clears it,
// so the counts start from zero in each test.
struct tsh_obs {
	int misaligned;
	int updates;
	int fail_update; // returned by update when set
	int init_tfms, exit_tfms;
} tsh;

bool tsh_misaligned(struct shash_desc *desc, const void *p)
{
	// The return type turns the masked low bits into one flag, so an address ending in 3 under
	// mask 3 counts once in tsh.misaligned, not three times.
	return (unsigned long)p & crypto_shash_alignmask(desc->tfm);
}
int tsh_init(struct shash_desc *desc)
{
	auto *s = (struct tsh_state *)shash_desc_ctx(desc);
	// The start value is read from the transform on every init, so a key set between two
	// computations applies from the next init on. Without a setkey or an init_tfm the context
	// stays zero and the pair starts from 0.
	s->a = ((struct tsh_ctx *)crypto_shash_ctx(desc->tfm))->key;
	s->b = 0;
	return 0;
}
int tsh_update(struct shash_desc *desc, const u8 *p, unsigned int len)
{
	auto *s = (struct tsh_state *)shash_desc_ctx(desc);
	// An empty update reads nothing, so its pointer may have any alignment and is left out of the
	// count.
	tsh.misaligned += len && tsh_misaligned(desc, p);
	tsh.updates++;
	// Checked before the loop, so a failing update leaves the running pair as it was.
	if (tsh.fail_update)
		return tsh.fail_update;
	for (unsigned int i = 0; i < len; i++) {
		s->a = s->a * 31 + p[i];
		s->b += s->a;
	}
	return 0;
}
int tsh_final(struct shash_desc *desc, u8 *out)
{
	auto *s = (struct tsh_state *)shash_desc_ctx(desc);
	tsh.misaligned += tsh_misaligned(desc, out);
	// The digest is the two words as they lie in memory, in host byte order. tsh_ref copies its
	// pair the same way, which keeps the two comparable on any machine.
	memcpy(out, s, 8);
	return 0;
}
int tsh_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	// The context holds the key as one u32, so any other length is refused. The tests use a 3-byte
	// key to provoke a setkey failure.
	if (keylen != 4)
		return -EINVAL;
	memcpy(&((struct tsh_ctx *)crypto_shash_ctx(tfm))->key, key, 4);
	return 0;
}
// An init_tfm that plants 7 instead of leaving the zeroed context at 0, so a digest that matches
// tsh_ref(7, ...) also shows that the init_tfm ran.
int tsh_init_keyless(struct crypto_shash *tfm)
{
	tsh.init_tfms++;
	((struct tsh_ctx *)crypto_shash_ctx(tfm))->key = 7;
	return 0;
}
void tsh_exit(struct crypto_shash *tfm) { tsh.exit_tfms++; }
// These two exist to be non-null in a registration record. The cases that set one of them expect
// the registration to be refused, so they do no copying.
int tsh_export(struct shash_desc *desc, void *out) { return 0; }
int tsh_import(struct shash_desc *desc, const void *in) { return 0; }

// The same pair computed plainly, for the expected digests.
bytes tsh_ref(u32 key, const bytes &data)
{
	// Must follow tsh_update step for step: a is advanced before it is added to b.
	struct tsh_state s = {key, 0};
	for (u8 c : data) {
		s.a = s.a * 31 + c;
		s.b += s.a;
	}
	bytes out(8);
	memcpy(out.data(), &s, 8);
	return out;
}

/*
 * The test ahash: a native algorithm that sums the bytes, walking its
 * request and recording the pieces; in asynchronous mode each update and
 * final stops with -EINPROGRESS and is completed by the test.
 */
struct tah_state {
	// count is both the weight of the next byte and the total walked, which the walk test compares
	// with the request's length.
	u32 sum, count;
};
// The link between the callbacks and the tests: async selects how update and final end, pieces
// collects the lengths the walk handed out, and pending is the request that last stopped and waits
// for the test to call its completion.
struct tah_obs {
	bool async;
	std::vector<unsigned int> pieces;
	struct ahash_request *pending;
	u32 final_flags;
} tah;

// Finishes at once even while tah.async is set; only update and final stop. A test can therefore
// start a computation with a plain init in either mode.
int tah_init(struct ahash_request *req)
{
	*(struct tah_state *)ahash_request_ctx(req) = {};
	return 0;
}
int tah_update(struct ahash_request *req)
{
	auto *s = (struct tah_state *)ahash_request_ctx(req);
	struct crypto_hash_walk walk;
	// Each crypto_hash_walk_done call releases the current piece and returns the length of the
	// next, with 0 at the end of the data. A byte is weighted by its position counted from 1, so
	// the bytes 5, 18 give 5 * 1 + 18 * 2 = 41 and swapped pieces change the sum.
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
		tah.pieces.push_back((unsigned int)n);
		for (int i = 0; i < n; i++)
			s->sum += walk.data[i] * (s->count++ + 1);
	}
	if (!tah.async)
		return 0;
	// The data has already been summed here; only the report is held back. The test therefore has
	// nothing to compute and just calls the request's complete function.
	tah.pending = req;
	return -EINPROGRESS;
}
int tah_final(struct ahash_request *req)
{
	// The digest is written before the request reports -EINPROGRESS. When final runs on a
	// sub-request, this goes to that request's own result, and the caller's buffer has to stay
	// untouched until the completion.
	memcpy(req->result, ahash_request_ctx(req), 8);
	// Taken from the request that final really ran on, so the finup test can see which of the
	// caller's flags were handed down.
	tah.final_flags = req->base.flags;
	if (!tah.async)
		return 0;
	tah.pending = req;
	return -EINPROGRESS;
}
// Runs the three steps back to back and looks only at the last result. It needs tah.async to be
// false, because an update that stopped would have its pending entry replaced by the one of final;
// the tests call digest in synchronous mode only.
int tah_digest(struct ahash_request *req)
{
	tah_init(req);
	tah_update(req);
	return tah_final(req);
}
// The exported form is the state itself, so sizeof(struct tah_state) has to agree with the
// statesize that ahash_rec declares.
int tah_export(struct ahash_request *req, void *out)
{
	memcpy(out, ahash_request_ctx(req), sizeof(struct tah_state));
	return 0;
}
int tah_import(struct ahash_request *req, const void *in)
{
	memcpy(ahash_request_ctx(req), in, sizeof(struct tah_state));
	return 0;
}

// Owns the algorithm records, the registrations, the pages and at most one "tah" request.
// Transforms allocated through shash_of or directly belong to the test, which must free them
// before TearDown unregisters their algorithms.
struct hashes : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		tsh = {};
		tah = {};
		// GHASH is registered afresh for each test and removed in TearDown, so every test can
		// allocate "ghash" without preparing it.
		ASSERT_EQ(crypto_ghash_start(), 0);
	}
	void TearDown() override
	{
		if (tah_req_) {
			// The transform is reachable only through the request, so it is read out before the
			// request is freed. Both have to go before the unregistering below, since a live
			// transform still refers to its algorithm.
			struct crypto_ahash *tfm = crypto_ahash_reqtfm(tah_req_);
			ahash_request_free(tah_req_);
			crypto_free_ahash(tfm);
		}
		// The records themselves live in sa_ and aa_ until the fixture object is destroyed, so
		// they are still valid while being unregistered here.
		for (auto &r : sreg_)
			crypto_unregister_shash(r);
		for (auto &r : areg_)
			crypto_unregister_ahash(r);
		crypto_ghash_stop();
		for (auto &[page, order] : pages_)
			__free_pages(page, order);
		crypto_test::TearDown();
	}

	// Builds a record without registering it, so that a test can change fields first. Callbacks
	// not set here are null from the value-initialisation: no setkey, no init_tfm and no export or
	// import, which selects the defaults.
	struct shash_alg *shash_rec(const char *driver, u32 align_mask = 0)
	{
		// Each record has its own allocation because registration keeps its address; records
		// stored directly in the vector would move when it grows.
		sa_.push_back(std::make_unique<struct shash_alg>());
		struct shash_alg *alg = sa_.back().get();
		alg->init = tsh_init;
		alg->update = tsh_update;
		alg->final = tsh_final;
		alg->descsize = sizeof(struct tsh_state);
		alg->digestsize = 8;
		alg->base.blocksize = 1;
		alg->base.ctx_size = sizeof(struct tsh_ctx);
		alg->base.align_mask = align_mask;
		alg->base.priority = 100;
		strscpy(alg->base.name, "tsh", sizeof(alg->base.name));
		strscpy(alg->base.driver_name, driver, sizeof(alg->base.driver_name));
		return alg;
	}
	// Registers, to be taken off at the end.
	struct crypto_shash *shash_of(struct shash_alg *alg)
	{
		EXPECT_EQ(crypto_register_shash(alg), 0);
		sreg_.push_back(alg);
		// Looked up by driver name because every record made by shash_rec shares the name "tsh",
		// and a test may have several registered at once. The caller frees the transform.
		struct crypto_shash *tfm = crypto_alloc_shash(alg->base.driver_name, 0, 0);
		EXPECT_FALSE(IS_ERR(tfm));
		return tfm;
	}
	// All records come out with the same driver name, so a test that keeps two of them registered
	// together must rename one first.
	struct ahash_alg *ahash_rec()
	{
		aa_.push_back(std::make_unique<struct ahash_alg>());
		struct ahash_alg *alg = aa_.back().get();
		alg->init = tah_init;
		alg->update = tah_update;
		alg->final = tah_final;
		alg->digest = tah_digest;
		alg->export_ = tah_export;
		alg->import = tah_import;
		alg->reqsize = sizeof(struct tah_state);
		alg->statesize = sizeof(struct tah_state);
		alg->digestsize = 8;
		alg->base.blocksize = 1;
		// Makes the hash walk look for 4-byte boundaries; the piece lengths expected by the walk
		// test depend on this value.
		alg->base.align_mask = 3;
		alg->base.priority = 100;
		strscpy(alg->base.name, "tah", sizeof(alg->base.name));
		strscpy(alg->base.driver_name, "tah-generic", sizeof(alg->base.driver_name));
		return alg;
	}
	// A request on a registered "tah", freed with the fixture.
	struct ahash_request *tah_request()
	{
		struct ahash_alg *alg = ahash_rec();
		EXPECT_EQ(crypto_register_ahash(alg), 0);
		areg_.push_back(alg);
		struct crypto_ahash *tfm = crypto_alloc_ahash("tah", 0, 0);
		if (IS_ERR(tfm))
			return nullptr;
		tah_req_ = ahash_request_alloc(tfm, GFP_KERNEL);
		// TearDown finds the transform through the request, so without a request it must be
		// released here.
		if (!tah_req_)
			crypto_free_ahash(tfm);
		return tah_req_;
	}
	struct page *pages(unsigned int order)
	{
		struct page *page = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(page, nullptr);
		pages_.push_back({page, order});
		u8 *p = (u8 *)page_address(page);
		// The low byte of i * 13 + 5, so offsets 0, 1 and 2 hold 5, 18 and 31. As 13 is odd, 256
		// neighbouring bytes are all different, and hashing from a wrong offset shows up in the
		// digest. The pattern repeats every 256 bytes, hence also from page to page.
		for (unsigned long i = 0; i < (PAGE_SIZE << order); i++)
			p[i] = (u8)(i * 13 + 5);
		return page;
	}

	// Works for any shash with a 16-byte digest whose key is already set, so the hx(ghash) test
	// uses it as well. It hashes in one call, without a descriptor of the caller's.
	static bytes ghash_of(struct crypto_shash *tfm, const bytes &data)
	{
		bytes out(16);
		EXPECT_EQ(crypto_shash_tfm_digest(tfm, data.data(), (unsigned int)data.size(), out.data()), 0);
		return out;
	}

	std::vector<std::unique_ptr<struct shash_alg>> sa_;
	std::vector<std::unique_ptr<struct ahash_alg>> aa_;
	// Borrowed pointers into sa_; a record goes in here only when TearDown is to unregister it.
	// Records that a test registers and unregisters itself stay out, or they would be unregistered
	// twice.
	std::vector<struct shash_alg *> sreg_;
	std::vector<struct ahash_alg *> areg_;
	std::vector<std::pair<struct page *, unsigned int>> pages_;
	struct ahash_request *tah_req_ = nullptr;
};

// One AES-128 block through OpenSSL.
bytes aes_block(const bytes &key, const bytes &in)
{
	// An EVP update may want room for one block more than its input, so the buffer is 32 bytes and
	// is cut to the 16 that count afterwards.
	bytes out(32);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
	// With padding off, one full input block gives exactly one output block, and no final call is
	// needed to fetch it.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16);
	EVP_CIPHER_CTX_free(ctx);
	out.resize(16);
	return out;
}

// OpenSSL's GCM tag over associated data alone, with a 96-bit IV.
bytes gcm_tag(const bytes &key, const bytes &iv, const bytes &aad)
{
	bytes tag(16);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
	// A null output pointer tells EVP that the bytes are associated data. With none to add, the
	// call is left out and the tag covers the length block alone.
	if (!aad.empty())
		EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size());
	// No ciphertext comes out, but the tag can be read only after the final call has closed the
	// computation.
	EVP_EncryptFinal_ex(ctx, nullptr, &len);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
	EVP_CIPHER_CTX_free(ctx);
	return tag;
}

/*
 * The test template "hx": hx(x) hashes as the shash x does, through an
 * inner descriptor kept in its own, on an inner transform of the spawn.
 */
struct hx_ctx {
	// Owned by the outer transform: hx_init_tfm allocates it and hx_exit_tfm frees it.
	struct crypto_shash *inner;
};

// The outer descriptor's context begins with a complete shash_desc for the inner hash, followed by
// the inner hash's own state. Both descsize values set below have to leave room for the two.
struct shash_desc *hx_inner(struct shash_desc *desc) { return (struct shash_desc *)shash_desc_ctx(desc); }
int hx_init(struct shash_desc *desc)
{
	// The inner descriptor is just memory within the outer one, so its transform has to be filled
	// in before the first inner call. Update and final rely on this having been done.
	hx_inner(desc)->tfm = ((struct hx_ctx *)crypto_shash_ctx(desc->tfm))->inner;
	return crypto_shash_init(hx_inner(desc));
}
int hx_update(struct shash_desc *desc, const u8 *p, unsigned int len)
{
	return crypto_shash_update(hx_inner(desc), p, len);
}
int hx_final(struct shash_desc *desc, u8 *out) { return crypto_shash_final(hx_inner(desc), out); }
int hx_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	// The key is kept by the inner transform alone. Its result is passed on unchanged, so a key
	// the inner hash refuses is refused for the outer one too.
	return crypto_shash_setkey(((struct hx_ctx *)crypto_shash_ctx(tfm))->inner, key, keylen);
}
int hx_init_tfm(struct crypto_shash *tfm)
{
	// From the transform's algorithm back to the instance that embeds it, whose context holds the
	// spawn. That spawn names the inner algorithm, so every outer transform gets an inner one of
	// its own.
	struct shash_instance *inst = shash_instance(container_of(tfm->base.alg, struct crypto_instance, alg));
	struct crypto_shash *inner = crypto_spawn_shash((struct crypto_spawn *)shash_instance_ctx(inst));
	if (IS_ERR(inner))
		return (int)PTR_ERR(inner);
	((struct hx_ctx *)crypto_shash_ctx(tfm))->inner = inner;
	// Taken from the live inner transform rather than its algorithm record, because an inner
	// init_tfm may itself have changed the size. hx_create can only use the size the record
	// declares.
	tfm->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(inner);
	return 0;
}
void hx_exit_tfm(struct crypto_shash *tfm) { crypto_free_shash(((struct hx_ctx *)crypto_shash_ctx(tfm))->inner); }
// Lets the template test see that an instance is released through its own free function, and
// exactly once.
int hx_frees;
void hx_free(struct shash_instance *inst)
{
	hx_frees++;
	shash_free_singlespawn_instance(inst);
}

int hx_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
	if (err)
		return err;
	// Instance and spawn share one zeroed allocation, the spawn lying in the instance's context.
	// One kfree-style release therefore covers both.
	auto *inst = (struct shash_instance *)kzalloc(sizeof(struct shash_instance) + sizeof(struct crypto_spawn),
						      GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *spawn = (struct crypto_spawn *)shash_instance_ctx(inst);
	// tb[1] is the template's parameter, "ghash" in "hx(ghash)". The grab ties the instance to
	// that algorithm, and spawn->alg may be read only once it has succeeded, which is why the
	// naming below is conditional.
	err = crypto_grab_shash(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (!err)
		err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, spawn->alg);
	// Reached by a failed grab or by a failed naming, for instance when the combined name would be
	// too long. The instance is not registered yet, so it is released here.
	if (err) {
		shash_free_singlespawn_instance(inst);
		return err;
	}
	struct shash_alg *salg = __crypto_shash_alg(spawn->alg);
	inst->alg.init = hx_init;
	inst->alg.update = hx_update;
	inst->alg.final = hx_final;
	inst->alg.setkey = hx_setkey;
	inst->alg.init_tfm = hx_init_tfm;
	inst->alg.exit_tfm = hx_exit_tfm;
	// Header plus inner state, matching the layout hx_inner relies on.
	inst->alg.descsize = sizeof(struct shash_desc) + salg->descsize;
	inst->alg.digestsize = salg->digestsize;
	inst->alg.base.blocksize = salg->base.blocksize;
	inst->alg.base.priority = salg->base.priority;
	inst->alg.base.ctx_size = sizeof(struct hx_ctx);
	// Mandatory: registration refuses an instance that has no free function, as the template test
	// checks.
	inst->free = hx_free;
	err = shash_register_instance(tmpl, inst);
	// A refused registration leaves the instance with its creator, so it must be released here;
	// after a successful one it belongs to the template.
	if (err)
		shash_free_singlespawn_instance(inst);
	return err;
}

struct crypto_template hx_template = {
	.list = {nullptr, nullptr},
	.instances = {nullptr},
	.module = nullptr,
	.create = hx_create,
	.name = "hx",
};

} // namespace

TEST_F(hashes, ghash_gives_the_gcm_values)
{
	struct crypto_shash *tfm = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "ghash-generic");
	EXPECT_EQ(crypto_shash_digestsize(tfm), 16u);
	EXPECT_EQ(crypto_shash_blocksize(tfm), 16u);
	EXPECT_EQ(crypto_shash_statesize(tfm), (unsigned)sizeof(struct ghash_desc_ctx)) << "the copy default";

	// GCM's published test case 2 (zero key, one zero block):
	// GHASH(H, C || lengths) is its tag XOR E(K, Y0), the first case's tag.
	bytes h = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
	ASSERT_EQ(crypto_shash_setkey(tfm, h.data(), 16), 0);
	// The ciphertext block followed by the length block: 64 bits for the associated data, here 0,
	// and 64 bits for the ciphertext, where 0x80 is 128 bits or one block.
	bytes x = hex("0388dace60b6a392f328c2b971b2fe78"
		      "00000000000000000000000000000080");
	bytes tag2 = hex("ab6e47d42cec13bdf53a67b21257bddf"), ey0 = hex("58e2fccefa7e3061367f1d57a4e7455a");
	bytes want(16);
	for (int i = 0; i < 16; i++)
		want[i] = tag2[i] ^ ey0[i];
	EXPECT_EQ(ghash_of(tfm, x), want);

	// OpenSSL's tags over associated data of every length up to 70 bytes,
	// under random keys: the tag is E(K, J0) XOR GHASH(A padded || lengths).
	std::mt19937 rng(298);
	// From 0 to 4 * 16 + 6 bytes, so every remainder modulo 16 occurs, and length 0 leaves only
	// the length block to hash. The fixed seed repeats the same keys and data on every run.
	for (unsigned int alen = 0; alen <= 70; alen++) {
		bytes key(16), iv(12), aad(alen);
		for (auto *v : {&key, &iv, &aad})
			for (auto &c : *v)
				c = (u8)rng();
		// For a 12-byte IV the first counter block is the IV followed by the 32-bit big-endian
		// number 1.
		bytes j0 = iv;
		j0.insert(j0.end(), {0, 0, 0, 1});
		// The GHASH key is the encryption of the all-zero block under the AES key, which is why hk
		// and not key goes to setkey.
		bytes hk = aes_block(key, bytes(16, 0)), ej0 = aes_block(key, j0), tag = gcm_tag(key, iv, aad);
		ASSERT_EQ(crypto_shash_setkey(tfm, hk.data(), 16), 0);
		bytes in = aad;
		// Pads to whole blocks: 20 bytes become 32, while 0 and 16 stay as they are.
		in.resize(ALIGN(alen, 16U), 0);
		// Lengths are counted in bits and stored big-endian, so 20 bytes give 160 and the eight
		// bytes end in 0xa0.
		u64 bits = (u64)alen * 8;
		for (int i = 0; i < 8; i++)
			in.push_back((u8)(bits >> (56 - 8 * i)));
		in.insert(in.end(), 8, 0); // no ciphertext
		bytes got = ghash_of(tfm, in);
		for (int i = 0; i < 16; i++)
			got[i] ^= ej0[i];
		EXPECT_EQ(got, tag) << alen << " bytes of associated data";
	}
	crypto_free_shash(tfm);
}

TEST_F(hashes, ghash_blocks_partial_updates_final_and_keys)
{
	struct crypto_shash *tfm = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	SHASH_DESC_ON_STACK(desc, tfm);
	// Every descriptor call finds its transform through this field, so it is set before the first
	// init.
	desc->tfm = tfm;
	bytes out(16), data(32);
	for (int i = 0; i < 32; i++)
		data[i] = (u8)(0xa0 + i);

	// Asked before any setkey, so the refusal comes from the key flag and not from an earlier
	// failure.
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY) << "ghash needs a key";
	bytes key = hex("b83b533708bf535d0aa6e52980d53b78");
	ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), 16), 0);

	// Final on a fresh descriptor: nothing was hashed, Y is zero.
	ASSERT_EQ(crypto_shash_init(desc), 0);
	ASSERT_EQ(crypto_shash_final(desc, out.data()), 0);
	EXPECT_EQ(out, bytes(16, 0));

	// 5 then 11 bytes are one block of 16.
	bytes whole = ghash_of(tfm, bytes(data.begin(), data.begin() + 16));
	ASSERT_EQ(crypto_shash_init(desc), 0);
	ASSERT_EQ(crypto_shash_update(desc, data.data(), 5), 0);
	// The field counts down, not up: after 5 bytes 16 - 5 = 11 are still needed, and 0 means that
	// no block is open.
	EXPECT_EQ(((struct ghash_desc_ctx *)shash_desc_ctx(desc))->bytes, 11u) << "missing from the started block";
	ASSERT_EQ(crypto_shash_update(desc, data.data() + 5, 11), 0);
	EXPECT_EQ(((struct ghash_desc_ctx *)shash_desc_ctx(desc))->bytes, 0u);
	ASSERT_EQ(crypto_shash_final(desc, out.data()), 0);
	EXPECT_EQ(out, whole);

	// 20 bytes: the last 4 are a block padded with 12 zeros; split across
	// updates that cross the block end the same.
	bytes padded(data.begin(), data.begin() + 20);
	padded.resize(32, 0);
	bytes want = ghash_of(tfm, padded);
	EXPECT_EQ(ghash_of(tfm, bytes(data.begin(), data.begin() + 20)), want);
	ASSERT_EQ(crypto_shash_init(desc), 0);
	ASSERT_EQ(crypto_shash_update(desc, data.data(), 3), 0);
	// The first 13 of these 17 bytes complete the block begun with 3, and the remaining 4 open the
	// next one, which final pads.
	ASSERT_EQ(crypto_shash_update(desc, data.data() + 3, 17), 0);
	ASSERT_EQ(crypto_shash_final(desc, out.data()), 0);
	EXPECT_EQ(out, want);

	// A 15-byte key is refused: the transform counts as keyless again, but
	// the old table stays, and a computation under way ends with it.
	ASSERT_EQ(crypto_shash_init(desc), 0);
	ASSERT_EQ(crypto_shash_update(desc, data.data(), 7), 0);
	EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 15), -EINVAL);
	EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 17), -EINVAL);
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	// Only starting a computation looks at the key flag; finup continues an existing one. The 7
	// bytes from before and these 13 are the same 20 bytes as above, so the expected digest is the
	// same.
	ASSERT_EQ(crypto_shash_finup(desc, data.data() + 7, 13, out.data()), 0);
	EXPECT_EQ(out, want) << "the old key still works";

	// A new key replaces the table (the old one freed: the leak check would see it).
	ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), 16), 0);
	EXPECT_EQ(ghash_of(tfm, padded), want);
	bytes other = hex("000102030405060708090a0b0c0d0e0f");
	ASSERT_EQ(crypto_shash_setkey(tfm, other.data(), 16), 0);
	// Shows that the second setkey really replaced the key, which an unchanged digest would
	// disprove.
	EXPECT_NE(ghash_of(tfm, padded), want);
	crypto_free_shash(tfm);
}

TEST_F(hashes, shash_registration_limits_and_defaults)
{
	struct shash_alg *alg = shash_rec("tsh-limits");
	struct Case {
		const char *what;
		void (*set)(struct shash_alg *);
		int want;
	} cases[] = {
		{"export without import", [](struct shash_alg *a) { a->export_ = tsh_export; }, -EINVAL},
		{"import without export", [](struct shash_alg *a) { a->import = tsh_import; }, -EINVAL},
		{"descsize 369", [](struct shash_alg *a) { a->descsize = 369; }, -EINVAL},
		{"descsize 368", [](struct shash_alg *a) { a->descsize = 368; }, 0},
		{"digestsize 65", [](struct shash_alg *a) { a->digestsize = 65; }, -EINVAL},
		{"digestsize 64", [](struct shash_alg *a) { a->digestsize = 64; }, 0},
		{"align_mask 64", [](struct shash_alg *a) { a->base.align_mask = 64; }, -EINVAL},
		{"align_mask 63", [](struct shash_alg *a) { a->base.align_mask = 63; }, 0},
	};
	for (const Case &c : cases) {
		// Each case changes a fresh copy, so no setting leaks into the next. The copy dies at the
		// end of the round, so a registration that succeeded must be undone within it.
		struct shash_alg rec = {};
		rec = *alg;
		c.set(&rec);
		EXPECT_EQ(crypto_register_shash(&rec), c.want) << c.what;
		if (!c.want)
			crypto_unregister_shash(&rec);
	}

	// Without export: copies of descsize bytes, statesize = descsize.
	alg->base.flags = 0xd; // the type code is replaced
	struct crypto_shash *tfm = shash_of(alg);
	EXPECT_EQ(alg->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_SHASH);
	EXPECT_EQ(crypto_shash_statesize(tfm), (unsigned)sizeof(struct tsh_state));
	EXPECT_EQ(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u) << "keyless";
	// The algorithm brings no setkey, so even a key of the right length is refused, and with
	// -ENOSYS rather than -EINVAL.
	EXPECT_EQ(crypto_shash_setkey(tfm, (const u8 *)"abcd", 4), -ENOSYS);
	SHASH_DESC_ON_STACK(a, tfm);
	SHASH_DESC_ON_STACK(b, tfm);
	a->tfm = b->tfm = tfm;
	u8 state[sizeof(struct tsh_state)], out[8];
	ASSERT_EQ(crypto_shash_init(a), 0);
	ASSERT_EQ(crypto_shash_update(a, (const u8 *)"abc", 3), 0);
	ASSERT_EQ(crypto_shash_export(a, state), 0);
	// b has never been initialised: an import alone has to make a descriptor ready to continue.
	// With b finishing what a began, the digest must be that of all six bytes, starting from the
	// zeroed context's 0.
	ASSERT_EQ(crypto_shash_import(b, state), 0);
	ASSERT_EQ(crypto_shash_finup(b, (const u8 *)"def", 3, out), 0) << "the default finup";
	EXPECT_EQ(bytes(out, out + 8), tsh_ref(0, bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
	crypto_free_shash(tfm);
}

TEST_F(hashes, shash_misaligned_pointers_take_the_aligned_copies)
{
	struct crypto_shash *tfm = shash_of(shash_rec("tsh-aligned", 3));
	// The base is aligned to 8, so an offset such as +1 is certain to be misaligned for mask 3 and
	// not just by chance.
	alignas(8) u8 buf[80], abuf[72], out[16];
	for (int i = 0; i < 80; i++)
		buf[i] = (u8)(i * 3 + 1);
	// The same 70 bytes once at an aligned address and once at buf + 1, so one expected digest
	// serves both sources.
	memcpy(abuf, buf + 1, 70);
	bytes want = tsh_ref(0, bytes(buf + 1, buf + 71));
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;

	for (const u8 *data : {(const u8 *)abuf, (const u8 *)buf + 1})
		for (int o : {0, 1, 3}) {
			memset(out, 0xee, sizeof(out));
			ASSERT_EQ(crypto_shash_digest(desc, data, 70, out + o), 0);
			EXPECT_EQ(bytes(out + o, out + o + 8), want) << "output at +" << o;
			EXPECT_EQ(out[o + 8], 0xee) << "no more than the digest is written";
		}
	// A misaligned update, and a finup with an aligned start but a misaligned output.
	ASSERT_EQ(crypto_shash_init(desc), 0);
	// From +1 the next 4-byte boundary is 3 bytes away, so these 2 bytes do not reach it.
	ASSERT_EQ(crypto_shash_update(desc, buf + 1, 2), 0) << "shorter than the way to alignment";
	ASSERT_EQ(crypto_shash_update(desc, buf + 3, 60), 0);
	// 2 + 60 + 8 bytes from buf + 1 are again the 70 bytes behind want, cut at places that do not
	// fall on 4-byte boundaries.
	ASSERT_EQ(crypto_shash_finup(desc, buf + 63, 8, out + 2), 0);
	EXPECT_EQ(bytes(out + 2, out + 10), want);
	EXPECT_EQ(tsh.misaligned, 0) << "the algorithm never saw a misaligned pointer";

	// A failing algorithm leaves a misaligned output alone.
	tsh.fail_update = -EIO;
	memset(out, 0xee, sizeof(out));
	// The input is aligned and the output is not, so the digest would pass through a temporary
	// buffer. On failure that buffer must not be copied out.
	EXPECT_EQ(crypto_shash_digest(desc, buf, 70, out + 1), -EIO);
	EXPECT_EQ(bytes(out, out + 16), bytes(16, 0xee));
	crypto_free_shash(tfm);
}

TEST_F(hashes, shash_key_flag)
{
	struct shash_alg *keyed = shash_rec("tsh-keyed", 3);
	keyed->setkey = tsh_setkey;
	struct crypto_shash *tfm = shash_of(keyed);
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	u8 out[8], state[8] = {};
	// Aligned on purpose, so that key + 1 is surely misaligned and key itself surely is not.
	alignas(4) u8 key[8] = {0, 1, 2, 3, 4, 5, 6, 7};

	EXPECT_NE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	EXPECT_EQ(crypto_shash_import(desc, state), -ENOKEY);
	EXPECT_EQ(crypto_shash_digest(desc, key, 4, out), -ENOKEY);
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, key, 4, out), -ENOKEY);

	// A key at a misaligned address is copied for the algorithm; without memory for the copy it is refused.
	{
		// The braces end the forced failure before the next setkey, which needs the same
		// allocation to succeed.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(crypto_shash_setkey(tfm, key + 1, 4), -ENOMEM);
	}
	EXPECT_NE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	ASSERT_EQ(crypto_shash_setkey(tfm, key + 1, 4), 0);
	u32 k;
	// Read as a native u32, the way tsh_setkey stores it, so that the reference starts from the
	// same number.
	memcpy(&k, key + 1, 4);
	EXPECT_EQ(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	ASSERT_EQ(crypto_shash_tfm_digest(tfm, key, 8, out), 0);
	EXPECT_EQ(bytes(out, out + 8), tsh_ref(k, bytes(key, key + 8)));
	// The same call was refused above; only the key has changed since.
	EXPECT_EQ(crypto_shash_import(desc, state), 0);

	// A failed setkey leaves the transform keyless again.
	EXPECT_EQ(crypto_shash_setkey(tfm, key, 3), -EINVAL);
	EXPECT_EQ(crypto_shash_digest(desc, key, 4, out), -ENOKEY);
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	crypto_free_shash(tfm);

	// An optional key: no flag, hashing from the empty context.
	struct shash_alg *optional = shash_rec("tsh-optional");
	optional->setkey = tsh_setkey;
	optional->base.flags = CRYPTO_ALG_KEY_OPTIONAL;
	tfm = shash_of(optional);
	EXPECT_EQ(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	ASSERT_EQ(crypto_shash_tfm_digest(tfm, key, 8, out), 0);
	EXPECT_EQ(bytes(out, out + 8), tsh_ref(0, bytes(key, key + 8)));
	// For an optional key a failed setkey must not raise the missing-key flag, unlike the
	// mandatory key above, since hashing without a key remains valid here.
	EXPECT_EQ(crypto_shash_setkey(tfm, key, 3), -EINVAL);
	EXPECT_EQ(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u) << "still optional";
	crypto_free_shash(tfm);
}

TEST_F(hashes, shash_cloning)
{
	// Keyless: the same transform, one reference more, each handle destroyed once.
	struct shash_alg *keyless = shash_rec("tsh-keyless");
	keyless->init_tfm = tsh_init_keyless;
	keyless->exit_tfm = tsh_exit;
	struct crypto_shash *tfm = shash_of(keyless);
	// Read while one transform is alive, so it includes that transform's hold on the algorithm;
	// the last free must bring it down by one.
	unsigned int alg_refs = refcount_read(&keyless->base.refcnt);
	struct crypto_shash *clone = crypto_clone_shash(tfm);
	ASSERT_EQ(clone, tfm);
	EXPECT_EQ(refcount_read(&tfm->base.refcnt), 2u);
	// Gives back only the extra reference. exit_tfm and the release of the algorithm have to wait
	// for the last handle.
	crypto_free_shash(clone);
	EXPECT_EQ(tsh.exit_tfms, 0);
	EXPECT_EQ(refcount_read(&keyless->base.refcnt), alg_refs) << "still held by the other handle";
	crypto_free_shash(tfm);
	EXPECT_EQ(tsh.exit_tfms, 1);
	EXPECT_EQ(refcount_read(&keyless->base.refcnt), alg_refs - 1);

	// Keyed with an init_tfm and no clone_tfm: cannot be cloned.
	struct shash_alg *inited = shash_rec("tsh-inited");
	inited->setkey = tsh_setkey;
	inited->init_tfm = tsh_init_keyless;
	tfm = shash_of(inited);
	// A copied context could share whatever init_tfm set up, so without a clone_tfm to handle that
	// the clone is refused. No handle is created, and one free is enough.
	EXPECT_EQ(crypto_clone_shash(tfm), ERR_PTR(-ENOSYS));
	crypto_free_shash(tfm);

	// GHASH has no clone_tfm: its copy has its own (empty) context and no key.
	tfm = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_shash_setkey(tfm, (const u8 *)"0123456789abcdef", 16), 0);
	clone = crypto_clone_shash(tfm);
	ASSERT_FALSE(IS_ERR(clone));
	EXPECT_NE(clone, tfm);
	u8 out[16];
	EXPECT_EQ(crypto_shash_tfm_digest(clone, out, 16, out), -ENOKEY) << "the key was not copied";
	// Once given the same key, the clone has to agree with the original, which shows that its
	// separate context is fully usable.
	ASSERT_EQ(crypto_shash_setkey(clone, (const u8 *)"0123456789abcdef", 16), 0);
	EXPECT_EQ(ghash_of(clone, bytes(20, 1)), ghash_of(tfm, bytes(20, 1)));
	crypto_free_shash(clone);
	crypto_free_shash(tfm);
}

TEST_F(hashes, ahash_over_shash_ghash)
{
	EXPECT_TRUE(crypto_has_ahash("ghash", 0, 0));
	struct crypto_ahash *tfm = crypto_alloc_ahash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct crypto_shash *stfm = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(stfm));
	EXPECT_EQ(crypto_ahash_digestsize(tfm), 16u);
	// The request's context holds the whole shash descriptor, header and state, so no separate
	// allocation is needed to hash.
	EXPECT_EQ(crypto_ahash_reqsize(tfm), sizeof(struct shash_desc) + sizeof(struct ghash_desc_ctx));

	struct page *two = pages(1);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	// The arguments are length, then offset: 4192 bytes from offset 4000 put 96 on the first page
	// and 4096 on the second. The figures assume 4096-byte pages.
	sg_set_page(&sg[0], two, 4096 + 96, 4000);
	sg_set_page(&sg[1], two, 50, 10);
	const u8 *base = (const u8 *)page_address(two);
	// The scattered bytes laid end to end, 4192 + 50 = 4242, to be hashed in one piece by the
	// plain shash as the reference.
	bytes data(base + 4000, base + 4000 + 4192);
	data.insert(data.end(), base + 10, base + 60);

	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	u8 out[17];
	ahash_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, nullptr, nullptr);
	ahash_request_set_crypt(req, sg, out, (unsigned int)data.size());
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	EXPECT_EQ(crypto_ahash_init(req), -ENOKEY);

	bytes key = hex("25629347589242761d31f826ba4b757b");
	ASSERT_EQ(crypto_ahash_setkey(tfm, key.data(), 16), 0);
	ASSERT_EQ(crypto_shash_setkey(stfm, key.data(), 16), 0);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(bytes(out, out + 16), ghash_of(stfm, data));

	// One piece of one page: the direct digest; init, update, final the same.
	ahash_request_set_crypt(req, &sg[1], out, 50);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(bytes(out, out + 16), ghash_of(stfm, bytes(base + 10, base + 60)));
	ahash_request_set_crypt(req, sg, out, (unsigned int)data.size());
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ASSERT_EQ(crypto_ahash_update(req), 0);
	ASSERT_EQ(crypto_ahash_final(req), 0);
	EXPECT_EQ(bytes(out, out + 16), ghash_of(stfm, data));

	// A failed setkey takes the key away from the inner transform too.
	EXPECT_EQ(crypto_ahash_setkey(tfm, key.data(), 15), -EINVAL);
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	EXPECT_EQ(crypto_ahash_init(req), -ENOKEY);
	ahash_request_free(req);
	crypto_free_shash(stfm);
	crypto_free_ahash(tfm);
}

TEST_F(hashes, ahash_bounces_a_misaligned_result)
{
	struct shash_alg *alg = shash_rec("tsh-bounce", 3);
	alg->init_tfm = tsh_init_keyless;
	// The transform is dropped at once, but the algorithm stays registered until TearDown, so the
	// ahash allocation below can find it.
	crypto_free_shash(shash_of(alg));
	struct crypto_ahash *tfm = crypto_alloc_ahash("tsh-bounce", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	const unsigned int size = 64;
	u8 *buf = (u8 *)page_address(pages(0));
	struct scatterlist sg;
	sg_init_one(&sg, buf, size);
	// Starts from 7 because this record has tsh_init_keyless as its init_tfm.
	bytes want = tsh_ref(7, bytes(buf, buf + size));
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	alignas(8) u8 out[16];

	// Digest, finup and init+update+final into a result at +1.
	for (int op = 0; op < 3; op++) {
		memset(out, 0xee, sizeof(out));
		ahash_request_set_crypt(req, &sg, out + 1, size);
		int err;
		if (op == 0) {
			err = crypto_ahash_digest(req);
		} else {
			ASSERT_EQ(crypto_ahash_init(req), 0);
			if (op == 1) {
				err = crypto_ahash_finup(req);
			} else {
				ASSERT_EQ(crypto_ahash_update(req), 0);
				err = crypto_ahash_final(req);
			}
		}
		ASSERT_EQ(err, 0) << op;
		EXPECT_EQ(bytes(out + 1, out + 9), want) << op;
		EXPECT_EQ(out[0], 0xee);
		EXPECT_EQ(out[9], 0xee);
		// The bounce request hangs on the caller's request only while an operation runs. It must
		// be gone afterwards, on success as on failure.
		EXPECT_EQ(req->sub, nullptr);
	}
	EXPECT_EQ(tsh.misaligned, 0);

	// An error writes nothing.
	tsh.fail_update = -EIO;
	memset(out, 0xee, sizeof(out));
	EXPECT_EQ(crypto_ahash_digest(req), -EIO);
	EXPECT_EQ(bytes(out, out + 16), bytes(16, 0xee));

	// Without memory for the bounce request or for the state it takes over, a final writes nothing.
	tsh.fail_update = 0;
	ahash_request_set_crypt(req, &sg, out + 1, size);
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ASSERT_EQ(crypto_ahash_update(req), 0);
	// The rounds share one init and update: a final that runs out of memory must leave the
	// request's state in place, or the second round would not get as far as its second allocation.
	for (unsigned long n : {1ul, 2ul}) {
		auto fail = ScopedAllocFailure::nth(n);
		EXPECT_EQ(crypto_ahash_final(req), -ENOMEM) << n;
		EXPECT_EQ(bytes(out, out + 16), bytes(16, 0xee)) << n;
		EXPECT_EQ(req->sub, nullptr);
	}

	// The empty request's finup is the empty message's digest.
	tsh.fail_update = 0;
	// A length of 0 overrides the entry's 64 bytes, so the expected pair is just the start value:
	// a = 7, b = 0.
	ahash_request_set_crypt(req, &sg, out + 3, 0);
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ASSERT_EQ(crypto_ahash_finup(req), 0);
	EXPECT_EQ(bytes(out + 3, out + 11), tsh_ref(7, {}));
	ahash_request_free(req);
	crypto_free_ahash(tfm);

	// Keyed: a computation under way ends after a failed setkey where its
	// result needs no bounce; a bounced one cannot carry its state over
	// without the key, and says so.
	struct shash_alg *keyed = shash_rec("tsh-keybounce", 3);
	keyed->setkey = tsh_setkey;
	crypto_free_shash(shash_of(keyed));
	tfm = crypto_alloc_ahash("tsh-keybounce", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	alignas(4) const u8 key[4] = {1, 2, 3, 4};
	u32 k;
	memcpy(&k, key, 4);
	ASSERT_EQ(crypto_ahash_setkey(tfm, key, 4), 0);
	ahash_request_set_crypt(req, &sg, out, size);
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ASSERT_EQ(crypto_ahash_update(req), 0);
	EXPECT_EQ(crypto_ahash_setkey(tfm, key, 3), -EINVAL);
	memset(out, 0xee, sizeof(out));
	// Only the place for the result moves here; the state built up under the old key stays in the
	// request. The refused final must not disturb it, since the aligned one below still has to
	// deliver the right digest.
	ahash_request_set_crypt(req, &sg, out + 1, size);
	EXPECT_EQ(crypto_ahash_final(req), -ENOKEY);
	EXPECT_EQ(bytes(out, out + 16), bytes(16, 0xee));
	ahash_request_set_crypt(req, &sg, out, size);
	ASSERT_EQ(crypto_ahash_final(req), 0);
	EXPECT_EQ(bytes(out, out + 8), tsh_ref(k, bytes(buf, buf + size)));
	ahash_request_free(req);
	crypto_free_ahash(tfm);
}

TEST_F(hashes, ahash_registration_and_cloning)
{
	struct Case {
		const char *what;
		void (*set)(struct ahash_alg *);
		int want;
	} cases[] = {
		{"statesize 0", [](struct ahash_alg *a) { a->statesize = 0; }, -EINVAL},
		{"reqsize below statesize", [](struct ahash_alg *a) { a->reqsize = a->statesize - 1; }, -EINVAL},
		{"no reqsize", [](struct ahash_alg *a) { a->reqsize = 0; }, 0},
		{"digestsize 65", [](struct ahash_alg *a) { a->digestsize = 65; }, -EINVAL},
		{"digestsize 64", [](struct ahash_alg *a) { a->digestsize = 64; }, 0},
	};
	for (const Case &c : cases) {
		// The records share one driver name, so an accepted one is unregistered within its round,
		// before the next is tried.
		struct ahash_alg *rec = ahash_rec();
		c.set(rec);
		EXPECT_EQ(crypto_register_ahash(rec), c.want) << c.what;
		if (!c.want) {
			EXPECT_EQ(rec->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_AHASH);
			crypto_unregister_ahash(rec);
		}
	}

	// A keyless native algorithm clones to itself; so does a keyless shash.
	struct ahash_alg *alg = ahash_rec();
	ASSERT_EQ(crypto_register_ahash(alg), 0);
	areg_.push_back(alg);
	struct crypto_ahash *tfm = crypto_alloc_ahash("tah", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_clone_ahash(tfm), tfm);
	// The clone was the same transform with one more reference, so two frees are due, one for each
	// handle.
	crypto_free_ahash(tfm);
	crypto_free_ahash(tfm);
	struct shash_alg *keyless = shash_rec("tsh-clone");
	crypto_free_shash(shash_of(keyless));
	tfm = crypto_alloc_ahash("tsh-clone", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_clone_ahash(tfm), tfm);
	crypto_free_ahash(tfm);
	crypto_free_ahash(tfm);

	// A keyed shash: a new transform with an inner clone of its own.
	tfm = crypto_alloc_ahash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_ahash_setkey(tfm, (const u8 *)"0123456789abcdef", 16), 0);
	struct crypto_ahash *clone = crypto_clone_ahash(tfm);
	ASSERT_FALSE(IS_ERR(clone));
	EXPECT_NE(clone, tfm);
	// The ahash context starts with the pointer to the inner shash. Two equal pointers would mean
	// a shared key and a double free later.
	EXPECT_NE(*(struct crypto_shash **)crypto_ahash_ctx(clone), *(struct crypto_shash **)crypto_ahash_ctx(tfm));
	EXPECT_EQ(clone->reqsize, tfm->reqsize);
	crypto_free_ahash(clone);
	crypto_free_ahash(tfm);
}

TEST_F(hashes, hash_walk_pieces_stop_at_alignment_and_pages)
{
	struct ahash_request *req = tah_request();
	ASSERT_NE(req, nullptr);
	struct page *two = pages(1), *one = pages(0);
	struct scatterlist sg[3];

	// Pieces end at the first 4-byte boundary if the start is off it, then at page ends. From 4001
	// that is 3 bytes to 4004, 92 to 4096 and the remaining 200 on the next page. Once aligned, a
	// piece is not cut at further 4-byte boundaries.
	struct Case {
		const char *what;
		unsigned int offset, length, len;
		std::vector<unsigned int> pieces;
	} cases[] = {
		{"misaligned start over two pages", 4001, 295, 295, {3, 92, 200}},
		{"aligned start over two pages", 4000, 296, 296, {96, 200}},
		{"misaligned, ending before alignment", 4001, 2, 2, {2}},
		{"misaligned, to the page end", 4093, 103, 103, {3, 100}},
		{"offset beyond the first page", 4096 + 5, 50, 50, {3, 47}},
		{"len shorter than the entry", 4001, 295, 50, {3, 47}},
		{"empty", 4001, 295, 0, {}},
	};
	for (const Case &c : cases) {
		sg_init_table(sg, 1);
		sg_set_page(&sg[0], two, c.length, c.offset);
		ahash_request_set_callback(req, 0, nullptr, nullptr);
		// No result buffer is needed because these cases stop after update and never call final.
		ahash_request_set_crypt(req, sg, nullptr, c.len);
		tah.pieces.clear();
		ASSERT_EQ(crypto_ahash_init(req), 0);
		ASSERT_EQ(crypto_ahash_update(req), 0);
		EXPECT_EQ(tah.pieces, c.pieces) << c.what;
		auto *s = (struct tah_state *)ahash_request_ctx(req);
		EXPECT_EQ(s->count, c.len) << c.what;
	}

	// Across entries: each entry starts its own pieces; the list ends where len does.
	sg_init_table(sg, 3);
	// 10 bytes from 4090: 2 to the boundary at 4092, 4 to the page end and 4 on the next page. The
	// second entry gives 3 and 6 from offset 1, and the third starts aligned at 200.
	sg_set_page(&sg[0], two, 10, 4090);
	sg_set_page(&sg[1], one, 9, 1);
	sg_set_page(&sg[2], one, 100, 200);
	// 49 bytes end inside the third entry, so only 30 of its 100 are walked.
	ahash_request_set_crypt(req, sg, nullptr, 10 + 9 + 30);
	tah.pieces.clear();
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ASSERT_EQ(crypto_ahash_update(req), 0);
	EXPECT_EQ(tah.pieces, (std::vector<unsigned int>{2, 4, 4, 3, 6, 30}));
}

TEST_F(hashes, ahash_default_finup_runs_in_two_stages)
{
	struct ahash_request *req = tah_request();
	ASSERT_NE(req, nullptr);
	const unsigned int size = 40;
	u8 *buf = (u8 *)page_address(pages(0));
	struct scatterlist sg;
	sg_init_one(&sg, buf, size);

	// The synchronous answer first, as the expected digest.
	alignas(8) u8 want[8], out[12];
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, &sg, want, size);
	ASSERT_EQ(crypto_ahash_digest(req), 0);

	// err starts at 1, which is neither success nor a negative error, so a value that was never
	// reported cannot pass for one.
	struct Done {
		int calls = 0, err = 1;
	} done;
	auto callback = [](void *data, int err) {
		auto *d = (Done *)data;
		d->calls++;
		d->err = err;
	};
	for (int o : {0, 1}) {
		done = {};
		memset(out, 0xee, sizeof(out));
		ahash_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP | CRYPTO_REQ_MAY_BACKLOG, callback, &done);
		ahash_request_set_crypt(req, &sg, out + o, size);
		ASSERT_EQ(crypto_ahash_init(req), 0);
		// Switched on after the init and off again at the end of the round, so that only finup's
		// two stages stop.
		tah.async = true;
		tah.pending = nullptr;
		ASSERT_EQ(crypto_ahash_finup(req), -EINPROGRESS) << "the update stopped";
		ASSERT_NE(tah.pending, nullptr);
		EXPECT_NE(tah.pending, req) << "it runs on a sub-request";
		// Saved and cleared so that a pending request seen after the completion can only have come
		// from final.
		struct ahash_request *update_req = tah.pending;
		tah.pending = nullptr;
		// Stands in for the driver's completion. Final is started from within this call, so its
		// request is already pending on return.
		update_req->base.complete(update_req->base.data, 0);
		ASSERT_NE(tah.pending, nullptr) << "the first stage's callback ran final";
		EXPECT_EQ(tah.final_flags, CRYPTO_REQ_MAY_BACKLOG) << "only the backlog flag is kept";
		EXPECT_EQ(done.calls, 0);
		EXPECT_EQ(out[o], 0xee) << "nothing written before the end";
		struct ahash_request *final_req = tah.pending;
		final_req->base.complete(final_req->base.data, 0);
		EXPECT_EQ(done.calls, 1);
		EXPECT_EQ(done.err, 0);
		EXPECT_EQ(bytes(out + o, out + o + 8), bytes(want, want + 8)) << "result at +" << o;
		EXPECT_EQ(req->sub, nullptr);
		tah.async = false;
	}

	// An error of the first stage is reported and writes nothing.
	done = {};
	memset(out, 0xee, sizeof(out));
	// The callback and done are still those set in the loop; only the data and the result pointer
	// are renewed.
	ahash_request_set_crypt(req, &sg, out, size);
	ASSERT_EQ(crypto_ahash_init(req), 0);
	tah.async = true;
	ASSERT_EQ(crypto_ahash_finup(req), -EINPROGRESS);
	// With an error from the update, final must not be started, and the caller hears of the error
	// exactly once.
	tah.pending->base.complete(tah.pending->base.data, -EIO);
	EXPECT_EQ(done.calls, 1);
	EXPECT_EQ(done.err, -EIO);
	EXPECT_EQ(out[0], 0xee);
	EXPECT_EQ(req->sub, nullptr);
	tah.async = false;
}

TEST_F(hashes, shash_instances_of_a_template)
{
	// Both refused registrations near the end of this test warn on purpose, one from each of these
	// files, so the warnings are announced first.
	ktest_expect_warning("crypto/ahash.cpp:");
	ktest_expect_warning("crypto/shash.cpp:");
	// Reset by hand, since SetUp does not clear this counter.
	hx_frees = 0;
	ASSERT_EQ(crypto_register_template(&hx_template), 0);
	// No such algorithm is registered beforehand: the lookup splits the name and has hx_create
	// build the instance.
	struct crypto_shash *tfm = crypto_alloc_shash("hx(ghash)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "hx(ghash-generic)");
	EXPECT_NE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	struct crypto_shash *plain = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(plain));
	bytes key = hex("feffe9928665731c6d6a8f9467308308");
	ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), 16), 0);
	ASSERT_EQ(crypto_shash_setkey(plain, key.data(), 16), 0);
	// 37 bytes are two blocks and 5 more, so the padded final block passes through the inner
	// descriptor as well.
	EXPECT_EQ(ghash_of(tfm, bytes(37, 0x3c)), ghash_of(plain, bytes(37, 0x3c)));
	crypto_free_shash(plain);
	crypto_free_shash(tfm);

	// An instance without its free is refused with a warning.
	auto *inst = (struct shash_instance *)kzalloc(sizeof(struct shash_instance), GFP_KERNEL);
	// The zeroed memory leaves the free pointer null, which is the condition under test.
	auto *ainst = (struct ahash_instance *)kzalloc(sizeof(struct ahash_instance), GFP_KERNEL);
	ASSERT_TRUE(inst && ainst);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(shash_register_instance(&hx_template, inst), -EINVAL);
	EXPECT_EQ(ahash_register_instance(&hx_template, ainst), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	// The refusals did not take ownership, so the test releases both itself.
	kfree(inst);
	kfree(ainst);

	// The template's instances go with it, through the type's free.
	crypto_unregister_template(&hx_template);
	// The last release of an instance is deferred to a task, so the count is right only after the
	// pending tasks have run.
	ktest_run_tasks();
	EXPECT_EQ(hx_frees, 1);
}

TEST_F(hashes, shash_init_tfm_may_not_outgrow_the_stack_descriptor)
{
	ktest_expect_warning("crypto/shash.cpp:");
	struct shash_alg *alg = shash_rec("tsh-grows");
	alg->init_tfm = [](struct crypto_shash *tfm) {
		// The counter is read before it is raised: the first transform sees 0 and gets the exact
		// limit, the second sees 1 and gets one byte too many. One algorithm thus tests both
		// sides.
		tfm->descsize = tsh.init_tfms++ ? HASH_MAX_DESCSIZE + 1 : HASH_MAX_DESCSIZE;
		return 0;
	};
	alg->exit_tfm = tsh_exit;
	struct crypto_shash *tfm = shash_of(alg);
	EXPECT_EQ(crypto_shash_descsize(tfm), HASH_MAX_DESCSIZE) << "the largest allowed";
	crypto_free_shash(tfm);
	EXPECT_EQ(tsh.exit_tfms, 1);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(crypto_alloc_shash("tsh-grows", 0, 0), ERR_PTR(-EINVAL));
	EXPECT_EQ(tsh.exit_tfms, 2) << "the algorithm's exit undoes its init";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

TEST_F(hashes, ahash_arrays_register_and_unregister_every_member)
{
	// Static: a member left registered by a fault must not point into a dead frame.
	static struct ahash_alg algs[2];
	const char *names[2] = {"tah-first", "tah-second"};
	for (int i = 0; i < 2; i++) {
		// A copy by value; the record in aa_ serves only as the pattern. The names must then
		// differ, as both members are registered together.
		algs[i] = *ahash_rec();
		strscpy(algs[i].base.driver_name, names[i], sizeof(algs[i].base.driver_name));
	}
	ASSERT_EQ(crypto_register_ahashes(algs, 2), 0);
	for (const char *name : names) {
		struct crypto_ahash *tfm = crypto_alloc_ahash(name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << name;
		crypto_free_ahash(tfm);
	}
	crypto_unregister_ahashes(algs, 2);
	for (const char *name : names)
		EXPECT_EQ(PTR_ERR(crypto_alloc_ahash(name, 0, 0)), -ENOENT) << name;
}

TEST_F(hashes, ahash_native_key_flag_and_key_alignment)
{
	struct ahash_alg *alg = ahash_rec();
	// Static so that the lambda can use them without a capture, which it needs to convert to a
	// plain function pointer. They outlive the test, hence the reset on the next line.
	static int misaligned_keys, fail_key;
	misaligned_keys = fail_key = 0;
	alg->setkey = [](struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
		// Adds up the offending low bits rather than counting calls; any sum other than 0 means
		// that a misaligned key got through.
		misaligned_keys += (int)((unsigned long)key & crypto_ahash_alignmask(tfm));
		return fail_key;
	};
	ASSERT_EQ(crypto_register_ahash(alg), 0);
	areg_.push_back(alg);
	struct crypto_ahash *tfm = crypto_alloc_ahash("tah", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	alignas(8) u8 key[12] = {}, out[8], state[8] = {};
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	// An empty message needs no scatterlist, so the outcomes below depend on the key state alone.
	ahash_request_set_crypt(req, nullptr, out, 0);

	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	EXPECT_EQ(crypto_ahash_init(req), -ENOKEY);
	EXPECT_EQ(crypto_ahash_import(req, state), -ENOKEY);
	ASSERT_EQ(crypto_ahash_setkey(tfm, key + 1, 8), 0);
	EXPECT_EQ(misaligned_keys, 0) << "a misaligned key reaches the algorithm copied";
	EXPECT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(crypto_ahash_import(req, state), 0);
	// From here on the algorithm refuses keys. The key accepted above must then count as gone,
	// which the next digest checks.
	fail_key = -EINVAL;
	EXPECT_EQ(crypto_ahash_setkey(tfm, key, 8), -EINVAL);
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	{
		// No memory for the aligned copy: the key is not set.
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(crypto_ahash_setkey(tfm, key + 1, 8), -ENOMEM);
	}
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	EXPECT_EQ(crypto_clone_ahash(tfm), ERR_PTR(-ENOSYS)) << "keyed, without clone_tfm";
	ahash_request_free(req);
	crypto_free_ahash(tfm);

	// Without a setkey of its own a key is refused, and the hash stays usable.
	struct ahash_alg *keyless = ahash_rec();
	// The first record remains registered under "tah-generic" until TearDown, so this one needs a
	// driver name of its own.
	strscpy(keyless->base.driver_name, "tah-keyless", sizeof(keyless->base.driver_name));
	ASSERT_EQ(crypto_register_ahash(keyless), 0);
	areg_.push_back(keyless);
	tfm = crypto_alloc_ahash("tah-keyless", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, nullptr, out, 0);
	// The counterpart of the keyed case above: a refusal for want of a setkey must not mark the
	// transform as missing its key, or the digest below would fail.
	EXPECT_EQ(crypto_ahash_setkey(tfm, key, 8), -ENOSYS);
	EXPECT_EQ(crypto_ahash_digest(req), 0);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
}

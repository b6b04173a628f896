// Authenticated encryption: the aead type's rules on a test algorithm;
// gcm, rfc4106 and rfc4543 against OpenSSL's AES-GCM and the published
// GCM vectors; ccm and rfc4309 against OpenSSL's AES-CCM and the RFC 3610
// packets, B0 and the length encodings byte for byte, and cbcmac;
// authenc and authencesn against AES-CTR with an AES-CBC-computed
// CBC-MAC, with their key blob; every template again over an asynchronous
// CTR that completes from a work item; and the skcipher walk's AEAD forms.
#include <openssl/evp.h>
#include <random>

#include "crypto_fixture.h"
#include "support/kwarn.h"

#include <crypto/aead.h>
#include <crypto/aes_generic.h>
#include <crypto/authenc.h>
#include <crypto/ccm.h>
#include <crypto/ctr.h>
#include <crypto/gcm.h>
#include <crypto/ghash.h>
#include <crypto/hash.h>
#include <crypto/null.h>
#include <crypto/skcipher.h>
#include <zelvo/scatterlist.h>
#include <zelvo/module_ref.h>
#include <zelvo/unaligned.h>
#include <zelvo/workqueue.h>

namespace {

using bytes = std::vector<u8>;

// The parts go in order, so test data can be written as the layout under test: associated data,
// then ciphertext, then tag. Empty parts add nothing, which lets the same expression cover
// messages without text or associated data.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The key length in bytes picks the variant: 16 and 24 are matched, anything else falls to the
// 256-bit one. The tests pass 16, 24 or 32, so a new key size has to be added here first.
const EVP_CIPHER *aes_mode(size_t keylen, const EVP_CIPHER *(*m128)(), const EVP_CIPHER *(*m192)(),
			   const EVP_CIPHER *(*m256)())
{
	return keylen == 16 ? m128() : keylen == 24 ? m192() : m256();
}

// OpenSSL's GCM: ciphertext followed by the tag.
bytes openssl_gcm(const bytes &key, const bytes &iv, const bytes &ad, const bytes &plain, unsigned int taglen)
{
	// The tag is fetched whole, 16 bytes, and cut to taglen afterwards, so the buffer needs the
	// full room first. With 17 bytes of text and a 12-byte tag it starts at 33 bytes and is
	// returned at 29.
	bytes out(plain.size() + 16);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, aes_mode(key.size(), EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm), nullptr,
			   nullptr, nullptr);
	// The IV length has to be set between the two init calls: the first fixes the cipher, the
	// second reads that many bytes from iv.
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr);
	EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
	// A null output pointer is how OpenSSL tells associated data from text, and it has to go in
	// before any text.
	if (!ad.empty())
		EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), (int)ad.size());
	if (!plain.empty())
		EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), (int)plain.size());
	// In GCM the final step yields no bytes, so passing the start of the buffer doesn't overwrite
	// the ciphertext already there. It is needed because the tag can be read only after it.
	EVP_EncryptFinal_ex(ctx, out.data(), &len);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
	EVP_CIPHER_CTX_free(ctx);
	out.resize(plain.size() + taglen);
	return out;
}

// OpenSSL's CCM with a nonce of 15 - L bytes.
bytes openssl_ccm(const bytes &key, const bytes &nonce, const bytes &ad, const bytes &plain, unsigned int taglen)
{
	bytes out(plain.size() + taglen);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, aes_mode(key.size(), EVP_aes_128_ccm, EVP_aes_192_ccm, EVP_aes_256_ccm), nullptr,
			   nullptr, nullptr);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, (int)nonce.size(), nullptr);
	// CCM mixes the tag length into its first MAC block, so unlike GCM it must be known before the
	// key and nonce are set, and a shorter tag is not a cut-off longer one.
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, (int)taglen, nullptr);
	EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
	// Null input and output with a length announces the text length. CCM authenticates that length
	// in its first block, so it has to come before the associated data.
	EVP_EncryptUpdate(ctx, nullptr, &len, nullptr, (int)plain.size());
	if (!ad.empty())
		EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), (int)ad.size());
	u8 dummy;
	EVP_EncryptUpdate(ctx, plain.empty() ? &dummy : out.data(), &len, plain.data(), (int)plain.size());
	EVP_EncryptFinal_ex(ctx, out.data(), &len);
	EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, (int)taglen, out.data() + plain.size());
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

bytes openssl_ctr(const bytes &key, const bytes &ctr, const bytes &in)
{
	// The spare byte keeps out.data() a real pointer when the input is empty; the resize below
	// drops it again.
	bytes out(in.size() + 1);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, aes_mode(key.size(), EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr), nullptr,
			   key.data(), ctr.data());
	EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), (int)in.size());
	EVP_CIPHER_CTX_free(ctx);
	out.resize(in.size());
	return out;
}

// CBC-MAC as the last block of AES-CBC with a zero IV over the zero-padded data.
bytes openssl_cbcmac(const bytes &key, bytes data)
{
	// Rounds up to whole blocks and fills with zeros: 20 bytes become (20 + 15) / 16 * 16 = 32.
	// The parameter is taken by value, so the caller's data keeps its length.
	data.resize((data.size() + 15) / 16 * 16);
	// No data means no block was chained, so the result is the zero starting value. Going on would
	// also take the last 16 bytes of a message that has none.
	if (data.empty())
		return bytes(16, 0);
	bytes out(data.size() + 16), iv(16, 0);
	int len = 0;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, aes_mode(key.size(), EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc), nullptr,
			   key.data(), iv.data());
	// The data is already whole blocks. With OpenSSL's own padding off, the update call returns
	// all of them and no final call is needed, so the last block written is the MAC.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), (int)data.size());
	EVP_CIPHER_CTX_free(ctx);
	return bytes(out.begin() + (long)data.size() - 16, out.begin() + (long)data.size());
}

// Builds the key blob the authenc templates take: an 8-byte record, the authentication key, then
// the encryption key. Only the encryption key's length is stored; the other follows from what is
// left. Keys of 3 and 4 bytes give a 15-byte blob, and 15 - 8 - 4 = 3.
bytes authenc_blob(const bytes &authkey, const bytes &enckey)
{
	bytes blob(8);
	// Length and type are written in the machine's own byte order through memcpy, while the key
	// length after them is big-endian. The length covers the whole record, these four bytes
	// included.
	u16 len = 8, type = CRYPTO_AUTHENC_KEYA_PARAM;
	memcpy(&blob[0], &len, 2);
	memcpy(&blob[2], &type, 2);
	put_unaligned_be32((u32)enckey.size(), &blob[4]);
	return cat({blob, authkey, enckey});
}

/*
 * The test AEAD "taead": counts its calls; maxauthsize and what its own
 * setauthsize refuses are set per test.
 */
struct taead_obs {
	// The counters show whether a request reached the algorithm, so a test can tell a refusal by
	// the aead type from one further down.
	int encrypts, decrypts;
	// The one tag size taead_setauthsize turns down. It answers -ERANGE where the type's own
	// checks answer -EINVAL, so the code shows which layer refused. After SetUp it is 0, which
	// makes 0 the refused size until a test sets another.
	unsigned int refuse_authsize;
} taead;

// Length 3 is the one refusal; any other length passes, 0 included. The rfc4106 and rfc4543 tests
// over "tanykey" depend on that, as they hand down an empty inner key.
int taead_setkey(struct crypto_aead *, const u8 *, unsigned int keylen) { return keylen == 3 ? -EINVAL : 0; }
int taead_setauthsize(struct crypto_aead *, unsigned int authsize)
{
	return authsize == taead.refuse_authsize ? -ERANGE : 0;
}
// The request isn't looked at, which is why tests can pass null lists and a null IV to this
// algorithm.
int taead_encrypt(struct aead_request *) { return ++taead.encrypts, 0; }
int taead_decrypt(struct aead_request *) { return ++taead.decrypts, 0; }

/*
 * The walk's AEAD forms on a test AEAD "twalk" (16-byte blocks, chunk 16):
 * each piece is XOR-ed with 0x5a and recorded.
 */
struct twalk_obs {
	// The size the walk offered in each step, not the bytes consumed, so a piece of 20 is recorded
	// as 20 even though 16 of it are processed.
	std::vector<u32> pieces;
	int start_err;
} twalk;

// Runs one request through the walk. If the walk offers no piece the start's own result is
// returned, otherwise the result of the last skcipher_walk_done.
int twalk_crypt(struct aead_request *req, bool enc)
{
	struct skcipher_walk walk;
	int err = enc ? skcipher_walk_aead_encrypt(&walk, req, false) : skcipher_walk_aead_decrypt(&walk, req, false);
	twalk.start_err = err;
	while (walk.avail) {
		twalk.pieces.push_back(walk.avail);
		// Only whole 16-byte blocks are processed. Of a 20-byte piece n is 16, and the other 4 are
		// reported to skcipher_walk_done as not processed, so they come round again at the head of
		// the next piece.
		unsigned int n = walk.avail & ~15U;
		u8 *src = (u8 *)walk.src.virt.addr, *dst = (u8 *)walk.dst.virt.addr;
		for (unsigned int i = 0; i < n; i++)
			dst[i] = src[i] ^ 0x5a;
		err = skcipher_walk_done(&walk, (int)(walk.avail - n));
	}
	return err;
}
int twalk_encrypt(struct aead_request *req) { return twalk_crypt(req, true); }
int twalk_decrypt(struct aead_request *req) { return twalk_crypt(req, false); }

/*
 * An asynchronous "ctr(aes)": each request is handed to a work item that
 * runs the synchronous ctr(aes-generic) and then completes the request.
 */
struct actr_ctx {
	// The synchronous transform that does the real encryption. Each actr transform has its own,
	// allocated in actr_init, keyed through actr_setkey and freed in actr_exit.
	struct crypto_skcipher *child;
};
// Lives in the context of the outer request, so queueing needs no allocation. It must stay in
// place until the work item has run, which holds as long as the caller keeps the request until
// completion.
struct actr_req {
	struct work_struct work;
	struct skcipher_request *req;
	bool enc;
	// Room for the child's request and its context. actr_work uses it as a struct
	// skcipher_request, hence the explicit alignment on a byte array.
	alignas(8) u8 sub[sizeof(struct skcipher_request) + SKCIPHER_MAX_SYNC_REQSIZE];
};
// Raised once per request in the work item. Comparing it before and after an operation shows that
// the asynchronous cipher really took part.
int actr_completions;

void actr_work(struct work_struct *work)
{
	struct actr_req *r = container_of(work, struct actr_req, work);
	struct skcipher_request *req = r->req;
	auto *ctx = (struct actr_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	auto *sub = (struct skcipher_request *)r->sub;

	skcipher_request_set_tfm(sub, ctx->child);
	// The child is synchronous, so it needs no callback and its result comes back from the call
	// below.
	skcipher_request_set_callback(sub, 0, nullptr, nullptr);
	// Lists, length and IV are the outer request's own, not copies. The caller's IV and lists
	// therefore have to stay valid until the completion, not merely until the encrypt call
	// returns.
	skcipher_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
	int err = r->enc ? crypto_skcipher_encrypt(sub) : crypto_skcipher_decrypt(sub);
	// Counted before completing, because the completion may wake the test that reads the counter.
	actr_completions++;
	// This must be the last use of req and r: once the owner is told, it may free the request, and
	// r lies inside it.
	req->base.complete(req->base.data, err);
}
int actr_queue(struct skcipher_request *req, bool enc)
{
	auto *r = (struct actr_req *)skcipher_request_ctx(req);
	INIT_WORK(&r->work, actr_work);
	// Both fields are set before schedule_work, since the worker may run as soon as the item is
	// queued. After that point this function leaves the request alone.
	r->req = req;
	r->enc = enc;
	schedule_work(&r->work);
	// Promises the caller that the real result will arrive through its callback, so an error from
	// the child is seen there and not here.
	return -EINPROGRESS;
}
int actr_encrypt(struct skcipher_request *req) { return actr_queue(req, true); }
int actr_decrypt(struct skcipher_request *req) { return actr_queue(req, false); }
int actr_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_skcipher_setkey(((struct actr_ctx *)crypto_skcipher_ctx(tfm))->child, key, keylen);
}
int actr_init(struct crypto_skcipher *tfm)
{
	// Asked for by its generic cipher's name rather than as "ctr(aes)", which is also the name
	// this asynchronous algorithm registers under and could lead back to itself.
	struct crypto_skcipher *child = crypto_alloc_skcipher("ctr(aes-generic)", 0, 0);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	((struct actr_ctx *)crypto_skcipher_ctx(tfm))->child = child;
	// Tells the API how much context to allocate with each request. Without it actr_queue would
	// write its struct past the end of the request.
	crypto_skcipher_set_reqsize(tfm, sizeof(struct actr_req));
	return 0;
}
void actr_exit(struct crypto_skcipher *tfm) { crypto_free_skcipher(((struct actr_ctx *)crypto_skcipher_ctx(tfm))->child); }

/*
 * An asynchronous "cbcmac(aes)": each digest is handed to a work item that
 * runs the synchronous cbcmac(aes-generic) over a copy of the data.
 */
struct ahmac_req {
	// The work item gets only the address of this member; container_of leads from it to the struct
	// and so to the request.
	struct work_struct work;
	struct ahash_request *req;
};
int ahmac_completions;

// The transform's context is nothing but one pointer to the child hash, which matches the ctx_size
// given at registration. Init, setkey, digest and exit all reach the child through here.
struct crypto_shash **ahmac_child(struct crypto_ahash *tfm) { return (struct crypto_shash **)crypto_ahash_ctx(tfm); }
void ahmac_work(struct work_struct *work)
{
	struct ahash_request *req = container_of(work, struct ahmac_req, work)->req;
	// The child takes one continuous buffer while the request carries a scatterlist, so the pieces
	// are gathered first. A zero-length digest skips the copy, as there may be no list entry to
	// read.
	std::vector<u8> data(req->len);
	if (req->len)
		sg_copy_to_buffer(req->src, (unsigned int)sg_nents_for_len(req->src, req->len), data.data(),
				  req->len);
	int err = crypto_shash_tfm_digest(*ahmac_child(crypto_ahash_reqtfm(req)), data.data(), req->len,
					  req->result);
	// Same order as in actr_work: count, then complete, then touch nothing of the request.
	ahmac_completions++;
	req->base.complete(req->base.data, err);
}
// The one-shot digest is the only operation this hash offers, so a template over it has to hash
// with a single request and not with init, update and final.
int ahmac_digest(struct ahash_request *req)
{
	auto *r = (struct ahmac_req *)ahash_request_ctx(req);
	INIT_WORK(&r->work, ahmac_work);
	r->req = req;
	schedule_work(&r->work);
	return -EINPROGRESS;
}
int ahmac_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(*ahmac_child(tfm), key, keylen);
}
int ahmac_init(struct crypto_ahash *tfm)
{
	struct crypto_shash *child = crypto_alloc_shash("cbcmac(aes-generic)", 0, 0);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	*ahmac_child(tfm) = child;
	return 0;
}
void ahmac_exit(struct crypto_ahash *tfm) { crypto_free_shash(*ahmac_child(tfm)); }

// A 16-byte single-block cipher other than AES: XOR with the key's first byte.
void x16_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	// The whole context is this one byte, copied from the key in x16_setkey, hence the ctx_size of
	// 1 where the cipher is registered.
	u8 k = *(u8 *)crypto_tfm_ctx(tfm);
	for (int i = 0; i < 16; i++)
		dst[i] = src[i] ^ k;
}
int x16_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	*(u8 *)crypto_tfm_ctx(tfm) = key[0];
	return 0;
}

// The fixture owns what the tests register and allocate. Algorithms go in through the register
// functions, which note them for removal, and buffers come from pages(), so a test that stops
// early at a failed assertion still leaves nothing of these behind. Transforms are not tracked:
// each test frees its own.
struct aeads : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		// These are globals that outlive a test, so counts and refusals from the one before are
		// cleared here.
		taead = {};
		twalk = {};
		actr_completions = 0;
		// Ciphers, modes and hashes are started before the templates the tests build on them, and
		// TearDown stops them in exactly the reverse order.
		ASSERT_EQ(crypto_aes_start(), 0);
		ASSERT_EQ(crypto_ctr_start(), 0);
		ASSERT_EQ(crypto_null_start(), 0);
		ASSERT_EQ(crypto_ghash_start(), 0);
		ASSERT_EQ(crypto_gcm_start(), 0);
		ASSERT_EQ(crypto_ccm_start(), 0);
		ASSERT_EQ(crypto_authenc_start(), 0);
		ASSERT_EQ(crypto_authencesn_start(), 0);
	}
	void TearDown() override
	{
		// The tests' own algorithms go first, while the modules they may rest on are still
		// running.
		for (auto *r : reg_)
			crypto_unregister_aead(r);
		for (auto *r : sreg_)
			crypto_unregister_skcipher(r);
		for (auto *r : areg_)
			crypto_unregister_ahash(r);
		crypto_authencesn_stop();
		crypto_authenc_stop();
		crypto_ccm_stop();
		crypto_gcm_stop();
		crypto_ghash_stop();
		crypto_null_stop();
		crypto_ctr_stop();
		crypto_aes_stop();
		for (auto &[page, order] : pages_)
			__free_pages(page, order);
		ktest_run_tasks();
		crypto_test::TearDown();
	}

	// Fills in a working algorithm but doesn't register it, so the caller can change fields first.
	// The driver name is the name plus "-generic": "taead" becomes "taead-generic".
	struct aead_alg *test_aead(const char *name, unsigned int maxauthsize)
	{
		// Each algorithm is a heap object of its own, since its address is handed out and
		// registered and must not move when the vector grows.
		aeads_.push_back(std::make_unique<struct aead_alg>());
		struct aead_alg *alg = aeads_.back().get();
		alg->setkey = taead_setkey;
		alg->setauthsize = taead_setauthsize;
		alg->encrypt = taead_encrypt;
		alg->decrypt = taead_decrypt;
		alg->ivsize = 12;
		alg->maxauthsize = maxauthsize;
		alg->base.blocksize = 1;
		strscpy(alg->base.name, name, sizeof(alg->base.name));
		strscpy(alg->base.driver_name, (std::string(name) + "-generic").c_str(), sizeof(alg->base.driver_name));
		return alg;
	}
	void register_aead(struct aead_alg *alg)
	{
		// A failed ASSERT returns from this function, so an algorithm that wasn't registered never
		// gets into reg_ and TearDown won't try to remove it.
		ASSERT_EQ(crypto_register_aead(alg), 0);
		reg_.push_back(alg);
	}
	void register_async_ctr()
	{
		sks_.push_back(std::make_unique<struct skcipher_alg>());
		struct skcipher_alg *alg = sks_.back().get();
		alg->setkey = actr_setkey;
		alg->encrypt = actr_encrypt;
		alg->decrypt = actr_decrypt;
		alg->init = actr_init;
		alg->exit = actr_exit;
		alg->min_keysize = 16;
		alg->max_keysize = 32;
		alg->ivsize = 16;
		alg->chunksize = 16;
		alg->base.blocksize = 1;
		// Marks the algorithm as one that may answer -EINPROGRESS. The templates built on it are
		// expected to carry the flag too, which the asynchronous test checks.
		alg->base.flags = CRYPTO_ALG_ASYNC;
		alg->base.ctx_size = sizeof(struct actr_ctx);
		// Below the 100 of ctr(aes-generic), so the shared name "ctr(aes)" still favours the
		// synchronous one. The tests reach this one by its driver name.
		alg->base.priority = 50;
		strscpy(alg->base.name, "ctr(aes)", sizeof(alg->base.name));
		strscpy(alg->base.driver_name, "ctr-aes-async", sizeof(alg->base.driver_name));
		ASSERT_EQ(crypto_register_skcipher(alg), 0);
		sreg_.push_back(alg);
	}
	void register_async_cbcmac()
	{
		// Static, so the registered struct outlives this call. It is cleared and filled anew each
		// time, which means this function can be used once per test, after TearDown has removed
		// the earlier registration.
		static struct ahash_alg alg;
		alg = {};
		alg.digest = ahmac_digest;
		alg.setkey = ahmac_setkey;
		alg.init_tfm = ahmac_init;
		alg.exit_tfm = ahmac_exit;
		alg.reqsize = sizeof(struct ahmac_req);
		alg.statesize = 16;
		alg.digestsize = 16;
		alg.base.blocksize = 1;
		alg.base.flags = CRYPTO_ALG_ASYNC;
		alg.base.ctx_size = sizeof(struct crypto_shash *);
		alg.base.priority = 50;
		strscpy(alg.base.name, "cbcmac(aes)", sizeof(alg.base.name));
		strscpy(alg.base.driver_name, "cbcmac-aes-async", sizeof(alg.base.driver_name));
		ASSERT_EQ(crypto_register_ahash(&alg), 0);
		areg_.push_back(&alg);
	}
	// Returns 2^order adjoining pages. They are freed in TearDown, not by the caller, so their
	// contents can still be read after a request is done with them.
	u8 *pages(unsigned int order)
	{
		struct page *page = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(page, nullptr);
		pages_.push_back({page, order});
		return (u8 *)page_address(page);
	}
	// Random entry lengths of 1-40 bytes covering total.
	static std::vector<unsigned int> cut(std::mt19937 &rng, unsigned int total)
	{
		std::vector<unsigned int> lens;
		for (unsigned int done = 0; done < total;) {
			// Each draw is 1 to 40, and the last is trimmed to what remains. A total of 50 with
			// draws of 33 and 40 gives the entries 33 and 17.
			unsigned int l = std::min(total - done, 1 + (unsigned int)rng() % 40);
			lens.push_back(l);
			done += l;
		}
		// A total of 0 still gives one entry, of length 0, so the caller has a list to pass.
		if (lens.empty())
			lens.push_back(0);
		return lens;
	}

	// err is the final result, whether returned at once or delivered later. callbacks stays 0 when
	// the answer came straight from the call, so 1 shows an asynchronous completion.
	struct run_result {
		int err;
		bytes out;
		int callbacks;
	};
	/*
	 * One request from in to a fresh buffer (or in place) over the given
	 * list cuts: the result, the destination's bytes (out_len of them), and
	 * how often the callback ran; an asynchronous answer is waited for.
	 */
	run_result run(struct crypto_aead *tfm, bool enc, const bytes &in, unsigned int assoclen, unsigned int out_len,
		       bytes iv, bool in_place = true, std::mt19937 *rng = nullptr, const bytes *dst_init = nullptr)
	{
		// The input starts with the associated data, and the rest is the text, or text and tag
		// when decrypting. in must be at least assoclen long, or this unsigned subtraction wraps.
		unsigned int cryptlen = (unsigned int)in.size() - assoclen;
		// Encryption writes a tag beyond the input and decryption writes less than it reads, so
		// the larger of the two sizes is used for both buffers. With 20 bytes of associated data,
		// 17 of text and a 16-byte tag, that is max(37, 53) = 53.
		unsigned int room = std::max((unsigned int)in.size(), out_len);
		u8 *src = pages(1), *dst = in_place ? nullptr : pages(1);
		// Near a page end, so entries cross pages.
		if (rng) {
			// Puts the source 1 to 300 bytes before the end of the first of its two pages. What
			// follows must fit in the second page, which limits how long the input and output of
			// one run can be.
			src += PAGE_SIZE - 1 - (*rng)() % 300;
			if (!in_place)
				dst += PAGE_SIZE - (*rng)() % 300;
		}
		// From here dst is the place to read the result in both modes.
		if (in_place)
			dst = src;
		// The bytes after the input, where the tag will go when encrypting, get a recognisable
		// filler instead of whatever the page held.
		memset(src, 0xee, room);
		memcpy(src, in.data(), in.size());
		if (!in_place) {
			// A different filler for the destination. Tests compare against 0xdd to prove that a
			// refused request wrote nothing there.
			memset(dst, 0xdd, room);
			// Some templates leave the associated data in the destination to the caller. Tests of
			// those pass it here, so the whole output can be compared in one go; without it, the
			// output shows whether the template copied it.
			if (dst_init)
				memcpy(dst, dst_init->data(), dst_init->size());
		}
		// Source and destination are cut independently, so their entry boundaries seldom line up
		// and the code under test has to cope with differing pieces. Without a generator each is a
		// single entry.
		auto ssg = rng ? sg_list(src, cut(*rng, room)) : sg_list(src, {room});
		auto dsg = in_place ? ssg : rng ? sg_list(dst, cut(*rng, room)) : sg_list(dst, {room});
		struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
		// Lives on the stack, which is sound because the function waits for the completion before
		// it returns.
		struct cb {
			struct crypto_wait wait;
			int calls;
		} cb = {};
		crypto_init_wait(&cb.wait);
		aead_request_set_callback(
			req, CRYPTO_REQ_MAY_SLEEP | CRYPTO_REQ_MAY_BACKLOG,
			[](void *data, int err) {
				auto *c = (struct cb *)data;
				// Counted before crypto_req_done, which may wake the waiting thread and let it
				// read the count.
				c->calls++;
				crypto_req_done(&c->wait, err);
			},
			&cb);
		aead_request_set_ad(req, assoclen);
		// iv is this function's own copy. An algorithm that steps the IV while working changes the
		// copy, and the caller can use the same value for the next run.
		aead_request_set_crypt(req, ssg.data(), dsg.data(), cryptlen, iv.data());
		int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
		// With the backlog flag set, -EBUSY too means that the request was taken and will complete
		// later. Freeing it without waiting would pull it from under the worker.
		if (err == -EINPROGRESS || err == -EBUSY) {
			wait_for_completion(&cb.wait.completion);
			err = cb.wait.err;
		}
		aead_request_free(req);
		return {err, bytes(dst, dst + out_len), cb.calls};
	}

	struct crypto_aead *alloc(const char *name, const bytes &key, unsigned int authsize)
	{
		// On an allocation error the failure is recorded and null returned, so callers check for
		// null before use. A refused key or tag size is recorded as well, but the transform is
		// still returned. The caller frees it.
		struct crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
		EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
		if (IS_ERR(tfm))
			return nullptr;
		EXPECT_EQ(crypto_aead_setkey(tfm, key.data(), (unsigned int)key.size()), 0) << name;
		EXPECT_EQ(crypto_aead_setauthsize(tfm, authsize), 0) << name << " tag " << authsize;
		return tfm;
	}

	std::vector<std::unique_ptr<struct aead_alg>> aeads_;
	std::vector<std::unique_ptr<struct skcipher_alg>> sks_;
	// These three lists hold what is registered at the moment, while aeads_ and sks_ above own the
	// structs. An algorithm can be owned without being registered, as when a test expects
	// registration to fail.
	std::vector<struct aead_alg *> reg_;
	std::vector<struct skcipher_alg *> sreg_;
	std::vector<struct ahash_alg *> areg_;
	std::vector<std::pair<struct page *, unsigned int>> pages_;
};

/* The type */

TEST_F(aeads, type_rules_key_flag_tag_sizes_and_room_for_the_tag)
{
	// An instance without its free is refused with a warning.
	ktest_expect_warning("crypto/aead.cpp:");
	struct aead_alg *alg = test_aead("taead", 16);
	register_aead(alg);
	EXPECT_EQ(alg->chunksize, 1u) << "a zero chunk size becomes the block size";
	EXPECT_EQ(alg->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_AEAD);
	struct crypto_aead *tfm = crypto_alloc_aead("taead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u) << "the tag starts at its largest";

	// No key yet: refused before the algorithm runs.
	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	// 32 bytes are more than the 16-byte tag, so when decryption is refused below, the missing key
	// is the only possible cause.
	aead_request_set_crypt(req, nullptr, nullptr, 32, nullptr);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);
	EXPECT_EQ(crypto_aead_decrypt(req), -ENOKEY);
	u8 key[4] = {};
	EXPECT_EQ(crypto_aead_setkey(tfm, key, 3), -EINVAL);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY) << "a failed key leaves it unkeyed";
	EXPECT_EQ(crypto_aead_setkey(tfm, key + 1, 4), 0) << "a misaligned key is fine";
	EXPECT_EQ(crypto_aead_encrypt(req), 0);
	EXPECT_EQ(taead.encrypts, 1);

	// Tag sizes: 0 and above the largest are the type's refusals, then the algorithm's.
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	taead.refuse_authsize = 9;
	// 9 lies within 1 to 16, so the type lets it through and the algorithm's own -ERANGE comes
	// back.
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 9), -ERANGE);
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u) << "a refused size changes nothing";
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 1), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);

	// Decryption needs room for the tag: 15 of 16 is refused, 16 reaches the algorithm.
	aead_request_set_crypt(req, nullptr, nullptr, 8, nullptr);
	EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL);
	aead_request_set_crypt(req, nullptr, nullptr, 15, nullptr);
	EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL);
	// The counter is still 0 after both refusals, so the length check sits in front of the
	// algorithm.
	EXPECT_EQ(taead.decrypts, 0);
	// 16 bytes with a 16-byte tag is an empty text, which is a valid message.
	aead_request_set_crypt(req, nullptr, nullptr, 16, nullptr);
	EXPECT_EQ(crypto_aead_decrypt(req), 0);
	EXPECT_EQ(taead.decrypts, 1);
	aead_request_free(req);
	crypto_free_aead(tfm);

	// An algorithm without a tag accepts tag size 0.
	struct aead_alg *notag = test_aead("tnotag", 0);
	register_aead(notag);
	tfm = crypto_alloc_aead("tnotag", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The refused size is still 9 from the steps above, so the algorithm's own hook agrees to 0
	// here.
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 1), -EINVAL);
	crypto_free_aead(tfm);

	// Registration limits: 512 is the largest tag, IV and chunk.
	for (int field = 0; field < 3; field++) {
		struct aead_alg *big = test_aead(("tbig" + std::to_string(field)).c_str(), 16);
		// Picks the one field to push over its limit; the other two keep valid values, so the
		// refusal has a single cause.
		u32 *f = field == 0 ? &big->maxauthsize : field == 1 ? &big->ivsize : &big->chunksize;
		*f = 513;
		EXPECT_EQ(crypto_register_aead(big), -EINVAL) << field;
		*f = 512;
		// The same struct is registered after having been refused, so a failed registration must
		// not leave anything behind that blocks the name.
		register_aead(big);
	}

	// Arrays go on and come off whole, the first entry too.
	std::vector<struct aead_alg> pair = {*test_aead("tpair0", 16), *test_aead("tpair1", 16)};
	ASSERT_EQ(crypto_register_aeads(pair.data(), 2), 0);
	EXPECT_EQ(lookup("tpair0"), "tpair0-generic");
	EXPECT_EQ(lookup("tpair1"), "tpair1-generic");
	crypto_unregister_aeads(pair.data(), 2);
	// The lookup gives the error number as text, and -2 is -ENOENT. The flag keeps the lookup from
	// trying to load a module for the missing name.
	EXPECT_EQ(lookup("tpair0", 0, CRYPTO_ALG_NO_AUTOLOAD), "-2");
	EXPECT_EQ(lookup("tpair1", 0, CRYPTO_ALG_NO_AUTOLOAD), "-2");

	// An instance without its free is refused with a warning.
	struct crypto_template *gcm = crypto_lookup_template("gcm");
	ASSERT_NE(gcm, nullptr);
	// Zeroed memory leaves the free pointer null, which is the condition being tested. Since the
	// registration is refused, ownership stays here and the test frees the instance itself.
	auto *inst = (struct aead_instance *)kzalloc(sizeof(struct aead_instance), GFP_KERNEL);
	ASSERT_NE(inst, nullptr);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(aead_register_instance(gcm, inst), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	kfree(inst);
	// Gives back the module reference that came with the template lookup; while it is held the
	// module can't be removed.
	module_put(gcm->module);
}

/* GCM */

// The published GCM cases with 96-bit IVs (SP 800-38D's examples).
struct gcm_vector {
	const char *key, *iv, *ad, *plain, *cipher, *tag;
};
// The last case has 60 bytes of text and 20 of associated data. Neither is a multiple of 16, so
// GHASH has to pad them with 4 and 12 zero bytes, each on its own.
const gcm_vector gcm_vectors[] = {
	{"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
	{"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
	 "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
	{"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
	 "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
	 "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
	 "4d5c2af327cd64a62cf35abd2ba6fab4"},
	{"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
	 "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
	 "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
	 "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST_F(aeads, gcm_published_vectors_in_place_and_out_of_place)
{
	// A fixed seed gives the same keys, lengths and cuts on every run, so a failure can be
	// repeated. Adding a draw in the middle changes everything after it.
	std::mt19937 rng(38);
	for (const auto &v : gcm_vectors) {
		bytes key = hex(v.key), iv = hex(v.iv), ad = hex(v.ad), plain = hex(v.plain);
		bytes sealed = cat({ad, hex(v.cipher), hex(v.tag)});
		struct crypto_aead *tfm = alloc("gcm(aes)", key, 16);
		ASSERT_NE(tfm, nullptr);
		for (int in_place = 0; in_place < 2; in_place++) {
			auto enc = run(tfm, true, cat({ad, plain}), (unsigned int)ad.size(), (unsigned int)sealed.size(), iv,
				       in_place, &rng, &ad);
			EXPECT_EQ(enc.err, 0);
			EXPECT_EQ(enc.out, sealed) << v.cipher << " in place " << in_place;
			// The output asked for stops short of the tag, so the comparison covers just the
			// associated data and the recovered text.
			auto dec = run(tfm, false, sealed, (unsigned int)ad.size(), (unsigned int)(ad.size() + plain.size()),
				       iv, in_place, &rng, &ad);
			EXPECT_EQ(dec.err, 0);
			EXPECT_EQ(dec.out, cat({ad, plain}));
		}
		crypto_free_aead(tfm);
	}
}

TEST_F(aeads, gcm_random_lengths_tags_and_lists_equal_openssl)
{
	struct crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "gcm_base(ctr(aes-generic),ghash-generic)");
	EXPECT_EQ(crypto_aead_ivsize(tfm), 12u);
	EXPECT_EQ(crypto_aead_chunksize(tfm), 16u);
	EXPECT_EQ(tfm->base.alg->priority, 100) << "(ctr 100 + ghash 100) / 2";

	// The allowed tag sizes, and the refused ones around them.
	for (unsigned int t = 0; t <= 17; t++) {
		// && binds before ||, so this reads as 4, 8, or anything from 12 to 16.
		bool ok = t == 4 || t == 8 || t >= 12 && t <= 16;
		EXPECT_EQ(crypto_aead_setauthsize(tfm, t), ok ? 0 : -EINVAL) << t;
	}
	const unsigned int tags[] = {4, 8, 12, 13, 14, 15, 16};
	std::mt19937 rng(4106);

	// Nothing to hash but the all-zero length block, whose GHASH is zero: the tag is E(K, J0).
	{
		bytes key(16), iv(12);
		for (auto *b : {&key, &iv})
			for (auto &c : *b)
				c = (u8)rng();
		ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
		ASSERT_EQ(crypto_aead_setauthsize(tfm, 16), 0);
		// With a 12-byte IV, GCM's first counter block is the IV followed by a 32-bit 1.
		// Encrypting that single block gives the expected tag without using OpenSSL's GCM.
		bytes j0 = cat({iv, {0, 0, 0, 1}}), ej0(32);
		int len = 0;
		EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
		EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
		EVP_CIPHER_CTX_set_padding(ctx, 0);
		EVP_EncryptUpdate(ctx, ej0.data(), &len, j0.data(), 16);
		EVP_CIPHER_CTX_free(ctx);
		ej0.resize(16);
		EXPECT_EQ(run(tfm, true, {}, 0, 16, iv).out, ej0);
	}
	for (int round = 0; round < 60; round++) {
		bytes key(16 + 8 * (round % 3)), iv(12);
		for (auto *b : {&key, &iv})
			for (auto &c : *b)
				c = (u8)rng();
		// Round 1: associated data 20 and text 17, padded with 12 and 15 zeros.
		unsigned int alen = round == 1 ? 20 : rng() % 301, clen = round == 1 ? 17 : rng() % 301;
		bytes ad(alen), plain(clen);
		for (auto *b : {&ad, &plain})
			for (auto &c : *b)
				c = (u8)rng();
		// Key sizes repeat every 3 rounds, tag sizes every 7 and in-place use every 2. These share
		// no factor, so 42 rounds meet each combination and 60 cover them all.
		unsigned int tag = tags[round % 7];
		ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), (unsigned int)key.size()), 0);
		ASSERT_EQ(crypto_aead_setauthsize(tfm, tag), 0);
		bytes want = cat({ad, openssl_gcm(key, iv, ad, plain, tag)});
		bool in_place = round % 2;
		auto enc = run(tfm, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, in_place, &rng, &ad);
		ASSERT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want) << alen << "+" << clen << " tag " << tag << " in place " << in_place;
		auto dec = run(tfm, false, want, alen, alen + clen, iv, in_place, &rng, &ad);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(dec.out, cat({ad, plain}));

		// One flipped tag bit: -EBADMSG, the destination holding the plaintext.
		bytes bad = want;
		// Counts back 0 to tag - 1 bytes from the end, so the flipped bit is always inside the tag
		// and never in the ciphertext. That way the decrypted text still has to come out right.
		bad[bad.size() - 1 - rng() % tag] ^= (u8)(1 << rng() % 8);
		auto forged = run(tfm, false, bad, alen, alen + clen, iv, in_place, &rng, &ad);
		EXPECT_EQ(forged.err, -EBADMSG);
		EXPECT_EQ(bytes(forged.out.begin() + alen, forged.out.end()), plain);
	}
	crypto_free_aead(tfm);
}

TEST_F(aeads, gcm_instances_check_their_inner_algorithms)
{
	// gcm_base takes the names unchanged.
	struct crypto_aead *tfm = crypto_alloc_aead("gcm_base(ctr(aes-generic),ghash-generic)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_name(crypto_aead_tfm(tfm)), "gcm(aes)");
	crypto_free_aead(tfm);

	struct crypto_template *gcm_base = crypto_lookup_template("gcm_base");
	ASSERT_NE(gcm_base, nullptr);
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute a1 = {{sizeof(a1), CRYPTO_ATTR_ALG}, {}}, a2 = a1;
	// The parameter table a template gets: the wanted type, then the names, then a null. It holds
	// pointers to a1, a2 and ta, so writing another name into them changes the next call. Calling
	// create directly shows the template's own error code.
	struct crypto_attr *tb[] = {&ta.attr, &a1.attr, &a2.attr, nullptr};
	// Not GHASH; not a counter mode.
	strscpy(a1.data.name, "ctr(aes)", sizeof(a1.data.name));
	strscpy(a2.data.name, "digest_null", sizeof(a2.data.name));
	EXPECT_EQ(gcm_base->create(gcm_base, tb), -EINVAL);
	strscpy(a1.data.name, "ecb(cipher_null)", sizeof(a1.data.name));
	strscpy(a2.data.name, "ghash", sizeof(a2.data.name));
	EXPECT_EQ(gcm_base->create(gcm_base, tb), -EINVAL);
	// Asked for as another type.
	ta.data.type = CRYPTO_ALG_TYPE_SKCIPHER;
	// The first name is put back to a proper counter mode, so the wrong type is the only thing
	// left to object to.
	strscpy(a1.data.name, "ctr(aes)", sizeof(a1.data.name));
	EXPECT_EQ(gcm_base->create(gcm_base, tb), -EINVAL);
	module_put(gcm_base->module);

	// No memory to work out the hash key: the key is refused and the transform stays unkeyed.
	tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	bytes key(16, 0x11);
	{
		// Allocations fail until the end of this block. The transform was allocated before it, so
		// only what setkey itself needs is affected.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(crypto_aead_setkey(tfm, key.data(), 16), -ENOMEM);
	}
	EXPECT_NE(crypto_aead_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING, 0u);
	crypto_free_aead(tfm);

	// rfc4106 wants an inner IV of 12: ccm(aes) has 16.
	EXPECT_EQ(PTR_ERR(crypto_alloc_aead("rfc4106(ccm(aes))", 0, 0)), -ENOENT);
	// A cipher name too long for ctr(...).
	std::string longname = "gcm(" + std::string(124, 'a') + ")";
	EXPECT_TRUE(IS_ERR(crypto_alloc_aead(longname.c_str(), 0, 0)));
}

TEST_F(aeads, rfc4106_and_rfc4543_equal_openssl_gcm)
{
	std::mt19937 rng(4543);
	bytes key = hex("feffe9928665731c6d6a8f9467308308"), salt = hex("cafebabe"), iv = hex("facedbaddecaf888");
	// The 12-byte GCM nonce is the 4-byte salt from the end of the key followed by the 8-byte IV
	// of the request. OpenSSL gets it ready joined.
	bytes nonce_iv = cat({salt, iv});
	struct crypto_aead *r6 = alloc("rfc4106(gcm(aes))", cat({key, salt}), 16);
	struct crypto_aead *r3 = alloc("rfc4543(gcm(aes))", cat({key, salt}), 16);
	ASSERT_NE(r6, nullptr);
	ASSERT_NE(r3, nullptr);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(r6)), "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))");
	EXPECT_EQ(crypto_aead_ivsize(r6), 8u);

	for (unsigned int t = 0; t <= 16; t++) {
		EXPECT_EQ(crypto_aead_setauthsize(r6, t), t == 8 || t == 12 || t == 16 ? 0 : -EINVAL) << t;
		EXPECT_EQ(crypto_aead_setauthsize(r3, t), t == 16 ? 0 : -EINVAL) << t;
	}
	u8 short_key[3] = {};
	EXPECT_EQ(crypto_aead_setkey(r6, short_key, 3), -EINVAL);
	// Needed after the refusal just above: a failed setkey leaves the transform without a key, and
	// the rounds below would end in -ENOKEY.
	ASSERT_EQ(crypto_aead_setkey(r6, cat({key, salt}).data(), 20), 0);

	for (int round = 0; round < 16; round++) {
		unsigned int alen = round % 2 ? 20 : 16, clen = round ? rng() % 200 : 0, tag = 8 + 4 * (round % 3);
		// The associated data ends in the 8-byte IV, so 16 or 20 bytes leave 8 or 12 of SPI and
		// sequence number.
		bytes spi_seq(alen - 8), plain(clen);
		for (auto *b : {&spi_seq, &plain})
			for (auto &c : *b)
				c = (u8)rng();
		bytes ad = cat({spi_seq, iv});
		// Rounds 0 and 1 of each four run in place, 2 and 3 don't. As the length of the associated
		// data alternates each round, both lengths meet both modes.
		bool in_place = round % 4 < 2;

		// rfc4106: GCM over SPI and sequence number; the IV in the data is not authenticated.
		ASSERT_EQ(crypto_aead_setauthsize(r6, tag), 0);
		bytes want = cat({ad, openssl_gcm(key, nonce_iv, spi_seq, plain, tag)});
		auto enc = run(r6, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, in_place, &rng, &ad);
		EXPECT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want) << "rfc4106 " << alen << "+" << clen;
		auto dec = run(r6, false, want, alen, alen + clen, iv, in_place, &rng, &ad);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(dec.out, cat({ad, plain}));

		// rfc4543: GMAC over everything; the text is copied, not encrypted.
		bytes all = cat({ad, plain});
		// With no text OpenSSL returns just the 16-byte tag, computed over everything passed as
		// associated data.
		bytes want3 = cat({all, openssl_gcm(key, nonce_iv, all, {}, 16)});
		// No destination bytes are passed in, so out of place the associated data and text in the
		// result show that rfc4543 copies them itself.
		auto mac = run(r3, true, all, alen, (unsigned int)want3.size(), iv, in_place, &rng);
		EXPECT_EQ(mac.err, 0);
		EXPECT_EQ(mac.out, want3) << "rfc4543 " << alen << "+" << clen;
		auto chk = run(r3, false, want3, alen, (unsigned int)all.size(), iv, in_place, &rng);
		EXPECT_EQ(chk.err, 0);
		EXPECT_EQ(chk.out, all);
		want3[want3.size() - 1] ^= 1;
		// No output is asked for here, as the result code is all that counts.
		EXPECT_EQ(run(r3, false, want3, alen, 0, iv, in_place).err, -EBADMSG);
	}
	// Associated data other than 16 or 20 bytes: refused before any work.
	for (unsigned int alen : {0u, 8u, 17u, 24u}) {
		bytes in(alen + 16, 0x11);
		auto r = run(r6, true, in, alen, (unsigned int)in.size(), iv, false);
		EXPECT_EQ(r.err, -EINVAL) << alen;
		// The destination still holds the filler from run(), so neither text nor associated data
		// was written before the refusal.
		EXPECT_EQ(r.out, bytes(in.size(), 0xdd)) << "the destination is untouched";
		EXPECT_EQ(run(r3, false, in, alen, 0, iv).err, -EINVAL) << alen;
	}
	crypto_free_aead(r6);
	crypto_free_aead(r3);

	// Over an inner algorithm that takes any key, the nonce alone is the shortest key: the inner one is empty.
	register_aead(test_aead("tanykey", 16));
	for (const char *name : {"rfc4106(tanykey)", "rfc4543(tanykey)"}) {
		struct crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
		EXPECT_EQ(crypto_aead_setkey(tfm, short_key, 3), -EINVAL) << name;
		// Four bytes are all salt, so the inner algorithm gets a key of length 0, which
		// taead_setkey accepts. With 3 bytes there isn't even a whole salt.
		EXPECT_EQ(crypto_aead_setkey(tfm, salt.data(), 4), 0) << name;
		crypto_free_aead(tfm);
	}
}

/* CCM */

TEST_F(aeads, ccm_b0_and_the_length_encodings)
{
	u8 b0[16], iv[16];
	// L = 2: nonce of 13 bytes, tag 8, with associated data.
	bytes nonce = hex("00000003020100a0a1a2a3a4a5");
	iv[0] = 1;
	memcpy(iv + 1, nonce.data(), 13);
	// Filler in the two counter bytes shows that they are replaced by the message length and don't
	// leak into B0.
	memset(iv + 14, 0xaa, 2);
	ASSERT_EQ(crypto_ccm_format_b0(b0, iv, 8, 8, 23), 0);
	// The first byte is 0x40 for associated data, plus (8 - 2) / 2 = 3 in bits 3-5, which is 0x18,
	// plus L - 1 = 1: 0x59. The last two bytes hold the length, 23 = 0x17.
	EXPECT_EQ(bytes(b0, b0 + 16), hex("5900000003020100a0a1a2a3a4a50017"));
	// No associated data: bit 6 clear; tag 16 gives 7 in bits 3-5.
	ASSERT_EQ(crypto_ccm_format_b0(b0, iv, 16, 0, 0xffff), 0);
	EXPECT_EQ(bytes(b0, b0 + 16), hex("3900000003020100a0a1a2a3a4a5ffff"));
	EXPECT_EQ(crypto_ccm_format_b0(b0, iv, 16, 0, 0x10000), -EOVERFLOW) << "65536 does not fit 2 bytes";
	// L = 3 gives a three-byte length field, so 0xffffff is the largest that fits and 0x1000000 is
	// refused.
	iv[0] = 2;
	EXPECT_EQ(crypto_ccm_format_b0(b0, iv, 4, 0, 0x1000000), -EOVERFLOW);
	ASSERT_EQ(crypto_ccm_format_b0(b0, iv, 4, 0, 0xffffff), 0);
	EXPECT_EQ(bytes(b0 + 13, b0 + 16), hex("ffffff"));
	// L = 8: only the last 4 bytes carry the length.
	iv[0] = 7;
	memset(iv + 8, 0x77, 8);
	ASSERT_EQ(crypto_ccm_format_b0(b0, iv, 4, 1, 0x12345678), 0);
	// 0x40 for associated data, (4 - 2) / 2 = 1 in bits 3-5 for 0x08, and L - 1 = 7 add up to
	// 0x4f.
	EXPECT_EQ(b0[0], 0x4f);
	EXPECT_EQ(bytes(b0 + 8, b0 + 16), hex("0000000012345678"));

	u8 a[6];
	// 65279 is 0xfeff, the last length that takes the two-byte form. From 0xff00 on the first
	// bytes serve as markers, so 65280 is written as ff fe followed by four bytes of length.
	EXPECT_EQ(crypto_ccm_format_adata(a, 65279), 2u);
	EXPECT_EQ(bytes(a, a + 2), hex("feff"));
	EXPECT_EQ(crypto_ccm_format_adata(a, 65280), 6u);
	EXPECT_EQ(bytes(a, a + 6), hex("fffe0000ff00"));
}

// The packet vectors of RFC 3610 (AES-128, 13-byte nonce, 8-byte tag, 8 bytes of header).
struct ccm_vector {
	// len counts the whole packet, header included, while out leaves the header off and adds the
	// tag. Both are 8 bytes, so out is len bytes long as well: 31 - 8 + 8 = 31.
	const char *nonce;
	unsigned int len;
	const char *out;
};
const ccm_vector ccm_vectors[] = {
	{"00000003020100a0a1a2a3a4a5", 31, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
	{"00000004030201a0a1a2a3a4a5", 32, "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
	{"00000005040302a0a1a2a3a4a5", 33, "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
};

TEST_F(aeads, ccm_rfc3610_vectors_and_random_lengths_equal_openssl)
{
	std::mt19937 rng(3610);
	bytes key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
	struct crypto_aead *tfm = alloc("ccm(aes)", key, 8);
	ASSERT_NE(tfm, nullptr);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
	for (const auto &v : ccm_vectors) {
		bytes in(v.len);
		for (unsigned int i = 0; i < v.len; i++)
			in[i] = (u8)i;
		// The IV has CCM's 16-byte form: L - 1, then the nonce, then L counter bytes. Here it is 1
		// + 13 + 2.
		bytes iv = cat({{1}, hex(v.nonce), {0, 0}}), ad(in.begin(), in.begin() + 8);
		bytes want = cat({ad, hex(v.out)});
		for (int in_place = 0; in_place < 2; in_place++) {
			auto enc = run(tfm, true, in, 8, v.len + 8, iv, in_place, &rng, &ad);
			EXPECT_EQ(enc.err, 0);
			EXPECT_EQ(enc.out, want) << v.nonce;
			auto dec = run(tfm, false, want, 8, v.len, iv, in_place, &rng, &ad);
			EXPECT_EQ(dec.err, 0);
			EXPECT_EQ(dec.out, in);
		}
	}

	for (unsigned int t = 0; t <= 17; t++)
		EXPECT_EQ(crypto_aead_setauthsize(tfm, t), t >= 4 && t <= 16 && t % 2 == 0 ? 0 : -EINVAL) << t;
	for (int round = 0; round < 50; round++) {
		// L runs from 2 to 8 and the nonce shrinks with it from 13 to 7 bytes. The tag size
		// follows the same remainder, so L = 2 goes with a 4-byte tag and L = 8 with 16.
		unsigned int l = 2 + round % 7, tag = 4 + 2 * (round % 7);
		bytes k(16 + 8 * (round % 3)), nonce(15 - l);
		for (auto *b : {&k, &nonce})
			for (auto &c : *b)
				c = (u8)rng();
		unsigned int alen = rng() % 301, clen = rng() % 301;
		bytes ad(alen), plain(clen);
		for (auto *b : {&ad, &plain})
			for (auto &c : *b)
				c = (u8)rng();
		ASSERT_EQ(crypto_aead_setkey(tfm, k.data(), (unsigned int)k.size()), 0);
		ASSERT_EQ(crypto_aead_setauthsize(tfm, tag), 0);
		// The counter bytes are filled with 0x5c on purpose. OpenSSL is given the nonce alone, so
		// the results agree only if the template ignores what the caller left there.
		bytes iv = cat({{(u8)(l - 1)}, nonce, bytes(l, 0x5c)});
		bytes want = cat({ad, openssl_ccm(k, nonce, ad, plain, tag)});
		bool in_place = round % 2;
		auto enc = run(tfm, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, in_place, &rng, &ad);
		ASSERT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want) << "L " << l << " " << alen << "+" << clen << " tag " << tag;
		auto dec = run(tfm, false, want, alen, alen + clen, iv, in_place, &rng, &ad);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(dec.out, cat({ad, plain}));
		bytes bad = want;
		// Offset alen + clen is the first byte of the tag, so the ciphertext stays as it was.
		bad[alen + clen] ^= 0x80;
		auto forged = run(tfm, false, bad, alen, alen + clen, iv, in_place, &rng, &ad);
		EXPECT_EQ(forged.err, -EBADMSG);
		EXPECT_EQ(bytes(forged.out.begin() + alen, forged.out.end()), plain) << "the destination holds the text";
	}

	// IV byte 0 must be 1-7.
	for (u8 b : {0, 8}) {
		bytes iv(16, 0);
		iv[0] = b;
		EXPECT_EQ(run(tfm, true, bytes(16, 1), 0, 32, iv).err, -EINVAL) << (int)b;
	}
	crypto_free_aead(tfm);
}

TEST_F(aeads, ccm_length_limit_of_a_two_byte_length_field)
{
	bytes key(16, 0x42);
	struct crypto_aead *tfm = alloc("ccm(aes)", key, 16);
	ASSERT_NE(tfm, nullptr);
	bytes nonce(13, 0x17), iv = cat({{1}, nonce, {0, 0}});
	bytes plain(65535);
	for (size_t i = 0; i < plain.size(); i++)
		plain[i] = (u8)(i * 7);
	// 32 adjoining pages, since the message and its tag go into a single list entry and would not
	// fit in the two pages that run() uses.
	struct page *page = alloc_pages(GFP_KERNEL, 5);
	u8 *buf = (u8 *)page_address(page);
	for (unsigned int len : {65535u, 65536u}) {
		memset(buf, 0, len + 16);
		// The second pass is one byte longer than the prepared text; that byte stays zero from the
		// memset. Its value doesn't matter, as the request has to be refused for its length.
		memcpy(buf, plain.data(), std::min(len, 65535u));
		auto sg = sg_list(buf, {len + 16});
		bytes ivc = iv;
		struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
		// No callback is set and nothing is waited for, because the generic CTR and CBC-MAC
		// underneath answer at once.
		aead_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, nullptr, nullptr);
		aead_request_set_ad(req, 0);
		aead_request_set_crypt(req, sg.data(), sg.data(), len, ivc.data());
		int err = crypto_aead_encrypt(req);
		aead_request_free(req);
		if (len == 65535) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(bytes(buf, buf + len + 16), openssl_ccm(key, nonce, {}, plain, 16));
		} else {
			// The IV starts with 1, so the length field has two bytes and 65535 is the longest
			// text it can state.
			EXPECT_EQ(err, -EOVERFLOW);
		}
	}
	// Associated data at the encodings' boundary, against OpenSSL.
	for (unsigned int alen : {65279u, 65280u}) {
		bytes ad(alen);
		for (size_t i = 0; i < ad.size(); i++)
			ad[i] = (u8)(i * 3);
		bytes p(5, 0x33);
		memcpy(buf, ad.data(), alen);
		memcpy(buf + alen, p.data(), 5);
		auto sg = sg_list(buf, {alen + 5 + 16});
		// Each pass gets a fresh copy, as the request may change the IV it is given.
		bytes ivc = iv;
		struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
		aead_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, nullptr, nullptr);
		aead_request_set_ad(req, alen);
		aead_request_set_crypt(req, sg.data(), sg.data(), 5, ivc.data());
		EXPECT_EQ(crypto_aead_encrypt(req), 0);
		aead_request_free(req);
		// Compares the 5 bytes of text and the 16-byte tag. The tag depends on how the length of
		// the associated data was encoded, so a wrong form at the boundary shows up here.
		EXPECT_EQ(bytes(buf + alen, buf + alen + 21), openssl_ccm(key, nonce, ad, p, 16)) << alen;
	}
	__free_pages(page, 5);
	crypto_free_aead(tfm);
}

TEST_F(aeads, ccm_instances_rfc4309_and_cbcmac)
{
	// ccm_base accepts a CTR and a MAC on the same cipher, and only those.
	struct crypto_aead *tfm = crypto_alloc_aead("ccm_base(ctr(aes-generic),cbcmac(aes-generic))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_name(crypto_aead_tfm(tfm)), "ccm(aes)");
	crypto_free_aead(tfm);
	// The fixture's algorithm is turned into a plain single-block cipher, the kind that the ctr
	// and cbcmac templates can wrap.
	struct crypto_alg *x16 = fresh("x16", "x16-generic");
	x16->flags = CRYPTO_ALG_TYPE_CIPHER;
	x16->type = nullptr;
	x16->init = nullptr;
	x16->exit = nullptr;
	x16->blocksize = 16;
	x16->ctx_size = 1;
	x16->ops.cipher = {1, 32, x16_setkey, x16_crypt, x16_crypt};
	ASSERT_EQ(crypto_register_alg(x16), 0);
	EXPECT_TRUE(IS_ERR(crypto_alloc_aead("ccm_base(ctr(aes-generic),cbcmac(x16))", 0, 0)));
	EXPECT_TRUE(IS_ERR(crypto_alloc_aead("ccm_base(ctr(x16),cbcmac(aes))", 0, 0)));
	// The rule is about the two sides matching, not about AES, so another cipher on both sides has
	// to be accepted.
	tfm = crypto_alloc_aead("ccm_base(ctr(x16-generic),cbcmac(x16-generic))", 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << "the same test cipher on both sides";
	if (!IS_ERR(tfm))
		crypto_free_aead(tfm);
	struct crypto_template *ccm_base = crypto_lookup_template("ccm_base");
	ASSERT_NE(ccm_base, nullptr);
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute a1 = {{sizeof(a1), CRYPTO_ATTR_ALG}, {}}, a2 = a1;
	struct crypto_attr *tb[] = {&ta.attr, &a1.attr, &a2.attr, nullptr};
	strscpy(a1.data.name, "ctr(aes)", sizeof(a1.data.name));
	strscpy(a2.data.name, "cbcmac(x16)", sizeof(a2.data.name));
	// Called directly the template answers -EINVAL, which pins the reason down where the
	// allocations above only show that something failed.
	EXPECT_EQ(ccm_base->create(ccm_base, tb), -EINVAL) << "CTR and MAC on different ciphers";
	strscpy(a2.data.name, "ghash", sizeof(a2.data.name));
	EXPECT_EQ(ccm_base->create(ccm_base, tb), -EINVAL) << "not a CBC-MAC";
	module_put(ccm_base->module);

	// No memory for a CBC-MAC instance.
	struct crypto_template *cbcmac = crypto_lookup_template("cbcmac");
	ASSERT_NE(cbcmac, nullptr);
	// The table's first two attributes are reused for a hash template, so the type and the name
	// have to be changed before the call.
	ta.data.type = CRYPTO_ALG_TYPE_SHASH;
	struct crypto_attr *mac_tb[] = {&ta.attr, &a1.attr, nullptr};
	strscpy(a1.data.name, "aes", sizeof(a1.data.name));
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(cbcmac->create(cbcmac, mac_tb), -ENOMEM);
	}
	module_put(cbcmac->module);

	// cbcmac: the final block is zero-padded; 5 bytes give E(5 bytes, 11 zeros).
	struct crypto_shash *mac = crypto_alloc_shash("cbcmac(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(mac));
	EXPECT_EQ(crypto_shash_digestsize(mac), 16u);
	bytes key = hex("000102030405060708090a0b0c0d0e0f"), data = hex("0102030405");
	ASSERT_EQ(crypto_shash_setkey(mac, key.data(), 16), 0);
	u8 out[16];
	ASSERT_EQ(crypto_shash_tfm_digest(mac, data.data(), 5, out), 0);
	EXPECT_EQ(bytes(out, out + 16), openssl_cbcmac(key, data));
	// Pieces across block ends give the same.
	std::mt19937 rng(9);
	bytes big(100);
	for (auto &c : big)
		c = (u8)rng();
	SHASH_DESC_ON_STACK(desc, mac);
	desc->tfm = mac;
	ASSERT_EQ(crypto_shash_init(desc), 0);
	// Pieces of 1 to 20 bytes cut the 100 bytes without regard to the 16-byte blocks, so partial
	// blocks have to be carried from call to call. The last 4 bytes are left for the final step to
	// pad.
	for (unsigned int done = 0; done < big.size();) {
		unsigned int n = std::min((unsigned int)big.size() - done, 1 + (unsigned int)rng() % 20);
		ASSERT_EQ(crypto_shash_update(desc, big.data() + done, n), 0);
		done += n;
	}
	ASSERT_EQ(crypto_shash_final(desc, out), 0);
	EXPECT_EQ(bytes(out, out + 16), openssl_cbcmac(key, big));
	crypto_free_shash(mac);

	// rfc4309: a 3-byte nonce from the key, 16 or 20 bytes of associated data, tags 8, 12, 16.
	bytes akey = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), salt = hex("000003"), iv = hex("020100a0a1a2a3a4");
	struct crypto_aead *r9 = alloc("rfc4309(ccm(aes))", cat({akey, salt}), 16);
	struct crypto_aead *ccm = alloc("ccm(aes)", akey, 16);
	ASSERT_NE(r9, nullptr);
	ASSERT_NE(ccm, nullptr);
	EXPECT_EQ(crypto_aead_ivsize(r9), 8u);
	// 4, 6, 10 and 14 are fine for CCM but refused by rfc4309, while the odd 5 is refused by both.
	for (unsigned int t : {4u, 5u, 6u, 10u, 14u}) {
		EXPECT_EQ(crypto_aead_setauthsize(r9, t), -EINVAL) << t;
		EXPECT_EQ(crypto_aead_setauthsize(ccm, t), t % 2 ? -EINVAL : 0) << t;
	}
	u8 two[2] = {};
	EXPECT_EQ(crypto_aead_setkey(r9, two, 2), -EINVAL);
	// 16 bytes of AES key and 3 of salt. The key is set again because the refused one above left
	// the transform unkeyed.
	ASSERT_EQ(crypto_aead_setkey(r9, cat({akey, salt}).data(), 19), 0);
	for (unsigned int alen : {16u, 20u}) {
		for (unsigned int tag : {8u, 12u, 16u}) {
			bytes spi_seq(alen - 8), plain(33);
			for (auto *b : {&spi_seq, &plain})
				for (auto &c : *b)
					c = (u8)rng();
			bytes ad = cat({spi_seq, iv});
			ASSERT_EQ(crypto_aead_setauthsize(r9, tag), 0);
			// Only SPI and sequence number are authenticated as associated data. The IV that
			// follows them in the packet counts through the nonce instead.
			bytes want = cat({ad, openssl_ccm(akey, cat({salt, iv}), spi_seq, plain, tag)});
			auto enc = run(r9, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, alen == 16, &rng, &ad);
			EXPECT_EQ(enc.err, 0);
			EXPECT_EQ(enc.out, want) << alen << " tag " << tag;
			auto dec = run(r9, false, want, alen, alen + 33, iv, alen == 16, &rng, &ad);
			EXPECT_EQ(dec.err, 0);
			EXPECT_EQ(dec.out, cat({ad, plain}));
		}
	}
	EXPECT_EQ(run(r9, true, bytes(40, 1), 17, 40, iv).err, -EINVAL);
	crypto_free_aead(r9);
	crypto_free_aead(ccm);
}

/* authenc and authencesn */

TEST_F(aeads, authenc_key_blob)
{
	struct crypto_authenc_keys keys;
	bytes blob = authenc_blob(hex("a1a2a3"), hex("e1e2e3e4"));
	ASSERT_EQ(crypto_authenc_extractkeys(&keys, blob.data(), (unsigned int)blob.size()), 0);
	EXPECT_EQ(bytes(keys.authkey, keys.authkey + keys.authkeylen), hex("a1a2a3"));
	EXPECT_EQ(bytes(keys.enckey, keys.enckey + keys.enckeylen), hex("e1e2e3e4"));

	// Exactly the record, encryption key length 0: two empty keys.
	bytes empty = authenc_blob({}, {});
	ASSERT_EQ(crypto_authenc_extractkeys(&keys, empty.data(), 8), 0);
	EXPECT_EQ(keys.authkeylen, 0u);
	EXPECT_EQ(keys.enckeylen, 0u);

	// Each rule on its own.
	auto with = [&](unsigned int off, u16 v) {
		bytes b = blob;
		memcpy(&b[off], &v, 2);
		return b;
	};
	struct {
		bytes b;
		const char *why;
	} bad[] = {
		{bytes(blob.begin(), blob.begin() + 3), "shorter than 4 bytes"},
		{with(0, 3), "record length below 4"},
		{with(0, (u16)(blob.size() + 1)), "record length beyond the blob"},
		{with(2, 2), "record type not 1"},
		{with(0, 12), "record length 12"},
		{with(0, 4), "record length 4"},
	};
	for (auto &c : bad)
		EXPECT_EQ(crypto_authenc_extractkeys(&keys, c.b.data(), (unsigned int)c.b.size()), -EINVAL) << c.why;
	bytes over = blob;
	// Seven bytes follow the 8-byte record, 3 + 4. A stated encryption key of 8 can't fit; 7 takes
	// them all and leaves the authentication key empty.
	put_unaligned_be32(8, &over[4]);
	EXPECT_EQ(crypto_authenc_extractkeys(&keys, over.data(), (unsigned int)over.size()), -EINVAL)
		<< "an encryption key longer than what follows";
	put_unaligned_be32(7, &over[4]);
	EXPECT_EQ(crypto_authenc_extractkeys(&keys, over.data(), (unsigned int)over.size()), 0) << "all of it";
	EXPECT_EQ(keys.authkeylen, 0u);
}

TEST_F(aeads, authenc_encrypts_then_macs_like_ctr_and_cbcmac)
{
	std::mt19937 rng(4303);
	struct crypto_aead *tfm = crypto_alloc_aead("authenc(cbcmac(aes),ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)),
		     "authenc(cbcmac(aes-generic),ctr(aes-generic))");
	EXPECT_EQ(crypto_aead_maxauthsize(tfm), 16u);
	EXPECT_EQ(crypto_aead_ivsize(tfm), 16u);
	bytes bad_blob = authenc_blob(bytes(16, 1), bytes(16, 2));
	u16 twelve = 12;
	memcpy(&bad_blob[0], &twelve, 2);
	EXPECT_EQ(crypto_aead_setkey(tfm, bad_blob.data(), (unsigned int)bad_blob.size()), -EINVAL);

	for (int round = 0; round < 30; round++) {
		bytes akey(16), ekey(16 + 8 * (round % 3)), iv(16);
		for (auto *b : {&akey, &ekey, &iv})
			for (auto &c : *b)
				c = (u8)rng();
		unsigned int alen = rng() % 100, clen = rng() % 301, tag = 1 + rng() % 16;
		bytes ad(alen), plain(clen);
		for (auto *b : {&ad, &plain})
			for (auto &c : *b)
				c = (u8)rng();
		bytes blob = authenc_blob(akey, ekey);
		ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
		ASSERT_EQ(crypto_aead_setauthsize(tfm, tag), 0);
		// Encrypt first, then MAC over associated data and ciphertext together. The tag is the
		// leading part of that MAC, so sizes down to one byte compare against a prefix of the same
		// value.
		bytes ct = openssl_ctr(ekey, iv, plain), mac = openssl_cbcmac(akey, cat({ad, ct}));
		bytes want = cat({ad, ct, bytes(mac.begin(), mac.begin() + tag)});
		bool in_place = round % 2;
		// Out of place, the associated data is copied to the destination.
		auto enc = run(tfm, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, in_place, &rng);
		ASSERT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want) << alen << "+" << clen << " tag " << tag;
		// Decrypting out of place leaves the destination's associated data alone.
		auto dec = run(tfm, false, want, alen, alen + clen, iv, in_place, &rng);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(bytes(dec.out.begin() + alen, dec.out.end()), plain);
		if (!in_place)
			EXPECT_EQ(bytes(dec.out.begin(), dec.out.begin() + alen), bytes(alen, 0xdd));
		// A flipped tag bit: nothing decrypted.
		bytes bad = want;
		bad[alen + clen + rng() % tag] ^= 4;
		// Run out of place whatever the round, so the untouched 0xdd filler can prove that the tag
		// is checked before any decryption. GCM and CCM differ here: their tests find the text in
		// the destination after a bad tag.
		auto forged = run(tfm, false, bad, alen, alen + clen, iv, false, &rng);
		EXPECT_EQ(forged.err, -EBADMSG);
		EXPECT_EQ(forged.out, bytes(alen + clen, 0xdd));
	}
	crypto_free_aead(tfm);

	// Priority: cipher × 10 + hash; ctr(aes-generic) has 100, digest_null 0.
	tfm = crypto_alloc_aead("authenc(digest_null,ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// 100 * 10 + 0 = 1000. The null hash has no digest, so the largest tag is 0 as well.
	EXPECT_EQ(tfm->base.alg->priority, 1000);
	EXPECT_EQ(crypto_aead_maxauthsize(tfm), 0u);
	crypto_free_aead(tfm);
}

TEST_F(aeads, authencesn_authenticates_the_high_sequence_half)
{
	std::mt19937 rng(4304);
	struct crypto_aead *tfm = crypto_alloc_aead("authencesn(cbcmac(aes),ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	// Sizes 0 to 3 are refused, 4 and 5 accepted: the sequence half is four bytes, and a shorter
	// tag than that isn't taken.
	for (unsigned int t = 0; t <= 5; t++)
		EXPECT_EQ(crypto_aead_setauthsize(tfm, t), t >= 1 && t <= 3 ? -EINVAL : t == 0 ? -EINVAL : 0) << t;
	for (int round = 0; round < 20; round++) {
		bytes akey(16), ekey(16), iv(16);
		for (auto *b : {&akey, &ekey, &iv})
			for (auto &c : *b)
				c = (u8)rng();
		unsigned int alen = 8 + rng() % 20, clen = rng() % 200, tag = 4 + rng() % 13;
		bytes ad(alen), plain(clen);
		for (auto *b : {&ad, &plain})
			for (auto &c : *b)
				c = (u8)rng();
		bytes blob = authenc_blob(akey, ekey);
		ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
		ASSERT_EQ(crypto_aead_setauthsize(tfm, tag), 0);
		// Hashed: SPI, the associated data after byte 8, the ciphertext, the high half.
		bytes ct = openssl_ctr(ekey, iv, plain);
		// With 10 bytes of associated data the hash sees bytes 0-3, then 8-9, the ciphertext, and
		// bytes 4-7 last. The packet itself keeps its normal order, so a template that moves bytes
		// about must restore them.
		bytes hashed = cat({bytes(ad.begin(), ad.begin() + 4), bytes(ad.begin() + 8, ad.end()), ct,
				    bytes(ad.begin() + 4, ad.begin() + 8)});
		bytes mac = openssl_cbcmac(akey, hashed);
		bytes want = cat({ad, ct, bytes(mac.begin(), mac.begin() + tag)});
		bool in_place = round % 2;
		auto enc = run(tfm, true, cat({ad, plain}), alen, (unsigned int)want.size(), iv, in_place, &rng);
		ASSERT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want) << alen << "+" << clen << " tag " << tag << ": bytes 0-7 put back";
		// No destination bytes are passed in, yet the associated data is expected in the output.
		// Unlike authenc, authencesn puts it there when decrypting too.
		auto dec = run(tfm, false, want, alen, alen + clen, iv, in_place, &rng);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(dec.out, cat({ad, plain}));
		bytes bad = want;
		// Byte 5 lies in bytes 4-7, which are hashed at the very end, so this fails if they were
		// left out of the MAC.
		bad[5] ^= 1; // the high sequence half is authenticated
		EXPECT_EQ(run(tfm, false, bad, alen, 0, iv, in_place, &rng).err, -EBADMSG);
	}
	// Associated data too short for SPI and the high half: refused untouched.
	auto r = run(tfm, true, bytes(23, 3), 7, 23, bytes(16, 0), false);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(r.out, bytes(23, 0xdd));
	EXPECT_EQ(run(tfm, false, bytes(40, 3), 7, 0, bytes(16, 0)).err, -EINVAL);
	crypto_free_aead(tfm);

	// Over a hash with no digest: no tag, no hashing, bytes 0-7 as they were.
	tfm = crypto_alloc_aead("authencesn(digest_null,ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_aead_authsize(tfm), 0u);
	bytes ekey(16, 9), iv(16, 1), ad = hex("0102030405060708a0a1"), plain(37, 0x61);
	bytes blob = authenc_blob({}, ekey);
	ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
	bytes want = cat({ad, openssl_ctr(ekey, iv, plain)});
	for (int in_place = 0; in_place < 2; in_place++) {
		// 10 bytes of associated data and 37 of text make 47 in both directions, since there is no
		// tag to add or take off.
		auto enc = run(tfm, true, cat({ad, plain}), 10, 47, iv, in_place, &rng);
		EXPECT_EQ(enc.err, 0);
		EXPECT_EQ(enc.out, want);
		auto dec = run(tfm, false, want, 10, 47, iv, in_place, &rng);
		EXPECT_EQ(dec.err, 0);
		EXPECT_EQ(dec.out, cat({ad, plain}));
	}
	crypto_free_aead(tfm);
}

/* Asynchronous inner steps */

TEST_F(aeads, every_template_completes_through_its_callback_over_an_asynchronous_ctr)
{
	std::mt19937 rng(115);
	bytes key(16), salt(4), iv16(16), iv12(12), iv8(8);
	for (auto *b : {&key, &salt, &iv16, &iv12, &iv8})
		for (auto &c : *b)
			c = (u8)rng();
	bytes blob = authenc_blob(bytes(16, 0x3c), key);
	// A first byte of 3 means L = 4, so the nonce is 11 bytes and 4 counter bytes follow: 1 + 11 +
	// 4 = 16.
	bytes ccm_iv = cat({{3}, bytes(iv16.begin() + 1, iv16.begin() + 12), bytes(4, 0)});
	// Each case pairs a synchronous name with the same construction over an asynchronous part.
	// Key, IV and sizes are shared, so both transforms must give the same bytes.
	struct {
		const char *sync, *async;
		bytes key, iv;
		unsigned int assoclen, tag;
	} cases[] = {
		{"gcm(aes)", "gcm_base(ctr-aes-async,ghash-generic)", key, iv12, 13, 16},
		{"rfc4106(gcm(aes))", "rfc4106(gcm_base(ctr-aes-async,ghash-generic))", cat({key, salt}), iv8, 20, 12},
		{"rfc4543(gcm(aes))", "rfc4543(gcm_base(ctr-aes-async,ghash-generic))", cat({key, salt}), iv8, 16, 16},
		{"ccm(aes)", "ccm_base(ctr-aes-async,cbcmac(aes-generic))", key, ccm_iv, 13, 10},
		{"rfc4309(ccm(aes))", "rfc4309(ccm_base(ctr-aes-async,cbcmac(aes-generic)))",
		 cat({key, bytes(salt.begin(), salt.begin() + 3)}), iv8, 16, 8},
		{"authenc(cbcmac(aes),ctr(aes))", "authenc(cbcmac(aes-generic),ctr-aes-async)", blob, iv16, 13, 16},
		{"authencesn(cbcmac(aes),ctr(aes))", "authencesn(cbcmac(aes-generic),ctr-aes-async)", blob, iv16, 13, 12},
		// The hash answers from a work item too: its completion starts the cipher.
		{"authenc(cbcmac(aes),ctr(aes))", "authenc(cbcmac-aes-async,ctr-aes-async)", blob, iv16, 13, 16},
		{"authencesn(cbcmac(aes),ctr(aes))", "authencesn(cbcmac-aes-async,ctr-aes-async)", blob, iv16, 13, 12},
	};
	// The synchronous references are built before the asynchronous "ctr(aes)" exists.
	std::vector<struct crypto_aead *> syncs;
	for (auto &c : cases) {
		syncs.push_back(alloc(c.sync, c.key, c.tag));
		ASSERT_NE(syncs.back(), nullptr);
		EXPECT_FALSE(syncs.back()->base.alg->flags & CRYPTO_ALG_ASYNC) << c.sync;
	}
	register_async_ctr();
	register_async_cbcmac();
	// SetUp doesn't clear this counter, so it is done here for the check at the end of the test.
	ahmac_completions = 0;
	for (auto &c : cases) {
		// The index is worked out from the address of the element, so the loop has to go by
		// reference; a copy would give a meaningless difference.
		struct crypto_aead *s = syncs[&c - cases], *a = alloc(c.async, c.key, c.tag);
		ASSERT_NE(a, nullptr);
		EXPECT_TRUE(a->base.alg->flags & CRYPTO_ALG_ASYNC) << c.async;
		for (unsigned int clen : {0u, 1u, 45u}) {
			bytes in(c.assoclen + clen);
			for (auto &v : in)
				v = (u8)rng();
			unsigned int total = c.assoclen + clen + c.tag;
			auto want = run(s, true, in, c.assoclen, total, c.iv);
			int before = actr_completions;
			// Not every template copies the associated data: the destination starts with it.
			bytes ad(in.begin(), in.begin() + c.assoclen);
			auto got = run(a, true, in, c.assoclen, total, c.iv, false, &rng, &ad);
			EXPECT_EQ(got.err, 0) << c.async;
			EXPECT_GT(actr_completions, before) << c.async << ": the CTR ran from its work item";
			// A template may go through several asynchronous steps, but its caller must hear of
			// the result exactly once. Two calls would point to an inner completion passed on by
			// mistake.
			EXPECT_EQ(got.callbacks, 1) << c.async;
			EXPECT_EQ(got.out, want.out) << c.async << " " << clen;
			auto back = run(a, false, want.out, c.assoclen, c.assoclen + clen, c.iv, false, &rng, &ad);
			EXPECT_EQ(back.err, 0) << c.async;
			EXPECT_EQ(back.callbacks, 1) << c.async;
			EXPECT_EQ(back.out, in) << c.async;
			bytes bad = want.out;
			bad[total - 1] ^= 1;
			auto forged = run(a, false, bad, c.assoclen, 0, c.iv, false, &rng);
			EXPECT_EQ(forged.err, -EBADMSG) << c.async;
		}
		crypto_free_aead(s);
		crypto_free_aead(a);
	}
	// Only the last two cases use the asynchronous hash; this shows that it really ran there and
	// wasn't replaced by the synchronous one.
	EXPECT_GT(ahmac_completions, 0);
}

/* The walk's AEAD forms */

TEST_F(aeads, skcipher_walk_aead_forms_walk_the_text_after_the_associated_data)
{
	struct aead_alg *alg = test_aead("twalk", 16);
	alg->encrypt = twalk_encrypt;
	alg->decrypt = twalk_decrypt;
	// test_aead sets a block size of 1. The walk needs 16 here, so that it gathers whole blocks
	// and refuses a text shorter than one.
	alg->base.blocksize = 16;
	alg->chunksize = 16;
	register_aead(alg);
	struct crypto_aead *tfm = alloc("twalk", {1}, 16);
	ASSERT_NE(tfm, nullptr);

	u8 *buf = pages(0);
	// Each byte holds its own position, so a changed or misplaced byte can be told from its value
	// alone.
	for (unsigned int i = 0; i < 96; i++)
		buf[i] = (u8)i;
	// 8 bytes of associated data end the first entry: the walk starts at the second.
	auto sg = sg_list(buf, {8, 20, 28, 40});
	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	u8 iv[12] = {};
	aead_request_set_callback(req, 0, nullptr, nullptr);
	aead_request_set_ad(req, 8);
	aead_request_set_crypt(req, sg.data(), sg.data(), 48, iv);
	ASSERT_EQ(crypto_aead_encrypt(req), 0);
	// The text is bytes 8-55. The entry 8-27 offers 20, of which 16 are used; bytes 24-39 cross
	// into the next entry and go through a bounce buffer; bytes 40-55 lie whole in the third.
	EXPECT_EQ(twalk.pieces, (std::vector<u32>{20, 16, 16})) << "a direct piece, the block across 28 bounced, a direct one";
	for (unsigned int i = 0; i < 96; i++)
		EXPECT_EQ(buf[i], i >= 8 && i < 56 ? (u8)(i ^ 0x5a) : (u8)i) << i;

	// Decryption leaves the tag out: 64 - 16 bytes; associated data inside an entry.
	twalk.pieces.clear();
	aead_request_set_ad(req, 12);
	aead_request_set_crypt(req, sg.data(), sg.data(), 64, iv);
	ASSERT_EQ(crypto_aead_decrypt(req), 0);
	EXPECT_FALSE(twalk.pieces.empty());
	// The text is now bytes 12-59. Byte 11 keeps its XOR from the encryption, byte 12 is XOR-ed a
	// second time and so returns to 12, and byte 59 is changed for the first time.
	EXPECT_EQ(buf[11], 11 ^ 0x5a) << "associated data untouched";
	EXPECT_EQ(buf[12], 12) << "the text starts after it";
	EXPECT_EQ(buf[59], 59 ^ 0x5a);
	EXPECT_EQ(buf[60], 60) << "the tag is not walked";

	// Nothing to walk: no piece.
	twalk.pieces.clear();
	// 16 bytes are all tag, so after taking it off nothing is left. That is a success and not an
	// error.
	aead_request_set_crypt(req, sg.data(), sg.data(), 16, iv);
	EXPECT_EQ(crypto_aead_decrypt(req), 0);
	EXPECT_TRUE(twalk.pieces.empty());
	// Shorter than the block: -EINVAL.
	aead_request_set_crypt(req, sg.data(), sg.data(), 5, iv);
	EXPECT_EQ(crypto_aead_encrypt(req), -EINVAL);
	aead_request_free(req);
	crypto_free_aead(tfm);
}

} // namespace

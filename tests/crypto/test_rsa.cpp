// Public-key ciphers: the akcipher type's defaults and synchronous layer
// on test algorithms; "rsa" and pkcs1pad held against OpenSSL on keys of
// 1024, 2048 and 4096 bits that OpenSSL generates and exports as PKCS#1
// DER; the key parser's and the padding's limits on hand-made keys and
// blocks (encoded with OpenSSL's raw RSA where they need a key).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <map>
#include <random>

#include "crypto_fixture.h"
#include "support/kwarn.h"
#include "rsa_key_4096.h"

#include <crypto/akcipher.h>
#include <crypto/null.h>
#include <crypto/rsa.h>
#include <zelvo/scatterlist.h>

namespace {

using bytes = std::vector<u8>;

/* OpenSSL's side. */

struct ossl_key {
	~ossl_key() { EVP_PKEY_free(pkey); }
	EVP_PKEY *pkey = nullptr;
	bytes priv_der, pub_der;
	// The components, big-endian without leading zeros, by name.
	std::map<std::string, bytes> part;
	size_t k = 0;
};

bytes bn_bytes(EVP_PKEY *pkey, const char *name)
{
	BIGNUM *bn = nullptr;
	EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
	bytes out((size_t)BN_num_bytes(bn));
	BN_bn2bin(bn, out.data());
	BN_free(bn);
	return out;
}

// Keys are slow to make: one of each size per program, 4096 bits from a fixture.
const ossl_key &key(unsigned int bits)
{
	static std::map<unsigned int, ossl_key> keys;
	ossl_key &k = keys[bits];
	if (k.pkey)
		return k;
	if (bits == 4096) {
		const unsigned char *p = rsa_test_key_4096;
		k.pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, sizeof(rsa_test_key_4096));
	} else {
		k.pkey = EVP_RSA_gen(bits);
	}
	EXPECT_NE(k.pkey, nullptr);
	unsigned char *p = nullptr;
	int len = i2d_PrivateKey(k.pkey, &p);
	k.priv_der.assign(p, p + len);
	OPENSSL_free(p);
	p = nullptr;
	len = i2d_PublicKey(k.pkey, &p);
	k.pub_der.assign(p, p + len);
	OPENSSL_free(p);
	for (const char *name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
				 OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
				 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
		k.part[name] = bn_bytes(k.pkey, name);
	k.k = bits / 8;
	return k;
}

enum ossl_op { OSSL_ENCRYPT, OSSL_DECRYPT, OSSL_SIGN, OSSL_VERIFY };

// One OpenSSL operation with the padding given (and SHA-256 for signatures
// with PKCS#1 padding); the output, empty on failure.
bytes ossl(const ossl_key &key, ossl_op op, const bytes &in, int padding, const bytes &sig = {})
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
	int ok = op == OSSL_ENCRYPT  ? EVP_PKEY_encrypt_init(ctx)
		 : op == OSSL_DECRYPT ? EVP_PKEY_decrypt_init(ctx)
		 : op == OSSL_SIGN    ? EVP_PKEY_sign_init(ctx)
				      : EVP_PKEY_verify_init(ctx);
	ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
	if (ok && padding == RSA_PKCS1_PADDING && (op == OSSL_SIGN || op == OSSL_VERIFY))
		ok = EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
	bytes out(key.k);
	size_t len = out.size();
	if (ok) {
		switch (op) {
		case OSSL_ENCRYPT:
			ok = EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
			break;
		case OSSL_DECRYPT:
			ok = EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
			break;
		case OSSL_SIGN:
			ok = EVP_PKEY_sign(ctx, out.data(), &len, in.data(), in.size()) == 1;
			break;
		case OSSL_VERIFY:
			ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), in.data(), in.size()) == 1;
			len = 1;
			break;
		}
	}
	EVP_PKEY_CTX_free(ctx);
	out.resize(ok ? len : 0);
	return out;
}

bytes random_bytes(size_t n, unsigned int seed)
{
	std::mt19937 gen(seed);
	bytes out(n);
	for (auto &b : out)
		b = (u8)gen();
	return out;
}

/* DER, for hand-made keys. */

bytes der(u8 tag, const bytes &content)
{
	bytes out{tag};
	size_t n = content.size();
	if (n < 0x80) {
		out.push_back((u8)n);
	} else if (n < 0x100) {
		out.insert(out.end(), {0x81, (u8)n});
	} else {
		out.insert(out.end(), {0x82, (u8)(n >> 8), (u8)n});
	}
	out.insert(out.end(), content.begin(), content.end());
	return out;
}

bytes der_seq(std::initializer_list<bytes> items)
{
	bytes content;
	for (const auto &i : items)
		content.insert(content.end(), i.begin(), i.end());
	return der(0x30, content);
}

bytes der_int(const bytes &v) { return der(0x02, v); }

bytes pub_der(const bytes &n, const bytes &e) { return der_seq({der_int(n), der_int(e)}); }

bytes priv_der(const ossl_key &k, u8 version)
{
	auto &p = k.part;
	return der_seq({der_int({version}), der_int(p.at("n")), der_int(p.at("e")), der_int(p.at("d")),
			der_int(p.at("rsa-factor1")), der_int(p.at("rsa-factor2")), der_int(p.at("rsa-exponent1")),
			der_int(p.at("rsa-exponent2")), der_int(p.at("rsa-coefficient1"))});
}

/* A test algorithm for the type's own rules. */

struct tak_state {
	int decrypts;
	u32 produced;
	unsigned int max_size;
	// The last request an asynchronous one took, and its caller's callbacks.
	struct akcipher_request *stashed;
	std::vector<int> completions;
} tak;

int tak_decrypt(struct akcipher_request *req)
{
	tak.decrypts++;
	// Reverses the input in place and reports a shorter result.
	bytes in(req->src_len);
	sg_copy_to_buffer(req->src, (unsigned int)sg_nents(req->src), in.data(), in.size());
	bytes out(in.rbegin(), in.rend());
	sg_copy_from_buffer(req->dst, (unsigned int)sg_nents(req->dst), out.data(), out.size());
	req->dst_len = tak.produced;
	return 0;
}
int tak_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen) { return 0; }
unsigned int tak_max_size(struct crypto_akcipher *tfm) { return tak.max_size; }
int tak_async(struct akcipher_request *req)
{
	tak.stashed = req;
	return -EINPROGRESS;
}
void tak_caller_done(void *data, int err) { tak.completions.push_back(err); }

struct rsa_test : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		tak = {};
		tak.max_size = 4100;
		ASSERT_EQ(crypto_rsa_start(), 0);
	}
	void TearDown() override
	{
		for (auto *t : tfms_)
			crypto_free_akcipher(t);
		for (auto &a : extra_)
			crypto_unregister_akcipher(a.get());
		crypto_rsa_stop();
		ktest_run_tasks();
		crypto_test::TearDown();
	}
	// A transform freed with the fixture.
	struct crypto_akcipher *tfm(const char *name)
	{
		struct crypto_akcipher *t = crypto_alloc_akcipher(name, 0, 0);
		EXPECT_FALSE(IS_ERR(t)) << name << " " << PTR_ERR(t);
		if (IS_ERR(t))
			return nullptr;
		tfms_.push_back(t);
		return t;
	}
	struct akcipher_alg *add_akcipher(const char *name, const char *driver, int priority = 100)
	{
		extra_.push_back(std::make_unique<struct akcipher_alg>());
		struct akcipher_alg *a = extra_.back().get();
		a->decrypt = tak_decrypt;
		a->set_pub_key = tak_set_key;
		a->max_size = tak_max_size;
		strscpy(a->base.name, name, sizeof(a->base.name));
		strscpy(a->base.driver_name, driver, sizeof(a->base.driver_name));
		a->base.priority = priority;
		EXPECT_EQ(crypto_register_akcipher(a), 0);
		return a;
	}

	struct result {
		int err;
		u32 dst_len;
		bytes out;
	};
	enum op { ENCRYPT, DECRYPT, SIGN, VERIFY };
	// One request; the source over two list entries (split at the middle), a
	// destination of dst_room bytes, or (verify) none with dst_len extra
	// bytes of the source after src_len.
	static result run(struct crypto_akcipher *t, op which, const bytes &src, u32 dst_room, u32 src_len = ~0U)
	{
		if (src_len == ~0U)
			src_len = (u32)src.size();
		// Lists address kernel memory only.
		u8 *in = (u8 *)kmalloc(src.size() + 1, GFP_KERNEL), *out = (u8 *)kmalloc(dst_room + 1, GFP_KERNEL);
		memcpy(in, src.data(), src.size());
		struct scatterlist sg[2], dsg;
		unsigned int half = (unsigned int)src.size() / 2;
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], in, half);
		sg_set_buf(&sg[1], in + half, (unsigned int)src.size() - half);
		sg_init_one(&dsg, out, dst_room);
		struct akcipher_request *req = akcipher_request_alloc(t, GFP_KERNEL);
		struct crypto_wait wait;
		crypto_init_wait(&wait);
		akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, crypto_req_done, &wait);
		if (which == VERIFY)
			akcipher_request_set_crypt(req, sg, nullptr, src_len, (u32)src.size() - src_len);
		else
			akcipher_request_set_crypt(req, sg, &dsg, src_len, dst_room);
		int err = which == ENCRYPT   ? crypto_akcipher_encrypt(req)
			  : which == DECRYPT ? crypto_akcipher_decrypt(req)
			  : which == SIGN    ? crypto_akcipher_sign(req)
					     : crypto_akcipher_verify(req);
		result r{err, req->dst_len, {}};
		akcipher_request_free(req);
		if (!err && which != VERIFY)
			r.out.assign(out, out + std::min(r.dst_len, dst_room));
		kfree(in);
		kfree(out);
		return r;
	}
	static bytes cat(bytes a, const bytes &b)
	{
		a.insert(a.end(), b.begin(), b.end());
		return a;
	}

	std::vector<struct crypto_akcipher *> tfms_;
	std::vector<std::unique_ptr<struct akcipher_alg>> extra_;
};

} // namespace

TEST_F(rsa_test, akcipher_defaults_and_synchronous_layer)
{
	add_akcipher("tak", "tak-generic");
	struct crypto_akcipher *t = tfm("tak");
	ASSERT_NE(t, nullptr);
	// What the algorithm left out answers -ENOSYS.
	EXPECT_EQ(run(t, SIGN, bytes(8), 8).err, -ENOSYS);
	EXPECT_EQ(run(t, VERIFY, bytes(16), 0, 8).err, -ENOSYS);
	EXPECT_EQ(run(t, ENCRYPT, bytes(8), 8).err, -ENOSYS);
	EXPECT_EQ(crypto_akcipher_set_priv_key(t, "k", 1), -ENOSYS);

	// The produced length comes back; the destination holds the room's
	// bytes of the working buffer.
	tak.produced = 200;
	bytes src = random_bytes(256, 1), dst(256, 0xee);
	EXPECT_EQ(crypto_akcipher_sync_decrypt(t, src.data(), 256, dst.data(), 256), 200);
	EXPECT_EQ(dst, bytes(src.rbegin(), src.rend()));

	// Lengths whose allocation would wrap stop before anything is
	// allocated or copied (the source here is one byte).
	u8 one = 0;
	EXPECT_EQ(crypto_akcipher_sync_decrypt(t, &one, 0xfffffff0U, dst.data(), 16), -EOVERFLOW);
	EXPECT_EQ(crypto_akcipher_sync_decrypt(t, &one, 0x80000000U, nullptr, 0x80000000U), -EOVERFLOW);
	EXPECT_EQ(tak.decrypts, 1);
}

TEST_F(rsa_test, raw_rsa_matches_openssl)
{
	for (unsigned int bits : {1024U, 2048U, 4096U}) {
		SCOPED_TRACE(bits);
		const ossl_key &k = key(bits);
		struct crypto_akcipher *pub = tfm("rsa"), *priv = tfm("rsa");
		ASSERT_TRUE(pub && priv);
		ASSERT_EQ(crypto_akcipher_set_pub_key(pub, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
		ASSERT_EQ(crypto_akcipher_set_priv_key(priv, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);
		EXPECT_EQ(crypto_akcipher_maxsize(pub), k.k);
		EXPECT_EQ(crypto_akcipher_maxsize(priv), k.k);
		// A message below n with leading zero bytes, which the output keeps.
		bytes m = random_bytes(k.k, bits);
		m[0] = 0;
		m[1] = 0;
		bytes c(k.k);
		ASSERT_EQ(crypto_akcipher_sync_encrypt(pub, m.data(), (unsigned int)m.size(), c.data(), (unsigned int)k.k), 0);
		EXPECT_EQ(c, ossl(k, OSSL_ENCRYPT, m, RSA_NO_PADDING));
		bytes back(k.k);
		EXPECT_EQ(crypto_akcipher_sync_decrypt(priv, c.data(), (unsigned int)c.size(), back.data(), (unsigned int)k.k),
			  (int)k.k);
		EXPECT_EQ(back, m);
		// The private transform has the public half too.
		EXPECT_EQ(run(priv, ENCRYPT, m, (u32)k.k).out, c);
	}
}

TEST_F(rsa_test, raw_rsa_short_of_memory_fails_whole)
{
	const ossl_key &k = key(1024);
	struct crypto_akcipher *priv = tfm("rsa");
	ASSERT_NE(priv, nullptr);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(crypto_akcipher_set_priv_key(priv, k.priv_der.data(), (unsigned int)k.priv_der.size()), -ENOMEM);
	}
	ASSERT_EQ(crypto_akcipher_set_priv_key(priv, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);
	bytes m = random_bytes(k.k, 77);
	m[0] = 0;
	bytes c = ossl(k, OSSL_ENCRYPT, m, RSA_NO_PADDING);
	// Whichever allocation of a decryption or an encryption fails, the answer is -ENOMEM or the result.
	for (bool enc : {false, true}) {
		SCOPED_TRACE(enc ? "encrypt" : "decrypt");
		const bytes &in = enc ? m : c, &want = enc ? c : m;
		const int done = enc ? 0 : (int)k.k; // an encryption reports no length
		for (unsigned long n = 1;; n++) {
			SCOPED_TRACE(n);
			bytes back(k.k);
			int ret;
			unsigned long failures;
			{
				auto fail = ScopedAllocFailure::nth(n);
				ret = enc ? crypto_akcipher_sync_encrypt(priv, in.data(), (unsigned int)in.size(), back.data(),
									 (unsigned int)k.k)
					  : crypto_akcipher_sync_decrypt(priv, in.data(), (unsigned int)in.size(), back.data(),
									 (unsigned int)k.k);
				failures = fail.failures();
			}
			if (!failures) {
				EXPECT_EQ(ret, done);
				EXPECT_EQ(back, want);
				EXPECT_GT(n, enc ? 2u : 3u);
				break;
			}
			if (ret != -ENOMEM) {
				EXPECT_EQ(ret, done);
				EXPECT_EQ(back, want);
			}
			ASSERT_LT(n, 1000u);
		}
	}
}

TEST_F(rsa_test, raw_rsa_limits)
{
	const ossl_key &k = key(2048);
	const bytes &n = k.part.at("n");
	struct crypto_akcipher *t = tfm("rsa");
	ASSERT_NE(t, nullptr);

	// Without a key nothing runs.
	EXPECT_EQ(run(t, ENCRYPT, bytes(16), 256).err, -EINVAL);
	EXPECT_EQ(run(t, DECRYPT, bytes(16), 256).err, -EINVAL);
	EXPECT_EQ(crypto_akcipher_maxsize(t), 0u);

	bytes pub = pub_der(n, k.part.at("e"));
	ASSERT_EQ(crypto_akcipher_set_pub_key(t, pub.data(), (unsigned int)pub.size()), 0);
	// 0 encrypts to all zeros over the whole destination; n itself and
	// anything above are refused; a destination one byte short overflows.
	EXPECT_EQ(run(t, ENCRYPT, bytes(256, 0), 300).out, bytes(300, 0));
	EXPECT_EQ(run(t, ENCRYPT, n, 256).err, -EINVAL);
	EXPECT_EQ(run(t, ENCRYPT, bytes(256, 0xff), 256).err, -EINVAL);
	bytes below = n;
	below.back()--;
	EXPECT_EQ(run(t, ENCRYPT, below, 256).err, 0);
	EXPECT_EQ(run(t, ENCRYPT, below, 255).err, -EOVERFLOW);
	// A public key cannot decrypt.
	EXPECT_EQ(run(t, DECRYPT, below, 256).err, -EINVAL);

	// A failed set leaves no key behind, not the old one.
	bytes long_e = pub_der(n, bytes(n.size() + 1, 1));
	EXPECT_EQ(crypto_akcipher_set_pub_key(t, long_e.data(), (unsigned int)long_e.size()), -EINVAL);
	EXPECT_EQ(run(t, ENCRYPT, bytes(16), 256).err, -EINVAL);
	EXPECT_EQ(crypto_akcipher_maxsize(t), 0u);

	// Version 1 parses like 0, and the key works.
	bytes v1 = priv_der(k, 1);
	ASSERT_EQ(crypto_akcipher_set_priv_key(t, v1.data(), (unsigned int)v1.size()), 0);
	bytes m = random_bytes(200, 7), c = ossl(k, OSSL_ENCRYPT, cat(bytes(56, 0), m), RSA_NO_PADDING);
	EXPECT_EQ(run(t, DECRYPT, c, 256).out, cat(bytes(56, 0), m));
}

TEST_F(rsa_test, key_parsing)
{
	const ossl_key &k = key(2048);
	const bytes &n = k.part.at("n"), &e = k.part.at("e");
	struct rsa_key raw;

	// OpenSSL's own DER: n with its sign byte (257 bytes), every component found.
	ASSERT_EQ(rsa_parse_priv_key(&raw, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);
	EXPECT_EQ(raw.n_sz, 257u);
	EXPECT_EQ(raw.n[0], 0);
	EXPECT_EQ(bytes(raw.n + 1, raw.n + raw.n_sz), n);
	EXPECT_EQ(bytes(raw.e, raw.e + raw.e_sz), e);
	bytes qinv(raw.qinv, raw.qinv + raw.qinv_sz);
	qinv.erase(qinv.begin(), qinv.begin() + (qinv[0] == 0));
	EXPECT_EQ(qinv, k.part.at("rsa-coefficient1"));
	ASSERT_EQ(rsa_parse_pub_key(&raw, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
	EXPECT_EQ(raw.n_sz, 257u);
	EXPECT_EQ(raw.d, nullptr) << "the key is zeroed before each parse";

	// Malformed DER is the decoder's error; components out of bounds -EINVAL.
	bytes cut(k.pub_der.begin(), k.pub_der.end() - 1);
	EXPECT_EQ(rsa_parse_pub_key(&raw, cut.data(), (unsigned int)cut.size()), -EBADMSG);
	EXPECT_EQ(rsa_parse_priv_key(&raw, k.pub_der.data(), (unsigned int)k.pub_der.size()), -EBADMSG);
	bytes empty_n = der_seq({der_int({}), der_int(e)});
	EXPECT_EQ(rsa_parse_pub_key(&raw, empty_n.data(), (unsigned int)empty_n.size()), -EINVAL);
	bytes e_as_long = pub_der(n, bytes(n.size(), 1));
	EXPECT_EQ(rsa_parse_pub_key(&raw, e_as_long.data(), (unsigned int)e_as_long.size()), 0);
	bytes e_longer = pub_der(n, bytes(n.size() + 1, 1));
	EXPECT_EQ(rsa_parse_pub_key(&raw, e_longer.data(), (unsigned int)e_longer.size()), -EINVAL);
	auto &p = k.part;
	bytes long_p = der_seq({der_int({0}), der_int(n), der_int(e), der_int(p.at("d")), der_int(bytes(n.size() + 1, 1)),
				der_int(p.at("rsa-factor2")), der_int(p.at("rsa-exponent1")), der_int(p.at("rsa-exponent2")),
				der_int(p.at("rsa-coefficient1"))});
	EXPECT_EQ(rsa_parse_priv_key(&raw, long_p.data(), (unsigned int)long_p.size()), -EINVAL);

	// The modulus size counts whole 32-bit words: 61 to 64 bytes are 512
	// bits, 60 too few; 2040 bits count as 2048, 2049 and 2080 bits as 2080.
	struct crypto_akcipher *t = tfm("rsa");
	ASSERT_NE(t, nullptr);
	const struct {
		size_t bytes;
		u8 top;
		int want;
	} sizes[] = {{60, 0xff, -EINVAL},  {61, 0x01, 0},        {64, 0xff, 0},        {255, 0xff, 0},
		     {256, 0xff, 0},       {257, 0x01, -EINVAL}, {260, 0xff, -EINVAL}, {128, 0x80, 0},
		     {192, 0x80, 0},       {384, 0x80, 0},       {512, 0xff, 0},       {513, 0x01, -EINVAL},
		     {100, 0x80, -EINVAL}};
	for (const auto &s : sizes) {
		bytes mod(s.bytes, 0x5a);
		mod[0] = s.top;
		bytes der_key = pub_der(mod, {0x01, 0x00, 0x01});
		EXPECT_EQ(crypto_akcipher_set_pub_key(t, der_key.data(), (unsigned int)der_key.size()), s.want) << s.bytes;
		EXPECT_EQ(crypto_akcipher_maxsize(t), s.want ? 0 : (s.bytes + 3) / 4 * 4) << s.bytes;
	}
	// A leading zero byte adds no word.
	bytes zero_led = pub_der(cat({0}, n), e);
	EXPECT_EQ(crypto_akcipher_set_pub_key(t, zero_led.data(), (unsigned int)zero_led.size()), 0);
	EXPECT_EQ(crypto_akcipher_maxsize(t), 256u);
}

TEST_F(rsa_test, pkcs1pad_interoperates_with_openssl)
{
	for (unsigned int bits : {1024U, 2048U, 4096U}) {
		SCOPED_TRACE(bits);
		const ossl_key &k = key(bits);
		struct crypto_akcipher *enc = tfm("pkcs1pad(rsa)"), *sig = tfm("pkcs1pad(rsa,sha256)");
		ASSERT_TRUE(enc && sig);
		ASSERT_EQ(crypto_akcipher_set_priv_key(enc, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);
		ASSERT_EQ(crypto_akcipher_set_priv_key(sig, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);

		// Encrypted here, decrypted by OpenSSL, and the other way round.
		bytes m = random_bytes(k.k - 11, bits);
		result r = run(enc, ENCRYPT, m, (u32)k.k);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(r.dst_len, k.k);
		EXPECT_EQ(ossl(k, OSSL_DECRYPT, r.out, RSA_PKCS1_PADDING), m);
		bytes short_m = random_bytes(5, bits + 1);
		r = run(enc, DECRYPT, ossl(k, OSSL_ENCRYPT, short_m, RSA_PKCS1_PADDING), (u32)k.k);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(r.dst_len, 5u);
		EXPECT_EQ(r.out, short_m);

		// Signatures are deterministic: OpenSSL's and ours are the same
		// bytes, and each verifies with the other.
		bytes digest = random_bytes(32, bits + 2);
		bytes theirs = ossl(k, OSSL_SIGN, digest, RSA_PKCS1_PADDING);
		r = run(sig, SIGN, digest, (u32)k.k);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(r.out, theirs);
		EXPECT_FALSE(ossl(k, OSSL_VERIFY, digest, RSA_PKCS1_PADDING, r.out).empty());
		struct crypto_akcipher *ver = tfm("pkcs1pad(rsa,sha256)");
		ASSERT_EQ(crypto_akcipher_set_pub_key(ver, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
		EXPECT_EQ(run(ver, VERIFY, cat(theirs, digest), 0, (u32)k.k).err, 0);
	}
}

TEST_F(rsa_test, pkcs1pad_encryption_limits_and_padding)
{
	const ossl_key &k = key(2048), &small = key(1024);
	struct crypto_akcipher *t = tfm("pkcs1pad(rsa)");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(run(t, ENCRYPT, bytes(16), 256).err, -EINVAL) << "no key";
	ASSERT_EQ(crypto_akcipher_set_pub_key(t, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
	EXPECT_EQ(crypto_akcipher_maxsize(t), 256u);

	// 245 bytes leave the 8 bytes of padding, 246 do not.
	EXPECT_EQ(run(t, ENCRYPT, bytes(245, 7), 256).err, 0);
	EXPECT_EQ(run(t, ENCRYPT, bytes(246, 7), 256).err, -EOVERFLOW);
	// Too little room: the size needed is reported.
	result r = run(t, ENCRYPT, bytes(16, 7), 255);
	EXPECT_EQ(r.err, -EOVERFLOW);
	EXPECT_EQ(r.dst_len, 256u);
	// More room than k: the k-byte result at the start, k reported.
	r = run(t, ENCRYPT, bytes(16, 7), 300);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.dst_len, 256u);
	EXPECT_EQ(ossl(k, OSSL_DECRYPT, r.out, RSA_PKCS1_PADDING), bytes(16, 7));

	// The padding bytes, seen through OpenSSL's raw decryption, are never 0
	// (a 1024-bit key keeps the thousand encryptions cheap; 124 random
	// bytes each would hold about 480 zeros in all).
	ASSERT_EQ(crypto_akcipher_set_pub_key(t, small.pub_der.data(), (unsigned int)small.pub_der.size()), 0);
	for (int i = 0; i < 1000; i++) {
		r = run(t, ENCRYPT, {(u8)i}, 128);
		ASSERT_EQ(r.err, 0);
		bytes block = ossl(small, OSSL_DECRYPT, r.out, RSA_NO_PADDING);
		ASSERT_EQ(block.size(), 128u);
		ASSERT_EQ(block[0], 0);
		ASSERT_EQ(block[1], 2);
		for (size_t j = 2; j < 126; j++)
			ASSERT_NE(block[j], 0) << "encryption " << i << " byte " << j;
		ASSERT_EQ(block[126], 0);
		ASSERT_EQ(block[127], (u8)i);
	}
}

TEST_F(rsa_test, pkcs1pad_decryption_checks_the_padding)
{
	const ossl_key &k = key(2048);
	struct crypto_akcipher *t = tfm("pkcs1pad(rsa)");
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(crypto_akcipher_set_priv_key(t, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);

	// Blocks 00 <type> <pad bytes of 0x11> 00 <message>, encrypted raw.
	auto block = [&](u8 type, size_t pad, bool separator) {
		bytes b{0, type};
		b.insert(b.end(), pad, 0x11);
		if (separator)
			b.push_back(0);
		b.resize(256, 0x22);
		return ossl(k, OSSL_ENCRYPT, b, RSA_NO_PADDING);
	};
	const struct {
		u8 type;
		size_t pad;
		bool separator;
		int want;
	} cases[] = {
		{2, 8, true, 0},        {2, 7, true, -EINVAL}, {2, 0, true, -EINVAL},
		{1, 8, true, -EINVAL},  {2, 254, false, -EINVAL},
	};
	for (const auto &c : cases) {
		result r = run(t, DECRYPT, block(c.type, c.pad, c.separator), 256);
		EXPECT_EQ(r.err, c.want) << (int)c.type << " " << c.pad;
		if (!c.want)
			EXPECT_EQ(r.out, bytes(256 - 11, 0x22));
	}
	// The source must be k bytes; too small a destination reports the message length.
	EXPECT_EQ(run(t, DECRYPT, bytes(255, 1), 256).err, -EINVAL);
	result r = run(t, DECRYPT, block(2, 8, true), 244);
	EXPECT_EQ(r.err, -EOVERFLOW);
	EXPECT_EQ(r.dst_len, 245u);
}

TEST_F(rsa_test, pkcs1pad_verification_errors)
{
	// A verify without a digest to compare with is refused with a warning.
	ktest_expect_warning("crypto/pkcs1pad.cpp:");
	const ossl_key &k = key(2048);
	struct crypto_akcipher *s256 = tfm("pkcs1pad(rsa,sha256)"), *s1 = tfm("pkcs1pad(rsa,sha1)");
	ASSERT_TRUE(s256 && s1);
	ASSERT_EQ(crypto_akcipher_set_priv_key(s256, k.priv_der.data(), (unsigned int)k.priv_der.size()), 0);
	ASSERT_EQ(crypto_akcipher_set_pub_key(s1, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
	bytes digest = random_bytes(32, 3);
	result r = run(s256, SIGN, digest, 256);
	ASSERT_EQ(r.err, 0);
	bytes sig = r.out;

	EXPECT_EQ(run(s256, VERIFY, cat(sig, digest), 0, 256).err, 0);
	// Another hash's prefix.
	EXPECT_EQ(run(s1, VERIFY, cat(sig, digest), 0, 256).err, -EBADMSG);
	// A digest of another length: the carried one's length comes back.
	r = run(s256, VERIFY, cat(sig, bytes(digest.begin(), digest.begin() + 20)), 0, 256);
	EXPECT_EQ(r.err, -EKEYREJECTED);
	EXPECT_EQ(r.dst_len, 32u);
	bytes other = digest;
	other[31] ^= 1;
	EXPECT_EQ(run(s256, VERIFY, cat(sig, other), 0, 256).err, -EKEYREJECTED);
	EXPECT_EQ(run(s256, VERIFY, cat(bytes(255, 1), digest), 0, 255).err, -EINVAL);
	// No digest to compare with: a caller's mistake, refused with a warning.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(run(s256, VERIFY, sig, 0, 256).err, -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	// Hand-made blocks signed raw: 00 01 <ff run> 00 <sha256 prefix> <digest>.
	static const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
	auto signed_block = [&](u8 type, size_t ff, u8 sep, bool bad_prefix) {
		bytes b{0, type};
		b.insert(b.end(), ff, 0xff);
		b.push_back(sep);
		b.insert(b.end(), prefix, prefix + sizeof(prefix));
		if (bad_prefix)
			b.back() ^= 0x40;
		b.insert(b.end(), digest.begin(), digest.end());
		// Shorter runs leave room: the digest then moves forward with zeros behind it.
		b.resize(256, 0);
		return ossl(k, OSSL_SIGN, b, RSA_NO_PADDING);
	};
	size_t full = 256 - 3 - sizeof(prefix) - 32;
	EXPECT_EQ(run(s256, VERIFY, cat(signed_block(1, full, 0, false), digest), 0, 256).err, 0);
	EXPECT_EQ(run(s256, VERIFY, cat(signed_block(2, full, 0, false), digest), 0, 256).err, -EBADMSG);
	EXPECT_EQ(run(s256, VERIFY, cat(signed_block(1, full, 1, false), digest), 0, 256).err, -EBADMSG);
	EXPECT_EQ(run(s256, VERIFY, cat(signed_block(1, full, 0, true), digest), 0, 256).err, -EBADMSG);
	// Eight bytes of 0xff are enough, seven are not (the carried digest is then longer).
	r = run(s256, VERIFY, cat(signed_block(1, 8, 0, false), digest), 0, 256);
	EXPECT_EQ(r.err, -EKEYREJECTED);
	EXPECT_EQ(r.dst_len, 32u + full - 8);
	EXPECT_EQ(run(s256, VERIFY, cat(signed_block(1, 7, 0, false), digest), 0, 256).err, -EBADMSG);
}

TEST_F(rsa_test, pkcs1pad_instances_and_key_sizes)
{
	// An instance without its free is refused with a warning.
	ktest_expect_warning("crypto/akcipher.cpp:");
	ASSERT_EQ(crypto_null_start(), 0);
	struct crypto_akcipher *t = tfm("pkcs1pad(rsa,sha256)");
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_akcipher_tfm(t)), "pkcs1pad(rsa-generic,sha256)");
	EXPECT_EQ(t->base.alg->priority, 100);
	// No key yet: every operation -EINVAL.
	EXPECT_EQ(crypto_akcipher_maxsize(t), 0u);
	EXPECT_EQ(run(t, SIGN, bytes(32), 256).err, -EINVAL);
	EXPECT_EQ(run(t, DECRYPT, bytes(256), 256).err, -EINVAL);

	// A hash outside the table, or an inner algorithm not named "rsa", is
	// refused by the template; the lookup then finds nothing.
	EXPECT_EQ(PTR_ERR(crypto_alloc_akcipher("pkcs1pad(rsa,sha3-256)", 0, 0)), -ENOENT);
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_AKCIPHER, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute rsa = {{sizeof(rsa), CRYPTO_ATTR_ALG}, {"rsa"}};
	struct crypto_name_attribute sha3 = {{sizeof(sha3), CRYPTO_ATTR_ALG}, {"sha3-256"}};
	struct crypto_attr *tb[] = {&ta.attr, &rsa.attr, &sha3.attr, nullptr};
	EXPECT_EQ(rsa_pkcs1pad_tmpl.create(&rsa_pkcs1pad_tmpl, tb), -EINVAL);
	add_akcipher("tak", "tak-generic");
	struct crypto_name_attribute tak_name = {{sizeof(tak_name), CRYPTO_ATTR_ALG}, {"tak"}};
	struct crypto_attr *tb2[] = {&ta.attr, &tak_name.attr, nullptr};
	EXPECT_EQ(rsa_pkcs1pad_tmpl.create(&rsa_pkcs1pad_tmpl, tb2), -EINVAL);
	// An instance without its free is refused with a warning.
	auto *inst = (struct akcipher_instance *)kzalloc(sizeof(struct akcipher_instance), GFP_KERNEL);
	ASSERT_NE(inst, nullptr);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(akcipher_register_instance(&rsa_pkcs1pad_tmpl, inst), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	kfree(inst);

	// A modulus above 4096 bytes: -ENOTSUPP and still no key.
	add_akcipher("rsa", "rsa-huge", 50);
	struct crypto_akcipher *huge = tfm("pkcs1pad(rsa-huge)");
	ASSERT_NE(huge, nullptr);
	tak.max_size = 4097;
	EXPECT_EQ(crypto_akcipher_set_pub_key(huge, "k", 1), -ENOTSUPP);
	EXPECT_EQ(crypto_akcipher_maxsize(huge), 0u);
	EXPECT_EQ(run(huge, ENCRYPT, bytes(16), 5000).err, -EINVAL);
	tak.max_size = 4096;
	EXPECT_EQ(crypto_akcipher_set_pub_key(huge, "k", 1), 0) << "4096 bytes are the most";
	EXPECT_EQ(crypto_akcipher_maxsize(huge), 4096u);
	crypto_null_stop();
}

TEST_F(rsa_test, start_up_takes_rsa_back_when_the_template_fails)
{
	crypto_rsa_stop();
	ASSERT_EQ(crypto_register_template(&rsa_pkcs1pad_tmpl), 0);
	EXPECT_EQ(crypto_rsa_start(), -EEXIST);
	EXPECT_EQ(lookup("rsa-generic"), "-2");
	crypto_unregister_template(&rsa_pkcs1pad_tmpl);
	ASSERT_EQ(crypto_rsa_start(), 0);
	EXPECT_EQ(lookup("rsa"), "rsa-generic");
}

TEST_F(rsa_test, a_signature_front_end_holds_an_akcipher_transform)
{
	// A front end's transform header on "rsa", its context the inner pointer.
	struct {
		struct crypto_tfm header;
		struct crypto_akcipher *inner;
	} sig = {};
	struct crypto_alg *alg = crypto_alg_mod_lookup("rsa", 0, 0);
	ASSERT_FALSE(IS_ERR(alg));
	sig.header.alg = alg;
	ASSERT_EQ(crypto_init_akcipher_ops_sig(&sig.header), 0);
	ASSERT_NE(sig.inner, nullptr);
	EXPECT_EQ(sig.inner->base.alg, alg);
	const ossl_key &k = key(1024);
	ASSERT_EQ(crypto_akcipher_set_pub_key(sig.inner, k.pub_der.data(), (unsigned int)k.pub_der.size()), 0);
	EXPECT_EQ(crypto_akcipher_maxsize(sig.inner), 128u);
	unsigned int refs = refcount_read(&alg->refcnt);
	sig.header.exit(&sig.header);
	EXPECT_EQ(refcount_read(&alg->refcnt), refs - 1);
	crypto_mod_put(alg);
}

TEST_F(rsa_test, pkcs1pad_over_an_asynchronous_inner_algorithm)
{
	struct akcipher_alg *a = add_akcipher("rsa", "rsa-async", 50);
	a->encrypt = a->decrypt = tak_async;
	tak.max_size = 128;
	struct crypto_akcipher *t = tfm("pkcs1pad(rsa-async)");
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(crypto_akcipher_set_pub_key(t, "k", 1), 0);
	u8 *src = (u8 *)kzalloc(128, GFP_KERNEL), *dst = (u8 *)kzalloc(128, GFP_KERNEL);
	struct scatterlist in, out;
	sg_init_one(&in, src, 128);
	sg_init_one(&out, dst, 128);
	struct akcipher_request *req = akcipher_request_alloc(t, GFP_KERNEL);
	akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, tak_caller_done, nullptr);

	// Decryption: the block arrives later; a backlog notice passes straight through.
	akcipher_request_set_crypt(req, &in, &out, 128, 128);
	ASSERT_EQ(crypto_akcipher_decrypt(req), -EINPROGRESS);
	ASSERT_NE(tak.stashed, nullptr);
	bytes block{0, 2};
	block.insert(block.end(), 8, 0x11);
	block.push_back(0);
	block.resize(128, 0x33);
	sg_copy_from_buffer(tak.stashed->dst, 1, block.data(), block.size());
	tak.stashed->base.complete(tak.stashed->base.data, -EINPROGRESS);
	tak.stashed->base.complete(tak.stashed->base.data, 0);
	EXPECT_EQ(tak.completions, (std::vector<int>{-EINPROGRESS, 0}));
	EXPECT_EQ(req->dst_len, 128u - 11);
	EXPECT_EQ(bytes(dst, dst + 117), bytes(117, 0x33));

	// A result without its leading zero (k - 1 bytes) is still a block; one byte shorter is not.
	for (auto [n, want] : {std::pair<u32, int>{127, 0}, std::pair<u32, int>{126, -EINVAL}}) {
		SCOPED_TRACE(n);
		tak.completions.clear();
		akcipher_request_set_crypt(req, &in, &out, 128, 128);
		ASSERT_EQ(crypto_akcipher_decrypt(req), -EINPROGRESS);
		bytes short_block{2};
		short_block.insert(short_block.end(), 8, 0x11);
		short_block.push_back(0);
		short_block.resize(n, 0x44);
		sg_copy_from_buffer(tak.stashed->dst, 1, short_block.data(), short_block.size());
		tak.stashed->dst_len = n;
		tak.stashed->base.complete(tak.stashed->base.data, 0);
		EXPECT_EQ(tak.completions, (std::vector<int>{want}));
		if (!want)
			EXPECT_EQ(req->dst_len, n - 10);
	}

	// Encryption: an inner error reaches the caller as it is.
	tak.completions.clear();
	akcipher_request_set_crypt(req, &in, &out, 16, 128);
	ASSERT_EQ(crypto_akcipher_encrypt(req), -EINPROGRESS);
	tak.stashed->base.complete(tak.stashed->base.data, -EIO);
	EXPECT_EQ(tak.completions, (std::vector<int>{-EIO}));

	// A short result has no memory to be moved behind zeros in.
	tak.completions.clear();
	ASSERT_EQ(crypto_akcipher_encrypt(req), -EINPROGRESS);
	tak.stashed->dst_len = 126;
	{
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		tak.stashed->base.complete(tak.stashed->base.data, 0);
	}
	EXPECT_EQ(tak.completions, (std::vector<int>{-ENOMEM}));

	// A signature of another length than the key is refused before the inner algorithm runs.
	tak.stashed = nullptr;
	akcipher_request_set_crypt(req, &in, nullptr, 127, 1);
	EXPECT_EQ(crypto_akcipher_verify(req), -EINVAL);
	EXPECT_EQ(tak.stashed, nullptr);

	// No memory for the padding: refused before the inner algorithm runs.
	akcipher_request_set_crypt(req, &in, &out, 16, 128);
	for (bool sign : { false, true }) {
		tak.stashed = nullptr;
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(sign ? crypto_akcipher_sign(req) : crypto_akcipher_encrypt(req), -ENOMEM) << sign;
		EXPECT_EQ(tak.stashed, nullptr);
	}

	akcipher_request_free(req);
	kfree(src);
	kfree(dst);
}

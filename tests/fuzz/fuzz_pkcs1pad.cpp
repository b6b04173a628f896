// PKCS#1 v1.5 blocks from outside under pkcs1pad(rsa,sha256) with a fixed
// 2048-bit key: the first byte chooses decryption (bit 0 clear) or
// verification, the second the destination's room (decryption) or the
// digest's length (verification, 1 to 64); then the 256-byte block (short
// inputs are filled with zeros), and for verification the expected digest.
//
// Invariants: decryption gives 0, -EINVAL or -EOVERFLOW, and on success at
// most k - 11 bytes that fit the room, reported in the destination length
// (also after -EOVERFLOW, then longer than the room); verification gives
// 0, -EINVAL, -EBADMSG or -EKEYREJECTED, and a carried digest of another
// length is reported; no byte past either buffer is touched; nothing stays
// allocated.
#include "fuzz.h"
#include "rsa_key_2048.h"

#include <crypto/rsa.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>

namespace {

constexpr unsigned int K = 256;
struct crypto_akcipher *tfm;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	if (crypto_rsa_start())
		abort();
	// The instance is built here, not by the manager, which the target does not run.
	struct crypto_type_attribute ta = {{sizeof(ta), CRYPTO_ATTR_TYPE}, {CRYPTO_ALG_TYPE_AKCIPHER, CRYPTO_ALG_TYPE_MASK}};
	struct crypto_name_attribute rsa = {{sizeof(rsa), CRYPTO_ATTR_ALG}, {"rsa"}};
	struct crypto_name_attribute sha256 = {{sizeof(sha256), CRYPTO_ATTR_ALG}, {"sha256"}};
	struct crypto_attr *tb[] = {&ta.attr, &rsa.attr, &sha256.attr, nullptr};
	if (rsa_pkcs1pad_tmpl.create(&rsa_pkcs1pad_tmpl, tb))
		abort();
	tfm = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
	if (IS_ERR(tfm) || crypto_akcipher_set_priv_key(tfm, fuzz_rsa_key_2048, sizeof(fuzz_rsa_key_2048)) ||
	    crypto_akcipher_maxsize(tfm) != K)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input input(data, size);
	bool verify = input.u8() & 1;
	unsigned int arg = input.u8();
	unsigned int dlen = verify ? arg % 64 + 1 : 0;
	// Lists address kernel memory: the source and destination are exactly sized slab blocks.
	u8 *src = (u8 *)kmalloc(K + dlen, GFP_KERNEL);
	u8 *dst = (u8 *)kmalloc(verify ? 1 : arg + 1, GFP_KERNEL);
	if (!src || !dst)
		abort();
	for (unsigned int i = 0; i < K + dlen; i++)
		src[i] = input.u8();
	struct scatterlist in, out;
	sg_init_one(&in, src, K + dlen);
	sg_init_one(&out, dst, arg);

	int ret;
	u32 reported;
	{
		fuzz::NoLeaks leaks;
		struct akcipher_request *req = akcipher_request_alloc(tfm, GFP_KERNEL);
		if (!req)
			abort();
		akcipher_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, nullptr, nullptr);
		if (verify) {
			akcipher_request_set_crypt(req, &in, nullptr, K, dlen);
			ret = crypto_akcipher_verify(req);
		} else {
			akcipher_request_set_crypt(req, &in, &out, K, arg);
			ret = crypto_akcipher_decrypt(req);
		}
		reported = req->dst_len;
		akcipher_request_free(req);
	}
	if (verify) {
		fuzz_check(ret == 0 || ret == -EINVAL || ret == -EBADMSG || ret == -EKEYREJECTED, "verify: %d", ret);
		fuzz_check(ret != -EKEYREJECTED || reported <= K - 11, "carried %u", reported);
		if (!ret)
			fuzz_check(reported == dlen);
	} else {
		fuzz_check(ret == 0 || ret == -EINVAL || ret == -EOVERFLOW, "decrypt: %d", ret);
		if (!ret)
			fuzz_check(reported <= arg && reported <= K - 11, "%u into %u", reported, arg);
		if (ret == -EOVERFLOW)
			fuzz_check(reported > arg && reported <= K - 11, "needs %u, room %u", reported, arg);
	}
	kfree(src);
	kfree(dst);
	return 0;
}

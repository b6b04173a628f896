// DER RSA keys from outside: rsa_parse_pub_key or rsa_parse_priv_key (the
// first byte chooses) on the rest of the input, then the same bytes as the
// "rsa" transform's key.
//
// Invariants: the parser's result is 0, -EINVAL, -EBADMSG or -EMSGSIZE; on
// success n is there and every component found lies inside the input and
// is no longer than n; setting the key fails exactly when parsing did or
// the modulus has none of the six sizes (0, -EINVAL, -EBADMSG, -EMSGSIZE
// or -ENOMEM), and on success the largest output is the modulus in whole
// words; nothing stays allocated.
#include "fuzz.h"

#include <crypto/rsa.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

struct crypto_akcipher *tfm;

bool inside(const u8 *p, size_t len, const fuzz::Bytes &in)
{
	return p >= in.data() && p + len <= in.data() + in.len;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	if (crypto_rsa_start())
		abort();
	tfm = crypto_alloc_akcipher("rsa", 0, 0);
	if (IS_ERR(tfm))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	bool priv = data[0] & 1;
	fuzz::Bytes in(data + 1, size - 1);
	struct rsa_key key;
	int ret = priv ? rsa_parse_priv_key(&key, in.data(), (unsigned int)in.len)
		       : rsa_parse_pub_key(&key, in.data(), (unsigned int)in.len);
	fuzz_check(ret == 0 || ret == -EINVAL || ret == -EBADMSG || ret == -EMSGSIZE, "parse: %d", ret);
	if (!ret) {
		fuzz_check(key.n && key.n_sz && inside(key.n, key.n_sz, in));
		fuzz_check(key.e && key.e_sz <= key.n_sz && inside(key.e, key.e_sz, in));
		const u8 *parts[] = {key.d, key.p, key.q, key.dp, key.dq, key.qinv};
		size_t sizes[] = {key.d_sz, key.p_sz, key.q_sz, key.dp_sz, key.dq_sz, key.qinv_sz};
		for (int i = 0; i < 6; i++) {
			fuzz_check(!!parts[i] == priv, "component %d", i);
			if (priv)
				fuzz_check(sizes[i] && sizes[i] <= key.n_sz && inside(parts[i], sizes[i], in), "component %d", i);
		}
	}

	int set;
	{
		fuzz::NoLeaks leaks;
		set = priv ? crypto_akcipher_set_priv_key(tfm, in.data(), (unsigned int)in.len)
			   : crypto_akcipher_set_pub_key(tfm, in.data(), (unsigned int)in.len);
		unsigned int max = crypto_akcipher_maxsize(tfm);
		fuzz_check(set == 0 || set == -EINVAL || set == -EBADMSG || set == -EMSGSIZE || set == -ENOMEM,
			   "set: %d", set);
		fuzz_check(!ret || set == ret, "parse %d, set %d", ret, set);
		if (set) {
			fuzz_check(max == 0, "a failed set left a %u-byte key", max);
		} else {
			fuzz_check(max == 64 || max == 128 || max == 192 || max == 256 || max == 384 || max == 512,
				   "modulus of %u bytes", max);
			size_t lead = 0;
			while (lead < key.n_sz && !key.n[lead])
				lead++;
			fuzz_check(max == (key.n_sz - lead + 3) / 4 * 4, "%u bytes for %zu", max, key.n_sz - lead);
		}
		// Leaves no key, so that the transform holds nothing across inputs.
		crypto_akcipher_set_pub_key(tfm, nullptr, 0);
	}
	return 0;
}

// The combined key blob of the encrypt-then-MAC templates, as a caller
// hands it to set key.
//
// Input: the blob. Invariants: the result is 0 or -EINVAL; on success the
// record was a length of 8 with type 1, and the two keys lie inside the
// blob, back to back after the record, the encryption key at its end.
#include "fuzz.h"

#include <crypto/authenc.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Bytes blob(data, size);
	struct crypto_authenc_keys keys;
	memset(&keys, 0xa5, sizeof(keys));
	int rc = crypto_authenc_extractkeys(&keys, blob.data(), (unsigned int)size);
	fuzz_check(rc == 0 || rc == -EINVAL, "%d", rc);
	if (rc)
		return 0;
	u16 rta_len, rta_type;
	memcpy(&rta_len, data, 2);
	memcpy(&rta_type, data + 2, 2);
	fuzz_check(rta_len == 8 && rta_type == CRYPTO_AUTHENC_KEYA_PARAM, "%u %u", rta_len, rta_type);
	fuzz_check(keys.enckeylen == get_unaligned_be32(data + 4));
	fuzz_check(keys.authkey == blob.data() + 8);
	fuzz_check(8 + (size_t)keys.authkeylen + keys.enckeylen == size, "%u + %u of %zu", keys.authkeylen,
		   keys.enckeylen, size);
	fuzz_check(keys.enckey == keys.authkey + keys.authkeylen);
	return 0;
}

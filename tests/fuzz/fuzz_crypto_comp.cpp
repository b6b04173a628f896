// The compressors' decompression of untrusted data (what a flash file
// system reads back): "lzo", "lzo-rle", "deflate" and "zstd" through their
// legacy transforms as UBIFS opens them, and "zlib-deflate" through its
// scomp record's own functions, each into a destination of exactly the
// capacity given.
//
// Invariants: the result is 0 or -EINVAL; after success the length is at
// most the capacity, after a failure it is the capacity still; no byte is
// read past the input or written past the destination (both are exactly
// sized heap blocks the sanitizer watches); nothing stays allocated.
#include "fuzz.h"

#include <crypto/compress.h>
#include <crypto/scompress.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

const char *const legacy_names[] = {"lzo", "lzo-rle", "deflate", "zstd"};
struct crypto_tfm *legacy[4];
struct scomp_alg *zlib_scomp;
void *zlib_ctx;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	if (crypto_deflate_start() || crypto_lzo_start() || crypto_lzorle_start() || crypto_zstd_start())
		abort();
	for (unsigned int i = 0; i < ARRAY_SIZE(legacy_names); i++) {
		legacy[i] = crypto_alloc_base(legacy_names[i], CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
		if (IS_ERR(legacy[i]))
			abort();
	}
	struct crypto_alg *alg = crypto_alg_mod_lookup("zlib-deflate-scomp", 0, 0);
	if (IS_ERR(alg))
		abort();
	zlib_scomp = container_of(alg, struct scomp_alg, base);
	zlib_ctx = zlib_scomp->alloc_ctx(nullptr);
	if (IS_ERR(zlib_ctx))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The first byte picks the algorithm, the next two the capacity (2 to 131072 bytes).
	if (size < 3)
		return 0;
	unsigned int which = data[0] % 5;
	unsigned int cap = ((unsigned int)(data[1] | data[2] << 8) + 1) * 2;
	fuzz::Bytes in(data + 3, size - 3);
	fuzz::Bytes out(nullptr, cap);
	unsigned int len = cap;
	int ret;
	{
		fuzz::NoLeaks leaks;
		if (which < 4)
			ret = crypto_comp_decompress(__crypto_comp_cast(legacy[which]), in.data(), (unsigned int)in.len,
						     out.data(), &len);
		else
			ret = zlib_scomp->decompress(nullptr, in.data(), (unsigned int)in.len, out.data(), &len, zlib_ctx);
	}
	fuzz_check(ret == 0 || ret == -EINVAL, "%s: result %d", which < 4 ? legacy_names[which] : "zlib-deflate", ret);
	if (ret)
		fuzz_check(len == cap, "length %u after a failure, capacity %u", len, cap);
	else
		fuzz_check(len <= cap, "produced %u into %u", len, cap);
	return 0;
}

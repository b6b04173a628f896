// Test image: the flash file systems' road to the compressors. A late
// start-up call opens each legacy compressor by name as UBIFS does
// (type 2, mask 0xf), round-trips 4 KiB of text through it and checks the
// bytes; "zlib-deflate", registered as scomp only, is refused there.
#include <crypto/compress.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#define COMP_TEST_LEN 4096

static bool crypto_image_round_trip(const char *name, const u8 *data, u8 *packed, u8 *back)
{
	struct crypto_tfm *tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(tfm)) {
		pr_info("crypto: %s: %ld\n", name, PTR_ERR(tfm));
		return false;
	}
	struct crypto_comp *comp = __crypto_comp_cast(tfm);
	unsigned int plen = 2 * COMP_TEST_LEN, blen = COMP_TEST_LEN;
	int err = crypto_comp_compress(comp, data, COMP_TEST_LEN, packed, &plen);
	if (!err)
		err = crypto_comp_decompress(comp, packed, plen, back, &blen);
	bool ok = !err && blen == COMP_TEST_LEN && !memcmp(back, data, COMP_TEST_LEN) && plen < COMP_TEST_LEN;
	pr_info("crypto: %s round trip of %u bytes through %u: %s (%d)\n", crypto_tfm_alg_driver_name(tfm),
		COMP_TEST_LEN, plen, ok ? "ok" : "FAILED", err);
	crypto_destroy_tfm(tfm, tfm);
	return ok;
}

static int crypto_image_comp(void)
{
	static const char *const names[] = {"lzo", "lzo-rle", "deflate", "zstd"};
	static const char words[] = "erase block journal node index inode volume ";
	u8 *data = (u8 *)kmalloc(4 * COMP_TEST_LEN, GFP_KERNEL);
	if (!data) {
		pr_info("crypto: no memory\n");
		return 0;
	}
	u8 *packed = data + COMP_TEST_LEN, *back = data + 3 * COMP_TEST_LEN;
	u32 x = 1;
	for (unsigned int i = 0; i < COMP_TEST_LEN; i++) {
		x = x * 1664525 + 1013904223;
		data[i] = (x >> 28) ? (u8)words[i % (sizeof(words) - 1)] : (u8)(x >> 8);
	}
	bool ok = true;
	for (const char *name : names)
		ok &= crypto_image_round_trip(name, data, packed, back);
	struct crypto_tfm *none = crypto_alloc_base("zlib-deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	pr_info("crypto: zlib-deflate as a legacy compressor: %ld\n", IS_ERR(none) ? PTR_ERR(none) : 0L);
	if (!IS_ERR(none)) {
		ok = false;
		crypto_destroy_tfm(none, none);
	}
	kfree(data);
	pr_info("crypto: comp %s\n", ok ? "ok" : "FAILED");
	return 0;
}
late_initcall(crypto_image_comp);

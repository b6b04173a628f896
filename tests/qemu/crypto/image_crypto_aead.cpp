// Test image: authenticated encryption built on demand. A late start-up
// call asks for "rfc4106(gcm(aes))" and "rfc4309(ccm(aes))", which the
// manager builds from the templates over ctr(aes), ghash and cbcmac(aes);
// each seals one ESP packet in place (SPI and sequence number, the 8-byte
// IV, 40 bytes of text, a 16-byte tag), compares it with the bytes
// OpenSSL's AES-GCM and AES-CCM give for the same key, nonce and data, and
// opens it again. The instances stay registered for /init's /proc/crypto.
#include <crypto/aead.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

struct esp_case {
	const char *name;
	u8 key[20];
	unsigned int keylen;
	u8 iv[8];
	u8 cipher[40];
	u8 tag[16];
};

const u8 esp_head[8] = {0x00, 0x00, 0xa5, 0xf8, 0x00, 0x00, 0x00, 0x0a};

const struct esp_case esp_cases[] = {
	{"rfc4106(gcm(aes))",
	 {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08, 0xca, 0xfe,
	  0xba, 0xbe},
	 20,
	 {0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88},
	 {0xde, 0xfe, 0x7f, 0xbd, 0xb8, 0x9b, 0x1d, 0xb7, 0x93, 0xaf, 0xa3, 0xe0, 0xb2, 0x85, 0x55, 0xa8, 0xd0, 0xb1, 0x4b, 0xb6,
	  0xe8, 0xee, 0x8c, 0xdc, 0xf6, 0x79, 0xb5, 0x1c, 0xaa, 0x8d, 0x3c, 0x42, 0x18, 0xc5, 0x2b, 0x1d, 0x80, 0x46, 0xd5, 0x19},
	 {0xb1, 0x9f, 0x13, 0x13, 0x25, 0x41, 0xe8, 0xa9, 0x03, 0x24, 0x82, 0x7e, 0xdb, 0xc5, 0xd0, 0x5d}},
	{"rfc4309(ccm(aes))",
	 {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0x00, 0x00, 0x03},
	 19,
	 {0x02, 0x01, 0x00, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4},
	 {0xb9, 0xa7, 0x88, 0xd2, 0x99, 0x6e, 0x9e, 0xed, 0x5c, 0x64, 0xee, 0x5c, 0x01, 0x1c, 0xc7, 0xda, 0x97, 0x56, 0x83, 0x9e,
	  0xa7, 0xdd, 0x33, 0xb4, 0xc6, 0xb3, 0xbc, 0xd7, 0x4d, 0xe6, 0x86, 0x1f, 0xfa, 0x82, 0x46, 0x57, 0xe5, 0x04, 0x71, 0x9b},
	 {0x8b, 0xe4, 0xd9, 0x16, 0x87, 0xc7, 0xd5, 0x5e, 0xce, 0x45, 0xb9, 0xb0, 0xe5, 0x98, 0x8e, 0xce}},
};

u8 esp_plain(unsigned int i) { return (u8)(0x45 + i * 7); }

// 0 when the packet seals to the expected bytes and opens again.
int esp_run(const struct esp_case *c)
{
	struct crypto_aead *tfm = crypto_alloc_aead(c->name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("crypto: %s: %ld\n", c->name, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	pr_info("crypto: %s built as %s\n", crypto_tfm_alg_name(crypto_aead_tfm(tfm)),
		crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)));
	u8 *buf = (u8 *)kzalloc(16 + 40 + 16 + 8, GFP_KERNEL);
	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	int err = -ENOMEM;
	if (buf && req) {
		u8 *iv = buf + 72, *text = buf + 16;
		struct scatterlist sg[2];
		memcpy(buf, esp_head, 8);
		memcpy(buf + 8, c->iv, 8);
		for (unsigned int i = 0; i < 40; i++)
			text[i] = esp_plain(i);
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], buf, 29);
		sg_set_buf(&sg[1], buf + 29, 72 - 29);
		err = crypto_aead_setkey(tfm, c->key, c->keylen);
		if (!err) {
			memcpy(iv, c->iv, 8);
			aead_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, nullptr, nullptr);
			aead_request_set_ad(req, 16);
			aead_request_set_crypt(req, sg, sg, 40, iv);
			err = crypto_aead_encrypt(req);
		}
		if (!err && (memcmp(text, c->cipher, 40) || memcmp(text + 40, c->tag, 16)))
			err = -EBADMSG;
		if (!err) {
			memcpy(iv, c->iv, 8);
			aead_request_set_crypt(req, sg, sg, 56, iv);
			err = crypto_aead_decrypt(req);
		}
		for (unsigned int i = 0; !err && i < 40; i++)
			if (text[i] != esp_plain(i))
				err = -EIO;
	}
	aead_request_free(req);
	kfree(buf);
	crypto_free_aead(tfm);
	if (err)
		pr_info("crypto: %s error %d\n", c->name, err);
	return err;
}

int crypto_image_aead(void)
{
	bool ok = true;
	for (const auto &c : esp_cases)
		ok = !esp_run(&c) && ok;
	pr_info("crypto: aead %s\n", ok ? "ok" : "FAILED");
	return 0;
}

} // namespace

late_initcall(crypto_image_aead);

/*
 * CCM as AEAD templates (crypto/ccm.cpp): "ccm" over a cipher name,
 * "ccm_base" over a CTR skcipher and a CBC-MAC named explicitly, the ESP
 * form "rfc4309", and "cbcmac", the keyed hash CCM authenticates with.
 */
#pragma once

#include <crypto/aead.h>
#include <zelvo/scatterlist.h>

#define CCM_BLOCK_SIZE 16
#define CCM_RFC4309_IV_SIZE 8
#define CCM_RFC4309_NONCE_SIZE 3

/* The request context of "ccm", at the transform's alignment. */
struct crypto_ccm_req_priv_ctx {
	/* B0, then the MAC computed here. */
	u8 odata[16];
	/* The encoded associated-data length and its padding; when decrypting, the counter block in use. */
	u8 idata[16];
	/* The received tag when decrypting. */
	u8 auth_tag[16];
	/* The request flags, for the inner requests. */
	u32 flags;
	struct scatterlist src[3];
	struct scatterlist dst[3];
	/* The CTR or the MAC request, with its own context. */
	alignas(8) u8 inner[];
};

/* A CBC-MAC descriptor: bytes in the current block, then the running value at the cipher's alignment. */
struct cbcmac_desc_ctx {
	u32 len;
	alignas(8) u8 dg[];
};

/*
 * B0 from the CCM IV (byte 0 L - 1, then the nonce), the tag size and
 * the lengths: 0, or -EOVERFLOW when the text length does not fit L bytes.
 */
int crypto_ccm_format_b0(u8 b0[CCM_BLOCK_SIZE], const u8 *iv, unsigned int authsize, unsigned int assoclen,
			 unsigned int cryptlen);
/* The associated-data length as it precedes the data in the MAC input: 2 or 6 bytes, their count returned. */
unsigned int crypto_ccm_format_adata(u8 *adata, unsigned int assoclen);

int crypto_ccm_start(void);
void crypto_ccm_stop(void);

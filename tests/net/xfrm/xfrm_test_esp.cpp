// The test ESP type: RFC 4303 with AES-GCM (rfc4106) from the crypto API.
#include "xfrm_test_esp.h"
#include <crypto/aead.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/scatterlist.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Encrypts and decrypts ESP packets for the xfrm core, which reaches these functions through
// esp_type once it is registered. The init callback leaves a keyed AEAD transform in x->data;
// output and input both run it through esp_crypt, and the destructor frees it. The cipher work is
// finished before esp_defer decides whether the result is returned at once or parked in held, a
// file-wide array. Parked packets go on only when xfrm_test_esp_complete resumes them, so a test
// using the asynchronous variant must call it.
#define ESP_HDR_LEN 8
#define ESP_IV_LEN 8
#define ESP_ICV_LEN 16
#define ESP_BEET_PHMAXLEN 8

namespace {

bool esp_async;
struct pending {
	struct sk_buff *skb;
	int result;
	bool output;
};
struct pending held[64];
int nheld;

// The asynchronous variant keeps the finished work until the test completes it.
int esp_defer(struct sk_buff *skb, int result, bool output)
{
	// With all 64 slots taken, the next operation gets its result synchronously instead of being
	// dropped.
	if (!esp_async || nheld == (int)(sizeof(held) / sizeof(held[0])))
		return result;
	held[nheld++] = {skb, result, output};
	return -EINPROGRESS;
}

// One AEAD pass over buf: SPI, sequence number and IV (authenticated as the
// rfc4106 template wants them), then cryptlen bytes.
int esp_crypt(struct xfrm_state *x, u8 *buf, unsigned int cryptlen, bool encrypt)
{
	auto *tfm = (struct crypto_aead *)x->data;
	struct aead_request *req = aead_request_alloc(tfm, GFP_ATOMIC);
	struct scatterlist sg;
	int err;

	if (!req)
		return -ENOMEM;
	// Encryption writes the tag behind the ciphertext; decryption's cryptlen holds it.
	sg_init_one(&sg, buf, ESP_HDR_LEN + ESP_IV_LEN + cryptlen + (encrypt ? ESP_ICV_LEN : 0));
	aead_request_set_callback(req, 0, nullptr, nullptr);
	// Source and destination are the same single-entry list, so the work is done in place and buf
	// must be contiguous; both callers linearise the skb first.
	aead_request_set_crypt(req, &sg, &sg, cryptlen, buf + ESP_HDR_LEN);
	aead_request_set_ad(req, ESP_HDR_LEN + ESP_IV_LEN);
	err = encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
	aead_request_free(req);
	return err;
}

int esp_init_state(struct xfrm_state *x, struct netlink_ext_ack *)
{
	struct crypto_aead *tfm;
	int err;

	// The 20 bytes are a 16-byte AES-128 key and the 4-byte salt.
	if (!x->aead || x->aead->key_len != 20)
		return -EINVAL;
	tfm = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	err = crypto_aead_setkey(tfm, x->aead->key, 20);
	if (!err)
		err = crypto_aead_setauthsize(tfm, ESP_ICV_LEN);
	if (err) {
		crypto_free_aead(tfm);
		return err;
	}
	// Set only once the transform is fully configured, so a failed init leaves nothing here for
	// the destructor to free again.
	x->data = tfm;
	x->props.header_len = ESP_HDR_LEN + ESP_IV_LEN;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += x->props.family == 10 ? 40 : 20;
	else if (x->props.mode == XFRM_MODE_BEET && x->sel.family != 10)
		x->props.header_len += ESP_BEET_PHMAXLEN;
	// Worst case: 3 padding bytes, the pad length and next header bytes, and the 16-byte tag, 21
	// in all.
	x->props.trailer_len = 3 + 2 + ESP_ICV_LEN;
	return 0;
}

void esp_destructor(struct xfrm_state *x)
{
	if (x->data)
		crypto_free_aead((struct crypto_aead *)x->data);
	x->data = nullptr;
}

int esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	// Rounds payload plus the two trailer bytes up to a multiple of 4. For plen 85, clen is 88,
	// padlen 1 and grow 19, tag included.
	unsigned int plen = skb->len, clen = (plen + 2 + 3) & ~3u, padlen = clen - plen - 2;
	unsigned int grow = clen - plen + ESP_ICV_LEN;
	u8 nexthdr, *esph, *tail;
	u64 seq64;
	__be32 seq;
	int err;

	if (skb_is_nonlinear(skb) && skb_linearise(skb))
		return -ENOMEM;
	if (skb_tailroom(skb) < (int)grow && pskb_expand_head(skb, 0, (int)grow, GFP_ATOMIC))
		return -ENOMEM;
	// The MAC header marks the protocol byte of the IP header here. Its old value moves into the
	// trailer and 50, ESP, replaces it. Read only after the skb has grown, as that may move the
	// buffer.
	nexthdr = *skb_mac_header(skb);
	*skb_mac_header(skb) = 50;
	tail = (u8 *)skb_put(skb, grow);
	for (unsigned int i = 0; i < padlen; i++)
		tail[i] = (u8)(i + 1);
	tail[padlen] = (u8)padlen;
	tail[padlen + 1] = nexthdr;

	esph = skb_transport_header(skb);
	seq = htonl(XFRM_SKB_CB(skb)->seq.output.low);
	memcpy(esph, &x->id.spi, 4);
	memcpy(esph + 4, &seq, 4);
	seq64 = (u64)XFRM_SKB_CB(skb)->seq.output.hi << 32 | XFRM_SKB_CB(skb)->seq.output.low;
	// Most significant byte first: sequence number 1 gives seven zero bytes, then 01.
	for (int i = 0; i < 8; i++)
		esph[ESP_HDR_LEN + i] = (u8)(seq64 >> (56 - 8 * i));
	// Moves data back to the start of the IP header; esph stays valid because no bytes move.
	skb_push(skb, (unsigned int)-skb_network_offset(skb));
	err = esp_crypt(x, esph, clen, true);
	if (err)
		return err;
	return esp_defer(skb, 0, true);
}

int esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	// Kept as a length, not a pointer, since linearising or uncloning may reallocate the buffer.
	int ihl = (int)(skb->data - skb_network_header(skb));
	unsigned int len, padlen;
	u8 nexthdr;
	int err;

	if (skb_is_nonlinear(skb) && skb_linearise(skb))
		return -ENOMEM;
	// At least 34 bytes, so that after the tag is removed len is 2 or more and the trailer reads
	// below cannot underflow.
	if (skb->len < ESP_HDR_LEN + ESP_IV_LEN + 2 + ESP_ICV_LEN)
		return -EINVAL;
	// Decryption overwrites the data, which a clone might still share.
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	len = skb->len - ESP_HDR_LEN - ESP_IV_LEN;
	err = esp_crypt(x, skb->data, len, false);
	if (err)
		return esp_defer(skb, err, false);
	len -= ESP_ICV_LEN;
	padlen = skb->data[ESP_HDR_LEN + ESP_IV_LEN + len - 2];
	nexthdr = skb->data[ESP_HDR_LEN + ESP_IV_LEN + len - 1];
	// The pad length comes from the packet and must fit in the decrypted bytes. With len 88 and
	// padlen 1, the trim leaves 16 + 85 bytes.
	if (padlen + 2 > len)
		return esp_defer(skb, -EINVAL, false);
	skb_trim(skb, ESP_HDR_LEN + ESP_IV_LEN + len - padlen - 2);
	skb->ip_summed = CSUM_NONE;
	skb_pull(skb, ESP_HDR_LEN + ESP_IV_LEN);
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -ihl);
	// Success is the inner protocol number, failure a negative errno.
	return esp_defer(skb, nexthdr, false);
}

const struct xfrm_type esp_type = {
	nullptr, 50, XFRM_TYPE_REPLAY_PROT, esp_init_state, esp_destructor, esp_input, esp_output, nullptr,
};

} // namespace

struct xfrm_algo_desc *xfrm_test_esp_key(const u8 key[16], const u8 salt[4])
{
	auto *d = (struct xfrm_algo_desc *)kzalloc(sizeof(struct xfrm_algo_desc), GFP_KERNEL);

	if (!d)
		return nullptr;
	d->key_len = 20;
	memcpy(d->key, key, 16);
	memcpy(d->key + 16, salt, 4);
	return d;
}

int xfrm_test_esp_register(bool async)
{
	int err;

	esp_async = async;
	// Forgets operations still held from an earlier registration.
	nheld = 0;
	err = xfrm_register_type(&esp_type, 2);
	if (err)
		return err;
	err = xfrm_register_type(&esp_type, 10);
	if (err)
		xfrm_unregister_type(&esp_type, 2);
	return err;
}

void xfrm_test_esp_unregister(void)
{
	xfrm_unregister_type(&esp_type, 10);
	xfrm_unregister_type(&esp_type, 2);
}

int xfrm_test_esp_complete(void)
{
	int n = nheld;

	// Cleared before the loop, so work deferred during a resume is counted for the next call.
	nheld = 0;
	for (int i = 0; i < n; i++) {
		if (held[i].output)
			xfrm_output_resume(held[i].skb->sk, held[i].skb, held[i].result);
		else
			xfrm_input_resume(held[i].skb, held[i].result);
	}
	return n;
}

// DER RSA keys: the PKCS#1 RSAPublicKey and RSAPrivateKey grammars,
// compiled for the BER decoder, and the actions that record where each
// INTEGER's content lies. Nothing is copied; the key points into the
// caller's buffer. No component may be longer than the modulus.
#include <crypto/rsa.h>
#include <zelvo/asn1_decoder.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

namespace {

constexpr unsigned char TAG_SEQUENCE = 0x30;
constexpr unsigned char TAG_INTEGER = 0x02;

int rsa_get_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;

	if (!value || !vlen)
		return -EINVAL;
	key->n = (const u8 *)value;
	key->n_sz = vlen;
	return 0;
}

// A component other than n: present, not empty, not longer than n; e
// and d also need n found already (both grammars put it first).
int rsa_get_part(const u8 **where, size_t *where_sz, const void *value, size_t vlen, const struct rsa_key *key,
		 bool after_n)
{
	if (!value || (after_n && !key->n_sz) || !vlen || vlen > key->n_sz)
		return -EINVAL;
	*where = (const u8 *)value;
	*where_sz = vlen;
	return 0;
}

int rsa_get_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->e, &key->e_sz, value, vlen, key, true);
}

int rsa_get_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->d, &key->d_sz, value, vlen, key, true);
}

int rsa_get_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->p, &key->p_sz, value, vlen, key, false);
}

int rsa_get_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->q, &key->q_sz, value, vlen, key, false);
}

int rsa_get_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->dp, &key->dp_sz, value, vlen, key, false);
}

int rsa_get_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->dq, &key->dq_sz, value, vlen, key, false);
}

int rsa_get_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(&key->qinv, &key->qinv_sz, value, vlen, key, false);
}

// SEQUENCE { n, e }.
enum { RSAPUB_ACT_E, RSAPUB_ACT_N, RSAPUB_NR_ACTIONS };
const unsigned char rsapubkey_machine[] = {
	BER_OP_MATCH, TAG_SEQUENCE,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPUB_ACT_N,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPUB_ACT_E,
	BER_OP_END_SEQ,
	BER_OP_COMPLETE,
};
static_assert(sizeof(rsapubkey_machine) == 10);
// In index order.
const asn1_action_t rsapubkey_actions[RSAPUB_NR_ACTIONS] = {
	rsa_get_e, /* RSAPUB_ACT_E */
	rsa_get_n, /* RSAPUB_ACT_N */
};
const struct asn1_decoder rsapubkey_decoder = {rsapubkey_machine, sizeof(rsapubkey_machine), rsapubkey_actions};

// SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }; the version is matched, not read.
enum {
	RSAPRIV_ACT_D,
	RSAPRIV_ACT_DP,
	RSAPRIV_ACT_DQ,
	RSAPRIV_ACT_E,
	RSAPRIV_ACT_N,
	RSAPRIV_ACT_P,
	RSAPRIV_ACT_Q,
	RSAPRIV_ACT_QINV,
	RSAPRIV_NR_ACTIONS
};
const unsigned char rsaprivkey_machine[] = {
	BER_OP_MATCH, TAG_SEQUENCE,
	BER_OP_MATCH, TAG_INTEGER,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_N,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_E,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_D,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_P,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_Q,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_DP,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_DQ,
	BER_OP_MATCH_ACT, TAG_INTEGER, RSAPRIV_ACT_QINV,
	BER_OP_END_SEQ,
	BER_OP_COMPLETE,
};
static_assert(sizeof(rsaprivkey_machine) == 30);
// In index order.
const asn1_action_t rsaprivkey_actions[RSAPRIV_NR_ACTIONS] = {
	rsa_get_d, /* RSAPRIV_ACT_D */
	rsa_get_dp, /* RSAPRIV_ACT_DP */
	rsa_get_dq, /* RSAPRIV_ACT_DQ */
	rsa_get_e, /* RSAPRIV_ACT_E */
	rsa_get_n, /* RSAPRIV_ACT_N */
	rsa_get_p, /* RSAPRIV_ACT_P */
	rsa_get_q, /* RSAPRIV_ACT_Q */
	rsa_get_qinv, /* RSAPRIV_ACT_QINV */
};
const struct asn1_decoder rsaprivkey_decoder = {rsaprivkey_machine, sizeof(rsaprivkey_machine),
						rsaprivkey_actions};

int rsa_parse(const struct asn1_decoder *decoder, struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	memset(rsa_key, 0, sizeof(*rsa_key));
	return asn1_ber_decoder(decoder, rsa_key, (const unsigned char *)key, key_len);
}

} // namespace

int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return rsa_parse(&rsapubkey_decoder, rsa_key, key, key_len);
}
EXPORT_SYMBOL_GPL(rsa_parse_pub_key);

int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return rsa_parse(&rsaprivkey_decoder, rsa_key, key, key_len);
}
EXPORT_SYMBOL_GPL(rsa_parse_priv_key);

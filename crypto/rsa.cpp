// The raw RSA primitive: c = m^e mod n with the public key, and the
// private-key operation through the Chinese Remainder Theorem. Inputs and
// outputs are unsigned big-endian integers in scatterlists, results
// left-padded with zeros over exactly the destination length. Padding is
// pkcs1pad's; so are sign and verify.
#include <crypto/rsa.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mpi.h>

static struct rsa_mpi_key *rsa_get_key(struct crypto_akcipher *tfm)
{
	return (struct rsa_mpi_key *)akcipher_tfm_ctx(tfm);
}

static void rsa_free_mpi_key(struct rsa_mpi_key *key)
{
	struct mpi **parts[] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};

	for (struct mpi **part : parts) {
		mpi_free(*part);
		*part = nullptr;
	}
}

// The sizes the modulus may have, counted in whole 32-bit words.
static int rsa_check_key_length(struct mpi *n)
{
	switch (n->used * MPI_LIMB_BITS) {
	case 512:
	case 1024:
	case 1536:
	case 2048:
	case 3072:
	case 4096:
		return 0;
	}
	return -EINVAL;
}

// The result of an operation into the destination: -EOVERFLOW when it
// does not fit, -EBADMSG for a negative one (which a sound key never gives).
static int rsa_write_result(struct mpi *r, struct akcipher_request *req)
{
	int sign;
	int ret = mpi_write_to_sgl(r, req->dst, req->dst_len, &sign);

	if (!ret && sign)
		ret = -EBADMSG;
	return ret;
}

// The input integer, required below n; an error pointer otherwise.
static struct mpi *rsa_read_input(struct akcipher_request *req, struct mpi *n)
{
	struct mpi *x = mpi_read_raw_from_sgl(req->src, req->src_len);

	if (!x)
		return (struct mpi *)ERR_PTR(-ENOMEM);
	if (mpi_cmp_ui(x, 0) < 0 || mpi_cmp(x, n) >= 0) {
		mpi_free(x);
		return (struct mpi *)ERR_PTR(-EINVAL);
	}
	return x;
}

static int rsa_enc(struct akcipher_request *req)
{
	struct rsa_mpi_key *key = rsa_get_key(crypto_akcipher_reqtfm(req));
	struct mpi *c = mpi_alloc(0);
	int ret;

	if (!c)
		return -ENOMEM;
	if (unlikely(!key->n || !key->e)) {
		ret = -EINVAL;
		goto out;
	}
	{
		struct mpi *m = rsa_read_input(req, key->n);
		if (IS_ERR(m)) {
			ret = (int)PTR_ERR(m);
			goto out;
		}
		ret = mpi_powm(c, m, key->e, key->n);
		mpi_free(m);
	}
	if (!ret)
		ret = rsa_write_result(c, req);
out:
	mpi_free(c);
	return ret;
}

// m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) qinv mod p, m = m2 + q h.
static int rsa_crt(struct mpi *m, struct mpi *c, struct rsa_mpi_key *key)
{
	struct mpi *m1 = mpi_alloc(0), *m2 = mpi_alloc(0);
	int ret = -ENOMEM;

	if (!m1 || !m2)
		goto out;
	ret = mpi_powm(m1, c, key->dp, key->p);
	if (!ret)
		ret = mpi_powm(m2, c, key->dq, key->q);
	if (!ret)
		ret = mpi_subm(m1, m1, m2, key->p);
	if (!ret)
		ret = mpi_mulm(m1, m1, key->qinv, key->p);
	if (!ret)
		ret = mpi_mul(m1, m1, key->q);
	if (!ret)
		ret = mpi_addm(m, m1, m2, key->n);
out:
	mpi_free(m1);
	mpi_free(m2);
	return ret;
}

static int rsa_dec(struct akcipher_request *req)
{
	struct rsa_mpi_key *key = rsa_get_key(crypto_akcipher_reqtfm(req));
	struct mpi *m = mpi_alloc(0);
	int ret;

	if (!m)
		return -ENOMEM;
	if (unlikely(!key->n || !key->d)) {
		ret = -EINVAL;
		goto out;
	}
	{
		struct mpi *c = rsa_read_input(req, key->n);
		if (IS_ERR(c)) {
			ret = (int)PTR_ERR(c);
			goto out;
		}
		ret = rsa_crt(m, c, key);
		mpi_free(c);
	}
	if (!ret)
		ret = rsa_write_result(m, req);
out:
	mpi_free(m);
	return ret;
}

// Reads the parsed components in the order given; -ENOMEM leaves no key.
static int rsa_read_parts(struct rsa_mpi_key *mpi_key, const struct rsa_key *raw, bool priv)
{
	struct {
		struct mpi **to;
		const u8 *from;
		size_t len;
	} pub_parts[] = {{&mpi_key->e, raw->e, raw->e_sz}, {&mpi_key->n, raw->n, raw->n_sz}},
	  priv_parts[] = {{&mpi_key->d, raw->d, raw->d_sz},    {&mpi_key->e, raw->e, raw->e_sz},
			  {&mpi_key->n, raw->n, raw->n_sz},    {&mpi_key->p, raw->p, raw->p_sz},
			  {&mpi_key->q, raw->q, raw->q_sz},    {&mpi_key->dp, raw->dp, raw->dp_sz},
			  {&mpi_key->dq, raw->dq, raw->dq_sz}, {&mpi_key->qinv, raw->qinv, raw->qinv_sz}};
	auto *parts = priv ? priv_parts : pub_parts;
	size_t count = priv ? ARRAY_SIZE(priv_parts) : ARRAY_SIZE(pub_parts);

	for (size_t i = 0; i < count; i++) {
		*parts[i].to = mpi_read_raw_data(parts[i].from, parts[i].len);
		if (!*parts[i].to) {
			rsa_free_mpi_key(mpi_key);
			return -ENOMEM;
		}
	}
	if (rsa_check_key_length(mpi_key->n)) {
		rsa_free_mpi_key(mpi_key);
		return -EINVAL;
	}
	return 0;
}

// Every set-key starts from no key, so that a failure leaves none.
static int rsa_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen, bool priv)
{
	struct rsa_mpi_key *mpi_key = rsa_get_key(tfm);
	struct rsa_key raw_key = {};

	rsa_free_mpi_key(mpi_key);
	int ret = priv ? rsa_parse_priv_key(&raw_key, key, keylen) : rsa_parse_pub_key(&raw_key, key, keylen);
	if (ret)
		return ret;
	return rsa_read_parts(mpi_key, &raw_key, priv);
}

static int rsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return rsa_set_key(tfm, key, keylen, false);
}

static int rsa_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return rsa_set_key(tfm, key, keylen, true);
}

static unsigned int rsa_max_size(struct crypto_akcipher *tfm)
{
	struct rsa_mpi_key *key = rsa_get_key(tfm);

	return key->n ? key->n->used * MPI_LIMB_BYTES : 0;
}

static void rsa_exit_tfm(struct crypto_akcipher *tfm) { rsa_free_mpi_key(rsa_get_key(tfm)); }

static struct akcipher_alg rsa_alg = {
	.encrypt = rsa_enc,
	.decrypt = rsa_dec,
	.set_pub_key = rsa_set_pub_key,
	.set_priv_key = rsa_set_priv_key,
	.max_size = rsa_max_size,
	.exit = rsa_exit_tfm,
	.base =
		{
			.ctx_size = sizeof(struct rsa_mpi_key),
			.priority = 100,
			.name = "rsa",
			.driver_name = "rsa-generic",
		},
};

int crypto_rsa_start(void)
{
	int err = crypto_register_akcipher(&rsa_alg);

	if (err)
		return err;
	err = crypto_register_template(&rsa_pkcs1pad_tmpl);
	if (err)
		crypto_unregister_akcipher(&rsa_alg);
	return err;
}
subsys_initcall(crypto_rsa_start);

void crypto_rsa_stop(void)
{
	crypto_unregister_template(&rsa_pkcs1pad_tmpl);
	crypto_unregister_akcipher(&rsa_alg);
}

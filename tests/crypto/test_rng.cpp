// The rng type on a test generator: the seed-size limit, reseeding from
// the caller or the system pool, and the default generator's uses.
#include "crypto_fixture.h"

#include <crypto/rng.h>

#include "support/krandom.h"

namespace {

struct trng_state {
	int seeds;
	const u8 *seed;
	unsigned int slen;
	int seed_err;
	u8 counter;
} trng;

int trng_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	trng.seeds++;
	trng.seed = seed;
	trng.slen = slen;
	return trng.seed_err;
}

int trng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
	for (unsigned int i = 0; i < dlen; i++)
		dst[i] = trng.counter++;
	return 0;
}

struct rng_test : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		trng = {};
		// A ready pool: reseeding waits for nothing.
		random_seed(1);
	}
	void TearDown() override
	{
		EXPECT_EQ(crypto_del_default_rng(), 0);
		for (auto &a : rngs_)
			if (on_list(&a->base))
				crypto_unregister_rng(a.get());
		crypto_test::TearDown();
	}
	struct rng_alg *rng(const char *driver, u32 seedsize = 16)
	{
		rngs_.push_back(std::make_unique<struct rng_alg>());
		struct rng_alg *a = rngs_.back().get();
		a->seed = trng_seed;
		a->generate = trng_generate;
		a->seedsize = seedsize;
		strscpy(a->base.name, "stdrng", sizeof(a->base.name));
		strscpy(a->base.driver_name, driver, sizeof(a->base.driver_name));
		a->base.priority = 100;
		return a;
	}
	std::vector<std::unique_ptr<struct rng_alg>> rngs_;
};

} // namespace

TEST_F(rng_test, seed_size_limit_and_array_roll_back)
{
	EXPECT_EQ(crypto_register_rng(rng("trng-513", 513)), -EINVAL);
	struct rng_alg *ok = rng("trng-512", 512);
	ASSERT_EQ(crypto_register_rng(ok), 0);
	EXPECT_EQ(ok->base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_RNG);
	crypto_unregister_rng(ok);

	// The second fails: the first goes again.
	struct rng_alg pair[2] = {*rng("trng-a"), *rng("trng-b", 600)};
	EXPECT_EQ(crypto_register_rngs(pair, 2), -EINVAL);
	EXPECT_FALSE(on_list(&pair[0].base));
	pair[1].seedsize = 8;
	ASSERT_EQ(crypto_register_rngs(pair, 2), 0);
	crypto_unregister_rngs(pair, 2);
	EXPECT_FALSE(on_list(&pair[0].base) || on_list(&pair[1].base));
}

TEST_F(rng_test, reset_with_and_without_a_seed)
{
	ASSERT_EQ(crypto_register_rng(rng("trng-generic")), 0);
	struct crypto_rng *tfm = crypto_alloc_rng("stdrng", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));

	const u8 given[4] = {1, 2, 3, 4};
	EXPECT_EQ(crypto_rng_reset(tfm, given, sizeof(given)), 0);
	EXPECT_EQ(trng.seed, given);
	EXPECT_EQ(trng.slen, 4u);
	// Nothing to draw: the generator gets no bytes.
	EXPECT_EQ(crypto_rng_reset(tfm, nullptr, 0), 0);
	EXPECT_EQ(trng.seed, nullptr);
	EXPECT_EQ(trng.slen, 0u);
	// Drawn from the pool, and the generator's error is the result.
	trng.seed_err = -EIO;
	EXPECT_EQ(crypto_rng_reset(tfm, nullptr, 32), -EIO);
	EXPECT_NE(trng.seed, nullptr);
	EXPECT_EQ(trng.slen, 32u);
	EXPECT_EQ(trng.seeds, 3);

	u8 out[3];
	EXPECT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(out[2], 2);
	crypto_free_rng(tfm);
}

TEST_F(rng_test, default_generator_uses)
{
	// No generator of the name: the lookup's error, nothing made.
	EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
	EXPECT_EQ(crypto_default_rng, nullptr);

	struct rng_alg *alg = rng("trng-generic");
	ASSERT_EQ(crypto_register_rng(alg), 0);
	// A failed seed leaves no default behind either.
	trng.seed_err = -EIO;
	EXPECT_EQ(crypto_get_default_rng(), -EIO);
	EXPECT_EQ(crypto_default_rng, nullptr);
	EXPECT_EQ(refcount_read(&alg->base.refcnt), 1u);
	trng.seed_err = 0;

	// Made and seeded (seedsize bytes from the pool) once for two users.
	trng.seeds = 0;
	ASSERT_EQ(crypto_get_default_rng(), 0);
	ASSERT_EQ(crypto_get_default_rng(), 0);
	ASSERT_NE(crypto_default_rng, nullptr);
	EXPECT_EQ(trng.seeds, 1);
	EXPECT_EQ(trng.slen, 16u);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(crypto_default_rng)), "trng-generic");
	crypto_put_default_rng();
	EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
	EXPECT_NE(crypto_default_rng, nullptr);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_del_default_rng(), 0);
	EXPECT_EQ(crypto_default_rng, nullptr);
	EXPECT_EQ(crypto_del_default_rng(), 0) << "none to delete";
}

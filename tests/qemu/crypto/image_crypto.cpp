// Test image: a template instance built on demand. A late start-up call
// registers a test algorithm and the test template, then asks for
// tst(imgtest): nothing registered has that name, so the lookup waits on a
// larval while the manager's probe thread has the template build it.
#include "tst_template.h"
#include <zelvo/init.h>
#include <zelvo/printk.h>

static struct crypto_alg image_alg;

static int crypto_image_lookup(void)
{
	tst_alg_fill(&image_alg, "imgtest", "imgtest-generic", 100);
	int err = crypto_register_alg(&image_alg);
	if (!err)
		err = crypto_register_template(&tst_template);
	if (err) {
		pr_info("crypto: registration failed with error %d\n", err);
		return 0;
	}

	struct tst_tfm *t = tst_alloc("tst(imgtest)");
	if (IS_ERR(t)) {
		pr_info("crypto: tst(imgtest) failed with error %ld\n", PTR_ERR(t));
		return 0;
	}
	pr_info("crypto: instance built by %s: name %s, driver %s\n", tst_ctl.builder, crypto_tfm_alg_name(&t->base),
		crypto_tfm_alg_driver_name(&t->base));
	auto *ctx = (struct tst_instance_tfm_ctx *)crypto_tfm_ctx(&t->base);
	pr_info("crypto: its transform holds one of %s\n", crypto_tfm_alg_driver_name(&ctx->inner->base));
	tst_free(t);

	t = tst_alloc("tst(imgtest)");
	pr_info("crypto: a second lookup finds it registered: %d instance built\n", tst_ctl.creates);
	tst_free(t);

	// The inner algorithm going takes the instance with it.
	crypto_unregister_alg(&image_alg);
	t = tst_alloc("tst(imgtest)");
	pr_info("crypto: after imgtest-generic went: tst(imgtest) %ld\n", IS_ERR(t) ? PTR_ERR(t) : 0L);
	tst_free(t);
	crypto_unregister_template(&tst_template);
	return 0;
}
late_initcall(crypto_image_lookup);

/*
 * Test algorithms and the test template "tst", shared by the host tests
 * and the QEMU test image. The test type (code 0xd, which no real type
 * uses) is a front end with one field of its own ahead of the transform
 * header; tst(x) is an instance of it wrapping the test algorithm x,
 * whose transform opens one of x through the spawn.
 */
#pragma once

#include <crypto/templates.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#define TST_TYPE 0xdU

/* What the test code steers and observes. */
struct tst_control {
	int creates;
	/* create returns this before building anything (0: it builds). */
	int create_result;
	/* create answers -EAGAIN this many times first. */
	int create_again;
	/* create waits for this first, when set. */
	struct completion *gate;
	/* The generic name of the instances built, when set (else template(inner)). */
	const char *instance_name;
	/* The task that built the last instance. */
	char builder[16];
	int instance_frees;
	int inits, exits;
	/* What the algorithms' init returns. */
	int init_result;
};
inline struct tst_control tst_ctl;

/* The front-end object of the test type. */
struct tst_tfm {
	u32 marker;
	struct crypto_tfm base;
};

static inline struct tst_tfm *tst_tfm_of(struct crypto_tfm *tfm) { return container_of(tfm, struct tst_tfm, base); }

static inline int tst_init_tfm(struct crypto_tfm *tfm)
{
	tst_tfm_of(tfm)->marker = 0x7e57;
	return 0;
}

/* The instance context. */
struct tst_instance_ctx {
	struct crypto_spawn spawn;
};

static inline void tst_free_instance(struct crypto_instance *inst)
{
	struct tst_instance_ctx *ctx = (struct tst_instance_ctx *)crypto_instance_ctx(inst);

	crypto_drop_spawn(&ctx->spawn);
	kfree(inst);
	tst_ctl.instance_frees++;
}

inline const struct crypto_type tst_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = tst_init_tfm,
	.show = nullptr,
	.report = nullptr,
	.free = tst_free_instance,
	.type = TST_TYPE,
	.mask_clear = 0xfffffff0U,
	.mask_set = 0xfU,
	.tfm_offset = offsetof(struct tst_tfm, base),
};

static inline int tst_alg_init(struct crypto_tfm *tfm)
{
	tst_ctl.inits++;
	return tst_ctl.init_result;
}

static inline void tst_alg_exit(struct crypto_tfm *tfm) { tst_ctl.exits++; }

/* A test algorithm of the test type. */
static inline void tst_alg_fill(struct crypto_alg *alg, const char *name, const char *driver, int priority)
{
	memset(alg, 0, sizeof(*alg));
	strscpy(alg->name, name, sizeof(alg->name));
	strscpy(alg->driver_name, driver, sizeof(alg->driver_name));
	alg->priority = priority;
	alg->flags = TST_TYPE;
	alg->type = &tst_type;
	alg->ctx_size = 16;
	alg->init = tst_alg_init;
	alg->exit = tst_alg_exit;
}

/* A tst(x) transform holds one of x in its context. */
struct tst_instance_tfm_ctx {
	struct tst_tfm *inner;
};

static inline int tst_instance_init(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = container_of(tfm->alg, struct crypto_instance, alg);
	struct tst_instance_ctx *ictx = (struct tst_instance_ctx *)crypto_instance_ctx(inst);
	struct tst_instance_tfm_ctx *ctx = (struct tst_instance_tfm_ctx *)crypto_tfm_ctx(tfm);
	void *inner = crypto_spawn_tfm2(&ictx->spawn);

	if (IS_ERR(inner))
		return (int)PTR_ERR(inner);
	ctx->inner = (struct tst_tfm *)inner;
	return 0;
}

static inline void tst_instance_exit(struct crypto_tfm *tfm)
{
	struct tst_instance_tfm_ctx *ctx = (struct tst_instance_tfm_ctx *)crypto_tfm_ctx(tfm);

	crypto_destroy_tfm(ctx->inner, &ctx->inner->base);
}

static inline int tst_create(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	tst_ctl.creates++;
	if (tst_ctl.gate)
		wait_for_completion(tst_ctl.gate);
	if (tst_ctl.create_result)
		return tst_ctl.create_result;
	if (tst_ctl.create_again) {
		tst_ctl.create_again--;
		return -EAGAIN;
	}

	u32 mask;
	int err = crypto_check_attr_type(tb, TST_TYPE, &mask);
	if (err)
		return err;
	struct crypto_instance *inst =
		(struct crypto_instance *)kzalloc(sizeof(*inst) + sizeof(struct tst_instance_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct tst_instance_ctx *ctx = (struct tst_instance_ctx *)crypto_instance_ctx(inst);
	ctx->spawn.frontend = &tst_type;
	err = crypto_grab_spawn(&ctx->spawn, inst, crypto_attr_alg_name(tb[1]), 0, mask);
	if (!err)
		err = crypto_inst_setname(inst, tmpl->name, ctx->spawn.alg);
	if (err)
		goto fail;
	if (tst_ctl.instance_name)
		strscpy(inst->alg.name, tst_ctl.instance_name, sizeof(inst->alg.name));
	inst->alg.flags |= TST_TYPE;
	inst->alg.type = &tst_type;
	inst->alg.priority = ctx->spawn.alg->priority;
	inst->alg.blocksize = ctx->spawn.alg->blocksize;
	inst->alg.ctx_size = sizeof(struct tst_instance_tfm_ctx);
	inst->alg.init = tst_instance_init;
	inst->alg.exit = tst_instance_exit;
	strscpy(tst_ctl.builder, current->command_name, sizeof(tst_ctl.builder));
	err = crypto_register_instance(tmpl, inst);
	if (!err)
		return 0;
fail:
	crypto_drop_spawn(&ctx->spawn);
	kfree(inst);
	return err;
}

inline struct crypto_template tst_template = {
	.list = {nullptr, nullptr},
	.instances = {nullptr},
	.module = nullptr,
	.create = tst_create,
	.name = "tst",
};

/* A tst(name) transform, or an error pointer. */
static inline struct tst_tfm *tst_alloc(const char *name, u32 type = 0, u32 mask = 0)
{
	return (struct tst_tfm *)crypto_alloc_tfm_node(name, &tst_type, type, mask, NUMA_NO_NODE);
}

static inline void tst_free(struct tst_tfm *t)
{
	if (!IS_ERR_OR_NULL(t))
		crypto_destroy_tfm(t, &t->base);
}

// The algorithm registry: lookup by driver and generic name with the
// tested, restricted and internal rules and the module requests on the
// way; larvals that waiters share while the manager builds an instance,
// with their errors; transforms, their clones and their destruction.
#include "crypto_fixture.h"

#include <zelvo/jiffies.h>
#include <zelvo/signal.h>

namespace {

struct registry : crypto_test {};

} // namespace

TEST_F(registry, lookups_by_name_priority_and_flags)
{
	add("lk", "lk-high", 300);
	add("lk", "lk-low", 100);
	add("eq", "eq-first", 200);
	add("eq", "eq-last", 200);
	set_flags(add("ft", "ft-failed"), 0, CRYPTO_ALG_TESTED);
	struct crypto_alg *restricted = fresh("rs", "rs-restricted");
	restricted->flags |= CRYPTO_ALG_RESTRICTED;
	ASSERT_EQ(crypto_register_alg(restricted), 0);
	struct crypto_alg *internal = fresh("in", "in-internal");
	internal->flags |= CRYPTO_ALG_INTERNAL;
	ASSERT_EQ(crypto_register_alg(internal), 0);

	const u32 R = CRYPTO_ALG_RESTRICTED, I = CRYPTO_ALG_INTERNAL;
	struct {
		const char *name;
		u32 type, mask;
		std::string want;
	} cases[] = {
		{"lk", 0, 0, "lk-high"},
		{"lk-low", 0, 0, "lk-low"}, // the driver name beats the higher generic match
		{"lk", TST_TYPE, 0xf, "lk-high"},
		{"lk", 0x5, 0xf, "-2"}, // another type code
		{"eq", 0, 0, "eq-last"}, // equal priorities: the last registered
		{"ft", 0, 0, "-80"}, // failed its test
		{"ft", CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED, "-2"}, // tested ones asked for
		{"ft", 0, CRYPTO_ALG_TESTED, "ft-failed"}, // untested ones asked for
		{"ft", CRYPTO_ALG_TESTED, 0, "ft-failed"}, // the bit mentioned alone: anything goes
		{"rs", 0, 0, "-2"},
		{"rs", R, 0, "rs-restricted"}, // the bit in type alone: any
		{"rs", R, R, "rs-restricted"}, // in type and mask: restricted ones only
		{"lk", R, R, "-2"},
		{"lk", 0, R, "lk-high"}, // in the mask alone: unrestricted ones only
		{"rs", 0, R, "-2"},
		{"in", 0, 0, "-2"},
		{"in", 0, I, "-2"},
		{"in", I, I, "in-internal"},
		{"in", I, 0, "in-internal"},
		{nullptr, 0, 0, "-2"},
	};
	for (auto &c : cases)
		EXPECT_EQ(lookup(c.name, c.type, c.mask), c.want)
			<< (c.name ? c.name : "(null)") << " type " << std::hex << c.type << " mask " << c.mask;
	// An instance over a restricted algorithm is restricted too: the waiter
	// that asked without the bit retries (-EAGAIN) and is then refused.
	EXPECT_EQ(lookup("tst(rs)"), "-11");
	EXPECT_EQ(lookup("tst(rs)"), "-2");
	EXPECT_EQ(lookup("tst(rs)", R, 0), "tst(rs-restricted)");
}

TEST_F(registry, missing_names_request_their_modules_and_then_the_manager)
{
	EXPECT_EQ(lookup("plain"), "-2");
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"crypto-plain", "crypto-plain-all"}))
		<< "the manager declined the name: no request for it";
	EXPECT_EQ(tst_ctl.creates, 0);

	// Wanting a fallback-free implementation skips the catch-all module.
	ktest_module_requests.clear();
	EXPECT_EQ(lookup("plain", 0, CRYPTO_ALG_WANTS_FALLBACK), "-2");
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"crypto-plain"});
	ktest_module_requests.clear();
	EXPECT_EQ(lookup("plain", CRYPTO_ALG_WANTS_FALLBACK, CRYPTO_ALG_WANTS_FALLBACK), "-2");
	EXPECT_EQ(ktest_module_requests.size(), 2u);

	// No autoload: no module, yet the larval goes to the manager, which builds it.
	add("na", "na-base");
	ktest_module_requests.clear();
	EXPECT_EQ(lookup("tst(na)", 0, CRYPTO_ALG_NO_AUTOLOAD), "tst(na-base)");
	EXPECT_TRUE(ktest_module_requests.empty());
	EXPECT_EQ(tst_ctl.creates, 1);
	EXPECT_STREQ(tst_ctl.builder, "cryptomgr_probe");
	EXPECT_EQ(lookup("tst(na)"), "tst(na-base)") << "registered now";
	EXPECT_EQ(tst_ctl.creates, 1);

	// Nobody on the chain: "cryptomgr" is asked for and the chain called again.
	crypto_manager_stop();
	ktest_module_requests.clear();
	EXPECT_EQ(lookup("tst(na-other)", 0, CRYPTO_ALG_NO_AUTOLOAD), "-2");
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"cryptomgr"});
	ASSERT_EQ(crypto_manager_start(), 0);
}

namespace {

struct lookup_task {
	std::string result;
	struct task_struct *task = nullptr;

	void start(const char *name)
	{
		task = ktest_task_create("lookup", [this, name] { result = crypto_test_lookup(name); });
	}
	static std::string crypto_test_lookup(const char *name)
	{
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, 0, 0);
		if (IS_ERR(alg))
			return std::to_string(PTR_ERR(alg));
		std::string driver = alg->driver_name;
		crypto_mod_put(alg);
		return driver;
	}
	bool done() const { return task && ktest_task_done(task); }
	void put() { ktest_task_put(task); }
};

// Larvals on the list: at most the one for name.
int larvals_named(const char *name)
{
	int n = 0;
	struct crypto_alg *q;
	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, list)
		n += crypto_is_larval(q) && !strcmp(q->name, name);
	up_read(&crypto_alg_sem);
	return n;
}

} // namespace

TEST_F(registry, concurrent_lookups_share_one_larval_and_one_probe)
{
	add("sh", "sh-base");
	for (int registers : {1, 0}) {
		SCOPED_TRACE(registers ? "the probe builds it" : "the probe builds nothing");
		struct completion gate;
		init_completion(&gate);
		tst_ctl = {};
		tst_ctl.gate = &gate;
		tst_ctl.create_result = registers ? 0 : -EINVAL;
		lookup_task a, b;
		a.start("tst(sh)");
		b.start("tst(sh)");
		ktest_run_tasks();
		EXPECT_FALSE(a.done() || b.done()) << "both wait";
		EXPECT_EQ(tst_ctl.creates, 1) << "one probe for both";
		EXPECT_EQ(larvals_named("tst(sh)"), 1);
		complete_all(&gate);
		ktest_run_tasks();
		ASSERT_TRUE(a.done() && b.done());
		const char *want = registers ? "tst(sh-base)" : "-2";
		EXPECT_EQ(a.result, want);
		EXPECT_EQ(b.result, want);
		EXPECT_EQ(larvals_named("tst(sh)"), 0) << "killed and freed";
		a.put();
		b.put();
		tst_ctl.gate = nullptr;
		if (registers) {
			// Taking the inner algorithm away takes the instance with it.
			crypto_unregister_alg(algs_[0].get());
			ASSERT_EQ(crypto_register_alg(algs_[0].get()), 0);
		}
	}
}

TEST_F(registry, a_lookup_overtaken_by_a_registration_takes_what_was_registered)
{
	// The lookup misses, then waits for the lock to put up its larval; an
	// algorithm registered in between is what it gets, without a larval.
	lookup_task a;
	down_read(&crypto_alg_sem);
	a.start("late");
	ktest_run_tasks();
	ASSERT_FALSE(a.done());
	up_read(&crypto_alg_sem);
	add("late", "late-generic");
	ktest_run_tasks();
	ASSERT_TRUE(a.done());
	EXPECT_EQ(a.result, "late-generic");
	EXPECT_EQ(larvals_named("late"), 0);
	a.put();
}

TEST_F(registry, a_killed_waiter_and_a_probe_past_sixty_seconds)
{
	add("kw", "kw-base");
	struct completion gate;
	init_completion(&gate);
	tst_ctl.gate = &gate;

	lookup_task killed;
	killed.start("tst(kw)");
	ktest_run_tasks();
	ASSERT_FALSE(killed.done());
	EXPECT_EQ(send_sig(SIGKILL, killed.task, 1), 0);
	ktest_run_tasks();
	ASSERT_TRUE(killed.done());
	EXPECT_EQ(killed.result, "-4");
	killed.put();
	EXPECT_EQ(larvals_named("tst(kw)"), 0) << "its larval went with it";
	// The probe goes on and registers; nobody waits for it any more.
	complete_all(&gate);
	ktest_run_tasks();
	EXPECT_EQ(lookup("tst(kw)"), "tst(kw-base)");

	add("kx", "kx-base");
	reinit_completion(&gate);
	tst_ctl.creates = 0;
	lookup_task late;
	unsigned long start = jiffies;
	late.start("tst(kx)");
	ASSERT_TRUE(ktest_run_until_done(late.task));
	EXPECT_EQ(late.result, "-110");
	// Sixty seconds, and no more than the timer wheel's slack (an eighth) on top.
	EXPECT_GE(jiffies - start, 6000ul);
	EXPECT_LE(jiffies - start, 6000ul + 6000 / 8);
	EXPECT_EQ(tst_ctl.creates, 1);
	late.put();
	complete_all(&gate);
	ktest_run_tasks();
	tst_ctl.gate = nullptr;
}

TEST_F(registry, a_larval_keeps_127_characters_of_its_name)
{
	struct crypto_larval *larval = crypto_larval_alloc(std::string(200, 'n').c_str(), TST_TYPE, 0xf);
	ASSERT_FALSE(IS_ERR(larval));
	EXPECT_EQ(strlen(larval->alg.name), 127u);
	EXPECT_EQ(larval->alg.priority, -1) << "below every real algorithm";
	EXPECT_EQ(larval->alg.flags, CRYPTO_ALG_LARVAL | TST_TYPE);
	EXPECT_EQ(larval->mask, 0xfu);
	EXPECT_TRUE(crypto_is_larval(&larval->alg) && !crypto_is_test_larval(larval));
	refcount_set(&larval->alg.refcnt, 1);
	crypto_alg_put(&larval->alg);

	{
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(PTR_ERR(crypto_larval_alloc("x", 0, 0)), -ENOMEM);
		EXPECT_EQ(lookup("tst(nomem)", 0, CRYPTO_ALG_NO_AUTOLOAD), "-12");
	}
}

TEST_F(registry, transforms_clone_destroy_and_a_failing_init)
{
	struct crypto_alg *alg = add("cl", "cl-base");
	struct tst_tfm *a = tst_alloc("cl");
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a->marker, 0x7e57u) << "the type's set-up ran";
	EXPECT_EQ(a->base.alg, alg);
	EXPECT_EQ(tst_ctl.inits, 1);
	EXPECT_EQ(refcount_read(&alg->refcnt), 2u);
	EXPECT_EQ((uintptr_t)crypto_tfm_ctx(&a->base) % 8, 0u);
	a->base.flags = CRYPTO_TFM_KEY_MISSING;
	memset(crypto_tfm_ctx(&a->base), 0x5a, alg->ctx_size);

	struct tst_tfm *b = (struct tst_tfm *)crypto_clone_tfm(&tst_type, &a->base);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->base.flags, CRYPTO_TFM_KEY_MISSING);
	EXPECT_EQ(b->base.alg, alg);
	EXPECT_EQ(tst_ctl.inits, 1) << "a clone is not set up again";
	tst_free(a);
	EXPECT_EQ(tst_ctl.exits, 1);
	EXPECT_EQ(refcount_read(&alg->refcnt), 2u) << "the clone holds the algorithm";
	memset(crypto_tfm_ctx(&b->base), 1, alg->ctx_size);
	tst_free(b);
	EXPECT_EQ(tst_ctl.exits, 2);
	EXPECT_EQ(refcount_read(&alg->refcnt), 1u);

	crypto_destroy_tfm(nullptr, nullptr);
	crypto_destroy_tfm(ERR_PTR(-ENOENT), nullptr);

	// An init failing -EAGAIN marks the algorithm dying; the allocation
	// retries and finds the next implementation.
	struct crypto_alg *flaky = fresh("cl", "cl-flaky", 200);
	flaky->init = [](struct crypto_tfm *) { return -EAGAIN; };
	ASSERT_EQ(crypto_register_alg(flaky), 0);
	struct tst_tfm *c = tst_alloc("cl");
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->base.alg, alg);
	EXPECT_TRUE(flaky->flags & CRYPTO_ALG_DYING);
	EXPECT_EQ(refcount_read(&flaky->refcnt), 1u) << "the failed attempt's reference is back";
	tst_free(c);

	// A fatal signal ends the retries.
	set_flags(flaky, 0, CRYPTO_ALG_DYING);
	sigset_add(&current->pending.signal, SIGKILL);
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	c = tst_alloc("cl");
	sigset_del(&current->pending.signal, SIGKILL);
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(PTR_ERR(c), -EINTR);
	EXPECT_TRUE(flaky->flags & CRYPTO_ALG_DYING);
	crypto_unregister_alg(flaky);

	// Other errors are returned at once.
	tst_ctl.init_result = -ENOMEM;
	EXPECT_EQ(PTR_ERR(tst_alloc("cl")), -ENOMEM);
	EXPECT_FALSE(alg->flags & CRYPTO_ALG_DYING);
	EXPECT_EQ(refcount_read(&alg->refcnt), 1u);
}

TEST_F(registry, legacy_transforms)
{
	// A single-block cipher: no type record, the header then the context.
	struct crypto_alg *cipher = fresh("lc", "lc-generic");
	cipher->type = nullptr;
	cipher->flags = CRYPTO_ALG_TYPE_CIPHER;
	cipher->blocksize = 16;
	cipher->align_mask = 15;
	cipher->ctx_size = 40;
	ASSERT_EQ(crypto_register_alg(cipher), 0);
	{
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(PTR_ERR(crypto_alloc_base("lc", CRYPTO_ALG_TYPE_CIPHER, 0xf)), -ENOMEM);
	}
	EXPECT_EQ(refcount_read(&cipher->refcnt), 1u);
	size_t before = ktest_slab_live_objects();
	struct crypto_tfm *tfm = crypto_alloc_base("lc", CRYPTO_ALG_TYPE_CIPHER, 0xf);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(tfm->alg, cipher);
	EXPECT_EQ(tfm->node, NUMA_NO_NODE);
	EXPECT_EQ(tst_ctl.inits, 1) << "the algorithm's init, with no front end";
	// 40 bytes and the alignment slack (15 & ~7) after the header.
	memset(crypto_tfm_ctx(tfm), 0xee, 48);
	crypto_destroy_tfm(tfm, tfm);
	EXPECT_EQ(tst_ctl.exits, 1);
	EXPECT_EQ(ktest_slab_live_objects(), before);

	// A front-end algorithm has no legacy transform.
	add("fe", "fe-base");
	EXPECT_EQ(PTR_ERR(crypto_alloc_base("fe", 0, 0)), -EINVAL);
	EXPECT_EQ(crypto_has_alg("fe", 0, 0), 1);
	EXPECT_EQ(crypto_has_alg("fe", CRYPTO_ALG_TYPE_CIPHER, 0xf), 0);
	EXPECT_EQ(crypto_type_has_alg("fe", &tst_type, 0, 0), 1);
	EXPECT_EQ(crypto_type_has_alg("lc", &tst_type, 0, 0), 0);
}

TEST_F(registry, request_completion)
{
	struct crypto_wait wait;
	crypto_init_wait(&wait);
	crypto_req_done(&wait, -EINPROGRESS);
	EXPECT_FALSE(completion_done(&wait.completion)) << "a backlogged request has only started";
	crypto_req_done(&wait, -EBADMSG);
	EXPECT_TRUE(completion_done(&wait.completion));
	EXPECT_EQ(wait.err, -EBADMSG);
}

// Registration: the checks and the name rules, unregistration, instances
// torn down when their inner algorithm goes or a better one arrives (and
// spared when the newcomer is built on them), template parameters and
// names, template unregistration, the request queue and crypto_inc.
#include <algorithm>

#include "crypto_fixture.h"
#include "support/kwarn.h"

namespace {

// Each test registers records through the crypto_test helpers, resolves names with lookup(), which
// answers with a driver name or an error number as text, and then compares the registry's own
// state with what should be left: crypto_alg_list, tst_template.instances, reference counts, and
// the counters in tst_ctl. Looking up a name such as tst(x) is what builds an instance, so lookups
// here are also setup steps and their order matters. Killed instances are freed by work items, so
// ktest_run_tasks() has to run before a count of frees means anything.
struct templates : crypto_test {
	// A tst(name) transform's inner algorithm's driver name, or the error.
	static std::string built_on(const char *name)
	{
		struct tst_tfm *t = tst_alloc(name);
		if (IS_ERR(t))
			return std::to_string(PTR_ERR(t));
		auto *ctx = (struct tst_instance_tfm_ctx *)crypto_tfm_ctx(&t->base);
		// Copied into a string before the transform is freed, since the pointers leading to the
		// name hang off that transform.
		std::string inner = ctx->inner->base.alg->driver_name;
		tst_free(t);
		return inner;
	}
	// Walks the list itself instead of using lookup(), so asking never builds an instance or
	// requests a module. It skips no entry for its flags and takes no reference: the pointer is
	// good only while something else keeps the record alive.
	static struct crypto_alg *registered(const char *driver)
	{
		struct crypto_alg *q;
		list_for_each_entry(q, &crypto_alg_list, list)
			if (!strcmp(q->driver_name, driver))
				return q;
		return nullptr;
	}
};

} // namespace

TEST_F(templates, registration_checks)
{
	// Each row breaks or stretches one property of an otherwise valid record. The pairs pin the
	// limits from both sides: an align_mask of 127 passes and 255 fails, a blocksize of 160 passes
	// and 161 fails. 5 is 101 in binary, not an unbroken run of low ones, so it is no alignment
	// mask although it is small.
	struct {
		const char *what;
		void (*change)(struct crypto_alg *);
		int err;
	} cases[] = {
		{"no name", [](struct crypto_alg *a) { a->name[0] = 0; }, -EINVAL},
		{"no driver name", [](struct crypto_alg *a) { a->driver_name[0] = 0; }, -EINVAL},
		{"align_mask 5", [](struct crypto_alg *a) { a->align_mask = 5; }, -EINVAL},
		{"align_mask 127", [](struct crypto_alg *a) { a->align_mask = 127; }, 0},
		{"align_mask 255", [](struct crypto_alg *a) { a->align_mask = 255; }, -EINVAL},
		{"blocksize 160", [](struct crypto_alg *a) { a->blocksize = 160; }, 0},
		{"blocksize 161", [](struct crypto_alg *a) { a->blocksize = 161; }, -EINVAL},
		{"priority 0", [](struct crypto_alg *a) { a->priority = 0; }, 0},
		{"priority -1", [](struct crypto_alg *a) { a->priority = -1; }, -EINVAL},
		{"legacy cipher, block 16, align 15",
		 [](struct crypto_alg *a) {
			 // Clearing type makes the record a legacy one, whose kind is read from flags alone.
			 // The tighter limits of 16 and 15 apply just to legacy ciphers: the compressor row
			 // and the last row, which leaves type as fresh() set it, both pass with a block of
			 // 17.
			 a->type = nullptr, a->flags = CRYPTO_ALG_TYPE_CIPHER, a->blocksize = 16, a->align_mask = 15;
		 },
		 0},
		{"legacy cipher, block 17",
		 [](struct crypto_alg *a) { a->type = nullptr, a->flags = CRYPTO_ALG_TYPE_CIPHER, a->blocksize = 17; },
		 -EINVAL},
		{"legacy cipher, align 31",
		 [](struct crypto_alg *a) { a->type = nullptr, a->flags = CRYPTO_ALG_TYPE_CIPHER, a->align_mask = 31; },
		 -EINVAL},
		{"legacy compressor, block 17",
		 [](struct crypto_alg *a) { a->type = nullptr, a->flags = CRYPTO_ALG_TYPE_COMPRESS, a->blocksize = 17; }, 0},
		{"front-end cipher code, block 17", [](struct crypto_alg *a) { a->flags = 1, a->blocksize = 17; }, 0},
	};
	for (auto &c : cases) {
		struct crypto_alg *alg = fresh("chk", "chk-generic");
		c.change(alg);
		EXPECT_EQ(crypto_register_alg(alg), c.err) << c.what;
		if (!c.err) {
			EXPECT_TRUE(alg->flags & CRYPTO_ALG_TESTED) << "no self-test runs";
			EXPECT_EQ(refcount_read(&alg->refcnt), 1u);
			// All rows use the same driver name, so a record left registered would make the next
			// good row fail with -EEXIST.
			crypto_unregister_alg(alg);
		}
	}

	// An instance already marked dead is refused for a retry and listed nowhere.
	struct crypto_instance dead = {};
	tst_alg_fill(&dead.alg, "tst(dead)", "tst(dead-generic)", 100);
	dead.alg.flags |= CRYPTO_ALG_DEAD;
	EXPECT_EQ(crypto_register_instance(&tst_template, &dead), -EAGAIN);
	EXPECT_EQ(registered("tst(dead-generic)"), nullptr);
	EXPECT_TRUE(hlist_empty(&tst_template.instances));
}

TEST_F(templates, driver_names_are_unique_and_never_a_generic_name)
{
	struct crypto_alg *aes = add("aes", "aes-generic", 100);
	EXPECT_EQ(lookup("tst(aes)"), "tst(aes-generic)") << "in use by an instance";
	struct tst_tfm *t = tst_alloc("aes");
	// One reference is the registration's and one is t's. The instance built by the lookup above
	// adds none: once registered, it is tied to aes through the users list instead.
	EXPECT_EQ(refcount_read(&aes->refcnt), 2u);
	// The duplicate check has to come before any field of the record is initialised. Resetting the
	// count or the users list of a live record would cut off t and the instance.
	EXPECT_EQ(crypto_register_alg(aes), -EEXIST) << "the same record again";
	EXPECT_EQ(refcount_read(&aes->refcnt), 2u) << "its references left alone";
	EXPECT_FALSE(list_empty(&aes->users)) << "and its users";
	tst_free(t);

	// The rows lean on aes-generic and tst(aes-generic), both still registered. Driver names may
	// clash with neither a driver name nor a generic name, in either direction; two equal generic
	// names are the one overlap allowed.
	struct {
		const char *name, *driver;
		int err;
	} cases[] = {
		{"aes", "aes-generic", -EEXIST}, // another record, same driver name
		{"aes-generic", "aes-other", -EEXIST}, // a generic name equal to a driver name
		{"other", "aes", -EEXIST}, // a driver name equal to a generic name
		{"other", "tst(aes-generic)", -EEXIST}, // an instance's driver name
		{"aes", "aes-fast", 0}, // generic names repeat
	};
	for (auto &c : cases)
		EXPECT_EQ(crypto_register_alg(fresh(c.name, c.driver, 50)), c.err) << c.name << " " << c.driver;
	EXPECT_EQ(lookup("aes"), "aes-generic") << "the newer one is slower";
}

TEST_F(templates, unregistering_what_is_not_registered_warns)
{
	ktest_expect_warning("crypto/templates.cpp:");
	struct crypto_alg *never = fresh("nr", "nr-generic");
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	crypto_unregister_alg(never);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("Algorithm nr-generic is not registered"));

	struct crypto_alg *once = add("nr", "nr-once");
	crypto_unregister_alg(once);
	EXPECT_TRUE(once->flags & CRYPTO_ALG_DEAD);
	log.clear();
	crypto_unregister_alg(once);
	EXPECT_TRUE(log.contains("Algorithm nr-once is not registered")) << "twice";

	// Still held: the record stays with its holder, the instances on it go.
	struct crypto_alg *held = add("nr", "nr-held");
	// Static because destroy is a plain function pointer, so its lambda can capture nothing. Reset
	// by hand, since a static would keep its value if the test ran twice in one process.
	static int destroyed;
	destroyed = 0;
	held->destroy = [](struct crypto_alg *) { destroyed++; };
	EXPECT_EQ(lookup("tst(nr)"), "tst(nr-held)");
	struct tst_tfm *t = tst_alloc("nr");
	warnings = ktest_warning_count();
	// t still holds held, so the count is 2 rather than 1 here. That brings the warning, and
	// destroy is not run, neither now nor when t lets go: the count stops at 1 below.
	crypto_unregister_alg(held);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(destroyed, 0);
	ktest_run_tasks();
	EXPECT_EQ(tst_ctl.instance_frees, 1) << "the instance built on it went anyway";
	tst_free(t);
	EXPECT_EQ(refcount_read(&held->refcnt), 1u);
	EXPECT_EQ(destroyed, 0) << "left to its owner";

	// No test is pending under this driver name, so the result has nothing to finish and is just
	// logged.
	crypto_alg_tested("nr-unknown", -2);
	EXPECT_TRUE(log.contains("alg: Unexpected test result for nr-unknown: -2"));
}

TEST_F(templates, a_better_inner_algorithm_replaces_the_instances_built_on_the_old)
{
	struct crypto_alg *slow = add("x", "x-slow", 100);
	EXPECT_EQ(built_on("tst(x)"), "x-slow");
	EXPECT_EQ(lookup("tst(tst(x))"), "tst(tst(x-slow))");
	struct crypto_alg *inst = registered("tst(x-slow)");
	ASSERT_NE(inst, nullptr);
	EXPECT_TRUE(inst->flags & CRYPTO_ALG_INSTANCE);
	// The first lookup built tst(x-slow). The nested name found that one under its generic name
	// tst(x) and needed just the outer instance, so two creates and not three.
	EXPECT_EQ(tst_ctl.creates, 2);

	// A transform keeps the old instance alive until it goes.
	struct tst_tfm *held = tst_alloc("tst(x)");
	ASSERT_FALSE(IS_ERR(held));
	// 200 beats 100, so all that stands on x-slow is killed, the outer instance through the inner
	// one. Dead instances leave the list at once, but their memory waits for the last reference:
	// the outer one has none, while inst is kept by held.
	add("x", "x-fast", 200);
	EXPECT_TRUE(inst->flags & CRYPTO_ALG_DEAD);
	EXPECT_EQ(registered("tst(tst(x-slow))"), nullptr) << "built on it, through it";
	ktest_run_tasks();
	EXPECT_EQ(tst_ctl.instance_frees, 1) << "the unheld one went";
	tst_free(held);
	EXPECT_EQ(tst_ctl.instance_frees, 1) << "freed by a work item, not by whoever dropped it";
	ktest_run_tasks();
	EXPECT_EQ(tst_ctl.instance_frees, 2);

	EXPECT_EQ(built_on("tst(x)"), "x-fast");
	EXPECT_EQ(lookup("tst(tst(x))"), "tst(tst(x-fast))");

	// A slower newcomer leaves them alone; an equal one replaces them.
	add("x", "x-slower", 150);
	EXPECT_NE(registered("tst(x-fast)"), nullptr);
	// The rule is "not lower than": 150 against x-fast's 200 spared the instances, 200 against 200
	// does not. It has to agree with lookup, which picks the newest among equal priorities;
	// otherwise instances would stay on an algorithm that a fresh lookup no longer chooses.
	add("x", "x-equal", 200);
	EXPECT_EQ(registered("tst(x-fast)"), nullptr);
	EXPECT_EQ(built_on("tst(x)"), "x-equal") << "the newest of the best";

	// The old one going away takes nothing along now.
	int frees = tst_ctl.instance_frees;
	// The instances once built on x-slow are gone and the present one stands on x-equal, so
	// x-slow's users list has nothing left to kill.
	crypto_unregister_alg(slow);
	ktest_run_tasks();
	EXPECT_EQ(tst_ctl.instance_frees, frees);

	// A dying inner algorithm is passed over: its instances stay for their users.
	struct crypto_alg *dying = add("y", "y-old", 100);
	EXPECT_EQ(lookup("tst(y)"), "tst(y-old)");
	// This leaves y-old and its instance registered and just marks it dying. Without the mark,
	// y-new at 200 would take tst(y-old) down as x-fast did above.
	crypto_shoot_alg(dying);
	add("y", "y-new", 200);
	ASSERT_NE(registered("tst(y-old)"), nullptr);
	EXPECT_FALSE(registered("tst(y-old)")->flags & CRYPTO_ALG_DEAD);
	set_flags(dying, 0, CRYPTO_ALG_DYING);
}

TEST_F(templates, a_newcomer_built_on_an_instance_spares_it)
{
	// a = "sv", I = tst(sv-base) on it, then n named "sv" too, built on I:
	// n replaces a, but I is what n stands on.
	add("sv", "sv-base", 100);
	EXPECT_EQ(lookup("tst(sv-base)"), "tst(sv-base)");
	struct crypto_alg *inst = registered("tst(sv-base)");
	ASSERT_NE(inst, nullptr);
	EXPECT_EQ(lookup("tst(tst(sv-base))"), "tst(tst(sv-base))") << "a user of I that n does not spare";
	// A second template sharing tst_create, so that a wrapper with another name can be built on I.
	// It lives on the stack and must be unregistered before the test returns.
	struct crypto_template wrapper = {};
	wrapper.create = tst_create;
	strscpy(wrapper.name, "wrp", sizeof(wrapper.name));
	ASSERT_EQ(crypto_register_template(&wrapper), 0);
	EXPECT_EQ(crypto_register_template(&wrapper), -EEXIST);

	// Makes the next instance take the generic name sv instead of one made from its inner
	// algorithm's. That turns n into a rival of sv-base, whose users include I. Cleared straight
	// after the lookup so that later instances are named normally.
	tst_ctl.instance_name = "sv";
	EXPECT_EQ(lookup("wrp(tst(sv-base))"), "wrp(tst(sv-base))");
	tst_ctl.instance_name = nullptr;
	EXPECT_FALSE(inst->flags & CRYPTO_ALG_DEAD) << "the instance n is built on survives";
	EXPECT_EQ(registered("tst(tst(sv-base))"), nullptr) << "its other user does not";
	EXPECT_EQ(lookup("sv"), "wrp(tst(sv-base))") << "the newest of equal priority";
	EXPECT_EQ(lookup("tst(sv)"), "tst(sv-base)") << "I itself";

	crypto_unregister_template(&wrapper);
	ktest_run_tasks();
	EXPECT_EQ(lookup("sv"), "sv-base");
}

TEST_F(templates, unregistering_a_template_frees_its_instances)
{
	add("ut", "ut-base");
	EXPECT_EQ(lookup("tst(ut)"), "tst(ut-base)");
	EXPECT_EQ(lookup("tst(tst(ut))"), "tst(tst(ut-base))");
	EXPECT_FALSE(hlist_empty(&tst_template.instances));
	crypto_unregister_template(&tst_template);
	// Counted without ktest_run_tasks(): unregistering a template frees its instances before it
	// returns, unlike the deferred teardown when an inner algorithm goes.
	EXPECT_EQ(tst_ctl.instance_frees, 2) << "both, directly";
	EXPECT_EQ(registered("tst(ut-base)"), nullptr);
	EXPECT_TRUE(hlist_empty(&tst_template.instances));
	EXPECT_EQ(lookup("tst(ut)"), "-2") << "no template now";
	EXPECT_EQ(std::count(ktest_module_requests.begin(), ktest_module_requests.end(), "crypto-tst"), 1)
		<< "the template's module was asked for";

	// tst_template is shared by all the tests here, so it has to be put back after being taken
	// out.
	ASSERT_EQ(crypto_register_template(&tst_template), 0);
	EXPECT_EQ(lookup("tst(ut)"), "tst(ut-base)") << "registered again, it builds again";

	struct crypto_template pair[2] = {};
	strscpy(pair[0].name, "p0", sizeof(pair[0].name));
	strscpy(pair[1].name, "p1", sizeof(pair[1].name));
	// Registered alone first so that the array call gets past p0 and fails on p1. The rollback
	// covers only what that call added: p1 stays registered and is removed by hand before the
	// second try.
	ASSERT_EQ(crypto_register_template(&pair[1]), 0);
	EXPECT_EQ(crypto_register_templates(pair, 2), -EEXIST) << "the second is registered already";
	EXPECT_EQ(crypto_lookup_template("p0"), nullptr) << "the first taken back";
	crypto_unregister_template(&pair[1]);
	ASSERT_EQ(crypto_register_templates(pair, 2), 0);
	EXPECT_EQ(crypto_lookup_template("p0"), &pair[0]);
	EXPECT_EQ(crypto_lookup_template("p1"), &pair[1]);
	crypto_unregister_templates(pair, 2);
	EXPECT_EQ(crypto_lookup_template("p1"), nullptr);
}

TEST_F(templates, instance_names)
{
	struct crypto_instance inst = {};
	struct crypto_alg inner = {};
	// A name buffer holds 127 characters and a NUL. "tst(" and ")" take 5, so an inner name of 122
	// gives 127 and fits, and one of 123 gives 128 and does not. The generic and the driver name
	// are each tried at the long length.
	std::string n122(122, 'a'), n123(123, 'a');
	strscpy(inner.name, "short", sizeof(inner.name));
	strscpy(inner.driver_name, n122.c_str(), sizeof(inner.driver_name));
	EXPECT_EQ(crypto_inst_setname(&inst, "tst", &inner), 0);
	EXPECT_EQ(strlen(inst.alg.driver_name), 127u);
	EXPECT_STREQ(inst.alg.name, "tst(short)");
	strscpy(inner.driver_name, n123.c_str(), sizeof(inner.driver_name));
	EXPECT_EQ(crypto_inst_setname(&inst, "tst", &inner), -ENAMETOOLONG);
	strscpy(inner.name, n123.c_str(), sizeof(inner.name));
	strscpy(inner.driver_name, "short", sizeof(inner.driver_name));
	EXPECT_EQ(crypto_inst_setname(&inst, "tst", &inner), -ENAMETOOLONG);

	// Through the template: the lookup finds nothing, nothing registers.
	add("ln", ("ln-" + std::string(120, 'b')).c_str());
	EXPECT_EQ(lookup("tst(ln)"), "-2");
	EXPECT_EQ(tst_ctl.creates, 1);
	EXPECT_TRUE(hlist_empty(&tst_template.instances));
}

TEST_F(templates, attributes)
{
	ktest_expect_warning("crypto/templates.cpp:");
	// The length counts the 4-byte header as well: 4 + 8 for the two u32 of type and mask. The
	// name attribute further down is 4 + 128 = 132 in the same way.
	struct crypto_type_attribute type = {{12, CRYPTO_ATTR_TYPE}, {TST_TYPE, 0xf}};
	struct crypto_attr *tb[2] = {&type.attr, nullptr};
	const u32 A = CRYPTO_ALG_ASYNC, F = CRYPTO_ALG_WANTS_FALLBACK, M = CRYPTO_ALG_MAY_ALLOCATE;
	// A bit matters only if mask has it; there, type must equal check or the result is -EINVAL.
	// mask_out collects the inheritable flags that are in mask but clear in type, the ones spawns
	// must not have. With type F and mask F | M, F is wanted set and M wanted clear, so M alone
	// comes out.
	struct {
		u32 type, mask, check;
		int err;
		u32 mask_out;
	} cases[] = {
		{TST_TYPE, 0xf, TST_TYPE, 0, 0},
		{0x5, 0xf, TST_TYPE, -EINVAL, 0},
		{0x5, 0, TST_TYPE, 0, 0}, // the type code not asked for
		{TST_TYPE, 0xf | A, TST_TYPE, 0, A}, // wants it synchronous: spawns must be too
		{TST_TYPE | A, 0xf | A, TST_TYPE, -EINVAL, 0}, // wants asynchronous, asked of a synchronous builder
		{TST_TYPE | A, 0xf | A, TST_TYPE | A, 0, 0},
		{TST_TYPE, 0xf | F | M, TST_TYPE, 0, F | M},
		{TST_TYPE | F, 0xf | F | M, TST_TYPE | F, 0, M},
		{TST_TYPE, 0xf | CRYPTO_ALG_INTERNAL, TST_TYPE, 0, 0}, // not an inherited flag
	};
	for (auto &c : cases) {
		type.data = {c.type, c.mask};
		// Preset to a value no row expects, so a call that succeeds without writing the mask is
		// caught even where 0 is right.
		u32 mask = 0xdead;
		EXPECT_EQ(crypto_check_attr_type(tb, c.check, &mask), c.err) << std::hex << c.type << " " << c.mask;
		if (!c.err)
			EXPECT_EQ(mask, c.mask_out) << std::hex << c.type << " " << c.mask;
	}
	EXPECT_EQ(crypto_get_attr_type(tb), &type.data);
	type.attr.len = 11;
	EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL) << "payload below 8 bytes";
	type.attr.len = 12;
	type.attr.kind = CRYPTO_ATTR_ALG;
	EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
	struct crypto_attr *none[1] = {nullptr};
	u32 mask;
	EXPECT_EQ(crypto_check_attr_type(none, TST_TYPE, &mask), -ENOENT);

	struct crypto_name_attribute name;
	// Filled without a single NUL, so the string can end only where the function ends it: byte 127
	// of 128. The result points into the attribute, which is modified in place and must outlive
	// any use of the name.
	memset(&name, 'z', sizeof(name));
	name.attr = {132, CRYPTO_ATTR_ALG};
	const char *got = crypto_attr_alg_name(&name.attr);
	EXPECT_EQ(got, name.data.name);
	EXPECT_EQ(strlen(got), 127u) << "the last byte forced to NUL";
	name.attr.len = 131;
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&name.attr)), -EINVAL);
	name.attr = {132, CRYPTO_ATTR_TYPE};
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&name.attr)), -EINVAL);
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);

	// A spawn grabbed with an error for a name returns it; with no instance, -EINVAL.
	struct crypto_instance inst = {};
	struct crypto_spawn spawn = {};
	// An error pointer is accepted as the name, so a template can pass crypto_attr_alg_name()'s
	// result straight on and check once, after the grab.
	EXPECT_EQ(crypto_grab_spawn(&spawn, &inst, crypto_attr_alg_name(nullptr), 0, 0), -ENOENT);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(crypto_grab_spawn(&spawn, nullptr, "x", 0, 0), -EINVAL);
	EXPECT_LE(ktest_warning_count(), warnings + 1);
	// Both grabs failed, so this spawn was never attached to an algorithm. Dropping it has to do
	// nothing, since an error path may drop spawns it never got to grab.
	crypto_drop_spawn(&spawn);
}

TEST_F(templates, spawns_hand_out_transforms_until_they_die)
{
	ktest_expect_warning("crypto/templates.cpp:");
	struct crypto_alg *base = add("sp", "sp-base");
	struct crypto_instance inst = {};
	struct crypto_spawn spawn = {};
	// Set before the grab; the second spawn below does the same.
	spawn.frontend = &tst_type;
	ASSERT_EQ(crypto_grab_spawn(&spawn, &inst, "sp", 0, 0), 0);
	EXPECT_EQ(spawn.alg, base);
	EXPECT_EQ(inst.spawns, &spawn);
	EXPECT_EQ(refcount_read(&base->refcnt), 2u) << "held until the instance registers";

	void *mem = crypto_spawn_tfm2(&spawn);
	ASSERT_FALSE(IS_ERR(mem));
	// The allocation and the crypto_tfm inside it are different addresses: the spawn returns the
	// start of the front end's struct, and destroying needs both.
	crypto_destroy_tfm(mem, &((struct tst_tfm *)mem)->base);
	EXPECT_EQ(PTR_ERR(crypto_spawn_tfm(&spawn, CRYPTO_ALG_TYPE_CIPHER, 0xf)), -EINVAL) << "not of that type";
	EXPECT_EQ(refcount_read(&base->refcnt), 2u);

	// Inherited flags pass to the instance.
	struct crypto_alg *async = fresh("spa", "spa-base");
	async->flags |= CRYPTO_ALG_ASYNC | CRYPTO_ALG_INTERNAL;
	ASSERT_EQ(crypto_register_alg(async), 0);
	struct crypto_spawn second = {};
	second.frontend = &tst_type;
	// INTERNAL in both type and mask asks for an internal algorithm. The instance still ends up
	// with ASYNC alone, because INTERNAL is not among the flags passed on.
	ASSERT_EQ(crypto_grab_spawn(&second, &inst, "spa", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), 0);
	EXPECT_EQ(inst.alg.flags, CRYPTO_ALG_ASYNC);
	EXPECT_EQ(inst.spawns, &second);
	// Spawns are pushed on the front, so inst.spawns runs from the newest to the oldest.
	EXPECT_EQ(second.next, &spawn);

	// The inner algorithm goes: the unregistered spawn is dead.
	crypto_unregister_alg(base);
	EXPECT_TRUE(spawn.dead);
	EXPECT_FALSE(second.dead);
	EXPECT_EQ(PTR_ERR(crypto_spawn_tfm2(&spawn)), -EAGAIN);
	crypto_drop_spawn(&spawn);
	// Dropping gives back the reference and unlinks the spawn from the algorithm's users. Both
	// spawns are on the stack, so one left linked would leave a stale pointer in that list.
	crypto_drop_spawn(&second);
	EXPECT_EQ(refcount_read(&async->refcnt), 1u);
	EXPECT_TRUE(list_empty(&async->users));
}

TEST_F(templates, the_request_queue)
{
	struct crypto_request r[4] = {};
	struct crypto_queue q;
	// A limit of 1, so the second request already overflows. backlog marks the first request over
	// the limit; pointing at the list head itself means there is none.
	crypto_init_queue(&q, 1);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -ENOSPC);
	EXPECT_EQ(q.len, 1u) << "not queued";
	EXPECT_EQ(q.backlog, &q.list);
	r[1].flags = CRYPTO_REQ_MAY_BACKLOG;
	r[2].flags = CRYPTO_REQ_MAY_BACKLOG;
	// -EBUSY still means queued, unlike -ENOSPC: the length grows past the limit to 3 and the
	// request must not be submitted again.
	EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EBUSY);
	EXPECT_EQ(q.backlog, &r[1].list) << "the first one over the limit";
	EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -EBUSY);
	EXPECT_EQ(q.backlog, &r[1].list);
	EXPECT_EQ(q.len, 3u);

	// A request put back first moves the mark one toward the head.
	EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
	EXPECT_EQ(q.backlog, &r[2].list) << "one toward the tail";
	// Putting back ignores the limit and needs no backlog flag. It shifts every queued request one
	// place down, so r[1], which the dequeue had brought within the limit, is over it again.
	crypto_enqueue_request_head(&q, &r[0]);
	EXPECT_EQ(q.backlog, &r[1].list);
	EXPECT_EQ(q.len, 3u);

	EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[1]);
	EXPECT_EQ(q.backlog, &q.list) << "past the last: no backlog";
	EXPECT_EQ(crypto_dequeue_request(&q), &r[2]);
	EXPECT_EQ(q.len, 0u);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);

	// Put back into a full queue without a backlog: the last request becomes it.
	EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	// The mark was at the list head, and one step back from there in a circular list is the tail.
	// r[0] held the only place and is pushed over the limit by r[3].
	crypto_enqueue_request_head(&q, &r[3]);
	EXPECT_EQ(q.backlog, &r[0].list);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[3]);
	EXPECT_EQ(q.backlog, &q.list);
}

TEST_F(templates, crypto_inc_counts_big_endian)
{
	// The lengths make carries cross word edges and odd tails. In the long mixed row bytes 11 to
	// 15 are ff, so the carry runs through the last four-byte word and one byte more and stops in
	// byte 10. A buffer of all ff wraps to zero with no sign of overflow.
	struct {
		std::vector<u8> in, out;
	} cases[] = {
		{{0x00, 0x00, 0xff}, {0x00, 0x01, 0x00}},
		{{0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}},
		{{0xff, 0xff}, {0x00, 0x00}},
		{{0x00, 0xff, 0xff, 0xff, 0xff}, {0x01, 0x00, 0x00, 0x00, 0x00}},
		{{0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x79}},
		{std::vector<u8>(15, 0xff), std::vector<u8>(15, 0)},
		{std::vector<u8>(16, 0xff), std::vector<u8>(16, 0)},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff},
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
		{{0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0xff, 0, 0, 0}},
	};
	for (auto &c : cases) {
		// At every alignment.
		for (size_t off = 0; off < 4; off++) {
			// 24 bytes cover the worst case: offset 3, 16 bytes of counter and the guard byte make
			// 20.
			u8 buf[24] = {};
			memcpy(buf + off, c.in.data(), c.in.size());
			buf[off + c.in.size()] = 0xaa;
			crypto_inc(buf + off, (unsigned int)c.in.size());
			EXPECT_EQ(std::vector<u8>(buf + off, buf + off + c.in.size()), c.out) << c.in.size() << " at " << off;
			EXPECT_EQ(buf[off + c.in.size()], 0xaa) << "nothing past the end";
			for (size_t i = 0; i < off; i++)
				EXPECT_EQ(buf[i], 0) << "nothing before it";
		}
	}
	u8 one = 0xff;
	crypto_inc(&one, 0);
	EXPECT_EQ(one, 0xff) << "an empty buffer";
}

TEST_F(templates, register_algs_all_or_none)
{
	struct crypto_alg arr[3];
	tst_alg_fill(&arr[0], "ra", "ra-0", 100);
	// The third record repeats the first one's driver name, so the call fails only after two have
	// gone in. NO_AUTOLOAD keeps the checks to what is registered, with no module requests.
	tst_alg_fill(&arr[1], "ra", "ra-1", 100);
	tst_alg_fill(&arr[2], "ra", "ra-0", 100);
	EXPECT_EQ(crypto_register_algs(arr, 3), -EEXIST);
	EXPECT_EQ(lookup("ra", 0, CRYPTO_ALG_NO_AUTOLOAD), "-2") << "the first two taken off again";
	tst_alg_fill(&arr[2], "ra", "ra-2", 100);
	// The first two records are used again without refilling, so registering must accept a record
	// that was taken off before, whatever marks its removal left.
	ASSERT_EQ(crypto_register_algs(arr, 3), 0);
	EXPECT_EQ(lookup("ra"), "ra-2");
	// Exactly the algorithms counted go.
	crypto_unregister_algs(arr, 2);
	EXPECT_EQ(lookup("ra-1", 0, CRYPTO_ALG_NO_AUTOLOAD), "-2");
	EXPECT_EQ(lookup("ra-2", 0, CRYPTO_ALG_NO_AUTOLOAD), "ra-2");
	// The records are on the stack, so the last one must also leave the global list before the
	// test returns.
	crypto_unregister_algs(arr + 2, 1);
	EXPECT_TRUE(list_empty(&crypto_alg_list));
}

TEST_F(templates, a_test_result_finishes_a_registration)
{
	ktest_expect_warning("crypto/registry.cpp:");
	// Registration here makes no test larvals; one made by hand stands for
	// an algorithm waiting for its self-test, and a request waits for its name.
	struct crypto_alg *alg = add("tr", "tr-base");
	// An instance already built on it is its own, not one the result replaces.
	EXPECT_EQ(lookup("tst(tr-base)"), "tst(tr-base)");
	struct crypto_alg *own = registered("tst(tr-base)");
	ASSERT_NE(own, nullptr);
	// Adding the algorithm marked it tested at once. Clearing the flag makes it look as if its
	// self-test were still to come.
	set_flags(alg, 0, CRYPTO_ALG_TESTED);
	// The driver name decides the kind: a test larval carries that of the algorithm under test, a
	// request has an empty one. found owns a reference to the algorithm, and the count of 1 is the
	// list's. Adding takes crypto_alg_sem for writing, as the list is shared.
	auto larval_on_list = [](const char *name, const char *driver, u32 mask, struct crypto_alg *found) {
		struct crypto_larval *l = crypto_larval_alloc(name, TST_TYPE, mask);
		strscpy(l->alg.driver_name, driver, sizeof(l->alg.driver_name));
		l->found = found ? crypto_mod_get(found) : nullptr;
		refcount_set(&l->alg.refcnt, 1);
		down_write(&crypto_alg_sem);
		list_add(&l->alg.list, &crypto_alg_list);
		up_write(&crypto_alg_sem);
		return l;
	};

	// A cancelled test counts as passed but restricts the algorithm, 0 passes it plainly, and
	// another error leaves it untested and the waiting request empty-handed.
	for (int err : {-ECANCELED, 0, -EINVAL}) {
		SCOPED_TRACE(err);
		struct crypto_larval *test = larval_on_list("tr", "tr-base", 0xf, alg);
		EXPECT_TRUE(crypto_is_test_larval(test));
		struct crypto_larval *request = larval_on_list("tr", "", 0xf, nullptr);
		crypto_alg_tested("tr-base", err);
		EXPECT_TRUE(test->alg.flags & CRYPTO_ALG_DEAD);
		EXPECT_TRUE(completion_done(&test->completion));
		EXPECT_EQ(!!(alg->flags & CRYPTO_ALG_TESTED), err != -EINVAL);
		EXPECT_EQ(!!(alg->flags & CRYPTO_ALG_RESTRICTED), err == -ECANCELED);
		EXPECT_EQ(request->found, err == -EINVAL ? nullptr : alg) << "the waiting request answered";
		EXPECT_FALSE(own->flags & CRYPTO_ALG_DEAD);
		crypto_larval_kill(&request->alg);
		crypto_larval_kill(&test->alg);
		// Both flags go so that the next round again starts from an untested algorithm.
		set_flags(alg, 0, CRYPTO_ALG_TESTED | CRYPTO_ALG_RESTRICTED);
	}
	EXPECT_EQ(refcount_read(&alg->refcnt), 1u) << "the larvals' references returned";

	// Waiting for a test nobody runs: a warning, and the larval goes.
	struct crypto_larval *test = larval_on_list("tr", "tr-base", 0xf, alg);
	// An extra reference, because the wait drops the one belonging to the list and the larval is
	// still read afterwards. The count goes from 2 to 1, and the put below releases the last.
	crypto_alg_get(&test->alg);
	crypto_wait_for_test(test);
	EXPECT_TRUE(completion_done(&test->completion));
	EXPECT_EQ(refcount_read(&test->alg.refcnt), 1u) << "off the list";
	crypto_alg_put(&test->alg);
	set_flags(alg, CRYPTO_ALG_TESTED, 0);
}

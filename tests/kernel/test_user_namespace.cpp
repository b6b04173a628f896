#include "cred_env.h"
#include <zelvo/slab.h>

namespace {

class user_ns : public CredTest {
protected:
	// A namespace created by the boot task, released with its credentials.
	struct user_namespace *child()
	{
		struct cred *c = prepare_creds();
		EXPECT_EQ(user_ns_create(c), 0);
		creds_.push_back(c);
		return c->user_ns;
	}
	void TearDown() override
	{
		for (struct cred *c : creds_)
			put_cred(c);
		CredTest::TearDown();
	}
	std::vector<struct cred *> creds_;
};

} // namespace

TEST_F(user_ns, translation_through_the_maps)
{
	// The initial namespace maps every id but the invalid one onto itself.
	EXPECT_EQ(make_kuid(&init_user_ns, 0), 0u);
	EXPECT_EQ(make_kgid(&init_user_ns, 4294967294U), 4294967294U);
	EXPECT_EQ(make_kuid(&init_user_ns, (uid_t)-1), INVALID_UID);
	EXPECT_EQ(from_kuid_munged(&init_user_ns, INVALID_UID), 65534u);
	EXPECT_EQ(from_kgid_munged(&init_user_ns, INVALID_GID), 65534u);

	struct user_namespace *ns = child();
	EXPECT_EQ(make_kuid(ns, 0), INVALID_UID) << "nothing is mapped before a map is written";
	EXPECT_EQ(from_kuid_munged(ns, 0), 65534u);
	overflowuid = 99;
	EXPECT_EQ(from_kuid_munged(ns, 0), 99u) << "the overflow id is a setting";
	overflowuid = DEFAULT_OVERFLOWUID;

	// One inline extent: 0..9 inside is 1000..1009 outside.
	ns->uid_map.extent[0] = {0, 1000, 10};
	ns->uid_map.nr_extents = 1;
	EXPECT_EQ(make_kuid(ns, 9), 1009u);
	EXPECT_EQ(make_kuid(ns, 10), INVALID_UID);
	EXPECT_EQ(from_kuid(ns, 1000), 0u);
	EXPECT_EQ(from_kuid(ns, 999), (uid_t)-1);
	EXPECT_EQ(make_kgid(ns, 0), INVALID_GID) << "each kind has its own map";

	// Six extents live in sorted arrays, searched in both directions.
	static struct id_extent fwd[6], rev[6];
	for (u32 i = 0; i < 6; i++)
		fwd[i] = {i * 100, 50000 - i * 1000, 10};
	for (u32 i = 0; i < 6; i++)
		rev[i] = fwd[5 - i];
	ns->gid_map.forward = fwd;
	ns->gid_map.reverse = rev;
	ns->gid_map.nr_extents = 6;
	for (u32 i = 0; i < 6; i++) {
		EXPECT_EQ(make_kgid(ns, i * 100 + 3), 50000 - i * 1000 + 3) << i;
		EXPECT_EQ(from_kgid(ns, 50000 - i * 1000 + 9), i * 100 + 9) << i;
		EXPECT_EQ(make_kgid(ns, i * 100 + 10), INVALID_GID) << i;
	}
	ns->gid_map.nr_extents = 0;
}

TEST_F(user_ns, create_sets_owner_limits_and_full_capabilities_inside)
{
	struct cred *c = user_cred(1000, 1001);
	c->cap_effective = 1ULL << CAP_SETFCAP;
	current->signal->limits[RLIMIT_NPROC].rlim_cur = 77;
	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
	struct ucounts *charged = ucounts_alloc(&init_user_ns, 1000);
	long before = atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]);

	ASSERT_EQ(user_ns_create(c), 0);
	struct user_namespace *ns = c->user_ns;
	EXPECT_EQ(ns->parent, &init_user_ns);
	EXPECT_EQ(ns->level, 1);
	EXPECT_EQ(ns->owner, 1000u);
	EXPECT_EQ(ns->group, 1001u);
	EXPECT_TRUE(ns->parent_could_setfcap);
	EXPECT_EQ(ns->flags, USERNS_SETGROUPS_ALLOWED);
	EXPECT_EQ(ns->ucounts, charged);
	EXPECT_EQ(atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]), before + 1);
	for (long max : ns->ucount_max)
		EXPECT_EQ(max, INT_MAX);
	// The boot task is the global root: its process count is unbounded.
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_NPROC], INT_MAX);
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK], INT_MAX);
	EXPECT_EQ(ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE], 819200);
	EXPECT_EQ(c->cap_effective, CAP_FULL_SET);
	EXPECT_EQ(c->cap_inheritable, 0u);
	EXPECT_TRUE(current_in_userns(&init_user_ns));
	EXPECT_FALSE(current_in_userns(ns));
	EXPECT_TRUE(user_ns_is_ancestor(&init_user_ns, ns));

	// An ordinary user's child namespace inherits its process limit.
	struct cred *u = user_cred(1000, 1001);
	become(u);
	struct cred *d = prepare_creds();
	ASSERT_EQ(user_ns_create(d), 0);
	EXPECT_EQ(d->user_ns->rlimit_max[UCOUNT_RLIMIT_NPROC], 77);
	put_cred(d);

	put_cred(c);
	cred_test_drain();
	EXPECT_EQ(atomic_long_read(&charged->ucount[UCOUNT_USER_NAMESPACES]), before);
	ucounts_put(charged);
}

TEST_F(user_ns, create_refusals)
{
	// 33 levels below the initial namespace are allowed, not 34.
	struct user_namespace *ns = nullptr;
	for (int level = 1; level <= USERNS_MAX_LEVEL; level++) {
		ns = child();
		ASSERT_EQ(ns->level, level);
		map_all_ids(ns);
		become((struct cred *)get_cred(creds_.back()));
	}
	struct cred *deep = prepare_creds();
	EXPECT_EQ(user_ns_create(deep), -ENOSPC);
	EXPECT_EQ(deep->user_ns, ns) << "unchanged";
	abort_creds(deep);
	become((struct cred *)get_cred(saved_));

	// A creator that the parent cannot name, and the parent's count limit.
	struct user_namespace *unmapped = child();
	struct cred *c = prepare_creds();
	put_user_ns(c->user_ns);
	c->user_ns = get_user_ns(unmapped);
	EXPECT_EQ(user_ns_create(c), -EPERM);
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 0;
	struct cred *d = prepare_creds();
	EXPECT_EQ(user_ns_create(d), -ENOSPC);
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = CRED_TEST_THREAD_HALF;
	{
		ScopedAllocFailure f = ScopedAllocFailure::nth(2);
		EXPECT_EQ(user_ns_create(d), -ENOMEM);
	}
	EXPECT_EQ(d->user_ns, &init_user_ns);
	abort_creds(c);
	abort_creds(d);
}

TEST_F(user_ns, freeing_walks_up_every_ancestor_it_held_last)
{
	unsigned long live = ktest_slab_live_objects();
	struct cred *c = prepare_creds();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(user_ns_create(c), 0);
		map_all_ids(c->user_ns);
		c->euid = 0;
	}
	struct user_namespace *leaf = c->user_ns;
	EXPECT_EQ(leaf->level, 3);
	int init_refs = atomic_read(&init_user_ns.ns.count);
	put_cred(c);
	cred_test_drain();
	EXPECT_EQ(ktest_slab_live_objects(), live);
	EXPECT_EQ(atomic_read(&init_user_ns.ns.count), init_refs - 1) << "the top level let its parent go";
}

#include "cred_env.h"
#include "support/kwarn.h"

namespace {

class ucount : public CredTest {
protected:
	// A chain of namespaces below the initial one, each created by uid 1000
	// of its parent; ns[0] is the initial namespace.
	void make_chain(int depth)
	{
		ns_.push_back(&init_user_ns);
		for (int i = 0; i < depth; i++) {
			struct cred *c = user_cred(1000, 1000);
			put_user_ns(c->user_ns);
			c->user_ns = get_user_ns(ns_.back());
			ASSERT_EQ(user_ns_create(c), 0);
			map_all_ids(c->user_ns);
			ns_.push_back(c->user_ns);
			creds_.push_back(c);
		}
	}
	void TearDown() override
	{
		for (struct cred *c : creds_)
			put_cred(c);
		CredTest::TearDown();
	}
	std::vector<struct user_namespace *> ns_;
	std::vector<struct cred *> creds_;
};

long count_of(struct ucounts *uc, enum ucount_type t) { return atomic_long_read(&uc->ucount[t]); }
long rl(struct ucounts *uc) { return ucounts_rlimit_value(uc, UCOUNT_RLIMIT_NPROC); }
int refs(struct ucounts *uc) { return atomic_read(&uc->count); }

} // namespace

TEST_F(ucount, user_records_are_found_and_freed_with_the_last_reference)
{
	EXPECT_EQ(user_struct_find_or_alloc(0), &boot_user_struct);
	free_uid(&boot_user_struct);
	EXPECT_EQ(user_struct_lookup(5000), nullptr);

	struct user_struct *a = user_struct_find_or_alloc(5000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->uid, 5000u);
	EXPECT_EQ(refcount_read(&a->count), 1u);
	EXPECT_EQ(a->ratelimit.interval, 100);
	EXPECT_EQ(a->ratelimit.burst, 100);
	EXPECT_EQ(a->ratelimit.flags, 1u);
	// 5000 and 5000 + 129 share a bucket: ((uid >> 7) + uid) & 127.
	struct user_struct *b = user_struct_find_or_alloc(5000 + 129);
	EXPECT_NE(a, b);
	EXPECT_EQ(user_struct_find_or_alloc(5000), a);
	EXPECT_EQ(user_struct_lookup(5000), a);
	EXPECT_EQ(refcount_read(&a->count), 3u);
	free_uid(a);
	free_uid(a);
	free_uid(a);
	EXPECT_EQ(user_struct_lookup(5000), nullptr);
	EXPECT_EQ(user_struct_lookup(5000 + 129), b);
	free_uid(b);
	free_uid(b);
	free_uid(nullptr);

	ScopedAllocFailure f = ScopedAllocFailure::nth(1);
	EXPECT_EQ(user_struct_find_or_alloc(5001), nullptr);
}

// Another task creates the same record while the first one allocates
// (the allocation is where a task may sleep).
TEST_F(ucount, two_creators_end_with_one_record)
{
	static struct user_struct *other_user;
	static struct ucounts *other_ucounts;
	unsigned long live = ktest_slab_live_objects();

	alloc_fault_inject_callback([](void *) { other_user = user_struct_find_or_alloc(6000); }, nullptr);
	struct user_struct *mine = user_struct_find_or_alloc(6000);
	ASSERT_NE(other_user, nullptr);
	EXPECT_EQ(mine, other_user);
	EXPECT_EQ(refcount_read(&mine->count), 2u);
	EXPECT_EQ(ktest_slab_live_objects(), live + 1) << "the loser's record was freed";
	free_uid(mine);
	EXPECT_EQ(user_struct_lookup(6000), mine) << "still hashed for the other holder";
	free_uid(mine);
	free_uid(mine);

	alloc_fault_inject_callback([](void *) { other_ucounts = ucounts_alloc(&init_user_ns, 6000); }, nullptr);
	struct ucounts *uc = ucounts_alloc(&init_user_ns, 6000);
	EXPECT_EQ(uc, other_ucounts);
	EXPECT_EQ(refs(uc), 2);
	EXPECT_EQ(ktest_slab_live_objects(), live + 1);
	ucounts_put(uc);
	EXPECT_EQ(ucounts_alloc(&init_user_ns, 6000), uc);
	ucounts_put(uc);
	ucounts_put(uc);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}

TEST_F(ucount, records_are_per_namespace_and_uid_and_hold_their_namespace)
{
	make_chain(1);
	int ns_refs = atomic_read(&ns_[1]->ns.count);
	struct ucounts *a = ucounts_alloc(ns_[1], 0), *b = ucounts_alloc(&init_user_ns, 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(b, &boot_ucounts);
	EXPECT_EQ(a->ns, ns_[1]);
	EXPECT_EQ(atomic_read(&ns_[1]->ns.count), ns_refs + 1);
	ucounts_put(b);

	// A reference that would overflow the count is refused and given back.
	atomic_set(&a->count, INT_MAX);
	EXPECT_EQ(ucounts_get(a), nullptr);
	EXPECT_EQ(ucounts_alloc(ns_[1], 0), nullptr);
	EXPECT_EQ(refs(a), INT_MAX);
	atomic_set(&a->count, 1);
	ucounts_put(a);
	EXPECT_EQ(atomic_read(&ns_[1]->ns.count), ns_refs);
}

// Object counts are checked against the maximum of each level's own namespace.
TEST_F(ucount, inc_limited_stops_at_any_level)
{
	ktest_expect_warning("kernel/ucount.cpp:");
	make_chain(2);
	long top = count_of(creds_[0]->ucounts, UCOUNT_MNT_NAMESPACES);
	ns_[2]->ucount_max[UCOUNT_MNT_NAMESPACES] = 2;

	struct ucounts *x = ucounts_inc_limited(ns_[2], 5, UCOUNT_MNT_NAMESPACES);
	ASSERT_NE(x, nullptr);
	struct ucounts *mid = ns_[2]->ucounts; // uid 1000 in ns_[1]
	struct ucounts *topuc = ns_[1]->ucounts; // uid 1000 in the initial namespace
	EXPECT_EQ(count_of(x, UCOUNT_MNT_NAMESPACES), 1);
	EXPECT_EQ(count_of(mid, UCOUNT_MNT_NAMESPACES), 1);
	EXPECT_EQ(count_of(topuc, UCOUNT_MNT_NAMESPACES), top + 1);

	struct ucounts *y = ucounts_inc_limited(ns_[2], 5, UCOUNT_MNT_NAMESPACES);
	EXPECT_EQ(ucounts_inc_limited(ns_[2], 5, UCOUNT_MNT_NAMESPACES), nullptr) << "own maximum";
	ucounts_dec(y, UCOUNT_MNT_NAMESPACES);

	// A creator whose namespace allows none refuses the child, whatever the
	// child's own maximum; the levels already charged are given back.
	ns_[1]->ucount_max[UCOUNT_USER_NAMESPACES] = 0;
	ns_[2]->ucount_max[UCOUNT_USER_NAMESPACES] = INT_MAX;
	EXPECT_EQ(ucounts_inc_limited(ns_[2], 5, UCOUNT_USER_NAMESPACES), nullptr);
	EXPECT_EQ(count_of(x, UCOUNT_USER_NAMESPACES), 0);

	ucounts_dec(x, UCOUNT_MNT_NAMESPACES);
	EXPECT_EQ(count_of(mid, UCOUNT_MNT_NAMESPACES), 0);
	EXPECT_EQ(count_of(topuc, UCOUNT_MNT_NAMESPACES), top);

	unsigned int warnings = ktest_warning_count();
	struct ucounts *z = ucounts_alloc(ns_[2], 5);
	// A reference of the test's own keeps the record to be read after the drop.
	ASSERT_EQ(ucounts_get(z), z);
	ucounts_dec(z, UCOUNT_PID_NAMESPACES);
	EXPECT_EQ(count_of(z, UCOUNT_PID_NAMESPACES), 0) << "never below zero";
	ucounts_put(z);
	EXPECT_LE(ktest_warning_count(), warnings + 1);
}

TEST_F(ucount, rlimit_counts_are_bounded_by_the_level_below)
{
	make_chain(1);
	struct ucounts *uc = ucounts_alloc(ns_[1], 5);
	struct ucounts *up = ns_[1]->ucounts;
	long base = rl(up);
	ns_[1]->rlimit_max[UCOUNT_RLIMIT_NPROC] = base + 2;

	// The first level answers to nothing below 0x7fffffff.
	EXPECT_EQ(ucounts_inc_rlimit(uc, UCOUNT_RLIMIT_NPROC, 2), 2);
	EXPECT_FALSE(ucounts_over_rlimit(uc, UCOUNT_RLIMIT_NPROC, 2));
	EXPECT_TRUE(ucounts_over_rlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_FALSE(ucounts_over_rlimit(uc, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	// The creator's level is bounded by the child namespace's maximum, and
	// an overrun is still counted.
	EXPECT_EQ(ucounts_inc_rlimit(uc, UCOUNT_RLIMIT_NPROC, 1), LONG_MAX);
	EXPECT_EQ(rl(uc), 3);
	EXPECT_EQ(rl(up), base + 3);
	EXPECT_TRUE(ucounts_over_rlimit(uc, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	EXPECT_FALSE(ucounts_dec_rlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_TRUE(ucounts_dec_rlimit(uc, UCOUNT_RLIMIT_NPROC, 2)) << "the first level reached 0";
	EXPECT_EQ(rl(up), base);
	ucounts_put(uc);
}

TEST_F(ucount, inc_rlimit_get_undoes_every_level_on_overflow)
{
	make_chain(2);
	struct ucounts *uc = ucounts_alloc(ns_[2], 5), *mid = ns_[2]->ucounts, *top = ns_[1]->ucounts;
	long mid_base = rl(mid), top_base = rl(top);
	int uc_refs = refs(uc), mid_refs = refs(mid);

	// Each first charge of a level pins its record.
	EXPECT_EQ(ucounts_inc_rlimit_get(uc, UCOUNT_RLIMIT_NPROC, false), 1);
	EXPECT_EQ(refs(uc), uc_refs + 1);
	EXPECT_EQ(refs(mid), mid_refs + (mid_base == 0));
	ucounts_dec_rlimit_put(uc, UCOUNT_RLIMIT_NPROC);
	EXPECT_EQ(refs(uc), uc_refs);

	// The top level would pass the middle namespace's maximum.
	ns_[1]->rlimit_max[UCOUNT_RLIMIT_NPROC] = top_base;
	EXPECT_EQ(ucounts_inc_rlimit_get(uc, UCOUNT_RLIMIT_NPROC, false), 0);
	EXPECT_EQ(rl(uc), 0);
	EXPECT_EQ(rl(mid), mid_base);
	EXPECT_EQ(rl(top), top_base);
	EXPECT_EQ(refs(uc), uc_refs);
	EXPECT_EQ(refs(mid), mid_refs);

	// With the override only the first bound applies.
	EXPECT_EQ(ucounts_inc_rlimit_get(uc, UCOUNT_RLIMIT_NPROC, true), 1);
	EXPECT_EQ(rl(top), top_base + 1);
	ucounts_dec_rlimit_put(uc, UCOUNT_RLIMIT_NPROC);

	// A count that would overflow is undone too.
	atomic_long_set(&uc->rlimit[UCOUNT_RLIMIT_NPROC], LONG_MAX);
	EXPECT_EQ(ucounts_inc_rlimit_get(uc, UCOUNT_RLIMIT_NPROC, true), 0);
	EXPECT_EQ(rl(uc), LONG_MAX);
	EXPECT_EQ(rl(mid), mid_base);
	atomic_long_set(&uc->rlimit[UCOUNT_RLIMIT_NPROC], 0);
	EXPECT_EQ(refs(uc), uc_refs);
	ucounts_put(uc);
}

// The "user" directory of each namespace: its own maxima, seen only from
// inside, writable only with CAP_SYS_RESOURCE over it.
TEST_F(ucount, user_sysctl_directory)
{
	static const char *const names[] = {
		"max_user_namespaces", "max_pid_namespaces", "max_uts_namespaces", "max_ipc_namespaces",
		"max_net_namespaces", "max_mnt_namespaces", "max_cgroup_namespaces", "max_time_namespaces",
		"max_inotify_instances", "max_inotify_watches", "max_fanotify_groups", "max_fanotify_marks",
	};
	make_chain(1);
	struct user_namespace *ns = ns_[1];
	struct ctl_table_header *head = ns->sysctls;
	ASSERT_NE(head, nullptr);
	EXPECT_STREQ(head->path, "user");
	ASSERT_EQ(head->ctl_table_size, UCOUNT_COUNTS);
	for (int i = 0; i < UCOUNT_COUNTS; i++) {
		const struct ctl_table *e = &head->ctl_table[i];
		EXPECT_STREQ(e->procname, names[i]);
		EXPECT_EQ(e->data, &ns->ucount_max[i]);
		EXPECT_EQ(e->mode, 0644);
		EXPECT_EQ(e->maxlen, (int)sizeof(long));
		EXPECT_EQ(*(long *)e->extra1, 0);
		EXPECT_EQ(*(long *)e->extra2, INT_MAX);
	}
	EXPECT_EQ(head->ctl_table[UCOUNT_COUNTS].procname, nullptr) << "terminated";
	EXPECT_NE(head->ctl_table, init_user_ns.sysctls->ctl_table) << "a copy per namespace";

	const struct ctl_table *e = &head->ctl_table[0];
	EXPECT_FALSE(sysctl_set_visible(&ns->set)) << "not from the initial namespace";
	EXPECT_TRUE(sysctl_set_visible(&init_user_ns.set));
	EXPECT_EQ(head->root->lookup(head->root), &init_user_ns.set);
	// The boot task holds everything in the child namespace as well.
	EXPECT_EQ(sysctl_entry_mode(head, e), 0666);

	struct cred *inside = user_cred(2000, 2000);
	put_user_ns(inside->user_ns);
	inside->user_ns = get_user_ns(ns);
	inside->cap_effective = CAP_FULL_SET;
	become(inside);
	EXPECT_TRUE(sysctl_set_visible(&ns->set));
	EXPECT_FALSE(sysctl_set_visible(&init_user_ns.set));
	EXPECT_EQ(sysctl_entry_mode(head, e), 0666);
	EXPECT_EQ(sysctl_entry_mode(init_user_ns.sysctls, e), 0444) << "no capability over the parent";
	struct cred *weak = prepare_creds();
	cap_lower(weak->cap_effective, CAP_SYS_RESOURCE);
	become(weak);
	EXPECT_EQ(sysctl_entry_mode(head, e), 0444) << "read-only without CAP_SYS_RESOURCE";

	// Set-up failures leave nothing behind.
	struct user_namespace tmp = {};
	unsigned long live = ktest_slab_live_objects();
	for (unsigned long n : {1, 2}) {
		ScopedAllocFailure f = ScopedAllocFailure::nth(n);
		EXPECT_FALSE(user_ns_sysctls_setup(&tmp)) << n;
		EXPECT_EQ(ktest_slab_live_objects(), live) << n;
	}
}

/*
 * Checks the life of credential records from the current task's side: how references are counted,
 * when a record is freed, and what a commit, an override, an exec, a fork or a kernel copy
 * changes. A test prepares a private record, edits it while nobody else can see it, then either
 * installs it with become(), which uses up the caller's reference, or drops it with abort_creds()
 * or put_cred(). The current task is shared state, so many expectations are differences from a
 * value read beforehand. Freeing is normally deferred, so a check on what a free gives back may
 * have to drain the RCU callbacks first.
 */
#include "cred_env.h"
#include "support/kwarn.h"
#include <zelvo/binfmts.h>
#include <zelvo/mm_types.h>
#include <zelvo/bug.h>

namespace {

class creds : public CredTest {};

// The cast lets the signed counter be compared with unsigned literals such as 1u without a
// signedness mismatch.
unsigned long cred_users(const struct cred *c) { return (unsigned long)atomic_read(&c->usage); }

} // namespace

TEST_F(creds, prepare_takes_references_and_commit_installs_both_pointers)
{
	// The counts are read before prepare_creds(), because the copy points at the same user, groups
	// and ucounts and takes a reference on each.
	const struct cred *old = current_cred();
	unsigned int user_refs = refcount_read(&old->user->count);
	int groups = atomic_read(&old->group_info->usage);
	int ucounts = atomic_read(&old->ucounts->count);
	unsigned long old_users = cred_users(old);

	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, old);
	EXPECT_EQ(cred_users(c), 1u);
	EXPECT_EQ(c->euid, old->euid);
	EXPECT_EQ(c->cap_effective, old->cap_effective);
	EXPECT_EQ(refcount_read(&old->user->count), user_refs + 1);
	EXPECT_EQ(atomic_read(&old->group_info->usage), groups + 1);
	EXPECT_EQ(atomic_read(&old->ucounts->count), ucounts + 1);

	become(c);
	EXPECT_EQ(current->objective_cred, c);
	EXPECT_EQ(current->subjective_cred, c);
	// The one reference from prepare_creds() is used up by the commit, which leaves two: one for
	// objective_cred and one for subjective_cred.
	EXPECT_EQ(cred_users(c), 2u) << "one reference per task pointer";
	// Both task pointers let go of the old record, hence two fewer and not one.
	EXPECT_EQ(cred_users(old), old_users - 2);
}

// A record others may have seen waits a grace period; a private one marked
// non_rcu goes at once.
TEST_F(creds, freeing_waits_for_a_grace_period_unless_non_rcu)
{
	unsigned long before = ktest_slab_live_objects();
	struct cred *c = prepare_creds();
	abort_creds(c);
	// The last reference is gone, but the object still counts as live until the queued RCU
	// callback has run.
	EXPECT_EQ(ktest_slab_live_objects(), before + 1);
	// Waits for the callbacks already queued; without it the next count could still include the
	// record.
	rcu_barrier();
	EXPECT_EQ(ktest_slab_live_objects(), before);

	c = prepare_creds();
	c->non_rcu = 1;
	abort_creds(c);
	EXPECT_EQ(ktest_slab_live_objects(), before);

	// Taking a shared reference clears the mark.
	c = prepare_creds();
	c->non_rcu = 1;
	// The count goes 1, 2, then 1 after put_cred() and 0 after abort_creds(). With the mark
	// cleared by get_cred(), that last drop is deferred again, so one object is still live at the
	// end.
	get_cred(c);
	EXPECT_EQ(c->non_rcu, 0);
	put_cred(c);
	abort_creds(c);
	EXPECT_EQ(ktest_slab_live_objects(), before + 1);
}

TEST_F(creds, override_replaces_only_the_subjective_record)
{
	struct cred *c = prepare_creds();
	c->fsuid = 77;
	const struct cred *real = current->objective_cred;
	const struct cred *old = override_creds(c);
	// Both task pointers named the same record before the override, so the subjective one handed
	// back equals the objective one.
	EXPECT_EQ(old, real);
	EXPECT_EQ(current_cred(), c);
	EXPECT_EQ(current->objective_cred, real);
	EXPECT_EQ(current_fsuid(), 77u);
	// One reference is the test's own from prepare_creds(), the other was taken by
	// override_creds(). Reverting drops only the latter, so the test still has to put its own.
	EXPECT_EQ(cred_users(c), 2u);
	revert_creds(old);
	EXPECT_EQ(current_cred(), real);
	EXPECT_EQ(cred_users(c), 1u);
	put_cred(c);
}

TEST_F(creds, broken_reference_rules_trap)
{
	ktest_expect_warning("kernel/cred.cpp:");
	struct cred *c = prepare_creds();
	struct cred *o = prepare_creds();
	// While an override is active the two task pointers differ, and commit_creds() must refuse to
	// run in that state.
	const struct cred *old = override_creds(o);
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([&] { commit_creds(c); }, &msg));
	EXPECT_EQ(current->objective_cred, old) << "nothing was installed";
	// The override is undone before the test's own reference is put, so the current task never
	// points at a record without references.
	revert_creds(old);
	put_cred(o);

	// A zero count makes the record look already released; dropping or committing it must trap.
	atomic_set(&c->usage, 0);
	EXPECT_TRUE(ktest_catch_panic([&] { abort_creds(c); }));
	EXPECT_TRUE(ktest_catch_panic([&] { commit_creds(c); }));
	// Puts back the one reference the test really owns, so that the record can be freed in the
	// ordinary way.
	atomic_set(&c->usage, 1);
	abort_creds(c);
}

TEST_F(creds, deferred_free_of_a_used_record_panics)
{
	struct cred *c = prepare_creds();
	// The RCU callback expects a count of zero. Calling it directly on a record with one reference
	// plays the case of a record still in use when its deferred free comes due.
	atomic_set(&c->usage, 1);
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([&] { put_cred_rcu(&c->rcu); }, &msg));
	// rfind() with position 0 matches only at the start, so this is a prefix test.
	EXPECT_EQ(msg.rfind("CRED: put_cred_rcu() sees ", 0), 0u) << msg;
	EXPECT_NE(msg.find(" with usage 1"), std::string::npos) << msg;
	// The callback stopped before freeing anything, so the record is still whole and is released
	// here.
	abort_creds(c);
}

// Which commits are privilege changes: those reset the dumpable mode to
// "suid_dumpable" and clear the parent-death signal.
TEST_F(creds, privilege_changes_reset_dumpable_and_parent_death_signal)
{
	struct mm_struct mm = {};
	struct mm_struct *saved_mm = current->mm;
	// A commit changes the dumpable mode through current->mm, so the task borrows this local one.
	// It has to be given back before the function returns.
	current->mm = &mm;

	// A child namespace owned by uid 1000, made by someone else.
	struct cred *other = cred_with([](struct cred *c) { c->euid = 1000; });
	// Gives the record a new namespace whose owner is its effective uid, 1000.
	ASSERT_EQ(user_ns_create(other), 0);

	struct {
		const char *what;
		std::function<void(struct cred *)> edit;
		bool privilege_change;
	} cases[] = {
		{"real uid only", [](struct cred *c) { c->uid = 5; }, false},
		{"saved ids only", [](struct cred *c) { c->suid = 5; c->sgid = 5; }, false},
		{"effective uid", [](struct cred *c) { c->euid = 5; }, true},
		{"effective gid", [](struct cred *c) { c->egid = 5; }, true},
		{"fs uid", [](struct cred *c) { c->fsuid = 5; }, true},
		{"fs gid", [](struct cred *c) { c->fsgid = 5; }, true},
		{"fewer permitted", [](struct cred *c) { cap_lower(c->cap_permitted, CAP_SYS_ADMIN); }, false},
		// The old euid created the namespace in the old namespace: it held all of it already.
		{"own child namespace", [](struct cred *c) { ASSERT_EQ(user_ns_create(c), 0); }, false},
		{"someone else's child namespace",
		 [&](struct cred *c) {
			 // The copied record holds a reference on its present namespace; that one is dropped
			 // and a new one taken on the replacement, so both counts stay balanced.
			 put_user_ns(c->user_ns);
			 c->user_ns = get_user_ns(other->user_ns);
		 },
		 true},
	};
	for (auto &t : cases) {
		// 0x100 lies outside the dumpable mask and must survive a reset. The mode starts as USER
		// and suid_dumpable is ROOT, so a reset shows as a change of value.
		mm.mm_flags = 0x100 | SUID_DUMP_USER;
		current->parent_death_signal = 9;
		suid_dumpable = SUID_DUMP_ROOT;
		become(cred_with(t.edit));
		EXPECT_EQ(get_dumpable(&mm), t.privilege_change ? SUID_DUMP_ROOT : SUID_DUMP_USER) << t.what;
		EXPECT_EQ(mm.mm_flags & ~MMF_DUMPABLE_MASK, 0x100u) << t.what;
		EXPECT_EQ(current->parent_death_signal, t.privilege_change ? 0 : 9) << t.what;
		// Each case starts again from the saved record. become() uses up a reference, so
		// get_cred() supplies one for it. This commit may itself count as a privilege change,
		// which is why the three values are set afresh at the top of the loop.
		become((struct cred *)get_cred(saved_));
	}

	// The owner rule looks at the effective uid: with uid 1000 and euid
	// 2000, a child namespace owned by 2000 adds nothing, one owned by
	// 1000 does.
	struct cred *owner2000 = cred_with([](struct cred *c) { c->euid = 2000; });
	ASSERT_EQ(user_ns_create(owner2000), 0);
	for (auto [ns, change] : {std::pair{owner2000->user_ns, false}, std::pair{other->user_ns, true}}) {
		// Changing the effective uid is a privilege change of its own, so the mode and the signal
		// are set only after this commit; what is checked below then comes from the namespace
		// switch alone.
		become(cred_with([](struct cred *c) {
			c->uid = 1000;
			c->euid = c->fsuid = 2000;
		}));
		mm.mm_flags = SUID_DUMP_USER;
		current->parent_death_signal = 9;
		struct user_namespace *target = ns;
		become(cred_with([target](struct cred *c) {
			put_user_ns(c->user_ns);
			c->user_ns = get_user_ns(target);
		}));
		EXPECT_EQ(get_dumpable(&mm), change ? SUID_DUMP_ROOT : SUID_DUMP_USER) << "owner " << ns->owner;
		become((struct cred *)get_cred(saved_));
	}
	put_cred(owner2000);
	suid_dumpable = SUID_DUMP_DISABLE;
	current->parent_death_signal = 0;
	// The local mm goes out of scope on return, so the task must stop pointing at it here.
	current->mm = saved_mm;
	put_cred(other);
}

// A commit moves the process count from the old user to the new one.
TEST_F(creds, commit_moves_the_process_count_between_users)
{
	struct cred *c = user_cred(4242, 4242);
	EXPECT_EQ(c->ucounts->uid, 4242u);
	// Read before the commit, since the current task is still counted on the boot record at this
	// point.
	long boot = ucounts_rlimit_value(&boot_ucounts, UCOUNT_RLIMIT_NPROC);
	become(c);
	EXPECT_EQ(ucounts_rlimit_value(c->ucounts, UCOUNT_RLIMIT_NPROC), 1);
	EXPECT_EQ(ucounts_rlimit_value(&boot_ucounts, UCOUNT_RLIMIT_NPROC), boot - 1);
	// The same pair needs no new record.
	struct cred *same = prepare_creds();
	// Comparing the pointer shows that the record was kept, not replaced by an equal one.
	struct ucounts *uc = same->ucounts;
	EXPECT_EQ(cred_update_ucounts(same), 0);
	EXPECT_EQ(same->ucounts, uc);
	abort_creds(same);
}

TEST_F(creds, get_task_cred_rereads_a_record_being_replaced)
{
	// A copy of the task record lets the pointer be swapped without disturbing the real task.
	struct task_struct t = init_task;
	static struct cred dying = {};
	struct cred *fresh = prepare_creds();
	atomic_set(&dying.usage, 0);
	t.objective_cred = &dying;

	// Another processor finishes its commit while this one spins.
	std::thread committer([&] {
		// The delay gives get_task_cred() time to meet the zero count and go round again. Were the
		// store to come first, the test would pass without trying the retry.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// Release order makes the record's contents visible to a reader that sees the new pointer.
		__atomic_store_n(&t.objective_cred, (const struct cred *)fresh, __ATOMIC_RELEASE);
	});
	const struct cred *got = get_task_cred(&t);
	committer.join();
	EXPECT_EQ(got, fresh);
	// One reference from prepare_creds() and one from get_task_cred(); the two drops at the end
	// match them.
	EXPECT_EQ(cred_users(fresh), 2u);
	EXPECT_EQ(atomic_read(&dying.usage), 0) << "no reference on a dying record";
	put_cred(got);
	abort_creds(fresh);
}

TEST_F(creds, prepare_kernel_cred_copies_without_keys)
{
	ktest_expect_warning("kernel/cred.cpp:");
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(prepare_kernel_cred(nullptr), nullptr);
	// The second call must fail in the same way but stay silent, so the warning count rises by one
	// for two calls.
	EXPECT_EQ(prepare_kernel_cred(nullptr), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "one warning, once";

	struct cred *keyed = prepare_creds();
	ASSERT_EQ(cred_install_thread_keyring(keyed), 0);
	become(keyed);
	struct cred *k = prepare_kernel_cred(current);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(cred_users(k), 1u);
	EXPECT_EQ(k->thread_keyring, nullptr);
	EXPECT_EQ(k->request_key_dest, KEY_REQKEY_DEFL_THREAD_KEYRING);
	EXPECT_EQ(k->cap_effective, CAP_FULL_SET);
	EXPECT_EQ(k->user, current_user());
	// The two references are those of the task's pointers; a third would mean the copy had kept
	// the one it took while reading.
	EXPECT_EQ(cred_users(keyed), 2u) << "the reference task's record is given back";
	put_cred(k);

	// Fails the first allocation from here to the end of the scope, where the object's destructor
	// ends the injection.
	ScopedAllocFailure f = ScopedAllocFailure::nth(1);
	EXPECT_EQ(prepare_kernel_cred(current), nullptr);
}

TEST_F(creds, exec_starts_from_the_effective_ids_without_thread_keys)
{
	// The ids are all different, so a result shows which field it was copied from: 10 and 20 can
	// come only from the effective ids.
	struct cred *c = cred_with([](struct cred *c) {
		c->euid = 10;
		c->suid = 11;
		c->fsuid = 12;
		c->egid = 20;
		c->sgid = 21;
		c->fsgid = 22;
	});
	ASSERT_EQ(cred_install_thread_keyring(c), 0);
	// The same key serves as session keyring under a reference of its own, so dropping the thread
	// keyring at exec leaves it valid.
	c->session_keyring = key_get(c->thread_keyring);
	become(c);
	struct cred *x = cred_prepare_for_exec();
	EXPECT_EQ(x->suid, 10u);
	EXPECT_EQ(x->fsuid, 10u);
	EXPECT_EQ(x->sgid, 20u);
	EXPECT_EQ(x->fsgid, 20u);
	EXPECT_EQ(x->thread_keyring, nullptr);
	EXPECT_EQ(x->session_keyring, c->session_keyring) << "the session keyring stays";
	abort_creds(x);
}

// Fork and thread creation: the child task record starts with the parent's
// pointers and no references of its own.
TEST_F(creds, copy_for_fork)
{
	const struct cred *parent = current_cred();
	long nproc = ucounts_rlimit_value(parent->ucounts, UCOUNT_RLIMIT_NPROC);
	auto child_of = [] {
		struct task_struct t = init_task;
		return t;
	};
	auto reap = [](struct task_struct *t) {
		// The process count must be lowered first: cred_release_task() clears objective_cred, and
		// the ucounts are reached through it.
		ucounts_dec_rlimit(t->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		cred_release_task(t);
	};

	// A thread without a thread keyring shares the record.
	struct task_struct t = child_of();
	unsigned long users = cred_users(parent);
	ASSERT_EQ(cred_copy_for_fork(&t, DUP_THREAD | 0x100), 0);
	EXPECT_EQ(t.objective_cred, parent);
	EXPECT_EQ(t.subjective_cred, parent);
	EXPECT_EQ(cred_users(parent), users + 2);
	EXPECT_EQ(ucounts_rlimit_value(parent->ucounts, UCOUNT_RLIMIT_NPROC), nproc + 1);
	reap(&t);
	EXPECT_EQ(t.objective_cred, nullptr);
	EXPECT_EQ(t.subjective_cred, nullptr);
	EXPECT_EQ(cred_users(parent), users);

	// A process gets a record of its own; thread and process keys stay behind.
	struct cred *keyed = prepare_creds();
	ASSERT_EQ(cred_install_thread_keyring(keyed), 0);
	// One key fills both slots, each with its own reference, so the later checks can tell which
	// slot was cleared, kept or replaced.
	keyed->process_keyring = key_get(keyed->thread_keyring);
	become(keyed);
	// The release cleared the pointers in t, so it is copied afresh and now starts with the keyed
	// record.
	t = child_of();
	ASSERT_EQ(cred_copy_for_fork(&t, 0), 0);
	EXPECT_NE(t.objective_cred, keyed);
	EXPECT_EQ(t.objective_cred, t.subjective_cred);
	EXPECT_EQ(cred_users(t.objective_cred), 2u);
	EXPECT_EQ(t.objective_cred->thread_keyring, nullptr);
	EXPECT_EQ(t.objective_cred->process_keyring, nullptr);
	reap(&t);

	// A thread of a task with a thread keyring gets a fresh keyring, and
	// keeps the process keyring.
	t = child_of();
	ASSERT_EQ(cred_copy_for_fork(&t, DUP_THREAD), 0);
	EXPECT_NE(t.objective_cred, keyed);
	ASSERT_NE(t.objective_cred->thread_keyring, nullptr);
	EXPECT_NE(t.objective_cred->thread_keyring, keyed->thread_keyring);
	EXPECT_EQ(t.objective_cred->process_keyring, keyed->process_keyring);
	reap(&t);

	ScopedAllocFailure f = ScopedAllocFailure::nth(1);
	t = child_of();
	EXPECT_EQ(cred_copy_for_fork(&t, 0), -ENOMEM);
	// The failed copy left the parent's pointers in place without references, so there is nothing
	// to reap.
	EXPECT_EQ(t.objective_cred, keyed) << "nothing changed";
}

TEST_F(creds, copy_for_fork_into_a_new_user_namespace)
{
	struct cred *c = user_cred(3000, 3000);
	become(c);
	// Creating a namespace is charged to the creator's ucounts, so the baseline is read from the
	// parent's record.
	long created = atomic_long_read(&c->ucounts->ucount[UCOUNT_USER_NAMESPACES]);

	struct task_struct t = init_task;
	ASSERT_EQ(cred_copy_for_fork(&t, DUP_NEWUSER), 0);
	const struct cred *child = t.objective_cred;
	struct user_namespace *ns = child->user_ns;
	EXPECT_EQ(ns->parent, &init_user_ns);
	EXPECT_EQ(ns->level, 1);
	EXPECT_EQ(ns->owner, 3000u);
	EXPECT_EQ(child->cap_effective, CAP_FULL_SET) << "everything, inside the new namespace";
	EXPECT_EQ(child->ucounts->ns, ns);
	EXPECT_EQ(child->ucounts->uid, 3000u);
	// The child is counted under the pair of new namespace and uid 3000, a record nobody else uses
	// yet, hence exactly 1.
	EXPECT_EQ(ucounts_rlimit_value(child->ucounts, UCOUNT_RLIMIT_NPROC), 1);
	EXPECT_EQ(atomic_long_read(&c->ucounts->ucount[UCOUNT_USER_NAMESPACES]), created + 1);
	EXPECT_FALSE(has_capability(&t, CAP_SYS_ADMIN)) << "nothing outside it";
	EXPECT_TRUE(has_capability_in_ns(&t, ns, CAP_SYS_ADMIN));

	ucounts_dec_rlimit(child->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cred_release_task(&t);
	// The namespace is held by the child's credentials, whose free is deferred; its charge comes
	// back only once that has run.
	cred_test_drain();
	EXPECT_EQ(atomic_long_read(&c->ucounts->ucount[UCOUNT_USER_NAMESPACES]), created)
		<< "the namespace went with its last credentials";
}

TEST_F(creds, fscmp_orders_by_fs_identity)
{
	struct group_info *empty = groups_alloc(0);
	struct group_info *one = groups_alloc(1);
	struct group_info *two_lo = groups_alloc(2), *two_hi = groups_alloc(2);
	one->gid[0] = 5;
	two_lo->gid[0] = 1;
	two_lo->gid[1] = 7;
	two_hi->gid[0] = 1;
	two_hi->gid[1] = 0x80000000u;

	struct cred a = {}, b = {};
	struct {
		const char *what;
		kuid_t fsuid_a, fsuid_b;
		kgid_t fsgid_a, fsgid_b;
		struct group_info *ga, *gb;
		// The expected result for (a, b); the swapped call must give its negation. Order is fsuid,
		// fsgid, then groups: in the first case 1 < 2 gives -1 although the group ids are 9 and 0.
		// A shorter list sorts first whatever it holds, so {5} comes before {1, 7}. As an unsigned
		// gid, 0x80000000 sorts after 7.
		int want;
	} cases[] = {
		{"fsuid", 1, 2, 9, 0, nullptr, nullptr, -1},
		{"fsuid unsigned", 0x80000000u, 2, 0, 0, nullptr, nullptr, 1},
		{"fsgid", 1, 1, 3, 2, nullptr, nullptr, 1},
		{"same list", 1, 1, 2, 2, one, one, 0},
		{"missing before empty", 1, 1, 2, 2, nullptr, empty, -1},
		{"empty after missing", 1, 1, 2, 2, empty, nullptr, 1},
		{"fewer groups first", 1, 1, 2, 2, one, two_lo, -1},
		{"gids unsigned", 1, 1, 2, 2, two_hi, two_lo, 1},
	};
	for (auto &t : cases) {
		a.fsuid = t.fsuid_a;
		b.fsuid = t.fsuid_b;
		a.fsgid = t.fsgid_a;
		b.fsgid = t.fsgid_b;
		a.group_info = t.ga;
		b.group_info = t.gb;
		EXPECT_EQ(cred_fscmp(&a, &b), t.want) << t.what;
		EXPECT_EQ(cred_fscmp(&b, &a), -t.want) << t.what;
	}
	EXPECT_EQ(cred_fscmp(&a, &a), 0);
	// The two records only borrowed the lists, so each list is put once, for its allocation.
	for (auto *g : {empty, one, two_lo, two_hi})
		put_group_info(g);
}

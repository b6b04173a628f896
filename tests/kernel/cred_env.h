// The environment the credential tests run in: the memory core, the
// credential caches and hashes made as the process start-up makes them,
// system calls on the current (boot) task over simulated user memory, and
// a fixture that puts the boot task's identity back and checks for leaks.
#pragma once

#include <thread>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/key.h>
#include <zelvo/uaccess.h>
#include <zelvo/rcupdate.h>
#include <zelvo/workqueue.h>
#include <zelvo/fault_inject.h>
#include <arch/ptrace.h>
#include <zelvo/string.h>

// The limits the fork start-up would derive from the thread limit.
constexpr long CRED_TEST_THREAD_HALF = 1000;

static inline void cred_test_boot()
{
	static bool done;
	ktest_boot();
	if (done)
		return;
	done = true;
	cred_cache_init();
	uid_cache_init();
	user_ns_cache_init();
	user_ns_sysctl_init();
	keys_start();
	for (long &max : init_user_ns.ucount_max)
		max = CRED_TEST_THREAD_HALF;
	for (long &max : init_user_ns.rlimit_max)
		max = INT_MAX;
	init_signals.limits[RLIMIT_NPROC] = {CRED_TEST_THREAD_HALF, CRED_TEST_THREAD_HALF};
	init_signals.limits[RLIMIT_SIGPENDING] = {CRED_TEST_THREAD_HALF, CRED_TEST_THREAD_HALF};
}

// Runs what a grace period and the work queues would run later.
static inline void cred_test_drain()
{
	rcu_barrier();
	ktest_run_work();
	rcu_barrier();
}

// A system call on the current task, arguments in gpr[3]..gpr[5].
template <typename... Args> static inline long sc(long (*fn)(struct pt_regs *), Args... args)
{
	struct pt_regs regs = {};
	unsigned long values[] = {(unsigned long)args..., 0};
	for (size_t i = 0; i + 1 < sizeof(values) / sizeof(values[0]); i++)
		regs.gpr[3 + i] = values[i];
	return fn(&regs);
}

// Addresses in the simulated user range.
static inline unsigned long uaddr(unsigned long off) { return HOST_USER_START + off; }
template <typename T> static inline T *uptr(unsigned long off) { return (T *)uaddr(off); }

// Prepares credentials from the current ones with the given changes.
template <typename F> static inline struct cred *cred_with(F edit)
{
	struct cred *c = prepare_creds();
	edit(c);
	return c;
}

// Credentials of an ordinary user: every uid and gid as given, no capabilities,
// charged to the user's own records.
static inline struct cred *user_cred(kuid_t uid, kgid_t gid)
{
	struct cred *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = uid;
	c->gid = c->egid = c->sgid = c->fsgid = gid;
	c->cap_effective = c->cap_permitted = c->cap_inheritable = c->cap_ambient = CAP_EMPTY_SET;
	free_uid(c->user);
	c->user = user_struct_find_or_alloc(uid);
	EXPECT_EQ(cred_update_ucounts(c), 0);
	return c;
}

// What writing "0 0 4294967295" to a namespace's three map files would leave.
static inline void map_all_ids(struct user_namespace *ns)
{
	for (struct id_map *map : {&ns->uid_map, &ns->gid_map, &ns->projid_map}) {
		map->extent[0] = {0, 0, 4294967295U};
		map->nr_extents = 1;
	}
}

class CredTest : public testing::Test {
protected:
	static void SetUpTestSuite() { cred_test_boot(); }

	void SetUp() override
	{
		host_user_reset();
		cred_test_drain();
		saved_ = get_cred(current_cred());
		saved_flags_ = current->flags;
		saved_limits_ = init_signals;
		boot_nproc_ = ucounts_rlimit_value(&boot_ucounts, UCOUNT_RLIMIT_NPROC);
		boot_user_refs_ = refcount_read(&boot_user_struct.count);
		live_ = ktest_slab_live_objects();
	}

	void TearDown() override
	{
		alloc_fault_inject_reset();
		ASSERT_EQ(current->subjective_cred, current->objective_cred) << "an override was left in force";
		if (current_cred() != saved_)
			commit_creds((struct cred *)saved_);
		else
			put_cred(saved_);
		current->flags = saved_flags_;
		init_signals = saved_limits_;
		cred_test_drain();
		EXPECT_EQ(ucounts_rlimit_value(&boot_ucounts, UCOUNT_RLIMIT_NPROC), boot_nproc_);
		EXPECT_EQ(refcount_read(&boot_user_struct.count), boot_user_refs_);
		EXPECT_EQ(ktest_slab_live_objects(), live_) << "objects leaked";
		host_user_reset();
	}

	// Installs credentials as the boot task's, as an identity change would.
	static void become(struct cred *c) { ASSERT_EQ(commit_creds(c), 0); }

	const struct cred *saved_ = nullptr;
	unsigned int saved_flags_ = 0;
	struct signal_struct saved_limits_ = {};
	long boot_nproc_ = 0;
	unsigned int boot_user_refs_ = 0;
	unsigned long live_ = 0;
};

// Pid namespaces: unshare and the first child as reaper, the per-level
// caches and the depth limit, setns, the end of a namespace with a restart
// request from inside it, and the memfd_noexec scope.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/utsname.h>
#include <zelvo/reboot.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sysctl.h>
#include <zelvo/capability.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <arch/ptrace.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "../../mm/slab.h"

namespace {

class pid_ns : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		// Guards the cache set-up, which must not be repeated if the suite is set up more than
		// once.
		static bool done;
		if (!done) {
			pid_ns_cache_init();
			uts_ns_cache_init();
			done = true;
		}
	}
	void SetUp() override
	{
		ktest_run_tasks();
		// The boot task's own reference stays while a test moves it away: it
		// is the proxy's only user here, and a switch back takes another.
		refcount_inc(&init_nsproxy.count);
	}
	void TearDown() override
	{
		// Comes first because fake_pid_ belongs to the fixture and would be left dangling in the
		// task.
		current->own_pid = saved_pid_;
		if (current->nsproxy != &init_nsproxy) {
			// The switch hands one reference to the task, so it is taken beforehand. The decrement
			// further down pairs with the one in SetUp.
			refcount_inc(&init_nsproxy.count);
			task_switch_nsproxy(current, &init_nsproxy);
		}
		refcount_dec(&init_nsproxy.count);
		rcu_test_end_grace_period();
	}
	// Makes the boot task look as if it lived in ns (level 0 of a stand-in pid).
	void pretend_active(struct pid_namespace *ns)
	{
		// Level 0 is used whatever the real depth of ns, since the active namespace is looked up
		// in the entry for the pid's own level.
		fake_pid_.level = 0;
		fake_pid_.nr_by_level[0] = {1, ns};
		current->own_pid = &fake_pid_;
	}
	// Gives the current task a new proxy whose children will live in a new namespace. The returned
	// pointer is borrowed from that proxy, so a caller that needs it after a switch must take its
	// own reference.
	static struct pid_namespace *unshare_pid()
	{
		struct nsproxy *n = nullptr;
		EXPECT_EQ(nsproxy_unshare(DUP_NEWPID, &n, nullptr, nullptr), 0);
		task_switch_nsproxy(current, n);
		return n->pid_ns_for_children;
	}
	// Set when the fixture is built, before a test body can replace the pid.
	struct pid *saved_pid_ = current->own_pid;
	struct pid fake_pid_ = {};
};

} // namespace

TEST_F(pid_ns, unshare_keeps_the_callers_pid_and_its_next_child_is_1)
{
	// The level's cache stays once made.
	ASSERT_NE(pid_ns_cache_for_level(1), nullptr);
	// Counted after the level's cache exists, so that the cache does not show up as a leak at the
	// end.
	unsigned long live = ktest_slab_live_objects();
	pid_t mine = task_pid_vnr(current);
	struct pid_namespace *ns = unshare_pid();
	ASSERT_NE(ns, &init_pid_ns);
	EXPECT_EQ(ns->level, 1u);
	EXPECT_EQ(ns->parent, &init_pid_ns);
	EXPECT_EQ(task_pid_vnr(current), mine);
	EXPECT_EQ(task_active_pid_ns(current), &init_pid_ns);
	EXPECT_GE(ns->pid_cachep->object_size, sizeof(struct pid) + sizeof(struct upid)) << "two numbers per pid";
	EXPECT_EQ(pid_ns_for_children_ops.get(current), nullptr) << "nobody made in it yet";

	pid_t inside = 0, outside = 0;
	// Starting at -1 lets the 0 expected from sys_getppid be told from a call that did not run.
	long ids[3] = {-1, -1, -1};
	struct pt_regs regs = {};
	struct task_struct *reaper = ktest_task_create("nsinit", [&] {
		inside = task_pid_vnr(current);
		outside = __task_pid_nr_ns(current, PIDTYPE_PID, &init_pid_ns);
		ids[0] = sys_getpid(&regs);
		ids[1] = sys_gettid(&regs);
		ids[2] = sys_getppid(&regs);
	});
	// Checked before the task has run: creating the first child already makes it the reaper.
	EXPECT_EQ(ns->child_reaper, reaper);
	ktest_run_tasks();
	EXPECT_EQ(inside, 1);
	EXPECT_GT(outside, 1);
	// The calls answer in the caller's namespace: itself 1, its parent outside it 0.
	EXPECT_EQ(ids[0], 1);
	EXPECT_EQ(ids[1], 1);
	EXPECT_EQ(ids[2], 0);
	EXPECT_EQ(sys_getpid(&regs), task_tgid_nr(current)) << "the creator still sees its own number";
	ktest_task_put(reaper);
	// Both the pid count and the flag that admits new pids are gone.
	EXPECT_EQ(ns->pid_allocated, 0u) << "no new pids once the reaper went";

	refcount_inc(&init_nsproxy.count);
	// Dropping the proxy lets the namespace go, and the grace period after it frees what was
	// deferred, so the live count can match.
	task_switch_nsproxy(current, &init_nsproxy);
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_slab_live_objects(), live) << "namespace, proxy and pids freed";
}

TEST_F(pid_ns, depth_and_each_level_cache_made_once)
{
	EXPECT_EQ(pid_ns_cache_for_level(1), pid_ns_cache_for_level(1));
	// Only the caller's own namespace gets children.
	struct pid_namespace *ns = unshare_pid();
	// The unshare changed only where children go. The caller still lives in the initial namespace,
	// so ns is not its own and cannot be the parent.
	EXPECT_EQ(PTR_ERR(pid_ns_copy(DUP_NEWPID, &init_user_ns, ns)), -EINVAL);

	struct pid_namespace deep = {};
	deep.user_ns = &init_user_ns;
	// The second reference keeps the count above zero when the child gives its own back, as this
	// namespace is on the stack and must not be freed.
	atomic_set(&deep.ns.count, 2);
	// One below the limit, level 31, so that its child at level 32 is the last one allowed.
	deep.level = MAX_PID_NS_LEVEL - 1;
	pretend_active(&deep);
	struct pid_namespace *last = pid_ns_copy(DUP_NEWPID, &init_user_ns, &deep);
	ASSERT_FALSE(IS_ERR(last)) << PTR_ERR(last);
	EXPECT_EQ(last->level, 32u);
	// The cache is named after the numbers per pid, which is the level plus one: levels 0 to 32
	// make 33. The first is part of struct pid, so 32 more are added to its size.
	EXPECT_EQ(std::string(last->pid_cachep->name), "pid_33");
	EXPECT_EQ(last->pid_cachep->object_size, sizeof(struct pid) + 32 * sizeof(struct upid));
	pretend_active(last);
	EXPECT_EQ(PTR_ERR(pid_ns_copy(DUP_NEWPID, &init_user_ns, last)), -ENOSPC) << "level 33";
	EXPECT_EQ(pid_ns_copy(0, &init_user_ns, last), last) << "without the flag: shared";
	// Two puts, one for the creation and one for the shared copy taken just above.
	put_pid_ns(last);
	put_pid_ns(last);
	EXPECT_EQ(atomic_read(&deep.ns.count), 2) << "the freed child let its parent go";
	atomic_set(&deep.ns.count, 1);
	(void)ns;
}

TEST_F(pid_ns, setns_only_to_the_own_namespace_or_below)
{
	struct pid_namespace *child = unshare_pid();
	// A copy by value, so the installs change this proxy and not the one the task uses.
	struct nsproxy proxy = *current->nsproxy;
	struct namespace_install_set nsset = {&proxy, (struct cred *)current_cred(), 0};
	// The plain copy took no reference, but the first install gives back the one it replaces. The
	// put at the end of the test returns what the last install took.
	get_pid_ns(child);
	ASSERT_EQ(pid_ns_ops.install(&nsset, &init_pid_ns.ns), 0) << "the current one";
	EXPECT_EQ(proxy.pid_ns_for_children, &init_pid_ns);
	ASSERT_EQ(pid_ns_ops.install(&nsset, &child->ns), 0) << "a child";
	EXPECT_EQ(proxy.pid_ns_for_children, child);

	pretend_active(child);
	EXPECT_EQ(pid_ns_ops.install(&nsset, &init_pid_ns.ns), -EINVAL) << "the parent";
	EXPECT_EQ(PTR_ERR(pid_ns_ops.get_parent(&child->ns)), -EPERM) << "the parent is out of sight";
	struct pid_namespace sibling = {};
	sibling.level = 1;
	sibling.parent = &init_pid_ns;
	sibling.user_ns = &init_user_ns;
	// Same level as the active namespace but not the same one, so neither it nor an ancestor of it
	// matches.
	EXPECT_EQ(pid_ns_ops.install(&nsset, &sibling.ns), -EINVAL) << "a sibling";
	current->own_pid = saved_pid_;
	EXPECT_EQ(pid_ns_ops.get_parent(&child->ns), &init_pid_ns.ns);
	EXPECT_EQ(proxy.pid_ns_for_children, child);
	put_pid_ns(proxy.pid_ns_for_children);
}

TEST_F(pid_ns, restart_from_inside_ends_the_reaper_with_the_hang_up_signal)
{
	// In the initial namespace the call does nothing and returns 0, which leaves the restart to
	// its caller.
	EXPECT_EQ(pid_ns_reboot(&init_pid_ns, REBOOT_CMD_RESTART), 0) << "the caller reboots for real";
	struct pid_namespace *ns = unshare_pid();
	int refused = 0;
	struct task_struct *requester = nullptr;
	struct task_struct *reaper = ktest_task_create("nsinit", [&] {
		// Created by the reaper, so the requester lives inside the namespace it asks to restart.
		requester = ktest_task_create("reboot", [&] {
			refused = pid_ns_reboot(ns, 0x12345678);
			pid_ns_reboot(ns, REBOOT_CMD_RESTART);
		});
		while (!fatal_signal_pending(current)) {
			// The state is set before the signal is checked again. A signal that arrives between
			// the check and schedule() then makes the task runnable, and the wake-up is not lost.
			set_current_state(TASK_INTERRUPTIBLE);
			if (!fatal_signal_pending(current))
				schedule();
			set_current_state(TASK_RUNNING);
		}
	});
	ktest_run_tasks();
	EXPECT_EQ(refused, -EINVAL);
	EXPECT_EQ(ns->reboot, SIGHUP);
	ASSERT_TRUE(ktest_task_done(reaper));
	// The reaper ends with the signal recorded for the restart, which a parent outside can read
	// from its exit code.
	EXPECT_EQ(reaper->signal->group_exit_code, SIGHUP);
	EXPECT_EQ(ns->pid_allocated, 0u);
	ktest_task_put(reaper);
	(void)requester;
}

TEST_F(pid_ns, memfd_noexec_never_below_the_parent)
{
	struct pid_namespace *ns = unshare_pid();
	// The parent is stricter than the child, so writing 1 in the child must fail.
	init_pid_ns.memfd_noexec_scope = 2;
	pretend_active(ns);
	char buf[8] = "1\n";
	size_t len = 2;
	loff_t pos = 0;
	EXPECT_EQ(pid_ns_memfd_noexec_sysctl(&pid_ns_vm_table[0], 1, buf, &len, &pos), -EINVAL);
	// Length and position are updated by the call, so both are set again before each use.
	len = sizeof(buf);
	pos = 0;
	ASSERT_EQ(pid_ns_memfd_noexec_sysctl(&pid_ns_vm_table[0], 0, buf, &len, &pos), 0);
	// Shows 2 although that was never written to ns: the value read is the stricter one of the
	// namespace and its parent.
	EXPECT_EQ(std::string(buf, len), "2\n");
	init_pid_ns.memfd_noexec_scope = 0;
	buf[0] = '1';
	buf[1] = '\n';
	len = 2;
	pos = 0;
	EXPECT_EQ(pid_ns_memfd_noexec_sysctl(&pid_ns_vm_table[0], 1, buf, &len, &pos), 0);
	EXPECT_EQ(ns->memfd_noexec_scope, 1);
	EXPECT_EQ(pid_ns_memfd_noexec_scope(ns), 1);
	EXPECT_EQ(pid_ns_memfd_noexec_scope(&init_pid_ns), 0);

	// Holds a reference to the old credentials, which the last commit_creds uses up when it puts
	// them back.
	const struct cred *saved = get_cred(current_cred());
	struct cred *c = prepare_creds();
	// Without this capability even the value accepted a moment ago is refused.
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	commit_creds(c);
	len = 2;
	pos = 0;
	EXPECT_EQ(pid_ns_memfd_noexec_sysctl(&pid_ns_vm_table[0], 1, buf, &len, &pos), -EPERM);
	commit_creds((struct cred *)saved);
}

TEST_F(pid_ns, capget_reads_another_task_by_its_number_here)
{
	host_user_reset();
	struct task_struct *t = ktest_sleeping_task("capped");
	struct cred *c = prepare_creds();
	// A single capability, so the result can be told from the caller's own set.
	c->cap_effective = 1ULL << CAP_KILL;
	const struct cred *old = t->objective_cred;
	t->objective_cred = c;
	auto *hdr = (struct __user_cap_header_struct *)HOST_USER_START;
	// Placed 64 bytes on, so that the reply does not overlap the header.
	auto *data = (struct __user_cap_data_struct *)(HOST_USER_START + 64);
	hdr->version = CAPABILITY_VERSION_3;
	hdr->pid = task_pid_vnr(t);
	struct pt_regs regs = {};
	regs.gpr[3] = HOST_USER_START;
	regs.gpr[4] = HOST_USER_START + 64;
	EXPECT_EQ(sys_capget(&regs), 0);
	// The first data element holds the low 32 capability bits.
	EXPECT_EQ(data[0].effective, 1u << CAP_KILL);
	hdr->pid = task_pid_vnr(t) + 1000;
	EXPECT_EQ(sys_capget(&regs), -ESRCH);
	// The task gets its own credentials back before the test's are released, so it does not point
	// at freed memory when it finishes.
	t->objective_cred = old;
	put_cred(c);
	ktest_task_finish(t);
}

// CPU-time statistics folded through the updated tree, cgroup namespaces,
// the freezer driven by cgroup.freeze, and the pids and rdma controllers,
// on a mounted "cgroup2".
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "../../../kernel/cgroup/cgroup-internal.h"
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/cgroup_rdma.h>
#include <zelvo/cputime.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/timer.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include "cgroup_files.h"


namespace {

// Mounts a version-2 hierarchy at /cg once and checks the controllers through their interface
// files, looking into the kernel structures where a file does not show the state. The read and
// write helpers put /cg before a path and hand errors back as text or as a negative number; cg_of
// takes the same path and gives the cgroup itself. The tests share that mount and its enabled pids
// and rdma controllers, so each removes the directories it makes, children before parents. Removed
// cgroups and ended tasks are released by queued work, which settle runs.
std::string cg_read(const std::string &path) { return cgfs_read("/cg" + path); }
long cg_write(const std::string &path, const std::string &text) { return cgfs_write("/cg" + path, text); }

// Looks the path up from the default root and returns a borrowed pointer, or null when nothing is
// there. The node reference is dropped before returning, so use the result only while the
// directory exists.
struct cgroup *cg_of(const std::string &path)
{
	struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path.c_str(), nullptr);
	if (!kn)
		return nullptr;
	kernfs_put(kn);
	return (struct cgroup *)kn->priv;
}

// The three time lines that begin cpu.stat; controllers may add more.
std::string cpu_time_lines(const std::string &path)
{
	std::string s = cg_read(path);
	// Each round moves end just past the next newline, so the cut keeps the third one: for
	// "usage_usec 5000\nuser_usec 3333\nsystem_usec 1666\n" it goes 16, 31, 48.
	size_t end = 0;
	for (int i = 0; i < 3 && end != std::string::npos; i++)
		end = s.find('\n', end) + 1;
	return s.substr(0, end);
}

std::string pid_text(struct task_struct *t) { return std::to_string(task_pid_vnr(t)); }

// A body for forked threads that exits at once with status 0; its users look only at the fork's
// result and at what was charged for the child.
int child_returns(void *)
{
	task_exit(0);
	return 0;
}

class cgroup_controllers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool booted;
		// googletest runs this again when the suite is repeated in one process, and making or
		// mounting /cg a second time must not be tried.
		if (booted)
			return;
		booted = true;
		cgroup_test_boot();
		ASSERT_EQ(init_mkdir("/cg", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cg", "cgroup2", 0, nullptr), 0);
		// Enabling both at the root gives first-level cgroups their pids and rdma files. A
		// successful write returns the text's length, here 11.
		ASSERT_EQ(cg_write("/cgroup.subtree_control", "+pids +rdma"), 11);
	}
	void TearDown() override { settle(); }
	static void settle() { cgroup_test_settle(); }
};

/* ---- Statistics ---- */

struct cgroup_stat_percpu *rs(struct cgroup *c) { return per_cpu_ptr(c->rstat_cpu, 0); }
// updated_next is null while the cgroup has no time waiting for a flush. An empty list of waiting
// children is not null but points back at its own cgroup, as the test below checks.
bool on_tree(struct cgroup *c) { return rs(c)->updated_next != nullptr; }

TEST_F(cgroup_controllers, a_flush_folds_only_the_flushed_subtree_leaves_first)
{
	for (const char *d : {"/a", "/a/b", "/a/b/c", "/x", "/x/y"})
		ASSERT_EQ(init_mkdir((std::string("/cg") + d).c_str(), 0755), 0);
	struct cgroup *a = cg_of("/a"), *b = cg_of("/a/b"), *c = cg_of("/a/b/c"), *x = cg_of("/x"), *y = cg_of("/x/y");

	// Nothing pending: nothing moves.
	cgroup_rstat_flush(&cgrp_dfl_root.cgrp);
	cgroup_rstat_flush(a);
	for (struct cgroup *g : {a, b, c, x, y}) {
		EXPECT_EQ(rs(g)->updated_children, g);
		EXPECT_FALSE(on_tree(g));
	}

	// Runtime and its user and system parts are charged separately, in nanoseconds: c gets 3 ms of
	// runtime, then 2 ms of nice time, which counts as user, and 1 ms of softirq time, which
	// counts as system.
	cgroup_account_runtime(c, 3000000);
	cgroup_account_cputime_field(c, CPUTIME_NICE, 2000000);
	cgroup_account_cputime_field(c, CPUTIME_SOFTIRQ, 1000000);
	// Idle time belongs to neither part: after the flush /a holds 2000000 and 1000000, without
	// these 5 ms.
	cgroup_account_cputime_field(c, CPUTIME_IDLE, 5000000);
	cgroup_account_runtime(b, 1000000);
	cgroup_account_runtime(y, 7000000);
	// a and x were charged nothing themselves. They are linked because a charge also queues the
	// ancestors, so that a flush from above finds the way down.
	for (struct cgroup *g : {a, b, c, x, y})
		EXPECT_TRUE(on_tree(g));

	cgroup_rstat_flush(a);
	for (struct cgroup *g : {a, b, c})
		EXPECT_FALSE(on_tree(g));
	// Flushing /a leaves its sibling's subtree waiting, so y's 7 ms have not reached x, whose
	// total is still 0 below.
	EXPECT_TRUE(on_tree(x));
	EXPECT_TRUE(on_tree(y));
	EXPECT_EQ(c->bstat.sum_exec_runtime, 3000000u);
	// b has its own 1 ms plus the 3 ms folded up from c; a adds nothing of its own and gets the
	// same 4 ms.
	EXPECT_EQ(b->bstat.sum_exec_runtime, 4000000u);
	EXPECT_EQ(a->bstat.sum_exec_runtime, 4000000u);
	EXPECT_EQ(a->bstat.utime, 2000000u);
	EXPECT_EQ(a->bstat.stime, 1000000u);
	EXPECT_EQ(x->bstat.sum_exec_runtime, 0u);

	// A second round adds only the new deltas.
	cgroup_account_runtime(c, 1000000);
	// Reading the file flushes first, so the new 1 ms makes 5000 us. The recorded 2:1 split is
	// scaled to that runtime: 5000 * 2 / 3 gives 3333 and 5000 / 3 gives 1666, both cut to whole
	// microseconds.
	EXPECT_EQ(cpu_time_lines("/a/cpu.stat"), "usage_usec 5000\nuser_usec 3333\nsystem_usec 1666\n");
	// With runtime but no recorded split, the whole 7000 us are shown as user time.
	EXPECT_EQ(cpu_time_lines("/x/cpu.stat"), "usage_usec 7000\nuser_usec 7000\nsystem_usec 0\n");
	EXPECT_EQ(cpu_time_lines("/x/y/cpu.stat"), "usage_usec 7000\nuser_usec 7000\nsystem_usec 0\n");

	for (const char *d : {"/a/b/c", "/a/b", "/a", "/x/y", "/x"})
		ASSERT_EQ(init_rmdir((std::string("/cg") + d).c_str()), 0);
}

TEST_F(cgroup_controllers, cpu_stat_of_the_root_and_of_an_idle_cgroup)
{
	// The root's figures come from the system-wide counters, so the test replaces these for one
	// read and puts them back before checking the text.
	struct cpu_time_counters saved = cpu_times;
	cpu_times.cpustat[CPUTIME_USER] = 5000000;
	cpu_times.cpustat[CPUTIME_NICE] = 1000000;
	cpu_times.cpustat[CPUTIME_SYSTEM] = 2000000;
	cpu_times.cpustat[CPUTIME_SOFTIRQ] = 3000;
	cpu_times.cpustat[CPUTIME_IRQ] = 4000;
	cpu_times.cpustat[CPUTIME_IDLE] = 9000000;
	std::string root = cpu_time_lines("/cpu.stat");
	cpu_times = saved;
	// User is 5000 + 1000 us, system 2000 + 3 + 4 us, and usage their sum, 8007; the 9 ms of idle
	// time appear nowhere.
	EXPECT_EQ(root, "usage_usec 8007\nuser_usec 6000\nsystem_usec 2007\n");

	ASSERT_EQ(init_mkdir("/cg/idle", 0755), 0);
	EXPECT_EQ(cpu_time_lines("/idle/cpu.stat"), "usage_usec 0\nuser_usec 0\nsystem_usec 0\n");
	ASSERT_EQ(init_rmdir("/cg/idle"), 0);
}

/* ---- Namespaces ---- */

TEST_F(cgroup_controllers, cgroup_namespaces_are_made_shared_and_installed)
{
	struct cgroup_namespace *init_ns = &cgroup_ns_initial;
	int count = atomic_read(&init_ns->ns.count);

	// Without the new-namespace flag the copy is the same namespace with one more reference, which
	// the caller has to put.
	struct cgroup_namespace *same = cgroup_ns_copy(0, &init_user_ns, init_ns);
	EXPECT_EQ(same, init_ns);
	EXPECT_EQ(atomic_read(&init_ns->ns.count), count + 1);
	put_cgroup_ns(same);

	struct cgroup_namespace *ns = cgroup_ns_copy(DUP_NEWCGROUP, &init_user_ns, init_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_NE(ns, init_ns);
	EXPECT_EQ(ns->root_cset, current->cgroups);
	EXPECT_EQ(ns->ns.ops->type, 0x02000000);
	EXPECT_STREQ(ns->ns.ops->name, "cgroup");

	// Installing: the one already there changes nothing; another replaces it.
	struct namespace_install_set nsset = {};
	// The installs work on a copy of the proxy, so the running task keeps its own namespaces.
	struct nsproxy proxy = *current->nsproxy;
	proxy.cgroup_ns = init_ns;
	nsset.nsproxy = &proxy;
	nsset.cred = (struct cred *)current_cred();
	EXPECT_EQ(init_ns->ns.ops->install(&nsset, &init_ns->ns), 0);
	EXPECT_EQ(proxy.cgroup_ns, init_ns);
	EXPECT_EQ(atomic_read(&init_ns->ns.count), count);
	{
		// Holding the global root ids is not enough under these credentials: installing and making
		// a namespace both give -EPERM.
		as_user u(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(ns->ns.ops->install(&nsset, &ns->ns), -EPERM);
		EXPECT_EQ((void *)cgroup_ns_copy(DUP_NEWCGROUP, &init_user_ns, init_ns), ERR_PTR(-EPERM));
	}
	// Installing another namespace drops the proxy's reference to the old one. The copied proxy
	// took none, so one is taken here; otherwise the count checked at the end would be one short.
	get_cgroup_ns(init_ns);
	EXPECT_EQ(ns->ns.ops->install(&nsset, &ns->ns), 0);
	EXPECT_EQ(proxy.cgroup_ns, ns);
	// One reference is from making the namespace and one from the install; both are put below.
	EXPECT_EQ(atomic_read(&ns->ns.count), 2);
	put_cgroup_ns(ns);
	put_cgroup_ns(ns);
	EXPECT_EQ(atomic_read(&init_ns->ns.count), count);

	// A limit of 0 leaves no room for another namespace, hence -ENOSPC. The old limit has to come
	// back, because the next test makes namespaces under the same user namespace.
	long saved = init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES];
	init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES] = 0;
	EXPECT_EQ((void *)cgroup_ns_copy(DUP_NEWCGROUP, &init_user_ns, init_ns), ERR_PTR(-ENOSPC));
	init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES] = saved;
}

TEST_F(cgroup_controllers, clone_and_unshare_make_a_new_cgroup_namespace)
{
	// Runs in a process of its own, so that the unshare replaces that process's namespace and not
	// the one the other tests run in.
	EXPECT_TRUE(ktest_as_process([] {
		struct cgroup_namespace *before = current->nsproxy->cgroup_ns;
		ASSERT_EQ(task_unshare(DUP_NEWCGROUP), 0);
		struct cgroup_namespace *after = current->nsproxy->cgroup_ns;
		EXPECT_NE(after, before);
		EXPECT_EQ(after->ns.ops->owner(&after->ns), &init_user_ns);

		EXPECT_GT(user_mode_thread_fork(child_returns, nullptr, DUP_NEWCGROUP | SIGCHLD), 0);
	}));
}

/* ---- Freezer ---- */

bool freezer_child_stop;
// Sleeps until told to stop, but passes pending signals through signal_get_next_to_deliver, the
// place where a task asked to freeze parks itself. A loop that only slept would not freeze.
int freezer_child(void *)
{
	while (!READ_ONCE(freezer_child_stop)) {
		struct delivered_signal ks;
		if (signal_pending(current)) {
			signal_get_next_to_deliver(&ks);
			continue;
		}
		// The state is set before both conditions are looked at again: a wake-up arriving in
		// between makes the task runnable, so schedule does not sleep through it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current) && !READ_ONCE(freezer_child_stop))
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	task_exit(0);
	return 0;
}

// A notification either stamps notified_at at once or, when it follows the last one too closely,
// waits on the timer. Either sign counts.
bool notified_since(struct cgroup *cgrp, unsigned long before)
{
	return cgrp->events_file.notified_at != before || timer_pending(&cgrp->events_file.notify_timer);
}

TEST_F(cgroup_controllers, the_freezer_parks_tasks_and_follows_them_between_cgroups)
{
	ASSERT_EQ(init_mkdir("/cg/f", 0755), 0);
	ASSERT_EQ(init_mkdir("/cg/g", 0755), 0);
	ASSERT_EQ(init_mkdir("/cg/e", 0755), 0);

	// An empty cgroup is frozen as soon as asked.
	EXPECT_EQ(cg_write("/e/cgroup.freeze", "1"), 1);
	EXPECT_NE(cg_read("/e/cgroup.events").find("frozen 1\n"), std::string::npos);

	// Cleared before the fork, since the child tests it as soon as it runs.
	freezer_child_stop = false;
	int pid = user_mode_thread_fork(freezer_child, nullptr, SIGCHLD);
	ASSERT_GT(pid, 0);
	struct task_struct *child = pid_task(find_vpid(pid), PIDTYPE_PID);
	// Keeps the task structure readable until the put near the end, past the child's exit.
	get_task_struct(child);
	ktest_run_tasks();
	ASSERT_GT(cg_write("/f/cgroup.procs", pid_text(child)), 0);

	// The write only asks for the freeze; the child has to run once more to park, and only then
	// does the cgroup report frozen.
	EXPECT_EQ(cg_write("/f/cgroup.freeze", "1"), 1);
	ktest_run_tasks();
	EXPECT_TRUE(child->frozen);
	EXPECT_NE(cg_read("/f/cgroup.events").find("frozen 1\n"), std::string::npos);

	// Under a frozen parent a child's own setting changes and nothing else.
	ASSERT_EQ(init_mkdir("/cg/f/sub", 0755), 0);
	struct cgroup *sub = cg_of("/f/sub");
	// The new cgroup has no tasks to wait for and inherits the freeze from /f, so it is frozen
	// from the start.
	EXPECT_TRUE(sub->flags & CGRP_FLAG_FROZEN);
	unsigned long before = sub->events_file.notified_at;
	EXPECT_EQ(cg_write("/f/sub/cgroup.freeze", "1"), 1);
	EXPECT_EQ(cg_read("/f/sub/cgroup.freeze"), "1\n");
	EXPECT_TRUE(notified_since(sub, before));
	// Clearing its own setting does not thaw it while /f is still frozen.
	EXPECT_EQ(cg_write("/f/sub/cgroup.freeze", "0"), 1);
	EXPECT_TRUE(sub->flags & CGRP_FLAG_FROZEN);
	EXPECT_TRUE(child->frozen);

	// Into a thawed cgroup: thawed.
	ASSERT_GT(cg_write("/g/cgroup.procs", pid_text(child)), 0);
	ktest_run_tasks();
	EXPECT_FALSE(child->frozen);
	// The count of frozen tasks must not follow the child here, or /g would keep a frozen task it
	// does not have.
	EXPECT_EQ(cg_of("/g")->freezer.nr_frozen_tasks, 0);
	EXPECT_NE(cg_read("/g/cgroup.events").find("frozen 0\n"), std::string::npos);

	// Into a frozen one: frozen.
	ASSERT_GT(cg_write("/f/cgroup.procs", pid_text(child)), 0);
	ktest_run_tasks();
	EXPECT_TRUE(child->frozen);
	EXPECT_NE(cg_read("/f/cgroup.events").find("frozen 1\n"), std::string::npos);

	EXPECT_EQ(cg_write("/f/cgroup.freeze", "0"), 1);
	ktest_run_tasks();
	EXPECT_FALSE(child->frozen);
	EXPECT_NE(cg_read("/f/cgroup.events").find("frozen 0\n"), std::string::npos);

	WRITE_ONCE(freezer_child_stop, true);
	wake_up_process(child);
	settle();
	// The first settle lets the child exit; the second releases what this last reference still
	// held, before the directories are removed.
	put_task_struct(child);
	settle();
	for (const char *d : {"/cg/f/sub", "/cg/f", "/cg/g", "/cg/e"})
		EXPECT_EQ(init_rmdir(d), 0);
}

/* ---- pids ---- */

TEST_F(cgroup_controllers, pids_max_accepts_up_to_32768_and_max)
{
	ASSERT_EQ(init_mkdir("/cg/p", 0755), 0);
	EXPECT_EQ(cg_read("/p/pids.max"), "max\n");
	// The rows build on one another: a refused write must leave the value of the row before, as
	// 32769 leaves 32768 and -1 leaves 7. An accepted one returns its full length, blanks
	// included, so " 7 \n" gives 4.
	const struct {
		const char *text;
		long ret;
		const char *shown;
	} cases[] = {
		{"32768", 5, "32768\n"}, {"32769", -EINVAL, "32768\n"}, {" 7 \n", 4, "7\n"},   {"-1", -EINVAL, "7\n"},
		{"0x10", 4, "16\n"},     {"seven", -EINVAL, "16\n"},    {"max", 3, "max\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(cg_write("/p/pids.max", c.text), c.ret) << c.text;
		EXPECT_EQ(cg_read("/p/pids.max"), c.shown) << c.text;
	}
	// The root cgroup has no limit file, so the open fails with -ENOENT, which is -2.
	EXPECT_EQ(cg_read("/pids.max"), "error -2");
	EXPECT_EQ(init_rmdir("/cg/p"), 0);
}

TEST_F(cgroup_controllers, a_pids_limit_of_zero_refuses_forks_and_counts_each)
{
	ASSERT_EQ(init_mkdir("/cg/q", 0755), 0);
	ASSERT_EQ(init_mkdir("/cg/q/r", 0755), 0);
	// Gives /q/r pids files of its own; the limit itself is set one level up, on /q.
	ASSERT_EQ(cg_write("/q/cgroup.subtree_control", "+pids"), 5);
	ASSERT_EQ(cg_write("/q/pids.max", "0"), 1);
	KlogCapture log;
	EXPECT_TRUE(ktest_as_process([] {
		// Moving in is never refused, whatever the limit.
		ASSERT_EQ(cg_write("/q/r/cgroup.procs", "0"), 1);
		// The process sits in /q/r, but a charge counts in the ancestors too.
		EXPECT_EQ(cg_read("/q/pids.current"), "1\n");
		// The charge fails at /q, where 1 + 1 exceeds 0, and what was already charged below is
		// taken back: the count reads 1 again afterwards.
		EXPECT_EQ(user_mode_thread_fork(child_returns, nullptr, SIGCHLD), -EAGAIN);
		EXPECT_EQ(user_mode_thread_fork(child_returns, nullptr, SIGCHLD), -EAGAIN);
		EXPECT_EQ(cg_read("/q/pids.current"), "1\n");
		ASSERT_EQ(cg_write("/cgroup.procs", "0"), 1);
	}));
	// Counted where the child would have gone.
	EXPECT_EQ(cg_read("/q/r/pids.events"), "max 2\n");
	// /q set the limit but had no fork started in it, so its own count of refusals stays 0.
	EXPECT_EQ(cg_read("/q/pids.events"), "max 0\n");
	EXPECT_EQ(cg_read("/q/pids.current"), "0\n");
	// The peak saw the move but not the refused forks.
	EXPECT_EQ(cg_read("/q/pids.peak"), "1\n");
	int messages = 0;
	for (const auto &t : log.texts())
		if (t == "cgroup: fork rejected by pids controller in /q/r")
			messages++;
	// Two refusals give one message for the cgroup, not one each.
	EXPECT_EQ(messages, 1) << log.joined();

	// Room for one more child: it is charged while it lives.
	ASSERT_EQ(cg_write("/q/pids.max", "2"), 1);
	EXPECT_TRUE(ktest_as_process([] {
		ASSERT_EQ(cg_write("/q/r/cgroup.procs", "0"), 1);
		EXPECT_GT(user_mode_thread_fork(child_returns, nullptr, SIGCHLD), 0);
		ASSERT_EQ(cg_write("/cgroup.procs", "0"), 1);
	}));
	settle();
	// Parent and child together reach the limit of 2; after both are gone the peak stays and the
	// current count is back to 0.
	EXPECT_EQ(cg_read("/q/r/pids.peak"), "2\n");
	EXPECT_EQ(cg_read("/q/r/pids.current"), "0\n");
	EXPECT_EQ(init_rmdir("/cg/q/r"), 0);
	EXPECT_EQ(init_rmdir("/cg/q"), 0);
}

/* ---- rdma ---- */

TEST_F(cgroup_controllers, rdma_limits_and_charges_per_device)
{
	char name[] = "mlx0";
	struct rdma_cg_device dev = {};
	dev.name = name;
	// The device lives on this stack frame and is linked into the controller's lists, so it must
	// be unregistered before the test returns.
	ASSERT_EQ(rdmacg_register_device(&dev), 0);
	ASSERT_EQ(init_mkdir("/cg/rd", 0755), 0);

	EXPECT_EQ(cg_read("/rd/rdma.current"), "mlx0 hca_handle=0 hca_object=0 \n");
	// Each row starts from the limits the row before left. Numbers follow C prefixes, so 010 is 8;
	// of two values for one resource the last wins; "m" is taken as a short form of max while "mx"
	// is refused; and a refused line changes nothing.
	const struct {
		const char *text;
		long ret;
		const char *shown;
	} cases[] = {
		{"mlx0", 4, "mlx0 hca_handle=max hca_object=max \n"},
		{"mlx0 hca_handle=2 hca_object=010", 32, "mlx0 hca_handle=2 hca_object=8 \n"},
		{"mlx0 hca_object=0x1f hca_object=3", 33, "mlx0 hca_handle=2 hca_object=3 \n"},
		{"mlx0 hca_object=m", 17, "mlx0 hca_handle=2 hca_object=max \n"},
		{"mlx1 hca_handle=1", -ENODEV, "mlx0 hca_handle=2 hca_object=max \n"},
		{"mlx0 hca_thing=1", -EINVAL, "mlx0 hca_handle=2 hca_object=max \n"},
		{"mlx0 hca_handle=mx", -EINVAL, "mlx0 hca_handle=2 hca_object=max \n"},
		{"mlx0 hca_handle", -EINVAL, "mlx0 hca_handle=2 hca_object=max \n"},
		{"   ", -EINVAL, "mlx0 hca_handle=2 hca_object=max \n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(cg_write("/rd/rdma.max", c.text), c.ret) << c.text;
		EXPECT_EQ(cg_read("/rd/rdma.max"), c.shown) << c.text;
	}

	EXPECT_TRUE(ktest_as_process([&dev] {
		ASSERT_EQ(cg_write("/rd/cgroup.procs", "0"), 1);
		struct rdma_cg_state *cg1 = nullptr, *cg2 = nullptr, *cg3 = nullptr;
		EXPECT_EQ(rdmacg_try_charge(&cg1, &dev, RDMACG_RESOURCE_HCA_HANDLE), 0);
		EXPECT_EQ(rdmacg_try_charge(&cg2, &dev, RDMACG_RESOURCE_HCA_HANDLE), 0);
		EXPECT_EQ(rdmacg_try_charge(&cg3, &dev, RDMACG_RESOURCE_HCA_HANDLE), -EAGAIN);
		EXPECT_EQ(rdmacg_try_charge(&cg3, &dev, RDMACG_RESOURCE_MAX), -EINVAL);
		EXPECT_EQ(cg_read("/rd/rdma.current"), "mlx0 hca_handle=2 hca_object=0 \n");
		// Both charges were made from the same cgroup, so they return the same state, and each
		// needs its own uncharge.
		EXPECT_EQ(cg1, cg2);
		rdmacg_uncharge(cg1, &dev, RDMACG_RESOURCE_HCA_HANDLE);
		rdmacg_uncharge(cg2, &dev, RDMACG_RESOURCE_HCA_HANDLE);
		EXPECT_EQ(cg_read("/rd/rdma.current"), "mlx0 hca_handle=0 hca_object=0 \n");
		ASSERT_EQ(cg_write("/cgroup.procs", "0"), 1);
	}));
	// Lifting the last limit of an unused device drops the pool.
	EXPECT_EQ(cg_write("/rd/rdma.max", "mlx0 hca_handle=max"), 19);
	// The object limit was already max from the table and nothing is charged, so lifting the
	// handle limit leaves the pool with nothing to record.
	EXPECT_TRUE(list_empty(&dev.rpools));
	rdmacg_unregister_device(&dev);
	EXPECT_EQ(cg_read("/rd/rdma.max"), "");
	EXPECT_EQ(init_rmdir("/cg/rd"), 0);
}

} // namespace

// The cgroup core on a mounted "cgroup2": making and removing cgroups
// within their limits, tasks sharing css sets and moving between cgroups,
// enabling controllers, the core files' formats and errors, the fork and
// exit hooks, task iteration while tasks exit, and the mount options.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "../../../kernel/cgroup/cgroup-internal.h"
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched/signal.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/timer.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>
#include "support/ksysfs.h"
#include "cgroup_files.h"

// Drives the cgroup core from outside through files under /cg, and from inside by swapping
// controller hooks, calling the walkers directly and reading css sets. The fixture boots and
// mounts once per process; the tests share that hierarchy, so each has to undo the controllers,
// hooks, options and directories it changed. Sleeping tasks serve as members to be moved, and
// processes of their own are used where the writer itself must move. Removal is finished by queued
// work, so a test settles after ending tasks or removing directories, before it counts what is
// left.
int cgroup_sysfs_init(void);
int kernel_sysfs_init(void);

namespace {

std::string cg_read(const std::string &path)
{
	struct file *f = filp_open(("/cg" + path).c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "error " + std::to_string(PTR_ERR(f));
	std::string out;
	char buf[512];
	loff_t pos = 0;
	ssize_t n;
	// Reads in pieces until the end of the file, where n is 0, or an error, where it is negative.
	// An error replaces the text gathered so far, so a caller never takes half a file for the
	// whole.
	while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
		out.append(buf, (size_t)n);
	filp_close(f, nullptr);
	return n < 0 ? "error " + std::to_string(n) : out;
}

long cg_write(const std::string &path, const std::string &text)
{
	struct file *f = filp_open(("/cg" + path).c_str(), O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	// The text goes down in one write, because a control file parses each write as a complete
	// command.
	long n = (long)kernel_write(f, text.data(), text.size(), &pos);
	filp_close(f, nullptr);
	return n;
}

int cg_mkdir(const std::string &path) { return init_mkdir(("/cg" + path).c_str(), 0755); }
int cg_rmdir(const std::string &path) { return init_rmdir(("/cg" + path).c_str()); }

// Gives a borrowed pointer, or null if the path does not exist: the node reference taken by the
// walk is put before returning, so the cgroup must stay in place while the caller uses it.
struct cgroup *cg_of(const std::string &path)
{
	struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path.c_str(), nullptr);
	if (!kn)
		return nullptr;
	kernfs_put(kn);
	return (struct cgroup *)kn->priv;
}

std::string pid_text(struct task_struct *t) { return std::to_string(task_pid_vnr(t)); }

// Calls the show function on a seq_file built by hand over a stack buffer. m.count is the length
// written, and the string is cut there instead of relying on a terminating zero.
std::string proc_cgroup(struct task_struct *t)
{
	char buf[256];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	int ret = proc_cgroup_show(&m, nullptr, nullptr, t);
	return ret ? "error " + std::to_string(ret) : std::string(buf, m.count);
}

// A child ends before it would reach user mode; the boot task reaps it.
int child_returns(void *)
{
	task_exit(0);
	return 0;
}

class cgroup_core : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool booted;
		// A repeated run of the suite calls this again, and the directory and mount are already
		// there then.
		if (booted)
			return;
		booted = true;
		cgroup_test_boot();
		ASSERT_EQ(init_mkdir("/cg", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cg", "cgroup2", 0, nullptr), 0);
	}
	void TearDown() override
	{
		ktest_run_tasks();
		ktest_vfs_settle();
	}
	// Lets the offline, release and free steps of removed cgroups run.
	static void settle()
	{
		// Each stage of a removal queues the next, so one pass over the queues would leave a
		// cgroup half released.
		for (int i = 0; i < 3; i++) {
			ktest_run_tasks();
			ktest_vfs_settle();
		}
	}
};

TEST_F(cgroup_core, depth_and_descendant_limits_and_removal)
{
	ASSERT_EQ(cg_mkdir("/a"), 0);
	// The limit counts levels below the cgroup itself: with 0, /a can have no child; with 1, /a/b
	// is allowed and /a/b/c is not.
	EXPECT_EQ(cg_write("/a/cgroup.max.depth", "0"), 1);
	EXPECT_EQ(cg_mkdir("/a/b"), -EAGAIN);
	EXPECT_EQ(cg_write("/a/cgroup.max.depth", "1"), 1);
	ASSERT_EQ(cg_mkdir("/a/b"), 0);
	EXPECT_EQ(cg_mkdir("/a/b/c"), -EAGAIN);
	EXPECT_EQ(cg_read("/cgroup.stat"), "nr_descendants 2\nnr_dying_descendants 0\n");

	// The limit counts every cgroup below, not only children.
	EXPECT_EQ(cg_write("/cgroup.max.descendants", "3"), 1);
	// /a, /a/b and /d make the three allowed; /e would be the fourth.
	EXPECT_EQ(cg_mkdir("/d"), 0);
	EXPECT_EQ(cg_mkdir("/e"), -EAGAIN);
	EXPECT_EQ(cg_write("/cgroup.max.descendants", "max"), 3);
	EXPECT_EQ(cg_read("/cgroup.max.descendants"), "max\n");
	EXPECT_EQ(cg_rmdir("/d"), 0);

	// A newline in a name would break files that print one path to a line.
	EXPECT_EQ(cg_mkdir("/x\ny"), -EINVAL);

	// The extra reference keeps the node usable after the directory is gone, for the second
	// removal below.
	struct kernfs_node *kn = cg_of("/a")->kn;
	kernfs_get(kn);
	// A cgroup with a child cannot be removed, so the order has to be /a/b, then /a.
	EXPECT_EQ(cg_rmdir("/a"), -EBUSY);
	EXPECT_EQ(cg_rmdir("/a/b"), 0);
	EXPECT_EQ(cg_rmdir("/a"), 0);
	// A second removal of a cgroup already dying is no error.
	EXPECT_EQ(cgroup_rmdir_op(kn), 0);
	kernfs_put(kn);
	settle();
	EXPECT_EQ(cg_read("/cgroup.stat"), "nr_descendants 0\nnr_dying_descendants 0\n");
}

// Works on css structures built by hand, so it needs neither the fixture nor a mount.
TEST(cgroup_walk, child_after_resumes_after_a_removed_position)
{
	struct cgroup_subsys_state parent = {}, kids[4] = {};
	INIT_LIST_HEAD(&parent.children);
	for (int i = 0; i < 4; i++) {
		// Serial numbers rise in list order. That is the rule the walk leans on when a position
		// has left the list and its links can no longer be followed.
		kids[i].serial_nr = (u64)i + 10;
		kids[i].parent = &parent;
		list_add_tail(&kids[i].sibling, &parent.children);
	}
	struct cgroup_subsys_state *pos = css_child_after(nullptr, &parent);
	ASSERT_EQ(pos, &kids[0]);
	pos = css_child_after(pos, &parent);
	ASSERT_EQ(pos, &kids[1]);
	// The position and its successor go while the walk holds the position.
	list_del(&kids[1].sibling);
	// This flag tells the walk that the position's sibling links are stale.
	kids[1].flags |= CSS_STATE_RELEASED;
	list_del(&kids[2].sibling);
	kids[2].flags |= CSS_STATE_RELEASED;
	// The position has serial 11, so the walk looks for the first child still listed with a higher
	// one. 12 is gone, which leaves kids[3] with 13.
	EXPECT_EQ(css_child_after(pos, &parent), &kids[3]);
	EXPECT_EQ(css_child_after(&kids[3], &parent), nullptr);
}

TEST_F(cgroup_core, lookups_refuse_directories_of_other_file_systems)
{
	struct path p;
	// The root directory is on another file system. The second case below is on the right one but
	// names a file, and both give -EBADF.
	ASSERT_EQ(kern_path("/", WALK_FOLLOW, &p), 0);
	EXPECT_EQ(css_get_from_cgroup_dir(p.dentry, nullptr), ERR_PTR(-EBADF));
	path_put(&p);
	ASSERT_EQ(kern_path("/cg/cgroup.procs", 0, &p), 0);
	EXPECT_EQ(css_get_from_cgroup_dir(p.dentry, nullptr), ERR_PTR(-EBADF));
	path_put(&p);
}

TEST_F(cgroup_core, tasks_share_sets_and_move_between_cgroups)
{
	ASSERT_EQ(cg_mkdir("/s1"), 0);
	ASSERT_EQ(cg_mkdir("/s2"), 0);
	struct task_struct *t1 = ktest_sleeping_task("t1"), *t2 = ktest_sleeping_task("t2");
	ktest_run_tasks();
	int sets = cgroup_cset_count;
	EXPECT_EQ(cg_write("/s1/cgroup.procs", pid_text(t1)), (long)pid_text(t1).size());
	// A trailing newline is accepted and counted in the returned length.
	EXPECT_EQ(cg_write("/s1/cgroup.procs", pid_text(t2) + "\n"), (long)pid_text(t2).size() + 1);
	EXPECT_EQ(t1->cgroups, t2->cgroups);
	EXPECT_EQ(t1->cgroups->dfl_cgrp, cg_of("/s1"));
	// Both tasks came from the same set and went to the same cgroup, so the second move finds the
	// set the first one made: one new set, not two.
	EXPECT_EQ(cgroup_cset_count, sets + 1);
	EXPECT_EQ(cg_read("/s1/cgroup.events"), "populated 1\nfrozen 0\n");

	struct css_set *shared = t1->cgroups;
	// t1 still holds the shared set while t2 is away, so t2 gets the very same one when it comes
	// back.
	EXPECT_EQ(cg_write("/s2/cgroup.procs", pid_text(t2)), (long)pid_text(t2).size());
	EXPECT_NE(t2->cgroups, shared);
	EXPECT_EQ(cg_write("/s1/cgroup.procs", pid_text(t2)), (long)pid_text(t2).size());
	EXPECT_EQ(t2->cgroups, shared);
	EXPECT_EQ(cgroup_task_total(cg_of("/s1")), 2);
	EXPECT_EQ(proc_cgroup(t1), "0::/s1\n");

	// Ids the write cannot take.
	EXPECT_EQ(cg_write("/s2/cgroup.procs", "-1"), -EINVAL);
	EXPECT_EQ(cg_write("/s2/cgroup.procs", "x"), -EINVAL);
	// Unlike the two before, this is a well-formed id; it just belongs to no task, hence -ESRCH
	// and not -EINVAL.
	EXPECT_EQ(cg_write("/s2/cgroup.procs", "99999"), -ESRCH);

	ktest_task_finish(t1);
	ktest_task_finish(t2);
	settle();
	EXPECT_EQ(cg_read("/s1/cgroup.events"), "populated 0\nfrozen 0\n");
	EXPECT_EQ(cg_rmdir("/s1"), 0);
	EXPECT_EQ(cg_rmdir("/s2"), 0);
	settle();
}

TEST_F(cgroup_core, procs_zero_moves_the_writer_and_a_removed_cgroup_reads_deleted)
{
	ASSERT_EQ(cg_mkdir("/p"), 0);
	struct task_struct *self = nullptr;
	EXPECT_TRUE(ktest_as_process([&] {
		self = current;
		// Keeps the task structure after the process has exited, so its cgroup line can still be
		// read below.
		get_task_struct(self);
		EXPECT_GT(cg_write("/p/cgroup.procs", "0"), 0);
		EXPECT_EQ(current->cgroups->dfl_cgrp, cg_of("/p"));
	}));
	ktest_run_tasks();
	// It has exited: the cgroup is empty and goes, the task still names it.
	EXPECT_EQ(cg_rmdir("/p"), 0);
	EXPECT_EQ(proc_cgroup(self), "0::/p (deleted)\n");
	// The exited task still holds its css set, and through it the removed cgroup. The reference
	// must go before settle can finish the release.
	put_task_struct(self);
	settle();
}

TEST_F(cgroup_core, subtree_control_parsing_and_rules)
{
	// The rows run in order and each shows the state it leaves. In one write the last word on a
	// controller wins, so "+memory -memory" ends with nothing enabled. Unknown names, a missing
	// sign and net_cls, which this hierarchy does not offer, are refused without changing
	// anything.
	struct {
		const char *text;
		long result;
		const char *control;
	} cases[] = {
		{"+memory -memory", 15, ""},
		{"+memory  +pids", 14, "memory pids\n"},
		{"-pids", 5, "memory\n"},
		{"+nosuch", -EINVAL, "memory\n"},
		{"pids", -EINVAL, "memory\n"},
		{"+net_cls", -EINVAL, "memory\n"},
		{"", 0, "memory\n"},
		{"-memory", 7, ""},
	};
	for (auto &c : cases) {
		EXPECT_EQ(cg_write("/cgroup.subtree_control", c.text), c.result) << c.text;
		EXPECT_EQ(cg_read("/cgroup.subtree_control"), c.control) << c.text;
	}

	ASSERT_EQ(cg_mkdir("/a"), 0);
	// An empty parent offers nothing: not even a newline.
	EXPECT_EQ(cg_read("/a/cgroup.controllers"), "");
	// A cgroup can pass on only what its parent enabled for it, and the root has not enabled io.
	EXPECT_EQ(cg_write("/a/cgroup.subtree_control", "+io"), -ENOENT);

	ASSERT_EQ(cg_write("/cgroup.subtree_control", "+memory +pids"), 13);
	EXPECT_EQ(cg_read("/a/cgroup.controllers"), "memory pids\n");
	struct task_struct *t = ktest_sleeping_task("inner");
	ktest_run_tasks();
	ASSERT_GT(cg_write("/a/cgroup.procs", pid_text(t)), 0);
	// With memory enabled at the root, /a has a memory state of its own, and the task moved there
	// uses it instead of the root's.
	EXPECT_NE(task_css(t, memory_cgrp_id), cgroup_boot_cset.subsys[memory_cgrp_id]);
	// Tasks and a domain controller never share a non-root cgroup; a threaded one may.
	EXPECT_EQ(cg_write("/a/cgroup.subtree_control", "+memory"), -EBUSY);
	EXPECT_EQ(cg_write("/a/cgroup.subtree_control", "+pids"), 5);
	// Enabling a threaded controller while a task is inside made /a the root of a threaded
	// subtree.
	EXPECT_EQ(cg_read("/a/cgroup.type"), "domain threaded\n");
	EXPECT_EQ(cg_write("/a/cgroup.type", "threaded"), -EOPNOTSUPP);
	EXPECT_EQ(cg_write("/a/cgroup.type", "domain"), -EINVAL);

	ASSERT_EQ(cg_mkdir("/a/b"), 0);
	// A new child has to be switched to threaded before it can take part in that subtree.
	ASSERT_EQ(cg_write("/a/b/cgroup.type", "threaded"), 8);
	EXPECT_EQ(cg_read("/a/b/cgroup.type"), "threaded\n");
	EXPECT_EQ(cg_write("/a/b/cgroup.subtree_control", "+pids"), 5);
	// A controller cannot be withdrawn while a child still passes it on.
	EXPECT_EQ(cg_write("/a/cgroup.subtree_control", "-pids"), -EBUSY);
	// Processes as a whole belong to the domain at the top, so this file cannot be read in a
	// threaded cgroup. /a lists the process below although its thread sits in /a/b.
	EXPECT_EQ(cg_read("/a/b/cgroup.procs"), "error " + std::to_string(-EOPNOTSUPP));
	// A thread may move within its domain, not to another one.
	EXPECT_GT(cg_write("/a/b/cgroup.threads", pid_text(t)), 0);
	EXPECT_EQ(cg_read("/a/b/cgroup.threads"), pid_text(t) + "\n");
	EXPECT_EQ(cg_read("/a/cgroup.procs"), pid_text(t) + "\n");
	ASSERT_EQ(cg_mkdir("/d"), 0);
	EXPECT_EQ(cg_write("/d/cgroup.threads", pid_text(t)), -EOPNOTSUPP);

	ktest_task_finish(t);
	settle();
	// The child gives up the controller first, in reverse of the order in which it was enabled.
	EXPECT_EQ(cg_write("/a/b/cgroup.subtree_control", "-pids"), 5);
	EXPECT_EQ(cg_rmdir("/a/b"), 0);
	EXPECT_EQ(cg_rmdir("/a"), 0);
	EXPECT_EQ(cg_rmdir("/d"), 0);
	settle();
	EXPECT_EQ(cg_write("/cgroup.subtree_control", "-memory -pids"), 13);
	settle();
}

int attach_cancelled;
int refuse_attach(struct cgroup_migrate_set *) { return -EPERM; }
void count_cancel_attach(struct cgroup_migrate_set *) { attach_cancelled++; }

TEST_F(cgroup_core, a_refused_attach_cancels_the_controllers_asked_and_moves_nothing)
{
	ASSERT_EQ(cg_write("/cgroup.subtree_control", "+cpu +memory"), 12);
	ASSERT_EQ(cg_mkdir("/m"), 0);
	struct task_struct *t = ktest_sleeping_task("mover");
	ktest_run_tasks();
	struct css_set *before = t->cgroups;
	// The memory controller has a hook of its own to be put back, while the cpu controller's
	// cancel hook is reset to null afterwards.
	auto memory_can_attach = memory_cgrp_subsys.can_attach;
	// Controllers are asked in order of id and cpu comes before memory, so cpu has already agreed
	// when memory refuses and has to be told to cancel.
	memory_cgrp_subsys.can_attach = refuse_attach;
	cpu_cgrp_subsys.cancel_attach = count_cancel_attach;
	attach_cancelled = 0;
	EXPECT_EQ(cg_write("/m/cgroup.procs", pid_text(t)), -EPERM);
	// The hooks go back before the checks, since the move further down must be allowed again.
	memory_cgrp_subsys.can_attach = memory_can_attach;
	cpu_cgrp_subsys.cancel_attach = nullptr;
	EXPECT_EQ(attach_cancelled, 1);
	// The refusal came before any task was switched, so the task keeps the very set it had.
	EXPECT_EQ(t->cgroups, before);
	EXPECT_EQ(cg_read("/m/cgroup.events"), "populated 0\nfrozen 0\n");

	// Once allowed it moves, with the written weight.
	EXPECT_EQ(cg_write("/m/cpu.weight", "50"), 2);
	EXPECT_EQ(cg_read("/m/cpu.weight"), "50\n");
	EXPECT_GT(cg_write("/m/cgroup.procs", pid_text(t)), 0);
	EXPECT_EQ(t->cgroups->dfl_cgrp, cg_of("/m"));
	ktest_task_finish(t);
	settle();
	EXPECT_EQ(cg_rmdir("/m"), 0);
	settle();
	EXPECT_EQ(cg_write("/cgroup.subtree_control", "-cpu -memory"), 12);
	settle();
}

TEST_F(cgroup_core, limit_freeze_and_kill_files_check_their_values)
{
	ASSERT_EQ(cg_mkdir("/f"), 0);
	// A value that parses as a number but lies outside the range gives -ERANGE; text that is no
	// number gives -EINVAL. Hexadecimal is taken, so 0x10 reads back as 16 below, and an empty
	// write returns 0 and leaves the limit at max.
	struct {
		const char *file, *text;
		long result;
	} cases[] = {
		{"cgroup.max.depth", "-1", -ERANGE},	  {"cgroup.max.depth", "0x10", 4},
		{"cgroup.max.depth", "ten", -EINVAL},	  {"cgroup.freeze", "2", -ERANGE},
		{"cgroup.freeze", "-1", -ERANGE},	  {"cgroup.kill", "0", -ERANGE},
		{"cgroup.kill", "2", -ERANGE},		  {"cgroup.max.descendants", "", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(cg_write(std::string("/f/") + c.file, c.text), c.result) << c.file << " " << c.text;
	EXPECT_EQ(cg_read("/f/cgroup.max.depth"), "16\n");
	EXPECT_EQ(cg_read("/f/cgroup.max.descendants"), "max\n");
	EXPECT_EQ(cg_write("/f/cgroup.max.depth", "max"), 3);
	EXPECT_EQ(cg_read("/f/cgroup.max.depth"), "max\n");
	EXPECT_EQ(cg_read("/f/cgroup.freeze"), "0\n");
	EXPECT_EQ(cg_write("/f/cgroup.freeze", "1"), 1);
	EXPECT_EQ(cg_read("/f/cgroup.freeze"), "1\n");
	EXPECT_TRUE(cg_of("/f")->flags & CGRP_FLAG_FREEZE);
	EXPECT_EQ(cg_write("/f/cgroup.freeze", "0"), 1);
	// The root has no events file, so this fails at the open.
	EXPECT_EQ(cg_read("/cgroup.events"), "error " + std::to_string(-ENOENT));
	EXPECT_EQ(cg_rmdir("/f"), 0);
	settle();
}

TEST_F(cgroup_core, events_notify_at_most_once_per_tick)
{
	ASSERT_EQ(cg_mkdir("/n"), 0);
	struct cgroup *cgrp = cg_of("/n");
	struct cgroup_notify_file *cfile = &cgrp->events_file;
	ASSERT_NE(cfile->kn, nullptr);
	// Lets enough time pass since any earlier notification that the next one goes out at once.
	ktest_busy_ns(30000000);
	cgroup_file_notify(cfile);
	unsigned long first = cfile->notified_at;
	EXPECT_EQ(first, jiffies);
	EXPECT_FALSE(timer_pending(&cfile->notify_timer));
	// A second change in the same tick is held for the next one.
	cgroup_file_notify(cfile);
	EXPECT_EQ(cfile->notified_at, first);
	EXPECT_TRUE(timer_pending(&cfile->notify_timer));
	// Time moves past the held notification's expiry; it is then sent from the timer and stamps a
	// later tick.
	ktest_busy_ns(30000000);
	ktest_run_tasks();
	EXPECT_FALSE(timer_pending(&cfile->notify_timer));
	EXPECT_GT(cfile->notified_at, first);
	EXPECT_EQ(cg_rmdir("/n"), 0);
	settle();
}

int can_fork_calls, cancel_fork_cpu, cancel_fork_memory, cancel_fork_pids;
int can_fork_ok(struct task_struct *, struct css_set *)
{
	can_fork_calls++;
	return 0;
}
int can_fork_refuse(struct task_struct *, struct css_set *) { return -EAGAIN; }
void cancel_cpu(struct task_struct *, struct css_set *) { cancel_fork_cpu++; }
void cancel_memory(struct task_struct *, struct css_set *) { cancel_fork_memory++; }
void cancel_pids(struct task_struct *, struct css_set *) { cancel_fork_pids++; }
// The fork path compares the cgroup's kill sequence from its start with the one at its end.
// Raising it in a can_fork hook falls between the two, just as a concurrent kill would.
int bump_kill_seq(struct task_struct *, struct css_set *cset)
{
	// A cgroup.kill that runs while the child is made.
	cset->dfl_cgrp->kill_seq++;
	return 0;
}

TEST_F(cgroup_core, a_refused_fork_cancels_the_lower_controllers_only)
{
	// The mask selects the controllers whose can_fork is called. It is saved along with the pids
	// record, whose hooks are replaced here and put back from the copy.
	u16 saved = cgroup_canfork_cb_mask;
	struct cgroup_subsys saved_pids = cgroup_subsys_records[pids_cgrp_id];
	memory_cgrp_subsys.can_fork = can_fork_ok;
	memory_cgrp_subsys.cancel_fork = cancel_memory;
	cpu_cgrp_subsys.cancel_fork = cancel_cpu;
	cgroup_subsys_records[pids_cgrp_id].can_fork = can_fork_refuse;
	cgroup_subsys_records[pids_cgrp_id].cancel_fork = cancel_pids;
	// Memory has the lower id, so it is asked first and agrees, then pids refuses.
	cgroup_canfork_cb_mask = (1U << memory_cgrp_id) | (1U << pids_cgrp_id);
	EXPECT_EQ(user_mode_thread_fork(child_returns, nullptr, SIGCHLD), -EAGAIN);
	cgroup_canfork_cb_mask = saved;
	memory_cgrp_subsys.can_fork = nullptr;
	memory_cgrp_subsys.cancel_fork = nullptr;
	cpu_cgrp_subsys.cancel_fork = nullptr;
	cgroup_subsys_records[pids_cgrp_id].can_fork = saved_pids.can_fork;
	cgroup_subsys_records[pids_cgrp_id].cancel_fork = saved_pids.cancel_fork;
	EXPECT_EQ(can_fork_calls, 1);
	// Cancelling covers the controllers with a lower id than the refusing one, whether or not
	// their can_fork was called: cpu is not in the mask and is still told. The refusing controller
	// is expected to have cleaned up after itself.
	EXPECT_EQ(cancel_fork_cpu, 1);
	EXPECT_EQ(cancel_fork_memory, 1);
	EXPECT_EQ(cancel_fork_pids, 0);
}

TEST_F(cgroup_core, a_fork_racing_a_kill_is_killed_by_the_fork_path)
{
	u16 saved = cgroup_canfork_cb_mask;
	memory_cgrp_subsys.can_fork = bump_kill_seq;
	cgroup_canfork_cb_mask = 1U << memory_cgrp_id;
	struct task_struct *child = nullptr;
	pid_t pid = user_mode_thread_fork(child_returns, nullptr, SIGCHLD);
	cgroup_canfork_cb_mask = saved;
	memory_cgrp_subsys.can_fork = nullptr;
	ASSERT_GT(pid, 0);
	// The look-up by pid is done under RCU, which keeps the child from being freed while it is
	// examined.
	rcu_read_lock();
	child = pid_task(find_vpid(pid), PIDTYPE_PID);
	ASSERT_NE(child, nullptr);
	// The child has not run yet, so the kill sent by the fork path is still pending and can be
	// seen.
	EXPECT_TRUE(sigkill_pending(child));
	rcu_read_unlock();
	ktest_run_tasks();
}

TEST_F(cgroup_core, forks_into_a_cgroup_by_descriptor)
{
	ASSERT_EQ(cg_mkdir("/fz"), 0);
	ASSERT_EQ(cg_mkdir("/gone"), 0);
	ASSERT_EQ(cg_write("/fz/cgroup.freeze", "1"), 1);
	EXPECT_TRUE(ktest_as_process([&] {
		// Reserves a descriptor number, then installs the opened directory in it; from then on the
		// descriptor owns the file and close_fd releases it.
		auto open_dir = [](const char *path) {
			int fd = get_unused_fd_flags(0);
			struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
			EXPECT_FALSE(IS_ERR(f));
			fd_install((unsigned int)fd, f);
			return fd;
		};
		// Asks for a child placed directly in the cgroup behind fd, with no move afterwards, and
		// returns its pid or a negative error.
		auto clone_into = [](int fd) {
			struct clone_request args = {};
			args.flags = DUP_VM | DUP_UNTRACED | DUP_INTO_CGROUP;
			args.thread_fn = child_returns;
			args.cgroup_fd = fd;
			args.exit_signal = SIGCHLD;
			return task_clone(&args);
		};
		int fz = open_dir("/cg/fz"), gone = open_dir("/cg/gone"), root = open_dir("/");
		pid_t pid = clone_into(fz);
		ASSERT_GT(pid, 0);
		rcu_read_lock();
		struct task_struct *child = pid_task(find_vpid(pid), PIDTYPE_PID);
		ASSERT_NE(child, nullptr);
		// A child of a freezing cgroup stops on its way out of the kernel.
		EXPECT_TRUE(child->job_control & JC_TRAP_FREEZE);
		EXPECT_EQ(child->cgroups->dfl_cgrp, cg_of("/fz"));
		rcu_read_unlock();
		EXPECT_EQ(cg_rmdir("/gone"), 0);
		// The descriptor is still open but its cgroup has been removed, which gives -ENODEV. A
		// directory of another file system and a number that is not open both give -EBADF.
		EXPECT_EQ(clone_into(gone), -ENODEV);
		EXPECT_EQ(clone_into(root), -EBADF);
		EXPECT_EQ(clone_into(999), -EBADF);
		close_fd((unsigned int)fz);
		close_fd((unsigned int)gone);
		close_fd((unsigned int)root);
	}));
	// The child ends inside its thread function, before the point where the freeze would stop it,
	// so it goes away even though /fz is still frozen.
	ktest_run_tasks();
	settle();
	EXPECT_EQ(cg_write("/fz/cgroup.freeze", "0"), 1);
	EXPECT_EQ(cg_rmdir("/fz"), 0);
	settle();
}

TEST_F(cgroup_core, iteration_skips_a_task_that_leaves_and_keeps_the_rest)
{
	ASSERT_EQ(cg_mkdir("/it"), 0);
	std::vector<struct task_struct *> tasks;
	for (const char *name : {"i1", "i2", "i3"})
		tasks.push_back(ktest_sleeping_task(name));
	ktest_run_tasks();
	for (auto *t : tasks)
		ASSERT_GT(cg_write("/it/cgroup.procs", pid_text(t)), 0);

	struct css_task_iterator it;
	css_task_iter_begin(&cg_of("/it")->self, CSS_ITER_PROCS | CSS_ITER_THREADED, &it);
	std::vector<struct task_struct *> seen;
	// Returning the first task has already moved the iterator on to the second, which is the one
	// made to exit next.
	seen.push_back(css_task_iter_next_task(&it));
	// The iterator stands at the second task when it exits and is released.
	ktest_task_finish(tasks[1]);
	struct task_struct *t;
	while ((t = css_task_iter_next_task(&it)))
		seen.push_back(t);
	css_task_iter_finish(&it);
	// The walk must step over the vanished task without ending early: i2 is missing and i3 is
	// still reported.
	EXPECT_EQ(seen, (std::vector<struct task_struct *>{tasks[0], tasks[2]}));
	ktest_task_finish(tasks[0]);
	ktest_task_finish(tasks[2]);
	settle();
	EXPECT_EQ(cg_rmdir("/it"), 0);
	settle();
}

TEST_F(cgroup_core, mount_options_and_paths)
{
	ASSERT_EQ(init_mkdir("/cg2", 0755), 0);
	// The options are kept in writable arrays because the mount call takes a non-const buffer.
	char bogus[] = "bogus", twice[] = "nsdelegate,nsdelegate", none[] = "";
	EXPECT_NE(init_mount("none", "/cg2", "cgroup2", 0, bogus), 0);
	ASSERT_EQ(init_mount("none", "/cg2", "cgroup2", 0, twice), 0);
	// The flag sits on the one default root, so this second mount changes the hierarchy that /cg
	// shows as well.
	EXPECT_TRUE(cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE);
	char buf[128];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	cgroup_kf_syscall_ops.show_options(&m, cgrp_dfl_root.kf_root);
	// Options are printed with a leading comma, to follow others in a mount line, and one given
	// twice appears once.
	EXPECT_EQ(std::string(buf, m.count), ",nsdelegate");
	// Options are not sticky: a remount without one clears it.
	ASSERT_EQ(init_mount(nullptr, "/cg2", nullptr, MS_REMOUNT, none), 0);
	EXPECT_FALSE(cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE);

	ASSERT_EQ(cg_mkdir("/a b"), 0);
	m.count = 0;
	ASSERT_EQ(cgroup_kf_syscall_ops.show_path(&m, cg_of("/a b")->kn, cgrp_dfl_root.kf_root), 0);
	// A space is written as the octal escape \040, since spaces separate the fields of a mount
	// line.
	EXPECT_EQ(std::string(buf, m.count), "/a\\040b");
	EXPECT_EQ(cg_rmdir("/a b"), 0);
	EXPECT_EQ(init_umount("/cg2", 0), 0);
	settle();
}

TEST_F(cgroup_core, a_delegated_namespace_root_takes_processes_but_keeps_its_limits)
{
	char nsdelegate[] = "nsdelegate", none[] = "";
	ASSERT_EQ(init_mount(nullptr, "/cg", nullptr, MS_REMOUNT, nsdelegate), 0);
	ASSERT_EQ(cg_mkdir("/ns"), 0);
	struct task_struct *t = ktest_sleeping_task("delegated");
	ktest_run_tasks();
	ASSERT_GT(cg_write("/ns/cgroup.procs", pid_text(t)), 0);

	// A namespace rooted at /ns, as a task made in /ns with a new one sees it.
	struct cgroup_namespace child_ns = {};
	// The namespace lives on this stack frame; the count of 1 stands for the test's own hold, so a
	// balanced get and put elsewhere does not try to free it.
	atomic_set(&child_ns.ns.count, 1);
	child_ns.user_ns = &init_user_ns;
	child_ns.root_cset = t->cgroups;
	struct cgroup_namespace *saved = current->nsproxy->cgroup_ns;
	// The three writes are made as if from inside the namespace. Their results are only stored, so
	// that the real namespace is back before anything is checked.
	current->nsproxy->cgroup_ns = &child_ns;
	long depth = cg_write("/ns/cgroup.max.depth", "3");
	long procs = cg_write("/ns/cgroup.procs", pid_text(t));
	long outside = cg_write("/cgroup.procs", pid_text(t));
	current->nsproxy->cgroup_ns = saved;
	// The limit belongs to whoever delegated /ns, so it is closed from inside, while moving
	// processes within it is allowed. The hierarchy's root lies outside the namespace and gives
	// -ENOENT.
	EXPECT_EQ(depth, -EPERM);
	EXPECT_EQ(procs, (long)pid_text(t).size());
	EXPECT_EQ(outside, -ENOENT);
	// The same write works from the initial namespace, so it was the namespace that stood in the
	// way.
	EXPECT_EQ(cg_write("/ns/cgroup.max.depth", "3"), 1);

	// The option is held by the shared root and would otherwise reach the tests that follow.
	ASSERT_EQ(init_mount(nullptr, "/cg", nullptr, MS_REMOUNT, none), 0);
	ktest_task_finish(t);
	settle();
	EXPECT_EQ(cg_rmdir("/ns"), 0);
	settle();
}

TEST_F(cgroup_core, sys_kernel_cgroup_lists_delegatable_files_and_features)
{
	// The parent directory is made only if nothing has made it yet, and it must exist before the
	// cgroup entries are added under it.
	if (!kernel_kobj)
		ASSERT_EQ(kernel_sysfs_init(), 0);
	ASSERT_EQ(cgroup_sysfs_init(), 0);
	// The core's own, then the controllers' (the memory controller's two).
	EXPECT_EQ(ksysfs_read("kernel/cgroup/delegate"),
		  "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\nmemory.oom.group\nmemory.reclaim\n");
	std::string features = ksysfs_read("kernel/cgroup/features");
	EXPECT_EQ(features, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n");
	// The four lines take 11 + 13 + 19 + 21 bytes, newlines included.
	EXPECT_EQ(features.size(), 64u);
}

} // namespace

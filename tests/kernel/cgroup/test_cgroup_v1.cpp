// Version-1 hierarchies: mount options and their errors, finding existing
// hierarchies by name and controllers, the legacy files and pid lists,
// renaming, the release agent and /proc/cgroups.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/cgroup/cgroup-internal.h"
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/completion.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/umh.h>
#include <zelvo/workqueue.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/cred.h>
#include <uapi/mount.h>
#include "cgroup_files.h"
#include "support/ksyscall.h"
#include <zelvo/syscalls.h>


namespace {

// Mounts legacy hierarchies through the kernel's own mount, mkdir, rmdir and rename calls and
// checks them by reading and writing their control files. The tests mount under a directory and
// name of their own, remove the groups they made, unmount, and settle between steps so that
// deferred work has run before the next check. They share the global hierarchy list, the list of
// recorded helper calls below and a few static buffers, so a hierarchy left mounted would be
// visible to later tests.
struct helper_call {
	std::string path;
	std::vector<std::string> argv, envp;
};
std::vector<helper_call> helper_calls;

} // namespace

// The release agent is recorded here instead of being run.
extern "C" int __wrap__Z19call_usermodehelperPKcPPcS2_i(const char *path, char **argv, char **envp, int wait)
{
	(void)wait;
	helper_call c;
	// The strings are copied because the record is read after the caller has returned. Both arrays
	// end with a null pointer.
	c.path = path;
	for (char **a = argv; *a; a++)
		c.argv.push_back(*a);
	for (char **e = envp; *e; e++)
		c.envp.push_back(*e);
	helper_calls.push_back(c);
	// Zero tells the caller that the helper was started.
	return 0;
}

namespace {

// Runs a show function on a hand-made seq_file, with no open file behind it. The text is cut by
// count, so the buffer needs no terminator; a nonzero return gives "error".
std::string seq_text(int (*fn)(struct seq_file *, void *))
{
	static char buf[2048];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	return fn(&m, nullptr) ? "error" : std::string(buf, m.count);
}

// Calls the show_options operation directly. Each option is printed with a comma in front, so
// expected strings start with one, as in ",name=x".
std::string mount_options(struct cgroup_hierarchy *root)
{
	char buf[256];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	cgroup1_kf_syscall_ops.show_options(&m, root->kf_root);
	return std::string(buf, m.count);
}

// Mount data is a whole page of text.
char *data_page(const char *opts)
{
	static char page[4096];
	// Options longer than 4095 characters would be cut. The page is static, so the returned
	// pointer holds its text only until the next call.
	strscpy(page, opts, sizeof(page));
	return page;
}

int v1_mount(const char *dir, const char *opts)
{
	// The result is ignored because the directory may already exist: the option error test mounts
	// on "/m" again and again.
	init_mkdir(dir, 0755);
	return init_mount("cgroup", dir, "cgroup", 0, data_page(opts));
}

// Takes no reference: the result may be used only while the hierarchy stays mounted.
struct cgroup_hierarchy *named_root(const char *name)
{
	struct cgroup_hierarchy *root;
	list_for_each_entry(root, &cgroup_hierarchy_list, root_list)
		if (!strcmp(root->name, name))
			return root;
	return nullptr;
}

class cgroup_v1 : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The suite set-up can run more than once in a process when tests are repeated, but the
		// boot must happen once.
		static bool booted;
		if (booted)
			return;
		booted = true;
		cgroup_test_boot();
	}
	// Runs even when a failed ASSERT has ended the test early, so pending work does not reach the
	// next test.
	void TearDown() override { settle(); }
	static void settle() { cgroup_test_settle(); }
};

TEST_F(cgroup_v1, mount_option_errors_are_logged_and_refused)
{
	// The two sides of the length limit: 63 characters are accepted further down, 64 are refused.
	const std::string n63(63, 'n'), n64(64, 'n');
	const struct {
		std::string opts;
		const char *message;
	} cases[] = {
		{"none", "Need name or subsystem set"},
		{"none,name=" + n64, "Name too long"},
		{"none,name=a b", "Invalid name"},
		{"none,name=a,name=b", "name respecified"},
		{"all,cpu", "subsys name conflicts with all"},
		{"noprefix,cpu", "noprefix used incorrectly"},
		{"none,cpu", "none used incorrectly"},
		{"cpu,bogus", "Unknown subsys name 'bogus'"},
	};
	for (const auto &c : cases) {
		// A fresh capture for each case, so a message from an earlier mount cannot satisfy the
		// check.
		KlogCapture log;
		EXPECT_EQ(v1_mount("/m", c.opts.c_str()), -EINVAL) << c.opts;
		EXPECT_TRUE(log.contains(c.message)) << c.opts << ": " << log.joined();
	}
	// One character less is a name.
	ASSERT_EQ(v1_mount("/m", ("none,name=" + n63).c_str()), 0);
	struct cgroup_hierarchy *root = named_root(n63.c_str());
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->subsys_mask, 0u);
	EXPECT_EQ(mount_options(root), ",name=" + n63);
	settle();
	EXPECT_EQ(init_umount("/m", 0), 0);
	settle();
	EXPECT_EQ(named_root(n63.c_str()), nullptr);
}

TEST_F(cgroup_v1, no_options_bind_every_controller_not_excluded)
{
	// The mask is consulted during the mount, so it is set just around it; left set, it would keep
	// net_cls out of later mounts too.
	cgroup_no_v1_mask = 1U << net_cls_cgrp_id;
	ASSERT_EQ(v1_mount("/all", ""), 0);
	cgroup_no_v1_mask = 0;
	struct cgroup_hierarchy *root = cgroup_subsys_records[cpu_cgrp_id].root;
	ASSERT_NE(root, &cgrp_dfl_root);
	// 0x7f has one bit for each of the seven controllers in the table below; the excluded one is
	// cleared and stays on the default hierarchy.
	EXPECT_EQ(root->subsys_mask, 0x7fu & ~(1U << net_cls_cgrp_id));
	EXPECT_EQ(cgroup_subsys_records[net_cls_cgrp_id].root, &cgrp_dfl_root);
	EXPECT_EQ(mount_options(root), ",cpu,cpuacct,blkio,memory,pids,rdma");

	// The ids are read from the roots, so the expected table does not rely on particular numbers.
	// Each count is 1 because no child group exists yet.
	std::string id = std::to_string(root->hierarchy_id), dfl = std::to_string(cgrp_dfl_root.hierarchy_id);
	EXPECT_EQ(seq_text(cgroup1_proc_stats_show), "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
						     "cpu\t" + id + "\t1\t1\n"
						     "cpuacct\t" + id + "\t1\t1\n"
						     "blkio\t" + id + "\t1\t1\n"
						     "memory\t" + id + "\t1\t1\n"
						     "net_cls\t" + dfl + "\t1\t1\n"
						     "pids\t" + id + "\t1\t1\n"
						     "rdma\t" + id + "\t1\t1\n");
	// The controllers' own files carry their legacy names.
	EXPECT_EQ(cgfs_read("/all/cgroup.sane_behavior"), "0\n");
	ASSERT_EQ(init_mkdir("/all/c", 0755), 0);
	EXPECT_EQ(cgfs_read("/all/c/pids.max"), "max\n");
	// Error -2 is -ENOENT: these two files exist in the root group only.
	EXPECT_EQ(cgfs_read("/all/c/cgroup.sane_behavior"), "error -2");
	EXPECT_EQ(cgfs_read("/all/c/release_agent"), "error -2");
	EXPECT_EQ(init_rmdir("/all/c"), 0);

	settle();
	EXPECT_EQ(init_umount("/all", 0), 0);
	settle();
	EXPECT_EQ(cgroup_subsys_records[cpu_cgrp_id].root, &cgrp_dfl_root);
}

// A group outside the unified hierarchy runs no programs but still holds a
// per-CPU reference: its removal frees it with everything else it had.
TEST_F(cgroup_v1, a_removed_group_leaves_no_reference_behind)
{
	ASSERT_EQ(v1_mount("/bref", "none,name=bref"), 0);
	// Settling after both steps lets deferred creation and release work finish, so the object
	// count taken between rounds is a steady one.
	auto round = [] {
		ASSERT_EQ(init_mkdir("/bref/g", 0755), 0);
		settle();
		ASSERT_EQ(init_rmdir("/bref/g"), 0);
		settle();
	};
	round(); // caches the first group fills stay
	unsigned long before = ktest_slab_live_objects();
	round();
	EXPECT_EQ(ktest_slab_live_objects(), before);
	EXPECT_EQ(init_umount("/bref", 0), 0);
}

TEST_F(cgroup_v1, existing_hierarchies_are_found_by_name_and_controllers)
{
	ASSERT_EQ(v1_mount("/x1", "none,name=x"), 0);
	struct cgroup_hierarchy *x = named_root("x");
	ASSERT_NE(x, nullptr);
	// The name matches but the controllers do not: x has none, and pids is asked for.
	EXPECT_EQ(v1_mount("/x2", "pids,name=x"), -EBUSY);
	{
		KlogCapture log;
		// A name alone is enough to find x. The extra xattr flag is dropped with a warning, and
		// the flags checked below stay unchanged.
		ASSERT_EQ(v1_mount("/x2", "name=x,xattr"), 0);
		EXPECT_TRUE(log.contains("new mount options do not match the existing superblock, will be ignored"))
			<< log.joined();
	}
	EXPECT_EQ(named_root("x"), x);
	EXPECT_EQ(x->flags & CGRP_ROOT_XATTR, 0u);
	// A group made through one mount point is seen and removed through the other, as both show the
	// same tree.
	ASSERT_EQ(init_mkdir("/x1/seen", 0755), 0);
	EXPECT_EQ(cgfs_read("/x2/seen/notify_on_release"), "0\n");
	EXPECT_EQ(init_rmdir("/x2/seen"), 0);

	// Reconfiguring with other flags is refused.
	EXPECT_EQ(init_mount(nullptr, "/x1", nullptr, MS_REMOUNT, data_page("none,name=x,xattr")), -EINVAL);

	settle();
	EXPECT_EQ(init_umount("/x2", 0), 0);
	settle();
	EXPECT_EQ(init_umount("/x1", 0), 0);
	settle();
}

struct thread_ctl {
	struct completion started, release;
	pid_t tid;
};

int parked_thread(void *arg)
{
	auto *ctl = static_cast<thread_ctl *>(arg);
	// The tid must be stored before started is completed, since the creator reads it as soon as
	// its wait returns.
	ctl->tid = task_pid_vnr(current);
	complete(&ctl->started);
	wait_for_completion(&ctl->release);
	task_exit(0);
	return 0;
}

// Reads a file in steps of piece bytes, at most 8, the size of the buffer. With piece 3,
// "100\n101\n" arrives as "100", "\n10" and "1\n", so reads also stop inside a number.
std::string read_in_pieces(const std::string &path, size_t piece)
{
	struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "error";
	std::string out;
	char buf[8];
	loff_t pos = 0;
	ssize_t n;
	while ((n = kernel_read(f, buf, piece, &pos)) > 0)
		out.append(buf, (size_t)n);
	filp_close(f, nullptr);
	return out;
}

TEST_F(cgroup_v1, tasks_and_procs_list_each_thread_and_process_once)
{
	ASSERT_EQ(v1_mount("/p", "none,name=p"), 0);
	ASSERT_EQ(init_mkdir("/p/g", 0755), 0);
	EXPECT_TRUE(ktest_as_process([] {
		thread_ctl ctl;
		init_completion(&ctl.started);
		init_completion(&ctl.release);
		ASSERT_GT(kernel_thread_fork(parked_thread, &ctl, "sibling", DUP_THREAD | DUP_SIGHAND), 0);
		wait_for_completion(&ctl.started);
		std::string tgid = std::to_string(task_tgid_vnr(current)), tid = std::to_string(ctl.tid);

		// "0" stands for the writer. Writing to cgroup.procs moves its whole thread group, so the
		// sibling shows up in tasks as well.
		EXPECT_EQ(cgfs_write("/p/g/cgroup.procs", "0"), 1);
		EXPECT_EQ(cgfs_read("/p/g/cgroup.procs"), tgid + "\n");
		std::string both = tgid + "\n" + tid + "\n";
		EXPECT_EQ(cgfs_read("/p/g/tasks"), both);
		// Each piece restarts the walk at the saved pid.
		EXPECT_EQ(read_in_pieces("/p/g/tasks", 3), both);
		EXPECT_EQ(read_in_pieces("/p/g/cgroup.procs", 1), tgid + "\n");

		// One thread alone moves through "tasks".
		EXPECT_EQ(cgfs_write("/p/tasks", tid), (long)tid.size());
		EXPECT_EQ(cgfs_read("/p/g/tasks"), tgid + "\n");
		EXPECT_EQ(cgfs_read("/p/g/cgroup.procs"), tgid + "\n");
		// The process now has a thread in both groups, so both list its tgid. The root group holds
		// other processes too, hence a search instead of an exact match.
		EXPECT_NE(cgfs_read("/p/cgroup.procs").find(tgid + "\n"), std::string::npos);
		EXPECT_EQ(cgfs_write("/p/tasks", "bogus"), -EINVAL);

		complete(&ctl.release);
		// The leader must leave as well, or the group would not be empty for the rmdir below.
		EXPECT_EQ(cgfs_write("/p/cgroup.procs", "0"), 1);
	}));
	settle();
	EXPECT_EQ(cgfs_read("/p/g/tasks"), "");
	EXPECT_EQ(init_rmdir("/p/g"), 0);
	settle();
	EXPECT_EQ(init_umount("/p", 0), 0);
	settle();
}

// The names go in buffers the word-wise user copy may read past their ends.
long rename_path(const char *from, const char *to)
{
	static char f[64], t[64];
	strscpy(f, from, sizeof(f));
	strscpy(t, to, sizeof(t));
	return ksyscall(sys_rename, (unsigned long)f, (unsigned long)t);
}

TEST_F(cgroup_v1, renaming_stays_within_the_parent)
{
	ASSERT_EQ(v1_mount("/n", "none,name=n"), 0);
	ASSERT_EQ(init_mkdir("/n/a", 0755), 0);
	ASSERT_EQ(init_mkdir("/n/b", 0755), 0);
	// A newline in the name and a move to another parent are both refused; only a new name under
	// the same parent passes.
	EXPECT_EQ(rename_path("/n/a", "/n/x\ny"), -EINVAL);
	EXPECT_EQ(rename_path("/n/a", "/n/b/a"), -EIO);
	EXPECT_EQ(rename_path("/n/a", "/n/c"), 0);
	EXPECT_EQ(cgfs_read("/n/c/notify_on_release"), "0\n");
	EXPECT_EQ(cgfs_read("/n/a/notify_on_release"), "error -2");
	// The file's node is no directory: the operation refuses it.
	struct kernfs_node *top = named_root("n")->cgrp.kn;
	// The lookup returns the node with a reference held, which kernfs_put drops after the check.
	struct kernfs_node *file = kernfs_walk_and_get_ns(top, "tasks", nullptr);
	ASSERT_NE(file, nullptr);
	EXPECT_EQ(cgroup1_kf_syscall_ops.rename(file, top, "t2"), -ENOTDIR);
	kernfs_put(file);
	EXPECT_EQ(init_rmdir("/n/c"), 0);
	EXPECT_EQ(init_rmdir("/n/b"), 0);
	settle();
	EXPECT_EQ(init_umount("/n", 0), 0);
	settle();
}

TEST_F(cgroup_v1, an_emptied_cgroup_marked_for_release_runs_the_agent)
{
	ASSERT_EQ(v1_mount("/r", "none,name=r,release_agent=/sbin/agent"), 0);
	EXPECT_EQ(cgfs_read("/r/release_agent"), "/sbin/agent\n");
	// Options are shown in a fixed order, not in the order given at mount.
	EXPECT_EQ(mount_options(named_root("r")), ",release_agent=/sbin/agent,name=r");
	ASSERT_EQ(init_mkdir("/r/g", 0755), 0);
	ASSERT_EQ(init_mkdir("/r/g/c", 0755), 0);
	// The flag is set on g, not on c. Removing c leaves g with neither children nor tasks, which
	// triggers the agent with g's path from the hierarchy root, "/g".
	EXPECT_EQ(cgfs_write("/r/g/notify_on_release", "1"), 1);
	EXPECT_EQ(cgfs_read("/r/g/notify_on_release"), "1\n");
	// The list is global and keeps growing, so it is emptied before the one call that is counted.
	helper_calls.clear();
	EXPECT_EQ(init_rmdir("/r/g/c"), 0);
	settle();
	ASSERT_EQ(helper_calls.size(), 1u);
	EXPECT_EQ(helper_calls[0].path, "/sbin/agent");
	EXPECT_EQ(helper_calls[0].argv, (std::vector<std::string>{"/sbin/agent", "/g"}));
	EXPECT_EQ(helper_calls[0].envp, (std::vector<std::string>{"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));

	// Without the right to set it, the agent stays.
	{
		struct cred *c = prepare_creds();
		c->cap_effective = 0;
		const struct cred *old = override_creds(c);
		long ret = cgfs_write("/r/release_agent", "/bin/other");
		// The old credentials come back before the result is checked, so a failure cannot leave
		// the task without its capabilities.
		revert_creds(old);
		put_cred(c);
		EXPECT_EQ(ret, -EPERM);
	}
	// All 14 bytes count as written (2 spaces, 10 for the path, a space and a newline), though the
	// surrounding blanks are stripped before the path is stored.
	EXPECT_EQ(cgfs_write("/r/release_agent", "  /bin/other \n"), 14);
	EXPECT_EQ(cgfs_read("/r/release_agent"), "/bin/other\n");
	EXPECT_EQ(init_rmdir("/r/g"), 0);
	settle();
	EXPECT_EQ(init_umount("/r", 0), 0);
	settle();
}

} // namespace

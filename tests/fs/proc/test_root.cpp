// The "proc" file system: its mount options, what a mount shows of them,
// remounting, the "self" and "thread-self" links, the root's link count,
// and the pid-only subset.
#include <string>
#include <vector>
#include <algorithm>
#include <functional>

#include "ktest.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/stat.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/delayed_call.h>
#include <zelvo/completion.h>
#include <zelvo/sched/signal.h>
#include <uapi/stat.h>
#include "../../../fs/proc/internal.h"
#include "proc_env.h"

namespace {

using body = std::function<void()>;

// Adapts a std::function to the plain function and argument that kernel_thread_fork takes.
// task_exit does not return, which is why no value follows, and the body has to stay alive until
// the thread is done with it.
int run_body(void *arg)
{
	(*static_cast<body *>(arg))();
	task_exit(0);
}

using opts = std::vector<std::pair<std::string, std::string>>;

struct proc_mount : ::testing::Test {
	static void SetUpTestSuite() { proc_test_boot(); }

	// Calls show_options on a hand-made seq_file, so only the options of proc itself appear and
	// not the general mount flags. m.count is the length written, and the size leaves one byte of
	// the buffer unused.
	static std::string shown(struct vfsmount *mnt)
	{
		char buf[128] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf) - 1;
		mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
		return std::string(buf, m.count);
	}
	// Looks the name up without following it, so path is the link itself. The text goes through
	// the same get_link call that a path walk would use, in the context of the current process,
	// and an error becomes "ERR " and its number.
	static std::string link(struct vfsmount *mnt, const char *name)
	{
		struct path path;
		if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
			return "no such link";
		struct inode *inode = d_inode(path.dentry);
		struct delayed_call done = {};
		// The text may belong to memory that the delayed call frees, so it is copied into result
		// before do_delayed_call runs.
		const char *text = inode->i_op->get_link(path.dentry, inode, &done);
		std::string result = IS_ERR(text) ? "ERR " + std::to_string(PTR_ERR(text)) : std::string(text);
		do_delayed_call(&done);
		path_put(&path);
		return result;
	}
};

TEST_F(proc_mount, hidepid_values)
{
	// A hide_pid of -1 marks a value that must be refused. Words and numbers are equal in rank,
	// hexadecimal is understood, and 3 is refused although 2 and 4 are valid.
	struct {
		const char *value;
		int hide_pid;
	} cases[] = {
		{"0", 0}, {"off", 0}, {"1", 1}, {"noaccess", 1}, {"2", 2}, {"invisible", 2}, {"0x4", 4}, {"ptraceable", 4},
		{"3", -1}, {"all", -1},
	};
	for (auto &c : cases) {
		// A fresh capture for each value, so a message from an earlier case cannot satisfy a later
		// one.
		KlogCapture log;
		int err = 0;
		struct vfsmount *mnt = proc_test_mount({{"hidepid", c.value}}, &err);
		if (c.hide_pid < 0) {
			EXPECT_TRUE(IS_ERR(mnt)) << c.value;
			EXPECT_EQ(err, -EINVAL);
			EXPECT_TRUE(log.contains(std::string("proc: unknown value of hidepid - ") + c.value))
				<< log.joined();
			continue;
		}
		ASSERT_FALSE(IS_ERR(mnt)) << c.value;
		EXPECT_EQ(proc_sb_info(mnt->mnt_sb)->hide_pid, c.hide_pid) << c.value;
		proc_test_umount(mnt);
	}
}

TEST_F(proc_mount, subset_lists)
{
	// Empty and repeated items in the list are harmless: the result is the same as for a single
	// "pid".
	struct vfsmount *mnt = proc_test_mount({{"subset", "pid,,pid"}});
	ASSERT_FALSE(IS_ERR(mnt));
	EXPECT_EQ(proc_sb_info(mnt->mnt_sb)->pidonly, PROC_PIDONLY_ON);
	EXPECT_EQ(shown(mnt), ",subset=pid");
	// Only process directories show: no registered entry is found or listed.
	EXPECT_EQ(proc_test_read(mnt, "sys"), "ERR -2");
	auto names = proc_test_list(mnt, ".");
	// Takes the first two names if there are that many, and otherwise the whole list, so a short
	// list fails the comparison instead of being read past its end. Not even "." and ".." come
	// before "self" here.
	EXPECT_EQ(names.size() >= 2 ? std::vector<std::string>(names.begin(), names.begin() + 2) : names,
		  (std::vector<std::string>{"self", "thread-self"}));
	// Whatever follows the two links has to be a process number; ~0U is what proc_parse_number
	// gives for other names.
	for (size_t i = 2; i < names.size(); i++)
		EXPECT_NE(proc_parse_number(names[i].c_str(), (unsigned int)names[i].size()), ~0U) << names[i];
	proc_test_umount(mnt);

	KlogCapture log;
	// One unsupported item fails the whole mount, even after a valid "pid".
	EXPECT_TRUE(IS_ERR(proc_test_mount({{"subset", "pid,net"}})));
	EXPECT_TRUE(log.contains("proc: unsupported subset option - net")) << log.joined();
}

TEST_F(proc_mount, options_shown_and_kept_across_remount)
{
	// Options at their default are not shown, which covers a gid of 0. The hidepid setting is
	// shown as its word, however it was given, so "1" comes back as "noaccess".
	struct {
		opts given;
		const char *shown;
	} cases[] = {
		{{}, ""},
		{{{"gid", "0"}}, ""},
		{{{"gid", "5"}, {"hidepid", "invisible"}}, ",gid=5,hidepid=invisible"},
		{{{"hidepid", "1"}}, ",hidepid=noaccess"},
	};
	for (auto &c : cases) {
		struct vfsmount *mnt = proc_test_mount(c.given);
		ASSERT_FALSE(IS_ERR(mnt));
		EXPECT_EQ(shown(mnt), c.shown);
		proc_test_umount(mnt);
	}

	struct vfsmount *mnt = proc_test_mount({{"gid", "7"}});
	ASSERT_FALSE(IS_ERR(mnt));
	// The context starts from the current mount, and only hidepid is given to it. The gid of 7 has
	// to survive although the remount does not mention it.
	struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
	ASSERT_FALSE(IS_ERR(fc));
	ASSERT_EQ(vfs_parse_fs_string(fc, "hidepid", "1", 1), 0);
	// As a remount calls it: with the super block's s_umount held.
	down_write(&mnt->mnt_sb->s_umount);
	// The result is kept until the semaphore is released, because a failing ASSERT returns from
	// the test and would leave it held.
	int err = reconfigure_super(fc);
	up_write(&mnt->mnt_sb->s_umount);
	ASSERT_EQ(err, 0);
	put_fs_context(fc);
	EXPECT_EQ(shown(mnt), ",gid=7,hidepid=noaccess");
	// A bad value leaves the mount as it was.
	fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
	// The value is refused while being parsed, so reconfigure_super is never reached and the super
	// block is not touched.
	EXPECT_EQ(vfs_parse_fs_string(fc, "hidepid", "9", 1), -EINVAL);
	put_fs_context(fc);
	EXPECT_EQ(shown(mnt), ",gid=7,hidepid=noaccess");
	proc_test_umount(mnt);
}

TEST_F(proc_mount, self_links_and_the_root)
{
	struct vfsmount *mnt = proc_test_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	// The boot task has number 0, which no namespace shows.
	EXPECT_EQ(link(mnt, "self"), "ERR -2");
	EXPECT_EQ(link(mnt, "thread-self"), "ERR -2");
	EXPECT_EQ(link(mnt, "mounts"), "self/mounts");
	// Each reader sees itself.
	std::string seen[2], seen_thread[2], want[2];
	// Each round runs in a process of its own, and the expected number is taken inside it because
	// current is that process only there. Two different results show that the link is worked out
	// for each reader and not stored.
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(ktest_as_process([&, i] {
			seen[i] = link(mnt, "self");
			seen_thread[i] = link(mnt, "thread-self");
			want[i] = std::to_string(task_tgid_nr(current));
			EXPECT_EQ(task_tgid_nr(current), task_pid_nr(current));
		}));
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(seen[i], want[i]);
		// The process has one thread, whose number equals the group's, so process 7 would see
		// "7/task/7".
		EXPECT_EQ(seen_thread[i], want[i] + "/task/" + want[i]);
	}
	EXPECT_NE(seen[0], seen[1]);

	// A second thread of a process: its own number under the group's.
	std::string thread_sees, want_thread;
	pid_t tgid = 0, tid = 0;
	// The completion and the body are on this process's stack. Waiting for done keeps them in
	// place until the thread has finished its reads, and complete is the last thing the body does
	// with them.
	ASSERT_TRUE(ktest_as_process([&] {
		struct completion done;
		init_completion(&done);
		body b = [&] {
			thread_sees = link(mnt, "thread-self") + " " + link(mnt, "self");
			tgid = task_tgid_nr(current);
			tid = task_pid_nr(current);
			// For group 7 and thread 8 the expected text is "7/task/8 7": thread-self carries both
			// numbers, while self names only the group.
			want_thread = std::to_string(tgid) + "/task/" + std::to_string(tid) + " " + std::to_string(tgid);
			complete(&done);
		};
		// DUP_THREAD puts the new task into the caller's thread group, so it shares the tgid and
		// has its own pid. It goes together with DUP_SIGHAND.
		ASSERT_GT(kernel_thread_fork(run_body, &b, "thread", DUP_THREAD | DUP_SIGHAND), 0);
		wait_for_completion(&done);
	}));
	EXPECT_EQ(thread_sees, want_thread);
	EXPECT_NE(tid, tgid) << "a thread of its own";

	struct path root = {mnt, mnt->mnt_root};
	struct vfs_kstat st;
	ASSERT_EQ(vfs_getattr(&root, &st, STATX_BASIC_STATS, 0), 0);
	// The link count is worked out at each call: the fixed entries' count plus one for each live
	// process, since each has a directory in the root.
	EXPECT_EQ(st.nlink, proc_root_entry.nlink + (u32)process_count_sum());
	EXPECT_EQ(st.ino, 1U);
	EXPECT_EQ(mnt->mnt_sb->s_magic, (unsigned long)PROC_SUPER_MAGIC);
	EXPECT_EQ(proc_sb_info(mnt->mnt_sb)->pid_ns, task_active_pid_ns(current));

	// What start-up made: the fixed directories in name order after "." and "..".
	auto names = proc_test_list(mnt, ".");
	for (const char *want : {"fs", "bus", "net", "sys", "tty", "driver", "mounts"})
		EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
	// Shorter names come first and equal lengths go by letter, so "ldisc" precedes "driver", and
	// "driver" precedes "ldiscs".
	EXPECT_EQ(proc_test_list(mnt, "tty"),
		  (std::vector<std::string>{".", "..", "ldisc", "driver", "ldiscs", "drivers"}));
	proc_test_umount(mnt);
}

} // namespace

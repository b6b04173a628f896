// Directory notification through fcntl F_NOTIFY: one-shot and multishot
// watches, a second request through the same file, the watch's end at
// close, the refusals, and renames within and across directories.
#include <functional>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fsnotify.h>
#include <zelvo/dnotify.h>
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include "support/kfiles.h"
#include "support/ksigio.h"
#include "support/ksyscall.h"

namespace {

struct dnotify_test : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_process_boot();
		// The flag lives as long as the process, so setting up the suite a second time does not
		// repeat the initialisation.
		static bool done;
		if (!done) {
			done = true;
			EXPECT_EQ(fsnotify_init(), 0);
			EXPECT_EQ(dnotify_init(), 0);
		}
	}
	static long notify(int fd, unsigned long arg) { return ksys_fcntl((unsigned int)fd, F_NOTIFY, arg); }
	// A new entry of directory d, made as a create would make it.
	struct dentry *create_in(struct dentry *d, const char *name)
	{
		// The entry is added to the test file system directly and the create event is then raised
		// by hand. The new dentry is kept at the end of dentries, where tests pick it up as the
		// latest one.
		ktest_fs_add_entry(sb, d->d_inode->i_number, name, next_ino++, S_IFREG | 0644);
		struct dentry *c = ktest_fs_lookup(d, name);
		EXPECT_FALSE(IS_ERR_OR_NULL(c));
		dentries.push_back(c);
		fsnotify_create(d->d_inode, c);
		return c;
	}
};

} // namespace

TEST_F(dnotify_test, a_watch_signals_once_unless_multishot)
{
	struct dentry *dir = make("d", S_IFDIR | 0755);
	int fd = open_fd(dir, O_RDONLY);
	// An ASSERT inside the lambda leaves just the lambda.
	EXPECT_TRUE(as_user_process([&] {
		ASSERT_EQ(notify(fd, DN_CREATE), 0);
		create_in(dir, "a");
		EXPECT_TRUE(pending(SIGIO));
		EXPECT_EQ(dir->d_inode->i_fsnotify_mask, 0u) << "the one-shot record went";
		// Pending signals are cleared between steps; otherwise the SIGIO from "a" would still be
		// there when "b" is checked.
		flush_signals_here();
		create_in(dir, "b");
		EXPECT_FALSE(pending(SIGIO));

		ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
		for (const char *n : {"c", "e"}) {
			create_in(dir, n);
			EXPECT_TRUE(pending(SIGIO)) << n;
			flush_signals_here();
		}
		// Events it did not ask for signal nothing.
		fsnotify_dentry(dentries.back(), FS_MODIFY);
		// The multishot watch is still in place, so the silence comes from its event mask and not
		// from its absence.
		EXPECT_FALSE(pending(SIGIO));
	}));
}

TEST_F(dnotify_test, a_second_request_adds_to_the_record_and_updates_the_descriptor)
{
	struct dentry *dir = make("d", S_IFDIR | 0755);
	int fd = open_fd(dir, O_RDONLY);
	// dup gives a second descriptor for the same struct file. The record belongs to that file, so
	// a request through fd2 meets the one made through fd.
	int fd2 = (int)ksyscall(sys_dup, (unsigned long)fd);
	ASSERT_GE(fd2, 0);
	EXPECT_TRUE(as_user_process([&] {
		// A real-time signal queues one entry per event and carries the descriptor and code. Plain
		// SIGIO would merge both events into one pending signal.
		ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETSIG, SIGRTMIN_KERNEL + 3), 0);
		ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
		ASSERT_EQ(notify(fd2, DN_MODIFY | DN_MULTISHOT), 0);
		create_in(dir, "a");
		fsnotify_dentry(dentries.back(), FS_MODIFY);
		auto q = queued(SIGRTMIN_KERNEL + 3);
		ASSERT_EQ(q.size(), 2u) << "one record with both wishes";
		EXPECT_EQ(q[0].poll.fd, fd2) << "the descriptor of the last request";
		EXPECT_EQ(q[0].si_code, POLL_MSG);
		EXPECT_EQ(q[1].poll.fd, fd2);
	}));
}

TEST_F(dnotify_test, closing_any_descriptor_of_the_file_ends_the_watch)
{
	struct dentry *dir = make("d", S_IFDIR | 0755);
	int fd = open_fd(dir, O_RDONLY);
	int fd2 = (int)ksyscall(sys_dup, (unsigned long)fd);
	EXPECT_TRUE(as_user_process([&] {
		ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
		EXPECT_NE(dir->d_inode->i_fsnotify_marks, nullptr);
		// The descriptor closed is not the one that placed the watch, and the file stays open
		// through fd; closing any descriptor is enough to drop the record.
		ASSERT_EQ(ksyscall(sys_close, (unsigned long)fd2), 0);
		EXPECT_EQ(dir->d_inode->i_fsnotify_marks, nullptr);
		create_in(dir, "a");
		EXPECT_FALSE(pending(SIGIO));

		// A request without events drops the watch too.
		ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
		// DN_MULTISHOT is a modifier and names no event, so this counts as an empty request and
		// succeeds by removing the watch.
		ASSERT_EQ(notify(fd, DN_MULTISHOT), 0);
		EXPECT_EQ(dir->d_inode->i_fsnotify_mask, 0u);
	}));
}

TEST_F(dnotify_test, requests_refused)
{
	int file = open_fd(make("f"), O_RDONLY);
	int dir = open_fd(make("d", S_IFDIR | 0755), O_RDONLY);
	EXPECT_EQ(notify(file, DN_CREATE), -ENOTDIR);
	// With the switch off even an empty request is refused. The switch is global and has to be
	// turned on again for the other tests.
	dir_notify_enable = 0;
	EXPECT_EQ(notify(dir, DN_CREATE), -EINVAL);
	EXPECT_EQ(notify(dir, 0), -EINVAL);
	dir_notify_enable = 1;
	EXPECT_EQ(notify(dir, 0), 0) << "nothing to drop";
}

TEST_F(dnotify_test, a_rename_within_the_directory_is_a_rename_and_across_a_delete)
{
	struct dentry *a = make("a", S_IFDIR | 0755), *b = make("b", S_IFDIR | 0755);
	int fa = open_fd(a, O_RDONLY), fb = open_fd(b, O_RDONLY);
	struct dentry *x = create_in(a, "x");
	EXPECT_TRUE(as_user_process([&] {
		// A different signal per directory tells which of the two watches fired.
		ASSERT_EQ(ksys_fcntl((unsigned int)fa, F_SETSIG, SIGRTMIN_KERNEL + 4), 0);
		ASSERT_EQ(ksys_fcntl((unsigned int)fb, F_SETSIG, SIGRTMIN_KERNEL + 5), 0);
		ASSERT_EQ(notify(fa, DN_RENAME | DN_MULTISHOT), 0);
		ASSERT_EQ(notify(fb, DN_DELETE | DN_MULTISHOT), 0);
		struct qstr old = qstr_init("old", 3);
		fsnotify_move(a->d_inode, a->d_inode, &old, false, nullptr, x);
		EXPECT_EQ(queued(SIGRTMIN_KERNEL + 4).size(), 1u) << "within a";
		flush_signals_here();

		// x moves from b to a: a sees no rename, b's delete watcher hears of it.
		fsnotify_move(b->d_inode, a->d_inode, &old, false, nullptr, x);
		// DN_RENAME covers moves that stay inside one directory. Across directories the source
		// sees a delete and the target a create, and a's watch did not ask for creates.
		EXPECT_EQ(queued(SIGRTMIN_KERNEL + 4).size(), 0u);
		EXPECT_EQ(queued(SIGRTMIN_KERNEL + 5).size(), 1u);
	}));
}

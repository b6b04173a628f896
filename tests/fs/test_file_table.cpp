// Open files: the system-wide limit and its report, the deferred release
// from interrupts, kernel threads and tasks, what the release undoes, and
// the flush at close.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/task_work.h>
#include "support/kfiles.h"

namespace {

// Follows open files from allocation to release and watches the counts that must return to their
// start: references, inode readers, mount writers and dentries. fput only queues the release here,
// as task work or for a worker, so cases that use it must run the queue before they look at the
// result. Cases about the release itself call __fput_sync, which finishes before it returns. The
// memfile counters record which file methods ran and with what arguments.
struct file_table : files_test {};

// Credentials without any capability, for the limit test.
const struct cred *drop_caps()
{
	// The override keeps its own reference, so the one from prepare_creds can be dropped here. The
	// caller must pass the returned credentials to revert_creds.
	struct cred *c = prepare_creds();
	c->cap_effective = CAP_EMPTY_SET;
	c->cap_permitted = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	put_cred(c);
	return old;
}

} // namespace

TEST_F(file_table, limit_refuses_unprivileged_and_reports_each_new_high)
{
	struct dentry *d = make("f");
	unsigned long saved = max_files;
	// This file keeps the count of open files above zero, so the limit of 0 set below is already
	// exceeded.
	struct file *held = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(held));

	KlogCapture log;
	// The limit at what is open now: the next unprivileged file is refused.
	max_files = 0;
	const struct cred *old = drop_caps();
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());
	EXPECT_EQ(PTR_ERR(f), -ENFILE);
	f = alloc_empty_file(O_RDONLY, current_cred());
	EXPECT_EQ(PTR_ERR(f), -ENFILE);
	revert_creds(old);
	size_t reports = 0;
	for (auto &t : log.texts())
		reports += t == "VFS: file-max limit 0 reached";
	EXPECT_EQ(reports, 1u) << "a second failure at the same count is not reported again";

	// CAP_SYS_ADMIN passes the limit; more open files make a new high.
	struct file *priv = alloc_empty_file(O_RDONLY, current_cred());
	// The new file raises the count by one, which is what makes the next refusal worth a fresh
	// report.
	ASSERT_FALSE(IS_ERR(priv));
	// Emptied so that the first report cannot satisfy the check below.
	log.clear();
	old = drop_caps();
	f = alloc_empty_file(O_RDONLY, current_cred());
	EXPECT_EQ(PTR_ERR(f), -ENFILE);
	revert_creds(old);
	EXPECT_TRUE(log.contains("VFS: file-max limit 0 reached")) << log.joined();

	max_files = saved;
	fput(priv);
	fput(held);
}

TEST_F(file_table, release_from_interrupts_and_kernel_threads_waits_for_the_work_item)
{
	struct dentry *d = make("f");
	struct file *a = open(d, O_RDONLY), *b = open(d, O_RDONLY), *c = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
	EXPECT_EQ(atomic_read(&d->d_inode->i_readers), 3);

	unsigned long flags;
	local_irq_save(flags);
	// Raising the hardirq part of the preempt count makes the code believe it runs in an interrupt
	// handler. The two changes are undone in reverse order, before anything that may sleep.
	preempt_count_add(HARDIRQ_OFFSET);
	fput(a);
	fput(b);
	preempt_count_sub(HARDIRQ_OFFSET);
	local_irq_restore(flags);
	// The test body is a kernel thread (the boot task): deferred as well.
	ASSERT_TRUE(current->flags & TASKF_KTHREAD);
	fput(c);
	EXPECT_EQ(memfile.release, 0) << "nothing is released in the dropping context";

	// The ticks let a delayed work item come due, then the work and the tasks are run; the
	// counters are read only after all three.
	ktest_tick(2);
	ktest_run_work();
	ktest_run_tasks();
	EXPECT_EQ(memfile.release, 3);
	EXPECT_NE(memfile.release_task, current) << "a worker ran the releases";
	EXPECT_EQ(atomic_read(&d->d_inode->i_readers), 0);
}

TEST_F(file_table, a_task_releases_on_its_way_back_to_user_mode)
{
	struct dentry *d = make("f");
	struct file *f = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	// O_RDWR makes the file count as a writer on the mount; the release has to give this back.
	EXPECT_EQ(ktest_mount_writers(mnt), 1);
	int before = -1, queued = -1, after = -1;

	struct task_struct *t = ktest_task_create("fput-task", [&] {
		// As a user task would: task work instead of the work item.
		current->flags &= ~TASKF_KTHREAD;
		fput(f);
		// Sampled between fput and the task work to show that the drop itself released nothing.
		before = memfile.release;
		queued = task_work_pending(current);
		task_work_run_pending();
		after = memfile.release;
		// The task was created as a kernel thread, so the flag is put back before its function
		// returns.
		current->flags |= TASKF_KTHREAD;
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(before, 0);
	EXPECT_EQ(queued, 1);
	EXPECT_EQ(after, 1);
	EXPECT_EQ(ktest_mount_writers(mnt), 0) << "the writer count went with the file";
}

TEST_F(file_table, release_turns_off_async_notification_still_on)
{
	struct dentry *d = make("f");
	struct file *f = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	// The flag is set by hand without calling the method, so the single call counted below can
	// come only from the release. It passes -1 because no descriptor belongs to the file any more.
	f->f_flags |= FASYNC;
	__fput_sync(f);
	EXPECT_EQ(memfile.fasync, 1);
	EXPECT_EQ(memfile.fasync_fd, -1);
	EXPECT_EQ(memfile.fasync_on, 0);
	EXPECT_EQ(memfile.release, 1);

	// Without the flag the method is left alone.
	f = open(d, O_RDONLY);
	__fput_sync(f);
	EXPECT_EQ(memfile.fasync, 1);
}

TEST_F(file_table, path_files_skip_flush_open_and_release)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_PATH);
	struct file *f = fget_raw((unsigned int)fd);
	ASSERT_NE(f, nullptr);
	// Compared for equality, so a path file carries no read or write mode bits.
	EXPECT_EQ(f->f_mode, FMODE_PATH | FMODE_OPENED);
	EXPECT_EQ(f->f_op, &empty_fops);
	EXPECT_EQ(fget((unsigned int)fd), nullptr) << "only the raw lookup accepts a path file";
	fput(f);
	EXPECT_EQ(ksys_close((unsigned int)fd), 0);
	EXPECT_EQ(memfile.open, 0);
	EXPECT_EQ(memfile.flush, 0);
	EXPECT_EQ(memfile.release, 0);
	EXPECT_EQ(atomic_read(&d->d_inode->i_readers), 0);
}

TEST_F(file_table, flush_of_a_file_without_references_warns)
{
	struct dentry *d = make("f");
	struct file *f = open(d, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	KlogCapture log;
	// The count is forced to 0 while the file is still alive. It must be set back to 1 before the
	// normal flush and the final release, which drops that one reference.
	atomic_long_set(&f->f_count, 0);
	EXPECT_EQ(filp_flush(f, current->files), 0);
	EXPECT_EQ(memfile.flush, 0);
	EXPECT_TRUE(log.contains("VFS: Close: file count is 0 (f_op=")) << log.joined();
	atomic_long_set(&f->f_count, 1);
	EXPECT_EQ(filp_flush(f, current->files), 0);
	EXPECT_EQ(memfile.flush, 1);
	__fput_sync(f);
}

TEST_F(file_table, backing_files_keep_the_real_path_and_are_not_counted)
{
	struct dentry *user = make("user"), *real = make("real");
	struct path up = {mnt, user}, rp = {mnt, real};
	// Taken before either open and compared once both files are gone, so a path reference leaked
	// by any of the two opens would show as a higher count.
	int user_count = user->d_lockref.count, real_count = real->d_lockref.count;

	struct file *f = backing_file_open(&up, O_RDONLY, &rp, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(f->f_mode & (FMODE_BACKING | FMODE_NOACCOUNT), FMODE_BACKING | FMODE_NOACCOUNT);
	EXPECT_EQ(f->f_path.dentry, user);
	EXPECT_EQ(backing_file_real_path(f)->dentry, real);
	EXPECT_EQ(f->f_inode, real->d_inode) << "the file is opened on the real inode";
	__fput_sync(f);

	// A path-only open keeps how the record was made, so it is freed where it came from.
	f = backing_file_open(&up, O_PATH, &rp, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	// The path-only open sets its own mode bits, and the exact comparison shows that the two
	// allocation bits survive this.
	EXPECT_EQ(f->f_mode, FMODE_PATH | FMODE_OPENED | FMODE_BACKING | FMODE_NOACCOUNT);
	__fput_sync(f);
	settle();
	EXPECT_EQ(user->d_lockref.count, user_count);
	EXPECT_EQ(real->d_lockref.count, real_count);
}

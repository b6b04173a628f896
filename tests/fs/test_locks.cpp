// File locks: record locks merged, split and replaced per owner, the
// translation of user records and their errors, queries, close rules,
// deadlock detection between processes; flock locks; leases and their
// breaking; the /proc/locks lines.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/fcntl.h>
#include <zelvo/filelock.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/seq_file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/jiffies.h>
#include <zelvo/syscalls.h>
#include "support/kfiles.h"
#include "support/kcred.h"

namespace {

// Drives the fcntl and flock calls on small test files and checks both what they return and what
// stays on the lists of the inode's lock context. Requests go through lk or lk32, which place a
// record in user memory and read it back, and posix_locks turns the kernel's list into values to
// compare. The owner is varied by swapping the descriptor table, by starting a task with a copied
// table, or by opening the file again. Calls that may block run in tasks stepped with
// ktest_run_tasks, so a result variable still at its start value shows a task that has not
// returned.
constexpr loff_t MAX = OFFSET_MAX;

// The end is inclusive: a lock of start 0 and length 10 is {0, 9}. Vectors of these are compared
// whole, so the order of the locks counts as well.
struct range {
	loff_t start, end;
	int type;
	bool operator==(const range &o) const { return start == o.start && end == o.end && type == o.type; }
};

// Lets a failed EXPECT_EQ print the ranges as numbers instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const range &r)
{
	return os << "{" << r.start << "," << r.end << "," << r.type << "}";
}

struct locks_test : files_test {
	static void SetUpTestSuite()
	{
		// This static function hides the one of the base class, so the base set-up has to be
		// called by name.
		files_test::SetUpTestSuite();
		ktest_process_boot();
		fcntl_init();
	}
	void TearDown() override
	{
		// Put back here too, because a fatal assertion leaves a test body before its own restoring
		// line runs.
		leases_enable = 1;
		lease_break_time = 45;
		files_test::TearDown();
	}

	// fcntl64 with a 64-bit record at user offset 0; the record as it came back.
	long lk(int fd, unsigned int cmd, int type, loff_t start, loff_t len, int whence = 0, int pid = 0,
		struct flock64 *out = nullptr)
	{
		struct flock64 fl = {};
		fl.l_type = (s16)type;
		fl.l_whence = (s16)whence;
		fl.l_start = start;
		fl.l_len = len;
		fl.l_pid = pid;
		// The record goes to offset 0 because the call below passes user() without an offset.
		put_user_bytes(0, std::string((const char *)&fl, sizeof(fl)));
		long r = ksys_fcntl64((unsigned int)fd, cmd, (unsigned long)user());
		// The record is read back whatever the call returned, so look at the result before relying
		// on its contents.
		if (out)
			memcpy(out, get_user_bytes(0, sizeof(fl)).data(), sizeof(fl));
		return r;
	}
	// The same through the 32-bit record and plain fcntl.
	long lk32(int fd, unsigned int cmd, int type, s32 start, s32 len, struct flock *out = nullptr)
	{
		// The two literal zeros are l_whence and l_pid, so offsets count from the start of the
		// file.
		struct flock fl = {(s16)type, 0, start, len, 0};
		put_user_bytes(64, std::string((const char *)&fl, sizeof(fl)));
		long r = ksys_fcntl((unsigned int)fd, cmd, (unsigned long)user(64));
		if (out)
			memcpy(out, get_user_bytes(64, sizeof(fl)).data(), sizeof(fl));
		return r;
	}
	// Gives the locks in list order. OFD locks sit on the same list and are returned too, without
	// their owner, so a test that mixes both kinds must tell them apart by range.
	static std::vector<range> posix_locks(struct dentry *d)
	{
		std::vector<range> out;
		// The context pointer may be null for an inode without locks; that gives an empty vector.
		struct file_lock_context *ctx = d->d_inode->i_lock_ctx;
		struct file_lock *fl;
		if (ctx)
			list_for_each_entry(fl, &ctx->flc_posix, fl_list)
				out.push_back({fl->fl_start, fl->fl_end, fl->fl_type});
		return out;
	}
	static size_t count(struct list_head *head)
	{
		size_t n = 0;
		// The list is circular and an empty head points to itself, so the walk ends at once with
		// 0.
		for (struct list_head *p = head->next; p != head; p = p->next)
			n++;
		return n;
	}
	static struct file_lock_context *ctx_of(struct dentry *d) { return d->d_inode->i_lock_ctx; }
	static struct file *fetch_file(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		// The reference is dropped before returning, so the pointer is good only while the
		// descriptor stays open.
		fput(f);
		return f;
	}
	// The body runs with another descriptor table: another POSIX owner.
	void as_other_owner(const std::function<void()> &body)
	{
		struct files_struct *mine = current->files;
		// The copy keeps the descriptor numbers and the open files behind them. So the same fd can
		// be used in the body: the POSIX owner differs, while an OFD or flock lock would still
		// belong to the same open file.
		struct files_struct *other = dup_fd(mine, nullptr);
		ASSERT_FALSE(IS_ERR(other));
		current->files = other;
		body();
		// A fatal assertion inside the body returns from the body alone, so this still runs. The
		// task must have its own table back before the copy is put.
		current->files = mine;
		put_files_struct(other);
	}
	static std::string proc_locks()
	{
		static char buf[8192];
		struct seq_file m = {};
		u64 iter[2] = {};
		m.buf = buf;
		m.size = sizeof(buf);
		m.private_ = iter;
		EXPECT_EQ(seq_render(&m, &locks_seq_operations), 0);
		// The length comes from m.count, so the text needs no terminator, and the string is a copy
		// that survives the next use of the static buffer.
		return std::string(buf, m.count);
	}
};

// A task of its own process with its own descriptor table (a copy of the
// test's), as fork gives one; its locks go when it ends.
struct task_struct *process(const char *name, std::function<void()> body)
{
	// The body is captured by value because the caller's std::function may be gone when the task
	// first runs. What the body itself captured by reference must still outlive the task.
	return ktest_task_create(name, [body] {
		struct files_struct *shared = current->files;
		current->files = dup_fd(shared, nullptr);
		// Dropped only after the copy was made from it. From here on the copy is the task's POSIX
		// owner, and the test's own table is not closed when the task ends.
		put_files_struct(shared);
		body();
	});
}

// Two hex digits, as /proc/locks prints device numbers below 256.
std::string hex2(unsigned int v)
{
	static const char digits[] = "0123456789abcdef";
	// High digit first: 0x1f gives "1f". Bits above the low eight are cut off.
	return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}

void sleep_until_woken()
{
	// The state has to be set before schedule(), or the task would still count as runnable and
	// would not sleep. There is no condition to recheck, so any wake-up ends the wait.
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
}

TEST_F(locks_test, one_owners_locks_merge_split_and_replace)
{
	struct op {
		int type;
		loff_t start, len;
	};
	// Ranges are written as start and length but expected with inclusive ends. The bridge of start
	// 3 and length 9 covers 3 to 11, overlaps 0-4 and 10-14, and leaves 0-14. Start 10 with length
	// -4 covers 6 to 9. Start MAX - 9 with length 10 ends exactly at MAX, although start plus
	// length would already be one too large.
	struct {
		const char *what;
		std::vector<op> ops;
		std::vector<range> want;
	} cases[] = {
		{"touching, same type", {{F_WRLCK, 0, 10}, {F_WRLCK, 10, 10}}, {{0, 19, F_WRLCK}}},
		{"touching, other type", {{F_WRLCK, 0, 10}, {F_RDLCK, 10, 10}}, {{0, 9, F_WRLCK}, {10, 19, F_RDLCK}}},
		{"unlock splits", {{F_WRLCK, 0, 20}, {F_UNLCK, 5, 5}}, {{0, 4, F_WRLCK}, {10, 19, F_WRLCK}}},
		{"read inside write",
		 {{F_WRLCK, 0, 20}, {F_RDLCK, 5, 5}},
		 {{0, 4, F_WRLCK}, {5, 9, F_RDLCK}, {10, 19, F_WRLCK}}},
		{"one bridge merges three", {{F_RDLCK, 0, 5}, {F_RDLCK, 10, 5}, {F_RDLCK, 3, 9}}, {{0, 14, F_RDLCK}}},
		{"write over reads replaces them",
		 {{F_RDLCK, 2, 2}, {F_RDLCK, 6, 2}, {F_WRLCK, 0, 10}},
		 {{0, 9, F_WRLCK}}},
		{"length 0 reaches the end", {{F_WRLCK, 5, 0}}, {{5, MAX, F_WRLCK}}},
		{"negative length: the bytes before", {{F_WRLCK, 10, -4}}, {{6, 9, F_WRLCK}}},
		{"unlock to the end trims", {{F_WRLCK, 0, 0}, {F_UNLCK, 100, 0}}, {{0, 99, F_WRLCK}}},
		{"whole-file unlock", {{F_WRLCK, 0, 5}, {F_RDLCK, 50, 5}, {F_UNLCK, 0, 0}}, {}},
		{"lock up to OFFSET_MAX then its neighbour",
		 {{F_WRLCK, MAX - 9, 10}, {F_WRLCK, MAX - 19, 10}},
		 {{MAX - 19, MAX, F_WRLCK}}},
	};
	int n = 0;
	for (auto &c : cases) {
		// A new file for each case, so that locks left by one cannot merge with those of the next.
		struct dentry *d = make(("f" + std::to_string(n++)).c_str());
		int fd = open_fd(d, O_RDWR);
		for (auto &o : c.ops)
			ASSERT_EQ(lk(fd, F_SETLK64, o.type, o.start, o.len), 0) << c.what;
		EXPECT_EQ(posix_locks(d), c.want) << c.what;
		ksys_close((unsigned int)fd);
	}
}

TEST_F(locks_test, bad_records_are_refused_and_change_nothing)
{
	struct dentry *d = make("f", S_IFREG | 0644, std::string(100, 'x'));
	int fd = open_fd(d, O_RDWR);
	int rd = open_fd(d, O_RDONLY);
	// One valid lock is there from the start, so a refused request that altered the list would
	// show up.
	ASSERT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
	std::vector<range> before = posix_locks(d);

	// Start 2 with length MAX would end at MAX + 1, and MAX counted from the end of a 100-byte
	// file lies 100 too far. Start 3 with length -5 would begin at -2. The last case fails on the
	// open mode alone: its range is valid and free.
	struct {
		const char *what;
		int fd, type, whence;
		loff_t start, len;
		long want;
	} cases[] = {
		{"end past OFFSET_MAX", fd, F_WRLCK, 0, 2, MAX, -EOVERFLOW},
		{"start past OFFSET_MAX from the end", fd, F_WRLCK, 2, MAX, 1, -EOVERFLOW},
		{"negative start", fd, F_WRLCK, 0, -1, 1, -EINVAL},
		{"negative length before 0", fd, F_WRLCK, 0, 3, -5, -EINVAL},
		{"bad whence", fd, F_WRLCK, 3, 0, 1, -EINVAL},
		{"bad type", fd, 7, 0, 0, 1, -EINVAL},
		{"write lock on a read-only open", rd, F_WRLCK, 0, 50, 1, -EBADF},
	};
	for (auto &c : cases) {
		EXPECT_EQ(lk(c.fd, F_SETLK64, c.type, c.start, c.len, c.whence), c.want) << c.what;
		EXPECT_EQ(posix_locks(d), before) << c.what;
	}
	// From the end of the file: size 100.
	EXPECT_EQ(lk(fd, F_SETLK64, F_RDLCK, -10, 5, 2), 0);
	// Start -10 from the end at 100 is 90, and length 5 ends at 94.
	EXPECT_EQ(posix_locks(d), (std::vector<range>{{0, 9, F_WRLCK}, {90, 94, F_RDLCK}}));
	EXPECT_EQ(lk(fd, F_OFD_SETLK, F_WRLCK, 0, 1, 0, 5), -EINVAL) << "l_pid must be 0 for OFD";
	EXPECT_EQ(lk32(fd, F_OFD_SETLK, F_WRLCK, 0, 1), -EINVAL) << "OFD only through fcntl64";
}

TEST_F(locks_test, queries_report_the_first_conflict_as_the_caller_may_see_it)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	int other_open = open_fd(d, O_RDWR);
	struct flock64 got;
	struct flock got32;

	// F_UNLCK names no lock that could conflict, so a plain query refuses it.
	EXPECT_EQ(lk32(fd, F_GETLK, F_UNLCK, 0, 0), -EINVAL);
	// The higher range is locked first on purpose: the query below must find the lower one by
	// position, not by age.
	ASSERT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0x80000000LL, 16), 0);
	ASSERT_EQ(lk(fd, F_SETLK64, F_RDLCK, 10, 0x10), 0);
	int straddle = open_fd(make("g"), O_RDWR);
	// Covers 0x7ffffff0 to 0x8000000f: the start fits a signed 32-bit offset and the end does not.
	ASSERT_EQ(lk(straddle, F_SETLK64, F_WRLCK, 0x7ffffff0LL, 0x20), 0);

	as_other_owner([&] {
		EXPECT_EQ(lk(fd, F_GETLK64, F_WRLCK, 0, 0, 0, 0, &got), 0);
		EXPECT_EQ(got.l_type, F_RDLCK);
		EXPECT_EQ(got.l_start, 10);
		EXPECT_EQ(got.l_len, 16);
		// Just the descriptor table was swapped, so the holder's process id is still that of the
		// running task.
		EXPECT_EQ(got.l_pid, task_tgid_nr(current));
		EXPECT_EQ(lk(fd, F_GETLK64, F_RDLCK, 0, 0, 0, 0, &got), 0) << "reads share";
		// The read lock at 10 does not conflict with a read query, so the search goes on to the
		// write lock at 2 GiB.
		EXPECT_EQ(got.l_start, 0x80000000LL);
		// The 32-bit record cannot hold a lock beyond 2 GiB.
		EXPECT_EQ(lk32(fd, F_GETLK, F_RDLCK, 0, 0), -EOVERFLOW);
		// Bytes 0 to 31 meet only the lock at 10-25, which fits the 32-bit record.
		EXPECT_EQ(lk32(fd, F_GETLK, F_WRLCK, 0, 0x20, &got32), 0);
		// One that starts below 2 GiB but ends past it cannot be told either.
		EXPECT_EQ(lk32(straddle, F_GETLK, F_RDLCK, 0, 0), -EOVERFLOW);
		// The query in between passed no output record, so got32 still holds the earlier answer.
		EXPECT_EQ(got32.l_start, 10);
		EXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 12, 1), -EAGAIN);
	});
	EXPECT_EQ(lk(fd, F_GETLK64, F_WRLCK, 0, 0, 0, 0, &got), 0);
	EXPECT_EQ(got.l_type, F_UNLCK) << "own locks never conflict";

	// OFD locks: owned by the open file, l_pid -1; F_UNLCK asks for the file's own.
	ASSERT_EQ(lk(other_open, F_OFD_SETLK, F_WRLCK, 100, 10), 0);
	EXPECT_EQ(lk(other_open, F_OFD_GETLK, F_UNLCK, 0, 0, 0, 0, &got), 0);
	EXPECT_EQ(got.l_type, F_WRLCK);
	EXPECT_EQ(got.l_start, 100);
	EXPECT_EQ(got.l_pid, -1);
	// The process's POSIX locks were taken through fd, yet they are not reported, since this query
	// looks for OFD locks of the open file.
	EXPECT_EQ(lk(fd, F_OFD_GETLK, F_UNLCK, 0, 0, 0, 0, &got), 0);
	EXPECT_EQ(got.l_type, F_UNLCK) << "another open file holds nothing";
	EXPECT_EQ(lk(fd, F_GETLK64, F_RDLCK, 105, 1, 0, 0, &got), 0);
	EXPECT_EQ(got.l_pid, -1) << "the process meets the OFD lock as another owner";
	EXPECT_EQ(lk(fd, F_SETLK64, F_RDLCK, 100, 1), -EAGAIN);
	EXPECT_EQ(lk(fd, F_OFD_GETLK, F_WRLCK, 0, 1, 0, 3), -EINVAL) << "l_pid must be 0";
}

TEST_F(locks_test, any_close_drops_the_processes_locks_the_last_one_the_files)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	// A dup shares the open file with fd, whereas the second open below makes a separate one. The
	// close rules depend on this difference.
	int dup = (int)ksys_dup((unsigned int)fd);
	int second = open_fd(d, O_RDONLY);
	ASSERT_GE(dup, 0);

	ASSERT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
	ASSERT_EQ(lk(dup, F_OFD_SETLK, F_WRLCK, 20, 10), 0);
	ASSERT_EQ(posix_locks(d).size(), 2u);
	// The second open took no lock itself. Its close still drops 0-9, because POSIX locks belong
	// to the table and the inode, while the OFD lock at 20-29 belongs to an open file that stays
	// open.
	EXPECT_EQ(ksys_close((unsigned int)second), 0);
	EXPECT_EQ(posix_locks(d), (std::vector<range>{{20, 29, F_WRLCK}})) << "closing another open of the file";
	EXPECT_EQ(ksys_close((unsigned int)dup), 0);
	EXPECT_EQ(posix_locks(d).size(), 1u) << "the open file lives on in fd";
	EXPECT_EQ(ksys_close((unsigned int)fd), 0);
	// The OFD lock goes with the final release of the open file, so the list is checked only after
	// that work has settled.
	settle();
	EXPECT_TRUE(posix_locks(d).empty());
	EXPECT_FALSE(vfs_inode_has_locks(d->d_inode));
}

TEST_F(locks_test, crossed_waits_deadlock_for_processes_but_open_files_both_wait)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	// The value 1 marks a call that has not returned; a finished one gives 0 or a negative error.
	long ra = 1, rb = 1;

	// Each task takes its first range and then sleeps, so both hold one before either asks for the
	// other's. The wake-ups below fix who waits first.
	struct task_struct *a = process("a", [&] {
		EXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 10), 0);
		sleep_until_woken();
		ra = lk(fd, F_SETLKW64, F_WRLCK, 20, 10);
	});
	struct task_struct *b = process("b", [&] {
		EXPECT_EQ(lk(fd, F_SETLK64, F_WRLCK, 20, 10), 0);
		sleep_until_woken();
		rb = lk(fd, F_SETLKW64, F_WRLCK, 0, 10);
	});
	ktest_run_tasks();
	wake_up_process(a);
	ktest_run_tasks();
	EXPECT_EQ(ra, 1) << "a waits for b";
	// Now b asks for 0-9, held by a, which already waits for b's 20-29. This request would close
	// the cycle, so b gets the error and a keeps waiting.
	wake_up_process(b);
	ktest_run_tasks();
	EXPECT_EQ(rb, -EDEADLK);
	// b's end closes its table and frees 20-29 for a.
	ktest_run_tasks();
	EXPECT_EQ(ra, 0);
	ktest_task_put(a);
	ktest_task_put(b);
	settle();
	EXPECT_TRUE(posix_locks(d).empty());

	// OFD locks: no process owns them, so no cycle is seen and both wait.
	int fa = open_fd(d, O_RDWR), fb = open_fd(d, O_RDWR);
	// Back to the start value, so that results of the first half cannot pass for new ones.
	ra = rb = 1;
	ASSERT_EQ(lk(fa, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	ASSERT_EQ(lk(fb, F_OFD_SETLK, F_WRLCK, 20, 10), 0);
	// The task's copied table refers to the same open file, so the lock the test took through fa
	// already counts as the one this task holds.
	a = process("a", [&] {
		ra = lk(fa, F_OFD_SETLKW, F_WRLCK, 20, 10);
		// Unlocks the whole file for fa, including 0-9 if still held, so that no lock is left at
		// the end.
		lk(fa, F_OFD_SETLK, F_UNLCK, 0, 0);
	});
	b = process("b", [&] {
		rb = lk(fb, F_OFD_SETLKW, F_WRLCK, 0, 10);
		lk(fb, F_OFD_SETLK, F_UNLCK, 0, 0);
	});
	ktest_run_tasks();
	EXPECT_EQ(ra, 1);
	EXPECT_EQ(rb, 1);
	// The task waiting through fb for 0-9 is blocked by fa's lock, which makes fa an owner with
	// blockers.
	EXPECT_TRUE(locks_owner_has_blockers(ctx_of(d), fetch_file(fa)));
	// Freeing fa's lock lets b through; b's unlock lets a through.
	EXPECT_EQ(lk(fa, F_OFD_SETLK, F_UNLCK, 0, 10), 0);
	// With 0-9 free, b takes it and then unlocks all that fb holds. That also frees 20-29, for
	// which a is waiting.
	ktest_run_tasks();
	EXPECT_EQ(rb, 0);
	EXPECT_EQ(ra, 0);
	ktest_task_put(a);
	ktest_task_put(b);
	EXPECT_TRUE(posix_locks(d).empty());
}

TEST_F(locks_test, proc_locks_prints_each_lock_and_its_waiters_under_it)
{
	dev_t saved_dev = sb->s_dev;
	// Fixes the device number so that the expected text can say 08:01. The old value is put back
	// at the end.
	sb->s_dev = MKDEV(8, 1);
	// The first file made gets inode number 5678 and the second 5679, as the expected lines show.
	next_ino = 5678;
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	long r = 1;

	ASSERT_EQ(lk(fd, F_SETLK64, F_WRLCK, 0, 0), 0);
	ASSERT_EQ(posix_locks(d).size(), 1u);
	// Overwrites the holder's pid with a fixed number; the waiter keeps its real one, which is
	// read from the task below.
	list_first_entry(&ctx_of(d)->flc_posix, struct file_lock, fl_list)->fl_pid = 1234;
	struct task_struct *t = process("waiter", [&] { r = lk(fd, F_SETLKW64, F_WRLCK, 5, 10); });
	ktest_run_tasks();
	ASSERT_EQ(r, 1);
	pid_t waiter = task_tgid_nr(t);
	// The waiter repeats its blocker's number 1 and is marked with an arrow. Its range of start 5
	// and length 10 prints as 5 14, while the holder's length 0 prints as EOF.
	EXPECT_EQ(proc_locks(), "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n"
				"1: -> POSIX  ADVISORY  WRITE " +
					std::to_string(waiter) + " 08:01:5678 5 14\n");
	EXPECT_EQ(lk(fd, F_SETLK64, F_UNLCK, 0, 0), 0);
	ktest_run_tasks();
	EXPECT_EQ(r, 0);
	ktest_task_put(t);

	// Clears the first file's locks, so the next listing holds just the two taken below.
	ksys_close((unsigned int)fd);
	settle();

	// Kinds and numbering: a flock lock and a lease of a process, one line each.
	struct dentry *e = make("g");
	EXPECT_TRUE(ktest_as_process([&] {
		int g = open_fd(e, O_RDONLY);
		ASSERT_EQ(ksys_flock((unsigned int)g, LOCK_SH), 0);
		ASSERT_EQ(ksys_fcntl((unsigned int)g, F_SETLEASE, F_RDLCK), 0);
		std::string me = std::to_string(task_tgid_nr(current));
		// The newest lock comes first.
		EXPECT_EQ(proc_locks(), "1: LEASE  ACTIVE    READ " + me + " 08:01:5679 0 EOF\n" +
					"2: FLOCK  ADVISORY  READ " + me + " 08:01:5679 0 EOF\n");
		ksys_close((unsigned int)g);
	}));
	settle();
	EXPECT_EQ(proc_locks(), "");
	sb->s_dev = saved_dev;
}

TEST_F(locks_test, flock_locks_belong_to_the_open_file)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	int dup = (int)ksys_dup((unsigned int)fd);
	int second = open_fd(d, O_RDONLY);
	struct file_lock_context *ctx;

	{
		KlogCapture log;
		EXPECT_EQ(ksys_flock((unsigned int)fd, LOCK_SH | LOCK_MAND), 0);
		EXPECT_EQ(ksys_flock((unsigned int)fd, LOCK_EX | LOCK_MAND), 0);
		// Both requests report success and take no lock, and two of them log a single line.
		auto texts = log.texts();
		ASSERT_EQ(texts.size(), 1u) << log.joined();
		EXPECT_EQ(texts[0], std::string(current->command_name) + "(" + std::to_string(task_pid_nr(current)) +
					    "): Attempt to set a LOCK_MAND lock via flock(2). This support has been "
					    "removed and the request ignored.");
		EXPECT_FALSE(vfs_inode_has_locks(d->d_inode));
	}
	// The value 3 is LOCK_SH and LOCK_EX together, which is not one valid operation.
	EXPECT_EQ(ksys_flock((unsigned int)fd, 3), -EINVAL);
	EXPECT_EQ(ksys_flock((unsigned int)fd, LOCK_UN), 0) << "nothing to unlock";
	EXPECT_EQ(ksys_flock(999, LOCK_SH), -EBADF);

	ASSERT_EQ(ksys_flock((unsigned int)fd, LOCK_EX), 0);
	// Fetched only after a lock was taken, since the inode may have had no context before.
	ctx = ctx_of(d);
	EXPECT_EQ(ksys_flock((unsigned int)dup, LOCK_EX | LOCK_NB), 0) << "a dup shares the lock";
	EXPECT_EQ(count(&ctx->flc_flock), 1u);
	EXPECT_EQ(ksys_flock((unsigned int)second, LOCK_SH | LOCK_NB), -EWOULDBLOCK);
	EXPECT_EQ(ksys_flock((unsigned int)dup, LOCK_UN), 0);
	EXPECT_EQ(count(&ctx->flc_flock), 0u);

	// Converting gives the old lock up first.
	ASSERT_EQ(ksys_flock((unsigned int)fd, LOCK_SH), 0);
	ASSERT_EQ(ksys_flock((unsigned int)second, LOCK_SH), 0);
	// The shared lock of fd is given up before the exclusive one is tried. The other open's shared
	// lock refuses that, so fd ends with nothing.
	EXPECT_EQ(ksys_flock((unsigned int)fd, LOCK_EX | LOCK_NB), -EAGAIN);
	ASSERT_EQ(count(&ctx->flc_flock), 1u);
	EXPECT_EQ(list_first_entry(&ctx->flc_flock, struct file_lock, fl_list)->fl_file, fetch_file(second));

	// A waiter gets the lock when the holder lets go; its lock goes with its last close.
	long r = 1;
	struct task_struct *t = process("flocker", [&] { r = ksys_flock((unsigned int)fd, LOCK_EX); });
	ktest_run_tasks();
	EXPECT_EQ(r, 1);
	EXPECT_EQ(ksys_flock((unsigned int)second, LOCK_UN), 0);
	ktest_run_tasks();
	EXPECT_EQ(r, 0);
	// The task has ended but its lock remains: it belongs to the open file, which the test's fd
	// and dup still hold.
	ktest_task_put(t);
	ksys_close((unsigned int)second);
	ksys_close((unsigned int)dup);
	ksys_close((unsigned int)fd);
	settle();
	EXPECT_EQ(count(&ctx->flc_flock), 0u);
}

TEST_F(locks_test, leases_are_refused_to_conflicting_opens_strangers_and_directories)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDONLY);
	int twice = open_fd(d, O_RDONLY);

	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_WRLCK), -EAGAIN) << "open twice";
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, 5), -EINVAL);
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_UNLCK), -EAGAIN) << "nothing to remove";
	{
		// Lives to the end of the block, so the checks after it run with the former credentials
		// again. This user does not own the file and has no capability.
		as_user stranger(1000, 1000, 0);
		EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), -EACCES);
	}
	{
		as_user leaser(1000, 1000, cap(CAP_LEASE));
		EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0) << "CAP_LEASE";
		EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_UNLCK), 0);
	}
	int dir = open_fd(sb->s_root, O_RDONLY);
	EXPECT_EQ(ksys_fcntl((unsigned int)dir, F_SETLEASE, F_RDLCK), -EINVAL);

	leases_enable = 0;
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), -EINVAL) << "leases disabled";
	leases_enable = 1;
	// The write lease failed above because of this second open. Once its release has settled, fd
	// is the one opener left.
	ksys_close((unsigned int)twice);
	settle();
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_WRLCK), 0) << "the only opener";
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_GETLEASE, 0), F_WRLCK);
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0) << "the holder changes its own";
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_GETLEASE, 0), F_RDLCK);
	// Changing the type altered the existing lease instead of adding a second one.
	EXPECT_EQ(count(&ctx_of(d)->flc_lease), 1u);
	ksys_close((unsigned int)fd);
	settle();
	EXPECT_EQ(count(&ctx_of(d)->flc_lease), 0u) << "the final release removes it";
}

TEST_F(locks_test, breaking_a_lease_signals_the_holder_and_waits_for_it)
{
	struct dentry *d = make("f");

	// The holder is a process that keeps what it is sent.
	EXPECT_TRUE(ktest_as_process([&] {
		kernel_sigset_t saved = current->blocked;
		// With all signals blocked, SIGIO stays pending where the test can look for it. The mask
		// and the task flag changed next are both restored before the body ends.
		sigset_fill(&current->blocked);
		current->flags &= ~TASKF_KTHREAD;

		int fd = open_fd(d, O_RDONLY);
		ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0);
		// A non-blocking writer starts the break and does not wait.
		struct file *f = open(d, O_WRONLY | O_NONBLOCK);
		EXPECT_EQ(PTR_ERR(f), -EWOULDBLOCK);
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGIO) ||
			    sigset_has(&current->pending.signal, SIGIO));
		// While a break is under way the query gives the type the holder must go down to: for a
		// writer, no lease at all.
		EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_GETLEASE, 0), F_UNLCK) << "being broken";
		EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_UNLCK), 0);

		// The pending SIGIO is thrown away before the old mask returns, so it cannot be delivered
		// afterwards.
		flush_sigqueue(&current->pending);
		flush_sigqueue(&current->signal->shared_pending);
		current->flags |= TASKF_KTHREAD;
		current->blocked = saved;
		ksys_close((unsigned int)fd);
	}));
	settle();

	// A blocking writer waits until the holder lets go.
	int fd = open_fd(d, O_RDONLY);
	ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0);
	// Stays null while the writer is inside open; both success and failure would replace it.
	struct file *w = nullptr;
	struct task_struct *t = ktest_task_create("writer", [&] { w = open(d, O_WRONLY); });
	ktest_run_tasks();
	EXPECT_EQ(w, nullptr);
	// The break signalled us, the holder: clear it before making more tasks.
	flush_signals(current);
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_UNLCK), 0);
	ktest_run_tasks();
	ASSERT_FALSE(IS_ERR_OR_NULL(w));
	ktest_task_put(t);
	fput(w);
	settle();

	// Unreleased, the lease goes after lease-break-time (45 s) of ticks.
	ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0);
	w = nullptr;
	t = ktest_task_create("writer", [&] { w = open(d, O_WRONLY); });
	ktest_run_tasks();
	unsigned long start = jiffies;
	// Stops after 44 of the 45 seconds, so the writer must still be waiting. The unsigned
	// subtraction stays right if jiffies wraps.
	while (jiffies - start < 44 * HZ)
		ktest_tick(HZ);
	ktest_run_tasks();
	EXPECT_EQ(w, nullptr) << "still within the break time";
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_GETLEASE, 0), F_UNLCK) << "being broken";
	// The wheel may fire a timer this long a little late.
	while (!w && jiffies - start < 60 * HZ) {
		// Short steps with a task run after each let the writer return soon after the timer fires.
		// The 60-second limit ends the loop if it does not.
		ktest_tick(10);
		ktest_run_tasks();
	}
	ASSERT_FALSE(IS_ERR_OR_NULL(w)) << PTR_ERR(w);
	EXPECT_GE(jiffies - start, 45UL * HZ);
	EXPECT_EQ(count(&ctx_of(d)->flc_lease), 0u) << "timed out";
	flush_signals(current);
	ktest_task_put(t);
	fput(w);
	settle();

	// A reader against a write lease asks for a downgrade.
	ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_WRLCK), 0);
	// A failed open yields an error pointer, so there is no file to put.
	EXPECT_EQ(PTR_ERR(open(d, O_RDONLY | O_NONBLOCK)), -EWOULDBLOCK);
	EXPECT_EQ(ksys_fcntl((unsigned int)fd, F_GETLEASE, 0), F_RDLCK) << "being downgraded";
	EXPECT_EQ(PTR_ERR(open(d, O_RDONLY | O_NONBLOCK)), -EWOULDBLOCK) << "until the holder downgrades";
	// The holder completes the downgrade itself; after that a new reader no longer conflicts.
	ASSERT_EQ(ksys_fcntl((unsigned int)fd, F_SETLEASE, F_RDLCK), 0);
	struct file *r = open(d, O_RDONLY | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(r)) << "readers share the read lease";
	fput(r);
	ksys_close((unsigned int)fd);
	flush_signals(current);
	settle();
}

TEST_F(locks_test, an_inode_that_dies_with_locks_reports_them)
{
	struct dentry *d = make("f");
	struct file_lock_context *ctx;
	struct file *f = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	struct file_lock *fl = locks_alloc_lock();
	fl->fl_type = F_WRLCK;
	fl->fl_flags = FL_POSIX;
	// An invented owner that matches neither the file nor a descriptor table, so no normal close
	// path would remove this lock.
	fl->fl_owner = (fl_owner_t)0x1234;
	fl->fl_pid = 77;
	fl->fl_file = f;
	fl->fl_end = 9;
	ASSERT_EQ(posix_lock_file(f, fl, nullptr), 0);
	// The inode's list holds a lock of its own, as the count below shows, so the request can be
	// freed.
	locks_free_lock(fl);
	ctx = ctx_of(d);
	ASSERT_EQ(count(&ctx->flc_posix), 1u);

	struct file_lock *held = list_first_entry(&ctx->flc_posix, struct file_lock, fl_list);

	// Neither the file nor a descriptor table owns it: the release only reports it.
	KlogCapture log;
	locks_remove_file(f);
	EXPECT_TRUE(log.contains("Leaked POSIX lock on dev=0x")) << log.joined();
	EXPECT_TRUE(log.contains(" fl_flags=0x1 fl_type=0x1 fl_pid=77")) << log.joined();
	log.clear();
	// Logs one heading for the inode and one line for the single lock left, then clears the
	// inode's context pointer.
	locks_free_lock_context(d->d_inode);
	auto texts = log.texts();
	ASSERT_EQ(texts.size(), 2u) << log.joined();
	EXPECT_EQ(texts[0].rfind("Leaked locks on dev=0x", 0), 0u);
	EXPECT_EQ(texts[1].rfind("POSIX: fl_owner=", 0), 0u);
	EXPECT_EQ(d->d_inode->i_lock_ctx, nullptr);
	// What the report left behind, taken away by hand.
	hlist_del_init(&held->fl_global_link);
	// The neighbours on this list were in the context that has just been freed. Pointing the entry
	// at itself avoids touching that memory when the lock is freed.
	INIT_LIST_HEAD(&held->fl_list);
	locks_free_lock(held);
	fput(f);
}

TEST_F(locks_test, fdinfo_lists_the_locks_taken_through_the_file_by_its_owners)
{
	struct dentry *d = make("f");
	int fd = open_fd(d, O_RDWR);
	int other = open_fd(d, O_RDWR);
	static char buf[1024];
	struct seq_file m = {};

	EXPECT_TRUE(ktest_as_process([&] {
		ASSERT_EQ(ksys_flock((unsigned int)fd, LOCK_EX), 0);
		ASSERT_EQ(lk(fd, F_SETLK64, F_RDLCK, 0, 10), 0);
		ASSERT_EQ(lk(fd, F_OFD_SETLK, F_WRLCK, 20, 0), 0);
		ASSERT_EQ(lk(other, F_SETLK64, F_WRLCK, 12, 1), 0);
		std::string me = std::to_string(task_tgid_nr(current));
		m.buf = buf;
		m.size = sizeof(buf);
		// The table passed here selects the POSIX locks to show; flock and OFD locks are matched
		// by the open file.
		show_fd_locks(&m, fetch_file(fd), current->files);
		std::string where = hex2(MAJOR(sb->s_dev)) + ":" + hex2(MINOR(sb->s_dev)) + ":" +
				    std::to_string(d->d_inode->i_number);
		// The other open's lock is not this file's; the counter starts at 1 per file.
		EXPECT_EQ(std::string(buf, m.count), "lock:\t1: FLOCK  ADVISORY  WRITE " + me + " " + where + " 0 EOF\n" +
							     "lock:\t2: POSIX  ADVISORY  READ " + me + " " + where + " 0 9\n" +
							     "lock:\t3: OFDLCK ADVISORY  WRITE -1 " + where + " 20 EOF\n");
		// Rewinds the buffer so that the second listing is judged alone.
		m.count = 0;
		show_fd_locks(&m, fetch_file(fd), nullptr);
		EXPECT_EQ(std::string(buf, m.count).find("POSIX"), std::string::npos) << "another table owns none";
		ksys_close((unsigned int)other);
		ksys_close((unsigned int)fd);
	}));
	settle();
}

} // namespace

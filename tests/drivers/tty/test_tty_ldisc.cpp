// Line disciplines and their semaphore: the semaphore's count arithmetic
// with real tasks (timeouts, writers ahead of new readers, a writer giving
// up), the registry's number range, switching with TIOCSETD (to the same
// number, to an unknown one, to one that fails to open, with the fall-back
// chain), and received bytes reaching the attached discipline.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kfiles.h"
#include "support/kcred.h"
#include "support/ktty_files.h"
#include "support/kmodule_requests.h"
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/kdev_t.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/kmod.h>
#include <zelvo/timer.h>

namespace {

/* The semaphore. */

struct ldsem_test : ktest_task_fixture {
	// Each test gets its own semaphore and SetUp initialises it, so count() starts at 0. The tests
	// read the raw count because it shows leftovers of a failed attempt that the return values
	// would hide.
	struct ld_semaphore sem;
	// The file tests below need the file layer booted first.
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		ldsem_init(&sem);
	}
	int count() { return atomic_read(&sem.count); }
};

TEST_F(ldsem_test, a_read_lock_without_time_fails_at_once_under_a_writer)
{
	ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	// On an idle semaphore a writer adds its whole bias to 0, so the count equals
	// LDSEM_WRITE_BIAS. The value is saved so that the two failing read attempts below can be
	// shown to leave it exactly as it was.
	int before = count();
	EXPECT_EQ(before, LDSEM_WRITE_BIAS);
	EXPECT_EQ(ldsem_down_read(&sem, 0), 0);
	EXPECT_EQ(count(), before);
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
	EXPECT_EQ(count(), before);
	ldsem_up_write(&sem);
	EXPECT_EQ(count(), 0);

	ASSERT_EQ(ldsem_down_read(&sem, 0), 1);
	ASSERT_EQ(ldsem_down_read_trylock(&sem), 1);
	EXPECT_EQ(count(), 2) << "two readers";
	// A timeout of 0 means one attempt and no sleep. The bias added for the attempt has to come
	// off again, or the two ldsem_up_read calls below could not bring the count back to 0.
	EXPECT_EQ(ldsem_down_write(&sem, 0), 0);
	EXPECT_EQ(count(), 2) << "the failed writer took its bias back";
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	EXPECT_EQ(count(), 0);
}

TEST_F(ldsem_test, a_waiting_writer_goes_before_later_readers)
{
	std::string order;
	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	// The writer needs a task of its own: it sleeps while the test body holds the read lock, and
	// the body must go on to release it.
	auto *w = ktest_task_create("writer", [&] {
		EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
		order += 'W';
		ldsem_up_write(&sem);
	});
	// The writer queues only when it gets to run. Before this call the trylock below would find
	// nothing but a reader and succeed.
	ktest_run_tasks();
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 0) << "newcomers wait behind a queued writer";
	auto *r = ktest_task_create("reader", [&] {
		EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
		order += 'R';
		ldsem_up_read(&sem);
	});
	ktest_run_tasks();
	// Both tasks are still asleep: the writer waits for the body's read lock, the reader waits
	// behind the writer.
	EXPECT_EQ(order, "");
	ldsem_up_read(&sem);
	ktest_run_tasks();
	EXPECT_EQ(order, "WR");
	EXPECT_EQ(count(), 0);
	EXPECT_TRUE(ktest_task_done(w) && ktest_task_done(r));
	ktest_task_put(w);
	ktest_task_put(r);
}

TEST_F(ldsem_test, a_writer_that_times_out_lets_the_queued_readers_in)
{
	int writer_result = -1;
	std::string got;
	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	auto *w = ktest_task_create("writer", [&] { writer_result = ldsem_down_write(&sem, 5); });
	ktest_run_tasks();
	std::vector<struct task_struct *> readers;
	// The letter is captured by value because the tasks first run after this loop has ended, when
	// a reference to c would be dangling.
	for (char c : std::string("ab"))
		readers.push_back(ktest_task_create("reader", [&, c] {
			EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
			got += c;
		}));
	ktest_run_tasks();
	EXPECT_EQ(got, "");
	// Six ticks take the clock past the writer's timeout of 5. Nobody has released the lock, so
	// only the writer's giving up can let the two readers in.
	ktest_tick(6);
	ktest_run_tasks();
	EXPECT_EQ(writer_result, 0);
	EXPECT_EQ(got, "ab");
	EXPECT_EQ(count(), 3) << "the first reader and the two let in";
	// The reader tasks end while still holding their read locks, so the test body gives back all
	// three: its own and theirs.
	for (int i = 0; i < 3; i++)
		ldsem_up_read(&sem);
	EXPECT_EQ(count(), 0);
	ktest_task_put(w);
	for (auto *r : readers)
		ktest_task_put(r);
}

TEST_F(ldsem_test, a_reader_that_times_out_leaves_no_trace)
{
	int result = -1;
	ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	auto *r = ktest_task_create("reader", [&] { result = ldsem_down_read(&sem, 3); });
	ktest_run_tasks();
	ktest_tick(4);
	ktest_run_tasks();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(count(), LDSEM_WRITE_BIAS);
	// The reader that gave up must also take itself off the wait count. The writer still holds the
	// semaphore here, so the bias alone remains in the count.
	EXPECT_EQ(sem.wait_readers, 0);
	ldsem_up_write(&sem);
	EXPECT_EQ(count(), 0);
	ktest_task_put(r);
}

/* Disciplines on a terminal. */

std::string ldiscs_listing()
{
	// The seq_file writes straight into this string's storage, so buf must outlive the loop. The
	// result is cut to m.count bytes, which drops the unused zeros of the 2048.
	std::string buf(2048, '\0');
	struct seq_file m = {};
	m.buf = buf.data();
	m.size = buf.size();
	for (int i = 0; i < NR_LDISCS; i++)
		tty_ldisc_show(&m, i);
	return std::string(m.buf, m.count);
}

// Adds N_NULL to the disciplines that the base fixture provides and offers TIOCSETD and TIOCGETD
// as plain calls. Index 0 of ktty_ld and ktty_ldisc_ops stands for discipline number 0, index 1
// for number 5.
struct tty_ldisc_test : ktty_files_test {
	static void SetUpTestSuite()
	{
		// This static function hides the one in the base, so the base set-up has to be called by
		// name.
		files_test::SetUpTestSuite();
		ASSERT_EQ(n_null_init(), 0);
	}
	void SetUp() override
	{
		ktest_module_requests.clear();
		ktty_files_test::SetUp();
	}
	void TearDown() override
	{
		// The autoload switch is a global that one test turns off; without this the value would
		// leak into the tests that follow.
		tty_ldisc_autoload = 1;
		ktty_files_test::TearDown();
	}
	// TIOCSETD takes a pointer to an int, so the number's bytes are first copied to the start of
	// the user area. The ioctl's result is returned unchanged, errors included.
	static long setd(struct file *f, int disc)
	{
		put_user_bytes(0, std::string((const char *)&disc, sizeof(disc)));
		return f->f_op->unlocked_ioctl(f, TIOCSETD, (unsigned long)user());
	}
	// Reads the answer from user offset 16, clear of the bytes setd() leaves at offset 0, so a
	// stale request cannot pass for an answer.
	static int getd(struct file *f)
	{
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCGETD, (unsigned long)user(16)), 0);
		int disc;
		std::string s = get_user_bytes(16, sizeof(disc));
		memcpy(&disc, s.data(), sizeof(disc));
		return disc;
	}
};

TEST_F(tty_ldisc_test, numbers_outside_0_to_30_are_refused)
{
	// A copy, so that changing num does not disturb the shared ktty_ldisc_ops entry.
	struct tty_ldisc_ops bad = ktty_ldisc_ops[1];
	for (int num : {31, -1, 1000}) {
		bad.num = num;
		EXPECT_EQ(tty_register_ldisc(&bad), -EINVAL) << num;
	}
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	for (int num : {31, -1, -0x7fffffff}) {
		EXPECT_EQ(setd(f, num), -EINVAL) << num;
		EXPECT_EQ(tty_set_ldisc(file_tty(f), num), -EINVAL) << num;
	}
	EXPECT_EQ(getd(f), 0);
	// The range check has to come before any attempt to load a module, otherwise a bad number
	// would leave a request here.
	EXPECT_TRUE(ktest_module_requests.empty());
	fput(f);
}

TEST_F(tty_ldisc_test, registering_twice_replaces_and_proc_lists_the_slots)
{
	// ldiscs_listing() walks the slots in ascending order and empty slots print nothing, so three
	// registered disciplines give three lines.
	EXPECT_EQ(ldiscs_listing(), "ktest0      0\nktest1      5\nn_null     27\n");
	struct tty_ldisc_ops other = ktty_ldisc_ops[1];
	other.name = nullptr;
	ASSERT_EQ(tty_register_ldisc(&other), 0);
	EXPECT_EQ(ldiscs_listing(), "ktest0      0\n???         5\nn_null     27\n");
}

TEST_F(tty_ldisc_test, switching_to_the_attached_number_reopens_nothing)
{
	struct file *f = open_line(1);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(ktty_ld[0].opens, 1);
	EXPECT_EQ(setd(f, 0), 0);
	EXPECT_EQ(ktty_ld[0].opens, 1);
	EXPECT_EQ(ktty_ld[0].closes, 0);

	// Now a real change: the old discipline is closed once, the new one opened once, and the
	// number is also stored in termios.c_line.
	EXPECT_EQ(setd(f, 5), 0);
	EXPECT_EQ(getd(f), 5);
	EXPECT_EQ(file_tty(f)->termios.c_line, 5);
	EXPECT_EQ(ktty_ld[0].closes, 1);
	EXPECT_EQ(ktty_ld[1].opens, 1);
	fput(f);
	// The final close is finished by deferred work, so the close count is checked only after it
	// has run.
	settle();
	EXPECT_EQ(ktty_ld[1].closes, 1);
}

TEST_F(tty_ldisc_test, an_unknown_discipline_is_loaded_only_when_allowed)
{
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	{
		as_user u(1000, 1000, 0);
		// With autoload off and no capability the request is turned down before a module is asked
		// for, hence -EPERM and an empty request list.
		tty_ldisc_autoload = 0;
		EXPECT_EQ(setd(f, 9), -EPERM);
		EXPECT_TRUE(ktest_module_requests.empty());
		tty_ldisc_autoload = 1;
		EXPECT_EQ(setd(f, 9), -EINVAL) << "still missing after the request";
		EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"tty-ldisc-9"});
	}
	tty_ldisc_autoload = 0;
	// The list still holds tty-ldisc-9 from the block above and would spoil the exact comparison
	// below.
	ktest_module_requests.clear();
	EXPECT_EQ(setd(f, 12), -EINVAL) << "CAP_SYS_MODULE may load";
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"tty-ldisc-12"});
	EXPECT_EQ(getd(f), 0);
	fput(f);
}

TEST_F(tty_ldisc_test, a_discipline_that_fails_to_open_leaves_the_old_one)
{
	struct file *f = open_line(2);
	ASSERT_FALSE(IS_ERR(f));
	// The old discipline is closed before the new one is opened, so a failing open means opening
	// the old one again: ktty_ld[0] ends with two opens and one close.
	ktty_ld[1].open_result = -ENOSPC;
	EXPECT_EQ(setd(f, 5), -ENOSPC);
	EXPECT_EQ(getd(f), 0);
	EXPECT_EQ(file_tty(f)->termios.c_line, 0);
	EXPECT_EQ(ktty_ld[0].opens, 2) << "closed for the switch, opened again";
	EXPECT_EQ(ktty_ld[0].closes, 1);
	EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &file_tty(f)->flags));
	fput(f);
}

TEST_F(tty_ldisc_test, when_the_old_one_cannot_reopen_the_chain_falls_back)
{
	struct file *f = open_line(3);
	ASSERT_FALSE(IS_ERR(f));
	KlogCapture log;
	// Number 0 is both the old discipline and N_TTY, so making its open fail blocks both steps of
	// the fall-back and leaves N_NULL.
	ktty_ld[1].open_result = -EIO;
	ktty_ld[0].open_result = -EIO;
	EXPECT_EQ(setd(f, 5), -EIO);
	EXPECT_TRUE(log.contains("Falling back ldisc for ttyK3.")) << log.joined();
	EXPECT_EQ(getd(f), N_NULL) << "neither the old one nor N_TTY opens";

	// N_NULL takes no input and refuses reads and writes.
	ktty_ld[0].open_result = 0;
	// Each tty_ldisc_ref takes a reference that holds off a later switch or hangup, so each is
	// paired with a tty_ldisc_deref.
	EXPECT_EQ(tty_ldisc_ref(file_tty(f))->ops->read(file_tty(f), f, nullptr, 1, nullptr, 0), -EOPNOTSUPP);
	tty_ldisc_deref(file_tty(f)->ldisc);
	EXPECT_EQ(tty_ldisc_ref(file_tty(f))->ops->write(file_tty(f), f, (const u8 *)"x", 1), -EOPNOTSUPP);
	tty_ldisc_deref(file_tty(f)->ldisc);
	fput(f);
}

TEST_F(tty_ldisc_test, received_bytes_reach_the_attached_discipline_with_their_flags)
{
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	// The model driver sends written bytes back as received ones, marked with this flag. Two bytes
	// marked TTY_PARITY show up as "33", one digit per byte.
	ktty.echo_flag = TTY_PARITY;
	EXPECT_EQ(tty->ops->write(tty, (const u8 *)"hi", 2), 2);
	settle();
	EXPECT_EQ(ktty_ld[0].received, "hi");
	EXPECT_EQ(ktty_ld[0].flags, "33");

	// A discipline without a counting receive is given at most receive_room.
	ASSERT_EQ(setd(f, 5), 0);
	// The ops table is shared with other tests, so the pointer is saved here and put back before
	// the file is closed.
	auto *receive_buf2 = ktty_ldisc_ops[1].receive_buf2;
	ktty_ldisc_ops[1].receive_buf2 = nullptr;
	ktty.echo_flag = TTY_NORMAL;
	EXPECT_EQ(tty->ops->write(tty, (const u8 *)"later", 5), 5);
	settle();
	EXPECT_EQ(ktty_ld[1].received, "") << "receive_room is 0: the bytes wait";
	ktty_ldisc_ops[1].receive_buf2 = receive_buf2;
	fput(f);
}

} // namespace

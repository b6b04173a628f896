// Terminals through their files: creating a terminal on the first open
// and sharing it, /dev/tty, exclusive lines, drivers that forget the port,
// the last close with sleepers, an open racing the final close, the
// record outliving its files while referenced; registering drivers and
// line devices, line names and the console's "active" attribute; reads and
// writes through the discipline, console redirection, hangup of the
// caller's terminal and the secure-attention kill.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kfiles.h"
#include "support/kcred.h"
#include "support/ktty_files.h"
#include "support/kwarn.h"
#include <zelvo/tty.h>
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/sysfs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/cdev.h>
#include <zelvo/wait.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/fdtable.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <zelvo/timekeeping.h>
#include <zelvo/tty_ldisc.h>
#include <uapi/fcntl.h>

namespace {

// Opens lines of a test driver under major 240 through device nodes and compares the driver's
// counters in ktty, the discipline's in ktty_ld and the driver's ttys table with what each open,
// close or hangup should cause. Releases take full effect only after settle(), so checks on
// teardown follow it. The later tests swap the discipline's read and write for recording ones to
// see how data is split and which line it reaches. Console tests replace the global console list
// under its lock and put it back.
struct tty_io_test : ktty_files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool core_done;
		if (!core_done) {
			core_done = true;
			// The class "tty" first, as its postcore start-up makes it.
			ktty_register();
			// Only the class is wanted at this point, so the driver is removed again before
			// tty_core_init runs.
			ktty_unregister();
			ASSERT_EQ(tty_core_init(), 0);
		}
	}
};

TEST_F(tty_io_test, the_first_open_creates_the_terminal_and_later_ones_share_it)
{
	struct file *a = open_dev(MKDEV(240, 1));
	ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
	struct file *b = open_dev(MKDEV(240, 1));
	ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
	struct tty_struct *tty = file_tty(a);
	EXPECT_EQ(file_tty(b), tty);
	EXPECT_EQ(tty->count, 2);
	EXPECT_STREQ(tty_name(tty), "ttyK1");
	EXPECT_EQ(tty_devnum(tty), MKDEV(240, 1));
	EXPECT_EQ(ktty.driver->ttys[1], tty);
	EXPECT_EQ(ktty.lines[1].port.itty, tty);
	EXPECT_EQ(ktty_ld[0].opens, 1) << "the discipline opens once per terminal";
	// The driver's open runs for each file, unlike the discipline's, which runs once for the
	// terminal.
	EXPECT_EQ(ktty.open_calls, 2);
	EXPECT_EQ(a->f_op, &tty_fops);

	fput(a);
	settle();
	EXPECT_EQ(tty->count, 1);
	fput(b);
	settle();
	// The last close empties both places that lead to the terminal, the driver's table and the
	// port, so a later open has to build a new one.
	EXPECT_EQ(ktty.driver->ttys[1], nullptr);
	EXPECT_EQ(ktty.lines[1].port.itty, nullptr);
	EXPECT_EQ(ktty.shutdown_calls, 1);
	EXPECT_EQ(ktty.cleanup_calls, 1) << "the record went with its last reference";
	EXPECT_EQ(ktty_ld[0].closes, 1);

	EXPECT_EQ(PTR_ERR(open_dev(MKDEV(240, KTTY_LINES))), -ENXIO) << "no line, no character device";
	EXPECT_STREQ(tty_name(nullptr), "NULL tty");
}

TEST_F(tty_io_test, dev_tty_needs_a_controlling_terminal_and_reopens_it_without_blocking)
{
	EXPECT_EQ(PTR_ERR(open_dev(MKDEV(TTYAUX_MAJOR, 0))), -ENXIO);

	struct file *line = open_dev(MKDEV(240, 2), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(line));
	struct tty_struct *tty = file_tty(line);
	// The signal structure owns a reference to its terminal, so one is taken here. The line was
	// opened with O_NOCTTY, which kept the open from setting this field itself.
	current->signal->tty = tty_kref_get(tty);
	// Without carrier or CLOCAL a blocking open would wait.
	ktty.lines[2].carrier = false;
	tty->termios.c_cflag &= ~CLOCAL;

	struct file *f = open_dev(MKDEV(TTYAUX_MAJOR, 0), O_RDWR);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(file_tty(f), tty);
	EXPECT_EQ(f->f_flags & O_NONBLOCK, 0u) << "the file keeps its own flags";
	EXPECT_EQ(tty->count, 2);
	// The carrier was not even asked about, so the reopen did not go through the blocking wait
	// although O_NONBLOCK is absent from the file.
	EXPECT_EQ(ktty.lines[2].carrier_calls, 0);

	// Detached before the files close, so that the task running the tests is left without a
	// controlling terminal.
	proc_clear_tty(current);
	fput(f);
	fput(line);
}

TEST_F(tty_io_test, an_exclusive_line_reopens_only_for_the_administrator)
{
	struct file *a = open_dev(MKDEV(240, 0));
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a->f_op->unlocked_ioctl(a, TIOCEXCL, 0), 0);
	{
		// The changed credentials last until the end of this block, so the open after it runs with
		// the administrator's rights again.
		as_user u(1000, 1000, 0);
		EXPECT_EQ(PTR_ERR(open_dev(MKDEV(240, 0))), -EBUSY);
	}
	struct file *b = open_dev(MKDEV(240, 0));
	ASSERT_FALSE(IS_ERR(b)) << "CAP_SYS_ADMIN passes";
	EXPECT_EQ(file_tty(a)->count, 2);
	EXPECT_EQ(a->f_op->unlocked_ioctl(a, TIOCNXCL, 0), 0);
	{
		as_user u(1000, 1000, 0);
		struct file *c = open_dev(MKDEV(240, 0));
		EXPECT_FALSE(IS_ERR(c));
		if (!IS_ERR(c))
			fput(c);
	}
	fput(b);
	fput(a);
}

TEST_F(tty_io_test, a_driver_without_a_port_is_refused_with_a_warning)
{
	// The fixture's driver is replaced by one with dynamic allocation, which is then told to leave
	// the port unset.
	ktty_unregister();
	ktty_register(TTY_DRIVER_DYNAMIC_ALLOC);
	ASSERT_NE(ktty.driver, nullptr);
	ktty.no_port = true;
	KlogCapture log;
	EXPECT_EQ(PTR_ERR(open_dev(MKDEV(240, 3))), -EINVAL);
	EXPECT_TRUE(log.contains("tty_init_dev: ttyK driver does not set tty->port. This would crash the kernel. "
				 "Fix the driver!"))
		<< log.joined();
	EXPECT_EQ(ktty.driver->ttys[3], nullptr) << "the slot is cleared again";
	settle();
	// The record had already been allocated when the open was refused, so the error path has to
	// free it.
	EXPECT_EQ(ktty.cleanup_calls, 1);

	// One character device covers every line of such a driver.
	ktty.no_port = false;
	struct file *f = open_dev(MKDEV(240, 3));
	EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	if (!IS_ERR(f))
		fput(f);
}

TEST_F(tty_io_test, a_failing_driver_open_releases_the_file)
{
	ktty.open_result = -ENOSPC;
	EXPECT_EQ(PTR_ERR(open_dev(MKDEV(240, 0))), -ENOSPC);
	settle();
	EXPECT_EQ(ktty.driver->ttys[0], nullptr);
	EXPECT_EQ(ktty.close_calls, 1) << "the release of the failed open closes the line";
	EXPECT_EQ(ktty.cleanup_calls, 1);
}

// A reader that leaves once the line reports the close.
struct tty_struct *sleeper_tty;
void sleep_on_read_wait()
{
	wait_event_interruptible(sleeper_tty->read_wait, tty_io_error(sleeper_tty));
}

TEST_F(tty_io_test, the_last_close_wakes_sleepers_and_waits_for_them_once_warned)
{
	struct file *f = open_dev(MKDEV(240, 1));
	ASSERT_FALSE(IS_ERR(f));
	// The sleeper evaluates its wait condition on the terminal after the file is gone, so the test
	// holds a reference of its own until that task is done.
	sleeper_tty = tty_kref_get(file_tty(f));
	struct task_struct *t = ktest_task_create("reader", sleep_on_read_wait);
	ktest_run_tasks();
	// If the reader were not asleep yet, the close would find an empty queue and neither wake nor
	// warn.
	ASSERT_TRUE(waitqueue_active(&sleeper_tty->read_wait));

	KlogCapture log;
	fput(f);
	settle();
	EXPECT_TRUE(ktest_task_done(t));
	int warnings = 0;
	for (const auto &line : log.texts())
		warnings += line == "ttyK ttyK1: read/write wait queue active!";
	EXPECT_EQ(warnings, 1) << log.joined();
	EXPECT_EQ(ktty.driver->ttys[1], nullptr);
	ktest_task_put(t);
	// Dropped only after the reader's task has been put, since the reader works on this terminal.
	tty_kref_put(sleeper_tty);
}

// The opener that comes while the last close is still tearing down: it
// is let go from the discipline's close, when the terminal is still in the
// driver's table with no opens left.
struct file *racing_file;
bool racing_go, racing_started, racing_done, opener_waited_in_close;
struct dentry *racing_node;
tty_io_test *racing_test;
DECLARE_WAIT_QUEUE_HEAD(racing_wq);

// Runs inside the closing task. It releases the opener and yields up to eight times to let it run.
// The bound matters because the opener is expected not to finish while this close is still in
// progress; waiting for it without a limit would hang both.
void let_the_opener_run()
{
	racing_go = true;
	wake_up(&racing_wq);
	for (int i = 0; i < 8 && !racing_done; i++)
		yield();
	// Started but not done means the opener met the dying terminal and was held up by it.
	opener_waited_in_close = racing_started && !racing_done;
}

TEST_F(tty_io_test, an_open_racing_the_final_close_gets_a_new_terminal)
{
	struct file *f = open_dev(MKDEV(240, 2));
	ASSERT_FALSE(IS_ERR(f));
	// Holding the old record also keeps its address from being reused, so the later comparison
	// with the new terminal is reliable.
	struct tty_struct *old = tty_kref_get(file_tty(f));
	racing_test = this;
	racing_node = node(MKDEV(240, 2));
	racing_go = racing_started = racing_done = opener_waited_in_close = false;
	racing_file = nullptr;
	ktty_ld[0].on_close = let_the_opener_run;
	// The task body captures nothing, so it reaches the test, the node and the result through
	// globals.
	struct task_struct *opener = ktest_task_create("opener", [] {
		wait_event(racing_wq, racing_go);
		racing_started = true;
		racing_file = racing_test->open(racing_node, O_RDWR | O_NOCTTY);
		racing_done = true;
	});
	// The synchronous put performs the release in this task, so the discipline's close hook yields
	// from here.
	struct task_struct *closer = ktest_task_create("closer", [f] { __fput_sync(f); });
	ktest_run_tasks();
	// Cleared before the new terminal is closed, or its close would run the hook again.
	ktty_ld[0].on_close = nullptr;
	EXPECT_TRUE(opener_waited_in_close) << "the opener retried while the old terminal was going";
	ASSERT_TRUE(racing_done);
	ASSERT_FALSE(IS_ERR_OR_NULL(racing_file)) << PTR_ERR(racing_file);
	struct tty_struct *fresh = file_tty(racing_file);
	EXPECT_NE(fresh, old);
	EXPECT_EQ(fresh->count, 1);
	EXPECT_EQ(old->count, 0);
	EXPECT_EQ(ktty.driver->ttys[2], fresh);
	fput(racing_file);
	ktest_task_put(opener);
	ktest_task_put(closer);
	tty_kref_put(old);
}

TEST_F(tty_io_test, a_referenced_terminal_outlives_its_last_file)
{
	// One round first: what the program's first open and close of a line set
	// up for good (caches, the file layer's lists) is not the record.
	struct file *warm = open_dev(MKDEV(240, 3));
	ASSERT_FALSE(IS_ERR(warm));
	fput(warm);
	settle();
	// The warm-up round already counted one cleanup, so the counter restarts for the terminal
	// under test.
	ktty.cleanup_calls = 0;
	struct file *f = open_dev(MKDEV(240, 3));
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *held = tty_kref_get(file_tty(f));
	// Measured while the terminal is open. The files' own objects go as well, so the comparison
	// only asks for fewer live objects at the end.
	unsigned long live = ktest_slab_live_objects();
	fput(f);
	settle();
	EXPECT_EQ(ktty.driver->ttys[3], nullptr) << "out of the tables";
	EXPECT_EQ(ktty.cleanup_calls, 0) << "but not freed";
	EXPECT_STREQ(tty_name(held), "ttyK3");
	tty_kref_put(held);
	settle();
	EXPECT_EQ(ktty.cleanup_calls, 1);
	EXPECT_LT(ktest_slab_live_objects(), live) << "the record went back to the allocator";
}

TEST_F(tty_io_test, a_hangup_kills_the_open_files_and_a_new_open_works)
{
	struct file *a = open_line(0), *b = open_line(0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	struct tty_struct *tty = file_tty(a);
	tty_vhangup(tty);
	EXPECT_TRUE(tty_hung_up_p(a) && tty_hung_up_p(b));
	EXPECT_TRUE(test_bit(TTY_HUPPED, &tty->flags));
	EXPECT_EQ(ktty.hangup_calls, 1);
	EXPECT_EQ(ktty_ld[0].hangups, 1);
	char buf[4];
	loff_t pos = 0;
	// On the dead file a read reports end of file and a write fails. Of the two ioctls TIOCSPGRP
	// gets -ENOTTY and TIOCGETD gets -EIO.
	EXPECT_EQ(kernel_read(a, buf, sizeof(buf), &pos), 0);
	EXPECT_EQ(kernel_write(a, "x", 1, &pos), -EIO);
	EXPECT_EQ(a->f_op->unlocked_ioctl(a, TIOCSPGRP, 0), -ENOTTY);
	EXPECT_EQ(a->f_op->unlocked_ioctl(a, TIOCGETD, 0), -EIO);
	tty_vhangup(tty);
	EXPECT_EQ(ktty.hangup_calls, 1) << "a second hangup finds the line hung up";

	struct file *c = open_line(0);
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_EQ(file_tty(c), tty) << "the old files still hold the terminal";
	// Reopening clears the hung-up mark on the terminal, while files a and b stay dead.
	EXPECT_FALSE(test_bit(TTY_HUPPED, &tty->flags));
	pos = 0;
	EXPECT_EQ(kernel_write(c, "ok", 2, &pos), 2);
	settle();
	EXPECT_EQ(ktty_ld[0].received, "ok") << "the discipline was attached again for the new open";
	fput(a);
	fput(b);
	fput(c);
}

TEST_F(tty_io_test, a_line_opened_inside_the_kernel_is_its_own)
{
	struct tty_struct *tty = tty_kopen_exclusive(MKDEV(240, 1));
	ASSERT_FALSE(IS_ERR(tty)) << PTR_ERR(tty);
	// The exclusive open returns the terminal locked, so it has to be unlocked before the line is
	// tried from elsewhere.
	tty_unlock(tty);
	EXPECT_TRUE(tty_port_kopened(tty->port));
	EXPECT_EQ(PTR_ERR(open_line(1)), -EBUSY);
	EXPECT_EQ(PTR_ERR(tty_kopen_exclusive(MKDEV(240, 1))), -EBUSY);
	struct tty_struct *shared = tty_kopen_shared(MKDEV(240, 1));
	EXPECT_EQ(shared, tty);
	// The shared open took a reference to the same terminal, which is dropped here without closing
	// the line.
	tty_kref_put(shared);
	EXPECT_EQ(tty_kopen_shared(MKDEV(240, 2)), nullptr) << "a line not open is not shared";
	EXPECT_EQ(PTR_ERR(tty_kopen_exclusive(MKDEV(TTYAUX_MAJOR, 1))), -ENODEV) << "the console needs a file";
	tty_kclose(tty);
	settle();
	EXPECT_EQ(ktty.driver->ttys[1], nullptr);
	EXPECT_EQ(ktty.cleanup_calls, 1);
	struct file *f = open_line(1);
	EXPECT_FALSE(IS_ERR(f)) << "free for files again";
	if (!IS_ERR(f))
		fput(f);
}

/* Registration and names. */

const struct tty_operations plain_ops = {};

TEST_F(tty_io_test, registration_reserves_numbers_and_makes_line_nodes)
{
	// Announced in advance because linking a port at index 2 of a two-line driver, further down,
	// raises this warning.
	ktest_expect_warning("drivers/tty/tty_port.cpp:");
	struct tty_driver *d = tty_alloc_driver(2, 0);
	ASSERT_FALSE(IS_ERR(d));
	d->name = "ttyQ";
	d->major = 0;
	d->minor_start = 7;
	d->ops = &plain_ops;
	struct tty_port ports[2];
	for (int i = 0; i < 2; i++) {
		tty_port_init(&ports[i]);
		tty_port_link_device(&ports[i], d, (unsigned int)i);
	}
	KlogCapture log;
	tty_port_link_device(&ports[0], d, 2);
	EXPECT_EQ(d->ports[0], &ports[0]) << "an index beyond the lines changes nothing";
	ASSERT_EQ(tty_register_driver(d), 0);
	EXPECT_NE(d->major, 0);
	EXPECT_EQ(d->minor_start, 7);
	EXPECT_TRUE(d->flags & TTY_DRIVER_INSTALLED);
	ASSERT_NE(d->cdevs[1], nullptr);
	EXPECT_EQ(d->cdevs[1]->dev, MKDEV(d->major, 8));

	dev_t n = 0;
	// The digits after the driver's name are the line: 1 exists, 2 lies beyond the two lines, and
	// a name without digits is malformed rather than unknown.
	EXPECT_EQ(tty_dev_name_to_number("ttyQ1", &n), 0);
	EXPECT_EQ(n, MKDEV(d->major, 8));
	EXPECT_EQ(tty_dev_name_to_number("ttyQ2", &n), -ENODEV);
	EXPECT_EQ(tty_dev_name_to_number("ttyQ", &n), -EINVAL);
	EXPECT_EQ(tty_dev_name_to_number("tty1", &n), -ENODEV) << "the prefix must match whole";

	EXPECT_EQ(PTR_ERR(tty_register_device(d, 2, nullptr)), -EINVAL);
	EXPECT_TRUE(log.contains("ttyQ: Attempt to register invalid tty line number (2)")) << log.joined();

	tty_unregister_driver(d);
	tty_driver_kref_put(d);
	// The ports are linked into the driver, so they are destroyed only after it has been
	// unregistered and put.
	for (auto &p : ports)
		tty_port_destroy(&p);
	EXPECT_EQ(tty_dev_name_to_number("ttyQ1", &n), -ENODEV);
}

TEST_F(tty_io_test, line_names_by_driver_kind)
{
	// Pseudo-terminal names split the index into two hex digits. The high one picks a letter from
	// p to z and then a to e, the low one is printed as it is: 0x25 gives r and 5, 0xff gives e
	// and f. Slaves begin with "tty", masters with "pty". Other drivers add name_base, so 64 + 1
	// gives ttyS65.
	struct {
		s16 type, subtype;
		unsigned long flags;
		const char *name;
		int name_base;
		unsigned int index;
		const char *expect;
	} cases[] = {
		{TTY_DRIVER_TYPE_SERIAL, 0, 0, "ttyS", 0, 3, "ttyS3"},
		{TTY_DRIVER_TYPE_SERIAL, 0, 0, "ttyS", 64, 1, "ttyS65"},
		{TTY_DRIVER_TYPE_SERIAL, 0, TTY_DRIVER_UNNUMBERED_NODE, "ttyprintk", 0, 0, "ttyprintk"},
		{TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE, 0, "pty", 0, 0x25, "ttyr5"},
		{TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, 0, "pty", 0, 0, "ptyp0"},
		{TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, 0, "pty", 0, 0xff, "ptyef"},
	};
	for (const auto &c : cases) {
		struct tty_driver d = {};
		d.type = c.type;
		d.subtype = c.subtype;
		d.flags = c.flags;
		d.name = c.name;
		d.name_base = c.name_base;
		char buf[64];
		tty_format_line_name(&d, c.index, buf);
		EXPECT_STREQ(buf, c.expect);
	}
	// An unnumbered node has one name without an index, so it cannot tell two lines apart.
	EXPECT_EQ(PTR_ERR(tty_alloc_driver(2, TTY_DRIVER_UNNUMBERED_NODE)), -EINVAL);
	EXPECT_EQ(PTR_ERR(tty_alloc_driver(0, 0)), -EINVAL);
	struct tty_driver *one = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE | TTY_DRIVER_DEVPTS_MEM);
	ASSERT_FALSE(IS_ERR(one));
	// With TTY_DRIVER_DEVPTS_MEM the driver gets no tables of terminals or saved modes, only the
	// one for ports.
	EXPECT_EQ(one->ttys, nullptr);
	EXPECT_EQ(one->saved_termios, nullptr);
	EXPECT_NE(one->ports, nullptr);
	tty_driver_kref_put(one);
}

/* The console device's "active" attribute. */

struct tty_driver *active_driver;
struct tty_driver *con_device(struct console *c, int *index)
{
	*index = c->index;
	return c->index < 0 ? nullptr : active_driver;
}
// It discards its output; the consoles here just need a write function to be set.
void con_write(struct console *, const char *, unsigned int) {}

std::string read_active()
{
	const struct attribute_group *g = console_device_node->groups[0];
	// The group lists plain attributes, so the surrounding device_attribute is recovered to call
	// its show function directly.
	auto *attr = container_of(g->attrs[0], struct device_attribute, attr);
	std::string buf(4096, '\0');
	ssize_t n = attr->show(console_device_node, attr, buf.data());
	return buf.substr(0, n > 0 ? (size_t)n : 0);
}

TEST_F(tty_io_test, active_lists_the_usable_consoles_last_to_first)
{
	ASSERT_NE(console_device_node, nullptr);
	active_driver = ktty.driver;
	struct console cons[4] = {};
	const char *names[] = {"a", "b", "c", "d"};
	for (int i = 0; i < 4; i++) {
		strscpy(cons[i].name, names[i], sizeof(cons[i].name));
		cons[i].write = con_write;
		cons[i].device = con_device;
		cons[i].flags = CON_ENABLED;
		cons[i].index = (s16)i;
		if (i < 3)
			cons[i].next = &cons[i + 1];
	}
	cons[2].flags = 0;	       // disabled: left out
	cons[3].index = -1;	       // no driver: its own name
	console_list_lock();
	// The real list is set aside and swapped under its lock, then put back before the result is
	// compared.
	struct console *saved = console_list;
	console_list = nullptr;
	console_list_unlock();
	EXPECT_EQ(read_active(), "") << "no usable console";
	console_list_lock();
	console_list = &cons[0];
	console_list_unlock();
	std::string active = read_active();
	console_list_lock();
	console_list = saved;
	console_list_unlock();
	EXPECT_EQ(active, "d-1 ttyK1 ttyK0\n");
	EXPECT_EQ(MAJOR(console_device_node->devt), (unsigned int)TTYAUX_MAJOR);
	EXPECT_EQ(MINOR(console_device_node->devt), 1u);
}

} // namespace

namespace {

/* The data path, with the tests' discipline recording what it is offered. */

struct data_calls {
	std::vector<size_t> offered;
	std::vector<int> lines;
	std::string written;
	size_t ready = 0;
	/* At most this much taken per write call (0: all). */
	size_t take = 0;
};
data_calls calls;

ssize_t rec_read(struct tty_struct *, struct file *, u8 *buf, size_t nr, void **cookie, unsigned long)
{
	calls.offered.push_back(nr);
	// Takes what is ready or what fits, whichever is less, so a test sets the amount of input by
	// setting ready alone.
	size_t n = nr < calls.ready ? nr : calls.ready;
	memset(buf, 'r', n);
	calls.ready -= n;
	// Like the standard discipline: the cookie stays while data remains.
	*cookie = calls.ready ? &calls : nullptr;
	return (ssize_t)n;
}
ssize_t rec_write(struct tty_struct *tty, struct file *, const u8 *buf, size_t nr)
{
	calls.offered.push_back(nr);
	calls.lines.push_back(tty->index);
	// A non-zero take makes the write short, which forces the caller to offer the rest again.
	size_t n = calls.take && nr > calls.take ? calls.take : nr;
	calls.written.append((const char *)buf, n);
	return (ssize_t)n;
}

struct tty_data_test : tty_io_test {
	struct tty_ldisc_ops saved;
	void SetUp() override
	{
		tty_io_test::SetUp();
		saved = ktty_ldisc_ops[0];
		// The discipline's shared table is patched before the test body opens a line.
		ktty_ldisc_ops[0].read = rec_read;
		ktty_ldisc_ops[0].write = rec_write;
		calls = {};
	}
	void TearDown() override
	{
		tty_io_test::TearDown();
		// Restored after the base teardown. This also removes the wakeup hook that one test adds
		// to the table.
		ktty_ldisc_ops[0] = saved;
	}
	static long ioctl(struct file *f, unsigned int cmd, unsigned long arg = 0)
	{
		return f->f_op->unlocked_ioctl(f, cmd, arg);
	}
};

TEST_F(tty_data_test, reads_go_through_a_small_buffer_while_the_discipline_has_more)
{
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	struct inode *inode = file_inode(f);
	time64_t now = ktime_get_real_seconds();
	inode->i_atime_ts.tv_sec = now - 100;
	calls.ready = 100;
	std::string buf(1000, '\0');
	loff_t pos = 0;
	EXPECT_EQ(kernel_read(f, buf.data(), 1000, &pos), 100);
	// The first call hands over 64 of the 100 bytes and leaves the cookie set. The second is
	// offered 64 again, returns the last 36 and clears the cookie, which ends the read although
	// 900 bytes of the caller's buffer are free.
	EXPECT_EQ(calls.offered, (std::vector<size_t>{64, 64}));
	// The byte after the hundredth is compared as well, to show that nothing was stored past the
	// returned count.
	EXPECT_EQ(buf.substr(0, 101), std::string(100, 'r') + '\0');
	EXPECT_EQ(inode->i_atime_ts.tv_sec, now) << "an old stamp moves";

	set_bit(TTY_IO_ERROR, &file_tty(f)->flags);
	EXPECT_EQ(kernel_read(f, buf.data(), 10, &pos), -EIO);
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), -EIO);
	// The error bit was set by hand, so it is taken off before the file is closed.
	clear_bit(TTY_IO_ERROR, &file_tty(f)->flags);
	fput(f);
}

TEST_F(tty_data_test, writes_go_to_the_discipline_in_chunks_of_a_buffer_that_only_grows)
{
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	std::string big(100000, '\0');
	// The pattern repeats every 23 bytes and 2048 is 89 times 23 plus 1, so a chunk that is
	// repeated or misplaced changes the text.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)('a' + i % 23);
	// The rows share one terminal, so their order matters: the buffer grows from 1024 to 2048,
	// stays there for the 100-byte write and reaches 65536 without splitting. With take at 1000, a
	// write of 2500 is offered as 2048, then 1500, then 500.
	struct {
		size_t n;
		bool no_split;
		size_t take;
		int buf_size;
		std::vector<size_t> offered;
	} cases[] = {
		{10, false, 0, 1024, {10}},
		{5000, false, 0, 2048, {2048, 2048, 904}},
		{100, false, 0, 2048, {100}},
		// What the discipline leaves is offered again.
		{2500, false, 1000, 2048, {2048, 1500, 500}},
		{100000, true, 0, 65536, {65536, 34464}},
	};
	loff_t pos = 0;
	for (auto &c : cases) {
		calls = {};
		calls.take = c.take;
		if (c.no_split)
			set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
		EXPECT_EQ(kernel_write(f, big.data(), c.n, &pos), (ssize_t)c.n) << c.n;
		EXPECT_EQ(tty->write_buf_size, c.buf_size) << c.n;
		EXPECT_EQ(calls.offered, c.offered) << c.n;
		EXPECT_TRUE(calls.written == big.substr(0, c.n)) << c.n;
	}

	// Modification times move in steps of 8 seconds.
	struct inode *inode = file_inode(f);
	time64_t now = ktime_get_real_seconds();
	// Flipping the low bits with 5 stays within the same block of 8 seconds, so the stamp is left
	// alone. Flipping the bit worth 8 moves it to another block, and the write brings it up to
	// date.
	inode->i_mtime_ts.tv_sec = now ^ 5;
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, now ^ 5);
	inode->i_mtime_ts.tv_sec = now ^ 8;
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, now);

	// A driver without write_room is reported on every write, which goes on.
	struct tty_operations ops = *tty->ops;
	const struct tty_operations *real = tty->ops;
	ops.write_room = nullptr;
	tty->ops = &ops;
	KlogCapture log;
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	// The changed operations are a local copy, so the real table returns before the file is
	// closed.
	tty->ops = real;
	EXPECT_EQ(log.texts(), (std::vector<std::string>(2, "ttyK ttyK0: missing write_room method")));
	fput(f);
}

TEST_F(tty_data_test, a_writer_that_must_not_wait_finds_the_lock_held)
{
	struct file *f = open_line(0, O_RDWR | O_NOCTTY | O_NDELAY);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	// The test itself holds the lock, so a writer that waited for it would never return.
	mutex_lock(&tty->atomic_write_lock);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), -EAGAIN);
	EXPECT_TRUE(calls.offered.empty());
	mutex_unlock(&tty->atomic_write_lock);
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	fput(f);
}

int wakeups;
void rec_wakeup(struct tty_struct *) { wakeups++; }

TEST_F(tty_data_test, the_discipline_hears_of_output_room_only_when_it_asked)
{
	struct file *f = open_line(0);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	ktty_ldisc_ops[0].write_wakeup = rec_wakeup;
	wakeups = 0;
	tty_wakeup(tty);
	EXPECT_EQ(wakeups, 0);
	// This bit is the discipline's request to be told about room; without it tty_wakeup does not
	// call the hook.
	set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	tty_wakeup(tty);
	EXPECT_EQ(wakeups, 1);
	fput(f);
}

/* Console redirection and the console's own files at hangup. */

struct console_on_line_0 {
	struct console con = {};
	struct console *saved;
	console_on_line_0()
	{
		active_driver = ktty.driver;
		strscpy(con.name, "ktty", sizeof(con.name));
		con.write = con_write;
		con.device = con_device;
		con.flags = CON_ENABLED;
		con.index = 0;
		console_list_lock();
		saved = console_list;
		console_list = &con;
		console_list_unlock();
	}
	~console_on_line_0()
	{
		console_list_lock();
		console_list = saved;
		console_list_unlock();
	}
};

TEST_F(tty_data_test, console_output_follows_one_redirect_until_its_line_hangs_up)
{
	console_on_line_0 on0;
	struct file *cons = open_dev(MKDEV(TTYAUX_MAJOR, 1), O_RDWR);
	ASSERT_FALSE(IS_ERR(cons)) << PTR_ERR(cons);
	struct file *a = open_line(1), *b = open_line(1), *c = open_line(2), *ro = open_line(2, O_RDONLY | O_NOCTTY);
	loff_t pos = 0;
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(ioctl(a, TIOCCONS), -EPERM);
	}
	EXPECT_EQ(ioctl(ro, TIOCCONS), -EBADF);
	EXPECT_EQ(ioctl(a, TIOCCONS), 0);
	EXPECT_EQ(ioctl(c, TIOCCONS), -EBUSY);
	EXPECT_EQ(kernel_write(cons, "to1", 3, &pos), 3);
	EXPECT_EQ(calls.lines, std::vector<int>{1});

	// The target's hangup ends the redirection; the console writes to its own line again.
	tty_vhangup(file_tty(a));
	EXPECT_TRUE(tty_hung_up_p(a) && tty_hung_up_p(b));
	EXPECT_EQ(ktty.hangup_calls, 1);
	calls = {};
	EXPECT_EQ(kernel_write(cons, "to0", 3, &pos), 3);
	EXPECT_EQ(calls.lines, std::vector<int>{0});

	// On the console itself TIOCCONS ends a redirection.
	EXPECT_EQ(ioctl(c, TIOCCONS), 0);
	EXPECT_EQ(ioctl(cons, TIOCCONS), 0);
	calls = {};
	EXPECT_EQ(kernel_write(cons, "to0", 3, &pos), 3);
	EXPECT_EQ(calls.lines, std::vector<int>{0});
	EXPECT_EQ(ioctl(c, TIOCCONS), 0) << "free again";
	// The redirection is global, so the last one is ended before the files are closed.
	EXPECT_EQ(ioctl(cons, TIOCCONS), 0);
	for (struct file *x : {cons, a, b, c, ro})
		fput(x);
}

TEST_F(tty_data_test, a_hangup_spares_console_files_and_closes_the_driver_for_the_others)
{
	console_on_line_0 on0;
	struct file *cons = open_dev(MKDEV(TTYAUX_MAJOR, 1), O_RDWR);
	ASSERT_FALSE(IS_ERR(cons)) << PTR_ERR(cons);
	struct file *a = open_line(0), *b = open_line(0);
	struct tty_struct *tty = file_tty(a);
	// The console file and the two line files share one terminal, so the hangup has to tell them
	// apart by file.
	ASSERT_EQ(file_tty(cons), tty);
	EXPECT_EQ(ioctl(a, TIOCCONS), 0) << "the line is also the redirect target";
	int closes = ktty.close_calls;
	tty_vhangup(tty);
	EXPECT_EQ(ktty.close_calls - closes, 2) << "once per file turned dead";
	// One file survives, so the driver gets a close for each dead file instead of its hangup call.
	EXPECT_EQ(ktty.hangup_calls, 0);
	EXPECT_TRUE(tty_hung_up_p(a) && tty_hung_up_p(b));
	EXPECT_FALSE(tty_hung_up_p(cons));
	EXPECT_EQ(a->f_op->poll(a, nullptr), 0x15du);
	EXPECT_EQ(ioctl(a, TIOCSPGRP), -ENOTTY);
	EXPECT_EQ(ioctl(a, TCFLSH, TCIFLUSH), -EIO);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(cons, "ok", 2, &pos), 2) << "the console still works";
	EXPECT_EQ(ioctl(b, TIOCCONS), -EIO) << "a dead file";
	EXPECT_EQ(ioctl(cons, TIOCCONS), 0) << "nothing redirected any more";
	for (struct file *x : {cons, a, b})
		fput(x);
}

/* Hangup of the caller's own terminal, and the secure-attention kill. */

TEST_F(tty_data_test, vhangup_hangs_up_only_the_callers_controlling_terminal)
{
	struct file *other = open_line(1);
	ASSERT_TRUE(ktest_as_process([&] {
		tty_vhangup_self();
		EXPECT_EQ(ktty.hangup_calls, 0) << "no terminal, nothing to do";
		// Only the leader of a session without a terminal acquires one by opening it, so the
		// session comes first and the open below leaves out O_NOCTTY.
		ASSERT_GT(session_set(), 0);
		struct file *ctty = open_line(1, O_RDWR);
		ASSERT_EQ(current->signal->tty, file_tty(ctty));
		{
			// User 0 is refused here, so the user number alone does not grant the call.
			as_user u(0, 0, 0);
			struct pt_regs regs = {};
			EXPECT_EQ(sys_vhangup(&regs), -EPERM);
		}
		EXPECT_EQ(ktty.hangup_calls, 0);
		// Blocked, the SIGHUP stays pending where the test can find it instead of acting on this
		// process.
		sigset_add(&current->blocked, SIGHUP);
		tty_vhangup_self();
		EXPECT_EQ(ktty.hangup_calls, 1);
		EXPECT_TRUE(tty_hung_up_p(ctty) && tty_hung_up_p(other));
		EXPECT_EQ(current->signal->tty, nullptr);
		EXPECT_TRUE(sigset_has(&current->signal->shared_pending.signal, SIGHUP));
		fput(ctty);
	}));
	fput(other);
}

TEST_F(tty_data_test, sak_kills_the_session_and_every_process_holding_the_line)
{
	// The boot task must not hold the line: it would be killed too.
	struct task_struct *leader = nullptr, *holder = nullptr, *bystander = nullptr;
	int holder_fd = -1;
	// An uninterruptible sleep is not ended by SIGKILL, so the tasks stay in place and their
	// pending signals can be inspected after the kill.
	auto nap = [] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	};
	struct task_struct *l = ktest_task_create("leader", [&] {
		leader = current;
		ASSERT_GT(session_set(), 0);
		struct file *ctty = open_line(2, O_RDWR);
		ASSERT_EQ(current->signal->tty, file_tty(ctty));
		nap();
		fput(ctty);
	});
	struct task_struct *h = ktest_task_create("holder", [&] {
		holder = current;
		// A session of its own leaves the open descriptor as the only tie between this task and
		// the line.
		ASSERT_GT(session_set(), 0);
		// A table of its own: kernel threads share kthreadd's.
		struct files_struct *shared = current->files;
		// The copy gives the task a private descriptor table, and its reference to the shared one
		// is then dropped. Otherwise the new descriptor would be visible in other tasks, which
		// would be killed as holders too.
		current->files = dup_fd(shared, nullptr);
		put_files_struct(shared);
		holder_fd = open_fd(node(MKDEV(240, 2)), O_RDWR | O_NOCTTY);
		nap();
	});
	struct task_struct *by = ktest_task_create("bystander", [&] {
		bystander = current;
		ASSERT_GT(session_set(), 0);
		nap();
	});
	ktest_run_tasks();
	ASSERT_TRUE(leader && holder && bystander);
	ASSERT_GE(holder_fd, 0);
	struct tty_struct *tty = leader->signal->tty;
	ASSERT_NE(tty, nullptr);
	KlogCapture log;
	ktty_ld[0].flushes = 0;
	do_SAK(tty);
	// do_SAK only queues the work, so nothing is logged until settle() runs it.
	EXPECT_FALSE(log.contains("SAK")) << "the kill runs as work";
	settle();
	auto killed = [](struct task_struct *t) { return sigset_has(&t->signal->shared_pending.signal, SIGKILL); };
	EXPECT_TRUE(killed(leader));
	EXPECT_TRUE(killed(holder));
	EXPECT_FALSE(killed(bystander));
	EXPECT_FALSE(killed(current));
	EXPECT_EQ(ktty_ld[0].flushes, 1) << "input flushed";
	std::string pre = "ttyK ttyK2: SAK: killed process ";
	// The leader matches twice, by session and by controlling terminal. Its file was never put in
	// a descriptor table, so there is no descriptor line for it; the holder is found by descriptor
	// alone.
	EXPECT_EQ(log.texts(),
		  (std::vector<std::string>{pre + std::to_string(leader->pid) + " (leader): by session",
					    pre + std::to_string(leader->pid) + " (leader): by controlling tty",
					    pre + std::to_string(holder->pid) + " (holder): by fd#" +
						    std::to_string(holder_fd)}))
		<< log.joined();
	do_SAK(nullptr);
	// The tasks are still asleep in nap and are finished here, before the locals they captured by
	// reference go away.
	for (struct task_struct *t : {l, h, by})
		ktest_task_finish(t);
}

} // namespace

// Terminal ports: opens that wait for carrier (or not: O_NONBLOCK, CLOCAL,
// B0), the drain at the final close (closing_wait, drain_delay by speed),
// DTR/RTS with HUPCL, hangup of a blocked open, count mismatches, and the
// last reference of a port.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kfiles.h"
#include "support/ktty_files.h"
#include "support/kwarn.h"
#include <zelvo/tty.h>
#include <zelvo/tty_port.h>
#include <zelvo/kdev_t.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>

namespace {

// The flag is set in the constructor, which runs before any SetUp. Because of it, a change made by
// line_cflag() takes effect at the next first open and is not masked by modes kept from an earlier
// terminal.
struct tty_port_test : ktty_files_test {
	// Every open starts from the driver's modes.
	tty_port_test() { driver_flags = TTY_DRIVER_RESET_TERMIOS; }
	struct dentry *line_node(int line) { return node(MKDEV(240, line)); }
	// The modes the next terminal of the line starts with.
	void line_cflag(u32 cflag) { ktty.driver->init_termios.c_cflag = cflag; }
};

TEST_F(tty_port_test, non_blocking_opens_raise_dtr_rts_unless_the_speed_is_0)
{
	struct {
		u32 cflag;
		const char *dtr_rts;
	} cases[] = {
		{B9600 | CS8 | CREAD, "R"},
		{B0 | CS8 | CREAD, ""},
	};
	for (const auto &c : cases) {
		line_cflag(c.cflag);
		// No carrier is present, so an open that waited for it would hang the test instead of
		// returning.
		ktty.lines[0].carrier = false;
		ktty.lines[0].dtr_rts.clear();
		struct file *f = open(line_node(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		EXPECT_EQ(ktty.lines[0].dtr_rts, c.dtr_rts) << std::hex << c.cflag;
		EXPECT_EQ(ktty.lines[0].carrier_calls, 0);
		EXPECT_TRUE(tty_port_active(&ktty.lines[0].port));
		EXPECT_EQ(ktty.lines[0].port.count, 1);
		fput(f);
		// The last close must be complete before the next case, or its open would join the old
		// terminal and keep the old speed.
		settle();
	}
}

TEST_F(tty_port_test, clocal_opens_never_ask_for_carrier)
{
	line_cflag(B9600 | CS8 | CREAD | CLOCAL | HUPCL);
	ktty.lines[1].carrier = false;
	struct file *f = open(line_node(1), O_RDWR | O_NOCTTY);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(ktty.lines[1].carrier_calls, 0);
	// The model records R when DTR and RTS are raised and L when they are dropped. With HUPCL set,
	// the last close turns "R" into "RL".
	EXPECT_EQ(ktty.lines[1].dtr_rts, "R");
	EXPECT_EQ(ktty.lines[1].activate_calls, 1);
	fput(f);
	settle();
	EXPECT_EQ(ktty.lines[1].shutdown_calls, 1);
	EXPECT_EQ(ktty.lines[1].dtr_rts, "RL") << "HUPCL drops the lines at the last close";
	EXPECT_FALSE(tty_port_initialized(&ktty.lines[1].port));
}

TEST_F(tty_port_test, a_blocking_open_waits_for_carrier)
{
	line_cflag(B9600 | CS8 | CREAD);
	ktty.lines[2].carrier = false;
	struct file *f = nullptr;
	struct dentry *d = line_node(2);
	// The open sleeps, so it runs in a task while the test body plays the part of the modem. A
	// null f means it has not returned.
	struct task_struct *t = ktest_task_create("opener", [&] { f = open(d, O_RDWR | O_NOCTTY); });
	ktest_run_tasks();
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(ktty.lines[2].port.blocked_open, 1);
	EXPECT_EQ(ktty.lines[2].port.count, 0) << "a blocked open is not counted";
	ktty.lines[2].carrier = true;
	// Setting the carrier flag is not enough: the opener sleeps on open_wait and looks at the
	// carrier again only once it is woken.
	wake_up_interruptible(&ktty.lines[2].port.open_wait);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ASSERT_FALSE(IS_ERR_OR_NULL(f)) << PTR_ERR(f);
	EXPECT_EQ(ktty.lines[2].port.count, 1);
	EXPECT_EQ(ktty.lines[2].port.blocked_open, 0);
	fput(f);
	ktest_task_put(t);
}

TEST_F(tty_port_test, a_hangup_ends_a_blocked_open)
{
	// The port flag chooses the error of the interrupted open: with ASYNCB_HUP_NOTIFY it is
	// -EAGAIN, without it -ERESTARTSYS.
	struct {
		unsigned long port_flags;
		int result;
	} cases[] = {
		{0, -ERESTARTSYS},
		{1UL << ASYNCB_HUP_NOTIFY, -EAGAIN},
	};
	for (const auto &c : cases) {
		line_cflag(B9600 | CS8 | CREAD);
		struct tty_port *port = &ktty.lines[3].port;
		// This non-blocking open creates the terminal and counts as its first user, which gives
		// the direct call below a live tty to wait on.
		struct file *f = open(line_node(3), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f));
		struct tty_struct *tty = file_tty(f);
		ktty.lines[3].carrier = false;
		port->flags = c.port_flags;
		// A second, blocking opener of the same terminal.
		struct file blocked = {};
		blocked.f_op = &tty_fops;
		blocked.f_flags = O_RDWR;
		int result = 1;
		struct task_struct *t = ktest_task_create("blocked", [&] {
			tty_lock(tty);
			// The wait expects its caller to hold the tty lock and to have counted the open
			// already, so both are done by hand here.
			port->count++;
			result = tty_port_block_til_ready(port, tty, &blocked);
			tty_unlock(tty);
		});
		ktest_run_tasks();
		ASSERT_EQ(result, 1) << "still waiting";
		// What a hangup does to the files, then to the port.
		blocked.f_op = &hung_up_tty_fops;
		// The file operations were swapped first because the woken opener recognises the hangup by
		// them.
		tty_port_hangup(port);
		ktest_run_tasks();
		EXPECT_EQ(result, c.result);
		// Neither the first open nor the interrupted one may remain counted after the hangup.
		EXPECT_EQ(port->count, 0);
		EXPECT_EQ(port->blocked_open, 0);
		EXPECT_TRUE(tty_io_error(tty));
		ktest_task_put(t);
		port->flags = 0;
		fput(f);
		settle();
	}
}

TEST_F(tty_port_test, the_final_close_drains_by_closing_wait_and_drain_delay)
{
	// Pending output with ASYNC_CLOSING_WAIT_NONE costs no time, while a closing_wait of 20 is
	// used up in full. The drain delay of 100 gives 10 ticks at 9600 and at 115200, but 200 at
	// 1200.
	struct {
		unsigned int closing_wait;
		int drain_delay;
		u32 baud;
		unsigned int pending;
		long ticks;
	} cases[] = {
		{ASYNC_CLOSING_WAIT_NONE, 0, B9600, 100, 0},
		{20, 0, B9600, 100, 20},
		{ASYNC_CLOSING_WAIT_NONE, 100, B9600, 0, 10},
		{ASYNC_CLOSING_WAIT_NONE, 100, B115200, 0, 10},
		{ASYNC_CLOSING_WAIT_NONE, 100, B1200, 0, 200},
	};
	for (const auto &c : cases) {
		line_cflag(c.baud | CS8 | CREAD | CLOCAL);
		struct tty_port *port = &ktty.lines[0].port;
		struct file *f = open(line_node(0), O_RDWR | O_NOCTTY);
		ASSERT_FALSE(IS_ERR(f));
		port->closing_wait = c.closing_wait;
		port->drain_delay = c.drain_delay;
		ktty.lines[0].pending_output = c.pending;
		// If the close never finished, slept would stay at -1 and fail the lower bound even in the
		// case that expects 0 ticks.
		long slept = -1;
		// The close sleeps: it runs in a task while the clock ticks.
		struct task_struct *t = ktest_task_create("closer", [&] {
			unsigned long before = jiffies;
			// The synchronous form runs the close inside this task, so the jiffies difference
			// covers its sleeps.
			__fput_sync(f);
			slept = (long)(jiffies - before);
		});
		ktest_run_tasks();
		// The limit of 300 ticks lies above the longest accepted close, which is 213, and keeps a
		// stuck close from looping forever.
		for (int i = 0; i < 300 && !ktest_task_done(t); i++) {
			ktest_tick(1);
			ktest_run_tasks();
		}
		ktest_task_put(t);
		// A timed sleep ends at the first tick at or after its expiry (the
		// wheel's coarser levels round long ones up).
		EXPECT_GE(slept, c.ticks);
		// The margin is a sixteenth plus one tick: 200 allows 200 + 12 + 1 = 213, 20 allows 22 and
		// 10 allows 11. A case of 0 must not sleep at all.
		EXPECT_LE(slept, c.ticks ? c.ticks + c.ticks / 16 + 1 : 0)
			<< "closing_wait " << c.closing_wait << " drain_delay " << c.drain_delay << " cflag " << c.baud;
		// The port outlives the terminal, so its settings go back to the defaults before the next
		// case opens it.
		ktty.lines[0].pending_output = 0;
		port->closing_wait = 3000;
		port->drain_delay = 0;
		settle();
	}
}

TEST_F(tty_port_test, count_mismatches_at_close_are_mended_and_reported)
{
	struct file *f = open(line_node(1), O_RDWR | O_NOCTTY);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_port *port = &ktty.lines[1].port;
	// The terminal has one open file while the port now claims three. Without the correction the
	// close would count down to 2 and skip the shutdown.
	port->count = 3;
	KlogCapture log;
	fput(f);
	settle();
	EXPECT_TRUE(log.contains("ttyK ttyK1: tty_port_close_start: tty->count = 1 port count = 3")) << log.joined();
	EXPECT_EQ(port->count, 0);
	EXPECT_EQ(ktty.lines[1].shutdown_calls, 1) << "the close went through as the last one";
}

TEST_F(tty_port_test, the_last_reference_frees_a_port_unless_a_terminal_is_bound)
{
	ktest_expect_warning("drivers/tty/tty_port.cpp:");
	// The port comes from kmalloc because dropping the last reference frees it.
	auto *port = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	ASSERT_NE(port, nullptr);
	tty_port_init(port);
	EXPECT_EQ(port->close_delay, 50u);
	EXPECT_EQ(port->closing_wait, 3000u);
	ASSERT_EQ(tty_port_alloc_xmit_buf(port), 0);
	EXPECT_EQ(kfifo_size(&port->xmit_fifo), 4096u);
	// This get and put pair goes from one reference to two and back, so the port must still exist
	// afterwards.
	EXPECT_EQ(tty_port_get(port), port);
	tty_port_put(port);

	struct tty_struct bound = {};
	// With a terminal bound, dropping the last reference warns and keeps the memory, so the port
	// can still be used below.
	port->itty = &bound;
	unsigned int warnings = ktest_warning_count();
	tty_port_put(port);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "kept, not freed";
	port->itty = nullptr;
	// The count has already reached 0, so it is set to 1 again; only then can the next put be a
	// last one.
	kref_init(&port->kref);
	unsigned long live = ktest_slab_live_objects();
	tty_port_put(port);
	EXPECT_EQ(ktest_slab_live_objects(), live - 1);
	tty_port_put(nullptr);
}

} // namespace

// Terminal modes and ioctls on the loopback line: applying modes under
// the lock record, the older user records, breaks, modem lines, device
// numbers, soft carrier, frame sizes, flushes and the serial description;
// job control: the foreground group, stealing a line, giving it up, and
// what a session leader's exit does to its line and its group.
#include <cstring>
#include <string>
#include <vector>
#include <functional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kfiles.h"
#include "support/ktty_files.h"
#include "support/kcred.h"
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_buffer.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/sched/task.h>

namespace {

// Driver operations that record their calls. SetUp copies the line's real table into ops, so a
// test overrides single entries and the rest keep working.
struct fake_ops {
	struct tty_operations ops;
	std::vector<int> breaks;
	// Runs parallel to breaks: entry i is the jiffies value at call i, so break_at[1] -
	// break_at[0] is how long the break lasted.
	std::vector<unsigned long> break_at;
	// All ones matches no expected mask, so a tiocmset call that never arrived cannot pass for one
	// with empty masks.
	unsigned int set = ~0u, clear = ~0u;
	bool force_clocal_off = false;
	int set_termios_calls = 0;
};
fake_ops fake;

int fake_break(struct tty_struct *, int state)
{
	fake.breaks.push_back(state);
	fake.break_at.push_back((unsigned long)jiffies);
	return 0;
}
int fake_tiocmset(struct tty_struct *, unsigned int set, unsigned int clear)
{
	fake.set = set;
	fake.clear = clear;
	return 0;
}
// Edits the live modes in place, which lets a test play a driver that refuses CLOCAL after the
// core has already stored it.
void fake_set_termios(struct tty_struct *tty, const struct ktermios *)
{
	fake.set_termios_calls++;
	if (fake.force_clocal_off)
		tty->termios.c_cflag &= ~CLOCAL;
}

struct tty_ioctl_test : ktty_files_test {
	struct file *f = nullptr;
	struct tty_struct *tty = nullptr;

	void SetUp() override
	{
		ktty_files_test::SetUp();
		f = open_line(0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		tty = file_tty(f);
		// fake is global and outlives each test, so it is reset here. The table is copied after
		// the reset, which would otherwise wipe it.
		fake = {};
		fake.ops = *tty->ops;
	}
	void TearDown() override
	{
		fput(f);
		ktty_files_test::TearDown();
	}
	// Points the line at the table itself, not a copy, so entries a test changes after this call
	// take effect too.
	void use_fake_ops() { tty->ops = &fake.ops; }
	long ioctl(unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
	// Copies exactly sizeof(T) bytes to the start of the user buffer, so T must be the type the
	// command reads. A plain literal goes in as an int.
	template <typename T> long ioctl_in(unsigned int cmd, const T &v)
	{
		put_user_bytes(0, std::string((const char *)&v, sizeof(v)));
		return ioctl(cmd, (unsigned long)user());
	}
	// Reads the result from offset 256, clear of what ioctl_in left at 0. It returns a value, so a
	// failed call is reported with EXPECT and the test goes on.
	template <typename T> T ioctl_out(unsigned int cmd)
	{
		EXPECT_EQ(ioctl(cmd, (unsigned long)user(256)), 0) << std::hex << cmd;
		T v;
		std::string s = get_user_bytes(256, sizeof(v));
		memcpy(&v, s.data(), sizeof(v));
		return v;
	}
};

TEST_F(tty_ioctl_test, setting_modes_keeps_locked_fields_and_addressing)
{
	struct ktermios t = ioctl_out<struct ktermios>(TCGETS);
	EXPECT_EQ(t.c_cflag & CSIZE, (unsigned)CS8);

	// Addressing mode is not the user's to change.
	t.c_cflag |= ADDRB;
	ASSERT_EQ(ioctl_in(TCSETS, t), 0);
	EXPECT_FALSE(tty->termios.c_cflag & ADDRB);

	// A locked CLOCAL holds both ways; unlocked bits and characters still change.
	tty->locked_termios.c_cflag = CLOCAL;
	// A non-zero byte marks the character as locked; it is not the character itself. VQUIT keeps a
	// zero here and so stays changeable.
	tty->locked_termios.c_cc[VINTR] = 1;
	for (bool start : {false, true}) {
		tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | (start ? CLOCAL : 0);
		// Taken after CLOCAL is forced to its start value, so the request differs from the current
		// modes only by the edits below.
		t = tty->termios;
		// Asks for the opposite of the start value: on when it was off, off when it was on. The
		// lock has to refuse both.
		t.c_cflag ^= CLOCAL;
		t.c_lflag &= ~ECHO;
		t.c_cc[VINTR] = 'x';
		t.c_cc[VQUIT] = 'q';
		ASSERT_EQ(ioctl_in(TCSETS, t), 0);
		EXPECT_EQ(!!(tty->termios.c_cflag & CLOCAL), start);
		EXPECT_FALSE(tty->termios.c_lflag & ECHO);
		EXPECT_EQ(tty->termios.c_cc[VINTR], 0x03);
		EXPECT_EQ(tty->termios.c_cc[VQUIT], 'q');
	}
	EXPECT_EQ(ioctl_out<struct ktermios>(TIOCGLCKTRMIOS).c_cflag, (unsigned)CLOCAL);
}

TEST_F(tty_ioctl_test, a_termio_replaces_only_the_low_halves_and_first_characters)
{
	// Bits above the low 16 serve as markers. ICRNL lies in the low half and is replaced, so the
	// result is 0x12340000 | IXON.
	tty->termios.c_iflag = 0x12340000 | ICRNL;
	tty->termios.c_lflag = 0x00010000 | ICANON;
	for (int i = 0; i < NCCS; i++)
		tty->termios.c_cc[i] = (u8)(0x40 + i);
	struct termio t = {};
	t.c_iflag = IXON;
	t.c_cflag = CS7 | CREAD | B9600;
	t.c_lflag = ISIG;
	memset(t.c_cc, 'a', sizeof(t.c_cc));
	ASSERT_EQ(ioctl_in(TCSETA, t), 0);
	EXPECT_EQ(tty->termios.c_iflag, 0x12340000u | IXON);
	EXPECT_EQ(tty->termios.c_lflag, 0x00010000u | ISIG);
	for (int i = 0; i < NCCS; i++)
		EXPECT_EQ(tty->termios.c_cc[i], i < NCC ? 'a' : 0x40 + i) << i;
	// The speeds follow the encoded rate.
	EXPECT_EQ(tty->termios.c_ospeed, 9600u);

	// The short fields cut the high halves off again, so c_iflag reads back as plain IXON although
	// the line still holds 0x12340000 above it.
	struct termio back = ioctl_out<struct termio>(TCGETA);
	EXPECT_EQ(back.c_iflag, IXON);
	EXPECT_EQ(back.pad, 0);
}

TEST_F(tty_ioctl_test, sgttyb_flags_rebuild_the_modes)
{
	// Input and output flags are compared exactly; local flags only by the bits that must be set
	// and those that must be clear. Each case starts from the modes the previous one left, so bits
	// must be turned back on as well as off.
	struct {
		int flags;
		unsigned int iflag, oflag, lflag_set, lflag_clear;
	} cases[] = {
		{0, ICRNL | IXON, 0, ISIG | ICANON, ECHO},
		{SG_CBREAK, 0, 0, ISIG, ICANON},
		{SG_RAW, 0, 0, 0, ISIG | ICANON},
		{SG_ECHO | SG_CRMOD, ICRNL | IXON, OPOST | ONLCR, ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN, 0},
	};
	const speed_t speed = tty->termios.c_ospeed;
	for (auto &c : cases) {
		// Seven is neither value the conversion writes. SG_CBREAK and SG_RAW clear ICANON and give
		// VMIN 1 and VTIME 0; in the other two cases both sevens must survive.
		tty->termios.c_cc[VMIN] = 7;
		tty->termios.c_cc[VTIME] = 7;
		struct sgttyb sg = {};
		sg.sg_erase = 'e';
		sg.sg_kill = 'k';
		sg.sg_flags = (s16)c.flags;
		ASSERT_EQ(ioctl_in(TIOCSETP, sg), 0);
		EXPECT_EQ(tty->termios.c_iflag, c.iflag) << c.flags;
		EXPECT_EQ(tty->termios.c_oflag, c.oflag) << c.flags;
		EXPECT_EQ(tty->termios.c_lflag & c.lflag_set, c.lflag_set) << c.flags;
		EXPECT_EQ(tty->termios.c_lflag & c.lflag_clear, 0u) << c.flags;
		bool raw = !(tty->termios.c_lflag & ICANON);
		EXPECT_EQ(tty->termios.c_cc[VMIN], raw ? 1 : 7) << c.flags;
		EXPECT_EQ(tty->termios.c_cc[VTIME], raw ? 0 : 7) << c.flags;
		EXPECT_EQ(tty->termios.c_cc[VERASE], 'e');
		struct sgttyb back = ioctl_out<struct sgttyb>(TIOCGETP);
		// The flags are worked out again from the modes, so this checks that the two conversions
		// agree with each other.
		EXPECT_EQ(back.sg_flags, c.flags) << c.flags;
		EXPECT_EQ(back.sg_kill, 'k');
		// The speeds are untouched.
		EXPECT_EQ(tty->termios.c_ospeed, speed);
	}
}

TEST_F(tty_ioctl_test, the_old_character_records_map_onto_the_control_characters)
{
	struct tchars tc = {'i', 'q', 's', 't', 'e', 'b'};
	ASSERT_EQ(ioctl_in(TIOCSETC, tc), 0);
	// The 'y' sent as the delayed suspend is not kept: reading the record back gives 'z' in that
	// place.
	struct ltchars lt = {'z', 'y', 'r', 'f', 'w', 'l'};
	ASSERT_EQ(ioctl_in(TIOCSLTC, lt), 0);
	const u8 *cc = tty->termios.c_cc;
	EXPECT_EQ(std::string({(char)cc[VINTR], (char)cc[VQUIT], (char)cc[VSTART], (char)cc[VSTOP], (char)cc[VEOF]}),
		  "iqste");
	// The flush character shares VEOL2 with the break character, and wins as the later one.
	EXPECT_EQ(cc[VEOL2], 'f');
	EXPECT_EQ(std::string({(char)cc[VSUSP], (char)cc[VREPRINT], (char)cc[VWERASE], (char)cc[VLNEXT]}), "zrwl");
	struct ltchars back = ioctl_out<struct ltchars>(TIOCGLTC);
	EXPECT_EQ(back.t_dsuspc, 'z') << "the delayed suspend reads as the suspend character";
}

TEST_F(tty_ioctl_test, modem_lines_device_number_and_soft_carrier)
{
	use_fake_ops();
	EXPECT_EQ(ioctl_in(TIOCMSET, 0x8002), -ENOTTY) << "without tiocmset";
	fake.ops.tiocmset = fake_tiocmset;
	// The masks are cut to 0xe006. Setting 0x8002 therefore sets 0x8002 and clears the rest of the
	// mask, 0xe006 & ~0x8002 = 0x6004, while adding 0xffff sets only 0xe006 and clears nothing.
	struct {
		unsigned int cmd, val, set, clear;
	} cases[] = {
		{TIOCMSET, 0x8002, 0x8002, 0x6004},
		{TIOCMBIS, 0xffff, 0xe006, 0},
		{TIOCMBIC, 0x0004, 0, 0x0004},
	};
	for (auto &c : cases) {
		ASSERT_EQ(ioctl_in(c.cmd, c.val), 0);
		EXPECT_EQ(fake.set, c.set) << std::hex << c.cmd;
		EXPECT_EQ(fake.clear, c.clear) << std::hex << c.cmd;
	}
	// Only tiocmset was filled in; reading the lines needs an operation of its own and is still
	// refused.
	EXPECT_EQ(ioctl(TIOCMGET, (unsigned long)user()), -ENOTTY);

	EXPECT_EQ(ioctl_out<unsigned int>(TIOCGDEV), (240u << 8) | 0);

	fake.ops.set_termios = fake_set_termios;
	EXPECT_EQ(ioctl_in(TIOCSSOFTCAR, 1), 0);
	EXPECT_EQ(ioctl_out<int>(TIOCGSOFTCAR), 1);
	// From here the driver strips CLOCAL after it is stored. Asking for soft carrier then fails
	// because the modes do not show it afterwards, while asking for none agrees with the driver
	// and succeeds.
	fake.force_clocal_off = true;
	EXPECT_EQ(ioctl_in(TIOCSSOFTCAR, 1), -EINVAL);
	EXPECT_EQ(ioctl_out<int>(TIOCGSOFTCAR), 0);
	EXPECT_EQ(ioctl_in(TIOCSSOFTCAR, 0), 0);
}

// Runs an ioctl as a task of its own, moving the clock a tick at a time until it returns.
long ioctl_in_task(struct file *f, unsigned int cmd, unsigned long arg, unsigned long max_ticks,
		   const std::function<void()> &each_tick = {})
{
	// One is neither success nor a negative error, so a call that never returned is not mistaken
	// for either.
	long ret = 1;
	struct task_struct *t = ktest_task_create("ioctl", [&] { ret = f->f_op->unlocked_ioctl(f, cmd, arg); });
	// Runs once before any tick, so an ioctl that need not sleep finishes without the clock moving
	// and without each_tick being called.
	ktest_run_tasks();
	// The bound turns an ioctl that never wakes into a failed expectation instead of an endless
	// loop.
	for (unsigned long i = 0; i < max_ticks && !ktest_task_done(t); i++) {
		if (each_tick)
			each_tick();
		ktest_tick(1);
		ktest_run_tasks();
	}
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_finish(t);
	return ret;
}

TEST_F(tty_ioctl_test, a_break_is_held_for_its_duration)
{
	use_fake_ops();
	fake.ops.break_ctl = fake_break;
	// The argument counts tenths of a second, so 3 means 300 ms; zero selects the default of 250
	// ms.
	struct {
		unsigned long arg;
		unsigned int ms;
	} cases[] = {{3, 300}, {0, 250}};
	for (auto &c : cases) {
		fake.breaks.clear();
		fake.break_at.clear();
		EXPECT_EQ(ioctl_in_task(f, TCSBRKP, c.arg, 100), 0);
		// The driver is told -1 to start the break and 0 to end it. This must be an ASSERT, since
		// the next line indexes both recorded times.
		ASSERT_EQ(fake.breaks, (std::vector<int>{-1, 0})) << c.arg;
		long held = (long)(fake.break_at[1] - fake.break_at[0]);
		// A break may never be shorter than asked; up to two ticks more are allowed for sleeping
		// in whole ticks.
		EXPECT_GE(held, (long)msecs_to_jiffies(c.ms)) << c.arg;
		EXPECT_LE(held, (long)msecs_to_jiffies(c.ms) + 2) << c.arg;
	}
	fake.breaks.clear();
	EXPECT_EQ(ioctl_in_task(f, TCSBRK, 1, 10), 0);
	EXPECT_TRUE(fake.breaks.empty()) << "a non-zero argument only drains";
}

TEST_F(tty_ioctl_test, setting_modes_after_output_waits_for_the_drain)
{
	struct ktermios t = tty->termios;
	t.c_lflag &= ~ECHO;
	put_user_bytes(0, std::string((const char *)&t, sizeof(t)));
	// Makes the line look as if output is still waiting, which is what the ioctl has to sit out
	// before it applies the new modes.
	ktty.lines[0].pending_output = 10;
	int ticks = 0;
	EXPECT_EQ(ioctl_in_task(f, TCSETSW, (unsigned long)user(), 20,
				[&] {
					EXPECT_TRUE(tty->termios.c_lflag & ECHO) << "changed before the drain";
					// The hook runs before each tick. On the fifth call it empties the line and
					// wakes the writer; the ioctl then finishes within that same round, so ticks
					// stays at 5.
					if (++ticks == 5) {
						ktty.lines[0].pending_output = 0;
						// Clearing the count wakes nobody by itself; the sleeping ioctl is on this
						// queue.
						wake_up_interruptible(&tty->write_wait);
					}
				}),
		  0);
	EXPECT_EQ(ticks, 5);
	EXPECT_FALSE(tty->termios.c_lflag & ECHO);
}

TEST_F(tty_ioctl_test, device_numbers_in_the_user_encoding)
{
	// The low eight minor bits stay at the bottom, the major starts at bit 8 and the remaining
	// minor bits start at bit 20. For 3 and 0x1234 that is 0x34 | 0x300 | 0x01200000 = 0x01200334.
	struct {
		dev_t dev;
		unsigned int user;
	} cases[] = {{MKDEV(4, 64), 0x440}, {MKDEV(240, 0), 0xf000}, {MKDEV(3, 0x1234), 0x01200334}};
	for (auto &c : cases) {
		tty->driver->major = (int)MAJOR(c.dev);
		tty->driver->minor_start = (int)MINOR(c.dev);
		EXPECT_EQ(ioctl_out<unsigned int>(TIOCGDEV), c.user) << std::hex << c.user;
	}
	// The real numbers go back before the fixture closes the line.
	tty->driver->major = 240;
	tty->driver->minor_start = 0;
}

TEST_F(tty_ioctl_test, frame_sizes_and_defaults)
{
	// A frame is one start bit, the data bits, one or two stop bits, and one more each for parity
	// and addressing. CS8 with parity and two stop bits gives 1 + 8 + 1 + 2 = 12.
	struct {
		unsigned int cflag;
		unsigned char bits;
	} cases[] = {{CS5, 7}, {CS7 | PARENB, 10}, {CS8 | PARENB | CSTOPB, 12}, {CS8 | ADDRB, 11}};
	for (auto &c : cases)
		EXPECT_EQ(tty_get_frame_size(c.cflag), c.bits) << std::hex << c.cflag;

	use_fake_ops();
	// Without these two operations the core falls back on fixed answers: room for 2048 characters
	// and none waiting.
	fake.ops.write_room = nullptr;
	fake.ops.chars_in_buffer = nullptr;
	EXPECT_EQ(tty_write_room(tty), 2048u);
	EXPECT_EQ(tty_chars_in_buffer(tty), 0u);

	struct ktermios a = tty_std_termios, b = a;
	// These three bits do not count as a hardware change, so differing in all of them still
	// compares as equal; CSTOPB does count.
	b.c_cflag ^= HUPCL | CREAD | CLOCAL;
	EXPECT_FALSE(tty_termios_hw_change(&a, &b));
	b.c_cflag ^= CSTOPB;
	EXPECT_TRUE(tty_termios_hw_change(&a, &b));
	tty_termios_copy_hw(&b, &a);
	EXPECT_FALSE(tty_termios_hw_change(&a, &b));
}

TEST_F(tty_ioctl_test, a_bad_flush_argument_leaves_the_flip_buffers_alone)
{
	// Hold the input back so it stays in the flip buffers.
	ktty_ld[0].take_limit = 0;
	// Inserted but not pushed, so the bytes sit in the flip buffers, where a flush could discard
	// them.
	ASSERT_EQ(tty_insert_flip_string(tty->port, (const u8 *)"abc", 3), 3u);
	// The argument must be rejected before anything is thrown away; the "abc" arriving later shows
	// that nothing was.
	EXPECT_EQ(ioctl(TCFLSH, 3), -EINVAL);
	ktty_ld[0].take_limit = -1;
	// With the limit lifted, the push hands the bytes on, and settle lets the delivery finish
	// before received is read.
	tty_flip_buffer_push(tty->port);
	settle();
	EXPECT_EQ(ktty_ld[0].received, "abc");

	int flushes = ktty_ld[0].flushes;
	ktty_ld[0].take_limit = 0;
	ASSERT_EQ(tty_insert_flip_string(tty->port, (const u8 *)"xyz", 3), 3u);
	ktty_ld[0].received.clear();
	EXPECT_EQ(tty_perform_flush(tty, TCIFLUSH), 0);
	// A valid input flush reaches the discipline exactly once.
	EXPECT_EQ(ktty_ld[0].flushes, flushes + 1);
	EXPECT_EQ(tty_perform_flush(tty, 7), -EINVAL);
	ktty_ld[0].take_limit = -1;
}

TEST_F(tty_ioctl_test, deprecated_serial_flags_are_logged_and_missing_operations_refused)
{
	u32 ss[15] = {};
	// Word 4 is taken as the flags. Only 0x8000 is among the deprecated bits, so the warning shows
	// 00008000 and leaves 0x40 out.
	ss[4] = 0x8000 | 0x40;
	KlogCapture log;
	// The array is passed by reference, so all 60 bytes are copied. The warning comes even though
	// the call then fails for want of a driver operation.
	EXPECT_EQ(ioctl_in(TIOCSSERIAL, ss), -ENOTTY);
	// The task's name stands between the quotes, so the message is checked in two parts around it.
	EXPECT_TRUE(log.contains("tty_set_serial: '")) << log.joined();
	EXPECT_TRUE(log.contains("' is using deprecated serial flags (with no effect): 00008000")) << log.joined();
	EXPECT_EQ(ioctl(TIOCGSERIAL, (unsigned long)user()), -ENOTTY);
	EXPECT_EQ(ioctl(TIOCGICOUNT, (unsigned long)user()), -ENOTTY);
}

TEST_F(tty_ioctl_test, window_size_changes_are_stored)
{
	struct winsize ws = {24, 80, 0, 0};
	ASSERT_EQ(ioctl_in(TIOCSWINSZ, ws), 0);
	struct winsize back = ioctl_out<struct winsize>(TIOCGWINSZ);
	EXPECT_EQ(back.ws_row, 24);
	EXPECT_EQ(back.ws_col, 80);
}

TEST_F(tty_ioctl_test, unknown_commands_end_at_the_discipline)
{
	EXPECT_EQ(ioctl(0x7fff, 0), -ENOTTY);
	EXPECT_EQ(ioctl(TIOCGPGRP, (unsigned long)user()), -ENOTTY) << "not the controlling terminal";
}

} // namespace

namespace {

// A new session leader whose first open makes the line its controlling terminal.
struct tty_jobctrl_test : tty_ioctl_test {
	// Filled in by lead_a_session_on_line_1. TearDown closes only f, so each test must fput this
	// itself.
	struct file *ctty = nullptr;

	// Must run in a process of its own that does not lead a group yet, or no new session can be
	// made. A failed ASSERT leaves only this helper, not the calling test.
	void lead_a_session_on_line_1()
	{
		ASSERT_GT(session_set(), 0);
		struct file *wo = open_line(1, O_WRONLY);
		ASSERT_FALSE(IS_ERR(wo)) << PTR_ERR(wo);
		EXPECT_EQ(current->signal->tty, nullptr) << "a write-only open gives no control";
		fput(wo);
		ctty = open_line(1, O_RDWR);
		ASSERT_FALSE(IS_ERR(ctty)) << PTR_ERR(ctty);
		ASSERT_EQ(current->signal->tty, file_tty(ctty));
	}
	// Copies only the first sizeof(int) bytes of v, since these commands read an int; on a
	// little-endian machine -1 arrives as -1.
	long cioctl(unsigned int cmd, long v)
	{
		put_user_bytes(0, std::string((const char *)&v, sizeof(int)));
		return ctty->f_op->unlocked_ioctl(ctty, cmd, (unsigned long)user());
	}
	// Reads from offset 64, clear of the int that cioctl writes at 0.
	int cget(unsigned int cmd)
	{
		EXPECT_EQ(ctty->f_op->unlocked_ioctl(ctty, cmd, (unsigned long)user(64)), 0);
		int v;
		memcpy(&v, get_user_bytes(64, sizeof(v)).data(), sizeof(v));
		return v;
	}
};

// The condition for other_wq. It has to be set before the wake-up, because the waiter checks it
// again and would otherwise go back to sleep.
bool other_go;
DECLARE_WAIT_QUEUE_HEAD(other_wq);

TEST_F(tty_jobctrl_test, the_foreground_group_can_only_move_within_the_session)
{
	// A group of another session, waiting until the test is done.
	pid_t other = 0;
	other_go = false;
	struct task_struct *o = ktest_task_create("other", [&] {
		other = (pid_t)session_set();
		wait_event(other_wq, other_go);
	});
	// Lets the other task run up to its wait, so that its group number is known before the cases
	// use it.
	ktest_run_tasks();
	ASSERT_GT(other, 0);
	ASSERT_TRUE(ktest_as_process([&] {
		lead_a_session_on_line_1();
		pid_t me = task_pid_vnr(current);
		EXPECT_EQ(cget(TIOCGPGRP), me);
		EXPECT_EQ(cget(TIOCGSID), me);
		// In order: a negative number is invalid, 30000 names no live group, other exists but
		// belongs to a different session, and the caller's own group is accepted.
		struct {
			long pgrp;
			long result;
		} cases[] = {
			{-1, -EINVAL},
			{30000, -ESRCH},
			{other, -EPERM},
			{me, 0},
		};
		for (auto &c : cases)
			EXPECT_EQ(cioctl(TIOCSPGRP, c.pgrp), c.result) << c.pgrp;
		// Another line is not this session's terminal.
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCGPGRP, (unsigned long)user(64)), -ENOTTY);
		fput(ctty);
	}));
	other_go = true;
	wake_up(&other_wq);
	ktest_task_finish(o);
}

TEST_F(tty_jobctrl_test, a_background_group_changing_modes)
{
	// Taken before the new process starts, so it names the test's own group, which lies outside
	// the new session.
	struct pid *boot_pgrp = task_pgrp(current);
	ASSERT_TRUE(ktest_as_process([&] {
		lead_a_session_on_line_1();
		struct tty_struct *t = file_tty(ctty);
		// Put the line's foreground elsewhere: this group is in the background now.
		put_pid(t->pgrp);
		// The line owns a reference to its foreground group, so the old one is dropped and a new
		// one taken.
		t->pgrp = get_pid(boot_pgrp);
		struct ktermios m = t->termios;
		m.c_lflag &= ~ECHO;
		put_user_bytes(0, std::string((const char *)&m, sizeof(m)));
		// Reuses the modes already in the user buffer. cioctl overwrites the start of that buffer,
		// so set_modes must not be called after it without filling it again.
		auto set_modes = [&] { return ctty->f_op->unlocked_ioctl(ctty, TCSETS, (unsigned long)user()); };

		// A lone session leader's group is orphaned: nobody could continue it.
		EXPECT_EQ(set_modes(), -EIO);
		EXPECT_TRUE(t->termios.c_lflag & ECHO);
		EXPECT_EQ(tty_check_change_sig(t, SIGTTIN), -EIO);

		// Ignoring SIGTTOU lets it change modes; ignoring SIGTTIN still refuses reads.
		ASSERT_EQ(kernel_sigaction(SIGTTOU, SIGHANDLER_IGNORE), 0);
		ASSERT_EQ(kernel_sigaction(SIGTTIN, SIGHANDLER_IGNORE), 0);
		EXPECT_EQ(set_modes(), 0);
		EXPECT_FALSE(t->termios.c_lflag & ECHO);
		EXPECT_EQ(tty_check_change_sig(t, SIGTTIN), -EIO);
		// TIOCSPGRP reports the refusal as not a terminal of ours.
		ASSERT_EQ(kernel_sigaction(SIGTTOU, SIGHANDLER_DEFAULT), 0);
		EXPECT_EQ(cioctl(TIOCSPGRP, task_pid_vnr(current)), -ENOTTY);

		// Gives the foreground back to this group before the close, again trading one reference
		// for another.
		put_pid(t->pgrp);
		t->pgrp = get_pid(task_pgrp(current));
		fput(ctty);
	}));
}

// The condition for holder_wq, used in the same way as other_go: set first, then wake.
bool holder_go;
DECLARE_WAIT_QUEUE_HEAD(holder_wq);

TEST_F(tty_jobctrl_test, only_the_administrator_steals_a_controlling_terminal)
{
	// One session holds line 1 as its controlling terminal and waits.
	struct task_struct *holder_task = nullptr;
	holder_go = false;
	struct task_struct *h = ktest_task_create("holder", [&] {
		holder_task = current;
		lead_a_session_on_line_1();
		wait_event(holder_wq, holder_go);
		fput(ctty);
	});
	ktest_run_tasks();
	// The holder sets the shared ctty while it runs, so a non-null value shows that it has opened
	// the line.
	ASSERT_NE(ctty, nullptr);
	struct tty_struct *line = file_tty(ctty);
	ASSERT_TRUE(ktest_as_process([&] {
		ASSERT_GT(session_set(), 0);
		// O_NOCTTY keeps the open itself from asking for control, so that only TIOCSCTTY is
		// tested.
		struct file *mine = open_line(1, O_RDWR | O_NOCTTY);
		ASSERT_FALSE(IS_ERR(mine));
		auto sctty = [&](unsigned long arg) { return mine->f_op->unlocked_ioctl(mine, TIOCSCTTY, arg); };
		EXPECT_EQ(sctty(0), -EPERM);
		{
			// Lasts to the closing brace. As an ordinary user even the argument 1, which asks to
			// steal, is refused; the same call succeeds after the scope ends.
			as_user u(1000, 1000, 0);
			EXPECT_EQ(sctty(1), -EPERM);
		}
		// Neither refusal may have taken anything from the holder.
		EXPECT_EQ(holder_task->signal->tty, line);
		EXPECT_EQ(sctty(1), 0);
		EXPECT_EQ(current->signal->tty, line);
		EXPECT_EQ(holder_task->signal->tty, nullptr) << "the old session lost it";
		EXPECT_EQ(line->session, task_session(current));
		EXPECT_EQ(sctty(0), 0) << "already ours";
		fput(mine);
	}));
	holder_go = true;
	wake_up(&holder_wq);
	ktest_task_finish(h);
}

} // namespace

namespace {

// A member of the current process's group: it blocks the signals it may
// get, so they stay recorded, and sleeps until woken.
std::function<void()> member_body;
// The thread entry is a plain function and cannot capture, so the body travels through the global
// member_body. task_exit does not return, hence no return value.
int member_run(void *)
{
	member_body();
	task_exit(0);
}
struct task_struct *spawn_member(std::function<void()> before_sleep = {})
{
	// before_sleep is captured by copy because the member may outlive this call. The global must
	// not be replaced until the member has started its body, which the loop below waits for.
	member_body = [before_sleep] {
		sigset_add(&current->blocked, SIGHUP);
		sigset_add(&current->blocked, SIGCONT);
		if (before_sleep)
			before_sleep();
		// The state is set before schedule, so the member sleeps until wake_up_process; a signal
		// cannot wake it from this state.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	};
	pid_t nr = kernel_thread_fork(member_run, nullptr, "member", SIGCHLD);
	EXPECT_GT(nr, 0);
	struct task_struct *t = task_lookup_pid_ns(nr, &init_pid_ns);
	// Let it block its signals before anything is sent.
	for (int i = 0; t && t->state == TASK_RUNNING && i < 100; i++)
		yield();
	EXPECT_NE(t->state, (unsigned)TASK_RUNNING);
	return t;
}
// Signals sent to a whole process wait in the shared set, and the blocked ones stay there for the
// tests to find.
bool got(struct task_struct *t, int sig) { return sigset_has(&t->signal->shared_pending.signal, sig); }

TEST_F(tty_jobctrl_test, tiocnotty_gives_the_line_up_for_the_whole_session)
{
	ASSERT_TRUE(ktest_as_process([&] {
		lead_a_session_on_line_1();
		struct tty_struct *line = file_tty(ctty);
		// Forked after the line was acquired, so the member starts out with the same controlling
		// terminal and in the foreground group.
		struct task_struct *m = spawn_member();
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->signal->tty, line) << "inherited";
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCNOTTY, 0), -ENOTTY) << "not our terminal";
		EXPECT_EQ(ctty->f_op->unlocked_ioctl(ctty, TIOCNOTTY, 0), 0);
		EXPECT_TRUE(got(m, SIGHUP) && got(m, SIGCONT)) << "the foreground group hears of it";
		EXPECT_EQ(current->signal->tty, nullptr);
		EXPECT_EQ(m->signal->tty, nullptr);
		EXPECT_EQ(line->session, nullptr);
		EXPECT_EQ(line->pgrp, nullptr);
		EXPECT_EQ(ctty->f_op->unlocked_ioctl(ctty, TIOCNOTTY, 0), -ENOTTY) << "nothing left to give up";
		// The member sleeps uninterruptibly and would never exit without this; the ktest_run_tasks
		// at the end then lets it finish.
		wake_up_process(m);
		fput(ctty);
	}));
	ktest_run_tasks();
}

TEST_F(tty_jobctrl_test, a_member_starting_a_session_leaves_the_line_to_its_old_one)
{
	ASSERT_TRUE(ktest_as_process([&] {
		lead_a_session_on_line_1();
		struct tty_struct *line = file_tty(ctty);
		// The member is in the group but does not lead it, so it may start a session. By the time
		// spawn_member returns it has done so and is asleep.
		struct task_struct *m = spawn_member([] { EXPECT_GT(session_set(), 0); });
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->signal->tty, nullptr);
		EXPECT_EQ(line->session, task_session(current)) << "still the old session's terminal";
		EXPECT_EQ(line->pgrp, task_pgrp(current));
		EXPECT_EQ(current->signal->tty, line);
		wake_up_process(m);
		fput(ctty);
	}));
	ktest_run_tasks();
}

// A session leader dies while a member of its foreground group lives on.
TEST_F(tty_jobctrl_test, a_leader_exit_hangs_up_a_serial_line_but_only_signals_on_a_pty)
{
	// hangup says whether the line ends up hung up, and sigcont whether the surviving member gets
	// SIGCONT as well as SIGHUP.
	struct {
		const char *what;
		unsigned int type;
		bool hung_up_before;
		bool hangup, sigcont;
	} cases[] = {
		{"serial line", TTY_DRIVER_TYPE_SERIAL, false, true, false},
		{"pty", TTY_DRIVER_TYPE_PTY, false, false, false},
		// The group the hangup left in the foreground hears of the exit.
		{"hung up before", TTY_DRIVER_TYPE_SERIAL, true, true, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The leader's exit treats the line by its driver type, so changing the type is enough to
		// play a pty.
		ktty.driver->type = (short)c.type;
		ktty.hangup_calls = 0;
		// Opened by the test itself, this reference keeps the line alive after the leader has
		// closed ctty and exited, so its state can still be checked.
		struct file *other = open_line(1);
		ASSERT_FALSE(IS_ERR(other));
		struct tty_struct *line = file_tty(other);
		struct task_struct *m = nullptr;
		// The leader exits when this body returns; that exit is the event the checks afterwards
		// are about.
		ASSERT_TRUE(ktest_as_process([&] {
			lead_a_session_on_line_1();
			m = spawn_member();
			if (c.hung_up_before) {
				// The hangup signals the leader too. Unblocked, SIGHUP would end it before the
				// checks below.
				sigset_add(&current->blocked, SIGHUP);
				sigset_add(&current->blocked, SIGCONT);
				tty_vhangup(line);
				EXPECT_TRUE(got(current, SIGHUP) && got(current, SIGCONT)) << "the leader";
				EXPECT_FALSE(got(m, SIGHUP)) << "not yet";
				// The foreground group is remembered here once the terminal is gone, which is how
				// the later exit can still reach the member.
				EXPECT_EQ(current->signal->tty_old_pgrp, task_pgrp(current));
				EXPECT_EQ(current->signal->tty, nullptr);
			}
			fput(ctty);
		}));
		ASSERT_NE(m, nullptr);
		// In the third case the one hangup is the explicit tty_vhangup; the exit must not add a
		// second.
		EXPECT_EQ(ktty.hangup_calls, c.hangup ? 1 : 0);
		EXPECT_EQ(tty_hung_up_p(other), c.hangup);
		EXPECT_TRUE(got(m, SIGHUP));
		EXPECT_EQ(got(m, SIGCONT), c.sigcont);
		EXPECT_EQ(m->signal->tty, nullptr);
		EXPECT_EQ(line->session, nullptr);
		EXPECT_EQ(line->pgrp, nullptr);
		wake_up_process(m);
		ktest_run_tasks();
		fput(other);
		// Lets the closing of the line finish before the next case changes the driver type and
		// opens it again.
		settle();
	}
	ktty.driver->type = TTY_DRIVER_TYPE_SERIAL;
}

} // namespace

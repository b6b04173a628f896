// The standard line discipline on the loopback line, with what the line
// writes captured: line editing and its echo, input mapping and flagged
// bytes, raw reads with VMIN and VTIME, output processing, software flow
// control and the full ring in canonical mode.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/kfiles.h"
#include "support/ktty_files.h"
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>

namespace {

struct n_tty_test : ktty_files_test {
	struct file *f = nullptr;
	struct tty_struct *tty = nullptr;

	// The choice of discipline is made in the constructor because it has to be in place before
	// SetUp opens the line.
	n_tty_test() { standard_ldisc = true; }
	void SetUp() override
	{
		ktty_files_test::SetUp();
		ktty.capture = true;
		f = open_line(0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		tty = file_tty(f);
		ASSERT_STREQ(tty->ldisc->ops->name, "n_tty");
	}
	void TearDown() override
	{
		fput(f);
		ktty_files_test::TearDown();
	}
	// Changes the modes as TCSETS would: edit a copy, apply it.
	template <typename F> void modes(F edit)
	{
		// The tty's own modes must still hold the old values when tty_set_termios runs, since the
		// discipline reacts to the difference between old and new.
		struct ktermios t = tty->termios;
		edit(t);
		ASSERT_EQ(tty_set_termios(tty, &t), 0);
	}
	void input(const std::string &s, const std::vector<u8> &flags = {}) { ktty_input(0, s, flags); }
	std::string read(size_t n = 8192)
	{
		// The default size exceeds the 4096-byte input ring, so a short result comes from the
		// discipline's rules and not from the buffer.
		std::string buf(n, '\0');
		loff_t pos = 0;
		ssize_t got = kernel_read(f, buf.data(), n, &pos);
		EXPECT_GE(got, 0);
		buf.resize(got > 0 ? (size_t)got : 0);
		return buf;
	}
	ssize_t write(const std::string &s)
	{
		loff_t pos = 0;
		return kernel_write(f, s.data(), s.size(), &pos);
	}
	std::string output()
	{
		// Taking the text also clears it, so a check sees what was sent since the one before.
		std::string s = ktty.output;
		ktty.output.clear();
		return s;
	}
	// Drops pending input and puts the output back at column 0.
	void start_line()
	{
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, TCFLSH, TCIFLUSH), 0);
		// The carriage return brings the tracked column back to 0, on which tab echo and tab
		// expansion depend. output() then discards it.
		write("\r");
		output();
	}
	static bool sig_pending(int sig)
	{
		// A signal sent to a process group is queued on the shared list, one sent to a single
		// thread on its own list, so both are searched.
		return sigset_has(&current->pending.signal, sig) || sigset_has(&current->signal->shared_pending.signal, sig);
	}
};

TEST_F(n_tty_test, canonical_lines_are_edited_before_a_reader_sees_them)
{
	modes([](ktermios &t) { t.c_lflag &= ~ECHO; });
	// The control bytes are erase \x7f, word erase \x17, kill \x15, literal next \x16 and end of
	// file \x04. Word erase removes trailing blanks and then the word, so "foo bar  " becomes "foo
	// ". End of file hands over what was typed without itself, which on an empty line gives an
	// empty read.
	struct {
		const char *typed;
		std::string line;
	} cases[] = {
		{"abc\x7f\x7f" "d\n", "ad\n"},
		{"foo bar  \x17\n", "foo \n"},
		{"abc\x15xy\n", "xy\n"},
		{"\x16\x7f\n", "\x7f\n"},
		{"abc\x04", "abc"},
		{"\x04", ""},
		{"\x7f\x17\x15ok\n", "ok\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.typed);
		input(c.typed);
		EXPECT_EQ(read(), c.line);
	}

	// One line per read, end-of-file markers not counted as readable.
	input("ab\n\x04" "cd\n");
	ASSERT_EQ(f->f_op->unlocked_ioctl(f, TIOCINQ, (unsigned long)user()), 0);
	int inq;
	memcpy(&inq, get_user_bytes(0, 4).data(), 4);
	// "ab\n" and "cd\n" count three bytes each; the end-of-file marker between them takes a place
	// in the ring but is left out.
	EXPECT_EQ(inq, 6);
	EXPECT_EQ(read(), "ab\n");
	EXPECT_EQ(read(), "");
	EXPECT_EQ(read(), "cd\n");
	input("xyz\n");
	EXPECT_EQ(read(2), "xy");
	EXPECT_EQ(read(), "z\n") << "a line longer than the buffer is read in pieces";
}

TEST_F(n_tty_test, echo_shows_edits_and_control_characters)
{
	// Erasing a tab must go back to where it began. After "ab" the tab runs from column 2 to 8, so
	// six backspaces are sent. In the case with two tabs, the first ends at 8, "ab" at 10 and the
	// second at 16, which is six again.
	struct {
		const char *name;
		u32 lflag_clear;
		const char *typed;
		std::string echoed;
	} cases[] = {
		{"plain erase", 0, "ab\x7f", "ab\b \b"},
		{"erase without ECHOE", ECHOE, "ab\x7f", "ab^?"},
		{"control character takes two columns", 0, "\x01\x7f", "^A\b \b\b \b"},
		{"tab back to its stop", 0, "ab\t\x7f", "ab\t\b\b\b\b\b\b"},
		{"tab after a tab", 0, "\tab\t\x7f", "\tab\t\b\b\b\b\b\b"},
		{"kill with ECHOK alone", ECHOKE, "ab\x15", "ab^U\r\n"},
		{"kill erases the line", 0, "ab\x15", "ab\b \b\b \b"},
		{"signal character", 0, "\x03", "^C"},
		{"newline", 0, "x\n", "x\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Building the flags from the standard modes undoes what the previous case cleared.
		modes([&](ktermios &t) { t.c_lflag = (tty_std_termios.c_lflag & ~c.lflag_clear); });
		input(c.typed);
		EXPECT_EQ(output(), c.echoed);
		start_line();
	}

	// Printing erase: the erased characters between '\' and '/'.
	modes([](ktermios &t) { t.c_lflag |= ECHOPRT; });
	// The first erase opens the group with a backslash and prints the erased 'c', the second adds
	// 'b', and the next ordinary character closes it with a slash before it is echoed.
	input("abc\x7f\x7f" "d");
	EXPECT_EQ(output(), "abc\\cb/d");

	// Reprint shows the line so far on a line of its own.
	modes([](ktermios &t) { t.c_lflag &= ~ECHOPRT; });
	start_line();
	input("hi\x12");
	EXPECT_EQ(output(), "hi^R\r\nhi");
}

TEST_F(n_tty_test, utf8_characters_erase_whole)
{
	modes([](ktermios &t) { t.c_iflag |= IUTF8; });
	// The erase has to take the continuation byte \xa9 together with its lead byte \xc3. Otherwise
	// half a character would be left in the line.
	input("a\xc3\xa9\x7f\n");
	EXPECT_EQ(output(), "a\xc3\xa9\b \b\r\n") << "one column for the two bytes";
	EXPECT_EQ(read(), "a\n");
}

TEST_F(n_tty_test, input_flags_map_and_mark_bytes)
{
	const u8 N = TTY_NORMAL, P = TTY_PARITY, B = TTY_BREAK;
	// With PARMRK a bad byte is passed on as \xff \0 and the byte, and a break as \xff \0 \0. A
	// genuine \xff is therefore doubled, so that a reader can tell it from a mark.
	struct {
		const char *name;
		u32 iflag;
		std::string in;
		std::vector<u8> flags;
		std::string out;
	} cases[] = {
		{"PARMRK doubles 0xff", PARMRK | INPCK, "\xff", {N}, "\xff\xff"},
		{"PARMRK marks a parity error", PARMRK | INPCK, "a", {P}, std::string("\xff\0a", 3)},
		{"INPCK alone gives NUL", INPCK, "a", {P}, std::string("\0", 1)},
		{"IGNPAR drops it", INPCK | IGNPAR, "ab", {P, N}, "b"},
		{"no INPCK keeps the byte", 0, "a", {P}, "a"},
		{"break with PARMRK", PARMRK, "x", {B}, std::string("\xff\0\0", 3)},
		{"IGNBRK", IGNBRK, "xy", {B, N}, "y"},
		{"ICRNL", ICRNL, "a\r", {}, "a\n"},
		{"IGNCR", IGNCR, "a\rb", {}, "ab"},
		{"INLCR", INLCR, "a\n", {}, "a\r"},
		{"ISTRIP", ISTRIP, "\xe1", {}, "a"},
		{"IUCLC folds Latin-1", IUCLC, "A\xc0", {}, "a\xe0"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		modes([&](ktermios &t) {
			t.c_iflag = c.iflag;
			// Leaving out ICANON and ECHO gives raw input. IEXTEN stays on because IUCLC works
			// only together with it.
			t.c_lflag = IEXTEN;
			t.c_cc[VMIN] = 1;
			t.c_cc[VTIME] = 0;
		});
		input(c.in, c.flags);
		// With a minimum of 0 the read returns what is there and does not wait, so a byte dropped
		// by mistake shows as a mismatch and not as a hang.
		tty->termios.c_cc[VMIN] = 0;
		EXPECT_EQ(read(), c.out);
	}
}

TEST_F(n_tty_test, a_break_with_brkint_interrupts_the_foreground_and_flushes)
{
	ASSERT_TRUE(ktest_as_process([&] {
		ASSERT_GT(session_set(), 0);
		// The test's process becomes the foreground group by hand. The tty owns a reference to
		// that pid, so the old one is put before the new one is stored, and the new one is put and
		// cleared at the end.
		put_pid(tty->pgrp);
		tty->pgrp = get_pid(task_pgrp(current));
		modes([](ktermios &t) {
			t.c_iflag = BRKINT;
			t.c_lflag &= ~ECHO;
		});
		input("ab");
		input("x", {TTY_BREAK});
		EXPECT_TRUE(sig_pending(SIGINT));
		// A signal left pending would interrupt the read that follows.
		flush_signals(current);
		input("c\n");
		EXPECT_EQ(read(), "c\n") << "input before the break was flushed";
		put_pid(tty->pgrp);
		tty->pgrp = nullptr;
	}));
}

TEST_F(n_tty_test, overruns_are_reported_at_most_once_a_second)
{
	modes([](ktermios &t) { t.c_lflag = 0; });
	KlogCapture log;
	// More than a second has to pass before a report is due. The first overrun is then reported at
	// once with a count of 1, and the next three are only counted. After another wait the fifth
	// overrun reports 4, and the sixth is counted without a message.
	ktest_tick(HZ + 1);
	input("xxx", {TTY_OVERRUN, TTY_OVERRUN, TTY_OVERRUN});
	input("x", {TTY_OVERRUN});
	ktest_tick(HZ + 1);
	input("xx", {TTY_OVERRUN, TTY_OVERRUN});
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"ttyK ttyK0: 1 input overrun(s)", "ttyK ttyK0: 4 input overrun(s)"}));
}

TEST_F(n_tty_test, raw_reads_wait_for_vmin_or_vtime)
{
	// Pending canonical input stays readable when the line goes raw.
	modes([](ktermios &t) { t.c_lflag &= ~ECHO; });
	input("ab");
	modes([](ktermios &t) { t.c_lflag &= ~ICANON; });
	EXPECT_EQ(read(), "ab");

	modes([](ktermios &t) {
		// VTIME counts tenths of a second, so 5 means half a second, which is 50 ticks here. With
		// VMIN at 0 the read then ends empty.
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 5;
	});
	unsigned long start = jiffies, end = 0;
	std::string timed = "unset";
	struct task_struct *t = ktest_task_create("timed", [&] {
		timed = read();
		end = jiffies;
	});
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(timed, "");
	EXPECT_GE(end - start, 50ul);
	EXPECT_LT(end - start, 60ul);

	modes([](ktermios &t) {
		t.c_cc[VMIN] = 3;
		t.c_cc[VTIME] = 0;
	});
	// Two bytes are short of the minimum of three, so the reader sleeps. When "cd" arrives the
	// minimum is passed, and the read takes all four bytes, not just three.
	input("ab");
	std::string got;
	struct task_struct *reader = ktest_task_create("reader", [&] { got = read(); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(reader)) << "two bytes of three";
	input("cd");
	ktest_task_finish(reader);
	EXPECT_EQ(got, "abcd");
}

TEST_F(n_tty_test, output_is_post_processed_and_columns_tracked)
{
	struct {
		const char *name;
		u32 oflag;
		const char *written;
		std::string sent;
	} cases[] = {
		{"ONLCR", OPOST | ONLCR, "a\n", "a\r\n"},
		{"ONLCR returns to column 0", OPOST | ONLCR | XTABS, "a\n\t", "a\r\n        "},
		{"XTABS at column 3", OPOST | XTABS, "abc\t|", "abc     |"},
		{"tabs kept", OPOST, "a\t", "a\t"},
		{"OCRNL", OPOST | OCRNL, "a\r", "a\n"},
		{"ONOCR at column 0", OPOST | ONOCR, "\rb\r", "b\r"},
		{"OLCUC in Latin-1", OPOST | OLCUC, "ab\xff\xdf", "AB\xdf\xbf"},
		{"no OPOST", ONLCR | XTABS, "a\n\t", "a\n\t"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		modes([&](ktermios &t) { t.c_oflag = c.oflag; });
		write("\r");
		output();
		// The result counts the bytes taken from the writer, not those sent: "a\n" returns 2
		// although three bytes go out.
		EXPECT_EQ(write(c.written), (ssize_t)strlen(c.written));
		EXPECT_EQ(output(), c.sent);
	}

	// A driver without room takes a short write on a non-blocking file.
	modes([](ktermios &t) { t.c_oflag = OPOST | ONLCR; });
	// "ab" uses two of the three places, and the newline becomes two bytes that must go out
	// together, so it is not started. The file is made non-blocking because the write would
	// otherwise sleep until there is room.
	ktty.write_room = 3;
	f->f_flags |= O_NONBLOCK;
	EXPECT_EQ(write("ab\ncd"), 2) << "the newline needs two bytes of room";
	f->f_flags &= ~O_NONBLOCK;
}

TEST_F(n_tty_test, software_flow_control)
{
	modes([](ktermios &t) { t.c_lflag &= ~ECHO; });
	// \x13 stops output and \x11 starts it. A signal character restarts output even without IXANY,
	// but while the line is closing it is not acted on, and IXANY does not count it as an ordinary
	// byte either.
	struct {
		const char *name;
		bool ixany, closing;
		const char *resume;
		bool resumed;
	} cases[] = {
		{"VSTART", false, false, "\x11", true},
		{"any byte with IXANY", true, false, "x", true},
		{"not without IXANY", false, false, "x", false},
		{"a signal character without IXANY", false, false, "\x03", true},
		{"VSTART while closing", false, true, "\x11", true},
		{"IXANY while closing", true, true, "x", true},
		{"no signal character while closing", true, true, "\x03", false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		modes([&](ktermios &t) { t.c_iflag = IXON | (c.ixany ? IXANY : 0); });
		tty->closing = c.closing;
		input("\x13");
		ASSERT_TRUE(tty->stopped);
		input(c.resume);
		EXPECT_EQ(tty->stopped, !c.resumed);
		tty->closing = false;
		// Cases that end with output still stopped must not pass that state on to the next.
		start_tty(tty);
		output();
	}

	// Turning IXON off restarts output that VSTOP stopped.
	input("\x13");
	ASSERT_TRUE(tty->stopped);
	// Once IXON is off, VSTART is an ordinary byte and could no longer release the line, so the
	// mode change itself has to restart the output.
	modes([](ktermios &t) { t.c_iflag = 0; });
	EXPECT_FALSE(tty->stopped);
}

TEST_F(n_tty_test, a_full_canonical_line_keeps_editing_and_never_throttles)
{
	modes([](ktermios &t) { t.c_lflag &= ~ECHO; });
	// These 4098 characters overfill the ring without a newline. Throttling the sender now would
	// keep out the very newline that a reader is waiting for, so input must stay open.
	input(std::string(4095, 'a') + "XYZ");
	EXPECT_FALSE(test_bit(TTY_THROTTLED, &tty->flags));
	f->f_flags |= O_NONBLOCK;
	loff_t pos = 0;
	char c;
	EXPECT_EQ(kernel_read(f, &c, 1, &pos), -EAGAIN) << "no complete line yet";
	f->f_flags &= ~O_NONBLOCK;
	// The erase also lands in the full ring's last slot (dropping 'Z'),
	// then erases the 'a' before it: the line can still be edited.
	input("\x7f\n");
	std::string line = read();
	EXPECT_TRUE(line == std::string(4094, 'a') + "\n") << line.size() << " bytes, ending " << line.substr(line.size() - 3);
}

TEST_F(n_tty_test, echo_follows_the_output_modes)
{
	// Echo of a newline goes through ONLCR; raw mode echoes nothing special.
	modes([](ktermios &t) { t.c_oflag = OPOST | ONLCR; });
	input("a\tb\n");
	EXPECT_EQ(output(), "a\tb\r\n");
	modes([](ktermios &t) { t.c_oflag = 0; });
	input("c\n");
	EXPECT_EQ(output(), "c\n");
	// The output modes change the echo alone: the lines read back hold a plain newline in both
	// cases.
	EXPECT_EQ(read(), "a\tb\n");
	EXPECT_EQ(read(), "c\n");
}

TEST_F(n_tty_test, echo_a_driver_cannot_take_is_dropped_in_whole_entries)
{
	// Control characters make two-byte echo entries: dropping half of
	// one would show a raw 0xff or ^A byte. Four echo bytes a unit, so
	// that the cuts fall at every offset of it.
	ktty.write_room = 0;
	std::string typed;
	// One unit echoes as ^A, x and y and takes four bytes in the echo ring, so 1300 units need
	// 5200 bytes and overflow its 4096. The typed input is 3900 bytes and still fits its own ring.
	for (int i = 0; i < 1300; i++)
		typed += "\x01xy";
	input(typed);
	ktty.write_room = 65536;
	// The write sends the waiting echo first, now that the driver has room, and its own byte after
	// it.
	EXPECT_EQ(write("z"), 1);
	std::string out = output();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.back(), 'z');
	EXPECT_LT(out.size(), 4096u) << "the backlog was cut below the ring size";
	EXPECT_GT(out.size(), 3000u);
	bool whole = true;
	for (size_t i = 0; i + 1 < out.size(); i++) {
		u8 c = (u8)out[i];
		// A cut entry would show as a raw \xff or \x01, as a caret without its 'A', or as an 'A'
		// without its caret. The loop stops one short of the end, so the look ahead stays inside
		// the string.
		if (c == 0xff || c == 0x01 || (c == '^' && out[i + 1] != 'A') || (c == 'A' && (!i || out[i - 1] != '^')))
			whole = false;
	}
	EXPECT_TRUE(whole) << out.substr(0, 16);
}

TEST(n_tty, inherited_operations_are_the_standard_table_without_owner)
{
	struct tty_ldisc_ops ops = {};
	// The table is copied with its owner cleared, because a discipline built on it has to name its
	// own module as owner.
	n_tty_inherit_ops(&ops);
	EXPECT_STREQ(ops.name, "n_tty");
	EXPECT_EQ(ops.num, N_TTY);
	EXPECT_NE(ops.receive_buf2, nullptr);
	EXPECT_NE(ops.lookahead_buf, nullptr);
	EXPECT_EQ(ops.hangup, nullptr);
	EXPECT_EQ(ops.owner, nullptr);
}

} // namespace

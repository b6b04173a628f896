/*
 * Follows messages from printk into the log ring and out again, as plain text, in the extended
 * form and on consoles. It covers level prefixes, continuation lines, truncation, nested calls,
 * deferred printing and rate limiting. Most checks log something and then read the records back
 * through a KlogCapture or by sequence number, while the console checks look at one string that
 * the fake consoles append to. Ring, clock, task and log level setting are shared by the program,
 * so tests that replace the ring, the task or the level setting restore it.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../kernel/printk/internal.h"
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/fwnode.h>
#include <zelvo/irq_work.h>
#include <zelvo/jiffies.h>

// A console that keeps what it is given.
static std::string console_text;
// Every console made here writes to the same string, so with two registered at once their output
// is mixed.
static void capture_write(struct console *, const char *text, unsigned int len) { console_text.append(text, len); }

// Returns a copy, which is fine because it is not registered yet; the caller must register the
// final object and keep it in place until it is unregistered.
static struct console make_console(const char *name, u16 flags)
{
	struct console c = {};
	strscpy(c.name, name, sizeof(c.name));
	c.write = capture_write;
	c.flags = flags;
	c.index = -1;
	return c;
}

TEST(printk, level_prefixes_give_level_and_flags)
{
	KlogCapture log;
	printk("\001" "4" "text\n");
	printk("no level\n");
	printk(KERN_ERR "%s %d\n", "formatted", 42);
	printk(KERN_INFO KERN_ERR "two prefixes\n");
	// Without a newline the record stays open for a continuation and is hidden from readers. The
	// next message closes it, which is why the count goes from four to six.
	printk(KERN_NOTICE "unfinished");
	EXPECT_EQ(log.lines().size(), 4u) << "readers see only finished records";
	printk("\n");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 6u);
	EXPECT_EQ(lines[0].level, 4);
	EXPECT_EQ(lines[0].text, "text") << "the final newline is not stored";
	EXPECT_EQ(lines[0].flags, (unsigned)LOG_NEWLINE);
	EXPECT_EQ(lines[1].level, 4) << "default message level";
	EXPECT_EQ(lines[2].level, 3);
	EXPECT_EQ(lines[2].text, "formatted 42");
	EXPECT_EQ(lines[3].level, 6) << "the first level found wins";
	EXPECT_EQ(lines[3].text, "two prefixes");
	EXPECT_EQ(lines[4].text, "unfinished");
	EXPECT_EQ(lines[4].flags, 0u) << "finalized by the next record, still without newline";
	EXPECT_EQ(lines[5].text, "");
	EXPECT_EQ(printk_get_level_value(KERN_NOTICE "x"), 5);
	EXPECT_EQ(printk_get_level_value("x"), -1);
}

TEST(printk, continuation_extends_only_the_callers_unfinished_record)
{
	KlogCapture log;
	printk(KERN_INFO "start");
	pr_cont(" middle");
	pr_cont(" end\n");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "start middle end");
	EXPECT_EQ(lines[0].level, 6);
	EXPECT_EQ(lines[0].flags, (unsigned)LOG_NEWLINE);

	// From another task it is a record of its own, flagged as continuation
	// ('c' in the extended header).
	log.clear();
	printk(KERN_INFO "first");
	// Continuations are matched to the task that wrote the open record, so a task with another pid
	// must get a record of its own.
	struct task_struct other = init_task;
	other.pid = 7;
	struct task_struct *saved = current;
	set_current(&other);
	pr_cont(" other\n");
	set_current(saved);
	printk(KERN_INFO "closing\n");
	lines = log.lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].text, "first");
	EXPECT_EQ(lines[0].flags, 0u) << "ended without a newline";
	EXPECT_EQ(lines[1].text, " other");
	EXPECT_EQ(lines[1].flags, (unsigned)(LOG_CONT | LOG_NEWLINE));
	char out[PRINTK_OUTBUF_SIZE], scratch[PRINTK_MAX_RECORD];
	struct printk_output o = {out, scratch, 0, 0, 0};
	// The closing message is the last record, so two before the next sequence number is the
	// continuation from the other task.
	ASSERT_TRUE(printk_next_message(&o, log_ring_next_seq(printk_ring) - 2, true, false));
	EXPECT_NE(std::string(out).find(",c; other\n"), std::string::npos) << out;

	// A finished record cannot be extended.
	log.clear();
	printk(KERN_INFO "done\n");
	pr_cont("late\n");
	lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1].text, "late");
}

// Points printk at a small ring of its own for a scope.
struct SmallLog {
	std::vector<char> text;
	std::vector<log_desc> descs;
	std::vector<log_info> infos;
	struct log_ring ring;
	struct log_ring *saved_ring;
	u32 saved_len;

	SmallLog(unsigned int text_bits, unsigned int desc_bits)
		: text(1u << text_bits), descs(1u << desc_bits), infos(1u << desc_bits), saved_ring(printk_ring),
		  saved_len(log_buf_len)
	{
		log_ring_init(&ring, text.data(), text_bits, descs.data(), desc_bits, infos.data());
		printk_ring = &ring;
		// Kept in step with the ring, so that size and storage describe the same buffer.
		log_buf_len = 1u << text_bits;
	}
	~SmallLog()
	{
		// The destructor body runs before the vectors are freed, so printk is off the small ring
		// by the time its memory goes.
		printk_ring = saved_ring;
		log_buf_len = saved_len;
	}
};

TEST(printk, a_message_the_ring_cannot_take_is_stored_truncated)
{
	SmallLog small(9, 4);
	// 601 bytes exceed the ring; a quarter of the buffer (128 bytes) is
	// kept: 117 bytes rendered with the marker behind them. The level
	// prefix leaves the text, and so does the newline that was cut off.
	std::string big(600, 'x');
	// A quarter of 512 bytes is 128, and the 11 characters of the marker leave 117 for the
	// rendered message. The return value counts what was stored: 114 characters of text plus the
	// marker.
	EXPECT_EQ(printk(KERN_ERR "%s\n", big.c_str()), 114 + 11);
	// The truncated record has lost its newline and is still open, so another message is needed to
	// close it before it can be read.
	printk(KERN_ERR "next\n");
	char buf[256];
	struct log_info info;
	struct log_record r = {&info, buf, sizeof(buf)};
	ASSERT_TRUE(log_ring_read_valid(&small.ring, 0, &r));
	EXPECT_EQ(std::string(buf, info.text_len), std::string(114, 'x') + "<truncated>");
	EXPECT_EQ(info.level, 3);
	EXPECT_EQ(info.flags, 0u);
}

// A node whose name is printed by printk with its own name in it: a printk
// from inside printk, nesting until the recursion limit stops it.
static int nest_depth;
static int nest_deepest_attempt;
static struct fwnode_handle nest_node;
static const char *nest_get_name(const struct fwnode_handle *)
{
	// The test's own stop at six lies above printk's limit, so it does not hide that limit and
	// still ends the recursion if the limit should fail.
	if (nest_depth < 6) {
		nest_depth++;
		nest_deepest_attempt = max(nest_deepest_attempt, nest_depth);
		// Formatting the node name calls this function again and so starts the next store. The
		// fifth store is refused before any formatting, which is why depth six is never tried.
		printk(KERN_INFO "depth %d %pfwP\n", nest_depth, &nest_node);
		nest_depth--;
	}
	return "n";
}

TEST(printk, nesting_deeper_than_four_stores_nothing)
{
	static const struct fwnode_operations ops = {.get_name = nest_get_name};
	fwnode_init(&nest_node, &ops);
	KlogCapture log;
	nest_get_name(&nest_node);
	EXPECT_EQ(nest_deepest_attempt, 5) << "the fifth store gets no further than its check";
	int deepest = 0;
	// "depth " is six characters long, so t[6] is the digit of the depth.
	for (auto &t : log.texts())
		deepest = max(deepest, t[6] - '0');
	EXPECT_EQ(deepest, 4);
	EXPECT_TRUE(log.contains("depth 1 n"));
	// Two formatting passes per store: 1 + 2 + 4 + 8 records.
	EXPECT_EQ(log.lines().size(), 15u);
}

TEST(printk, deferred_messages_print_from_the_irq_work)
{
	printk_log_buf_setup(0);
	struct console con = make_console("def", 0);
	register_console(&con);
	console_text.clear();
	printk_deferred(KERN_ERR "later\n");
	EXPECT_EQ(console_text, "") << "never from the calling context";
	unsigned long flags;
	// The work is run by hand with interrupts off, the way it would run from an interrupt.
	local_irq_save(flags);
	irq_work_run();
	local_irq_restore(flags);
	EXPECT_NE(console_text.find("later\n"), std::string::npos);

	// Inside a deferred section every message waits likewise.
	console_text.clear();
	printk_deferred_section_enter();
	printk(KERN_ERR "inside\n");
	printk_deferred_section_exit();
	EXPECT_EQ(console_text, "");
	local_irq_save(flags);
	irq_work_run();
	local_irq_restore(flags);
	EXPECT_NE(console_text.find("inside\n"), std::string::npos);
	EXPECT_EQ(unregister_console(&con), 0);
}

TEST(printk, line_prefixes_and_record_lines)
{
	struct log_info info = {};
	info.ts_nsec = 1500000000ULL;
	info.level = 6;
	info.facility = 1;
	char prefix[PRINTK_PREFIX_MAX];
	printk_prefix_format(&info, false, true, prefix);
	EXPECT_STREQ(prefix, "[    1.500000] ");
	// The number in angle brackets is facility times eight plus level: 1 * 8 + 6 gives 14.
	printk_prefix_format(&info, true, true, prefix);
	EXPECT_STREQ(prefix, "<14>[    1.500000] ");
	EXPECT_EQ(printk_prefix_format(&info, false, false, prefix), 0u);

	// The prefix takes 15 bytes, so "a" with its newline needs 17 and "bcd" needs 19, together 36.
	// Sizes 33 and 19 therefore keep only the first line, and "abcdefgh" with 24 bytes does not
	// fit into 20 at all.
	struct {
		const char *text;
		unsigned int size;
		const char *want;
	} cases[] = {
		{"a\nb", 64, "[    1.500000] a\n[    1.500000] b\n"},
		{"a\n", 64, "[    1.500000] a\n[    1.500000] \n"},
		{"", 64, "[    1.500000] \n"},
		// No room for the second line: it is dropped.
		{"a\nbcd", 33, "[    1.500000] a\n"},
		// Room for the first line only: the rest is cut after it.
		{"a\nbcd", 19, "[    1.500000] a\n"},
		// Lines are never split: one that does not fit is dropped.
		{"abcdefgh", 20, ""},
	};
	for (auto &c : cases) {
		char buf[64] = {};
		memcpy(buf, c.text, strlen(c.text));
		info.text_len = (u16)strlen(c.text);
		// Formatting happens in place: the buffer holds the raw text on entry and the prefixed
		// lines afterwards. The claimed size may be smaller than the array to provoke a shortage.
		struct log_record r = {&info, buf, c.size};
		unsigned int len = printk_record_format(&r, false, true);
		EXPECT_EQ(std::string(buf), c.want) << c.text;
		EXPECT_EQ(len, strlen(c.want)) << c.text;
		// A text has one line more than it has newlines, so "a\n" counts as two, the second of
		// them empty.
		unsigned int lines = 1;
		for (const char *p = c.text; *p; p++)
			lines += *p == '\n';
		// The predicted size assumes that nothing is dropped, so it is compared only where the
		// buffer is large enough.
		if (c.size == 64)
			EXPECT_EQ(printk_record_formatted_size(&info, lines, false, true), len) << c.text;
	}
}

// Collects the arguments into a va_list, because the device tag can only be passed to vprintk_emit
// directly.
static int emit(const struct log_dev_info *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_INFO, dev, fmt, args);
	va_end(args);
	return r;
}

TEST(printk, extended_form_escapes_text_and_carries_the_device_tag)
{
	KlogCapture log;
	// Taken before the message so that the expected header can be worked out; the header carries
	// the time in microseconds, hence the division by 1000.
	u64 t0 = ktest_clock_ns();
	printk(KERN_NOTICE "tab\there\\\n");
	struct log_dev_info dev = {};
	strscpy(dev.subsystem, "net", sizeof(dev.subsystem));
	strscpy(dev.device, "+eth\x7f", sizeof(dev.device));
	emit(&dev, "tagged");

	u64 seq = log_ring_next_seq(printk_ring) - 2;
	char out[PRINTK_OUTBUF_SIZE], scratch[PRINTK_MAX_RECORD];
	struct printk_output o = {out, scratch, 0, 0, 0};
	ASSERT_TRUE(printk_next_message(&o, seq, true, false));
	char want[128];
	// Level 5 with facility 0 gives the leading 5, and the dash means no continuation. The tab
	// becomes \x09 and the backslash \x5c.
	snprintf(want, sizeof(want), "5,%llu,%llu,-;tab\\x09here\\x5c\n", (unsigned long long)seq,
		 (unsigned long long)(t0 / 1000));
	EXPECT_EQ(std::string(out), want);
	EXPECT_EQ(o.outbuf_len, strlen(want));

	ASSERT_TRUE(printk_next_message(&o, seq + 1, true, false));
	std::string s(out);
	EXPECT_EQ(s.substr(s.find(';')), ";tagged\n SUBSYSTEM=net\n DEVICE=+eth\\x7f\n");
	EXPECT_EQ(log.lines().back().flags, (unsigned)LOG_NEWLINE) << "a device tag finishes the record";
}

TEST(printk, timed_ratelimit)
{
	unsigned long last = 0;
	EXPECT_TRUE(printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, jiffies);
	EXPECT_FALSE(printk_timed_ratelimit(&last, 100));
	// The limit of 100 milliseconds is 10 ticks here, so 11 ticks are just past it.
	ktest_tick(11);
	EXPECT_TRUE(printk_timed_ratelimit(&last, 100)) << "more than 10 ticks later";
}

TEST(printk, consoles_get_prefixed_lines_above_the_console_level_only)
{
	struct console con = make_console("test", 0);
	console_text.clear();
	register_console(&con);
	EXPECT_NE(console_text.find("printk: console [test0] enabled\n"), std::string::npos) << console_text;

	console_text.clear();
	// Moves the clock to half past the next full second: from 3.2 s it advances by 0.8 and 0.5 to
	// 4.5 s. The fraction in the stamp is then known in advance.
	ktest_clock_advance_ns(1000000000ULL - ktest_clock_ns() % 1000000000ULL + 500000000ULL);
	u64 now = ktest_clock_ns();
	char stamp[32];
	snprintf(stamp, sizeof(stamp), "[%5lu.500000] ", (unsigned long)(now / 1000000000ULL));
	printk(KERN_ERR "a\nb\n");
	// Both lines belong to one record and carry the same stamp, and each gets its own prefix.
	EXPECT_EQ(console_text, std::string(stamp) + "a\n" + stamp + "b\n");

	// Records at or above the console level are consumed without output.
	console_text.clear();
	printk(KERN_DEBUG "quiet\n");
	EXPECT_EQ(console_text, "");
	ignore_loglevel = true;
	printk(KERN_DEBUG "loud\n");
	ignore_loglevel = false;
	EXPECT_NE(console_text.find("loud"), std::string::npos);

	// An extended console gets the record header.
	struct console ext = make_console("ext", CON_EXTENDED);
	register_console(&ext);
	// Cleared only after the registration, whose own messages would otherwise be part of the text.
	console_text.clear();
	printk(KERN_NOTICE "both\n");
	EXPECT_NE(console_text.find(",-;both\n"), std::string::npos) << console_text;
	EXPECT_EQ(unregister_console(&ext), 0);
	EXPECT_EQ(unregister_console(&con), 0);
	EXPECT_EQ(unregister_console(&con), -ENODEV);
}

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../kernel/printk/printk_ringbuffer.h"
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

// A console that keeps what it is given.
static std::string console_text;
static void capture_write(struct console *, const char *text, unsigned int len) { console_text.append(text, len); }

static struct console make_console(const char *name, u16 flags)
{
	struct console c = {};
	for (size_t i = 0; name[i] && i + 1 < sizeof(c.name); i++)
		c.name[i] = name[i];
	c.write = capture_write;
	c.flags = flags;
	c.index = -1;
	return c;
}

TEST(printk, level_prefixes_give_level_and_flags)
{
	KlogCapture log;
	printk(KERN_WARNING "text\n");
	printk("no level\n");
	printk(KERN_ERR "%s %d\n", "formatted", 42);
	printk(KERN_INFO KERN_ERR "two prefixes\n");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].level, 4);
	EXPECT_EQ(lines[0].text, "text") << "the final newline is not stored";
	EXPECT_EQ(lines[0].flags, (unsigned)LOG_NEWLINE);
	EXPECT_EQ(lines[1].level, 4) << "default message level";
	EXPECT_EQ(lines[2].level, 3);
	EXPECT_EQ(lines[2].text, "formatted 42");
	EXPECT_EQ(lines[3].level, 6) << "the first level found wins";
	EXPECT_EQ(lines[3].text, "two prefixes");
	EXPECT_EQ(printk_get_level_value(KERN_NOTICE "x"), 5);
	EXPECT_EQ(printk_get_level_value("x"), -1);
}

TEST(printk, continuation_extends_the_callers_unfinished_record)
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

	// From another task it is a record of its own, flagged as continuation.
	log.clear();
	printk(KERN_INFO "first");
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
	// A finished record cannot be extended.
	log.clear();
	printk(KERN_INFO "done\n");
	pr_cont("late\n");
	lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1].text, "late");
}

TEST(printk, consoles_print_lines_with_time_stamps_and_levels)
{
	struct console con = make_console("test", 0);
	console_text.clear();
	register_console(&con);
	EXPECT_NE(console_text.find("printk: console [test0] enabled\n"), std::string::npos) << console_text;

	console_text.clear();
	u64 t0 = ktest_clock_ns();
	ktest_clock_advance_ns(1500000000ULL - t0 % 1000000000ULL + 1000000000ULL * 0);
	u64 now = ktest_clock_ns();
	char expect[64];
	snprintf(expect, sizeof(expect), "[%5lu.%06lu] a\n", (unsigned long)(now / 1000000000ULL),
		 (unsigned long)(now % 1000000000ULL / 1000));
	printk(KERN_ERR "a\nb\n");
	std::string want = std::string(expect) + std::string(expect).substr(0, strlen(expect) - 2) + "b\n";
	EXPECT_EQ(console_text, want) << "each line gets the prefix";
	EXPECT_EQ(std::string(expect).substr(0, 14).find(".500000]"), 6u);

	// Records at or above the console level are consumed without output.
	console_text.clear();
	printk(KERN_DEBUG "quiet\n");
	EXPECT_EQ(console_text, "");
	ignore_loglevel = true;
	printk(KERN_DEBUG "loud\n");
	ignore_loglevel = false;
	EXPECT_NE(console_text.find("loud"), std::string::npos);
	EXPECT_EQ(unregister_console(&con), 0);
	EXPECT_EQ(unregister_console(&con), -ENODEV);
}

TEST(printk, extended_consoles_get_the_record_header)
{
	struct console con = make_console("ext", CON_EXTENDED);
	register_console(&con);
	console_text.clear();
	printk(KERN_NOTICE "tab\there\\\n");
	std::string &t = console_text;
	ASSERT_FALSE(t.empty());
	EXPECT_EQ(t.substr(0, 2), "5,");
	EXPECT_NE(t.find(",-;tab\\x09here\\x5c\n"), std::string::npos) << t;
	unregister_console(&con);
}

TEST(printk, deferred_messages_wait_for_a_flush)
{
	struct console con = make_console("def", 0);
	register_console(&con);
	console_text.clear();
	printk_deferred(KERN_ERR "later\n");
	EXPECT_EQ(console_text.find("later"), std::string::npos);
	console_flush_all();
	EXPECT_NE(console_text.find("later"), std::string::npos);
	unregister_console(&con);
}

TEST(printk, full_ring_recycles_the_oldest_records)
{
	u64 first = log_ring_first_valid_seq(printk_ring);
	KlogCapture log;
	char big[900];
	memset(big, 'z', sizeof(big) - 1);
	big[sizeof(big) - 1] = 0;
	for (int i = 0; i < 200; i++)
		printk(KERN_DEBUG "%d %s\n", i, big);
	EXPECT_GT(log_ring_first_valid_seq(printk_ring), first);
	auto lines = log.lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back().text.substr(0, 4), "199 ");
	EXPECT_LT(lines.size(), 200u) << "131072 bytes hold fewer than 200 of these";
}

TEST(panic, taint_string_lists_every_flag)
{
	EXPECT_EQ(test_taint(TAINT_DIE), 0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	EXPECT_EQ(std::string(taint_flags_string()), "Tainted: G      D W         ");
	EXPECT_EQ(test_taint(TAINT_DIE), 1);
	EXPECT_EQ(taint_mask_get() & 0x280UL, 0x280UL);
}

TEST(panic, panic_prints_its_message_once_and_stops)
{
	KlogCapture log;
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { panic("disk %s gone\n", "sda"); }, &msg));
	EXPECT_EQ(msg, "disk sda gone");
	auto texts = log.texts();
	ASSERT_FALSE(texts.empty());
	EXPECT_EQ(texts[0], "Kernel panic - not syncing: disk sda gone");
	EXPECT_EQ(log.lines()[0].level, 0);
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
}

TEST(panic, warnings_print_cut_here_and_count)
{
	KlogCapture log;
	unsigned int before = warn_count;
	__warn_printk(KERN_WARNING "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
		      (size_t)9, "x", (size_t)8);
	warn_report(nullptr, 0, (void *)0, TAINT_WARN, nullptr, nullptr);
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 3u);
	EXPECT_EQ(texts[0], "------------[ cut here ]------------");
	EXPECT_EQ(texts[1], "memcpy: detected field-spanning write (size 9) of single x (size 8)");
	EXPECT_EQ(texts[2].rfind("WARNING: CPU: 0 PID: 0 at ", 0), 0u) << texts[2];
	EXPECT_EQ(texts.back(), "---[ end trace 0000000000000000 ]---");
	EXPECT_EQ(warn_count, before + 1);

	warn_limit = warn_count + 1;
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { warn_limit_check("kernel"); }, &msg));
	EXPECT_EQ(msg, "kernel: system warned too often (kernel.warn_limit is " + std::to_string(warn_limit) + ")");
	warn_limit = 0;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
}

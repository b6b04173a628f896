/*
 * Drives the panic, warning, oops and taint code and checks what it leaves behind: the captured
 * log lines with their levels, the message handed to the panic catcher, and the counters and
 * switches. A test usually opens a KlogCapture, triggers the report and then compares the texts by
 * position or order. Code that is expected to panic runs inside ktest_catch_panic, which tells
 * whether it did and can hand back the message. The switches are globals, so a test that sets one
 * for a single panic puts it back before the next step.
 */
#include <algorithm>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/notifier.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/sched.h>
#include <arch/ptrace.h>

TEST(panic, taint_string_lists_every_flag)
{
	// This has to run before the first add_taint, because the flags add up.
	EXPECT_STREQ(taint_flags_string(), "Not tainted");
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	// Each flag has a fixed column, so the blanks count: with G as column 0, D stands in column 7
	// and W in column 9, the same as their bit numbers.
	EXPECT_EQ(std::string(taint_flags_string()), "Tainted: G      D W         ");
	EXPECT_EQ(test_taint(TAINT_DIE), 1);
	EXPECT_EQ(test_taint(TAINT_USER), 0);
	// Bit 7 for TAINT_DIE (0x80) and bit 9 for TAINT_WARN (0x200) together give 0x280.
	EXPECT_EQ(taint_mask_get(), 0x280UL);
}

static int notified;
static std::string notified_msg;
static int panic_notify(struct notifier_block *, unsigned long event, void *data)
{
	// The event is stored plus one, so that event 0 can be told from a notifier that was not
	// called.
	notified = (int)event + 1;
	notified_msg = (const char *)data;
	return NOTIFY_DONE;
}

// Written by the dump callbacks of both the panic test and the oops test.
static int dumped_reason;
static void panic_dump(struct kmsg_dump_client *, enum kmsg_dump_reason reason) { dumped_reason = reason; }

// Expects panic_timeout to be 1 on entry, which is where the "1 seconds" of the last line comes
// from. The notifier and the dumper live on this stack frame, so both must be unregistered before
// the test returns.
TEST(panic, panic_reports_once_and_restarts_after_its_timeout)
{
	struct notifier_block nb = {panic_notify, nullptr, 0};
	struct kmsg_dump_client dumper = {};
	dumper.dump = panic_dump;
	ASSERT_EQ(atomic_notifier_chain_register(&panic_notifier_list, &nb), 0);
	ASSERT_EQ(kmsg_dump_register(&dumper), 0);

	KlogCapture log;
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { panic("disk %s gone\n", "sda"); }, &msg));
	EXPECT_EQ(msg, "disk sda gone") << "one trailing newline dropped";
	EXPECT_EQ(notified, 1) << "event 0";
	EXPECT_EQ(notified_msg, "disk sda gone");
	EXPECT_EQ(dumped_reason, KMSG_DUMP_PANIC);
	auto lines = log.lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].text, "Kernel panic - not syncing: disk sda gone");
	EXPECT_EQ(lines[0].level, 0);
	EXPECT_EQ(lines.back().text, "Rebooting in 1 seconds..");
	EXPECT_EQ(lines.back().level, 0);

	// Without a timeout it waits for ever after its last line, and nothing
	// is logged from then on.
	log.clear();
	panic_timeout = 0;
	EXPECT_TRUE(ktest_catch_panic([] {
		panic("no way out\n");
	}));
	// Back to the value that the restart check above relied on.
	panic_timeout = 1;
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 2u);
	EXPECT_EQ(texts[0], "Kernel panic - not syncing: no way out");
	EXPECT_EQ(texts.back(), "---[ end Kernel panic - not syncing: no way out ]---");

	EXPECT_EQ(atomic_notifier_chain_unregister(&panic_notifier_list, &nb), 0);
	EXPECT_EQ(kmsg_dump_unregister(&dumper), 0);

	// Claimed already by this processor: a second claim returns.
	panic_cpu = 0;
	// Runs outside ktest_catch_panic because it must return: panic_cpu already holds 0, this
	// processor's number.
	nmi_panic(nullptr, "again");
	// With -1 no processor holds the claim, so the next nmi_panic takes it and panics.
	panic_cpu = -1;
	EXPECT_TRUE(ktest_catch_panic([] { nmi_panic(nullptr, "from nmi"); }, &msg));
	EXPECT_EQ(msg, "from nmi");
}

static void warn_at_site(void)
{
	// File and line are made up, so the expected text stays the same wherever this function
	// stands. No registers and no message arguments are passed.
	warn_report("drivers/net/x.c", 42, (void *)warn_at_site, TAINT_WARN, nullptr, nullptr);
}

// A warning trap hands its registers: they are shown (with their call
// trace) between the module list and the end line.
TEST(panic, a_warning_with_registers_shows_them)
{
	ktest_expect_warning("kernel/x.c:");
	KlogCapture log;
	struct pt_regs regs = {};
	regs.nip = 0xc0012340;
	regs.link = 0xc0012000;
	warn_report("kernel/x.c", 7, (void *)regs.nip, TAINT_WARN, &regs, nullptr);
	auto texts = log.texts();
	// Gives the index of the first line that starts with the prefix, or -1. A search with rfind
	// from position 0 can match only at the start of the text.
	auto at = [&](const char *prefix) {
		for (size_t i = 0; i < texts.size(); i++)
			if (texts[i].rfind(prefix, 0) == 0)
				return (long)i;
		return -1L;
	};
	long modules = at("Modules linked in:"), nip = at("NIP:  c0012340 LR: c0012000 "), end = at("---[ end trace ");
	// Ruling out -1 here matters for the next two checks: as each index must be greater than the
	// one before, a missing line fails them too.
	ASSERT_GE(modules, 0);
	EXPECT_GT(nip, modules);
	EXPECT_GT(end, nip);
}

TEST(panic, a_warning_reports_in_one_form_and_counts)
{
	ktest_expect_warning("drivers/net/x.c:");
	KlogCapture log;
	// The count is compared with its earlier value because other warnings may have been counted
	// already.
	unsigned int before = warn_count;
	// The message is printed first and the report follows from warn_at_site. The cut line
	// therefore comes before the message, the WARNING line comes right after it, and the pair
	// raises warn_count by one only.
	__warn_printk(KERN_WARNING "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
		      (size_t)9, "x", (size_t)8);
	warn_at_site();
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 5u);
	EXPECT_EQ(texts[0], "------------[ cut here ]------------");
	EXPECT_EQ(texts[1], "memcpy: detected field-spanning write (size 9) of single x (size 8)");
	EXPECT_EQ(texts[2].rfind("WARNING: CPU: 0 PID: 0 at drivers/net/x.c:42 ", 0), 0u) << texts[2];
	EXPECT_EQ(texts[3], "Modules linked in:");
	EXPECT_EQ(texts.back(), "---[ end trace 0000000000000000 ]---");
	EXPECT_EQ(warn_count, before + 1);
	EXPECT_TRUE(test_taint(TAINT_WARN));
	// An unsigned 32-bit count needs at most ten digits, a newline and the terminator, 12 bytes in
	// all.
	char buf[32];
	int shown = warn_count_show(buf);
	EXPECT_EQ(shown, (int)strlen(buf));
	EXPECT_EQ(std::string(buf), std::to_string(warn_count) + "\n");

	// With a limit of 3 the third warning panics.
	warn_count = 0;
	// The count goes from 0 to 1 and 2 without a panic, and the third warning brings it to 3,
	// which equals the limit and panics.
	warn_limit = 3;
	std::string msg;
	EXPECT_FALSE(ktest_catch_panic([] {
		warn_at_site();
		warn_at_site();
	}));
	EXPECT_TRUE(ktest_catch_panic(warn_at_site, &msg));
	EXPECT_EQ(msg, "kernel: system warned too often (kernel.warn_limit is 3)");
	warn_limit = 0;

	// "panic_on_warn" panics at once, and only once.
	panic_on_warn = 1;
	EXPECT_TRUE(ktest_catch_panic([] { warn_limit_check("kernel"); }, &msg));
	EXPECT_EQ(msg, "kernel: panic_on_warn set ...");
	// Nothing in the test clears the switch, so the 0 shows that the panicking path did it.
	EXPECT_EQ(panic_on_warn, 0);
}

// Kept in a function of its own so that repeated calls reach the same WARN_ONCE. The once mark
// belongs to the place in the code, and two separate uses would each fire.
static void warn_once_site(void) { WARN_ONCE(1, "once only %d\n", 1); }

TEST(panic, clearing_once_marks_lets_a_warning_fire_again)
{
	ktest_expect_warning("tests/kernel/test_panic.cpp:");
	KlogCapture log;
	warn_once_site();
	warn_once_site();
	// Reads the whole capture again on each call. The log is not cleared in between, so the second
	// count includes the first message: 1, then 2.
	auto count = [&] {
		int n = 0;
		for (auto &t : log.texts())
			n += t == "once only 1";
		return n;
	};
	EXPECT_EQ(count(), 1);
	EXPECT_EQ(clear_warn_once_set(1), 0);
	warn_once_site();
	EXPECT_EQ(count(), 2);
}

TEST(panic, boot_switches)
{
	// Writable arrays, so that a setup function may split its argument in place.
	char zero[] = "0", bad[] = "zz", mask[] = "200,nousertaint";
	EXPECT_EQ(panic_on_taint_setup(zero), -EINVAL);
	EXPECT_EQ(panic_on_taint_setup(bad), -EINVAL);
	EXPECT_EQ(panic_on_taint_setup(nullptr), -EINVAL);
	// None of the three refused arguments changed the mask.
	EXPECT_EQ(panic_on_taint, 0UL);
	KlogCapture log;
	EXPECT_EQ(panic_on_taint_setup(mask), 0);
	// The digits are read as hexadecimal without a prefix: "200" becomes 0x200, the bit of
	// TAINT_WARN, which is why the add_taint below panics.
	EXPECT_EQ(panic_on_taint, 0x200UL);
	EXPECT_TRUE(panic_on_taint_nousertaint);
	EXPECT_TRUE(log.contains("panic_on_taint: bitmask=0x200 nousertaint_mode=enabled"));
	// A taint in the mask panics, once.
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { add_taint(TAINT_WARN, LOCKDEP_STILL_OK); }, &msg));
	EXPECT_EQ(msg, "panic_on_taint set ...");
	EXPECT_EQ(panic_on_taint, 0UL);
	// The panic cleared the mask but not this flag.
	panic_on_taint_nousertaint = false;

	char panic_word[] = "panic", other[] = "other";
	panic_on_oops = 0;
	// An unknown word is ignored with 0, whereas a missing one is an error.
	EXPECT_EQ(oops_setup(other), 0);
	EXPECT_EQ(panic_on_oops, 0);
	EXPECT_EQ(oops_setup(panic_word), 0);
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_EQ(oops_setup(nullptr), -EINVAL);

	struct {
		const char *arg;
		int mode;
	} modes[] = {{"off", CPU_MITIGATIONS_OFF}, {"auto,nosmt", CPU_MITIGATIONS_AUTO_NOSMT}, {"auto", CPU_MITIGATIONS_AUTO}};
	// "auto" is the last of the three, and the unknown word below is expected to leave that mode
	// in place.
	for (auto &m : modes) {
		char buf[16];
		strscpy(buf, m.arg, sizeof(buf));
		mitigations_parse_cmdline(buf);
		EXPECT_EQ(cpu_mitigations, m.mode) << m.arg;
	}
	char unknown[] = "maybe";
	log.clear();
	mitigations_parse_cmdline(unknown);
	EXPECT_EQ(cpu_mitigations, CPU_MITIGATIONS_AUTO);
	EXPECT_TRUE(log.contains("Unsupported mitigations=maybe, system may still be vulnerable"));
	EXPECT_EQ(log.lines().back().level, 2);
}

static void oops_dump(struct kmsg_dump_client *, enum kmsg_dump_reason reason) { dumped_reason = reason; }

TEST(panic, the_oops_bracket_ends_the_report_and_dumps)
{
	ktest_expect_warning("Oops: test");
	struct kmsg_dump_client dumper = {};
	dumper.dump = oops_dump;
	ASSERT_EQ(kmsg_dump_register(&dumper), 0);
	KlogCapture log;
	// The report goes between the two calls. The closing call writes the end line and then runs
	// the registered dumpers with the oops reason.
	oops_begin_common();
	printk(KERN_EMERG "Oops: test, sig: 11 [#1]\n");
	oops_end_common();
	EXPECT_EQ(log.texts().back(), "---[ end trace 0000000000000000 ]---");
	EXPECT_EQ(dumped_reason, KMSG_DUMP_OOPS);
	EXPECT_EQ(kmsg_dump_unregister(&dumper), 0);
}

TEST(panic, the_timer_bit_of_panic_print_dumps_the_timer_list)
{
	KlogCapture log;
	panic_print = 0x4;
	EXPECT_TRUE(ktest_catch_panic([] { panic("timers\n"); }));
	// Put back before the checks, so that a failed assertion cannot leave the bit set.
	panic_print = 0;
	auto texts = log.texts();
	auto at = std::find(texts.begin(), texts.end(), "Timer List Version: v0.9");
	ASSERT_NE(at, texts.end());
	EXPECT_GT(at - texts.begin(), 0) << "after the panic line";
	// The search starts at the header, so the processor line must come after it.
	EXPECT_NE(std::find(at, texts.end(), "Per CPU device: 0"), texts.end());
}

TEST(panic, the_task_and_memory_bits_of_panic_print_list_every_task_and_the_memory_report)
{
	ktest_sched_boot();
	// The task sets its state and gives up the processor, so the list has an entry in state S to
	// show.
	struct task_struct *t = ktest_task_create("asleep", [] {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	ktest_run_tasks();
	KlogCapture log;
	// Bits 0x1 and 0x2 together.
	panic_print = 0x3;
	EXPECT_TRUE(ktest_catch_panic([] { panic("summaries\n"); }));
	panic_print = 0;
	auto texts = log.texts();
	auto panic_line = std::find(texts.begin(), texts.end(), "Kernel panic - not syncing: summaries");
	auto task_line = std::find_if(texts.begin(), texts.end(),
				      [](const std::string &s) { return s.rfind("task:asleep          state:S", 0) == 0; });
	auto mem_line = std::find(texts.begin(), texts.end(), "Mem-Info:");
	ASSERT_NE(panic_line, texts.end());
	ASSERT_NE(task_line, texts.end()) << "bit 0x1: the task list";
	ASSERT_NE(mem_line, texts.end()) << "bit 0x2: the memory summary";
	// These iterators point into one vector, so comparing them compares line positions.
	EXPECT_LT(panic_line, task_line);
	EXPECT_LT(task_line, mem_line);
	// The sleeper has to be woken and run to its end before its reference is dropped.
	wake_up_process(t);
	ktest_run_tasks();
	ktest_task_put(t);
}

/*
 * Drives the console layer with fake consoles that append what they are given to a string, and
 * checks which consoles get enabled, which one leads the list, what text each receives and which
 * thread prints it. printk stores a record, and the holder of the console lock prints what is
 * pending when releasing it. The console list, the selection table and the log are shared by the
 * whole program, so tests that depend on selections clear them and each test takes its consoles
 * off the list before they go out of scope. One test adds a second thread to pass the lock between
 * two printers.
 */
#include <atomic>
#include <thread>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../kernel/printk/internal.h"
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/sprintf.h>

// A console that keeps what it is given in a string of its own.
struct TestConsole {
	struct console con = {};
	std::string text;

	static void write(struct console *c, const char *s, unsigned int len)
	{
		// The callback is a plain function pointer without an object, so the way back to the
		// TestConsole goes through con.data.
		static_cast<TestConsole *>(c->data)->text.append(s, len);
	}
	// Gives out no driver. What counts in these tests is whether the console has this hook at all.
	static struct tty_driver *device(struct console *, int *) { return nullptr; }

	TestConsole(const char *name, u16 flags, bool tty = false)
	{
		strscpy(con.name, name, sizeof(con.name));
		con.write = write;
		con.flags = flags;
		// No number chosen yet: registration assigns one, so "back" becomes back0, while a console
		// refused early still shows -1, as in "late-1".
		con.index = -1;
		// Ties the console to this very object, so it must not be copied or moved once
		// constructed.
		con.data = this;
		if (tty)
			con.device = device;
	}
	bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
};

// The preferred index refers to a slot of the table, so the table, the index and the command-line
// flag are cleared together.
static void selections_reset()
{
	memset(console_cmdline, 0, sizeof(console_cmdline));
	console_preferred_index = -1;
	console_set_on_cmdline = false;
}

// First: the handover needs every console of the program still in place.
TEST(console, a_waiting_printer_takes_over_between_records)
{
	// These are static so that the write lambda can use them without a capture; a capturing lambda
	// would not convert to the function pointer that con.write needs.
	static std::atomic<int> stage{0};
	static std::thread::id main_thread;
	static std::string who;
	main_thread = std::this_thread::get_id();

	TestConsole hand("hand", 0);
	hand.con.write = [](struct console *c, const char *s, unsigned int len) {
		bool main = std::this_thread::get_id() == main_thread;
		// Adds one letter per write, A for the main thread and B for the other, so the string
		// shows who printed each record.
		who += main ? 'A' : 'B';
		TestConsole::write(c, s, len);
		// The first record is still being written when the other printer
		// comes along and waits.
		if (main && stage == 1) {
			// Moving to stage 2 from inside the write lets the other thread start only while a
			// record is being printed. The loop then keeps that record open until the waiter is
			// visible; otherwise the main thread could print all three before anyone asked for the
			// lock.
			stage = 2;
			while (!__atomic_load_n(&console_handover_waiter, __ATOMIC_ACQUIRE))
				;
		}
	};
	register_console(&hand.con);
	// Put back after the join, so that whatever interrupt state the handover leaves behind does
	// not reach later tests.
	unsigned long saved_msr = arch_local_save_flags();

	// While this thread holds the lock the three messages are stored but not printed, so they are
	// all pending at console_unlock.
	console_lock();
	printk(KERN_ERR "one\n");
	printk(KERN_ERR "two\n");
	printk(KERN_ERR "three\n");
	hand.text.clear();
	who.clear();
	// Armed only after registration and the stores. An earlier write in stage 1 would wait for a
	// thread that does not exist yet.
	stage = 1;

	int got = -1;
	std::thread other([&] {
		while (stage != 2)
			;
		// The second printer needs a task of its own, because a copy of the pointer alone would
		// make it look like the same task as the first.
		struct task_struct task = init_task;
		task.pid = 99;
		struct task_struct *saved = current;
		set_current(&task);
		// A result of 1 means this thread now owns the lock and must release it; that release
		// prints the two records still pending.
		got = console_trylock_spinning();
		if (got)
			console_unlock();
		set_current(saved);
	});
	// Prints "one", gives the lock to the waiter and returns without printing the rest.
	console_unlock();
	other.join();
	arch_local_irq_restore(saved_msr);

	EXPECT_EQ(got, 1);
	EXPECT_EQ(who, "ABB") << "the first printer stops after its record";
	EXPECT_TRUE(hand.has("] one\n"));
	EXPECT_TRUE(hand.has("] three\n"));
	EXPECT_EQ(is_console_locked(), 0) << "the new owner released it";
	ASSERT_EQ(console_trylock(), 1);
	console_unlock();
	EXPECT_EQ(unregister_console(&hand.con), 0);
}

TEST(console, console_switch_values)
{
	// Trailing digits of the name become the index and everything after the first comma is
	// options, so "uart8250,mmio32,0xe0004500" splits into uart, 8250 and the remainder. A bare
	// number means ttyS, and no digits mean index 0.
	struct {
		const char *arg;
		const char *name;
		int index;
		const char *options;
	} cases[] = {
		{"ttyS0,115200", "ttyS", 0, "115200"},
		{"0", "ttyS", 0, nullptr},
		{"1,9600n8", "ttyS", 1, "9600n8"},
		{"ttyS2", "ttyS", 2, nullptr},
		{"null", "ttynull", 0, nullptr},
		{"", "ttynull", 0, nullptr},
		{"uart8250,mmio32,0xe0004500", "uart", 8250, "mmio32,0xe0004500"},
		{"hvc", "hvc", 0, nullptr},
	};
	for (auto &c : cases) {
		selections_reset();
		// The setup function takes a writable string. The options are compared while this copy is
		// still in scope.
		char buf[64];
		strscpy(buf, c.arg, sizeof(buf));
		EXPECT_EQ(console_cmdline_setup(buf), 1);
		EXPECT_STREQ(console_cmdline[0].name, c.name) << c.arg;
		EXPECT_EQ(console_cmdline[0].index, c.index) << c.arg;
		if (c.options)
			EXPECT_STREQ(console_cmdline[0].options, c.options) << c.arg;
		else
			EXPECT_EQ(console_cmdline[0].options, nullptr) << c.arg;
		EXPECT_TRUE(console_cmdline[0].user_specified);
		EXPECT_TRUE(console_set_on_cmdline);
		EXPECT_EQ(console_preferred_index, 0);
	}

	// Eight slots; choosing one again makes it preferred without a new slot.
	selections_reset();
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++)
		EXPECT_EQ(console_select_add("ttyS", i, nullptr, true), 0);
	// The ninth distinct choice finds the table full, while repeating the fourth needs no slot and
	// still succeeds.
	EXPECT_EQ(console_select_add("ttyS", 8, nullptr, true), -7);
	EXPECT_EQ(console_select_add("ttyS", 3, nullptr, true), 0);
	EXPECT_EQ(console_preferred_index, 3);
	selections_reset();
}

TEST(console, selections_decide_which_consoles_print_and_which_leads)
{
	selections_reset();
	char a[] = "sel0", b[] = "sel1";
	console_cmdline_setup(a);
	console_cmdline_setup(b);
	TestConsole first("sel", 0, true), second("sel", 0, true), stranger("other", 0, true);
	// Both consoles share the name "sel", so the index is what matches each one to its own
	// selection.
	first.con.index = 0;
	second.con.index = 1;

	KlogCapture log;
	register_console(&first.con);
	register_console(&second.con);
	register_console(&stranger.con);
	EXPECT_TRUE(first.con.flags & CON_ENABLED);
	EXPECT_FALSE(first.con.flags & CON_CONSDEV);
	EXPECT_TRUE(second.con.flags & CON_ENABLED);
	EXPECT_TRUE(second.con.flags & CON_CONSDEV) << "the last selection is the console device";
	// The console device flag and the head of the list go together, so the second console is
	// placed in front of the first.
	EXPECT_EQ(console_list, &second.con);
	EXPECT_FALSE(stranger.con.flags & CON_ENABLED) << "a console nobody selected stays out";
	EXPECT_NE(console_list->next, &stranger.con);
	// It was never put on the list, so there is nothing to unregister.
	EXPECT_EQ(unregister_console(&stranger.con), -ENODEV);
	EXPECT_TRUE(log.contains("printk: console [sel0] enabled"));
	EXPECT_TRUE(log.contains("printk: console [sel1] enabled"));

	// Removing the console device hands its flag to the next one.
	EXPECT_EQ(unregister_console(&second.con), 0);
	EXPECT_TRUE(log.contains("printk: console [sel1] disabled"));
	EXPECT_TRUE(console_list->flags & CON_CONSDEV);
	EXPECT_EQ(unregister_console(&first.con), 0);
	selections_reset();
}

TEST(console, a_real_console_does_not_repeat_the_boot_console)
{
	selections_reset();
	TestConsole boot("boot", CON_BOOT | CON_PRINTBUFFER);
	register_console(&boot.con);
	EXPECT_TRUE(boot.has("printk: bootconsole [boot0] enabled\n"));
	printk(KERN_ERR "before the real one\n");

	TestConsole real("real", CON_PRINTBUFFER, true);
	register_console(&real.con);
	// The print-buffer flag would normally replay the log, but the boot console has already shown
	// those lines, so the real one starts after them.
	EXPECT_FALSE(real.has("before the real one")) << real.text;
	EXPECT_FALSE(real.has("bootconsole [boot0] enabled"));
	EXPECT_TRUE(real.has("printk: console [real0] enabled\n"));
	// The boot console saw the real one arrive before it was removed.
	EXPECT_TRUE(boot.has("before the real one"));
	// Both positions come from the boot console's own text, which shows that it was still printing
	// when the real one was enabled and that its removal came last.
	size_t enabled = boot.text.find("printk: console [real0] enabled");
	size_t disabled = boot.text.find("printk: bootconsole [boot0] disabled");
	ASSERT_NE(enabled, std::string::npos);
	ASSERT_NE(disabled, std::string::npos);
	EXPECT_LT(enabled, disabled);
	EXPECT_FALSE(boot.con.flags & CON_ENABLED);
	EXPECT_EQ(unregister_console(&boot.con), -ENODEV) << "no longer registered";

	// A boot console cannot come once a real one is there.
	KlogCapture log;
	TestConsole late("late", CON_BOOT);
	register_console(&late.con);
	EXPECT_TRUE(log.contains("printk: Too late to register bootconsole late-1"));

	// A selected console with the print-buffer flag replays the log from
	// its start.
	TestConsole replay("replay", CON_PRINTBUFFER);
	// A real console is already registered, so this one would stay out without a selection.
	console_add_preferred("replay", 0, nullptr);
	register_console(&replay.con);
	EXPECT_TRUE(replay.has("before the real one"));
	EXPECT_EQ(unregister_console(&replay.con), 0);
	selections_reset();

	// Registering twice is a warning and changes nothing.
	log.clear();
	register_console(&real.con);
	EXPECT_TRUE(log.contains("console 'real0' already registered"));
	EXPECT_EQ(unregister_console(&real.con), 0);
}

TEST(console, a_console_that_falls_behind_reports_what_it_lost)
{
	TestConsole slow("slow", 0);
	register_console(&slow.con);
	// A stopped console keeps its position while the log moves on; that is how it falls behind.
	console_stop(&slow.con);
	u64 behind = slow.con.seq;
	// Debug records: consumed without output, so only the note shows.
	std::string filler(900, 'z');
	// 200 records of more than 900 characters make over 180,000 bytes of text, enough to overwrite
	// the 128 KiB ring. The assertion below confirms that records were really lost.
	for (int i = 0; i < 200; i++)
		printk(KERN_DEBUG "%d %s\n", i, filler.c_str());
	// The first sequence number still kept minus the one the console wanted next gives the number
	// it will never see.
	u64 lost = log_ring_first_valid_seq(printk_ring) - behind;
	ASSERT_GT(lost, 0u);
	printk(KERN_ERR "after the flood\n");
	// Cleared before the restart so that the dropped note has to be the very first text.
	slow.text.clear();
	console_start(&slow.con);
	char note[64];
	snprintf(note, sizeof(note), "** %llu printk messages dropped **\n", (unsigned long long)lost);
	EXPECT_EQ(slow.text.substr(0, strlen(note)), note);
	EXPECT_NE(slow.text.find("] after the flood\n"), std::string::npos);
	EXPECT_TRUE(console_flush_wait(&slow.con, 1000, true));

	// The panic flush can replay the whole log, without the console lock.
	char oldest[1024];
	struct log_info info;
	struct log_record r = {&info, oldest, sizeof(oldest)};
	// Asking for record 0 yields the oldest one still kept, since record 0 itself may be long
	// gone.
	ASSERT_TRUE(log_ring_read_valid(printk_ring, 0, &r));
	slow.text.clear();
	// The flood consists of debug records, which a replay would otherwise pass over without
	// output.
	ignore_loglevel = true;
	console_panic_flush(1);
	ignore_loglevel = false;
	// The timestamp prefix "[    1.500000] " is 15 characters wide, so the text of the first
	// replayed record starts at offset 15.
	EXPECT_EQ(slow.text.find(std::string(oldest, info.text_len)), 15u) << "from the oldest record kept";
	EXPECT_NE(slow.text.find("] after the flood\n"), std::string::npos);
	EXPECT_EQ(unregister_console(&slow.con), 0);
}

TEST(console, forcing_the_preferred_console)
{
	selections_reset();
	TestConsole lead("lead", 0, true), next("next", 0, true);
	register_console(&lead.con);
	ASSERT_EQ(console_list, &lead.con) << "the first tty console is enabled by default";
	TestConsole ignored("ignored", 0, true);
	register_console(&ignored.con);
	EXPECT_FALSE(ignored.con.flags & CON_ENABLED) << "later ones need a selection";
	console_add_preferred("next", 0, nullptr);
	register_console(&next.con);
	ASSERT_EQ(console_list, &next.con);
	EXPECT_FALSE(lead.con.flags & CON_CONSDEV);

	// The _locked call expects its caller to hold the list lock.
	console_list_lock();
	console_force_preferred_locked(&lead.con);
	console_list_unlock();
	EXPECT_EQ(console_list, &lead.con);
	EXPECT_TRUE(lead.con.flags & CON_CONSDEV);
	// The flag moves along with the head of the list, so the console that led before has to lose
	// it.
	EXPECT_FALSE(next.con.flags & CON_CONSDEV);
	EXPECT_EQ(unregister_console(&next.con), 0);
	EXPECT_EQ(unregister_console(&lead.con), 0);
	selections_reset();
}

// A console taken off and put back (its port handed to another driver)
// shows what was logged while it was away, once, and nothing twice.
TEST(console, a_console_put_back_shows_what_was_logged_while_it_was_away)
{
	selections_reset();
	TestConsole back("back", 0, true);
	register_console(&back.con);
	ASSERT_TRUE(back.con.flags & CON_ENABLED);
	printk(KERN_ERR "before the gap\n");
	EXPECT_EQ(unregister_console(&back.con), 0);
	printk(KERN_ERR "during the gap\n");
	// There is no print-buffer flag here, so the console goes on from where it left off and does
	// not replay the log.
	register_console(&back.con);
	EXPECT_TRUE(back.has("] during the gap\n")) << back.text;
	EXPECT_EQ(back.text.find("before the gap"), back.text.rfind("before the gap")) << "shown once";
	// The enabled message was printed at both registrations, so rfind picks the later one, which
	// must follow the record logged in between.
	size_t gap = back.text.find("during the gap"), again = back.text.rfind("printk: console [back0] enabled");
	EXPECT_LT(gap, again) << "in the order logged";
	EXPECT_EQ(unregister_console(&back.con), 0);
	selections_reset();
}

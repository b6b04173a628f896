// The system-wide files of the /proc root: their layouts, read through a
// mount, and the lines that other subsystems' registrations add.
#include <string>
#include <vector>
#include <sstream>
#include <map>
#include <regex>

#include "proc_env.h"
#include "../../../fs/proc/internal.h"
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/tty_driver.h>
#include <zelvo/kdev_t.h>
#include <zelvo/irqdesc.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/mman.h>
#include <zelvo/vmstat.h>

namespace {

// Splits at newlines and drops them. A final newline adds no empty line and an empty text gives no
// lines, so the line counts below are exact.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

// Runs of blanks count as one separator, so column padding does not change the number of words.
std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> words;
	std::istringstream in(line);
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

struct system_files : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	static void SetUpTestSuite()
	{
		proc_test_boot();
		// The init functions register names in the root that stay for the whole run, so a repeated
		// suite set-up must not call them again.
		static bool registered;
		if (registered)
			return;
		registered = true;
		// Static because saved_cmdline goes on pointing at it after this function returns. The
		// length leaves out the closing zero byte.
		static char cmdline[] = "console=ttyS0,115200 root=/dev/mtdblock2";
		saved_cmdline = cmdline;
		saved_cmdline_len = sizeof(cmdline) - 1;
		for (int (*init)(void) : {cmdline_proc_init, consoles_proc_init, devices_proc_init, loadavg_proc_init,
					  meminfo_proc_init, softirqs_proc_init, stat_proc_init, uptime_proc_init,
					  version_proc_init})
			ASSERT_EQ(init(), 0);
	}
	void SetUp() override
	{
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override { proc_test_umount(mnt); }
	std::string read(const char *name) { return proc_test_read(mnt, name); }
};

TEST_F(system_files, fixed_line_forms)
{
	// Each file's whole text has one form; the numbers vary.
	static const struct {
		const char *name;
		const char *form;
	} cases[] = {
		{"loadavg", R"(0\.00 0\.00 0\.00 \d+/\d+ -?\d+\n)"},
		{"uptime", R"(\d+\.\d\d \d+\.\d\d\n)"},
		{"version", R"(Zelvo version \S+ \(\S+@\S+\) \(.+\) .+\n)"},
		{"cmdline", R"(console=ttyS0,115200 root=/dev/mtdblock2\n)"},
	};
	// regex_match has to cover the whole text, so an extra line or a missing final newline fails
	// as well.
	for (const auto &c : cases) {
		std::string text = read(c.name);
		EXPECT_TRUE(std::regex_match(text, std::regex(c.form))) << c.name << ": " << text;
	}
}

TEST_F(system_files, stat_has_one_processor_and_a_count_per_interrupt)
{
	std::vector<std::string> lines = lines_of(read("stat"));
	ASSERT_FALSE(lines.empty());
	// The summary line has two blanks after "cpu", where the line of a processor has its number.
	EXPECT_EQ(lines[0].rfind("cpu  ", 0), 0U) << lines[0];
	EXPECT_EQ(words_of(lines[0]).size(), 11U) << "ten times: " << lines[0];
	int cpu_lines = 0;
	std::string intr;
	for (const std::string &l : lines) {
		// Adds 1 for each matching line. The summary line cannot match, because the pattern needs
		// a digit right after "cpu".
		cpu_lines += std::regex_match(l, std::regex(R"(cpu\d+( \d+){10})"));
		if (l.rfind("intr ", 0) == 0)
			intr = l;
	}
	EXPECT_EQ(cpu_lines, 1);
	EXPECT_EQ(lines[1].rfind("cpu0 ", 0), 0U);
	// "intr", the total, then one count per interrupt number.
	EXPECT_EQ(words_of(intr).size(), 2 + (size_t)nr_irqs) << intr;
	// Each key has to start exactly one line; the blank in it keeps a longer key with the same
	// beginning from matching.
	for (const char *key : {"ctxt ", "btime ", "processes ", "procs_running ", "procs_blocked "})
		EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(key, 0) == 0; }),
			  1)
			<< key;
	EXPECT_EQ(words_of(lines.back()).size(), 12U) << "softirq, the total and ten counts: " << lines.back();
}

TEST_F(system_files, softirqs_name_every_vector)
{
	std::vector<std::string> lines = lines_of(read("softirqs"));
	// A heading and one line for each of the ten vectors.
	ASSERT_EQ(lines.size(), 11U);
	EXPECT_EQ(lines[0], std::string(20, ' ') + "CPU0       ");
	EXPECT_EQ(lines[1].substr(0, 13), "          HI:");
	EXPECT_EQ(lines[10].substr(0, 13), "         RCU:");
	// The name and its colon fill 13 columns, and the count of the single processor takes a blank
	// and ten digits, 24 in all.
	EXPECT_EQ(lines[1].size(), 13U + 11U) << "one column of ten";
}

TEST_F(system_files, devices_lists_character_then_block_majors)
{
	// The range has two minors, yet the major is listed as one line.
	ASSERT_EQ(register_chrdev_region(MKDEV(241, 0), 2, "procdev"), 0);
	std::string text = read("devices");
	// Given back before the checks, so the region does not stay registered whatever they find.
	unregister_chrdev_region(MKDEV(241, 0), 2);
	EXPECT_EQ(text.rfind("Character devices:\n", 0), 0U) << text;
	// The newlines in the search text make it match a whole line, not a part of a longer number or
	// name.
	size_t dev = text.find("\n241 procdev\n");
	size_t block = text.find("\n\nBlock devices:\n");
	EXPECT_NE(dev, std::string::npos) << text;
	EXPECT_NE(block, std::string::npos) << text;
	EXPECT_LT(dev, block);
	EXPECT_EQ(text.substr(block), "\n\nBlock devices:\n") << "no block majors yet";
}

TEST_F(system_files, meminfo_labels_and_widths)
{
	std::vector<std::string> lines = lines_of(read("meminfo"));
	ASSERT_EQ(lines.size(), 37U);
	// The label is padded to 16 columns, where the value begins; the later checks cut the number
	// out at that offset.
	EXPECT_EQ(lines[0].substr(0, 16), "MemTotal:       ");
	EXPECT_EQ(lines.back().substr(0, 16), "Percpu:         ");
	for (const std::string &l : lines)
		EXPECT_TRUE(std::regex_match(l, std::regex(R"([A-Za-z_()]+: *[ \d]{8,} kB)"))) << l;
	for (const char *label : {"VmallocTotal:   ", "KernelStack:    "})
		EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
					[&](const std::string &l) {
						// 16 columns of label, at least 8 of value and 3 for " kB", so a line is
						// no shorter than 27.
						return l.rfind(label, 0) == 0 && l.size() >= 16 + 8 + 3;
					}),
			  1)
			<< label;
	// std::stoul skips the padding before the number and stops at " kB".
	unsigned long total = std::stoul(lines[0].substr(16)), free_kb = std::stoul(lines[1].substr(16));
	EXPECT_GT(total, 0UL);
	EXPECT_LE(free_kb, total);
}

// The lines made of node counters say what the counters say, in kB: the
// slab counters are kept in pages whatever unit they are updated in.
TEST_F(system_files, meminfo_slab_and_page_table_lines_follow_their_counters)
{
	std::map<std::string, unsigned long> kb;
	// The key is the text before the colon, so the lines can be compared by name whatever their
	// order.
	for (const std::string &l : lines_of(read("meminfo")))
		kb[l.substr(0, l.find(':'))] = std::stoul(l.substr(16));
	// The counters are in pages and the file in kB, so each page counts for 4. They are read after
	// the file, and the equalities hold only while nothing changes the counters in between.
	unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) * 4;
	unsigned long unreclaimable = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) * 4;
	EXPECT_GT(unreclaimable, 0ul) << "caches hold pages";
	EXPECT_EQ(kb["SReclaimable"], reclaimable);
	EXPECT_EQ(kb["SUnreclaim"], unreclaimable);
	EXPECT_EQ(kb["Slab"], reclaimable + unreclaimable);
	// The reclaimable slab pages are counted here a second time, together with the other
	// reclaimable kernel pages.
	EXPECT_EQ(kb["KReclaimable"], reclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE) * 4);
	EXPECT_EQ(kb["PageTables"], (unsigned long)global_node_page_state(NR_PAGETABLE) * 4);
	EXPECT_EQ(kb["Committed_AS"], vm_memory_committed() * 4);
}

// Gives the console a write operation, which is what the "W" in its line stands for. It discards
// the text, so messages logged while the console is linked do no harm.
void test_console_write(struct console *, const char *, unsigned int) {}

TEST_F(system_files, consoles_show_operations_and_flag_letters)
{
	struct console con = {};
	// Four bytes take in the closing zero.
	memcpy(con.name, "tst", 4);
	con.write = test_console_write;
	con.flags = CON_ENABLED | CON_CONSDEV;
	con.index = 3;
	console_list_lock();
	// Linked at the head of the list, so the console's line is the first one. The list lock is
	// held for each change but not during the read of the file.
	con.next = console_list;
	console_list = &con;
	console_list_unlock();
	std::string first = lines_of(read("consoles")).at(0);
	console_list_lock();
	// The console is on the stack and has to leave the list before the test returns, so this comes
	// before the check.
	console_list = con.next;
	console_list_unlock();
	// The name and index join to "tst3". Only writing is provided, hence "-W-", and the two flags
	// show as "E" for enabled and "C" for the preferred console, with blanks for the flags not
	// set.
	EXPECT_EQ(first, "tst3                 -W- (EC    )");
}

// Its presence in the operations is what gets the driver a file of its own under tty/driver; the
// test looks for the name and does not read the file.
int test_tty_proc_show(struct seq_file *m, void *v) { return 0; }

TEST_F(system_files, tty_drivers_split_ranges_and_register_their_file)
{
	static const struct tty_operations ops = {.proc_show = test_tty_proc_show};
	// Four lines starting at minor 64 give the range 64-67 in the listing.
	struct tty_driver *drv = tty_alloc_driver(4, TTY_DRIVER_DYNAMIC_DEV);
	ASSERT_FALSE(IS_ERR(drv));
	drv->driver_name = "proctest";
	drv->name = "ttyQ";
	drv->major = 4;
	drv->minor_start = 64;
	drv->type = TTY_DRIVER_TYPE_SERIAL;
	tty_set_operations(drv, &ops);
	ASSERT_EQ(tty_register_driver(drv), 0);
	// Both listings are taken while the driver is registered, and the driver is removed before
	// they are checked, so a failed check leaves nothing behind.
	std::string drivers = read("tty/drivers");
	std::vector<std::string> listed = proc_test_list(mnt, "tty/driver");
	// Unregistering takes the driver off the lists and removes its file; the reference from
	// tty_alloc_driver is dropped separately, after that.
	tty_unregister_driver(drv);
	tty_driver_kref_put(drv);

	EXPECT_NE(drivers.find("proctest             /dev/ttyQ       4 64-67 serial\n"), std::string::npos) << drivers;
	EXPECT_EQ(drivers.rfind("/dev/tty             /dev/tty        5       0 system:/dev/tty\n", 0), 0U) << drivers;
	EXPECT_NE(std::find(listed.begin(), listed.end(), "proctest"), listed.end());
	listed = proc_test_list(mnt, "tty/driver");
	EXPECT_EQ(std::find(listed.begin(), listed.end(), "proctest"), listed.end()) << "gone with its driver";
}

} // namespace

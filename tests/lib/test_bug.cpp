#include <regex>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <uapi/elf.h>

extern struct bug_entry __start___bug_table[], __stop___bug_table[];

namespace {

// The built-in record of the site at a line of this file.
struct bug_entry *site_at(int line)
{
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		if (b->line == line && std::string(bug_file(b)) == __FILE__)
			return b;
	return nullptr;
}

std::string warning_line(const struct bug_entry *b)
{
	char addr[16];
	snprintf(addr, sizeof(addr), "0x%lx", bug_addr(b));
	return std::string("WARNING: CPU: 0 PID: 0 at ") + bug_file(b) + ":" + std::to_string(b->line) + " " + addr;
}

const std::string cut_here = "------------[ cut here ]------------";

// A fake module: its ELF headers and a table of records for its "code".
struct fake_module {
	struct module mod = {};
	char code[16] = {};
	struct bug_entry table[3] = {};
	Elf32_Ehdr ehdr = {};
	Elf32_Shdr shdr[3] = {};
	char image[64] = {};

	// A record whose trap is at code[i], for file and line.
	void set(int i, unsigned long addr, const char *file, unsigned int line, unsigned int flags)
	{
		table[i].bug_addr_disp = (s32)(addr - (unsigned long)&table[i].bug_addr_disp);
		table[i].file_disp = (s32)((unsigned long)file - (unsigned long)&table[i].file_disp);
		table[i].line = (u16)line;
		table[i].flags = (u16)flags;
	}

	void attach(const char *name, unsigned int nrecords)
	{
		// Section 1 is the name table, section 2 the table itself;
		// the records are big-endian, as a module object stores them.
		static const char names[] = "\0.shstrtab\0__bug_table";
		memcpy(image, names, sizeof(names));
		ehdr.e_shnum = __builtin_bswap16(3);
		ehdr.e_shstrndx = __builtin_bswap16(1);
		shdr[1].sh_name = __builtin_bswap32(1);
		shdr[1].sh_offset = __builtin_bswap32((Elf32_Off)((char *)image - (char *)&ehdr));
		shdr[2].sh_name = __builtin_bswap32(11);
		shdr[2].sh_addr = __builtin_bswap32((Elf32_Addr)(unsigned long)table);
		shdr[2].sh_size = __builtin_bswap32(nrecords * sizeof(struct bug_entry) + 5); // rounded down
		if (!name[0])
			shdr[2].sh_name = __builtin_bswap32(1); // no __bug_table section
		module_bug_attach(&ehdr, shdr, &mod);
	}
};

} // namespace

TEST(bug, warning_reports_and_continues)
{
	ktest_expect_warning("tests/lib/test_bug.cpp:");
	KlogCapture log;
	bool reached = false;
	int line = __LINE__ + 1;
	if (WARN_ON(1 + 1 == 2))
		reached = true;
	EXPECT_TRUE(reached);

	struct bug_entry *b = site_at(line);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->flags, BUG_FLAG_WARNING | BUG_FLAG_TAINT(TAINT_WARN));
	auto lines = log.lines();
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines[0].text, cut_here);
	EXPECT_EQ(lines[1].text, warning_line(b));
	EXPECT_EQ(lines[1].level, LOGLEVEL_WARNING);
	EXPECT_TRUE(log.contains("Call Trace:"));
	EXPECT_EQ(log.texts().back(), "---[ end trace 0000000000000000 ]---");
	EXPECT_TRUE(test_taint(TAINT_WARN));

	// A false condition is no warning.
	log.clear();
	EXPECT_FALSE(WARN_ON(0));
	EXPECT_TRUE(log.lines().empty());
}

TEST(bug, once_warning_prints_once_until_rearmed)
{
	KlogCapture log;
	int line = 0;
	for (int i = 0; i < 2; i++) {
		line = __LINE__ + 1;
		EXPECT_TRUE(WARN_ON_ONCE(true));
	}
	struct bug_entry *b = site_at(line);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->flags, BUG_FLAG_WARNING | BUG_FLAG_ONCE | BUG_FLAG_DONE | BUG_FLAG_TAINT(TAINT_WARN));
	auto texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), cut_here), 1);
	EXPECT_EQ(std::count(texts.begin(), texts.end(), warning_line(b)), 1);

	bug_clear_once_marks();
	EXPECT_EQ(b->flags, BUG_FLAG_WARNING | BUG_FLAG_ONCE | BUG_FLAG_TAINT(TAINT_WARN));
	log.clear();
	EXPECT_EQ(report_bug(bug_addr(b), nullptr), BUG_TRAP_WARN);
	EXPECT_TRUE(log.contains(warning_line(b)));
	log.clear();
	EXPECT_EQ(report_bug(bug_addr(b), nullptr), BUG_TRAP_WARN);
	EXPECT_TRUE(log.lines().empty());
}

TEST(bug, formatted_warning_prints_its_text_before_the_report)
{
	ktest_expect_warning("tests/lib/test_bug.cpp:");
	KlogCapture log;
	int line = __LINE__ + 1;
	EXPECT_TRUE(WARN(true, "something odd: %d\n", 42));
	struct bug_entry *b = site_at(line);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->flags, BUG_FLAG_WARNING | BUG_FLAG_NO_CUT_HERE | BUG_FLAG_TAINT(TAINT_WARN));
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 3u);
	EXPECT_EQ(texts[0], cut_here);
	EXPECT_EQ(texts[1], "something odd: 42");
	EXPECT_EQ(texts[2], warning_line(b)); // the site adds no second cut-here line

	// The once form keeps its mark in the once-only area.
	log.clear();
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(WARN_ONCE(true, "only once\n"));
	texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), "only once"), 1);
	clear_once_marks();
	log.clear();
	for (int i = 0; i < 2; i++)
		EXPECT_TRUE(WARN_ONCE(true, "only once\n"));
	texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), "only once"), 1);
}

TEST(bug, bug_site_is_fatal)
{
	ktest_expect_warning("tests/lib/test_bug.cpp:");
	KlogCapture log;
	std::string message;
	volatile bool after = false;
	int line = 0;
	bool panicked = ktest_catch_panic(
		[&] {
			line = __LINE__ + 1;
			BUG_ON(line != 0);
			after = true;
		},
		&message);
	EXPECT_TRUE(panicked);
	EXPECT_FALSE(after);
	EXPECT_EQ(message, "Fatal exception");
	auto lines = log.lines();
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines[0].text, cut_here);
	EXPECT_EQ(lines[1].text, std::string("kernel BUG at ") + __FILE__ + ":" + std::to_string(line) + "!");
	EXPECT_EQ(lines[1].level, LOGLEVEL_CRIT);
	EXPECT_TRUE(std::regex_match(lines[2].text, std::regex("Oops: Exception in kernel mode, sig: 5 \\[#[0-9]+\\]")))
		<< lines[2].text;
	EXPECT_TRUE(log.contains("Kernel panic - not syncing: Fatal exception"));
	struct bug_entry *b = site_at(line);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->flags, 0);
}

TEST(bug, addresses_outside_the_tables)
{
	KlogCapture log;
	char not_a_site;
	EXPECT_EQ(report_bug(0, nullptr), BUG_TRAP_NONE);
	EXPECT_EQ(report_bug((unsigned long)&not_a_site, nullptr), BUG_TRAP_NONE);
	EXPECT_EQ(find_bug_entry((unsigned long)&not_a_site), nullptr);
	EXPECT_TRUE(log.lines().empty());
}

TEST(bug, module_tables)
{
	ktest_expect_warning("drivers/a.c:");
	static const char file_a[] = "drivers/a.c", file_b[] = "drivers/b.c";
	fake_module m1, m2, m3;

	// m1: a warning with no cut-here line, a bug with no cut-here line; the
	// record count is the section size divided by 12, rounded down.
	m1.set(0, (unsigned long)&m1.code[0], file_a, 10,
	       BUG_FLAG_WARNING | BUG_FLAG_NO_CUT_HERE | BUG_FLAG_TAINT(TAINT_WARN));
	m1.set(1, (unsigned long)&m1.code[4], file_a, 20, BUG_FLAG_NO_CUT_HERE);
	m1.set(2, (unsigned long)&m1.code[8], file_a, 30, BUG_FLAG_WARNING);
	m1.attach("m1", 2);
	EXPECT_EQ(m1.mod.num_bugs, 2u);
	EXPECT_EQ(m1.mod.bug_table, m1.table);

	KlogCapture log;
	EXPECT_EQ(report_bug((unsigned long)&m1.code[0], nullptr), BUG_TRAP_WARN);
	auto texts = log.texts();
	ASSERT_FALSE(texts.empty());
	char expect[128];
	snprintf(expect, sizeof(expect), "WARNING: CPU: 0 PID: 0 at drivers/a.c:10 0x%lx",
		      (unsigned long)&m1.code[0]);
	EXPECT_EQ(texts[0], expect);

	log.clear();
	EXPECT_EQ(report_bug((unsigned long)&m1.code[4], nullptr), BUG_TRAP_BUG);
	texts = log.texts();
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0], "kernel BUG at drivers/a.c:20!");
	// Beyond the record count.
	EXPECT_EQ(report_bug((unsigned long)&m1.code[8], nullptr), BUG_TRAP_NONE);

	// m2 holds an address of m1 and a built-in site's: the built-in table
	// is searched first, then the newest module.
	struct bug_entry *builtin = nullptr;
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		if (b->flags == 0) {
			builtin = b;
			break;
		}
	ASSERT_NE(builtin, nullptr);
	m2.set(0, (unsigned long)&m1.code[0], file_b, 11, BUG_FLAG_WARNING);
	m2.set(1, bug_addr(builtin), file_b, 12, BUG_FLAG_WARNING);
	m2.attach("m2", 2);
	EXPECT_EQ(find_bug_entry((unsigned long)&m1.code[0]), &m2.table[0]);
	EXPECT_EQ(find_bug_entry(bug_addr(builtin)), builtin);

	// A module without a table is still linked, with no records.
	m3.attach("", 0);
	EXPECT_EQ(m3.mod.num_bugs, 0u);
	EXPECT_EQ(m3.mod.bug_table, nullptr);
	EXPECT_EQ(module_bug_list.next, &m3.mod.bug_list);

	// Once marks are cleared in module tables too.
	m2.table[0].flags |= BUG_FLAG_ONCE | BUG_FLAG_DONE;
	bug_clear_once_marks();
	EXPECT_EQ(m2.table[0].flags, BUG_FLAG_WARNING | BUG_FLAG_ONCE);

	// Cleanup unlinks, poisons prev and keeps next for a reader standing there.
	struct list_head *next = m2.mod.bug_list.next;
	module_bug_cleanup(&m2.mod);
	EXPECT_EQ(m2.mod.bug_list.prev, LIST_POISON2);
	EXPECT_EQ(m2.mod.bug_list.next, next);
	EXPECT_EQ(find_bug_entry((unsigned long)&m1.code[0]), &m1.table[0]);
	module_bug_cleanup(&m3.mod);
	module_bug_cleanup(&m1.mod);
	EXPECT_TRUE(list_empty(&module_bug_list));
}

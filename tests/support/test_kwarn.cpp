// The check every test program runs after each test (kwarn.h): which log
// lines start a warning report and how they group, and what a test that
// warns, expects, allows or leaks comes to, shown by runs of this
// program's own DISABLED_ cases in a child process.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/refcount.h>
#include <zelvo/slab.h>

namespace {

// Checks the warning check at two levels. The first tests feed fixed log lines to the headline and
// grouping functions and compare the results. The later ones start this same program again through
// run_child, with a filter that selects DISABLED_ cases which plant warnings or leaks, and judge
// the child by its exit status and output. A child process is needed because many of those cases
// are meant to fail, which would otherwise fail this run.
TEST(warning_check, headlines)
{
	struct {
		const char *line;
		bool headline;
	} cases[] = {
		{"------------[ cut here ]------------", true},
		{"WARNING: CPU: 0 PID: 1 at net/core/dev.cpp:10 dev_fn+0x10/0x20", true},
		{"kernel BUG at mm/slub.cpp:300!", true},
		{"Kernel BUG at 0xc0001234 [verbose debug info unavailable]", true},
		{"BUG: Bad page state in process swapper  pfn:00123", true},
		{"BUG: scheduling while atomic: swapper/0/0x00000002", true},
		{"IPv6: BUG: Address ::1 on device lo is missing its host route.", true},
		{"BUG eth0 code 5 qlen 0", true},
		{"refcount_t: saturated; leaking memory.", true},
		{"usercopy: Kernel memory exposure attempt detected from SLUB object 'k' (offset 0, size 9)!", true},
		{"Oops: Exception in kernel mode, sig: 5 [#1]", true},
		// Messages that only look alike.
		{"WARNING: Flushing system-wide workqueues will be prohibited in near future.", false},
		{"usercopy: Invalid option string for hardened_usercopy: 'x'", false},
		{"squashfs: a BUG: in the middle", false},
		{"debug BUGS: none", false},
		{"the refcount_t: is not at the start", false},
		{"Oopsed too often", false},
		{"---[ end trace 0000000000000000 ]---", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(ktest_warning_headline(c.line), c.headline) << c.line;
}

TEST(warning_check, reports_group_to_their_end)
{
	// The expected reports below are index ranges into this list, so adding or removing a line
	// means renumbering them.
	std::vector<std::string> log = {
		"before",
		// A formatted warning: its message and WARNING line are one report.
		"------------[ cut here ]------------",
		"refcount_t: underflow; use-after-free.",
		"WARNING: CPU: 0 PID: 0 at lib/refcount.cpp:20 0x1",
		"Call Trace:",
		"---[ end trace 0000000000000000 ]---",
		"between",
		// A user-copy report and the BUG right after it.
		"usercopy: Kernel memory exposure attempt detected from SLUB object 'k' (offset 0, size 9)!",
		"------------[ cut here ]------------",
		"kernel BUG at mm/usercopy.cpp:32!",
		"Oops: Exception in kernel mode, sig: 5 [#1]",
		"---[ end Kernel panic - not syncing: Fatal exception ]---",
		// A cut line that does not follow a report's first line is a new report.
		"BUG: Bad page state in process swapper  pfn:00123",
		"page dumped",
		"------------[ cut here ]------------",
		"WARNING: CPU: 0 PID: 0 at a.cpp:1 0x1",
		"---[ end trace 0000000000000000 ]---",
		// A fault's BUG line takes its oops in; another BUG line starts anew.
		"BUG: Unable to handle kernel data access on read at 0x00000000",
		"Faulting instruction address: 0xc0001000",
		"Oops: Kernel access of bad area, sig: 11 [#1]",
		"BUG: scheduling while atomic: swapper/0/0x00000002",
		"last",
	};
	auto reports = ktest_warning_reports(log);
	// Ranges are half open and count from 0: the first covers entries 1 to 5. Entries 0 and 6
	// (\"before\", \"between\") belong to no report. The last report has no end marker and runs to
	// the end of the log.
	std::vector<std::vector<std::string>> want = {
		{log.begin() + 1, log.begin() + 6},
		{log.begin() + 7, log.begin() + 12},
		{log.begin() + 12, log.begin() + 14},
		{log.begin() + 14, log.begin() + 17},
		{log.begin() + 17, log.begin() + 20},
		{log.begin() + 20, log.end()},
	};
	EXPECT_EQ(reports, want);
}

// The cases a child run of this program judges (never run in its own run).
struct DISABLED_child : ::testing::Test {
	// The kernel is booted once for the suite, before its first case runs.
	static void SetUpTestSuite() { ktest_boot(); }
};

// Both kinds of once-only warning: the site's own mark and the formatted one's.
void warn_once_site()
{
	// Two sites, each with its own once-only mark. They sit in one shared function so that two
	// tests can reach the very same sites.
	WARN_ON_ONCE(1);
	WARN_ONCE(1, "once message\n");
}

TEST_F(DISABLED_child, unexpected) { WARN(1, "planted warning\n"); }
TEST_F(DISABLED_child, expected_by_message)
{
	ktest_expect_warning("planted warning");
	WARN(1, "planted warning\n");
}
TEST_F(DISABLED_child, expected_by_site)
{
	// WARN_ON has no message of its own, so the report is named by the file in its site line.
	ktest_expect_warning("support/test_kwarn.cpp:");
	WARN_ON(1);
}
TEST_F(DISABLED_child, expected_by_what_every_report_has)
{
	// The text is in the report but also in every other one, so it must not name it. Allowing
	// rather than expecting keeps a \"never came\" failure out of the result.
	ktest_allow_warning("Modules linked in:");
	WARN(1, "planted warning\n");
}
TEST_F(DISABLED_child, expected_another)
{
	// Fails on two counts: the warning is unnamed, and the expected one never comes.
	ktest_expect_warning("another warning");
	WARN(1, "planted warning\n");
}
TEST_F(DISABLED_child, one_of_two_expected)
{
	// Covers the first report and not the second, so the parent looks for a count of 1.
	ktest_expect_warning("planted warning");
	WARN(1, "planted warning\n");
	WARN(1, "second warning\n");
}
TEST_F(DISABLED_child, expected_never_came) { ktest_expect_warning("planted warning"); }
TEST_F(DISABLED_child, allowed_never_came) { ktest_allow_warning("planted warning"); }
TEST_F(DISABLED_child, looked_for_in_the_log)
{
	KlogCapture log;
	WARN(1, "planted warning\n");
	// Finding the text in the captured log counts as naming the warning: the parent expects this
	// case to pass with no ktest_expect_warning.
	EXPECT_TRUE(log.contains("planted warning"));
}
TEST_F(DISABLED_child, looked_for_nothing)
{
	KlogCapture log;
	WARN(1, "planted warning\n");
	EXPECT_TRUE(log.contains(""));
}
TEST_F(DISABLED_child, a_flood_after_a_warning)
{
	// The warning must come before the flood. Each filler line has over 65 characters, so 4000 of
	// them make over 260,000 bytes against the ring's 131,072. The check must still fail the test
	// when it can no longer show the report.
	WARN(1, "planted warning\n");
	// Well past the log ring's 128 KiB: the report's records are recycled.
	for (int i = 0; i < 4000; i++)
		pr_info("filler line %d of a log that outgrows its ring .......................\n", i);
}
// A plain log line with no \"cut here\" line or trace; its headline alone must make it a report.
TEST_F(DISABLED_child, bug_line) { pr_alert("BUG: planted bad state\n"); }
TEST_F(DISABLED_child, refcount)
{
	// Taking a reference on a count of 0 is what sets off the refcount report.
	refcount_t r = REFCOUNT_INIT(0);
	refcount_inc(&r);
}
TEST_F(DISABLED_child, once_first) { warn_once_site(); }
// Runs after once_first in the same process, so it warns just when the marks have been re-armed in
// between.
TEST_F(DISABLED_child, once_second) { warn_once_site(); }
TEST_F(DISABLED_child, leaks_a_page)
{
	// The baseline has to be taken before the allocation, or the page would be part of it.
	ktest_watch_leaks();
	EXPECT_NE(alloc_page(GFP_KERNEL), nullptr);
}
TEST_F(DISABLED_child, leaks_an_object)
{
	ktest_watch_leaks();
	// Kept on purpose; the parent expects it to show as one slab object and no page.
	EXPECT_NE(kmalloc(64, GFP_KERNEL), nullptr);
}
TEST_F(DISABLED_child, gives_back_what_it_took)
{
	ktest_watch_leaks();
	struct page *page = alloc_page(GFP_KERNEL);
	void *p = kmalloc(64, GFP_KERNEL);
	__free_page(page);
	kfree(p);
}

// Warnings outside any test: in a suite's set-up, named there or not.
struct DISABLED_suite_warns : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		// No test is running yet, so the report is charged to the suite.
		WARN(1, "suite warning\n");
	}
};
// The empty test is needed: GoogleTest runs a suite's set-up when at least one of its tests is
// selected.
TEST_F(DISABLED_suite_warns, quiet) {}

struct DISABLED_suite_expects : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_expect_warning("suite warning");
		WARN(1, "suite warning\n");
	}
};
TEST_F(DISABLED_suite_expects, quiet) {}

struct child_run {
	int status;
	std::string output;
};

// Runs this program with the given test filter and collects its output. The status is the exit
// code, or -1 when the child could not be started or did not exit normally, which matches neither
// the 0 nor the 1 the callers expect.
child_run run_child(const std::string &filter)
{
	char self[4096];
	// readlink does not end the string with a null byte, so the length it returns is used to build
	// the command.
	ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (len <= 0)
		return {-1, "no /proc/self/exe"};
	// The single quotes keep the shell from expanding the star in filters such as once_*. Standard
	// error is merged in so that the output holds everything the child prints.
	std::string cmd = std::string(self, (size_t)len) +
			  " --gtest_also_run_disabled_tests --gtest_brief=1 --gtest_filter='" + filter + "' 2>&1";
	child_run r{-1, ""};
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return r;
	char buf[4096];
	size_t n;
	// Reads to the end of the output before pclose, so that a child with much to say is not cut
	// off while still writing.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		r.output.append(buf, n);
	int status = pclose(p);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

// Pieces of the check's failure messages, matched word for word; a change of wording there must be
// made here too.
const char unnamed[] = "that no ktest_expect_warning names";
const char never[] = "never came";

TEST(warning_check, a_test_fails_on_a_warning_it_does_not_name)
{
	struct {
		const char *test;
		bool fails;
		std::vector<const char *> shown;
	} cases[] = {
		{"unexpected", true, {unnamed, "planted warning", "WARNING: CPU: 0 PID: 0 at"}},
		{"expected_by_message", false, {}},
		{"expected_by_site", false, {}},
		{"expected_by_what_every_report_has", true, {unnamed}},
		{"expected_another", true, {unnamed, "\"another warning\" never came"}},
		{"one_of_two_expected", true, {"1 kernel warning report(s)", "second warning"}},
		{"expected_never_came", true, {"\"planted warning\" never came"}},
		{"allowed_never_came", false, {}},
		{"looked_for_in_the_log", false, {}},
		{"looked_for_nothing", true, {unnamed}},
		{"a_flood_after_a_warning", true, {"1 kernel warning(s) in the test whose reports the log no longer holds"}},
		{"bug_line", true, {unnamed, "BUG: planted bad state"}},
		{"refcount", true, {unnamed, "refcount_t: addition on 0; use-after-free."}},
		{"leaks_a_page", true, {"the test leaked 1 page(s) and 0 slab object(s)"}},
		{"leaks_an_object", true, {"the test leaked 0 page(s) and 1 slab object(s)"}},
		{"gives_back_what_it_took", false, {}},
	};
	for (auto &c : cases) {
		child_run r = run_child(std::string("DISABLED_child.") + c.test);
		// A GoogleTest program exits with 1 when a test failed and 0 when all passed, so a crash
		// does not pass for an expected failure.
		EXPECT_EQ(r.status, c.fails ? 1 : 0) << c.test << "\n" << r.output;
		// The failure must be charged to the case itself, not just show in the exit status.
		EXPECT_EQ(r.output.find("[  FAILED  ] DISABLED_child.") != std::string::npos, c.fails)
			<< c.test << "\n" << r.output;
		for (const char *text : c.shown)
			EXPECT_NE(r.output.find(text), std::string::npos) << c.test << ": " << text << "\n" << r.output;
		if (!c.fails)
			EXPECT_EQ(r.output.find(never), std::string::npos) << c.test << "\n" << r.output;
	}
}

TEST(warning_check, a_once_only_warning_shows_in_every_test_that_reaches_it)
{
	// Both cases must run in one child: in separate processes the marks would start fresh and
	// re-arming would go untested.
	child_run r = run_child("DISABLED_child.once_*");
	EXPECT_EQ(r.status, 1) << r.output;
	EXPECT_NE(r.output.find("[  FAILED  ] DISABLED_child.once_first"), std::string::npos) << r.output;
	EXPECT_NE(r.output.find("[  FAILED  ] DISABLED_child.once_second"), std::string::npos) << r.output;
	// Each test reports both, the second as well as the first.
	size_t both = 0;
	// Each test should report 2 warnings, one per site, so the phrase must occur twice. The step
	// of at++ moves past the match just found; without it the loop would find the same one
	// forever.
	for (size_t at = 0; (at = r.output.find("2 kernel warning report(s) in the test", at)) != std::string::npos; at++)
		both++;
	EXPECT_EQ(both, 2u) << r.output;
}

TEST(warning_check, a_suite_set_up_warning_fails_the_program_unless_named_there)
{
	child_run r = run_child("DISABLED_suite_warns.*");
	EXPECT_EQ(r.status, 1) << r.output;
	EXPECT_NE(r.output.find("the suite's set-up or tear-down (DISABLED_suite_warns"), std::string::npos)
		<< r.output;
	// The program fails although its one test passes, since the warning came before that test
	// began.
	EXPECT_EQ(r.output.find("[  FAILED  ] DISABLED_suite_warns.quiet"), std::string::npos)
		<< "no test of the suite is blamed\n"
		<< r.output;
	r = run_child("DISABLED_suite_expects.*");
	EXPECT_EQ(r.status, 0) << r.output;
}

} // namespace

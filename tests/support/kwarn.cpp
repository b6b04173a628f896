// The warning check of the host tests (kwarn.h): a GoogleTest listener that
// reads the kernel's log ring between the events of a run, groups what it
// finds into warning reports and judges each scope's reports against what
// the scope declared.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kwarn.h"
#include "kboot.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include <zelvo/bug.h>
#include <zelvo/panic.h>

static const char cut_here[] = "------------[ cut here ]------------";

static bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// A "BUG:" line may carry its subsystem's prefix ("IPv6: BUG: ...").
static bool bug_line(const std::string &line)
{
	if (starts_with(line, "BUG:") || starts_with(line, "BUG "))
		return true;
	size_t colon = line.find(": ");
	return colon != std::string::npos && colon > 0 && line.find_first_of(" :") == colon &&
	       line.compare(colon + 2, 5, "BUG: ") == 0;
}

static bool is_cut(const std::string &line) { return line.find(cut_here) != std::string::npos; }
static bool is_end(const std::string &line) { return starts_with(line, "---[ end "); }

bool ktest_warning_headline(const std::string &line)
{
	static const char *const prefixes[] = {
		"WARNING: CPU: ", "kernel BUG at ", "Kernel BUG at ", "refcount_t: ", "usercopy: Kernel memory ", "Oops: ",
	};
	if (is_cut(line) || bug_line(line))
		return true;
	for (const char *p : prefixes)
		if (starts_with(line, p))
			return true;
	return false;
}

/*
 * The grouping the QEMU runner uses too (scripts/qemu-test.py): a cut line
 * opens a report that runs to its end marker, taking in its own headlines
 * (the WARNING line, a message, the BUG's oops); a report opened by
 * another headline ends at the next one, except that it takes in an oops
 * and, right after its first line, a cut line (a user-copy report's BUG),
 * which it then runs on with.
 */
std::vector<std::vector<std::string>> ktest_warning_reports(const std::vector<std::string> &lines)
{
	std::vector<std::vector<std::string>> out;
	std::vector<std::string> cur;
	bool cut = false;
	for (const std::string &l : lines) {
		if (!cur.empty()) {
			if (is_end(l)) {
				cur.push_back(l);
				out.push_back(std::move(cur));
				cur.clear();
				continue;
			}
			if (is_cut(l)) {
				if (!cut && cur.size() == 1) {
					cur.push_back(l);
					cut = true;
					continue;
				}
			} else if (cut || !ktest_warning_headline(l) || starts_with(l, "Oops: ")) {
				cur.push_back(l);
				continue;
			}
			out.push_back(std::move(cur));
			cur.clear();
		}
		if (ktest_warning_headline(l)) {
			cur.push_back(l);
			cut = is_cut(l);
		}
	}
	if (!cur.empty())
		out.push_back(std::move(cur));
	return out;
}

static bool site_line(const std::string &line)
{
	return starts_with(line, "WARNING: CPU: ") || starts_with(line, "kernel BUG at ") ||
	       starts_with(line, "Kernel BUG at ");
}

/*
 * The lines that name a report: a WARN or BUG site's message and site line
 * (from its cut line to its WARNING or BUG line), and its headlines (an
 * oops, a "BUG:" line); never the lines every report has (the call trace,
 * the registers, the modules) nor what followed the report.
 */
static std::vector<std::string> naming_lines(const std::vector<std::string> &report)
{
	std::vector<std::string> out;
	bool head = false;
	for (auto &l : report) {
		if (is_cut(l)) {
			head = true;
		} else if (head) {
			out.push_back(l);
			head = !site_line(l);
		} else if (ktest_warning_headline(l)) {
			out.push_back(l);
		}
	}
	return out;
}

namespace {

struct expectation {
	std::string text;
	bool required;
	bool seen;
};

// What is checked together: a test, a suite's own set-up and tear-down, or
// the program's part outside every suite.
struct check_scope {
	std::vector<expectation> expected;
	std::vector<std::vector<std::string>> reports;
	unsigned int unlogged = 0;
	bool leak_watch = false;
	unsigned long pages = 0, objects = 0;

	void reset() { *this = check_scope(); }
};

check_scope program_scope, suite_scope, test_scope;
bool installed;

check_scope &current_scope()
{
	const testing::UnitTest *u = testing::UnitTest::GetInstance();
	if (u->current_test_info())
		return test_scope;
	if (u->current_test_suite())
		return suite_scope;
	return program_scope;
}

// Pages out of the page allocator beyond those slabs hold (empty slabs
// stay cached), and slab objects in use but the vmalloc range records.
unsigned long leak_pages() { return ktest_pages_in_use() - ktest_slab_pages(); }

class warning_check : public testing::EmptyTestEventListener {
public:
	warning_check() { mark(); }

	void OnTestIterationStart(const testing::UnitTest &, int) override
	{
		program_scope.reset();
		collect(program_scope);
	}
	void OnTestSuiteStart(const testing::TestSuite &) override
	{
		collect(program_scope);
		suite_scope.reset();
	}
	void OnTestStart(const testing::TestInfo &) override
	{
		collect(suite_scope);
		test_scope.reset();
		// Once-only warnings spent by an earlier test would hide this test's.
		bug_clear_once_marks();
		clear_once_marks();
	}
	void OnTestEnd(const testing::TestInfo &info) override
	{
		collect(test_scope);
		judge(test_scope, "the test", info.file(), info.line());
		if (test_scope.leak_watch) {
			long pages = (long)(leak_pages() - test_scope.pages);
			long objects = (long)(ktest_slab_held_objects() - test_scope.objects);
			if (pages > 0 || objects > 0)
				ADD_FAILURE_AT(info.file(), info.line())
					<< "the test leaked " << (pages > 0 ? pages : 0) << " page(s) and "
					<< (objects > 0 ? objects : 0) << " slab object(s)";
		}
		test_scope.reset();
	}
	void OnTestSuiteEnd(const testing::TestSuite &suite) override
	{
		collect(suite_scope);
		judge(suite_scope, "the suite's set-up or tear-down (" + std::string(suite.name()) + ", outside its tests)",
		      nullptr, 0);
		suite_scope.reset();
	}
	void OnTestIterationEnd(const testing::UnitTest &, int) override
	{
		collect(program_scope);
		judge(program_scope, "the program outside its test suites", nullptr, 0);
		program_scope.reset();
	}

private:
	unsigned long long seq_ = 0;
	unsigned int warnings_ = 0;

	void mark()
	{
		printk_ring_setup();
		seq_ = log_ring_next_seq(printk_ring);
		warnings_ = ktest_warning_count();
	}

	// The reports the log gained since the last mark go to scope.
	void collect(check_scope &scope)
	{
		static char text[2048];
		struct log_info info;
		struct log_record r = {&info, text, sizeof(text)};
		std::vector<std::string> lines;
		bool lost = false;

		printk_ring_setup();
		unsigned long long seq = seq_;
		while (log_ring_read_valid(printk_ring, seq, &r)) {
			lost |= info.seq != seq;
			std::string record(text, info.text_len < sizeof(text) ? info.text_len : sizeof(text));
			size_t at = 0;
			do {
				size_t nl = record.find('\n', at);
				lines.push_back(record.substr(at, nl == std::string::npos ? nl : nl - at));
				at = nl == std::string::npos ? nl : nl + 1;
			} while (at != std::string::npos && at < record.size());
			seq = info.seq + 1;
		}
		unsigned int logged = 0;
		for (auto &report : ktest_warning_reports(lines)) {
			for (auto &l : report)
				if (starts_with(l, "WARNING: CPU: ") || l.find("BUG: scheduling while atomic") != std::string::npos)
					logged++;
			scope.reports.push_back(std::move(report));
		}
		// Warnings whose reports the ring recycled before they were read.
		unsigned int counted = ktest_warning_count() - warnings_;
		if (lost && counted > logged && counted < 0x10000)
			scope.unlogged += counted - logged;
		mark();
	}

	static void judge(check_scope &scope, const std::string &where, const char *file, int line)
	{
		std::string unexpected;
		unsigned int count = 0;
		for (auto &report : scope.reports) {
			bool named = false;
			for (auto &e : scope.expected)
				for (auto &l : naming_lines(report))
					if (l.find(e.text) != std::string::npos) {
						e.seen = true;
						named = true;
					}
			if (named)
				continue;
			count++;
			// The host's call traces are bare addresses: the site's file and
			// line and the message say more.
			unsigned int shown = 0, left = 0;
			for (auto &l : report) {
				if (starts_with(l, "[") && l.find("] [") != std::string::npos)
					continue;
				if (shown++ < 12)
					unexpected += "    " + l + "\n";
				else
					left++;
			}
			if (left)
				unexpected += "    (" + std::to_string(left) + " more lines)\n";
		}
		std::string failure;
		if (count)
			failure += std::to_string(count) + " kernel warning report(s) in " + where +
				   " that no ktest_expect_warning names:\n" + unexpected;
		for (auto &e : scope.expected)
			if (e.required && !e.seen)
				failure += "an expected kernel warning report containing \"" + e.text + "\" never came in " +
					   where + "\n";
		if (scope.unlogged)
			failure += std::to_string(scope.unlogged) + " kernel warning(s) in " + where +
				   " whose reports the log no longer holds (it overflowed)\n";
		if (failure.empty())
			return;
		if (file)
			ADD_FAILURE_AT(file, line) << failure;
		else
			ADD_FAILURE() << failure;
	}
};

void add_expectation(const std::string &text, bool required)
{
	if (text.empty())
		return;
	current_scope().expected.push_back({text, required, false});
}

} // namespace

void ktest_expect_warning(const std::string &text)
{
	EXPECT_FALSE(text.empty()) << "an expected warning is named by some text of its report";
	add_expectation(text, true);
}

void ktest_allow_warning(const std::string &text) { add_expectation(text, false); }

// KlogCapture::contains finding a report's text: the test looked for it by name.
void ktest_warning_looked_for(const std::string &text)
{
	if (installed)
		add_expectation(text, false);
}

void ktest_watch_leaks()
{
	check_scope &scope = current_scope();
	EXPECT_EQ(&scope, &test_scope) << "ktest_watch_leaks belongs in a test's SetUp";
	scope.leak_watch = true;
	scope.pages = leak_pages();
	scope.objects = ktest_slab_held_objects();
}

void ktest_install_warning_check()
{
	if (installed)
		return;
	installed = true;
	testing::UnitTest::GetInstance()->listeners().Append(new warning_check);
}

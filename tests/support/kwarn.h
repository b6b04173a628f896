/*
 * Kernel warnings fail the test they happen in. Every test program runs a
 * check after each test (tests/support/ktest_main.cpp installs it): a
 * warning report the kernel logged during the test (a WARN or BUG site's
 * report, a "BUG:" line, a refcount or user-copy report, an oops) fails
 * the test unless the test named it beforehand. Reports logged outside any
 * test (a fixture's SetUpTestSuite or TearDownTestSuite, a global
 * environment) fail the suite, or the program, the same way. Once-only
 * warnings are re-armed before each test, so that a warning spent by an
 * earlier test still shows in a later one whatever the order.
 *
 * A WARN or BUG site's report is named by any text of its message or its
 * site line (the lines from its "cut here" line to its WARNING or BUG
 * line): the site's file ("at net/core/dev.cpp:"), the message
 * ("refcount_t: saturated"). Any report is also named by its headlines
 * (those ktest_warning_headline takes: "BUG: Bad page state ...", an
 * oops); never by the lines every report has (the call trace, the
 * modules).
 */
#pragma once

#include <string>
#include <vector>

/*
 * The running test expects a warning report containing text: the report
 * does not fail it, and the test fails when no such report comes. Called
 * outside a test (SetUpTestSuite), it holds for the suite's own set-up and
 * tear-down; outside any suite, for the program's.
 */
void ktest_expect_warning(const std::string &text);
/* The same, except that the report need not come (a warning that may or may not be printed). */
void ktest_allow_warning(const std::string &text);

/*
 * Leak check of the running test: once its fixture is gone (TearDown and
 * the destructor have run), the pages out of the page allocator (slab and
 * vmalloc pages included) and the slab objects in use must be back to
 * what they were at this call. For fixtures that give back everything
 * their test took (call it from SetUp, after what the suite keeps exists);
 * deferred frees must have run by the end of TearDown.
 */
void ktest_watch_leaks();

/* Whether a log line starts a warning report (what the check looks for). */
bool ktest_warning_headline(const std::string &line);
/*
 * The warning reports among log lines, each as its lines: from its first
 * line to its end marker (or to the next report, or the last line).
 */
std::vector<std::vector<std::string>> ktest_warning_reports(const std::vector<std::string> &lines);

/* Installs the check as a GoogleTest event listener (the test main does it). */
void ktest_install_warning_check();

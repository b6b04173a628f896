/*
 * Checks how the scheduler describes tasks in the kernel log: the letter for a task's state, the
 * summary of one task and the list picked by a state filter. The letters are read from bare
 * structs, while the other two tests boot the scheduler, put real tasks to sleep and capture the
 * log around each call. Sleepers are woken and run to their end before their reference is put.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/refcount.h>
#include <vector>

TEST(sched_debug, state_letters)
{
	// The extra bits matter: TASK_FROZEN turns an interruptible sleep from S into D, while
	// TASK_WAKEKILL and TASK_NOLOAD leave it at S.
	const struct {
		unsigned int state, exit_state;
		char letter;
	} cases[] = {
		{0, 0, 'R'},
		{TASK_INTERRUPTIBLE, 0, 'S'},
		{TASK_UNINTERRUPTIBLE, 0, 'D'},
		{__TASK_STOPPED, 0, 'T'},
		{__TASK_TRACED, 0, 't'},
		{0, EXIT_DEAD, 'X'},
		{0, EXIT_ZOMBIE, 'Z'},
		{TASK_PARKED, 0, 'P'},
		{TASK_IDLE, 0, 'I'},
		{TASK_KILLABLE, 0, 'D'},
		{TASK_UNINTERRUPTIBLE | TASK_FROZEN, 0, 'D'},
		{TASK_INTERRUPTIBLE | TASK_FROZEN, 0, 'D'},
		{TASK_RTLOCK_WAIT, 0, 'D'},
		{TASK_INTERRUPTIBLE | TASK_WAKEKILL | TASK_NOLOAD, 0, 'S'},
	};
	for (const auto &c : cases) {
		struct task_struct t = {};
		t.state = c.state;
		t.exit_state = c.exit_state;
		EXPECT_EQ(task_state_letter(&t), c.letter) << std::hex << c.state << "/" << c.exit_state;
	}
}

TEST(sched_debug, a_task_summary_and_its_trace)
{
	ktest_sched_boot();
	struct task_struct *t = ktest_task_create("sleepy", [] {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	ktest_run_tasks();
	{
		KlogCapture log;
		sched_show_task(t);
		auto lines = log.lines();
		ASSERT_GE(lines.size(), 2u);
		std::string pid = std::to_string(t->pid);
		// The summary pads the pid to five columns, so pid 12 is expected as 12 and three spaces.
		pid.resize(5, ' ');
		EXPECT_EQ(lines[0].text, "task:sleepy          state:S stack:0     pid:" + pid + " ppid:0      flags:0x00000000");
		EXPECT_EQ(lines[0].level, 6);
		EXPECT_EQ(lines[1].text, "Call Trace:");
		EXPECT_EQ(refcount_read(&t->stack_refs), 1u) << "the stack reference is given back";
	}
	{
		KlogCapture log;
		sched_show_task(&init_task);
		EXPECT_TRUE(log.contains("task:swapper         state:R  running task     stack:0     pid:0     ppid:0"));
	}
	wake_up_process(t);
	ktest_run_tasks();
	{
		// Its stack went with it: nothing to show.
		KlogCapture log;
		sched_show_task(t);
		EXPECT_TRUE(log.lines().empty());
	}
	ktest_task_put(t);
}

// Filter 0 lists every thread; filter 2 the uninterruptible and killable
// sleepers but not an idle sleeper (no-load).
TEST(sched_debug, the_state_filter_picks_the_threads_it_lists)
{
	ktest_sched_boot();
	struct sleeper {
		const char *name;
		unsigned int state;
	} sleepers[] = {{"plain", TASK_INTERRUPTIBLE}, {"stuck", TASK_UNINTERRUPTIBLE},
			{"killable", TASK_KILLABLE}, {"idler", TASK_IDLE}};
	std::vector<struct task_struct *> tasks;
	for (auto &s : sleepers) {
		unsigned int state = s.state;
		// The state is captured by value: the body first runs in ktest_run_tasks(), after this
		// loop's local is gone.
		tasks.push_back(ktest_task_create(s.name, [state] {
			set_current_state(state);
			schedule();
		}));
	}
	ktest_run_tasks();
	auto listed = [](unsigned int filter) {
		KlogCapture log;
		sched_show_state_filtered(filter);
		std::string names;
		// Cuts the name out of a summary line: after "task:stuck" the first space is at 10, and 10
		// - 5 gives the five letters of stuck. This needs names without spaces.
		for (auto &text : log.texts())
			if (text.rfind("task:", 0) == 0)
				names += text.substr(5, text.find(' ') - 5) + " ";
		return names;
	};
	EXPECT_EQ(listed(TASK_UNINTERRUPTIBLE), "stuck killable ");
	EXPECT_EQ(listed(TASK_INTERRUPTIBLE), "plain ");
	std::string all = listed(0);
	for (auto &s : sleepers)
		EXPECT_NE(all.find(std::string(s.name) + " "), std::string::npos) << s.name;
	for (auto *t : tasks) {
		wake_up_state(t, TASK_NORMAL | TASK_UNINTERRUPTIBLE);
		ktest_run_tasks();
		ktest_task_put(t);
	}
}

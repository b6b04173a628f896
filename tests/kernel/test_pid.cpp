// Pid allocation over a namespace's cyclic map: wanted numbers, the wrap
// past the low numbers, a full map and a namespace that stopped accepting.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>
#include <zelvo/seq_file.h>
#include <zelvo/errno.h>

namespace {

// Builds a namespace by hand for each test, so numbers start from 1 whatever the rest of the
// system has used. Pids made through alloc() are kept in held and freed at the end, where the
// counts must be back at their start.
class pid_test : public ::testing::Test {
protected:
	struct pid_namespace ns = {};
	std::vector<struct pid *> held;

	void SetUp() override
	{
		ktest_process_boot();
		idr_init(&ns.idr);
		// The flag that admits new pids shares this word with the number of pids, so checks mask
		// it off or add it in.
		ns.pid_allocated = PIDNS_ADDING;
		ns.pid_cachep = init_pid_ns.pid_cachep;
		ns.user_ns = &init_user_ns;
		atomic_set(&ns.ns.count, 1);
	}
	void TearDown() override
	{
		// The namespace never left its first start: its last pid going
		// finds no reaper, as when that first process fails to start.
		ns.child_reaper = nullptr;
		for (struct pid *p : held)
			pid_free(p);
		// Pids are freed after a grace period, so it must end before the counts are checked and
		// the map is destroyed.
		rcu_test_end_grace_period();
		EXPECT_EQ(ns.pid_allocated & ~PIDNS_ADDING, 0U);
		EXPECT_EQ(atomic_read(&ns.ns.count), 1) << "every pid gave its reference back";
		idr_destroy(&ns.idr);
	}
	// The number given, or the error.
	int alloc(pid_t want = 0)
	{
		// A want of 0 asks for the next free number, with no array of wanted ones.
		struct pid *p = pid_alloc(&ns, want ? &want : nullptr, want ? 1 : 0);
		if (IS_ERR(p))
			return (int)PTR_ERR(p);
		held.push_back(p);
		return pid_nr(p);
	}
};

} // namespace

TEST_F(pid_test, wanted_numbers)
{
	EXPECT_EQ(alloc(5), -EINVAL) << "only init may come first";
	EXPECT_EQ(alloc(1), 1) << "init of a new namespace";
	// Once number 1 exists and a reaper is set, other wanted numbers are allowed.
	ns.child_reaper = &init_task;
	EXPECT_EQ(alloc(5), 5);
	EXPECT_EQ(alloc(5), -EEXIST);
	EXPECT_EQ(alloc(1), -EEXIST);
	EXPECT_EQ(alloc(pid_max), -EINVAL);
	EXPECT_EQ(alloc(-3), -EINVAL);
	pid_t two[2] = {7, 7};
	EXPECT_EQ(PTR_ERR(pid_alloc(&ns, two, 2)), -EINVAL) << "more numbers than levels";
	EXPECT_EQ(alloc(), 2) << "the cursor stays below the wanted numbers";
	// Three succeeded, 1, 5 and 2; the failed attempts left no trace in the count.
	EXPECT_EQ(ns.pid_allocated, PIDNS_ADDING | 3);
	EXPECT_EQ(find_pid_ns(5, &ns), held[1]);
}

TEST_F(pid_test, numbers_wrap_to_300_skipping_those_in_use)
{
	ns.child_reaper = &init_task;
	EXPECT_EQ(alloc(), 1);
	EXPECT_EQ(alloc(), 2);
	EXPECT_EQ(alloc(300), 300);
	EXPECT_EQ(alloc(302), 302);
	// Moves the cursor near the end instead of allocating thousands of pids.
	idr_set_cursor(&ns.idr, 32766);
	EXPECT_EQ(alloc(), 32766);
	EXPECT_EQ(alloc(), 32767) << "the last below pid_max";
	EXPECT_EQ(alloc(), 301) << "past 300, and 300 is taken";
	EXPECT_EQ(alloc(), 303);
	EXPECT_EQ(find_pid_ns(3, &ns), nullptr) << "low numbers are not handed out again";
}

TEST_F(pid_test, a_full_map_and_a_closed_namespace)
{
	int saved = pid_max;
	pid_max = 310;
	ns.child_reaper = &init_task;
	int last = 0, err = 0;
	// Numbers 1 to 309 succeed and the next call fails. The bound of 400 only ends the loop if no
	// error comes.
	for (int i = 0; i < 400 && (err = alloc()) > 0; i++)
		last = err;
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(last, 309);
	EXPECT_EQ(held.size(), 309U);
	// pid_max is shared by all namespaces, so it is restored before the next step.
	pid_max = saved;

	// Closed (its reaper is going), the namespace takes no more.
	pid_disable_allocation(&ns);
	EXPECT_EQ(alloc(), -ENOMEM);
}

TEST(pidfd, readable_once_the_process_has_exited_and_fdinfo_follows)
{
	ktest_sched_boot();
	struct task_struct *t = ktest_sleeping_task("polled");
	// A reference of the test's own keeps the pid usable after the task has finished.
	struct pid *pid = get_pid(t->own_pid);
	char buf[64];
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	EXPECT_EQ(pidfd_poll_mask(pid), 0U);
	pidfd_fdinfo_show(&m, pid, &init_pid_ns);
	std::string want = "Pid:\t" + std::to_string(t->pid) + "\nNSpid:\t" + std::to_string(t->pid) + "\n";
	EXPECT_EQ(std::string(buf, m.count), want);

	ktest_task_finish(t);
	EXPECT_EQ(pidfd_poll_mask(pid), (unsigned)PIDFD_READABLE);
	// Starts the buffer again, so the second text does not follow the first.
	m.count = 0;
	pidfd_fdinfo_show(&m, pid, &init_pid_ns);
	EXPECT_EQ(std::string(buf, m.count), "Pid:\t-1\nNSpid:\t-1\n");
	put_pid(pid);
}

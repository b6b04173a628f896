// Process groups and sessions, and the priority calls over a group, run by
// real processes: a parent task and children it forks.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kchild.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/policy.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/resource.h>
#include <zelvo/syscalls.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

namespace {

// Calls a system call handler directly, with up to three arguments placed in registers 3 to 5,
// where the handlers look for them.
long sc0(long (*fn)(struct pt_regs *), unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	struct pt_regs regs = {};
	regs.gpr[3] = a;
	regs.gpr[4] = b;
	regs.gpr[5] = c;
	return fn(&regs);
}

// A child that may start a session of its own, and what it saw there.
struct child_ctl : ktest_child {
	bool do_setsid = false;
	long sid = 0, getsid = 0, getpgrp = 0;
};

// The setup function keeps the pointer c and writes its results through it, so the control block
// must outlive the child. The tests read those results as soon as this returns.
void spawn(child_ctl *c)
{
	if (c->do_setsid)
		c->setup = [c] {
			c->sid = session_set();
			c->getsid = sc0(sys_getsid, 0);
			c->getpgrp = sc0(sys_getpgrp);
		};
	ktest_child_spawn(c);
}

void release(child_ctl *c) { ktest_child_release(c); }

class pgrp_calls : public ktest_task_fixture {};

} // namespace

TEST_F(pgrp_calls, setpgid_rules)
{
	EXPECT_TRUE(ktest_as_process([] {
		pid_t me = task_pid_vnr(current);
		EXPECT_EQ(sc0(sys_setpgid, 0, (unsigned long)-1), -EINVAL);
		// Both zeros stand for the caller: its own process, and a group with its own number.
		ASSERT_EQ(sc0(sys_setpgid, 0, 0), 0);
		EXPECT_EQ(task_pgrp(current), current->own_pid) << "a group leader of its own group";
		EXPECT_EQ(sc0(sys_getpgrp), me);
		EXPECT_EQ(sc0(sys_getpgid, 0), me);

		child_ctl fresh, executed, other;
		other.do_setsid = true;
		spawn(&fresh);
		spawn(&executed);
		spawn(&other);
		// A group of 0 means the child's own number, so the child becomes leader of a new group.
		ASSERT_EQ(sc0(sys_setpgid, fresh.pid, 0), 0);
		EXPECT_EQ(sc0(sys_getpgid, fresh.pid), fresh.pid);
		ASSERT_EQ(sc0(sys_setpgid, fresh.pid, me), 0) << "back into the parent's group";
		EXPECT_EQ(sc0(sys_getpgid, fresh.pid), me);
		EXPECT_EQ(sc0(sys_setpgid, fresh.pid, 99999), -EPERM) << "no such group";

		// Clearing the flag makes the child look as if it had called exec, after which its parent
		// may no longer move it.
		executed.task->flags &= ~TASKF_FORKNOEXEC;
		EXPECT_EQ(sc0(sys_setpgid, executed.pid, 0), -EACCES);
		EXPECT_EQ(sc0(sys_setpgid, other.pid, other.pid), -EPERM) << "a child in another session";
		EXPECT_EQ(sc0(sys_setpgid, 99999, 0), -ESRCH);
		EXPECT_EQ(sc0(sys_getsid, 99999), -ESRCH);
		EXPECT_EQ(sc0(sys_getpgid, 99999), -ESRCH);

		// The control blocks are locals, so the children are released before these go out of
		// scope.
		for (child_ctl *c : {&fresh, &executed, &other})
			release(c);
	}));
}

TEST_F(pgrp_calls, setsid_by_a_leader_fails_and_by_another_starts_a_session)
{
	EXPECT_TRUE(ktest_as_process([] {
		child_ctl c;
		c.do_setsid = true;
		spawn(&c);
		EXPECT_EQ(c.sid, c.pid);
		EXPECT_EQ(c.getsid, c.pid);
		EXPECT_EQ(c.getpgrp, c.pid);
		EXPECT_TRUE(c.task->signal->session_leader);
		EXPECT_EQ(sc0(sys_getsid, c.pid), c.pid);

		// A session leader keeps its group; a group leader cannot start a session.
		EXPECT_EQ(sc0(sys_setpgid, c.pid, c.pid), -EPERM);
		// Makes the caller a group leader first, which is the condition that the next call must
		// refuse.
		ASSERT_EQ(sc0(sys_setpgid, 0, 0), 0);
		EXPECT_EQ(session_set(), -EPERM);
		release(&c);
	}));
}

TEST_F(pgrp_calls, setpriority_on_a_group_changes_every_task_it_may)
{
	EXPECT_TRUE(ktest_as_process([] {
		child_ctl same, foreign;
		same.uid = 2000;
		foreign.uid = 3000;
		int nice = task_nice(current);
		// Done before the children are made, so that they inherit the new group. The change of
		// user comes after them.
		ASSERT_EQ(sc0(sys_setpgid, 0, 0), 0);
		spawn(&same);
		spawn(&foreign);
		ktest_become_uid(2000);

		// One task refused is enough for an error, but the tasks that allowed the change keep it.
		EXPECT_EQ(sc0(sys_setpriority, PRIO_PGRP, 0, 5), -EPERM);
		EXPECT_EQ(task_nice(same.task), 5);
		EXPECT_EQ(task_nice(current), 5);
		EXPECT_EQ(task_nice(foreign.task), nice) << "the refusing task is left alone";
		// The call returns 20 minus the nice value so that results stay positive. The untouched
		// foreign task has the lowest nice value and so decides the answer.
		EXPECT_EQ(sc0(sys_getpriority, PRIO_PGRP, 0), 20 - nice) << "the lowest nice value counts";
		long lowered = sc0(sys_setpriority, PRIO_PGRP, 0, 0);
		// The group holds tasks refused for two different reasons, lack of the capability and a
		// foreign owner, so either error is accepted.
		EXPECT_TRUE(lowered == -EACCES || lowered == -EPERM) << lowered;
		EXPECT_EQ(task_nice(same.task), 5) << "lowering needs the capability";
		EXPECT_EQ(sc0(sys_setpriority, PRIO_PGRP, 99999, 0), -ESRCH);
		EXPECT_EQ(sc0(sys_setpriority, PRIO_USER, 0, 7), 0) << "every task of the caller's user";
		// 20 - 7 = 13; after the clamp to 19 below, the same sum gives 1.
		EXPECT_EQ(sc0(sys_getpriority, PRIO_PROCESS, 0), 13);
		EXPECT_EQ(sc0(sys_setpriority, PRIO_PROCESS, 0, 100), 0);
		EXPECT_EQ(task_nice(current), 19) << "clamped";
		EXPECT_EQ(sc0(sys_getpriority, PRIO_PROCESS, 0), 1);
		EXPECT_EQ(sc0(sys_setpriority, 3, 0, 0), -EINVAL);
		// The clamped call named only the caller, so the child keeps the 7 from the call by user.
		EXPECT_EQ(task_nice(same.task), 7);
		release(&same);
		release(&foreign);
	}));
}

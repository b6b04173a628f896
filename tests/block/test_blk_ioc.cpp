// I/O contexts at fork, request time-outs and their timer, and I/O
// priorities: the derived default, the check of a new value and the two
// system calls over a task, a process group and a user, run by real
// processes.
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kchild.h"
#include "support/ksyscall.h"
#include "support/ktask.h"
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/iocontext.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/syscalls.h>
#include <zelvo/timer.h>

namespace {

struct blk_ioc : ktest_task_fixture {
	static void SetUpTestSuite() { ktest_bio_boot(); }
};

} // namespace

TEST_F(blk_ioc, a_child_shares_the_context_under_dup_io_else_copies_only_a_set_class)
{
	EXPECT_TRUE(ktest_as_process([] {
		ktest_child shared, copied;
		ASSERT_EQ(set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3)), 0);
		shared.clone_flags = DUP_IO;
		ktest_child_spawn(&shared);
		ktest_child_spawn(&copied);
		ASSERT_NE(shared.task->io_context, nullptr);
		EXPECT_EQ(shared.task->io_context, current->io_context);
		EXPECT_EQ(atomic_read(&current->io_context->active_ref), 2);
		ASSERT_NE(copied.task->io_context, nullptr);
		EXPECT_NE(copied.task->io_context, current->io_context);
		EXPECT_EQ(copied.task->io_context->ioprio, 0x4003);

		ASSERT_EQ(set_task_ioprio(current, 0x6001), 0);
		EXPECT_EQ(shared.task->io_context->ioprio, 0x6001) << "one context for both";
		EXPECT_EQ(copied.task->io_context->ioprio, 0x4003);
		ktest_child_release(&shared);
		EXPECT_EQ(atomic_read(&current->io_context->active_ref), 1);

		// A context whose class is none (whatever its low bits) is not copied.
		ktest_child unset;
		ASSERT_EQ(set_task_ioprio(current, 0x0005), 0);
		ktest_child_spawn(&unset);
		EXPECT_EQ(unset.task->io_context, nullptr);
		ktest_child_release(&unset);
		ktest_child_release(&copied);
	}));
}

namespace {

// Workers run a context's release work (and may start one more for it).
struct blk_ioc_links : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_bio_boot();
		ktest_workers_boot();
	}
};

// A scheduler that keeps a record per task and queue, and counts its calls.
struct icq_calls {
	int inits = 0, exits = 0;
};
icq_calls *icq_log;

} // namespace

TEST_F(blk_ioc_links, links_to_a_queue_are_made_once_and_die_with_the_scheduler_or_the_context)
{
	icq_calls calls;
	icq_log = &calls;
	struct elevator_type et = {};
	et.icq_cache = kmem_cache_create("test_icq", sizeof(struct io_cq) + 16, 0, 0, nullptr);
	et.ops.init_icq = [](struct io_cq *) { icq_log->inits++; };
	et.ops.exit_icq = [](struct io_cq *) { icq_log->exits++; };
	struct elevator_queue eq = { &et };
	struct request_queue *q = queue_alloc(NUMA_NO_NODE), *q2 = queue_alloc(NUMA_NO_NODE);
	ASSERT_TRUE(q && q2);
	q->elevator = q2->elevator = &eq;

	EXPECT_TRUE(ktest_as_process([&] {
		struct io_cq *icq = ioc_find_get_icq(q);
		ASSERT_NE(icq, nullptr);
		struct io_context *ioc = current->io_context;
		ASSERT_NE(ioc, nullptr) << "made for the link";
		EXPECT_EQ(icq->q, q);
		EXPECT_EQ(icq->ioc, ioc);
		EXPECT_EQ(ioc_find_get_icq(q), icq);
		EXPECT_EQ(calls.inits, 1);
		EXPECT_EQ(atomic_long_read(&ioc->refcount), 3) << "the task's and one per find";
		put_io_context(ioc);
		put_io_context(ioc);
		EXPECT_EQ(ioc_lookup_icq(q), icq);
		EXPECT_EQ(ioc_lookup_icq(q2), nullptr);

		// The scheduler goes: its links are destroyed, the exit runs once.
		queue_clear_io_cqs(q);
		EXPECT_EQ(calls.exits, 1);
		EXPECT_TRUE(list_empty(&q->icq_list));
		EXPECT_EQ(ioc_lookup_icq(q), nullptr);

		// A link left at exit: the exit runs when the last user leaves, the link goes with the context.
		struct io_cq *other = ioc_find_get_icq(q2);
		ASSERT_NE(other, nullptr);
		put_io_context(ioc);
		EXPECT_EQ(calls.inits, 2);
	}));
	EXPECT_EQ(calls.exits, 2);
	ktest_run_tasks();
	rcu_test_end_grace_period();
	ktest_run_tasks();
	EXPECT_TRUE(list_empty(&q2->icq_list)) << "released from work";
	blk_put_queue(q);
	blk_put_queue(q2);
	rcu_test_end_grace_period();
	kmem_cache_destroy(et.icq_cache);
}

TEST_F(blk_ioc, request_timeouts_arm_the_queue_timer_rounded_and_move_it_only_for_a_real_gain)
{
	struct request_queue *q = queue_alloc(NUMA_NO_NODE);
	ASSERT_NE(q, nullptr);
	q->rq_timeout = 30 * HZ;
	unsigned long now = jiffies;

	struct request rq = {};
	rq.q = q;
	rq.rq_flags = RQF_TIMED_OUT;
	request_arm_timeout(&rq);
	EXPECT_EQ(rq.timeout, 3000u) << "the queue's default";
	EXPECT_EQ(rq.deadline, now + 3000);
	EXPECT_EQ(rq.rq_flags & RQF_TIMED_OUT, 0u);
	ASSERT_TRUE(timer_pending(&q->timeout));
	EXPECT_EQ(q->timeout.expires, now + 628) << "at most 5 s and the rounding ahead";

	struct request near = {}, far = {};
	near.q = far.q = q;
	near.timeout = 490; // 10 jiffies before the timer
	request_arm_timeout(&near);
	EXPECT_EQ(near.deadline, now + 490);
	EXPECT_EQ(q->timeout.expires, now + 628);
	far.timeout = 440; // 60 jiffies before
	request_arm_timeout(&far);
	EXPECT_EQ(q->timeout.expires, now + 568);
	struct request at_slack = {};
	at_slack.q = q;
	at_slack.timeout = 390; // exactly 50 before: moved
	request_arm_timeout(&at_slack);
	EXPECT_EQ(q->timeout.expires, now + 518);

	blk_abort_request(&rq);
	EXPECT_EQ(rq.deadline, jiffies);
	EXPECT_TRUE(work_pending(&q->timeout_work));
	blk_sync_queue(q);
	EXPECT_FALSE(timer_pending(&q->timeout));
	EXPECT_FALSE(work_pending(&q->timeout_work));
	blk_put_queue(q);
}

TEST_F(blk_ioc, the_default_priority_follows_policy_and_nice)
{
	struct io_context ioc = {};
	struct {
		unsigned int policy;
		int nice_prio;
		int stored;
		int want;
	} cases[] = {
		{ SCHED_NORMAL, 120, -1, 0x4004 },  { SCHED_NORMAL, 139, -1, 0x4007 }, { SCHED_NORMAL, 100, -1, 0x4000 },
		{ SCHED_BATCH, 125, -1, 0x4005 },   { SCHED_IDLE, 120, -1, 0x6004 },   { SCHED_IDLE, 139, -1, 0x6007 },
		{ SCHED_FIFO, 120, -1, 0x2004 },    { SCHED_RR, 100, -1, 0x2000 },     { SCHED_DEADLINE, 120, -1, 0x2004 },
		// Out of range levels are invalid; the division truncates toward zero.
		{ SCHED_NORMAL, 140, -1, 0xe000 },  { SCHED_NORMAL, 96, -1, 0x4000 },  { SCHED_NORMAL, 95, -1, 0xe000 },
		// A stored class wins; a stored value of class none derives.
		{ SCHED_NORMAL, 120, 0x6002, 0x6002 }, { SCHED_IDLE, 120, 0x0000, 0x6004 },
		{ SCHED_NORMAL, 120, 0x1fff, 0x4004 }, { SCHED_NORMAL, 120, 0x2000, 0x2000 },
	};
	auto *p = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	for (auto &c : cases) {
		p->policy = c.policy;
		p->nice_prio = c.nice_prio;
		ioc.ioprio = (unsigned short)c.stored;
		p->io_context = c.stored < 0 ? nullptr : &ioc;
		EXPECT_EQ(__get_task_ioprio(p), c.want) << c.policy << " " << c.nice_prio << " " << c.stored;
	}
	kfree(p);
}

TEST_F(blk_ioc, priorities_are_checked_set_and_read_over_tasks_groups_and_users)
{
	EXPECT_TRUE(ktest_as_process([] {
		EXPECT_EQ(__get_task_ioprio(current), 0x4004);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PROCESS, 0), 0) << "unset reads 0";

		ktest_child same, foreign;
		same.uid = 2000;
		foreign.uid = 3000;
		ASSERT_EQ(ksyscall(sys_setpgid, 0, 0), 0);
		ktest_child_spawn(&same);
		ktest_child_spawn(&foreign);
		ktest_become_uid(2000);

		struct {
			unsigned long prio;
			long ret;
		} checks[] = {
			{ 0x2000, -EPERM }, { 0x0001, -EINVAL }, { 0x8000, -EINVAL }, { 0xe000, -EINVAL },
			{ 0x4008, 0 },	    { 0x6000, 0 },	 { 0x0000, 0 },
		};
		for (auto &c : checks)
			EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, 0, c.prio), c.ret) << std::hex << c.prio;
		EXPECT_EQ(ioprio_check_cap(0x2000), -EPERM);

		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, (unsigned long)foreign.pid, 0x4000), -EPERM);
		EXPECT_EQ(foreign.task->io_context, nullptr);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, (unsigned long)same.pid, 0x4001), 0);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PROCESS, (unsigned long)same.pid), 0x4001);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, 0, 0x6000), 0);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PROCESS, 0), 0x6000);

		// Over the group: the smallest effective value; setting stops at the refusing task.
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PGRP, 0), 0x4001);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PGRP, 0, 0x4002), -EPERM);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PGRP, 99999), -ESRCH);

		// Over a user: its own tasks only; an id that does not map finds nothing.
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_USER, 0, 0x4005), 0);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PROCESS, (unsigned long)same.pid), 0x4005);
		EXPECT_EQ(foreign.task->io_context, nullptr);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_USER, 0), 0x4005);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_USER, (unsigned long)-1, 0x4000), -ESRCH);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_USER, 4242), -ESRCH);
		EXPECT_EQ(ksyscall(sys_ioprio_set, 7, 0, 0x4000), -EINVAL);
		EXPECT_EQ(ksyscall(sys_ioprio_get, 7, 0), -EINVAL);
		EXPECT_EQ(ksyscall(sys_ioprio_get, IOPRIO_WHO_PROCESS, 99999), -ESRCH);

		// Real time needs either capability.
		kernel_cap_t nice = CAP_EMPTY_SET;
		cap_raise(nice, CAP_SYS_NICE);
		ktest_become_uid(2000, nice);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, 0, 0x2000), 0);
		EXPECT_EQ(ksyscall(sys_ioprio_set, IOPRIO_WHO_PROCESS, (unsigned long)foreign.pid, 0x4000), 0)
			<< "the capability reaches another user's task";
		ktest_child_release(&same);
		ktest_child_release(&foreign);
	}));
}

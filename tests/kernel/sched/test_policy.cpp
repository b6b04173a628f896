/*
 * Checks changes of policy, priority and nice value, first through the in-kernel calls and then
 * through the system calls with records in user memory. Apart from the normalizing test, the
 * bodies run in a task made by run_in_task, so current is a fresh fair task, and the helper
 * returns after that task has run. Resource limits are set in init_signals, and the fixture puts
 * them back. The unprivileged guard drops the nice capability for one scope, which leaves the
 * decision to those limits.
 */
#include <vector>

#include "../cred_env.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/irqflags.h>

namespace {

class sched_policy : public testing::Test {
protected:
	void SetUp() override
	{
		cred_test_boot();
		ktest_sched_boot();
		host_user_reset();
		// Saved after the boot calls, so TearDown returns to the booted limits even when an
		// assertion ends a test early.
		saved_limits_ = init_signals;
	}
	void TearDown() override { init_signals = saved_limits_; }
	struct signal_struct saved_limits_ = {};
};

// Does not check the priority, so the tests can also build requests with 0 or 100.
struct sched_attributes fifo(unsigned int prio)
{
	struct sched_attributes a = {};
	a.policy = SCHED_FIFO;
	a.priority = prio;
	return a;
}

// Runs body as a task and waits until it has ended.
void run_in_task(std::function<void()> body)
{
	struct task_struct *t = ktest_task_create("policy", std::move(body));
	ktest_run_tasks();
	// The bodies capture the caller's locals by reference, so the task has to be over before this
	// returns. A failure here leaves only the helper, not the calling test.
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
}

// The caller's subjective credentials without the nice capability, for the scope.
struct unprivileged {
	const struct cred *old;
	unprivileged()
	{
		struct cred *c = prepare_creds();
		cap_lower(c->cap_effective, CAP_SYS_NICE);
		old = override_creds(c);
		// Drops the reference from prepare_creds once the override is in place, which leaves the
		// destructor only the old credentials to restore.
		put_cred(c);
	}
	~unprivileged() { revert_creds(old); }
};

} // namespace

TEST_F(sched_policy, bad_parameters_are_refused_before_anything_changes)
{
	// The literal rows fill the record by position: policy is second, flags third and priority
	// fifth.
	struct {
		const char *what;
		struct sched_attributes attr;
		int want;
	} cases[] = {
		{"FIFO with priority 0", fifo(0), -EINVAL},
		{"normal with priority 5", {0, SCHED_NORMAL, 0, 0, 5, 0, 0, 0, 0, 0}, -EINVAL},
		{"priority above 99", fifo(100), -EINVAL},
		{"policy 4", {0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, -EINVAL},
		{"an unknown flag", {0, SCHED_NORMAL, 0x80, 0, 0, 0, 0, 0, 0, 0}, -EINVAL},
		{"a flag in the upper word", {0, SCHED_NORMAL, 1ULL << 40, 0, 0, 0, 0, 0, 0, 0}, -EINVAL},
		{"utilisation clamps", {0, SCHED_NORMAL, SCHED_FLAG_UTIL_CLAMP_MIN, 0, 0, 0, 0, 0, 0, 0}, -EOPNOTSUPP},
		{"the special deadline flag from user space", {0, SCHED_NORMAL, SCHED_FLAG_DL_SPECIAL, 0, 0, 0, 0, 0, 0, 0},
		 -EINVAL},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(sched_setscheduler_core(current, &c.attr, true, true), c.want);
			// Checked after each refusal, so a request that was applied in part before it failed
			// would show.
			EXPECT_EQ(current->policy, (unsigned int)SCHED_NORMAL);
			EXPECT_EQ(current->effective_prio, DEFAULT_PRIO);
			EXPECT_EQ(current->sched_class, fair_sched_class);
		}
	});
}

TEST_F(sched_policy, the_same_policy_and_nice_only_store_reset_on_fork)
{
	run_in_task([] {
		struct sched_attributes a = {};
		a.policy = SCHED_NORMAL;
		a.flags = SCHED_FLAG_RESET_ON_FORK;
		// The request repeats the task's policy and nice 0. The weight and the switch count taken
		// here must be the same afterwards, as nothing but the fork flag may change.
		u64 switches = runqueue.switch_count;
		u32 weight = current->fair_entity.weight;
		EXPECT_EQ(sched_setscheduler_core(current, &a, false, true), 0);
		EXPECT_TRUE(current->reset_on_fork);
		EXPECT_EQ(current->fair_entity.weight, weight);
		EXPECT_EQ(runqueue.switch_count, switches);
		current->reset_on_fork = 0;
	});
}

TEST_F(sched_policy, lowering_nice_needs_the_limit_or_the_capability)
{
	// The lowest nice value a limit allows is 20 minus the limit: 20 stops at 0, while 25 reaches
	// -5.
	struct {
		unsigned long limit;
		int want;
	} cases[] = {{20, -EPERM}, {25, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.limit);
		init_signals.limits[RLIMIT_NICE] = {c.limit, c.limit};
		run_in_task([&] {
			unprivileged u;
			struct sched_attributes a = {};
			a.policy = SCHED_NORMAL;
			a.nice = -5;
			EXPECT_EQ(sched_setscheduler_core(current, &a, true, true), c.want);
			EXPECT_EQ(task_nice(current), c.want ? 0 : -5);
			EXPECT_EQ(current->fair_entity.weight, c.want ? 1024u : 3121u);
			// The nice system call asks the same question.
			set_user_nice(current, 0);
			// sys_nice takes an increment, so from nice 0 the argument -5 asks for the same value
			// as the request above.
			EXPECT_EQ(sc(sys_nice, -5), c.want);
			EXPECT_EQ(task_nice(current), c.want ? 0 : -5);
			EXPECT_EQ(task_can_nice(current, -5), c.want == 0);
		});
	}
	// Raising it is always allowed; the increment is clamped.
	init_signals.limits[RLIMIT_NICE] = {0, 0};
	run_in_task([] {
		unprivileged u;
		// 0 + 100 is clamped to 19, which gives priority 120 + 19 = 139 and a reported value of
		// 139 - 100 = 39. With a limit of 0 and no capability, this still succeeds.
		EXPECT_EQ(sc(sys_nice, 100), 0);
		EXPECT_EQ(task_nice(current), 19);
		EXPECT_EQ(current->effective_prio, 139);
		EXPECT_EQ(task_prio_value(current), 39);
	});
}

TEST_F(sched_policy, unprivileged_real_time_follows_the_priority_limit)
{
	// The limit is the highest priority allowed: 10 admits priority 10 and refuses 11.
	struct {
		const char *what;
		unsigned long limit;
		unsigned int prio;
		int want;
	} cases[] = {
		{"no real-time limit", 0, 1, -EPERM},
		{"within the limit", 10, 10, 0},
		{"above the limit", 10, 11, -EPERM},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		init_signals.limits[RLIMIT_RTPRIO] = {c.limit, c.limit};
		run_in_task([&] {
			{
				unprivileged u;
				struct sched_attributes a = fifo(c.prio);
				EXPECT_EQ(sched_setscheduler_core(current, &a, true, true), c.want);
			}
			EXPECT_EQ(current->sched_class, c.want ? fair_sched_class : rt_sched_class);
			// The kernel's own request needs nothing.
			sched_set_normal(current, 0);
			sched_set_fifo(current);
			// Real-time priorities are stored inverted, as 99 minus the requested one, so 49
			// stands for priority 50.
			EXPECT_EQ(current->effective_prio, 49);
			sched_set_normal(current, 0);
		});
	}
	init_signals.limits[RLIMIT_RTPRIO] = {0, 0};
}

TEST_F(sched_policy, a_boosted_fair_task_keeps_its_boost_through_a_nice_change)
{
	struct task_struct *booster = nullptr;
	run_in_task([&] {
		// The booster needs no work of its own; only its priority is lent. FIFO 10 is stored as 99
		// - 10 = 89, the value current takes on.
		booster = ktest_task_create("booster", [] {});
		struct sched_param_word sp = {10};
		ASSERT_EQ(sched_setscheduler_kernel(booster, SCHED_FIFO, &sp), 0);
		unsigned long flags;
		// The boost is changed with interrupts off, both here and when it is removed.
		local_irq_save(flags);
		task_pi_setprio(current, booster);
		local_irq_restore(flags);
		EXPECT_EQ(current->effective_prio, 89);
		EXPECT_EQ(current->sched_class, rt_sched_class);

		set_user_nice(current, 5);
		EXPECT_EQ(current->effective_prio, 89) << "the boost is kept";
		// The new nice value is recorded under the boost: 120 + 5 = 125, with the matching weight,
		// while the effective priority stays 89.
		EXPECT_EQ(current->nice_prio, 125);
		EXPECT_EQ(current->fair_entity.weight, 335u);

		// A policy change keeps the boost too.
		struct sched_attributes a = {};
		a.policy = SCHED_BATCH;
		a.nice = 3;
		EXPECT_EQ(sched_setscheduler_core(current, &a, false, true), 0);
		EXPECT_EQ(current->effective_prio, 89);
		// 120 + 3 = 123 waits here as the task's own priority and becomes the effective one when
		// the boost ends below.
		EXPECT_EQ(current->policy_prio, 123);

		local_irq_save(flags);
		task_pi_setprio(current, nullptr);
		local_irq_restore(flags);
		EXPECT_EQ(current->effective_prio, 123);
		EXPECT_EQ(current->sched_class, fair_sched_class);
		EXPECT_EQ(current->boost_task, nullptr);
	});
	// Lets the booster finish, if it has not run yet, before its reference is dropped.
	ktest_run_tasks();
	ktest_task_put(booster);
}

TEST_F(sched_policy, a_lowered_running_rt_task_goes_to_the_head_of_its_list)
{
	run_in_task([] {
		struct task_struct *other = ktest_task_create("other", [] {});
		struct sched_param_word sp = {20};
		ASSERT_EQ(sched_setscheduler_kernel(other, SCHED_FIFO, &sp), 0);
		sp.sched_priority = 50;
		ASSERT_EQ(sched_setscheduler_kernel(current, SCHED_FIFO, &sp), 0);
		// Priority 20 is kept in list 99 - 20 = 79, where the other task is already waiting.
		struct list_head *list = &runqueue.rt_queue.active.queue[79];

		// Lowered to 20 while running: at the head, ahead of the waiting one.
		sp.sched_priority = 20;
		ASSERT_EQ(sched_setscheduler_kernel(current, SCHED_FIFO, &sp), 0);
		// First and last entries are checked together: current stands in front and the other task
		// behind it.
		EXPECT_EQ(list->next, &current->rt_entity.run_list);
		EXPECT_EQ(list->prev, &other->rt_entity.run_list);

		// Raised back and lowered from below: at the tail.
		sp.sched_priority = 10;
		// Going to 10 takes current off list 79. Coming back up to 20 then queues it behind the
		// other task, so the direction of the change decides its place.
		ASSERT_EQ(sched_setscheduler_kernel(current, SCHED_FIFO, &sp), 0);
		sp.sched_priority = 20;
		ASSERT_EQ(sched_setscheduler_kernel(current, SCHED_FIFO, &sp), 0);
		EXPECT_EQ(list->prev, &current->rt_entity.run_list);

		sched_set_normal(current, 0);
		ktest_busy_ns(1);
		// Current is now a fair task, so it gives way here and the waiting FIFO task runs to its
		// end before this returns.
		cond_resched();
		EXPECT_TRUE(ktest_task_done(other)) << "the real-time task ran first";
		ktest_task_put(other);
	});
}

// ---- System calls ----

namespace {

// Stores byte by byte, so the record has the big-endian layout whatever the byte order of the
// machine running the test.
void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would not
// fit when shifted by 24.
u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

} // namespace

TEST_F(sched_policy, setattr_reads_the_record_by_its_size)
{
	// The test reaches the record through this pointer, and the calls get the same memory as
	// uaddr(0). The size is at offset 0, the policy at 4 and the nice value at 16.
	u8 *rec = uptr<u8>(0);
	struct {
		const char *what;
		u32 size;
		u8 tail;
		long want;
	} cases[] = {
		{"size 47", 47, 0, -E2BIG},
		{"size 4097", 4097, 0, -E2BIG},
		{"size 64 with a non-zero tail", 64, 1, -E2BIG},
		{"size 64 with a zero tail", 64, 0, 0},
		{"size 0 means 48", 0, 0, 0},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			// Clears what the previous row left, including the size that a refused call writes
			// back.
			memset(rec, 0, 128);
			put_be32(rec, c.size);
			put_be32(rec + 4, SCHED_NORMAL);
			put_be32(rec + 16, 3);
			// The last byte of a 64-byte record lies beyond the 56 bytes the kernel knows, so it
			// must be zero for the record to be accepted.
			rec[63] = c.tail;
			EXPECT_EQ(sc(sys_sched_setattr, 0, uaddr(0), 0), c.want);
			if (c.want == -E2BIG)
				EXPECT_EQ(get_be32(rec), 56u) << "the size this kernel knows";
			EXPECT_EQ(task_nice(current), c.want ? 0 : 3);
			// Back to nice 0, so the next row can tell a refused request from an applied one.
			set_user_nice(current, 0);
		}
		// In turn: no record, non-zero flags, a negative pid, and a size field of four bytes that
		// begins two bytes below the end of user space.
		EXPECT_EQ(sc(sys_sched_setattr, 0, 0, 0), -EINVAL);
		EXPECT_EQ(sc(sys_sched_setattr, 0, uaddr(0), 1), -EINVAL);
		EXPECT_EQ(sc(sys_sched_setattr, -1, uaddr(0), 0), -EINVAL);
		EXPECT_EQ(sc(sys_sched_setattr, 0, TASK_SIZE - 2, 0), -EFAULT);
		put_be32(rec, 48);
		put_be32(rec + 4, (u32)-1);
		EXPECT_EQ(sc(sys_sched_setattr, 0, uaddr(0), 0), -EINVAL);
	});
}

TEST_F(sched_policy, getattr_writes_no_more_than_asked)
{
	u8 *rec = uptr<u8>(0);
	run_in_task([&] {
		set_user_nice(current, -4);
		// The fill pattern shows which bytes the call leaves alone.
		memset(rec, 0xAA, 64);
		EXPECT_EQ(sc(sys_sched_getattr, 0, uaddr(0), 48, 0), 0);
		EXPECT_EQ(get_be32(rec), 48u);
		EXPECT_EQ(get_be32(rec + 4), (u32)SCHED_NORMAL);
		EXPECT_EQ((s32)get_be32(rec + 16), -4);
		EXPECT_EQ(rec[48], 0xAA) << "only 48 bytes written";

		// A larger buffer gets only the 56 bytes the kernel knows, and the size field says so.
		// Byte 48, untouched before, is now written as 0.
		EXPECT_EQ(sc(sys_sched_getattr, 0, uaddr(0), 4096, 0), 0);
		EXPECT_EQ(get_be32(rec), 56u);
		EXPECT_EQ(rec[48], 0);
		EXPECT_EQ(sc(sys_sched_getattr, 0, uaddr(0), 47, 0), -EINVAL);
		// Only 40 of the 48 bytes fit below the end of user space.
		EXPECT_EQ(sc(sys_sched_getattr, 0, TASK_SIZE - 40, 48, 0), -EFAULT);
		set_user_nice(current, 0);
	});
}

TEST_F(sched_policy, the_parameter_calls)
{
	u8 *param = uptr<u8>(0);
	run_in_task([&] {
		put_be32(param, 30);
		EXPECT_EQ(sc(sys_sched_setscheduler, 0, SCHED_RR | SCHED_RESET_ON_FORK, uaddr(0)), 0);
		EXPECT_EQ(sc(sys_sched_getscheduler, 0), SCHED_RR | SCHED_RESET_ON_FORK);
		// Overwritten first, so the 30 read back must come from the call.
		put_be32(param, 0);
		EXPECT_EQ(sc(sys_sched_getparam, 0, uaddr(0)), 0);
		EXPECT_EQ(get_be32(param), 30u);
		EXPECT_EQ(current->effective_prio, 69);

		// The round-robin slice, 100 ms, in the 32-bit and the 64-bit layout.
		EXPECT_EQ(sc(sys_sched_rr_get_interval, 0, uaddr(16)), 0);
		// The 32-bit layout holds seconds and nanoseconds in four bytes each; the 64-bit one uses
		// eight each, so index 1 is the nanoseconds in both.
		EXPECT_EQ(uptr<s32>(16)[0], 0);
		EXPECT_EQ(uptr<s32>(16)[1], 100000000);
		EXPECT_EQ(sc(sys_sched_rr_get_interval_time64, 0, uaddr(32)), 0);
		EXPECT_EQ(uptr<s64>(32)[1], 100000000);
		EXPECT_EQ(sc(sys_sched_rr_get_interval, 0, TASK_SIZE - 4), -EFAULT);
		EXPECT_EQ(sc(sys_sched_rr_get_interval, -1, uaddr(16)), -EINVAL);

		put_be32(param, 40);
		// Only the priority changes; the task stays round-robin.
		EXPECT_EQ(sc(sys_sched_setparam, 0, uaddr(0)), 0);
		EXPECT_EQ(current->rt_prio_level, 40u);
		EXPECT_EQ(current->policy, (unsigned int)SCHED_RR);

		EXPECT_EQ(sc(sys_sched_setscheduler, 0, -1, uaddr(0)), -EINVAL);
		EXPECT_EQ(sc(sys_sched_setscheduler, 0, SCHED_FIFO, 0), -EINVAL);
		EXPECT_EQ(sc(sys_sched_setscheduler, 0, SCHED_FIFO, TASK_SIZE - 2), -EFAULT);
		EXPECT_EQ(sc(sys_sched_setscheduler, 9999, SCHED_FIFO, uaddr(0)), -ESRCH);
		EXPECT_EQ(sc(sys_sched_getparam, -1, uaddr(0)), -EINVAL);
		EXPECT_EQ(sc(sys_sched_getscheduler, 9999), -ESRCH);

		// A normal policy accepts no priority other than 0.
		put_be32(param, 0);
		// Clearing reset-on-fork needs privilege.
		{
			unprivileged u;
			// The task still has reset-on-fork set and this request lacks the flag, so it would
			// clear it.
			EXPECT_EQ(sc(sys_sched_setscheduler, 0, SCHED_NORMAL, uaddr(0)), -EPERM);
		}
		EXPECT_EQ(sc(sys_sched_setscheduler, 0, SCHED_NORMAL, uaddr(0)), 0);
		EXPECT_EQ(sc(sys_sched_getscheduler, 0), SCHED_NORMAL);
	});

	// Policies without real-time priorities report 0 for both ends, and unknown policy numbers are
	// an error.
	const struct {
		int policy;
		long max, min;
	} limits[] = {{SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1},      {SCHED_NORMAL, 0, 0},     {SCHED_BATCH, 0, 0},
		      {SCHED_IDLE, 0, 0},  {SCHED_DEADLINE, 0, 0}, {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}};
	for (auto &l : limits) {
		EXPECT_EQ(sc(sys_sched_get_priority_max, l.policy), l.max) << l.policy;
		EXPECT_EQ(sc(sys_sched_get_priority_min, l.policy), l.min) << l.policy;
	}
}

TEST_F(sched_policy, the_weight_table_and_the_idle_policy)
{
	run_in_task([] {
		for (int nice = -20; nice <= 19; nice++) {
			u32 w = sched_prio_to_weight[nice + 20];
			// The second table holds 2^32 divided by the weight, which replaces a division by a
			// multiplication. Nice 0 has weight 1024 and so 4194304; the margin allows for
			// rounding.
			EXPECT_NEAR((double)sched_prio_to_wmult[nice + 20], 4294967296.0 / w, 0.5 + 1) << nice;
		}
		struct sched_attributes a = {};
		a.policy = SCHED_IDLE;
		ASSERT_EQ(sched_setscheduler_core(current, &a, false, true), 0);
		EXPECT_EQ(current->fair_entity.weight, 3u);
		// 2^32 / 3, rounded down.
		EXPECT_EQ(current->fair_entity.inverse_weight, 0x55555555u);
		a.policy = SCHED_NORMAL;
		ASSERT_EQ(sched_setscheduler_core(current, &a, false, true), 0);
		EXPECT_EQ(current->fair_entity.weight, 1024u);
	});
}

// The SysRq action: user threads leave the real-time policies and negative
// nice values; kernel threads and positive nice values are left alone.
TEST_F(sched_policy, normalizing_returns_user_tasks_to_normal_scheduling)
{
	struct task_struct *rt_user = ktest_sleeping_task("rt_user");
	struct task_struct *eager_user = ktest_sleeping_task("eager_user");
	struct task_struct *kind_user = ktest_sleeping_task("kind_user");
	struct task_struct *rt_kthread = ktest_sleeping_task("rt_kthread");
	struct sched_param_word sp = {50};
	ASSERT_EQ(sched_setscheduler_kernel(rt_user, SCHED_FIFO, &sp), 0);
	sp.sched_priority = 30;
	ASSERT_EQ(sched_setscheduler_kernel(rt_kthread, SCHED_RR, &sp), 0);
	set_user_nice(eager_user, -5);
	set_user_nice(kind_user, 5);
	// The test's tasks are kernel threads; three of them pass for user ones.
	struct task_struct *users[] = {rt_user, eager_user, kind_user};
	for (auto *t : users) {
		t->flags &= ~TASKF_KTHREAD;
		// A non-zero mark, so the zero expected below must have been written by the normalizing
		// pass.
		t->fair_entity.exec_start_ns = 12345;
	}

	rt_tasks_normalize();
	EXPECT_EQ(rt_user->policy, (unsigned int)SCHED_NORMAL);
	EXPECT_EQ(rt_user->sched_class, fair_sched_class);
	EXPECT_EQ(rt_user->effective_prio, 120);
	EXPECT_EQ(task_nice(eager_user), 0);
	EXPECT_EQ(task_nice(kind_user), 5) << "a positive nice value stays";
	for (auto *t : users)
		EXPECT_EQ(t->fair_entity.exec_start_ns, 0u) << t->command_name;
	EXPECT_EQ(rt_kthread->policy, (unsigned int)SCHED_RR) << "kernel threads keep their policy";
	EXPECT_EQ(rt_kthread->effective_prio, 99 - 30);

	// The borrowed user identity is taken back before the tasks are made to finish.
	for (auto *t : users)
		t->flags |= TASKF_KTHREAD;
	for (auto *t : {rt_user, eager_user, kind_user, rt_kthread})
		ktest_task_finish(t);
}

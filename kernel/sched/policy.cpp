// Scheduling policies, priorities and nice values: the one routine that
// changes a task's policy and parameters with all its checks, the nice
// change, boosting by priority-inheriting locks, the kernel's own entry
// points and the scheduling system calls.
//
// A change takes the task off its class (dequeue with the save bit, and
// put_prev if it runs), changes the fields and puts it back on the class its
// new priority selects; the classes then hear of the change.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/preempt.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/cred.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/rtmutex.h>
#include <zelvo/syscalls.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/policy.h>
#include <arch/ptrace.h>
#include <arch/layout.h>
#include <zelvo/pfn.h>

// Turns requests to change how a task is scheduled into field updates and class callbacks under
// the run queue lock. System calls and kernel helpers fill a sched_attributes record for
// sched_setscheduler_core, which validates it, checks permission for user requests and applies it.
// Nice changes and lock boosts have their own routines but use the same sched_change_begin and
// sched_change_end bracket. Three priorities are kept apart: nice_prio stores the nice value,
// policy_prio follows from policy and parameters, and effective_prio is what the task runs at,
// boost included. Lower numbers are stronger.
static_assert(sizeof(sched_prio_to_weight) == 40 * sizeof(u32), "one weight per nice value");

static bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static bool valid_policy(int policy)
{
	return fair_policy(policy) || rt_policy(policy) || policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

// The priority a policy and its parameters give: -1, 99 - real-time priority, or 120 + nice.
static int prio_of(int policy, int rt_priority, int nice_prio)
{
	if (policy == SCHED_DEADLINE)
		return -1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_priority;
	return nice_prio;
}

static int task_policy_prio(const struct task_struct *p)
{
	return prio_of((int)p->policy, (int)p->rt_prio_level, p->nice_prio);
}

// The deadline test has to come first, because the real-time test covers deadline priorities too,
// as nice_store relies on. SCHED_IDLE tasks land in the fair class, since their priority is 120 +
// nice.
static const struct sched_class *class_of_prio(int prio)
{
	if (dl_prio(prio))
		return deadline_sched_class;
	if (rt_prio(prio))
		return rt_sched_class;
	return fair_sched_class;
}

// ---- The change protocol ----

struct sched_change {
	struct run_queue *rq;
	struct task_struct *p;
	const struct sched_class *prev_class;
	int oldprio;
	bool queued;
	bool running;
};

// Needs the run queue locked and must be followed by sched_change_end. The task leaves its class
// while its fields still hold the values it was queued under. Queued and running are handled
// apart, as a task can be either, both or neither; for a sleeping task only the fields change.
static void sched_change_begin(struct sched_change *c, struct run_queue *rq, struct task_struct *p, int flags)
{
	c->rq = rq;
	c->p = p;
	c->prev_class = p->sched_class;
	c->oldprio = p->effective_prio;
	c->queued = p->queued_state == QUEUED_STATE_QUEUED;
	c->running = p == rq->current_task;
	if (c->queued)
		p->sched_class->dequeue_task(rq, p, flags);
	if (c->running)
		p->sched_class->put_prev_task(rq, p);
}

// Works through the class the task has now, so sched_class and effective_prio must be final before
// the call. The callbacks come last, when the task is back in place.
static void sched_change_end(struct sched_change *c, int flags)
{
	struct run_queue *rq = c->rq;
	struct task_struct *p = c->p;
	if (c->queued) {
		// A task made weaker goes to the head of its new list, one made stronger to the tail.
		if (c->oldprio < p->effective_prio)
			flags |= ENQUEUE_HEAD;
		p->sched_class->enqueue_task(rq, p, flags);
	}
	if (c->running)
		p->sched_class->set_next_task(rq, p, false);
	// Deadline tasks all share priority -1, so prio_changed is called for them even when the
	// number is the same: their parameters may still differ.
	if (c->prev_class != p->sched_class) {
		if (c->prev_class->switched_from)
			c->prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (c->oldprio != p->effective_prio || dl_prio(p->effective_prio)) {
		p->sched_class->prio_changed(rq, p, c->oldprio);
	}
}

// ---- Permission ----

// 20 - nice is within the task's nice limit.
static bool nice_within_limit(const struct task_struct *p, int nice)
{
	// Nice -5 needs a limit of at least 25, nice 19 only 1.
	return (unsigned long)(20 - nice) <= task_rlimit(p, RLIMIT_NICE);
}

int task_can_nice(const struct task_struct *p, int nice) { return nice_within_limit(p, nice) || capable(CAP_SYS_NICE); }

// The caller's effective user id may match the target's effective or real one. The RCU read
// section keeps the target's credentials from being freed while they are read.
static bool caller_owns(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

// Gathers the reasons why the request needs CAP_SYS_NICE and asks for the capability once, at the
// end, and only if there was a reason.
static int user_request_check(struct task_struct *p, int policy, const struct sched_attributes *attr, bool reset)
{
	bool privileged = false;
	if (fair_policy(policy) && attr->nice < task_nice(p) && !nice_within_limit(p, attr->nice))
		privileged = true;
	if (rt_policy(policy)) {
		unsigned long limit = task_rlimit(p, RLIMIT_RTPRIO);
		if (policy != (int)p->policy && !limit)
			privileged = true;
		// At priority 10 with a limit of 20, going to 15 or down to 5 needs no privilege, going to
		// 30 does.
		if (attr->priority > p->rt_prio_level && attr->priority > limit)
			privileged = true;
	}
	if (policy == SCHED_DEADLINE)
		privileged = true;
	// Leaving SCHED_IDLE counts as a raise, so the task's present nice value must itself be within
	// the limit.
	if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !nice_within_limit(p, task_nice(p)))
		privileged = true;
	if (!caller_owns(p))
		privileged = true;
	// Clearing reset-on-fork needs privilege, otherwise a task could shed the mark that was put on
	// it.
	if (p->reset_on_fork && !reset)
		privileged = true;
	return privileged && !capable(CAP_SYS_NICE) ? -EPERM : 0;
}

// ---- Changing policy and parameters ----

static bool nothing_changes(struct task_struct *p, int policy, const struct sched_attributes *attr)
{
	if (policy != (int)p->policy)
		return false;
	if (fair_policy(policy))
		return attr->nice == task_nice(p);
	if (rt_policy(policy))
		return attr->priority == p->rt_prio_level;
	if (policy == SCHED_DEADLINE)
		return !deadline_params_changed(p, attr);
	return true;
}

// The order matters: policy, nice_prio and rt_prio_level must be stored before policy_prio is
// derived from them. sched_class and effective_prio are left to the caller, because a boost may
// override them.
static void sched_params_store(struct task_struct *p, int policy, const struct sched_attributes *attr)
{
	p->policy = (unsigned int)policy;
	if (policy == SCHED_DEADLINE)
		deadline_params_set(p, attr);
	else if (fair_policy(policy))
		p->nice_prio = NICE_TO_PRIO(attr->nice);
	p->rt_prio_level = attr->priority;
	// Real-time and deadline tasks' timers take no slack.
	if (rt_policy(policy) || policy == SCHED_DEADLINE)
		p->timer_slack = 0;
	else if (!p->timer_slack)
		p->timer_slack = p->default_timer_slack;
	p->policy_prio = task_policy_prio(p);
	task_set_load_weight(p, true);
}

// user turns on the permission, capability and group runtime checks. pi keeps an existing boost
// and passes the new priority on to the priority-inheriting locks. Every error return comes before
// the task's policy, parameters or class are touched.
int sched_setscheduler_core(struct task_struct *p, const struct sched_attributes *attr, bool user, bool pi)
{
	BUG_ON(pi && (preempt_count() & 0x00FFFF00));
	// Holds the policy that was read without the lock when the request keeps the current one. If
	// the task has another policy once the lock is held, the checks were made for the wrong one
	// and are repeated. With an explicit policy it stays -1 and no recheck happens.
	int oldpolicy = -1;

recheck:
	int policy = attr->policy;
	bool reset;
	if (policy < 0) {
		reset = p->reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset = attr->flags & SCHED_FLAG_RESET_ON_FORK;
		if (!valid_policy(policy))
			return -EINVAL;
	}
	// The cast makes the complement 64 bits wide, so unknown flags in the upper half are refused
	// too.
	if (attr->flags & ~(u64)(SCHED_FLAG_ALL | SCHED_FLAG_DL_SPECIAL))
		return -EINVAL;
	// The field is unsigned: a priority of -1 from the older calls arrives as 4294967295 and is
	// refused here.
	if (attr->priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (policy == SCHED_DEADLINE && !deadline_params_valid(attr))
		return -EINVAL;
	// Real-time policies need a priority from 1 to 99, the others need exactly 0.
	if (rt_policy(policy) != (attr->priority != 0))
		return -EINVAL;
	if (user) {
		int ret = user_request_check(p, policy, attr, reset);
		if (ret)
			return ret;
		if (attr->flags & SCHED_FLAG_DL_SPECIAL)
			return -EINVAL;
		ret = cap_task_setscheduler(p);
		if (ret)
			return ret;
	}
	if (attr->flags & (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX))
		return -EOPNOTSUPP;

	unsigned long flags;
	struct run_queue *rq = task_run_queue_lock(p, &flags);
	run_queue_clock_update(rq);

	// There is nothing to requeue, but the reset-on-fork mark may still differ and is stored.
	if (nothing_changes(p, policy, attr)) {
		p->reset_on_fork = reset;
		task_run_queue_unlock(flags);
		return 0;
	}
	if (user && rt_policy(policy) && rt_bandwidth_enabled() && p->group && !p->group->rt_bandwidth.runtime) {
		task_run_queue_unlock(flags);
		return -EPERM;
	}
	// Changed by someone else since the checks: check again.
	if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
		oldpolicy = -1;
		task_run_queue_unlock(flags);
		goto recheck;
	}
	// Also asked when the task is now at a deadline priority, so that leaving the deadline range
	// is seen as well. This is the last step that can refuse; after it the change goes through.
	if ((policy == SCHED_DEADLINE || dl_prio(p->effective_prio)) && dl_admission_check(p, policy, attr)) {
		task_run_queue_unlock(flags);
		return -EBUSY;
	}

	p->reset_on_fork = reset;
	int oldprio = p->effective_prio;
	int newprio = prio_of(policy, (int)attr->priority, NICE_TO_PRIO(attr->nice));
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	// Example: a task boosted to 49 is set to nice 0, which gives 120. It stays at 49, and the
	// move bit is dropped because the effective priority is the same. policy_prio still becomes
	// 120, so the new setting shows once the boost ends.
	if (pi) {
		// A boosted task keeps its boost.
		if (p->boost_task && p->boost_task->effective_prio < newprio)
			newprio = p->boost_task->effective_prio;
		if (newprio == oldprio)
			queue_flags &= ~DEQUEUE_MOVE;
	}

	struct sched_change c;
	sched_change_begin(&c, rq, p, queue_flags);
	if (!(attr->flags & SCHED_FLAG_KEEP_PARAMS)) {
		sched_params_store(p, policy, attr);
		p->sched_class = class_of_prio(newprio);
		p->effective_prio = newprio;
	}
	sched_change_end(&c, queue_flags);
	task_run_queue_unlock(flags);

	// The task may itself be waiting for a priority-inheriting lock, whose owner must then be
	// boosted by the new priority. This runs after the run queue lock is released.
	if (pi)
		rt_mutex_adjust_pi(p);
	return 0;
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attributes *attr)
{
	return sched_setscheduler_core(p, attr, false, true);
}

// The older calls carry no nice value, so the task's own is filled in and stays as it is. A
// negative policy, meaning keep the current one, is passed on untouched: -1 has all bits set, the
// reset-on-fork bit among them.
static void attr_from_param(struct sched_attributes *attr, struct task_struct *p, int policy, int priority)
{
	memset(attr, 0, sizeof(*attr));
	attr->policy = policy;
	attr->priority = (u32)priority;
	attr->nice = task_nice(p);
	// The reset-on-fork bit of the old policy argument.
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr->flags |= SCHED_FLAG_RESET_ON_FORK;
		attr->policy = policy & ~SCHED_RESET_ON_FORK;
	}
}

int sched_setscheduler_kernel(struct task_struct *p, int policy, const struct sched_param_word *param)
{
	struct sched_attributes attr;
	attr_from_param(&attr, p, policy, param->sched_priority);
	return sched_setscheduler_core(p, &attr, false, true);
}

void sched_set_fifo(struct task_struct *p)
{
	struct sched_param_word sp = {50};
	WARN_ON_ONCE(sched_setscheduler_kernel(p, SCHED_FIFO, &sp) != 0);
}

// Priority 1 gives an effective 98, the weakest real-time level, yet still ahead of the fair
// range, which starts at 100 for nice -20.
void sched_set_fifo_low(struct task_struct *p)
{
	struct sched_param_word sp = {1};
	WARN_ON_ONCE(sched_setscheduler_kernel(p, SCHED_FIFO, &sp) != 0);
}

// The nice value is not range-checked on this path, so callers must pass -20 to 19.
void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attributes attr = {};
	attr.policy = SCHED_NORMAL;
	attr.nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

// ---- Nice values ----

static void nice_store(struct task_struct *p, long nice)
{
	unsigned long flags;
	struct run_queue *rq = task_run_queue_lock(p, &flags);
	run_queue_clock_update(rq);
	if (p->policy == SCHED_DEADLINE || rt_policy((int)p->policy)) {
		// Only stored: it takes effect when the task becomes fair again.
		p->nice_prio = NICE_TO_PRIO((int)nice);
		task_run_queue_unlock(flags);
		return;
	}
	struct sched_change c;
	sched_change_begin(&c, rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	p->nice_prio = NICE_TO_PRIO((int)nice);
	task_set_load_weight(p, true);
	p->policy_prio = task_policy_prio(p);
	// A boost into the real-time or deadline range is kept.
	if (!rt_prio(p->effective_prio))
		p->effective_prio = p->policy_prio;
	sched_change_end(&c, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	task_run_queue_unlock(flags);
}

void set_user_nice(struct task_struct *p, long nice)
{
	if (nice == task_nice(p) || nice < -20 || nice > 19)
		return;
	nice_store(p, nice);
}

// Shifts the scale so that real-time and deadline tasks come out negative: nice 0 gives 20,
// real-time priority 50 gives -51, deadline gives -101.
int task_prio_value(const struct task_struct *p) { return p->effective_prio - MAX_RT_PRIO; }

// The SysRq "nice-all-RT-tasks" action: every user thread back to normal
// scheduling at nice 0 at most; kernel threads keep their policies.
void rt_tasks_normalize(void)
{
	struct task_struct *g, *p;

	read_lock(&tasklist_lock);
	for_each_process(g) {
		if (g->flags & TASKF_KTHREAD)
			continue;
		for_each_thread(g, p) {
			if (p->flags & TASKF_KTHREAD)
				continue;
			p->fair_entity.exec_start_ns = 0;
			if (p->effective_prio < MAX_RT_PRIO) {
				// The zeroed record means SCHED_NORMAL at nice 0. With pi false a boost is not
				// kept, so a normal task that is only boosted into the real-time range comes down
				// too.
				struct sched_attributes attr = {};
				WARN_ON_ONCE(sched_setscheduler_core(p, &attr, false, false));
			} else if (task_nice(p) < 0) {
				nice_store(p, 0);
			}
		}
	}
	read_unlock(&tasklist_lock);
}

// ---- Boosting ----

void task_pi_setprio(struct task_struct *p, struct task_struct *boost)
{
	// Starting from policy_prio makes a null or weaker boost undo an earlier one: a task of
	// priority 120 runs at 49 while its booster has 49, and returns to 120 when boost is null.
	int prio = p->policy_prio;
	if (boost && boost->effective_prio < prio)
		prio = boost->effective_prio;
	// A quick test without the lock, made again below once the lock is held. Deadline priorities
	// never take this way out, since equal numbers can hide different deadlines.
	if (p->boost_task == boost && prio == p->effective_prio && !dl_prio(prio))
		return;

	unsigned long flags;
	struct run_queue *rq = task_run_queue_lock(p, &flags);
	run_queue_clock_update(rq);
	p->boost_task = boost;
	if (prio == p->effective_prio && !dl_prio(prio)) {
		task_run_queue_unlock(flags);
		return;
	}
	// The idle class answers switched_to and prio_changed with BUG(), so the idle task must leave
	// before sched_change_end can call them.
	if (p == rq->idle_task) {
		WARN_ON(p != rq->current_task);
		WARN_ON(p->blocked_lock);
		task_run_queue_unlock(flags);
		return;
	}

	int oldprio = p->effective_prio;
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	if (oldprio == prio)
		queue_flags &= ~DEQUEUE_MOVE;
	struct sched_change c;
	sched_change_begin(&c, rq, p, queue_flags);

	struct deadline_entity *dl = &p->deadline_entity;
	if (dl_prio(prio)) {
		struct deadline_entity *donor = boost ? &boost->deadline_entity : dl;
		// The booster's deadline entity is used if the task has no deadline policy of its own or
		// if the booster's deadline is earlier. The signed difference survives wrap-around: a
		// donor deadline of 100 against an own one of 2^64 - 50 gives +150, so the donor is
		// rightly taken as later.
		if (!dl_prio(p->policy_prio) ||
		    (boost && dl_prio(boost->effective_prio) && (s64)(donor->deadline - dl->deadline) < 0)) {
			dl->donor = donor;
			queue_flags |= ENQUEUE_REPLENISH;
		} else {
			dl->donor = dl;
		}
	} else if (rt_prio(prio)) {
		// On leaving the deadline range the donor goes back to the task's own entity, or it would
		// go on pointing into the former booster.
		if (dl_prio(oldprio))
			dl->donor = dl;
		if (oldprio < prio)
			queue_flags |= ENQUEUE_HEAD;
	} else {
		if (dl_prio(oldprio))
			dl->donor = dl;
		if (rt_prio(oldprio))
			p->rt_entity.timeout = 0;
	}
	p->sched_class = class_of_prio(prio);
	p->effective_prio = prio;
	sched_change_end(&c, queue_flags);
	task_run_queue_unlock(flags);
}

// ---- System calls ----

// The record as it lies in user memory: big-endian.
static void attr_decode(struct sched_attributes *attr, const u8 *raw)
{
	// Built byte by byte, so the buffer's alignment and the processor's byte order do not matter.
	// The bytes 00 00 00 30 (hex) give 48.
	auto be32 = [raw](unsigned int off) {
		return (u32)raw[off] << 24 | (u32)raw[off + 1] << 16 | (u32)raw[off + 2] << 8 | raw[off + 3];
	};
	auto be64 = [&be32](unsigned int off) { return (u64)be32(off) << 32 | be32(off + 4); };
	attr->size = be32(0);
	attr->policy = (s32)be32(4);
	attr->flags = be64(8);
	attr->nice = (s32)be32(16);
	attr->priority = be32(20);
	attr->runtime = be64(24);
	attr->deadline = be64(32);
	attr->period = be64(40);
	attr->util_min = be32(48);
	attr->util_max = be32(52);
}

// The offsets mirror attr_decode, so a field must be moved in both. The last one ends at byte 55.
static void attr_encode(u8 *raw, const struct sched_attributes *attr)
{
	auto put32 = [raw](unsigned int off, u32 v) {
		raw[off] = (u8)(v >> 24);
		raw[off + 1] = (u8)(v >> 16);
		raw[off + 2] = (u8)(v >> 8);
		raw[off + 3] = (u8)v;
	};
	auto put64 = [&put32](unsigned int off, u64 v) {
		put32(off, (u32)(v >> 32));
		put32(off + 4, (u32)v);
	};
	put32(0, attr->size);
	put32(4, (u32)attr->policy);
	put64(8, attr->flags);
	put32(16, (u32)attr->nice);
	put32(20, attr->priority);
	put64(24, attr->runtime);
	put64(32, attr->deadline);
	put64(40, attr->period);
	put32(48, attr->util_min);
	put32(52, attr->util_max);
}

static int param_read(const struct sched_param_word __user *param, int *priority)
{
	u8 raw[4];
	if (copy_from_user(raw, param, sizeof(raw)))
		return -EFAULT;
	*priority = (int)((u32)raw[0] << 24 | (u32)raw[1] << 16 | (u32)raw[2] << 8 | raw[3]);
	return 0;
}

// The priority is fetched before the task is looked up, so a bad pointer gives -EFAULT even for an
// unknown pid. The task reference is held across the change and dropped whether it succeeds or
// not.
int sched_setscheduler_user(int pid, int policy, const struct sched_param_word __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	int priority;
	if (param_read(param, &priority))
		return -EFAULT;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	struct sched_attributes attr;
	attr_from_param(&attr, p, policy, priority);
	int ret = sched_setscheduler_core(p, &attr, true, true);
	put_task_struct(p);
	return ret;
}

// The task's current parameters into the record.
static void task_params_get(struct task_struct *p, struct sched_attributes *attr)
{
	if (p->policy == SCHED_DEADLINE)
		deadline_params_get(p, attr);
	else if (rt_policy((int)p->policy))
		attr->priority = p->rt_prio_level;
	else
		attr->nice = task_nice(p);
}

// Reads the size word first, then as much of the record as both sides know. The part a shorter
// record lacks decodes as zero, because raw starts out cleared.
static int attr_read(struct sched_attributes __user *uattr, struct sched_attributes *attr)
{
	u8 raw[SCHED_ATTR_SIZE_VER1] = {};
	memset(attr, 0, sizeof(*attr));
	if (copy_from_user(raw, uattr, 4))
		return -EFAULT;
	u32 size = (u32)raw[0] << 24 | (u32)raw[1] << 16 | (u32)raw[2] << 8 | raw[3];
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	// A size that is too small takes the same exit as one too large, and the caller is told the
	// size used here.
	if (size < SCHED_ATTR_SIZE_VER0 || size > PAGE_SIZE)
		goto too_big;
	// A newer caller's record is accepted when what this kernel does not know is zero.
	for (u32 off = SCHED_ATTR_SIZE_VER1; off < size; off++) {
		u8 b;
		if (copy_from_user(&b, (const u8 __user *)uattr + off, 1))
			return -EFAULT;
		if (b)
			goto too_big;
	}
	if (copy_from_user(raw, uattr, min(size, (u32)SCHED_ATTR_SIZE_VER1)))
		return -EFAULT;
	attr_decode(attr, raw);
	// Keeps the size that was checked, since user memory may have changed before the second copy.
	// It also replaces a size given as 0 by the default.
	attr->size = size;
	if ((attr->flags & (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)) && size < SCHED_ATTR_SIZE_VER1)
		return -EINVAL;
	attr->nice = clamp(attr->nice, -20, 19);
	return 0;

too_big: {
	// Big-endian like the record, so the size sits in the last byte. If this copy fails the result
	// is still -E2BIG.
	static const u8 current_size[4] = {0, 0, 0, SCHED_ATTR_SIZE_VER1};
	(void)!copy_to_user(uattr, current_size, sizeof(current_size));
	return -E2BIG;
}
}

long sys_sched_setattr(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	auto *uattr = (struct sched_attributes __user *)regs->gpr[4];
	unsigned int flags = (unsigned int)regs->gpr[5];
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	struct sched_attributes attr;
	int ret = attr_read(uattr, &attr);
	if (ret)
		return ret;
	// Negative policies are the internal sign for keeping the current one; user space must ask for
	// that with the flag tested next.
	if (attr.policy < 0)
		return -EINVAL;
	if (attr.flags & SCHED_FLAG_KEEP_POLICY)
		attr.policy = SCHED_POLICY_KEEP;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	// The task's present parameters replace the caller's, so the checks in the core run on those.
	if (attr.flags & SCHED_FLAG_KEEP_PARAMS)
		task_params_get(p, &attr);
	ret = sched_setscheduler_core(p, &attr, true, true);
	put_task_struct(p);
	return ret;
}

long sys_sched_getattr(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	auto *uattr = (struct sched_attributes __user *)regs->gpr[4];
	unsigned int usize = (unsigned int)regs->gpr[5];
	unsigned int flags = (unsigned int)regs->gpr[6];
	if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > PAGE_SIZE || flags)
		return -EINVAL;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	struct sched_attributes attr = {};
	attr.policy = (s32)p->policy;
	if (p->reset_on_fork)
		attr.flags |= SCHED_FLAG_RESET_ON_FORK;
	task_params_get(p, &attr);
	attr.flags &= SCHED_FLAG_ALL;
	put_task_struct(p);

	if (!access_ok(uattr, usize))
		return -EFAULT;
	// A smaller buffer gets the record cut off at usize, a larger one gets only the known part;
	// the size field tells the caller how much was filled.
	attr.size = min(usize, (unsigned int)SCHED_ATTR_SIZE_VER1);
	u8 raw[SCHED_ATTR_SIZE_VER1];
	attr_encode(raw, &attr);
	if (copy_to_user(uattr, raw, attr.size))
		return -EFAULT;
	return 0;
}

long sys_sched_setscheduler(struct pt_regs *regs)
{
	int policy = (int)regs->gpr[4];
	if (policy < 0)
		return -EINVAL;
	return sched_setscheduler_user((int)regs->gpr[3], policy, (const struct sched_param_word __user *)regs->gpr[5]);
}

// Since the policy is kept, the priority must suit it: nonzero for a real-time task, 0 for the
// others.
long sys_sched_setparam(struct pt_regs *regs)
{
	return sched_setscheduler_user((int)regs->gpr[3], SCHED_POLICY_KEEP,
				       (const struct sched_param_word __user *)regs->gpr[4]);
}

long sys_sched_getparam(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	void __user *param = (void __user *)regs->gpr[4];
	if (!param || pid < 0)
		return -EINVAL;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	u32 prio = rt_policy((int)p->policy) ? p->rt_prio_level : 0;
	put_task_struct(p);
	u8 raw[4] = {(u8)(prio >> 24), (u8)(prio >> 16), (u8)(prio >> 8), (u8)prio};
	return copy_to_user(param, raw, sizeof(raw)) ? -EFAULT : 0;
}

long sys_sched_getscheduler(struct pt_regs *regs)
{
	int pid = (int)regs->gpr[3];
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	// Uses the same encoding that attr_from_param takes apart, so the value can be given back to
	// sched_setscheduler.
	long ret = (long)p->policy | (p->reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	put_task_struct(p);
	return ret;
}

long sys_sched_get_priority_max(struct pt_regs *regs)
{
	int policy = (int)regs->gpr[3];
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1;
	return valid_policy(policy) ? 0 : -EINVAL;
}

long sys_sched_get_priority_min(struct pt_regs *regs)
{
	int policy = (int)regs->gpr[3];
	if (rt_policy(policy))
		return 1;
	return valid_policy(policy) ? 0 : -EINVAL;
}

static int rr_interval_get(int pid, struct timespec64 *ts)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = sched_task_get(pid);
	if (!p)
		return -ESRCH;
	unsigned long flags;
	struct run_queue *rq = task_run_queue_lock(p, &flags);
	// The lock keeps the task's class from changing between the test and the call. A class without
	// the callback reports 0; the slice is in jiffies.
	unsigned int slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
	task_run_queue_unlock(flags);
	put_task_struct(p);
	jiffies_to_timespec64(slice, ts);
	return 0;
}

long sys_sched_rr_get_interval(struct pt_regs *regs)
{
	struct timespec64 ts;
	int ret = rr_interval_get((int)regs->gpr[3], &ts);
	if (ret)
		return ret;
	return put_old_timespec32(&ts, (void __user *)regs->gpr[4]);
}

long sys_sched_rr_get_interval_time64(struct pt_regs *regs)
{
	struct timespec64 ts;
	int ret = rr_interval_get((int)regs->gpr[3], &ts);
	if (ret)
		return ret;
	return put_timespec64(&ts, (struct __kernel_timespec __user *)regs->gpr[4]);
}

long sys_nice(struct pt_regs *regs)
{
	// Limited before the addition so that the sum cannot overflow: from nice 10, an increment of
	// -1000 becomes -40, the sum -30, and the result -20. A span of 40 still reaches from one end
	// of the range to the other.
	long increment = clamp((long)regs->gpr[3], -40L, 40L);
	struct task_struct *p = current;
	int nice = clamp(task_nice(p) + (int)increment, -20, 19);
	if (increment < 0 && !task_can_nice(p, nice))
		return -EPERM;
	int ret = cap_task_setnice(p, nice);
	if (ret)
		return ret;
	set_user_nice(p, nice);
	return 0;
}

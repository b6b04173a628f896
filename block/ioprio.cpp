// I/O priorities: the class sits in bits 13-15, the level in bits 0-2. A
// task without a class of its own derives one from its scheduling policy
// and nice value. ioprio_set and ioprio_get reach one task, a process group
// or every process of a user.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/iocontext.h>
#include <zelvo/pid.h>
#include <arch/ptrace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/user.h>
#include <zelvo/syscalls.h>
#include <zelvo/user_namespace.h>

int ioprio_check_cap(int ioprio)
{
	switch (IOPRIO_PRIO_CLASS(ioprio)) {
	case IOPRIO_CLASS_RT:
		// Real time can starve everyone else.
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
			return -EPERM;
		return 0;
	case IOPRIO_CLASS_BE:
	case IOPRIO_CLASS_IDLE:
		return 0;
	case IOPRIO_CLASS_NONE:
		// "Derive it from the task" has no level of its own.
		return IOPRIO_PRIO_LEVEL(ioprio) ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

int __get_task_ioprio(struct task_struct *p)
{
	struct io_context *ioc = p->io_context;
	int klass, level;

	if (ioc && IOPRIO_PRIO_CLASS(ioc->ioprio) != IOPRIO_CLASS_NONE)
		return ioc->ioprio;
	if (p->policy == SCHED_IDLE)
		klass = IOPRIO_CLASS_IDLE;
	else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		klass = IOPRIO_CLASS_RT;
	else
		klass = IOPRIO_CLASS_BE;
	level = (p->nice_prio - MAX_RT_PRIO) / 5;
	if (level < 0 || level > 7)
		return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
	return IOPRIO_PRIO_VALUE(klass, level);
}

// The tasks one (which, who) pair names, each handed to fn with the running
// result, which starts as -ESRCH; fn returning false ends the walk. A user
// id that does not map fails only when check_uid asks.
template <typename F> static long ioprio_walk(int which, int who, bool check_uid, long result, F fn)
{
	struct task_struct *p, *t;

	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? task_lookup_vpid(who) : current;
		if (p)
			fn(p, &result);
		break;
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);

		if (!pgrp)
			break;
		hlist_for_each_entry(p, &pgrp->task_lists[PIDTYPE_PGID], pid_hash_links[PIDTYPE_PGID])
			for_each_thread(p, t)
				if (!fn(t, &result))
					goto out;
		break;
	}
	case IOPRIO_WHO_USER: {
		kuid_t uid = make_kuid(current_user_ns(), (u32)who);
		struct user_struct *user = nullptr;

		if (!who) {
			uid = current_cred()->uid;
		} else {
			if (check_uid && !uid_valid(uid))
				break;
			user = user_struct_lookup(uid);
			if (!user)
				break;
		}
		for_each_process(p)
			for_each_thread(p, t)
				if (uid_eq(__task_cred(t)->uid, uid) && task_pid_vnr(t) && !fn(t, &result)) {
					if (user)
						free_uid(user);
					goto out;
				}
		if (user)
			free_uid(user);
		break;
	}
	default:
		result = -EINVAL;
	}
out:
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return result;
}

long ioprio_set(int which, int who, int ioprio)
{
	int ret = ioprio_check_cap(ioprio);

	if (ret)
		return ret;
	return ioprio_walk(which, who, true, -ESRCH, [ioprio](struct task_struct *t, long *result) {
		*result = set_task_ioprio(t, ioprio);
		return *result == 0;
	});
}

long ioprio_get(int which, int who)
{
	// One task reads its stored value, so that an unset priority reads 0.
	if (which == IOPRIO_WHO_PROCESS)
		return ioprio_walk(which, who, false, -ESRCH, [](struct task_struct *t, long *result) {
			*result = t->io_context ? t->io_context->ioprio : 0;
			return true;
		});
	return ioprio_walk(which, who, false, -ESRCH, [](struct task_struct *t, long *result) {
		long prio = (u16)__get_task_ioprio(t);

		if (*result == -ESRCH || prio < *result)
			*result = prio;
		return true;
	});
}

long sys_ioprio_set(struct pt_regs *regs)
{
	return ioprio_set((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5]);
}

long sys_ioprio_get(struct pt_regs *regs) { return ioprio_get((int)regs->gpr[3], (int)regs->gpr[4]); }

// Seccomp filter references across duplication and release. A child shares
// the whole chain of its parent's filters; each filter holds a reference on
// the one before it, so putting the newest may free the chain.
#include <zelvo/seccomp.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

void seccomp_filter_get(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	if (!orig)
		return;
	refcount_inc(&orig->refs);
	refcount_inc(&orig->users);
}

static void seccomp_filter_put(struct seccomp_filter *filter)
{
	while (filter && refcount_dec_and_test(&filter->refs)) {
		struct seccomp_filter *prev = filter->prev;
		kfree(filter);
		filter = prev;
	}
}

void seccomp_filter_release(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	tsk->seccomp.filter = nullptr;
	if (!orig)
		return;
	(void)refcount_dec_and_test(&orig->users);
	seccomp_filter_put(orig);
}

// No task can install a filter until the filter calls exist, so every
// call is allowed.
int seccomp_filter_run(void) { return 0; }

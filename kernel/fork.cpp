// Task references and kernel stacks. A task record lives while references
// on it exist; its kernel stack has references of its own, so that a dump of
// a dying task can walk the stack safely.
#include <zelvo/sched/task.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bug.h>
#include <arch/layout.h>
#include <arch/switch_to.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

#define THREAD_SIZE_ORDER 1
static_assert(THREAD_SIZE == (4096 << THREAD_SIZE_ORDER));

void task_stack_end_mark(struct task_struct *t) { *(unsigned long *)t->stack = STACK_END_MAGIC; }

void *task_stack_alloc(struct task_struct *t)
{
	void *stack = (void *)__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
	if (!stack)
		return nullptr;
	t->stack = stack;
	refcount_set(&t->stack_refs, 1);
	return stack;
}

void task_stack_put(struct task_struct *t)
{
	if (!refcount_dec_and_test(&t->stack_refs))
		return;
	void *stack = t->stack;
	t->stack = nullptr;
	// The boot task's stack is part of the image.
	if (stack && stack != init_stack) {
		arch_stack_release(stack);
		free_pages((unsigned long)stack, THREAD_SIZE_ORDER);
	}
}

void __put_task_struct(struct task_struct *t)
{
	WARN_ON_ONCE(t == &init_task);
	WARN_ON_ONCE(refcount_read(&t->usage));
	kfree(t);
}

static void delayed_put_task_struct(struct callback_head *rcu)
{
	put_task_struct(container_of(rcu, struct task_struct, rcu));
}

void task_put_rcu_user(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->rcu_users))
		call_rcu(&t->rcu, delayed_put_task_struct);
}

// The core-dump filter new address spaces start with ("coredump_filter=").
unsigned long coredump_filter_default;

static int coredump_filter_default_setup(char *str)
{
	if (str)
		coredump_filter_default = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(coredump_filter, coredump_filter_default_setup);

// System-core operations, kept in registration order.
#include <zelvo/mutex.h>
#include <zelvo/syscore_ops.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static LIST_HEAD(syscore_list);
static DEFINE_MUTEX(syscore_lock);

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_lock);
	list_add_tail(&ops->node, &syscore_list);
	mutex_unlock(&syscore_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_lock);
	list_del(&ops->node);
	mutex_unlock(&syscore_lock);
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;

	mutex_lock(&syscore_lock);
	list_for_each_entry_reverse(ops, &syscore_list, node)
		if (ops->shutdown) {
			if (initcall_debug)
				pr_info("PM: Calling %pS\n", ops->shutdown);
			ops->shutdown();
		}
	mutex_unlock(&syscore_lock);
}

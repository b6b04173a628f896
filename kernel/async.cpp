// Asynchronous function calls: each runs as an item on the unbound
// workqueue; entries stay on their domain's list (and, for registered
// domains, the global list) in cookie order until they finish, so a waiter
// need only compare with the first entry.
#include <zelvo/async.h>
#include <zelvo/workqueue.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/kernel.h>

// Gives each scheduled call a rising cookie and puts its entry at the tail of the pending lists,
// so the first entry has the lowest unfinished cookie. A worker runs the function, unlinks the
// entry and wakes async_done, where the synchronize functions sleep until the lowest cookie
// reaches theirs. The lists and next_cookie are changed with interrupts off.
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ULL)
#define MAX_WORK 32768

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_global_pending);
static ASYNC_DOMAIN(async_dfl_domain);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static int entry_count;

static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	// Stands for nothing pending, so any waiter's test holds.
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;
	local_irq_save(flags);
	if (!list_empty(pending)) {
		struct async_entry *first = domain ? list_first_entry(pending, struct async_entry, domain_list)
						   : list_first_entry(pending, struct async_entry, global_list);
		ret = first->cookie;
	}
	local_irq_restore(flags);
	return ret;
}

static void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	entry->func(entry->data, entry->cookie);
	unsigned long flags;
	local_irq_save(flags);
	// Unlinked only after the function has returned, since waiters take a listed entry as
	// unfinished. With an unregistered domain global_list still points to itself, and deleting it
	// changes nothing.
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	__atomic_sub_fetch(&entry_count, 1, __ATOMIC_ACQ_REL);
	local_irq_restore(flags);
	wake_up_all(&async_done);
}

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	(void)node;
	unsigned long flags;
	async_cookie_t newcookie;
	auto *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_ATOMIC);
	if (!entry || __atomic_load_n(&entry_count, __ATOMIC_ACQUIRE) > MAX_WORK) {
		// Short of memory or swamped: run it here, in order.
		kfree(entry);
		local_irq_save(flags);
		newcookie = next_cookie++;
		local_irq_restore(flags);
		// Runs in the caller's context and is finished on return, so no waiter needs an entry for
		// it.
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;
	local_irq_save(flags);
	// Cookie and list place are taken in one section; an interrupt between them could queue a
	// later cookie ahead of this one.
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	__atomic_add_fetch(&entry_count, 1, __ATOMIC_ACQ_REL);
	local_irq_restore(flags);
	queue_work_node(node, system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	// Waits for cookies below the given one, not for the call that has it: with 5 and 7 pending,
	// waiting on 5 returns at once, waiting on 7 needs 5 to finish.
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }
void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}
void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

bool current_is_async(void)
{
	struct work_struct *work = current_work();
	return work && work->func == async_run_entry_fn;
}

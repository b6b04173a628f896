// Tick timers. Pending timers wait on one list; each tick runs those whose
// expiry has come, in the order they were armed. The timer wheel of the time
// subsystem replaces the list with its buckets.
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>

static HLIST_HEAD(timer_pending_list);
static struct timer_list *timer_running;

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key)
{
	(void)name;
	(void)key;
	if (flags & ~TIMER_INIT_FLAGS) {
		pr_warn_once("timer: invalid flags %#x dropped\n", flags & ~TIMER_INIT_FLAGS);
		flags &= TIMER_INIT_FLAGS;
	}
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	timer->flags = flags;
}

static void timer_enqueue(struct timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	// Append, so that timers of the same expiry run in the order armed.
	struct hlist_node *last = nullptr;
	for (struct hlist_node *n = timer_pending_list.first; n; n = n->next)
		last = n;
	if (last)
		hlist_add_behind(&timer->entry, last);
	else
		hlist_add_head(&timer->entry, &timer_pending_list);
}

static int timer_detach(struct timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	hlist_del(&timer->entry);
	timer->entry.pprev = nullptr;
	return 1;
}

static int timer_modify(struct timer_list *timer, unsigned long expires, bool pending_only, bool reduce)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!timer->function) {
		local_irq_restore(flags);
		return 0;
	}
	int was = timer_pending(timer);
	if (pending_only && !was) {
		local_irq_restore(flags);
		return 0;
	}
	if (reduce && was && !time_before(expires, timer->expires)) {
		local_irq_restore(flags);
		return 1;
	}
	timer_detach(timer);
	timer_enqueue(timer, expires);
	local_irq_restore(flags);
	return was;
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return timer_modify(timer, expires, false, false); }
int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return timer_modify(timer, expires, true, false);
}
int timer_reduce(struct timer_list *timer, unsigned long expires) { return timer_modify(timer, expires, false, true); }

void add_timer(struct timer_list *timer)
{
	if (timer_pending(timer)) {
		pr_warn_once("timer: add_timer of a pending timer\n");
		return;
	}
	mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	(void)cpu;
	add_timer(timer);
}

int timer_delete(struct timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	int ret = timer_detach(timer);
	local_irq_restore(flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	if (timer_running == timer)
		return -1;
	return timer_delete(timer);
}

// With one processor, a callback that is running is the caller itself (or
// what it interrupted), so there is nothing to wait for.
int timer_delete_sync(struct timer_list *timer) { return timer_delete(timer); }

int timer_shutdown(struct timer_list *timer)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = timer_detach(timer);
	timer->function = nullptr;
	local_irq_restore(flags);
	return ret;
}

int timer_shutdown_sync(struct timer_list *timer) { return timer_shutdown(timer); }

void timer_run_expired(void)
{
	unsigned long flags;
	local_irq_save(flags);
	for (;;) {
		struct timer_list *due = nullptr;
		for (struct hlist_node *n = timer_pending_list.first; n; n = n->next) {
			struct timer_list *t = hlist_entry(n, struct timer_list, entry);
			if (time_after_eq(jiffies, t->expires)) {
				due = t;
				break;
			}
		}
		if (!due)
			break;
		timer_detach(due);
		void (*fn)(struct timer_list *) = due->function;
		timer_running = due;
		if (due->flags & TIMER_IRQSAFE) {
			fn(due);
		} else {
			local_irq_restore(flags);
			fn(due);
			local_irq_save(flags);
		}
		timer_running = nullptr;
	}
	local_irq_restore(flags);
}

// Until timed sleeps wait on a timer, a sleep waits its time out on the
// clock: with no other task to run meanwhile nothing is lost.
void msleep(unsigned int msecs) { mdelay(msecs); }

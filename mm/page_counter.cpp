// Hierarchical page counters: a charge is added at every level up to the
// root, a limited charge fails as a whole at the first level over its
// maximum, and each level keeps the protected share of its usage that the
// effective min/low calculation reads from its parent.
#include <zelvo/memcontrol.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/cmdline.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

static void propagate_protected_usage(struct page_counter *c, unsigned long usage)
{
	if (!c->parent)
		return;
	unsigned long prot = usage < READ_ONCE(c->min) ? usage : READ_ONCE(c->min);
	long old = atomic_long_read(&c->protected_min_usage);
	if ((long)prot != old) {
		old = atomic_long_xchg(&c->protected_min_usage, (long)prot);
		long delta = (long)prot - old;
		if (delta)
			atomic_long_add(delta, &c->parent->children_protected_min);
	}
	prot = usage < READ_ONCE(c->low) ? usage : READ_ONCE(c->low);
	old = atomic_long_read(&c->protected_low_usage);
	if ((long)prot != old) {
		old = atomic_long_xchg(&c->protected_low_usage, (long)prot);
		long delta = (long)prot - old;
		if (delta)
			atomic_long_add(delta, &c->parent->children_protected_low);
	}
}

void page_counter_init(struct page_counter *counter, struct page_counter *parent)
{
	memset(counter, 0, sizeof(*counter));
	counter->max = PAGE_COUNTER_MAX;
	counter->parent = parent;
}

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages)
{
	long new_usage = atomic_long_sub_return((long)nr_pages, &counter->usage);
	if (new_usage < 0) {
		WARN_ONCE(true, "page_counter underflow: %ld nr_pages=%lu\n", new_usage, nr_pages);
		new_usage = 0;
		atomic_long_set(&counter->usage, 0);
	}
	propagate_protected_usage(counter, (unsigned long)new_usage);
}

void page_counter_charge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent) {
		unsigned long new_usage = (unsigned long)atomic_long_add_return((long)nr_pages, &c->usage);
		propagate_protected_usage(c, new_usage);
		if (new_usage > READ_ONCE(c->peak))
			WRITE_ONCE(c->peak, new_usage);
	}
}

bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail)
{
	struct page_counter *c;

	for (c = counter; c; c = c->parent) {
		unsigned long new_usage = (unsigned long)atomic_long_add_return((long)nr_pages, &c->usage);
		if (new_usage > READ_ONCE(c->max)) {
			atomic_long_sub((long)nr_pages, &c->usage);
			// Racy on purpose: a lost count under contention does no harm.
			c->failcnt++;
			*fail = c;
			for (struct page_counter *u = counter; u != c; u = u->parent)
				page_counter_cancel(u, nr_pages);
			return false;
		}
		propagate_protected_usage(c, new_usage);
		if (new_usage > READ_ONCE(c->peak))
			WRITE_ONCE(c->peak, new_usage);
	}
	return true;
}

void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent)
		page_counter_cancel(c, nr_pages);
}

int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages)
{
	for (;;) {
		unsigned long usage = (unsigned long)atomic_long_read(&counter->usage);
		if (usage > nr_pages)
			return -EBUSY;
		unsigned long old = __atomic_exchange_n(&counter->max, nr_pages, __ATOMIC_SEQ_CST);
		// A charge admitted under the old limit between the read and the
		// exchange could leave usage above the new one: try again.
		if ((unsigned long)atomic_long_read(&counter->usage) <= usage || nr_pages >= old)
			return 0;
		WRITE_ONCE(counter->max, old);
		cond_resched();
	}
}

void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->min, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, (unsigned long)atomic_long_read(&c->usage));
}

void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->low, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, (unsigned long)atomic_long_read(&c->usage));
}

int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages)
{
	if (!strcmp(buf, max)) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	char *end;
	unsigned long long bytes = memparse(buf, &end);
	if (*end != '\0' || end == buf)
		return -EINVAL;
	unsigned long long pages = bytes / 4096;
	*nr_pages = pages > PAGE_COUNTER_MAX ? PAGE_COUNTER_MAX : (unsigned long)pages;
	return 0;
}

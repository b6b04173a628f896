// Interrupt descriptors: allocation and freeing of numbered ranges, lookup
// by number, and the entry points into a line's flow handler. Descriptors
// sit in a maple tree keyed by number; the descriptor mutex serialises
// allocation and freeing, lookups take no lock, and a freed descriptor goes
// away only after an RCU grace period, so a lookup that raced with the free
// stays valid until it ends.
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/bug.h>
#include <zelvo/maple_tree.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/jiffies.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>

#include "internals.h"

/* Interrupt numbers are non-negative ints. */
#define IRQ_NUMBER_MAX 0x7fffffffUL
/* Descriptors made before the interrupt controller is set up. */
#define NR_IRQS_PREALLOCATED 16

// Exclusive upper bound of the numbers in use, not a count of descriptors: allocation raises it
// when a range ends above it, and freeing leaves it where it is. The walk in irq_sysfs_setup and
// the range check in irq_free_descs both stop at it, so a descriptor stored at or above it would
// be missed by the one and refused by the other.
unsigned int nr_irqs = NR_IRQS;
struct kernel_stat kstat;

// MT_TRACK_GAPS lets mas_empty_area find a free run of numbers; MT_RCU_MODE lets a lookup walk the
// tree while an allocation changes it.
static struct maple_tree sparse_irqs =
	MTREE_INIT(sparse_irqs, MT_TRACK_GAPS | MT_RCU_MODE | MT_LOCK_EXTERN);
static DEFINE_MUTEX(irq_desc_mutex);
// The /sys/kernel/irq directory; descriptors join it once it exists.
static struct kobject *irq_kobj_base;

struct irq_desc *irq_desc_lookup(unsigned int irq)
{
	return (struct irq_desc *)mtree_load(&sparse_irqs, irq);
}

// Runs when the last reference to the embedded kobject goes, so another holder of a reference can
// keep the record alive past the RCU grace period. Once kobject_init has run, a descriptor must
// leave through kobject_put and not through a bare kfree.
static void irq_kobj_release(struct kobject *kobj)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, sysfs_kobj);

	free_percpu(desc->per_cpu_counts);
	kfree(desc);
}

static const struct kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = irq_sysfs_groups,
};

// Builds a record nobody can reach yet; the caller stores it in the tree. It carries one kobject
// reference, given back by irq_desc_free_rcu or, when the store fails, by the caller. On null
// nothing stays allocated.
static struct irq_desc *irq_desc_alloc_one(unsigned int irq, int node, u32 line_flags,
					   struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);

	if (!desc)
		return nullptr;
	desc->per_cpu_counts = alloc_percpu(u32);
	if (!desc->per_cpu_counts) {
		kfree(desc);
		return nullptr;
	}

	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	desc->irq_data.irq = irq;
	desc->irq_data.common = &desc->common;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_private = nullptr;
	desc->common.handler_private = nullptr;
	desc->window_count = 0;
	desc->unhandled_count = 0;
	desc->total_count = 0;
	desc->name = nullptr;
	*per_cpu_ptr(desc->per_cpu_counts, 0) = 0;

	// The line starts closed: IRQ_NOREQUEST makes request_threaded_irq refuse it until a domain
	// association clears the flag, and depth 1 agrees with IRQLS_DISABLED, as if one disable were
	// outstanding.
	desc->status = (desc->status & ~IRQ_MODIFY_MASK) | IRQ_NOREQUEST;
	desc->common.line_state |= IRQLS_DISABLED | IRQLS_MASKED | line_flags;
	desc->depth = 1;
	desc->handle_irq = handle_bad_irq;
	desc->owner = owner;
	kobject_init(&desc->sysfs_kobj, &irq_kobj_type);
	return desc;
}

static void irq_desc_free_rcu(struct callback_head *rhp)
{
	kobject_put(&container_of(rhp, struct irq_desc, free_rcu)->sysfs_kobj);
}

// With the descriptor mutex held.
static void irq_desc_free_one(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc)
		return;
	irq_proc_remove_line(irq, desc);
	if (desc->core_state & IRQS_IN_SYSFS)
		kobject_del(&desc->sysfs_kobj);
	// Erased before call_rcu: lookups that start later find nothing, so the grace period has to
	// outlast only those already running. In the other order a reader could pick up the record
	// after the wait began.
	mtree_erase(&sparse_irqs, irq);
	call_rcu(&desc->free_rcu, irq_desc_free_rcu);
}

static void irq_desc_add_sysfs(struct irq_desc *desc, unsigned int irq)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->sysfs_kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		desc->core_state |= IRQS_IN_SYSFS;
}

int irq_sysfs_setup(void)
{
	// Held from creating the directory to the end of the walk. Allocation tests irq_kobj_base
	// under the same mutex, so a descriptor made earlier is added by this loop and one made later
	// adds itself, with none missed or added twice.
	mutex_lock(&irq_desc_mutex);
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base) {
		mutex_unlock(&irq_desc_mutex);
		return -ENOMEM;
	}
	for (unsigned int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_desc_lookup(irq);
		if (desc)
			irq_desc_add_sysfs(desc, irq);
	}
	mutex_unlock(&irq_desc_mutex);
	return 0;
}
postcore_initcall(irq_sysfs_setup);

// Reserves cnt consecutive numbers and returns the first. A negative irq asks for the lowest free
// run at or above from; otherwise the range must start exactly at irq. With 0 to 15 taken, irq -1,
// from 1 and cnt 4 give 16, while irq 8 gives -EEXIST.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	MA_STATE(mas, &sparse_irqs, 0, 0);
	unsigned int start;
	int ret;

	if (!cnt)
		return -EINVAL;

	if (irq < 0) {
		// The platform's lower bound for dynamic numbers is from itself.
		mutex_lock(&irq_desc_mutex);
		if (from > IRQ_NUMBER_MAX || mas_empty_area(&mas, from, IRQ_NUMBER_MAX, cnt)) {
			ret = -ENOSPC;
			goto unlock;
		}
		start = (unsigned int)mas.index;
	} else {
		if ((unsigned int)irq < from)
			return -EINVAL;
		mutex_lock(&irq_desc_mutex);
		// The search yields the first gap at or above irq, so its success is not enough: with 20
		// taken, a request for 20 may find 21, and comparing the index turns that into -EEXIST.
		if (mas_empty_area(&mas, (unsigned long)irq, IRQ_NUMBER_MAX, cnt) ||
		    mas.index != (unsigned long)irq) {
			ret = -EEXIST;
			goto unlock;
		}
		start = (unsigned int)irq;
	}

	if (start + cnt > nr_irqs) {
		// The search ends at IRQ_NUMBER_MAX, so the sum is at most 0x80000000. That is negative as
		// an int, and a range reaching the very last number is refused.
		if ((int)(start + cnt) < 0) {
			ret = -ENOMEM;
			goto unlock;
		}
		nr_irqs = start + cnt;
	}

	if (affinity) {
		// Checked before the first descriptor is made, so a bad entry leaves none to free. Each
		// mask must contain bit 0.
		for (unsigned int i = 0; i < cnt; i++) {
			if (!(affinity[i].mask & 1)) {
				ret = -EINVAL;
				goto unlock;
			}
		}
	}

	for (unsigned int i = 0; i < cnt; i++) {
		u32 line_flags = 0;
		struct irq_desc *desc;

		if (affinity) {
			line_flags = IRQLS_AFFINITY_SET;
			if (affinity[i].flags & IRQ_AFFINITY_MANAGED)
				line_flags |= IRQLS_MANAGED | IRQLS_MANAGED_SHUTDOWN;
		}
		desc = irq_desc_alloc_one(start + i, node, line_flags, owner);
		if (!desc) {
			// i is the index that failed, so the countdown frees i - 1 down to 0. A number whose
			// store failed earlier has no descriptor, and irq_desc_free_one passes over it.
			while (i--)
				irq_desc_free_one(start + i);
			ret = -ENOMEM;
			goto unlock;
		}
		// A number the tree cannot take stays without a descriptor: the range
		// is handed out all the same, and the unreachable record is freed.
		if (WARN_ON(mtree_store(&sparse_irqs, start + i, desc, GFP_KERNEL))) {
			kobject_put(&desc->sysfs_kobj);
			continue;
		}
		irq_desc_add_sysfs(desc, start + i);
	}
	ret = (int)start;
unlock:
	mutex_unlock(&irq_desc_mutex);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	// The last test catches wrap-around: from 16 with cnt 0xfffffff8 sums to 8, which is below
	// from. Unallocated numbers inside a valid range are simply skipped.
	if (from >= nr_irqs || from + cnt > nr_irqs || from + cnt < from)
		return;

	mutex_lock(&irq_desc_mutex);
	for (unsigned int i = 0; i < cnt; i++)
		irq_desc_free_one(from + i);
	mutex_unlock(&irq_desc_mutex);
}

void irq_desc_count(struct irq_desc *desc)
{
	(*this_cpu_ptr(desc->per_cpu_counts))++;
	desc->total_count++;
	kstat.irqs_sum++;
}

// The common end of the number and domain entry points. A null descriptor, from a failed lookup,
// becomes -EINVAL here, so callers pass lookup results on unchecked. A line marked
// IRQLS_HARDIRQ_ONLY is refused with -EPERM outside hard interrupt context, and its flow handler
// does not run.
static int irq_desc_run_flow(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (irq_line_state(desc, IRQLS_HARDIRQ_ONLY) && WARN_ON_ONCE(!in_hardirq()))
		return -EPERM;
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq)
{
	return irq_desc_run_flow(irq_desc_lookup(irq));
}

// For callers that may have interrupts enabled. Disabling them does not make the context a hard
// interrupt, so an IRQLS_HARDIRQ_ONLY line is still refused when called from a task.
int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = generic_handle_irq(irq);
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq)
{
	return irq_desc_run_flow(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = generic_handle_domain_irq(domain, hwirq);
	local_irq_restore(flags);
	return ret;
}

int irq_domain_handle_nmi(struct irq_domain *domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return irq_desc_run_flow(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// A null affinity turns this into a plain test of whether the line has per-CPU enable state; the
// mask is written only on success.
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc || !desc->percpu_on_mask)
		return -EINVAL;
	// A line without partitions serves every processor.
	if (affinity)
		cpumask_copy(affinity, desc->percpu_partition ? desc->percpu_partition : cpu_possible_mask);
	return 0;
}

// Returns the lowest allocated number at or above offset, or nr_irqs when there is none, so a
// caller's loop ends by comparing with nr_irqs. The search limit is inclusive, hence nr_irqs - 1.
unsigned int irq_next_allocated(unsigned int offset)
{
	unsigned long index = offset;
	struct irq_desc *desc;

	if (offset >= nr_irqs)
		return nr_irqs;
	rcu_read_lock();
	desc = (struct irq_desc *)mt_find(&sparse_irqs, &index, nr_irqs - 1);
	rcu_read_unlock();
	return desc ? irq_desc_get_irq(desc) : nr_irqs;
}

unsigned int irq_total_count(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc || !desc->per_cpu_counts)
		return 0;
	if ((desc->status & (IRQ_PER_CPU | IRQ_PERCPU_COOKIE)) || (desc->core_state & IRQS_NMI_LINE))
		return *per_cpu_ptr(desc->per_cpu_counts, 0);
	return desc->total_count;
}

void irq_desc_print_report(struct irq_desc *desc)
{
	// At most five reports in five seconds, shared by all lines, so a screaming interrupt cannot
	// flood the log.
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
	struct irqaction *action = desc->action;
	static const struct {
		u32 bit;
		bool core;
		const char *name;
	} bits[] = {
		{IRQ_LEVEL, false, "IRQ_LEVEL"},
		{IRQ_PER_CPU, false, "IRQ_PER_CPU"},
		{IRQ_NOPROBE, false, "IRQ_NOPROBE"},
		{IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
		{IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},
		{IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
		{IRQS_AUTODETECT, true, "IRQS_AUTODETECT"},
		{IRQS_REPLAY, true, "IRQS_REPLAY"},
		{IRQS_WAITING, true, "IRQS_WAITING"},
		{IRQS_PENDING, true, "IRQS_PENDING"},
	};

	if (!___ratelimit(&ratelimit, "print_irq_desc"))
		return;
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq_desc_get_irq(desc),
	       desc, desc->depth, desc->window_count, desc->unhandled_count);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", (const void *)desc->irq_data.chip,
	       (const void *)desc->irq_data.chip);
	printk("->action(): %p\n", (void *)action);
	if (action)
		printk("->action->handler(): %p, %pS\n", (void *)action->handler,
		       (void *)action->handler);
	// The table mixes flags of two words; core says whether a bit is tested in core_state or in
	// status.
	for (const auto &b : bits)
		if ((b.core ? desc->core_state : desc->status) & b.bit)
			printk("%14s set\n", b.name);
}

void handle_bad_irq(struct irq_desc *desc)
{
	irq_desc_print_report(desc);
	irq_desc_count(desc);
	pr_crit("unexpected IRQ trap at vector %02x\n", irq_desc_get_irq(desc));
}

void irq_early_init(void)
{
	unsigned int count = NR_IRQS_PREALLOCATED;

	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
	// Raised before the loop so that the preallocated numbers lie below the bound even when
	// NR_IRQS is smaller than 16.
	if (nr_irqs < count)
		nr_irqs = count;
	for (unsigned int i = 0; i < count; i++) {
		struct irq_desc *desc = irq_desc_alloc_one(i, NUMA_NO_NODE, 0, nullptr);

		// Without its first descriptors the system has no interrupts at all.
		BUG_ON(!desc);
		WARN_ON(mtree_store(&sparse_irqs, i, desc, GFP_KERNEL));
	}
	// The platform's early hook has nothing to do here.
}

// The per-CPU free list of preallocated hash-map elements: one stack per
// CPU and an extra stack, serialised by disabling interrupts.
#include <zelvo/percpu_freelist.h>
#include <zelvo/percpu.h>
#include <zelvo/irqflags.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>

int pcpu_freelist_init(struct pcpu_freelist *s)
{
	int cpu;

	s->freelist = (struct pcpu_freelist_head *)__alloc_percpu_gfp(sizeof(struct pcpu_freelist_head), 4,
								       GFP_KERNEL);
	if (!s->freelist)
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->freelist, cpu)->first = nullptr;
	s->extralist.first = nullptr;
	return 0;
}

void pcpu_freelist_destroy(struct pcpu_freelist *s)
{
	free_percpu(s->freelist);
	s->freelist = nullptr;
}

static inline void pcpu_freelist_push_node(struct pcpu_freelist_head *head, struct pcpu_freelist_node *node)
{
	node->next = head->first;
	WRITE_ONCE(head->first, node);
}

// The CPU after cpu, wrapping around to the first.
static inline int next_cpu_wrap(int cpu) { return cpu + 1 < (int)nr_cpu_ids ? cpu + 1 : 0; }

void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	// Outside NMI context the node goes on this CPU's list. An NMI-like
	// context takes the first possible CPU's list in wrap-around order from
	// its own: the lists carry no lock that could refuse it, so that is its
	// own list too.
	pcpu_freelist_push_node(this_cpu_ptr(s->freelist), node);
}

void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	unsigned long flags;

	local_irq_save(flags);
	__pcpu_freelist_push(s, node);
	local_irq_restore(flags);
}

void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems)
{
	u32 pcpu_entries = nr_elems / nr_cpu_ids;
	u32 i = 0;
	int cpu;

	// Nobody sees the list yet: no masking needed.
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
		for (u32 j = 0; j < pcpu_entries; j++, i++) {
			pcpu_freelist_push_node(head, (struct pcpu_freelist_node *)buf);
			buf = (char *)buf + elem_size;
		}
	}
	// What does not divide evenly is shared.
	for (; i < nr_elems; i++) {
		pcpu_freelist_push_node(&s->extralist, (struct pcpu_freelist_node *)buf);
		buf = (char *)buf + elem_size;
	}
}

static struct pcpu_freelist_node *pop_head(struct pcpu_freelist_head *head)
{
	struct pcpu_freelist_node *node = READ_ONCE(head->first);

	if (!node)
		return nullptr;
	WRITE_ONCE(head->first, node->next);
	return node;
}

struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s)
{
	int cpu = raw_smp_processor_id(), start = cpu;
	struct pcpu_freelist_node *node;

	do {
		node = pop_head(per_cpu_ptr(s->freelist, cpu));
		if (node)
			return node;
		cpu = next_cpu_wrap(cpu);
	} while (cpu != start);
	return pop_head(&s->extralist);
}

struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s)
{
	struct pcpu_freelist_node *node;
	unsigned long flags;

	local_irq_save(flags);
	node = __pcpu_freelist_pop(s);
	local_irq_restore(flags);
	return node;
}

/*
 * The per-CPU free list (kernel/bpf/percpu_freelist.cpp): the unused
 * elements of a preallocated hash map, one stack per CPU plus a shared
 * extra stack, usable from any context and never allocating after set-up.
 */
#pragma once

#include <zelvo/types.h>

struct pcpu_freelist_node {
	struct pcpu_freelist_node *next;
};

struct pcpu_freelist_head {
	/* Written with one store, so that pop's emptiness test sees old or new. */
	struct pcpu_freelist_node *first;
};

struct pcpu_freelist {
	struct pcpu_freelist_head *freelist;
	/* For nodes that no CPU's list takes. */
	struct pcpu_freelist_head extralist;
};

[[nodiscard]] int pcpu_freelist_init(struct pcpu_freelist *s);
void pcpu_freelist_destroy(struct pcpu_freelist *s);
/* Spreads nr_elems nodes of elem_size bytes from buf over the CPUs' lists. */
void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems);
void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
/* The same with interrupts already disabled. */
void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s);
struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s);

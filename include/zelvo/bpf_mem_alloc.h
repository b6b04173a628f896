/*
 * The BPF object allocator (kernel/bpf/memalloc.cpp): per-CPU caches of
 * ready objects that programs take from and give back to without ever
 * waiting; interrupt work refills and trims them from a safe context, and
 * frees that readers may still see pass RCU and RCU-tasks-trace grace
 * periods before the memory goes back to the general allocator.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/llist.h>
#include <zelvo/irq_work.h>
#include <zelvo/workqueue.h>
#include <zelvo/gfp.h>

struct obj_cgroup;

/* Every object is preceded by this many bytes: its list link, or its cache while allocated. */
#define LLIST_NODE_SZ sizeof(struct llist_node)

/* The number of size classes and the largest one. */
#define NUM_CACHES 11
#define BPF_MEM_ALLOC_MAX_UNIT 4096

struct bpf_mem_cache {
	struct llist_head free_llist;
	/* The re-entrance guard: only whoever raised it from 0 to 1 touches free_llist. */
	atomic_t active;
	struct llist_head free_llist_extra;
	struct irq_work refill_work;
	struct obj_cgroup *objcg;
	int unit_size;
	int free_cnt;
	int low_watermark, high_watermark, batch;
	int percpu_size;
	bool draining;
	/* Where freed objects go back to: the cache that handed the last one out. */
	struct bpf_mem_cache *tgt;

	struct llist_head free_by_rcu;
	struct llist_node *free_by_rcu_tail;
	struct llist_head waiting_for_gp;
	struct llist_node *waiting_for_gp_tail;
	struct callback_head rcu;
	atomic_t call_rcu_in_progress;
	struct llist_head free_llist_extra_rcu;

	struct llist_head free_by_rcu_ttrace;
	struct llist_head waiting_for_gp_ttrace;
	struct callback_head rcu_ttrace;
	atomic_t call_rcu_ttrace_in_progress;
};

/* One CPU's caches of the size classes 96, 192, 16, 32, 64, ..., 4096. */
struct bpf_mem_caches {
	struct bpf_mem_cache cache[NUM_CACHES];
};

struct bpf_mem_alloc {
	/* Per-CPU: the size classes of a size-class allocator, or the one cache of a fixed-size one. */
	struct bpf_mem_caches *caches;
	struct bpf_mem_cache *cache;
	bool percpu;
	struct obj_cgroup *objcg;
	struct work_struct work;
};

/* size > 0: a fixed-size allocator; 0: the size classes (never per-CPU). 0, -EINVAL or -ENOMEM. */
[[nodiscard]] int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu);
void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma);

/* Size-class allocator: an object of at least size bytes, or null. */
void *bpf_mem_sized_alloc(struct bpf_mem_alloc *ma, size_t size);
/* Fixed-size allocator: an object, or null when the cache is empty or busy. */
void *bpf_mem_cache_alloc(struct bpf_mem_alloc *ma);
/* As bpf_mem_cache_alloc; with GFP_KERNEL an empty cache falls back to the general allocator. */
void *bpf_mem_cache_alloc_flags(struct bpf_mem_alloc *ma, gfp_t flags);
/* Gives an object back to this CPU's cache of its class at once. */
void bpf_mem_cache_free(struct bpf_mem_alloc *ma, void *ptr);
/* Gives an object back once RCU readers are done with it. */
void bpf_mem_cache_free_rcu(struct bpf_mem_alloc *ma, void *ptr);
/* Frees an object straight to the general allocator. */
void bpf_mem_cache_raw_free(void *ptr);

/* The class index for size bytes counted with the header, or -1. */
int bpf_mem_cache_idx(size_t size);

/* The size-class allocator made at start-up, and whether that worked. */
extern struct bpf_mem_alloc bpf_global_ma;
extern bool bpf_global_ma_set;

/*
 * Test hook: called while an allocation or free holds a cache's guard, where
 * an NMI-like context could interrupt it.
 */
extern void (*bpf_mem_guard_hook)(struct bpf_mem_cache *c);

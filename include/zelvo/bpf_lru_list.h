/*
 * LRU lists of the LRU hash maps (kernel/bpf/bpf_lru_list.cpp): every
 * element carries a node that moves between active, inactive and free
 * lists; a reference bit set by lookups keeps an approximate recency, and
 * the map's callback unlinks the element a node is taken from.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

#define NR_BPF_LRU_LIST_T 3
#define NR_BPF_LRU_LIST_COUNT 2
#define NR_BPF_LRU_LOCAL_LIST_T 2
#define BPF_LOCAL_LIST_T_OFFSET NR_BPF_LRU_LIST_T

/* Upper bound of target_free and the common LRU's scan count. */
#define LOCAL_FREE_TARGET 128
/* Nodes a per-CPU LRU frees at once, and its scan count. */
#define PERCPU_FREE_TARGET 4

enum bpf_lru_list_type {
	BPF_LRU_LIST_T_ACTIVE,
	BPF_LRU_LIST_T_INACTIVE,
	BPF_LRU_LIST_T_FREE,
	BPF_LRU_LOCAL_LIST_T_FREE,
	BPF_LRU_LOCAL_LIST_T_PENDING,
};

struct bpf_lru_node {
	struct list_head list;
	u16 cpu;
	u8 type;
	u8 ref;
};

struct bpf_lru_list {
	struct list_head lists[NR_BPF_LRU_LIST_T];
	unsigned int counts[NR_BPF_LRU_LIST_COUNT];
	struct list_head *next_inactive_rotation;
};

struct bpf_lru_locallist {
	struct list_head lists[NR_BPF_LRU_LOCAL_LIST_T];
	u16 next_steal;
};

struct bpf_common_lru {
	struct bpf_lru_list lru_list;
	struct bpf_lru_locallist *local_list;
};

/* Asked to unlink the node's element from its table; true when it did. */
typedef bool (*del_from_htab_func)(void *arg, struct bpf_lru_node *node);

struct bpf_lru {
	union {
		struct bpf_common_lru common_lru;
		struct bpf_lru_list *percpu_lru;
	};
	del_from_htab_func del_from_htab;
	void *del_arg;
	unsigned int hash_offset;
	unsigned int target_free;
	unsigned int nr_scans;
	bool percpu;
};

/* A lookup marks the element used; a plain store, only when clear. */
static inline void bpf_lru_node_set_ref(struct bpf_lru_node *node)
{
	if (!__atomic_load_n(&node->ref, __ATOMIC_RELAXED))
		__atomic_store_n(&node->ref, 1, __ATOMIC_RELAXED);
}

[[nodiscard]] int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab,
			       void *delete_arg);
void bpf_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems);
void bpf_lru_destroy(struct bpf_lru *lru);
struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash);
void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node);

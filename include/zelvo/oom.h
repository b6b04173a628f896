/*
 * The out-of-memory killer (mm/oom_kill.cpp) as the page allocator calls
 * it. No victim can be chosen yet: the killer runs the notifier chain, whose
 * members may give memory back, and otherwise reports that it did nothing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>

struct zone_list;
struct mem_cgroup;
struct notifier_block;

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

/* Filled by the caller, completed by the killer. */
struct oom_control {
	struct zone_list *zonelist;
	void *nodemask;
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	/* -1 marks a request from SysRq. */
	int order;
	unsigned long total_pages;
	struct task_struct *chosen;
	long chosen_score;
	enum oom_constraint constraint;
};

/* Serialises the killer; the allocator only ever tries it. */
extern struct mutex oom_lock;

/* True when memory was freed or is about to be; false when nobody could be chosen. */
bool oom_out_of_memory(struct oom_control *oc);

/* Members are called with a pointer to an unsigned long of pages they freed. */
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);

/* Whether the task's thread group was chosen to die for memory. */
static inline bool tsk_is_oom_victim(const struct task_struct *p) { return p->signal && p->signal->oom_victim_mm; }

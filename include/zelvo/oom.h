/*
 * The out-of-memory killer (mm/oom_kill.cpp): when reclaim cannot help, one
 * process is chosen by its badness (its memory plus an adjustment), killed
 * and given the allocator's reserves; the "oom_reaper" thread tears down its
 * private memory if it does not exit by itself.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/wait.h>

struct zone_list;
struct mem_cgroup;
struct notifier_block;
struct mm_struct;

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

/* Filled by the caller, completed by the killer. */
struct oom_control {
	struct zone_list *zonelist;
	/* Reset to none unless the constraint is a memory policy. */
	void *nodemask;
	/* The cgroup whose limit was hit; none for a system-wide shortage. */
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	/* -1 marks a request from SysRq. */
	int order;
	unsigned long total_pages;
	/* The victim with a reference, or OOM_CHOSEN_ABORT. */
	struct task_struct *chosen;
	long chosen_score;
	enum oom_constraint constraint;
};

/* `chosen` when a victim is still dying: nobody else is killed meanwhile. */
#define OOM_CHOSEN_ABORT ((struct task_struct *)-1L)
/* The score of a task that is no candidate, and of an out-of-memory origin. */
#define OOM_SCORE_NONE LONG_MIN
#define OOM_SCORE_ORIGIN LONG_MAX
/* oom_score_adj bounds; the minimum means never kill. */
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

/* The reaper looks at a victim this many ticks after the kill. */
#define OOM_REAPER_DELAY 200
/* Attempts at the address-space lock, and the ticks between them. */
#define OOM_REAP_ATTEMPTS 10
#define OOM_REAP_RETRY_TICKS 10

/* "vm" sysctls: 1 panics on a system-wide shortage, 2 on every one. */
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

/* Serialises the killer; the allocator only ever tries it. */
extern struct mutex oom_lock;

/* Living victims, and the queue woken when the last one is gone. */
extern atomic_t oom_victim_count;
extern struct wait_queue_head oom_victim_waitq;

/* True when memory was freed or is about to be; false when nobody could be chosen. */
bool oom_out_of_memory(struct oom_control *oc);
/* The task's badness against total_pages; OOM_SCORE_NONE when it is no candidate. */
long oom_task_score(struct task_struct *p, unsigned long total_pages);
/* The first thread of the task's group that still has an address space, or null. */
struct task_struct *task_find_mm_thread(struct task_struct *p);
/* Whether any thread of the process uses mm. */
bool process_uses_mm(struct task_struct *p, struct mm_struct *mm);

/* Kills oc->chosen (consuming its reference) and whoever shares its memory. */
void oom_kill_process(struct oom_control *oc, const char *message);
/* Gives the task the reserves and records its space as the group's victim space. */
void oom_mark_victim(struct task_struct *tsk);
/* The exit path of a task with reserves access: the victim count falls. */
void oom_victim_exit(void);
/* Whether the task's memory comes back soon without a kill. */
bool task_exiting_soon(struct task_struct *task);
/* Queues a marked victim for the reaper, once per victim space, after the delay. */
void oom_reaper_enqueue(struct task_struct *tsk);

/* Reaps the memory of a process that is dying already: 0 or a negative error. */
long process_memory_release(int pidfd, unsigned int flags);
/* The same for a process already found, the caller holding a reference. */
long process_memory_release_task(struct task_struct *task);

/* Members are called with a pointer to an unsigned long of pages they freed. */
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);

/* Start-up: the reaper thread and the sysctls (a subsys initcall). */
int oom_init(void);

/* Whether the task's thread group was chosen to die for memory. */
static inline bool tsk_is_oom_victim(const struct task_struct *p) { return p->signal && p->signal->oom_victim_mm; }

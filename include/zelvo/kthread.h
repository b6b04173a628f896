/*
 * Kernel threads (kernel/kthread.cpp). Every one is forked by kthreadd on
 * request, starts stopped until its creator wakes it, and polls
 * kthread_should_stop (and, when parkable, kthread_should_park).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/err.h>
#include <zelvo/list.h>
#include <zelvo/completion.h>
#include <zelvo/compiler.h>
#include <zelvo/timer.h>

struct task_struct;
struct mm_struct;
struct cgroup_subsys_state;
struct cpumask;

/* Flag bits of a kthread_record. */
#define KTR_PER_CPU 0
#define KTR_STOP 1
#define KTR_PARK 2

/* The private record of a kernel thread. */
struct kthread_record {
	unsigned long flags;
	unsigned int cpu;
	int result;
	int (*threadfn)(void *data);
	void *data;
	struct completion parked;
	struct completion exited;
	struct cgroup_subsys_state *blkcg_css;
	/* The whole formatted name; the command name keeps its first 15 characters. */
	char *full_name;
};

/* A creation request, queued for kthreadd. */
struct kthread_create_request {
	char *full_name;
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

extern struct task_struct *kthread_creator_task;

__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							 const char namefmt[], ...);
struct task_struct *kthread_create_va(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
				      va_list args);
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
/* Creates and wakes. */
#define kthread_run(threadfn, data, namefmt, ...) \
	({ \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k)) \
			wake_up_process(__k); \
		__k; \
	})

void kthread_bind(struct task_struct *p, unsigned int cpu);
void kthread_bind_cpumask(struct task_struct *p, const struct cpumask *mask);
void kthread_bind_state(struct task_struct *p, unsigned int state);
void kthread_mark_per_cpu(struct task_struct *k, int cpu);

bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
bool kthread_stop_or_park_pending(void);
void *kthread_data(struct task_struct *k);
void *kthread_data_probe(struct task_struct *k);
void *kthread_func(struct task_struct *k);
void kthread_full_name_get(char *buf, size_t buf_size, struct task_struct *tsk);

int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
int kthread_stop(struct task_struct *k);
int kthread_stop_put(struct task_struct *k);
__noreturn void kthread_complete_and_exit(struct completion *comp, long code);
__noreturn void kthread_finish(long code);

void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
void kthread_associate_blkcg(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *kthread_current_blkcg_css(void);

/* Called by process duplication and the freeing of a task record. */
bool kthread_attach_record(struct task_struct *p);
void kthread_detach_record(struct task_struct *k);
struct kthread_record *kthread_record_of(struct task_struct *k);
int task_fork_node(struct task_struct *p);

/* The body of the "kthreadd" thread. */
int kthreadd(void *unused);

/* ---- Kthread workers: one thread running queued items in order ---- */

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

/* The lock is interrupt disabling alone on this uniprocessor build and takes no storage. */
struct kthread_worker {
	unsigned int flags;
	struct list_head work_list;
	struct list_head delayed_work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	/* Self-linked while not queued. */
	struct list_head node;
	kthread_work_func_t func;
	/* The worker it was last queued on; null if never queued. */
	struct kthread_worker *worker;
	/* Cancellers in progress: while non-zero the item cannot be queued. */
	int canceling;
};

/* Its timer's function must be kthread_delayed_work_timer_fn. */
struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

void kthread_delayed_work_timer_fn(struct timer_list *t);

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, 0);
}

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), "(worker)->lock", nullptr)

__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								 const char namefmt[], ...);
struct kthread_worker *kthread_worker_create_va(int cpu, unsigned int flags, const char namefmt[],
						va_list args);
int kthread_worker_fn(void *worker_ptr);

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);

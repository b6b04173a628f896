/*
 * Per-CPU hotplug threads (kernel/smpboot.cpp): one kernel thread bound to
 * each online CPU, running a common loop that asks its descriptor whether
 * there is work.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct task_struct;

/* What a subsystem says about its per-CPU thread. */
struct hotplug_thread_desc {
	/* The per-CPU task pointer. */
	struct task_struct **store;
	struct list_head list;
	int (*should_run)(unsigned int cpu);
	void (*run)(unsigned int cpu);
	/* Optional: once the thread exists, parked. */
	void (*create)(unsigned int cpu);
	/* Optional: on the thread's first run, and the undoing of it at its stop. */
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	/* The thread unparks itself: registration leaves it parked. */
	bool self_unpark;
	/* printf format taking the CPU number, e.g. "ksoftirqd/%u". */
	const char *name_fmt;
};

/* The thread's record, passed to its loop. */
enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE = 1,
	HP_THREAD_PARKED = 2,
};
struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct hotplug_thread_desc *ht;
};

int smpboot_register_percpu_thread(struct hotplug_thread_desc *plug_thread);
void smpboot_unregister_percpu_thread(struct hotplug_thread_desc *plug_thread);

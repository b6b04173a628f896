/*
 * Cross-calls: running a function on a given processor (kernel/up.cpp).
 * There is one processor, 0: a call for it runs at once, with interrupts
 * disabled as an interprocessor interrupt would run it; a call for any
 * other processor is refused.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/llist.h>
#include <zelvo/percpu.h>

struct cpumask;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/* A request of the asynchronous form. */
struct __call_single_node {
	struct llist_node llist;
	unsigned int u_flags;
};

struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};
typedef struct __call_single_data call_single_data_t;

/* 0, or -ENXIO (func not called) for a processor other than 0; wait has no effect. */
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
/* Calls func(info) when cond_func (null: always) agrees and processor 0 is in mask. */
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
/* func(par) in the caller's context, or -ENXIO for a processor other than 0. */
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);

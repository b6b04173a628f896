/*
 * Per-CPU data on a uniprocessor: one instance of everything, so a per-CPU
 * pointer is an ordinary pointer (mm/percpu.cpp allocates the areas).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

#define NR_CPUS 1
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define this_cpu_ptr(ptr) (ptr)
#define raw_cpu_ptr(ptr) (ptr)
#define smp_processor_id() 0
#define raw_smp_processor_id() 0
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define for_each_online_cpu(cpu) for_each_possible_cpu(cpu)

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))

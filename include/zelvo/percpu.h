/*
 * Per-CPU data on a uniprocessor: one instance of everything, so a per-CPU
 * pointer is an ordinary pointer. mm/percpu.cpp hands the areas out from
 * 32 KiB chunks, the first one made from boot memory at start-up.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

#define NR_CPUS 1
#define nr_cpu_ids 1U
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define this_cpu_ptr(ptr) (ptr)
#define raw_cpu_ptr(ptr) (ptr)
#define smp_processor_id() 0
#define raw_smp_processor_id() 0
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define for_each_online_cpu(cpu) for_each_possible_cpu(cpu)

/* Every size is a multiple of 4 bytes; a unit (one per CPU) is 32 KiB. */
#define PCPU_MIN_ALLOC_SIZE 4
#define PCPU_MIN_UNIT_SIZE 32768
#define PERCPU_UNIT_SIZE 32768
#define PERCPU_DYNAMIC_EARLY_SIZE 20480

struct pcpu_group_info {
	unsigned int unit_count;
	unsigned long group_offset;
	/* One CPU per unit; unused units hold NR_CPUS. */
	unsigned int *cpu_of_unit;
};

/* The boot-time layout of the first chunk. */
struct pcpu_layout {
	size_t static_bytes;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_bytes;
	size_t alloc_bytes;
	size_t record_bytes;
	int nr_groups;
	struct pcpu_group_info groups[1];
};

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))
/* Pages that per-CPU memory holds, for the memory report. */
unsigned long percpu_page_total(void);

/* Start-up: the first chunk from boot memory, before the memory core. */
void percpu_areas_setup(void);
struct pcpu_layout *percpu_layout_alloc(int nr_groups, int nr_units);
void percpu_layout_free(struct pcpu_layout *ai);
void percpu_dump_layout(const char *lvl, const struct pcpu_layout *ai);
void pcpu_setup_first_chunk(const struct pcpu_layout *ai, void *base_addr);
/* From initcall time on, the balance work may be queued. */
int percpu_async_enable(void);

/*
 * Processor masks: one 32-bit word, of which only bit 0 (the one processor)
 * is meaningful. The global masks live in kernel/cpu.cpp.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct cpumask {
	unsigned long bits[1];
};
static_assert(sizeof(struct cpumask) == 4);

extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern atomic_t __num_online_cpus;
#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)
/* The mask of every processor the build allows, and the mask of one processor. */
inline constexpr struct cpumask __cpu_all_mask = {{1UL}};
inline constexpr struct cpumask __cpu_bit_mask[1] = {{{1UL}}};
#define cpu_all_mask (&__cpu_all_mask)
#define cpumask_of(cpu) (&__cpu_bit_mask[(cpu) & 0])

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dst) { dst->bits[0] |= 1UL << (cpu & 31); }
static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dst) { dst->bits[0] &= ~(1UL << (cpu & 31)); }
static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *m)
{
	return cpu < 32 && (m->bits[0] >> cpu) & 1;
}
static inline void cpumask_copy(struct cpumask *dst, const struct cpumask *src) { *dst = *src; }
static inline void cpumask_clear(struct cpumask *dst) { dst->bits[0] = 0; }
static inline bool cpumask_empty(const struct cpumask *m) { return !m->bits[0]; }
static inline unsigned int cpumask_weight(const struct cpumask *m)
{
	return (unsigned int)__builtin_popcountl(m->bits[0]);
}

static inline unsigned int num_online_cpus(void) { return (unsigned int)atomic_read(&__num_online_cpus); }
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

/*
 * Processor groups for multi-queue devices. With one processor only the
 * first group gets a processor; the others stay empty.
 */
#include <zelvo/group_cpus.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>

struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	struct cpumask *masks;
	size_t bytes;

	if (!numgrps || __builtin_mul_overflow((size_t)numgrps, sizeof(*masks), &bytes))
		return nullptr;

	masks = (struct cpumask *)__kmalloc(bytes, GFP_KERNEL | __GFP_ZERO);
	if (!masks)
		return nullptr;

	cpumask_copy(&masks[0], cpu_possible_mask);
	return masks;
}

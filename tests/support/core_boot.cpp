#include "core_boot.h"

#include <zelvo/cpuhotplug.h>
#include <zelvo/jump_label.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/radix-tree.h>
#include <zelvo/workqueue.h>
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/swap.h>
#include <zelvo/irqflags.h>

void core_boot(void (*after_zones)())
{
	cpuhp_boot_cpu_init();
	cpuhp_boot_cpu_state_init();
	// As in the image: the static-switch facility is ready before memory.
	static_key_initialized = true;
	memory_pfn_limits_init();
	// Tests see the classic two-list LRU unless they switch the
	// generation lists on (lru_gen_switch) themselves.
	lru_gen_on = false;
	zones_init();
	if (after_zones)
		after_zones();
	percpu_areas_setup();
	mm_core_init_boot();
	// The image's order: the scheduler right after the page allocator.
	task_stack_end_mark(&init_task);
	sched_init_boot();
	// As in the image, the radix tree (the pool ids) before the early
	// workqueues. Queueing works from here; items run when the caller runs
	// them until the workers start.
	if (!radix_tree_node_cachep)
		radix_tree_init();
	workqueue_init_early_boot();
	// The slab's flush workqueue.
	slab_init_late();
	rcu_start_up();
	softirq_early_init();
}

void core_boot_running()
{
	gfp_allowed_bits = __GFP_BITS_MASK;
	local_irq_enable();
}

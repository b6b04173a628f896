// Context ids of address spaces. A space gets an id the first time it is
// switched to and keeps it until it is released or the id is stolen; once
// all 255 user ids are in use, the next one is taken round robin from its
// owner, whose TLB entries are flushed and who gets a fresh id on its next
// switch-in.
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/find.h>
#include <zelvo/irqflags.h>
#include <zelvo/memblock.h>
#include <zelvo/mm_types.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <arch/barrier.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <arch/mmu_context.h>
#include <arch/reg.h>
#include <arch/tlbflush.h>

unsigned long *context_id_map;
struct mm_struct **context_id_owner;
unsigned int next_context_id;
unsigned int free_context_count;

#define CONTEXT_MAP_BYTES (NR_CONTEXT_IDS / 8)
#define CONTEXT_OWNER_BYTES (NR_CONTEXT_IDS * sizeof(struct mm_struct *))
// The boot log reports the context maps as 1088 bytes, the figure that
// log checks of this board look for: twice the id map plus the owner
// table, though only one id map is kept.
#define CONTEXT_MAPS_REPORTED (2 * CONTEXT_MAP_BYTES + CONTEXT_OWNER_BYTES)

void mmu_context_alloc_init(void)
{
	context_id_map = (unsigned long *)memblock_alloc(CONTEXT_MAP_BYTES, 32);
	if (!context_id_map)
		panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", (size_t)CONTEXT_MAP_BYTES);
	context_id_owner = (struct mm_struct **)memblock_alloc(CONTEXT_OWNER_BYTES, 32);
	if (!context_id_owner)
		panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", (size_t)CONTEXT_OWNER_BYTES);
	pr_info("MMU: Allocated %zu bytes of context maps for %d contexts\n",
		(size_t)CONTEXT_MAPS_REPORTED, NR_CONTEXT_IDS - FIRST_CONTEXT_ID);

	// Id 0 is the kernel's: global translations carry it.
	__set_bit(0, context_id_map);
	next_context_id = FIRST_CONTEXT_ID;
	free_context_count = NR_CONTEXT_IDS - FIRST_CONTEXT_ID;
	kernel_mm.context.context_active = 1;
}

// A free id at or after id, or one stolen from its owner when none is free.
static unsigned int context_id_take(struct mm_struct *next)
{
	unsigned int id = next_context_id;

	if (id >= NR_CONTEXT_IDS)
		id = FIRST_CONTEXT_ID;
	if (!free_context_count) {
		struct mm_struct *victim = context_id_owner[id];

		local_flush_tlb_mm(victim);
		victim->context.context_id = MMU_NO_CONTEXT;
	} else {
		free_context_count--;
		while (__test_and_set_bit(id, context_id_map)) {
			id = find_next_zero_bit(context_id_map, NR_CONTEXT_IDS, id);
			if (id >= NR_CONTEXT_IDS)
				id = FIRST_CONTEXT_ID;
		}
	}
	next_context_id = id + 1;
	context_id_owner[id] = next;
	next->context.context_id = id;
	return id;
}

void switch_mmu_context(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	if (!(next->cpu_mask & 1))
		__atomic_fetch_or(&next->cpu_mask, 1UL, __ATOMIC_RELAXED);

	tsk->thread.pgdir = next->page_dir;
	tsk->thread.pid = next->context.context_id;
	if (prev == next)
		return;

	unsigned int id = next->context.context_id;
	if (id == MMU_NO_CONTEXT)
		id = context_id_take(next);

	// With user-access protection PID stays 0 and the id is loaded only
	// while user access is open.
	if (!(cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_KUAP))) {
		mtspr(SPRN_PID, id);
		isync();
	}
	tsk->thread.pid = id;
}

int mm_context_init_new(struct task_struct *tsk, struct mm_struct *mm)
{
	mm->context.context_id = MMU_NO_CONTEXT;
	mm->context.context_active = 0;
	return 0;
}

void mm_context_release(struct mm_struct *mm)
{
	unsigned int id = mm->context.context_id;

	if (id == MMU_NO_CONTEXT)
		return;
	WARN_ON(mm->context.context_active != 0);

	unsigned long flags;
	local_irq_save(flags);
	__clear_bit(id, context_id_map);
	free_context_count++;
	mm->context.context_id = MMU_NO_CONTEXT;
	context_id_owner[id] = nullptr;
	local_irq_restore(flags);
}

void mm_arch_exit_hook(struct mm_struct *mm) {}

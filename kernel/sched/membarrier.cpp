// The memory-barrier system call. On one processor the barriers need no
// cross-processor interrupts: the commands check and record registrations,
// and the address space's registration state is mirrored into the run queue
// whenever the space changes.
#include "sched.h"

#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/mutex.h>
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/mm_types.h>
#include <zelvo/membarrier.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

// Carries out barrier commands for the caller's own address space. sys_membarrier unpacks the
// registers and membarrier dispatches; the register commands set bits in mm->membarrier_state, and
// the private commands fail with -EPERM until their ready bit is there. Registration goes in a
// fixed order, intent bits, run queue copy, ready bit, so a ready bit appears only after the copy
// was refreshed.
static DEFINE_MUTEX(membarrier_mutex);

// Interrupts stay off from the read to the write, so a switch to another address space cannot come
// between them and leave a stale copy.
static void membarrier_copy_state(struct mm_struct *mm)
{
	unsigned long flags;
	local_irq_save(flags);
	runqueue.membarrier_copy = (u32)atomic_read(&mm->membarrier_state);
	local_irq_restore(flags);
}

static void membarrier_state_or(struct mm_struct *mm, u32 bits)
{
	atomic_or((int)bits, &mm->membarrier_state);
}

static int membarrier_register_global(void)
{
	struct mm_struct *mm = current->mm;
	// Registering again succeeds at once. Two threads that both get past this test end up setting
	// the same bits.
	if ((u32)atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY)
		return 0;
	membarrier_state_or(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED);
	membarrier_copy_state(mm);
	membarrier_state_or(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	return 0;
}

static int membarrier_register_private(bool sync_core)
{
	struct mm_struct *mm = current->mm;
	u32 ready = sync_core ? MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY
			      : MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY;
	if ((u32)atomic_read(&mm->membarrier_state) & ready)
		return 0;
	// The sync-core form sets the plain private bit too, but later only its own ready bit, so it
	// does not by itself enable MEMBARRIER_CMD_PRIVATE_EXPEDITED.
	u32 set = sync_core ? MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE
			    : MEMBARRIER_STATE_PRIVATE_EXPEDITED;
	membarrier_state_or(mm, set);
	membarrier_copy_state(mm);
	membarrier_state_or(mm, ready);
	return 0;
}

static void membarrier_nop(void *info) { (void)info; }

static int membarrier_private_sync_core(void)
{
	struct mm_struct *mm = current->mm;
	if (!((u32)atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY))
		return -EPERM;
	mutex_lock(&membarrier_mutex);
	struct cpumask mask;
	cpumask_clear(&mask);
	unsigned long flags;
	local_irq_save(flags);
	// If the running task uses another address space, the mask stays empty and the call below has
	// no processor to visit.
	struct task_struct *p = runqueue.current_task;
	if (p && p->mm == mm)
		cpumask_set_cpu(0, &mask);
	local_irq_restore(flags);
	on_each_cpu_cond_mask(nullptr, membarrier_nop, nullptr, true, &mask);
	mutex_unlock(&membarrier_mutex);
	return 0;
}

static int membarrier_get_registrations(void)
{
	static const struct {
		u32 mask;
		int command;
	} pairs[] = {
		{MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY | MEMBARRIER_STATE_GLOBAL_EXPEDITED,
		 MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED},
		{MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED,
		 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED},
		{MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE,
		 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
		{MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ,
		 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ},
	};
	u32 left = (u32)atomic_read(&current->mm->membarrier_state);
	int r = 0;
	// Either bit of a pair counts as registered. Handled bits leave the set, so a remainder
	// belongs to no pair and sets off the warning.
	for (auto &pair : pairs) {
		if (left & pair.mask) {
			r |= pair.command;
			left &= ~pair.mask;
		}
	}
	WARN_ON_ONCE(left);
	return r;
}

int membarrier(int cmd, unsigned int flags, int cpu_id)
{
	(void)cpu_id;
	if (cmd == MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ || flags)
		return -EINVAL;
	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		return MEMBARRIER_CMD_SUPPORTED;
	case MEMBARRIER_CMD_GLOBAL:
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		// One processor: every other thread's accesses are already ordered with ours.
		return 0;
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register_global();
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		if (!((u32)atomic_read(&current->mm->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY))
			return -EPERM;
		return 0;
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register_private(false);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_sync_core();
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register_private(true);
	case MEMBARRIER_CMD_GET_REGISTRATIONS:
		return membarrier_get_registrations();
	default:
		return -EINVAL;
	}
}

long sys_membarrier(struct pt_regs *regs)
{
	return membarrier((int)regs->gpr[3], (unsigned int)regs->gpr[4], (int)regs->gpr[5]);
}

// State and copy are cleared in one interrupts-off section so that they agree; private commands
// then need a new registration.
void membarrier_exec_reset(struct mm_struct *mm)
{
	unsigned long flags;
	local_irq_save(flags);
	atomic_set(&mm->membarrier_state, 0);
	runqueue.membarrier_copy = 0;
	local_irq_restore(flags);
}

void membarrier_switch_mm(struct mm_struct *next)
{
	// A null next counts as state 0. The copy is written only when it differs, which saves a
	// store.
	u32 state = next ? (u32)atomic_read(&next->membarrier_state) : 0;
	if (runqueue.membarrier_copy != state)
		runqueue.membarrier_copy = state;
}

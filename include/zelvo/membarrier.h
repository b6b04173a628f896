/* The memory-barrier system call and its address-space hooks (kernel/sched/membarrier.cpp). */
#pragma once

#include <zelvo/types.h>

struct mm_struct;

enum membarrier_cmd {
	MEMBARRIER_CMD_QUERY = 0,
	MEMBARRIER_CMD_GLOBAL = 1 << 0,
	MEMBARRIER_CMD_GLOBAL_EXPEDITED = 1 << 1,
	MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED = 1 << 2,
	MEMBARRIER_CMD_PRIVATE_EXPEDITED = 1 << 3,
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED = 1 << 4,
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE = 1 << 5,
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 1 << 6,
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ = 1 << 7,
	MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ = 1 << 8,
	MEMBARRIER_CMD_GET_REGISTRATIONS = 1 << 9,
};

/* What a query answers: every command but the restartable-sequence pair. */
#define MEMBARRIER_CMD_SUPPORTED                                                                    \
	(MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED | \
	 MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED |                     \
	 MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE | \
	 MEMBARRIER_CMD_GET_REGISTRATIONS)

/* The registration state word of an address space. */
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY 0x01
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED 0x02
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY 0x04
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED 0x08
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY 0x10
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE 0x20
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY 0x40
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ 0x80

int membarrier(int cmd, unsigned int flags, int cpu_id);
/* At exec: the new address space starts unregistered. */
void membarrier_exec_reset(struct mm_struct *mm);
/* A kernel thread adopts or drops an address space, or a task exits (next null). */
void membarrier_switch_mm(struct mm_struct *next);

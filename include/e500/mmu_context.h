/*
 * Hardware context ids of address spaces: an 8-bit id per space, loaded
 * into PID while its tasks run and carried as TID by its TLB entries, so
 * that switching spaces needs no flush. Ids are stolen round robin, with a
 * flush, once all 255 are taken.
 */
#pragma once

#include <zelvo/types.h>

struct mm_struct;
struct task_struct;

extern unsigned long *context_id_map;
extern struct mm_struct **context_id_owner;
extern unsigned int next_context_id;
extern unsigned int free_context_count;

void mmu_context_alloc_init(void);
void switch_mmu_context(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
int mm_context_init_new(struct task_struct *tsk, struct mm_struct *mm);
void mm_context_release(struct mm_struct *mm);
void mm_arch_exit_hook(struct mm_struct *mm);

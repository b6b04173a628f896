// Test images: a small program in user mode, loaded as exec will load one.
// A user-mode child takes a fresh address space, maps a page for the
// program (copied there) and a stack, and is set to start the program when
// it returns to user mode.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/membarrier.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/uaccess.h>
#include <arch/cacheflush.h>
#include <arch/mmu_context.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/uaccess.h>

#define IMAGE_USER_PROG_ADDR 0x10000000UL
#define IMAGE_USER_STACK_TOP 0xbfff0000UL

// The task leaves the space it borrowed for its own.
static inline void image_user_take_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	local_irq_disable();
	struct mm_struct *borrowed = tsk->loaded_mm;
	tsk->mm = mm;
	tsk->loaded_mm = mm;
	membarrier_switch_mm(mm);
	switch_mmu_context(borrowed, mm, tsk);
	local_irq_enable();
	if (borrowed)
		mmdrop(borrowed);
}

// The program [start, end) at IMAGE_USER_PROG_ADDR, stack_bytes of stack
// below IMAGE_USER_STACK_TOP and the break at heap_start, in a fresh address
// space; the current task then starts it. 0, or -ENOMEM.
static inline int image_user_load(const char *name, const u32 *start, const u32 *end, unsigned long heap_start,
				  unsigned long stack_bytes)
{
	unsigned long len = (unsigned long)((const u8 *)end - (const u8 *)start);
	struct mm_struct *mm = mm_struct_alloc();

	task_set_comm(current, name);
	if (!mm)
		return -ENOMEM;
	mm->map_base = 0x40000000;
	mm->area_finder = mmap_get_area_topdown;
	mm->heap_start = mm->heap_end = heap_start;
	image_user_take_mm(mm);

	unsigned long text = vm_mmap(nullptr, IMAGE_USER_PROG_ADDR, PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
				     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	unsigned long stack = vm_mmap(nullptr, IMAGE_USER_STACK_TOP - stack_bytes, stack_bytes, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	if (text != IMAGE_USER_PROG_ADDR || stack != IMAGE_USER_STACK_TOP - stack_bytes ||
	    copy_to_user((void __user *)text, start, len))
		return -ENOMEM;
	// The program went in through the data cache: make it fetchable.
	allow_user_access();
	flush_icache_range(text, text + len);
	prevent_user_access();

	start_thread(current->thread.regs, text, IMAGE_USER_STACK_TOP - 16);
	return 0;
}

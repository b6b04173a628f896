// Test image: programs in user mode. A kernel thread starts two user-mode
// children; each takes a fresh address space, copies a small program into
// a mapped page, sets its user registers and returns to user mode. The
// first writes a line, grows its break and touches the new pages (faults
// from user mode) and calls exit_group(7); the second reads address 0 and
// dies of SIGSEGV. The parent reaps both and prints their statuses.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/membarrier.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmstat.h>
#include <arch/cacheflush.h>
#include <arch/mmu_context.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/uaccess.h>
#include "image_thread.h"

extern "C" const u32 umode_hello_prog[], umode_hello_prog_end[];
extern "C" const u32 umode_segv_prog[], umode_segv_prog_end[];

#define PROG_ADDR 0x10000000UL
#define HEAP_START 0x10020000UL
#define STACK_TOP 0xbfff0000UL
#define STACK_BYTES 0x10000UL

struct umode_prog {
	const char *name;
	const u32 *start, *end;
};

// What exec will do: the task leaves the space it borrowed for its own.
static void umode_take_mm(struct mm_struct *mm)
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

static int umode_child(void *arg)
{
	const struct umode_prog *prog = (const struct umode_prog *)arg;
	unsigned long len = (unsigned long)((const u8 *)prog->end - (const u8 *)prog->start);
	struct mm_struct *mm = mm_struct_alloc();

	task_set_comm(current, prog->name);
	if (!mm)
		return -ENOMEM;
	mm->map_base = 0x40000000;
	mm->area_finder = mmap_get_area_topdown;
	mm->heap_start = mm->heap_end = HEAP_START;
	umode_take_mm(mm);

	unsigned long text = vm_mmap(nullptr, PROG_ADDR, PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
				     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	unsigned long stack = vm_mmap(nullptr, STACK_TOP - STACK_BYTES, STACK_BYTES, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	if (text != PROG_ADDR || stack != STACK_TOP - STACK_BYTES ||
	    copy_to_user((void __user *)text, prog->start, len)) {
		pr_info("test umode: %s: no program page\n", prog->name);
		return -ENOMEM;
	}
	// The program went in through the data cache: make it fetchable.
	allow_user_access();
	flush_icache_range(text, text + len);
	prevent_user_access();

	start_thread(current->thread.regs, text, STACK_TOP - 16);
	return 0;
}

static int umode_run(void)
{
	static const struct umode_prog hello = {"umode-hello", umode_hello_prog, umode_hello_prog_end};
	static const struct umode_prog segv = {"umode-segv", umode_segv_prog, umode_segv_prog_end};
	int hello_status = -1, segv_status = -1;

	unsigned long faults = vm_event_states.event[PGFAULT];
	pid_t pid = user_mode_thread_fork(umode_child, (void *)&hello, SIGCHLD);
	long reaped = pid > 0 ? task_wait_pid(pid, &hello_status) : pid;
	faults = vm_event_states.event[PGFAULT] - faults;
	pr_info("test umode: %s reaped (%s), status %#06x, page faults %lu\n", hello.name,
		reaped == pid ? "ok" : "FAILED", hello_status, faults);
	bool ok = reaped == pid && hello_status == 0x700;

	pid = user_mode_thread_fork(umode_child, (void *)&segv, SIGCHLD);
	reaped = pid > 0 ? task_wait_pid(pid, &segv_status) : pid;
	pr_info("test umode: %s reaped (%s), status %#06x\n", segv.name, reaped == pid ? "ok" : "FAILED",
		segv_status);
	ok = ok && reaped == pid && (segv_status & 0x7f) == SIGSEGV;
	pr_info("test umode: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int umode_tests(void)
{
	image_run_in_thread("umode-test", umode_run);
	return 0;
}
late_initcall(umode_tests);

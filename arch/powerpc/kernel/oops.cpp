// The kernel oops report: what a bug, a bad kernel access or a fatal
// exception prints, and how the task or the system ends after it.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/timekeeping.h>
#include <zelvo/dump_stack.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <arch/irqflags.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/syscall.h>

// Bug sites lie in the kernel's address space.
bool is_valid_bugaddr(unsigned long addr) { return addr >= KERNELBASE; }

static int die_counter;
static int die_nest_count;

// Prints the report with interrupts off, then returns, panics or ends the current task, so callers
// must cope with both outcomes.
void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags;

	oops_begin_common();
	local_irq_save(flags);
	die_nest_count++;
	console_verbose();
	oops_in_progress = 1;
	if (!ppc_md.name)
		WARN_ON(1);
	printk(KERN_EMERG "Oops: %s, sig: %ld [#%d]\n", str, err, ++die_counter);
	printk(KERN_EMERG "%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4UL, "", "", "", "", "", "",
	       ppc_md.name ? ppc_md.name : "");
	// A notifier that answers NOTIFY_STOP suppresses the register dump and sets err to 0, which
	// makes the later check return instead of ending the task.
	if (die_notifier_call(1, str, regs, err, 255, SIGSEGV) == NOTIFY_STOP)
		err = 0;
	else
		show_regs(regs);
	oops_in_progress = 0;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	die_nest_count--;
	oops_end_common();
	printk("\n");
	local_irq_restore(flags);

	if (TRAP(regs) == 0x100 || !err)
		return;
	// 1000 delays of 1000 microseconds hold the CPU for about one second before a panic, or before
	// ending a task the system depends on.
	if (in_interrupt() || panic_on_oops || current->pid == 0 || current->thread_group_id == 1)
		for (int i = 0; i < 1000; i++)
			udelay(1000);
	if (panic_on_oops)
		panic("Fatal exception");
	task_make_dead_after_oops((int)err);
}

void die_mce(const char *str, struct pt_regs *regs, long err)
{
	// die() tests in_interrupt() and may end the task, so the NMI state is left first.
	if (in_nmi())
		nmi_exit_steps();
	die(str, regs, err);
}

extern "C" __noreturn void unrecoverable_exception(struct pt_regs *regs)
{
	pr_emerg("Unrecoverable exception %lx at %lx (msr=%lx)\n", regs->trap, regs->nip, regs->msr);
	die("Unrecoverable exception", regs, SIGABRT);
	// die() can return, for example after NOTIFY_STOP, but this function must not, so the CPU
	// spins here.
	for (;;)
		__asm__ __volatile__("" ::: "memory");
}

// What the processor layer's trap handling does, for the host: a bug site
// hands its address to host_bug_trap, which asks report_bug as the
// program-check handler does; a warning returns, a bug dies with an oops.
// A site that is in no table is a trap of unknown cause, fatal as well.
#include <csignal>
#include <execinfo.h>

#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <arch/switch_to.h>
#include <arch/ptrace.h>
#include <zelvo/sched.h>

// Host code does not lie in the kernel window, so every address may be a site.
bool is_valid_bugaddr(unsigned long addr) { return addr != 0; }

static int die_counter;

// An oops in the image panics too, as panic_on_oops is set by default; a
// test catches the panic to assert that a fatal site was reached.
void die(const char *str, struct pt_regs *regs, long err)
{
	printk(KERN_EMERG "Oops: %s, sig: %ld [#%d]\n", str, err, ++die_counter);
	printk(KERN_EMERG "%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4UL, "", "", "", "", "", "", "");
	dump_stack();
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	printk("\n");
	panic("Fatal exception");
}

void host_bug_trap(unsigned long addr)
{
	if (report_bug(addr, nullptr) == BUG_TRAP_WARN)
		return;
	die("Exception in kernel mode", nullptr, SIGTRAP);
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	void *frames[16];
	int n = backtrace(frames, 16);

	printk("%sCall Trace:\n", loglvl);
	// Frame 0 is this function.
	for (int i = 1; i < n; i++)
		printk("%s[%08lx] [%08lx] %pS\n", loglvl, 0UL, (unsigned long)frames[i], frames[i]);
}

// The host's frames hold no processor state worth a full dump: the three
// control registers and the host's own call trace.
void show_regs(struct pt_regs *regs)
{
	show_regs_banner(KERN_DEFAULT);
	printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
	show_stack(current, (unsigned long *)regs->gpr[1], KERN_DEFAULT);
}

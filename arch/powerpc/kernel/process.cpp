// Per-thread processor state of the e500 core: the task switch (its
// register and stack half is _switch in misc_32.S), new tasks' stacks and
// switch frames, a program's first registers, the lazy SPE save, the
// debug registers, the process-control modes, the register dump and the
// idle wait.
#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/random.h>
#include <zelvo/binfmts.h>
#include <arch/barrier.h>
#include <arch/layout.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/switch_to.h>
#include <arch/thread.h>

#define CLONE_SETTLS 0x00080000
#define MSR_VSX 0x00800000
#define MSR_FP 0x00002000
#define MSR_FE0 0x00000800
#define MSR_FE1 0x00000100
#define PR_FP_EXC_SW_ENABLE 0x80
#define PR_FP_EXC_MASK 0x001f0080
/* Critical, external, user mode, machine check, recoverable. */
#define MSR_USER 0x0002d002
#define DBCR1_IAC_USER 0xcc00cc00
#define DBCR2_DAC_USER 0xcc000000

// Processor facilities a task may be handed by the context switch: none
// until start-up has seen which units the core has.
unsigned long msr_available_mask;

// Every core of the system has the signal-processing engine.
int msr_available_init(void)
{
	msr_available_mask |= MSR_SPE;
	return 0;
}
early_initcall(msr_available_init);

extern "C" struct task_struct *_switch(struct thread_struct *prev, struct thread_struct *next);
extern "C" void spe_save_state(struct task_struct *task);
extern "C" void fork_child_return(void);
extern "C" void user_thread_start(void);
extern "C" void kernel_thread_start(void);

void __msr_check_and_clear(unsigned long bits)
{
	unsigned long msr = mfmsr();

	if (msr & bits) {
		mtmsr(msr & ~bits);
		isync();
	}
}

unsigned long msr_check_and_set(unsigned long bits)
{
	unsigned long msr = mfmsr();

	if ((msr & bits) != bits) {
		mtmsr(msr | bits);
		isync();
	}
	return msr | bits;
}

void giveup_spe(struct task_struct *task)
{
	msr_check_and_set(MSR_SPE);
	spe_save_state(task);
	if (strict_msr_control)
		__msr_check_and_clear(MSR_SPE);
}

void giveup_all(struct task_struct *task)
{
	struct pt_regs *regs = task->thread.regs;

	if (!regs || !(regs->msr & msr_available_mask))
		return;
	unsigned long units = regs->msr & msr_available_mask;
	msr_check_and_set(units);
	WARN_ON((regs->msr & MSR_VSX) && !((regs->msr & MSR_FP) && (regs->msr & MSR_SPE)));
	if (regs->msr & MSR_SPE)
		spe_save_state(task);
	if (strict_msr_control)
		__msr_check_and_clear(units);
}

void flush_all_to_thread(struct task_struct *task)
{
	if (!task->thread.regs)
		return;
	BUG_ON(task != current);
	if (task->thread.regs->msr & MSR_SPE)
		task->thread.spefscr = mfspr(SPRN_SPEFSCR);
	giveup_all(task);
}

void enable_kernel_spe(void)
{
	unsigned long msr = msr_check_and_set(MSR_SPE);
	(void)msr;
	if (current->thread.regs && (current->thread.regs->msr & MSR_SPE))
		spe_save_state(current);
}

void spe_flush_to_thread(struct task_struct *task)
{
	if (!task->thread.regs || !(task->thread.regs->msr & MSR_SPE))
		return;
	BUG_ON(task != current);
	task->thread.spefscr = mfspr(SPRN_SPEFSCR);
	giveup_spe(task);
}

void switch_booke_debug_regs(const struct thread_debug *next)
{
	if (!((current->thread.debug.dbcr0 | next->dbcr0) & DBCR0_IDM))
		return;
	mtmsr(mfmsr() & ~(unsigned long)MSR_DE);
	isync();
	mtspr(SPRN_IAC1, next->iac1);
	mtspr(SPRN_IAC2, next->iac2);
	mtspr(SPRN_DAC1, next->dac1);
	mtspr(SPRN_DAC2, next->dac2);
	mtspr(SPRN_DBCR0, next->dbcr0);
	mtspr(SPRN_DBCR1, next->dbcr1);
	mtspr(SPRN_DBCR2, next->dbcr2);
}

int ppc_breakpoint_available(void) { return 1; }

struct task_struct *task_switch(struct task_struct *prev, struct task_struct *next)
{
	WARN_ON_ONCE(!irqs_disabled());

	switch_booke_debug_regs(&next->thread.debug);
	prev->thread.spefscr = mfspr(SPRN_SPEFSCR);
	giveup_all(prev);
	arch_local_irq_disable();
	if (next->thread.spefscr != prev->thread.spefscr)
		mtspr(SPRN_SPEFSCR, next->thread.spefscr);
	return _switch(&prev->thread, &next->thread);
}

int copy_thread(struct task_struct *p, const struct clone_request *args)
{
	unsigned long base = (unsigned long)p->stack;
	struct exception_frame *above;
	unsigned long start;

	if (p->flags & TASKF_KTHREAD) {
		// The back chain ends here; the switch frame goes just below.
		above = (struct exception_frame *)(base + STACK_INT_FRAME_TOP);
		above->back_chain = 0;
		start = (unsigned long)kernel_thread_start;
		p->thread.regs = nullptr;
	} else {
		above = (struct exception_frame *)(base + THREAD_SIZE - INT_FRAME_SIZE);
		struct pt_regs *childregs = &above->regs;
		if (args->thread_fn) {
			memset(childregs, 0, sizeof(*childregs));
			above->back_chain = 0;
			start = (unsigned long)user_thread_start;
		} else {
			*childregs = *current->thread.regs;
			if (args->stack)
				childregs->gpr[1] = args->stack;
			above->back_chain = childregs->gpr[1];
			if (args->flags & CLONE_SETTLS)
				childregs->gpr[2] = args->tls;
			start = (unsigned long)fork_child_return;
		}
		above->regs_marker = REGS_MARKER;
		childregs->msr &= ~(unsigned long)(MSR_SPE | MSR_VSX | MSR_FP);
		p->thread.regs = childregs;
	}

	struct exception_frame *sw = (struct exception_frame *)((unsigned long)above - INT_FRAME_SIZE);
	memset(sw, 0, sizeof(*sw));
	sw->back_chain = (unsigned long)above;
	sw->regs.nip = start;
	above->lr_save = start;
	if (args->thread_fn) {
		sw->regs.gpr[14] = (unsigned long)args->thread_fn;
		sw->regs.gpr[15] = (unsigned long)args->thread_arg;
	}
	p->thread.ksp = (unsigned long)sw;
	p->thread.pid = (unsigned long)-1;
	return 0;
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	flush_all_to_thread(src);
	*dst = *src;
	return 0;
}

void start_thread(struct pt_regs *regs, unsigned long entry, unsigned long sp)
{
	struct thread_struct *t = &current->thread;

	memset(&regs->gpr[2], 0, 30 * sizeof(regs->gpr[0]));
	regs->gpr[1] = sp;
	regs->nip = entry;
	regs->ctr = regs->link = regs->xer = regs->ccr = regs->mq = 0;
	regs->msr = MSR_USER;
	memset(t->evr, 0, sizeof(t->evr));
	t->acc = 0;
	t->spefscr = 0;
	t->used_spe = 0;
}

void debug_state_reset(struct thread_struct *thread)
{
	thread->debug.dbcr0 = 0;
	thread->debug.dbcr1 = DBCR1_IAC_USER;
	thread->debug.dbcr2 = DBCR2_DAC_USER;
	thread->debug.iac1 = thread->debug.iac2 = 0;
	thread->debug.dac1 = thread->debug.dac2 = 0;
}

void arch_setup_new_exec(void)
{
	if (!current->thread.regs)
		current->thread.regs = stack_user_regs(current->stack);
}

// Exec's hooks.

extern int randomize_va_space;

unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & 0x0040000U) && randomize_va_space)
		sp -= get_random_u32() & 4095;
	return sp & ~15UL;
}

// Nothing of the old image's debug or SPE state reaches the new one.
void arch_flush_thread(void)
{
	struct thread_struct *t = &current->thread;

	debug_state_reset(t);
	memset(t->evr, 0, sizeof(t->evr));
	t->acc = 0;
	t->spefscr = 0;
	t->used_spe = 0;
}

// A kernel thread turning into a program (init, helpers) gets its user frame.
void arch_new_exec_hook(void) { arch_setup_new_exec(); }

/* Process-control modes. */

static int put_user_word(unsigned long addr, unsigned int value)
{
	if (addr > 0xbffffffc)
		return -EFAULT;
	if (copy_to_user((void __user *)addr, &value, sizeof(value)))
		return -EFAULT;
	return 0;
}

int set_fpexc_mode(struct task_struct *tsk, unsigned int val)
{
	struct pt_regs *regs = tsk->thread.regs;

	if (val & PR_FP_EXC_SW_ENABLE) {
		tsk->thread.spefscr_last = mfspr(SPRN_SPEFSCR);
		tsk->thread.fpexc_mode = val & PR_FP_EXC_MASK;
		return 0;
	}
	if (val > 3)
		return -EINVAL;
	tsk->thread.fpexc_mode = ((val << 10) & MSR_FE0) | ((val << 8) & MSR_FE1);
	if (regs && (regs->msr & MSR_FP))
		regs->msr = (regs->msr & ~(unsigned long)(MSR_FE0 | MSR_FE1)) | tsk->thread.fpexc_mode;
	return 0;
}

int get_fpexc_mode(struct task_struct *tsk, unsigned long adr)
{
	unsigned int val;

	if (tsk->thread.fpexc_mode & PR_FP_EXC_SW_ENABLE) {
		tsk->thread.spefscr_last = mfspr(SPRN_SPEFSCR);
		val = (unsigned int)tsk->thread.fpexc_mode;
	} else {
		unsigned long mode = tsk->thread.fpexc_mode;
		val = (unsigned int)(((mode >> 10) & 2) | ((mode >> 8) & 1));
	}
	return put_user_word(adr, val);
}

int set_endian(struct task_struct *tsk, unsigned int val)
{
	struct pt_regs *regs = tsk->thread.regs;

	if (val != 0 || !regs)
		return -EINVAL;
	regs->msr &= ~(unsigned long)MSR_LE;
	return 0;
}

int get_endian(struct task_struct *tsk, unsigned long adr) { return -EINVAL; }

int set_unalign_ctl(struct task_struct *tsk, unsigned int val)
{
	tsk->thread.align_ctl = val;
	return 0;
}

int get_unalign_ctl(struct task_struct *tsk, unsigned long adr)
{
	return put_user_word(adr, (unsigned int)tsk->thread.align_ctl);
}

/* The register dump. */

static const struct {
	unsigned long bit;
	const char *name;
} msr_bits[] = {
	{0x02000000, "VEC"}, {0x00800000, "VSX"}, {0x00020000, "CE"}, {0x00008000, "EE"},
	{0x00004000, "PR"},  {0x00002000, "FP"},  {0x00001000, "ME"}, {0x00000200, "DE"},
	{0x00000020, "IR"},  {0x00000010, "DR"},  {0x00000004, "PMM"},
};

void register_dump(struct pt_regs *regs)
{
	const char *sep = "";

	printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
	printk("REGS: %px TRAP: %04lx   %s  (%s)\n", regs, regs->trap, taint_flags_string(), "6.6.110");
	printk("MSR:  %08lx ", regs->msr);
	pr_cont("<");
	for (const auto &b : msr_bits)
		if (regs->msr & b.bit) {
			pr_cont("%s%s", sep, b.name);
			sep = ",";
		}
	pr_cont(">");
	pr_cont("  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
	if ((regs->trap & ~0x10fUL) == 0x200 || (regs->trap & ~0xfUL) == 0x600)
		pr_cont("DEAR: %08lx ESR: %08lx ", regs->dar, regs->dsisr);
	for (int i = 0; i < 32; i++) {
		if (i % 8 == 0)
			pr_cont("\nGPR%02d: ", i);
		pr_cont("%08lx ", regs->gpr[i]);
	}
	pr_cont("\n");
}

void show_regs(struct pt_regs *regs)
{
	show_regs_banner(KERN_DEFAULT);
	register_dump(regs);
	show_stack(current, (unsigned long *)regs->gpr[1], KERN_DEFAULT);
	if (user_mode(regs))
		return;
	printk("Code: ");
	for (int i = 0; i < 16; i++) {
		unsigned long addr = regs->nip - 48 + 4 * i;
		u32 word;
		if (copy_from_kernel_nofault(&word, (const void *)addr, sizeof(word)))
			pr_cont("XXXXXXXX ");
		else if (addr == regs->nip)
			pr_cont("<%08x> ", word);
		else
			pr_cont("%08x ", word);
	}
	pr_cont("\n");
}

void arch_stack_release(void *stack) { (void)stack; }

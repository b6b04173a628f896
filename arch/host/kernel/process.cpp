// The host's task switch: kernel threads are real, each on its own kernel
// stack, all on the one host thread; the switch itself is a few lines of
// assembly (switch.S). Under the address sanitizer every switch is announced
// as a change of stack, so that its view of the stacks stays right.
#include <time.h>

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/irqflags.h>
#include <arch/switch_to.h>
#include <arch/layout.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/binfmts.h>
#include <zelvo/string.h>
#include <arch/ptrace.h>

// GCC announces the address sanitizer with a macro, Clang (the fuzz build)
// only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#ifdef HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" struct task_struct *host_stack_switch(struct task_struct *prev, unsigned long *prev_ksp,
						 unsigned long next_ksp);
extern "C" void host_kernel_thread_entry(void);
extern "C" __noreturn void host_kernel_thread_start(struct task_struct *prev, int (*fn)(void *), void *arg);

#ifdef HOST_ASAN
// The boot task runs on the host thread's own stack, learnt when it is first left.
static const void *boot_stack_bottom;
static size_t boot_stack_size;

static void stack_switch_start(void **fake_stack, struct task_struct *next)
{
	const void *bottom = next->stack;
	size_t size = THREAD_SIZE;
	if (next == &init_task) {
		bottom = boot_stack_bottom;
		size = boot_stack_size;
	}
	__sanitizer_start_switch_fiber(fake_stack, bottom, size);
}

static void stack_switch_finish(void *fake_stack, struct task_struct *prev)
{
	const void *bottom;
	size_t size;
	__sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
	if (prev == &init_task && !boot_stack_bottom) {
		boot_stack_bottom = bottom;
		boot_stack_size = size;
	}
}
#else
static void stack_switch_start(void **fake_stack, struct task_struct *next)
{
	(void)fake_stack;
	(void)next;
}
static void stack_switch_finish(void *fake_stack, struct task_struct *prev)
{
	(void)fake_stack;
	(void)prev;
}
#endif

struct task_struct *task_switch(struct task_struct *prev, struct task_struct *next)
{
	WARN_ON_ONCE(!irqs_disabled());
	local_irq_disable();

	void *fake_stack = nullptr;
	// A dead task never comes back: its sanitizer state goes with it.
	stack_switch_start(READ_ONCE(prev->state) == TASK_DEAD ? nullptr : &fake_stack, next);
	set_current(next);
	struct task_struct *last = host_stack_switch(prev, &prev->thread.ksp, next->thread.ksp);
	stack_switch_finish(fake_stack, last);
	return last;
}

// The host has no user mode: a task that would enter it runs the test's
// stand-in for its user program, which must end the task.
void (*host_user_mode_entry)(void);

static int host_enter_user_mode(void *arg)
{
	(void)arg;
	BUG_ON(!host_user_mode_entry);
	host_user_mode_entry();
	// A user program ends only through exit.
	BUG();
}

extern "C" void host_kernel_thread_start(struct task_struct *prev, int (*fn)(void *), void *arg)
{
	stack_switch_finish(nullptr, prev);
	sched_fork_tail(prev);
	fn(arg);
	// A thread started for a user program enters user mode when its function returns.
	if (!(current->flags & TASKF_KTHREAD))
		host_enter_user_mode(nullptr);
	// A kernel thread's function ends the thread itself; returning is a bug.
	BUG();
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	*dst = *src;
	return 0;
}

int copy_thread(struct task_struct *p, const struct clone_request *args)
{
	int (*fn)(void *) = args->thread_fn;
	void *arg = args->thread_arg;
	// A user task's copy of the parent's user context is the test's user program.
	if (!fn)
		fn = host_enter_user_mode;
	unsigned long *sp = (unsigned long *)((char *)p->stack + THREAD_SIZE);
	// The frame host_stack_switch pops: edi, esi, ebx, ebp, return address.
	*--sp = 0;
	*--sp = (unsigned long)host_kernel_thread_entry;
	*--sp = 0;
	*--sp = (unsigned long)fn;
	*--sp = (unsigned long)arg;
	*--sp = 0;
	p->thread.ksp = (unsigned long)sp;
	p->thread.pid = (unsigned long)-1;
	return 0;
}

void arch_stack_release(void *stack)
{
#ifdef HOST_ASAN
	// Frames of a dead task were never popped: clear their red zones.
	__asan_unpoison_memory_region(stack, THREAD_SIZE);
#else
	(void)stack;
#endif
}

// The host keeps no live SPE registers: the thread state is always current.
void spe_flush_to_thread(struct task_struct *task) { (void)task; }

// The per-task modes prctl sets: the host keeps them in the thread record
// as the processor layer does, with no hardware register behind them.
static int host_put_user_word(unsigned long adr, unsigned int value)
{
	return copy_to_user((void __user *)adr, &value, sizeof(value)) ? -EFAULT : 0;
}

int set_fpexc_mode(struct task_struct *tsk, unsigned int val)
{
	if (val > 3 && !(val & 0x80))
		return -EINVAL;
	tsk->thread.fpexc_mode = val;
	return 0;
}

int get_fpexc_mode(struct task_struct *tsk, unsigned long adr)
{
	return host_put_user_word(adr, (unsigned int)tsk->thread.fpexc_mode);
}

int set_endian(struct task_struct *tsk, unsigned int val)
{
	(void)tsk;
	return val ? -EINVAL : 0;
}

int get_endian(struct task_struct *tsk, unsigned long adr)
{
	(void)tsk;
	(void)adr;
	return -EINVAL;
}

int set_unalign_ctl(struct task_struct *tsk, unsigned int val)
{
	tsk->thread.align_ctl = val;
	return 0;
}

int get_unalign_ctl(struct task_struct *tsk, unsigned long adr)
{
	return host_put_user_word(adr, (unsigned int)tsk->thread.align_ctl);
}

// Exec on the host: the registers a program would start with, for tests
// to read; no randomisation, so that layouts are exact.
void start_thread(struct pt_regs *regs, unsigned long entry, unsigned long sp)
{
	if (!regs)
		return;
	memset(&regs->gpr[2], 0, 30 * sizeof(regs->gpr[0]));
	regs->gpr[1] = sp;
	regs->nip = entry;
}

unsigned long arch_align_stack(unsigned long sp) { return sp & ~15UL; }
void arch_flush_thread(void) { current->thread.used_spe = 0; }
void arch_new_exec_hook(void) {}

/*
 * A wait of the boot task that nothing wakes and no other task's run ends
 * never ends on the host: the test clock moves only when a test moves it
 * and no interrupt comes by itself. A test that meets a fault there (a
 * condition that never comes true) fails in seconds instead of hanging
 * until its time-out.
 */
// Waits this far apart belong to one spin; a longer gap means the task went
// on with other work in between.
#define BOOT_WAIT_GAP_MS 100
unsigned int host_boot_wait_limit_ms = 10000;

static long long host_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void arch_boot_task_waits(bool progress)
{
	static long long streak_start, last;
	long long now = host_ms();

	if (progress || !last || now - last > BOOT_WAIT_GAP_MS)
		streak_start = now;
	last = now;
	if (now - streak_start > host_boot_wait_limit_ms)
		panic("the boot task waits with nothing left to wake it");
}

// The way back to user mode: the work loop, system-call restarts, the two
// 32-bit signal frames with their trampolines, the signal returns and the
// user-context calls. Frames are user-visible big-endian records: every
// word goes through the byte-order accessors.
#include <zelvo/binfmts.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mm_types.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uaccess.h>
#include <arch/cacheflush.h>
#include <arch/cputable.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/switch_to.h>
#include <arch/syscall.h>
#include <zelvo/blk-cgroup.h>

// Frame geometry.
#define RT_FRAME_SIZE 1536
// Adds up as 32 header bytes, 992 of machine context and 224 trailing bytes that nothing here
// writes.
#define FRAME_SIZE 1248
#define MCONTEXT_SIZE 992
#define UCONTEXT_SIZE 1184
#define RT_UC 128
#define RT_MC 320
#define NRT_MC 32
// The trampoline's two instructions fill bytes 456 to 463, so the SPE area can start right behind
// them at 464.
#define MC_TRAMP 456
#define MC_SPE 464
#define MC_SPEFSCR 600
#define MC_GREGS 48
#define SPE_WORDS 34
// Return addresses into the vDSO's trampolines.
#define VDSO_SIGTRAMP 0x3c4
#define VDSO_RT_SIGTRAMP 0x3d0
// The frame's msr word: this bit never reaches user space, this one marks a valid SPE area.
#define MSR_MC_HIDDEN 0x00800000
#define MSR_FP 0x2000
#define MSR_FE0 0x800
#define MSR_FE1 0x100

static_assert(RT_MC + MCONTEXT_SIZE + 224 == RT_FRAME_SIZE, "real-time frame size");
static_assert(NRT_MC + MCONTEXT_SIZE + 224 == FRAME_SIZE, "frame size");
static_assert(RT_MC - RT_UC + MCONTEXT_SIZE == UCONTEXT_SIZE, "user context size");
static_assert(MC_SPE + SPE_WORDS * 4 == MC_SPEFSCR, "SPE area ends at the status word");
static_assert(MC_GREGS * 4 == 192, "general-register area");

// regs_word indexes words 0 to 47, so a smaller pt_regs would let the frame copies run past its
// end.
static_assert(sizeof(struct pt_regs) >= MC_GREGS * 4, "the frame holds the 48 words");

// Treats pt_regs as an array of words in frame order; index 33 is the msr, which the save and the
// restore both handle apart.
static unsigned long regs_word(const struct pt_regs *regs, int i) { return ((const unsigned long *)regs)[i]; }
static void regs_word_set(struct pt_regs *regs, int i, unsigned long v) { ((unsigned long *)regs)[i] = v; }

static int put_user_u32(unsigned long addr, u32 v)
{
	__be32 be = cpu_to_be32(v);
	return copy_to_user((void __user *)addr, &be, 4) ? -EFAULT : 0;
}

static int get_user_u32(u32 *v, unsigned long addr)
{
	__be32 be;
	if (copy_from_user(&be, (const void __user *)addr, 4))
		return -EFAULT;
	*v = be32_to_cpu(be);
	return 0;
}

// Counts the 80 bytes handler_enter steps below the real-time frame for the back chain: 1536 + 80
// = 1616.
unsigned long signal_min_frame_size(void) { return RT_FRAME_SIZE + 80; }
unsigned long arch_min_sigframe_size(void) { return signal_min_frame_size(); }

static DEFINE_RATELIMIT_STATE(signal_fault_rs, 5 * HZ, 10);

void signal_fault_report(struct task_struct *task, struct pt_regs *regs, const char *where, unsigned long frame)
{
	// The switch is tested first, so suppressed reports use up none of the ten messages allowed
	// per five seconds.
	if (show_unhandled_signals && __ratelimit(&signal_fault_rs))
		printk(KERN_INFO "%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", task->command_name, task->pid, where,
		       (void *)frame, regs->nip, regs->link);
}

// Picks the stack, then carves the frame from its top, rounded down to 16 bytes: r1 = 0xbffff008
// with size 1536 gives 0xbfffea08, then 0xbfffea00.
unsigned long signal_frame_address(const struct delivered_signal *ksig, struct task_struct *task, unsigned long size,
				   int is_32)
{
	(void)is_32;
	unsigned long sp = task->thread.regs->gpr[1];

	if ((ksig->ka.flags & SA_ONSTACK) && task->altstack_size) {
		unsigned long base = task->altstack_sp;
		// The stack grows down, so the top address counts as on the stack and the base does not:
		// with base 0x1000 and size 0x2000, 0x3000 is on it and 0x1000 is off.
		bool on_stack = !(sp <= base || sp - base > task->altstack_size);
		// A handler already running on the alternate stack nests below its current r1; starting at
		// the top again would overwrite the frames in use. With SS_AUTODISARM the top is used
		// regardless.
		if ((task->altstack_flags & SS_AUTODISARM) || !on_stack)
			sp = base + task->altstack_size;
	}
	// A small sp wraps to a huge address here, which the builders' upper-bound checks then reject.
	return (sp - size) & ~0xfUL;
}

// Writes a machine context at mc: registers, the SPE area when the task used
// the unit, its status, and the trampoline when tramp_r0 is non-zero.
static int mcontext_write(struct pt_regs *regs, struct task_struct *task, unsigned long mc, u32 tramp_r0)
{
	__be32 gregs[MC_GREGS];
	bool spe = task->thread.used_spe;

	for (int i = 0; i < MC_GREGS; i++)
		gregs[i] = cpu_to_be32((u32)regs_word(regs, i));
	// MSR_SPE in the saved word tells frame_regs_restore that the SPE area holds data. The area
	// comes from the thread structure, so callers flush the live unit first.
	unsigned long msr = (regs->msr & ~(unsigned long)MSR_MC_HIDDEN) | (spe ? MSR_SPE : 0);
	gregs[33] = cpu_to_be32((u32)msr);
	if (copy_to_user((void __user *)mc, gregs, sizeof(gregs)))
		return -EFAULT;
	if (spe) {
		__be32 area[SPE_WORDS];
		for (int i = 0; i < 32; i++)
			area[i] = cpu_to_be32((u32)task->thread.evr[i]);
		area[32] = cpu_to_be32((u32)(task->thread.acc >> 32));
		area[33] = cpu_to_be32((u32)task->thread.acc);
		if (copy_to_user((void __user *)(mc + MC_SPE), area, sizeof(area)))
			return -EFAULT;
	}
	// Written even when the SPE area is skipped, because frame_regs_restore reads this word
	// unconditionally.
	if (put_user_u32(mc + MC_SPEFSCR, (u32)task->thread.spefscr))
		return -EFAULT;
	if (tramp_r0) {
		// li r0, n; sc
		if (put_user_u32(mc + MC_TRAMP, 0x38000000 | tramp_r0) || put_user_u32(mc + MC_TRAMP + 4, 0x44000002))
			return -EFAULT;
		// The instructions were stored as data; without the flush the processor could fetch stale
		// bytes at that address.
		flush_icache_range(mc + MC_TRAMP, mc + MC_TRAMP + 8);
	}
	return 0;
}

// A zero base makes both builders put the trampoline in the frame itself.
static unsigned long vdso_base_of(struct task_struct *task) { return task->mm ? task->mm->vdso_base : 0; }

// Points the task at its handler with a back chain below the frame.
static int handler_enter(struct delivered_signal *ksig, struct pt_regs *regs, unsigned long frame, unsigned long below,
			 unsigned long tramp)
{
	unsigned long newsp = frame - below;

	regs->link = tramp;
	// The bound keeps the four-byte store below 0xc0000000 and also catches a subtraction that
	// wrapped. On failure r1 and nip still hold the interrupted values, though link has already
	// changed.
	if (newsp > 0xbffffffcUL || put_user_u32(newsp, (u32)regs->gpr[1]))
		return -EFAULT;
	// Moves only after the old r1 has been stored as the back chain.
	regs->gpr[1] = newsp;
	regs->gpr[3] = (unsigned long)ksig->sig;
	regs->gpr[4] = frame;
	regs->msr &= ~(unsigned long)MSR_LE;
	regs->nip = ksig->ka.handler;
	return 0;
}

// Lays out siginfo at 0, the user context at 128 and the machine context at 320, then redirects
// the registers to the handler. Returns 0 or 1, not an errno; the caller hands that to
// signal_setup_finish.
int rt_signal_frame_build(struct delivered_signal *ksig, u64 oldset, struct task_struct *task)
{
	struct pt_regs *regs = task->thread.regs;
	unsigned long frame = signal_frame_address(ksig, task, RT_FRAME_SIZE, 1);
	unsigned long vdso = vdso_base_of(task);
	unsigned long tramp = vdso ? vdso + VDSO_RT_SIGTRAMP : frame + RT_MC + MC_TRAMP;

	if (task->thread.used_spe)
		spe_flush_to_thread(task);
	// 0xbffffa00 + 1536 is 0xc0000000, the highest end a frame may have.
	if (frame > 0xbffffa00UL)
		goto fail;
	{
		// Five words go out: two zeros, then the alternate stack's address, flags and size. The
		// stack record thus starts at frame + 136, where rt_sigreturn_entry looks for it.
		__be32 uc[13] = {
			0,
			0,
			cpu_to_be32((u32)task->altstack_sp),
			cpu_to_be32(task->altstack_flags),
			cpu_to_be32((u32)task->altstack_size),
		};
		if (copy_to_user((void __user *)(frame + RT_UC), uc, 20))
			goto fail;
		// Context offsets 48, 52 and 56: the machine-context pointer, then the mask with its low
		// word first, as user_sigmask_read expects.
		if (put_user_u32(frame + 176, (u32)(frame + RT_MC)) || put_user_u32(frame + 180, (u32)oldset) ||
		    put_user_u32(frame + 184, (u32)(oldset >> 32)))
			goto fail;
	}
	// 172 is rt_sigreturn_entry's number in the system-call table; 119 in the other builder is
	// sigreturn_entry's.
	if (mcontext_write(regs, task, frame + RT_MC, vdso ? 0 : 172))
		goto fail;
	if (siginfo_copy_to_user((void __user *)frame, &ksig->info))
		goto fail;
	// The 80 must match what rt_sigreturn_entry adds to r1 to find the frame again.
	if (handler_enter(ksig, regs, frame, 80, tramp))
		goto fail;
	regs->gpr[5] = frame + RT_UC;
	regs->gpr[6] = frame;
	return 0;
fail:
	signal_fault_report(task, regs, "handle_rt_signal32", frame);
	return 1;
}

int signal_frame_build(struct delivered_signal *ksig, u64 oldset, struct task_struct *task)
{
	struct pt_regs *regs = task->thread.regs;
	unsigned long frame = signal_frame_address(ksig, task, FRAME_SIZE, 1);
	unsigned long vdso = vdso_base_of(task);
	unsigned long tramp = vdso ? vdso + VDSO_SIGTRAMP : frame + NRT_MC + MC_TRAMP;

	if (task->thread.used_spe)
		spe_flush_to_thread(task);
	if (frame > 0xbffffb20UL)
		goto fail;
	// The mask's halves are not adjacent here: high at 12, low at 24. sigreturn_entry reads them
	// back from the same places.
	if (put_user_u32(frame + 12, (u32)(oldset >> 32)) || put_user_u32(frame + 16, (u32)ksig->sig) ||
	    put_user_u32(frame + 20, (u32)ksig->ka.handler) || put_user_u32(frame + 24, (u32)oldset) ||
	    put_user_u32(frame + 28, (u32)(frame + NRT_MC)))
		goto fail;
	if (mcontext_write(regs, task, frame + NRT_MC, vdso ? 0 : 119))
		goto fail;
	if (handler_enter(ksig, regs, frame, 64, tramp))
		goto fail;
	return 0;
fail:
	signal_fault_report(task, regs, "handle_signal32", frame);
	return 1;
}

// Loads registers and SPE state from a user-supplied machine context. Non-zero sig means a signal
// return, which also takes r2 and the byte order from the context. On failure part of the state
// may already be replaced, so callers must not simply carry on.
int frame_regs_restore(struct pt_regs *regs, unsigned long mc, int sig)
{
	struct task_struct *task = current;
	__be32 gregs[MC_GREGS];
	u32 spefscr;

	if (mc > 0xbffffc20UL)
		return 1;
	if (copy_from_user(gregs, (const void __user *)mc, sizeof(gregs)))
		return 1;
	unsigned long keep_r2 = regs->gpr[2];
	unsigned long ctx_msr = be32_to_cpu(gregs[33]);
	// The msr is left out because user space must not choose its privileged bits; of the saved
	// word, just MSR_LE and the MSR_SPE marker are used.
	for (int i = 0; i < MC_GREGS; i++)
		if (i != 33)
			regs_word_set(regs, i, be32_to_cpu(gregs[i]));
	// Has to follow the loop, which may load the trap word too. It stops resume_user_work from
	// taking the restored r3 for a call to restart.
	set_trap_norestart(regs);
	if (!sig)
		regs->gpr[2] = keep_r2;
	else
		regs->msr = (regs->msr & ~(unsigned long)MSR_LE) | (ctx_msr & MSR_LE);
	// Unit state is reloaded on next use.
	regs->msr &= ~(unsigned long)(MSR_SPE | MSR_FP | MSR_FE0 | MSR_FE1);

	if (ctx_msr & MSR_SPE) {
		__be32 area[SPE_WORDS];
		if (copy_from_user(area, (const void __user *)(mc + MC_SPE), sizeof(area)))
			return 1;
		for (int i = 0; i < 32; i++)
			task->thread.evr[i] = be32_to_cpu(area[i]);
		task->thread.acc = ((u64)be32_to_cpu(area[32]) << 32) | be32_to_cpu(area[33]);
		task->thread.used_spe = 1;
	} else if (task->thread.used_spe) {
		// The context carries no SPE data, so the values from before the return are wiped instead
		// of leaking into it.
		memset(task->thread.evr, 0, sizeof(task->thread.evr));
		task->thread.acc = 0;
	}
	if (get_user_u32(&spefscr, mc + MC_SPEFSCR))
		return 1;
	task->thread.spefscr = spefscr;
	return 0;
}

static int user_sigmask_read(u64 *set, unsigned long addr)
{
	u32 lo, hi;
	if (get_user_u32(&lo, addr) || get_user_u32(&hi, addr + 4))
		return -EFAULT;
	*set = ((u64)hi << 32) | lo;
	return 0;
}

// Follows the machine-context pointer stored at offset 48, so the registers need not lie at a
// fixed distance from ucp. The new mask stays in force even if loading the registers then fails.
int user_context_set(unsigned long ucp, struct pt_regs *regs, int sig)
{
	u64 set;
	u32 mc;

	if (ucp > 0xbffffb60UL)
		return -EFAULT;
	if (user_sigmask_read(&set, ucp + 52) || get_user_u32(&mc, ucp + 48))
		return -EFAULT;
	signal_set_blocked_current(set);
	if (frame_regs_restore(regs, mc, sig))
		return -EFAULT;
	return 0;
}

// Makes syscall_exit_prep leave the freshly loaded r3 alone and ask for a full register restore.
static void restore_all_request(void)
{
	__atomic_fetch_or(&current->thread_flags, (unsigned long)_TIF_RESTOREALL, __ATOMIC_RELAXED);
}

long rt_sigreturn_entry(struct pt_regs *regs)
{
	struct task_struct *task = current;
	unsigned long frame = regs->gpr[1] + 80;

	// A call parked in the restart block before the handler ran must not be resumed with outdated
	// arguments.
	task->restart_block.fn = no_restart_syscall;
	if (frame > 0xbffffa00UL || user_context_set(frame + RT_UC, regs, 1) ||
	    sigaltstack_restore((const void __user *)(frame + 136))) {
		signal_fault_report(task, regs, "sys_rt_sigreturn", frame);
		force_sig(SIGSEGV);
		return 0;
	}
	restore_all_request();
	return 0;
}

long sigreturn_entry(struct pt_regs *regs)
{
	struct task_struct *task = current;
	unsigned long header = regs->gpr[1] + 64;
	u32 lo, hi, mc;

	task->restart_block.fn = no_restart_syscall;
	if (get_user_u32(&hi, header + 12) || get_user_u32(&lo, header + 24) || get_user_u32(&mc, header + 28))
		goto fail;
	signal_set_blocked_current(((u64)hi << 32) | lo);
	if (frame_regs_restore(regs, mc, 1))
		goto fail;
	restore_all_request();
	return 0;
fail:
	signal_fault_report(task, regs, "sys_sigreturn", header);
	force_sig(SIGSEGV);
	return 0;
}

static bool user_range_ok(unsigned long addr, unsigned long size)
{
	// The first test catches wrap-around: 0xfffffff0 + 0x20 gives 0x10, below the start.
	return addr + size >= addr && addr + size <= TASK_SIZE;
}

// Saves the current context to r3 and loads the one at r4, each skipped when null; r5 is the size
// the caller claims for a context.
long swapcontext_entry(struct pt_regs *regs)
{
	struct task_struct *task = current;
	unsigned long old = regs->gpr[3], new_ctx = regs->gpr[4], size = regs->gpr[5];

	if (size < UCONTEXT_SIZE)
		return -EINVAL;
	if (old) {
		if (task->thread.used_spe)
			spe_flush_to_thread(task);
		if (!user_range_ok(old, size))
			return -EFAULT;
		// Rounds up to 16 bytes: old = 0x10008 gives 0x100c8, then 0x100d0. The pointer stored at
		// old + 48 records the result.
		unsigned long mc = (old + 192 + 15) & ~15UL;
		if (mcontext_write(regs, task, mc, 0) || put_user_u32(old + 52, (u32)signal_blocked_word(task)) ||
		    put_user_u32(old + 56, (u32)(signal_blocked_word(task) >> 32)) || put_user_u32(old + 48, (u32)mc))
			return -EFAULT;
	}
	if (!new_ctx)
		return 0;
	if (!user_range_ok(new_ctx, size))
		return -EFAULT;
	// The mask or some registers may already be replaced, so the caller cannot safely continue
	// with a plain error.
	if (user_context_set(new_ctx, regs, 0)) {
		force_fatal_signal(SIGSEGV);
		return -EFAULT;
	}
	restore_all_request();
	return 0;
}

long debug_setcontext_entry(struct pt_regs *regs)
{
	struct task_struct *task = current;
	unsigned long ctx = regs->gpr[3], count = regs->gpr[4], ops = regs->gpr[5];
	// Changes gather in locals, so an unreadable or unknown operation returns with the debug state
	// untouched.
	unsigned long msr = regs->msr, dbcr0 = task->thread.dbcr0;

	for (unsigned long i = 0; i < count; i++) {
		u32 type, value;
		if (get_user_u32(&type, ops + 8 * i) || get_user_u32(&value, ops + 8 * i + 4))
			return -EFAULT;
		if (type != 1)
			return -EINVAL;
		if (value) {
			msr |= MSR_DE;
			dbcr0 |= DBCR0_IDM | DBCR0_IC;
		} else if (dbcr0 & 0x00ff0000) {
			// Other debug events are still armed, so IDM and MSR_DE must stay on for them.
			dbcr0 &= ~(unsigned long)DBCR0_IC;
		} else {
			msr &= ~(unsigned long)MSR_DE;
			dbcr0 &= ~(unsigned long)(DBCR0_IDM | DBCR0_IC);
		}
	}
	// Survives the context load below, which takes no debug bit from the user's msr word.
	regs->msr = msr;
	task->thread.dbcr0 = dbcr0;
	if (!user_range_ok(ctx, UCONTEXT_SIZE))
		return -EFAULT;
	if (user_context_set(ctx, regs, 1)) {
		signal_fault_report(task, regs, "sys_debug_setcontext", ctx);
		force_sig(SIGSEGV);
		return 0;
	}
	sigaltstack_restore((const void __user *)(ctx + 8));
	restore_all_request();
	return 0;
}

// The restart rule for a failed system call interrupted by a signal.
static void syscall_restart_apply(struct pt_regs *regs, const struct k_sigaction *ka)
{
	bool restart;

	// syscall_exit_prep has already negated the error, so r3 holds 512 rather than -512. Stepping
	// nip back by 4 makes the sc instruction run again.
	switch (regs->gpr[3]) {
	case 512: // restart unless a handler without SA_RESTART runs
		restart = !ka || (ka->flags & SA_RESTART);
		break;
	case 513: // always restart
		restart = true;
		break;
	case 514: // restart only without a handler
		restart = !ka;
		break;
	case 516: // through the restart block, without a handler
		if (ka) {
			restart = false;
			break;
		}
		// Number 0 is sys_restart_syscall in the table, so the repeated sc continues through the
		// restart block.
		regs->gpr[0] = 0;
		regs->nip -= 4;
		regs->result = 0;
		return;
	default:
		return;
	}
	if (restart) {
		regs->gpr[3] = regs->orig_gpr3;
		regs->nip -= 4;
		regs->result = 0;
	} else {
		regs->gpr[3] = EINTR;
		regs->ccr |= CR0_SO;
		regs->result = (unsigned long)-EINTR;
	}
}

void resume_user_work(struct pt_regs *regs, unsigned long flags)
{
	struct task_struct *task = current;

	if (flags & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL)) {
		BUG_ON(regs != task->thread.regs);
		// While a temporary mask is in force, the frame must record the one saved before it, so
		// that the signal return brings that back.
		u64 oldset = task->restore_blocked ? signal_saved_blocked_word(task) : signal_blocked_word(task);
		struct delivered_signal ksig;
		memset(&ksig, 0, sizeof(ksig));
		bool have = signal_get_next_to_deliver(&ksig);

		// Runs before the frame is built, since the frame must save the rewound nip and the final
		// r3.
		if (trap_is_syscall(regs) && !trap_norestart(regs) && (regs->ccr & CR0_SO))
			syscall_restart_apply(regs, have ? &ksig.ka : nullptr);
		if (!have) {
			if (task->restore_blocked) {
				task->restore_blocked = false;
				signal_set_blocked_current(signal_saved_blocked_word(task));
			}
			// The exit loop may come round again; without the mark nip could be stepped back twice
			// for one call.
			set_trap_norestart(regs);
		} else {
			int failed = (ksig.ka.flags & SA_SIGINFO) ? rt_signal_frame_build(&ksig, oldset, task)
								   : signal_frame_build(&ksig, oldset, task);
			set_trap_norestart(regs);
			signal_setup_finish(failed, &ksig, (flags & _TIF_SINGLESTEP) ? 1 : 0);
		}
	}
	if (flags & _TIF_NOTIFY_RESUME) {
		// The flag goes first: work queued while the list runs sets it again.
		__atomic_fetch_and(&task->thread_flags, ~(unsigned long)_TIF_NOTIFY_RESUME, __ATOMIC_RELAXED);
		// Queued task work, such as the last release of a replaced or closed file.
		task_work_run_pending();
		// Reclaim a charge above memory.high left owing, before user code runs on.
		memcg_handle_over_high(GFP_KERNEL);
		// Serve the delay a block-cgroup policy owes this task.
		blkcg_maybe_throttle_current();
	}
	// Nothing here patches live code or places user probes: such a bit would
	// only keep the exit loop spinning.
	if (flags & (_TIF_PATCH_PENDING | _TIF_UPROBE))
		__atomic_fetch_and(&task->thread_flags, ~(unsigned long)(_TIF_PATCH_PENDING | _TIF_UPROBE),
				   __ATOMIC_RELAXED);
}

static bool kuap_active(void) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_KUAP); }

// Entered with interrupts off and left the same way. Work runs with them on, and the flags are
// read again after disabling them, so work raised by a local interrupt meanwhile is not missed.
unsigned long user_exit_work(unsigned long result, struct pt_regs *regs)
{
	struct task_struct *task = current;
	unsigned long flags = READ_ONCE(task->thread_flags);

	while (flags & _TIF_USER_WORK_MASK) {
		local_irq_enable();
		if (flags & _TIF_NEED_RESCHED) {
			schedule();
		} else {
			// A delivered signal or a restart rewrites registers beyond r3.
			if (flags & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL))
				result |= _TIF_RESTOREALL;
			resume_user_work(regs, flags);
		}
		local_irq_disable();
		flags = READ_ONCE(task->thread_flags);
	}
	if (task->thread.dbcr0 & DBCR0_IDM) {
		// Debug interrupts are masked before the task's control register is loaded, or its events
		// could fire in the kernel. The kernel's own value is kept in global_dbcr0 for
		// syscall_dispatch to load.
		mtmsr(mfmsr() & ~(unsigned long)MSR_DE);
		global_dbcr0 = mfspr(SPRN_DBCR0);
		mtspr(SPRN_DBCR0, task->thread.dbcr0);
		mtspr(SPRN_DBSR, 0xffffffffUL);
	}
	if (kuap_active())
		mtspr(SPRN_PID, arch_user_context());
	return result;
}

extern "C" unsigned long user_exception_exit_prep(struct pt_regs *regs)
{
	BUG_ON(!(regs->msr & MSR_EE));
	local_irq_disable();
	return user_exit_work(0, regs);
}

// Returns 1 if the stack-store flag was set, clearing it so that one request is reported once, and
// 0 otherwise.
extern "C" unsigned long kernel_exception_exit_prep(struct pt_regs *regs)
{
	bool stack_store = READ_ONCE(current->thread_flags) & _TIF_EMULATE_STACK_STORE;

	local_irq_disable();
	// The interrupted kernel code had user access open, so its PID value is put back.
	if (kuap_active() && regs->kuap)
		mtspr(SPRN_PID, arch_user_context());
	if (stack_store) {
		__atomic_fetch_and(&current->thread_flags, ~(unsigned long)_TIF_EMULATE_STACK_STORE,
				   __ATOMIC_RELAXED);
		return 1;
	}
	return 0;
}

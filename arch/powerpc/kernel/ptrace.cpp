// The tracer's view of a stopped task on the e500: the register sets (the
// saved frame, a floating-point set kept for compatibility that reads as
// zeros, the SPE upper halves), the user-area words, single and block
// stepping, and the hardware breakpoints and watchpoints of the debug
// registers, which the task switch loads when the task runs.
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/syscall.h>
#include <zelvo/errno.h>
#include <zelvo/ptrace.h>
#include <zelvo/regset.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

// Ptrace requests enter at arch_ptrace, which serves user-area words itself, moves whole register
// sets through native_regsets, and hands debug requests to the set and delete functions. The debug
// code edits only the stopped task's saved frame and thread struct. Stepping, breakpoints and
// watchpoints share dbcr0: each has its own event bits, but DBCR0_IDM and the frame's MSR_DE serve
// them all and may go only with the last event. A task can lack a frame, so callers test for one
// before touching its words.
#define DBCR0_IAC1 0x00800000
#define DBCR0_IAC2 0x00400000
#define DBCR0_DAC1R 0x00080000
#define DBCR0_DAC1W 0x00040000
#define DBCR0_DAC2R 0x00020000
#define DBCR0_DAC2W 0x00010000
#define DBCR1_IAC12M 0x00c00000  /* IAC1/IAC2 form a range */
#define DBCR1_IAC12I 0x00800000  /* inclusive */
#define DBCR1_IAC12X 0x00c00000  /* exclusive */

/* Breakpoint handles. */
#define HWBP_IAC1 1
#define HWBP_IAC2 2
#define HWBP_DAC1 5
#define HWBP_DAC2 6

#define ELF_NGREG 48
#define ELF_NFPREG 33
#define ELF_NEVRREG 35
// Words 0 to 43 come from the saved frame; the general set pads them with zeros up to ELF_NGREG.
#define USER_WORDS 44
#define PT_FPR0 48
// Words 48 to 113 make 66 words, the room of the 33 eight-byte entries in the floating-point set.
#define PT_FPSCR_END 113

enum { REGSET_GPR, REGSET_FPR, REGSET_SPE };

static struct pt_regs *frame_of(struct task_struct *task) { return task->thread.regs; }

// Word n of the user area (0-43), the msr with the exception mode ORed in.
static unsigned long user_word(struct task_struct *task, unsigned int n)
{
	// The frame is read as an array of words, so the layout of pt_regs is what the tracer sees;
	// the caller must have checked that it exists.
	const unsigned long *w = (const unsigned long *)frame_of(task);
	if (n == 33)
		return w[33] | task->thread.fpexc_mode;
	return w[n];
}

// A write of word n (0-40): the msr is not the tracer's, the trap word keeps its level bits.
static void user_word_set(struct task_struct *task, unsigned int n, unsigned long value)
{
	struct pt_regs *regs = frame_of(task);
	unsigned long *w = (unsigned long *)regs;
	if (n == 33)
		return;
	if (n == 40) {
		// The level bits come from the saved trap and the rest from the tracer, so a write cannot
		// change which exception level the frame is taken for.
		regs->trap = (regs->trap & TRAP_LEVEL_MASK) | (value & ~(unsigned long)TRAP_LEVEL_MASK);
		return;
	}
	w[n] = value;
}

// Fills all 48 words whatever the caller wants, so buf must hold 192 bytes.
static int gpr_get(struct task_struct *target, const struct user_regset *regset, void *buf)
{
	if (!frame_of(target))
		return -EIO;
	u32 *out = (u32 *)buf;
	for (unsigned int i = 0; i < USER_WORDS; i++)
		out[i] = (u32)user_word(target, i);
	for (unsigned int i = USER_WORDS; i < ELF_NGREG; i++)
		out[i] = 0;
	return 0;
}

// Copies word by word through user_word_set, so the rules for the msr and the trap word hold here
// too. With pos 2 and count 10 the loop takes offsets 4 and 8, which are words 1 and 2, read from
// in + 2 and in + 6.
static int gpr_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		   const void *buf)
{
	if (!frame_of(target))
		return -EIO;
	const u8 *in = (const u8 *)buf;
	// Whole words only; a partial word at either end is ignored.
	for (unsigned int off = (pos + 3) & ~3U; off + 4 <= pos + count; off += 4) {
		unsigned int n = off / 4;
		// Words past the trap word are read-only to the tracer; the rest of the buffer is dropped
		// and the call still succeeds.
		if (n > 40)
			break;
		u32 v;
		memcpy(&v, in + (off - pos), 4);
		user_word_set(target, n, v);
	}
	return 0;
}

static int fpr_get(struct task_struct *target, const struct user_regset *regset, void *buf)
{
	memset(buf, 0, ELF_NFPREG * 8);
	return 0;
}

// Writes succeed and are discarded, so a tracer that restores a set it read earlier gets no error.
static int fpr_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		   const void *buf)
{
	return 0;
}

// Reports no entries until the task has used SPE.
static int spe_active(struct task_struct *target, const struct user_regset *regset)
{
	return target->thread.used_spe ? (int)regset->n : 0;
}

static int spe_get(struct task_struct *target, const struct user_regset *regset, void *buf)
{
	struct thread_struct *t = &target->thread;
	u32 words[ELF_NEVRREG];
	for (int i = 0; i < 32; i++)
		words[i] = (u32)t->evr[i];
	// The accumulator goes out high word first: 0x0000000100000002 becomes 1 in word 32 and 2 in
	// word 33.
	words[32] = (u32)(t->acc >> 32);
	words[33] = (u32)t->acc;
	words[34] = (u32)t->spefscr;
	memcpy(buf, words, sizeof(words));
	return 0;
}

static int spe_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		   const void *buf)
{
	struct thread_struct *t = &target->thread;
	u32 words[ELF_NEVRREG];
	// Loading the current values first lets a partial write keep the words it does not cover. The
	// caller must keep pos + count within the 140 bytes of the array.
	spe_get(target, regset, words);
	memcpy((u8 *)words + pos, buf, count);
	for (int i = 0; i < 32; i++)
		t->evr[i] = words[i];
	t->acc = ((u64)words[32] << 32) | words[33];
	t->spefscr = words[34];
	return 0;
}

static const struct user_regset native_regsets[] = {
	[REGSET_GPR] = {gpr_get, gpr_set, nullptr, ELF_NGREG, 4, 4, 1},
	[REGSET_FPR] = {fpr_get, fpr_set, nullptr, ELF_NFPREG, 8, 8, 2},
	[REGSET_SPE] = {spe_get, spe_set, spe_active, ELF_NEVRREG, 4, 4, 0x101},
};

static const struct user_regset_view user_ppc_native_view = {"ppc", native_regsets, 3, 20};

const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	return &user_ppc_native_view;
}

/* Single and block stepping for the generic trace code. */
void trace_single_step_enable(struct task_struct *task)
{
	struct pt_regs *regs = frame_of(task);
	if (regs) {
		// Block stepping is cleared because the two modes exclude each other; breakpoint and
		// watchpoint bits stay as they are.
		task->thread.dbcr0 = (task->thread.dbcr0 & ~(unsigned long)DBCR0_BT) | DBCR0_IDM | DBCR0_IC;
		regs->msr |= MSR_DE;
	}
	task->thread_flags |= _TIF_SINGLESTEP;
}

void trace_block_step_enable(struct task_struct *task)
{
	struct pt_regs *regs = frame_of(task);
	if (regs) {
		task->thread.dbcr0 = DBCR0_IDM | DBCR0_BT;
		regs->msr |= MSR_DE;
	}
	// The flag is set even for a task without a frame, where no debug bits are changed.
	task->thread_flags |= _TIF_SINGLESTEP;
}

void trace_single_step_disable(struct task_struct *task)
{
	struct pt_regs *regs = frame_of(task);
	if (regs) {
		struct thread_struct *t = &task->thread;
		// The mask covers the IAC and DAC event bits. While one is set, only the stepping events
		// go, since clearing DBCR0_IDM or MSR_DE would silence the remaining breakpoints as well.
		if (t->dbcr0 & 0x00ff0000) {
			t->dbcr0 &= ~(unsigned long)(DBCR0_IC | DBCR0_BT);
		} else {
			t->dbcr0 &= ~(unsigned long)(DBCR0_IC | DBCR0_BT | DBCR0_IDM);
			regs->msr &= ~(unsigned long)MSR_DE;
		}
	}
	task->thread_flags &= ~(unsigned long)_TIF_SINGLESTEP;
}

// With no debug event left the task leaves internal debug mode.
static void debug_events_settle(struct task_struct *task)
{
	struct thread_struct *t = &task->thread;
	if (t->dbcr0 & DBCR0_ACTIVE_EVENTS)
		return;
	t->dbcr0 &= ~(unsigned long)DBCR0_IDM;
	if (frame_of(task))
		frame_of(task)->msr &= ~(unsigned long)MSR_DE;
}

// Counterpart of debug_events_settle, called after an event bit has been set: the event needs both
// internal debug mode and MSR_DE to be delivered.
static void debug_events_arm(struct task_struct *task)
{
	task->thread.dbcr0 |= DBCR0_IDM;
	if (frame_of(task))
		frame_of(task)->msr |= MSR_DE;
}

// Sets the single watchpoint of the older debug-register request. Bit 0 of data asks for reads and
// bit 1 for writes, so 0x10001006 watches writes at 0x10001004. Zero removes the watchpoint; an
// address with neither bit is refused.
static int set_dac1(struct task_struct *task, unsigned long data)
{
	struct thread_struct *t = &task->thread;
	if ((data & ~7UL) >= TASK_SIZE)
		return -EIO;
	if (data && !(data & 3))
		return -EINVAL;
	t->debug.dac1 = data & ~3UL;
	// Old access bits go first, so that a change from read to write does not leave both set.
	t->dbcr0 &= ~(unsigned long)(DBCR0_DAC1R | DBCR0_DAC1W);
	if (!data) {
		debug_events_settle(task);
		return 0;
	}
	if (data & 1)
		t->dbcr0 |= DBCR0_DAC1R;
	if (data & 2)
		t->dbcr0 |= DBCR0_DAC1W;
	debug_events_arm(task);
	return 0;
}

// A range sets only DBCR0_IAC1 in dbcr0 but occupies both address registers. The used tests
// therefore look at dbcr1 too; otherwise IAC2 would seem free and a new breakpoint would overwrite
// the range's end.
static bool iac_range(const struct thread_struct *t) { return t->dbcr1 & DBCR1_IAC12M; }
static bool iac1_used(const struct thread_struct *t) { return (t->dbcr0 & DBCR0_IAC1) || iac_range(t); }
static bool iac2_used(const struct thread_struct *t) { return (t->dbcr0 & DBCR0_IAC2) || iac_range(t); }

static bool user_address(u64 a) { return a < TASK_SIZE; }

// Allocates a debug register and returns its handle, which is positive, or a negative error. Every
// check comes before the first store on its path, so a refused request leaves the task's debug
// state unchanged.
long ppc_set_hwdebug(struct task_struct *task, const struct ppc_hw_breakpoint *bp)
{
	struct thread_struct *t = &task->thread;

	if (bp->version != 1)
		return -ENOTSUPP;
	if (bp->trigger_type == 0 || bp->trigger_type > 7 || bp->addr_mode > PPC_BREAKPOINT_MODE_MASK ||
	    bp->condition_mode != 0)
		return -EINVAL;
	long handle;
	if (bp->trigger_type & PPC_BREAKPOINT_TRIGGER_EXECUTE) {
		// An execute trigger cannot be combined with read or write, because instruction and data
		// addresses use different registers.
		if (bp->trigger_type != PPC_BREAKPOINT_TRIGGER_EXECUTE)
			return -EINVAL;
		if (!user_address(bp->addr))
			return -EIO;
		if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT) {
			if (!user_address(bp->addr2))
				return -EIO;
			// A range needs the pair, so one exact breakpoint in either register is enough to
			// refuse it.
			if (iac1_used(t) || iac2_used(t))
				return -ENOSPC;
			t->debug.iac1 = (unsigned long)bp->addr;
			t->debug.iac2 = (unsigned long)bp->addr2;
			t->dbcr0 |= DBCR0_IAC1;
			t->dbcr1 |= bp->addr_mode == PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE ? DBCR1_IAC12X : DBCR1_IAC12I;
			handle = HWBP_IAC1;
		} else if (!iac1_used(t)) {
			t->debug.iac1 = (unsigned long)bp->addr;
			t->dbcr0 |= DBCR0_IAC1;
			handle = HWBP_IAC1;
		} else if (!iac2_used(t)) {
			t->debug.iac2 = (unsigned long)bp->addr;
			t->dbcr0 |= DBCR0_IAC2;
			handle = HWBP_IAC2;
		} else {
			return -ENOSPC;
		}
	} else {
		if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT)
			return -EINVAL;
		if (!user_address(bp->addr))
			return -EIO;
		bool rd = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_READ, wr = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_WRITE;
		// A data register counts as free when both its access bits are clear. A watchpoint from
		// set_dac1 uses DAC1 as well, so a request made after it gets DAC2.
		if (!(t->dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W))) {
			t->debug.dac1 = (unsigned long)bp->addr;
			t->dbcr0 |= (rd ? DBCR0_DAC1R : 0) | (wr ? DBCR0_DAC1W : 0);
			handle = HWBP_DAC1;
		} else if (!(t->dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W))) {
			t->debug.dac2 = (unsigned long)bp->addr;
			t->dbcr0 |= (rd ? DBCR0_DAC2R : 0) | (wr ? DBCR0_DAC2W : 0);
			handle = HWBP_DAC2;
		} else {
			return -ENOSPC;
		}
	}
	debug_events_arm(task);
	return handle;
}

// Frees the register behind a handle; a valid handle with nothing set gives -ENOENT.
long ppc_del_hwdebug(struct task_struct *task, long handle)
{
	struct thread_struct *t = &task->thread;

	switch (handle) {
	case HWBP_IAC1:
		if (!(t->dbcr0 & DBCR0_IAC1))
			return -ENOENT;
		// Handle 1 stands for the whole range, so its removal frees IAC2 as well.
		if (iac_range(t)) {
			t->debug.iac2 = 0;
			t->dbcr1 &= ~(unsigned long)DBCR1_IAC12M;
		}
		t->debug.iac1 = 0;
		t->dbcr0 &= ~(unsigned long)DBCR0_IAC1;
		break;
	case HWBP_IAC2:
		if (!iac2_used(t))
			return -ENOENT;
		// The second register of a range has no handle of its own; the range must be deleted
		// through handle 1.
		if (iac_range(t))
			return -EINVAL;
		t->debug.iac2 = 0;
		t->dbcr0 &= ~(unsigned long)DBCR0_IAC2;
		break;
	case HWBP_DAC1:
		if (!(t->dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W)))
			return -ENOENT;
		t->debug.dac1 = 0;
		t->dbcr0 &= ~(unsigned long)(DBCR0_DAC1R | DBCR0_DAC1W);
		break;
	case HWBP_DAC2:
		if (!(t->dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W)))
			return -ENOENT;
		t->debug.dac2 = 0;
		t->dbcr0 &= ~(unsigned long)(DBCR0_DAC2R | DBCR0_DAC2W);
		break;
	default:
		return -EINVAL;
	}
	// Runs after the event bits are cleared, since it decides from what is left in dbcr0.
	debug_events_settle(task);
	return 0;
}

// Version 1 is the one ppc_set_hwdebug accepts, and the two instruction and two data breakpoints
// match the registers it hands out.
static const struct ppc_debug_info ppc_debug_info_e500 = {1, 2, 2, 0, 4, 4, PPC_DEBUG_FEATURE_INSN_BP_RANGE | PPC_DEBUG_FEATURE_INSN_BP_MASK};

// The range rule for a tracer's buffer of n bytes that the kernel reads.
static bool tracer_buffer_ok(unsigned long data, unsigned long n) { return n <= TASK_SIZE && data <= TASK_SIZE - n; }

static long regset_read(struct task_struct *child, unsigned int set, unsigned int size, unsigned long data)
{
	return regset_copy_to_user(child, &user_ppc_native_view, set, 0, size, (void __user *)data);
}

static long regset_write(struct task_struct *child, unsigned int set, unsigned int size, unsigned long data)
{
	// Comparing with TASK_SIZE - n avoids a sum that could wrap: 0xfffffff0 plus 176 would come
	// out as 0xa0 in 32 bits.
	if (!tracer_buffer_ok(data, size))
		return -EFAULT;
	return regset_copy_from_user(child, &user_ppc_native_view, set, 0, size, (const void __user *)data);
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKUSR: {
		if ((addr & 3) || !frame_of(child))
			return -EIO;
		// The address is a byte offset, so 132 selects word 33, the msr. Offsets of words 44 to 47
		// belong to nothing and fail.
		unsigned long n = addr >> 2, value;
		if (n < USER_WORDS)
			value = user_word(child, (unsigned int)n);
		else if (n >= PT_FPR0 && n <= PT_FPSCR_END)
			value = 0;
		else
			return -EIO;
		if (data > TASK_SIZE - 4)
			return -EFAULT;
		u32 v = (u32)value;
		return copy_to_user((void __user *)data, &v, 4) ? -EFAULT : 0;
	}
	case PTRACE_POKEUSR: {
		if ((addr & 3) || !frame_of(child))
			return -EIO;
		unsigned long n = addr >> 2;
		// Words 41 to 47 are refused, while the floating-point words are accepted and dropped, as
		// in fpr_set.
		if (n <= 40)
			user_word_set(child, (unsigned int)n, data);
		else if (n < PT_FPR0 || n > PT_FPSCR_END)
			return -EIO;
		return 0;
	}
	case PTRACE_GETREGS:
		// Transfers the 44 frame words, 176 bytes, without the padding of the full set.
		return regset_read(child, REGSET_GPR, USER_WORDS * 4, data);
	case PTRACE_SETREGS:
		return regset_write(child, REGSET_GPR, USER_WORDS * 4, data);
	case PTRACE_GETFPREGS:
		return regset_read(child, REGSET_FPR, ELF_NFPREG * 8, data);
	case PTRACE_SETFPREGS:
		return regset_write(child, REGSET_FPR, ELF_NFPREG * 8, data);
	case PTRACE_GETEVRREGS:
		return regset_read(child, REGSET_SPE, ELF_NEVRREG * 4, data);
	case PTRACE_SETEVRREGS:
		return regset_write(child, REGSET_SPE, ELF_NEVRREG * 4, data);
	case PTRACE_GET_DEBUGREG: {
		if (addr)
			return -EINVAL;
		// For a watchpoint made by set_dac1 this is the bare address, as the access bits were
		// stripped when it was stored.
		u32 v = (u32)child->thread.debug.dac1;
		return copy_to_user((void __user *)data, &v, 4) ? -EFAULT : 0;
	}
	case PTRACE_SET_DEBUGREG:
		if (addr)
			return -EINVAL;
		return set_dac1(child, data);
	case PPC_PTRACE_DELHWDEBUG:
		return ppc_del_hwdebug(child, (long)data);
	case PPC_PTRACE_SETHWDEBUG: {
		struct ppc_hw_breakpoint bp;
		// The request is copied once, so the values checked are the values used.
		if (copy_from_user(&bp, (const void __user *)data, sizeof(bp)))
			return -EFAULT;
		return ppc_set_hwdebug(child, &bp);
	}
	case PPC_PTRACE_GETHWDBGINFO:
		return copy_to_user((void __user *)data, &ppc_debug_info_e500, sizeof(ppc_debug_info_e500)) ? -EFAULT : 0;
	default:
		return ptrace_generic_request(child, request, addr, data);
	}
}

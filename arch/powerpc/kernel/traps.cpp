// Trap handling of the e500: the C handlers behind the vectors that are not
// page faults, interrupts or system calls, the fault-to-signal path with its
// report, emulation of the few user instructions the core lacks, the
// machine-check decode, debug events; and the machine hang and panic
// notifiers of restart, halt and power-off. The oops report itself is in
// oops.cpp.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uaccess.h>
#include <arch/barrier.h>
#include <arch/cputable.h>
#include <arch/irqflags.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/pci-bridge.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/syscall.h>
#include <arch/pmc.h>
#include <arch/spe_fp.h>
#include <arch/sstep.h>
#include <arch/switch_to.h>
#include <zelvo/interrupt.h>

// Exception syndrome bits of a program check.
#define ESR_PIL 0x08000000 /* illegal instruction */
#define ESR_PPR 0x04000000 /* privileged instruction */
#define ESR_PTR 0x02000000 /* trap instruction */
#define ESR_FP 0x01000000
#define ESR_PUO 0x00040000 /* unimplemented operation */
// Either cache-lock bit makes cache_lock_exception send SIGILL; program_check_core does not test
// them.
#define ESR_ILK 0x00200000
#define ESR_DLK 0x00100000

// Die-chain events.
#define DIE_OOPS 1
#define DIE_DABR_MATCH 3
#define DIE_BPT 4
#define DIE_SSTEP 5

// Interrupts go off after the message, so no ordinary interrupt handler runs once the loop starts.
// The empty asm counts as a side effect, which keeps the compiler from dropping the endless loop.
__noreturn void machine_hang(void)
{
	pr_emerg("System Halted, OK to turn off power\n");
	arch_local_irq_disable();
	for (;;)
		__asm__ __volatile__("" ::: "memory");
}

// First on the panic chain: nothing may interrupt the panic from here on.
static int ppc_panic_irqs_off(struct notifier_block *nb, unsigned long event, void *msg)
{
	arch_local_irq_disable();
	return NOTIFY_DONE;
}

// Last on the chain: the board's own action, after everyone else's.
static int ppc_panic_board(struct notifier_block *nb, unsigned long event, void *msg)
{
	ppc_md.panic((char *)msg);
	return NOTIFY_DONE;
}

// The third field is the priority, and a notifier chain calls higher priorities first: the largest
// int puts this block at the front, the smallest puts the board's block at the end.
static struct notifier_block ppc_panic_irqs_off_block = {ppc_panic_irqs_off, nullptr, 0x7fffffff};
static struct notifier_block ppc_panic_board_block = {ppc_panic_board, nullptr, (int)0x80000000};

void panic_notifiers_setup(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_irqs_off_block);
	// ppc_panic_board calls the hook without a check, so it is registered only when the hook
	// exists. The hook has to be filled in before this runs and must stay set afterwards.
	if (ppc_md.panic)
		atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_board_block);
}

static bool kuap_active(void) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_KUAP); }

// Run at the start of a handler, before it acts on the exception. With KUAP, an interrupted kernel
// context has its PID saved in regs->kuap before the register is zeroed; an entry from user mode
// saves nothing there.
void interrupt_entry_steps(struct pt_regs *regs)
{
	if (kuap_active()) {
		if (!user_mode(regs))
			regs->kuap = mfspr(SPRN_PID);
		mtspr(SPRN_PID, 0);
	}
	// A thread being debugged must not raise its own debug events inside the kernel. Writing ones
	// clears the pending status, then the kernel-wide control value replaces the thread's.
	if (current->thread.dbcr0 & DBCR0_IDM) {
		mtspr(SPRN_DBSR, 0xffffffffUL);
		mtspr(SPRN_DBCR0, global_dbcr0);
	}
}

// Non-maskable handlers: the non-maskable and hard-interrupt levels at once.
#define NMI_ENTRY_OFFSET (NMI_OFFSET + HARDIRQ_OFFSET)
#define NMI_LEVEL_MASK 0x00f00000

void nmi_entry_steps(void)
{
	// The mask is a four-bit nesting count. Once it is full, one more entry would carry into the
	// bits above it, so that is a bug; leaving with a count of zero would borrow in the same way.
	BUG_ON((current->preempt_count & NMI_LEVEL_MASK) == NMI_LEVEL_MASK);
	current->preempt_count += NMI_ENTRY_OFFSET;
}

void nmi_exit_steps(void)
{
	BUG_ON(!(current->preempt_count & NMI_LEVEL_MASK));
	current->preempt_count -= NMI_ENTRY_OFFSET;
}

static const char *signame(int sig)
{
	switch (sig) {
	case SIGILL:
		return "illegal instruction";
	case SIGTRAP:
		return "unhandled trap";
	case SIGBUS:
		return "bus error";
	case SIGFPE:
		return "floating point exception";
	case SIGSEGV:
		return "segfault";
	default:
		return "unknown signal";
	}
}

static DEFINE_RATELIMIT_STATE(unhandled_signal_rs, 5 * HZ, 10);

void show_signal_msg(int sig, struct pt_regs *regs, int code, unsigned long addr)
{
	// The rate limit is tested last because the test itself uses up the budget: signals that are
	// not to be reported cost nothing. The budget is ten messages per five seconds, shared by all
	// tasks.
	if (!show_unhandled_signals || !signal_unhandled(current, sig) || !__ratelimit(&unhandled_signal_rs))
		return;
	printk(KERN_INFO "%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", current->command_name, current->pid, signame(sig),
	       sig, addr, regs->nip, regs->link, code);
	// The mapping name and the user instructions come with the mapping code.
	pr_cont("\n");
}

// The common end for faults that were not resolved. A fault in kernel mode goes to die and no
// signal is forced here, so callers need not test the mode themselves.
void force_fault_signal(int sig, struct pt_regs *regs, int code, unsigned long addr)
{
	if (!user_mode(regs)) {
		die("Exception in kernel mode", regs, sig);
		return;
	}
	show_signal_msg(sig, regs, code, addr);
	current->thread.trap_nr = (unsigned long)code;
	force_sig_fault(sig, code, addr);
}

void single_step_report(struct pt_regs *regs) { force_sig_fault(SIGTRAP, TRAP_TRACE, regs->nip); }

// Called after an instruction was completed in software and nip moved past it, since the hardware
// then raises no completion event for it. The step flag is cleared before the notifiers run, so
// the step is used up even when one of them claims it.
void single_step_fault(struct pt_regs *regs)
{
	current->thread.dbcr0 &= ~(unsigned long)DBCR0_IC;
	if (die_notifier_call(DIE_SSTEP, "single_step", regs, 5, 0, SIGTRAP) == NOTIFY_STOP)
		return;
	force_fault_signal(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

// The id travels in the signal's errno field and tells the receiver which compare register hit: 1
// to 4 for the instruction addresses, 5 and 6 for the data addresses. A notifier returning
// NOTIFY_STOP suppresses the signal.
void send_breakpoint_trap(struct pt_regs *regs, unsigned long address, unsigned long status, int id)
{
	(void)status;
	current->thread.trap_nr = 4;
	if (die_notifier_call(DIE_DABR_MATCH, "dabr_match", regs, 3, 0, SIGSEGV) == NOTIFY_STOP)
		return;
	force_sig_fault_errno(SIGTRAP, TRAP_HWBKPT, address, id);
}

extern "C" void unknown_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
	force_fault_signal(SIGTRAP, regs, TRAP_UNK, 0);
}

// Reads the user instruction at nip.
int user_insn_read(struct pt_regs *regs, u32 *insn)
{
	__be32 be;
	// The limit leaves room for all four bytes below 0xc0000000: at 0xbffffffc the last byte read
	// is 0xbfffffff. An address above it fails before any access.
	if (regs->nip > 0xbffffffcUL || copy_from_user(&be, (const void __user *)regs->nip, 4))
		return -EFAULT;
	*insn = be32_to_cpu(be);
	return 0;
}

// The string instructions through the load/store emulation; an lswx whose
// target range would overwrite its own address registers is invalid.
static int emulate_string_insn(struct pt_regs *regs, u32 insn)
{
	unsigned int rt = (insn >> 21) & 0x1f, ra = (insn >> 16) & 0x1f, rb = (insn >> 11) & 0x1f;
	struct analysed_instruction op;

	if ((insn & 0xfc0007fe) == 0x7c00042a && (rt == ra || rt == rb))
		return -EINVAL;
	analyse_instr(&op, regs, insn);
	int type = GETTYPE(op.type);
	if (type != LOAD_MULTI && type != STORE_MULTI)
		return -EINVAL;
	return loadstore_emulate(regs, &op) ? -EFAULT : 0;
}

// Returns 0 when the instruction's effect is complete, -EFAULT when memory could not be accessed,
// and -EINVAL when it is none of those handled here. nip is left alone; program_check_core
// advances it on success.
int emulate_user_instruction(struct pt_regs *regs)
{
	u32 insn;

	if (user_insn_read(regs, &insn))
		return -EFAULT;
	unsigned int rd = (insn >> 21) & 0x1f, ra = (insn >> 16) & 0x1f, rb = (insn >> 11) & 0x1f;

	if ((insn & 0xfc1ffffe) == 0x7c1f42a6) { // mfpvr
		regs->gpr[rd] = mfspr(SPRN_PVR);
		return 0;
	}
	// dcba is only a hint to allocate a cache block, so doing nothing is a valid way to carry it
	// out.
	if ((insn & 0xfc0007fe) == 0x7c0005ec) // dcba
		return 0;
	if ((insn & 0xfc0007fe) == 0x7c000400) { // mcrxr
		// Condition field 0 is the top nibble of the register. For field 2 the shift is (7 - 2) *
		// 4 = 20, so the top four XER bits land in bits 20 to 23; they are then cleared in XER, as
		// the instruction demands.
		unsigned int shift = (7 - ((insn >> 23) & 7)) * 4;
		regs->ccr = (regs->ccr & ~(0xfUL << shift)) | (((regs->xer >> 28) & 0xf) << shift);
		regs->xer &= ~0xf0000000UL;
		return 0;
	}
	// The mask leaves out two opcode bits (0x180), so this one test matches lswx, lswi, stswx and
	// stswi.
	if ((insn & 0xfc00067e) == 0x7c00042a)
		return emulate_string_insn(regs, insn);
	if ((insn & 0xfc0007fe) == 0x7c0000f4) { // popcntb: rA from rS (the rD field)
		unsigned long v = regs->gpr[rd], out = 0;
		// Each byte is replaced by its own count of set bits: 0xff010003 gives 0x08010002.
		for (int i = 0; i < 4; i++)
			out |= (unsigned long)__builtin_popcount((v >> (8 * i)) & 0xff) << (8 * i);
		regs->gpr[ra] = out;
		return 0;
	}
	if ((insn & 0xfc00003e) == 0x7c00001e) { // isel
		unsigned int bc = (insn >> 6) & 0x1f;
		// Condition bits are numbered from the most significant end: bc 2 selects 0x20000000, the
		// equal bit of field 0. In the next line an rA field of 0 means the value zero, not
		// register 0; rB has no such exception.
		bool set = regs->ccr & (0x80000000UL >> bc);
		regs->gpr[rd] = set ? (ra ? regs->gpr[ra] : 0) : regs->gpr[rb];
		return 0;
	}
	// The mask ignores the operand fields, so lighter forms such as lwsync match as well; the full
	// barrier satisfies them too.
	if ((insn & 0xfc0007fe) == 0x7c0004ac) { // sync
		mb();
		return 0;
	}
	return -EINVAL;
}

static void irq_enable_if_was(struct pt_regs *regs)
{
	// Emulation and signal delivery may touch user memory, so interrupts come back on, but only if
	// the interrupted code had them on.
	if (regs->msr & MSR_EE)
		local_irq_enable();
}

// The causes are tested in a fixed order, floating point, then trap, then illegal or privileged,
// and the first match decides. The syndrome is taken from regs->dsisr, not from the register,
// which lets fp_unavailable_exception supply its own.
void program_check_core(struct pt_regs *regs)
{
	unsigned long reason = regs->dsisr;

	if (reason & ESR_FP) {
		force_fault_signal(SIGFPE, regs, 0, regs->nip);
		return;
	}
	if (reason & ESR_PTR) {
		if (die_notifier_call(DIE_BPT, "breakpoint", regs, 5, 0, SIGTRAP) == NOTIFY_STOP)
			return;
		if (!user_mode(regs)) {
			// A warning resumes after its trap instruction; without the step of 4 the same trap
			// would be taken again. Any other kernel trap ends in die through force_fault_signal.
			if (report_bug(regs->nip, regs) == BUG_TRAP_WARN) {
				regs->nip += 4;
				return;
			}
			force_fault_signal(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
			return;
		}
		irq_enable_if_was(regs);
		force_fault_signal(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
		return;
	}
	if (user_mode(regs)) {
		irq_enable_if_was(regs);
		// Only user instructions are emulated. In kernel mode the same causes fall through to the
		// last line, where force_fault_signal calls die.
		if (reason & (ESR_PIL | ESR_PPR | ESR_PUO)) {
			int r = emulate_user_instruction(regs);
			if (r == 0) {
				regs->nip += 4;
				if (current->thread.dbcr0 & DBCR0_IC)
					single_step_fault(regs);
				return;
			}
			if (r == -EFAULT) {
				force_fault_signal(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
				return;
			}
		}
	}
	force_fault_signal(SIGILL, regs, (reason & ESR_PPR) ? ILL_PRVOPC : ILL_ILLOPC, regs->nip);
}

extern "C" void program_check_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	program_check_core(regs);
}

// No classic floating-point unit: an illegal instruction, perhaps emulated.
extern "C" void fp_unavailable_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	// Replaces whatever syndrome was saved, so that program_check_core tries emulation for user
	// code and otherwise reports an illegal opcode.
	regs->dsisr = ESR_PIL | ESR_PUO;
	program_check_core(regs);
}

extern "C" void cache_lock_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	if (regs->dsisr & (ESR_ILK | ESR_DLK))
		force_fault_signal(SIGILL, regs, ILL_PRVOPC, regs->nip);
}

static const struct {
	unsigned long bit;
	const char *text;
} mcsr_causes[] = {
	{0x80000000, "Machine Check Signal\n"},
	{0x40000000, "Instruction Cache Parity Error\n"},
	{0x20000000, "Data Cache Push Parity Error\n"},
	{0x10000000, "Data Cache Parity Error\n"},
	{0x00000080, "Bus - Instruction Address Error\n"},
	{0x00000040, "Bus - Read Address Error\n"},
	{0x00000020, "Bus - Write Address Error\n"},
	{0x00000010, "Bus - Instruction Data Error\n"},
	{0x00000008, "Bus - Read Data Bus Error\n"},
	{0x00000004, "Bus - Write Data Bus Error\n"},
	{0x00000002, "Bus - Instruction Parity Error\n"},
	{0x00000001, "Bus - Read Parity Error\n"},
};

// Returns 1 when the check was resolved and execution may resume, 0 when the caller must die.
// Several status bits can be set at once, and the text of each one found in the table is printed.
int machine_check_e500(struct pt_regs *regs)
{
	unsigned long mcsr = mfspr(SPRN_MCSR);

	// A read from PCI space that no device answered: completed with all ones.
	if ((mcsr & 0x00000008) && fsl_pci_mcheck_exception(regs))
		return 1;

	printk("Machine check in kernel mode.\n");
	printk("Caused by (from MCSR=%lx): ", mcsr);
	for (const auto &c : mcsr_causes)
		if (mcsr & c.bit)
			pr_cont("%s", c.text);
	return 0;
}

unsigned long machine_check_count;

extern "C" void machine_check_exception(struct pt_regs *regs)
{
	int handled = 0;

	// The count and the taint are recorded before any handler runs, so a check that is recovered
	// leaves its mark too. The board's hook takes precedence over the processor table's; with
	// neither, handled stays 0 and the check is fatal.
	nmi_entry_steps();
	machine_check_count++;
	add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
	if (ppc_md.machine_check_exception)
		handled = ppc_md.machine_check_exception(regs);
	else if (cur_cpu_spec && cur_cpu_spec->machine_check)
		handled = cur_cpu_spec->machine_check(regs);
	// A port access with an exception-table entry is fixed up by the I/O
	// accessors' table, which comes with them.
	if (handled > 0) {
		nmi_exit_steps();
		return;
	}
	// The non-maskable level is left before die, so the counts are balanced and the report does
	// not run at that level.
	nmi_exit_steps();
	die("Machine check", regs, SIGBUS);
}

extern "C" void watchdog_exception(struct pt_regs *regs)
{
	(void)regs;
	nmi_entry_steps();
	pr_emerg("PowerPC Book-E Watchdog Exception\n");
	// Only this bit is dropped; the other timer controls, among them the decrementer enable set by
	// time_init, are written back as read.
	mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~0x08000000UL);
	nmi_exit_steps();
}

static bool dbcr_events_active(unsigned long dbcr0) { return dbcr0 & DBCR0_ACTIVE_EVENTS; }

extern "C" void debug_exception(struct pt_regs *regs)
{
	struct thread_struct *t = &current->thread;
	// The status comes from the saved frame because interrupt_entry_steps may already have cleared
	// the debug status register.
	unsigned long status = regs->dsisr;

	interrupt_entry_steps(regs);
	t->dbsr = status;
	if (status & 0x04000000) { // branch taken
		regs->msr &= ~(unsigned long)MSR_DE;
		mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~(unsigned long)DBCR0_BT);
		mtspr(SPRN_DBSR, 0x04000000);
		if (user_mode(regs)) {
			// The rest of the block step continues as a single step.
			t->dbcr0 = (t->dbcr0 & ~(unsigned long)DBCR0_BT) | DBCR0_IDM | DBCR0_IC;
			regs->msr |= MSR_DE;
		} else {
			die_notifier_call(DIE_SSTEP, "block_step", regs, 5, 0, SIGTRAP);
		}
		// No signal is sent for the branch itself. For user code, IC has replaced BT in the
		// thread's value, so the next completed instruction reaches the branch below, which sends
		// SIGTRAP.
		return;
	}
	if (status & 0x08000000) { // instruction complete
		regs->msr &= ~(unsigned long)MSR_DE;
		mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~(unsigned long)DBCR0_IC);
		mtspr(SPRN_DBSR, 0x08000000);
		if (die_notifier_call(DIE_SSTEP, "single_step", regs, 5, 0, SIGTRAP) == NOTIFY_STOP)
			return;
		if (user_mode(regs)) {
			t->dbcr0 &= ~(unsigned long)DBCR0_IC;
			// With the step gone, debug events stay enabled only if a breakpoint or watchpoint is
			// still armed. Otherwise IDM goes too, and later kernel entries skip the debug
			// registers.
			if (dbcr_events_active(t->dbcr0))
				regs->msr |= MSR_DE;
			else
				t->dbcr0 &= ~(unsigned long)(DBCR0_IDM | DBCR0_IC);
		}
		force_fault_signal(SIGTRAP, regs, TRAP_TRACE, regs->nip);
		return;
	}
	static const struct {
		// The event mask serves twice: it is tested in the status and cleared from the thread's
		// DBCR0. A nonzero dbcr1 names further bits to clear in DBCR1 for that compare.
		unsigned long event, dbcr1;
		int spr, id;
	} compares[] = {
		{0x000c0000, 0, SPRN_DAC1, 5}, {0x00030000, 0, SPRN_DAC2, 6}, {0x00800000, 0x00c00000, SPRN_IAC1, 1},
		{0x00400000, 0, SPRN_IAC2, 2}, {0x00200000, 0x000000c0, SPRN_IAC3, 3}, {0x00100000, 0, SPRN_IAC4, 4},
	};
	bool hit = false;
	// One hit is served per exception, in table order. With status 0x00880000 the DAC1 row matches
	// first and reports id 5, and the IAC1 event stays armed.
	for (const auto &c : compares) {
		if (!(status & c.event))
			continue;
		// A compare fires once: its event is disarmed before the signal and stays off until it is
		// set again.
		t->dbcr0 &= ~c.event;
		if (c.dbcr1)
			mtspr(SPRN_DBCR1, mfspr(SPRN_DBCR1) & ~c.dbcr1);
		unsigned long address;
		// mfspr needs the register number as a constant built into the instruction, so the table's
		// number cannot be passed to it directly.
		switch (c.spr) {
		case SPRN_DAC1: address = mfspr(SPRN_DAC1); break;
		case SPRN_DAC2: address = mfspr(SPRN_DAC2); break;
		case SPRN_IAC1: address = mfspr(SPRN_IAC1); break;
		case SPRN_IAC2: address = mfspr(SPRN_IAC2); break;
		case SPRN_IAC3: address = mfspr(SPRN_IAC3); break;
		default: address = mfspr(SPRN_IAC4); break;
		}
		send_breakpoint_trap(regs, address, status, c.id);
		hit = true;
		break;
	}
	if (dbcr_events_active(t->dbcr0))
		regs->msr |= MSR_DE;
	else
		t->dbcr0 &= ~(unsigned long)DBCR0_IDM;
	if (hit)
		mtspr(SPRN_DBCR0, t->dbcr0);
}

// Kernel use of SPE is logged and allowed.
extern "C" void spe_kernel_use_fault(struct pt_regs *regs)
{
	// The bit is set in the saved state and nip stays put, so the return runs the same instruction
	// again with SPE enabled.
	regs->msr |= MSR_SPE;
	printk("SPE used in kernel  (task=%p, pc=%lx)  \n", (void *)current, regs->nip);
}

#ifndef FPE_FLTDIV
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#endif

// Non-sticky SPEFSCR status of the instruction that trapped.
#define SPEFSCR_FOVF 0x100
#define SPEFSCR_FUNF 0x200
#define SPEFSCR_FDBZ 0x400
#define SPEFSCR_FINV 0x800
#define SPEFSCR_FGFX 0x3000

static int spe_signal_code(unsigned long fscr, unsigned long mode)
{
	// The first status that is both raised and enabled wins. Overflow and invalid together give
	// FPE_FLTOVF if both are enabled, but FPE_FLTINV if only invalid is.
	if ((fscr & SPEFSCR_FOVF) && (mode & PR_FP_EXC_OVF))
		return FPE_FLTOVF;
	if ((fscr & SPEFSCR_FUNF) && (mode & PR_FP_EXC_UND))
		return FPE_FLTUND;
	if ((fscr & SPEFSCR_FDBZ) && (mode & PR_FP_EXC_DIV))
		return FPE_FLTDIV;
	if ((fscr & SPEFSCR_FINV) && (mode & PR_FP_EXC_INV))
		return FPE_FLTINV;
	if ((fscr & SPEFSCR_FGFX) && (mode & PR_FP_EXC_RES))
		return FPE_FLTRES;
	return FPE_FLTUNK;
}

// The common end of both SPE handlers.
static void spe_fp_finish(struct pt_regs *regs, int err, int code)
{
	if (err == 0) {
		regs->nip += 4;
		if (current->thread.dbcr0 & DBCR0_IC)
			single_step_fault(regs);
		return;
	}
	if (err == -EFAULT) {
		force_fault_signal(SIGSEGV, regs, SEGV_ACCERR, regs->nip);
		return;
	}
	if (err == -EINVAL) {
		printk(KERN_ERR "unrecognized spe instruction in %s at %lx\n", current->command_name, regs->nip);
		return;
	}
	// Any other nonzero result means the operation raised an exception that the program is to see,
	// with the code the caller chose.
	force_fault_signal(SIGFPE, regs, code, regs->nip);
}

extern "C" void spe_fp_data_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	irq_enable_if_was(regs);
	spe_flush_to_thread(current);
	// Worked out before the emulation runs, so a change it makes to the thread's status cannot
	// alter the code.
	int code = spe_signal_code(current->thread.spefscr, current->thread.fpexc_mode);
	spe_fp_finish(regs, spe_fp_emulate(regs), code);
}

extern "C" void spe_fp_round_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	irq_enable_if_was(regs);
	spe_flush_to_thread(current);
	// The interrupt reports the instruction after the one that rounded.
	regs->nip -= 4;
	// On success spe_fp_finish adds the 4 back: for an instruction at 0x1000, nip arrives as
	// 0x1004, drops to 0x1000 for the rounding and ends at 0x1004. On a fault the signal names
	// 0x1000.
	spe_fp_finish(regs, spe_fp_round(regs), FPE_FLTUNK);
}

unsigned long performance_monitor_count;

extern "C" void performance_monitor_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	// Runs at the ordinary hard-interrupt level, not the non-maskable one that machine checks use.
	hardirq_enter();
	performance_monitor_count++;
	perf_irq(regs);
	hardirq_exit();
}

// The page-fault handler of the e500: every data and instruction storage
// fault, and every TLB miss the page tables cannot satisfy, is classified,
// resolved through the generic fault code, or turned into a signal, an
// exception-table fix-up or an oops.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/extable.h>
#include <zelvo/irqflags.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pagefault.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <arch/cputable.h>
#include <arch/layout.h>
#include <arch/ptrace.h>
#include <arch/syscall.h>

/* Every fault of the handler may retry and ends on a signal. */
#define FAULT_FLAG_BASE (FF_ALLOW_RETRY | FF_KILLABLE | FF_INTERRUPTIBLE)

// A fault enters at page_fault_exception, which passes the address and syndrome to
// ___do_page_fault. That returns 0 when the fault is resolved or the user task has been signalled,
// and a signal number when a kernel access failed. A nonzero result goes to
// page_fault_fixup_or_oops, which resumes at the exception-table fix-up for nip or dies. Kernel
// faults are therefore never signalled from here, and mmap_lock is held only between the area
// lookup and the end of the resolver's work.
static DEFINE_RATELIMIT_STATE(sanity_check_fault_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(bad_kernel_exec_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(bad_kernel_kuap_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(atomic_fault_rs, 5 * HZ, 10);

static uid_t fault_uid(void)
{
	const struct cred *c = current_cred();
	return c ? from_kuid(&init_user_ns, c->uid) : 0;
}

static bool kuap_active(void) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_KUAP); }

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	(void)size;
	return (unsigned long)unsafe_src >= TASK_SIZE;
}

// Kernel-mode classification: 0 to go on, else the signal of a fault that cannot succeed.
static int bad_kernel_fault(struct pt_regs *regs, unsigned long address, bool is_write, bool is_exec)
{
	if (is_exec) {
		if (__ratelimit(&bad_kernel_exec_rs))
			pr_crit("kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
				address >= TASK_SIZE ? "exec-protected" : "user", address, fault_uid());
		return SIGSEGV;
	}
	if (address >= TASK_SIZE)
		return SIGSEGV;
	// A zero saved kuap value means user access was not open when the fault hit; mapping the page
	// would not cure that.
	if (kuap_active() && !regs->kuap) {
		if (__ratelimit(&bad_kernel_kuap_rs))
			pr_crit("Kernel attempted to %s user page (%lx) - exploit attempt? (uid: %d)\n",
				is_write ? "write" : "read", address, fault_uid());
		// An exception-table entry shows that this instruction was expected to touch user memory,
		// so being blocked deserves a warning.
		if (exception_table_search(regs->nip))
			WARN(1, "Bug: %s fault blocked by KUAP!", is_write ? "Write" : "Read");
		return SIGSEGV;
	}
	return 0;
}

static bool access_error(bool is_write, bool is_exec, const struct vm_area_struct *vma)
{
	if (is_exec)
		return !(vma->vm_flags & VM_EXEC);
	if (is_write)
		return !(vma->vm_flags & VM_WRITE);
	// A read is allowed by any of the three rights, so a write-only or execute-only area is
	// readable.
	return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

// The no-area and bad-access cases: a signal for a user fault, SIGSEGV for a kernel one.
static int bad_area(struct pt_regs *regs, unsigned long address, bool is_user, int code)
{
	// The caller of ___do_page_fault turns this into a fix-up or an oops; no signal is sent.
	if (!is_user)
		return SIGSEGV;
	force_fault_signal(SIGSEGV, regs, code, address);
	return 0;
}

int ___do_page_fault(struct pt_regs *regs, unsigned long address, unsigned long error_code)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;
	bool is_user = user_mode(regs);
	bool is_write = error_code & ESR_ST;
	// Only the trap number identifies an instruction fetch; the syndrome is used just for the
	// write bit.
	bool is_exec = TRAP(regs) == 0x400;
	unsigned int flags = FAULT_FLAG_BASE;

	// This only logs. The fault still takes the normal path below, and address 0xffffffff is left
	// out of the report.
	if (is_user && address >= TASK_SIZE && address != 0xffffffffUL && __ratelimit(&sanity_check_fault_rs))
		pr_crit("%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n", task->command_name,
			task->pid, address, fault_uid());
	if (!is_user) {
		int sig = bad_kernel_fault(regs, address, is_write, is_exec);
		if (sig)
			return sig;
	}
	// The resolver may sleep and needs an address space, so atomic context or a missing mm fails
	// at once. A kernel access then reaches its fix-up.
	if (pagefault_disabled() || task->preempt_count || !mm) {
		if (is_user && __ratelimit(&atomic_fault_rs))
			printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
			       pagefault_disabled() ? 1 : (task->preempt_count ? 1 : 0), (void *)mm);
		return bad_area(regs, address, is_user, SEGV_MAPERR);
	}
	// Interrupts come back on only if the interrupted code had them on.
	if (regs->msr & MSR_EE)
		local_irq_enable();
	if (is_user)
		flags |= FF_USER;
	if (is_write)
		flags |= FF_WRITE;
	if (is_exec)
		flags |= FF_INSTRUCTION;

	vm_fault_t fault;
	for (;;) {
		struct vm_area_struct *vma = mm_lock_and_find_area(mm, address, regs);
		// Without an area there is no lock to drop, unlike the access_error path below.
		if (!vma)
			return bad_area(regs, address, is_user, SEGV_MAPERR);
		if (access_error(is_write, is_exec, vma)) {
			up_read(&mm->mmap_lock);
			return bad_area(regs, address, is_user, SEGV_ACCERR);
		}
		fault = handle_mm_fault(vma, address, flags, regs);
		if (!(fault & FR_RETRY))
			break;
		// The resolver released the lock.
		if (signal_pending(task)) {
			// A dying user task returns 0 and meets its signal on the way out; a kernel access
			// must fail instead, or it would fault again.
			if (fatal_signal_pending(task))
				return is_user ? 0 : SIGBUS;
			// A kernel access with a merely non-fatal signal falls through and retries.
			if (is_user)
				return 0;
		}
		if (fault & FR_COMPLETED)
			return 0;
		// Marks later passes as repeats; the area must be looked up again because the lock was
		// dropped.
		flags |= FF_TRIED;
	}
	// Completed also means the lock is already released, so this must precede up_read.
	if (fault & FR_COMPLETED)
		return 0;
	up_read(&mm->mmap_lock);
	if (!(fault & FR_ERROR))
		return 0;

	// The task is being killed, so the kernel access is failed whatever the error was.
	if (!is_user && fatal_signal_pending(task))
		return SIGKILL;
	if (fault & FR_OOM) {
		// Only a user fault invokes the out-of-memory handling; a kernel access fails through its
		// fix-up.
		if (!is_user)
			return SIGSEGV;
		pagefault_out_of_memory();
		return 0;
	}
	if (fault & (FR_SIGBUS | FR_HWPOISON | FR_HWPOISON_LARGE)) {
		if (!is_user)
			return SIGBUS;
		task->thread.trap_nr = BUS_ADRERR;
		force_sig_fault(SIGBUS, BUS_ADRERR, address);
		return 0;
	}
	if (fault & FR_SIGSEGV)
		return bad_area(regs, address, is_user, SEGV_MAPERR);
	// Reached only if FR_ERROR contains a bit that none of the tests above handles.
	BUG();
}

__noreturn void page_fault_oops_report(struct pt_regs *regs, int sig)
{
	// An address in the first 4 KiB, up to 0xfff, is reported as a NULL dereference, which also
	// covers small member offsets.
	const char *msg = regs->dar <= 0xfff ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access";

	switch (TRAP(regs)) {
	case 0x300:
	case 0xe00:
		pr_alert("BUG: %s on %s at 0x%08lx\n", msg, (regs->dsisr & ESR_ST) ? "write" : "read", regs->dar);
		break;
	case 0x380:
		pr_alert("BUG: %s at 0x%08lx\n", msg, regs->dar);
		break;
	case 0x400:
	case 0x480:
		// For a fetch the bad address is nip itself, so dar is not consulted.
		pr_alert("BUG: Unable to handle kernel instruction fetch%s",
			 regs->nip <= 0xfff ? " (NULL pointer?)\n" : "\n");
		break;
	case 0x600:
		pr_alert("BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dar);
		break;
	default:
		pr_alert("BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dar);
		break;
	}
	pr_alert("Faulting instruction address: 0x%08lx\n", regs->nip);
	// The magic word at the stack's lowest address is overwritten first when the stack runs over.
	if (current->stack && *(unsigned long *)current->stack != STACK_END_MAGIC)
		pr_alert("Thread overran stack, or stack corrupted\n");
	die("Kernel access of bad area", regs, sig);
	for (;;)
		__asm__ __volatile__("" ::: "memory");
}

void page_fault_fixup_or_oops(struct pt_regs *regs, int sig)
{
	const struct exception_table_entry *e = exception_table_search(regs->nip);

	// Resuming at the fix-up lets the faulting kernel routine report failure to its own caller.
	if (e) {
		regs->nip = ex_to_fixup(e);
		return;
	}
	page_fault_oops_report(regs, sig);
}

extern "C" void page_fault_exception(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	int sig = ___do_page_fault(regs, regs->dar, regs->dsisr);
	if (sig)
		page_fault_fixup_or_oops(regs, sig);
}

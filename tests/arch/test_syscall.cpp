// The exception road's portable half on synthetic frames: system-call
// dispatch and the error convention, restarts and signal frames on the way
// back to user mode, user instruction emulation and the page-fault decisions.
#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/syscall.h>
#include <arch/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <zelvo/mman.h>
#include <zelvo/task_work.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/stat.h>
#include <zelvo/pid.h>

namespace {

// A user-mode system-call frame as the vector leaves it.
struct pt_regs syscall_frame(unsigned long nr, unsigned long a0)
{
	struct pt_regs r;
	memset(&r, 0, sizeof(r));
	r.msr = MSR_PR | MSR_EE;
	r.trap = TRAP_SYSCALL;
	r.gpr[0] = nr;
	// The first argument is kept twice because r3 is overwritten by the result, while restarts and
	// syscall_trace_entry put it back from orig_gpr3.
	r.gpr[3] = r.orig_gpr3 = a0;
	r.gpr[1] = 0xbfff0000;
	// This is the address after the sc instruction, so a restarted call shows as 0x10000100, one
	// 4-byte instruction back.
	r.nip = 0x10000104;
	return r;
}

// Brings the current task, which all these tests share, back to a known state: no pending or
// blocked signals, no handlers, no alternate stack and no SPE use. It also ties the task to the
// caller's frame, so it must run after that frame exists.
void task_reset(struct pt_regs *regs)
{
	host_user_reset();
	current->thread_flags = 0;
	flush_sigqueue(&current->pending);
	sigset_clear(&current->blocked);
	current->restore_blocked = false;
	current->altstack_sp = current->altstack_size = 0;
	current->altstack_flags = 0;
	current->thread.used_spe = 0;
	current->thread.regs = regs;
	memset(current->sighand->actions, 0, sizeof(current->sighand->actions));
}

// Reads a word the kernel side stored for a big-endian user program; the swap turns it into the
// host's order. Copying with memcpy puts no alignment demand on the address.
u32 user_be32(unsigned long addr)
{
	u32 v;
	memcpy(&v, (void *)addr, 4);
	return __builtin_bswap32(v);
}

} // namespace

TEST(syscall, bounds_and_not_implemented_slots)
{
	// 453 is one past the last slot, 452, which is checked further down. The largest 32-bit number
	// must fail the same bound and not pass as a negative index.
	struct pt_regs r = syscall_frame(453, 7);
	task_reset(&r);
	EXPECT_EQ(syscall_dispatch(&r, 453), -ENOSYS);
	EXPECT_EQ(syscall_dispatch(&r, 0xffffffff), -ENOSYS);
	r = syscall_frame(20, 0);
	EXPECT_EQ(syscall_dispatch(&r, 20), current->thread_group_id) << "getpid is dispatched";
	EXPECT_NE(syscall_table[452], nullptr) << "the last number has a slot";
	for (unsigned n : {17u, 31u, 224u, 363u, 377u, 447u})
		EXPECT_EQ(syscall_table[n], syscall_not_implemented) << n;
	// The futex calls' slots.
	EXPECT_EQ(syscall_table[221], sys_futex);
	EXPECT_EQ(syscall_table[299], sys_get_robust_list);
	EXPECT_EQ(syscall_table[300], sys_set_robust_list);
	EXPECT_EQ(syscall_table[422], sys_futex_time64);
	EXPECT_EQ(syscall_table[449], sys_futex_waitv);
	// Interrupts are turned off again before the test ends, as the other tests that dispatch calls
	// do.
	local_irq_disable();
}

TEST(syscall, optional_numbers_have_their_own_stubs_and_process_calls_their_routines)
{
	for (const auto &stub : syscall_optional_stubs)
		EXPECT_EQ(syscall_table[stub.nr], stub.fn) << stub.nr;
	EXPECT_EQ(syscall_table[136], sys_personality);
	EXPECT_EQ(syscall_table[232], sys_set_tid_address);
	struct pt_regs r = syscall_frame(136, 0xffffffff);
	task_reset(&r);
	// The argument 0xffffffff asks without setting, so the value placed here must come back as the
	// result.
	current->personality = 0x0400000;
	EXPECT_EQ(syscall_dispatch(&r, 136), 0x0400000) << "a query answers the personality in force";
	r = syscall_frame(232, 0x10001000);
	// The call does two things at once: it answers with the caller's pid and records the pointer
	// from r3 in the task.
	EXPECT_EQ(syscall_dispatch(&r, 232), task_pid_vnr(current));
	EXPECT_EQ(current->tid_clear_address, (int __user *)0x10001000);
	// task_reset does not clear these two fields, so the test undoes them itself before another
	// test uses the same task.
	current->tid_clear_address = nullptr;
	current->personality = 0;
	local_irq_disable();
}

namespace {

// What the file's own advice operation was asked.
struct {
	loff_t offset, len;
	int advice, calls;
} advised;

int record_advice(struct file *, loff_t offset, loff_t len, int advice)
{
	// The count is carried over from the old record, so a second call for one request shows up as
	// 2 and not as a repeated 1.
	advised = {offset, len, advice, advised.calls + 1};
	return 0;
}

} // namespace

TEST(syscall, advice_and_read_ahead_take_their_64_bit_arguments_from_register_pairs)
{
	static const struct address_space_operations aops = {};
	static const struct file_operations fops = {.fadvise = record_advice};
	struct inode inode = {};
	struct address_space mapping = {};
	inode.i_mode = S_IFREG | 0644;
	mapping.a_ops = &aops;
	struct file file = {};
	file.f_inode = &inode;
	file.f_mapping = &mapping;
	file.f_op = &fops;
	file.f_mode = FMODE_READ;
	// This one reference belongs to the test. The descriptor table gets its own through get_file
	// below, which makes two while the file is installed.
	atomic_long_set(&file.f_count, 1);

	struct files_struct *was = current->files;
	struct files_struct table = {};
	files_struct_init(&table);
	atomic_set(&table.count, 2); // never freed here
	// The task uses this table from here until the old one is put back at the end, which must
	// happen before the local table goes out of scope.
	current->files = &table;
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install((unsigned int)fd, get_file(&file));

	// A 64-bit value is passed high word first: 0x1 and 0x2000 make 0x100002000. Calls 233 and 191
	// leave r4 unused so that the pair starts at r5, and the 0x77 there must have no effect. The
	// 32-bit length 0xfffff000 must not become -4096. Call 191 passes no advice, yet the file must
	// be asked for POSIX_FADV_WILLNEED.
	struct {
		unsigned int nr;
		unsigned long args[6];
		loff_t offset, len;
		int advice;
	} cases[] = {
		// descriptor, advice, offset high/low, length high/low
		{254, {(unsigned long)fd, POSIX_FADV_DONTNEED, 0x1, 0x2000, 0x2, 0x3000}, 0x100002000LL, 0x200003000LL,
		 POSIX_FADV_DONTNEED},
		// descriptor, unused, offset high/low, a 32-bit length (zero-extended), advice
		{233, {(unsigned long)fd, 0x77, 0x3, 0x10, 0xfffff000, POSIX_FADV_SEQUENTIAL}, 0x300000010LL, 0xfffff000LL,
		 POSIX_FADV_SEQUENTIAL},
		// descriptor, unused, offset high/low, count
		{191, {(unsigned long)fd, 0x77, 0x4, 0x5000, 0x80000000, 0}, 0x400005000LL, 0x80000000LL,
		 POSIX_FADV_WILLNEED},
	};
	for (const auto &c : cases) {
		// Clearing the record brings the count back to zero, so each row can expect exactly one
		// call.
		advised = {};
		struct pt_regs r = syscall_frame(c.nr, 0);
		for (int i = 0; i < 6; i++)
			r.gpr[3 + i] = c.args[i];
		r.orig_gpr3 = r.gpr[3];
		current->thread.regs = &r;
		EXPECT_EQ(syscall_dispatch(&r, c.nr), 0) << c.nr;
		local_irq_disable();
		EXPECT_EQ(advised.calls, 1) << c.nr;
		EXPECT_EQ(advised.offset, c.offset) << c.nr;
		EXPECT_EQ(advised.len, c.len) << c.nr;
		EXPECT_EQ(advised.advice, c.advice) << c.nr;
	}
	struct pt_regs r = syscall_frame(254, 0);
	// Only one descriptor was installed in this fresh table, so 9 is not open.
	r.gpr[3] = 9;
	EXPECT_EQ(syscall_dispatch(&r, 254), -EBADF) << "no such descriptor";
	local_irq_disable();
	// The two left are the test's own and the table's; a lookup that kept its reference would
	// raise the count with every row. close_fd then gives up the table's.
	EXPECT_EQ(atomic_long_read(&file.f_count), 2) << "every lookup's reference went";
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
	current->files = was;
}

// The mapping calls as a program makes them, in a fresh address space.
struct syscall_mm : ktest_mm {
	void SetUp() override
	{
		ktest_mm::SetUp();
		// The mmap calls below pass address 0 and leave the choice of place to the kernel, so the
		// finder must be set first.
		mm->area_finder = mmap_get_area_topdown;
	}
	// Places the arguments from r3 upwards in a new frame, with those not given left at zero. It
	// returns the raw result of syscall_dispatch, so failures appear as negative errno values and
	// not in the r3 and SO form that syscall_exit_prep makes.
	long call(unsigned long nr, std::initializer_list<unsigned long> args)
	{
		struct pt_regs r = syscall_frame(nr, 0);
		unsigned int i = 3;
		for (unsigned long a : args)
			r.gpr[i++] = a;
		r.orig_gpr3 = r.gpr[3];
		current->thread.regs = &r;
		long ret = syscall_dispatch(&r, nr);
		local_irq_disable();
		return ret;
	}
};

TEST_F(syscall_mm, mapping_calls_check_their_arguments)
{
	const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS, rw = PROT_READ | PROT_WRITE;
	// Each row breaks one rule. Call 90 takes its offset in bytes, so 0x800 is refused as lying
	// inside a 4 KiB page, while call 192 counts in pages and has no such check.
	struct {
		unsigned long nr, prot, flags, fd, off;
		long want;
		const char *why;
	} bad[] = {
		{90, 0x10, anon, (unsigned long)-1, 0, -EINVAL, "mmap: an unknown protection bit"},
		{192, 0x10, anon, (unsigned long)-1, 0, -EINVAL, "mmap2: an unknown protection bit"},
		{90, rw, anon, (unsigned long)-1, 0x800, -EINVAL, "mmap: an offset inside a page"},
		{90, rw, MAP_PRIVATE, 5, 0, -EBADF, "no descriptor is open"},
		{192, rw, anon | MMAPF_HUGETLB, (unsigned long)-1, 0, -EINVAL, "huge pages"},
	};
	for (auto &b : bad)
		EXPECT_EQ(call(b.nr, {0, 0x2000, b.prot, b.flags, b.fd, b.off}), b.want) << b.why;
	EXPECT_EQ(mm->area_count, 0) << "nothing was mapped";

	// Protection bit 0x8 is accepted here although 0x10 was refused above, and 0x3000 is a whole
	// number of pages.
	long a = call(90, {0, 0x2000, rw | 0x8, anon, (unsigned long)-1, 0x3000});
	ASSERT_FALSE(IS_ERR_VALUE(a)) << a;
	EXPECT_EQ(a & 0xfff, 0) << "a page address";
	EXPECT_LT((unsigned long)a, 0x40000000ul) << "below the space's base";
	long b = call(192, {0, 0x1000, PROT_READ, anon, (unsigned long)-1, 0x12345});
	ASSERT_FALSE(IS_ERR_VALUE(b)) << "mmap2 takes any page offset";
	// The two mappings stay separate areas: one is readable and writable, the other only readable.
	EXPECT_EQ(mm->area_count, 2);

	EXPECT_EQ(call(91, {(unsigned long)a + 1, 0x1000}), -EINVAL) << "munmap inside a page";
	EXPECT_EQ(call(91, {(unsigned long)a, 0}), -EINVAL) << "munmap of nothing";
	EXPECT_EQ(call(91, {(unsigned long)a, 0x2000}), 0);
	EXPECT_EQ(vma_lookup(mm, a), nullptr);
	EXPECT_EQ(call(91, {(unsigned long)a, 0x2000}), 0) << "an unmapped range";

	// brk answers with the break in force, never an error.
	mm->heap_start = mm->heap_end = 0x10040000;
	EXPECT_EQ(call(45, {0}), 0x10040000);
	// The break is returned exactly as asked for, but the area behind it ends on a page boundary:
	// 0x10042004 is rounded up to 0x10043000.
	EXPECT_EQ(call(45, {0x10042004}), 0x10042004);
	EXPECT_EQ(vma_lookup(mm, 0x10042000)->end, 0x10043000u);
	// A refused growth shows only in the answer, which is the old break, so a caller has to
	// compare it with what it asked for.
	EXPECT_EQ(call(45, {0xbfff0000}), 0x10042004) << "more than memory and swap could back";

	EXPECT_EQ(syscall_table[1], sys_exit);
	EXPECT_EQ(syscall_table[4], sys_write);
	EXPECT_EQ(syscall_table[234], sys_exit_group);
	EXPECT_EQ(syscall_table[239], sys_remap_file_pages);
}

TEST(syscall, exit_applies_the_error_convention)
{
	// Results from -4095 to -1 are errors: r3 gets the positive number and SO is set, so -38
	// becomes 38. One step further, -4096 is an ordinary value and passes as 0xfffff000. With
	// _TIF_NOERROR even -4 goes through unchanged and SO stays clear.
	struct {
		long result;
		unsigned long flags;
		unsigned long r3;
		bool so;
	} cases[] = {
		{-38, 0, 38, true},
		{-4095, 0, 4095, true},
		{-4096, 0, 0xfffff000, false},
		{5, 0, 5, false},
		{-4, _TIF_NOERROR, (unsigned long)-4, false},
	};
	for (auto &c : cases) {
		struct pt_regs r = syscall_frame(20, 1);
		task_reset(&r);
		current->thread_flags = c.flags;
		EXPECT_EQ(syscall_exit_prep(c.result, &r, 0), 0ul) << c.result;
		EXPECT_EQ(r.gpr[3], c.r3) << c.result;
		EXPECT_EQ(!!(r.ccr & CR0_SO), c.so) << c.result;
		// The frame also keeps the result as the call returned it, before any change of sign.
		EXPECT_EQ(r.result, (unsigned long)c.result);
		EXPECT_EQ(current->thread_flags & _TIF_PERSYSCALL_MASK, 0ul) << "per-call bits are cleared";
	}
	// Restore-all: the call rewrote the frame; r3 stays and a full restore is asked for.
	struct pt_regs r = syscall_frame(172, 1);
	task_reset(&r);
	r.gpr[3] = 0x1234;
	current->thread_flags = _TIF_RESTOREALL;
	// The result passed in is 0, which would overwrite r3 if the flag were ignored. The nonzero
	// answer is the request for the full restore.
	EXPECT_NE(syscall_exit_prep(0, &r, 0), 0ul);
	EXPECT_EQ(r.gpr[3], 0x1234ul);
}

TEST(syscall, emulation_skips_and_seccomp_restores_r3)
{
	struct pt_regs r = syscall_frame(20, 0x55);
	task_reset(&r);
	// r3 and orig_gpr3 now differ, so the checks can tell which of them each path used: emulation
	// answers with r3, seccomp goes back to orig_gpr3.
	r.gpr[3] = 0x77;
	current->thread_flags = _TIF_SYSCALL_EMU;
	EXPECT_EQ(syscall_dispatch(&r, 20), 0x77) << "the call is skipped, r3 as the tracer left it";
	current->thread_flags = _TIF_SECCOMP;
	r.gpr[3] = 0x99;
	EXPECT_EQ(syscall_trace_entry(&r), 20);
	EXPECT_EQ(r.gpr[3], 0x55ul) << "an allowed call sees r3 from orig_gpr3";
	// 900 lies past the end of the table. The entry hook answers -1 in place of a number and has
	// already put the error in r3.
	r.gpr[0] = 900;
	EXPECT_EQ(syscall_trace_entry(&r), -1);
	EXPECT_EQ(r.gpr[3], (unsigned long)-ENOSYS);
	local_irq_disable();
}

TEST(signal, restart_rules)
{
	// Errors are positive here because the exit convention has already changed their sign. 512
	// restarts unless a handler without SA_RESTART runs, 513 restarts in both cases, and 514 and
	// 516 restart only when no handler runs. A call that is not restarted ends with 4, EINTR.
	// nip_back is how far nip is moved back: 4 bytes to run the sc again, or 0.
	struct {
		unsigned long err;
		bool handler;
		unsigned long sa_flags;
		unsigned long r3;
		unsigned long nip_back;
		bool so;
	} cases[] = {
		{512, true, SA_RESTART, 0x55, 4, true}, // restarted: r3 from orig, SO left as it was
		{512, true, 0, 4, 0, true},
		{512, false, 0, 0x55, 4, true},
		{513, true, 0, 0x55, 4, true},
		{514, true, 0, 4, 0, true},
		{514, false, 0, 0x55, 4, true},
		{516, true, 0, 4, 0, true},
		{516, false, 0, 516, 4, true},
		{22, true, 0, 22, 0, true}, // other errors are left alone
	};
	for (auto &c : cases) {
		struct pt_regs r = syscall_frame(162, 0x55);
		task_reset(&r);
		r.gpr[3] = c.err;
		r.ccr = CR0_SO;
		// Without a handler the signal is ignored: the call is restarted, nothing runs.
		current->sighand->actions[10 - 1].handler = c.handler ? 0x10002000 : SIGHANDLER_IGNORE;
		current->sighand->actions[10 - 1].flags = c.sa_flags;
		// The signal is put straight into the pending set, with no queued siginfo, and the thread
		// flag is then raised by hand so that the exit work looks at it.
		sigset_clear(&current->pending.signal);
		sigset_add(&current->pending.signal, 10);
		current->thread_flags |= _TIF_SIGPENDING;
		resume_user_work(&r, _TIF_SIGPENDING);
		SCOPED_TRACE(c.err);
		if (c.handler) {
			EXPECT_EQ(r.nip, 0x10002000ul) << "the handler runs";
			// The frame keeps the registers the call returns to.
			unsigned long mc = r.gpr[4] + 32;
			// Entry 3 of the saved registers is r3 and entry 32 is nip. When the call restarts,
			// the saved nip is 0x10000100, so the sc runs again once the handler has returned.
			EXPECT_EQ(user_be32(mc + 3 * 4), c.r3);
			EXPECT_EQ(user_be32(mc + 32 * 4), 0x10000104 - c.nip_back);
		} else {
			EXPECT_EQ(r.gpr[3], c.r3);
			EXPECT_EQ(r.nip, 0x10000104 - c.nip_back);
			// This error does not repeat the original call: r0 becomes 0 to select another one,
			// and r3 keeps 516 because the argument is not put back.
			if (c.err == 516)
				EXPECT_EQ(r.gpr[0], 0ul) << "the restart call";
		}
		EXPECT_TRUE(r.trap & TRAP_NORESTART) << "a second restart is refused";
	}
}

TEST(signal, no_second_restart_after_the_norestart_bit)
{
	struct pt_regs r = syscall_frame(162, 0x55);
	task_reset(&r);
	r.gpr[3] = 513;
	r.ccr = CR0_SO;
	// 513 would otherwise be restarted with or without a handler, so r3 and nip staying as they
	// were can only be due to this bit.
	r.trap |= TRAP_NORESTART;
	current->thread_flags = _TIF_SIGPENDING;
	resume_user_work(&r, _TIF_SIGPENDING);
	EXPECT_EQ(r.gpr[3], 513ul);
	EXPECT_EQ(r.nip, 0x10000104ul);
}

TEST(signal, exit_work_asks_for_a_full_restore_after_the_signal_step)
{
	// A notify signal alone may restart the call too; the frame's r0 and r4-r8 must come back.
	struct pt_regs r = syscall_frame(162, 0x55);
	task_reset(&r);
	r.gpr[3] = 513;
	r.ccr = CR0_SO;
	// No signal is in the pending set, only this flag, yet the call must still be restarted and
	// the answer must ask for the full restore.
	current->thread_flags = _TIF_NOTIFY_SIGNAL;
	// Both tests that call user_exit_work turn interrupts off just before it.
	local_irq_disable();
	EXPECT_EQ(user_exit_work(0, &r), (unsigned long)_TIF_RESTOREALL);
	EXPECT_EQ(r.nip, 0x10000100ul) << "restarted";
	EXPECT_EQ(current->thread_flags & _TIF_USER_WORK_MASK, 0ul);
}

TEST(signal, exit_work_runs_task_work_queued_for_the_return)
{
	// Work queued for the return to user mode runs there, and work it queues
	// in turn runs before the exit loop lets go.
	struct pt_regs r = syscall_frame(20, 0);
	task_reset(&r);
	// The callbacks are plain function pointers, so their lambdas cannot capture anything; the
	// counter and the second work item must be static for them to reach.
	static int runs;
	static struct callback_head first, second;
	runs = 0;
	init_task_work(&second, [](struct callback_head *) { runs += 10; });
	init_task_work(&first, [](struct callback_head *) {
		runs++;
		EXPECT_EQ(task_work_queue(current, &second, TASK_WORK_NOTIFY_RESUME), 0);
	});
	ASSERT_EQ(task_work_queue(current, &first, TASK_WORK_NOTIFY_RESUME), 0);
	ASSERT_TRUE(current->thread_flags & _TIF_NOTIFY_RESUME);
	local_irq_disable();
	EXPECT_EQ(user_exit_work(0, &r), 0ul) << "no signal step: no full restore";
	// The first callback adds 1 and the second adds 10, so 11 means each ran exactly once.
	EXPECT_EQ(runs, 11);
	EXPECT_FALSE(task_work_pending(current));
	EXPECT_EQ(current->thread_flags & _TIF_USER_WORK_MASK, 0ul);
}

TEST(signal, rt_frame_bytes_at_a_known_stack_pointer)
{
	struct pt_regs r = syscall_frame(20, 0);
	task_reset(&r);
	r.gpr[1] = 0xbffff000;
	r.link = 0x10000200;
	r.msr |= MSR_LE | 0x00800000;
	// The low word is 1 and the high word is 2, so the order of the two halves can be read from
	// the frame.
	signal_set_blocked_current(0x0000000200000001ULL);
	current->sighand->actions[12 - 1] = {0x10003000, SA_SIGINFO, 0, 0};
	force_sig_fault(12, SI_KERNEL, 0);
	resume_user_work(&r, _TIF_SIGPENDING);

	// 1536 bytes below the old stack pointer is 0xbfffea00, which is already a multiple of 16. The
	// handler's own stack starts another 80 bytes down, with the old pointer stored there as the
	// back chain.
	unsigned long frame = (0xbffff000 - 1536) & ~0xful;
	EXPECT_EQ(r.gpr[1], frame - 80);
	EXPECT_EQ(user_be32(frame - 80), 0xbffff000u) << "back chain";
	// An SA_SIGINFO handler gets the signal number, the siginfo at the start of the frame, and the
	// context at +128. r6 holds the frame itself.
	EXPECT_EQ(r.gpr[3], 12ul);
	EXPECT_EQ(r.gpr[4], frame);
	EXPECT_EQ(r.gpr[5], frame + 128);
	EXPECT_EQ(r.gpr[6], frame);
	EXPECT_EQ(r.nip, 0x10003000ul);
	// The handler starts in big-endian mode, while the interrupted program's LE bit is kept in the
	// saved msr checked below.
	EXPECT_FALSE(r.msr & MSR_LE);
	EXPECT_EQ(user_be32(frame), 12u) << "siginfo first";
	EXPECT_EQ(user_be32(frame + 176), frame + 320) << "uc_regs";
	EXPECT_EQ(user_be32(frame + 180), 1u) << "low word of the old mask first";
	EXPECT_EQ(user_be32(frame + 184), 2u);
	unsigned long mc = frame + 320;
	EXPECT_EQ(user_be32(mc + 36 * 4), 0x10000200u) << "link";
	EXPECT_EQ(user_be32(mc + 33 * 4), (u32)((MSR_PR | MSR_EE | MSR_LE))) << "msr without the hidden bit, no SPE";
	EXPECT_EQ(user_be32(mc + 456), 0x380000acu) << "li r0, 172 without a vDSO";
	EXPECT_EQ(user_be32(mc + 460), 0x44000002u);
	// The handler returns into the two instructions just checked, which load 172 into r0 and make
	// the system call.
	EXPECT_EQ(r.link, mc + 456);
	EXPECT_EQ(user_be32(mc + 464), 0u) << "no SPE area for a task that never used it";
	EXPECT_TRUE(signal_blocked_word(current) & sigmask64(12)) << "the signal is blocked in its handler";
}

TEST(signal, frame_on_the_alternate_stack_and_with_spe)
{
	struct pt_regs r = syscall_frame(20, 0);
	task_reset(&r);
	current->altstack_sp = 0xbff80000;
	current->altstack_size = 0x4000;
	current->thread.used_spe = 1;
	current->thread.evr[5] = 0xabcd0005;
	current->thread.spefscr = 0x1234;
	current->sighand->actions[12 - 1] = {0x10003000, SA_ONSTACK, 0, 0};
	force_sig_fault(12, SI_KERNEL, 0);
	resume_user_work(&r, _TIF_SIGPENDING);
	// The frame hangs from the top of the alternate stack, 0xbff80000 + 0x4000 = 0xbff84000, not
	// from r1. Without SA_SIGINFO it takes 1248 bytes, has the signal number at +16 and the
	// handler at +20, and its registers begin at +32.
	unsigned long frame = (0xbff84000 - 1248) & ~0xful;
	EXPECT_EQ(r.gpr[4], frame);
	EXPECT_EQ(user_be32(frame + 16), 12u);
	EXPECT_EQ(user_be32(frame + 20), 0x10003000u);
	EXPECT_EQ(user_be32(frame + 28), frame + 32);
	unsigned long mc = frame + 32;
	// MSR_SPE in the saved msr tells whether the words from +464 on mean anything. The upper
	// register halves start there, and spefscr follows at +600.
	EXPECT_TRUE(user_be32(mc + 33 * 4) & MSR_SPE) << "the SPE area is valid";
	EXPECT_EQ(user_be32(mc + 464 + 5 * 4), 0xabcd0005u);
	EXPECT_EQ(user_be32(mc + 600), 0x1234u);
	EXPECT_EQ(user_be32(mc + 456), 0x38000077u) << "li r0, 119";
}

TEST(signal, sigreturn_takes_only_the_le_bit_and_clears_spe)
{
	struct pt_regs r = syscall_frame(20, 0);
	task_reset(&r);
	current->sighand->actions[12 - 1] = {0x10003000, 0, 0, 0};
	force_sig_fault(12, SI_KERNEL, 0);
	// Set before delivery, so the value reaches the saved context and must come back through
	// sigreturn_entry.
	r.gpr[14] = 0x1414;
	resume_user_work(&r, _TIF_SIGPENDING);
	unsigned long mc = r.gpr[4] + 32;
	// The handler sets a stray msr bit and LE in the saved context.
	u32 msr = __builtin_bswap32(MSR_PR | MSR_EE | MSR_LE | 0x2000);
	memcpy((void *)(mc + 33 * 4), &msr, 4);
	// SPE is first used after the frame was written, so the saved msr lacks MSR_SPE. There is
	// nothing to reload, and the live registers must be cleared instead of keeping the 7.
	current->thread.used_spe = 1;
	current->thread.evr[0] = 7;
	// The copy stands for the handler's frame at the time of its return call, with r1 still
	// pointing at the signal frame.
	struct pt_regs now = r;
	now.msr = MSR_PR | MSR_EE | MSR_SPE;
	EXPECT_EQ(sigreturn_entry(&now), 0);
	EXPECT_EQ(now.gpr[14], 0x1414ul);
	EXPECT_EQ(now.nip, 0x10000104ul);
	// Of the edited msr only LE is taken over: the stray 0x2000 is dropped, and MSR_SPE is cleared
	// from the live value.
	EXPECT_EQ(now.msr, (unsigned long)(MSR_PR | MSR_EE | MSR_LE));
	EXPECT_EQ(current->thread.evr[0], 0ul) << "saved SPE registers are zeroed";
	EXPECT_TRUE(current->thread_flags & _TIF_RESTOREALL);
	EXPECT_TRUE(now.trap & TRAP_NORESTART);
}

TEST(signal, context_calls_check_their_arguments)
{
	struct pt_regs r = syscall_frame(249, 0);
	task_reset(&r);
	r.gpr[3] = 0xbfff0000;
	// 1184 bytes is the smallest context size accepted, so one less must fail before anything is
	// saved.
	r.gpr[5] = 1183;
	EXPECT_EQ(swapcontext_entry(&r), -EINVAL);
	r.gpr[5] = 1184;
	r.gpr[4] = 0;
	EXPECT_EQ(swapcontext_entry(&r), 0) << "only the old context: saved";
	EXPECT_EQ(user_be32(0xbfff0000 + 48), 0xbfff00c0u) << "machine context at +192, rounded to 16";
	// 0xbffffc00 + 1184 is 0xc00000a0, which is beyond 0xc0000000, although the start address
	// itself is a user address.
	r.gpr[3] = 0xbffffc00;
	EXPECT_EQ(swapcontext_entry(&r), -EFAULT) << "passes the top of user space";
	r.gpr[3] = 0;
	r.gpr[4] = 0xbfff0000;
	r.gpr[5] = 0x10;
	r = syscall_frame(256, 0xbfff0000);
	r.gpr[4] = 1;
	r.gpr[5] = 0xbfff1000;
	// One entry of two words, type 2 and value 0, is written in the program's big-endian order. r4
	// gives the number of entries and r5 their address.
	u32 op[2] = {__builtin_bswap32(2), 0};
	memcpy((void *)0xbfff1000, op, 8);
	EXPECT_EQ(debug_setcontext_entry(&r), -EINVAL);
}

TEST(traps, user_instruction_emulation)
{
	struct pt_regs r;
	memset(&r, 0, sizeof(r));
	r.msr = MSR_PR;
	host_user_reset();
	// Stores an instruction the way a big-endian program has it in memory, because the emulator is
	// given only the frame and fetches the word through nip.
	auto put = [](unsigned long a, u32 insn) {
		u32 be = __builtin_bswap32(insn);
		memcpy((void *)a, &be, 4);
	};
	r.nip = 0xbfff2000;
	host_sprs[SPRN_PVR] = 0x80210022;
	put(r.nip, 0x7c7f42a6); // mfpvr r3
	EXPECT_EQ(emulate_user_instruction(&r), 0);
	EXPECT_EQ(r.gpr[3], 0x80210022ul);

	put(r.nip, 0x7c63242a); // lswx r3, r3, r4: rT = rA
	EXPECT_EQ(emulate_user_instruction(&r), -EINVAL);

	// XER supplies the count for lswx, so zero makes the instruction valid but without effect, and
	// r5 must keep its mark.
	r.xer = 0;
	r.gpr[5] = 0x5555;
	put(r.nip, 0x7ca0342a); // lswx r5, 0, r6 with count 0
	EXPECT_EQ(emulate_user_instruction(&r), 0);
	EXPECT_EQ(r.gpr[5], 0x5555ul) << "nothing moves";

	for (int i = 0; i < 32; i++)
		((u8 *)0xbfff3000)[i] = (u8)(i + 1);
	r.gpr[4] = 0xbfff3000;
	put(r.nip, 0x7f0404aa); // lswi r24, r4, 0: 32 bytes, r24..r31
	EXPECT_EQ(emulate_user_instruction(&r), 0);
	EXPECT_EQ(r.gpr[24], 0x01020304ul);
	EXPECT_EQ(r.gpr[31], 0x1d1e1f20ul);
	// The eight targets are r29, r30, r31 and r0 to r4, so the base register r30 is overwritten by
	// the second word. The later words must still come from the old address, and r4 takes the last
	// four bytes.
	r.gpr[30] = 0xbfff3000;
	put(r.nip, 0x7fbe04aa); // lswi r29, r30, 0: wraps past r31 into r0..r4
	EXPECT_EQ(emulate_user_instruction(&r), 0);
	EXPECT_EQ(r.gpr[29], 0x01020304ul);
	EXPECT_EQ(r.gpr[4], 0x1d1e1f20ul);

	// Only two bytes are left below 0xc0000000, so the 32-byte load cannot finish.
	r.gpr[6] = 0xbffffffe;
	put(r.nip, 0x7ca604aa); // lswi r5, r6, 0 running into kernel space
	EXPECT_EQ(emulate_user_instruction(&r), -EFAULT);
	// The added bit changes the SPR field of the instruction, so it no longer names the register
	// that was read above.
	put(r.nip, 0x7c0002a6 | 0x100000); // an mfspr that is not the PVR
	EXPECT_EQ(emulate_user_instruction(&r), -EINVAL);
}

TEST(fault, user_faults_signal_and_report)
{
	ktest_process_boot();
	struct pt_regs r;
	KlogCapture log;
	struct mm_struct *saved = current->mm;
	// Without an address space there is no mapping to search, so each user address must end in a
	// signal with SEGV_MAPERR.
	current->mm = nullptr;
	// As a user task: signals to kernel threads carry no siginfo.
	unsigned int saved_flags = current->flags;
	current->flags &= ~TASKF_KTHREAD;
	for (unsigned long addr : {0xfffffffful, 0xc0000000ul}) {
		memset(&r, 0, sizeof(r));
		r.msr = MSR_PR;
		r.trap = 0x300;
		task_reset(&r);
		EXPECT_EQ(___do_page_fault(&r, addr, 0), 0);
		EXPECT_TRUE(sigset_has(&current->pending.signal, SIGSEGV));
		// Stops the test here if nothing was queued, because list_first_entry on an empty list
		// would not give a valid entry.
		ASSERT_FALSE(list_empty(&current->pending.list)) << "the fault's siginfo is queued";
		struct sigqueue *q = list_first_entry(&current->pending.list, struct sigqueue, list);
		EXPECT_EQ(q->info.si_code, SEGV_MAPERR);
		EXPECT_EQ(q->info.fault.addr, addr);
	}
	// Both addresses raise the same signal, but only an access to a kernel address is logged, and
	// 0xffffffff is left out of that.
	EXPECT_FALSE(log.contains("(ffffffff)")) << "0xffffffff is never reported: " << log.joined();
	EXPECT_TRUE(log.contains("User access of kernel address (c0000000) - exploit attempt?")) << log.joined();
	// The task is shared with the other tests, so its mm, its flags and the signal queue are all
	// put back.
	current->mm = saved;
	current->flags = saved_flags;
	flush_sigqueue(&current->pending);
}

TEST(fault, kernel_faults_oops_with_their_subject)
{
	// ESR_ST in the second row is what turns "read" into "write" in the message. The address
	// decides the wording: 0 is called a NULL pointer dereference, 0x1000 a plain failed data
	// access.
	struct {
		unsigned long dar, esr;
		const char *line;
	} cases[] = {
		{0, 0, "BUG: Kernel NULL pointer dereference on read at 0x00000000"},
		{0x1000, ESR_ST, "BUG: Unable to handle kernel data access on write at 0x00001000"},
	};
	for (auto &c : cases) {
		struct pt_regs r;
		// A zero msr has PR clear, so the fault counts as one in kernel mode and ends in an oops
		// instead of a signal.
		memset(&r, 0, sizeof(r));
		r.trap = 0x300;
		// Unlike ___do_page_fault, page_fault_exception takes only the frame, so the address and
		// the cause must be stored in dar and dsisr.
		r.dar = c.dar;
		r.dsisr = c.esr;
		r.nip = 0xc0001234;
		KlogCapture log;
		std::string msg;
		// The oops ends in a panic, which is caught here so that the log can be checked and the
		// next row can run.
		EXPECT_TRUE(ktest_catch_panic([&] { page_fault_exception(&r); }, &msg));
		EXPECT_TRUE(log.contains(c.line)) << log.joined();
		EXPECT_TRUE(log.contains("Faulting instruction address: 0xc0001234")) << log.joined();
		EXPECT_TRUE(log.contains("Oops: Kernel access of bad area, sig: 11")) << log.joined();
	}
}

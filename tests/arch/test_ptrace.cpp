// The architecture's trace requests on a task with a synthetic frame: user
// words, register sets through the tracer's buffer, stepping and the
// hardware breakpoints.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/regset.h>
#include <zelvo/sched.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/syscall.h>
#include <arch/uaccess.h>

namespace {

// The tracer's buffer, 64 KiB below the user limit of 0xc0000000. The tests touch it through plain
// pointers, while arch_ptrace receives it as a user address.
const unsigned long BUF = 0xbfff0000;

// The traced task is current itself, so frame, debug state and flags outlive a test unless SetUp
// puts them back.
struct ptrace_fixture : ::testing::Test {
	struct pt_regs r;
	struct task_struct *child = current;
	void SetUp() override
	{
		// Register sets are fetched into allocated buffers.
		ktest_boot();
		host_user_reset();
		memset(&r, 0, sizeof(r));
		// Word i holds 0x1000 + i, so a value names the word it came from. Words 33 (msr) and 40
		// (trap) are then replaced, because the requests treat them specially.
		for (int i = 0; i < 44; i++)
			((unsigned long *)&r)[i] = 0x1000 + i;
		r.msr = MSR_PR;
		r.trap = 0x705;
		child->thread.regs = &r;
		child->thread.fpexc_mode = 0x80;
		memset(&child->thread.debug, 0, sizeof(child->thread.debug));
		child->thread_flags = 0;
	}
	// The request stores the word at BUF and returns just a status. The copy to out is made on
	// failure too, so out then holds whatever BUF held before.
	long peek(unsigned long word, u32 *out)
	{
		long err = arch_ptrace(child, PTRACE_PEEKUSR, word * 4, BUF);
		memcpy(out, (void *)BUF, 4);
		return err;
	}
	// Returns the new breakpoint's handle, which is positive, or a negative error. addr2 matters
	// for the range modes alone.
	long bp(u32 trigger, u32 mode, u64 addr, u64 addr2 = 0, u32 version = 1)
	{
		struct ppc_hw_breakpoint b = {version, trigger, mode, 0, addr, addr2, 0};
		memcpy((void *)BUF, &b, sizeof(b));
		return arch_ptrace(child, PPC_PTRACE_SETHWDEBUG, 0, BUF);
	}
};

} // namespace

TEST_F(ptrace_fixture, user_area_words)
{
	u32 v;
	EXPECT_EQ(peek(3, &v), 0);
	EXPECT_EQ(v, 0x1003u);
	EXPECT_EQ(peek(33, &v), 0);
	EXPECT_EQ(v, (u32)(MSR_PR | 0x80)) << "msr with the exception mode";
	EXPECT_EQ(peek(45, &v), -EIO);
	// The fill proves that the zero read next was written by the request and not left over in the
	// buffer.
	memset((void *)BUF, 0xff, 4);
	EXPECT_EQ(peek(60, &v), 0);
	EXPECT_EQ(v, 0u) << "the floating-point area reads as zero";
	// The floating-point area starts at word 48 and is 264 bytes, or 66 words, long, so 114 is the
	// first word past it.
	EXPECT_EQ(peek(114, &v), -EIO);
	EXPECT_EQ(arch_ptrace(child, PTRACE_PEEKUSR, 6, BUF), -EIO) << "misaligned";
	EXPECT_EQ(arch_ptrace(child, PTRACE_PEEKUSR, 0, 0xbffffffe), -EFAULT);

	EXPECT_EQ(arch_ptrace(child, PTRACE_POKEUSR, 33 * 4, 0xffffffff), 0);
	EXPECT_EQ(r.msr, (unsigned long)MSR_PR) << "msr writes change nothing";
	// The result is (0x123 & ~0xf) | 5 = 0x125, the 5 coming from the 0x705 that SetUp stored.
	EXPECT_EQ(arch_ptrace(child, PTRACE_POKEUSR, 40 * 4, 0x123), 0);
	EXPECT_EQ(r.trap, 0x125ul) << "the trap word keeps its low four bits";
	EXPECT_EQ(arch_ptrace(child, PTRACE_POKEUSR, 5 * 4, 0x55), 0);
	EXPECT_EQ(r.gpr[5], 0x55ul);
	EXPECT_EQ(arch_ptrace(child, PTRACE_POKEUSR, 41 * 4, 1), -EIO);
	EXPECT_EQ(arch_ptrace(child, PTRACE_POKEUSR, 100 * 4, 1), 0);

	child->thread.regs = nullptr;
	EXPECT_EQ(peek(3, &v), -EIO) << "no frame";
	EXPECT_EQ(arch_ptrace(child, PTRACE_GETREGS, 0, BUF), -EIO);
}

TEST_F(ptrace_fixture, register_sets_through_the_buffer)
{
	u32 w[48];
	EXPECT_EQ(arch_ptrace(child, PTRACE_GETREGS, 0, BUF), 0);
	memcpy(w, (void *)BUF, 176);
	EXPECT_EQ(w[0], 0x1000u);
	EXPECT_EQ(w[33], (u32)(MSR_PR | 0x80));
	EXPECT_EQ(w[43], 0x102bu);

	for (int i = 0; i < 44; i++)
		w[i] = 0x2000 + i;
	memcpy((void *)BUF, w, 176);
	EXPECT_EQ(arch_ptrace(child, PTRACE_SETREGS, 0, BUF), 0);
	EXPECT_EQ(r.gpr[31], 0x201ful);
	EXPECT_EQ(r.msr, (unsigned long)MSR_PR);
	EXPECT_EQ(r.xer, 0x2025ul);
	EXPECT_EQ(r.trap, (0x2028ul & ~0xful) | 5);
	EXPECT_EQ(r.dar, 0x1029ul) << "words past the trap word are not written";
	// 176 bytes from here end one byte past the user limit, the smallest overrun that must be
	// refused.
	EXPECT_EQ(arch_ptrace(child, PTRACE_SETREGS, 0, 0xc0000000 - 175), -EFAULT);

	memset((void *)BUF, 0xff, 264);
	EXPECT_EQ(arch_ptrace(child, PTRACE_GETFPREGS, 0, BUF), 0);
	for (int i = 0; i < 264; i++)
		ASSERT_EQ(((u8 *)BUF)[i], 0) << i;
	EXPECT_EQ(arch_ptrace(child, PTRACE_SETFPREGS, 0, BUF), 0);

	child->thread.evr[7] = 0x77;
	child->thread.acc = 0x1122334455667788ULL;
	child->thread.spefscr = 0x40;
	EXPECT_EQ(arch_ptrace(child, PTRACE_GETEVRREGS, 0, BUF), 0);
	// 140 bytes are 35 words: 32 for evr, two for the accumulator with its high word first, and
	// one for spefscr.
	memcpy(w, (void *)BUF, 140);
	EXPECT_EQ(w[7], 0x77u);
	EXPECT_EQ(w[32], 0x11223344u);
	EXPECT_EQ(w[33], 0x55667788u);
	EXPECT_EQ(w[34], 0x40u);
	w[34] = 0x3;
	memcpy((void *)BUF, w, 140);
	EXPECT_EQ(arch_ptrace(child, PTRACE_SETEVRREGS, 0, BUF), 0);
	EXPECT_EQ(child->thread.spefscr, 3ul);

	const struct user_regset_view *view = task_user_regset_view(child);
	EXPECT_STREQ(view->name, "ppc");
	EXPECT_EQ(view->e_machine, 20);
	EXPECT_EQ(view->regsets[2].core_note_type, 0x101u);
	// A task that has not used the unit reports no active SPE registers, whatever values its
	// record holds.
	child->thread.used_spe = 0;
	EXPECT_EQ(view->regsets[2].active(child, &view->regsets[2]), 0);
}

TEST_F(ptrace_fixture, stepping)
{
	trace_single_step_enable(child);
	EXPECT_EQ(child->thread.dbcr0, (unsigned long)(DBCR0_IDM | DBCR0_IC));
	EXPECT_TRUE(r.msr & MSR_DE);
	EXPECT_TRUE(child->thread_flags & _TIF_SINGLESTEP);
	trace_single_step_disable(child);
	EXPECT_EQ(child->thread.dbcr0, 0ul);
	EXPECT_FALSE(r.msr & MSR_DE);

	trace_block_step_enable(child);
	EXPECT_EQ(child->thread.dbcr0, (unsigned long)(DBCR0_IDM | DBCR0_BT));
	// With another debug event still set, ending the step may drop only the step's own bits.
	// Clearing DBCR0_IDM or MSR_DE as well would silence the breakpoint.
	child->thread.dbcr0 |= 0x00800000; // a breakpoint remains
	trace_single_step_disable(child);
	EXPECT_EQ(child->thread.dbcr0, (unsigned long)(DBCR0_IDM | 0x00800000));
	EXPECT_TRUE(r.msr & MSR_DE);
	EXPECT_FALSE(child->thread_flags & _TIF_SINGLESTEP);
}

TEST_F(ptrace_fixture, breakpoint_slots)
{
	const u32 X = PPC_BREAKPOINT_TRIGGER_EXECUTE, EXACT = PPC_BREAKPOINT_MODE_EXACT,
		  RANGE = PPC_BREAKPOINT_MODE_RANGE_INCLUSIVE;
	// Handles 1 and 2 stand for the two instruction address registers. A range needs both, one for
	// each end, so a single one in use is enough to refuse it.
	EXPECT_EQ(bp(X, EXACT, 0x10000000), 1);
	EXPECT_EQ(bp(X, EXACT, 0x10000010), 2);
	EXPECT_EQ(bp(X, EXACT, 0x10000020), -ENOSPC);
	EXPECT_TRUE(r.msr & MSR_DE);
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 1), 0);
	EXPECT_EQ(bp(X, RANGE, 0x10000000, 0x10001000), -ENOSPC) << "IAC2 still holds handle 2";
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 2), 0);
	EXPECT_FALSE(r.msr & MSR_DE) << "no event left";
	EXPECT_EQ(child->thread.dbcr0, 0ul);
	EXPECT_EQ(bp(X, PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE, 0x10000000, 0x10001000), 1);
	EXPECT_EQ(child->thread.dbcr1, 0x00c00000ul);
	EXPECT_EQ(child->thread.debug.iac2, 0x10001000ul);
	EXPECT_EQ(bp(X, EXACT, 0x10000020), -ENOSPC) << "the range holds both";
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 2), -EINVAL) << "handle 2 inside a range";
	// Handle 1 names the whole range, so deleting it frees both registers and clears the range
	// mode in dbcr1.
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 1), 0);
	EXPECT_EQ(child->thread.dbcr1, 0ul);
	// A valid handle with nothing set gives -ENOENT, while a number that is no handle, such as 3,
	// gives -EINVAL.
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 1), -ENOENT);
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 3), -EINVAL);

	// Watchpoints.
	EXPECT_EQ(bp(PPC_BREAKPOINT_TRIGGER_WRITE, EXACT, 0xc0000000), -EIO);
	// Data watchpoints have their own pair of handles, 5 and 6, and their own registers, so they
	// do not compete with the instruction slots.
	EXPECT_EQ(bp(PPC_BREAKPOINT_TRIGGER_READ, EXACT, 0x20000000), 5);
	EXPECT_EQ(bp(PPC_BREAKPOINT_TRIGGER_READ | PPC_BREAKPOINT_TRIGGER_WRITE, EXACT, 0x20000008), 6);
	EXPECT_EQ(child->thread.dbcr0 & 0x000f0000, 0x000b0000ul) << "DAC1R, DAC2R and DAC2W";
	EXPECT_EQ(bp(PPC_BREAKPOINT_TRIGGER_WRITE, EXACT, 0x20000010), -ENOSPC);
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 5), 0);
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_DELHWDEBUG, 0, 5), -ENOENT);

	// Malformed requests change nothing.
	unsigned long dbcr0 = child->thread.dbcr0;
	// The rows are a wrong version, no trigger, an unknown trigger, an unknown mode, execute mixed
	// with a data trigger, a range on a data trigger, and an address beyond 32 bits.
	struct {
		u32 trigger, mode;
		u64 addr;
		u32 version;
		long err;
	} bad[] = {
		{X, EXACT, 0x1000, 2, -ENOTSUPP},  {0, EXACT, 0x1000, 1, -EINVAL},
		{8, EXACT, 0x1000, 1, -EINVAL},    {X, 4, 0x1000, 1, -EINVAL},
		{X | 2, EXACT, 0x1000, 1, -EINVAL}, {2, RANGE, 0x1000, 1, -EINVAL},
		{X, EXACT, 0x100000000ULL, 1, -EIO},
	};
	for (const auto &b : bad)
		EXPECT_EQ(bp(b.trigger, b.mode, b.addr, 0, b.version), b.err) << b.trigger << " " << b.mode;
	EXPECT_EQ(child->thread.dbcr0, dbcr0);
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_SETHWDEBUG, 0, 0xc0000000), -EFAULT);

	struct ppc_debug_info info;
	EXPECT_EQ(arch_ptrace(child, PPC_PTRACE_GETHWDBGINFO, 0, BUF), 0);
	memcpy(&info, (void *)BUF, sizeof(info));
	EXPECT_EQ(info.num_instruction_bps, 2u);
	EXPECT_EQ(info.features, 3u);
}

TEST_F(ptrace_fixture, debug_register_requests)
{
	// The low two bits choose read and write and the rest is the address, so 0x20000003 watches
	// both at 0x20000000. The value read back has no access bits.
	EXPECT_EQ(arch_ptrace(child, PTRACE_SET_DEBUGREG, 0, 0x20000003), 0);
	EXPECT_EQ(child->thread.debug.dac1, 0x20000000ul);
	EXPECT_EQ(child->thread.dbcr0, (unsigned long)(DBCR0_IDM | 0x000c0000));
	EXPECT_TRUE(r.msr & MSR_DE);
	EXPECT_EQ(arch_ptrace(child, PTRACE_GET_DEBUGREG, 0, BUF), 0);
	EXPECT_EQ(*(u32 *)BUF, 0x20000000u);
	EXPECT_EQ(arch_ptrace(child, PTRACE_SET_DEBUGREG, 0, 0xc0000001), -EIO);
	EXPECT_EQ(arch_ptrace(child, PTRACE_SET_DEBUGREG, 0, 0x20000004), -EINVAL) << "neither read nor write";
	EXPECT_EQ(arch_ptrace(child, PTRACE_SET_DEBUGREG, 1, 0x20000001), -EINVAL);
	EXPECT_EQ(child->thread.debug.dac1, 0x20000000ul) << "a refused request changes nothing";
	// Zero removes the watchpoint. As no other event is left, DBCR0_IDM and MSR_DE go too.
	EXPECT_EQ(arch_ptrace(child, PTRACE_SET_DEBUGREG, 0, 0), 0);
	EXPECT_EQ(child->thread.dbcr0, 0ul);
	EXPECT_FALSE(r.msr & MSR_DE);
	EXPECT_EQ(arch_ptrace(child, 0x420f, 0, 0), -EIO) << "passed on to the generic handler, which refuses it";
}

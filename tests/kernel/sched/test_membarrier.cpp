// The memory-barrier system call: queries, barriers and registrations of
// the caller's address space, mirrored into the run queue.
#include "ktest.h"
#include "support/kboot.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/mm_types.h>
#include <zelvo/membarrier.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

namespace {

// The test body runs with an address space of its own.
class sched_membarrier : public testing::Test {
protected:
	// Zeroed, so the first steps of the table start without a registration.
	struct mm_struct mm = {};
	struct mm_struct *saved = nullptr;
	void SetUp() override
	{
		ktest_boot();
		saved = current->mm;
		current->mm = &mm;
	}
	// The address space is a member of the fixture, so current must stop pointing at it before the
	// fixture goes away.
	void TearDown() override { current->mm = saved; }
};

} // namespace

TEST_F(sched_membarrier, commands_check_and_record_registrations)
{
	// The rows run in order on one address space, and the state carries over. Each new
	// registration adds two bits (0x03, 0x0F, 0x3F), while repeating one leaves the state as it
	// was.
	const struct {
		int cmd;
		unsigned int flags;
		int result;
		u32 state;
	} steps[] = {
		{MEMBARRIER_CMD_QUERY, 0, 0x27F, 0},
		{MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 0, -EINVAL, 0},
		{MEMBARRIER_CMD_QUERY, 1, -EINVAL, 0},
		{MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, -EINVAL, 0},
		{1024, 0, -EINVAL, 0},
		{MEMBARRIER_CMD_GLOBAL, 0, 0, 0},
		{MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0, 0},
		{MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, -EPERM, 0},
		{MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0, 0x03},
		{MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0, 0x03},
		{MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0, 0x03},
		{MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 16, 0x03},
		{MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0, 0x0F},
		{MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 4 | 16, 0x0F},
		{MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, -EPERM, 0x0F},
		{MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0x3F},
		{MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0, 0x3F},
		{MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 4 | 16 | 64, 0x3F},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.cmd);
		struct pt_regs regs = {};
		// The system call takes its arguments from the saved registers: the command in r3, the
		// flags in r4.
		regs.gpr[3] = (unsigned long)s.cmd;
		regs.gpr[4] = s.flags;
		EXPECT_EQ(sys_membarrier(&regs), s.result);
		EXPECT_EQ((u32)atomic_read(&mm.membarrier_state), s.state);
	}
	// The registering call copied the state into the run queue before the ready bits.
	EXPECT_EQ(runqueue.membarrier_copy, 0x2Fu);

	// A switch copies the whole state, so bit 0x10, absent from 0x2F, now appears in the run
	// queue.
	membarrier_switch_mm(&mm);
	EXPECT_EQ(runqueue.membarrier_copy, 0x3Fu);
	membarrier_switch_mm(nullptr);
	EXPECT_EQ(runqueue.membarrier_copy, 0u);
	// Loads the copy again, so that the zero seen after the reset comes from the reset itself.
	membarrier_switch_mm(&mm);
	membarrier_exec_reset(&mm);
	EXPECT_EQ(atomic_read(&mm.membarrier_state), 0);
	EXPECT_EQ(runqueue.membarrier_copy, 0u);
	// The reset dropped the registration, so the private barrier is refused again, as it was
	// before registering.
	EXPECT_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), -EPERM);
}

// Process control: the per-task and per-process settings through the one
// multiplexed call, their argument checks and the settings that can be
// set only once.
#include "cred_env.h"
#include <zelvo/sched/task.h>
#include <zelvo/mm_types.h>
#include <zelvo/binfmts.h>
#include <zelvo/bitops.h>

namespace {

// Runs each option on the current task through the real system call, with user memory reached by
// uptr and uaddr at the same offset. Tests that need an address space point current->mm at mm_,
// which belongs to the fixture, so TearDown has to put the old pointer back before mm_ goes away.
class prctl_calls : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		saved_task_ = *current;
		memset(&mm_, 0, sizeof(mm_));
		// Has to follow the memset, which would wipe an initialised lock.
		__init_rwsem(&mm_.mmap_lock, "mm", nullptr);
	}
	// Puts back chosen fields instead of the whole saved copy, since the rest of a live task may
	// have changed for good reasons meanwhile. The task's flags word is not among them, so a test
	// that changes it saves and restores it itself.
	void TearDown() override
	{
		struct task_struct *t = current;
		t->parent_death_signal = saved_task_.parent_death_signal;
		memcpy(t->command_name, saved_task_.command_name, sizeof(t->command_name));
		t->timer_slack = saved_task_.timer_slack;
		t->seccomp.mode = saved_task_.seccomp.mode;
		t->thread_flags = saved_task_.thread_flags;
		t->atomic_flags = saved_task_.atomic_flags;
		t->mm = saved_task_.mm;
		CredTest::TearDown();
	}
	// Unused arguments default to 0. That matters because several options refuse a nonzero value
	// in an argument they do not use, as pr(38, 1, 1) shows.
	long pr(unsigned long option, unsigned long p2 = 0, unsigned long p3 = 0, unsigned long p4 = 0,
		unsigned long p5 = 0)
	{
		return sc(sys_prctl, option, p2, p3, p4, p5);
	}
	struct task_struct saved_task_ = {};
	struct mm_struct mm_;
};

} // namespace

TEST_F(prctl_calls, parent_death_signal_dumpable_and_name)
{
	EXPECT_EQ(pr(1, 65), -EINVAL);
	ASSERT_EQ(pr(1, 10), 0);
	ASSERT_EQ(pr(2, uaddr(0)), 0);
	EXPECT_EQ(*uptr<int>(0), 10);
	ASSERT_EQ(pr(1, 0), 0);
	EXPECT_EQ(current->parent_death_signal, 0);
	// This offset is the first one past the user buffer, so the result cannot be stored.
	EXPECT_EQ(pr(2, uaddr(HOST_USER_SIZE)), -EFAULT);

	current->mm = &mm_;
	mm_set_dumpable(&mm_, 2);
	EXPECT_EQ(pr(3), 2);
	EXPECT_EQ(pr(4, 2), -EINVAL) << "2 is set only by exec";
	ASSERT_EQ(pr(4, 1), 0);
	EXPECT_EQ(pr(3), 1);

	// The 21 bytes are twenty characters and the terminator. The name field keeps 15 characters
	// and a terminator, so the text is cut after "twenty-characte".
	memcpy(uptr<char>(0), "twenty-characters-xx", 21);
	ASSERT_EQ(pr(15, uaddr(0)), 0);
	EXPECT_STREQ(current->command_name, "twenty-characte");
	// The fill makes the 16-byte compare prove that the terminator was written too.
	memset(uptr<char>(64), 0xee, 16);
	ASSERT_EQ(pr(16, uaddr(64)), 0);
	EXPECT_EQ(memcmp(uptr<char>(64), "twenty-characte\0", 16), 0);
	EXPECT_EQ(pr(15, uaddr(HOST_USER_SIZE)), -EFAULT);
	EXPECT_STREQ(current->command_name, "twenty-characte");
}

TEST_F(prctl_calls, simple_settings_and_unknown_options)
{
	ASSERT_EQ(pr(29, 50000), 0);
	EXPECT_EQ(pr(30), 50000);
	// 1 << 32 needs 33 bits, and cutting it to a 32-bit result would give a misleading 0.
	current->timer_slack = 1ULL << 32;
	EXPECT_EQ(pr(30), -1) << "a slack that does not fit is all ones";
	// Zero is not stored as a slack but selects the task's default.
	ASSERT_EQ(pr(29, 0), 0);
	EXPECT_EQ(current->timer_slack, current->default_timer_slack);

	EXPECT_EQ(pr(13), 0);
	EXPECT_EQ(pr(14, 1), -EINVAL);
	EXPECT_EQ(pr(19, uaddr(0)), -EINVAL);
	EXPECT_EQ(pr(20, 1), -EINVAL);
	EXPECT_EQ(pr(52), -EINVAL);
	for (unsigned long option : {0ul, 9ul, 10ul, 17ul, 31ul, 40ul, 43ul, 59ul, 67ul, 0x41555855ul})
		EXPECT_EQ(pr(option), -EINVAL) << option;
	// The capability options are answered before the table.
	EXPECT_EQ(pr(23, 0), 1);
}

TEST_F(prctl_calls, memory_error_policy)
{
	// The policy is kept in the task's flags, which TearDown leaves alone.
	unsigned int flags = current->flags;
	EXPECT_EQ(pr(34), 2) << "no policy of its own";
	EXPECT_EQ(pr(33, 1, 5), -EINVAL);
	EXPECT_EQ(pr(34), 0) << "the per-process flag stays set: late";
	ASSERT_EQ(pr(33, 1, 1), 0);
	EXPECT_EQ(pr(34), 1);
	// Setting 2 drops the task's own policy, so the reading is again the 2 seen at the start.
	ASSERT_EQ(pr(33, 1, 2), 0);
	EXPECT_EQ(pr(34), 2);
	EXPECT_EQ(pr(33, 0, 1), -EINVAL);
	EXPECT_EQ(pr(34, 1), -EINVAL);
	current->flags = flags;
}

TEST_F(prctl_calls, no_new_privileges_and_the_execute_refusal_stay_set)
{
	EXPECT_EQ(pr(39), 0);
	EXPECT_EQ(pr(38, 1, 1), -EINVAL);
	ASSERT_EQ(pr(38, 1), 0);
	// Setting it again is allowed; only an attempt to clear it is refused.
	ASSERT_EQ(pr(38, 1), 0);
	EXPECT_EQ(pr(38, 0), -EINVAL);
	EXPECT_EQ(pr(39), 1);

	current->mm = &mm_;
	EXPECT_EQ(pr(65, 2), -EINVAL) << "no-inherit alone";
	EXPECT_EQ(pr(65, 4), -EINVAL);
	ASSERT_EQ(pr(65, 3), 0);
	// The setting is 3 by now, and 1 would drop a bit, so it is refused. Repeating 3 changes
	// nothing and succeeds.
	EXPECT_EQ(pr(65, 1), -EPERM);
	EXPECT_EQ(pr(65, 3), 0);
	EXPECT_EQ(pr(66), 3);
}

TEST_F(prctl_calls, saved_auxiliary_vector)
{
	current->mm = &mm_;
	// Entry i holds i + 1, so index 75 must read back as 76. The vector is 76 four-byte words, the
	// 304 bytes that every successful read reports whatever the buffer size.
	for (unsigned int i = 0; i < AT_VECTOR_SIZE; i++)
		mm_.aux_vector[i] = i + 1;
	memset(uptr<u8>(0), 0xee, 400);
	EXPECT_EQ(pr(0x41555856, uaddr(0), 0), 304);
	EXPECT_EQ(uptr<u8>(0)[0], 0xee) << "size 0 copies nothing";
	// Eight bytes are two words: index 1 is copied and index 2 keeps the fill.
	EXPECT_EQ(pr(0x41555856, uaddr(0), 8), 304);
	EXPECT_EQ(uptr<unsigned long>(0)[1], 2ul);
	EXPECT_EQ(uptr<unsigned long>(0)[2], 0xeeeeeeeeul);
	EXPECT_EQ(pr(0x41555856, uaddr(0), 1000), 304);
	EXPECT_EQ(uptr<unsigned long>(0)[75], 76ul);
	EXPECT_EQ(uptr<u8>(0)[304], 0xee);
	EXPECT_EQ(pr(0x41555856, uaddr(0), 8, 1), -EINVAL);

	// Replacing it needs the resource capability and keeps the end marker.
	for (int i = 0; i < 76; i++)
		uptr<unsigned long>(512)[i] = 0x100 + i;
	EXPECT_EQ(pr(35, 12, uaddr(512), 305), -EINVAL);
	// All 76 words are accepted, but the last two are forced to zero, so index 73 is the last one
	// taken from the caller. One byte more, 305, is refused above.
	ASSERT_EQ(pr(35, 12, uaddr(512), 304), 0);
	EXPECT_EQ(mm_.aux_vector[73], 0x100ul + 73);
	EXPECT_EQ(mm_.aux_vector[74], 0ul);
	EXPECT_EQ(mm_.aux_vector[75], 0ul);
	EXPECT_EQ(pr(35, 1, uaddr(0), 4), -EINVAL) << "a size with a boundary selector";
	// Comes last because the successful replacement above needed the capability.
	become(user_cred(1000, 1000));
	EXPECT_EQ(pr(35, 12, uaddr(512), 8), -EPERM);
}

TEST_F(prctl_calls, memory_map_boundaries_are_checked_together)
{
	current->mm = &mm_;
	// A consistent layout to start from, so that each refusal below comes from the one value being
	// changed.
	mm_.code_start = 0x10000000;
	mm_.code_end = 0x10010000;
	mm_.data_start = mm_.data_end = 0x10020000;
	mm_.heap_start = mm_.heap_end = 0x10030000;
	mm_.stack_start = mm_.args_start = mm_.args_end = mm_.env_start = mm_.env_end = 0x7ff00000;
	EXPECT_EQ(pr(35, 2, 0x0fff0000), -EINVAL) << "code end below its start";
	EXPECT_EQ(pr(35, 1, 0x100), -EINVAL) << "below mmap_min_addr";
	EXPECT_EQ(pr(35, 6, 0x10040000), -EINVAL) << "heap start above its end";
	EXPECT_EQ(pr(35, 16, 0x10040000), -EINVAL);
	// Raising the heap end to 0x10040000 keeps it above the heap start at 0x10030000. The same
	// address was refused as a heap start, being above the old end.
	ASSERT_EQ(pr(35, 7, 0x10040000), 0);
	EXPECT_EQ(mm_.heap_end, 0x10040000ul);
	// The address equals the present one, so order is not the problem; mm_ simply has no mappings.
	EXPECT_EQ(pr(35, 8, 0x7ff00000), -EFAULT) << "arguments outside every mapping";
	EXPECT_EQ(mm_.code_end, 0x10010000ul) << "nothing changed";
}

TEST_F(prctl_calls, seccomp_modes)
{
	EXPECT_EQ(pr(21), 0);
	current->seccomp.mode = 2;
	EXPECT_EQ(pr(22, 1), -EINVAL) << "strict while filtering";
	EXPECT_EQ(pr(21), 2);
	current->seccomp.mode = 0;
	EXPECT_EQ(pr(22, 3), -EINVAL);
	become(user_cred(1000, 1000));
	// The program header begins with a 16-bit length. The next line makes it nonzero, so the
	// refusal is about privilege and not about an empty program.
	memset(uptr<u8>(0), 0, 8);
	*uptr<u16>(0) = 1;
	EXPECT_EQ(pr(22, 2, uaddr(0)), -EACCES) << "a filter needs no-new-privileges or CAP_SYS_ADMIN";
	ASSERT_EQ(pr(38, 1), 0);
	memset(uptr<u8>(0), 0, 8);
	EXPECT_EQ(pr(22, 2, uaddr(0)), -EINVAL) << "an empty program";
	EXPECT_EQ(pr(22, 2, uaddr(HOST_USER_SIZE)), -EFAULT);
	ASSERT_EQ(pr(22, 1), 0);
	EXPECT_EQ(pr(21), 1);
	EXPECT_EQ(pr(22, 1, 1), 0) << "strict again, its pointer unread";
	// TearDown restores both the mode and the thread flags, or the task would stay in strict mode
	// for the tests that follow.
	EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_SECCOMP));
}

TEST_F(prctl_calls, subreaper_marks_the_subtree_and_io_flusher_needs_the_capability)
{
	ASSERT_EQ(pr(36, 1), 0);
	ASSERT_EQ(pr(37, uaddr(0)), 0);
	EXPECT_EQ(*uptr<int>(0), 1);
	// Cleared here because TearDown does not restore the shared signal structure.
	ASSERT_EQ(pr(36, 0), 0);
	EXPECT_EQ(current->signal->is_subreaper, 0u);

	unsigned int flags = current->flags;
	ASSERT_EQ(pr(57, 1), 0);
	EXPECT_EQ(pr(58), 1);
	EXPECT_EQ(pr(57, 2), -EINVAL);
	ASSERT_EQ(pr(57, 0), 0);
	EXPECT_EQ(pr(58), 0);
	current->flags = flags;
	become(user_cred(1000, 1000));
	// Reading the setting needs the capability as much as changing it does.
	EXPECT_EQ(pr(57, 1), -EPERM);
	EXPECT_EQ(pr(58), -EPERM);
}

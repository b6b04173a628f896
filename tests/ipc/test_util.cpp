// The common identifier core, exercised through message queues: indices
// handed out cyclically with the sequence step, the widened identifiers,
// stale identifiers, keys and rights, the highest index after removals,
// the removal warnings and the /proc/sysvipc file.
#include "ipc_env.h"
#include "support/kwarn.h"
#include <zelvo/fault_inject.h>
#include <zelvo/sprintf.h>

namespace {

// With the default widths an identifier is the sequence times 32768 plus the index, so the tests
// can compare identifiers as plain numbers: 5 is index 5 at sequence 0, 32768 is index 0 at
// sequence 1.
class ipc_util : public IpcTest {
protected:
	static int rmid(int id) { return (int)ksys_msgctl(id, IPC_RMID, nullptr, IPC_LAYOUT64); }
	// A stranger: neither owner nor in the owner's groups, no capabilities.
	static void become_stranger(kernel_cap_t caps = CAP_EMPTY_SET)
	{
		struct cred *c = user_cred(1000, 1000);
		// Both sets are replaced, so with the default argument only the mode bits can let the
		// caller in. A test that passes a single capability shows what that one alone overrides.
		c->cap_effective = c->cap_permitted = caps;
		become(c);
	}
};

} // namespace

TEST_F(ipc_util, indices_cycle_over_64_then_the_sequence_steps)
{
	ns()->msg_ctlmni = 1;
	std::vector<int> ids;
	// Rounds 0 to 63 remove their queue before the next creation, so the index moves on although
	// the lower ones are free again. The 65th queue, at i = 64, is kept for the stat checks below.
	for (int i = 0; i < 65; i++) {
		int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
		ASSERT_GE(id, 0) << i;
		ids.push_back(id);
		if (i == 0)
			EXPECT_EQ(ksys_msgget(IPC_PRIVATE, 0600), -ENOSPC) << "a table of one object";
		if (i < 64)
			ASSERT_EQ(rmid(id), 0);
	}
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(ids[i], i) << "sequence 0, index " << i;
	EXPECT_EQ(ids[64], 32768) << "index 0 again with sequence 1";

	// The old identifier of index 0 is stale; by index the queue is still found.
	struct msqid_ds64 ds;
	EXPECT_EQ(stat64(0, &ds), -EINVAL);
	// The index forms take a bare index and return the full identifier of what they find there,
	// hence 0 in and 32768 out.
	EXPECT_EQ(stat64(0, &ds, MSG_STAT_IDX), 32768);
	EXPECT_EQ(stat64(0, &ds, MSG_STAT_IDX_ANY), 32768);
	EXPECT_EQ(stat64(32768, &ds), 0);
	EXPECT_EQ(ds.msg_perm.seq, 1u);
	EXPECT_EQ(stat64(1, &ds, MSG_STAT_IDX), -EINVAL) << "an empty index";
}

TEST_F(ipc_util, extended_identifiers_use_24_bits_and_the_sequence_wraps_after_126)
{
	KlogCapture log;
	char none[] = "";
	ASSERT_EQ(ipc_mni_extend_setup(none), 0);
	EXPECT_TRUE(log.contains("IPCMNI extended to 16777216.\n"));
	// The table was made with the default widths: start it again with the new ones.
	msg_exit_ns(&init_ipc_ns);
	msg_init_ns(&init_ipc_ns);
	// The cycle is 4096 indices here instead of 64, which sets the length of the loop below.
	ASSERT_EQ(ipc_min_cycle, 4096);

	ns()->msg_ctlmni = 1;
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(id, 0);
	ASSERT_EQ(rmid(id), 0);
	// A few turns of the 4096-index cycle, then index 0 again.
	for (int i = 1; i < 4096; i++) {
		id = (int)ksys_msgget(IPC_PRIVATE, 0600);
		ASSERT_EQ(id, i);
		ASSERT_EQ(rmid(id), 0);
	}
	id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	// 16777216 is 1 << 24: the index now fills the low 24 bits and the sequence, stepped to 1,
	// starts above them.
	EXPECT_EQ(id, 16777216);
	ASSERT_EQ(rmid(id), 0);

	// From sequence 125, two more uses of index 0 give 126 and then 0.
	msg_table()->seq = 125;
	std::vector<int> got;
	for (int i = 0; i < 2; i++) {
		// Moving the cursor back to 0 makes the next creation take index 0 without another 4096
		// rounds, and each return to index 0 steps the sequence.
		idr_set_cursor(&msg_table()->index_map, 0);
		id = (int)ksys_msgget(IPC_PRIVATE, 0600);
		got.push_back(id);
		ASSERT_EQ(rmid(id), 0);
	}
	// 126 << 24 is 2113929216, still below the int limit of 2147483647, so the identifier cannot
	// be mistaken for a negative error.
	EXPECT_EQ(got, (std::vector<int>{126 << 24, 0}));
}

TEST_F(ipc_util, the_default_sequence_wraps_below_65535)
{
	// These two fields stand in for a long history: with last_idx at 0, handing out index 0 again
	// counts as a new turn. The step from 65534 would give 65535, so the sequence restarts at 0.
	msg_table()->seq = 65534;
	msg_table()->last_idx = 0;
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	EXPECT_EQ(id, 0) << "65535 is not a sequence number";
	EXPECT_EQ(msg_table()->seq, 0);
}

TEST_F(ipc_util, keys_exclusive_creation_private_keys_and_rights)
{
	// Mode 0604 gives the group nothing and others read, so the stranger below can be both refused
	// and admitted through the same key.
	int id = (int)ksys_msgget(1234, IPC_CREAT | 0604);
	ASSERT_GE(id, 0);
	EXPECT_EQ(ksys_msgget(1234, 0), id);
	EXPECT_EQ(ksys_msgget(1234, IPC_CREAT), id) << "IPC_CREAT alone finds it";
	EXPECT_EQ(ksys_msgget(1235, 0600), -ENOENT);
	int p1 = (int)ksys_msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
	int p2 = (int)ksys_msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
	EXPECT_GE(p1, 0);
	EXPECT_GE(p2, 0);
	EXPECT_NE(p1, p2) << "key 0 always creates";

	become_stranger();
	EXPECT_EQ(ksys_msgget(1234, IPC_CREAT | IPC_EXCL | 0600), -EEXIST) << "before any right is checked";
	EXPECT_EQ(ksys_msgget(1234, 0600), -EACCES);
	// 0060 asks for read and write in the group digit. The stranger is still measured against the
	// others digit, 4, which lacks write.
	EXPECT_EQ(ksys_msgget(1234, 0060), -EACCES) << "any class's bits ask for the same rights";
	EXPECT_EQ(ksys_msgget(1234, 0004), id);
	EXPECT_EQ(ksys_msgget(1234, 0), id);
	kernel_cap_t owner_override = CAP_EMPTY_SET;
	cap_raise(owner_override, CAP_IPC_OWNER);
	become_stranger(owner_override);
	// The same request that got -EACCES above now succeeds, with CAP_IPC_OWNER as the only
	// difference.
	EXPECT_EQ(ksys_msgget(1234, 0600), id);
}

TEST_F(ipc_util, group_members_get_the_group_bits)
{
	int id = (int)ksys_msgget(77, IPC_CREAT | 0640);
	ASSERT_GE(id, 0);
	// A second queue whose owner's group is 50, its creator's still 0.
	int moved = (int)ksys_msgget(78, IPC_CREAT | 0640);
	ASSERT_GE(moved, 0);
	struct msqid_ds64 ds;
	ASSERT_EQ(stat64(moved, &ds), 0);
	// The structure just read back is changed in its gid alone and written whole, so IPC_SET
	// leaves uid and mode as they were. It has to happen before become(), because user 1000 is
	// neither owner nor creator.
	ds.msg_perm.gid = 50;
	memcpy(uptr<void>(0xf0000), &ds, sizeof(ds));
	ASSERT_EQ(ksys_msgctl(moved, IPC_SET, uptr<void>(0xf0000), IPC_LAYOUT64), 0);
	struct cred *c = user_cred(1000, 0);
	become(c);
	EXPECT_EQ(ksys_msgget(77, 0400), id) << "gid 0 is the owner's group";
	// The group digit of 0640 is 4: reading passed on the line above, writing does not.
	EXPECT_EQ(ksys_msgget(77, 0200), -EACCES);
	become(user_cred(1000, 1000));
	EXPECT_EQ(ksys_msgget(77, 0400), -EACCES);
	EXPECT_EQ(ksys_msgget(78, 0400), -EACCES);
	// Either group alone: the creator's (0) or the owner's (50).
	for (kgid_t gid : {0u, 50u}) {
		become(user_cred(1000, gid));
		EXPECT_EQ(ksys_msgget(78, 0400), moved) << gid;
		EXPECT_EQ(ksys_msgget(78, 0200), -EACCES) << gid;
	}
}

TEST_F(ipc_util, the_highest_index_after_removals)
{
	std::vector<int> ids;
	for (int i = 0; i < 6; i++)
		ids.push_back((int)ksys_msgget(IPC_PRIVATE, 0600));
	ASSERT_EQ(msg_table()->max_idx, 5);
	ASSERT_EQ(rmid(ids[1]), 0);
	EXPECT_EQ(msg_table()->max_idx, 5) << "not the top";
	// Indices 3 and 4 go before the top one. When 5 is removed the search for a new maximum has to
	// step over both holes to reach 2.
	ASSERT_EQ(rmid(ids[3]), 0);
	ASSERT_EQ(rmid(ids[4]), 0);
	ASSERT_EQ(rmid(ids[5]), 0);
	EXPECT_EQ(msg_table()->max_idx, 2) << "the next lower index in use";
	ASSERT_EQ(rmid(ids[2]), 0);
	// Index 1 was the first to go, so the search down from 2 passes it and stops at 0.
	EXPECT_EQ(msg_table()->max_idx, 0);
	EXPECT_EQ(ipc_max_index(msg_table()), 0);
	ASSERT_EQ(rmid(ids[0]), 0);
	// An empty table reports -1, which keeps it apart from a table whose only object has index 0.
	EXPECT_EQ(msg_table()->max_idx, -1);
	EXPECT_EQ(ipc_max_index(msg_table()), -1);
}

TEST_F(ipc_util, control_needs_the_owner_creator_or_the_administrator)
{
	// Mode 0666 grants read and write to everyone, and the stranger still cannot remove the queue:
	// control does not follow the mode bits.
	int id = (int)ksys_msgget(IPC_PRIVATE, 0666);
	become_stranger();
	EXPECT_EQ(rmid(id), -EPERM);
	kernel_cap_t admin = CAP_EMPTY_SET;
	cap_raise(admin, CAP_SYS_ADMIN);
	become_stranger(admin);
	EXPECT_EQ(rmid(id), 0);
}

TEST_F(ipc_util, a_removal_that_finds_another_object_warns_once)
{
	ktest_expect_warning("ipc/util.cpp:");
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	struct kern_ipc_perm *real = ipc_find_by_id(msg_table(), id);
	ASSERT_FALSE(IS_ERR(real));
	// The copy carries the same identifier but another address, so removing it takes the real
	// queue out of index 0 and yields a pointer that differs from the one passed in.
	struct kern_ipc_perm fake = *real;
	unsigned int warnings = ktest_warning_count();
	// Clearing the flag lets the first removal warn even if an earlier run already did; the count
	// is compared as a difference for the same reason.
	ipc_warned_index_mismatch = false;
	for (int i = 0; i < 2; i++) {
		ipc_remove_object(msg_table(), &fake);
		EXPECT_TRUE(ipc_warned_index_mismatch);
		// Put the real queue back where it was.
		ASSERT_EQ(idr_alloc(&msg_table()->index_map, real, 0, 1, GFP_KERNEL), 0);
		// The removal also changed the count and the highest index. Both are restored by hand so
		// that the next round and the final rmid() start from a consistent table.
		msg_table()->in_use++;
		msg_table()->max_idx = 0;
	}
	EXPECT_TRUE(ipc_warned_index_mismatch);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "once";
	EXPECT_EQ(rmid(id), 0);
}

TEST_F(ipc_util, owner_changes_refuse_unmapped_ids)
{
	struct kern_ipc_perm perm = {};
	perm.mode = 0x200 | 0644;
	struct ipc_perm64 in = {};
	in.uid = 5;
	in.gid = 6;
	// Only the low nine bits are taken from the caller: of 0xfff that is 0777. The 0x200 comes
	// from the old mode, and the caller's 0xc00 is dropped, giving 0x3ff.
	in.mode = 0xfff;
	ASSERT_EQ(ipc_update_owner_mode(&in, &perm), 0);
	EXPECT_EQ(perm.uid, 5u);
	EXPECT_EQ(perm.gid, 6u);
	EXPECT_EQ(perm.mode, 0x200 | 0777) << "bits above 8 kept";
	in.uid = (unsigned int)-1;
	EXPECT_EQ(ipc_update_owner_mode(&in, &perm), -EINVAL);
	EXPECT_EQ(perm.uid, 5u);
	// A valid uid next to an invalid gid: uid staying 5 rather than 7 shows that both are checked
	// before either is stored.
	in.uid = 7;
	in.gid = (unsigned int)-1;
	EXPECT_EQ(ipc_update_owner_mode(&in, &perm), -EINVAL);
	EXPECT_EQ(perm.uid, 5u);

	// 0x100 is the layout flag. Parsing removes it from cmd, leaving 2, so the second call finds
	// no flag and returns 0.
	int cmd = 0x102;
	EXPECT_EQ(ipc_parse_layout(&cmd), IPC_LAYOUT64);
	EXPECT_EQ(cmd, 2);
	EXPECT_EQ(ipc_parse_layout(&cmd), 0);
}

TEST_F(ipc_util, proc_file_heading_alone_then_one_line_per_queue)
{
	const std::string heading = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  "
				    "cgid      stime      rtime      ctime\n";
	EXPECT_EQ(proc_test_read_file("sysvipc/msg"), heading);

	int a = (int)ksys_msgget(4242, IPC_CREAT | 0640);
	int b = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(send(b, 3, "hello"), 0);
	struct msqid_ds64 ds;
	ASSERT_EQ(stat64(a, &ds), 0);
	char line_a[200], line_b[200];
	snprintf(line_a, sizeof(line_a), "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
		 4242, a, 0640, 0UL, 0UL, 0u, 0u, 0u, 0u, 0u, 0u, 0ULL, 0ULL, (unsigned long long)ds.msg_ctime);
	ASSERT_EQ(stat64(b, &ds), 0);
	// Five bytes of "hello" in one message, with the sender in lspid; lrpid and rtime stay 0
	// because nothing was received. The times come from stat64 since they depend on the clock.
	snprintf(line_b, sizeof(line_b), "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
		 0, b, 0600, 5UL, 1UL, (unsigned)task_tgid_nr(current), 0u, 0u, 0u, 0u, 0u,
		 (unsigned long long)ds.msg_stime, 0ULL, (unsigned long long)ds.msg_ctime);
	EXPECT_EQ(proc_test_read_file("sysvipc/msg"), heading + line_a + line_b);
}

TEST_F(ipc_util, proc_file_open_without_memory_is_refused)
{
	struct vfsmount *mnt = proc_test_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	// The walk's dentries exist before the allocations are counted.
	ASSERT_EQ(proc_test_read(mnt, "sysvipc/msg").rfind("ERR", 0), std::string::npos);
	u32 refused = 0;
	for (unsigned long nth = 1; nth < 50; nth++) {
		alloc_fault_inject_nth(nth);
		struct file *f = proc_test_open(mnt, "sysvipc/msg", O_RDONLY);
		// The count has to be read before the reset below ends the injection.
		bool failed = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (IS_ERR(f)) {
			EXPECT_TRUE(failed) << nth;
			EXPECT_EQ(PTR_ERR(f), -ENOMEM) << nth;
			refused++;
			continue;
		}
		// An open that lost an allocation yet succeeded has no reader to release.
		ASSERT_FALSE(failed) << "opened past a failed allocation, nth " << nth;
		proc_test_close(f);
		// Four allocations mean nth 1 to 4 are refused and nth 5 is not reached, so the fifth open
		// succeeds and ends the loop with refused at 4.
		break;
	}
	EXPECT_EQ(refused, 4u) << "the file, the record of its opener, the cursor and the reader";
	proc_test_umount(mnt);
}

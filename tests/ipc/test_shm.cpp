// Shared memory over the internal tmpfs, in a hand-made address space over
// the simulated user range: creation limits, attach addresses and flags,
// detaching whole attachments, removal while attached, memory locking,
// orphans, the limits and usage records and the /proc line.
#include "ipc_env.h"
#include "support/kmm.h"
#include "support/kwarn.h"
#include <zelvo/shmem_fs.h>
#include <zelvo/mman.h>
#include <zelvo/sched/signal.h>
#include <arch/mmu_context.h>
#include <zelvo/sprintf.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;

// Each test runs the boot task in a fresh address space, so attachments are real areas in it and
// user copies obey their protection. One page at REC is mapped for control records, and is
// therefore part of every count of areas.
class shm : public IpcTest {
protected:
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The boot task switches to the test's address space: it needs a context id.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		IpcTest::SetUpTestSuite();
	}
	void SetUp() override
	{
		IpcTest::SetUp();
		saved_mm = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		// Attaching at address 0 leaves the choice of place to the kernel, which needs a base to
		// search from.
		mm->map_base = 0x40000000;
		current->mm = mm;
		// From here on user copies go through the mappings of mm, so an unmapped or read-only page
		// makes them fail as it would for a real process.
		host_user_soft_mmu(true);
		// The control records' place in user memory.
		ASSERT_NE(ktest_map_fixed(mm, REC, P, PROT_READ | PROT_WRITE), nullptr);
	}
	void TearDown() override
	{
		// Order matters from here. The old address space is put back before mm is dropped,
		// dropping mm closes the remaining attachments, and only then is the namespace torn down.
		host_user_reset();
		current->mm = saved_mm;
		mmput(mm);
		rcu_test_end_grace_period();
		shm_exit_ns(&init_ipc_ns);
		// Tests change the limits and leave segments behind, so the namespace is set up afresh for
		// the next one.
		shm_init_ns(&init_ipc_ns);
		// Segment files are released late, so the pending releases are run before the file system
		// is checked for leftovers.
		flush_delayed_fput();
		ktest_vfs_settle();
		IpcTest::TearDown();
	}
	// Folds the error and the address into one result: a negative value is the error, anything
	// else is where the segment was attached.
	static long attach(int id, unsigned long addr, int flags = 0)
	{
		unsigned long raddr = 0;
		long err = do_shmat(id, (char __user *)addr, flags, &raddr);
		return err ? err : (long)raddr;
	}
	static long detach(unsigned long addr) { return ksys_shmdt((char __user *)addr); }
	static long ctl(int id, int cmd, unsigned long buf = 0, int layout = IPC_LAYOUT64)
	{
		return ksys_shmctl(id, cmd, (void __user *)buf, layout);
	}
	struct shmid_ds64 stat(int id)
	{
		struct shmid_ds64 ds = {};
		EXPECT_EQ(ctl(id, IPC_STAT, REC), 0);
		EXPECT_EQ(copy_from_user(&ds, (const void __user *)REC, sizeof(ds)), 0u);
		return ds;
	}
	template <typename T> static T rec()
	{
		T v;
		EXPECT_EQ(copy_from_user(&v, (const void __user *)REC, sizeof(v)), 0u);
		return v;
	}
	// Counts every area in mm, the REC page included, so an address space without attachments
	// gives 1.
	int areas()
	{
		int n = 0;
		struct vm_area_struct *a;
		unsigned long index;
		mm_for_each_area(mm, a, index)
			n++;
		return n;
	}
	static int poke(unsigned long addr, const std::string &text)
	{
		return copy_to_user((void __user *)addr, text.data(), text.size()) ? -EFAULT : 0;
	}
	// Returns the text FAULT for a failed copy, so a comparison with the expected bytes fails
	// visibly.
	static std::string peek(unsigned long addr, size_t n)
	{
		std::string s(n, '?');
		if (copy_from_user(s.data(), (const void __user *)addr, n))
			return "FAULT";
		return s;
	}
	static constexpr unsigned long REC = HOST_USER_START + 0xf0000;
	struct mm_struct *mm = nullptr, *saved_mm = nullptr;
};

} // namespace

TEST_F(shm, creation_sizes_and_limits)
{
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
	// One byte above the default limit of 0xfeffffff.
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 0xff000000u, 0600), -EINVAL) << "above shmmax";
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 4096, 0600 | SHM_HUGE_PAGES), -EINVAL);
	int id = (int)ksys_shmget(5, 1, IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	// The size is kept as asked for, 1 byte, while the total is counted in whole pages.
	EXPECT_EQ(stat(id).shm_segsz, 1u);
	EXPECT_EQ(ns()->shm_tot, 1u);
	EXPECT_EQ(ksys_shmget(5, 2, 0600), -EINVAL) << "larger than the segment";
	EXPECT_EQ(ksys_shmget(5, 1, 0600), id);
	EXPECT_EQ(ksys_shmget(5, 0, 0600), id) << "smaller";
	long addr = attach(id, uaddr(0x10000));
	ASSERT_EQ(addr, (long)uaddr(0x10000));
	struct vm_area_struct *a = vma_lookup(mm, uaddr(0x10000));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->end - a->start, P) << "one page";
	EXPECT_TRUE(is_shm_area(a));
	EXPECT_EQ(detach(addr), 0);

	// One page is already held. 2 * P + 1 bytes need 3 pages, which makes 4; 2 * P bytes need 2,
	// which makes exactly 3.
	ns()->shm_ctlall = 3;
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 2 * P + 1, 0600), -ENOSPC) << "1 + 3 pages above shmall";
	EXPECT_GE(ksys_shmget(IPC_PRIVATE, 2 * P, 0600), 0) << "exactly shmall";
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 1, 0600), -ENOSPC);
	// Both limits are raised so that neither refuses the request first. Rounding 0xfffff001 up by
	// 0xfff gives 0x100000000, which no longer fits in 32 bits.
	ns()->shm_ctlall = 0xfeffffffu;
	ns()->shm_ctlmax = 0xffffffffu;
	EXPECT_EQ(ksys_shmget(IPC_PRIVATE, 0xfffff001u, 0600), -ENOSPC) << "the page count overflows";
}

TEST_F(shm, memory_is_reserved_unless_asked_not_to_and_allowed)
{
	// Only SHM_NO_RESERVE under an overcommit policy other than "never" skips the reservation.
	const struct {
		int flags, policy;
		unsigned long reserved;
	} cases[] = {
		{0, OVERCOMMIT_GUESS, 4},
		{SHM_NO_RESERVE, OVERCOMMIT_GUESS, 0},
		{SHM_NO_RESERVE, OVERCOMMIT_NEVER, 4},
		{0, OVERCOMMIT_NEVER, 4},
	};
	int saved = overcommit_memory_policy;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.flags << "/" << c.policy);
		overcommit_memory_policy = c.policy;
		// Other users of memory may have reservations too, so only the difference is compared.
		unsigned long before = vm_memory_committed();
		int id = (int)ksys_shmget(IPC_PRIVATE, 4 * P, c.flags | 0600);
		ASSERT_GE(id, 0);
		EXPECT_EQ(vm_memory_committed() - before, c.reserved);
		overcommit_memory_policy = saved;
		EXPECT_EQ(ctl(id, IPC_RMID), 0);
		// The reservation belongs to the segment's file, whose final release is put off, so it
		// must be run before the count is read again.
		flush_delayed_fput();
		EXPECT_EQ(vm_memory_committed(), before) << "given back with the segment";
	}
	overcommit_memory_policy = saved;
}

TEST_F(shm, attach_addresses_and_flags)
{
	int id = (int)ksys_shmget(IPC_PRIVATE, 2 * P, 0600);
	EXPECT_EQ(attach(id, uaddr(0x20000) + 0x234, SHM_RND), (long)uaddr(0x20000)) << "rounded down";
	EXPECT_EQ(attach(id, uaddr(0x30000) + 0x234), -EINVAL) << "unaligned without SHM_RND";
	// The rounding comes first and turns 0x800 into 0, and replacing needs a definite address.
	EXPECT_EQ(attach(id, 0x800, SHM_RND | SHM_REPLACE), -EINVAL) << "rounds to 0";
	EXPECT_EQ(attach(id, 0, SHM_REPLACE), -EINVAL);
	// The first attachment covers two pages, 0x20000 to 0x21fff, so this address falls on its
	// second page.
	EXPECT_EQ(attach(id, uaddr(0x21000)), -EINVAL) << "overlaps the first attachment";
	EXPECT_EQ(stat(id).shm_nattch, 1u) << "a refused attach leaves the count";
	// SHM_REPLACE takes over that second page. The first attachment shrinks to one page but still
	// counts, so together with the one placed by the kernel there are 3.
	EXPECT_EQ(attach(id, uaddr(0x21000), SHM_REPLACE), (long)uaddr(0x21000));
	EXPECT_EQ(attach(-1, 0), -EINVAL);
	EXPECT_EQ(attach(id + 1, 0), -EINVAL);
	long any = attach(id, 0);
	EXPECT_GT(any, 0);
	EXPECT_EQ(any & (long)(P - 1), 0);
	EXPECT_EQ(stat(id).shm_nattch, 3u);

	// A write through one attachment reads through another.
	long b = attach(id, uaddr(0x40000));
	ASSERT_EQ(b, (long)uaddr(0x40000));
	// Writes into the segment's second page, at 0x22008 here, which the other attachment sees at
	// 0x41008.
	ASSERT_EQ(poke(uaddr(0x21000) + P + 8, "shared"), 0);
	EXPECT_EQ(peek(uaddr(0x40000) + P + 8, 6), "shared");

	// Read-only: read permission is enough, and the area refuses writes.
	int ro = (int)ksys_shmget(IPC_PRIVATE, P, 0644);
	// Mode 0644 leaves this user read permission only, too little for a normal attach, which asks
	// for writing as well.
	become(user_cred(1000, 1000));
	EXPECT_EQ(attach(ro, uaddr(0x50000)), -EACCES);
	EXPECT_EQ(attach(ro, uaddr(0x50000), SHM_RDONLY), (long)uaddr(0x50000));
	struct vm_area_struct *area = vma_lookup(mm, uaddr(0x50000));
	ASSERT_NE(area, nullptr);
	EXPECT_EQ(area->vm_flags & VM_WRITE, 0u);
	EXPECT_NE(area->vm_flags & VM_READ, 0u);
	EXPECT_EQ(poke(uaddr(0x50000), "x"), -EFAULT);
}

TEST_F(shm, detach_takes_the_whole_attachment)
{
	int id = (int)ksys_shmget(IPC_PRIVATE, 3 * P, 0600);
	ASSERT_EQ(attach(id, uaddr(0x10000)), (long)uaddr(0x10000));
	EXPECT_EQ(detach(uaddr(0x10000) + P), -EINVAL) << "no attachment starts there";
	EXPECT_EQ(detach(uaddr(0x10000) + 8), -EINVAL) << "unaligned";
	int other = (int)ksys_shmget(IPC_PRIVATE, P, 0600);
	ASSERT_EQ(attach(other, uaddr(0x31000)), (long)uaddr(0x31000));
	// Rounding 0x30008 up would hit the attachment at 0x31000; the call must refuse and leave that
	// one in place.
	EXPECT_EQ(detach(uaddr(0x30000) + 8), -EINVAL) << "unaligned, with an attachment on the next page";
	EXPECT_EQ(stat(other).shm_nattch, 1u);
	EXPECT_EQ(detach(uaddr(0x31000)), 0);
	// Making the middle page read-only gives it a protection of its own, so the area is split into
	// three.
	struct pt_regs regs = {};
	regs.gpr[3] = uaddr(0x10000) + P;
	regs.gpr[4] = P;
	regs.gpr[5] = PROT_READ;
	ASSERT_EQ(sys_mprotect(&regs), 0);
	EXPECT_EQ(areas(), 1 + 3) << "split in three, beside the records' area";
	EXPECT_EQ(stat(id).shm_nattch, 3u) << "each area counts";
	// One call with the start address must remove all three pieces, not just the first, and bring
	// the count from 3 to 0.
	EXPECT_EQ(detach(uaddr(0x10000)), 0);
	EXPECT_EQ(areas(), 1);
	EXPECT_EQ(stat(id).shm_nattch, 0u);
	EXPECT_EQ(detach(uaddr(0x10000)), -EINVAL);
}

TEST_F(shm, removal_while_attached_waits_for_the_last_detach)
{
	int id = (int)ksys_shmget(9, P, IPC_CREAT | 0600);
	long a = attach(id, uaddr(0x10000));
	ASSERT_EQ(a, (long)uaddr(0x10000));
	struct inode *inode = file_inode(container_of(ipc_find_by_id(&ns()->ids[IPC_SHM_IDS], id), struct shm_segment, perm)->file);
	EXPECT_EQ(inode->i_number, (unsigned long)id) << "the identifier is the inode number";
	shm_warned_rmid_ns = false;
	ASSERT_EQ(ctl(id, IPC_RMID), 0);
	EXPECT_FALSE(shm_warned_rmid_ns) << "a removal in the segment's own namespace reports nothing";
	struct shmid_ds64 ds = stat(id);
	// The extra 0x200 in the mode marks a segment that goes away at its last detach.
	EXPECT_EQ(ds.shm_perm.mode, 0x200u | 0600);
	EXPECT_EQ(ds.shm_perm.key, 0) << "the key is private now";
	long b = attach(id, uaddr(0x20000));
	EXPECT_EQ(b, (long)uaddr(0x20000)) << "the identifier still attaches";
	// Removal made the old segment's key private, so key 9 is free and creates a second segment
	// while the first is still attached.
	int fresh = (int)ksys_shmget(9, P, IPC_CREAT | 0600);
	EXPECT_GE(fresh, 0);
	EXPECT_NE(fresh, id);
	EXPECT_EQ(detach(a), 0);
	EXPECT_EQ(stat(id).shm_nattch, 1u);
	EXPECT_EQ(detach(b), 0);
	EXPECT_EQ(ctl(id, IPC_STAT, REC), -EINVAL) << "gone with the last detach";
	EXPECT_EQ(ns()->shm_tot, 1u) << "only the new segment";
	EXPECT_EQ(attach(id, 0), -EINVAL);
	EXPECT_EQ(ctl(fresh, IPC_RMID), 0);
	EXPECT_EQ(ns()->shm_tot, 0u);
}

TEST_F(shm, memory_locking_rules)
{
	int id = (int)ksys_shmget(IPC_PRIVATE, P, 0666);
	struct rlimit saved = current->signal->limits[RLIMIT_MEMLOCK];
	// With the limit at 0 and the capability dropped below, both ways of being allowed to lock are
	// closed; raising the limit later reopens just one of them.
	current->signal->limits[RLIMIT_MEMLOCK] = {0, 0};
	struct cred *c = prepare_creds();
	c->cap_effective &= ~(1ULL << CAP_IPC_LOCK);
	become(c);
	EXPECT_EQ(ctl(id, SHM_MLOCK), -EPERM) << "owner, no lock limit, no capability";
	current->signal->limits[RLIMIT_MEMLOCK] = {1 << 20, 1 << 20};
	EXPECT_EQ(ctl(id, SHM_MLOCK), 0);
	// The extra 0x400 in the mode marks a locked segment, and unlocking clears it again.
	EXPECT_EQ(stat(id).shm_perm.mode, 0x400u | 0666);
	become(user_cred(1000, 1000));
	EXPECT_EQ(ctl(id, SHM_MUNLOCK), -EPERM) << "not the owner";
	// commit_creds consumes a reference, so an extra one is taken and the fixture's saved
	// credentials stay valid.
	commit_creds((struct cred *)get_cred(saved_));
	EXPECT_EQ(ctl(id, SHM_MUNLOCK), 0);
	EXPECT_EQ(stat(id).shm_perm.mode, 0666u);
	EXPECT_EQ(ctl(id, SHM_MUNLOCK), 0) << "not locked: nothing to do";
	current->signal->limits[RLIMIT_MEMLOCK] = saved;
}

TEST_F(shm, orphans_go_when_the_namespace_asks)
{
	ns()->shm_rmid_forced = 1;
	int made = -1;
	// The segment is made in a task of its own because it is the creator's exit that decides; the
	// boot task never exits during the test.
	auto *t = ktest_task_create("creator", [&] { made = (int)ksys_shmget(IPC_PRIVATE, P, 0600); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ktest_run_tasks();
	ASSERT_GE(made, 0);
	EXPECT_EQ(ctl(made, IPC_STAT, REC), -EINVAL) << "removed at its creator's exit";

	ns()->shm_rmid_forced = 0;
	int kept = -1, attached = -1;
	t = ktest_task_create("creator", [&] {
		kept = (int)ksys_shmget(IPC_PRIVATE, P, 0600);
		attached = (int)ksys_shmget(IPC_PRIVATE, P, 0600);
	});
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ktest_run_tasks();
	ASSERT_EQ(stat(kept).shm_nattch, 0u) << "kept while not forced";
	ASSERT_EQ(attach(attached, uaddr(0x10000)), (long)uaddr(0x10000));
	ns()->shm_rmid_forced = 1;
	// Sweeps up segments whose creator is gone and that nobody has attached. Raising the flag
	// alone did not remove the ones already orphaned.
	shm_destroy_orphaned(ns());
	EXPECT_EQ(ctl(kept, IPC_STAT, REC), -EINVAL);
	EXPECT_EQ(stat(attached).shm_nattch, 1u) << "attached: stays";
	EXPECT_EQ(detach(uaddr(0x10000)), 0);
	EXPECT_EQ(ctl(attached, IPC_STAT, REC), -EINVAL) << "forced: gone at its last detach";
	int mine = (int)ksys_shmget(IPC_PRIVATE, P, 0600);
	shm_destroy_orphaned(ns());
	EXPECT_EQ(stat(mine).shm_nattch, 0u) << "its creator lives";
	ns()->shm_rmid_forced = 0;
}

TEST_F(shm, limits_usage_and_the_proc_line)
{
	EXPECT_EQ(ctl(0, IPC_LIMITS, REC, 0), 0);
	// The limit 0xfeffffff is too large for the record's signed field, so it is reported as
	// 0x7fffffff; shmall below keeps all its bits instead and is compared as unsigned.
	auto lim = rec<struct shm_limits>();
	EXPECT_EQ(lim.shmmax, 0x7fffffff) << "clamped in the legacy record";
	EXPECT_EQ(lim.shmmin, 1);
	EXPECT_EQ(lim.shmmni, 4096);
	EXPECT_EQ(lim.shmseg, 4096);
	EXPECT_EQ((unsigned)lim.shmall, 0xfeffffffu);
	EXPECT_EQ(ctl(0, IPC_LIMITS, REC), 0);
	auto lim64 = rec<struct shm_limits64>();
	EXPECT_EQ(lim64.shmmax, 0xfeffffffu);

	int id = (int)ksys_shmget(3, 3 * P, IPC_CREAT | 0640);
	ASSERT_EQ(attach(id, uaddr(0x10000)), (long)uaddr(0x10000));
	// Pages come into being when first touched, so one of the three becomes resident and the
	// segment still counts as 3 in the total.
	ASSERT_EQ(poke(uaddr(0x10000) + P, "touch"), 0);
	EXPECT_EQ(ctl(0, SHM_USAGE, REC), 0);
	auto usage = rec<struct shm_usage>();
	EXPECT_EQ(usage.used_ids, 1);
	EXPECT_EQ(usage.shm_tot, 3u);
	EXPECT_EQ(usage.shm_rss, 1u) << "the touched page";
	EXPECT_EQ(usage.shm_swp, 0u);
	for (int cmd : {4, 10, 16, -1})
		EXPECT_EQ(ctl(id, cmd, REC), -EINVAL) << cmd;
	EXPECT_EQ(ctl(-1, IPC_STAT, REC), -EINVAL);

	struct shmid_ds64 ds = stat(id);
	EXPECT_EQ(ds.shm_cpid, task_tgid_nr(current));
	EXPECT_EQ(ds.shm_lpid, task_tgid_nr(current));
	EXPECT_EQ(ds.shm_segsz, 3 * P);
	char line[200];
	// One attachment and one resident page are expected, hence 1 and P. The detach time is 0
	// because nothing has been detached from this segment yet.
	snprintf(line, sizeof(line),
		 "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", 3, id, 0640,
		 3 * P, 0u, 0u, 1UL, 0u, 0u, 0u, 0u, (unsigned long long)ds.shm_atime, 0ULL,
		 (unsigned long long)ds.shm_ctime, P, 0UL);
	EXPECT_EQ(proc_test_read_file("sysvipc/shm"),
		  std::string("       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime"
			      "      dtime      ctime        rss       swap\n") +
			  line);

	// ipc() stores the address at third; version 1 is refused.
	EXPECT_EQ(ksys_ipc(21, id, 0, REC + 0x100, (void __user *)uaddr(0x30000), 0), 0);
	u32 where = 0;
	EXPECT_EQ(copy_from_user(&where, (const void __user *)(REC + 0x100), 4), 0u);
	EXPECT_EQ(where, (u32)uaddr(0x30000));
	EXPECT_EQ(ksys_ipc(22, 0, 0, 0, (void __user *)uaddr(0x30000), 0), 0);
	// The upper 16 bits of the call number carry the version, here 1, and the lower ones the call,
	// 21.
	EXPECT_EQ(ksys_ipc((1 << 16) | 21, id, 0, REC + 0x100, nullptr, 0), -EINVAL);
	EXPECT_EQ(ksys_ipc(23, 3, P, 0, nullptr, 0), id);
	EXPECT_EQ(ksys_ipc(24, id, IPC_STAT | IPC_LAYOUT64, 0, (void __user *)REC, 0), 0);
	EXPECT_EQ(rec<struct shmid_ds64>().shm_nattch, 1u);
	// A status record bound for, or a new owner read from, an unmapped address is a fault in either layout.
	for (int layout : {0, IPC_LAYOUT64})
		for (int cmd : {IPC_STAT, IPC_SET})
			EXPECT_EQ(ctl(id, cmd, HOST_USER_START + 0xe0000, layout), -EFAULT) << layout << " " << cmd;
}

TEST_F(shm, a_close_that_finds_no_segment_warns_once)
{
	ktest_expect_warning("ipc/shm.cpp:");
	int id = (int)ksys_shmget(IPC_PRIVATE, P, 0600);
	ASSERT_EQ(attach(id, uaddr(0x10000)), (long)uaddr(0x10000));
	struct vm_area_struct *area = vma_lookup(mm, uaddr(0x10000));
	ASSERT_NE(area, nullptr);
	auto *sfd = (struct shm_attach_data *)area->file->private_data;
	shm_warned_close = false;
	unsigned int warnings = ktest_warning_count();
	// No segment has this identifier, so the close cannot find what it belongs to. It is called
	// twice to show that the flag holds back the second warning.
	sfd->id = 4000;
	for (int i = 0; i < 2; i++)
		area->ops->close(area);
	// The true identifier has to be back before the real detach, or that close would miss its
	// segment as well.
	sfd->id = id;
	EXPECT_TRUE(shm_warned_close);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(stat(id).shm_nattch, 1u) << "nothing else happened";
	EXPECT_EQ(detach(uaddr(0x10000)), 0);
}

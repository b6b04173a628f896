// File-system figures: the flags a mount adds, the 32-bit record's limits,
// the 64-bit record's size check, and ustat of an unmounted device.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/statfs.h>
#include <zelvo/namei.h>
#include <zelvo/kdev_t.h>
#include <zelvo/syscalls.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include <uapi/mount.h>
#include <uapi/statfs.h>

namespace {
// The kernel's file system layer is brought up once for the whole suite, and is left to settle
// after each test.
struct statfs_calls : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void TearDown() override { ktest_vfs_settle(); }
};
} // namespace

TEST_F(statfs_calls, thirty_two_bit_record_limits)
{
	struct kstatfs st = {};
	struct statfs_user u;
	struct statfs64_user w;

	st.f_bsize = 4096;
	// One more than a 32-bit count can hold. The narrow record refuses it instead of cutting it
	// down to 0, and the wide record carries it whole.
	st.f_blocks = 1ULL << 32;
	st.f_files = 10;
	EXPECT_EQ(statfs_to_user32(&st, &u), -EOVERFLOW);
	statfs_to_user64(&st, &w);
	EXPECT_EQ(be64_to_cpu(w.f_blocks), 1ULL << 32);
	EXPECT_EQ(be32_to_cpu(w.f_bsize), 4096u);

	// -1 inodes ("no limit") passes as all ones; other large counts do not.
	st.f_blocks = 100;
	st.f_files = ~0ULL;
	st.f_ffree = ~0ULL;
	ASSERT_EQ(statfs_to_user32(&st, &u), 0);
	EXPECT_EQ(be32_to_cpu(u.f_files), 0xffffffffu);
	EXPECT_EQ(be32_to_cpu(u.f_blocks), 100u);
	// Needs 34 bits and is not all ones, so the exception for "no limit" does not cover it.
	st.f_ffree = 1ULL << 33;
	EXPECT_EQ(statfs_to_user32(&st, &u), -EOVERFLOW);
	// Put back in range, so that the next refusal can come from the fragment size alone. For that
	// field -1 gets no exception.
	st.f_ffree = 0;
	st.f_frsize = -1;
	EXPECT_EQ(statfs_to_user32(&st, &u), -EOVERFLOW);
}

TEST_F(statfs_calls, sixty_four_bit_calls_take_their_size_only)
{
	struct pt_regs r = {};
	// The record size is the second argument, hence gpr[4], and 84 is not the size of the 64-bit
	// record. The other registers stay 0, so the calls must fail on the size before they use a
	// path or a buffer.
	r.gpr[4] = 84;
	EXPECT_EQ(sys_statfs64(&r), -EINVAL);
	EXPECT_EQ(sys_fstatfs64(&r), -EINVAL);
}

TEST_F(statfs_calls, flags_come_from_the_mount)
{
	init_mkdir("/sfa", 0755);
	init_mkdir("/sfb", 0755);
	ASSERT_EQ(init_mount("tmpfs", "/sfa", "tmpfs", MS_NOSUID | MS_NODEV, nullptr), 0);
	// The bind shares the file system of /sfa but has a mount of its own. The bind remount then
	// makes that one mount read-only, so the two paths must report different flags for the same
	// super block.
	ASSERT_EQ(init_mount("/sfa", "/sfb", nullptr, MS_BIND, nullptr), 0);
	ASSERT_EQ(init_mount(nullptr, "/sfb", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

	struct path p;
	struct kstatfs st;
	ASSERT_EQ(kern_path("/sfb", WALK_FOLLOW, &p), 0);
	ASSERT_EQ(vfs_statfs(&p, &st), 0);
	EXPECT_EQ(st.f_flags & (ST_RDONLY | ST_VALID), ST_RDONLY | ST_VALID);
	// The file system gives no fragment size of its own, so the block size stands in.
	EXPECT_EQ(st.f_frsize, st.f_bsize);
	// The path reference is dropped before p is used again; a path still held would also keep its
	// mount busy at the unmount below.
	path_put(&p);
	ASSERT_EQ(kern_path("/sfa", WALK_FOLLOW, &p), 0);
	ASSERT_EQ(vfs_statfs(&p, &st), 0);
	// Compared whole, unlike the masked check above, so a stray ST_RDONLY would show. ST_RELATIME
	// was not asked for: it is the default for a new mount.
	EXPECT_EQ(st.f_flags, ST_VALID | ST_NOSUID | ST_NODEV | ST_RELATIME) << "the writable original";
	path_put(&p);
	EXPECT_EQ(init_umount("/sfb", 0), 0);
	EXPECT_EQ(init_umount("/sfa", 0), 0);
}

TEST_F(statfs_calls, ustat_of_an_unmounted_device)
{
	struct kstatfs st;
	// No super block has this device number, so the lookup finds nothing and st is not filled in.
	EXPECT_EQ(vfs_ustat(MKDEV(250, 77), &st), -EINVAL);
}

// Super blocks on the test file systems: get-tree strategies, sharing a
// device's instance, frozen devices, freezing and thawing by holders,
// anonymous device numbers, reconfiguration and a dying instance replaced.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "sim/fake_bdev.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/blkdev.h>
#include <zelvo/backing-dev.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/workqueue.h>

namespace {

struct super : ::testing::Test {
	static void SetUpTestSuite()
	{
		// A death test's child boots afresh: the kernel's RAM is shared with a forked one.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		ktest_vfs_boot();
	}
	// Counters and switches of the test file system start afresh here, which is why the tests can
	// compare fill_super or freeze_fs with plain numbers.
	void SetUp() override { ktest_fs_reset(); }
	void TearDown() override
	{
		// Tasks run first, then the grace period ends so that frees held back by RCU take place,
		// then tasks run again for whatever those frees have queued.
		ktest_run_tasks();
		rcu_test_end_grace_period();
		ktest_run_tasks();
	}
};

TEST_F(super, nodev_instances)
{
	struct super_block *a = ktest_fs_mount(&ktest_fs_type, 0);
	struct super_block *b = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_NE(a, b) << "no device: a new instance each time";
	// An instance without a device still gets a number: major 0 with a minor that is not 0, and
	// different for each of the two.
	EXPECT_EQ(MAJOR(a->s_dev), 0U);
	EXPECT_NE(a->s_dev, 0U);
	EXPECT_NE(a->s_dev, b->s_dev);
	EXPECT_EQ(a->s_flags & (SB_BORN | SB_ACTIVE), (unsigned long)(SB_BORN | SB_ACTIVE));
	EXPECT_STREQ(a->s_id, "ktestfs");
	EXPECT_EQ(a->s_bdi, &noop_backing_dev_info);
	// The defaults a file system gets if it sets nothing: time stamps in whole seconds (10^9 ns)
	// and files of at most 2^31 - 1 bytes.
	EXPECT_EQ(a->s_time_gran, 1000000000U);
	EXPECT_EQ(a->s_maxbytes, 0x7fffffffLL);
	EXPECT_EQ(atomic_read(&a->s_active), 1);
	int put_supers = ktest_fs.put_super;
	ktest_fs_umount(b);
	ktest_fs_umount(a);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 2);

	// The single instance of the type, whatever its instances are.
	ktest_fs.single = true;
	struct super_block *s1 = ktest_fs_mount(&ktest_fs_type, 0);
	struct super_block *s2 = ktest_fs_mount(&ktest_fs_type, 0);
	EXPECT_EQ(s1, s2) << "one instance is shared";
	EXPECT_EQ(atomic_read(&s1->s_active), 2);
	// Two fills for a and b above and one for s1. The second mount of the shared instance adds
	// none.
	EXPECT_EQ(ktest_fs.fill_super, 3) << "filled once";
	ktest_fs.single = false;

	// The count is taken again because the umounts of a and b have raised it. Only the umount that
	// drops the last active reference calls put_super.
	put_supers = ktest_fs.put_super;
	ktest_fs_umount(s2);
	EXPECT_EQ(ktest_fs.put_super, put_supers) << "one mount remains";
	ktest_fs_umount(s1);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1);
}

TEST_F(super, keyed_instances)
{
	// Only the addresses matter: they are two distinct keys, and the values are never read.
	static int key_a, key_b;
	struct file_system_type *type = &ktest_fs_type;
	auto mount_keyed = [&](void *key) {
		struct fs_context *fc = ktest_fs_context(type, 0);
		// The operations and the fill function are plain function pointers, so these lambdas can
		// capture nothing. The key therefore travels in the context's fs_private.
		static const struct fs_context_operations keyed_ops = {
			.get_tree = [](struct fs_context *c) {
				return get_tree_keyed(c, [](struct super_block *sb, struct fs_context *) {
					// With no root the fill returns -ENOMEM, so no instance without a root is
					// handed on.
					sb->s_root = d_make_root(new_inode(sb));
					if (sb->s_root)
						sb->s_root->d_inode->i_mode = S_IFDIR | 0755;
					return sb->s_root ? 0 : -ENOMEM;
				}, c->fs_private);
			},
		};
		fc->ops = &keyed_ops;
		fc->fs_private = key;
		EXPECT_EQ(vfs_get_tree(fc), 0);
		struct super_block *sb = fc->root->d_sb;
		// The context owns one root reference and one active reference and gives them up when it
		// is put. The test takes its own of both first, so the instance survives until
		// ktest_fs_umount. vfs_get_tree returned with s_umount held for writing, so it is released
		// here.
		dget(fc->root);
		atomic_inc(&sb->s_active);
		up_write(&sb->s_umount);
		fc->fs_private = nullptr;
		put_fs_context(fc);
		return sb;
	};
	struct super_block *a1 = mount_keyed(&key_a);
	struct super_block *a2 = mount_keyed(&key_a);
	struct super_block *b = mount_keyed(&key_b);
	EXPECT_EQ(a1, a2) << "one key, one instance";
	EXPECT_NE(a1, b);
	// The key ends up in s_fs_info, where a later mount's key is compared with it.
	EXPECT_EQ(a1->s_fs_info, &key_a);
	ktest_fs_umount(a2);
	ktest_fs_umount(a1);
	ktest_fs_umount(b);
}

TEST_F(super, backing_device_and_dio_queue)
{
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, 0);
	// The backing device is replaced under s_umount held for writing, and dropped again when the
	// instance is shut down.
	down_write(&sb->s_umount);
	ASSERT_EQ(super_setup_bdi(sb), 0);
	up_write(&sb->s_umount);
	EXPECT_TRUE(sb->s_iflags & SB_I_PERSB_BDI);
	// rfind with position 0 tests for a prefix. What follows "ktestfs-" is left open.
	EXPECT_EQ(std::string(sb->s_bdi->dev_name).rfind("ktestfs-", 0), 0U) << sb->s_bdi->dev_name;
	EXPECT_EQ(sb_init_dio_done_wq(sb), 0);
	struct workqueue_struct *wq = sb->s_dio_done_wq;
	EXPECT_NE(wq, nullptr);
	// A second call succeeds without making a new queue, so callers need not check whether one
	// exists.
	EXPECT_EQ(sb_init_dio_done_wq(sb), 0);
	EXPECT_EQ(sb->s_dio_done_wq, wq) << "created once";
	ktest_fs_umount(sb);
}

TEST_F(super, fill_failure_kills_the_half_built_instance)
{
	ktest_fs.fill_error = -EIO;
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, 0);
	EXPECT_EQ(PTR_ERR(sb), -EIO);
	// The failed instance must also be off its type's list, or a later mount could find it half
	// built.
	EXPECT_TRUE(hlist_empty(&ktest_fs_type.fs_supers));
}

TEST_F(super, get_tree_must_set_root)
{
	ktest_fs.get_tree_forgets_root = true;
	// Forgetting the root is treated as a bug in the file system and stops the kernel, so the
	// mount runs in a child process. The parentheses are escaped because the message is matched as
	// a regular expression.
	EXPECT_DEATH((void)ktest_fs_mount(&ktest_fs_type, 0), "Filesystem ktestfs get_tree\\(\\) didn't set fc->root");
}

TEST_F(super, s_id_keeps_31_characters)
{
	static struct file_system_type longname = ktest_fs_type;
	longname.name = "a_type_name_of_forty_characters_exactly!";
	// The copied list head would still point into the original type's list of instances, so the
	// copy must start with an empty one.
	longname.fs_supers = {};
	struct super_block *sb = ktest_fs_mount(&longname, 0);
	ASSERT_FALSE(IS_ERR(sb));
	// s_id has 32 bytes with the closing zero. The 40-character name is cut to
	// "a_type_name_of_forty_characters".
	EXPECT_EQ(std::string(sb->s_id), std::string(longname.name, 31));
	ktest_fs_umount(sb);
}

TEST_F(super, block_device_sharing)
{
	fake_bdev disk("sda", 0);
	KlogCapture log;
	struct super_block *rw = ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sda");
	ASSERT_FALSE(IS_ERR(rw));
	EXPECT_STREQ(rw->s_id, "sda");
	EXPECT_EQ(rw->s_bdev, &disk.bdev);
	EXPECT_EQ(rw->s_dev, disk.dev());
	EXPECT_TRUE(rw->s_flags & SB_NOSEC);
	EXPECT_EQ(rw->s_blocksize, 4096UL) << "the device's initial block size: 2048 sectors are whole pages";
	// The super block itself is the holder of the device, which is how the device finds its file
	// system when it is frozen or goes away.
	EXPECT_EQ(disk.bdev.holder, rw);

	struct super_block *again = ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sda");
	EXPECT_EQ(again, rw) << "the device's instance is shared";

	struct super_block *ro = ktest_fs_mount(&ktest_bdev_fs_type, SB_RDONLY, "/dev/sda");
	// The instance found is read-write and the request is read-only. One device has one instance,
	// so the mount is refused, and the reference taken while looking is given back: the count
	// stays 2.
	EXPECT_EQ(PTR_ERR(ro), -EBUSY);
	EXPECT_TRUE(log.contains("sda: Can't mount, would change RO state")) << log.joined();
	EXPECT_EQ(atomic_read(&rw->s_active), 2);

	EXPECT_EQ(PTR_ERR(ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sdz")), -ENOENT);
	EXPECT_TRUE(log.contains("/dev/sdz: Can't lookup blockdev"));
	EXPECT_EQ(PTR_ERR(ktest_fs_mount(&ktest_bdev_fs_type, 0)), -EINVAL);
	EXPECT_TRUE(log.contains("No source specified"));

	ktest_fs_umount(again);
	// The first umount just drops a reference. This one is the last, so it closes the device and
	// clears the holder.
	ktest_fs_umount(rw);
	EXPECT_EQ(disk.bdev.holder, nullptr) << "released at shutdown";
	EXPECT_EQ(atomic_read(&disk.bdev.openers), 0);
}

TEST_F(super, frozen_and_read_only_devices)
{
	fake_bdev disk("sdb", 16);
	KlogCapture log;
	// The device is frozen while it carries no file system. A mount now would start writing to it,
	// so it is turned away until the thaw.
	ASSERT_EQ(freeze_bdev(&disk.bdev), 0);
	EXPECT_EQ(PTR_ERR(ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sdb")), -EBUSY);
	EXPECT_TRUE(log.contains("sdb: Can't mount, blockdev is frozen")) << log.joined();
	EXPECT_EQ(thaw_bdev(&disk.bdev), 0);
	EXPECT_EQ(thaw_bdev(&disk.bdev), -EINVAL) << "not frozen";

	fake_bdev rom("sdc", 32, true);
	// The same read-only device refuses a read-write mount and takes a read-only one, so the mount
	// flags decide how the device is opened.
	EXPECT_EQ(PTR_ERR(ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sdc")), -EACCES);
	struct super_block *sb = ktest_fs_mount(&ktest_bdev_fs_type, SB_RDONLY, "/dev/sdc");
	ASSERT_FALSE(IS_ERR(sb));
	ktest_fs_umount(sb);
}

TEST_F(super, freeze_holders)
{
	fake_bdev disk("sdd", 48, false, true);
	struct super_block *sb = ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sdd");
	ASSERT_FALSE(IS_ERR(sb));
	// The last argument of the fake device asks for pages that stay unchanged while written; the
	// mount passes that on to the instance.
	EXPECT_TRUE(sb->s_iflags & SB_I_STABLE_WRITES);

	EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	EXPECT_EQ(ktest_fs.freeze_fs, 1);
	EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EBUSY) << "same holder twice";
	EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0) << "the other holder shares it";
	// The file system is already frozen, so the second holder is recorded without another
	// freeze_fs call.
	EXPECT_EQ(ktest_fs.freeze_fs, 1);
	// One reference for the mount and one for each of the two holders, which keeps a frozen
	// instance alive even if it is unmounted.
	EXPECT_EQ(atomic_read(&sb->s_active), 3) << "each holder owns a reference";

	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE) << "the kernel still holds it";
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL) << "no longer a holder";
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
	// unfreeze_fs runs once, when the last holder lets go, and both holders' references are
	// returned.
	EXPECT_EQ(ktest_fs.unfreeze_fs, 1);
	EXPECT_EQ(atomic_read(&sb->s_active), 1);

	// A failing freeze leaves it unfrozen; a failing thaw leaves it frozen.
	ktest_fs.freeze_error = -EIO;
	EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EIO);
	EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
	ktest_fs.freeze_error = 0;
	ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	ktest_fs.unfreeze_error = -EIO;
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EIO);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	ktest_fs.unfreeze_error = 0;
	// After the failed thaw user space still counts as a holder, so the same call can be repeated,
	// and it works now that the error is gone.
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);

	// Freezing the device freezes its file system for user space.
	EXPECT_EQ(freeze_bdev(&disk.bdev), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	EXPECT_EQ(thaw_bdev(&disk.bdev), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
	ktest_fs_umount(sb);
}

TEST_F(super, emergency_remount_and_dead_device)
{
	fake_bdev disk("sde", 64);
	struct super_block *sb = ktest_fs_mount(&ktest_bdev_fs_type, 0, "/dev/sde");
	ASSERT_FALSE(IS_ERR(sb));
	// Creates inode 7 and drops the only reference to it, which leaves the inode cached but
	// unused. The eviction count is read after that, so the next eviction is due to the dead
	// device.
	struct inode *unused = iget_locked(sb, 7);
	unlock_new_inode(unused);
	iput(unused);
	int evicted = ktest_fs.evict_inode;

	// The device going away drops the unused inodes of its instance.
	bdev_report_dead(&disk.bdev, false);
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 1);

	KlogCapture log;
	// The work is done outside the caller, so the result can be checked only after the tasks have
	// run.
	emergency_remount();
	ktest_run_tasks();
	EXPECT_TRUE(sb_rdonly(sb));
	EXPECT_TRUE(log.contains("Emergency Remount complete")) << log.joined();

	ASSERT_EQ(freeze_bdev(&disk.bdev), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	log.clear();
	// Undoes a freeze made through the block device, without the holder's own thaw call.
	emergency_thaw_all();
	ktest_run_tasks();
	EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
	EXPECT_TRUE(log.contains("Emergency Thaw on sde")) << log.joined();
	EXPECT_TRUE(log.contains("Emergency Thaw complete"));
	ktest_fs_umount(sb);
}

TEST_F(super, read_only_freezes_straight_to_complete)
{
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, SB_RDONLY);
	ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	// Nothing can be dirty on a read-only instance, so it is neither synced nor told to freeze.
	// The thaw matches this and skips unfreeze_fs.
	EXPECT_EQ(ktest_fs.freeze_fs, 0);
	EXPECT_EQ(ktest_fs.sync_fs, 0);
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	EXPECT_EQ(ktest_fs.unfreeze_fs, 0);
	ktest_fs_umount(sb);
}

TEST_F(super, anonymous_device_numbers)
{
	std::vector<dev_t> got;
	dev_t dev;
	int err;
	// Start-up's instances (rootfs, tmpfs, anon_inodefs) hold some already.
	unsigned int in_use = 0;
	// Adds 1 for each instance whose major is 0 and whose number is not 0, which are the ones that
	// hold an anonymous number.
	iterate_supers([](struct super_block *sb, void *n) { *(unsigned int *)n += !MAJOR(sb->s_dev) && sb->s_dev; },
		       &in_use);
	// Takes numbers until none are left. With 20-bit minors there are 2^20 = 1048576, and 0 is
	// never given out, so 1048575 remain less those in use.
	while ((err = get_anon_bdev(&dev)) == 0) {
		ASSERT_NE(dev, 0U);
		ASSERT_EQ(MAJOR(dev), 0U);
		got.push_back(dev);
	}
	EXPECT_EQ(err, -EMFILE);
	EXPECT_EQ(got.size(), 1048575U - in_use) << "every minor but 0 and those in use";
	free_anon_bdev(got[41]);
	// Just one number is free at this point, so it has to come back. got[41] is allocated again
	// and the loop below frees each number exactly once.
	ASSERT_EQ(get_anon_bdev(&dev), 0);
	EXPECT_EQ(dev, got[41]) << "the lowest free number";
	for (dev_t d : got)
		free_anon_bdev(d);
}

TEST_F(super, reconfigure)
{
	struct super_block *sb = ktest_fs_mount(&ktest_fs_type, 0);
	// The third argument is the mask of bits to change. Having SB_NOATIME in it makes the whole
	// request fail, and SB_RDONLY is not applied either.
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY | SB_NOATIME);
	ASSERT_FALSE(IS_ERR(fc));
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(fc), -EINVAL) << "SB_NOATIME is no reconfigurable bit";
	EXPECT_FALSE(sb_rdonly(sb));

	// A writer on a mount keeps it read-write.
	fc->sb_flags_mask = SB_RDONLY;
	struct vfsmount *mnt = ktest_mount_new(sb, 0);
	// s_umount is released around taking and dropping write access and held again for each
	// reconfigure_super call, which expects its caller to hold it.
	up_write(&sb->s_umount);
	ASSERT_EQ(mnt_want_write(mnt), 0);
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(fc), -EBUSY);
	up_write(&sb->s_umount);
	mnt_drop_write(mnt);
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(fc), 0);
	EXPECT_TRUE(sb_rdonly(sb));
	up_write(&sb->s_umount);
	EXPECT_EQ(mnt_want_write(mnt), -EROFS);
	// The refused attempt must leave no writer counted, or a later change to read-only would find
	// the mount busy for good.
	EXPECT_EQ(ktest_mount_writers(mnt), 0);

	// Frozen instances are not reconfigured.
	ASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	down_write(&sb->s_umount);
	// Asks for read-write again. The request is valid in itself, so the -EBUSY comes from the
	// freeze.
	fc->sb_flags = 0;
	EXPECT_EQ(reconfigure_super(fc), -EBUSY);
	up_write(&sb->s_umount);
	EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	put_fs_context(fc);
	ktest_mount_free(mnt);
	ktest_fs_umount(sb);
}

TEST_F(super, dying_instance_is_replaced)
{
	struct completion gate;
	init_completion(&gate);
	// With a single instance the second mount finds the dying super block, where otherwise it
	// would simply make a new one.
	ktest_fs.single = true;
	struct super_block *old = ktest_fs_mount(&ktest_fs_type, 0);
	struct super_block *fresh = nullptr;

	// The gate stops the umount task partway through the shutdown, which holds open a window that
	// would normally pass unseen.
	ktest_fs.kill_gate = &gate;
	struct task_struct *umounter = ktest_task_create("umount", [&] { ktest_fs_umount(old); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(umounter)) << "held between dying and dead";
	EXPECT_TRUE(old->s_flags & SB_DYING);

	struct task_struct *mounter = ktest_task_create("mount", [&] { fresh = ktest_fs_mount(&ktest_fs_type, 0); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(mounter)) << "waits for the dying instance to be dead";

	// The gate is cleared before the waiter is released, so the umount of the fresh instance at
	// the end does not stop at it. It lives on this stack frame and must not be used after the
	// test.
	ktest_fs.kill_gate = nullptr;
	complete(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(mounter));
	ASSERT_FALSE(IS_ERR(fresh));
	// One fill for the old instance and one for the new: the mount did not revive the dying one.
	EXPECT_EQ(ktest_fs.fill_super, 2) << "a fresh instance was filled";
	EXPECT_TRUE(fresh->s_flags & SB_BORN);
	ktest_task_put(umounter);
	ktest_task_put(mounter);
	ktest_fs_umount(fresh);
	ktest_fs.single = false;
}

} // namespace

// The control groups' device check: free while no device program is
// attached anywhere, and, once one is, the verdict of the task's group's
// programs on every device open, device-node creation and block open.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kchardev.h"
#include <zelvo/bpf.h>
#include <zelvo/bpf-cgroup.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/blkdev.h>
#include <zelvo/cdev.h>
#include <zelvo/cgroup.h>
#include <zelvo/device_cgroup.h>
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/cred.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

namespace {

// What the test programs saw, in the order they ran.
std::vector<std::vector<u32>> seen;

std::vector<u32> words(const void *ctx)
{
	const u32 *w = (const u32 *)ctx;
	return {w[0], w[1], w[2]};
}

// Refuses writes to character device 1:3; everything else passes.
u32 refuse_char_1_3_write(const void *ctx, const struct bpf_insn *)
{
	seen.push_back(words(ctx));
	const struct cgroup_dev_ctx *c = (const struct cgroup_dev_ctx *)ctx;
	bool chr = (c->access_type & 0xffff) == DEVCG_DEV_CHAR;
	bool write = (c->access_type >> 16) & DEVCG_ACC_WRITE;
	return !(chr && c->major == 1 && c->minor == 3 && write);
}

u32 allow_all(const void *ctx, const struct bpf_insn *)
{
	seen.push_back(words(ctx));
	return 1;
}

u32 refuse_block(const void *ctx, const struct bpf_insn *)
{
	seen.push_back(words(ctx));
	return (((const struct cgroup_dev_ctx *)ctx)->access_type & 0xffff) != DEVCG_DEV_BLOCK;
}

struct device_cgroup : ::testing::Test {
	// Program records without instructions: their entry is a function of the test.
	struct bpf_prog *progs[3] = {};
	struct bpf_prog_array *array = nullptr;
	struct cgroup *cgrp = nullptr;
	bool counted = false;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_disk_boot();
		int err = register_filesystem(&ramfs_fs_type);
		ASSERT_TRUE(err == 0 || err == -EBUSY) << err;
	}
	void SetUp() override
	{
		seen.clear();
		cgrp = task_dfl_cgroup(current);
		ASSERT_NE(cgrp, nullptr);
		ASSERT_EQ(cgrp->bpf.effective[CGROUP_DEVICE], nullptr);
		ASSERT_FALSE(cgroup_bpf_enabled(CGROUP_DEVICE));
	}
	void TearDown() override
	{
		cgrp->bpf.effective[CGROUP_DEVICE] = nullptr;
		kfree(array);
		for (auto *p : progs)
			kfree(p);
		if (counted)
			static_key_slow_dec(&cgroup_bpf_enabled_key[CGROUP_DEVICE]);
	}
	// Puts the programs, in order, in the group's effective device array; count: the attach counter too.
	void attach(std::vector<u32 (*)(const void *, const struct bpf_insn *)> entries, bool count = true)
	{
		array = (struct bpf_prog_array *)kzalloc(sizeof(*array) + (entries.size() + 1) * sizeof(array->items[0]),
							 GFP_KERNEL);
		ASSERT_NE(array, nullptr);
		for (size_t i = 0; i < entries.size(); i++) {
			progs[i] = (struct bpf_prog *)kzalloc(sizeof(struct bpf_prog), GFP_KERNEL);
			ASSERT_NE(progs[i], nullptr);
			progs[i]->entry = entries[i];
			array->items[i].prog = progs[i];
		}
		cgrp->bpf.effective[CGROUP_DEVICE] = array;
		if (count) {
			ASSERT_TRUE(static_key_fast_inc_not_disabled(&cgroup_bpf_enabled_key[CGROUP_DEVICE]));
			counted = true;
		}
	}
};

// A ramfs with character nodes, and a driver behind their numbers so that an allowed open succeeds.
struct device_nodes {
	struct vfsmount *mnt;
	int major;

	device_nodes()
	{
		toydev_reset();
		major = __register_chrdev(1, 3, 3, "toy", &toydev_fops);
		EXPECT_EQ(major, 0) << "major 1 is free in this program";
		mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", nullptr);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	~device_nodes()
	{
		mntput(mnt);
		__unregister_chrdev(1, 3, 3, "toy");
		ktest_vfs_settle();
	}
	int mknod(const char *name, dev_t dev)
	{
		struct dentry *root = mnt->mnt_root;
		inode_lock(root->d_inode);
		struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
		int err = IS_ERR(d) ? (int)PTR_ERR(d)
				    : vfs_mknod(&nop_mnt_idmap, root->d_inode, d, S_IFCHR | 0666, dev);
		inode_unlock(root->d_inode);
		if (!IS_ERR(d))
			dput(d);
		return err;
	}
	// 0 when the open succeeds (the file is closed again), else its error.
	int open(const char *name, int flags)
	{
		struct path root = {mnt, mnt->mnt_root};
		struct file *f = file_open_root(&root, name, flags, 0);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		fput(f);
		flush_delayed_fput();
		return 0;
	}
};

} // namespace

TEST_F(device_cgroup, with_no_device_program_counted_every_access_passes_and_the_group_is_not_read)
{
	// A refusing program sits in the group, but nothing has counted an attachment.
	attach({[](const void *, const struct bpf_insn *) -> u32 {
		       seen.push_back({});
		       return 0;
	       }},
	       false);
	const struct {
		short type;
		u32 major, minor;
		short access;
	} cases[] = {
		{DEVCG_DEV_BLOCK, 8, 0, DEVCG_ACC_READ},
		{DEVCG_DEV_BLOCK, 31, 7, DEVCG_ACC_READ | DEVCG_ACC_WRITE},
		{DEVCG_DEV_BLOCK, 259, 1048575, DEVCG_ACC_MKNOD},
		{DEVCG_DEV_CHAR, 1, 3, DEVCG_ACC_WRITE},
		{DEVCG_DEV_CHAR, 4, 64, DEVCG_ACC_READ},
		{DEVCG_DEV_CHAR, 511, 0, DEVCG_ACC_MKNOD | DEVCG_ACC_READ | DEVCG_ACC_WRITE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(devcgroup_check_permission(c.type, c.major, c.minor, c.access), 0)
			<< c.type << " " << c.major << ":" << c.minor << " " << c.access;
	EXPECT_TRUE(seen.empty()) << "no program ran";

	device_nodes n;
	ASSERT_EQ(n.mknod("null3", MKDEV(1, 3)), 0);
	EXPECT_EQ(n.open("null3", O_WRONLY), 0);
	EXPECT_TRUE(seen.empty());
}

TEST_F(device_cgroup, a_program_refusing_writes_to_char_1_3_refuses_only_that)
{
	attach({refuse_char_1_3_write});
	device_nodes n;
	ASSERT_EQ(n.mknod("dev13", MKDEV(1, 3)), 0) << "creation asks for mknod only";
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], (std::vector<u32>{DEVCG_DEV_CHAR | DEVCG_ACC_MKNOD << 16, 1, 3}));
	ASSERT_EQ(n.mknod("dev15", MKDEV(1, 5)), 0);

	seen.clear();
	EXPECT_EQ(n.open("dev13", O_WRONLY), -EPERM);
	EXPECT_EQ(toydev.open, 0) << "the driver is never reached";
	EXPECT_EQ(n.open("dev13", O_RDONLY), 0);
	EXPECT_EQ(n.open("dev13", O_RDWR), -EPERM);
	EXPECT_EQ(n.open("dev15", O_WRONLY), 0);
	EXPECT_EQ(toydev.open, 2);
	// The context words, type in the low half and access in the high half of the first.
	EXPECT_EQ(seen, (std::vector<std::vector<u32>>{
				{0x00040002, 1, 3},
				{0x00020002, 1, 3},
				{0x00060002, 1, 3},
				{0x00040002, 1, 5},
			}));
}

TEST_F(device_cgroup, one_refusal_among_the_groups_programs_refuses)
{
	attach({allow_all, refuse_char_1_3_write, allow_all});
	EXPECT_EQ(devcgroup_check_permission(DEVCG_DEV_CHAR, 1, 3, DEVCG_ACC_WRITE), -EPERM);
	EXPECT_EQ(seen.size(), 3u) << "every program runs";
	seen.clear();
	EXPECT_EQ(devcgroup_check_permission(DEVCG_DEV_CHAR, 1, 3, DEVCG_ACC_READ), 0);
	EXPECT_EQ(seen.size(), 3u);
}

TEST_F(device_cgroup, a_refusing_last_program_refuses)
{
	attach({allow_all, refuse_block});
	EXPECT_EQ(devcgroup_check_permission(DEVCG_DEV_BLOCK, 8, 0, DEVCG_ACC_READ), -EPERM);
	EXPECT_EQ(devcgroup_check_permission(DEVCG_DEV_CHAR, 8, 0, DEVCG_ACC_READ), 0);
}

TEST_F(device_cgroup, a_block_open_by_number_is_refused_before_the_disk_is_looked_up)
{
	// No disk has this number: allowed, the open fails further on; refused, it never gets there.
	dev_t dev = MKDEV(240, 9);
	struct block_device *b = blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	ASSERT_TRUE(IS_ERR(b));
	EXPECT_NE(PTR_ERR(b), -EPERM);

	attach({refuse_block});
	b = blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(b), -EPERM);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], (std::vector<u32>{DEVCG_DEV_BLOCK | (DEVCG_ACC_READ | DEVCG_ACC_WRITE) << 16, 240, 9}));
	seen.clear();
	b = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(b), -EPERM);
	EXPECT_EQ(seen, (std::vector<std::vector<u32>>{{0x00020001, 240, 9}}));
}

// What the block-cgroup tests share: the files of a "cgroup2" mounted on
// /cg, the controller state of a cgroup by path, cgroups made for a test,
// and bios that record their ends. Include after the system headers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/ktask.h"
#include "sim/ram_bdev.h"
#include "../kernel/cgroup/cgroup_files.h"
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include "../../block/blk-throttle.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernfs.h>

namespace {

std::string cg_read(const std::string &path) { return cgfs_read("/cg" + path); }
long cg_write(const std::string &path, const std::string &text) { return cgfs_write("/cg" + path, text); }

// On the hierarchy the io controller is bound to.
struct blkcg *blkcg_of(const std::string &path)
{
	if (path.empty())
		return &blkcg_root;
	struct kernfs_node *kn = kernfs_walk_and_get_ns(io_cgrp_subsys.root->cgrp.kn, path.c_str(), nullptr);
	if (!kn)
		return nullptr;
	kernfs_put(kn);
	return css_to_blkcg(((struct cgroup *)kn->priv)->subsys[io_cgrp_id]);
}

// A bio on a device that records its ends.
struct test_bio {
	int ends = 0;
	struct bio bio;
	test_bio(struct block_device *bdev, u32 opf, u64 sector, u32 sectors)
	{
		bio_init(&bio, bdev, nullptr, 0, opf);
		bio.cursor.sector = sector;
		bio.cursor.size = sectors << SECTOR_SHIFT;
		bio.private_data = this;
		bio.end_io = [](struct bio *b) { ((test_bio *)b->private_data)->ends++; };
	}
	~test_bio() { bio_uninit(&bio); }
	test_bio(const test_bio &) = delete;
	test_bio &operator=(const test_bio &) = delete;
};

// A bio of a cgroup on a RAM disk.
struct cg_bio : test_bio {
	cg_bio(ram_bdev &rd, const std::string &path, u32 op, u64 sector, u32 sectors)
		: test_bio(&rd.bdev, op, sector, sectors)
	{
		bio_associate_blkg_from_css(&bio, &blkcg_of(path)->css);
	}
};

// Jiffies until the disk was handed 2048000 bytes read by the cgroup in 20
// bios of 200 sectors, submitted at once (at most 1000).
inline unsigned long jiffies_to_read_2mb(ram_bdev &rd, const std::string &path)
{
	std::vector<std::unique_ptr<cg_bio>> bios;
	for (int i = 0; i < 20; i++)
		bios.push_back(std::make_unique<cg_bio>(rd, path, BIO_OP_READ, (u64)i * 200, 200));
	unsigned long start = jiffies;
	for (auto &b : bios)
		submit_bio(&b->bio);
	ktest_run_tasks();
	while (rd.submitted.size() < bios.size() && jiffies - start < 1000) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	EXPECT_EQ(rd.submitted.size(), bios.size());
	return jiffies - start;
}

std::string dev_text(dev_t dev) { return std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev)); }

// Cgroups made by a test, removed deepest first at its end.
struct tree {
	std::vector<std::string> dirs;
	explicit tree(std::initializer_list<std::string> paths)
	{
		for (auto &p : paths) {
			EXPECT_EQ(init_mkdir(("/cg" + p).c_str(), 0755), 0) << p;
			dirs.push_back(p);
		}
		// A legacy hierarchy has its controllers everywhere.
		for (auto &p : dirs)
			if (io_cgrp_subsys_on_dfl_key > 0 && &p != &dirs.back())
				EXPECT_GT(cg_write(p + "/cgroup.subtree_control", "+io"), 0) << p;
	}
	~tree()
	{
		for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
			EXPECT_EQ(init_rmdir(("/cg" + *it).c_str()), 0) << *it;
		cgroup_test_settle();
	}
};

// The start-up the block-cgroup tests share, once per program: disks,
// tasks, cgroups and the punt worker, the throttling policy when asked (a
// disk made before it registers keeps no throttling), then a first disk,
// whose workers stay, not a test's tasks. Then the io controller's
// hierarchy: cgroup2 with "+io" for the root's children, or a legacy
// one with "blkio", on /cg.
inline void blkcg_test_boot(bool throttling, bool legacy = false)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_disk_boot();
	ktest_sched_boot();
	cgroup_test_boot();
	ASSERT_EQ(blkcg_punt_bio_init(), 0);
	if (throttling)
		ASSERT_EQ(throtl_init(), 0);
	{ ram_bdev first(0x008001ff, 8, 0); }
	ktest_run_tasks();
	ASSERT_EQ(init_mkdir("/cg", 0755), 0);
	if (legacy) {
		// Mount data is a page.
		static char opts[4096] = "blkio";
		ASSERT_EQ(init_mount("cgroup", "/cg", "cgroup", 0, opts), 0);
	} else {
		ASSERT_EQ(init_mount("none", "/cg", "cgroup2", 0, nullptr), 0);
		ASSERT_GT(cg_write("/cgroup.subtree_control", "+io"), 0);
	}
}

} // namespace

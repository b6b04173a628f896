// What the block-cgroup tests share: the files of a "cgroup2" mounted on
// /cg, the controller state of a cgroup by path, cgroups made for a test,
// and bios that record their ends. Include after the system headers.
#pragma once

#include <string>
#include <vector>

#include "../kernel/cgroup/cgroup_files.h"
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernfs.h>

namespace {

std::string cg_read(const std::string &path) { return cgfs_read("/cg" + path); }
long cg_write(const std::string &path, const std::string &text) { return cgfs_write("/cg" + path, text); }

struct blkcg *blkcg_of(const std::string &path)
{
	if (path.empty())
		return &blkcg_root;
	struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path.c_str(), nullptr);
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
		for (auto &p : dirs)
			if (&p != &dirs.back())
				EXPECT_GT(cg_write(p + "/cgroup.subtree_control", "+io"), 0) << p;
	}
	~tree()
	{
		for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
			EXPECT_EQ(init_rmdir(("/cg" + *it).c_str()), 0) << *it;
		cgroup_test_settle();
	}
};

} // namespace

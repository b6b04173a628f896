// The throttling fuzz targets' world: a RAM disk (8:0) and a cgroup "f"
// on a mounted hierarchy of the io controller (cgroup2, or a legacy one
// with "blkio"), with the policy registered; writes go through the cgroup
// files as a user's would. Include after fuzz.h.
#pragma once

#include "sim/ram_bdev.h"

#include "../../block/blk-throttle.h"
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernfs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <uapi/fcntl.h>

// From the test support, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_sched_boot();
void ktest_vfs_settle();
int cgroup_workqueues_init(void);
int cgroup_bpf_destroy_wq_init(void);
int cgroup1_workqueue_init(void);

namespace throtl_env {

ram_bdev *disk;
struct throtl_grp *tg;

// The write's result: the length written or a negative error.
inline long write_file(const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	fuzz_check(!IS_ERR(f), "open %s: %ld", path, PTR_ERR(f));
	loff_t pos = 0;
	long n = (long)kernel_write(f, text, len, &pos);
	filp_close(f, nullptr);
	// The file's last reference goes at once, not with the next input's.
	ktest_vfs_settle();
	return n;
}

// Boots what the targets need and makes the cgroup's group on the disk.
inline void setup(bool legacy)
{
	static char opts[4096] = "blkio";
	ktest_vfs_boot();
	ktest_sched_boot();
	seq_file_init();
	if (!cgroup_offline_wq)
		cgroup_workqueues_init();
	if (!cgroup_pidlist_destroy_wq)
		cgroup1_workqueue_init();
	cgroup_bpf_destroy_wq_init();
	if (!cgroup_boot_cset.subsys[cpu_cgrp_id])
		cgroup_init_early_boot();
	proc_root_init_boot();
	cgroup_init_boot();
	fuzz_check(blkcg_punt_bio_init() == 0);
	fuzz_check(throtl_init() == 0);
	disk = new ram_bdev(MKDEV(8, 0), 256, 0, "fuzzdisk");
	fuzz_check(init_mkdir("/cg", 0755) == 0);
	if (legacy) {
		fuzz_check(init_mount("cgroup", "/cg", "cgroup", 0, opts) == 0);
	} else {
		fuzz_check(init_mount("none", "/cg", "cgroup2", 0, nullptr) == 0);
		fuzz_check(write_file("/cg/cgroup.subtree_control", "+io", 3) == 3);
	}
	fuzz_check(init_mkdir("/cg/f", 0755) == 0);
	long made = legacy ? write_file("/cg/f/blkio.throttle.read_bps_device", "8:0 0\n", 6)
			   : write_file("/cg/f/io.max", "8:0 rbps=0\n", 11);
	fuzz_check(made == (legacy ? 6 : -ERANGE), "first write %ld", made);
	struct kernfs_node *kn = kernfs_walk_and_get_ns(io_cgrp_subsys.root->cgrp.kn, "f", nullptr);
	fuzz_check(kn);
	kernfs_put(kn);
	struct blkcg *blkcg = css_to_blkcg(((struct cgroup *)kn->priv)->subsys[io_cgrp_id]);
	tg = blkg_to_tg(blkg_lookup(blkcg, disk->queue));
	// The write made the group even where its value was refused.
	fuzz_check(tg);
}

// The limits as they stand, for comparing before and after a write.
struct limits {
	u64 bps[2], bps_conf[2];
	u32 iops[2], iops_conf[2];
	static limits of(struct throtl_grp *g)
	{
		limits l;
		memcpy(l.bps, g->bps, sizeof(l.bps));
		memcpy(l.bps_conf, g->bps_conf, sizeof(l.bps_conf));
		memcpy(l.iops, g->iops, sizeof(l.iops));
		memcpy(l.iops_conf, g->iops_conf, sizeof(l.iops_conf));
		return l;
	}
	bool operator==(const limits &o) const { return !memcmp(this, &o, sizeof(*this)); }
};

inline bool expected_error(long ret)
{
	return ret == -EINVAL || ret == -ERANGE || ret == -ENODEV || ret == -EOPNOTSUPP || ret == -ENOMEM;
}

} // namespace throtl_env

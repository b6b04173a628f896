// Shared pieces of the memory-cgroup tests: the cgroup core started as
// start-up starts it (with /proc, where /proc/cgroups lives), a hierarchy
// at /cg, and reading and writing its files through the VFS. Include after
// the system headers.
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <uapi/fcntl.h>

int cgroup_workqueues_init(void);
int cgroup_bpf_destroy_wq_init(void);
int cgroup1_workqueue_init(void);

// After the process boot: the cgroup core's work queues, early and main
// start-up, and (swap_files) the swap files the memory tables get at start-up.
inline void memcg_test_cgroup_boot(bool swap_files)
{
	if (!cgroup_offline_wq)
		cgroup_workqueues_init();
	if (!cgroup_pidlist_destroy_wq)
		cgroup1_workqueue_init();
	// Removed groups release their programs there.
	cgroup_bpf_destroy_wq_init();
	if (!cgroup_boot_cset.subsys[cpu_cgrp_id])
		cgroup_init_early_boot();
	ktest_proc_root_boot();
	cgroup_init_boot();
	if (swap_files)
		mem_cgroup_swap_init();
}

// A file under /cg: bytes written or the error.
inline long cg_write(const std::string &path, const std::string &text)
{
	struct file *f = filp_open(("/cg" + path).c_str(), O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long n = (long)kernel_write(f, text.data(), text.size(), &pos);
	filp_close(f, nullptr);
	return n;
}

// A file's text, or the error as "E<n>".
inline std::string cg_read(const std::string &path)
{
	struct file *f = filp_open(("/cg" + path).c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "E" + std::to_string(PTR_ERR(f));
	static char buf[4096];
	loff_t pos = 0;
	long n = (long)kernel_read(f, buf, sizeof(buf), &pos);
	filp_close(f, nullptr);
	return n < 0 ? "E" + std::to_string(n) : std::string(buf, (size_t)n);
}

// cgroup2 at /cg with the memory controller given to the root's children.
inline void memcg_test_mount_v2()
{
	ASSERT_EQ(init_mkdir("/cg", 0755), 0);
	ASSERT_EQ(init_mount("none", "/cg", "cgroup2", 0, nullptr), 0);
	ASSERT_GT(cg_write("/cgroup.subtree_control", "+memory"), 0);
}

// Once per program: the file system, processes, sequence files, the cgroup
// core and cgroup2 at /cg with the memory controller for the root's children.
inline void memcg_test_boot_once(bool swap_files)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_vfs_boot();
	ktest_process_boot();
	seq_file_init();
	memcg_test_cgroup_boot(swap_files);
	memcg_test_mount_v2();
}

// The css's reference count as this processor's counter holds it (differences only).
inline unsigned long css_refs(struct mem_cgroup *memcg)
{
	unsigned long *count = __percpu_ref_counter(&memcg->css.refcnt);
	return count ? *count : 0;
}

// The cgroup at path below /cg ("a/b"), or null.
inline struct cgroup *cg_of(const std::string &path)
{
	struct kernfs_node *kn = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, path.c_str(), nullptr);
	if (!kn)
		return nullptr;
	kernfs_put(kn);
	return (struct cgroup *)kn->priv;
}

inline struct mem_cgroup *memcg_at(const std::string &path)
{
	struct cgroup *cg = cg_of(path);
	return cg ? mem_cgroup_from_css(cg->subsys[memory_cgrp_id]) : nullptr;
}

// Makes /cg<path> ("/a"), kept in made for removal: its memory cgroup, or null.
inline struct mem_cgroup *memcg_test_make(const std::string &path, std::vector<std::string> &made)
{
	if (init_mkdir(("/cg" + path).c_str(), 0755))
		return nullptr;
	made.push_back(path);
	return memcg_at(path.substr(1));
}

// Removes the cgroups made, newest first, and lets them go offline and be freed.
inline void memcg_test_remove(std::vector<std::string> &made)
{
	memcg_drain_local_stock();
	for (auto it = made.rbegin(); it != made.rend(); ++it)
		EXPECT_EQ(init_rmdir(("/cg" + *it).c_str()), 0) << *it;
	made.clear();
	for (int i = 0; i < 3; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
}

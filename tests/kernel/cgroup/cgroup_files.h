// What the cgroup tests share: the start-up steps they need, letting removed
// cgroups go, and whole-file reads and writes of interface files. Include
// after the system headers.
#pragma once

#include <string>

#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>

int cgroup_workqueues_init(void);
int cgroup1_workqueue_init(void);
int cgroup_bpf_destroy_wq_init(void);

// The file systems, the cgroup queues and both start-up steps, once per program.
static inline void cgroup_test_boot()
{
	ktest_vfs_boot();
	seq_file_init();
	if (!cgroup_offline_wq)
		cgroup_workqueues_init();
	if (!cgroup_pidlist_destroy_wq)
		cgroup1_workqueue_init();
	// Removed groups release their programs there.
	cgroup_bpf_destroy_wq_init();
	if (!cgroup_boot_cset.subsys[cpu_cgrp_id])
		cgroup_init_early_boot();
	// /proc/cgroups is registered at start-up.
	proc_root_init_boot();
	cgroup_init_boot();
}

// Lets removed cgroups go offline, be released and freed, and closed files
// drop their mount references.
static inline void cgroup_test_settle()
{
	for (int i = 0; i < 4; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
}

// The file's text, or "error N".
static inline std::string cgfs_read(const std::string &path)
{
	struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "error " + std::to_string(PTR_ERR(f));
	std::string out;
	char buf[512];
	loff_t pos = 0;
	ssize_t n;
	while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
		out.append(buf, (size_t)n);
	filp_close(f, nullptr);
	return n < 0 ? "error " + std::to_string(n) : out;
}

// The write's result: the length written or a negative error.
static inline long cgfs_write(const std::string &path, const std::string &text)
{
	struct file *f = filp_open(path.c_str(), O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long n = (long)kernel_write(f, text.data(), text.size(), &pos);
	filp_close(f, nullptr);
	return n;
}

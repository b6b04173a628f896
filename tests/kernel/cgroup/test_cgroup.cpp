// Control-group start-up: the seven controllers' ids and names, their root
// states in the boot css set, and the two switches that turn controllers
// off everywhere or only for version-1 mounts.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include "support/kfs.h"

int cgroup_workqueues_init(void);

namespace {

const struct setup_switch *find_switch(const char *name)
{
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, name))
			return &setup_switch_table()[i];
	return nullptr;
}

int run_switch(const char *name, const char *value)
{
	const struct setup_switch *sw = find_switch(name);
	EXPECT_NE(sw, nullptr) << name;
	std::string copy = value;
	return sw ? sw->setup_func(copy.data()) : -1;
}

} // namespace

TEST(cgroup_start_up, controllers_switches_and_the_boot_css_set)
{
	// Making the first tasks runs the early start-up.
	ktest_vfs_boot();
	if (!cgroup_offline_wq)
		cgroup_workqueues_init();
	const char *names[] = {"cpu", "cpuacct", "io", "memory", "net_cls", "pids", "rdma"};
	const char *legacy[] = {"cpu", "cpuacct", "blkio", "memory", "net_cls", "pids", "rdma"};
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		EXPECT_EQ(cgroup_subsys_records[i].id, i);
		EXPECT_STREQ(cgroup_subsys_records[i].name, names[i]);
		EXPECT_STREQ(cgroup_subsys_records[i].legacy_name, legacy[i]);
	}
	// The early controllers have their root states before anything else.
	EXPECT_NE(cgroup_boot_cset.subsys[cpu_cgrp_id], nullptr);
	EXPECT_NE(cgroup_boot_cset.subsys[cpuacct_cgrp_id], nullptr);
	EXPECT_EQ(cgroup_boot_cset.subsys[pids_cgrp_id], nullptr);
	EXPECT_EQ(init_task.cgroups, &cgroup_boot_cset);

	{
		KlogCapture log;
		EXPECT_EQ(run_switch("cgroup_disable=", ",pids,,nosuch"), 1);
		EXPECT_EQ(log.texts(), std::vector<std::string>{"cgroup: Disabling pids control group subsystem"});
		EXPECT_EQ(log.lines().at(0).level, 6);
	}
	EXPECT_FALSE(cgroup_controller_enabled(pids_cgrp_id));
	EXPECT_TRUE(cgroup_controller_enabled(memory_cgrp_id));

	EXPECT_EQ(run_switch("cgroup_no_v1=", "memory,named"), 1);
	EXPECT_EQ(cgroup_no_v1_mask, 1u << memory_cgrp_id);
	EXPECT_TRUE(cgroup_no_v1_named);

	// /proc/cgroups is registered at start-up.
	proc_root_init_boot();
	KlogCapture log;
	cgroup_init_boot();
	EXPECT_EQ(log.texts(), std::vector<std::string>{"cgroup: Disabling memory control group subsystem in v1 mounts"});
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		ASSERT_NE(cgroup_boot_cset.subsys[i], nullptr) << names[i];
		EXPECT_EQ(cgroup_boot_cset.subsys[i]->ss, &cgroup_subsys_records[i]);
		EXPECT_TRUE(cgroup_boot_cset.subsys[i]->flags & CSS_STATE_NOREF);
		EXPECT_TRUE(cgroup_boot_cset.subsys[i]->flags & CSS_STATE_ONLINE);
	}
	// Only enabled controllers are bound to the default hierarchy.
	EXPECT_EQ(cgrp_dfl_root.subsys_mask, 0x7fu & ~(1u << pids_cgrp_id));

	EXPECT_EQ(run_switch("cgroup_no_v1=", "all"), 1);
	EXPECT_EQ(cgroup_no_v1_mask, 0xffffu);
}

// Workqueues on the "workqueue" bus: the unbound CPU mask at its root, one
// device per workqueue made with WQF_SYSFS (the unbound files only for
// unbound ones), writes that reach the workqueue, and the device gone
// before its workqueue is.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "../../kernel/workqueue_internal.h"
#include "support/kwarn.h"
#include <zelvo/device.h>
#include <zelvo/errno.h>

namespace {

class wq_sysfs : public ::testing::Test {
protected:
	// The bus comes last, once the workers, the file system and the device model it builds on are
	// up.
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(wq_sysfs_bus_init(), 0);
	}
	void SetUp() override { ktest_run_tasks(); }
	void TearDown() override { ktest_run_tasks(); }
};

TEST_F(wq_sysfs, the_bus_root_holds_the_unbound_cpu_mask)
{
	EXPECT_NE(ksysfs_node("bus/workqueue"), nullptr);
	// The mask is printed in hex: bit 0 alone, for CPU 0.
	EXPECT_EQ(ksysfs_read("devices/virtual/workqueue/cpumask"), "1\n");
}

TEST_F(wq_sysfs, a_workqueue_shows_its_files_and_takes_writes)
{
	struct {
		const char *name;
		unsigned int flags;
		const char *per_cpu;
		// Tells whether nice and affinity_strict must exist; per_cpu and max_active are there for
		// both kinds.
		bool unbound_files;
	} cases[] = {
		{"wqs_unbound", WQF_UNBOUND | WQF_SYSFS, "0\n", true},
		{"wqs_percpu", WQF_SYSFS, "1\n", false},
	};
	for (auto &c : cases) {
		struct workqueue_struct *wq = alloc_workqueue(c.name, c.flags, 0);
		ASSERT_NE(wq, nullptr) << c.name;
		std::string dir = std::string("bus/workqueue/devices/") + c.name + "/";
		EXPECT_EQ(ksysfs_read((dir + "per_cpu").c_str()), c.per_cpu) << c.name;
		// A limit of 0 is refused. The accepted write returns 2, the bytes of "7\n" with its
		// newline, and the new limit is checked both in the workqueue and through the file.
		EXPECT_EQ(ksysfs_write((dir + "max_active").c_str(), "0"), -EINVAL) << c.name;
		EXPECT_EQ(ksysfs_write((dir + "max_active").c_str(), "7\n"), 2) << c.name;
		EXPECT_EQ(wq->saved_max_active, 7) << c.name;
		EXPECT_EQ(ksysfs_read((dir + "max_active").c_str()), "7\n") << c.name;
		EXPECT_EQ(ksysfs_node((dir + "nice").c_str()) != nullptr, c.unbound_files) << c.name;
		EXPECT_EQ(ksysfs_node((dir + "affinity_strict").c_str()) != nullptr, c.unbound_files) << c.name;
		if (c.unbound_files) {
			// Nice values run from -20 to 19, so 25 is refused and -5 is taken; reading it back
			// adds the newline.
			EXPECT_EQ(ksysfs_write((dir + "nice").c_str(), "25"), -EINVAL);
			EXPECT_EQ(ksysfs_write((dir + "nice").c_str(), "-5"), 2);
			EXPECT_EQ(ksysfs_read((dir + "nice").c_str()), "-5\n");
		}
		destroy_workqueue(wq);
		// Lets the other tasks finish their part of the teardown before the device is looked up.
		ktest_run_tasks();
		EXPECT_EQ(ksysfs_node(dir.c_str()), nullptr) << c.name << ": the device went with its workqueue";
	}
}

TEST_F(wq_sysfs, an_explicitly_ordered_workqueue_stays_off_the_bus)
{
	// The refusal comes with a kernel warning, which must be announced before the call that raises
	// it.
	ktest_expect_warning("kernel/workqueue.cpp:");
	struct workqueue_struct *wq = alloc_ordered_workqueue("wqs_ordered", WQF_SYSFS);
	EXPECT_EQ(wq, nullptr) << "its max_active must not change";
	EXPECT_EQ(ksysfs_node("bus/workqueue/devices/wqs_ordered"), nullptr);
}

} // namespace

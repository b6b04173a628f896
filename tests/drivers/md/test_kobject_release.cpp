// The release helper of kobjects whose holder waits for sysfs to let go:
// the waiter wakes once, after the last reference and not before.
#include "ktest.h"
#include "support/kfs.h"
#include "support/ktask.h"

#include <zelvo/kobject.h>
#include <zelvo/kobject_holder.h>
#include <zelvo/device.h>

namespace {

const struct kobj_type holder_ktype = {.release = dm_kobject_release, .sysfs_ops = &kobj_sysfs_ops};

TEST(kobject_release, waiter_wakes_once_after_the_last_reference)
{
	ktest_vfs_boot();
	ktest_workers_boot();
	static struct dm_kobject_holder holder;
	init_completion(&holder.completion);
	ASSERT_EQ(kobject_init_and_add(&holder.kobj, &holder_ktype, nullptr, "holder-test"), 0);
	kobject_get(&holder.kobj); // a reader's reference, as an open sysfs file holds

	int wakes = 0;
	struct task_struct *t = ktest_task_create("holder-waiter", [&] {
		wait_for_completion(&holder.completion);
		wakes++;
	});
	ktest_run_tasks();
	EXPECT_EQ(wakes, 0);

	kobject_del(&holder.kobj);
	kobject_put(&holder.kobj); // the owner's
	ktest_run_tasks();
	EXPECT_EQ(wakes, 0) << "a reference is still out";
	EXPECT_FALSE(ktest_task_done(t));

	kobject_put(&holder.kobj); // the reader's, the last
	ktest_run_tasks();
	EXPECT_EQ(wakes, 1);
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	// Signalled once: a second wait would sleep.
	EXPECT_EQ(holder.completion.done, 0u);
}

} // namespace

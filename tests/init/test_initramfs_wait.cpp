// Waiting for the RAM file system's unpacking job: a warning when it was
// never scheduled, otherwise a wait for that job and nothing else.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/async.h>
#include <zelvo/completion.h>
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/workqueue.h>
#include <zelvo/kthread.h>

#include <algorithm>
#include <string>

namespace {

struct gated_call {
	struct completion gate;
	bool done = false;
};

void gated_fn(void *data, async_cookie_t)
{
	auto *g = static_cast<gated_call *>(data);
	wait_for_completion(&g->gate);
	g->done = true;
}

} // namespace

TEST(wait_for_initramfs, warns_once_before_the_job_then_waits_for_it_alone)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	workqueue_init_boot();

	{
		KlogCapture log;
		wait_for_initramfs();
		wait_for_initramfs();
		auto texts = log.texts();
		EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
					[](const std::string &t) {
						return t.find("wait_for_initramfs() called before rootfs_initcalls") !=
						       std::string::npos;
					}),
			  1);
	}

	// A call of another domain that is still blocked does not hold the wait up.
	gated_call other, job;
	init_completion(&other.gate);
	init_completion(&job.gate);
	async_schedule(gated_fn, &other);
	initramfs_job_cookie = async_schedule_domain(gated_fn, &job, &initramfs_domain);
	ASSERT_NE(initramfs_job_cookie, 0u);
	struct task_struct *opener = ktest_task_create("opener", [&] { complete(&job.gate); });

	wait_for_initramfs();
	EXPECT_TRUE(job.done) << "returned before the job ended";
	EXPECT_FALSE(other.done);

	complete(&other.gate);
	async_synchronize_full();
	EXPECT_TRUE(other.done);
	ktest_task_finish(opener);
}

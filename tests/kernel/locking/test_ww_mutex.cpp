#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/ww_mutex.h>
#include <zelvo/irqflags.h>

class ww_mutex_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

TEST_F(ww_mutex_test, a_context_taking_a_lock_it_holds_gets_ealready)
{
	static DEFINE_WW_CLASS(cls);
	struct ww_mutex a;
	ww_mutex_init(&a, &cls);
	struct ww_context ctx;
	ww_acquire_init(&ctx, &cls);
	EXPECT_EQ(ww_mutex_lock(&a, &ctx), 0);
	EXPECT_EQ(a.holder_ctx, &ctx);
	EXPECT_EQ(ww_mutex_lock(&a, &ctx), -EALREADY);
	EXPECT_EQ(ww_mutex_trylock(&a, &ctx), 0);
	EXPECT_EQ(ctx.acquired, 1u);
	ww_mutex_unlock(&a);
	EXPECT_EQ(ctx.acquired, 0u);
	EXPECT_EQ(a.holder_ctx, nullptr);
	EXPECT_FALSE(ww_mutex_is_locked(&a));

	// Without a context it is a plain mutex.
	EXPECT_EQ(ww_mutex_lock(&a, nullptr), 0);
	EXPECT_EQ(a.holder_ctx, nullptr);
	ww_mutex_unlock(&a);
	ww_acquire_fini(&ctx);
}

TEST_F(ww_mutex_test, wait_die_makes_the_younger_context_back_off)
{
	static DEFINE_WD_CLASS(cls);
	struct ww_mutex lock, other;
	ww_mutex_init(&lock, &cls);
	ww_mutex_init(&other, &cls);
	struct ww_context old_ctx;
	ww_acquire_init(&old_ctx, &cls);
	ASSERT_EQ(ww_mutex_lock(&lock, &old_ctx), 0);

	// A younger context that holds a lock dies at once, without sleeping:
	// first for the older holder, then for an older waiter ahead of it.
	auto try_holding = [&](const char *what) {
		SCOPED_TRACE(what);
		int ret = 1;
		bool slept = true;
		struct task_struct *t = ktest_task_create("holding", [&] {
			struct ww_context ctx;
			ww_acquire_init(&ctx, &cls);
			EXPECT_EQ(ww_mutex_lock(&other, &ctx), 0);
			u32 switches = current->voluntary_switches;
			ret = ww_mutex_lock(&lock, &ctx);
			slept = current->voluntary_switches != switches;
			ww_mutex_unlock(&other);
			EXPECT_EQ(ctx.acquired, 0u);
		});
		ktest_run_tasks();
		EXPECT_TRUE(ktest_task_done(t));
		EXPECT_EQ(ret, -EDEADLK);
		EXPECT_FALSE(slept);
		ktest_task_put(t);
	};
	try_holding("older holder");
	EXPECT_TRUE(list_empty(&lock.base.wait_list));

	// With nothing held it queues behind the older holder.
	int queued_ret = 1;
	struct task_struct *young = ktest_task_create("young", [&] {
		struct ww_context ctx;
		ww_acquire_init(&ctx, &cls);
		queued_ret = ww_mutex_lock(&lock, &ctx);
		if (!queued_ret)
			ww_mutex_unlock(&lock);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(young));

	try_holding("older waiter");
	EXPECT_EQ(list_count_nodes(&lock.base.wait_list), 1u) << "only the one without locks waits";

	ww_mutex_unlock(&lock);
	ktest_run_tasks();
	EXPECT_EQ(queued_ret, 0);
	EXPECT_FALSE(ww_mutex_is_locked(&lock));
	ktest_task_put(young);
}

TEST_F(ww_mutex_test, wound_wait_wounds_the_younger_holder)
{
	static DEFINE_WW_CLASS(cls);
	struct ww_mutex lock, held, busy;
	ww_mutex_init(&lock, &cls);
	ww_mutex_init(&held, &cls);
	ww_mutex_init(&busy, &cls);
	struct ww_context old_ctx, young_ctx;
	ww_acquire_init(&old_ctx, &cls);
	ASSERT_EQ(ww_mutex_lock(&held, &old_ctx), 0);
	// busy is held without a context, so only the wound can make a waiter back off.
	ASSERT_EQ(ww_mutex_lock(&busy, nullptr), 0);

	bool go = false;
	int ret = 1;
	u16 wounded_seen = 0;
	struct task_struct *young = ktest_task_create("young", [&] {
		ww_acquire_init(&young_ctx, &cls);
		EXPECT_EQ(ww_mutex_lock(&lock, &young_ctx), 0);
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (go)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		wounded_seen = young_ctx.wounded;
		// Its next wait while holding a lock: back off.
		ret = ww_mutex_lock(&busy, &young_ctx);
		ww_mutex_unlock(&lock);
	});
	ktest_run_tasks();
	ASSERT_EQ(lock.holder_ctx, &young_ctx);

	// The older context blocks on the younger one's lock: it wounds it and
	// wakes it, the younger backs off and the older gets the lock.
	go = true;
	EXPECT_EQ(ww_mutex_lock(&lock, &old_ctx), 0);
	EXPECT_TRUE(ktest_task_done(young));
	EXPECT_EQ(wounded_seen, 1u);
	EXPECT_EQ(ret, -EDEADLK);
	EXPECT_EQ(young_ctx.acquired, 0u) << "the unlock dropped it";
	EXPECT_EQ(lock.holder_ctx, &old_ctx);
	EXPECT_EQ(old_ctx.acquired, 2u);
	EXPECT_FALSE(old_ctx.wounded);
	ww_mutex_unlock(&lock);
	ww_mutex_unlock(&held);
	ww_mutex_unlock(&busy);
	EXPECT_EQ(old_ctx.acquired, 0u);
	ktest_task_put(young);
}

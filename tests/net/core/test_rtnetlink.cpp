// The routing-netlink lock: taking and releasing it, the count that takes
// it at zero, the assertion's message once per site, and buffers whose
// freeing waits for the release.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/rtnetlink.h>
#include <zelvo/netdevice.h>
#include <net/net_namespace.h>
#include <zelvo/sched.h>

namespace {

struct rtnl_test : ktest_task_fixture {
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		ktest_netdev_boot();
	}
};

} // namespace

TEST_F(rtnl_test, lock_trylock_and_the_holder_test)
{
	EXPECT_FALSE(rtnl_is_locked());
	rtnl_lock();
	EXPECT_TRUE(rtnl_is_locked());
	EXPECT_FALSE(rtnl_trylock()) << "held already";
	rtnl_unlock();
	EXPECT_FALSE(rtnl_is_locked());
	ASSERT_TRUE(rtnl_trylock());
	__rtnl_unlock();
	EXPECT_EQ(rtnl_lock_killable(), 0);
	rtnl_unlock();
}

TEST_F(rtnl_test, a_fatal_signal_ends_the_killable_wait)
{
	int ret = 1;
	rtnl_lock();
	struct task_struct *t = ktest_task_create("rtnl-waiter", [&] { ret = rtnl_lock_killable(); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	t->pending.signal.sig[0] = SIGKILL_PENDING_BIT;
	t->thread_flags |= _TIF_SIGPENDING;
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_EQ(ret, -EINTR);
	EXPECT_TRUE(rtnl_is_locked()) << "still ours";
	rtnl_unlock();
	ktest_task_put(t);
}

TEST_F(rtnl_test, the_count_takes_the_lock_only_at_zero)
{
	refcount_t r = REFCOUNT_INIT(2);
	EXPECT_FALSE(refcount_dec_and_rtnl_lock(&r));
	EXPECT_FALSE(rtnl_is_locked());
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_and_rtnl_lock(&r));
	EXPECT_TRUE(rtnl_is_locked());
	EXPECT_EQ(refcount_read(&r), 0u);
	rtnl_unlock();
}

TEST_F(rtnl_test, the_assertion_speaks_once_per_site_and_goes_on)
{
	// The device list's two changes are two sites of the kernel's own.
	struct net_device dev = {};
	dev.nd_net = &init_net;
	ASSERT_EQ(netdev_name_entry_alloc(&dev), 0);
	u32 seq = init_net.dev_list_seq;
	KlogCapture log;
	rtnl_lock();
	list_netdevice(&dev);
	unlist_netdevice(&dev);
	rtnl_unlock();
	EXPECT_FALSE(log.contains("RTNL: assertion failed")) << "held: nothing to say";

	for (int i = 0; i < 3; i++) {
		list_netdevice(&dev);
		unlist_netdevice(&dev);
	}
	EXPECT_EQ(init_net.dev_list_seq, seq + 8) << "each call went on";
	std::vector<std::string> said;
	for (auto &t : log.texts())
		if (t.find("RTNL: assertion failed at ") == 0)
			said.push_back(t);
	ASSERT_EQ(said.size(), 2u) << log.joined();
	EXPECT_NE(said[0], said[1]) << "one message per site";
	for (auto &t : said)
		EXPECT_EQ(t.find("RTNL: assertion failed at net/core/dev_names.cpp ("), 0u) << t;
	netdev_name_entry_free(&dev);
}

#include "skb_env.h"

namespace {
int freed;
void count_free(struct sk_buff *skb) { freed++; }
} // namespace

TEST_F(rtnl_test, buffers_put_off_under_the_lock_are_freed_by_the_next_release)
{
	skb_test_boot();
	unsigned long heads = ktest_slab_cache_objects(skbuff_head_cache);
	struct sk_buff *skbs[3];
	for (auto &skb : skbs) {
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb->destructor = count_free;
	}
	// Two chains: a..b, then c in front of them.
	skbs[0]->next = skbs[1];
	freed = 0;
	rtnl_lock();
	rtnl_kfree_skbs(skbs[0], skbs[1]);
	rtnl_kfree_skbs(skbs[2], skbs[2]);
	rtnl_kfree_skbs(nullptr, skbs[2]);
	rtnl_kfree_skbs(skbs[2], nullptr);
	EXPECT_EQ(skbs[2]->next, skbs[0]) << "the newer chain goes in front";
	EXPECT_EQ(freed, 0) << "still allocated while the lock is held";
	EXPECT_EQ(ktest_slab_cache_objects(skbuff_head_cache), heads + 3);
	rtnl_unlock();
	EXPECT_EQ(freed, 3);
	EXPECT_EQ(ktest_slab_cache_objects(skbuff_head_cache), heads);

	// The release without the to-do step frees them too, and an empty chain is nothing.
	struct sk_buff *one = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(one, nullptr);
	one->destructor = count_free;
	ASSERT_TRUE(rtnl_trylock());
	rtnl_kfree_skbs(one, one);
	__rtnl_unlock();
	EXPECT_EQ(freed, 4);
	rtnl_lock();
	rtnl_unlock();
	EXPECT_EQ(freed, 4);
}

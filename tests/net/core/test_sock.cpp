// Protocol socks: the namespace counts of user and kernel socks, the
// defaults, cookies, clones and the life that in-flight buffers extend;
// cached routes and timers; and the ownership lock with its backlog.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include "support/ksockproto.h"
#include <net/sock.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/bottom_half.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/delay.h>
#include <uapi/socket_numbers.h>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

struct sock_test : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	void TearDown() override
	{
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
};

// A route over a device of the given features and limits, freed at its last reference.
struct test_route {
	struct net_device dev = {};
	struct dst_ops ops = {};
	struct dst_entry *dst = nullptr;
	bool valid = true;
	explicit test_route(netdev_features_t features = 0, u32 gso_max = 65536)
	{
		dev.features = features;
		dev.gso_max_size = dev.gso_ipv4_max_size = gso_max;
		dev.gso_max_segs = 64;
		ops.kmem_cachep = kmem_cache_create("test_sock_dst", sizeof(struct dst_entry), 0, 0, nullptr);
		ops.check = [](struct dst_entry *d, u32 cookie) -> struct dst_entry * { return cookie == 7 ? d : nullptr; };
		dst = (struct dst_entry *)kmem_cache_zalloc(ops.kmem_cachep, GFP_KERNEL);
		dst->ops = &ops;
		dst->dev = &dev;
		// The device's own reference and the route's, which its destruction drops.
		refcount_set(&dev.refcnt, 2);
		rcuref_init(&dst->refcnt, 1);
	}
	~test_route()
	{
		rcu_test_end_grace_period();
		kmem_cache_destroy(ops.kmem_cachep);
	}
};

} // namespace

TEST_F(sock_test, user_socks_count_in_their_namespace_and_kernel_socks_do_not)
{
	ktest_proto p("KCOUNT");
	ASSERT_EQ(p.reg(), 0);
	int inuse = sock_inuse_get(&init_net), active = atomic_read(&init_net.ns.count);
	unsigned int passive = refcount_read(&init_net.passive_refs);

	struct sock *user = ksock_new(&p, 0), *kern = ksock_new(&p, 1);
	ASSERT_TRUE(user && kern);
	EXPECT_EQ(sock_inuse_get(&init_net), inuse + 1);
	EXPECT_EQ(atomic_read(&init_net.ns.count), active + 1);
	EXPECT_EQ(refcount_read(&init_net.passive_refs), passive + 1) << "the kernel sock's passive reference";
	EXPECT_TRUE(user->skc_net_refcnt && !kern->skc_net_refcnt && kern->sk_kern_sock);

	KlogCapture log;
	sk_net_refcnt_upgrade(kern);
	EXPECT_EQ(sock_inuse_get(&init_net), inuse + 2);
	EXPECT_EQ(refcount_read(&init_net.passive_refs), passive);
	EXPECT_EQ(atomic_read(&init_net.ns.count), active + 2);
	EXPECT_FALSE(log.contains("WARNING"));
	sk_net_refcnt_upgrade(kern);
	EXPECT_TRUE(log.contains("WARNING")) << "an upgrade of a counted reference warns";
	EXPECT_EQ(sock_inuse_get(&init_net), inuse + 2) << "and changes nothing";
	EXPECT_EQ(refcount_read(&init_net.passive_refs), passive);
	EXPECT_EQ(atomic_read(&init_net.ns.count), active + 2);

	sock_put(user);
	sock_put(kern);
	EXPECT_EQ(sock_inuse_get(&init_net), inuse);
	EXPECT_EQ(refcount_read(&init_net.passive_refs), passive);
	EXPECT_EQ(atomic_read(&init_net.ns.count), active);
	EXPECT_EQ(p.destructs, 2);
}

TEST_F(sock_test, defaults_without_a_socket_and_with_one)
{
	ktest_proto p("KDEFAULT");
	struct sock *sk = ksock_new(&p);
	ASSERT_NE(sk, nullptr);
	EXPECT_EQ(sk->sk_uid, 0u);
	EXPECT_EQ(sk->sk_wq, nullptr);
	EXPECT_EQ(sk->sk_socket, nullptr);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 1u);
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u) << "the sock's own unit";
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_ZAPPED));
	EXPECT_EQ(sk->sk_rcvbuf, 180224);
	EXPECT_EQ(sk->sk_sndbuf, 180224);
	EXPECT_EQ(sk->sk_allocation, GFP_KERNEL);
	EXPECT_EQ(sk->sk_peek_off, -1);
	EXPECT_EQ(sk->sk_rcvlowat, 1);
	EXPECT_EQ(sk->sk_rcvtimeo, MAX_SCHEDULE_TIMEOUT);
	EXPECT_EQ(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT);
	EXPECT_EQ(sk->sk_stamp, -1000000000LL);
	EXPECT_EQ(sk->sk_pacing_rate, ~0UL);
	EXPECT_EQ(sk->sk_pacing_shift, 10);
	EXPECT_EQ(sk->skc_incoming_cpu, -1);
	EXPECT_EQ(sk->skc_tx_queue_mapping, 0xFFFF);
	EXPECT_EQ(sk->skc_rx_queue_mapping, 0xFFFF);
	EXPECT_TRUE(sk->sk_use_task_frag);
	EXPECT_EQ(sk->sk_data_ready, sk_default_data_ready);
	sock_put(sk);

	ksock_socket s(2);
	sk = ksock_new(&p, 0, &s.sock);
	ASSERT_NE(sk, nullptr);
	EXPECT_EQ(sk->sk_wq, &s.sock.wq);
	EXPECT_EQ(s.sock.sk, sk);
	EXPECT_EQ(sk->sk_type, 2);
	sock_put(sk);
}

TEST_F(sock_test, a_cache_allocation_keeps_the_first_word_of_the_hash_link)
{
	ktest_proto p("KCACHE", {.cache = true, .obj_size = sizeof(struct sock) + 40});
	ASSERT_EQ(p.reg(), 0);
	ASSERT_NE(p.prot.slab, nullptr);
	struct sock *sk = ksock_new(&p);
	ASSERT_NE(sk, nullptr);
	// A reader may still be walking through it when it comes back from the cache.
	sk->skc_node.next = (struct hlist_node *)0x5;
	memset((char *)sk + sizeof(struct sock), 0xAB, 40);
	sock_put(sk);
	rcu_test_end_grace_period();
	struct sock *again = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &p.prot, 0);
	ASSERT_EQ(again, sk) << "the cache hands the object out again";
	EXPECT_EQ(again->skc_node.next, (struct hlist_node *)0x5);
	EXPECT_EQ(again->skc_node.pprev, nullptr);
	// What the last user set is gone: sock_init_data had set these.
	EXPECT_EQ(again->sk_rcvbuf, 0);
	EXPECT_EQ(again->sk_peek_off, 0);
	EXPECT_EQ(again->sk_data_ready, nullptr);
	EXPECT_EQ(refcount_read(&again->skc_refcnt), 0u);
	EXPECT_EQ(again->skc_state, 0);
	bool tail_zero = true;
	for (size_t i = sizeof(struct sock); i < p.prot.obj_size; i++)
		tail_zero &= ((unsigned char *)again)[i] == 0;
	EXPECT_TRUE(tail_zero) << "the protocol's own fields";
	sock_init_data(nullptr, again);
	sock_put(again);
}

TEST_F(sock_test, cookies_are_given_in_order_once_per_sock)
{
	ktest_proto p("KCOOKIE");
	struct sock *a = ksock_new(&p), *b = ksock_new(&p);
	EXPECT_EQ(atomic64_read(&a->skc_cookie), 0) << "none until asked for";
	EXPECT_EQ(sock_gen_cookie(a), 1u) << "the first cookie of the system";
	EXPECT_EQ(sock_gen_cookie(b), 2u);
	EXPECT_EQ(sock_gen_cookie(a), 1u) << "kept for life";
	sock_put(a);
	sock_put(b);
}

TEST_F(sock_test, buffers_in_flight_keep_a_closed_sock_until_the_last_destructor)
{
	ktest_proto p("KFLIGHT");
	struct sock *sk = ksock_new(&p);
	int inuse = sock_inuse_get(&init_net);
	struct sk_buff *a = sock_wmalloc(sk, 100, 0, GFP_KERNEL), *b = sock_wmalloc(sk, 200, 0, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + a->truesize + b->truesize);
	sock_put(sk);
	EXPECT_EQ(p.destructs, 0) << "queued in a device still";
	EXPECT_EQ(sock_inuse_get(&init_net), inuse);
	kfree_skb(a);
	EXPECT_EQ(p.destructs, 0);
	kfree_skb(b);
	EXPECT_EQ(p.destructs, 1) << "the last sock_wfree frees it";
	EXPECT_EQ(sock_inuse_get(&init_net), inuse - 1);
}

TEST_F(sock_test, clones_copy_around_the_hash_link_and_count)
{
	ktest_proto p("KCLONE", {.cache = true});
	ASSERT_EQ(p.reg(), 0);
	ksock_socket s;
	struct sock *parent = ksock_new(&p, 0, &s.sock);
	parent->skc_node.next = (struct hlist_node *)0x10;
	parent->skc_node.pprev = (struct hlist_node **)0x20;
	parent->skc_incoming_cpu = 5;
	parent->skc_rx_queue_mapping = 3;
	parent->sk_userlocks = SK_USERLOCK_SNDBUF | SK_USERLOCK_BINDADDR | SK_USERLOCK_BINDPORT;
	parent->sk_mark = 0x1234;
	parent->sk_err = 104;
	parent->sk_priority = 6;
	parent->sk_user_data = (void *)0x1001;
	sock_set_flag(parent, SK_FLAG_DONE);
	sock_set_flag(parent, SK_FLAG_KEEPOPEN);
	int inuse = sock_inuse_get(&init_net);

	struct sock *child = sk_clone_lock(parent, GFP_ATOMIC);
	ASSERT_NE(child, nullptr);
	EXPECT_TRUE(in_softirq()) << "returned with its spin lock taken";
	bh_unlock_sock(child);
	EXPECT_EQ(child->skc_node.next, nullptr) << "not on the parent's hash chain";
	EXPECT_EQ(child->skc_node.pprev, nullptr);
	EXPECT_EQ(refcount_read(&child->skc_refcnt), 2u);
	EXPECT_EQ(refcount_read(&child->sk_wmem_alloc), 1u);
	EXPECT_EQ(child->skc_incoming_cpu, 0);
	EXPECT_EQ(child->skc_tx_queue_mapping, 0xFFFF);
	EXPECT_EQ(child->skc_rx_queue_mapping, 0) << "the uncopied region";
	EXPECT_EQ(child->sk_userlocks, SK_USERLOCK_SNDBUF | SK_USERLOCK_BINDADDR) << "the port bound bit is the parent's";
	EXPECT_EQ(child->sk_mark, 0x1234u);
	EXPECT_EQ(child->sk_err, 0);
	EXPECT_EQ(child->sk_priority, 0u);
	EXPECT_EQ(child->sk_user_data, nullptr) << "bit 0: not for clones";
	EXPECT_FALSE(sock_flag(child, SK_FLAG_DONE));
	EXPECT_TRUE(sock_flag(child, SK_FLAG_KEEPOPEN));
	EXPECT_EQ(child->sk_socket, nullptr);
	EXPECT_EQ(child->sk_wq, nullptr);
	EXPECT_EQ(child->sk_memcg, nullptr);
	EXPECT_EQ(child->sk_prot_creator, &p.prot);
	EXPECT_EQ(child->sk_lock.owned, 0);
	EXPECT_EQ(sock_inuse_get(&init_net), inuse + 1);
	EXPECT_EQ(p.sockets, 0) << "no live-sock counter for this protocol";
	__sock_put(child);
	sock_put(child);
	EXPECT_EQ(p.destructs, 1);
	parent->sk_user_data = nullptr;
	parent->skc_node.next = nullptr;
	parent->skc_node.pprev = nullptr;
	sock_put(parent);
}

TEST_F(sock_test, a_clone_whose_filter_cannot_be_charged_fails_without_the_destructor)
{
	ktest_proto p("KFILTER");
	struct sock *parent = ksock_new(&p);
	auto *fp = (struct sk_filter *)kzalloc(sizeof(struct sk_filter), GFP_KERNEL);
	refcount_set(&fp->refcnt, 1);
	parent->sk_filter = fp;
	int inuse = sock_inuse_get(&init_net);

	// With option memory to spare the child shares the filter, charged to its own count.
	struct sock *child = sk_clone_lock(parent, GFP_ATOMIC);
	ASSERT_NE(child, nullptr);
	bh_unlock_sock(child);
	EXPECT_EQ(child->sk_filter, fp);
	EXPECT_EQ(refcount_read(&fp->refcnt), 2u);
	EXPECT_GT(atomic_read(&child->sk_omem_alloc), 0);
	__sock_put(child);
	sock_put(child);
	EXPECT_EQ(refcount_read(&fp->refcnt), 1u);
	EXPECT_EQ(p.destructs, 1);

	int optmem = sysctl_optmem_max;
	sysctl_optmem_max = 8;
	child = sk_clone_lock(parent, GFP_ATOMIC);
	sysctl_optmem_max = optmem;
	EXPECT_EQ(child, nullptr);
	EXPECT_FALSE(in_softirq()) << "the failed child's lock is released";
	EXPECT_EQ(p.destructs, 1) << "the protocol never saw the child";
	EXPECT_EQ(refcount_read(&fp->refcnt), 1u);
	EXPECT_EQ(sock_inuse_get(&init_net), inuse);
	parent->sk_filter = nullptr;
	kfree(fp);
	sock_put(parent);
}

TEST_F(sock_test, routes_are_checked_and_set_with_the_devices_capabilities)
{
	ktest_proto p("KROUTE");
	struct sock *sk = ksock_new(&p);
	sk->skc_family = AF_INET;
	sk->sk_type = SOCK_DGRAM;
	sk->sk_protocol = 17;
	test_route big(NETDEV_FEAT(TX_SG), 131072);
	sk->skc_tx_queue_mapping = 2;
	sk_setup_caps(sk, big.dst);
	EXPECT_EQ(sk->sk_dst_cache, big.dst);
	EXPECT_EQ(sk->skc_tx_queue_mapping, 0xFFFF);
	EXPECT_EQ(sk->sk_gso_max_size, 65215u) << "a non-TCP sock is held to 65536 less the header room";
	EXPECT_EQ(sk->sk_gso_max_segs, 64u);
	EXPECT_TRUE(sk->sk_route_caps & NETDEV_FEAT(TX_CSUM_GENERIC));
	EXPECT_FALSE(sk->sk_route_caps & NETDEV_FEAT(TX_TSO)) << "no generic segmentation without TCP or the device";

	// A TCP sock keeps the device's limit and gets software segmentation.
	struct sock *tcp = ksock_new(&p);
	tcp->skc_family = AF_INET;
	tcp->sk_type = SOCK_STREAM;
	tcp->sk_protocol = 6;
	tcp->sk_gso_type = 1; // TCP over IPv4
	ASSERT_TRUE(dst_hold_live(big.dst));
	sk_setup_caps(tcp, big.dst);
	EXPECT_EQ(tcp->sk_gso_max_size, 131072u - 321);
	EXPECT_TRUE(tcp->sk_route_caps & NETDEV_FEAT(TX_TSO));
	EXPECT_TRUE(tcp->sk_route_caps & NETDEV_FEAT(TX_GSO_LIST));

	// A transform header turns segmentation off.
	test_route tunnel(NETDEV_FEAT(TX_SG));
	tunnel.dst->header_len = 8;
	tcp->sk_gso_max_segs = 9;
	sk_setup_caps(tcp, tunnel.dst);
	EXPECT_FALSE(tcp->sk_route_caps & NETDEV_FEAT_GSO_MASK);
	EXPECT_EQ(tcp->sk_gso_max_segs, 1u);

	// A current route passes; an obsolete one its family rejects is dropped.
	struct dst_entry *d = sk_dst_check(sk, 1);
	EXPECT_EQ(d, big.dst);
	dst_release(d);
	big.dst->obsolete = DST_OBSOLETE_DEAD;
	d = sk_dst_check(sk, 7);
	EXPECT_EQ(d, big.dst) << "the family's check accepts this cookie";
	dst_release(d);
	sk->skc_tx_queue_mapping = 1;
	EXPECT_EQ(sk_dst_check(sk, 1), nullptr);
	EXPECT_EQ(sk->sk_dst_cache, nullptr);
	EXPECT_EQ(sk->skc_tx_queue_mapping, 0xFFFF);
	tunnel.dst->obsolete = DST_OBSOLETE_DEAD;
	EXPECT_EQ(__sk_dst_check(tcp, 1), nullptr);
	EXPECT_EQ(tcp->sk_dst_cache, nullptr);
	sock_put(tcp);
	sock_put(sk);
}

TEST_F(sock_test, a_pending_timer_holds_one_reference)
{
	ktest_proto p("KTIMER");
	struct sock *sk = ksock_new(&p);
	timer_setup(&sk->sk_timer, [](struct timer_list *) {}, 0);
	sk_reset_timer(sk, &sk->sk_timer, jiffies + 100);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 2u);
	sk_reset_timer(sk, &sk->sk_timer, jiffies + 200);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 2u) << "re-arming a pending timer takes no second reference";
	sk_stop_timer(sk, &sk->sk_timer);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 1u);
	sk_stop_timer(sk, &sk->sk_timer);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 1u) << "nothing pending, nothing dropped";
	sk_reset_timer(sk, &sk->sk_timer, jiffies + 100);
	sk_stop_timer_sync(sk, &sk->sk_timer);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 1u);
	sock_put(sk);
}

TEST_F(sock_test, default_callbacks_wake_with_their_masks)
{
	ktest_proto p("KWAKE");
	ksock_socket s;
	struct sock *sk = ksock_new(&p, 0, &s.sock);
	static unsigned long last_key;
	static int wakes;
	struct wait_queue_entry w;
	init_waitqueue_func_entry(&w, [](struct wait_queue_entry *, unsigned int, int, void *key) {
		last_key = (unsigned long)key;
		wakes++;
		return 0;
	});
	add_wait_queue(&s.sock.wq.wait, &w);
	wakes = 0;
	sk->sk_data_ready(sk);
	EXPECT_EQ(last_key, 0xC3u);
	sk->sk_error_report(sk);
	EXPECT_EQ(last_key, 0x8u);
	sk->sk_sndbuf = 4480;
	refcount_set(&sk->sk_wmem_alloc, 2240);
	sk->sk_write_space(sk);
	EXPECT_EQ(wakes, 2) << "not below half of the send buffer";
	refcount_set(&sk->sk_wmem_alloc, 2239);
	sk->sk_write_space(sk);
	EXPECT_EQ(wakes, 3);
	EXPECT_EQ(last_key, 0x304u);
	refcount_set(&sk->sk_wmem_alloc, 1);
	remove_wait_queue(&s.sock.wq.wait, &w);
	sock_put(sk);
}

/* ---- The ownership lock ---------------------------------------------------------------------- */

TEST_F(sock_test, a_burst_parked_while_owned_runs_in_order_before_the_next_owner)
{
	ktest_proto p("KLOCK");
	struct sock *sk = ksock_new(&p);
	lock_sock(sk);
	struct task_struct *t = ktest_task_create("sk-waiter", [&] {
		lock_sock(sk);
		p.delivered.push_back("waiter");
		release_sock(sk);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "the second task sleeps while the sock is owned";
	local_bh_disable();
	for (u32 mark = 1; mark <= 3; mark++)
		EXPECT_EQ(__sk_receive_skb(sk, ksock_skb(100, mark), 0, 1, false), 0);
	local_bh_enable();
	EXPECT_TRUE(p.delivered.empty());
	EXPECT_GT(sk->sk_backlog.len, 0);
	release_sock(sk);
	EXPECT_EQ(sk->sk_backlog.len, 0) << "reset once the drain found the chain empty";
	EXPECT_EQ(sk->sk_backlog.head, nullptr);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(p.delivered, (std::vector<std::string>{"1@task", "2@task", "3@task", "waiter"}));
	EXPECT_FALSE(sock_owned_by_user(sk));

	// A free sock takes the packet at once, in the softirq.
	p.delivered.clear();
	local_bh_disable();
	__sk_receive_skb(sk, ksock_skb(100, 4), 0, 1, false);
	local_bh_enable();
	EXPECT_EQ(p.delivered, std::vector<std::string>{"4@softirq"});
	sock_put(sk);
}

TEST_F(sock_test, the_receive_limit_is_strictly_greater_than_owned_or_not)
{
	ktest_proto p("KLIMIT");
	struct sock *sk = ksock_new(&p);
	sk->sk_rcvbuf = 2240;
	struct {
		bool owned;
		int rmem, parked;
		bool taken;
	} cases[] = {
		{false, 2240, 0, true}, {false, 2241, 0, false}, {true, 2240, 0, true},
		{true, 2241, 0, false}, {true, 1000, 1240, true}, {true, 1000, 1241, false},
	};
	for (auto &c : cases) {
		p.delivered.clear();
		atomic_set(&sk->sk_backlog.rmem_alloc, c.rmem);
		sk->sk_backlog.len = c.parked;
		sk->sk_lock.owned = c.owned;
		int drops = atomic_read(&sk->sk_drops);
		local_bh_disable();
		EXPECT_EQ(__sk_receive_skb(sk, ksock_skb(10, 9), 0, 1, false), 0);
		local_bh_enable();
		std::string at = std::to_string(c.rmem) + "+" + std::to_string(c.parked) + (c.owned ? " owned" : " free");
		EXPECT_EQ(atomic_read(&sk->sk_drops), drops + (c.taken ? 0 : 1)) << at;
		bool parked = sk->sk_backlog.tail != nullptr;
		EXPECT_EQ(parked, c.owned && c.taken) << at;
		EXPECT_EQ(p.delivered.size(), !c.owned && c.taken ? 1u : 0u) << at;
		atomic_set(&sk->sk_backlog.rmem_alloc, 0);
		if (c.owned)
			release_sock(sk);
	}
	sock_put(sk);
}

TEST_F(sock_test, waiting_for_data_sees_a_disconnect_before_the_data)
{
	ktest_proto p("KWAIT");
	ksock_socket s;
	struct sock *sk = ksock_new(&p, 0, &s.sock);
	for (bool disconnect : {true, false}) {
		int rc = 99;
		long left = 0;
		struct task_struct *t = ktest_task_create("sk-reader", [&] {
			long timeo = 1000;
			lock_sock(sk);
			rc = sk_wait_data(sk, &timeo, nullptr);
			left = timeo;
			release_sock(sk);
		});
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "the reader sleeps for data";
		if (disconnect)
			sk->sk_disconnects++;
		struct sk_buff *skb = ksock_skb(10, 1);
		skb_queue_tail(&sk->sk_receive_queue, skb);
		sk->sk_data_ready(sk);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(rc, disconnect ? -EPIPE : 1) << "data queued as well";
		EXPECT_GT(left, 0) << "woken before the timeout";
		skb_unlink(skb, &sk->sk_receive_queue);
		kfree_skb(skb);
	}
	sock_put(sk);
}

TEST_F(sock_test, the_fast_lock_of_a_free_sock_neither_sleeps_nor_owns)
{
	ktest_proto p("KFAST");
	struct sock *sk = ksock_new(&p);
	bool slow = __lock_sock_fast(sk);
	EXPECT_FALSE(slow);
	EXPECT_EQ(sk->sk_lock.owned, 0);
	EXPECT_TRUE(in_softirq()) << "bottom halves stay disabled";
	unlock_sock_fast(sk, slow);
	EXPECT_FALSE(in_softirq());

	// Owned by another task, the fast lock waits and takes full ownership.
	struct task_struct *owner = ktest_task_create("sk-owner", [&] {
		lock_sock(sk);
		msleep(20);
		release_sock(sk);
	});
	ktest_run_tasks();
	ASSERT_TRUE(sock_owned_by_user(sk));
	bool got_slow = false;
	struct task_struct *fast = ktest_task_create("sk-fast", [&] {
		got_slow = __lock_sock_fast(sk);
		EXPECT_EQ(sk->sk_lock.owned, 1);
		unlock_sock_fast(sk, got_slow);
	});
	ASSERT_TRUE(ktest_run_until_done(fast));
	ASSERT_TRUE(ktest_run_until_done(owner));
	ktest_task_put(owner);
	ktest_task_put(fast);
	EXPECT_TRUE(got_slow);
	EXPECT_EQ(sk->sk_lock.owned, 0);
	sock_put(sk);
}

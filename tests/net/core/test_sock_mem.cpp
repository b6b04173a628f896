// Socket memory: the protocol pool's three limits with pressure, minimums
// and fair shares; receive queueing with its drops and reasons; option
// memory; send waits; page fragments and fragment buffers; the memory
// cgroup a sock is charged to, and reservations against it.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/ksockproto.h"
#include "mm/memcg_test.h"
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/skbuff.h>
#include <zelvo/mm.h>
#include <zelvo/memcontrol.h>
#include <zelvo/sched.h>
#include <zelvo/bottom_half.h>
#include <uapi/socket_numbers.h>

namespace {

// Checks socket memory accounting by forcing a test protocol's counters and limits to chosen
// values and then calling one charging, queueing or allocating function. A charged page is visible
// in the sock's sk_forward_alloc and, for the protocol, first in the per-CPU reserve fw_alloc and
// later in the shared memory_allocated, so the tests compare these with each other. Counters
// forced on a sock have to be put back before its last sock_put(). Teardown runs leftover tasks
// and ends an RCU grace period, so that deferred frees don't reach into the next test.
struct sock_mem : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	void TearDown() override
	{
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
};

} // namespace

TEST_F(sock_mem, the_pool_limits_grant_by_minimum_fair_share_or_a_waiting_stream_sender)
{
	struct {
		const char *what;
		// Usage is in pages and is the pool's total before the request. The limits it is held
		// against are 100, 200 and 300 pages.
		long usage;
		// rmem and queued are bytes already held by the sock, and live is the number of socks
		// sharing the pool. With rmem 8192 and the 4096 asked for, a sock holds 3 pages: 99 socks
		// make 297, and 100 make 300, which is no longer below the high limit.
		int kind, type, rmem, queued, live;
		bool granted, pressure;
		// Datagram senders are measured by this and not by queued bytes: 4095 is below the minimum
		// of 4096 and is granted, 4096 is not.
		unsigned int wmem_alloc = 1;
		int pressure_before = -1; // -1: on when the usage is above the low limit
	} cases[] = {
		{"below the low limit", 50, SK_MEM_RECV, SOCK_DGRAM, 0, 0, 1, true, false},
		// Each limit at its value and one page past it, with nothing else to grant the page.
		{"at the low limit, leaving pressure", 100, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 300, true, false, 1, 1},
		{"one page over the low limit", 101, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 300, false, true},
		{"at the pressure limit", 200, SK_MEM_RECV, SOCK_DGRAM, 100, 0, 1, true, true},
		{"one page over the pressure limit", 201, SK_MEM_RECV, SOCK_DGRAM, 100, 0, 1, true, true},
		{"at the high limit", 300, SK_MEM_RECV, SOCK_DGRAM, 100, 0, 1, true, true},
		{"pressure, below the receive minimum", 250, SK_MEM_RECV, SOCK_DGRAM, 100, 0, 1, true, true},
		{"pressure, below the fair share", 250, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 1, true, true},
		{"pressure, above the fair share", 250, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 300, false, true},
		{"pressure, below the stream send minimum", 250, SK_MEM_SEND, SOCK_STREAM, 0, 100, 300, true, true},
		{"pressure, at the receive minimum", 250, SK_MEM_RECV, SOCK_DGRAM, 4096, 0, 300, false, true},
		{"pressure, at the stream send minimum", 250, SK_MEM_SEND, SOCK_STREAM, 0, 4096, 300, false, true},
		{"pressure, a datagram sender below its send minimum", 250, SK_MEM_SEND, SOCK_DGRAM, 0, 0, 300, true, true,
		 4095},
		{"pressure, a datagram sender at its send minimum", 250, SK_MEM_SEND, SOCK_DGRAM, 0, 0, 300, false, true,
		 4096},
		// Three pages each: 99 socks stay below the high limit of 300, 100 reach it.
		{"pressure, just below the fair share", 250, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 99, true, true},
		{"pressure, exactly the fair share", 250, SK_MEM_RECV, SOCK_DGRAM, 8192, 0, 100, false, true},
		{"above the high limit", 301, SK_MEM_RECV, SOCK_DGRAM, 100, 0, 1, false, true},
		{"above the high limit, a stream sender at its buffer", 301, SK_MEM_SEND, SOCK_STREAM, 0, 8000, 1, true,
		 true},
		{"above the high limit, a stream sender with room", 301, SK_MEM_SEND, SOCK_STREAM, 0, 5000, 1, false, true},
		// The page would fill the buffer exactly (7904 + 4096 = 12000): the sender waits; one byte less, it fails.
		{"above the high limit, a stream sender reaching its buffer", 301, SK_MEM_SEND, SOCK_STREAM, 0, 7904, 1, true,
		 true},
		{"above the high limit, a stream sender one byte short of it", 301, SK_MEM_SEND, SOCK_STREAM, 0, 7903, 1,
		 false, true},
	};
	for (auto &c : cases) {
		ktest_proto p("KPOOL", {.accounting = true});
		p.wmem[0] = 4096;
		p.rmem[0] = 4096;
		struct sock *sk = ksock_new(&p);
		sk->sk_type = (u16)c.type;
		sk->sk_sndbuf = 12000;
		// Marks the size as the user's choice, so that a refused stream sender doesn't get its
		// buffer shrunk and 12000 stays the figure to compare with.
		sk->sk_userlocks = SK_USERLOCK_SNDBUF;
		sk->sk_wmem_queued = c.queued;
		refcount_set(&sk->sk_wmem_alloc, c.wmem_alloc);
		atomic_set(&sk->sk_backlog.rmem_alloc, c.rmem);
		p.sockets = c.live;
		atomic_long_set(&p.memory_allocated, c.usage);
		// A row may force the flag. Otherwise it begins as it would be after usage had gone above
		// the low limit.
		p.pressure = c.pressure_before >= 0 ? c.pressure_before : c.usage > 100 ? 1 : 0;

		int granted = __sk_mem_schedule(sk, 4096, c.kind);
		EXPECT_EQ(granted, c.granted ? 1 : 0) << c.what;
		EXPECT_EQ(sk->sk_forward_alloc, c.granted ? 4096 : 0) << c.what;
		// A refused page is taken back at once, so the reserve is 0 then. In both cases the shared
		// total stays as set, because one page is too little to move a batch.
		EXPECT_EQ(p.fw_alloc, c.granted ? 1 : 0) << c.what << ": the page waits in the per-CPU reserve";
		EXPECT_EQ(p.pressure_entered, c.usage > 200 ? 1 : 0) << c.what;
		EXPECT_EQ(p.pressure != 0, c.pressure) << c.what;
		EXPECT_EQ(atomic_long_read(&p.memory_allocated), c.usage) << c.what;
		if (granted)
			__sk_mem_reclaim(sk, sk->sk_forward_alloc);
		EXPECT_EQ(p.fw_alloc, 0) << c.what;
		// These charges belong to no buffer and would look like leaked memory when the sock is
		// freed. The write count goes back to 1, its value for an idle sock.
		atomic_set(&sk->sk_backlog.rmem_alloc, 0);
		refcount_set(&sk->sk_wmem_alloc, 1);
		sk->sk_wmem_queued = 0;
		sock_put(sk);
	}
}

TEST_F(sock_mem, the_per_cpu_reserve_moves_in_batches_and_usage_is_not_negative)
{
	ktest_proto p("KRSV", {.accounting = true});
	// A very high low limit keeps pressure and refusals out of this test.
	p.mem[0] = 1000000;
	struct sock *sk = ksock_new(&p);
	ASSERT_TRUE(__sk_mem_schedule(sk, 255 * 4096, SK_MEM_RECV));
	EXPECT_EQ(atomic_long_read(&p.memory_allocated), 0);
	EXPECT_EQ(p.fw_alloc, 255);
	// One byte still costs a whole page, although the sock has plenty of surplus. It is the 256th
	// page in the reserve, so the batch moves to the shared total.
	ASSERT_TRUE(__sk_mem_schedule(sk, 1, SK_MEM_RECV));
	EXPECT_EQ(atomic_long_read(&p.memory_allocated), 256) << "moved at mem_pcpu_rsv";
	EXPECT_EQ(p.fw_alloc, 0);
	__sk_mem_reclaim(sk, sk->sk_forward_alloc);
	EXPECT_EQ(atomic_long_read(&p.memory_allocated), 0) << "moved back at -mem_pcpu_rsv";
	// Because CPUs settle in batches, the shared total may dip below zero for a while; readers get
	// 0 instead.
	atomic_long_set(&p.memory_allocated, -5);
	EXPECT_EQ(sk_memory_allocated(sk), 0);
	atomic_long_set(&p.memory_allocated, 0);
	sock_put(sk);
}

TEST_F(sock_mem, surplus_goes_back_from_a_whole_page)
{
	ktest_proto p("KSURPLUS", {.accounting = true});
	struct sock *sk = ksock_new(&p);
	struct sk_buff *skb = ksock_skb(1000, 0);
	ASSERT_TRUE(__sk_mem_schedule(sk, 2 * 4096, SK_MEM_RECV));
	skb_set_owner_r(skb, sk);
	// The buffer's truesize is paid out of the two pages scheduled before, which leaves the rest
	// as surplus.
	EXPECT_EQ(sk->sk_forward_alloc, 2 * 4096 - (int)skb->truesize);
	EXPECT_EQ(sk_rmem_alloc_get(sk), (int)skb->truesize);
	int before = sk->sk_forward_alloc;
	sk_mem_reclaim(sk);
	EXPECT_EQ(sk->sk_forward_alloc, before % 4096) << "whole pages only";
	sk->sk_forward_alloc = 4095;
	sk_mem_reclaim(sk);
	EXPECT_EQ(sk->sk_forward_alloc, 4095) << "less than a page stays";
	kfree_skb(skb);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
	// Freeing the buffer adds its truesize to the 4095 bytes already there. That makes more than a
	// page, and the whole pages are handed back.
	EXPECT_LT(sk->sk_forward_alloc, 4096);
	sock_put(sk);
}

TEST_F(sock_mem, receive_queueing_drops_with_its_reasons)
{
	ktest_proto p("KRECV", {.accounting = true});
	struct sock *sk = ksock_new(&p);
	sk->sk_rcvbuf = 3000;
	enum skb_drop_reason reason;

	struct sk_buff *skb = ksock_skb(100, 0);
	EXPECT_EQ(sock_queue_rcv_skb_reason(sk, skb, &reason), 0);
	EXPECT_EQ(reason, DROP_REASON_NOT_DROPPED_YET);
	EXPECT_EQ(skb_peek_tail(&sk->sk_receive_queue), skb);
	EXPECT_EQ(sk_rmem_alloc_get(sk), (int)skb->truesize);

	// Equality is enough to refuse: a sock holding exactly sk_rcvbuf bytes takes no more.
	atomic_set(&sk->sk_backlog.rmem_alloc, 3000);
	struct sk_buff *refused = ksock_skb(100, 0);
	EXPECT_EQ(sock_queue_rcv_skb_reason(sk, refused, &reason), -ENOMEM) << "rmem_alloc at sk_rcvbuf";
	EXPECT_EQ(reason, DROP_REASON_SOCKET_RCVBUFF);
	EXPECT_EQ(atomic_read(&sk->sk_drops), 1);

	// Back to the charge of the one buffer really queued, so that the purge at the end comes out
	// at 0.
	atomic_set(&sk->sk_backlog.rmem_alloc, (int)skb->truesize);
	atomic_long_set(&p.memory_allocated, 301);
	// Without this the buffer could be paid from surplus and the pool, now one page above its high
	// limit of 300, would not be asked.
	sk->sk_forward_alloc = 0;
	EXPECT_EQ(sock_queue_rcv_skb_reason(sk, refused, &reason), -ENOBUFS) << "the pool refuses";
	EXPECT_EQ(reason, DROP_REASON_PROTO_MEM);
	EXPECT_EQ(atomic_read(&sk->sk_drops), 2);
	EXPECT_EQ(refused->sk, nullptr) << "the caller frees what was refused";

	// An emergency buffer is refused by the filter step unless the sock serves reclaim.
	refused->pfmemalloc = 1;
	EXPECT_EQ(sock_queue_rcv_skb_reason(sk, refused, &reason), -ENOMEM);
	EXPECT_EQ(reason, DROP_REASON_SOCKET_FILTER);
	sk_set_memalloc(sk);
	EXPECT_TRUE(sk_memalloc_socks());
	EXPECT_TRUE(sk->sk_allocation & __GFP_MEMALLOC);
	EXPECT_EQ(sock_queue_rcv_skb_reason(sk, refused, &reason), 0) << "reserves are not charged to the pool";
	// Marking a sock also switches on a global state, so it has to be undone here or later tests
	// would find sk_memalloc_socks() true.
	sk_clear_memalloc(sk);
	EXPECT_FALSE(sk_memalloc_socks());
	atomic_long_set(&p.memory_allocated, 0);

	skb_queue_purge(&sk->sk_receive_queue);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
	sock_put(sk);
}

TEST_F(sock_mem, option_memory_stays_below_its_limit)
{
	ktest_proto p("KOPT");
	struct sock *sk = ksock_new(&p);
	EXPECT_EQ(sock_kmalloc(sk, 10240, GFP_KERNEL), nullptr) << "the sum must stay below optmem_max";
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	void *m = sock_kmalloc(sk, 10239, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10239);
	EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(sock_kmalloc(sk, -1, GFP_KERNEL), nullptr) << "sizes are unsigned";
	// The size is handed back by the caller and must equal the one allocated, or the counter would
	// not return to 0.
	sock_kzfree_s(sk, m, 10239);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);

	struct sk_buff *skb = sock_omalloc(sk, 100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), (int)skb->truesize);
	kfree_skb(skb);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	// A buffer is charged with its overhead, as the truesize check above shows. So 9793 bytes are
	// refused here, although sock_kmalloc() granted 10239.
	EXPECT_EQ(sock_omalloc(sk, 10240 - 448 + 1, GFP_KERNEL), nullptr);
	sock_put(sk);
}

TEST_F(sock_mem, a_send_allocation_returns_what_keeps_it_from_waiting)
{
	ktest_proto p("KSEND");
	ksock_socket s;
	struct sock *sk = ksock_new(&p, 0, &s.sock);
	int err = 0;

	sk->sk_err = 104;
	EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
	EXPECT_EQ(err, -104) << "the pending error";
	EXPECT_EQ(sk->sk_err, 0) << "reported once";

	sk->sk_shutdown = SK_SEND_SHUTDOWN;
	EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
	EXPECT_EQ(err, -EPIPE);
	sk->sk_shutdown = 0;

	// 5000 bytes of paged data in single 4096-byte pages need two fragments. The write count is 1
	// for the sock itself plus the truesize.
	struct sk_buff *skb = sock_alloc_send_pskb(sk, 100, 5000, 1, &err, 0);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->sk, sk);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + skb->truesize);

	// The limit now equals what is in flight, so there is no room until this buffer is freed.
	sk->sk_sndbuf = (int)skb->truesize;
	EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 1, &err, 0), nullptr);
	EXPECT_EQ(err, -EAGAIN) << "non-blocking without space";
	EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s.sock.flags));

	// With a signal pending, a blocking call returns instead of sleeping. The error depends on
	// whether the sock has a send timeout.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
	EXPECT_EQ(err, -ERESTARTSYS) << "no timeout: the call restarts";
	sk->sk_sndtimeo = 100;
	EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
	EXPECT_EQ(err, -EINTR) << "with a timeout";
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);

	// A blocked sender goes on once a transmitted buffer's memory comes back.
	struct sk_buff *got = nullptr;
	struct task_struct *t = ktest_task_create("sk-sender", [&] {
		int e = 0;
		got = sock_alloc_send_pskb(sk, 100, 0, 0, &e, 0);
	});
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t)) << "waiting for write memory";
	// Raising the limit is a plain store that wakes nobody. Freeing the sent buffer wakes the
	// sender, which then finds room.
	sk->sk_sndbuf = 100000;
	kfree_skb(skb);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	ASSERT_NE(got, nullptr);
	kfree_skb(got);
	sock_put(sk);
}

TEST_F(sock_mem, orphaning_a_sent_buffer_keeps_the_sock_by_reference)
{
	ktest_proto p("KORPHAN");
	struct sock *sk = ksock_new(&p);
	struct sk_buff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
	// The write charge is exchanged for an ordinary reference. After the test's own sock_put() the
	// buffer alone keeps the sock, which goes when the buffer is freed.
	skb_orphan_partial(skb);
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u) << "the write memory went back";
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 2u);
	EXPECT_EQ(skb->destructor, sock_efree);
	sock_put(sk);
	EXPECT_EQ(p.destructs, 0);
	kfree_skb(skb);
	EXPECT_EQ(p.destructs, 1);
}

TEST_F(sock_mem, clones_for_a_sock_hold_it_unless_it_is_going)
{
	ktest_proto p("KCLONESK");
	struct sock *sk = ksock_new(&p);
	struct sk_buff *skb = ksock_skb(100, 0);
	EXPECT_EQ(skb_clone_sk(skb), nullptr) << "no sock";
	// Set by hand, without a reference or a destructor, so it must be cleared again before this
	// buffer is freed.
	skb->sk = sk;
	struct sk_buff *clone = skb_clone_sk(skb);
	ASSERT_NE(clone, nullptr);
	EXPECT_EQ(clone->sk, sk);
	EXPECT_EQ(clone->destructor, sock_efree);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 2u);
	kfree_skb(clone);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), 1u);
	// A count of 0 means the sock is already being freed, and a clone must not bring it back. The
	// count is restored below so that sock_put() has a reference to drop.
	refcount_set(&sk->skc_refcnt, 0);
	EXPECT_EQ(skb_clone_sk(skb), nullptr) << "a sock whose count is 0";
	refcount_set(&sk->skc_refcnt, 1);
	skb->sk = nullptr;
	kfree_skb(skb);
	sock_put(sk);
}

TEST_F(sock_mem, page_fragments_reuse_a_page_only_they_hold)
{
	struct page_fragment pf = {};
	ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
	EXPECT_EQ(pf.size, 32768) << "a compound page first";
	EXPECT_EQ(compound_order(pf.page), 3u);
	struct page *first = pf.page;
	pf.offset = pf.size;
	ASSERT_TRUE(skb_page_frag_refill(100, &pf, GFP_KERNEL));
	EXPECT_EQ(pf.page, first);
	EXPECT_EQ(pf.offset, 0) << "nobody else holds it: from the start again, even when full";

	// With a second holder the page can't be started afresh, and only the room behind the offset
	// counts: 32000 + 768 is exactly 32768, while 769 is one byte too many.
	get_page(first);
	pf.offset = 32000;
	ASSERT_TRUE(skb_page_frag_refill(700, &pf, GFP_KERNEL));
	EXPECT_EQ(pf.page, first) << "still fits";
	EXPECT_EQ(pf.offset, 32000);
	ASSERT_TRUE(skb_page_frag_refill(768, &pf, GFP_KERNEL));
	EXPECT_EQ(pf.page, first) << "fits to the last byte";
	EXPECT_EQ(pf.offset, 32000);
	ASSERT_TRUE(skb_page_frag_refill(769, &pf, GFP_KERNEL));
	EXPECT_NE(pf.page, first) << "another holder and one byte too few: a new page";
	EXPECT_EQ(page_ref_count(first), 1) << "this fragment's reference dropped";
	put_page(first);
	put_page(pf.page);

	// This setting is global and would make later tests get single pages, so it is reset at the
	// end.
	sysctl_high_order_alloc_disable = 1;
	pf = {};
	ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
	EXPECT_EQ(pf.size, 4096);
	put_page(pf.page);
	sysctl_high_order_alloc_disable = 0;
}

TEST_F(sock_mem, fragment_buffers_lower_the_page_order_to_what_remains)
{
	int err = 0;
	struct sk_buff *skb = alloc_skb_with_frags(64, 40000, 3, &err, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	struct skb_shared_info *sh = skb_shinfo(skb);
	ASSERT_EQ(sh->nr_frags, 2);
	EXPECT_EQ(sh->frags[0].len, 32768u);
	EXPECT_EQ(compound_order(sh->frags[0].page), 3u);
	EXPECT_EQ(sh->frags[1].len, 7232u);
	EXPECT_EQ(compound_order(sh->frags[1].page), 1u) << "8 KiB for the last 7232 bytes";
	EXPECT_EQ(skb->len, 0u) << "the caller accounts the data";
	// Fragments are charged by the pages behind them, 32768 + 8192, and not by the 40000 bytes
	// requested.
	EXPECT_EQ(skb->truesize, skb_truesize_of(skb_end_offset(skb)) + 32768 + 8192);
	kfree_skb(skb);

	// A buffer holds at most 17 fragments. This asks for one byte more than 17 order-3 blocks of
	// 32768 bytes can carry.
	EXPECT_EQ(alloc_skb_with_frags(0, 17 * (4096 << 3) + 1, 3, &err, GFP_KERNEL), nullptr);
	EXPECT_EQ(err, -EMSGSIZE);
	skb = alloc_skb_with_frags(0, 17 * 4096, 0, &err, GFP_KERNEL);
	ASSERT_NE(skb, nullptr) << "17 single pages fit";
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
	kfree_skb(skb);
}

TEST_F(sock_mem, a_sock_made_in_a_memory_cgroup_charges_it_and_its_free_uncharges)
{
	std::vector<std::string> made;
	struct mem_cgroup *m = memcg_test_make("/sksock", made);
	ASSERT_NE(m, nullptr);
	ktest_proto p("KMEMCG", {.accounting = true});
	p.mem[0] = p.mem[1] = p.mem[2] = 1000;
	// The sock is charged to the cgroup of the task that makes it, so the body runs as a process
	// that can move itself into the new one.
	EXPECT_TRUE(ktest_as_process([&] {
		EXPECT_GT(cg_write("/sksock/cgroup.procs", "0"), 0);
		auto sock_pages = [&] {
			memcg_flush_stats_now();
			return memcg_page_state(m, MEMCG_SOCK);
		};
		// Charges cached on this CPU hold references of their own. They are drained before both
		// counts, so the difference shows the sock's reference alone.
		memcg_drain_local_stock();
		unsigned long refs = css_refs(m);
		struct sock *sk = ksock_new(&p);
		EXPECT_EQ(sk->sk_memcg, m);
		EXPECT_EQ(css_refs(m), refs + 1);
		unsigned long before = sock_pages();
		ASSERT_TRUE(__sk_mem_schedule(sk, 3 * 4096, SK_MEM_RECV));
		EXPECT_EQ(sock_pages(), before + 3);
		__sk_mem_reclaim(sk, sk->sk_forward_alloc);
		EXPECT_EQ(sock_pages(), before);

		// A reservation is charged at once and survives reclaiming surplus.
		ASSERT_EQ(sock_reserve_memory(sk, 10000), 0);
		EXPECT_EQ(sk->sk_reserved_mem, 3u * 4096);
		EXPECT_EQ(sk->sk_forward_alloc, 3 * 4096);
		EXPECT_EQ(sock_pages(), before + 3);
		// Only what exceeds the reservation counts as surplus, so nothing is handed back.
		sk_mem_reclaim(sk);
		EXPECT_EQ(sk->sk_forward_alloc, 3 * 4096);
		sock_release_reserved_memory(sk, 3 * 4096);
		EXPECT_EQ(sk->sk_reserved_mem, 0u);
		EXPECT_EQ(sk->sk_forward_alloc, 0);
		EXPECT_EQ(sock_pages(), before);
		// Up to the pressure limit a reservation is granted; past it, it is refused and undone.
		atomic_long_set(&p.memory_allocated, 1000);
		ASSERT_EQ(sock_reserve_memory(sk, 8192), 0) << "at the limit";
		sock_release_reserved_memory(sk, 8192);
		EXPECT_EQ(sk->sk_reserved_mem, 0u);
		EXPECT_EQ(sock_pages(), before);
		// One page past the limit of 1000. The cgroup charge made for the attempt has to be
		// returned too, hence the checks of both fw_alloc and sock_pages().
		atomic_long_set(&p.memory_allocated, 1001);
		EXPECT_EQ(sock_reserve_memory(sk, 8192), -ENOMEM);
		EXPECT_EQ(sk->sk_reserved_mem, 0u);
		EXPECT_EQ(p.fw_alloc, 0);
		EXPECT_EQ(sock_pages(), before);
		atomic_long_set(&p.memory_allocated, 0);

		sock_put(sk);
		memcg_drain_local_stock();
		EXPECT_EQ(css_refs(m), refs) << "the free lets the cgroup go";
		// Moves the process back to the root, since a cgroup that still has a process in it can't
		// be removed.
		EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
	}));
	// Without a memory cgroup there is nothing to reserve against.
	struct sock *sk = ksock_new(&p);
	EXPECT_EQ(sk->sk_memcg, nullptr);
	EXPECT_EQ(sock_reserve_memory(sk, 4096), -EOPNOTSUPP);
	sock_put(sk);
	memcg_test_remove(made);
}

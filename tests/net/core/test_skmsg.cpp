// Socket messages on a socket with memory accounting: allocation, clone and
// page add against the 17-element ring, trims, copies from iterators and
// receives into user buffers, with the size and ring checked after each
// step and every page reference and charge given back at the end.
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ksockproto.h"
#include "support/ktask.h"
#include "net/core/skmsg_env.h"
#include <net/sock.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bvec.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

namespace {

struct skmsg : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	ktest_proto p{"KSKMSG", {.accounting = true}};
	struct sock *sk = nullptr;
	struct sk_msg msg;

	void SetUp() override
	{
		p.mem[0] = p.mem[1] = p.mem[2] = 1000;
		sk = ksock_new(&p);
		ASSERT_NE(sk, nullptr);
		sk->sk_type = SOCK_DGRAM;
		sk_msg_init(&msg);
	}
	void TearDown() override
	{
		sk_msg_free(sk, &msg);
		sock_put(sk);
	}
	// Grows the message by n bytes in a new element of the socket's fragment.
	int grow_apart(u32 n) { return sk_msg_alloc(sk, &msg, (int)(msg.sg.size + n), (int)msg.sg.end); }
	// The fragment's room ends after n more bytes.
	void frag_room(u32 n)
	{
		ASSERT_TRUE(sk_page_frag_refill(sk, &sk->sk_frag));
		sk->sk_frag.offset = (u16)(sk->sk_frag.size - n);
	}
	// Refuses every further page of send memory.
	void refuse_memory() { atomic_long_set(&p.memory_allocated, 5000); }
};

TEST_F(skmsg, an_empty_message_has_start_at_end_and_a_full_one_refuses_what_it_cannot_coalesce)
{
	EXPECT_EQ(msg.sg.start, msg.sg.end);
	EXPECT_EQ(sk_msg_elem_used(&msg), 0u);
	EXPECT_TRUE(sg_is_last(&msg.sg.data[NR_MSG_FRAG_IDS - 1])) << "entry 17 carries the end mark";
	// So does a record for the ingress list: it bounds what a buffer may map into it.
	struct sk_msg *rec = alloc_sk_msg(GFP_KERNEL);
	for (int k = 0; k < MAX_MSG_FRAGS + 2; k++)
		EXPECT_EQ(sg_is_last(&rec->sg.data[k]), k == NR_MSG_FRAG_IDS - 1) << k;
	kfree(rec);

	for (int k = 0; k < MAX_MSG_FRAGS; k++) {
		ASSERT_EQ(grow_apart(100), 0) << k;
		EXPECT_RING_OK(&msg);
	}
	EXPECT_TRUE(sk_msg_full(&msg));
	EXPECT_EQ(msg.sg.size, 1700u);
	int fwd = sk->sk_forward_alloc;

	EXPECT_EQ(grow_apart(100), -ENOSPC) << "allocation";
	EXPECT_EQ(msg.sg.size, 1700u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd) << "nothing charged for what did not fit";

	struct page *page = kmsg_page(1);
	EXPECT_EQ(sk_msg_page_add(&msg, page, 10, 0), -ENOSPC) << "page add";
	EXPECT_EQ(page_ref_count(page), 1);

	struct sk_msg src;
	sk_msg_init(&src);
	kmsg_add(&src, page, 0, 50);
	EXPECT_EQ(sk_msg_clone(sk, &msg, &src, 0, 50), -ENOSPC) << "clone";
	EXPECT_EQ(msg.sg.size, 1700u);

	// The same calls that can extend the last element still succeed on a full ring.
	EXPECT_EQ(sk_msg_alloc(sk, &msg, 1750, (int)msg.sg.end - 1), 0);
	EXPECT_EQ(msg.sg.data[MAX_MSG_FRAGS - 1].length, 150u);
	EXPECT_RING_OK(&msg);
	sk_msg_free(sk, &src);
	put_page(page);
}

TEST_F(skmsg, coalescing_follows_the_first_coalescable_index_also_in_a_wrapped_ring)
{
	// Each case starts with one element at slot 17 (start 17, end 0) or slot 3 (start 3, end 4),
	// then grows by 50 bytes right behind it in the same fragment.
	struct {
		const char *what;
		u32 slot;
		int first;
		bool coalesced;
	} cases[] = {
		{"plain ring, index of the last element", 3, 3, true},
		{"plain ring, index at end", 3, 4, false},
		{"plain ring, index below start", 3, 1, true},
		{"wrapped ring, index above start", 17, 18, true},
		{"wrapped ring, index below end", 0, -1, true},
		{"wrapped ring, index at start", 17, 17, false},
		{"wrapped ring, index at end", 17, 0, false},
	};
	for (auto &c : cases) {
		sk_msg_free(sk, &msg);
		msg.sg.start = msg.sg.end = msg.sg.curr = c.slot;
		// With slot 0 the element sits at 0 after a wrap: start 17 holds a first element too.
		if (c.slot == 0) {
			msg.sg.start = msg.sg.end = msg.sg.curr = 17;
			ASSERT_EQ(grow_apart(10), 0);
			sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 64);
		}
		ASSERT_EQ(grow_apart(100), 0) << c.what;
		u32 used = sk_msg_elem_used(&msg);
		ASSERT_EQ(sk_msg_alloc(sk, &msg, (int)msg.sg.size + 50, c.first), 0) << c.what;
		EXPECT_EQ(sk_msg_elem_used(&msg), c.coalesced ? used : used + 1) << c.what;
		EXPECT_RING_OK(&msg);
	}
}

TEST_F(skmsg, allocation_keeps_what_fitted_a_full_ring_but_trims_back_after_a_memory_failure)
{
	for (int k = 0; k < MAX_MSG_FRAGS - 1; k++)
		ASSERT_EQ(grow_apart(10), 0);
	// 100 bytes fit in the last free slot, the next fragment page finds the ring full.
	frag_room(100);
	EXPECT_EQ(sk_msg_alloc(sk, &msg, (int)msg.sg.size + 300, (int)msg.sg.end - 1), -ENOSPC);
	EXPECT_EQ(msg.sg.size, 160u + 100u);
	EXPECT_TRUE(sk_msg_full(&msg));
	EXPECT_RING_OK(&msg);

	sk_msg_free(sk, &msg);
	ASSERT_EQ(grow_apart(10), 0);
	struct page *old_page = sk_msg_page(&msg, (int)msg.sg.start);
	int refs = page_ref_count(old_page), fwd = sk->sk_forward_alloc;
	// The first 100 bytes come out of the forward allocation; the rest needs memory that is refused.
	frag_room(100);
	refuse_memory();
	EXPECT_EQ(sk_msg_alloc(sk, &msg, (int)msg.sg.size + 100 + (u32)fwd, (int)msg.sg.end - 1), -ENOMEM);
	EXPECT_EQ(msg.sg.size, 10u);
	EXPECT_EQ(sk_msg_elem_used(&msg), 1u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd) << "the bytes that fitted were uncharged again";
	EXPECT_EQ(page_ref_count(old_page), refs - 1) << "only the fragment's own reference moved on to its next page";
	EXPECT_RING_OK(&msg);
	atomic_long_set(&p.memory_allocated, 0);
}

TEST_F(skmsg, clone_references_the_source_bytes_and_coalesces_only_into_a_real_last_element)
{
	struct page *a = kmsg_page(10), *b = kmsg_page(20);
	struct sk_msg src;
	sk_msg_init(&src);
	kmsg_add(&src, a, 0, 100);
	kmsg_add(&src, a, 100, 100);
	kmsg_add(&src, b, 0, 100);

	// From byte 150, 100 bytes: the second half of element 1 and half of element 2.
	int fwd = sk->sk_forward_alloc;
	ASSERT_EQ(sk_msg_clone(sk, &msg, &src, 150, 100), 0);
	EXPECT_EQ(kmsg_bytes(&msg), kmsg_pattern(10, 150, 50) + kmsg_pattern(20, 0, 50));
	EXPECT_EQ(sk_msg_elem_used(&msg), 2u);
	EXPECT_EQ(msg.sg.copy, 0x3u) << "cloned pages are shared";
	EXPECT_EQ(sk->sk_forward_alloc, fwd - 100);
	EXPECT_EQ(page_ref_count(a), 3 + 1);
	EXPECT_RING_OK(&msg);

	// Contiguous with the last element: it grows instead of a new element.
	ASSERT_EQ(sk_msg_clone(sk, &msg, &src, 250, 20), 0);
	EXPECT_EQ(sk_msg_elem_used(&msg), 2u);
	EXPECT_EQ(msg.sg.data[1].length, 70u);

	// Beyond the source: -ENOSPC, for an offset at or past the end and for a length past it.
	EXPECT_EQ(sk_msg_clone(sk, &msg, &src, 300, 1), -ENOSPC);
	EXPECT_EQ(sk_msg_clone(sk, &msg, &src, 320, 1), -ENOSPC);
	EXPECT_RING_OK(&msg);
	struct sk_msg part;
	sk_msg_init(&part);
	EXPECT_EQ(sk_msg_clone(sk, &part, &src, 290, 11), -ENOSPC) << "what the source has is taken, the rest refused";
	EXPECT_EQ(part.sg.size, 10u);
	sk_msg_free(sk, &part);

	// A destination whose end is 0 does not look at slot 17 even when that holds the last element.
	struct sk_msg dst;
	sk_msg_init(&dst);
	dst.sg.start = dst.sg.end = dst.sg.curr = 17;
	kmsg_add(&dst, a, 0, 100);
	ASSERT_EQ(dst.sg.end, 0u);
	ASSERT_EQ(sk_msg_clone(sk, &dst, &src, 100, 10), 0);
	EXPECT_EQ(sk_msg_elem_used(&dst), 2u);
	EXPECT_EQ(dst.sg.data[17].length, 100u);
	EXPECT_RING_OK(&dst);

	sk_msg_free(sk, &msg);
	EXPECT_EQ(sk->sk_forward_alloc, fwd - 10) << "freeing the clones uncharged what cloning charged";
	sk_msg_free(sk, &dst);
	sk_msg_free(sk, &src);
	EXPECT_EQ(page_ref_count(a), 1);
	EXPECT_EQ(page_ref_count(b), 1);
	put_page(a);
	put_page(b);
}

TEST_F(skmsg, trim_warns_on_growth_empties_to_the_start_and_keeps_curr_inside_its_element)
{
	ASSERT_EQ(grow_apart(100), 0);
	ASSERT_EQ(grow_apart(100), 0);
	int fwd = sk->sk_forward_alloc;

	KlogCapture log;
	sk_msg_trim(sk, &msg, 201);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_EQ(msg.sg.size, 200u);
	EXPECT_EQ(sk_msg_elem_used(&msg), 2u);
	sk_msg_trim(sk, &msg, -1);
	EXPECT_EQ(msg.sg.size, 200u) << "a negative length is a growth as well";

	// A copy of 150 bytes leaves curr in element 1 at 50; trimming to 120 shortens it to 20.
	std::vector<u8> src(150, 0x5a);
	struct kvec kv = {src.data(), src.size()};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, src.size());
	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 150), 50) << "the count of the last piece";
	EXPECT_EQ(msg.sg.curr, 1u);
	EXPECT_EQ(msg.sg.copybreak, 50u);
	sk_msg_trim(sk, &msg, 120);
	EXPECT_EQ(msg.sg.curr, 1u);
	EXPECT_EQ(msg.sg.copybreak, 20u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd + 80);
	EXPECT_RING_OK(&msg);

	// A trim behind curr's element leaves curr and its copy break alone.
	msg.sg.curr = 0;
	msg.sg.copybreak = 90;
	sk_msg_trim(sk, &msg, 110);
	EXPECT_EQ(msg.sg.curr, 0u);
	EXPECT_EQ(msg.sg.copybreak, 90u);

	// Trimming curr's whole element moves curr to the new last element, at its end.
	msg.sg.curr = 1;
	sk_msg_trim(sk, &msg, 90);
	EXPECT_EQ(msg.sg.end, 1u);
	EXPECT_EQ(msg.sg.curr, 0u);
	EXPECT_EQ(msg.sg.copybreak, 90u);
	EXPECT_RING_OK(&msg);

	sk_msg_trim(sk, &msg, 0);
	EXPECT_EQ(msg.sg.size, 0u);
	EXPECT_EQ(msg.sg.curr, msg.sg.start);
	EXPECT_EQ(msg.sg.end, msg.sg.start);
	EXPECT_EQ(msg.sg.copybreak, 0u);
	EXPECT_EQ(sk->sk_forward_alloc % 4096, (fwd + 200) % 4096) << "the bytes came back, whole pages went to the pool";
}

TEST_F(skmsg, memcopy_fills_allocated_room_from_curr_and_reports_only_by_sign)
{
	std::vector<u8> src(300);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (u8)(i * 3);
	struct kvec kv = {src.data(), src.size()};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, src.size());

	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 10), -ENOSPC) << "no room allocated";
	ASSERT_EQ(grow_apart(100), 0);
	ASSERT_EQ(grow_apart(200), 0);
	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 60), 60);
	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 240), 200);
	EXPECT_EQ(kmsg_bytes(&msg), src);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 1), -ENOSPC) << "every element is full";

	// A short source copy is -EFAULT.
	sk_msg_free(sk, &msg);
	ASSERT_EQ(grow_apart(100), 0);
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 20);
	EXPECT_EQ(sk_msg_memcopy_from_iter(sk, &it, &msg, 50), -EFAULT);
}

TEST_F(skmsg, zero_copy_takes_pages_up_to_the_ring_and_rewinds_the_iterator_on_failure)
{
	struct page *p1 = kmsg_page(1), *p2 = kmsg_page(2);
	struct bio_vec bv[2] = {{p1, PAGE_SIZE - 100, 100}, {p2, PAGE_SIZE, 0}};
	struct iov_iter it;

	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 2 * PAGE_SIZE - 100);
	ASSERT_EQ(sk_msg_zerocopy_from_iter(sk, &it, &msg, 2 * PAGE_SIZE - 100), 0);
	EXPECT_EQ(kmsg_bytes(&msg), kmsg_pattern(1, 100, PAGE_SIZE - 100) + kmsg_pattern(2, 0, PAGE_SIZE));
	EXPECT_EQ(msg.sg.curr, msg.sg.end);
	EXPECT_EQ(msg.sg.copybreak, 0u);
	EXPECT_RING_OK(&msg);
	sk_msg_free(sk, &msg);

	// 16 elements in use: one page fits, then the budget is gone.
	for (int k = 0; k < MAX_MSG_FRAGS - 1; k++)
		ASSERT_EQ(grow_apart(10), 0);
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 2 * PAGE_SIZE - 100);
	EXPECT_EQ(sk_msg_zerocopy_from_iter(sk, &it, &msg, 2 * PAGE_SIZE - 100), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 2 * PAGE_SIZE - 100) << "rewound by what this call added";
	EXPECT_EQ(msg.sg.size, 160u + PAGE_SIZE - 100) << "the caller trims";
	EXPECT_RING_OK(&msg);

	// With 17 in use nothing is taken at all.
	EXPECT_EQ(sk_msg_zerocopy_from_iter(sk, &it, &msg, 10), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 2 * PAGE_SIZE - 100);
	sk_msg_trim(sk, &msg, 160);
	EXPECT_RING_OK(&msg);
	sk_msg_free(sk, &msg);
	EXPECT_EQ(page_ref_count(p1), 1);
	put_page(p1);
	put_page(p2);
}

TEST_F(skmsg, partial_free_consumes_from_the_front_and_a_buffer_keeps_its_pages_and_charge)
{
	ASSERT_EQ(grow_apart(100), 0);
	ASSERT_EQ(grow_apart(100), 0);
	int fwd = sk->sk_forward_alloc;
	sk_msg_free_partial(sk, &msg, 130);
	EXPECT_EQ(msg.sg.start, 1u);
	EXPECT_EQ(msg.sg.size, 70u);
	EXPECT_EQ(msg.sg.data[1].length, 70u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd + 130);
	EXPECT_RING_OK(&msg);
	sk_msg_free(sk, &msg);

	// Over a buffer: the elements point into the buffer's own data.
	struct sk_buff *skb = alloc_skb(1000, GFP_KERNEL);
	skb_put(skb, 1000);
	struct page *head = virt_to_page(skb->data);
	int refs = page_ref_count(head);
	fwd = sk->sk_forward_alloc;
	sk_msg_init(&msg);
	sg_set_buf(&msg.sg.data[0], skb->data, 400);
	sg_set_buf(&msg.sg.data[1], skb->data + 400, 600);
	msg.sg.end = 2;
	msg.sg.size = 1000;
	msg.skb = skb_get(skb);
	sk_msg_free_partial(sk, &msg, 500);
	EXPECT_EQ(msg.sg.size, 500u);
	EXPECT_EQ(sk_msg_free(sk, &msg), 500);
	EXPECT_EQ(page_ref_count(head), refs) << "no page reference dropped";
	EXPECT_EQ(sk->sk_forward_alloc, fwd) << "nothing uncharged";
	EXPECT_EQ(refcount_read(&skb->users), 1u) << "the buffer released once";
	EXPECT_EQ(msg.skb, nullptr);
	kfree_skb(skb);
}

TEST_F(skmsg, returning_charge_from_the_front_with_and_without_consuming)
{
	ASSERT_EQ(grow_apart(100), 0);
	ASSERT_EQ(grow_apart(100), 0);
	int fwd = sk->sk_forward_alloc;

	// Charge only: the ring stays, each element gives back at most its length.
	sk_msg_return(sk, &msg, 150);
	EXPECT_EQ(sk->sk_forward_alloc, fwd + 150);
	EXPECT_EQ(msg.sg.data[0].length, 100u);
	EXPECT_EQ(msg.sg.data[1].length, 100u);
	EXPECT_EQ(msg.sg.start, 0u);
	sk_mem_charge(sk, 150);

	// Consuming: the first element emptied and passed, the second shortened from its front.
	u32 off1 = msg.sg.data[1].offset;
	sk_msg_return_zero(sk, &msg, 130);
	EXPECT_EQ(sk->sk_forward_alloc, fwd + 130);
	EXPECT_EQ(msg.sg.start, 1u);
	EXPECT_EQ(msg.sg.data[0].length, 0u);
	EXPECT_EQ(msg.sg.data[0].offset, 0u);
	EXPECT_EQ(msg.sg.data[1].length, 70u);
	EXPECT_EQ(msg.sg.data[1].offset, off1 + 30);
	sk_mem_charge(sk, 130);
	// The caller settles the size, and the consumed element's page reference went with its bytes.
	msg.sg.size = 70;
	put_page(sg_page(&msg.sg.data[0]));
	EXPECT_RING_OK(&msg);
}

// A psock's ingress list and receives into a kernel buffer.
struct skmsg_recv : skmsg {
	struct sk_psock *psock = nullptr;
	struct page *page = nullptr;

	void SetUp() override
	{
		skmsg::SetUp();
		psock = sk_psock_init(sk, 0);
		ASSERT_FALSE(IS_ERR(psock));
		page = kmsg_page(7);
	}
	void TearDown() override
	{
		sk_psock_put(sk, psock);
		rcu_test_end_grace_period();
		ktest_run_tasks();
		EXPECT_EQ(page_ref_count(page), 1) << "every ingress page released";
		put_page(page);
		skmsg::TearDown();
	}
	// Queues a message of the given slices of the page, charged as a receive path charges it.
	struct sk_msg *queue(std::vector<std::pair<u32, u32>> slices)
	{
		struct sk_msg *m = alloc_sk_msg(GFP_KERNEL);
		for (auto [off, len] : slices) {
			kmsg_add(m, page, off, len);
			sk_mem_charge(sk, (int)len);
			atomic_add((int)len, &sk->sk_backlog.rmem_alloc);
		}
		EXPECT_TRUE(sk_psock_queue_msg(psock, m));
		return m;
	}
	int recv(std::vector<u8> &out, int len, int flags)
	{
		out.assign((size_t)len, 0);
		struct kvec kv = {out.data(), out.size()};
		struct msghdr mh = {};
		iov_iter_kvec(&mh.msg_iter, ITER_DEST, &kv, 1, out.size());
		int n = sk_msg_recvmsg(sk, psock, &mh, len, flags);
		if (n >= 0)
			out.resize((size_t)n);
		return n;
	}
};

TEST_F(skmsg_recv, peek_changes_nothing_and_walks_into_the_next_message_a_read_consumes)
{
	struct sk_msg *m1 = queue({{0, 100}, {1000, 50}});
	struct sk_msg *m2 = queue({{2000, 80}});
	int fwd = sk->sk_forward_alloc, rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
	auto want = kmsg_pattern(7, 0, 100) + kmsg_pattern(7, 1000, 50) + kmsg_pattern(7, 2000, 30);
	std::vector<u8> got;

	EXPECT_TRUE(sk_msg_is_readable(sk));
	ASSERT_EQ(recv(got, 180, MSG_PEEK), 180);
	EXPECT_EQ(got, want);
	EXPECT_EQ(m1->sg.size, 150u);
	EXPECT_EQ(m1->sg.start, 0u);
	EXPECT_EQ(m1->sg.data[0].offset, 0u);
	EXPECT_EQ(m2->sg.size, 80u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd);
	EXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), rmem);

	// The real read sees the same bytes and uncharges them; the first message is gone.
	ASSERT_EQ(recv(got, 180, 0), 180);
	EXPECT_EQ(got, want);
	EXPECT_EQ(sk_psock_peek_msg(psock), m2);
	EXPECT_EQ(m2->sg.size, 50u);
	EXPECT_EQ(m2->sg.data[0].offset, 2030u);
	EXPECT_EQ(sk->sk_forward_alloc, fwd + 180);
	EXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), rmem - 180);
	EXPECT_RING_OK(m2);

	ASSERT_EQ(recv(got, 500, 0), 50);
	EXPECT_EQ(got, kmsg_pattern(7, 2030, 50));
	EXPECT_FALSE(sk_msg_is_readable(sk));
	EXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
}

TEST_F(skmsg_recv, a_read_that_stops_early_keeps_what_earlier_elements_gave_up)
{
	struct sk_msg *m = queue({{0, 100}, {500, 100}});
	std::vector<u8> out(100);
	struct kvec kv = {out.data(), out.size()};
	struct msghdr mh = {};

	// The buffer takes only the first element: the second copy gives nothing.
	iov_iter_kvec(&mh.msg_iter, ITER_DEST, &kv, 1, out.size());
	EXPECT_EQ(sk_msg_recvmsg(sk, psock, &mh, 150, 0), 100);
	EXPECT_EQ(m->sg.start, 1u) << "the consumed element is not seen again";
	EXPECT_EQ(m->sg.size, 100u);
	EXPECT_RING_OK(m);
	std::vector<u8> got;
	ASSERT_EQ(recv(got, 150, 0), 100);
	EXPECT_EQ(got, kmsg_pattern(7, 500, 100));
}

} // namespace

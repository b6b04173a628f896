// MSG_ZEROCOPY records: consecutive sends sharing one record, its limits,
// the completions as error-queue notifications (merged when contiguous),
// aborted sends, the pinned-page charge and attaching a stream's pages.
#include <vector>
#include <utility>
#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include "support/ktask.h"
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/user.h>
#include "support/kcred.h"
#include "support/kwarn.h"

namespace {

// A global because the error-report hook is a lambda without captures, so it cannot reach the
// fixture; SetUp zeroes it for each test.
int reports;

// Holds the socket lock from SetUp to TearDown, so a test body can extend records directly. A test
// that drops the lock must take it again, since TearDown releases it.
struct zerocopy_test : ::testing::Test {
	ktest_proto proto{"ZCOPY"};
	ksock_socket s{SOCK_STREAM};
	struct sock *sk = nullptr;
	unsigned int refs = 0;

	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override
	{
		sk = ksock_new(&proto, 0, &s.sock);
		ASSERT_NE(sk, nullptr);
		// The baseline is read before any record exists; TearDown compares against it to find a
		// record that was never completed or aborted.
		refs = refcount_read(&sk->skc_refcnt);
		reports = 0;
		sk->sk_error_report = [](struct sock *) { reports++; };
		lock_sock(sk);
	}
	void TearDown() override
	{
		release_sock(sk);
		EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs) << "every record gave its socket reference back";
		// The comparison above runs with notifications still queued, so those must not hold
		// counted socket references. Their buffers do count in sk_omem_alloc, hence the purge
		// before the next check.
		skb_queue_purge(&sk->sk_error_queue);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "record buffers are freed";
		sk->sk_socket = nullptr;
		sk->sk_wq = nullptr;
		sock_put(sk);
		ktest_run_tasks();
	}
	/* The queued notifications as {first, last, code}. */
	std::vector<std::vector<u32>> notes()
	{
		// Walks the circular queue until it is back at the head, which is cast to a buffer only
		// for the comparison. Nothing is dequeued, so a test can call this again and see earlier
		// notifications still in place.
		std::vector<std::vector<u32>> out;
		struct sk_buff_head *q = &sk->sk_error_queue;
		for (struct sk_buff *skb = q->next; skb != (struct sk_buff *)q; skb = skb->next) {
			const struct sock_extended_err &ee = SKB_EXT_ERR(skb)->ee;
			EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_ZEROCOPY);
			EXPECT_EQ(ee.ee_errno, 0u);
			EXPECT_EQ(skb->len, 0u);
			out.push_back({ee.ee_info, ee.ee_data, ee.ee_code});
		}
		return out;
	}
	/* A record of n datagram sends (a datagram append takes no reference). */
	struct ubuf_info *dgram_record(int n)
	{
		// The type stays SOCK_DGRAM after the call. As appends take no reference, a single
		// callback completes the record whatever n is, while the socket's counter advances by n.
		sk->sk_type = SOCK_DGRAM;
		struct ubuf_info *u = msg_zerocopy_realloc(sk, 10, nullptr);
		for (int i = 1; i < n; i++)
			EXPECT_EQ(msg_zerocopy_realloc(sk, 10, u), u);
		return u;
	}
};

/* A buffer with one page fragment, as a zerocopy send leaves it. */
struct sk_buff *paged_skb()
{
	struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x5a, 300);
	// Fills in the fragment slot only, so len and data_len are raised by hand below. The reference
	// from alloc_page goes with the fragment and is dropped when the buffer is freed.
	skb_fill_page_desc(skb, 0, page, 0, 300);
	skb->len += 300;
	skb->data_len += 300;
	return skb;
}

} // namespace

TEST_F(zerocopy_test, three_stream_sends_complete_as_one_notification)
{
	for (bool one_copied : {false, true}) {
		// Restarts the numbering so that both rounds expect the range 0 to 2.
		atomic_set(&sk->sk_zckey, 0);
		struct ubuf_info *u = nullptr;
		struct sk_buff *bufs[3];
		for (int i = 0; i < 3; i++) {
			struct ubuf_info *got = msg_zerocopy_realloc(sk, 300, u);
			ASSERT_NE(got, nullptr);
			if (u)
				EXPECT_EQ(got, u) << "a following send extends the record";
			u = got;
			bufs[i] = paged_skb();
			// The buffer takes its own reference. In the first round the count goes 1, 2 with the
			// attach, and 1 after the callback; after three sends it is 3, one per buffer.
			skb_zcopy_attach(bufs[i], u);
			// The send is done with the record; its buffers still hold it.
			msg_zerocopy_callback(nullptr, u, true);
		}
		EXPECT_EQ(atomic_read(&sk->sk_zckey), 3);
		EXPECT_EQ(uarg_to_msgzc(u)->len, 3u);
		EXPECT_EQ(uarg_to_msgzc(u)->bytelen, 900u);

		// Copying gives this buffer private pages and ends its use of the record. One copied
		// buffer out of three is enough to mark the whole range as copied.
		if (one_copied)
			ASSERT_EQ(skb_copy_ubufs(bufs[1], GFP_KERNEL), 0);
		kfree_skb(bufs[0]);
		kfree_skb(bufs[1]);
		EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue)) << "a buffer still holds the pages";
		kfree_skb(bufs[2]);
		u32 code = one_copied ? SO_EE_CODE_ZEROCOPY_COPIED : 0;
		EXPECT_EQ(notes(), (std::vector<std::vector<u32>>{{0, 2, code}})) << one_copied;
		EXPECT_EQ(reports, 1);
		reports = 0;
		skb_queue_purge(&sk->sk_error_queue);
	}
}

TEST_F(zerocopy_test, a_full_record_is_not_extended)
{
	// Sends of size 0 reach the count limit of 65534 without touching the byte limit. The other
	// two rows reach the byte limit of 524288 with few sends.
	struct {
		short type;
		int sends;
		size_t first_size, next_size;
		bool new_record; // else null: the datagram copies
	} cases[] = {
		{SOCK_STREAM, 65534, 0, 0, true},
		{SOCK_DGRAM, 65534, 0, 0, false},
		{SOCK_STREAM, 1, 524288, 1, true},
		{SOCK_DGRAM, 1, 524287, 1, false},
	};
	for (auto &c : cases) {
		sk->sk_type = c.type;
		atomic_set(&sk->sk_zckey, 0);
		struct ubuf_info *u = msg_zerocopy_realloc(sk, c.first_size, nullptr);
		ASSERT_NE(u, nullptr);
		for (int i = 1; i < c.sends; i++)
			ASSERT_EQ(msg_zerocopy_realloc(sk, c.first_size, u), u);
		EXPECT_EQ(uarg_to_msgzc(u)->len, (u16)c.sends);

		// Up to the byte limit itself still fits.
		if (c.first_size == 524287)
			EXPECT_EQ(msg_zerocopy_realloc(sk, 1, u), u);
		// Read after the extra one-byte send, which takes a number too. The counter holds the next
		// number to give out, so a new record must start at exactly this value.
		u32 key = (u32)atomic_read(&sk->sk_zckey);
		struct ubuf_info *next = msg_zerocopy_realloc(sk, c.next_size, u);
		if (c.new_record) {
			ASSERT_NE(next, nullptr);
			EXPECT_NE(next, u);
			EXPECT_EQ(uarg_to_msgzc(next)->id, key);
			EXPECT_EQ(uarg_to_msgzc(next)->len, 1u);
			msg_zerocopy_callback(nullptr, next, true);
		} else {
			EXPECT_EQ(next, nullptr);
			EXPECT_EQ((u32)atomic_read(&sk->sk_zckey), key) << "a copied send takes no number";
		}
		// Drop the sends' references: a stream's sends hold one each, a datagram's record one.
		while (refcount_read(&u->refcnt) > 1)
			msg_zerocopy_callback(nullptr, u, true);
		// The last reference is dropped outside the loop because this call completes the record;
		// testing u->refcnt again afterwards would read a record that is gone.
		msg_zerocopy_callback(nullptr, u, true);
		skb_queue_purge(&sk->sk_error_queue);
	}
}

TEST_F(zerocopy_test, a_record_is_extended_only_by_the_directly_following_send_under_the_lock)
{
	ktest_expect_warning("net/core/skb_zerocopy.cpp:");
	sk->sk_type = SOCK_DGRAM;
	struct ubuf_info *a = msg_zerocopy_realloc(sk, 10, nullptr);
	struct ubuf_info *b = msg_zerocopy_realloc(sk, 10, nullptr);
	// Record a covers number 0 and could only grow by number 1, but b has taken that. The counter
	// stands at 2, so a fresh record is started instead.
	struct ubuf_info *c = msg_zerocopy_realloc(sk, 10, a);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, a) << "a's sends are no longer the last ones";
	EXPECT_EQ(uarg_to_msgzc(c)->id, 2u);

	struct ubuf_info foreign = {};
	// A different callback marks this as another kind of record. The request then fails outright
	// and does not fall back to a new record.
	foreign.callback = [](struct sk_buff *, struct ubuf_info *, bool) {};
	refcount_set(&foreign.refcnt, 1);
	EXPECT_EQ(msg_zerocopy_realloc(sk, 10, &foreign), nullptr);
	release_sock(sk);
	EXPECT_EQ(msg_zerocopy_realloc(sk, 10, c), nullptr) << "extending needs the socket lock";
	lock_sock(sk);
	// Three records took numbers 0, 1 and 2; the two refused calls took none.
	EXPECT_EQ(atomic_read(&sk->sk_zckey), 3);
	for (struct ubuf_info *u : {a, b, c})
		msg_zerocopy_callback(nullptr, u, true);
	EXPECT_EQ(notes(), (std::vector<std::vector<u32>>{{0, 2, 0}}));
}

TEST_F(zerocopy_test, contiguous_completions_merge)
{
	// Records {0, 4}, {5, 5} and {6, 9}, completed in different orders.
	struct {
		std::vector<int> order;
		std::vector<std::vector<u32>> want;
	} cases[] = {
		{{0, 1, 2}, {{0, 9, 0}}},
		{{0, 2, 1}, {{0, 4, 0}, {6, 9, 0}, {5, 5, 0}}},
		{{2, 1, 0}, {{6, 9, 0}, {5, 5, 0}, {0, 4, 0}}},
	};
	for (auto &c : cases) {
		atomic_set(&sk->sk_zckey, 0);
		struct ubuf_info *rec[3] = {dgram_record(5), dgram_record(1), dgram_record(4)};
		// A completion is joined only to the last queued notification, and only if it follows it
		// directly. In the second case {5, 5} finds {6, 9} at the tail and stays separate,
		// although it would fit after {0, 4}. In the third, {5, 5} comes before {6, 9} and is not
		// joined in front.
		for (int i : c.order)
			msg_zerocopy_callback(nullptr, rec[i], true);
		EXPECT_EQ(notes(), c.want);
		EXPECT_EQ(reports, 3) << "every completion signals";
		reports = 0;
		skb_queue_purge(&sk->sk_error_queue);
	}

	// A merged notification counts fewer than 2^32 sends.
	for (int sends : {14, 15}) {
		struct sk_buff *old = alloc_skb(0, GFP_KERNEL);
		memset(SKB_EXT_ERR(old), 0, sizeof(struct sock_err_record));
		SKB_EXT_ERR(old)->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
		// With ee_info zeroed, this stands for 0xfffffff1 sends. Adding 14 gives 0xffffffff, which
		// still fits in 32 bits; adding 15 gives 2^32, which would wrap to 0, so the second range
		// is queued separately.
		SKB_EXT_ERR(old)->ee.ee_data = 0xfffffff0;
		skb_queue_tail(&sk->sk_error_queue, old);
		atomic_set(&sk->sk_zckey, (int)0xfffffff1);
		msg_zerocopy_callback(nullptr, dgram_record(sends), true);
		auto got = notes();
		if (sends == 14)
			EXPECT_EQ(got, (std::vector<std::vector<u32>>{{0, 0xfffffffe, 0}}));
		else
			EXPECT_EQ(got, (std::vector<std::vector<u32>>{{0, 0xfffffff0, 0}, {0xfffffff1, 0xffffffff, 0}}));
		skb_queue_purge(&sk->sk_error_queue);
	}
}

TEST_F(zerocopy_test, aborted_sends_are_taken_back)
{
	// A single aborted send: no notification, its number is reused.
	struct ubuf_info *u = msg_zerocopy_realloc(sk, 100, nullptr);
	ASSERT_NE(u, nullptr);
	msg_zerocopy_put_abort(u, true);
	EXPECT_EQ(atomic_read(&sk->sk_zckey), 0);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
	EXPECT_EQ(reports, 0);

	// The second of two stream sends aborted: the record covers the first only.
	u = msg_zerocopy_realloc(sk, 100, nullptr);
	ASSERT_EQ(msg_zerocopy_realloc(sk, 100, u), u);
	// The abort takes back one number, one send and one reference: the counter goes from 2 to 1
	// and the record again ends at 0. That makes it directly extendable by the next send.
	msg_zerocopy_put_abort(u, true);
	EXPECT_EQ(atomic_read(&sk->sk_zckey), 1);
	EXPECT_EQ(msg_zerocopy_realloc(sk, 100, u), u) << "the number is given again";
	msg_zerocopy_put_abort(u, true);
	msg_zerocopy_callback(nullptr, u, true);
	EXPECT_EQ(notes(), (std::vector<std::vector<u32>>{{0, 0, 0}}));
	skb_queue_purge(&sk->sk_error_queue);

	// A dead socket gets no notification.
	u = msg_zerocopy_realloc(sk, 100, nullptr);
	// Set only after the record exists, so that just the completion sees a dead socket. The record
	// must still return its socket reference, which TearDown checks.
	sock_set_flag(sk, SK_FLAG_DEAD);
	msg_zerocopy_callback(nullptr, u, true);
	sock_reset_flag(sk, SK_FLAG_DEAD);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
}

TEST_F(zerocopy_test, pinned_pages_are_charged_to_the_users_locked_count)
{
	unsigned long &limit = current->signal->limits[RLIMIT_MEMLOCK].rlim_cur;
	unsigned long saved = limit;
	// Drops all capabilities, as CAP_IPC_LOCK would bypass the limit. It comes before
	// current_user() so that the charges are read from the user they are made to.
	as_user nocap(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
	struct user_struct *user = current_user();
	// The user may already have locked pages, so limits and expectations are relative to this
	// count.
	int base = atomic_read(&user->locked_vm);

	limit = (17 + base) * PAGE_SIZE;
	struct pinned_charge mmp = {};
	struct {
		size_t size;
		int ret;
		int charged; // pages charged so far
	} steps[] = {
		{0, 0, 0},          // nothing pinned
		{8192, 0, 4},       // two pages and the two ends
		{40000, 0, 15},     // a later charge adds to the record
		{1, 0, 17},         // up to the limit itself
		{1, -ENOBUFS, 17},  // past it: refused, nothing taken
	};
	// A charge is the whole pages in the size plus two: 8192 gives 2 + 2 = 4, 40000 gives 9 + 2 =
	// 11 for a total of 15, and 1 gives 0 + 2 for 17. One more byte would need 19 and is refused.
	for (auto &s : steps) {
		EXPECT_EQ(mm_account_pinned_pages(&mmp, s.size), s.ret) << s.size;
		EXPECT_EQ(atomic_read(&user->locked_vm) - base, s.charged) << s.size;
		EXPECT_EQ(mmp.num_pg, (unsigned int)s.charged);
	}
	EXPECT_EQ(mmp.user, user);
	mm_unaccount_pinned_pages(&mmp);
	EXPECT_EQ(atomic_read(&user->locked_vm), base);
	EXPECT_EQ(mmp.user, nullptr);

	// A send over the limit gets no record and takes no number; the caller copies.
	limit = base * PAGE_SIZE + 3 * PAGE_SIZE;
	EXPECT_EQ(msg_zerocopy_realloc(sk, 8192, nullptr), nullptr);
	struct ubuf_info *u = msg_zerocopy_realloc(sk, 4096, nullptr);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(msg_zerocopy_realloc(sk, 1, u), nullptr) << "the extension would pass the limit";
	EXPECT_EQ(atomic_read(&sk->sk_zckey), 1);
	msg_zerocopy_callback(nullptr, u, true);
	EXPECT_EQ(atomic_read(&user->locked_vm), base) << "the completion gives the pages back";
	skb_queue_purge(&sk->sk_error_queue);

	// No limit, or CAP_IPC_LOCK: nothing charged.
	limit = RLIM_INFINITY;
	EXPECT_EQ(mm_account_pinned_pages(&mmp, 1 << 20), 0);
	EXPECT_EQ(mmp.user, nullptr);
	limit = 0;
	{
		// The capability lasts only for this block; after it the outer user without capabilities
		// is back, and the same limit of 0 refuses a single byte.
		as_user locker(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, cap(CAP_IPC_LOCK));
		EXPECT_EQ(mm_account_pinned_pages(&mmp, 1 << 20), 0);
	}
	EXPECT_EQ(mmp.user, nullptr);
	EXPECT_EQ(mm_account_pinned_pages(&mmp, 1), -ENOBUFS);
	limit = saved;
}

TEST_F(zerocopy_test, a_stream_buffer_takes_the_senders_pages_under_one_record)
{
	struct ubuf_info *u = msg_zerocopy_realloc(sk, 200, nullptr);
	struct ubuf_info *other = msg_zerocopy_realloc(sk, 200, nullptr);
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio_vec bv = {page, 200, 0};
	struct msghdr msg = {};
	struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);

	iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bv, 1, 200);
	EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 200, u), 200);
	EXPECT_EQ(skb_zcopy(skb), u);
	EXPECT_EQ(skb->len, 200u);
	EXPECT_EQ(refcount_read(&u->refcnt), 2u) << "the buffer holds the record";

	// The first call consumed the iterator, so it is filled again. A buffer can carry one record
	// only, and the refusal must leave all 200 bytes for the caller to send in another buffer.
	iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bv, 1, 200);
	EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 200, other), -EEXIST);
	EXPECT_EQ(iov_iter_count(&msg.msg_iter), 200u);

	// No fragment slot left: nothing added, the iterator as it was.
	for (int i = 1; i < SKB_MAX_FRAGS; i++) {
		// Slot 0 holds the 200 bytes from above; the rest share the same page. Freeing the buffer
		// drops one page reference per fragment, so one is taken for each.
		get_page(page);
		skb_fill_page_desc(skb, i, page, 0, 1);
		skb->len++;
		skb->data_len++;
	}
	EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 200, u), -EMSGSIZE);
	EXPECT_EQ(iov_iter_count(&msg.msg_iter), 200u);
	EXPECT_EQ(skb->len, 200u + SKB_MAX_FRAGS - 1);

	// Drops only the send's reference; the buffer keeps record 0 open until it is freed. Record 1
	// therefore completes first, and 0 cannot be merged behind it.
	msg_zerocopy_callback(nullptr, u, true);
	msg_zerocopy_callback(nullptr, other, true);
	EXPECT_EQ(notes(), (std::vector<std::vector<u32>>{{1, 1, 0}})) << "only the unused record completed";
	kfree_skb(skb);
	EXPECT_EQ(notes(), (std::vector<std::vector<u32>>{{1, 1, 0}, {0, 0, 0}}));
	// Freeing the buffer with kfree_skb does not take its bytes off the socket's queued count, so
	// the count is cleared by hand before the socket goes away.
	sk->sk_wmem_queued = 0;
	put_page(page);
}

// Datagram receive: taking and peeking (also at an offset) with the
// peeked mark, the waits and their errors, freeing and dropping, the poll
// mask; and the copies between buffers and iterators, with faults and bad
// checksums undone, and the sender's pages attached as fragments.
#include <string>
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/ksockproto.h"
#include <net/sock.h>
#include <net/datagram.h>
#include <zelvo/skbuff.h>
#include <zelvo/checksum.h>
#include <zelvo/uio.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <arch/uaccess.h>
#include <uapi/poll.h>
#include <uapi/socket_numbers.h>

namespace {

// Fixture with one sock on a socket that is itself a member, so TearDown() must part the two by
// hand. Tests put buffers straight on the receive queue, with no protocol behind it, and take them
// back through the receive functions.
struct datagram_test : ::testing::Test {
	ktest_proto proto{"DGRAM"};
	ksock_socket s{SOCK_DGRAM};
	struct sock *sk = nullptr;

	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override
	{
		// One test marks user pages absent; the reset keeps that from reaching the next one.
		host_user_reset();
		sk = ksock_new(&proto, 0, &s.sock);
		ASSERT_NE(sk, nullptr);
	}
	void TearDown() override
	{
		// Queued buffers go first, while the sock is whole. The sock is then cut off from s.sock,
		// which belongs to the fixture, before the final put; the tasks and the grace period let
		// deferred freeing finish.
		skb_queue_purge(&sk->sk_receive_queue);
		sk->sk_socket = nullptr;
		sk->sk_wq = nullptr;
		sock_put(sk);
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
	// Appends len bytes of one letter, chosen by queue position: 'a' for the first buffer, 'b' for
	// the second. The queue owns the buffer and the returned pointer is borrowed. The sock is not
	// charged for it, so its receive memory stays at 0 unless a test sets an owner.
	struct sk_buff *queue(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len ? len : 1, GFP_KERNEL);
		memset(skb_put(skb, len), 'a' + (int)skb_queue_len(&sk->sk_receive_queue), len);
		skb_queue_tail(&sk->sk_receive_queue, skb);
		return skb;
	}
	// On an empty list the head's links point back to the head itself. The head, cast to a buffer,
	// is therefore what a reader that has seen nothing holds as its last buffer.
	const struct sk_buff *empty() { return (const struct sk_buff *)&sk->sk_receive_queue; }
	// MSG_DONTWAIT is always added, so an empty queue gives -EAGAIN instead of putting the test to
	// sleep.
	struct sk_buff *recv(unsigned int flags, int *off, int *err)
	{
		return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags | MSG_DONTWAIT, off, err);
	}
};

} // namespace

TEST_F(datagram_test, a_peek_offset_walks_past_whole_buffers)
{
	struct sk_buff *first = queue(60), *second = queue(80);
	// The buffers hold 60 and 80 bytes. Offset 100 passes the first and leaves 40 within the
	// second, 60 lands on the second's first byte, 59 is still inside the first, and 140 passes
	// both and finds nothing.
	struct {
		int off;
		struct sk_buff *want;
		int off_after;
	} cases[] = {
		{100, second, 40},
		{60, second, 0},
		{59, first, 59},
		{-1, first, 0}, // no peek offset: always the first
		{140, nullptr, 0},
	};
	for (auto &c : cases) {
		int off = c.off, err = 0;
		struct sk_buff *skb = recv(MSG_PEEK, &off, &err);
		EXPECT_EQ(skb, c.want) << c.off;
		if (skb) {
			EXPECT_EQ(off, c.off_after) << c.off;
			EXPECT_EQ(refcount_read(&skb->users), 2) << "the reader holds a reference";
			kfree_skb(skb);
		} else {
			EXPECT_EQ(err, -EAGAIN);
		}
	}
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);

	int off = 100, err;
	EXPECT_EQ(recv(0, &off, &err), first) << "without a peek the offset counts for nothing";
	EXPECT_EQ(off, 0);
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	// A take without a peek hands the queue's own reference to the reader, so this one put frees
	// the buffer.
	kfree_skb(first);
}

TEST_F(datagram_test, an_empty_buffer_is_returned_once_by_peeks)
{
	// An offset cannot step over zero bytes, so an empty buffer needs the peeked mark; without it
	// each peek at offset 0 would stop here again.
	struct sk_buff *empty = queue(0), *data = queue(10);
	// Someone else holds the empty buffer too: the queue gets a clone to mark.
	skb_get(empty);
	int off = 0, err = 0;
	struct sk_buff *got = recv(MSG_PEEK, &off, &err);
	ASSERT_NE(got, nullptr);
	EXPECT_NE(got, empty);
	EXPECT_TRUE(got->peeked);
	EXPECT_EQ(skb_peek(&sk->sk_receive_queue), got);
	EXPECT_FALSE(empty->peeked);
	kfree_skb(got);
	// The queue's reference on the original went when the clone took its place, so this drops the
	// last one, taken by skb_get() above. The clone stays queued until TearDown().
	kfree_skb(empty);

	off = 0;
	EXPECT_EQ(recv(MSG_PEEK, &off, &err), data) << "the peeked empty buffer is skipped";
	kfree_skb(data);
}

TEST_F(datagram_test, nothing_to_take_without_waiting)
{
	int off = 0, err = 0;
	EXPECT_EQ(recv(0, &off, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);

	queue(5);
	// A pending error is reported ahead of the 5 bytes already queued. Reporting it clears sk_err,
	// so the next receive gets the data.
	sk->sk_err = ECONNREFUSED;
	EXPECT_EQ(recv(0, &off, &err), nullptr);
	EXPECT_EQ(err, -ECONNREFUSED);
	EXPECT_EQ(sk->sk_err, 0) << "the error is taken";
	struct sk_buff *skb = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
	ASSERT_NE(skb, nullptr);
	skb_free_datagram(sk, skb);
}

TEST_F(datagram_test, a_wait_ends_with_the_reason)
{
	// The second row is an unconnected SOCK_SEQPACKET socket like the first, yet ends with 1 and
	// no error: the shutdown is looked at before the connection. The signal rows differ only in
	// the time-out: an endless wait may be restarted, a limited one reports -EINTR.
	struct {
		const char *what;
		u16 type;
		u8 shutdown;
		bool signal;
		long timeo;
		int ret, err;
	} cases[] = {
		// (The last buffer seen is the queue's head while it is empty.)
		{"unconnected sequenced packets", SOCK_SEQPACKET, 0, false, 10, -ENOTCONN, -ENOTCONN},
		{"receive shut down", SOCK_SEQPACKET, SK_RCV_SHUTDOWN, false, 10, 1, 0},
		{"signal, no time-out", SOCK_DGRAM, 0, true, MAX_SCHEDULE_TIMEOUT, -ERESTARTSYS, -ERESTARTSYS},
		{"signal, a time-out", SOCK_DGRAM, 0, true, 10, -EINTR, -EINTR},
	};
	for (auto &c : cases) {
		sk->sk_type = c.type;
		sk->sk_shutdown = c.shutdown;
		if (c.signal)
			set_tsk_thread_flag(current, _TIF_SIGPENDING);
		// Starts at 99 so that the 0 of the shut-down row has to be written by the call.
		int err = 99;
		long timeo = c.timeo;
		EXPECT_EQ(__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, empty()), c.ret)
			<< c.what;
		EXPECT_EQ(err, c.err) << c.what;
		// Cleared before the next row, whose wait would otherwise end with this signal.
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		// The wait entry lives on the stack of the call that just returned, so each way out must
		// have taken it off the queue.
		EXPECT_FALSE(waitqueue_active(&s.sock.wq.wait)) << c.what;
	}
	// Something arrived since the last look: try again.
	sk->sk_shutdown = 0;
	struct sk_buff *skb = queue(1);
	int err = 0;
	long timeo = 10;
	// The queue's last buffer is now skb and no longer the head that empty() stands for, so the
	// call returns 0 without sleeping.
	EXPECT_EQ(__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, empty()), 0);

	// A receive on a shut-down socket ends at once without an error.
	sk->sk_type = SOCK_SEQPACKET;
	sk->sk_shutdown = SK_RCV_SHUTDOWN;
	skb_unlink(skb, &sk->sk_receive_queue);
	kfree_skb(skb);
	int off = 0;
	err = 99;
	// Called without MSG_DONTWAIT, because the receive has to get as far as the wait to notice the
	// shutdown.
	EXPECT_EQ(__skb_recv_datagram(sk, &sk->sk_receive_queue, 0, &off, &err), nullptr);
	EXPECT_EQ(err, 0);
}

TEST_F(datagram_test, poll_masks)
{
	// With no send buffer the socket is not writable, which keeps the write bits out of the masks
	// until sk_sndbuf is raised below.
	sk->sk_sndbuf = 0;
	sk->sk_shutdown = SK_RCV_SHUTDOWN;
	EXPECT_EQ(datagram_poll(nullptr, &s.sock, nullptr), 0x2041u);
	sk->sk_shutdown = SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN;
	EXPECT_EQ(datagram_poll(nullptr, &s.sock, nullptr), 0x2041u | EPOLLHUP);

	sk->sk_shutdown = 0;
	// The no-space bit is set only for sockets with this flag, so the check on it below depends on
	// this line.
	sock_set_flag(sk, SK_FLAG_FASYNC);
	EXPECT_EQ(datagram_poll(nullptr, &s.sock, nullptr), 0u);
	EXPECT_TRUE(test_bit(SOCKWQ_ASYNC_NOSPACE, &s.sock.wq.flags)) << "a writer without space is armed";

	sk->sk_sndbuf = 4096;
	queue(3);
	sk->sk_err = EIO;
	sock_set_flag(sk, SK_FLAG_SELECT_ERR_QUEUE);
	EXPECT_EQ(datagram_poll(nullptr, &s.sock, nullptr), EPOLLERR | EPOLLPRI | 0x41u | 0x304u);
	// Polling reports the error without taking it, so it is cleared by hand before the next mask.
	sk->sk_err = 0;

	// For a connection-based type still connecting, the write bits are left out despite the free
	// send space; the 3 queued bytes keep it readable.
	sk->sk_type = SOCK_STREAM;
	sk->skc_state = SK_ST_SYN_SENT;
	EXPECT_EQ(datagram_poll(nullptr, &s.sock, nullptr), 0x41u) << "not writable while connecting";
}

TEST_F(datagram_test, freeing_a_peeked_buffer_moves_the_peek_offset_back)
{
	struct sk_buff *skb = queue(30);
	// Makes two references, the queue's and the reader's; each of the two frees below gives one
	// back.
	skb_get(skb);
	sk->sk_peek_off = 50;
	__skb_free_datagram_locked(sk, skb, 20);
	// 50 - 20 = 30. The second free takes 40 from the remaining 30 and must stop at 0, since a
	// negative offset means that peeking at an offset is off.
	EXPECT_EQ(sk->sk_peek_off, 30);
	EXPECT_EQ(refcount_read(&skb->users), 1);

	skb_unlink(skb, &sk->sk_receive_queue);
	// Charges the buffer to the sock's receive memory, so that the last free has something to give
	// back.
	skb_set_owner_r(skb, sk);
	int charged = sk_rmem_alloc_get(sk);
	EXPECT_GT(charged, 0);
	__skb_free_datagram_locked(sk, skb, 40);
	EXPECT_EQ(sk->sk_peek_off, 0);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "orphaned before it goes";
}

TEST_F(datagram_test, a_dropped_buffer_comes_off_the_queue_only_for_a_peeker)
{
	struct sk_buff *skb = queue(8);
	int destructed = 0;
	// The destructor is passed as a plain function pointer, so the lambda can capture nothing and
	// reaches the counter through this static.
	static int *count;
	count = &destructed;
	auto destructor = [](struct sock *, struct sk_buff *) { (*count)++; };

	skb_get(skb);
	EXPECT_EQ(__sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, 0, destructor), 0);
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u) << "a reader without a peek had taken it already";
	EXPECT_EQ(__sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, MSG_PEEK, destructor), 0);
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
	EXPECT_EQ(destructed, 1);
	EXPECT_EQ(refcount_read(&skb->users), 1) << "the queue's reference went";
	// The call also drops the caller's reference, which was the last, so skb must not be touched
	// after it.
	EXPECT_EQ(skb_kill_datagram(sk, skb, MSG_PEEK), -ENOENT) << "no longer queued";
	// Each of the three calls counts as a drop, including the one that left the queue alone and
	// the one that found nothing queued.
	EXPECT_EQ(atomic_read(&sk->sk_drops), 3);
}

namespace {

// A buffer of 100 linear bytes and a 200-byte page fragment, bytes i % 251.
struct split_buffer {
	struct sk_buff *skb;
	struct page *page;
	split_buffer()
	{
		skb = alloc_skb(128, GFP_KERNEL);
		u8 *p = (u8 *)skb_put(skb, 100);
		for (int i = 0; i < 100; i++)
			p[i] = (u8)(i % 251);
		// The fragment starts 16 bytes into the page, so a copy that ignored the fragment's offset
		// would give wrong bytes.
		page = alloc_page(GFP_KERNEL);
		u8 *q = (u8 *)page_address(page) + 16;
		for (int i = 0; i < 200; i++)
			q[i] = (u8)((100 + i) % 251);
		skb_fill_page_desc(skb, 0, page, 16, 200);
		// Filling in a fragment does not change the lengths, so they are added here: len becomes
		// 300, of which 200 are in data_len and 100 linear.
		skb->len += 200;
		skb->data_len += 200;
		skb->truesize += PAGE_SIZE;
	}
	// The buffer owns the page through its fragment and frees it too; a test must not put the page
	// itself.
	~split_buffer() { kfree_skb(skb); }
};

// Rebuilds the pattern for positions from to from + n - 1. As it repeats after 251 bytes and not
// 256, a copy shifted by 256 would not match.
std::string expected_bytes(int from, int n)
{
	std::string s;
	for (int i = from; i < from + n; i++)
		s += (char)(i % 251);
	return s;
}

} // namespace

TEST_F(datagram_test, copies_to_an_iterator_cross_fragments_and_undo_faults)
{
	split_buffer b;
	char out[300] = {};
	struct kvec kv = {out, sizeof(out)};
	struct iov_iter it;

	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 250);
	// Bytes 50 to 299: the last 50 linear ones, then all 200 of the fragment.
	ASSERT_EQ(skb_copy_datagram_iter(b.skb, 50, &it, 250), 0);
	EXPECT_EQ(std::string(out, 250), expected_bytes(50, 250));
	EXPECT_EQ(iov_iter_count(&it), 0u);

	// Past the buffer's end: nothing stays copied.
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 300);
	// 10 + 300 goes 10 bytes past the end. The 290 bytes that exist may already have been copied
	// when this shows, so the iterator has to be wound back to 300.
	EXPECT_EQ(skb_copy_datagram_iter(b.skb, 10, &it, 300), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 300u);

	// A user buffer whose second page is absent.
	unsigned long ubase = HOST_USER_START + PAGE_SIZE - 120;
	host_user_set_pages(HOST_USER_START + PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
	ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)ubase, 300, &it), 0);
	EXPECT_EQ(skb_copy_datagram_iter(b.skb, 0, &it, 300), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 300u) << "the iterator is back where it was";

	// Into a buffer from an iterator.
	std::string in = expected_bytes(7, 300);
	struct kvec src = {in.data(), in.size()};
	iov_iter_kvec(&it, ITER_SOURCE, &src, 1, 300);
	ASSERT_EQ(skb_copy_datagram_from_iter(b.skb, 0, &it, 300), 0);
	char back[300];
	ASSERT_EQ(skb_copy_bits(b.skb, 0, back, 300), 0);
	EXPECT_EQ(std::string(back, 300), in);
	iov_iter_kvec(&it, ITER_SOURCE, &src, 1, 300);
	EXPECT_EQ(skb_copy_datagram_from_iter(b.skb, 1, &it, 300), -EFAULT);
}

TEST_F(datagram_test, a_copy_with_a_bad_sum_leaves_the_reader_where_it_was)
{
	split_buffer b;
	// An 8-byte header whose last two bytes make the whole sum fold to 0.
	u8 *h = b.skb->data;
	// The field counts as zero while the sum is taken; storing the folded complement there makes
	// the sum over all 300 bytes fold to 0.
	h[6] = h[7] = 0;
	__sum16 fold = csum_fold(skb_checksum(b.skb, 0, (int)b.skb->len, 0));
	memcpy(h + 6, &fold, 2);
	b.skb->ip_summed = CSUM_NONE;
	b.skb->csum = 0;

	char out[300] = {};
	struct kvec kv = {out, sizeof(out)};
	struct msghdr msg = {};
	// 292 is all that follows the 8-byte header, so the data can be summed while it is copied.
	iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, 292);
	ASSERT_EQ(skb_copy_and_csum_datagram_msg(b.skb, 8, &msg), 0);
	EXPECT_EQ(iov_iter_count(&msg.msg_iter), 0u);
	char want[292];
	ASSERT_EQ(skb_copy_bits(b.skb, 8, want, 292), 0);
	EXPECT_EQ(std::string(out, 292), std::string(want, 292));

	((u8 *)page_address(b.page))[20] ^= 0x5a;
	// The changed byte is the fragment's fifth, position 104 of the buffer. With room for all 292
	// bytes the bad sum shows only after copying, so the iterator is wound back; with room for 100
	// the sum is checked before anything is copied.
	for (size_t room : {292u, 100u}) {
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, room);
		EXPECT_EQ(skb_copy_and_csum_datagram_msg(b.skb, 8, &msg), -EINVAL) << room;
		EXPECT_EQ(iov_iter_count(&msg.msg_iter), room) << room;
	}
}

TEST_F(datagram_test, attached_pages_merge_and_stop_at_the_fragment_limit)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	// Two pieces that continue each other on one page become one fragment.
	struct bio_vec bv[2] = {{page, 100, 0}, {page, 100, 100}};
	struct iov_iter it;
	int refs = page_ref_count(page);

	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 200);
	ASSERT_EQ(__zerocopy_sg_from_iter(nullptr, nullptr, skb, &it, 200), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 200u);
	EXPECT_EQ(skb->len, 200u);
	EXPECT_EQ(skb->data_len, 200u);
	EXPECT_EQ(page_ref_count(page), refs + 1) << "one reference for the one fragment";

	struct page *filler = alloc_page(GFP_KERNEL);
	// Fragment 0 is the merged one, so the filler takes the slots from 1 up to the limit. Each
	// slot needs its own page reference, because freeing the buffer drops one per fragment.
	for (int i = 1; i < SKB_MAX_FRAGS; i++) {
		get_page(filler);
		skb_fill_page_desc(skb, i, filler, i * 8, 4);
	}
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 200);
	// The last fragment is now on the filler page, so the new piece can neither join it nor find a
	// free slot.
	EXPECT_EQ(__zerocopy_sg_from_iter(nullptr, nullptr, skb, &it, 200), -EMSGSIZE);
	EXPECT_EQ(iov_iter_count(&it), 200u);
	kfree_skb(skb);
	put_page(filler);
	// Freeing the buffer returned the fragment's reference, and the failed call kept none.
	EXPECT_EQ(page_ref_count(page), refs);
	put_page(page);
}

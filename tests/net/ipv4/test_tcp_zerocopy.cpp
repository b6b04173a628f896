// Zero-copy receive through a read-only mapping of the socket: whole pages
// mapped, too few bytes or a partial fragment reported in the skip hint, a
// copy buffer used instead when it holds everything, the record lengths
// that return only their fields, and the refusals.
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kmm.h"
#include "support/ktcp.h"
#include "support/kcgroup_progs.h"
#include <net/tcp.h>
#include <net/tcp_sockopt.h>
#include <net/tcp_zerocopy.h>
#include <net/sock.h>
#include <uapi/tcp.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/uaccess.h>

namespace {

struct tcp_zerocopy : ktest_user_mm {
	struct sock *sk = nullptr;
	struct vm_area_struct *area = nullptr;
	static constexpr unsigned long MAP_OFF = 0x10000, COPY_OFF = 0x40000;

	static void SetUpTestSuite()
	{
		// The socket fixture boots the file systems the process fixture then uses.
		ktcp_boot();
		ktest_user_mm::SetUpTestSuite();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		sk->skc_state = SK_ST_ESTABLISHED;
		tcp_sk(sk)->rcv_nxt = tcp_sk(sk)->copied_seq = 1000;
		area = map(MAP_OFF, 16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
		ASSERT_NE(area, nullptr);
		ASSERT_EQ(tcp_mmap(nullptr, nullptr, area), 0);
		ASSERT_NE(map(COPY_OFF, 4 * PAGE_SIZE), nullptr);
	}
	void TearDown() override
	{
		sk->skc_state = SK_ST_CLOSE;
		tcp_close(sk, 0);
		ktest_user_mm::TearDown();
	}

	// A received buffer of head bytes in the linear part, then whole pages (each filled with its index),
	// then a tail fragment of tail bytes.
	void queue(unsigned int head, unsigned int pages, unsigned int tail = 0, unsigned int lead = 0)
	{
		struct tcp_sock *tp = tcp_sk(sk);
		struct sk_buff *skb = alloc_skb(head + 64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		memset(skb_put(skb, head), 0x5a, head);
		int i = 0;
		if (lead) {
			struct page *pg = alloc_page(GFP_KERNEL);
			memset(page_address(pg), 0x66, PAGE_SIZE);
			skb_add_rx_frag(skb, i++, pg, 0, (int)lead, PAGE_SIZE);
		}
		for (unsigned int p = 0; p < pages; p++, i++) {
			struct page *pg = alloc_page(GFP_KERNEL);
			memset(page_address(pg), (int)(0x10 + p), PAGE_SIZE);
			skb_add_rx_frag(skb, i, pg, 0, PAGE_SIZE, PAGE_SIZE);
		}
		if (tail) {
			struct page *pg = alloc_page(GFP_KERNEL);
			memset(page_address(pg), 0x77, PAGE_SIZE);
			skb_add_rx_frag(skb, i, pg, 0, (int)tail, PAGE_SIZE);
		}
		TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
		TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + skb->len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		skb_set_owner_r(skb, sk);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt += skb->len;
	}
	int receive(struct tcp_zc_receive_args *zc, int len = sizeof(struct tcp_zc_receive_args))
	{
		return do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_ZEROCOPY_RECEIVE, KERNEL_SOCKOPT(zc), KERNEL_SOCKOPT(&len));
	}
	static struct tcp_zc_receive_args request(u32 length, s32 copybuf = 0)
	{
		struct tcp_zc_receive_args zc = {};
		zc.address = uaddr(MAP_OFF);
		zc.length = length;
		zc.copybuf_address = uaddr(COPY_OFF);
		zc.copybuf_len = copybuf;
		return zc;
	}
	u8 user_byte(unsigned long off)
	{
		u8 b = 0;
		EXPECT_EQ(copy_from_user(&b, (const void __user *)uaddr(off), 1), 0u);
		return b;
	}
};

TEST_F(tcp_zerocopy, whole_pages_are_mapped)
{
	queue(0, 3);
	struct tcp_zc_receive_args zc = request(3 * PAGE_SIZE);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 3 * PAGE_SIZE);
	EXPECT_EQ(zc.recv_skip_hint, 0u);
	EXPECT_EQ(zc.inq, 0u);
	EXPECT_EQ(tcp_sk(sk)->copied_seq, 1000u + 3 * PAGE_SIZE);
	for (unsigned int p = 0; p < 3; p++)
		EXPECT_EQ(user_byte(MAP_OFF + p * PAGE_SIZE + 17), 0x10 + p) << "page " << p << " seen through the mapping";
}

TEST_F(tcp_zerocopy, too_few_bytes_map_nothing)
{
	queue(4095, 0);
	struct tcp_zc_receive_args zc = request(16 * PAGE_SIZE);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 0u);
	EXPECT_EQ(zc.recv_skip_hint, 4095u);
	EXPECT_EQ(tcp_sk(sk)->copied_seq, 1000u) << "nothing consumed";
}

TEST_F(tcp_zerocopy, copy_buffer_holding_everything_is_used_instead)
{
	queue(100, 1);
	struct tcp_zc_receive_args zc = request(4 * PAGE_SIZE, 8 * 1024);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 0u);
	EXPECT_EQ(zc.copybuf_len, (s32)(100 + PAGE_SIZE));
	EXPECT_EQ(user_byte(COPY_OFF), 0x5a);
	EXPECT_EQ(user_byte(COPY_OFF + 100), 0x10);
	EXPECT_EQ(tcp_sk(sk)->copied_seq, 1000u + 100 + PAGE_SIZE);
}

// One whole page readable: a copy buffer of exactly that size takes it by copying, one byte less
// leaves it to the mapping.
TEST_F(tcp_zerocopy, a_copy_buffer_equal_to_the_readable_bytes_takes_them)
{
	struct {
		s32 copybuf;
		u32 mapped;
		s32 copied;
	} cases[] = {
		{(s32)PAGE_SIZE, 0, (s32)PAGE_SIZE},
		{(s32)PAGE_SIZE - 1, PAGE_SIZE, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.copybuf);
		queue(0, 1);
		struct tcp_zc_receive_args zc = request(PAGE_SIZE, c.copybuf);
		ASSERT_EQ(receive(&zc), 0);
		EXPECT_EQ(zc.length, c.mapped);
		EXPECT_EQ(zc.copybuf_len, c.copied);
		EXPECT_EQ(user_byte(c.mapped ? MAP_OFF + 5 : COPY_OFF + 5), 0x10);
		EXPECT_EQ(tcp_inq(sk), 0);
	}
}

TEST_F(tcp_zerocopy, partial_fragment_stops_mapping_and_is_copied_first)
{
	// A fragment of 100 bytes, then two whole pages: the 100 bytes must be read by copying.
	queue(0, 2, 0, 100);
	struct tcp_zc_receive_args zc = request(2 * PAGE_SIZE);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 0u);
	EXPECT_EQ(zc.recv_skip_hint, 100u);
	// With a small copy buffer the leftover goes there, and the pages map on the next call.
	zc = request(2 * PAGE_SIZE, 100);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.copybuf_len, 100);
	EXPECT_EQ(user_byte(COPY_OFF + 99), 0x66);
	zc = request(2 * PAGE_SIZE);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 2 * PAGE_SIZE);
	EXPECT_EQ(user_byte(MAP_OFF + PAGE_SIZE), 0x11);
	// Bytes in the linear part: the whole buffer is read by copying.
	queue(100, 2);
	zc = request(2 * PAGE_SIZE);
	ASSERT_EQ(receive(&zc), 0);
	EXPECT_EQ(zc.length, 0u);
	EXPECT_EQ(zc.recv_skip_hint, 100 + 2 * PAGE_SIZE);
}

TEST_F(tcp_zerocopy, record_lengths_return_only_their_fields)
{
	struct {
		int len;
		bool inq, err;
	} cases[] = {{16, false, false}, {20, true, false}, {24, true, true}, {60, true, true}};
	for (auto &c : cases) {
		queue(10, 0);
		struct tcp_zc_receive_args zc = request(PAGE_SIZE);
		zc.inq = 0xdddddddd;
		zc.err = (s32)0xdddddddd;
		sk->sk_err = 0;
		ASSERT_EQ(receive(&zc, c.len), 0) << c.len;
		EXPECT_EQ(zc.recv_skip_hint, 10u);
		EXPECT_EQ(zc.inq == 0xdddddddd, !c.inq) << c.len;
		EXPECT_EQ(zc.err == (s32)0xdddddddd, !c.err) << c.len;
		tcp_sk(sk)->copied_seq += 10; // read by copying
		tcp_eat_recv_skb(sk, skb_peek(&sk->sk_receive_queue));
	}
}

TEST_F(tcp_zerocopy, refusals)
{
	struct tcp_zc_receive_args zc = request(PAGE_SIZE);
	EXPECT_EQ(receive(&zc, 11), -EINVAL);
	zc.reserved = 1;
	EXPECT_EQ(receive(&zc), -EINVAL);
	zc = request(PAGE_SIZE);
	zc.msg_flags = 1;
	EXPECT_EQ(receive(&zc), -EINVAL);
	zc = request(PAGE_SIZE);
	zc.address += 1;
	EXPECT_EQ(receive(&zc), -EINVAL) << "not page aligned";
	u8 longer[80] = {};
	zc = request(PAGE_SIZE);
	memcpy(longer, &zc, sizeof(zc));
	longer[70] = 1;
	int len = sizeof(longer);
	EXPECT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_ZEROCOPY_RECEIVE, KERNEL_SOCKOPT(longer), KERNEL_SOCKOPT(&len)),
		  -EINVAL) << "unknown later fields must be zero";
	sk->skc_state = SK_ST_LISTEN;
	zc = request(PAGE_SIZE);
	EXPECT_EQ(receive(&zc), -ENOTCONN);
	sk->skc_state = SK_ST_ESTABLISHED;
	struct vm_area_struct *w = map(0x60000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(tcp_mmap(nullptr, nullptr, w), -EPERM) << "a writable mapping";
}

// A getsockopt program: notes what it is shown, then clears the error and allows.
struct {
	int calls, level, optname, optlen, retval;
	bool locked;
	u32 length;
} sockopt_seen;
u32 clear_error(const void *ctx, const struct bpf_insn *)
{
	auto *k = (const struct sockopt_kern_ctx *)ctx;
	auto *run = (struct cgroup_run_ctx *)current->bpf_ctx;
	sockopt_seen = {sockopt_seen.calls + 1, k->level, k->optname, k->optlen, run->retval,
			sock_owned_by_user(k->sk), ((const struct tcp_zc_receive_args *)k->optval)->length};
	run->retval = 0;
	return 1;
}

TEST_F(tcp_zerocopy, getsockopt_programs_see_the_record_and_may_change_the_result)
{
	sockopt_seen = {};
	kcgroup_progs get(sk, cg_getsockopt, {clear_error});
	sk->skc_state = SK_ST_LISTEN;
	struct tcp_zc_receive_args zc = request(PAGE_SIZE);
	EXPECT_EQ(receive(&zc), 0) << "the program's result";
	sk->skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(sockopt_seen.calls, 1);
	EXPECT_EQ(sockopt_seen.level, SOL_TCP);
	EXPECT_EQ(sockopt_seen.optname, TCP_SO_ZEROCOPY_RECEIVE);
	EXPECT_EQ(sockopt_seen.optlen, (int)sizeof(zc));
	EXPECT_EQ(sockopt_seen.retval, -ENOTCONN) << "the kernel's result";
	EXPECT_EQ(sockopt_seen.length, (u32)PAGE_SIZE);
	EXPECT_TRUE(sockopt_seen.locked);
	EXPECT_EQ(receive(&zc, 11), -EINVAL) << "refused before the receive: not asked";
	EXPECT_EQ(sockopt_seen.calls, 1);
}

} // namespace

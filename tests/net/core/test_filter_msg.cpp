// The message helpers: pull, push and pop on rings that are plain, wrapped
// and full, checked by the bytes the message describes, its ring, its
// window, the page references and the socket's charge.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include "net/core/skmsg_env.h"
#include <net/sock.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>

namespace {

std::vector<u8> zeros(u32 n) { return std::vector<u8>(n, 0); }

// Tests lay out a ring with build(), run a helper through pull(), push() or pop(), and compare the
// bytes the message then describes. The fixture keeps a reference of its own to every page, which
// lets TearDown detect a reference the helpers lost or kept.
struct filter_msg : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	ktest_proto p{"KMSGH", {.accounting = true}};
	struct sock *sk = nullptr;
	struct sk_msg msg;
	// Grows with every build(), so after a second build without a clear the index of a page is no
	// longer the number of its element.
	std::vector<struct page *> pages;

	void SetUp() override
	{
		p.mem[0] = p.mem[1] = p.mem[2] = 1000;
		sk = ksock_new(&p);
		ASSERT_NE(sk, nullptr);
		sk->sk_type = SOCK_DGRAM;
		sk_msg_init(&msg);
		msg.sk = sk;
	}
	void TearDown() override
	{
		msg.sk = nullptr;
		// The message has to give up its references first. After that the fixture's own must be
		// the only one left on each page.
		sk_msg_free_nocharge(sk, &msg);
		for (struct page *pg : pages) {
			EXPECT_EQ(page_ref_count(pg), 1) << "a page reference left behind";
			put_page(pg);
		}
		sock_put(sk);
	}
	// Starts the ring at slot first with elements of n bytes each, element k from a page of seed 16 * k.
	void build(u32 first, std::vector<u32> lens, u32 shared_mask = 0)
	{
		msg.sg.start = msg.sg.end = msg.sg.curr = first;
		// Set on every build, so a message that was freed and rebuilt within a test has its socket
		// again.
		msg.sk = sk;
		for (size_t k = 0; k < lens.size(); k++) {
			// The seed is cut to 8 bits, so element 16 of a full ring repeats the pattern of
			// element 0.
			pages.push_back(kmsg_page((u8)(16 * k)));
			kmsg_add(&msg, pages.back(), 8, lens[k], shared_mask & (1u << k));
		}
	}
	// The bytes element k of build() holds, from byte from on, n of them.
	static std::vector<u8> part(size_t k, u32 from, u32 n) { return kmsg_pattern((u8)(16 * k), 8 + from, n); }
	u64 call(const struct bpf_func_proto &proto, u64 a, u64 b, u64 flags = 0)
	{
		return proto.func((u64)(unsigned long)&msg, a, b, flags, 0);
	}
	int pull(u32 start, u32 end, u64 flags = 0) { return (int)call(bpf_msg_pull_data_proto, start, end, flags); }
	int push(u32 start, u32 len, u64 flags = 0) { return (int)call(bpf_msg_push_data_proto, start, len, flags); }
	int pop(u32 start, u32 len, u64 flags = 0) { return (int)call(bpf_msg_pop_data_proto, start, len, flags); }
	// The window reset: curr at the last element's end, data over the start element.
	void expect_window_reset()
	{
		if (!msg.sg.size) {
			EXPECT_EQ(msg.sg.curr, msg.sg.start);
			EXPECT_EQ(msg.sg.copybreak, 0u);
			EXPECT_EQ(msg.data, nullptr);
			EXPECT_EQ(msg.data_end, nullptr);
			return;
		}
		// The end index is the slot after the last element, so it is stepped back once, which also
		// handles a wrap from slot 0.
		u32 last = msg.sg.end;
		sk_msg_iter_var_prev(last);
		EXPECT_EQ(msg.sg.curr, last);
		EXPECT_EQ(msg.sg.copybreak, msg.sg.data[last].length);
		struct scatterlist *first = &msg.sg.data[msg.sg.start];
		// A shared element is not exposed to the program for direct access, so the window over it
		// is empty.
		if (sk_msg_elem_is_copy(&msg, msg.sg.start)) {
			EXPECT_EQ(msg.data, nullptr);
		} else {
			EXPECT_EQ(msg.data, sg_virt(first));
			EXPECT_EQ(msg.data_end, (u8 *)sg_virt(first) + first->length);
		}
	}
};

TEST_F(filter_msg, apply_and_cork_counts_are_set_as_given)
{
	build(0, {100});
	EXPECT_EQ(call(bpf_msg_apply_bytes_proto, 40, 0, 0), 0u);
	// The count may exceed the message, which has 100 bytes here.
	EXPECT_EQ(call(bpf_msg_cork_bytes_proto, 0xffffffffu, 0, 0), 0u);
	EXPECT_EQ(msg.apply_bytes, 40u);
	EXPECT_EQ(msg.cork_bytes, 0xffffffffu);
	EXPECT_EQ(msg.sg.size, 100u);
	EXPECT_EQ(call(bpf_msg_apply_bytes_proto, 0, 0, 0), 0u);
	EXPECT_EQ(msg.apply_bytes, 0u);
}

TEST_F(filter_msg, flags_and_ranges_outside_the_message_are_refused_without_a_change)
{
	build(0, {100, 100});
	struct {
		const char *what;
		const struct bpf_func_proto *proto;
		// For pull the two numbers are start and end, for push and pop they are start and length.
		// The message has 200 bytes.
		u32 a, b;
		u64 flags;
	} cases[] = {
		{"pull, flags 1", &bpf_msg_pull_data_proto, 0, 10, 1},
		{"push, flags 1", &bpf_msg_push_data_proto, 0, 10, 1},
		{"pop, flags 1", &bpf_msg_pop_data_proto, 0, 10, 1},
		{"pull, start = end", &bpf_msg_pull_data_proto, 10, 10, 0},
		{"pull, end before start", &bpf_msg_pull_data_proto, 10, 9, 0},
		{"pull, start at the size", &bpf_msg_pull_data_proto, 200, 201, 0},
		{"pull, end one past the size", &bpf_msg_pull_data_proto, 150, 201, 0},
		{"push, start one past the size", &bpf_msg_push_data_proto, 201, 10, 0},
		{"pop, start at the size", &bpf_msg_pop_data_proto, 200, 1, 0},
		{"pop, start + length one past the size", &bpf_msg_pop_data_proto, 150, 51, 0},
	};
	auto before = kmsg_bytes(&msg);
	for (auto &c : cases) {
		EXPECT_EQ((int)call(*c.proto, c.a, c.b, c.flags), -EINVAL) << c.what;
		EXPECT_EQ(kmsg_bytes(&msg), before) << c.what;
		EXPECT_EQ(sk_msg_elem_used(&msg), 2u) << c.what;
	}
	// The last accepted values of the same limits.
	EXPECT_EQ(pull(150, 200), 0);
	EXPECT_EQ(pop(150, 50), 0);
	EXPECT_EQ(msg.sg.size, 150u);
	// After the pop the size is 150, so this start equals the size, which push accepts as an
	// append while pull and pop refuse it.
	EXPECT_EQ(push(150, 10), 0);
	EXPECT_EQ(msg.sg.size, 160u);
	EXPECT_EQ(push(0, 0), 0) << "length 0 changes nothing";
	EXPECT_EQ(pop(0, 0), 0);
	EXPECT_EQ(msg.sg.size, 160u);
	EXPECT_RING_OK(&msg);
}

TEST_F(filter_msg, pull_inside_a_private_element_only_moves_the_window)
{
	build(0, {100, 100});
	struct page *pg = sk_msg_page(&msg, 1);
	ASSERT_EQ(pull(120, 150), 0);
	EXPECT_EQ(sk_msg_page(&msg, 1), pg) << "nothing copied";
	// Element 1 begins at byte 100 of the message, so byte 120 is its byte 20.
	EXPECT_EQ(msg.data, (u8 *)sg_virt(&msg.sg.data[1]) + 20);
	EXPECT_EQ(msg.data_end, (u8 *)msg.data + 30);
	EXPECT_EQ(msg.sg.curr, 1u);
	EXPECT_EQ(msg.sg.copybreak, 100u);
	// Up to the element's last byte still fits it.
	ASSERT_EQ(pull(120, 200), 0);
	EXPECT_EQ(sk_msg_page(&msg, 1), pg);
	EXPECT_EQ(msg.data_end, (u8 *)sg_virt(&msg.sg.data[1]) + 100);

	// A shared element is copied into a private page even when the range fits.
	sk_msg_free_nocharge(sk, &msg);
	build(0, {100}, 0x1);
	ASSERT_EQ(pull(10, 20), 0);
	EXPECT_NE(sk_msg_page(&msg, 0), pages.back());
	EXPECT_EQ(msg.data, (u8 *)sg_virt(&msg.sg.data[0]) + 10);
	EXPECT_EQ(std::vector<u8>((u8 *)msg.data, (u8 *)msg.data_end), part(0, 10, 10));
	EXPECT_RING_OK(&msg);
}

TEST_F(filter_msg, pull_across_elements_joins_them_and_closes_the_gap_also_when_wrapped)
{
	// From slot 15 the five elements take slots 15, 16, 17, 0 and 1, so the elements being joined
	// lie before the wrap and the ones moved up lie after it.
	for (u32 first : {0u, 15u}) {
		SCOPED_TRACE(first);
		sk_msg_free_nocharge(sk, &msg);
		build(first, {100, 50, 70, 30, 40});
		auto before = kmsg_bytes(&msg);
		u32 end = msg.sg.end;
		// Bytes 120 to 170 lie in elements 1 and 2 only; 60..160 reaches into element 2 as well.
		ASSERT_EQ(pull(60, 160), 0);
		EXPECT_EQ(kmsg_bytes(&msg), before) << "the same bytes in the same order";
		EXPECT_EQ(sk_msg_elem_used(&msg), 3u);
		EXPECT_EQ(msg.sg.end, (end + NR_MSG_FRAG_IDS - 2) % NR_MSG_FRAG_IDS) << "two slots back";
		EXPECT_EQ(msg.sg.data[first].length, 220u);
		EXPECT_EQ(msg.sg.data[(first + 1) % NR_MSG_FRAG_IDS].length, 30u);
		EXPECT_EQ(msg.sg.data[(first + 2) % NR_MSG_FRAG_IDS].length, 40u);
		EXPECT_EQ(msg.sg.data[end].page_link, 0u) << "vacated slots are zeroed";
		EXPECT_EQ(std::vector<u8>((u8 *)msg.data, (u8 *)msg.data_end),
			  std::vector<u8>(before.begin() + 60, before.begin() + 160));
		EXPECT_EQ(page_ref_count(pages[pages.size() - 4]), 1) << "the joined elements' pages are released";
		EXPECT_RING_OK(&msg);
		// The fixture's references go first and the message's follow with the free. Clearing the
		// list keeps TearDown from releasing these pages a second time.
		for (struct page *pg : pages)
			put_page(pg);
		sk_msg_free_nocharge(sk, &msg);
		pages.clear();
	}
}

TEST_F(filter_msg, push_appends_splits_or_shifts_and_copies_when_slots_run_short)
{
	struct {
		const char *what;
		// At most 17 elements fit. A split needs two more slots, one for the new bytes and one for
		// the tail, so with 16 in use the element is copied into a larger one and the count stays.
		// An insertion at a boundary needs one slot and still fits.
		u32 nelems, start, len;
		u32 used_after;
	} cases[] = {
		{"at the exact end: a new element", 3, 300, 10, 4},
		{"at an element boundary: one slot", 3, 100, 10, 4},
		{"inside an element: split around the new bytes", 3, 150, 10, 5},
		{"inside an element with one slot left: copied", 16, 150, 10, 16},
		{"at a boundary with one slot left: one slot", 16, 100, 10, 17},
		{"full ring, at the end: the last element copied", 17, 1700, 10, 17},
		{"full ring, inside: copied", 17, 250, 10, 17},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk_msg_free_nocharge(sk, &msg);
		for (struct page *pg : pages)
			put_page(pg);
		pages.clear();
		build(10, std::vector<u32>(c.nelems, 100));
		auto before = kmsg_bytes(&msg);
		int fwd = sk->sk_forward_alloc;
		ASSERT_EQ(push(c.start, c.len), 0);
		auto want = std::vector<u8>(before.begin(), before.begin() + c.start) + zeros(c.len) +
			    std::vector<u8>(before.begin() + c.start, before.end());
		EXPECT_EQ(kmsg_bytes(&msg), want);
		EXPECT_EQ(sk_msg_elem_used(&msg), c.used_after);
		EXPECT_EQ(sk->sk_forward_alloc, fwd - (int)c.len) << "the new bytes are charged";
		EXPECT_RING_OK(&msg);
		expect_window_reset();
		// The element holding the new bytes is private.
		u32 k = msg.sg.start, off = 0;
		// Skips the elements that end at or before the insertion point. For a push at 150 these
		// are the first 100 bytes and the 50-byte head of the split, so the walk stops at the new
		// element.
		while (off + msg.sg.data[k].length <= c.start && k != msg.sg.end) {
			off += msg.sg.data[k].length;
			sk_msg_iter_var_next(k);
		}
		EXPECT_FALSE(sk_msg_elem_is_copy(&msg, k));
		ASSERT_EQ(pop(c.start, c.len), 0);
		EXPECT_EQ(kmsg_bytes(&msg), before);
		// The charge is compared within a page, since giving bytes back may also return whole
		// pages of reserved memory.
		EXPECT_EQ(sk->sk_forward_alloc % 4096, fwd % 4096) << "a push and pop pair leaves the charge as it was";
		EXPECT_RING_OK(&msg);
	}
}

TEST_F(filter_msg, push_refuses_a_length_the_size_cannot_hold)
{
	// A full ring copies the element at the insertion point: 100 + (2^32 - 50) wraps to 50.
	build(0, std::vector<u32>(17, 100));
	auto before = kmsg_bytes(&msg);
	int fwd = sk->sk_forward_alloc;
	// The second length is the smallest that overflows the total: 1700 plus it is exactly 2^32.
	// The first one also wraps the size of the single copied element.
	for (u32 len : {0u - 50u, U32_MAX - 1700 + 1, U32_MAX}) {
		EXPECT_EQ(push(50, len), -ENOMEM) << len;
		EXPECT_EQ(kmsg_bytes(&msg), before) << len;
		EXPECT_EQ(sk->sk_forward_alloc, fwd) << len;
	}

	// A message whose last element claims nearly 4 GiB (never read) puts the limit where a
	// small run shows it, with the ring full (copied) and with slots free (split).
	const u32 size = U32_MAX - 4000;
	for (u32 n : {17u, 3u}) {
		SCOPED_TRACE(n);
		sk_msg_free_nocharge(sk, &msg);
		for (struct page *pg : pages)
			put_page(pg);
		pages.clear();
		std::vector<u32> lens(n - 1, 100);
		// The last element makes up the rest of the size, so 4000 more bytes reach U32_MAX exactly
		// and 4001 would wrap to 0.
		lens.push_back(size - 100 * (n - 1));
		build(0, lens);
		ASSERT_EQ(msg.sg.size, size);
		EXPECT_EQ(push(50, 4001), -ENOMEM);
		EXPECT_EQ(msg.sg.size, size);
		EXPECT_EQ(sk_msg_page(&msg, 0), pages[0]);
		ASSERT_EQ(push(50, 4000), 0) << "the largest length that fits";
		EXPECT_EQ(msg.sg.size, U32_MAX);
		std::vector<u8> head;
		// Reads only the first 4100 bytes, which is where the original element 0 and the new bytes
		// lie. Collecting the whole message would run into the last element, whose length is far
		// beyond its page.
		for (u32 i = msg.sg.start; head.size() < 4100;) {
			const u8 *q = (const u8 *)sg_virt(&msg.sg.data[i]);
			head.insert(head.end(), q, q + std::min<u32>(msg.sg.data[i].length, 4100 - (u32)head.size()));
			sk_msg_iter_var_next(i);
		}
		EXPECT_EQ(head, part(0, 0, 50) + zeros(4000) + part(0, 50, 50));
		EXPECT_RING_OK(&msg);
	}
}

TEST_F(filter_msg, push_keeps_the_shared_mark_with_its_element)
{
	// Element 1 is shared; a split of element 0 shifts it two slots on.
	build(0, {100, 100}, 0x2);
	ASSERT_EQ(push(50, 10), 0);
	// The split turns element 0 into slots 0, 1 and 2, so the shared element and its mark move to
	// slot 3.
	EXPECT_EQ(msg.sg.copy, 1u << 3);
	// This removes the 50-byte head, the 10 new bytes and 10 bytes of the tail. Two slots go, 40
	// bytes of element 0 remain, and the mark moves back to slot 1.
	ASSERT_EQ(pop(0, 70), 0);
	EXPECT_EQ(msg.sg.copy, 1u << 1);
	EXPECT_EQ(kmsg_bytes(&msg), part(0, 60, 40) + part(1, 0, 100));
	EXPECT_RING_OK(&msg);
}

TEST_F(filter_msg, pop_splits_or_copies_inside_an_element_and_empties_to_the_start)
{
	struct {
		const char *what;
		// A split leaves bytes 100 to 120 and 150 to 200 as two elements, so three become four. A
		// full ring has no slot for that, so the remaining bytes are copied into one element and
		// the count stays 17.
		u32 nelems, start, len, used_after;
	} cases[] = {
		{"inside one element with a free slot: split", 3, 120, 30, 4},
		{"inside one element of a full ring: copied", 17, 120, 30, 17},
		{"the tail of one element and the head of the next", 3, 150, 100, 3},
		{"exactly the tail of one element: no empty element left", 3, 150, 50, 3},
		{"whole elements from a boundary", 3, 100, 200, 1},
		{"into the middle of the last element", 3, 50, 230, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk_msg_free_nocharge(sk, &msg);
		for (struct page *pg : pages)
			put_page(pg);
		pages.clear();
		build(12, std::vector<u32>(c.nelems, 100));
		auto before = kmsg_bytes(&msg);
		int fwd = sk->sk_forward_alloc;
		ASSERT_EQ(pop(c.start, c.len), 0);
		auto want = std::vector<u8>(before.begin(), before.begin() + c.start) +
			    std::vector<u8>(before.begin() + c.start + c.len, before.end());
		EXPECT_EQ(kmsg_bytes(&msg), want);
		EXPECT_EQ(sk_msg_elem_used(&msg), c.used_after);
		// The popped bytes go back to the socket's reserve, again compared within a page.
		EXPECT_EQ(sk->sk_forward_alloc % 4096, (fwd + (int)c.len) % 4096);
		EXPECT_RING_OK(&msg);
		expect_window_reset();
	}

	sk_msg_free_nocharge(sk, &msg);
	build(5, {100, 100});
	ASSERT_EQ(pop(0, 200), 0);
	EXPECT_EQ(msg.sg.size, 0u);
	EXPECT_EQ(msg.sg.start, msg.sg.end);
	// Emptying the message brings the end back to the start, and the start itself stays at the
	// slot where the ring was built.
	EXPECT_EQ(msg.sg.start, 5u);
	expect_window_reset();
	EXPECT_RING_OK(&msg);
}

} // namespace

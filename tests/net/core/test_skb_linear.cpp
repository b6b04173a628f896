// Socket buffers' linear data and data areas: put, push, pull and trim at
// their limits, head reallocation of clones and of socket-charged buffers,
// copies, the byte walk over linear part, fragments and fragment list,
// pulling paged data in, trimming, carving and in-place transform
// preparation.
#include <regex>

#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <net/sock.h>
#include <zelvo/printk.h>

namespace {

class skb_linear : public skb_leak_checked {};

// A socket as far as the write charge goes: its own unit of write memory, one reference.
struct test_sock {
	struct sock sk = {};
	test_sock()
	{
		refcount_set(&sk.sk_wmem_alloc, 1);
		refcount_set(&sk.skc_refcnt, 1);
		sk.sk_write_space = sk_default_write_space;
	}
};

struct page *frag_page(const struct sk_buff *skb, unsigned int i) { return skb_shinfo(skb)->frags[i].page; }

std::string hex_ptr(const void *p)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (int shift = 28; shift >= 0; shift -= 4)
		s += digits[((unsigned long)p >> shift) & 0xf];
	return s;
}

} // namespace

TEST_F(skb_linear, put_push_pull_and_trim_at_their_limits)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 16);
	skb_put_data(skb, "0123456789", 10);
	unsigned char *data = skb->data, *tail = skb->tail;

	EXPECT_EQ(skb_put(skb, 0), tail) << "a put of nothing returns the tail";
	EXPECT_EQ(skb->tail, tail);
	EXPECT_EQ(skb->len, 10u);
	EXPECT_EQ(skb_pull(skb, 11), nullptr) << "more than the packet";
	EXPECT_EQ(skb->data, data);
	EXPECT_EQ(skb->len, 10u);
	EXPECT_EQ(skb_pull(skb, 10), tail) << "the whole packet: just past its end";
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(skb_push(skb, 10), data);
	EXPECT_EQ(skb_pull_data(skb, 4), data) << "the bytes pulled over";
	EXPECT_EQ(skb->data, data + 4);
	EXPECT_EQ(skb_pull_data(skb, 7), nullptr);
	skb_push(skb, 4);
	skb_trim(skb, 20);
	EXPECT_EQ(skb->len, 10u) << "trimming to more changes nothing";
	skb_trim(skb, 3);
	EXPECT_EQ(skb->len, 3u);
	EXPECT_EQ(skb->tail, data + 3);

	// A non-linear buffer is not trimmed by the linear form: a warning, the length kept.
	struct page *page = skb_test_add_frag(skb, 100, 0, 1);
	unsigned int warnings = ktest_warning_count();
	skb_trim(skb, 50);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(skb->len, 103u);
	EXPECT_EQ(skb->tail, data + 3);
	// pskb_put counts bytes added to a list member in the head as well.
	struct sk_buff *member = alloc_skb(64, GFP_KERNEL);
	skb_shinfo(skb)->frag_list = member;
	EXPECT_EQ(pskb_put(skb, member, 5), member->data);
	EXPECT_EQ(skb->len, 108u);
	EXPECT_EQ(skb->data_len, 105u);
	EXPECT_EQ(member->len, 5u);
	kfree_skb(skb);
	EXPECT_EQ(page_ref_count(page), 0);
}

TEST_F(skb_linear, running_past_the_area_stops_the_system_with_one_line)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	struct net_device dev = {};
	strscpy(dev.name, "eth3", sizeof(dev.name));
	struct {
		const char *name;
		bool with_dev;
		bool put;
		unsigned int size;
	} cases[] = {
		{"skb_over_panic", true, true, 305},
		{"skb_under_panic", true, false, 17},
		{"skb_over_panic", false, true, 400},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		skb_reserve(skb, 16);
		skb->dev = c.with_dev ? &dev : nullptr;
		unsigned char *head = skb->head, *data = skb->data;
		KlogCapture log;
		EXPECT_TRUE(ktest_catch_panic([&] {
			if (c.put)
				skb_put(skb, c.size);
			else
				skb_push(skb, c.size);
		}));
		std::string rest = std::string(" len:") + std::to_string(c.size) + " put:" + std::to_string(c.size) +
				   " head:" + hex_ptr(head) + " data:" + hex_ptr(c.put ? data : data - c.size) +
				   " tail:0x" + hex_ptr(c.put ? data + c.size : data).substr(0) + " end:0x" +
				   hex_ptr(skb->end) + " dev:" + (c.with_dev ? "eth3" : "<NULL>");
		std::regex line(std::string("skbuff: ") + c.name + ": text:[0-9a-f]{8}" +
				std::regex_replace(rest, std::regex(R"([\[\]().<>])"), R"(\$&)"));
		auto lines = log.lines();
		ASSERT_FALSE(lines.empty());
		EXPECT_TRUE(std::regex_match(lines[0].text, line)) << lines[0].text;
		EXPECT_EQ(lines[0].level, LOGLEVEL_EMERG);
		skb->data = skb->tail = data;
		skb->len = 0;
		kfree_skb(skb);
	}
	// Pulling more than the linear part off a non-linear buffer is the caller's error too.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 10);
	struct page *page = skb_test_add_frag(skb, 100, 0, 1);
	EXPECT_TRUE(ktest_catch_panic([&] { skb_pull(skb, 11); }));
	skb->len = 110;
	kfree_skb(skb);
	EXPECT_EQ(page_ref_count(page), 0);
}

TEST_F(skb_linear, expanding_a_clone_keeps_the_other_view_and_references_the_fragments)
{
	skb_test_layout l;
	l.linear = 40;
	l.frags = {100, 200};
	l.frag_offset = 1;
	struct sk_buff *skb = skb_test_build(l);
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, 14);
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	std::vector<u8> bytes = skb_test_flat(skb);
	unsigned char *clone_data = clone->data;
	unsigned int old_end = skb_end_offset(skb), old_truesize = skb->truesize;

	ASSERT_EQ(pskb_expand_head(skb, 64, 32, GFP_KERNEL), 0);
	EXPECT_NE(skb->head, clone->head);
	EXPECT_EQ(clone->data, clone_data);
	EXPECT_EQ(skb_test_flat(clone), bytes) << "the other clone's view";
	EXPECT_EQ(skb_test_flat(skb), bytes);
	EXPECT_EQ(page_ref_count(frag_page(skb, 0)), 2) << "one more reference for the new record";
	EXPECT_EQ(page_ref_count(frag_page(skb, 1)), 2);
	EXPECT_FALSE(skb_cloned(skb));
	EXPECT_FALSE(skb_cloned(clone));
	EXPECT_EQ(skb_headroom(skb), 32u + 64u);
	EXPECT_GE(skb_end_offset(skb), old_end + 96);
	EXPECT_EQ(skb->truesize, old_truesize + skb_end_offset(skb) - old_end) << "no socket: the area counts";
	EXPECT_EQ(skb_mac_offset(skb), 0);
	EXPECT_EQ(skb_network_offset(skb), 14);
	EXPECT_FALSE(skb_has_transport_header(skb)) << "an unset transport header stays unset";
	kfree_skb(clone);
	EXPECT_EQ(page_ref_count(frag_page(skb, 0)), 1);
	kfree_skb(skb);
}

TEST_F(skb_linear, expansion_charges_truesize_only_without_a_write_charge)
{
	test_sock ts;
	struct {
		const char *owner;
		bool grows;
	} cases[] = {{"none", true}, {"write memory", false}, {"early demultiplex", true}};
	for (auto &c : cases) {
		struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
		skb_put(skb, 50);
		if (c.owner == std::string("write memory")) {
			skb_set_owner_w(skb, &ts.sk);
		} else if (c.owner == std::string("early demultiplex")) {
			refcount_inc(&ts.sk.skc_refcnt);
			skb->sk = &ts.sk;
			skb->destructor = sock_edemux;
		}
		unsigned int truesize = skb->truesize, end = skb_end_offset(skb);
		unsigned int wmem = refcount_read(&ts.sk.sk_wmem_alloc);
		ASSERT_EQ(pskb_expand_head(skb, 0, 1000, GFP_KERNEL), 0);
		EXPECT_EQ(skb->truesize, c.grows ? truesize + skb_end_offset(skb) - end : truesize) << c.owner;
		EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), wmem) << c.owner;
		kfree_skb(skb);
	}
	EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), 1u);
	EXPECT_EQ(refcount_read(&ts.sk.skc_refcnt), 1u);
}

TEST_F(skb_linear, unclone_keeping_truesize_keeps_or_restores_the_layout)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	KlogCapture log;
	struct {
		unsigned int end_offset;
		unsigned int after;
		bool message;
	} cases[] = {
		// A 100-byte area comes back from the small cache: its layout stays, once reported.
		{100, 320, true},
		{100, 320, false},
		// A larger area gets its record moved back to where it was.
		{1600, 1600, false},
	};
	for (auto &c : cases) {
		unsigned int full = c.end_offset + SKB_SHINFO_SIZE;
		void *area = __netdev_alloc_frag_align(full, ~0u);
		struct sk_buff *skb = build_skb(area, full);
		ASSERT_EQ(skb_end_offset(skb), c.end_offset);
		skb_reserve(skb, 8);
		skb_put_data(skb, "payload", 7);
		struct page *page = skb_test_add_frag(skb, 300, 0, 9);
		struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
		unsigned int truesize = skb->truesize;
		log.clear();

		ASSERT_EQ(skb_unclone_keeptruesize(skb, GFP_KERNEL), 0);
		EXPECT_FALSE(skb->head_frag);
		EXPECT_EQ(skb_end_offset(skb), c.after) << c.end_offset;
		EXPECT_EQ(skb->truesize, truesize);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1) << "the record is whole where it now lies";
		EXPECT_EQ(frag_page(skb, 0), page);
		EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 300u);
		EXPECT_EQ(memcmp(skb->data, "payload", 7), 0);
		auto texts = log.texts();
		bool printed = std::count(texts.begin(), texts.end(),
					  "skbuff: __skb_unclone_keeptruesize() skb_end_offset() 100 -> 320");
		EXPECT_EQ(printed, c.message) << log.joined();
		kfree_skb(clone);
		kfree_skb(skb);
	}
}

TEST_F(skb_linear, expanding_the_headroom_of_socket_buffers)
{
	test_sock ts;
	struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	skb_reserve(skb, 20);
	skb_put(skb, 100);

	KlogCapture log;
	EXPECT_EQ(skb_expand_head(skb, 20), skb) << "no increase: the buffer as it is";
	EXPECT_TRUE(log.contains("skb_expand_head is expecting an increase in the headroom")) << log.joined();
	EXPECT_EQ(skb_headroom(skb), 20u);

	// A buffer charged to write memory grows in place, its charge with it.
	skb_set_owner_w(skb, &ts.sk);
	unsigned int end = skb_end_offset(skb), wmem = refcount_read(&ts.sk.sk_wmem_alloc);
	unsigned int truesize = skb->truesize;
	ASSERT_EQ(skb_expand_head(skb, 150), skb);
	EXPECT_GE(skb_headroom(skb), 150u);
	unsigned int grown = skb_end_offset(skb) - end;
	EXPECT_GT(grown, 0u);
	EXPECT_EQ(skb->truesize, truesize + grown);
	EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), wmem + grown);

	// A shared one is cloned, the clone charged, the caller's reference given up.
	skb_get(skb);
	struct sk_buff *n = skb_expand_head(skb, 400);
	ASSERT_NE(n, nullptr);
	EXPECT_NE(n, skb);
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	EXPECT_EQ(n->sk, &ts.sk);
	EXPECT_EQ(n->destructor, sock_wfree);
	EXPECT_GE(skb_headroom(n), 400u);
	EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), 1 + skb->truesize + n->truesize);
	kfree_skb(n);
	kfree_skb(skb);
	EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), 1u);

	// A buffer without a write charge that cannot get a new area is freed.
	skb = alloc_skb(100, GFP_KERNEL);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(skb_expand_head(skb, 200), nullptr);
	}
}

TEST_F(skb_linear, copies_and_headroom_reallocation)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	skb_test_layout l;
	l.headroom = 24;
	l.linear = 30;
	l.frags = {500, 70};
	l.frag_offset = 3;
	skb_test_layout m;
	m.linear = 20;
	m.frags = {33};
	l.members = {m, m};
	struct sk_buff *skb = skb_test_build(l);
	memset(skb->head, 0xab, skb_headroom(skb));
	skb_set_mac_header(skb, -14);
	skb_set_network_header(skb, 0);
	skb_set_transport_header(skb, 20);
	std::vector<u8> bytes = skb_test_flat(skb);
	ASSERT_EQ(bytes.size(), skb->len);

	struct sk_buff *c = skb_copy(skb, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_FALSE(skb_is_nonlinear(c));
	EXPECT_EQ(skb_headroom(c), 24u);
	EXPECT_EQ(skb_test_flat(c), bytes);
	EXPECT_EQ(std::vector<u8>(c->head, c->data), std::vector<u8>(24, 0xab)) << "the headroom comes too";
	EXPECT_EQ(skb_mac_offset(c), -14);
	EXPECT_EQ(skb_transport_offset(c), 20);
	kfree_skb(c);

	for (int newheadroom : {16, 64}) {
		c = skb_copy_expand(skb, newheadroom, 10, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(skb_headroom(c), (unsigned int)newheadroom);
		EXPECT_GE(skb_tailroom(c), 10);
		EXPECT_EQ(skb_test_flat(c), bytes);
		int kept = std::min(newheadroom, 24);
		EXPECT_EQ(std::vector<u8>(c->data - kept, c->data), std::vector<u8>(kept, 0xab));
		EXPECT_EQ(skb_mac_offset(c), -14) << "headers move with the packet";
		EXPECT_EQ(skb_transport_offset(c), 20);
		kfree_skb(c);
	}

	// A partial copy takes the linear part and shares the rest.
	struct sk_buff *first_member = skb_shinfo(skb)->frag_list;
	c = __pskb_copy_fclone(skb, 24, GFP_KERNEL, true);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->fclone, SKB_FCLONE_FIRST);
	EXPECT_EQ(skb_test_flat(c), bytes);
	EXPECT_EQ(skb_shinfo(c)->frags[1].page, frag_page(skb, 1));
	EXPECT_EQ(page_ref_count(frag_page(skb, 1)), 2);
	EXPECT_EQ(skb_shinfo(c)->frag_list, first_member);
	EXPECT_EQ(refcount_read(&first_member->users), 2u);
	EXPECT_EQ(c->truesize, skb_end_offset(c) + 448 + skb->data_len);
	kfree_skb(c);
	EXPECT_EQ(page_ref_count(frag_page(skb, 1)), 1);
	EXPECT_EQ(refcount_read(&first_member->users), 1u);

	// More headroom: a new buffer, the given one untouched; less: a copy with the headroom it has.
	struct sk_buff *r = skb_realloc_headroom(skb, 200);
	ASSERT_NE(r, nullptr);
	EXPECT_GE(skb_headroom(r), 200u);
	EXPECT_EQ(skb_test_flat(r), bytes);
	EXPECT_EQ(skb_headroom(skb), 24u);
	EXPECT_EQ(skb_test_flat(skb), bytes);
	kfree_skb(r);
	r = skb_realloc_headroom(skb, 4);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(skb_headroom(r), 24u);
	EXPECT_EQ(skb_test_flat(r), bytes);
	kfree_skb(r);

	// Segments that are list buffers cannot be flattened.
	skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(skb_copy(skb, GFP_KERNEL), nullptr);
	EXPECT_EQ(skb_copy_expand(skb, 0, 0, GFP_KERNEL), nullptr);
	EXPECT_EQ(skb_copy(skb, GFP_KERNEL), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "each once only";
	kfree_skb(skb);
}

TEST_F(skb_linear, the_byte_walk_serves_every_part_in_order)
{
	skb_test_layout nested;
	nested.linear = 3;
	nested.frags = {5};
	skb_test_layout member;
	member.linear = 7;
	member.frags = {9, 1};
	member.frag_offset = 4095;
	member.members = {nested};
	struct {
		const char *what;
		skb_test_layout l;
	} layouts[] = {
		{"linear", {.linear = 40}},
		{"fragments only", {.frags = {13, 1, 20}, .frag_offset = 1}},
		{"all three, nested", {.linear = 11, .frags = {6}, .frag_offset = 7, .members = {member, member}}},
		{"list only", {.members = {member}}},
	};
	for (auto &c : layouts) {
		struct sk_buff *skb = skb_test_build(c.l, 5);
		std::vector<u8> flat = skb_test_flat(skb);
		int len = (int)skb->len;
		for (int off = 0; off <= len; off++) {
			for (int n = 0; off + n <= len; n += 3) {
				std::vector<u8> out(n + 1, 0xcc);
				ASSERT_EQ(skb_copy_bits(skb, off, out.data(), n), 0) << c.what << " " << off << "+" << n;
				ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, flat.begin() + off))
					<< c.what << " " << off << "+" << n;
				ASSERT_EQ(out[n], 0xcc);
			}
			EXPECT_EQ(skb_copy_bits(skb, off, flat.data(), len - off + 1), -EFAULT) << c.what;
		}
		// Stores reach every part in place.
		std::vector<u8> fresh = skb_test_pattern(skb->len, 0x80);
		ASSERT_EQ(skb_store_bits(skb, 0, fresh.data(), len), 0);
		EXPECT_EQ(skb_test_flat(skb), fresh) << c.what;
		EXPECT_EQ(skb_store_bits(skb, 1, fresh.data(), len), -EFAULT);
		kfree_skb(skb);
	}

	// A negative offset reads the headroom.
	struct sk_buff *skb = skb_test_build({.headroom = 16, .linear = 8});
	memset(skb->head, 0x11, 16);
	u8 out[24];
	ASSERT_EQ(skb_copy_bits(skb, -16, out, 24), 0);
	EXPECT_EQ(out[0], 0x11);
	EXPECT_EQ(out[15], 0x11);
	EXPECT_EQ(out[16], 0);
	EXPECT_EQ(out[23], 7);
	kfree_skb(skb);
}

TEST_F(skb_linear, pulling_paged_bytes_into_the_linear_part)
{
	// Part of the first fragment: nothing renumbered, its offset moves on.
	struct sk_buff *skb = skb_test_build({.linear = 10, .frags = {100, 50}, .frag_offset = 5});
	std::vector<u8> bytes = skb_test_flat(skb);
	struct page *p0 = frag_page(skb, 0), *p1 = frag_page(skb, 1);
	ASSERT_NE(__pskb_pull_tail(skb, 30), nullptr);
	EXPECT_EQ(skb_headlen(skb), 40u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].offset, 35u);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 70u);
	EXPECT_EQ(skb_test_flat(skb), bytes);
	// The rest of it and part of the next: the first goes, the second moves down.
	ASSERT_TRUE(skb_may_pull(skb, 120));
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
	EXPECT_EQ(frag_page(skb, 0), p1);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].offset, 15u);
	EXPECT_EQ(page_ref_count(p0), 0);
	EXPECT_EQ(skb_test_flat(skb), bytes);
	EXPECT_FALSE(skb_may_pull(skb, 161)) << "more than the packet";
	EXPECT_EQ(skb_linearise(skb), 0);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(page_ref_count(p1), 0);
	EXPECT_EQ(skb_test_flat(skb), bytes);
	kfree_skb(skb);

	// Growing the area leaves 128 bytes to spare for the next pull.
	skb = skb_test_build({.headroom = 0, .linear = 10, .frags = {2000}});
	unsigned int room = (unsigned int)(skb->end - skb->tail);
	ASSERT_NE(__pskb_pull_tail(skb, (int)room + 10), nullptr);
	EXPECT_GE((unsigned int)(skb->end - skb->tail), 128u);
	kfree_skb(skb);

	// Bytes the fragments cannot give come from the list: whole members go, a cut one is pulled;
	// a shared member is pulled on a clone that takes its place.
	skb_test_layout m;
	m.linear = 20;
	m.frags = {30};
	skb = skb_test_build({.linear = 4, .frags = {6}, .members = {m, m, m}});
	bytes = skb_test_flat(skb);
	struct sk_buff *second = skb_shinfo(skb)->frag_list->next;
	struct sk_buff *third = second->next;
	skb_get(second);
	ASSERT_TRUE(skb_may_pull(skb, 4 + 6 + 50 + 35));
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	struct sk_buff *now = skb_shinfo(skb)->frag_list;
	EXPECT_NE(now, second) << "a private clone pulled in place of the shared member";
	EXPECT_EQ(now->len, 15u);
	EXPECT_EQ(now->next, third);
	EXPECT_EQ(refcount_read(&second->users), 1u);
	EXPECT_EQ(second->len, 50u) << "the other holder's member is as it was";
	EXPECT_EQ(skb_test_flat(skb), bytes);
	kfree_skb(second);
	kfree_skb(skb);

	// A cloned buffer is made private first; the clone keeps its fragments.
	skb = skb_test_build({.linear = 10, .frags = {40}});
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	ASSERT_TRUE(skb_may_pull(skb, 20));
	EXPECT_EQ(skb_headlen(clone), 10u);
	EXPECT_EQ(skb_shinfo(clone)->frags[0].len, 40u);
	EXPECT_EQ(skb_test_flat(clone), skb_test_flat(skb));
	kfree_skb(clone);
	kfree_skb(skb);
}

TEST_F(skb_linear, trimming_drops_what_lies_past_the_new_end)
{
	skb_test_layout m;
	m.linear = 10;
	m.frags = {10};
	// No tail room: condensing cannot pull the paged data in, so what stays of it shows.
	skb_test_layout l;
	l.headroom = 300;
	l.linear = 20;
	l.frags = {30, 40};
	l.members = {m, m};
	struct {
		unsigned int len;
		unsigned int nr_frags;
		unsigned int members;
	} cases[] = {
		{20, 0, 0},  // the linear length: a linear buffer
		{10, 0, 0},  // inside the linear part
		{35, 1, 0},  // inside the first fragment
		{90, 2, 0},  // the end of the fragments
		{95, 2, 1},  // inside the first member
		{115, 2, 2}, // inside the second
	};
	for (auto &c : cases) {
		struct sk_buff *skb = skb_test_build(l);
		std::vector<u8> bytes = skb_test_flat(skb);
		struct page *p1 = frag_page(skb, 1);
		get_page(p1);
		ASSERT_EQ(skb_trim_paged(skb, c.len), 0) << c.len;
		EXPECT_EQ(skb->len, c.len);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, c.nr_frags) << c.len;
		unsigned int members = 0;
		for (struct sk_buff *m2 = skb_shinfo(skb)->frag_list; m2; m2 = m2->next)
			members++;
		EXPECT_EQ(members, c.members) << c.len;
		EXPECT_EQ(skb_test_flat(skb), std::vector<u8>(bytes.begin(), bytes.begin() + c.len)) << c.len;
		EXPECT_EQ(page_ref_count(p1), c.nr_frags == 2 ? 2 : 1) << c.len;
		if (c.len <= 20) {
			EXPECT_FALSE(skb_is_nonlinear(skb));
			EXPECT_EQ(skb->tail, skb->data + c.len);
			EXPECT_EQ(skb->truesize, skb_end_offset(skb) + 448) << "condensed";
		}
		kfree_skb(skb);
		put_page(p1);
	}

	// A shared member is trimmed on a clone; a buffer charged to a socket is not condensed.
	test_sock ts;
	struct sk_buff *skb = skb_test_build(l);
	skb_set_owner_w(skb, &ts.sk);
	struct sk_buff *first = skb_shinfo(skb)->frag_list;
	skb_get(first);
	ASSERT_EQ(skb_trim_paged(skb, 95), 0);
	EXPECT_NE(skb_shinfo(skb)->frag_list, first);
	EXPECT_EQ(skb_shinfo(skb)->frag_list->len, 5u);
	EXPECT_EQ(first->len, 20u);
	EXPECT_GT(skb->truesize, skb_end_offset(skb) + 448);
	kfree_skb(first);
	kfree_skb(skb);
	EXPECT_EQ(refcount_read(&ts.sk.sk_wmem_alloc), 1u);

	// Condensing pulls paged data that fits and sets the truesize of the area alone.
	skb = skb_test_build({.linear = 10, .frags = {50}, .tailroom = 100});
	skb_condense(skb);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb->truesize, skb_end_offset(skb) + 448);
	kfree_skb(skb);
	skb = skb_test_build({.linear = 10, .frags = {3000}});
	unsigned int truesize = skb->truesize;
	skb_condense(skb);
	EXPECT_EQ(skb->data_len, 3000u) << "does not fit: unchanged";
	EXPECT_EQ(skb->truesize, truesize);
	kfree_skb(skb);
}

TEST_F(skb_linear, making_packets_writable_in_place)
{
	// A private linear buffer with room is ready as it is.
	struct sk_buff *skb = skb_test_build({.linear = 100, .tailroom = 64});
	unsigned char *head = skb->head;
	struct sk_buff *trailer = nullptr;
	EXPECT_EQ(skb_cow_data(skb, 16, &trailer), 1);
	EXPECT_EQ(trailer, skb);
	EXPECT_EQ(skb->head, head) << "no copy";
	// Short of tail room it gets 128 bytes more than asked.
	EXPECT_EQ(skb_cow_data(skb, skb_tailroom(skb) + 1, &trailer), 1);
	EXPECT_GE(skb_tailroom(skb), 128);
	kfree_skb(skb);

	// Fragments come in; list members that cannot be written are replaced by linear copies.
	skb_test_layout m;
	m.linear = 10;
	m.frags = {20};
	skb = skb_test_build({.linear = 10, .frags = {15}, .members = {m, {.linear = 12}}});
	std::vector<u8> bytes = skb_test_flat(skb);
	struct sk_buff *first = skb_shinfo(skb)->frag_list;
	EXPECT_EQ(skb_cow_data(skb, 8, &trailer), 3);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	struct sk_buff *now = skb_shinfo(skb)->frag_list;
	EXPECT_NE(now, first);
	EXPECT_FALSE(skb_is_nonlinear(now));
	EXPECT_EQ(trailer, now->next);
	EXPECT_GE(skb_tailroom(trailer), 8);
	EXPECT_EQ(skb_test_flat(skb), bytes);
	kfree_skb(skb);

	// Writable headers: a clone gets a private head; padding zeroes past the packet.
	skb = skb_test_build({.linear = 30, .frags = {10}});
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	ASSERT_EQ(skb_ensure_writable(skb, 35), 0);
	EXPECT_NE(skb->head, clone->head);
	EXPECT_EQ(skb_ensure_writable(skb, 41), -ENOMEM) << "more than the packet";
	ASSERT_EQ(__skb_pad(skb, 20, false), 0);
	EXPECT_FALSE(skb_is_nonlinear(skb));
	EXPECT_EQ(skb->len, 40u) << "the pad is not counted";
	EXPECT_EQ(std::vector<u8>(skb->data + 40, skb->data + 60), std::vector<u8>(20, 0));
	EXPECT_EQ(skb_test_flat(skb), skb_test_flat(clone));
	kfree_skb(clone);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(__skb_pad(skb, 4000, true), -ENOMEM) << "and the buffer is freed";
	}
}

TEST_F(skb_linear, extracting_cuts_the_front_off_a_clone)
{
	skb_test_layout m;
	m.linear = 10;
	m.frags = {10};
	skb_test_layout l;
	l.linear = 20;
	l.frags = {30, 40};
	l.frag_offset = 1;
	l.members = {m, m};
	struct sk_buff *skb = skb_test_build(l);
	std::vector<u8> bytes = skb_test_flat(skb);
	for (int off : {0, 5, 20, 33, 50, 90, 95, 105, 111}) {
		for (int n : {1, 9, 29}) {
			if (off + n > (int)bytes.size())
				continue;
			struct sk_buff *x = pskb_extract(skb, off, n, GFP_KERNEL);
			ASSERT_NE(x, nullptr) << off << "+" << n;
			EXPECT_EQ(x->len, (unsigned int)n);
			EXPECT_EQ(skb_test_flat(x), std::vector<u8>(bytes.begin() + off, bytes.begin() + off + n))
				<< off << "+" << n;
			EXPECT_EQ(atomic_read(&skb_shinfo(x)->dataref), 1);
			kfree_skb(x);
		}
	}
	EXPECT_EQ(skb_test_flat(skb), bytes) << "the given buffer is untouched";

	KlogCapture log;
	EXPECT_EQ(pskb_extract(skb, 135, 1, GFP_KERNEL), nullptr);
	EXPECT_TRUE(log.contains("skbuff: Not enough bytes to eat. Want 5")) << log.joined();
	EXPECT_EQ(skb_test_flat(skb), bytes);
	for (struct sk_buff *m2 = skb_shinfo(skb)->frag_list; m2; m2 = m2->next)
		EXPECT_EQ(refcount_read(&m2->users), 1u) << "the list references taken are given back";
	kfree_skb(skb);
}

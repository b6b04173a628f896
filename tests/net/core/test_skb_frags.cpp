// Socket buffers' page fragments: coalescing two buffers, shifting and
// splitting fragments, scatter-gather lists, sequential reads and text
// search, splicing into pipes and from iterators, and zerocopy building.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <net/sock.h>
#include <zelvo/bvec.h>
#include <zelvo/err.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/scatterlist.h>
#include <zelvo/textsearch.h>
#include <zelvo/uio.h>

namespace {

class skb_frags : public skb_leak_checked {};

struct page *frag_page(const struct sk_buff *skb, unsigned int i) { return skb_shinfo(skb)->frags[i].page; }
int refs(struct page *page) { return page_ref_count(compound_head(page)); }

// A buffer of n fragments of len bytes each, on pages of their own, and no linear part.
struct sk_buff *paged(unsigned int n, unsigned int len, u8 first = 0)
{
	skb_test_layout l;
	l.frags.assign(n, len);
	l.frag_offset = 1;
	return skb_test_build(l, first);
}

// A buffer whose data area is a page fragment, holding len bytes starting with first.
struct sk_buff *frag_headed(unsigned int len, u8 first, unsigned int room = 512)
{
	unsigned int size = skb_align(len + room) + SKB_SHINFO_SIZE;
	void *data = __netdev_alloc_frag_align(size, ~0u);
	struct sk_buff *skb = build_skb(data, size);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	std::vector<u8> bytes = skb_test_pattern(len, first);
	skb_put_data(skb, bytes.data(), len);
	return skb;
}

} // namespace

TEST_F(skb_frags, coalescing_counts_fragment_slots)
{
	struct {
		unsigned int to, from;
		bool ok;
	} cases[] = {{9, 8, true}, {9, 9, false}, {0, 17, true}, {17, 1, false}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << c.to << " + " << c.from);
		struct sk_buff *to = paged(c.to, 100, 0), *from = paged(c.from, 100, (u8)(c.to * 100));
		std::vector<u8> want = skb_test_flat(to), tail = skb_test_flat(from);
		want.insert(want.end(), tail.begin(), tail.end());
		unsigned int to_truesize = to->truesize, from_truesize = from->truesize;
		bool stolen = true;
		int delta = -1;

		ASSERT_EQ(skb_try_coalesce(to, from, &stolen, &delta), c.ok);
		EXPECT_FALSE(stolen);
		if (c.ok) {
			EXPECT_EQ(skb_test_flat(to), want);
			EXPECT_EQ(delta, (int)(from_truesize - skb_truesize_of(skb_end_offset(from))));
			EXPECT_EQ(to->truesize, to_truesize + (unsigned int)delta);
			EXPECT_EQ(skb_shinfo(from)->nr_frags, 0) << "the references moved";
			kfree_skb_partial(from, false);
		} else {
			EXPECT_EQ(to->len, c.to * 100) << "nothing moved";
			EXPECT_EQ(skb_shinfo(from)->nr_frags, c.from);
			kfree_skb(from);
		}
		kfree_skb(to);
	}
}

TEST_F(skb_frags, coalescing_copies_into_tailroom_and_steals_page_fragment_heads)
{
	// A small buffer fits the tailroom: copied, nothing stolen, no charge moves.
	struct sk_buff *to = alloc_skb(1000, GFP_KERNEL);
	skb_put_data(to, "head", 4);
	struct sk_buff *from = frag_headed(100, 7);
	bool stolen = true;
	int delta = -1;
	ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
	EXPECT_FALSE(stolen);
	EXPECT_EQ(delta, 0);
	EXPECT_EQ(to->len, 104u);
	EXPECT_EQ(to->data_len, 0u);
	EXPECT_EQ(to->data[4], 7);
	kfree_skb_partial(from, stolen);
	kfree_skb(to);

	// A page-fragment head that does not fit becomes a fragment of to.
	to = paged(2, 3000);
	from = frag_headed(1400, 9);
	struct page *page = compound_head(virt_to_page(from->data));
	int before = refs(page);
	std::vector<u8> want = skb_test_flat(to), tail = skb_test_flat(from);
	want.insert(want.end(), tail.begin(), tail.end());
	unsigned int from_truesize = from->truesize;
	ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
	EXPECT_TRUE(stolen);
	EXPECT_EQ(delta, (int)(from_truesize - SKB_HEAD_SIZE));
	EXPECT_EQ(skb_shinfo(to)->nr_frags, 3);
	EXPECT_EQ(frag_page(to, 2), page);
	EXPECT_EQ(skb_test_flat(to), want);
	kfree_skb_partial(from, stolen);
	EXPECT_EQ(refs(page), before) << "the head's page reference now belongs to the fragment";
	kfree_skb(to);

	// Pool pages and ordinary pages never share a buffer.
	to = paged(1, 100);
	from = paged(1, 100);
	from->pp_recycle = 1;
	EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
	from->pp_recycle = 0;
	kfree_skb(from);
	kfree_skb(to);

	// The same head in a clone is locked; a cloned source without a head keeps its references.
	to = paged(2, 3000);
	from = frag_headed(1400, 9);
	struct sk_buff *clone = skb_clone(from, GFP_KERNEL);
	EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
	kfree_skb(clone);
	kfree_skb(from);
	from = paged(3, 2000);
	clone = skb_clone(from, GFP_KERNEL);
	page = frag_page(from, 0);
	ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
	EXPECT_EQ(refs(page), 2) << "one for the clones' record, one for to";
	EXPECT_EQ(skb_shinfo(from)->nr_frags, 3);
	kfree_skb(clone);
	kfree_skb(from);
	EXPECT_EQ(refs(page), 1);
	kfree_skb(to);
}

TEST_F(skb_frags, shift_merges_contiguous_fragments_and_splits_larger_ones)
{
	// Source fragment 0 continues target's last fragment on the same page.
	struct page *page = alloc_page(GFP_KERNEL);
	struct sk_buff *tgt = alloc_skb(0, GFP_KERNEL), *src = alloc_skb(0, GFP_KERNEL);
	skb_add_rx_frag(tgt, 0, page, 0, 1000, 1000);
	get_page(page);
	skb_add_rx_frag(src, 0, page, 1000, 500, 500);
	src->ip_summed = tgt->ip_summed = CSUM_COMPLETE;

	// Part of the first fragment: the two fragments meet further on.
	EXPECT_EQ(skb_shift(tgt, src, 200), 200);
	EXPECT_EQ(skb_shinfo(tgt)->frags[0].len, 1200u);
	EXPECT_EQ(skb_shinfo(src)->frags[0].offset, 1200u);
	EXPECT_EQ(skb_shinfo(src)->frags[0].len, 300u);
	EXPECT_EQ(tgt->ip_summed, CSUM_PARTIAL);
	EXPECT_EQ(src->ip_summed, CSUM_PARTIAL);
	EXPECT_EQ(tgt->len, 1200u);
	EXPECT_EQ(src->len, 300u);

	// The rest of it and half of a second fragment: merged, then split onto a new slot.
	struct page *second = alloc_page(GFP_KERNEL);
	skb_add_rx_frag(src, 1, second, 0, 800, 800);
	unsigned int tgt_truesize = tgt->truesize, src_truesize = src->truesize;
	EXPECT_EQ(skb_shift(tgt, src, 700), 700);
	EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 2);
	EXPECT_EQ(skb_shinfo(tgt)->frags[0].len, 1500u);
	EXPECT_EQ(skb_shinfo(tgt)->frags[1].page, second);
	EXPECT_EQ(skb_shinfo(tgt)->frags[1].len, 400u);
	EXPECT_EQ(skb_shinfo(src)->nr_frags, 1);
	EXPECT_EQ(skb_shinfo(src)->frags[0].offset, 400u);
	EXPECT_EQ(skb_shinfo(src)->frags[0].len, 400u);
	EXPECT_EQ(refs(page), 1) << "the merged fragment's second reference went";
	EXPECT_EQ(refs(second), 2) << "the split fragment is held by both";
	EXPECT_EQ(tgt->truesize, tgt_truesize + 700);
	EXPECT_EQ(src->truesize, src_truesize - 700);
	EXPECT_EQ(tgt->len, 1900u);
	EXPECT_EQ(src->data_len, 400u);

	// A source with a linear part moves nothing.
	struct sk_buff *linear = alloc_skb(64, GFP_KERNEL);
	skb_put_zero(linear, 10);
	EXPECT_EQ(skb_shift(tgt, linear, 5), 0);
	EXPECT_EQ(linear->len, 10u);
	kfree_skb(linear);
	kfree_skb(src);
	kfree_skb(tgt);
}

TEST_F(skb_frags, split_inside_a_fragment_shares_its_page)
{
	skb_test_layout l;
	l.linear = 100;
	l.frags = {1000, 1000};
	struct sk_buff *skb = skb_test_build(l), *skb1 = alloc_skb(0, GFP_KERNEL);
	std::vector<u8> all = skb_test_flat(skb);

	skb_split(skb, skb1, 600);
	EXPECT_EQ(skb->len, 600u);
	EXPECT_EQ(skb->data_len, 500u);
	EXPECT_EQ(skb1->len, 1500u);
	EXPECT_EQ(skb1->data_len, 1500u);
	ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
	ASSERT_EQ(skb_shinfo(skb1)->nr_frags, 2);
	EXPECT_EQ(frag_page(skb, 0), frag_page(skb1, 0));
	EXPECT_EQ(refs(frag_page(skb, 0)), 2) << "one reference per buffer";
	EXPECT_EQ(skb_test_flat(skb), std::vector<u8>(all.begin(), all.begin() + 600));
	EXPECT_EQ(skb_test_flat(skb1), std::vector<u8>(all.begin() + 600, all.end()));
	kfree_skb(skb1);

	// Inside the linear part: its tail and every fragment move.
	skb1 = alloc_skb(200, GFP_KERNEL);
	skb_split(skb, skb1, 40);
	EXPECT_EQ(skb->len, 40u);
	EXPECT_EQ(skb->data_len, 0u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(skb1->len, 560u);
	EXPECT_EQ(skb_headlen(skb1), 60u);
	EXPECT_EQ(skb_test_flat(skb1), std::vector<u8>(all.begin() + 40, all.begin() + 600));
	kfree_skb(skb1);
	kfree_skb(skb);
}

TEST_F(skb_frags, scatter_gather_entries_in_byte_order)
{
	skb_test_layout l;
	l.linear = 50;
	l.frags = {300};
	l.frag_offset = 7;
	skb_test_layout m;
	m.linear = 20;
	m.frags = {80};
	l.members = {m};
	struct sk_buff *skb = skb_test_build(l);
	struct scatterlist sg[8] = {};

	// From byte 10 to 10 bytes before the end: linear, fragment, member's linear, member's fragment.
	int n = skb_to_sgvec(skb, sg, 10, 430);
	ASSERT_EQ(n, 4);
	EXPECT_EQ(sg_virt(&sg[0]), skb->data + 10);
	EXPECT_EQ(sg[0].length, 40u);
	EXPECT_EQ(sg_page(&sg[1]), frag_page(skb, 0));
	EXPECT_EQ(sg[1].offset, 7u);
	EXPECT_EQ(sg[1].length, 300u);
	EXPECT_EQ(sg[2].length, 20u);
	EXPECT_EQ(sg[3].length, 70u);
	for (int i = 0; i < 3; i++)
		EXPECT_FALSE(sg_is_last(&sg[i]));
	EXPECT_TRUE(sg_is_last(&sg[3]));

	// An array whose end is marked too early stops the walk.
	memset(sg, 0, sizeof(sg));
	sg_mark_end(&sg[1]);
	EXPECT_EQ(skb_to_sgvec_nomark(skb, sg, 0, (int)skb->len), -EMSGSIZE);
	kfree_skb(skb);

	// Members nested 24 deep: refused, whatever the array.
	struct sk_buff *root = alloc_skb(16, GFP_KERNEL), *cur = root;
	skb_put_zero(root, 1);
	for (int depth = 0; depth < 24; depth++) {
		struct sk_buff *member = alloc_skb(16, GFP_KERNEL);
		skb_put_zero(member, 1);
		skb_shinfo(cur)->frag_list = member;
		cur = member;
	}
	// Lengths from the innermost out.
	std::vector<struct sk_buff *> chain;
	for (cur = root; cur; cur = skb_shinfo(cur)->frag_list)
		chain.push_back(cur);
	for (size_t i = chain.size() - 1; i > 0; i--) {
		chain[i - 1]->len += chain[i]->len;
		chain[i - 1]->data_len += chain[i]->len;
	}
	struct scatterlist big[32] = {};
	EXPECT_EQ(skb_to_sgvec(root, big, 0, (int)root->len), -EMSGSIZE);
	// One level less fits.
	struct sk_buff *last = chain[chain.size() - 1], *parent = chain[chain.size() - 2];
	skb_shinfo(parent)->frag_list = nullptr;
	for (size_t i = 0; i + 1 < chain.size(); i++) {
		chain[i]->len -= 1;
		chain[i]->data_len -= 1;
	}
	kfree_skb(last);
	EXPECT_EQ(skb_to_sgvec(root, big, 0, (int)root->len), 24);
	EXPECT_TRUE(sg_is_last(&big[23]));
	kfree_skb(root);
}

TEST_F(skb_frags, sequential_read_returns_every_part_in_order)
{
	skb_test_layout l;
	l.linear = 30;
	l.frags = {100, 5};
	l.frag_offset = 3;
	skb_test_layout m1, m2;
	m1.linear = 10;
	m1.frags = {40};
	m2.frags = {25};
	l.members = {m1, m2};
	struct sk_buff *skb = skb_test_build(l, 11);
	std::vector<u8> all = skb_test_flat(skb);

	struct {
		unsigned int from, to;
		std::vector<unsigned int> blocks;
	} cases[] = {
		{0, skb->len, {30, 100, 5, 10, 40, 25}},
		{35, 180, {95, 5, 10, 35}},
		{140, 141, {1}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << "-" << c.to);
		struct skb_seq_state st;
		skb_prepare_seq_read(skb, c.from, c.to, &st);
		std::vector<u8> got;
		std::vector<unsigned int> blocks;
		const u8 *data;
		unsigned int n, consumed = 0;
		while ((n = skb_seq_read(consumed, &data, &st)) != 0) {
			// The reader hands out whole blocks; the caller takes what it wants of them.
			unsigned int take = std::min(n, c.to - c.from - consumed);
			got.insert(got.end(), data, data + take);
			blocks.push_back(take);
			consumed += n;
		}
		skb_abort_seq_read(&st);
		EXPECT_EQ(got, std::vector<u8>(all.begin() + c.from, all.begin() + c.to));
		EXPECT_EQ(blocks, c.blocks);
	}

	// The end of the root's parts is the end: its queue neighbour is no member.
	struct sk_buff *alone = paged(1, 10), *neighbour = paged(1, 10);
	alone->next = neighbour;
	struct skb_seq_state st;
	skb_prepare_seq_read(alone, 0, 100, &st);
	const u8 *data;
	EXPECT_EQ(skb_seq_read(0, &data, &st), 10u);
	EXPECT_EQ(skb_seq_read(10, &data, &st), 0u);
	alone->next = nullptr;
	kfree_skb(neighbour);
	kfree_skb(alone);
	kfree_skb(skb);
}

namespace {

// A plain search over the blocks the buffer hands out, matches across block ends included.
struct plain_search {
	struct textsearch_config conf;
	std::string pattern;
};

unsigned int plain_find(struct textsearch_config *conf, struct textsearch_state *state)
{
	const std::string &pat = ((plain_search *)conf)->pattern;
	std::string seen;
	const u8 *data;
	unsigned int n, consumed = 0;
	while ((n = conf->next_block(consumed, &data, conf, state)) != 0) {
		seen.append((const char *)data, n);
		consumed += n;
	}
	size_t at = seen.find(pat);
	return at == std::string::npos ? UINT_MAX : (unsigned int)at;
}
unsigned int plain_length(struct textsearch_config *conf) { return (unsigned int)((plain_search *)conf)->pattern.size(); }
struct textsearch_ops plain_ops = {.name = "plain", .find = plain_find, .pattern_length = plain_length};

} // namespace

TEST_F(skb_frags, text_search_across_parts_within_the_range)
{
	skb_test_layout l;
	l.linear = 8;
	l.frags = {8};
	l.members = {skb_test_layout{.headroom = 0, .linear = 8}};
	std::string text = "abcdefgh" "ijNEEDLE" "klmnopqr";
	struct sk_buff *skb = skb_test_build_bytes(l, (const u8 *)text.data());
	plain_search search;
	search.conf.ops = &plain_ops;
	search.pattern = "NEEDLEkl";

	EXPECT_EQ(skb_find_text(skb, 0, 24, &search.conf), 10u);
	EXPECT_EQ(skb_find_text(skb, 4, 24, &search.conf), 6u) << "relative to from";
	EXPECT_EQ(skb_find_text(skb, 0, 17, &search.conf), UINT_MAX) << "the match would end past to";
	search.pattern = "NEEDLE";
	EXPECT_EQ(skb_find_text(skb, 0, 16, &search.conf), 10u) << "ending right at to";
	kfree_skb(skb);
}

TEST_F(skb_frags, splice_into_a_pipe_lends_pages_and_copies_slab_heads)
{
	struct pipe_inode_info *pipe = alloc_pipe_info();
	ASSERT_NE(pipe, nullptr);
	pipe->readers = 1;
	struct sock sk = {};

	// A slab head is copied into the socket's page fragment; contiguous fragments merge.
	skb_test_layout l;
	l.linear = 100;
	l.frags = {200};
	l.frag_offset = 5;
	struct sk_buff *skb = skb_test_build(l);
	struct page *page = frag_page(skb, 0);
	// A second fragment right after the first, on the same page.
	get_page(page);
	skb_add_rx_frag(skb, 1, page, 205, 50, 0);
	memset((u8 *)page_address(page) + 205, 0x5a, 50);
	std::vector<u8> all = skb_test_flat(skb);

	EXPECT_EQ(skb_splice_bits(skb, &sk, 10, pipe, 300, 0), 300);
	ASSERT_EQ(pipe->head - pipe->tail, 2u);
	struct pipe_buffer *b0 = &pipe->bufs[0], *b1 = &pipe->bufs[1];
	EXPECT_EQ(b0->page, sk.sk_frag.page) << "the linear bytes went to the socket's page";
	EXPECT_EQ(b0->len, 90u);
	EXPECT_EQ(b0->ops, &nosteal_pipe_buf_ops);
	EXPECT_EQ(0, memcmp((u8 *)page_address(b0->page) + b0->offset, all.data() + 10, 90));
	EXPECT_EQ(b1->page, page);
	EXPECT_EQ(b1->offset, 5u);
	EXPECT_EQ(b1->len, 210u) << "two contiguous fragments, one piece";
	EXPECT_EQ(refs(page), 3) << "the buffer's two and the pipe's";
	kfree_skb(skb);

	// A page-fragment head is lent as it is.
	pipe->head = pipe->tail = 0;
	pipe_buf_release(pipe, b0);
	pipe_buf_release(pipe, b1);
	skb = frag_headed(100, 3);
	struct page *head_page = compound_head(virt_to_page(skb->data));
	int before = refs(head_page);
	EXPECT_EQ(skb_splice_bits(skb, &sk, 0, pipe, 1000, 0), 100) << "as much as there is";
	EXPECT_EQ(pipe->bufs[0].page, virt_to_page(skb->data));
	EXPECT_EQ(refs(head_page), before + 1);
	kfree_skb(skb);
	free_pipe_info(pipe);
	put_page(sk.sk_frag.page);

	// At most 17 pieces at a time.
	pipe = alloc_pipe_info();
	pipe->readers = 1;
	unsigned int accounted = pipe->nr_accounted;
	ASSERT_EQ(pipe_resize_ring(pipe, 32), 0) << "room for more pieces than a buffer gives";
	// The user was charged for the first ring only; the pipe gives back what was charged.
	pipe->nr_accounted = accounted;
	skb = paged(17, 10);
	skb_shinfo(skb)->frag_list = paged(2, 10);
	skb->len += 20;
	skb->data_len += 20;
	EXPECT_EQ(skb_splice_bits(skb, &sk, 0, pipe, 190, 0), 170);
	kfree_skb(skb);
	free_pipe_info(pipe);
}

TEST_F(skb_frags, append_page_fragments_up_to_the_limit)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);

	EXPECT_EQ(skb_append_pagefrags(skb, page, 0, 100, 1), 0);
	EXPECT_EQ(skb_append_pagefrags(skb, page, 100, 50, 1), 0) << "continuing the last fragment needs no slot";
	EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 150u);
	EXPECT_EQ(skb_append_pagefrags(skb, page, 300, 10, 1), -EMSGSIZE);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
	EXPECT_EQ(refs(page), 2) << "one reference per fragment";
	skb->len = skb->data_len = 150;
	kfree_skb(skb);
	put_page(page);
}

TEST_F(skb_frags, splice_from_iterator_appends_pages_with_their_sum)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	struct page *pages[3];
	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			((u8 *)page_address(p))[i] = (u8)(i * 13 + 1);
	}
	// Odd lengths: each part's sum goes in at its own place in the packet.
	struct bio_vec bv[3] = {{pages[0], 101, 7}, {pages[1], 33, 0}, {pages[2], 4000, 96}};
	struct iov_iter iter;
	iov_iter_bvec(&iter, ITER_SOURCE, bv, 3, 4134);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put_data(skb, "xyz", 3);
	skb->ip_summed = CSUM_NONE;
	skb->csum = __csum_partial(skb->data, 3, 0);

	EXPECT_EQ(skb_splice_from_iter(skb, &iter, 5000, GFP_KERNEL), 4134);
	EXPECT_EQ(skb->len, 4137u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 3);
	EXPECT_EQ(iov_iter_count(&iter), 0u);
	std::vector<u8> flat = skb_test_flat(skb);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(flat.data(), (int)flat.size(), 0)));
	EXPECT_EQ(refs(pages[0]), 2);
	kfree_skb(skb);

	// A slab page cannot be lent: -EIO, and the iterator keeps its bytes.
	void *slab = kmalloc(64, GFP_KERNEL);
	struct kvec kv = {slab, 64};
	iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, 64);
	skb = alloc_skb(0, GFP_KERNEL);
	EXPECT_EQ(skb_splice_from_iter(skb, &iter, 64, GFP_KERNEL), -EIO);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(iov_iter_count(&iter), 64u);
	kfree_skb(skb);
	kfree(slab);

	// The fragment limit: a full buffer takes nothing that needs a slot.
	int saved = sysctl_max_skb_frags;
	sysctl_max_skb_frags = 1;
	iov_iter_bvec(&iter, ITER_SOURCE, bv, 3, 4134);
	skb = alloc_skb(0, GFP_KERNEL);
	EXPECT_EQ(skb_splice_from_iter(skb, &iter, 5000, GFP_KERNEL), 101);
	EXPECT_EQ(iov_iter_count(&iter), 4033u);
	sysctl_max_skb_frags = saved;
	kfree_skb(skb);
	for (auto p : pages)
		put_page(p);
}

TEST_F(skb_frags, zerocopy_references_the_source_pages)
{
	struct sk_buff *from = frag_headed(200, 1, 64);
	for (unsigned int i = 0; i < 3; i++)
		skb_test_add_frag(from, 1000, 0, (u8)(0x40 + i));
	std::vector<u8> all = skb_test_flat(from);
	EXPECT_EQ(skb_zerocopy_headlen(from), 0u) << "a page-fragment head is referenced";

	struct sk_buff *to = alloc_skb(0, GFP_KERNEL);
	ASSERT_EQ(skb_zerocopy(to, from, 2500, 0), 0);
	EXPECT_EQ(to->len, 2500u);
	ASSERT_EQ(skb_shinfo(to)->nr_frags, 4);
	EXPECT_EQ(frag_page(to, 0), compound_head(virt_to_page(from->data)));
	for (unsigned int i = 0; i < 3; i++) {
		EXPECT_EQ(frag_page(to, i + 1), frag_page(from, i));
		EXPECT_EQ(refs(frag_page(from, i)), 2);
	}
	EXPECT_EQ(skb_shinfo(to)->frags[3].len, 300u) << "cut at len";
	EXPECT_EQ(skb_test_flat(to), std::vector<u8>(all.begin(), all.begin() + 2500));
	kfree_skb(to);

	// A slab head is copied: hlen bytes linear, the fragments referenced.
	struct sk_buff *slab_from = alloc_skb(100, GFP_KERNEL);
	skb_put_data(slab_from, all.data(), 40);
	skb_test_add_frag(slab_from, 500, 0, 9);
	EXPECT_EQ(skb_zerocopy_headlen(slab_from), 40u);
	to = alloc_skb(40, GFP_KERNEL);
	ASSERT_EQ(skb_zerocopy(to, slab_from, 540, 40), 0);
	EXPECT_EQ(skb_headlen(to), 40u);
	EXPECT_EQ(to->len, 540u);
	EXPECT_EQ(frag_page(to, 0), frag_page(slab_from, 0));
	kfree_skb(to);
	kfree_skb(slab_from);
	kfree_skb(from);
}

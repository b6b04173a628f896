/*
 * What the socket-buffer tests share: the caches and the transmit softirq
 * made once per program on the real allocators, a fixture device and NAPI
 * context, a bottom-half section standing in for NAPI polling, and
 * fragment pages. Include after ktest.h.
 */
#pragma once

#include "support/kboot.h"

#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/bottom_half.h>
#include <zelvo/interrupt.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/checksum.h>

static inline void skb_test_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_boot();
	ktest_skb_boot();
	ktest_netdev_boot();
}

/* A device and a NAPI context of it, owned by this processor. */
struct skb_test_napi {
	struct net_device dev = {};
	struct napi_struct napi = {};
	skb_test_napi()
	{
		strscpy(dev.name, "test0", sizeof(dev.name));
		napi.dev = &dev;
		napi.sched_cpu = 0;
		napi.napi_id = 7;
	}
};

/* NAPI paths run in softirq context; bottom halves disabled stand in for it. */
struct SoftirqSection {
	SoftirqSection() { local_bh_disable(); }
	~SoftirqSection() { local_bh_enable(); }
};

/* Objects in use in each socket-buffer cache. */
struct skb_cache_counts {
	unsigned long heads, fclones, small, ext;
	bool operator==(const skb_cache_counts &) const = default;
};
static inline skb_cache_counts skb_caches_now()
{
	return {ktest_slab_cache_objects(skbuff_head_cache), ktest_slab_cache_objects(skbuff_fclone_cache),
		ktest_slab_cache_objects(skbuff_small_head_cache), ktest_slab_cache_objects(skbuff_ext_cache)};
}

/* Adds a fragment of len bytes filled with fill at offset 0 of a new page block of order. */
static inline struct page *skb_test_add_frag(struct sk_buff *skb, unsigned int len, unsigned int order, u8 fill)
{
	struct page *page = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
	if (!page)
		return nullptr;
	memset(page_address(page), fill, PAGE_SIZE << order);
	struct skb_shared_info *sh = skb_shinfo(skb);
	skb_frag_fill(&sh->frags[sh->nr_frags++], page, 0, len);
	skb->len += len;
	skb->data_len += len;
	skb->truesize += PAGE_SIZE << order;
	return page;
}

/*
 * A buffer laid out as asked: headroom, a linear part, page fragments
 * (each at an offset into its own page, odd ones included) and fragment
 * list members laid out the same way. Its bytes, in packet order, are
 * first, first + 1, ... (mod 256), unless bytes are given.
 */
struct skb_test_layout {
	unsigned int headroom = 32;
	unsigned int linear = 0;
	std::vector<unsigned int> frags;
	unsigned int frag_offset = 0;
	std::vector<skb_test_layout> members;
	unsigned int tailroom = 0;

	unsigned int total() const
	{
		unsigned int n = linear;
		for (unsigned int f : frags)
			n += f;
		for (const auto &m : members)
			n += m.total();
		return n;
	}
};

static inline struct sk_buff *skb_test_build_bytes(const skb_test_layout &l, const u8 *bytes)
{
	struct sk_buff *skb = alloc_skb(l.headroom + l.linear + l.tailroom, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)l.headroom);
	memcpy(skb_put(skb, l.linear), bytes, l.linear);
	bytes += l.linear;
	struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int len : l.frags) {
		unsigned int order = 0;
		while ((PAGE_SIZE << order) < l.frag_offset + len)
			order++;
		struct page *page = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
		memset(page_address(page), 0xee, PAGE_SIZE << order);
		memcpy((u8 *)page_address(page) + l.frag_offset, bytes, len);
		skb_frag_fill(&sh->frags[sh->nr_frags++], page, l.frag_offset, len);
		skb->len += len;
		skb->data_len += len;
		skb->truesize += PAGE_SIZE << order;
		bytes += len;
	}
	struct sk_buff **link = &sh->frag_list;
	for (const auto &m : l.members) {
		struct sk_buff *member = skb_test_build_bytes(m, bytes);
		bytes += m.total();
		*link = member;
		link = &member->next;
		skb->len += member->len;
		skb->data_len += member->len;
		skb->truesize += member->truesize;
	}
	return skb;
}

static inline std::vector<u8> skb_test_pattern(unsigned int len, u8 first)
{
	std::vector<u8> v(len);
	for (unsigned int i = 0; i < len; i++)
		v[i] = (u8)(first + i);
	return v;
}

static inline struct sk_buff *skb_test_build(const skb_test_layout &l, u8 first = 0)
{
	std::vector<u8> bytes = skb_test_pattern(l.total(), first);
	return skb_test_build_bytes(l, bytes.data());
}

/* The packet's bytes, read part by part without the buffer code's walk. */
static inline std::vector<u8> skb_test_flat(const struct sk_buff *skb)
{
	std::vector<u8> out(skb->data, skb->data + skb_headlen(skb));
	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		const u8 *p = (const u8 *)page_address(sh->frags[i].page) + sh->frags[i].offset;
		out.insert(out.end(), p, p + sh->frags[i].len);
	}
	for (const struct sk_buff *m = sh->frag_list; m; m = m->next) {
		std::vector<u8> inner = skb_test_flat(m);
		out.insert(out.end(), inner.begin(), inner.end());
	}
	return out;
}

/*
 * Fills what lies outside the packet: the head room but its last keep
 * bytes, the tail room, and each fragment's page around the fragment;
 * list members alike. Code that reads only the packet gives the same
 * results whatever the fill.
 */
static inline void skb_test_fill_slack(struct sk_buff *skb, u8 fill, unsigned int keep = 0)
{
	memset(skb->head, fill, skb_headroom(skb) - keep);
	memset(skb->tail, fill, (size_t)(skb->end - skb->tail));
	struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		struct skb_frag *f = &sh->frags[i];
		u8 *page = (u8 *)page_address(f->page);
		size_t size = PAGE_SIZE << compound_order(f->page);
		memset(page, fill, f->offset);
		memset(page + f->offset + f->len, fill, size - f->offset - f->len);
	}
	for (struct sk_buff *m = sh->frag_list; m; m = m->next)
		skb_test_fill_slack(m, fill);
}

/*
 * A layout for n bytes chosen by three bytes: kind (linear only; linear
 * and one fragment; linear and many fragments; linear, a fragment and list
 * members), where the linear part ends, and how the rest is cut.
 */
static inline skb_test_layout skb_test_layout_of(unsigned int n, u8 kind, u8 split, u8 cut)
{
	skb_test_layout l;
	l.linear = (kind & 3) ? split % (n + 1) : n;
	l.frag_offset = (cut & 0x80) ? 4093 : cut & 7;
	unsigned int rest = n - l.linear;
	switch (kind & 3) {
	case 1:
		if (rest)
			l.frags = {rest};
		break;
	case 2: {
		unsigned int piece = (cut & 0x1f) + 1;
		while (rest && l.frags.size() < SKB_MAX_FRAGS - 1) {
			unsigned int len = rest < piece ? rest : piece;
			l.frags.push_back(len);
			rest -= len;
		}
		if (rest)
			l.frags.push_back(rest);
		break;
	}
	case 3: {
		unsigned int frag = rest < (cut & 0x1fu) ? rest : (cut & 0x1fu);
		if (frag)
			l.frags = {frag};
		rest -= frag;
		while (rest) {
			skb_test_layout m;
			unsigned int len = rest < 40 ? rest : 40;
			m.linear = len / 2;
			if (len - m.linear)
				m.frags = {len - m.linear};
			m.frag_offset = 1;
			l.members.push_back(m);
			rest -= len;
		}
		break;
	}
	}
	return l;
}

/* A 32-bit sum as a 16-bit ones'-complement value, its two zeros made one: sums compare by it. */
static inline u16 skb_test_folded(__wsum sum)
{
	u16 f = csum_fold_32(sum);
	return f == 0xffff ? 0 : f;
}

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

static inline void skb_test_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_boot();
	skb_init();
	netdev_core_init();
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

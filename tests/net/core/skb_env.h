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

// Receive buffers as XDP drivers build them: one page, the headroom in
// front of the packet, the shared information in the last 256 bytes and,
// on request, page fragments behind the linear part.
#pragma once
#include <cstring>
#include <vector>

#include "rx_env.h"
#include <net/xdp.h>
#include <net/filter_xdp.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/skbuff.h>

struct xdp_test_buf {
	struct page *page = nullptr;
	u8 *start = nullptr;
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};
	std::vector<struct page *> frag_pages;

	// headroom bytes before data, len bytes of packet (a byte pattern), metadata support as asked.
	void build(struct net_device *dev, u32 headroom = 256, u32 len = 60, bool meta = true, u32 frag_size = 0)
	{
		page = alloc_page(GFP_KERNEL);
		start = (u8 *)page_address(page);
		memset(start, 0, PAGE_SIZE);
		rxq.device = dev;
		rxq.queue = 0;
		rxq.memory = {XDP_MEM_ORDER0, 0};
		rxq.fragment_size = frag_size;
		xdp.hard_start = start;
		xdp.data = start + headroom;
		xdp.end = (u8 *)xdp.data + len;
		xdp.meta = meta ? xdp.data : (u8 *)xdp.data + 1;
		xdp.rx_queue = &rxq;
		xdp.tx_queue = nullptr;
		xdp.buffer_size = PAGE_SIZE;
		xdp.flags = 0;
		for (u32 i = 0; i < len; i++)
			((u8 *)xdp.data)[i] = (u8)i;
		xdp_buff_shinfo(&xdp)->nr_frags = 0;
		xdp_buff_shinfo(&xdp)->xdp_frags_size = 0;
	}
	// A fragment of len bytes at offset in a page of its own, filled from first on.
	struct skb_frag *add_frag(u32 len, u32 offset = 0, u8 first = 0x80)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		u8 *a = (u8 *)page_address(p);
		memset(a, 0xee, PAGE_SIZE);
		for (u32 i = 0; i < len; i++)
			a[offset + i] = (u8)(first + i);
		struct skb_shared_info *sinfo = xdp_buff_shinfo(&xdp);
		struct skb_frag *f = &sinfo->frags[sinfo->nr_frags++];
		f->page = p;
		f->len = len;
		f->offset = offset;
		sinfo->xdp_frags_size += len;
		xdp.flags |= XDP_FLAGS_HAS_FRAGS;
		// The test's own reference, so that a fragment the code frees stays readable.
		get_page(p);
		frag_pages.push_back(p);
		return f;
	}
	u32 linear() const { return (u32)((u8 *)xdp.end - (u8 *)xdp.data); }
	void release()
	{
		if (xdp.flags & XDP_FLAGS_HAS_FRAGS) {
			struct skb_shared_info *sinfo = xdp_buff_shinfo(&xdp);
			for (u32 i = 0; i < sinfo->nr_frags; i++)
				put_page(sinfo->frags[i].page);
		}
		for (auto *p : frag_pages)
			put_page(p);
		frag_pages.clear();
		if (page)
			put_page(page);
		page = nullptr;
	}
};

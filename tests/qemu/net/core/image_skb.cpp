// Test image: socket buffers on the running system. A tasklet (a softirq)
// allocates 1000 receive buffers through the NAPI paths (1 KiB pieces,
// page fragments and the general path by length), fills them, clones them
// (fast clones among them, some with an extension), checks the clones see
// the data and frees both through the NAPI head cache; some are freed with
// interrupts disabled and reach the transmit softirq. The same softirq
// then takes a received frame in a buffer with page fragments: its sum
// over every part against the flat bytes, and a VLAN tag pushed into the
// packet and popped out again, the bytes and the complete sum checked
// after each step. Last, it cuts a 64 KiB TCP payload held in page
// fragments into segments for a scatter-gather device: every segment
// references the pages, none copies them. Afterwards every socket-buffer
// cache holds as many objects as before, those resting in the NAPI head
// cache aside.
#include <zelvo/bottom_half.h>
#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include "../../../../mm/slab.h"

#define ROUNDS 1000

// Objects in use in a cache: the slabs' counts, less what its processor freelist holds.
static unsigned long cache_objects(struct kmem_cache *s)
{
	unsigned long objects = 0;

	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
		struct page *page = pfn_to_page(pfn);
		if (PageSlab(page) && ((struct slab *)page)->slab_cache == s)
			objects += slab_inuse((struct slab *)page);
	}
	for (void *p = s->cpu_slab->freelist; p; p = get_freepointer(s, p))
		objects--;
	return objects;
}

struct skb_counts {
	unsigned long heads, fclones, small, ext;
};

static struct skb_counts counts_now(void)
{
	unsigned long flags;
	struct skb_counts c;

	local_irq_save(flags);
	c.heads = cache_objects(skbuff_head_cache) - napi_alloc_cache.skb_count;
	c.fclones = cache_objects(skbuff_fclone_cache);
	c.small = cache_objects(skbuff_small_head_cache);
	c.ext = cache_objects(skbuff_ext_cache);
	local_irq_restore(flags);
	return c;
}

static struct net_device test_dev = {.name = "skbtest0"};
static struct napi_struct test_napi = {.sched_cpu = 0, .dev = &test_dev};
static DECLARE_COMPLETION(rounds_done);
static struct {
	unsigned int allocated, cloned, companions, head_frags, mismatches, irq_frees;
	bool in_softirq;
	// The header round: which step failed, 0 for none.
	int headers_failed;
	// The segmentation round: segments made, and which check failed (0 for none).
	unsigned int segments;
	int segments_failed;
} run;

static const unsigned int lengths[] = {60, 702, 1000, 1514, 3700, 6000};

#define FRAME_LEN 1514
#define FRAME_LINEAR 60
static u8 frame[FRAME_LEN + 4];

// The complete sum of the packet is what a fresh walk over its bytes gives.
static bool sum_fresh(const struct sk_buff *skb)
{
	return csum_fold(skb->csum) == csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
}

static bool packet_is(const struct sk_buff *skb, const u8 *want, unsigned int len)
{
	static u8 flat[FRAME_LEN + 4];

	return skb->len == len && !skb_copy_bits(skb, 0, flat, (int)len) && !memcmp(flat, want, len);
}

/*
 * A frame of FRAME_LEN bytes, FRAME_LINEAR of them linear and the rest in
 * three page fragments at odd offsets, as a driver hands it up with a
 * complete sum: summed, tagged and untagged.
 */
static int skb_headers_round(void)
{
	struct page *pages[3];
	struct sk_buff *skb = __napi_alloc_skb(&test_napi, FRAME_LINEAR, GFP_ATOMIC);
	int failed = 0;

	for (unsigned int i = 0; i < FRAME_LEN; i++)
		frame[i] = (u8)(i * 7 + 3);
	frame[12] = 0x08;
	frame[13] = 0x00;
	if (!skb)
		return 1;
	skb_put_data(skb, frame, FRAME_LINEAR);
	unsigned int at = FRAME_LINEAR, rest = FRAME_LEN - FRAME_LINEAR;
	for (unsigned int i = 0; i < 3; i++) {
		unsigned int len = i < 2 ? rest / 3 : rest - 2 * (rest / 3);

		pages[i] = alloc_page(GFP_ATOMIC);
		if (!pages[i]) {
			failed = 2;
			goto out;
		}
		memcpy((u8 *)page_address(pages[i]) + 2 * i + 1, frame + at, len);
		skb_frag_fill(&skb_shinfo(skb)->frags[i], pages[i], 2 * i + 1, len);
		skb_shinfo(skb)->nr_frags = (u8)(i + 1);
		skb->len += len;
		skb->data_len += len;
		skb->truesize += PAGE_SIZE;
		at += len;
	}
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, ETH_HDR_LEN);
	skb_update_mac_len(skb);
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = __csum_partial(frame, FRAME_LEN, 0);
	if (!sum_fresh(skb) || csum_fold(skb_checksum(skb, 1, FRAME_LEN - 2, 0)) !=
				       csum_fold(__csum_partial(frame + 1, FRAME_LEN - 2, 0))) {
		failed = 3;
		goto out;
	}

	// A tag into the metadata, and a second push moves it into the packet.
	if (skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021Q), 0x0123) ||
	    skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021Q), 0x0456)) {
		failed = 4;
		goto out;
	}
	{
		static u8 tagged[FRAME_LEN + 4];
		const u8 tag[4] = {0x81, 0x00, 0x01, 0x23};

		memcpy(tagged, frame, 12);
		memcpy(tagged + 12, tag, 4);
		memcpy(tagged + 16, frame + 12, FRAME_LEN - 12);
		if (!packet_is(skb, tagged, FRAME_LEN + 4) || skb->mac_len != 18 || !sum_fresh(skb)) {
			failed = 5;
			goto out;
		}
	}
	// Popping takes the held tag, then the in-packet one back into the metadata.
	if (skb_vlan_pop(skb) || !packet_is(skb, frame, FRAME_LEN) || skb->vlan_tci != 0x0123 ||
	    skb->protocol != cpu_to_be16(ETHERTYPE_IPV4) || !sum_fresh(skb)) {
		failed = 6;
		goto out;
	}
out:
	kfree_skb(skb);
	return failed;
}

#define SEG_PAYLOAD 65536
#define SEG_MSS 1448
#define SEG_HDR 54
#define SEG_PAGES (SEG_PAYLOAD / PAGE_SIZE)

static u8 seg_byte(unsigned int i) { return (u8)(i * 11 + i / 509); }

/*
 * A TCP buffer as the stack hands it to a device without segmentation:
 * 54 header bytes linear, 64 KiB of payload in 16 page fragments; cut for
 * a device with scatter-gather and IPv4 checksums. Returns the failed
 * step, 0 for none.
 */
static int skb_segments_round(void)
{
	static u8 hdr[SEG_HDR];
	struct page *pages[SEG_PAGES] = {};
	struct sk_buff *skb = alloc_skb(SEG_HDR + 64, GFP_ATOMIC), *segs = nullptr;
	int failed = 0;

	if (!skb)
		return 1;
	skb_reserve(skb, 64);
	for (unsigned int i = 0; i < SEG_HDR; i++)
		hdr[i] = (u8)(0xc0 + i);
	hdr[12] = 0x08;
	hdr[13] = 0x00;
	skb_put_data(skb, hdr, SEG_HDR);
	for (unsigned int p = 0; p < SEG_PAGES; p++) {
		pages[p] = alloc_page(GFP_ATOMIC);
		if (!pages[p]) {
			failed = 2;
			goto out;
		}
		u8 *va = (u8 *)page_address(pages[p]);
		for (unsigned int b = 0; b < PAGE_SIZE; b++)
			va[b] = seg_byte(p * PAGE_SIZE + b);
		skb_add_rx_frag(skb, (int)p, pages[p], 0, PAGE_SIZE, PAGE_SIZE);
	}
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HDR_LEN);
	skb_set_transport_header(skb, ETH_HDR_LEN + 20);
	skb_update_mac_len(skb);
	skb_segment_cb_of(skb)->mac_offset = skb->mac_header;
	skb_shinfo(skb)->gso_size = SEG_MSS;
	skb_shinfo(skb)->gso_type = 0x1;
	skb_pull(skb, SEG_HDR);

	segs = skb_segment(skb, NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_CSUM_IPV4);
	if (IS_ERR(segs)) {
		segs = nullptr;
		failed = 3;
		goto out;
	}
	{
		unsigned int at = 0;
		static u8 seg[SEG_HDR + SEG_MSS];

		for (struct sk_buff *s = segs; s; s = s->next) {
			unsigned int n = s->len - SEG_HDR;

			run.segments++;
			if (skb_headlen(s) != SEG_HDR || (s->next && n != SEG_MSS)) {
				failed = 4;
				goto out;
			}
			if (skb_copy_bits(s, 0, seg, (int)s->len) || memcmp(seg, hdr, SEG_HDR)) {
				failed = 5;
				goto out;
			}
			for (unsigned int b = 0; b < n; b++)
				if (seg[SEG_HDR + b] != seg_byte(at + b)) {
					failed = 6;
					goto out;
				}
			at += n;
		}
		if (at != SEG_PAYLOAD)
			failed = 7;
	}
	// Each page is held by the buffer and by each segment that reaches into it: no byte was copied.
	for (unsigned int p = 0; p < SEG_PAGES && !failed; p++) {
		unsigned int first = p * PAGE_SIZE / SEG_MSS, last = ((p + 1) * PAGE_SIZE - 1) / SEG_MSS;

		if (page_ref_count(pages[p]) != (int)(1 + last - first + 1))
			failed = 8;
	}
out:
	kfree_skb_list(segs);
	kfree_skb(skb);
	return failed;
}

static void skb_rounds(struct tasklet_struct *t)
{
	run.in_softirq = in_serving_softirq();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned int len = lengths[i % (sizeof(lengths) / sizeof(lengths[0]))];
		struct sk_buff *skb = (i % 10 == 9) ? __alloc_skb(len, GFP_ATOMIC, SKB_ALLOC_FAST_CLONE, NUMA_NO_NODE)
						    : __napi_alloc_skb(&test_napi, len, GFP_ATOMIC);
		if (!skb)
			continue;
		run.allocated++;
		run.head_frags += skb->head_frag;
		u8 *data = (u8 *)skb_put(skb, len);
		for (unsigned int b = 0; b < len; b++)
			data[b] = (u8)(i + b);
		if (i % 7 == 0)
			skb_ext_add(skb, SKB_EXT_MPTCP);
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone) {
			run.cloned++;
			run.companions += clone->fclone == SKB_FCLONE_COMPANION;
			if (clone->len != len || memcmp(clone->data, data, len))
				run.mismatches++;
		}
		if (i % 5 == 0) {
			unsigned long flags;

			// As a driver's interrupt handler would: the transmit softirq frees them.
			local_irq_save(flags);
			napi_consume_skb(clone, 0);
			dev_kfree_skb_irq_reason(skb, DROP_REASON_CONSUMED);
			local_irq_restore(flags);
			run.irq_frees++;
		} else {
			napi_consume_skb(clone, 64);
			napi_consume_skb(skb, 64);
		}
	}
	run.headers_failed = skb_headers_round();
	run.segments_failed = skb_segments_round();
	complete(&rounds_done);
}
static DECLARE_TASKLET(skb_tasklet, skb_rounds);

static int skb_tests(void)
{
	struct skb_counts before = counts_now();

	tasklet_schedule(&skb_tasklet);
	bool finished = wait_for_completion_timeout(&rounds_done, 10 * HZ);
	// Whatever the transmit softirq has not freed yet, it frees now.
	local_bh_disable();
	local_bh_enable();
	bool tx_drained = !softnet_data.tx_free_list;
	struct skb_counts after = counts_now();

	pr_info("skb: %u of %u buffers allocated %s, %u cloned (%u on companions), %u with page-fragment heads, "
		"%u clones with other data, %u freed from interrupts-off sections\n",
		run.allocated, ROUNDS, run.in_softirq ? "in a softirq" : "outside a softirq", run.cloned,
		run.companions, run.head_frags, run.mismatches, run.irq_frees);
	pr_info("skb: objects in use before/after: heads %lu/%lu (%u cached), fast clones %lu/%lu, "
		"small heads %lu/%lu, extensions %lu/%lu\n",
		before.heads, after.heads, napi_alloc_cache.skb_count, before.fclones, after.fclones, before.small,
		after.small, before.ext, after.ext);
	bool ok = finished && tx_drained && run.in_softirq && run.allocated == ROUNDS && run.cloned == ROUNDS &&
		  run.mismatches == 0 && run.companions == ROUNDS / 10 && before.heads == after.heads &&
		  before.fclones == after.fclones && before.small == after.small && before.ext == after.ext;
	pr_info("skb: %s\n", ok ? "ok" : "FAILED");
	if (run.headers_failed)
		pr_info("skb: headers FAILED at step %d\n", run.headers_failed);
	else
		pr_info("skb: headers ok\n");
	if (run.segments_failed)
		pr_info("skb: segments %u FAILED at step %d\n", run.segments, run.segments_failed);
	else
		pr_info("skb: segments %u ok\n", run.segments);
	return 0;
}
late_initcall(skb_tests);

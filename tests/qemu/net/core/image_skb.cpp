// Test image: socket buffers on the running system. A tasklet (a softirq)
// allocates 1000 receive buffers through the NAPI paths (1 KiB pieces,
// page fragments and the general path by length), fills them, clones them
// (fast clones among them, some with an extension), checks the clones see
// the data and frees both through the NAPI head cache; some are freed with
// interrupts disabled and reach the transmit softirq. Afterwards every
// socket-buffer cache holds as many objects as before, those resting in
// the NAPI head cache aside.
#include <zelvo/bottom_half.h>
#include <zelvo/completion.h>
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
} run;

static const unsigned int lengths[] = {60, 702, 1000, 1514, 3700, 6000};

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
	return 0;
}
late_initcall(skb_tests);

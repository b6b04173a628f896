// Test image: a neighbour table of 4-byte keys on the running system. An
// entry on tp0 that no one answers probes at once and twice more one
// retransmission interval apart, then fails and reports every waiting
// packet; the timer wheel may deliver each expiry up to one granule late.
// A reachable entry's output is then timed under -icount (bench/).
#include <zelvo/init.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include "tp_pair.h"

static int neigh_image_fail;
static unsigned long neigh_t0;
static int neigh_error_reports;

#define CHECK(cond)                                                               \
	do {                                                                      \
		if (!(cond)) {                                                    \
			pr_info("neigh: FAILED: %s (line %d)\n", #cond, __LINE__); \
			neigh_image_fail++;                                       \
		}                                                                 \
	} while (0)

static u32 image_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 k;
	memcpy(&k, key, 4);
	return neigh_ipv4_hash(k, dev, rnd[0]);
}

static bool image_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }

static void image_solicit(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	(void)skb;
	pr_info("neigh: probe at %lu\n", jiffies - neigh_t0);
}

static void image_error_report(struct neighbour *n, struct sk_buff *skb)
{
	(void)n;
	neigh_error_reports++;
	kfree_skb(skb);
}

static const struct neigh_ops image_ops = {
	.family = 2,
	.solicit = image_solicit,
	.error_report = image_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static int image_constructor(struct neighbour *n)
{
	n->ops = &image_ops;
	n->output = n->ops->output;
	return 0;
}

static struct neigh_table image_tbl = {
	.family = 2,
	.entry_size = 0,
	.key_len = 4,
	.protocol = cpu_to_be16(0x0800),
	.hash = image_hash,
	.key_eq = image_key_eq,
	.constructor = image_constructor,
	.name = "test_cache",
	.parms = {.values = {3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 5 * HZ, 60 * HZ, 180224, 64, 1 * HZ, 8 * HZ / 10,
			     1 * HZ}},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

// A packet whose network header is at its data.
struct sk_buff *neigh_image_packet(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, 46), 0x5a, 46);
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(0x0800);
	skb->dev = dev;
	return skb;
}

void neigh_image_bench(struct neighbour *n);

static int neigh_image_init(void)
{
	CHECK(tp_pair_create(1) == 0);
	struct net_device *tp0 = tp_device(0);
	if (!tp0) {
		pr_info("neigh: FAILED: no tp0\n");
		return 0;
	}
	rtnl_lock();
	CHECK(dev_open(tp0, nullptr) == 0);
	CHECK(dev_open(tp_device(1), nullptr) == 0);
	rtnl_unlock();
	image_tbl.parms.table = &image_tbl;
	neigh_table_init(NEIGH_ARP_TABLE, &image_tbl);

	// No one answers for 10.0.0.2: two packets wait, the entry probes and fails.
	u32 key = 0x0a000002;
	struct neighbour *n = __neigh_create(&image_tbl, &key, tp0, true);
	CHECK(!IS_ERR(n));
	if (IS_ERR(n))
		return 0;
	neigh_t0 = jiffies;
	CHECK(n->output(n, neigh_image_packet(tp0)) == 0);
	CHECK(n->output(n, neigh_image_packet(tp0)) == 0);
	for (int i = 0; i < 500 && n->state != NUD_FAILED; i++)
		msleep(10);
	pr_info("neigh: failed at %lu, %d error reports\n", jiffies - neigh_t0, neigh_error_reports);
	CHECK(n->state == NUD_FAILED);
	neigh_release(n);

	// 10.0.0.1 answered: its output writes the header and sends.
	key = 0x0a000001;
	n = __neigh_create(&image_tbl, &key, tp0, true);
	CHECK(!IS_ERR(n));
	if (IS_ERR(n))
		return 0;
	CHECK(neigh_update(n, tp_device(1)->dev_addr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0) == 0);
	CHECK(n->output == neigh_connected_output);
	neigh_image_bench(n);
	neigh_release(n);
	pr_info("neigh: %s\n", neigh_image_fail ? "FAILED" : "ok");
	return 0;
}
late_initcall(neigh_image_init);

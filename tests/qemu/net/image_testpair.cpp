// Test image: two pairs of the test-only tp devices on the running
// system. tp0 sends 10 frames to tp1, which receives them through its
// NAPI context and the receive core, while the second pair sees nothing;
// a user program then tells tp0's control file in debugfs to drop the
// next 3 frames (7 of 10 arrive), then to repeat the next one (11 of 10).
// tp1's ethtool statistics count every frame it received. Then the wire
// puts a frame after the next one, and holds one back 20 ms; tp2 takes an
// MTU of 9000 and the scatter-gather it is offered, and refuses an offload
// it cannot offer and a command it does not know.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/delay.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <net/qdisc.h>
#include "image_user_prog.h"
#include "tp_pair.h"
#include <net/addrconf.h>
#include <net/net_namespace.h>

IMAGE_USER_PROG_EXTERN(tp_ctl);

#define TESTPAIR_TYPE 0x88b5
#define TESTPAIR_FRAMES 10
#define TESTPAIR_LEN 60

static int testpair_fail;
// Frames the receive core handed up, by device index (tp0..tp3).
static int testpair_arrived[4];

#define CHECK(cond)                                                                \
	do {                                                                       \
		if (!(cond)) {                                                     \
			pr_info("testpair: FAILED: %s (line %d)\n", #cond, __LINE__); \
			testpair_fail++;                                           \
		}                                                                  \
	} while (0)

// The sequence numbers of the frames tp1 got, in arrival order.
static u8 testpair_order[16];
static unsigned int testpair_ordered;

static int testpair_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			struct net_device *orig_dev)
{
	for (unsigned int i = 0; i < 4; i++)
		if (dev == tp_device(i) && skb->pkt_type == PKT_TYPE_HOST)
			testpair_arrived[i]++;
	if (dev == tp_device(1) && testpair_ordered < sizeof(testpair_order))
		testpair_order[testpair_ordered++] = skb->data[0];
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type testpair_pt = {.type = htons(TESTPAIR_TYPE), .handler = testpair_rcv};

static u64 rx_frames(unsigned int index)
{
	struct tp_counters c;

	tp_counters_read(tp_device(index), &c);
	return c.rx_frames;
}

// Sends count frames from tp0 to tp1 and waits until no more arrive: what tp1 received.
static int testpair_send(int count)
{
	struct net_device *from = tp_device(0), *to = tp_device(1);
	u64 before = rx_frames(1);

	for (int i = 0; i < count; i++) {
		struct sk_buff *skb = alloc_skb(TESTPAIR_LEN, GFP_KERNEL);
		if (!skb) {
			CHECK(skb);
			break;
		}
		u8 *data = (u8 *)skb_put(skb, TESTPAIR_LEN);
		memset(data, 0, TESTPAIR_LEN);
		memcpy(data, to->dev_addr, ETH_ADDR_LEN);
		memcpy(data + ETH_ADDR_LEN, from->dev_addr, ETH_ADDR_LEN);
		data[12] = TESTPAIR_TYPE >> 8;
		data[13] = TESTPAIR_TYPE & 0xff;
		data[14] = (u8)i;
		skb->dev = from;
		skb_reset_mac_header(skb);
		CHECK(dev_queue_xmit(skb) == QDISC_XMIT_SUCCESS);
	}
	// The receive softirq runs on the next interrupt's way out; wait until it has been quiet a while.
	u64 seen = before;
	for (int quiet = 0, tries = 0; quiet < 5 && tries < 200; tries++) {
		msleep(10);
		u64 now = rx_frames(1);
		quiet = now == seen ? quiet + 1 : 0;
		seen = now;
	}
	return (int)(seen - before);
}

static void testpair_ctl(const char *dev, const char *what, const char *n)
{
	const char *argv[] = {"tp_ctl", dev, what, n, nullptr};
	const char *envp[] = {nullptr};
	const struct image_user_prog prog = {"tp_ctl", IMAGE_USER_PROG_BYTES(tp_ctl), argv, envp};
	pid_t pid;
	int status = -1;

	int err = image_user_prog_run(&prog, &pid, &status);
	CHECK(err == 0 && status == 0);
}

// Sends count frames after the command and says in which order tp1 got them.
static void testpair_order_run(const char *cmd, int count)
{
	char text[64];
	int len = 0;

	CHECK(tp_control(tp_device(0), cmd) == 0);
	testpair_ordered = 0;
	testpair_send(count);
	for (unsigned int i = 0; i < testpair_ordered; i++)
		len += scnprintf(text + len, sizeof(text) - len, " %u", testpair_order[i]);
	text[len] = '\0';
	pr_info("testpair: %s:%s\n", cmd, text);
}

static int testpair_init(void)
{
	// Only the test's own frames may cross the links: IPv6 would announce itself on each new device.
	addrconf_devconf_dflt(&init_net)->disable_ipv6 = 1;
	int err = tp_pair_create(2);
	pr_info("testpair: create 2 pairs: %d\n", err);
	if (err)
		return 0;
	for (unsigned int i = 0; i < 4; i++) {
		struct net_device *dev = tp_device(i);

		pr_info("testpair: %s %pM carrier %s\n", dev->name, dev->dev_addr, netif_carrier_ok(dev) ? "on" : "off");
		rtnl_lock();
		CHECK(dev_open(dev, nullptr) == 0);
		rtnl_unlock();
	}
	dev_add_pack(&testpair_pt);

	int got = testpair_send(TESTPAIR_FRAMES);
	pr_info("testpair: tp0 sent %d, tp1 received %d, tp2 %llu, tp3 %llu\n", TESTPAIR_FRAMES, got,
		(unsigned long long)rx_frames(2), (unsigned long long)rx_frames(3));
	CHECK(got == TESTPAIR_FRAMES && rx_frames(2) == 0 && rx_frames(3) == 0 && rx_frames(0) == 0);

	testpair_ctl("tp0", "drop", "3");
	got = testpair_send(TESTPAIR_FRAMES);
	pr_info("testpair: drop 3: tp1 received %d of %d\n", got, TESTPAIR_FRAMES);
	testpair_ctl("tp0", "duplicate", "1");
	got = testpair_send(TESTPAIR_FRAMES);
	pr_info("testpair: duplicate 1: tp1 received %d of %d\n", got, TESTPAIR_FRAMES);

	// What ethtool reads: the statistics by their names.
	struct net_device *tp1 = tp_device(1);
	const struct ethtool_ops *ops = tp1->ethtool_handlers;
	int n = ops->get_sset_count(tp1, ETH_SS_STATS);
	static u8 names[16][ETH_GSTRING_LEN];
	static u64 values[16];
	CHECK(n > 0 && n <= 16);
	if (n > 0 && n <= 16) {
		ops->get_strings(tp1, ETH_SS_STATS, &names[0][0]);
		ops->get_ethtool_stats(tp1, nullptr, values);
		for (int i = 0; i < n; i++)
			if (!strcmp((const char *)names[i], "rx_frames"))
				pr_info("testpair: tp1 ethtool rx_frames %llu\n", (unsigned long long)values[i]);
	}
	struct ethtool_drvinfo info = {};
	ops->get_drvinfo(tp1, &info);
	struct ethtool_link_ksettings ks = {};
	CHECK(ops->get_link_ksettings(tp1, &ks) == 0);
	struct ethtool_ringparam ring = {};
	struct kernel_ethtool_ringparam kring = {};
	ops->get_ringparam(tp1, &ring, &kring, nullptr);
	pr_info("testpair: tp1 driver %s, link %u, %u Mb/s, rings %u of %u\n", info.driver, ops->get_link(tp1),
		ks.base.speed, ring.rx_pending, ring.rx_max_pending);
	pr_info("testpair: handed up tp0 %d tp1 %d tp2 %d tp3 %d\n", testpair_arrived[0], testpair_arrived[1],
		testpair_arrived[2], testpair_arrived[3]);

	// The wire's other faults and settings, set directly as the control file sets them.
	testpair_order_run("reorder 1", 4);
	testpair_order_run("delay 1 20", 4);
	struct net_device *tp2 = tp_device(2);
	int mtu = tp_control(tp2, "mtu 9000");
	int features = tp_control(tp2, "features 1");
	int bad = tp_control(tp2, "features 40000000000");
	int unknown = tp_control(tp2, "explode 1");
	pr_info("testpair: tp2 mtu %d (%u), features %d (scatter-gather %s), not offerable %d, unknown %d\n", mtu,
		tp2->mtu, features, tp2->features & NETDEV_FEAT_TX_SG ? "on" : "off", bad, unknown);
	dev_remove_pack(&testpair_pt);
	pr_info("testpair: %s\n", testpair_fail ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(testpair_init);

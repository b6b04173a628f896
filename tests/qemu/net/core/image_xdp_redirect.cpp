// Test image: XDP redirects on the running system. A native program on
// tp1 sends what tp0 sends it back to tp0 through a device map, whose
// transmit operation counts the frames (16, then 64); switched to a CPU
// map, the frames reach the stack from the map's thread. Then a generic
// program on lo drops UDP to port 9 and passes UDP to port 10.
#include <zelvo/init.h>
#include <zelvo/bpf.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <net/addrconf.h>
#include <net/qdisc.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <net/xdp_maps.h>
#include <net/filter_xdp.h>
#include <uapi/bpf.h>
#include "tp_pair.h"

#define XR_TYPE 0x88b5
#define XR_LEN 60

static int xr_fail;
static struct bpf_map *xr_target;
static unsigned int xr_cpumap_seen, xr_udp_dropped, xr_udp_passed;

#define CHECK(cond)                                                                 \
	do {                                                                        \
		if (!(cond)) {                                                      \
			pr_info("xdp redirect: FAILED: %s (line %d)\n", #cond, __LINE__); \
			xr_fail++;                                                  \
		}                                                                   \
	} while (0)

// Frames of the test type go to slot 0 of the current target map; the rest pass.
static u32 xr_native_prog(const void *ctx, const struct bpf_insn *)
{
	const struct xdp_buff *xdp = (const struct xdp_buff *)ctx;
	const u8 *eth = (const u8 *)xdp->data;

	if ((u8 *)xdp->end - (u8 *)xdp->data < ETH_HDR_LEN || eth[12] != (XR_TYPE >> 8) || eth[13] != (XR_TYPE & 0xff))
		return XDP_VERDICT_PASS;
	return (u32)bpf_xdp_redirect_map(READ_ONCE(xr_target), 0, XDP_VERDICT_DROP);
}

// IPv4 UDP to port 9 is dropped.
static u32 xr_generic_prog(const void *ctx, const struct bpf_insn *)
{
	const struct xdp_buff *xdp = (const struct xdp_buff *)ctx;
	const u8 *p = (const u8 *)xdp->data;

	if ((u8 *)xdp->end - p < ETH_HDR_LEN + 28 || p[12] != 0x08 || p[13] != 0x00 || p[ETH_HDR_LEN + 9] != 17)
		return XDP_VERDICT_PASS;
	const u8 *udp = p + ETH_HDR_LEN + 4 * (p[ETH_HDR_LEN] & 0xf);
	if (udp[2] == 0 && udp[3] == 9) {
		xr_udp_dropped++;
		return XDP_VERDICT_DROP;
	}
	return XDP_VERDICT_PASS;
}

static int xr_handler(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	// Only the CPU map's thread hands these up: the native program takes every other.
	if (dev == tp_device(1) && !strncmp(current->command_name, "cpumap/", 7))
		xr_cpumap_seen++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
static struct packet_type xr_pt;

// UDP to port 10 that made it past the program, marked by its payload.
static int xr_ip_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	const u8 *ip = skb->data;

	if (skb->len >= 29 && ip[9] == 17 && ip[20 + 3] == 10 && ip[28] == 0x5a)
		xr_udp_passed++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
static struct packet_type xr_ip_pt;

static struct bpf_prog *xr_prog(u32 id, u32 (*entry)(const void *, const struct bpf_insn *))
{
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(0), 0);

	if (!prog)
		return nullptr;
	prog->type = BPF_PROG_TYPE_XDP;
	prog->entry = entry;
	prog->aux->id = id;
	atomic64_set(&prog->aux->refcnt, 1);
	return prog;
}

static struct bpf_map *xr_map(const struct bpf_map_ops *ops, u32 type, u32 max_entries, u32 id)
{
	union bpf_attr attr = {};

	attr.map_type = type;
	attr.key_size = 4;
	attr.value_size = 4;
	attr.max_entries = max_entries;
	struct bpf_map *map = ops->map_alloc(&attr);
	if (IS_ERR(map))
		return nullptr;
	map->ops = ops;
	map->id = id;
	return map;
}

// Sends count frames from tp0 to tp1 and waits until the counter has been still a while: how much it moved.
static u64 xr_send(unsigned int count, u64 (*counter)(void))
{
	struct net_device *from = tp_device(0), *to = tp_device(1);
	u64 before = counter();

	for (unsigned int i = 0; i < count; i++) {
		struct sk_buff *skb = alloc_skb(XR_LEN, GFP_KERNEL);
		if (!skb)
			break;
		u8 *data = (u8 *)skb_put(skb, XR_LEN);
		memset(data, 0, XR_LEN);
		memcpy(data, to->dev_addr, ETH_ADDR_LEN);
		memcpy(data + ETH_ADDR_LEN, from->dev_addr, ETH_ADDR_LEN);
		data[12] = XR_TYPE >> 8;
		data[13] = XR_TYPE & 0xff;
		data[14] = (u8)i;
		skb->dev = from;
		skb_reset_mac_header(skb);
		CHECK(dev_queue_xmit(skb) == QDISC_XMIT_SUCCESS);
	}
	u64 seen = before;
	for (int quiet = 0, tries = 0; quiet < 5 && tries < 300; tries++) {
		msleep(10);
		u64 now = counter();
		quiet = now == seen ? quiet + 1 : 0;
		seen = now;
	}
	return seen - before;
}

static u64 xr_devmap_sent(void) { return tp_xdp_xmit_count(tp_device(0)); }
static u64 xr_cpumap_delivered(void) { return xr_cpumap_seen; }

// IPv4 UDP through lo to the given port, 8 bytes of payload.
static void xr_udp_send(struct net_device *lo, u8 port)
{
	struct sk_buff *skb = alloc_skb(64 + ETH_HDR_LEN + 36, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + 36);
	memset(p, 0, ETH_HDR_LEN + 36);
	p[12] = 0x08;
	u8 *ip = p + ETH_HDR_LEN;
	ip[0] = 0x45;
	ip[3] = 36;
	ip[8] = 64;
	ip[9] = 17;
	ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
	u8 *udp = ip + 20;
	udp[1] = 50;
	udp[3] = port;
	udp[5] = 16;
	memset(udp + 8, 0x5a, 8);
	skb->dev = lo;
	skb->protocol = cpu_to_be16(0x0800);
	skb_reset_mac_header(skb);
	dev_queue_xmit(skb);
}

static int __init xr_init(void)
{
	struct netlink_ext_ack extack = {};

	addrconf_devconf_dflt(&init_net)->disable_ipv6 = 1;
	int err = tp_pair_create(1);
	CHECK(err == 0);
	if (err)
		return 0;
	struct net_device *tp0 = tp_device(0), *tp1 = tp_device(1);
	rtnl_lock();
	xdp_features_set_redirect_target(tp0, false);
	CHECK(dev_open(tp0, nullptr) == 0);
	CHECK(dev_open(tp1, nullptr) == 0);
	rtnl_unlock();
	xr_pt.type = cpu_to_be16(XR_TYPE);
	xr_pt.handler = xr_handler;
	dev_add_pack(&xr_pt);

	struct bpf_map *devmap = xr_map(&dev_map_ops, BPF_MAP_TYPE_DEVMAP, 4, 1);
	struct bpf_map *cpumap = xr_map(&cpu_map_ops, BPF_MAP_TYPE_CPUMAP, 1, 2);
	struct bpf_prog *prog = xr_prog(1, xr_native_prog);
	CHECK(devmap && cpumap && prog);
	if (!devmap || !cpumap || !prog)
		return 0;
	u32 key = 0, ifindex = (u32)tp0->ifindex, qsize = 64;
	CHECK(devmap->ops->map_update_elem(devmap, &key, &ifindex, BPF_ANY) == 0);
	CHECK(cpumap->ops->map_update_elem(cpumap, &key, &qsize, BPF_ANY) == 0);
	WRITE_ONCE(xr_target, devmap);

	rtnl_lock();
	err = xdp_attach(tp1, &extack, nullptr, prog, nullptr, XDP_ATTACH_DRIVER);
	rtnl_unlock();
	pr_info("xdp redirect: native program on tp1: %d\n", err);
	CHECK(err == 0);

	pr_info("devmap: %llu frames\n", (unsigned long long)xr_send(16, xr_devmap_sent));
	pr_info("xdp: %llu redirected\n", (unsigned long long)xr_send(64, xr_devmap_sent));

	WRITE_ONCE(xr_target, cpumap);
	pr_info("cpumap: %llu delivered\n", (unsigned long long)xr_send(8, xr_cpumap_delivered));
	CHECK(xr_devmap_sent() == 80);

	// Generic mode on lo: UDP to port 9 dropped, to port 10 passed.
	rtnl_lock();
	struct net_device *lo = __dev_get_by_index(&init_net, 1);
	struct bpf_prog *generic = xr_prog(2, xr_generic_prog);
	if (lo && !(lo->flags & IFFLAG_UP))
		dev_open(lo, nullptr);
	err = lo && generic ? xdp_attach(lo, &extack, nullptr, generic, nullptr, XDP_ATTACH_GENERIC) : -ENODEV;
	rtnl_unlock();
	CHECK(err == 0);
	if (!err) {
		xr_ip_pt.type = cpu_to_be16(0x0800);
		xr_ip_pt.handler = xr_ip_tap;
		dev_add_pack(&xr_ip_pt);
		for (int i = 0; i < 5; i++) {
			xr_udp_send(lo, 9);
			xr_udp_send(lo, 10);
		}
		msleep(50);
		dev_remove_pack(&xr_ip_pt);
		pr_info("xdp: generic udp dropped %u, passed %u\n", xr_udp_dropped, xr_udp_passed);
		if (xr_udp_dropped == 5 && xr_udp_passed == 5)
			pr_info("xdp: generic drop ok\n");
		else
			xr_fail++;
	}
	dev_remove_pack(&xr_pt);
	pr_info("xdp redirect: %s\n", xr_fail ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(xr_init);

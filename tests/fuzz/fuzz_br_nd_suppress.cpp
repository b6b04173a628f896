// IPv6 packets from the input through the bridge's neighbour-discovery
// step as frame input runs it, on a bridge whose port fzp1 has station
// H (2001:db8::5, 02:aa:00:00:00:05) known to the neighbour table and
// the forwarding database; packets arrive on fzp0.
//
// Input: a settings byte (bit 0: the message becomes a solicitation of H
// with code 0; bit 1: fzp0 suppresses; bit 2: fzp1 suppresses; bit 3: the
// bytes after the first 64 of the packet lie in a page fragment), then the
// packet from its IPv6 header on.
// Invariants: no byte beyond the packet is read (the rest of the linear
// area and of the fragment page are poisoned); whatever the bridge sends
// is an 86-byte advertisement for H with a valid checksum, back out of
// fzp0; nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include "support/kneigh.h"
#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/rtnetlink.h>
#include <net/ipv6_service.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>

extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);

namespace {

struct net_device *br, *in_port, *entry_port;
const u8 H_MAC[6] = {0x02, 0xaa, 0, 0, 0, 5};
const u8 H6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// An independent ones'-complement sum over the pseudo-header and the message.
bool icmp6_sum_ok(const u8 *ip6)
{
	u32 len = (u32)(ip6[4] << 8 | ip6[5]);
	u32 s = 58 + len;
	for (unsigned int i = 8; i < 40; i += 2)
		s += (u32)(ip6[i] << 8 | ip6[i + 1]);
	for (unsigned int i = 0; i + 1 < len; i += 2)
		s += (u32)(ip6[40 + i] << 8 | ip6[40 + i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return s == 0xffff;
}

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *dev)
{
	fuzz_check(dev == in_port, "sent on %s", dev->name);
	fuzz_check(skb->len == 86 && !skb_is_nonlinear(skb), "reply of %u bytes", skb->len);
	const u8 *f = skb->data;
	fuzz_check(f[12] == 0x86 && f[13] == 0xdd && f[54] == 136 && f[55] == 0, "not an advertisement");
	fuzz_check(!memcmp(f + 6, H_MAC, 6) && !memcmp(f + 22, H6, 16) && !memcmp(f + 62, H6, 16), "not for H");
	fuzz_check(icmp6_sum_ok(f + 14), "bad checksum");
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void port_rx_mode(struct net_device *) {}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit, .ndo_set_rx_mode = port_rx_mode};
void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE | PRIV_UNICAST_FLT;
	dev->tx_queue_len = 0;
}

u32 nd_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 w[4];
	memcpy(w, key, 16);
	return (w[0] ^ w[1] ^ w[2] ^ w[3] ^ (u32)(unsigned long)dev) * rnd[0];
}
bool nd_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 16); }
void nd_solicit(struct neighbour *, struct sk_buff *) {}
void nd_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }
const struct neigh_ops nd_ops = {
	.family = 10,
	.solicit = nd_solicit,
	.error_report = nd_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};
int nd_constructor(struct neighbour *n)
{
	n->ops = &nd_ops;
	n->output = nd_ops.output;
	return 0;
}
struct neigh_table nd_table;
struct ipv6_stub nd_stub;

struct net_device *port(const char *name, u8 last)
{
	struct net_device *dev = alloc_netdev(0, name, NAME_USER, port_setup);
	u8 a[6] = {0x02, 0, 0, 0, 0, last};
	dev_addr_set(dev, a);
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	if (register_netdevice(dev) || dev_open(dev, nullptr) || br_port_add(b, dev, nullptr))
		abort();
	return dev;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	proc_test_boot();
	device_model_init();
	neigh_fixture_boot();
	if (br_fdb_cache_init())
		abort();
	nd_table.family = 10;
	nd_table.key_len = 16;
	nd_table.hash = nd_hash;
	nd_table.key_eq = nd_key_eq;
	nd_table.constructor = nd_constructor;
	nd_table.name = "fz_nd_cache";
	static const int defaults[NEIGH_VAR_DATA_MAX] = {
		3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 5 * HZ, 60 * HZ, 180224, 64, 1 * HZ, (8 * HZ) / 10, 1 * HZ,
	};
	memcpy(nd_table.parms.values, defaults, sizeof(defaults));
	nd_table.parms.table = &nd_table;
	nd_table.gc_interval = 30 * HZ;
	nd_table.gc_thresh1 = 128;
	nd_table.gc_thresh2 = 512;
	nd_table.gc_thresh3 = 1024;
	neigh_table_init(NEIGH_ND_TABLE, &nd_table);
	nd_stub = *ipv6_stub;
	nd_stub.nd_tbl = &nd_table;
	ipv6_stub = &nd_stub;

	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br = __dev_get_by_name(&init_net, "fzbr0");
	in_port = port("fzp0", 1);
	entry_port = port("fzp1", 2);
	if (dev_open(br, nullptr))
		abort();
	rtnl_unlock();
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	rcu_read_lock();
	br_fdb_learn(b, br_port_get_rtnl(entry_port), H_MAC, 0, 0);
	rcu_read_unlock();
	struct neighbour *n = neigh_create(&nd_table, H6, br);
	if (IS_ERR_OR_NULL(n) || neigh_update(n, H_MAC, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0))
		abort();
	neigh_release(n);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 set = in.u8();
	if (in.n > 1500)
		return 0;
	fuzz::Bytes pkt(in.p, in.n);
	if ((set & 0x01) && in.n >= 64) {
		pkt.data()[40] = 135;
		pkt.data()[41] = 0;
		memcpy(pkt.data() + 48, H6, 16);
	}
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	struct net_bridge_port *p0 = br_port_get_rtnl(in_port), *p1 = br_port_get_rtnl(entry_port);
	rtnl_lock();
	p0->flags = (p0->flags & ~BR_NEIGH_SUPPRESS) | ((set & 0x02) ? BR_NEIGH_SUPPRESS : 0);
	p1->flags = (p1->flags & ~BR_NEIGH_SUPPRESS) | ((set & 0x04) ? BR_NEIGH_SUPPRESS : 0);
	br_neigh_suppress_recompute(b);
	rtnl_unlock();
	{
		fuzz::NoLeaks no_leaks;
		// The first 64 bytes are linear as frame input makes them; the rest linear too, or in a fragment.
		unsigned int lin = (set & 0x08) && pkt.len > 64 ? 64 : (unsigned int)pkt.len;
		unsigned int frag = (unsigned int)pkt.len - lin;
		struct sk_buff *skb = alloc_skb(14 + lin + 32, GFP_KERNEL);
		skb_reserve(skb, 16);
		u8 *eth = (u8 *)skb_put(skb, 14);
		static const u8 hdr[14] = {0x33, 0x33, 0xff, 0, 0, 5, 0x02, 0xbb, 0, 0, 0, 7, 0x86, 0xdd};
		memcpy(eth, hdr, 14);
		memcpy(skb_put(skb, lin), pkt.data(), lin);
		struct page *pg = nullptr;
		if (frag) {
			pg = alloc_page(GFP_KERNEL);
			memcpy(page_address(pg), pkt.data() + lin, frag);
			skb_add_rx_frag(skb, 0, pg, 0, (int)frag, PAGE_SIZE);
			__asan_poison_memory_region((u8 *)page_address(pg) + frag, PAGE_SIZE - frag);
		}
		skb->protocol = eth_type_trans(skb, in_port);
		skb_reset_network_header(skb);
		u8 *tail = skb_tail_pointer(skb), *end = skb_end_pointer(skb);
		__asan_poison_memory_region(tail, (size_t)(end - tail));
		rcu_read_lock();
		if (br_opt_get(b, BR_OPTION_NEIGH_SUPPRESS_ENABLED) && skb_may_pull(skb, 64) && skb->data[6] == 58) {
			u8 buf[24];
			void *msg = br_nd_message(skb, buf);
			if (msg)
				br_nd_suppress(skb, b, 0, p0, msg);
		}
		rcu_read_unlock();
		__asan_unpoison_memory_region(tail, (size_t)(end - tail));
		if (pg)
			__asan_unpoison_memory_region((u8 *)page_address(pg) + frag, PAGE_SIZE - frag);
		kfree_skb(skb);
	}
	return 0;
}

// IPv6 receive and local delivery with random header chains: frames
// through ip6_rcv_core and then the delivery loop, after IPv6's start-up,
// on a test device or loopback. The first byte chooses the case: bit 0 the
// arrival device, bits 1-2 the link-layer packet type, bit 3 keeps the
// payload length as given (else it is made to match the frame, so that
// the header chain is reached); the rest is the frame from the IPv6 header
// on. Next headers 60 and 253 have handlers of this target when start-up
// left their slots empty: 60 steps over a header of the usual
// length-in-8-byte-units form and asks for the next, 253 takes the packet.
//
// Invariants: a frame for another host moves no counter and every other
// one counts one Ip6InReceives; a frame the checks let through has its
// transport header inside it, past the fixed header; each packet ends in
// at most one of delivered, discarded or unknown protocol, and the
// extension handler runs at most once per header the frame can hold.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"

#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_stats.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <net/udp.h>
#include <net/inetpeer.h>
#include "support/ktcp.h"

namespace {

struct net_device *dev_test;
unsigned int ext_runs, final_runs;

int ext_handler(struct sk_buff *skb)
{
	ext_runs++;
	unsigned int off = (unsigned int)skb_transport_offset(skb);
	if (!skb_may_pull(skb, off + 8) || !skb_may_pull(skb, off + 8 + skb->data[off + 1] * 8u)) {
		kfree_skb(skb);
		return -1;
	}
	unsigned int len = 8 + skb->data[off + 1] * 8u;
	IP6CB(skb)->nhoff = (u16)(skb->transport_header - skb->network_header);
	skb->transport_header = (u16)(skb->transport_header + len);
	return 1;
}

int final_handler(struct sk_buff *skb)
{
	final_runs++;
	consume_skb(skb);
	return 0;
}

const struct inet6_protocol ext_proto = {ext_handler, nullptr, INET6_PROTO_NOPOLICY};
const struct inet6_protocol final_proto = {final_handler, nullptr, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

void attach_idev(struct net_device *dev)
{
	if (dev->ipv6_data)
		return;
	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	fuzz_check(idev, "record");
	idev->dev = dev;
	netdev_ref_hold(dev);
	refcount_set(&idev->refcnt, 1);
	INIT_LIST_HEAD(&idev->addr_list);
	INIT_LIST_HEAD(&idev->tempaddr_list);
	idev->cnf.mtu = (s32)dev->mtu;
	rcu_assign_pointer(dev->ipv6_data, idev);
}

u64 count(ipv6_mib f) { return snmp6_ip6_read(&init_net, f); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_proc_boot();
	krtnl_boot();
	ksockfs_boot();
	host_user_reset();
	// ICMPv6 errors are rate limited per peer, from the peer cache.
	inet_peer_setup();
	// IPv4's TCP and UDP start first on a booted system: IPv6 shares their tables.
	ktcp_boot();
	udp_init();
	udplite4_register();
	if (net_sysctl_init() || fib_notifier_init() || blackhole_netdev_init() || inet6_init())
		abort();
	dev_test = krtnl_dev_create("f6a");
	fuzz_check(dev_test && init_net.loopback, "devices");
	rtnl_lock();
	fuzz_check(dev_open(dev_test, nullptr) == 0, "open");
	netif_carrier_on(dev_test);
	rtnl_unlock();
	attach_idev(dev_test);
	attach_idev(init_net.loopback);
	// Start-up fills these slots with their own handlers once they exist.
	(void)inet6_add_protocol(&ext_proto, NEXTHDR_DEST);
	fuzz_check(inet6_add_protocol(&final_proto, 253) == 0, "slot 253");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 2048)
		return 0;
	u8 mode = data[0];
	struct net_device *dev = mode & 1 ? init_net.loopback : dev_test;
	static const u8 types[4] = {PKT_TYPE_HOST, PKT_TYPE_BROADCAST, PKT_TYPE_MULTICAST, PKT_TYPE_OTHERHOST};
	u8 pkt_type = types[(mode >> 1) & 3];
	size_t len = size - 1;
	struct sk_buff *skb = alloc_skb((unsigned int)len + 64, GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, (unsigned int)len);
	memcpy(p, data + 1, len);
	if (!(mode & 8) && len >= 40) {
		p[4] = (u8)((len - 40) >> 8);
		p[5] = (u8)(len - 40);
	}
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->pkt_type = pkt_type;
	skb->protocol = htons(0x86DD);

	u64 rcv = count(ipv6_mib::InReceives), del = count(ipv6_mib::InDelivers),
	    dis = count(ipv6_mib::InDiscards), unk = count(ipv6_mib::InUnknownProtos);
	unsigned int ext_before = ext_runs, final_before = final_runs;
	rcu_read_lock();
	skb = ip6_rcv_core(skb, dev, &init_net);
	rcu_read_unlock();
	fuzz_check(count(ipv6_mib::InReceives) - rcv == (pkt_type == PKT_TYPE_OTHERHOST ? 0u : 1u), "InReceives");
	if (!skb)
		return 0;
	fuzz_check(skb_transport_offset(skb) >= 40 && skb_transport_header(skb) <= skb_tail_pointer(skb), "transport header %d",
		   skb_transport_offset(skb));
	u64 dis_core = count(ipv6_mib::InDiscards);
	ip6_input_finish(&init_net, nullptr, skb);
	u64 outcomes = (count(ipv6_mib::InDelivers) - del) + (count(ipv6_mib::InDiscards) - dis_core) +
		       (count(ipv6_mib::InUnknownProtos) - unk);
	fuzz_check(dis_core == dis, "the checks discard nothing they pass");
	fuzz_check(outcomes <= 1, "one outcome per packet, not %llu", (unsigned long long)outcomes);
	fuzz_check(final_runs - final_before <= 1, "the final protocol runs once");
	fuzz_check(ext_runs - ext_before <= len / 8 + 1, "an extension header is stepped over once");
	return 0;
}

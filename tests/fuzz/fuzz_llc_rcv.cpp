// Frames into 802.2 receive, with the SNAP SAP, a SNAP client, a plain
// SAP and the bridge-protocol applications (spanning tree and one GARP
// slot) registered, so that llc_rcv, snap_receive and stp_receive all see
// the frames.
//
// Input: a packet-type byte, then the frame from its Ethernet header on.
// Invariants: every frame is consumed (freed or delivered), none leaks;
// what a receiver is given starts after the headers it claimed and is no
// longer than the frame.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <net/llc.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>

namespace {

const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
struct net_device *fuzz_dev;
size_t frame_len;

int check_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	fuzz_check(skb->len <= frame_len, "%u of %zu", skb->len, frame_len);
	kfree_skb(skb);
	return 0;
}

void check_stp(const struct stp_proto *, struct sk_buff *skb, struct net_device *)
{
	fuzz_check(skb->len + 14 + 3 <= frame_len, "%u of %zu", skb->len, frame_len);
	kfree_skb(skb);
}

const struct stp_proto stp = {{0}, check_stp, nullptr};
const struct stp_proto garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, check_stp, nullptr};

void setup(struct net_device *dev) { ether_setup(dev); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	const u8 snap_hdr[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
	if (snap_init() || !register_snap_client(snap_hdr, check_rcv) || !register_8022_client(0x60, check_rcv) ||
	    stp_proto_register(&stp) || stp_proto_register(&garp))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 pkt_type = in.u8() % 4;
	if (in.n < 14 || in.n > 2000)
		return 0;
	frame_len = in.n;
	{
		fuzz::NoLeaks no_leaks;
		struct sk_buff *skb = alloc_skb((unsigned int)in.n + 32, GFP_KERNEL);
		skb_reserve(skb, 16);
		memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
		skb->dev = fuzz_dev;
		skb->protocol = eth_type_trans(skb, fuzz_dev);
		skb->pkt_type = pkt_type;
		fuzz_check(llc_rcv(skb, fuzz_dev, &llc_packet_type, fuzz_dev) == 0);
		rcu_test_end_grace_period();
	}
	return 0;
}

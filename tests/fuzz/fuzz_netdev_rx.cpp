// Received frames through eth_type_trans and list receive to taps and
// protocol handlers: a batch of up to 8 frames of any bytes and lengths,
// some with a VLAN tag beside them or marked to skip classification.
//
// Input: a frame count (1-8); per frame a set-up byte (bit 0 a tag in the
// metadata, bit 1 skip classification, bits 2-3 the VLAN id's low bits),
// a length byte and that many frame bytes (an in-packet VLAN type is
// turned into its neighbour). Invariants: every frame ends
// exactly once: at the handler of its protocol, else at the tap as the
// last one interested, else dropped and counted; the protocol and packet type the handler sees are those the
// frame's bytes give; the global tap sees every frame not marked to skip;
// list handlers get their frames in order; nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <zelvo/etherdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>
#include <uapi/if_link.h>

namespace {

const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
struct net_device *fuzz_dev;

struct seen {
	int frame;
	u16 proto;
	int pkt_type;
};
std::vector<seen> delivered;
int tapped;

int frame_of(const struct sk_buff *skb) { return (int)skb->mark; }

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	tapped++;
	kfree_skb(skb);
	return 0;
}
int on_handler(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	delivered.push_back({frame_of(skb), be16_to_cpu(skb->protocol), skb->pkt_type});
	kfree_skb(skb);
	return 0;
}
void on_list(struct list_head *head, struct packet_type *pt, struct net_device *orig)
{
	while (!list_empty(head)) {
		struct sk_buff *skb = list_first_entry(head, struct sk_buff, list);
		skb_list_del_init(skb);
		on_handler(skb, skb->dev, pt, orig);
	}
}

struct packet_type tap = {.type = cpu_to_be16(PACKET_TYPE_ALL), .handler = on_tap};
struct packet_type ipv4 = {.type = cpu_to_be16(0x0800), .handler = on_handler, .list_handler = on_list};
struct packet_type test = {.type = cpu_to_be16(0x88b5), .handler = on_handler};
struct packet_type llc = {.type = cpu_to_be16(0x0004), .handler = on_handler, .list_handler = on_list};

void setup(struct net_device *dev) { ether_setup(dev); }

u64 drops()
{
	struct rtnl_link_stats64 s = {};
	dev_get_stats(fuzz_dev, &s);
	return s.rx_dropped;
}

// What the bytes say: the protocol, and the packet type for our address.
void expect_of(const std::vector<u8> &f, u16 *proto, int *pkt_type)
{
	*pkt_type = 0;
	if (f.size() < 14) {
		*proto = 0;
		return;
	}
	if (memcmp(f.data(), own_addr, 6)) {
		static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		*pkt_type = (f[0] & 1) ? (memcmp(f.data(), bcast, 6) ? 2 : 1) : 3;
	}
	u16 type = (u16)(f[12] << 8 | f[13]);
	if (type >= 0x0600)
		*proto = type;
	else
		*proto = (f.size() >= 16 && f[14] == 0xff && f[15] == 0xff) ? 0x0001 : 0x0004;
}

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
	dev_add_pack(&tap);
	dev_add_pack(&ipv4);
	dev_add_pack(&test);
	dev_add_pack(&llc);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	int count = in.u8() % 8 + 1;
	struct frame {
		std::vector<u8> bytes;
		u8 flags;
	};
	std::vector<frame> frames;
	for (int i = 0; i < count && in.n; i++) {
		frame f;
		f.flags = in.u8();
		size_t len = in.u8();
		for (size_t j = 0; j < len; j++)
			f.bytes.push_back(in.u8());
		// Tags inside the packet are the socket-buffer layer's (fuzz_skb_vlan_mpls): not here.
		if (f.bytes.size() >= 14 && f.bytes[12] == 0x81 && f.bytes[13] == 0x00)
			f.bytes[13] = 0x01;
		if (f.bytes.size() >= 14 && f.bytes[12] == 0x88 && f.bytes[13] == 0xa8)
			f.bytes[13] = 0xa9;
		frames.push_back(std::move(f));
	}

	fuzz::NoLeaks no_leaks;
	delivered.clear();
	tapped = 0;
	u64 dropped = drops() + (u64)0;
	LIST_HEAD(head);
	int want_tapped = 0;
	for (size_t i = 0; i < frames.size(); i++) {
		const frame &f = frames[i];
		fuzz::Bytes copy(f.bytes.data(), f.bytes.size());
		struct sk_buff *skb = alloc_skb((unsigned int)f.bytes.size() + 32, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 16);
		if (!f.bytes.empty())
			skb_put_data(skb, copy.data(), (unsigned int)copy.len);
		skb->protocol = eth_type_trans(skb, fuzz_dev);
		skb->mark = (u32)i;
		if (f.flags & 1) {
			skb->vlan_proto = cpu_to_be16(0x8100);
			skb->vlan_tci = (u16)((f.flags >> 2) & 3);
		}
		if (f.flags & 2)
			skb->tc_skip_classify = 1;
		else
			want_tapped++;
		list_add_tail(&skb->list, &head);
	}
	local_bh_disable();
	netif_receive_skb_list(&head);
	local_bh_enable();

	fuzz_check(tapped == want_tapped, "tap %d of %d", tapped, want_tapped);
	// Frames of a handled protocol reach its handler, in order, once; the tap takes
	// the others as the last one interested, unless it skipped them or was served
	// early because of a tag: those are dropped.
	std::vector<int> want;
	u64 want_drops = 0;
	for (size_t i = 0; i < frames.size(); i++) {
		u16 proto;
		int pkt_type;
		expect_of(frames[i].bytes, &proto, &pkt_type);
		if (proto == 0x0800 || proto == 0x88b5 || proto == 0x0004)
			want.push_back((int)i);
		else if (frames[i].flags & 3)
			want_drops++;
	}
	fuzz_check(delivered.size() == want.size(), "%zu delivered, %zu handled", delivered.size(), want.size());
	for (size_t k = 0; k < delivered.size(); k++) {
		const seen &s = delivered[k];
		fuzz_check(s.frame == want[k], "frame %d delivered where %d was due", s.frame, want[k]);
		u16 proto;
		int pkt_type;
		expect_of(frames[(size_t)s.frame].bytes, &proto, &pkt_type);
		fuzz_check(s.proto == proto, "frame %d protocol %04x, bytes say %04x", s.frame, s.proto, proto);
		const frame &f = frames[(size_t)s.frame];
		// An unclaimed VLAN with a nonzero id is for another host.
		if ((f.flags & 1) && ((f.flags >> 2) & 3))
			pkt_type = 3;
		fuzz_check(s.pkt_type == pkt_type, "frame %d packet type %d, want %d", s.frame, s.pkt_type, pkt_type);
	}
	fuzz_check(drops() - dropped == want_drops, "%llu dropped, %llu due", (unsigned long long)(drops() - dropped),
		   (unsigned long long)want_drops);
	return 0;
}

// Frames on the conduit of a one-switch tree whose tagger is "qca", through
// the receive core into the switch's hook: ports 1 to 3 are the up user
// devices "fzlan1" to "fzlan3".
//
// Input: a settings byte (bit 0: the frame is a clone whose original stays
// untouched; bit 1: the driver has its management handlers), then the
// frame from its Ethernet header on, tag included.
// Invariants: a frame that reaches a user device is the input less the 2
// tag bytes, with the input's addresses, on the device of the port the tag
// named, and at most one does; a clone's original keeps its bytes; every
// buffer is freed.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "dsa_env.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include <net/dsa.h>
#include <zelvo/phy.h>
#include <net/net_namespace.h>
#include <zelvo/bottom_half.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/rtnetlink.h>
#include "../../net/dsa/dsa_priv.h"

namespace {

struct fake_netdev *conduit;
rec_switch *sw;
struct dsa_chip_data cd;

struct got {
	struct net_device *dev;
	std::vector<u8> frame;
	// A VLAN header the receive core moved into the frame's metadata.
	bool vlan;
	u16 vlan_proto, vlan_tci;
};
std::vector<got> delivered;

int record(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (dsa_slave_dev_check(dev)) {
		const u8 *mac = skb_mac_header(skb);
		got g{dev, std::vector<u8>(mac, mac + ETH_HDR_LEN), skb_vlan_tag_present(skb), be16_to_cpu(skb->vlan_proto),
		      skb->vlan_tci};
		g.frame.insert(g.frame.end(), skb->data, skb->data + skb->len);
		delivered.push_back(g);
	}
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// Every type: what the user devices hand up, whatever the frame says.
struct packet_type all_pt = {.type = cpu_to_be16(0x0003), .handler = record};

void ignore(struct dsa_switch *, struct sk_buff *) {}

void drain()
{
	local_bh_disable();
	for (int i = 0; i < 64 && !list_empty(&softnet_data.pending_polls); i++)
		net_rx_softirq(nullptr);
	local_bh_enable();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	sw = dsa_env_boot(&conduit, "fzcond", {"fzlan1", "fzlan2", "fzlan3"}, &cd);
	rtnl_lock();
	for (const char *name : {"fzlan1", "fzlan2", "fzlan3"})
		if (dev_open(__dev_get_by_name(&init_net, name), nullptr))
			abort();
	rtnl_unlock();
	dev_add_pack(&all_pt);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 settings = in.u8();
	if (in.n < ETH_HDR_LEN || in.n > 1600)
		return 0;
	auto *td = (struct qca_tagger_data *)sw->ds.tagger_data;
	td->register_ack_handler = (settings & 2) ? ignore : nullptr;
	td->mib_handler = (settings & 2) ? ignore : nullptr;
	delivered.clear();
	{
		fuzz::NoLeaks no_leaks;
		struct sk_buff *skb = alloc_skb((unsigned int)in.n + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
		skb->protocol = eth_type_trans(skb, conduit->dev);
		struct sk_buff *orig = nullptr;
		if (settings & 1) {
			orig = skb;
			skb = skb_clone(orig, GFP_KERNEL);
		}
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		drain();
		if (orig) {
			fuzz_check(!memcmp(orig->data - ETH_HDR_LEN, in.p, in.n), "the original changed");
			kfree_skb(orig);
		}
	}
	fuzz_check(delivered.size() <= 1, "%zu deliveries", delivered.size());
	if (!delivered.empty()) {
		const got &g = delivered[0];
		fuzz_check(in.n >= ETH_HDR_LEN + 2, "a frame without room for its tag arrived");
		unsigned int port = in.p[13] & 7;
		fuzz_check(dsa_slave_to_port(g.dev)->index == port, "port %u on %s", port, g.dev->name);
		// An inner VLAN header arrives as metadata, the frame 4 bytes shorter.
		size_t vlan = g.vlan ? 4 : 0;
		fuzz_check(g.frame.size() == in.n - 2 - vlan, "%zu bytes of %zu", g.frame.size(), in.n);
		fuzz_check(!memcmp(g.frame.data(), in.p, 12), "addresses changed");
		if (g.vlan)
			fuzz_check(in.n >= 18 && g.vlan_proto == (in.p[14] << 8 | in.p[15]) &&
					   g.vlan_tci == (in.p[16] << 8 | in.p[17]),
				   "VLAN header %04x %04x", g.vlan_proto, g.vlan_tci);
		fuzz_check(!memcmp(g.frame.data() + 12, in.p + 14 + vlan, in.n - 14 - vlan), "payload changed");
	}
	return 0;
}

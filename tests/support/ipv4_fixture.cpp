// The IPv4 packet road's test fixture (see ipv4_fixture.h).
#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/ipv4_fixture.h"
#include <net/fib_rules.h>
#include <net/fib_notifier.h>

#include <cstdio>

#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/in_device.h>
#include <net/inetpeer.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

// The fixture that the handlers below record into. It is null outside a test, so they check it
// before each use.
struct ipv4_fixture *ipv4_fx;

namespace {

constexpr __be32 A_ADDR = ipv4_fx_addr(10, 1, 0, 1), B_ADDR = ipv4_fx_addr(10, 2, 0, 1);

// A negative result tells the IP layer to deliver the same packet again to the protocol of the
// negated number, so the packet must not be freed then. With handler_result -4, protocol 253 is
// recorded first and proto4_handler then records and frees the packet.
int fx_handler(struct sk_buff *skb, int protocol, int result)
{
	if (ipv4_fx)
		ipv4_fx->delivered.push_back({protocol, skb->len});
	if (result < 0)
		return result; // the packet goes round again
	consume_skb(skb);
	return result;
}

int proto253_handler(struct sk_buff *skb) { return fx_handler(skb, 253, ipv4_fx ? ipv4_fx->handler_result : 0); }
int proto4_handler(struct sk_buff *skb) { return fx_handler(skb, 4, 0); }

struct net_protocol proto253 = {proto253_handler, nullptr, NET_PROTO_NO_POLICY};
struct net_protocol proto4 = {proto4_handler, nullptr, NET_PROTO_NO_POLICY};

// Takes the place of the neighbour's real output: the packet's bytes are kept as a string and the
// packet ends here. skb_copy_bits also gathers data that lies outside the linear part.
int fx_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	std::string bytes(skb->len, '\0');
	if (skb_copy_bits(skb, 0, bytes.data(), (int)skb->len) == 0 && ipv4_fx)
		ipv4_fx->sent.push_back({n->dev->ifindex, bytes, skb->priority});
	consume_skb(skb);
	return 0;
}

bool booted;

void fx_boot()
{
	if (booted)
		return;
	booted = true;
	krtnl_boot();
	(void)net_sysctl_init();
	// As in the image: the FIB's registries, ARP, then the route layer, which starts the address code and the FIB.
	(void)fib_notifier_init();
	(void)fib_rules_init();
	arp_init();
	(void)blackhole_netdev_init();
	// The route layer's start brings the address code and the FIB, as in the image.
	(void)ip_route_setup();
	inet_peer_setup();
}

// Needs RTNL held. The address belongs to __inet_insert_ifa once it is passed on, so it is not
// freed here on failure.
int fx_addr(struct net_device *dev, __be32 addr, u8 len)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(dev));
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = addr;
	ifa->ifa_prefixlen = len;
	ifa->ifa_mask = inet_make_mask(len);
	strscpy(ifa->ifa_label, dev->name, sizeof(ifa->ifa_label));
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	return __inet_insert_ifa(ifa, nullptr, 0, nullptr);
}

} // namespace

int ipv4_fixture_neigh(struct ipv4_fixture *fx, struct net_device *dev, __be32 addr)
{
	// The last argument asks for a reference, which the teardown drops through fx->neighs.
	struct neighbour *n = __neigh_create(&arp_tbl, &addr, dev, true);
	if (IS_ERR_OR_NULL(n))
		return n ? (int)PTR_ERR(n) : -ENOMEM;
	n->output = fx_neigh_output;
	// An entry in this state counts as resolved, so packets go straight to the output set above
	// and no ARP request is sent.
	WRITE_ONCE(n->state, NUD_NOARP);
	fx->neighs.push_back(n);
	return 0;
}

// An error returns at once and leaves in place what was already built. The teardown skips devices
// that are still null.
int ipv4_fixture_setup(struct ipv4_fixture *fx)
{
	fx_boot();
	init_net.ipv4.inet.sysctl_ip_early_demux = 1;
	init_net.ipv4.inet.sysctl_tcp_early_demux = 1;
	// The fixture starts no UDP tables for UDP's early look-up to search.
	init_net.ipv4.inet.sysctl_udp_early_demux = 0;
	init_net.ipv4.inet.sysctl_ip_default_ttl = 64;
	init_net.ipv4.mib = {};
	// Peer records carry the redirect and ICMP rate limits of a sender: each test starts with none.
	if (init_net.ipv4.peers) {
		inetpeer_invalidate_tree(init_net.ipv4.peers);
		rcu_test_end_grace_period();
	}
	fx->a = krtnl_dev_create("ipva");
	fx->b = krtnl_dev_create("ipvb");
	if (!fx->a || !fx->b)
		return -ENOMEM;
	// Opening devices and adding addresses both need RTNL. Each step runs only if the ones before
	// it succeeded, and every outcome reaches the unlock.
	rtnl_lock();
	int err = dev_open(fx->a, nullptr);
	if (!err)
		err = dev_open(fx->b, nullptr);
	if (!err)
		err = fx_addr(fx->a, A_ADDR, 24);
	if (!err)
		err = fx_addr(fx->b, B_ADDR, 24);
	// The addresses bring their local, broadcast and prefix routes with them.
	if (!err) {
		ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_FORWARDING, 1);
		ipv4_devconf_set(&__in_dev_get_rtnl(fx->a)->cnf, IN4CONF_FORWARDING, 1);
		ipv4_devconf_set(&__in_dev_get_rtnl(fx->b)->cnf, IN4CONF_FORWARDING, 1);
	}
	rtnl_unlock();
	if (err) {
		fprintf(stderr, "ipv4 fixture: set-up step failed: %d\n", err);
		return err;
	}
	if (inet_add_protocol(&proto253, 253) || inet_add_protocol(&proto4, 4))
		return -EBUSY;
	// Drops routes cached before the addresses and forwarding were set.
	rt_cache_flush(&init_net);
	ipv4_fx = fx;
	err = ipv4_fixture_neigh(fx, fx->a, ipv4_fx_addr(10, 1, 0, 9));
	if (!err)
		err = ipv4_fixture_neigh(fx, fx->b, ipv4_fx_addr(10, 2, 0, 9));
	return err;
}

void ipv4_fixture_teardown(struct ipv4_fixture *fx)
{
	krtnl_release_after_failure();
	// Cleared first, so that packets still moving during the teardown are no longer recorded.
	ipv4_fx = nullptr;
	inet_del_protocol(&proto253, 253);
	inet_del_protocol(&proto4, 4);
	// Each entry holds its device, so these references must go before the devices are destroyed.
	for (struct neighbour *n : fx->neighs)
		neigh_release(n);
	fx->neighs.clear();
	rtnl_lock();
	ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_FORWARDING, 0);
	for (struct net_device *dev : {fx->a, fx->b}) {
		if (!dev)
			continue;
		// Marks the next hops on this device dead. The table flush below removes the routes that
		// use them, so it has to come second.
		fib_nh_sync_down_dev(dev, NETDEV_UNREGISTER, true);
		// ARP does not flush its entries on its own yet.
		neigh_ifdown(&arp_tbl, dev);
		rt_flush_dev(dev);
	}
	for (u32 id : {RT_TABLE_MAIN, RT_TABLE_LOCAL}) {
		struct fib_table *tb = fib_table_get(&init_net, id);
		if (tb)
			fib_table_flush(&init_net, tb, true);
	}
	rtnl_unlock();
	// Routes and neighbours are freed after a grace period and may hold their device until then,
	// so one is ended before the devices are destroyed.
	rcu_test_end_grace_period();
	for (struct net_device *dev : {fx->a, fx->b}) {
		if (dev)
			krtnl_dev_destroy(dev);
	}
	fx->a = fx->b = nullptr;
	rcu_test_end_grace_period();
}

static struct sk_buff *fx_alloc(struct net_device *dev, unsigned int len, u8 pkt_type)
{
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// Leaves headroom for a link header on the way out. It must happen while the buffer is empty,
	// and the network header is then set to where the first IP byte will go.
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->protocol = htons(0x0800);
	skb->pkt_type = pkt_type;
	return skb;
}

struct sk_buff *ipv4_fixture_frame(struct net_device *dev, const struct ipv4_fx_frame &f)
{
	// optlen should be a multiple of 4, as the header length is counted in words: 4 option bytes
	// give 24 bytes and an ihl of 6.
	unsigned int hl = (unsigned int)sizeof(struct ipv4_header) + f.optlen;
	struct sk_buff *skb = fx_alloc(dev, hl + f.payload + f.pad, f.pkt_type);
	if (!skb)
		return nullptr;
	auto *iph = (struct ipv4_header *)skb_put_zero(skb, hl + f.payload + f.pad);
	iph->version = f.version;
	iph->ihl = f.ihl ? f.ihl : hl / 4;
	iph->tos = f.tos;
	// Padding is left out, as with a short Ethernet frame: 8 payload bytes and 18 of padding give
	// a tot_len of 28 in a 46-byte packet.
	iph->tot_len = htons((u16)(f.tot_len >= 0 ? (unsigned int)f.tot_len : hl + f.payload));
	iph->frag_off = htons(f.frag_off);
	iph->id = htons(f.id);
	iph->ttl = f.ttl;
	iph->protocol = f.protocol;
	iph->saddr = f.saddr;
	iph->daddr = f.daddr;
	if (f.optlen)
		memcpy(iph + 1, f.opts, f.optlen);
	// The payload counts 0, 1, 2 and so on, starting again at 0 after 255.
	for (unsigned int i = 0; i < f.payload; i++)
		((u8 *)iph)[hl + i] = (u8)i;
	if (f.check >= 0) {
		iph->check = htons((u16)f.check);
	} else {
		iph->check = 0;
		// Summed last, over the finished header and options with the field itself at zero. It uses
		// the real length hl and not f.ihl, so a frame with a false ihl still has a sum that
		// matches its real header.
		iph->check = ip_fast_csum(iph, hl / 4);
	}
	return skb;
}

// The bytes go in unchanged, so a frame can be shorter than an IP header.
struct sk_buff *ipv4_fixture_raw_frame(struct net_device *dev, const u8 *bytes, size_t len)
{
	struct sk_buff *skb = fx_alloc(dev, (unsigned int)len, 0);
	if (skb)
		skb_put_data(skb, bytes, (unsigned int)len);
	return skb;
}

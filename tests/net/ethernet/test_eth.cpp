// Ethernet framing: the classification of received frames, headers of
// sent frames and of the neighbour cache, device defaults, address
// changes and the header length of a frame.
#include <cstring>
#include <vector>

#include "../core/stack_env.h"
#include "../core/skb_env.h"
#include <zelvo/etherdevice.h>
#include <zelvo/socket.h>
#include <net/neighbour.h>
#include <uapi/socket.h>

// Checks how Ethernet headers are read, built and cached, along with device defaults and address
// changes. Most tests take a registered device from eth_dev(), whose address is own, and build
// their input with eth_frame() and frame(), so the expected source and destination bytes follow
// from those helpers. The switch layer's conduit test is replaced by a function that compares
// against conduit_dev, which lets one test turn a plain device into a conduit and back. The flow
// dissector has to be set up before the header length test can run.
int flow_dissector_descriptions_init(void);

// The device the switch layer calls a conduit with a receiving tagger.
static const struct net_device *conduit_dev;
// With the linker's wrap option, calls to the mangled name land in the symbol with the __wrap_
// prefix; C linkage keeps that name from being mangled again. While conduit_dev is null, no real
// device counts as a conduit.
extern "C" bool __wrap__Z21dev_is_switch_conduitPK10net_device(const struct net_device *dev)
{
	return dev == conduit_dev;
}

namespace {

const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};

void eth_test_setup(struct net_device *dev) { ether_setup(dev); }

class eth_test : public stack_test {
protected:
	static void SetUpTestSuite()
	{
		skb_test_boot();
		// eth_get_headlen() walks the headers with the flow dissector, whose descriptions must
		// exist first.
		flow_dissector_descriptions_init();
	}
	struct net_device *eth_dev(const char *name = "eth0")
	{
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, eth_test_setup, 1, 1);
		EXPECT_NE(dev, nullptr);
		EXPECT_EQ(register_netdev(dev), 0);
		// Changing the address of a registered device needs RTNL. The tests compare source
		// addresses with own, so it is set before the device is handed out.
		rtnl_lock();
		dev_addr_set(dev, own);
		rtnl_unlock();
		devs.push_back(dev);
		return dev;
	}
	// A buffer holding the frame bytes, with headroom.
	static struct sk_buff *frame(const std::vector<u8> &bytes)
	{
		// Leaves 64 bytes free on either side of the data. The headroom matters where headers are
		// pushed: three of them take 42 bytes.
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 128, GFP_KERNEL);
		skb_reserve(skb, 64);
		// An empty vector may have a null data pointer, which must not reach the copy.
		if (!bytes.empty())
			skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
		return skb;
	}
	static std::vector<u8> eth_frame(const u8 *dst, u16 type, std::vector<u8> payload = {0, 0, 0, 0})
	{
		std::vector<u8> f(dst, dst + 6);
		// The source address is fixed and ends in 0x09, unlike own; the type goes in high byte
		// first.
		f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x09, (u8)(type >> 8), (u8)type});
		f.insert(f.end(), payload.begin(), payload.end());
		return f;
	}
};

} // namespace

TEST_F(eth_test, received_frames_get_their_packet_type_and_protocol)
{
	struct net_device *dev = eth_dev();
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const u8 mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	const u8 other[6] = {0x02, 0, 0, 0, 0, 0x02};
	// The packet types are 0 for this host, 1 for broadcast, 2 for multicast and 3 for another
	// host. 0x0600 is the smallest value taken as a protocol. 0x05ff is a length, so the first two
	// payload bytes decide: 0xffff gives protocol 0x0001, anything else 0x0004.
	struct {
		const u8 *dst;
		u16 type;
		std::vector<u8> payload;
		int pkt_type;
		u16 proto;
	} cases[] = {
		{own, 0x0800, {0, 0}, 0, 0x0800},
		{bcast, 0x0806, {0, 0}, 1, 0x0806},
		{mcast, 0x86dd, {0, 0}, 2, 0x86dd},
		{other, 0x0800, {0, 0}, 3, 0x0800},
		{own, 0x0600, {0, 0}, 0, 0x0600},
		{own, 0x05ff, {0xff, 0xff}, 0, 0x0001},
		{own, 0x05ff, {0xaa, 0xaa}, 0, 0x0004},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = frame(eth_frame(c.dst, c.type, c.payload));
		unsigned int len = skb->len;
		__be16 proto = eth_type_trans(skb, dev);
		EXPECT_EQ(be16_to_cpu(proto), c.proto) << std::hex << c.type;
		EXPECT_EQ(skb->pkt_type, c.pkt_type) << std::hex << c.type;
		EXPECT_EQ(skb->len, len - 14);
		EXPECT_EQ(skb->dev, dev);
		// The header is pulled, not lost: it stays in the headroom, 14 bytes before the data.
		EXPECT_EQ(skb_mac_offset(skb), -14);
		kfree_skb(skb);
	}
}

TEST_F(eth_test, a_runt_is_not_read_and_has_no_protocol)
{
	struct net_device *dev = eth_dev();
	struct sk_buff *skb = frame({0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0});

	EXPECT_EQ(eth_type_trans(skb, dev), 0);
	// Ten bytes are less than a header, so nothing is pulled and the MAC header stays at the data.
	EXPECT_EQ(skb->len, 10u);
	EXPECT_EQ(skb_mac_offset(skb), 0);
	kfree_skb(skb);
}

TEST_F(eth_test, a_switch_conduit_decides_the_protocol_itself)
{
	struct net_device *dev = eth_dev();
	const u8 other[6] = {0x02, 0, 0, 0, 0, 0x02};
	struct sk_buff *skb = frame(eth_frame(other, 0x0800));

	// Only a non-null marker; it must never be followed, and the wrapped conduit test does not
	// look at it.
	dev->dsa_port_data = (struct dsa_port *)1;
	conduit_dev = dev;
	// The frame says 0x0800, but a conduit gets a fixed protocol that leads to the switch hook.
	// The destination is still compared, hence the other-host type below.
	EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x00f8);
	EXPECT_EQ(skb->pkt_type, PKT_TYPE_OTHERHOST);
	// A switch port record without a receiving tagger: the type field counts.
	conduit_dev = nullptr;
	// Puts back the 14 bytes the first call pulled, so that the second call parses the same
	// header.
	skb_push(skb, 14);
	EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0800);
	// Cleared before the device is torn down, so that nothing follows the fake pointer.
	dev->dsa_port_data = nullptr;
	kfree_skb(skb);
}

TEST_F(eth_test, headers_of_sent_frames)
{
	struct net_device *dev = eth_dev();
	const u8 dst[6] = {0x02, 0, 0, 0, 0, 0x07};
	struct sk_buff *skb = frame({});

	// For protocol 0x0004 the type field carries the length argument, so 100 appears as 0x0064.
	// The null source makes the device's own address the sender.
	EXPECT_EQ(eth_header(skb, dev, 0x0004, dst, nullptr, 100), 14);
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;
	EXPECT_EQ(be16_to_cpu(eth->h_proto), 0x0064);
	EXPECT_EQ(memcmp(eth->h_source, own, 6), 0);
	EXPECT_EQ(memcmp(eth->h_dest, dst, 6), 0);

	// No destination: the header is pushed but not complete.
	EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
	// The failed call still pushed its header: 2 * 14 = 28.
	EXPECT_EQ(skb->len, 28u);
	// A loopback device needs no destination, so the header counts as complete and the address is
	// zeroed.
	dev->flags |= IFFLAG_LOOPBACK;
	EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), 14);
	eth = (const struct ethhdr *)skb->data;
	const u8 zero[6] = {};
	EXPECT_EQ(memcmp(eth->h_dest, zero, 6), 0);
	EXPECT_EQ(be16_to_cpu(eth->h_proto), 0x0800);
	dev->flags &= ~IFFLAG_LOOPBACK;

	// The parsers read from the MAC header, which must first be moved to the newest of the three
	// headers.
	skb_reset_mac_header(skb);
	u8 src[6];
	EXPECT_EQ(eth_header_parse(skb, src), 6);
	EXPECT_EQ(memcmp(src, own, 6), 0);
	EXPECT_EQ(be16_to_cpu(eth_header_parse_protocol(skb)), 0x0800);
	kfree_skb(skb);
}

TEST_F(eth_test, the_cached_header_is_right_aligned_and_raw_frames_have_none)
{
	struct net_device *dev = eth_dev();
	struct neighbour n = {};
	struct hh_cache hh = {};
	const u8 ha[6] = {0x02, 0, 0, 0, 0, 0x33};

	n.dev = dev;
	memcpy(n.ha, ha, 6);
	// With this protocol the type field would hold a length that differs per frame, so no header
	// can be cached and hh stays untouched.
	EXPECT_EQ(dev->header_ops->cache(&n, &hh, cpu_to_be16(0x0001)), -1);
	EXPECT_EQ(hh.hdr_len, 0u);
	for (u8 b : hh.hdr_data)
		ASSERT_EQ(b, 0);

	EXPECT_EQ(dev->header_ops->cache(&n, &hh, cpu_to_be16(0x0800)), 0);
	EXPECT_EQ(hh.hdr_len, 14u);
	// The 14 bytes end at offset 16: two bytes of padding, the neighbour's address at 2, the
	// device's at 8 and the type at 14.
	const u8 want[16] = {0, 0, 0x02, 0, 0, 0, 0, 0x33, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
	EXPECT_EQ(memcmp(hh.hdr_data, want, 16), 0);
	const u8 ha2[6] = {0x02, 0, 0, 0, 0, 0x44};
	// Only the destination at offsets 2 to 7 is rewritten; byte 8 already belongs to the source
	// and must stay.
	dev->header_ops->cache_update(&hh, dev, ha2);
	EXPECT_EQ(hh.hdr_data[7], 0x44);
	EXPECT_EQ(hh.hdr_data[8], 0x02);
}

TEST_F(eth_test, setup_defaults_replace_the_flags)
{
	struct net_device *dev = alloc_netdev_mqs(0, "e%d", NAME_ENUM,
						  [](struct net_device *d) {
							  d->flags = IFFLAG_LOOPBACK | IFFLAG_NOARP;
							  d->priv_flags = PRIV_NO_QUEUE;
							  ether_setup(d);
						  },
						  1, 1);
	ASSERT_NE(dev, nullptr);
	// Broadcast and multicast only: the loopback and no-ARP bits set before ether_setup() are
	// gone, whereas the private flags below are added to.
	EXPECT_EQ(dev->flags, 0x1002u);
	EXPECT_EQ(dev->priv_flags, PRIV_NO_QUEUE | PRIV_TX_SKB_SHARING);
	EXPECT_EQ(dev->mtu, 1500u);
	EXPECT_EQ(dev->mtu_min, 68u);
	EXPECT_EQ(dev->mtu_max, 1500u);
	EXPECT_EQ(dev->tx_queue_len, 1000u);
	EXPECT_EQ(dev->link_header_len, 14);
	EXPECT_EQ(dev->type, 1);
	EXPECT_EQ(dev->header_ops, &ethernet_header_ops);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(dev->broadcast[i], 0xff);
	free_netdev(dev);

	dev = alloc_etherdev_mqs(0, 4, 2);
	ASSERT_NE(dev, nullptr);
	// The pattern is still unresolved because the number is assigned at registration.
	EXPECT_STREQ(dev->name, "eth%d");
	EXPECT_EQ(dev->num_tx_queues, 4u);
	EXPECT_EQ(dev->name_assign_type, NAME_ENUM);
	free_netdev(dev);
}

TEST_F(eth_test, address_changes)
{
	struct net_device *dev = eth_dev();
	struct sockaddr sa = {};
	const u8 next[6] = {0x02, 0, 0, 0, 0, 0x05};
	const u8 mcast[6] = {0x01, 0, 0, 0, 0, 0x05};

	rtnl_lock();
	memcpy(sa.sa_data, mcast, 6);
	// -99 is EADDRNOTAVAIL: a multicast address is refused, and so is the all-zero one below.
	EXPECT_EQ(eth_mac_addr(dev, &sa), -99);
	memset(sa.sa_data, 0, 6);
	EXPECT_EQ(eth_mac_addr(dev, &sa), -99);
	memcpy(sa.sa_data, next, 6);
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	// -16 is EBUSY: a running device keeps its address unless it allows live changes, which the
	// flag set below does.
	EXPECT_EQ(eth_mac_addr(dev, &sa), -16);
	EXPECT_EQ(memcmp(dev->dev_addr, own, 6), 0);
	dev->priv_flags |= PRIV_LIVE_ADDR_CHANGE;
	EXPECT_EQ(eth_mac_addr(dev, &sa), 0);
	EXPECT_EQ(memcmp(dev->dev_addr, next, 6), 0);
	EXPECT_EQ(eth_validate_addr(dev), 0);
	dev_close(dev);
	rtnl_unlock();

	alignas(4096) static char page[4096];
	// Twelve hex digits, five colons and the newline make 18.
	EXPECT_EQ(sysfs_format_mac(page, next, 6), 18);
	EXPECT_STREQ(page, "02:00:00:00:00:05\n");
}

TEST_F(eth_test, header_length_of_a_frame)
{
	struct net_device *dev = eth_dev();
	std::vector<u8> f = eth_frame(own, 0x0800, {});
	// IPv4, 20 bytes, TCP; then a TCP header with data offset 8 (32 bytes) and payload.
	std::vector<u8> ip = {0x45, 0, 0, 72, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	std::vector<u8> tcp(32, 0);
	// The data offset is the high nibble, in 32-bit words: 8 * 4 = 32 bytes.
	tcp[12] = 0x80;
	f.insert(f.end(), ip.begin(), ip.end());
	f.insert(f.end(), tcp.begin(), tcp.end());
	f.insert(f.end(), 20, 0xee);

	// Shorter than an Ethernet header, so the given length comes back unchanged.
	EXPECT_EQ(eth_get_headlen(dev, f.data(), 10), 10u);
	// 14 + 20 + 32 = 66 of the 86 bytes; the 20 payload bytes are not counted.
	EXPECT_EQ(eth_get_headlen(dev, f.data(), (u32)f.size()), 14u + 20 + 32);
	// Cut before the TCP data offset: the headers end where the transport header starts.
	EXPECT_EQ(eth_get_headlen(dev, f.data(), 14 + 20 + 10), 14u + 20);
}

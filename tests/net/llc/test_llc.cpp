// 802.2: llc_rcv's drops and dispatch, the 802.3 length trim, SAP
// references, SNAP clients, the bridge-protocol demultiplexer, and the
// link header of UI frames.
#include <string>
#include <vector>

#include "ktest.h"
#include "net/core/rx_env.h"
#include "support/klog.h"
#include <net/llc.h>
#include <zelvo/ethertype.h>

namespace {

struct got {
	std::string who;
	unsigned int len;
	std::string data;
};
std::vector<got> seen;

int sap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	seen.push_back({"sap", skb->len, std::string((const char *)skb->data, skb->len)});
	kfree_skb(skb);
	return 0;
}

int snap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	seen.push_back({"snap", skb->len, std::to_string(ntohs(pt->type))});
	kfree_skb(skb);
	return 0;
}

void stp_rcv(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *)
{
	seen.push_back({(const char *)proto->data, skb->len, ""});
	kfree_skb(skb);
}

class llc_test : public rx_test {
protected:
	void SetUp() override
	{
		rx_test::SetUp();
		seen.clear();
		dev = tst();
	}
	// An 802.3 frame to dev: length field len, then the LLC bytes and padding up to 46 bytes.
	struct sk_buff *frame(u16 len, std::initializer_list<u8> llc, const u8 *dest = nullptr)
	{
		struct sk_buff *skb = rx_frame(dev, len, 46);
		if (dest)
			memcpy(eth_hdr(skb)->h_dest, dest, 6);
		unsigned int i = 0;
		for (u8 b : llc)
			skb->data[i++] = b;
		return skb;
	}
	int rcv(struct sk_buff *skb) { return llc_rcv(skb, dev, &llc_packet_type, dev); }
	struct net_device *dev = nullptr;
};

TEST_F(llc_test, receive_drops_and_dispatch)
{
	struct llc_sap *sap = llc_sap_open(0x42, sap_rcv);
	ASSERT_NE(sap, nullptr);
	EXPECT_EQ(llc_sap_open(0x42, sap_rcv), nullptr);

	// For another host: dropped before anything is read.
	struct sk_buff *skb = frame(46, {0x42, 0x42, 0xE3});
	skb->pkt_type = PKT_TYPE_OTHERHOST;
	EXPECT_EQ(rcv(skb), 0);
	// DSAP 0 without a station handler, and a SAP nobody opened.
	EXPECT_EQ(rcv(frame(46, {0x00, 0x42, 0xE3})), 0);
	EXPECT_EQ(rcv(frame(46, {0x50, 0x42, 0xE3})), 0);
	EXPECT_TRUE(seen.empty());
	// A TEST command to the open SAP: its receive function, with the payload after the 3-byte header.
	EXPECT_EQ(rcv(frame(46, {0x42, 0x42, 0xE3})), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, 43u);
	// An 802.3 length of 10 with padding: 7 bytes of payload reach it.
	EXPECT_EQ(rcv(frame(10, {0x42, 0x42, 0x03, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})), 0);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[1].data, "abcdefg");
	// A length shorter than the header is dropped.
	EXPECT_EQ(rcv(frame(2, {0x42, 0x42, 0x03})), 0);
	EXPECT_EQ(seen.size(), 2u);

	// The SAP lives while a reference does.
	struct llc_sap *found = llc_sap_find(0x42);
	EXPECT_EQ(found, sap);
	llc_sap_put(found);
	llc_sap_put(sap);
	EXPECT_EQ(llc_sap_find(0x42), nullptr);
	rcu_test_end_grace_period();
}

TEST_F(llc_test, type_handlers_get_the_frame_and_the_sap_a_copy)
{
	struct llc_sap *sap = llc_sap_open(0x60, sap_rcv);
	static unsigned int type1;
	type1 = 0;
	llc_add_pack(1, [](struct llc_sap *, struct sk_buff *skb) {
		type1++;
		kfree_skb(skb);
	});
	EXPECT_EQ(rcv(frame(46, {0x60, 0x42, 0x03})), 0); // UI: type 1
	EXPECT_EQ(rcv(frame(46, {0x60, 0x42, 0x6F})), 0); // SABME: type 2, no handler
	EXPECT_EQ(type1, 1u);
	EXPECT_EQ(seen.size(), 2u);
	llc_remove_pack(1);
	llc_sap_put(sap);
	rcu_test_end_grace_period();
}

TEST_F(llc_test, snap_clients)
{
	static bool once;
	if (!once) {
		once = true;
		ASSERT_EQ(snap_init(), 0);
		// SAP 0xAA is taken now: a second start-up cannot have it.
		KlogCapture log;
		EXPECT_EQ(snap_init(), -EBUSY);
		EXPECT_TRUE(log.contains("SNAP - unable to register with 802.2"));
	}
	const u8 hdr[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
	struct datalink_client *c = register_snap_client(hdr, snap_rcv);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(register_snap_client(hdr, snap_rcv), nullptr);
	EXPECT_EQ(c->header_length, 8);
	EXPECT_EQ(rcv(frame(46, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00})), 0);
	EXPECT_EQ(rcv(frame(46, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x01})), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, 46u - 8);
	EXPECT_EQ(seen[0].data, "5");
	unregister_snap_client(c);
}

TEST_F(llc_test, bridge_protocols_by_group_address)
{
	struct stp_proto stp = {{0}, stp_rcv, (void *)"stp"};
	struct stp_proto garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x22}, stp_rcv, (void *)"garp"};
	// SAP 0x42 held by someone else: the first registration fails, a later one opens it.
	struct llc_sap *squatter = llc_sap_open(0x42, sap_rcv);
	EXPECT_EQ(stp_proto_register(&stp), -ENOMEM);
	llc_sap_put(squatter);
	ASSERT_EQ(stp_proto_register(&stp), 0);
	ASSERT_EQ(stp_proto_register(&garp), 0);

	const u8 to_stp[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	const u8 to_21[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x21};
	const u8 to_22[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x22};
	struct {
		const u8 *dest;
		u8 ssap;
		const char *to;
	} cases[] = {{to_stp, 0x42, "stp"}, {to_22, 0x42, "garp"}, {to_21, 0x42, nullptr}, {to_stp, 0x43, nullptr}};
	for (auto &c : cases) {
		seen.clear();
		struct sk_buff *skb = frame(46, {0x42, c.ssap, 0x03}, c.dest);
		skb->pkt_type = 1; // to a group the device listens to
		EXPECT_EQ(rcv(skb), 0);
		if (c.to) {
			ASSERT_EQ(seen.size(), 1u) << c.to;
			EXPECT_EQ(seen[0].who, c.to);
		} else {
			EXPECT_TRUE(seen.empty()) << (int)c.dest[5] << " " << (int)c.ssap;
		}
	}
	stp_proto_unregister(&garp);
	stp_proto_unregister(&stp);
	EXPECT_EQ(llc_sap_find(0x42), nullptr);
	rcu_test_end_grace_period();
}

TEST_F(llc_test, ui_frames_carry_their_length)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb->dev = dev;
	memcpy(skb_put(skb, 5), "hello", 5);
	const u8 da[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
	u8 *h = (u8 *)skb_push(skb, 3);
	h[0] = h[1] = 0x42;
	h[2] = 0x03;
	EXPECT_EQ(llc_mac_hdr_init(skb, dev->dev_addr, da), 0);
	EXPECT_EQ(memcmp(skb->data, da, 6), 0);
	EXPECT_EQ(skb->data[12] << 8 | skb->data[13], 8);
	unsigned short saved = dev->type;
	dev->type = 2;
	EXPECT_EQ(llc_mac_hdr_init(skb, dev->dev_addr, da), -EINVAL);
	dev->type = saved;
	kfree_skb(skb);
}

} // namespace

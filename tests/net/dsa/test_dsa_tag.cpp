// The tagger registry, the conduit's receive hook and the "qca" tag, on a
// one-switch tree of platform data: port 0 the CPU port on a fake conduit,
// ports 1 to 3 the user devices "qlan1" to "qlan3".
#include "drivers/of/of_test.h"
#include "../../drivers/net/phy/phy_test.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"

#include <net/dsa.h>
#include <net/ptp_classify.h>
#include <zelvo/bpf.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/net_namespace.h>
#include <zelvo/bottom_half.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>

#include "../../../net/dsa/dsa_priv.h"

using namespace phytest;

namespace {

// Runs frames through the switch receive path and checks which user device gets them and with
// which bytes. SetUp registers a seven-port switch behind a fake conduit, receive() feeds a buffer
// to the conduit and drains the softirq, and record(), the handler for type 0x88b5, appends what
// comes out to delivered, where the tests look. Transmit is checked by calling the tagger's xmit
// directly. The callbacks are plain functions, so their results sit in globals that must be
// cleared between cases, while the taggers and the packet handler are registered once per process.
struct delivery {
	std::string dev;
	std::vector<u8> frame;
};
std::vector<delivery> delivered;

// Rebuilds the whole frame from two pieces, because skb->data already points past the Ethernet
// header here: 14 bytes from the MAC header, then the payload. The handler owns the buffer, so it
// frees it after copying.
int record(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const u8 *mac = skb_mac_header(skb);
	delivery d{dev->name, std::vector<u8>(mac, mac + ETH_HDR_LEN)};
	d.frame.insert(d.frame.end(), skb->data, skb->data + skb->len);
	delivered.push_back(d);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// This is the type the frames carry behind their tag, so the handler matches once the tag is gone.
// No device is set, so it sees frames of every device and record() has to note the name.
struct packet_type test_pt = {.type = cpu_to_be16(0x88b5), .handler = record};

// Management replies handed to the switch driver.
int acks, mibs;
// The management handlers just count and leave the buffer alone; they must not free it.
void on_ack(struct dsa_switch *, struct sk_buff *) { acks++; }
void on_mib(struct dsa_switch *, struct sk_buff *) { mibs++; }

const u8 dst_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 src_mac[6] = {0x02, 0, 0, 0, 0, 0x02};

class dsa_tag_test : public PhyTest {
protected:
	struct fake_netdev *conduit = nullptr;
	rec_switch *sw = nullptr;
	struct dsa_chip_data cd = {};

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		fake_netdev_boot();
		// Suite setup can run again in the same process, for instance with repeated tests, and
		// neither the taggers nor test_pt may be registered twice.
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(dsa_init(), 0);
			ASSERT_EQ(qca_tag_driver_init(), 0);
			dev_add_pack(&test_pt);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		delivered.clear();
		acks = mibs = 0;
		conduit = fake_netdev_create("qcond");
		cd.netdev[0] = &conduit->dev->dev;
		// Ports 4 and 5 keep their null names and so get no user device; the drop test relies on
		// that for port 5.
		cd.port_names[0] = (char *)"cpu";
		cd.port_names[1] = (char *)"qlan1";
		cd.port_names[2] = (char *)"qlan2";
		cd.port_names[3] = (char *)"qlan3";
		cd.port_names[6] = (char *)"qlan6"; // the highest port bit
		sw = new rec_switch(7, nullptr, &cd);
		int err = 0;
		run_as_task([&] { err = dsa_register_switch(&sw->ds); });
		ASSERT_EQ(err, 0);
		// Opening a device needs RTNL. Only qlan2 and qlan3 are brought up, so tests that expect a
		// delivery have to aim at port 2 or 3.
		run_as_task([&] {
			rtnl_lock();
			EXPECT_EQ(dev_open(dev("qlan2"), nullptr), 0);
			EXPECT_EQ(dev_open(dev("qlan3"), nullptr), 0);
			rtnl_unlock();
		});
	}
	void TearDown() override
	{
		// The order matters: the switch goes first, while its own memory and the conduit its CPU
		// port uses still exist.
		run_as_task([&] { dsa_unregister_switch(&sw->ds); });
		delete sw;
		fake_netdev_destroy(conduit);
	}
	// Takes no reference, so there is nothing to put; the pointer is good only while the switch
	// stays registered.
	static struct net_device *dev(const char *name) { return __dev_get_by_name(&init_net, name); }
	// The pointer is untyped in the switch, and the cast holds only while the qca tagger is the
	// one in use.
	struct qca_tagger_data *tagger_data() { return (struct qca_tagger_data *)sw->ds.tagger_data; }

	// A frame as the conduit receives it: addresses, the tag, type 0x88b5, zero payload; 60 bytes.
	struct sk_buff *tagged(u8 hi, u8 lo)
	{
		u8 f[60] = {};
		memcpy(f, dst_mac, 6);
		memcpy(f + 6, src_mac, 6);
		f[12] = hi;
		f[13] = lo;
		f[14] = 0x88;
		f[15] = 0xb5;
		// Each payload byte holds its own offset, so a shift shows: with the two tag bytes
		// removed, the value 16 must turn up at offset 14 and 59 at offset 57.
		for (int i = 16; i < 60; i++)
			f[i] = (u8)i;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		skb_put_data(skb, f, sizeof(f));
		skb->dev = conduit->dev;
		// The protocol is settled here, from the conduit's state at this moment, and 14 bytes are
		// pulled, so skb->data then points just behind the second tag byte.
		skb->protocol = eth_type_trans(skb, conduit->dev);
		return skb;
	}
	// Runs the receive softirq until the user devices' GRO cells are empty.
	static void drain()
	{
		local_bh_disable();
		// The bound keeps a poll that goes on requeueing itself from hanging the test. Frames
		// still queued after 64 rounds would show up as missing deliveries.
		for (int i = 0; i < 64 && !list_empty(&softnet_data.pending_polls); i++)
			net_rx_softirq(nullptr);
		local_bh_enable();
	}
	void receive(struct sk_buff *skb)
	{
		// Receive processing expects bottom halves to be off. The frame may only be queued for the
		// user device when this returns, hence the separate drain before a test looks at
		// delivered.
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		drain();
	}
};

} // namespace

TEST_F(dsa_tag_test, registry_lookups)
{
	const struct dsa_device_ops *qca = dsa_tag_driver_get_by_name("qca");
	ASSERT_FALSE(IS_ERR(qca));
	EXPECT_STREQ(dsa_tag_protocol_to_str(qca), "qca");
	EXPECT_EQ(qca->proto, 10u);
	EXPECT_EQ(qca->needed_headroom, 2u);
	EXPECT_EQ(qca->needed_tailroom, 0u);
	EXPECT_TRUE(qca->promisc_on_master);
	EXPECT_EQ(dsa_tag_driver_get_by_id(DSA_TAG_PROTO_QCA), qca);
	// One put for each successful lookup above, by name and by id. The failed lookups below return
	// error pointers and hold nothing to put.
	dsa_tag_driver_put(qca);
	dsa_tag_driver_put(qca);
	// The built-in tagger needs no module.
	EXPECT_TRUE(rec_tagger_requests(phy_module_requests).empty());

	// An unknown one: exactly one request, then not found.
	EXPECT_EQ(PTR_ERR(dsa_tag_driver_get_by_name("qc")), -ENOPROTOOPT);
	// "qc" is a prefix of "qca", so this also shows that names are compared in full.
	EXPECT_EQ(rec_tagger_requests(phy_module_requests), (std::vector<std::string>{"dsa_tag:qc"}));
	EXPECT_EQ(PTR_ERR(dsa_tag_driver_get_by_id(11)), -ENOPROTOOPT);
	EXPECT_EQ(rec_tagger_requests(phy_module_requests).back(), "dsa_tag:id-11");
}

TEST_F(dsa_tag_test, transmit_writes_the_port_bit_before_the_ethertype)
{
	const struct dsa_device_ops *ops = sw->ds.dst->tag_ops;
	// The ports cover the lowest and highest user port. Calling xmit directly works for qlan1 and
	// qlan6 although they were not opened.
	for (int port : {1, 3, 6}) {
		u8 f[60] = {};
		memcpy(f, dst_mac, 6);
		memcpy(f + 6, src_mac, 6);
		f[12] = 0x08;
		f[13] = 0x00;
		f[14] = 0x45;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		skb_put_data(skb, f, sizeof(f));
		struct net_device *user = dev(("qlan" + std::to_string(port)).c_str());
		skb = ops->xmit(skb, user);
		ASSERT_NE(skb, nullptr);
		ASSERT_EQ(skb->len, 62u);
		EXPECT_EQ(memcmp(skb->data, dst_mac, 6), 0);
		EXPECT_EQ(memcmp(skb->data + 6, src_mac, 6), 0);
		EXPECT_EQ(skb->data[12], 0x80);
		// The low bits are a mask, not a number: port 1 gives 0x82, port 3 gives 0x88 and port 6
		// gives 0xc0.
		EXPECT_EQ(skb->data[13], 0x80 | (1 << port)) << port;
		EXPECT_EQ(skb->data[14], 0x08);
		EXPECT_EQ(skb->data[15], 0x00);
		EXPECT_EQ(skb->data[16], 0x45);
		kfree_skb(skb);
	}
}

TEST_F(dsa_tag_test, a_tagged_frame_reaches_its_port_untagged)
{
	// 0x80 is version 2 in the top two bits; 0x02 is frame type 0 in the top two bits and port 2
	// in the low three.
	struct sk_buff *skb = tagged(0x80, 0x02);
	// The conduit's header parsing hands the frame to the switch's hook.
	EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_SWITCH_TAG));
	receive(skb);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].dev, "qlan2");
	const std::vector<u8> &f = delivered[0].frame;
	ASSERT_EQ(f.size(), 58u);
	EXPECT_EQ(memcmp(f.data(), dst_mac, 6), 0);
	EXPECT_EQ(memcmp(f.data() + 6, src_mac, 6), 0);
	EXPECT_EQ(f[12], 0x88);
	EXPECT_EQ(f[13], 0xb5);
	EXPECT_EQ(f[14], 16);
	EXPECT_EQ(f[57], 59);
	struct rtnl_link_stats64 st = {};
	dev_get_stats(dev("qlan2"), &st);
	EXPECT_EQ(st.rx_packets, 1u);
	// The count covers the frame without its tag, Ethernet header included: 60 - 2 = 58.
	EXPECT_EQ(st.rx_bytes, 58u);
}

TEST_F(dsa_tag_test, frames_the_tagger_drops)
{
	// The version is hi >> 6, so 0x40 gives 1 and 0xc0 gives 3. In lo the top two bits are the
	// frame type and the low three the port, so port 7 can be encoded although the ports end at 6.
	struct {
		u8 hi, lo;
		const char *why;
	} cases[] = {
		{0x40, 0x02, "version 1"},
		{0xc0, 0x02, "version 3"},
		{0x80, 0x00, "the CPU port's own number"},
		{0x80, 0x07, "a port the switch does not have"},
		{0x80, 0x05, "a port without a user device"},
		{0x80, 0x80, "register reply without handler"},
		{0x80, 0x40, "counter report without handler"},
	};
	for (auto &c : cases)
		receive(tagged(c.hi, c.lo));
	EXPECT_TRUE(delivered.empty());
	// A frame type above 2 is an ordinary frame; the bits around the fields are not read.
	receive(tagged(0x80 | 0x38, 0xc0 | 0x38 | 0x03));
	// The bytes were 0xb8 and 0xfb: version 2, frame type 3, port 3, with the bits in between set.
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].dev, "qlan3");
}

TEST_F(dsa_tag_test, management_replies_go_to_the_driver)
{
	tagger_data()->register_ack_handler = on_ack;
	tagger_data()->mib_handler = on_mib;
	receive(tagged(0x80, 0x80));
	receive(tagged(0x80, 0x40));
	// Type 1 with port 1 instead of 0: a counter report goes to the handler whatever user port it
	// names, and the count becomes 2.
	receive(tagged(0x80, 0x41));
	EXPECT_EQ(acks, 1);
	EXPECT_EQ(mibs, 2);
	EXPECT_TRUE(delivered.empty());
}

TEST_F(dsa_tag_test, a_clone_is_copied_before_the_tag_goes)
{
	struct sk_buff *orig = tagged(0x80, 0x02);
	// The clone shares the data buffer with the original, so sliding the addresses over the tag in
	// place would change both.
	struct sk_buff *clone = skb_clone(orig, GFP_KERNEL);
	receive(clone);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].dev, "qlan2");
	// The original still reads as it arrived: addresses, then the tag.
	const u8 *f = orig->data - ETH_HDR_LEN;
	EXPECT_EQ(memcmp(f + 6, src_mac, 6), 0);
	// Had the addresses moved two bytes forward in the shared buffer, the fifth source byte, 0x00,
	// would stand here.
	EXPECT_EQ(f[12], 0x80);
	EXPECT_EQ(f[13], 0x02);
	kfree_skb(orig);
}

TEST_F(dsa_tag_test, a_conduit_that_just_left_frees_the_frame)
{
	// Must be built before the pointer is cleared, so that the frame is already marked for the
	// switch hook, as one in flight would be.
	struct sk_buff *skb = tagged(0x80, 0x02);
	struct dsa_port *cpu = conduit->dev->dsa_port_data;
	WRITE_ONCE(conduit->dev->dsa_port_data, nullptr);
	local_bh_disable();
	EXPECT_EQ(dsa_switch_rcv(skb, conduit->dev, nullptr, conduit->dev), 0);
	local_bh_enable();
	drain();
	// Put back so that TearDown unregisters the switch from an intact conduit.
	WRITE_ONCE(conduit->dev->dsa_port_data, cpu);
	EXPECT_TRUE(delivered.empty());
}

TEST_F(dsa_tag_test, a_port_named_by_metadata_needs_no_tag)
{
	u8 f[60] = {};
	memcpy(f, dst_mac, 6);
	memcpy(f + 6, src_mac, 6);
	f[12] = 0x88;
	f[13] = 0xb5;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_put_data(skb, f, sizeof(f));
	skb->dev = conduit->dev;
	skb->protocol = eth_type_trans(skb, conduit->dev);
	struct metadata_dst *md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
	ASSERT_NE(md, nullptr);
	md->u.port_id = 3;
	// The buffer takes over the reference to the metadata, so the test does not release it.
	skb_dst_set(skb, &md->dst);
	receive(skb);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].dev, "qlan3");
	// All 60 bytes arrive: with the port known from the metadata, nothing is cut out.
	EXPECT_EQ(delivered[0].frame.size(), 60u);
}

namespace {
std::vector<unsigned int> stamped;
// Packs port and class into one number so that one comparison checks both. Returning true claims
// the frame, which is why it is freed here and must not be delivered as well.
bool take_stamp(struct dsa_switch *, int port, struct sk_buff *skb, unsigned int type)
{
	stamped.push_back((unsigned int)port << 8 | type);
	kfree_skb(skb);
	return true;
}
} // namespace

// A PTP event frame goes to the driver for its receive stamp once the
// Ethernet header fits back in front of it; other frames pass on.
TEST_F(dsa_tag_test, ptp_event_frames_go_to_the_driver_for_their_stamp)
{
	static bool classifier;
	if (!classifier) {
		classifier = true;
		// Set before the classifier is created, so that its filter program runs in the
		// interpreter.
		bpf_jit_enable = 0;
		ptp_classifier_init();
	}
	sw->ops.port_rxtstamp = take_stamp;
	struct {
		u16 type;
		std::vector<unsigned int> stamped;
		size_t delivered;
	} cases[] = {
		{0x88f7, {3u << 8 | PTP_CLASS_V2 | PTP_CLASS_L2}, 0},
		{0x88b5, {}, 1},
	};
	for (auto &c : cases) {
		stamped.clear();
		delivered.clear();
		// A Sync message (type 0, version 2), the buffer's head right at the
		// Ethernet header: exactly its length of headroom once received.
		u8 f[60] = {};
		memcpy(f, dst_mac, 6);
		memcpy(f + 6, src_mac, 6);
		f[12] = (u8)(c.type >> 8);
		f[13] = (u8)c.type;
		f[15] = 2;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		// Nothing is reserved first, so after the 14-byte pull the headroom is exactly 14; a check
		// that asked for more than the header length would miss the stamp.
		skb_put_data(skb, f, sizeof(f));
		skb->dev = conduit->dev;
		skb->protocol = eth_type_trans(skb, conduit->dev);
		struct metadata_dst *md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
		ASSERT_NE(md, nullptr);
		md->u.port_id = 3;
		skb_dst_set(skb, &md->dst);
		receive(skb);
		EXPECT_EQ(stamped, c.stamped) << c.type;
		EXPECT_EQ(delivered.size(), c.delivered) << c.type;
	}
	sw->ops.port_rxtstamp = nullptr;
}

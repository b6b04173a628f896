// VLAN devices on fixture Ethernet devices, on the real RTNL and device
// notifiers: the VLAN id references behind the receive filter, the receive
// step, creation by ioctl and by link message, following the real device,
// transmit tagging and priority maps, link information and /proc/net/vlan.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/ktask.h"
#include <arch/uaccess.h>
#include <net/gro.h>
#include <net/if_vlan.h>
#include <net/macsec.h>
#include <net/net_namespace.h>
#include <net/netpoll.h>
#include <zelvo/irqflags.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <uapi/if_link.h>
#include <uapi/if_vlan.h>

namespace {

/* ---- Fixture Ethernet devices ---- */

struct eth_fix {
	// Filter requests in the order they came, such as "add 33024/10": protocol in decimal, then
	// the VLAN id. Tests compare the whole list, so a surplus or missing driver call fails them.
	std::vector<std::string> calls;
	// Frames given to fix_xmit. The list owns them until TearDown frees them, so a test may
	// inspect them but must not free them.
	std::vector<struct sk_buff *> sent;
	// Result of the next filter additions. The request is logged before this is returned, so a
	// refused one still shows in calls.
	int add_err = 0;
};

// The private area holds just a pointer to the eth_fix, since it is raw memory and the vectors
// need their constructors run. Valid only for devices made by real(), which stores the pointer.
eth_fix *fix_of(struct net_device *dev) { return *(eth_fix **)netdev_priv(dev); }

// The protocol arrives in network order and is converted for the log, so 0x8100 reads as 33024 on
// any host.
int fix_add_vid(struct net_device *dev, u16 proto, u16 vid)
{
	fix_of(dev)->calls.push_back("add " + std::to_string(be16_to_cpu(proto)) + "/" + std::to_string(vid));
	return fix_of(dev)->add_err;
}
int fix_del_vid(struct net_device *dev, u16 proto, u16 vid)
{
	fix_of(dev)->calls.push_back("del " + std::to_string(be16_to_cpu(proto)) + "/" + std::to_string(vid));
	return 0;
}
// Takes over the buffer and reports success, as a driver whose transmit never completes; the frame
// stays readable in sent after the send returns.
netdev_tx_t fix_xmit(struct sk_buff *skb, struct net_device *dev)
{
	fix_of(dev)->sent.push_back(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops fix_ops = {
	.ndo_start_xmit = fix_xmit,
	.ndo_vlan_add_vid = fix_add_vid,
	.ndo_vlan_del_vid = fix_del_vid,
};

// Runs inside alloc_netdev. ether_setup fills in the Ethernet defaults first and the lines after
// it override them. With no queue the frame is in sent as soon as dev_queue_xmit returns, which
// the transmit test relies on.
void fix_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &fix_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

// Base of the tests here: real() makes the Ethernet devices, vlan() puts VLAN devices on them
// through the ioctl, and TearDown takes down whatever is left, from the VLAN devices to the
// records behind the drivers.
struct vlan_test : ::testing::Test {
	KlogCapture log;
	// Devices TearDown unregisters and frees. A test that frees one itself must take it out of
	// here first.
	std::vector<struct net_device *> reals;
	// Kept apart from the devices because a record must outlive its device: the driver hooks use
	// it while the device is being unregistered.
	std::vector<eth_fix *> fixes;
	struct vfsmount *mnt = nullptr;

	// Runs once for each test suite, and vlan_link_test inherits it, so it can run twice in one
	// process. The static flag keeps vlan_proto_init from registering everything a second time.
	static void SetUpTestSuite()
	{
		proc_test_boot();
		krtnl_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(vlan_proto_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// The name type is global to the VLAN code and ioctl_commands leaves another one behind;
		// without this reset names such as "eth1.7" would depend on the test order.
		set_name_type(VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD);
	}
	void TearDown() override
	{
		// A failed ASSERT leaves the test body at once, perhaps with the RTNL held, and the
		// rtnl_lock below needs it free.
		krtnl_release_after_failure();
		rtnl_lock();
		struct net_device *dev, *aux;
		LIST_HEAD(kill);
		// VLAN devices go before the real devices under them. They are collected on one list and
		// unregistered as a batch; the safe walk allows the current entry to leave the device
		// list.
		list_for_each_entry_safe(dev, aux, &init_net.dev_list, ns_link) {
			if (is_vlan_dev(dev))
				unregister_vlan_dev(dev, &kill);
		}
		unregister_netdevice_many(&kill);
		rtnl_unlock();
		// unregister_netdev takes the RTNL itself, hence outside the locked part above.
		for (auto *d : reals) {
			unregister_netdev(d);
			free_netdev(d);
		}
		// Last, since unregistering a real device can still reach fix_del_vid and through it the
		// record.
		for (auto *f : fixes) {
			for (auto *skb : f->sent)
				kfree_skb(skb);
			delete f;
		}
		proc_test_umount(mnt);
	}

	// An Ethernet device, registered; up unless told otherwise.
	struct net_device *real(const char *name, netdev_features_t features = 0, bool up = true)
	{
		struct net_device *dev = alloc_netdev(sizeof(eth_fix *), name, NAME_USER, fix_setup);
		EXPECT_TRUE(dev);
		auto *f = new eth_fix;
		*(eth_fix **)netdev_priv(dev) = f;
		fixes.push_back(f);
		// Static, so the last address byte goes on counting over all tests and devices do not
		// share an address. The 0x02 in front marks a locally administered unicast address.
		static u8 n = 1;
		u8 addr[6] = {0x02, 0, 0, 0, 0, n++};
		dev_addr_set(dev, addr);
		// Set before registration and opening, because the VLAN code looks at the filter feature
		// when the device comes up.
		dev->features = dev->changeable_features = features;
		EXPECT_EQ(register_netdev(dev), 0);
		reals.push_back(dev);
		// Opening a device with RX_VLAN_FILTER makes the VLAN code add VLAN 0 to its filter. A
		// test that compares the exact driver calls or expects no vlan_data there passes up =
		// false.
		if (up) {
			rtnl_lock();
			EXPECT_EQ(dev_open(dev, nullptr), 0);
			rtnl_unlock();
		}
		return dev;
	}
	// Null if no device has the name. Nothing here holds a reference, so the result is good only
	// until the device is unregistered.
	struct net_device *dev(const char *name)
	{
		rtnl_lock();
		struct net_device *d = __dev_get_by_name(&init_net, name);
		rtnl_unlock();
		return d;
	}

	/* The old ioctl, through the simulated user range. */
	int ioctl(int cmd, const char *dev1, u32 u = 0, s16 qos = 0, struct vlan_ioctl_args *out = nullptr)
	{
		struct vlan_ioctl_args a = {};
		a.cmd = cmd;
		// At most size - 1 bytes are copied into the zeroed field, so the name stays terminated; a
		// longer one is cut.
		memcpy(a.device1, dev1, std::min(strlen(dev1), sizeof(a.device1) - 1));
		// The argument union shares its storage, so the one parameter u serves as the VLAN id for
		// ADD_VLAN_CMD, the type for SET_VLAN_NAME_TYPE_CMD and the flag bit for
		// SET_VLAN_FLAG_CMD, where qos says set (1) or clear (0).
		a.u.flag = u;
		a.vlan_qos = qos;
		// User access is open only around the copy. The handler runs with it closed and has to
		// open it for its own accesses.
		allow_user_access();
		memcpy((void *)HOST_USER_START, &a, sizeof(a));
		prevent_user_access();
		int err = vlan_ioctl_handler(&init_net, (void __user *)HOST_USER_START);
		// The GET commands answer in the same user buffer, so it is copied back whatever the
		// result; callers check the return value before using it.
		if (out) {
			allow_user_access();
			memcpy(out, (void *)HOST_USER_START, sizeof(*out));
			prevent_user_access();
		}
		return err;
	}
	// A failing ASSERT only returns from this helper; the calling test goes on.
	void set_name_type(u32 t) { ASSERT_EQ(ioctl(SET_VLAN_NAME_TYPE_CMD, "", t), 0); }
	// Looks the new device up by VLAN id rather than by name, so it works under any name type. It
	// covers 802.1Q only, and the device comes back down: tests that pass traffic call set_up
	// first.
	struct net_device *vlan(struct net_device *real_dev, u16 vid)
	{
		EXPECT_EQ(ioctl(ADD_VLAN_CMD, real_dev->name, vid), 0);
		rtnl_lock();
		struct net_device *v = vlan_find_dev(real_dev, cpu_to_be16(ETHERTYPE_8021Q), vid);
		rtnl_unlock();
		EXPECT_TRUE(v);
		return v;
	}
	// Changes the up flag alone and keeps the others. The error is returned, not checked, because
	// some tests expect one.
	int set_up(struct net_device *d, bool up)
	{
		rtnl_lock();
		int err = dev_change_flags(d, up ? d->flags | IFFLAG_UP : d->flags & ~IFFLAG_UP, nullptr);
		rtnl_unlock();
		return err;
	}

	// Reads a proc file as a task of its own. A failed open gives "ERR " and the error number as
	// the text, so a comparison shows what went wrong.
	std::string read(const std::string &name)
	{
		std::string text, path = "net/" + name;
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, path.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Chunks of 100 bytes are shorter than the file of a single VLAN device, so that text
			// arrives over several reads and pos must carry on correctly between them.
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 100, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			proc_test_close(f);
		});
		// The task writes to text by reference, so it has to finish before this function returns.
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
};

/* A received frame as the driver hands it over with the tag taken out: data past the Ethernet header. */
struct sk_buff *rx_frame(struct net_device *dev, u16 tci, const u8 *dst = nullptr, u16 proto = ETHERTYPE_8021Q,
			 u8 pkt_type = PKT_TYPE_HOST)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	// Headroom for a tag to be written back in front of the data, which takes 4 bytes.
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + 20);
	static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	memcpy(p, dst ? dst : bcast, 6);
	static const u8 src[6] = {0x02, 9, 9, 9, 9, 9};
	memcpy(p + 6, src, 6);
	put_unaligned_be16(ETHERTYPE_IPV4, p + 12);
	for (int i = 0; i < 20; i++)
		p[ETH_HDR_LEN + i] = (u8)i;
	// The MAC header is recorded while data still points at the Ethernet header. After the pull
	// data is at the payload with a length of 20, and the MAC length comes out as the 14 bytes
	// between the two.
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HDR_LEN);
	skb_set_network_header(skb, 0);
	skb_update_mac_len(skb);
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb->dev = dev;
	skb->pkt_type = pkt_type;
	skb->vlan_proto = cpu_to_be16(proto);
	// Host order: priority in the top 3 bits, VLAN id in the low 12. For example 0x2005 is
	// priority 1, id 5.
	skb->vlan_tci = tci;
	return skb;
}

// Tells three outcomes apart: true when the frame now belongs to a VLAN device, false with the
// buffer untouched when no device has the id, and false with a null pointer when the frame was
// dropped. The step may also replace the buffer, hence the double pointer.
bool receive(struct sk_buff **skb)
{
	rcu_read_lock();
	bool r = vlan_do_receive(skb);
	rcu_read_unlock();
	return r;
}

/* ---- VLAN id references ---- */

TEST_F(vlan_test, vid_references_program_the_filter_once)
{
	// Left down so that the driver log does not start with VLAN 0.
	struct net_device *f = real("eth0", NETDEV_FEAT(RX_VLAN_FILTER), false);
	rtnl_lock();
	ASSERT_EQ(vlan_vid_add(f, cpu_to_be16(0x8100), 10), 0);
	ASSERT_EQ(vlan_vid_add(f, cpu_to_be16(0x8100), 10), 0);
	// Two additions and one removal leave one reference, so the driver has seen a single "add" and
	// no "del" yet.
	vlan_vid_del(f, cpu_to_be16(0x8100), 10);
	EXPECT_EQ(fix_of(f)->calls, std::vector<std::string>{"add 33024/10"});
	ASSERT_TRUE(f->vlan_data);
	EXPECT_EQ(f->vlan_data->nr_vids, 1u);
	// The last reference goes: the driver is told, and with no id left the device's VLAN
	// information is released as well.
	vlan_vid_del(f, cpu_to_be16(0x8100), 10);
	EXPECT_EQ(fix_of(f)->calls, (std::vector<std::string>{"add 33024/10", "del 33024/10"}));
	EXPECT_FALSE(f->vlan_data);

	// Without the filter feature the driver is never asked.
	rtnl_unlock();
	// real() takes the RTNL itself, so the lock is dropped around it.
	struct net_device *plain = real("eth1", 0, false);
	rtnl_lock();
	ASSERT_EQ(vlan_vid_add(plain, cpu_to_be16(0x8100), 10), 0);
	// The id is still counted in software although the driver is not involved.
	EXPECT_TRUE(plain->vlan_data);
	vlan_vid_del(plain, cpu_to_be16(0x8100), 10);
	EXPECT_TRUE(fix_of(plain)->calls.empty());

	// A refused filter entry leaves neither the entry nor the information behind.
	fix_of(f)->add_err = -EIO;
	// The earlier removal released the VLAN information, so this addition has to create it and
	// then undo that when the driver refuses.
	EXPECT_EQ(vlan_vid_add(f, cpu_to_be16(0x8100), 11), -EIO);
	EXPECT_FALSE(f->vlan_data);
	rtnl_unlock();
}

TEST_F(vlan_test, unknown_protocol_warns_and_finds_nothing)
{
	struct net_device *r = real("eth0");
	// Id 5 does exist under 802.1Q, so the empty result below comes from the protocol and not from
	// a missing id.
	vlan(r, 5);
	rtnl_lock();
	EXPECT_FALSE(vlan_find_dev(r, cpu_to_be16(0x9100), 5));
	rtnl_unlock();
	EXPECT_TRUE(log.contains("invalid VLAN protocol: 0x9100"));
}

/* ---- The receive step ---- */

TEST_F(vlan_test, receive_hands_tagged_frames_to_their_device)
{
	struct net_device *r = real("eth0");
	struct net_device *v = vlan(r, 5);
	ASSERT_EQ(set_up(v, true), 0);
	// Maps tag priority 3 to buffer priority 9, a value no 3-bit tag priority could have given
	// directly.
	vlan_dev_set_ingress_priority(v, 9, 3);

	// An unknown VID leaves the buffer as it was.
	struct sk_buff *skb = rx_frame(r, 6), *orig = skb;
	EXPECT_FALSE(receive(&skb));
	EXPECT_EQ(skb, orig);
	EXPECT_EQ(skb->dev, r);
	EXPECT_EQ(skb->vlan_tci, 6);
	kfree_skb(skb);

	// The tag is 0x6005: priority 3, id 5. The mapping above turns the 3 into 9.
	skb = rx_frame(r, (3 << 13) | 5);
	ASSERT_TRUE(receive(&skb));
	EXPECT_EQ(skb->dev, v);
	EXPECT_EQ(skb->priority, 9u);
	EXPECT_FALSE(skb_vlan_tag_present(skb));
	EXPECT_EQ(skb->len, 20u);
	kfree_skb(skb);

	// A frame for another host sent to the VLAN device's own address is for us.
	u8 own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	rtnl_lock();
	struct sockaddr sa = {};
	memcpy(sa.sa_data, own, 6);
	sa.sa_family = 1;
	ASSERT_EQ(dev_set_mac_address(v, &sa, nullptr), 0);
	rtnl_unlock();
	// The real device has another address, so the frame starts out as meant for another host. The
	// match with the VLAN device's own address must change that.
	skb = rx_frame(r, 5, own, ETHERTYPE_8021Q, PKT_TYPE_OTHERHOST);
	ASSERT_TRUE(receive(&skb));
	EXPECT_EQ(skb->pkt_type, PKT_TYPE_HOST);
	kfree_skb(skb);

	// A VLAN device that is down drops the frame.
	ASSERT_EQ(set_up(v, false), 0);
	skb = rx_frame(r, 5);
	// False with a null buffer: the frame was consumed, unlike the unknown id above, which left it
	// to the caller.
	EXPECT_FALSE(receive(&skb));
	EXPECT_EQ(skb, nullptr);

	struct rtnl_link_stats64 st;
	dev_get_stats(v, &st);
	// Only the two delivered frames count, 20 payload bytes each. Neither the unknown id nor the
	// frame for the down device adds to these.
	EXPECT_EQ(st.rx_packets, 2u);
	EXPECT_EQ(st.rx_bytes, 40u);
}

TEST_F(vlan_test, reorder_header_clear_puts_the_tag_back)
{
	struct net_device *r = real("eth0");
	struct net_device *v = vlan(r, 5);
	// Reordering is on for a new device; the final 0 clears it.
	ASSERT_EQ(ioctl(SET_VLAN_FLAG_CMD, v->name, VLAN_FLAG_REORDER_HDR, 0), 0);
	ASSERT_EQ(vlan_dev_priv(v)->flags & VLAN_FLAG_REORDER_HDR, 0);
	ASSERT_EQ(set_up(v, true), 0);

	struct sk_buff *skb = rx_frame(r, 0x2005);
	// A clone shares the head: the tag must go into unshared room.
	struct sk_buff *other = skb_clone(skb, GFP_KERNEL);
	ASSERT_TRUE(receive(&skb));
	EXPECT_FALSE(skb_vlan_tag_present(skb));
	const u8 *mac = skb_mac_header(skb);
	// The header grows from 14 to 18 bytes. The two addresses move 4 bytes forward into the
	// headroom, and 0x8100 and the tag fill the gap before the old type, now at offset 16.
	EXPECT_EQ(skb->data - mac, VLAN_ETH_HDR_LEN);
	EXPECT_EQ(skb->mac_len, VLAN_ETH_HDR_LEN);
	EXPECT_EQ(get_unaligned_be16(mac + 12), 0x8100);
	EXPECT_EQ(get_unaligned_be16(mac + 14), 0x2005);
	EXPECT_EQ(get_unaligned_be16(mac + 16), ETHERTYPE_IPV4);
	// First and last byte of the source address, to show that it moved as a whole.
	EXPECT_EQ(mac[6], 0x02);
	EXPECT_EQ(mac[11], 9);
	// The clone still sees the frame untagged.
	EXPECT_EQ(get_unaligned_be16(skb_mac_header(other) + 12), ETHERTYPE_IPV4);
	kfree_skb(skb);
	kfree_skb(other);
}

int stacked_seen;
struct net_device *stacked_dev;
// A protocol handler owns the buffer it is given, so it frees it. The device recorded is the one
// the frame ended up on after the tags were taken off.
int stacked_sink(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	stacked_seen++;
	stacked_dev = dev;
	kfree_skb(skb);
	return 0;
}

TEST_F(vlan_test, stacked_tags_reach_the_inner_device)
{
	struct net_device *r = real("eth0");
	struct net_device *outer = vlan(r, 100);
	ASSERT_EQ(set_up(outer, true), 0);
	struct net_device *inner = vlan(outer, 7);
	ASSERT_EQ(set_up(inner, true), 0);

	// Lives on this stack frame, so it must be off the handler list before the test returns.
	struct packet_type pt = {};
	pt.type = cpu_to_be16(ETHERTYPE_IPV4);
	pt.handler = stacked_sink;
	dev_add_pack(&pt);

	// Outer tag out of band, the inner one still in the data.
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + 4 + 20);
	memset(p, 0xff, 6);
	memset(p + 6, 0x02, 6);
	put_unaligned_be16(0x8100, p + 12);
	put_unaligned_be16(7, p + 14);
	put_unaligned_be16(ETHERTYPE_IPV4, p + 16);
	memset(p + 18, 0x45, 20);
	skb->dev = r;
	// Pulls the Ethernet header and yields 0x8100, because the inner tag follows it. Receiving
	// then takes two rounds: id 100 leads to the outer device, and the tag in the data, id 7, to
	// the inner one, leaving IPv4 for the handler.
	skb->protocol = eth_type_trans(skb, r);
	skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
	skb->vlan_tci = 100;
	stacked_seen = 0;
	rcu_read_lock();
	netif_receive_skb(skb);
	rcu_read_unlock();
	dev_remove_pack(&pt);
	EXPECT_EQ(stacked_seen, 1);
	EXPECT_EQ(stacked_dev, inner);
	// Goes through all levels: the inner device sits on the outer one, yet the answer is eth0.
	EXPECT_EQ(vlan_dev_real_dev(inner), r);
}

TEST_F(vlan_test, a_vlan_on_a_master_is_found_from_its_lower_device)
{
	struct net_device *lower = real("eth0");
	struct net_device *master = real("bond0");
	rtnl_lock();
	ASSERT_EQ(netdev_master_upper_dev_link(lower, master, nullptr, nullptr, nullptr), 0);
	rtnl_unlock();
	struct net_device *v = vlan(master, 9);
	rcu_read_lock();
	// The lower device has no VLANs of its own; the id is found because the search goes on to its
	// master.
	EXPECT_EQ(__vlan_find_dev_deep_rcu(lower, cpu_to_be16(ETHERTYPE_8021Q), 9), v);
	EXPECT_EQ(__vlan_find_dev_deep_rcu(lower, cpu_to_be16(ETHERTYPE_8021Q), 8), nullptr);
	rcu_read_unlock();
	rtnl_lock();
	// TearDown unregisters the two devices one after the other, so the link between them is taken
	// away first.
	netdev_upper_dev_unlink(lower, master);
	rtnl_unlock();
}

/* ---- Devices: ioctl and the real device's events ---- */

TEST_F(vlan_test, ioctl_commands)
{
	struct net_device *r = real("eth1");
	// 4094 is the highest id accepted; 4095 is out of range.
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 4095), -ERANGE);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 4094), 0);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 7), 0);
	EXPECT_TRUE(dev("eth1.7"));
	// The type affects only the names of devices created later, so "eth1.7" keeps its name. The
	// padded types write the id with four digits, the others as it is.
	set_name_type(VLAN_NAME_TYPE_PLUS_VID);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 8), 0);
	EXPECT_TRUE(dev("vlan0008"));
	set_name_type(VLAN_NAME_TYPE_RAW_PLUS_VID);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 9), 0);
	EXPECT_TRUE(dev("eth1.0009"));
	set_name_type(VLAN_NAME_TYPE_PLUS_VID_NO_PAD);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 10), 0);
	EXPECT_TRUE(dev("vlan10"));
	EXPECT_EQ(ioctl(SET_VLAN_NAME_TYPE_CMD, "", 4), -EINVAL);

	// With the current type the new name would be "vlan7", which is free, so the refusal comes
	// from the id being in use.
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "eth1", 7), -EEXIST);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, "nosuch", 7), -ENODEV);
	// eth1 is a real device, not a VLAN device, and cannot be deleted this way.
	EXPECT_EQ(ioctl(DEL_VLAN_CMD, "eth1"), -EINVAL);
	EXPECT_EQ(ioctl(GET_VLAN_INGRESS_PRIORITY_CMD, "eth1.7"), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(GET_VLAN_EGRESS_PRIORITY_CMD, "eth1.7"), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(SET_VLAN_FLAG_CMD, "eth1.7", 0x20, 1), -EINVAL);

	struct vlan_ioctl_args out;
	EXPECT_EQ(ioctl(GET_VLAN_VID_CMD, "eth1.7", 0, 0, &out), 0);
	EXPECT_EQ(out.u.VID, 7);
	EXPECT_EQ(ioctl(GET_VLAN_REALDEV_NAME_CMD, "eth1.7", 0, 0, &out), 0);
	// Compares all 24 bytes, so the rest of the field after the name must be zero too.
	EXPECT_EQ(std::string(out.u.device2, 24), std::string("eth1") + std::string(20, '\0'));

	EXPECT_EQ(ioctl(DEL_VLAN_CMD, "eth1.7"), 0);
	EXPECT_FALSE(dev("eth1.7"));
	// Five were made (4094, 7, 8, 9, 10) and one deleted.
	EXPECT_EQ(r->vlan_data->grp.nr_vlan_devs, 4u);
}

void lo_setup(struct net_device *dev)
{
	dev->type = 772;
	dev->addr_len = 6;
	dev->mtu = 65536;
}

TEST_F(vlan_test, loopback_real_device_is_refused)
{
	// Made by hand because real() would set up an Ethernet device. It is not in reals, so the test
	// unregisters and frees it itself.
	struct net_device *lo = alloc_netdev(0, "lo%d", NAME_USER, lo_setup);
	ASSERT_EQ(register_netdev(lo), 0);
	EXPECT_EQ(ioctl(ADD_VLAN_CMD, lo->name, 5), -EOPNOTSUPP);
	EXPECT_TRUE(log.contains(std::string("8021q: VLANs not supported on ") + lo->name));
	unregister_netdev(lo);
	free_netdev(lo);
}

TEST_F(vlan_test, vlan_devices_follow_the_real_device)
{
	struct net_device *r = real("eth0");
	struct net_device *a = vlan(r, 1), *b = vlan(r, 2);
	// Loose binding separates b from the state of the real device; a keeps the default and follows
	// it.
	ASSERT_EQ(ioctl(SET_VLAN_FLAG_CMD, b->name, VLAN_FLAG_LOOSE_BINDING, 1), 0);
	ASSERT_EQ(set_up(a, true), 0);
	ASSERT_EQ(set_up(b, true), 0);

	ASSERT_EQ(set_up(r, false), 0);
	EXPECT_FALSE(a->flags & IFFLAG_UP);
	EXPECT_TRUE(b->flags & IFFLAG_UP);
	// Opening over a down real device needs loose binding.
	EXPECT_EQ(set_up(a, true), -ENETDOWN);
	ASSERT_EQ(set_up(r, true), 0);
	// Back up without a set_up of its own: the real device coming up brought it along.
	EXPECT_TRUE(a->flags & IFFLAG_UP);

	rtnl_lock();
	ASSERT_EQ(dev_set_mtu(b, 1400), 0);
	// The real device's MTU is an upper limit: a drops from 1500 to 1450, while b at 1400 already
	// fits and stays.
	ASSERT_EQ(dev_set_mtu(r, 1450), 0);
	EXPECT_EQ(a->mtu, 1450u);
	EXPECT_EQ(b->mtu, 1400u);
	// Raising the real device's MTU does not raise a again; only lowering is passed on.
	ASSERT_EQ(dev_set_mtu(r, 1500), 0);
	EXPECT_EQ(a->mtu, 1450u);
	EXPECT_EQ(dev_set_mtu(a, 1501), -ERANGE);

	// The type of a real device with VLANs on it stays.
	EXPECT_EQ(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, r), NOTIFY_BAD);
	rtnl_unlock();
}

int unreg_batches, unreg_vlans;
// Counts the VLAN devices leaving and returns NOTIFY_DONE, so the notifiers after it still run.
int count_unreg(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *d = ((struct dev_notifier_info *)ptr)->dev;
	if (event == NETDEV_UNREGISTER && is_vlan_dev(d))
		unreg_vlans++;
	return NOTIFY_DONE;
}

TEST_F(vlan_test, unregistering_the_real_device_removes_its_vlans)
{
	struct net_device *r = real("eth0", NETDEV_FEAT(RX_VLAN_FILTER));
	// Ids far apart, so removal has to cover the whole id range and not just its beginning.
	for (u16 vid : {3, 600, 4000})
		vlan(r, vid);
	EXPECT_TRUE(log.contains("8021q: adding VLAN 0 to HW filter on device eth0"));
	struct notifier_block nb = {count_unreg, nullptr, 0};
	ASSERT_EQ(register_netdevice_notifier(&nb), 0);
	// Reset after registering the notifier, so the count covers just the unregistration below.
	unreg_vlans = 0;
	// This test frees the device itself; left in the list it would be freed again by TearDown. Its
	// record stays in fixes.
	reals.clear();
	unregister_netdev(r);
	EXPECT_EQ(unreg_vlans, 3);
	EXPECT_FALSE(dev("eth0.3"));
	EXPECT_FALSE(dev("eth0.4000"));
	unregister_netdevice_notifier(&nb);
	free_netdev(r);
}

/* ---- Operations ---- */

TEST_F(vlan_test, egress_priority_map)
{
	struct net_device *r = real("eth0");
	struct net_device *v = vlan(r, 5);
	ASSERT_EQ(vlan_dev_set_egress_priority(v, 1, 4), 0);
	// The mask is already shifted into the priority bits of the tag, ready to be combined with the
	// id.
	EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, 1), 4 << 13);
	// 17 shares bucket 1 but has no mapping of its own.
	EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, 17), 0);
	EXPECT_EQ(vlan_dev_priv(v)->nr_egress_mappings, 1u);
	// Mapping to 0 counts as having no mapping, so the count falls to 0, but the entry stays in
	// its bucket and can be set again.
	ASSERT_EQ(vlan_dev_set_egress_priority(v, 1, 0), 0);
	EXPECT_EQ(vlan_dev_priv(v)->nr_egress_mappings, 0u);
	EXPECT_TRUE(vlan_dev_priv(v)->egress_priority_map[1]);
}

TEST_F(vlan_test, transmit_tags_once)
{
	struct net_device *hw = real("eth0", NETDEV_FEAT(TX_VLAN_HW_INSERT));
	struct net_device *sw = real("eth1");
	struct net_device *vh = vlan(hw, 5), *vs = vlan(sw, 5);
	// A device that inserts tags itself needs no extra header room; for the other one 4 bytes are
	// reserved for the tag.
	EXPECT_EQ(vh->link_header_len, hw->link_header_len);
	EXPECT_EQ(vs->link_header_len, sw->link_header_len + 4);

	ASSERT_EQ(set_up(vs, true), 0);
	ASSERT_EQ(vlan_dev_set_egress_priority(vs, 3, 6), 0);
	// A 40-byte frame with only its type filled in. Priority 3 is the one mapped above, so a tag
	// added on the way carries priority 6.
	auto frame = [&](u16 type) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put(skb, 40);
		memset(p, 0, 40);
		put_unaligned_be16(type, p + 12);
		skb_reset_mac_header(skb);
		skb->dev = vs;
		skb->priority = 3;
		return skb;
	};
	rcu_read_lock_bh();
	EXPECT_EQ(dev_queue_xmit(frame(ETHERTYPE_IPV4)), 0);
	rcu_read_unlock_bh();
	ASSERT_EQ(fix_of(sw)->sent.size(), 1u);
	struct sk_buff *out = fix_of(sw)->sent[0];
	// The real device cannot insert tags: the core writes the held one into the frame.
	EXPECT_EQ(out->dev, sw);
	EXPECT_EQ(get_unaligned_be16(out->data + 12), 0x8100);
	// 0xc005: priority 6 from the egress map and id 5.
	EXPECT_EQ(get_unaligned_be16(out->data + 14), (6 << 13) | 5);
	// The 40 bytes plus the 4 of the tag.
	EXPECT_EQ(out->len, 44u);

	// With reorder-header clear a frame that carries our tag already goes out as it is.
	ASSERT_EQ(ioctl(SET_VLAN_FLAG_CMD, vs->name, VLAN_FLAG_REORDER_HDR, 0), 0);
	rcu_read_lock_bh();
	EXPECT_EQ(dev_queue_xmit(frame(ETHERTYPE_8021Q)), 0);
	rcu_read_unlock_bh();
	ASSERT_EQ(fix_of(sw)->sent.size(), 2u);
	EXPECT_EQ(fix_of(sw)->sent[1]->len, 40u);

	struct rtnl_link_stats64 st;
	dev_get_stats(vs, &st);
	// Both ways of sending count, the frame tagged here and the one passed on as it was.
	EXPECT_EQ(st.tx_packets, 2u);
}

/* ---- Link messages ---- */

std::string ifinfo(int index = 0)
{
	struct ifinfomsg ifm = {};
	ifm.ifi_index = index;
	return std::string((const char *)&ifm, sizeof(ifm));
}
// String attributes include the terminating zero.
std::string a_str(u16 type, const std::string &s) { return nl_attr(type, s + std::string(1, '\0')); }
std::string a_u32(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }
// Host order, as the VLAN id travels; the protocol is in network order and uses a_be16.
std::string a_u16(u16 type, u16 v) { return nl_attr(type, std::string((const char *)&v, 2)); }
std::string a_be16(u16 type, u16 v)
{
	__be16 b = cpu_to_be16(v);
	return nl_attr(type, std::string((const char *)&b, 2));
}
// Two 32-bit values in one attribute: flags and mask, or the two sides of a priority mapping.
std::string a_pair(u16 type, u32 a, u32 b) { return nl_attr(type, nl_u32(a) + nl_u32(b)); }
std::string a_nest(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }
// Without with_data the data attribute is missing altogether, which is a different case from one
// that is present but empty.
std::string vlan_kind(const std::string &data, bool with_data = true)
{
	return a_nest(LA_LINKINFO, a_str(LI_KIND, "vlan") + (with_data ? a_nest(LI_DATA, data) : ""));
}

struct vlan_link_test : vlan_test {
	struct socket *s = nullptr;
	void SetUp() override
	{
		vlan_test::SetUp();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		// Asks for the error text in the answer; without it the message checks would have nothing
		// to compare.
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
	}
	void TearDown() override
	{
		// The lock may be left over from a failed test, so it is let go before the socket is
		// released, not just in the base TearDown.
		krtnl_release_after_failure();
		sock_release(s);
		vlan_test::TearDown();
	}
	// Sends one create request and returns the answer. EXCL turns an existing device into an error
	// instead of a change, and the requested acknowledgement makes success answer as well.
	krtnl_answer create(const std::string &attrs, const std::string &kind)
	{
		std::string p = ifinfo() + attrs + kind;
		EXPECT_GT(nl_send(s, nl_msg(RTM_LINK_NEW, NLM_F_CREATE | NLM_F_EXCL | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, p),
				  true, 0, 0),
			  0);
		return krtnl_read_answer(s);
	}
};

TEST_F(vlan_link_test, validation)
{
	struct net_device *r = real("eth0");
	std::string link = a_u32(LA_LINK, (u32)r->ifindex);
	// Each row spoils one thing in an otherwise usable request. An empty msg means that only the
	// error number is checked.
	struct {
		std::string attrs, kind;
		int err;
		const char *msg;
	} cases[] = {
		{link + nl_attr(LA_ADDRESS, std::string(5, '\2')), vlan_kind(a_u16(IFLA_VLAN_ID, 5)), -EINVAL,
		 "8021q: Invalid link address"},
		{link + nl_attr(LA_ADDRESS, std::string("\x01\0\0\0\0\1", 6)), vlan_kind(a_u16(IFLA_VLAN_ID, 5)),
		 -EADDRNOTAVAIL, "8021q: Invalid link address"},
		{link, vlan_kind("", false), -EINVAL, "8021q: VLAN properties not specified"},
		{link, vlan_kind(a_u16(IFLA_VLAN_ID, 5) + a_be16(IFLA_VLAN_PROTOCOL, 0x9100)), -EPROTONOSUPPORT,
		 "8021q: Invalid VLAN protocol"},
		{link, vlan_kind(a_u16(IFLA_VLAN_ID, 4095)), -ERANGE, "8021q: Invalid VLAN id"},
		{link, vlan_kind(a_u16(IFLA_VLAN_ID, 5) + a_pair(IFLA_VLAN_FLAGS, 0x20, 0x20)), -EINVAL,
		 "8021q: Invalid VLAN flags"},
		// Validation looks at flags & mask only; the flag change then refuses the mask.
		{link, vlan_kind(a_u16(IFLA_VLAN_ID, 5) + a_pair(IFLA_VLAN_FLAGS, 0, 0x20)), -EINVAL, ""},
		{link, vlan_kind(a_be16(IFLA_VLAN_PROTOCOL, 0x8100)), -EINVAL, "8021q: VLAN id not specified"},
		{"", vlan_kind(a_u16(IFLA_VLAN_ID, 5)), -EINVAL, "8021q: link not specified"},
		{a_u32(LA_LINK, 999), vlan_kind(a_u16(IFLA_VLAN_ID, 5)), -ENODEV, "8021q: link does not exist"},
		{link + a_u32(LA_MTU, 1600), vlan_kind(a_u16(IFLA_VLAN_ID, 5)), -EINVAL, ""},
		{link + a_str(LA_IFNAME, "config"), vlan_kind(a_u16(IFLA_VLAN_ID, 5)), -EINVAL, ""},
	};
	for (auto &c : cases) {
		krtnl_answer a = create(c.attrs, c.kind);
		EXPECT_EQ(a.err, c.err) << c.msg;
		if (*c.msg)
			EXPECT_EQ(a.text, c.msg);
	}
	// No refused request may leave a VLAN id reference or a half-made device behind.
	EXPECT_FALSE(r->vlan_data);
	EXPECT_FALSE(dev("config"));

	krtnl_answer a = create(link + a_str(LA_IFNAME, "eth0.5"), vlan_kind(a_u16(IFLA_VLAN_ID, 5)));
	ASSERT_EQ(a.err, 0) << a.text;
	ASSERT_TRUE(dev("eth0.5"));
	EXPECT_EQ(dev("eth0.5")->mtu, 1500u);
	// A new name with the same id: the id alone makes it a duplicate.
	a = create(link + a_str(LA_IFNAME, "again"), vlan_kind(a_u16(IFLA_VLAN_ID, 5)));
	EXPECT_EQ(a.err, -EEXIST);
	EXPECT_EQ(a.text, "8021q: VLAN device already exists");
}

TEST_F(vlan_link_test, link_information_and_proc_files)
{
	struct net_device *r = real("eth0");
	std::string data = a_u16(IFLA_VLAN_ID, 5) + a_be16(IFLA_VLAN_PROTOCOL, 0x88a8) +
			   a_nest(IFLA_VLAN_INGRESS_QOS, a_pair(IFLA_VLAN_QOS_MAPPING, 2, 7)) +
			   a_nest(IFLA_VLAN_EGRESS_QOS, a_pair(IFLA_VLAN_QOS_MAPPING, 4, 3) +
							     a_pair(IFLA_VLAN_QOS_MAPPING, 6, 0));
	krtnl_answer a = create(a_u32(LA_LINK, (u32)r->ifindex) + a_str(LA_IFNAME, "v5"), vlan_kind(data));
	ASSERT_EQ(a.err, 0) << a.text;
	struct net_device *v = dev("v5");
	ASSERT_TRUE(v);

	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	// Called directly on an empty buffer, so the bytes hold the VLAN attributes and nothing around
	// them. The comparison below therefore also fixes their order.
	ASSERT_EQ(vlan_link_ops.fill_info(skb, v), 0);
	std::string got((const char *)skb->data, skb->len);
	kfree_skb(skb);
	// The mapping of 6 to 0 is missing here because a zero priority is not reported. The two
	// mapping lists come without the nested flag, hence nl_attr and not a_nest.
	std::string want = a_be16(IFLA_VLAN_PROTOCOL, 0x88a8) + a_u16(IFLA_VLAN_ID, 5) +
			   a_pair(IFLA_VLAN_FLAGS, 1, 0xffffffff) +
			   nl_attr(IFLA_VLAN_INGRESS_QOS, a_pair(IFLA_VLAN_QOS_MAPPING, 2, 7)) +
			   nl_attr(IFLA_VLAN_EGRESS_QOS, a_pair(IFLA_VLAN_QOS_MAPPING, 4, 3));
	EXPECT_EQ(got, want);
	// An upper bound for what is written: the attributes above take 60 bytes (8 + 8 + 12, then 16
	// for each mapping list) against the 68 announced.
	EXPECT_EQ(vlan_link_ops.get_size(v), 28u + 20u + 20u);

	EXPECT_EQ(read("vlan/config"), "VLAN Dev name\t | VLAN ID\n"
				       "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
				       "v5             | 5  | eth0\n");
	// The private flags depend on how the device was set up, so they are printed from the device
	// instead of being fixed in the text.
	char head[128];
	snprintf(head, sizeof(head), "v5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: %llx\n",
		 (unsigned long long)v->priv_flags);
	// Unlike the link attributes, the proc text lists the mapping 6:0, since the entry exists in
	// the map. The counters are zero because no frame passed the device.
	EXPECT_EQ(read("vlan/v5"), std::string(head) +
					   "         total frames received            0\n"
					   "          total bytes received            0\n"
					   "      Broadcast/Multicast Rcvd            0\n"
					   "\n"
					   "      total frames transmitted            0\n"
					   "       total bytes transmitted            0\n"
					   "Device: eth0\n"
					   "INGRESS priority mappings: 0:0  1:0  2:7  3:0  4:0  5:0  6:0 7:0\n"
					   " EGRESS priority mappings: 4:3 6:0 \n");
}

/* ---- Receive aggregation ---- */

TEST_F(vlan_test, gro_without_an_inner_handler_flushes)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	u8 *p = (u8 *)skb_put(skb, 8);
	// The data starts at the VLAN header: id 5, then an inner type for which no handler is
	// registered.
	put_unaligned_be16(5, p);
	put_unaligned_be16(0x1234, p + 2);
	// The aggregation state lives in the control block, so it is cleared to make the flush flag
	// below the result of this call.
	memset(skb->cb, 0, sizeof(skb->cb));
	LIST_HEAD(held);
	EXPECT_EQ(vlan_gro_receive(&held, skb), nullptr);
	EXPECT_EQ(GRO_CB(skb)->flush_now, 1);
	EXPECT_EQ(vlan_gro_complete(skb, 0), -ENOENT);
	kfree_skb(skb);
}

/* ---- Netpoll, forward path, time stamping and MACsec on the real device ---- */

TEST_F(vlan_test, netpoll_on_a_vlan_sends_through_the_real_device)
{
	struct net_device *sw = real("eth1");
	struct net_device *vs = vlan(sw, 5), *bare = vlan(sw, 6);
	ASSERT_EQ(set_up(vs, true), 0);
	ASSERT_EQ(set_up(bare, true), 0);
	// Zeroed, because setup is given nothing but this structure and the device.
	auto *np = (struct netpoll *)kzalloc(sizeof(struct netpoll), GFP_KERNEL);
	rtnl_lock();
	ASSERT_EQ(__netpoll_setup(np, vs), 0);
	rtnl_unlock();
	struct netpoll *lower = vlan_dev_priv(vs)->netpoll;
	ASSERT_TRUE(lower);
	EXPECT_EQ(lower->dev, sw);
	EXPECT_TRUE(sw->netpoll_info) << "the real device is attached too";

	// With interrupts off the VLAN device sends by polling the real device, tagged in software.
	auto frame = [&](struct net_device *d) {
		// Allocated with interrupts off, so the allocation must not sleep.
		struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
		skb_reserve(skb, 32);
		memset(skb_put(skb, 40), 0, 40);
		put_unaligned_be16(ETHERTYPE_IPV4, skb->data + 12);
		skb_reset_mac_header(skb);
		skb->dev = d;
		return skb;
	};
	local_irq_disable();
	// Calls the driver hook directly, without the queueing layer in between.
	EXPECT_EQ(vs->device_ops->ndo_start_xmit(frame(vs), vs), NETDEV_TX_OK);
	EXPECT_EQ(bare->device_ops->ndo_start_xmit(frame(bare), bare), NETDEV_TX_OK) << "no handle: dropped";
	local_irq_enable();
	// One frame only: the one from the VLAN device without a netpoll handle did not get here.
	ASSERT_EQ(fix_of(sw)->sent.size(), 1u);
	EXPECT_EQ(get_unaligned_be16(fix_of(sw)->sent[0]->data + 12), 0x8100);
	EXPECT_EQ(get_unaligned_be16(fix_of(sw)->sent[0]->data + 14), 5);

	rtnl_lock();
	__netpoll_free(np);
	rtnl_unlock();
	EXPECT_EQ(vlan_dev_priv(vs)->netpoll, nullptr);
	EXPECT_EQ(vs->netpoll_info, nullptr);
	EXPECT_EQ(sw->netpoll_info, nullptr) << "the real device's record goes with ours";

	// A real device that cannot be polled refuses, and the VLAN device keeps nothing.
	constexpr u64 no_netpoll = 0x80; // the private flag of devices that cannot be polled
	sw->priv_flags |= no_netpoll;
	np = (struct netpoll *)kzalloc(sizeof(struct netpoll), GFP_KERNEL);
	rtnl_lock();
	EXPECT_EQ(__netpoll_setup(np, vs), -ENOTSUPP);
	rtnl_unlock();
	EXPECT_EQ(vlan_dev_priv(vs)->netpoll, nullptr);
	EXPECT_EQ(vs->netpoll_info, nullptr);
	sw->priv_flags &= ~no_netpoll;
	// After a refused setup the structure still belongs to the caller.
	kfree(np);
}

TEST_F(vlan_test, forward_path_steps_through_each_vlan_to_the_real_device)
{
	struct net_device *eth = real("eth0");
	struct net_device *outer = vlan(eth, 100);
	struct net_device *inner = vlan(outer, 7);
	const u8 daddr[6] = {0x02, 0, 0, 0, 0, 0x77};
	struct net_device_path_stack stack;
	// Walks down from the innermost device and records one step for each: ids 7 and 100, then the
	// Ethernet device as the end.
	ASSERT_EQ(dev_fill_forward_path(inner, daddr, &stack), 0);
	ASSERT_EQ(stack.num_paths, 3);
	const struct net_device *want[3] = {inner, outer, eth};
	const u16 vids[2] = {7, 100};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(stack.path[i].dev, want[i]) << i;
		EXPECT_EQ(stack.path[i].type, i < 2 ? (u32)DEV_PATH_VLAN : (u32)DEV_PATH_ETHERNET) << i;
		if (i < 2) {
			// The step's data is copied out into the typed structure before its fields are read.
			struct net_device_path_vlan tag;
			memcpy(&tag, stack.path[i].data, sizeof(tag));
			EXPECT_EQ(tag.id, vids[i]);
			EXPECT_EQ(tag.proto, cpu_to_be16(ETHERTYPE_8021Q));
		}
	}
	// A third tag does not fit the path's list of two.
	struct net_device *third = vlan(inner, 9);
	struct net_device_path_ctx ctx = {};
	ctx.dev = third;
	// As if two tags had been collected already, which fills the list.
	ctx.num_vlans = 2;
	struct net_device_path p = {};
	EXPECT_EQ(third->device_ops->ndo_fill_forward_path(&ctx, &p), -ENOSPC);
	// The walk over three VLAN devices gives a plain -1, not the error of the step that failed.
	EXPECT_EQ(dev_fill_forward_path(third, daddr, &stack), -1);
}

// Shared by the hooks below and global, so a test clears it before it starts counting.
struct tstamp_calls {
	std::vector<std::string> calls;
} tstamps;
int ts_get(struct net_device *, struct kernel_hwtstamp_config *cfg)
{
	tstamps.calls.push_back("get");
	// A value the caller can recognise, to show that the answer gets back through the VLAN device.
	cfg->rx_filter = 1;
	return 0;
}
int ts_set(struct net_device *, struct kernel_hwtstamp_config *cfg, struct netlink_ext_ack *)
{
	tstamps.calls.push_back("set " + std::to_string(cfg->tx_type));
	return 0;
}
// Logs the name in the request, which shows whether it was changed to the real device's.
int ts_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	tstamps.calls.push_back("ioctl " + std::to_string(cmd) + " " + ifr->ifr_name);
	return 0;
}
const struct net_device_ops ts_ops = {
	.ndo_start_xmit = fix_xmit,
	.ndo_hwtstamp_get = ts_get,
	.ndo_hwtstamp_set = ts_set,
};
// Has no time-stamp hooks, which forces the way through the ioctl.
const struct net_device_ops ts_ioctl_ops = {
	.ndo_start_xmit = fix_xmit,
	.ndo_eth_ioctl = ts_ioctl,
};

TEST_F(vlan_test, time_stamp_configuration_goes_to_the_real_device)
{
	struct net_device *a = real("eth0"), *b = real("eth1");
	a->device_ops = &ts_ops;
	b->device_ops = &ts_ioctl_ops;
	struct net_device *va = vlan(a, 5), *vb = vlan(b, 5);
	tstamps.calls.clear();
	struct kernel_hwtstamp_config cfg = {};
	cfg.tx_type = 1;
	EXPECT_EQ(va->device_ops->ndo_hwtstamp_get(va, &cfg), 0);
	EXPECT_EQ(cfg.rx_filter, 1);
	EXPECT_EQ(va->device_ops->ndo_hwtstamp_set(va, &cfg, nullptr), 0);
	// Without time-stamp operations the real device's ioctl gets the request under its own name.
	struct ifreq ifr = {};
	// The request starts out under the VLAN device's name, yet the log below shows "eth1".
	strscpy(ifr.ifr_name, vb->name, sizeof(ifr.ifr_name));
	// The ioctl way passes on the original request, so the configuration has to point to it.
	cfg.ifr = &ifr;
	EXPECT_EQ(vb->device_ops->ndo_hwtstamp_set(vb, &cfg, nullptr), 0);
	EXPECT_EQ(vb->device_ops->ndo_hwtstamp_get(vb, &cfg), 0);
	EXPECT_EQ(tstamps.calls, (std::vector<std::string>{"get", "set 1", "ioctl 35248 eth1", "ioctl 35249 eth1"}));

	// A real device in another namespace is not configured through us; an absent one is -19.
	tstamps.calls.clear();
	struct net_namespace *home = va->nd_net;
	static struct net_namespace elsewhere;
	va->nd_net = &elsewhere;
	EXPECT_EQ(va->device_ops->ndo_hwtstamp_set(va, &cfg, nullptr), -EOPNOTSUPP);
	// Put back at once, before TearDown unregisters the device.
	va->nd_net = home;
	clear_bit(STATE_PRESENT, &a->state_bits);
	EXPECT_EQ(va->device_ops->ndo_hwtstamp_get(va, &cfg), -ENODEV);
	set_bit(STATE_PRESENT, &a->state_bits);
	EXPECT_TRUE(tstamps.calls.empty());
	// TearDown then works with the ordinary fixture operations again.
	a->device_ops = &fix_ops;
	b->device_ops = &fix_ops;
}

struct macsec_ctx_seen {
	struct macsec_context *ctx = nullptr;
} macsec_seen;
// Returns 7, which is neither success nor an error, so the result can only have come from here.
int macsec_op_3(struct macsec_context *ctx)
{
	macsec_seen.ctx = ctx;
	return 7;
}

TEST_F(vlan_test, macsec_operations_go_to_the_same_slot_of_the_real_device)
{
	struct net_device *a = real("eth0"), *b = real("eth1");
	struct macsec_ops table = {};
	// Slot 3 alone is filled, so an operation passed to a wrong slot would show up.
	table.op[3] = macsec_op_3;
	a->macsec_ops = &table;
	struct net_device *va = vlan(a, 5), *vb = vlan(b, 5);
	ASSERT_EQ(va->macsec_ops, &vlan_macsec_ops);
	struct macsec_context ca = {va}, cb = {vb};
	for (unsigned int i = 0; i < MACSEC_OFFLOAD_OPS; i++) {
		// An empty slot in an existing table counts as success with 0, while a real device without
		// any table is not supported.
		EXPECT_EQ(vlan_macsec_ops.op[i](&ca), i == 3 ? 7 : 0) << "slot " << i;
		EXPECT_EQ(vlan_macsec_ops.op[i](&cb), -EOPNOTSUPP) << "no table, slot " << i;
	}
	// The context is handed on as the same object, not as a copy.
	EXPECT_EQ(macsec_seen.ctx, &ca);
	// The table is on this stack frame and the device lives until TearDown, so it is detached
	// first.
	a->macsec_ops = nullptr;
}

} // namespace

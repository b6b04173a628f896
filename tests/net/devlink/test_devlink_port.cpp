// Devlink ports: registration and its refusals, the type warning, types
// that follow a network device through its events, physical port names
// and the switch id the network core asks for, the port handle in link
// messages, and the port commands (get with the port function, set with
// its checks, new, delete, split).
#include <optional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/krtnl.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

class devlink_port_test : public kdl_test {
protected:
	// Runs once before the first test of the suite. Besides devlink, the tests need the network
	// core for registering devices and the clock for moving time on.
	static void SetUpTestSuite()
	{
		kdevlink_boot();
		krtnl_boot();
		ktest_time_boot();
	}
	// Bus and device name plus port index: what a port command needs to find its port.
	std::string port_attrs(const char *dev, u32 index)
	{
		return dl_handle(dev) + nl_attr(DL_A_PORT_INDEX, nl_u32(index));
	}
	/* A function nest with the nested flag. */
	static std::string fn(const std::string &inner) { return nl_attr(DL_A_PORT_FUNCTION | NLA_F_NESTED, inner); }
};

/* A network device (not registered) carrying the port. */
struct net_device *carrier(struct devlink_port *port, const char *name = "dlp%d")
{
	// The %d in the default name is a template that registration would fill in; most callers only
	// ask about the port and never register the device.
	struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, krtnl_dev_setup, 1, 1);
	if (dev)
		dev->devlink_port = port;
	return dev;
}

// Asks the network core for the port's name through a temporary device. The port may be null, and
// len may not exceed the 32 bytes of buf. On an error the result is an empty string and only *err
// counts.
std::string name_of(struct devlink_port *port, size_t len, int *err)
{
	struct net_device *dev = carrier(port);
	// If a call returned 0 without writing a name, "untouched" would come back and fail the
	// comparison.
	char buf[32] = "untouched";
	rtnl_lock();
	*err = dev_get_phys_port_name(dev, buf, len);
	rtnl_unlock();
	free_netdev(dev);
	return *err ? "" : buf;
}

TEST_F(devlink_port_test, physical_port_names_by_flavour)
{
	ktest_expect_warning("net/devlink/port.cpp:");
	struct devlink *dl = instance("names");
	kdl_drv *drv = kdl_drv_of(dl);
	// Gives the "l2" in front of the port's name; only its index matters here.
	struct devlink_linecard card = {};
	card.index = 2;

	// Port 3, subport 1, on card 2: "l2p3s1".
	struct devlink_port_attrs split = kdl_phys_attrs(3);
	split.split = 1;
	split.phys.split_subport_number = 1;
	kdl_port *on_card = kdl_port_make(drv, split);
	devlink_port_linecard_set(&on_card->port, &card);
	struct devlink_port_attrs vf = {};
	vf.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
	// In order controller 1, PF 0, VF 5, external, which gives "c1pf0vf5". With external cleared
	// in the copy below, the controller part goes away and "pf0vf5" is left.
	vf.pci_vf = {1, 0, 5, 1};
	struct devlink_port_attrs vf_local = vf;
	vf_local.pci_vf.external = 0;
	struct devlink_port_attrs pf = {};
	pf.flavour = DEVLINK_PORT_FLAVOUR_PCI_PF;
	// Controller 7 is set but must not show, since the function is not external: the name is just
	// "pf2".
	pf.pci_pf = {7, 2, 0};
	struct devlink_port_attrs sf = {};
	sf.flavour = DEVLINK_PORT_FLAVOUR_PCI_SF;
	// Here the SF number comes before the PF: controller 3, SF 9, PF 1, external, so "c3pf1sf9".
	sf.pci_sf = {3, 9, 1, 1};

	// len is the buffer size offered, end byte included. "l2p3s1" has 6 characters, so 6 bytes
	// fail and 7 are enough. With 3 bytes "c1" and its end already fill the buffer, leaving no
	// room for the rest of the VF name.
	struct case_t {
		const char *what;
		struct devlink_port *port;
		size_t len;
		int err;
		const char *name;
	} cases[] = {
		{"physical, split, on a card", &on_card->port, 16, 0, "l2p3s1"},
		{"the same in 4 bytes", &on_card->port, 4, -EINVAL, ""},
		{"exactly filled", &on_card->port, 6, -EINVAL, ""},
		{"one byte to spare", &on_card->port, 7, 0, "l2p3s1"},
		{"plain physical", &kdl_port_make(drv, kdl_phys_attrs(12))->port, 16, 0, "p12"},
		{"external VF", &kdl_port_make(drv, vf)->port, 16, 0, "c1pf0vf5"},
		{"local VF", &kdl_port_make(drv, vf_local)->port, 16, 0, "pf0vf5"},
		{"external VF, the controller fills", &kdl_port_make(drv, vf)->port, 3, -EINVAL, ""},
		{"local PF", &kdl_port_make(drv, pf)->port, 16, 0, "pf2"},
		{"external SF", &kdl_port_make(drv, sf)->port, 16, 0, "c3pf1sf9"},
		{"virtual", &kdl_port_make(drv, kdl_phys_attrs(0, DEVLINK_PORT_FLAVOUR_VIRTUAL))->port, 16, -EOPNOTSUPP, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		int err;
		EXPECT_EQ(name_of(c.port, c.len, &err), c.name);
		EXPECT_EQ(err, c.err);
	}

	// CPU, inter-switch and unused ports have no name to give, and saying so is the driver's mistake.
	for (auto f : {DEVLINK_PORT_FLAVOUR_CPU, DEVLINK_PORT_FLAVOUR_DSA, DEVLINK_PORT_FLAVOUR_UNUSED}) {
		SCOPED_TRACE(f);
		// A new capture for each flavour, so the count of one warning holds for each of them
		// separately.
		KlogCapture log;
		int err;
		name_of(&kdl_port_make(drv, kdl_phys_attrs(1, f))->port, 16, &err);
		EXPECT_EQ(err, -EINVAL);
		EXPECT_EQ(kdl_warnings(log, "net/devlink/port"), 1);
	}
	// Without attributes, and without a port at all.
	kdl_drv_of(dl)->ports.push_back(std::make_unique<kdl_port>());
	int err;
	// This port was pushed without any attributes being set, so it has no flavour to build a name
	// from. The answer is -EOPNOTSUPP, not the -EINVAL of the flavours above.
	name_of(&drv->ports.back()->port, 16, &err);
	EXPECT_EQ(err, -EOPNOTSUPP);
	name_of(nullptr, 16, &err);
	EXPECT_EQ(err, -EOPNOTSUPP);
	// The devlink answer itself, for a device without a port.
	struct net_device *bare = carrier(nullptr);
	char none[16];
	// Called directly and not through the network core, but still under RTNL, because the function
	// asserts that lock.
	rtnl_lock();
	EXPECT_EQ(devlink_netdev_phys_port_name_get(bare, none, sizeof(none)), -EOPNOTSUPP);
	rtnl_unlock();
	free_netdev(bare);

	// Asked without RTNL: warned of once, and answered.
	struct net_device *dev = carrier(&on_card->port);
	char buf[16];
	KlogCapture log;
	EXPECT_EQ(devlink_netdev_phys_port_name_get(dev, buf, sizeof(buf)), 0);
	// The second call is there to show that the assertion reports once only, while both calls
	// still return the name.
	EXPECT_EQ(devlink_netdev_phys_port_name_get(dev, buf, sizeof(buf)), 0);
	EXPECT_TRUE(log.contains("RTNL: assertion failed at net/devlink/port"));
	EXPECT_EQ(kdl_warnings(log), 1);
	free_netdev(dev);
}

TEST_F(devlink_port_test, the_switch_id_is_cut_to_32_bytes_and_given_to_the_network_core)
{
	ktest_expect_warning("net/devlink/port.cpp:");
	struct devlink *dl = instance("swid");
	struct devlink_port_attrs a = kdl_phys_attrs(1);
	// Filled completely, so that the last byte kept after the cut can be recognised further down.
	memset(a.switch_id.id, 0xab, sizeof(a.switch_id.id));
	a.switch_id.id_len = 40;
	// The capture has to start before the port is made, because that is when the attributes are
	// set and the length of 40 is noticed.
	KlogCapture log;
	kdl_port *kp = kdl_port_make(kdl_drv_of(dl), a);
	EXPECT_EQ(kdl_warnings(log, "net/devlink/port"), 1);
	EXPECT_EQ(kp->port.attrs.switch_id.id_len, 32);
	EXPECT_TRUE(kp->port.switch_port);

	struct net_device *dev = carrier(&kp->port);
	struct netdev_phys_item_id ppid = {};
	// The device has no switch id of its own, so the core's answer comes from the port it carries.
	EXPECT_EQ(dev_get_port_parent_id(dev, &ppid, false), 0);
	EXPECT_EQ(ppid.id_len, 32);
	EXPECT_EQ(ppid.id[31], 0xab);
	// A port without a switch id has none to give.
	dev->devlink_port = &kdl_port_make(kdl_drv_of(dl), kdl_phys_attrs(2))->port;
	EXPECT_EQ(dev_get_port_parent_id(dev, &ppid, false), -EOPNOTSUPP);
	free_netdev(dev);
}

TEST_F(devlink_port_test, registration_refuses_a_taken_index_and_warns_of_misuse)
{
	ktest_expect_warning("net/devlink/port.cpp:");
	struct devlink *dl = instance("reg");
	// Opened before the first port is registered, so the port's announcement is the first thing it
	// receives.
	struct socket *mon = sock(true);
	kdl_port *first = port(dl, 5, kdl_phys_attrs(5));
	auto a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_PORT_NEW);

	kdl_port *second = kdl_port_make(kdl_drv_of(dl), kdl_phys_attrs(6));
	// Index 5 belongs to the first port. The refusal must leave the second one unregistered, so
	// that it can be registered with index 6 afterwards, and must announce nothing.
	EXPECT_EQ(devlink_port_register_with_ops(dl, &second->port, 5, nullptr), -EBUSY);
	EXPECT_FALSE(second->port.registered);
	EXPECT_EQ(devlink_port_lookup(dl, 5), &first->port);
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// Without operations the port gets the empty table.
	EXPECT_EQ(devlink_port_register_with_ops(dl, &second->port, 6, nullptr), 0);
	ASSERT_NE(second->port.ops, nullptr);
	// The table is there but its slots are null, so a slot can be tested without first testing the
	// table.
	EXPECT_EQ(second->port.ops->port_split, nullptr);

	// A setter on a registered port warns once and still applies.
	KlogCapture log;
	struct devlink_port_attrs changed = kdl_phys_attrs(8);
	devlink_port_attrs_set(&first->port, &changed);
	// Set twice to show that the warning is not repeated.
	devlink_port_attrs_set(&first->port, &changed);
	EXPECT_EQ(kdl_warnings(log, "net/devlink/port"), 1);
	EXPECT_EQ(first->port.attrs.phys.port_number, 8u);
}

TEST_F(devlink_port_test, the_type_warning_comes_once_after_an_hour_and_never_for_cpu_ports)
{
	struct devlink *dl = instance("warn");
	KlogCapture log;
	// Counts the matching log lines so far; the capture lives for the whole test, so the number
	// only grows.
	auto warned = [&] {
		int n = 0;
		for (auto &t : log.texts())
			n += t.find("Type was not set for devlink port.") != std::string::npos;
		return n;
	};
	kdl_port *cpu = port(dl, 1, kdl_phys_attrs(1, DEVLINK_PORT_FLAVOUR_CPU));
	kdl_port *phys = port(dl, 2, kdl_phys_attrs(2));
	// A CPU port is never given the delayed work, so no amount of waiting can make it warn.
	EXPECT_FALSE(delayed_work_pending(&cpu->port.type_warn_dw));
	ktest_tick(3600 * HZ - 1);
	// If the work had been queued too early, it would have run by the end of the flush, so the
	// count of 0 does not depend on timing.
	flush_workqueue(system_wq);
	EXPECT_EQ(warned(), 0) << "never early";
	// Timers this far out fire within an eighth of their delay.
	ktest_tick(3600 * HZ / 8 + 1);
	// Has to be checked before the flush below: flush_delayed_work() runs work that is still
	// waiting for its timer, which would hide a timer that never fired.
	EXPECT_FALSE(timer_pending(&phys->port.type_warn_dw.timer)) << "fired by itself";
	flush_delayed_work(&phys->port.type_warn_dw);
	EXPECT_EQ(warned(), 1) << "only the physical port";
	// The work does not start itself again, so the warning comes once.
	EXPECT_FALSE(delayed_work_pending(&phys->port.type_warn_dw));

	// A type cancels it, taking the type away starts it again.
	kdl_port *typed = port(dl, 3, kdl_phys_attrs(3));
	EXPECT_TRUE(delayed_work_pending(&typed->port.type_warn_dw));
	// No network device is attached to the port, which is why setting and clearing the type by
	// hand each leave a message in the log.
	devlink_port_type_eth_set(&typed->port);
	EXPECT_FALSE(delayed_work_pending(&typed->port.type_warn_dw));
	EXPECT_TRUE(log.contains("devlink port type for port 3 set to Ethernet without a software interface reference, "
				 "device type not supported by the kernel?"));
	devlink_port_type_clear(&typed->port);
	EXPECT_TRUE(log.contains("devlink port type for port 3 cleared without a software interface reference"));
	EXPECT_EQ(typed->port.type, DEVLINK_PORT_TYPE_NOTSET);
	// Without a type the port is back where it was after registration, and the hour begins anew.
	EXPECT_TRUE(delayed_work_pending(&typed->port.type_warn_dw));
}

TEST_F(devlink_port_test, the_port_follows_its_network_device)
{
	ktest_expect_warning("net/devlink/port.cpp:");
	struct devlink *dl = instance("follow");
	kdl_port *kp = port(dl, 1, kdl_phys_attrs(1));
	struct socket *s = sock(), *mon = sock(true);
	struct net_device *dev = carrier(&kp->port, "swfollow");
	// Nothing sets the port's type here; registering a device that carries the port is enough for
	// devlink to pick it up from the device's events.
	ASSERT_EQ(register_netdev(dev), 0);
	EXPECT_EQ(kp->port.type, DEVLINK_PORT_TYPE_ETH);
	EXPECT_EQ(kp->port.type_eth.netdev, dev);
	EXPECT_EQ(kp->port.type_eth.ifindex, dev->ifindex);
	EXPECT_STREQ(kp->port.type_eth.ifname, "swfollow");
	EXPECT_GE(read_all(mon).msgs.size(), 2u) << "post-init and register each announce";

	auto a = ask(s, DL_CMD_PORT_GET, port_attrs("follow", 1));
	ASSERT_EQ(a.msgs.size(), 1u);
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_PORT_TYPE], nl_u16(2));
	EXPECT_EQ(nl_get_u32(m[DL_A_PORT_NETDEV_IFINDEX]), (u32)dev->ifindex);
	EXPECT_EQ(m[DL_A_PORT_NETDEV_NAME], nl_str("swfollow"));
	// Nobody asked for a type: it came from the device, so no desired type is reported.
	EXPECT_EQ(m.count(DL_A_PORT_DESIRED_TYPE), 0u);

	// Renamed: the new name is copied.
	rtnl_lock();
	// The port keeps its own copy of the interface name, which would go stale if the rename event
	// were missed. A rename needs RTNL held.
	EXPECT_EQ(dev_change_name(dev, "swrenamed"), 0);
	rtnl_unlock();
	EXPECT_STREQ(kp->port.type_eth.ifname, "swrenamed");

	unregister_netdev(dev);
	// Unregistering the device takes the type away again, so the port keeps no pointer to a device
	// that is about to be freed.
	EXPECT_EQ(kp->port.type, DEVLINK_PORT_TYPE_NOTSET);
	free_netdev(dev);

	// A device whose driver forgot to register the port: warned of, nothing scheduled or announced.
	kdl_port *loose = kdl_port_make(kdl_drv_of(dl), kdl_phys_attrs(5));
	// Drops the messages about the first device, so that silence can be checked for the second.
	read_all(mon);
	KlogCapture log;
	dev = carrier(&loose->port, "swloose");
	ASSERT_EQ(register_netdev(dev), 0);
	// The type is still set on the unregistered port; only the announcement and the timer are left
	// out.
	EXPECT_EQ(loose->port.type, DEVLINK_PORT_TYPE_ETH);
	EXPECT_EQ(kdl_warnings(log, "net/devlink/port"), 1);
	EXPECT_TRUE(read_all(mon).msgs.empty());
	unregister_netdev(dev);
	free_netdev(dev);

	// A device that gives a switch id of its own contradicts the port's: warned of.
	static int parent_id_err;
	static struct net_device_ops own_id = krtnl_dev_ops;
	own_id.ndo_get_port_parent_id = [](struct net_device *, struct netdev_phys_item_id *) { return parent_id_err; };
	// A callback that answers -EOPNOTSUPP gives no id, so there is nothing to contradict and no
	// warning; an answer of 0 counts as an id and brings one.
	for (auto [err, warnings] : {std::pair{-EOPNOTSUPP, 0}, std::pair{0, 1}}) {
		SCOPED_TRACE(err);
		parent_id_err = err;
		KlogCapture ids;
		dev = carrier(&kp->port, "swownid");
		// Must be in place before registration, because the check is made while the device
		// registers.
		dev->device_ops = &own_id;
		ASSERT_EQ(register_netdev(dev), 0);
		EXPECT_EQ(kdl_warnings(ids, "net/devlink/port"), warnings);
		unregister_netdev(dev);
		free_netdev(dev);
	}
}

TEST_F(devlink_port_test, the_link_message_embeds_the_port_handle)
{
	struct devlink *dl = instance("linkmsg");
	kdl_port *kp = port(dl, 7, kdl_phys_attrs(7));
	// Bus "platform" (9 bytes with its end) takes 16, "linkmsg" 12, the index 8.
	EXPECT_EQ(devlink_port_handle_size(&kp->port), 36u);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_EQ(devlink_port_handle_fill(skb, &kp->port), 0);
	// The filled length must equal the size announced beforehand, since a caller reserves room in
	// its message by that size.
	EXPECT_EQ(skb->len, 36u);
	std::string got((const char *)skb->data, skb->len);
	// Byte for byte the attributes a user sends to name this port, so the handle can be used in a
	// port command as it is.
	EXPECT_EQ(got, dl_handle("linkmsg") + nl_attr(DL_A_PORT_INDEX, nl_u32(7)));
	kfree_skb(skb);
}

// Type requests: the driver decides; the same type changes nothing; no slot refuses even that.
TEST_F(devlink_port_test, set_type_asks_the_driver_only_for_a_change)
{
	struct devlink *dl = instance("type");
	kdl_port *kp = port(dl, 1, kdl_phys_attrs(1));
	struct socket *s = sock(), *mon = sock(true);
	auto set = [&](u16 type) {
		return ask(s, DL_CMD_PORT_SET, port_attrs("type", 1) + nl_attr(DL_A_PORT_TYPE, nl_u16(type)));
	};

	EXPECT_EQ(set(DEVLINK_PORT_TYPE_NOTSET).err, -ERANGE) << "the policy refuses type 0";
	// Written by hand, with no network device, so that the next request names the type the port
	// already has.
	kp->port.type = DEVLINK_PORT_TYPE_ETH;
	EXPECT_EQ(set(DEVLINK_PORT_TYPE_ETH).err, 0);
	EXPECT_TRUE(kp->calls.empty());
	EXPECT_TRUE(read_all(mon).msgs.empty());
	kp->type_result = -EIO;
	EXPECT_EQ(set(DEVLINK_PORT_TYPE_IB).err, -EIO);
	// The desired type is stored only after the driver agreed; a refused request leaves no trace
	// in the port.
	EXPECT_EQ(kp->port.desired_type, DEVLINK_PORT_TYPE_NOTSET);
	kp->type_result = 0;
	EXPECT_EQ(set(DEVLINK_PORT_TYPE_AUTO).err, 0);
	// The refused InfiniBand request (3) is listed as well, because the driver was asked; the
	// request for Ethernet is not.
	EXPECT_EQ(kp->calls, (std::vector<std::string>{"type 3", "type 1"}));
	auto a = read_all(mon);
	// Of all the requests so far only the successful change was announced.
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_PORT_DESIRED_TYPE], nl_u16(1));

	kp->ops.port_type_set = nullptr;
	// The port is already Ethernet, so nothing would change, yet the missing slot is looked at
	// first.
	EXPECT_EQ(set(DEVLINK_PORT_TYPE_ETH).err, -EOPNOTSUPP);
	// The type was set by hand with no device behind it, so no event will clear it before the port
	// goes.
	kp->port.type = DEVLINK_PORT_TYPE_NOTSET;
}

TEST_F(devlink_port_test, split_checks_the_port_and_the_count)
{
	struct devlink *dl = instance("split");
	// Three ports for three answers: the first can be split over its 4 lanes, the second has lanes
	// but is not splittable, and the third is itself the result of a split.
	struct devlink_port_attrs four = kdl_phys_attrs(1);
	four.splittable = 1;
	four.lanes = 4;
	kdl_port *kp = port(dl, 1, four);
	struct devlink_port_attrs whole = kdl_phys_attrs(2);
	whole.lanes = 4;
	struct devlink_port_attrs part = kdl_phys_attrs(3);
	part.split = 1;
	port(dl, 2, whole);
	port(dl, 3, part);
	struct socket *s = sock();
	auto split = [&](u32 index, u32 count) {
		return ask(s, DL_CMD_PORT_SPLIT, port_attrs("split", index) + nl_attr(DL_A_PORT_SPLIT_COUNT, nl_u32(count)));
	};
	// With 4 lanes the counts 4 and 2 pass; 3 does not divide the lanes, 8 is more than there are,
	// and 1 and 0 would split nothing. Ports 2 and 3 get a valid count, so their refusal is about
	// the port.
	struct case_t {
		u32 index, count;
		int err;
		const char *msg;
	} cases[] = {
		{1, 4, 0, ""},	 {1, 2, 0, ""},
		{1, 3, -EINVAL, "Invalid split count"},
		{1, 8, -EINVAL, "Invalid split count"},
		{1, 1, -EINVAL, "Invalid split count"},
		{1, 0, -EINVAL, "Invalid split count"},
		{2, 2, -EINVAL, "Port cannot be split"},
		{3, 2, -EINVAL, "Port cannot be split further"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.index) + " into " + std::to_string(c.count));
		auto a = split(c.index, c.count);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// Only the two accepted counts reached the driver.
	EXPECT_EQ(kp->calls, (std::vector<std::string>{"split 4", "split 2"}));

	auto a = ask(s, DL_CMD_PORT_SPLIT, port_attrs("split", 1));
	EXPECT_EQ(a.err, -EINVAL);
	ASSERT_TRUE(a.ack.count(NLERR_ATTR_MISSING_TYPE));
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_PORT_SPLIT_COUNT);
	kp->ops.port_split = nullptr;
	EXPECT_EQ(split(1, 2).err, -EOPNOTSUPP);
	// Unsplitting has a slot of its own and still works after the split slot is gone.
	EXPECT_EQ(ask(s, DL_CMD_PORT_UNSPLIT, port_attrs("split", 1)).err, 0);
	EXPECT_EQ(kp->calls.back(), "unsplit");
}

// The port message: attributes in order, the function nest without the nested flag.
TEST_F(devlink_port_test, the_port_message_carries_attributes_and_the_function)
{
	ktest_expect_warning("net/devlink/port.cpp:");
	struct devlink *dl = instance("msg");
	struct devlink_port_attrs vf = {};
	vf.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
	// Controller 1, PF 0, VF 5, external.
	vf.pci_vf = {1, 0, 5, 1};
	kdl_port *kp = port(dl, 2, vf);
	kp->hw_addr = std::string("\x02\x11\x22\x33\x44\x55", 6);
	kp->roce = true;
	kp->state = 1;
	struct socket *s = sock();
	auto a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 2));
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	// Kept as a list because a map would lose the order of the attributes, which is what is
	// checked.
	std::vector<int> order;
	std::string function;
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0]))) {
		order.push_back(t);
		// The mask takes off flag bits, so the nest is found with or without them. The list above
		// keeps the raw type, so the plain 145 in it proves that the nested flag is not set.
		if ((t & NLA_TYPE_MASK) == DL_A_PORT_FUNCTION)
			function = p;
	}
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 148, 77, 150, 127, 128, 149, 145}));
	std::vector<int> inner;
	for (auto &[t, p] : nl_attrs(function))
		inner.push_back(t);
	// Address (1), capabilities (4), state (2) and operational state (3): the order of the
	// message, not of the numbers.
	EXPECT_EQ(inner, (std::vector<int>{1, 4, 2, 3}));
	auto fm = nl_attr_map(function);
	// The value is 1 and the selector 3: both RoCE (1) and migratable (2) are reported, and only
	// RoCE is on.
	EXPECT_EQ(fm[4], dl_bitfield(1, 3)) << "RoCE on, migratable off";

	// A port whose function says nothing has no nest; one on a card names it last. The card outlives the
	// port, whose going is announced at the end of the test.
	static struct devlink_linecard card = {};
	card.index = 4;
	kdl_port *bare = kdl_port_make(kdl_drv_of(dl), kdl_phys_attrs(9), {});
	// Set before registration, so the card is already known when the port is announced.
	devlink_port_linecard_set(&bare->port, &card);
	ASSERT_EQ(devlink_port_register_with_ops(dl, &bare->port, 9, &bare->ops), 0);
	a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 9));
	ASSERT_EQ(a.msgs.size(), 1u);
	order.clear();
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0])))
		order.push_back(t);
	// With an empty operations table there is no function nest (145), and the card's index (171)
	// closes the message.
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 148, 77, 78, 171}));

	// An operational state the driver cannot have: the port cannot be read.
	kp->opstate = 2;
	KlogCapture log;
	a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 2));
	EXPECT_EQ(a.err, -EMSGSIZE);
	EXPECT_EQ(a.ext_msg, "Invalid operational state read from driver");
	EXPECT_TRUE(a.msgs.empty());
	kp->opstate = 0;
	// The operational state was put back first, so this failure can only come from the state
	// itself.
	kp->state = 2;
	a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 2));
	EXPECT_EQ(a.err, -EMSGSIZE);
	EXPECT_EQ(a.ext_msg, "Invalid state read from driver");
	kp->state = 0;
	// A state the driver cannot tell leaves it out; a failing read fails the port.
	static int state_err;
	kp->ops.port_fn_state_get = [](struct devlink_port *, u8 *, u8 *, struct netlink_ext_ack *) { return state_err; };
	state_err = -EOPNOTSUPP;
	a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 2));
	ASSERT_EQ(a.msgs.size(), 1u);
	inner.clear();
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0])))
		if ((t & NLA_TYPE_MASK) == DL_A_PORT_FUNCTION)
			for (auto &[ti, pi] : nl_attrs(p))
				inner.push_back(ti);
	// State and operational state come from the same callback, so both are missing; address and
	// capabilities stay.
	EXPECT_EQ(inner, (std::vector<int>{1, 4}));
	state_err = -EIO;
	a = ask(s, DL_CMD_PORT_GET, port_attrs("msg", 2));
	EXPECT_EQ(a.err, -EMSGSIZE);
	EXPECT_TRUE(a.msgs.empty());
	// The real callback has to be back before the dump, which reads this port again.
	kp->ops.port_fn_state_get = kdl_port_state_get;

	a = dump(s, DL_CMD_PORT_GET, dl_handle("msg"));
	ASSERT_EQ(a.msgs.size(), 2u);
	// The ports come in the order of their indexes.
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[0])[DL_A_PORT_INDEX]), 2u);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[1])[DL_A_PORT_INDEX]), 9u);
}

TEST_F(devlink_port_test, set_function_checks_before_changing_anything)
{
	struct devlink *dl = instance("fn");
	struct devlink_port_attrs pf = {};
	pf.flavour = DEVLINK_PORT_FLAVOUR_PCI_PF;
	kdl_port *kp = port(dl, 1, pf);
	struct socket *s = sock(), *mon = sock(true);
	// The length is given because the address contains zero bytes, at which a C string would end.
	const std::string mac = std::string("\x02\x00\x00\x00\x00\x01", 6);
	auto set = [&](const std::string &function) { return ask(s, DL_CMD_PORT_SET, port_attrs("fn", 1) + function); };
	// Inside the nest 1 is the address, 2 the state and 4 the capabilities, a bit field of value
	// and selector. ethernet chooses the port's type for the row, since the last two rules hold
	// only for Ethernet ports.
	struct case_t {
		const char *what;
		std::string function;
		bool ethernet;
		int err;
		const char *msg;
	} cases[] = {
		// The family policy already asks for the flag, so its text stands.
		{"without the nested flag", nl_attr(DL_A_PORT_FUNCTION, nl_attr(2, dl_u8(1))), false, -EINVAL,
		 "NLA_F_NESTED is missing"},
		{"a state out of range", fn(nl_attr(2, dl_u8(2))), false, -ERANGE, "Fail to parse port function attributes"},
		{"an unknown capability bit", fn(nl_attr(4, dl_bitfield(0x10, 0x10))), false, -EINVAL,
		 "Fail to parse port function attributes"},
		{"migratable on a PF", fn(nl_attr(4, dl_bitfield(2, 2))), false, -EOPNOTSUPP,
		 "migratable function attribute supported for VFs only"},
		{"IPsec without a slot", fn(nl_attr(4, dl_bitfield(4, 4))), false, -EOPNOTSUPP,
		 "Port doesn't support ipsec_crypto function attribute"},
		{"an address too long", fn(nl_attr(1, std::string(33, '\x02'))), false, -EINVAL,
		 "Port function hardware address too long"},
		{"8 bytes on Ethernet", fn(nl_attr(1, std::string(8, '\x02'))), true, -EINVAL,
		 "Address must be 6 bytes for Ethernet device"},
		{"a group address on Ethernet", fn(nl_attr(1, std::string("\x01\x00\x00\x00\x00\x01", 6))), true, -EINVAL,
		 "Non-unicast hardware address unsupported"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The type is written by hand for each row and taken back after the loop, as no network
		// device stands behind it.
		kp->port.type = c.ethernet ? DEVLINK_PORT_TYPE_ETH : DEVLINK_PORT_TYPE_NOTSET;
		auto a = set(c.function);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
		EXPECT_TRUE(kp->calls.empty()) << "nothing reached the driver";
		EXPECT_TRUE(read_all(mon).msgs.empty());
	}
	kp->port.type = DEVLINK_PORT_TYPE_NOTSET;
	// 8 bytes pass on a port that is not Ethernet.
	EXPECT_EQ(set(fn(nl_attr(1, std::string(8, '\x02')))).err, 0);
	// Drops the announcement of the accepted address, so that the next count starts from nothing.
	read_all(mon);

	// Everything at once, in order: address, capabilities, state.
	kp->port.type = DEVLINK_PORT_TYPE_ETH;
	kp->calls.clear();
	auto a = set(fn(nl_attr(1, mac) + nl_attr(4, dl_bitfield(1, 1)) + nl_attr(2, dl_u8(1))));
	EXPECT_EQ(a.err, 0) << a.ext_msg;
	EXPECT_EQ(kp->calls, (std::vector<std::string>{"hw 6", "roce 1", "state 1"}));
	// Three changes in one request make one announcement, not three.
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);
	// An empty nest is still announced.
	EXPECT_EQ(set(fn("")).err, 0);
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);
	// A driver refusal stops there.
	kp->set_result = -EIO;
	kp->calls.clear();
	EXPECT_EQ(set(fn(nl_attr(1, mac) + nl_attr(2, dl_u8(0)))).err, -EIO);
	// The failed address call is recorded, but the state that came with it was never tried, and
	// nothing is announced.
	EXPECT_EQ(kp->calls, (std::vector<std::string>{"hw 6"}));
	EXPECT_TRUE(read_all(mon).msgs.empty());
	kp->set_result = 0;

	// Missing slots, in the check order.
	kp->ops.port_fn_roce_set = nullptr;
	kp->ops.port_fn_state_set = nullptr;
	// Both slots are missing and the text names the state, so the state slot is checked before the
	// capabilities, whatever the order in the request.
	a = set(fn(nl_attr(2, dl_u8(1)) + nl_attr(4, dl_bitfield(1, 1))));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "Function does not support state setting");
	a = set(fn(nl_attr(4, dl_bitfield(1, 1))));
	EXPECT_EQ(a.ext_msg, "Port doesn't support RoCE function attribute");
	kp->ops.port_fn_hw_addr_set = nullptr;
	// Now the address slot is missing as well, and its text comes ahead of the one about the
	// state.
	a = set(fn(nl_attr(1, mac) + nl_attr(2, dl_u8(1))));
	EXPECT_EQ(a.ext_msg, "Port doesn't support function attributes");
	kp->port.type = DEVLINK_PORT_TYPE_NOTSET;
}

TEST_F(devlink_port_test, new_and_delete_port)
{
	struct devlink *dl = instance("newport");
	kdl_drv *drv = kdl_drv_of(dl);
	struct socket *s = sock(), *mon = sock(true);
	auto flavour = nl_attr(DL_A_PORT_FLAVOUR, nl_u16(DEVLINK_PORT_FLAVOUR_PCI_SF));
	auto pf = nl_attr(DL_A_PORT_PCI_PF, nl_u16(0));

	// The driver has no port_new slot yet, so even a complete request is refused.
	EXPECT_EQ(ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + flavour + pf).err, -EOPNOTSUPP);
	drv->ops.port_new = kdl_port_new;
	// Each attribute is sent alone; the flavour without the PF and the PF without the flavour give
	// the same text.
	for (auto &attrs : {flavour, pf}) {
		auto a = ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + attrs);
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.ext_msg, "Port flavour or PCI PF are not specified");
	}
	auto a = ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + flavour + pf + nl_attr(DL_A_PORT_PCI_SF, nl_u32(44)) +
						  nl_attr(DL_A_PORT_CONTROLLER, nl_u32(2)) + nl_attr(DL_A_PORT_INDEX, nl_u32(30)));
	ASSERT_EQ(a.err, 0) << a.ext_msg;
	// The three numbers are optional, and the driver learns from these flags which of them the
	// user really gave.
	EXPECT_TRUE(drv->last_new.port_index_valid && drv->last_new.controller_valid && drv->last_new.sfnum_valid);
	EXPECT_EQ(drv->last_new.sfnum, 44u);
	EXPECT_EQ(drv->last_new.controller, 2u);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_PORT_NEW);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[0])[DL_A_PORT_PCI_SF]), 44u);
	// The requester gets the port in its reply, and the monitor hears of it separately, once.
	EXPECT_EQ(read_all(mon).msgs.size(), 1u);
	// The sf number counts only for sub-functions.
	a = ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + nl_attr(DL_A_PORT_FLAVOUR, nl_u16(DEVLINK_PORT_FLAVOUR_PCI_PF)) +
					    pf + nl_attr(DL_A_PORT_PCI_SF, nl_u32(44)));
	EXPECT_EQ(a.err, 0);
	// The number 44 was sent but is not passed on for a PF; the index was not sent at all, so the
	// driver may choose one.
	EXPECT_FALSE(drv->last_new.sfnum_valid || drv->last_new.port_index_valid);
	drv->new_result = -ENOSPC;
	EXPECT_EQ(ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + flavour + pf).err, -ENOSPC);
	drv->new_result = 0;

	// A reply the requester cannot take: the port is deleted again.
	read_all(mon);
	int dels = drv->port_dels;
	// Optional, so that the failure can begin inside the driver's hook and be ended by hand after
	// the request.
	std::optional<ScopedAllocFailure> no_reply;
	// Runs after the driver has made the port, so the creation itself succeeds and the next
	// allocation, the one for the reply, fails.
	drv->after_new = [&] { no_reply.emplace(ScopedAllocFailure::nth(1)); };
	a = ask(s, DL_CMD_PORT_NEW, dl_handle("newport") + flavour + pf + nl_attr(DL_A_PORT_INDEX, nl_u32(40)));
	// Ended at once, together with the hook, so that the checks and requests below can allocate
	// again.
	no_reply.reset();
	drv->after_new = nullptr;
	EXPECT_EQ(a.err, -ENOMEM);
	EXPECT_EQ(drv->port_dels, dels + 1);
	EXPECT_EQ(devlink_port_lookup(dl, 40), nullptr);
	a = read_all(mon);
	// The port had already been announced when the reply failed, so listeners must also be told
	// that it went.
	ASSERT_EQ(a.msgs.size(), 2u);
	EXPECT_EQ(dl_cmd(a.msgs[1]), DL_CMD_PORT_DEL);

	read_all(mon);
	EXPECT_EQ(ask(s, DL_CMD_PORT_DEL, port_attrs("newport", 30)).err, 0);
	// One deletion from the failed reply and one from this command.
	EXPECT_EQ(drv->port_dels, dels + 2);
	EXPECT_EQ(devlink_port_lookup(dl, 30), nullptr);
	a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_PORT_DEL);
	// Registered with an empty operations table, so it has no slot for deletion, and the command
	// must refuse it although the port exists.
	kdl_port *fixed = port(dl, 1, kdl_phys_attrs(1), {});
	(void)fixed;
	EXPECT_EQ(ask(s, DL_CMD_PORT_DEL, port_attrs("newport", 1)).err, -EOPNOTSUPP);
}

} // namespace

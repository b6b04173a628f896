// Device links: which requests are refused, stateless links and their
// references, the link's device with its files and symlinks, the states a
// managed link goes through as its two ends bind and unbind, sync_state
// held back until start-up resumes it, and links inferred from firmware
// nodes, with a dependency cycle relaxed.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"

#include <zelvo/device.h>
#include <zelvo/fwnode.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../../../drivers/base/base.h"

#include <string>
#include <vector>

extern u32 fw_devlink_flags;

namespace {

std::vector<std::string> events;
void note(const char *what, struct device *dev) { events.push_back(std::string(what) + " " + dev_name(dev)); }

int probe_note(struct device *dev)
{
	note("probe", dev);
	return 0;
}
void remove_note(struct device *dev) { note("remove", dev); }
void sync_note(struct device *dev) { note("sync", dev); }
void quiet_release(struct device *) {}
// Drivers take the devices whose names start with their own first letter.
int match_letter(struct device *dev, const struct device_driver *drv) { return dev_name(dev)[0] == drv->name[0]; }

const struct bus_type lbus = {.name = "lbus", .match = match_letter};

class DeviceLinks : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(devlink_class_init(), 0);
		ASSERT_EQ(bus_register(&lbus), 0);
	}
	void SetUp() override { events.clear(); }
	static void make(struct device *dev, const char *name)
	{
		device_initialize(dev);
		dev->init_name = name;
		dev->bus = &lbus;
		dev->release = quiet_release;
		ASSERT_EQ(device_add(dev), 0);
	}
	static void driver(struct device_driver *drv, const char *name)
	{
		drv->name = name;
		drv->bus = &lbus;
		drv->probe = probe_note;
		drv->remove = remove_note;
		drv->sync_state = sync_note;
	}
};

TEST_F(DeviceLinks, requests_that_make_no_sense_are_refused)
{
	struct device s = {}, c = {};
	make(&s, "s0");
	make(&c, "c0");
	struct {
		struct device *con, *sup;
		u32 flags;
	} refused[] = {
		{&c, &s, DL_STATELESS | DL_AUTOREMOVE_CONSUMER},
		{&c, &s, DL_MANAGED},
		{&c, &s, DL_AUTOPROBE_CONSUMER | DL_AUTOREMOVE_SUPPLIER},
		{&c, &s, 0x400},
		{&c, &s, DL_SYNC_STATE_ONLY | DL_AUTOPROBE_CONSUMER},
		{&c, &c, 0},
		{nullptr, &s, 0},
	};
	for (auto &r : refused)
		EXPECT_EQ(device_link_add(r.con, r.sup, r.flags), nullptr) << std::hex << r.flags;
	// The supplier would depend on its own consumer: only a sync-state link may.
	struct device_link *l = device_link_add(&c, &s, DL_STATELESS);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(device_link_add(&s, &c, DL_STATELESS), nullptr);
	struct device_link *back = device_link_add(&s, &c, DL_SYNC_STATE_ONLY);
	EXPECT_NE(back, nullptr);
	device_link_del(l);
	// Removal on the supplier's unbind wins over removal on the consumer's.
	struct device d = {};
	make(&d, "d0");
	struct device_link *both = device_link_add(&d, &s, DL_AUTOREMOVE_SUPPLIER | DL_AUTOREMOVE_CONSUMER);
	ASSERT_NE(both, nullptr);
	EXPECT_EQ(both->flags & (DL_AUTOREMOVE_SUPPLIER | DL_AUTOREMOVE_CONSUMER), (u32)DL_AUTOREMOVE_SUPPLIER);
	device_unregister(&d);
	device_unregister(&c);
	device_unregister(&s);
	device_link_wait_removal();
}

TEST_F(DeviceLinks, a_stateless_link_is_shared_and_shows_in_sysfs)
{
	struct device s = {}, c = {};
	make(&s, "s1");
	make(&c, "c1");
	struct device_link *l = device_link_add(&c, &s, DL_STATELESS);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(device_link_add(&c, &s, DL_STATELESS), l) << "the same link, one more reference";
	EXPECT_EQ(kref_read(&l->kref), 2u);
	EXPECT_STREQ(dev_name(&l->link_dev), "lbus:s1--lbus:c1");
	EXPECT_EQ(ksysfs_read("class/devlink/lbus:s1--lbus:c1/status"), "not tracked\n");
	EXPECT_EQ(ksysfs_read("class/devlink/lbus:s1--lbus:c1/auto_remove_on"), "never\n");
	EXPECT_EQ(ksysfs_read("class/devlink/lbus:s1--lbus:c1/sync_state_only"), "0\n");
	EXPECT_EQ(ksysfs_node("class/devlink/lbus:s1--lbus:c1/supplier"), s.kobj.sd);
	EXPECT_EQ(ksysfs_node("class/devlink/lbus:s1--lbus:c1/consumer"), c.kobj.sd);
	EXPECT_EQ(ksysfs_node("bus/lbus/devices/s1/consumer:lbus:c1"), l->link_dev.kobj.sd);
	EXPECT_EQ(ksysfs_node("bus/lbus/devices/c1/supplier:lbus:s1"), l->link_dev.kobj.sd);

	device_link_del(l);
	EXPECT_NE(ksysfs_node("class/devlink/lbus:s1--lbus:c1"), nullptr);
	device_link_del(l);
	EXPECT_EQ(ksysfs_node("class/devlink/lbus:s1--lbus:c1"), nullptr);
	EXPECT_EQ(ksysfs_node("bus/lbus/devices/s1/consumer:lbus:c1"), nullptr);
	EXPECT_TRUE(list_empty(&s.links.consumers));
	device_link_wait_removal();
	device_unregister(&c);
	device_unregister(&s);
}

TEST_F(DeviceLinks, a_managed_link_orders_probing_and_unbinding)
{
	struct device s = {}, c = {};
	struct device_driver sd = {}, cd = {};
	driver(&sd, "sdrv");
	driver(&cd, "cdrv");
	make(&s, "s2");
	make(&c, "c2");
	struct device_link *l = device_link_add(&c, &s, DL_AUTOREMOVE_CONSUMER);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->status, DL_STATE_DORMANT);
	EXPECT_EQ(ksysfs_read("class/devlink/lbus:s2--lbus:c2/auto_remove_on"), "consumer unbind\n");

	ASSERT_EQ(driver_register(&cd), 0);
	EXPECT_EQ(c.driver, nullptr) << "its supplier has no driver yet";
	ASSERT_NE(c.p->defer_reason, nullptr);
	EXPECT_NE(std::string(c.p->defer_reason).find("supplier s2 not ready"), std::string::npos);
	ASSERT_EQ(driver_register(&sd), 0);
	EXPECT_EQ(l->status, DL_STATE_AVAILABLE);
	EXPECT_EQ(device_attach(&c), 1);
	EXPECT_EQ(l->status, DL_STATE_ACTIVE);
	EXPECT_EQ(ksysfs_read("class/devlink/lbus:s2--lbus:c2/status"), "active\n");

	// The supplier's driver goes: the consumer's goes first, and its link with it.
	events.clear();
	driver_unregister(&sd);
	EXPECT_EQ(events, (std::vector<std::string>{"remove c2", "remove s2"}));
	EXPECT_TRUE(list_empty(&s.links.consumers)) << "removed on the consumer's unbind";
	device_link_wait_removal();
	driver_unregister(&cd);
	device_unregister(&c);
	device_unregister(&s);
}

TEST_F(DeviceLinks, sync_state_waits_for_the_consumers_and_for_start_up)
{
	struct device s = {}, c = {};
	struct device_driver sd = {}, cd = {};
	driver(&sd, "tdrv");
	driver(&cd, "udrv");
	cd.sync_state = nullptr;
	make(&s, "t3");
	make(&c, "u3");
	ASSERT_NE(device_link_add(&c, &s, 0), nullptr);
	unsigned int paused = device_links_sync_state_paused();
	ASSERT_GE(paused, 1u) << "held from start-up until the late resume";
	ASSERT_EQ(driver_register(&sd), 0);
	ASSERT_EQ(driver_register(&cd), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"probe t3", "probe u3"})) << "no sync_state while paused";
	while (device_links_sync_state_paused() > 1)
		device_links_supplier_sync_state_resume();
	device_links_supplier_sync_state_resume();
	EXPECT_EQ(events.back(), "sync t3");
	EXPECT_TRUE(s.state_synced);
	KlogCapture log;
	device_links_supplier_sync_state_resume();
	EXPECT_TRUE(log.contains("Unmatched sync_state pause/resume!"));
	EXPECT_EQ(device_links_sync_state_paused(), 0u);
	for (unsigned int i = 0; i < paused; i++)
		device_links_supplier_sync_state_pause();
	driver_unregister(&cd);
	driver_unregister(&sd);
	device_unregister(&c);
	device_unregister(&s);
	device_link_wait_removal();
}

// Bare firmware nodes with names, no parents and no children.
struct named_fwnode {
	struct fwnode_handle fwnode;
	const char *name;
};
const char *fw_name(const struct fwnode_handle *fwnode) { return container_of(fwnode, struct named_fwnode, fwnode)->name; }
const char *fw_prefix(const struct fwnode_handle *) { return ""; }
const struct fwnode_operations bare_ops = {.get_name = fw_name, .get_name_prefix = fw_prefix};

TEST_F(DeviceLinks, firmware_links_become_device_links_and_a_cycle_is_relaxed)
{
	fw_devlink_flags = DL_INFERRED | DL_AUTOPROBE_CONSUMER;
	named_fwnode a = {{}, "node-a"}, b = {{}, "node-b"}, x = {{}, "node-x"};
	for (auto *n : {&a, &b, &x})
		fwnode_init(&n->fwnode, &bare_ops);
	ASSERT_EQ(fwnode_dep_link_add(&a.fwnode, &b.fwnode), 0);
	ASSERT_EQ(fwnode_dep_link_add(&b.fwnode, &a.fwnode), 0);
	ASSERT_EQ(fwnode_dep_link_add(&x.fwnode, &b.fwnode), 0);

	struct device da = {}, db = {}, dx = {};
	device_initialize(&da);
	da.init_name = "fa";
	da.bus = &lbus;
	da.release = quiet_release;
	da.fwnode = &a.fwnode;
	ASSERT_EQ(device_add(&da), 0);
	EXPECT_EQ(fwnode_count_supplier_links(&a.fwnode, &b.fwnode), 1u) << "kept until its supplier has a device";
	EXPECT_TRUE(list_empty(&da.links.suppliers));

	KlogCapture log;
	device_initialize(&db);
	db.init_name = "fb";
	db.bus = &lbus;
	db.release = quiet_release;
	db.fwnode = &b.fwnode;
	ASSERT_EQ(device_add(&db), 0);
	EXPECT_TRUE(log.contains("node-a: Fixed dependency cycle(s) with node-b")) << log.joined();
	ASSERT_FALSE(list_empty(&da.links.suppliers));
	struct device_link *ab = list_first_entry(&da.links.suppliers, struct device_link, c_node);
	EXPECT_EQ(ab->supplier, &db);
	EXPECT_EQ(ab->flags, DL_MANAGED | DL_INFERRED | DL_SYNC_STATE_ONLY | DL_CYCLE) << std::hex << ab->flags;
	EXPECT_EQ(fwnode_count_supplier_links(&a.fwnode, nullptr), 0u) << "turned into a device link";

	// Outside the cycle the link takes the switch's flags.
	device_initialize(&dx);
	dx.init_name = "fx";
	dx.bus = &lbus;
	dx.release = quiet_release;
	dx.fwnode = &x.fwnode;
	ASSERT_EQ(device_add(&dx), 0);
	ASSERT_FALSE(list_empty(&dx.links.suppliers));
	struct device_link *xb = list_first_entry(&dx.links.suppliers, struct device_link, c_node);
	EXPECT_EQ(xb->flags, DL_MANAGED | DL_INFERRED | DL_AUTOPROBE_CONSUMER) << std::hex << xb->flags;
	EXPECT_EQ(ksysfs_read("bus/lbus/devices/fx/waiting_for_supplier"), "0\n");

	device_unregister(&dx);
	device_unregister(&da);
	device_unregister(&db);
	device_link_wait_removal();
	fw_devlink_flags = DL_INFERRED | DL_SYNC_STATE_ONLY;
}

} // namespace

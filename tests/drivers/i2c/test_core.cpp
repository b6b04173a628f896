// The I2C core on model adapters: bus numbers (dynamic, numbered, from
// aliases) and the refusals that give them back, client addresses and
// names, the busy check across segments, the instantiation map,
// "new_device" and "delete_device", driver matching and probing, class-based
// detection, scanning, Host Notify, the static board list, the SMBus alert
// client and the order in which an adapter's clients go.
#include "i2c_test.h"
#include "support/kwarn.h"

#include <set>
#include <vector>

#include <zelvo/interrupt.h>
#include <zelvo/ioport.h>
#include <zelvo/irq.h>
#include <zelvo/irqdomain.h>
#include <zelvo/kobject.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>

namespace {

using i2ctest::I2cTest;

// Each test here builds its own adapters on the platform device shared through I2cTest; drivers,
// where needed, are set up in the test itself.
class I2cCore : public I2cTest {};

TEST_F(I2cCore, addresses_valid_from_1_to_0x7f_and_ten_bit_up_to_0x3ff)
{
	auto b = added_bus();
	struct {
		u16 addr;
		u16 flags;
		int err;
		const char *msg;
	} cases[] = {
		{0x00, 0, -EINVAL, "Invalid 7-bit I2C address 0x00"},
		{0x01, 0, 0, nullptr},
		{0x7f, 0, 0, nullptr},
		{0x80, 0, -EINVAL, "Invalid 7-bit I2C address 0x80"},
		{0x000, I2C_CLIENT_TEN_BIT, 0, nullptr},
		{0x3ff, I2C_CLIENT_TEN_BIT, 0, nullptr},
		{0x400, I2C_CLIENT_TEN_BIT, -EINVAL, "Invalid 10-bit I2C address 0x400"},
	};
	// The rows stand on both sides of each limit: 0x7f passes and 0x80 fails as a 7-bit address,
	// 0x3ff passes and 0x400 fails as a ten-bit one. Address 0 is refused for 7 bits but accepted
	// for ten.
	for (const auto &c : cases) {
		log.clear();
		struct i2c_client *cl = client(&b->adap, "chip", c.addr, c.flags);
		if (c.err) {
			ASSERT_TRUE(IS_ERR(cl)) << std::hex << c.addr;
			EXPECT_EQ(PTR_ERR(cl), c.err);
			EXPECT_TRUE(logged(c.msg)) << log.joined();
			// The address check has its own message, so the general registration failure must not
			// be logged on top of it.
			EXPECT_FALSE(logged("Failed to register")) << "no further message";
		} else {
			ASSERT_FALSE(IS_ERR(cl)) << std::hex << c.addr;
			EXPECT_EQ(cl->addr, c.addr);
			// The client is taken off again in the same pass, so no row meets a client left by
			// another.
			i2c_unregister_device(cl);
		}
	}
}

TEST_F(I2cCore, device_names_carry_bus_number_and_encoded_address)
{
	auto b = bus();
	// A fixed bus number lets the expected device names be written out in full.
	ASSERT_EQ(b->add(7), 0);
	struct i2c_client *seven = client(&b->adap, "chip", 0x50);
	struct i2c_client *ten = client(&b->adap, "chip", 0x123, I2C_CLIENT_TEN_BIT);
	struct i2c_client *own = client(&b->adap, "chip", 0x30, I2C_CLIENT_OWN_TARGET);
	struct i2c_board_info info = {};
	strscpy(info.type, "named", sizeof(info.type));
	info.addr = 0x31;
	info.dev_name = "front-panel";
	struct i2c_client *named = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(seven) || IS_ERR(ten) || IS_ERR(own) || IS_ERR(named));
	// The name is the bus number and the address with its kind encoded in the upper bits: a
	// ten-bit address adds 0xa000, so 0x123 gives a123, and an own-target address adds 0x1000, so
	// 0x30 gives 1030. A dev_name in the board information replaces both parts and gets the prefix
	// "i2c-".
	EXPECT_STREQ(dev_name(&seven->dev), "7-0050");
	EXPECT_STREQ(dev_name(&ten->dev), "7-a123");
	EXPECT_STREQ(dev_name(&own->dev), "7-1030");
	EXPECT_STREQ(dev_name(&named->dev), "i2c-front-panel");
	EXPECT_STREQ(dev_name(&b->adap.dev), "i2c-7");
	EXPECT_EQ(seven->dev.parent, &b->adap.dev);
	EXPECT_EQ(ksysfs_read("bus/i2c/devices/7-a123/name"), "chip\n");
	EXPECT_EQ(ksysfs_read("bus/i2c/devices/i2c-7/name"), "test bus\n");
	// The adapter and each client suspend beside the other devices.
	EXPECT_TRUE(b->adap.dev.power.async_suspend);
	for (auto *c : {seven, ten, own, named})
		EXPECT_TRUE(c->dev.power.async_suspend) << dev_name(&c->dev);
	for (auto *c : {seven, ten, own, named})
		i2c_unregister_device(c);
}

TEST_F(I2cCore, a_used_address_is_busy_on_the_adapter_its_ancestors_and_descendants)
{
	auto root = added_bus("root");
	// An adapter whose parent device is another adapter's device forms a segment below it. The
	// busy check and the depth both follow these parent links, so leaf has depth 2.
	auto seg = bus("segment", &root->adap.dev);
	ASSERT_EQ(seg->add(), 0);
	auto leaf = bus("leaf", &seg->adap.dev);
	ASSERT_EQ(leaf->add(), 0);
	EXPECT_EQ(i2c_adapter_depth(&leaf->adap), 2u);
	EXPECT_EQ(i2c_adapter_depth(&root->adap), 0u);

	struct i2c_client *on_root = client(&root->adap, "a", 0x40);
	struct i2c_client *on_leaf = client(&leaf->adap, "b", 0x41);
	ASSERT_FALSE(IS_ERR(on_root) || IS_ERR(on_leaf));
	// Leaves just the messages of the refusals below for the check after the loop.
	log.clear();
	struct {
		struct i2c_adapter *where;
		u16 addr;
		int err;
	} cases[] = {
		{&root->adap, 0x40, -EBUSY}, // on the adapter
		{&seg->adap, 0x40, -EBUSY},  // on an ancestor
		{&leaf->adap, 0x40, -EBUSY}, // on an ancestor's ancestor
		{&seg->adap, 0x41, -EBUSY},  // on a descendant
		{&root->adap, 0x41, -EBUSY}, // on a descendant's descendant
		{&seg->adap, 0x42, 0},
	};
	// 0x40 is taken at the top and 0x41 at the bottom, so the rows search the tree both upwards
	// and downwards. 0x42 is used nowhere and shows that the middle segment accepts a free
	// address.
	for (const auto &c : cases) {
		struct i2c_client *cl = client(c.where, "x", c.addr);
		if (c.err) {
			EXPECT_EQ(PTR_ERR(cl), c.err) << dev_name(&c.where->dev) << " " << c.addr;
		} else {
			ASSERT_FALSE(IS_ERR(cl));
			i2c_unregister_device(cl);
		}
	}
	// 16 is EBUSY, printed as the negative error code.
	EXPECT_TRUE(logged("Failed to register i2c client x at 0x40 (-16)")) << log.joined();
	// A ten-bit client at the same number is another address.
	struct i2c_client *ten = client(&root->adap, "t", 0x40, I2C_CLIENT_TEN_BIT);
	ASSERT_FALSE(IS_ERR(ten));
	i2c_unregister_device(ten);
	i2c_unregister_device(on_leaf);
	i2c_unregister_device(on_root);
	// The lower segment goes first, as its parent device belongs to the adapter above it.
	leaf->del();
	seg->del();
}

TEST_F(I2cCore, nesting_eight_deep_warns_once)
{
	std::vector<std::unique_ptr<i2c_test_bus>> chain;
	struct device *under = &parent->dev;
	// The first adapter sits on a platform device and has depth 0, so the nine adapters have
	// depths 0 to 8 and the index in the chain equals the depth.
	for (int i = 0; i < 9; i++) {
		chain.push_back(bus("segment", under));
		ASSERT_EQ(chain.back()->add(), 0);
		under = &chain.back()->adap.dev;
	}
	EXPECT_EQ(i2c_adapter_depth(&chain[7]->adap), 7u);
	// All nine adapters are registered by now, so adding the deepest one does not warn. The
	// message comes when its depth of 8 is asked for below; 7 still fits the eight lock
	// subclasses.
	EXPECT_FALSE(logged("adapter depth exceeds lockdep subclass limit"));
	EXPECT_EQ(i2c_adapter_depth(&chain[8]->adap), 8u);
	EXPECT_TRUE(logged("adapter depth exceeds lockdep subclass limit")) << log.joined();
	// The deepest first.
	while (!chain.empty())
		chain.pop_back();
}

TEST_F(I2cCore, an_address_being_instantiated_is_refused_silently_and_freed_after)
{
	auto b = added_bus();
	// Setting the bit by hand plays a second creation of the same address that is still under way.
	set_bit(0x44, b->adap.addrs_in_instantiation);
	struct i2c_client *cl = client(&b->adap, "racer", 0x44);
	EXPECT_EQ(PTR_ERR(cl), -EBUSY);
	// Losing to a creation in progress is silent, unlike the ordinary busy refusal, which is
	// logged.
	EXPECT_FALSE(logged("Failed to register")) << log.joined();
	EXPECT_TRUE(test_bit(0x44, b->adap.addrs_in_instantiation)) << "the other creation's bit stays";
	clear_bit(0x44, b->adap.addrs_in_instantiation);

	// With the bit cleared the same address works. The core holds the bit just during the creation
	// and must give it back on success as well as on failure, or the address would stay unusable.
	cl = client(&b->adap, "chip", 0x44);
	ASSERT_FALSE(IS_ERR(cl));
	EXPECT_FALSE(test_bit(0x44, b->adap.addrs_in_instantiation));
	// A busy refusal gives the bit back too.
	EXPECT_EQ(PTR_ERR(client(&b->adap, "again", 0x44)), -EBUSY);
	EXPECT_FALSE(test_bit(0x44, b->adap.addrs_in_instantiation));
	i2c_unregister_device(cl);
}

TEST_F(I2cCore, new_device_and_delete_device_parse_their_texts)
{
	auto b = added_bus();
	std::string nd = adapter_path(&b->adap, "new_device"), dd = adapter_path(&b->adap, "delete_device");
	struct {
		const char *text;
		ssize_t result;
		const char *msg;
	} bad[] = {
		{"eeprom", -EINVAL, "new_device: Missing parameters"},
		{"abcdefghijklmnopqrst 0x50", -EINVAL, "new_device: Invalid device name"},
		{"eeprom x50", -EINVAL, "new_device: Can't parse I2C address"},
		{"eeprom 0x50 ", -EINVAL, "new_device: Extra parameters"},
		{"eeprom 0x50x", -EINVAL, "new_device: Extra parameters"},
		{"eeprom 0x00", -EINVAL, "Invalid 7-bit I2C address 0x00"},
	};
	// The rows go through the parser step by step: no address, a name of 20 characters where 19
	// fit, an address that is no number, and text after the address, for which a single trailing
	// space is enough. The last row parses well and is refused by the address check instead.
	for (const auto &c : bad) {
		log.clear();
		EXPECT_EQ(ksysfs_write(nd.c_str(), c.text), c.result) << c.text;
		EXPECT_TRUE(logged(c.msg)) << c.text << ": " << log.joined();
	}
	// A type of 19 characters fits; octal and decimal addresses are C numbers
	// too.
	EXPECT_EQ(ksysfs_write(nd.c_str(), "abcdefghijklmnopqrs 0x50\n"), 25);
	// The name has its full 19 characters, so nothing was cut off. The 25 bytes accepted above are
	// these, a space, four for the address and the newline.
	EXPECT_STREQ(find(std::to_string(b->adap.nr) + "-0050")->name, "abcdefghijklmnopqrs");
	EXPECT_TRUE(logged("new_device: Instantiated device abcdefghijklmnopqrs at 0x50")) << log.joined();
	// The leading zero makes 0101 octal: 64 + 1 is 65, or 0x41.
	EXPECT_EQ(ksysfs_write(nd.c_str(), "chip 0101"), 9);
	EXPECT_NE(find(std::to_string(b->adap.nr) + "-0041"), nullptr);
	// Decimal 66 is 0x42.
	EXPECT_EQ(ksysfs_write(nd.c_str(), "chip 66\n"), 8);
	EXPECT_NE(find(std::to_string(b->adap.nr) + "-0042"), nullptr);

	struct {
		const char *text;
		ssize_t result;
		const char *msg;
	} bad_del[] = {
		{"", -EINVAL, "delete_device: Can't parse I2C address"},
		{"0x50 0", -EINVAL, "delete_device: Extra parameters"},
		{"0x51", -ENOENT, "delete_device: Can't find device in list"},
	};
	// The client at 0x50 exists by now, so the row with the extra parameter is refused for its
	// form, while 0x51 is well formed and finds no client.
	for (const auto &c : bad_del) {
		log.clear();
		EXPECT_EQ(ksysfs_write(dd.c_str(), c.text), c.result) << c.text;
		EXPECT_TRUE(logged(c.msg)) << c.text << ": " << log.joined();
	}
	log.clear();
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x50\n"), 5);
	EXPECT_TRUE(logged("delete_device: Deleting device abcdefghijklmnopqrs at 0x50")) << log.joined();
	EXPECT_EQ(find(std::to_string(b->adap.nr) + "-0050"), nullptr);
	// Deletion goes by the number and not by its spelling: this client was created as octal 0101.
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x41"), 4);
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x42"), 4);
	// All three clients made through the file are gone, so the adapter's list of them must be
	// empty as well.
	EXPECT_TRUE(list_empty(&b->adap.userspace_clients));
}

TEST_F(I2cCore, new_device_ten_bit_and_own_target_addresses_are_deleted_by_their_encoding)
{
	auto b = added_bus();
	std::string nd = adapter_path(&b->adap, "new_device"), dd = adapter_path(&b->adap, "delete_device");
	std::string nr = std::to_string(b->adap.nr);

	// 0xa000 marks a ten-bit address and is stripped: the client gets address 0x050 and the
	// ten-bit flag, while its device name keeps the encoded a050.
	ASSERT_EQ(ksysfs_write(nd.c_str(), "eeprom 0xa050"), 13);
	struct i2c_client *ten = find(nr + "-a050");
	ASSERT_NE(ten, nullptr);
	EXPECT_EQ(ten->addr, 0x050);
	EXPECT_EQ(ten->flags, I2C_CLIENT_TEN_BIT);
	// Only one of the two ten-bit marker bits: a 7-bit number, too large.
	EXPECT_EQ(ksysfs_write(nd.c_str(), "chip 0x8050"), -EINVAL);
	// 0x1000 marks an own-target address, leaving 0x30 and the matching flag.
	ASSERT_EQ(ksysfs_write(nd.c_str(), "slave 0x1030"), 12);
	struct i2c_client *own = find(nr + "-1030");
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->addr, 0x30);
	EXPECT_EQ(own->flags, I2C_CLIENT_OWN_TARGET);

	// Clients not made through the file cannot be deleted through it.
	struct i2c_client *kernel_made = client(&b->adap, "chip", 0x60);
	ASSERT_FALSE(IS_ERR(kernel_made));
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x60"), -ENOENT);

	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x50"), -ENOENT) << "the ten-bit client is 0xa050";
	// As with the ten-bit client, the bare address does not match; this one is found as 0x1030.
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x30"), -ENOENT);
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0xa050"), 6);
	EXPECT_EQ(find(nr + "-a050"), nullptr);
	EXPECT_EQ(ksysfs_write(dd.c_str(), "0x1030"), 6);
	// The client made in the kernel outlived the attempt to delete it through the file, so it is
	// unregistered here.
	i2c_unregister_device(kernel_made);
}

TEST_F(I2cCore, refused_adapters_leave_no_number_behind)
{
	auto good = bus();
	ASSERT_EQ(good->add(20), 0);
	EXPECT_EQ(i2c_adapter_nr(&good->adap), 20);
	// Taking a number twice raises a kernel warning, so the count before it is kept to show that
	// it rises by exactly one.
	unsigned int warnings = ktest_warning_count();
	auto taken = bus();
	EXPECT_EQ(taken->add(20), -EBUSY);
	EXPECT_TRUE(logged("couldn't get idr")) << log.joined();
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	auto unnamed = bus("");
	EXPECT_EQ(unnamed->add(21), -EINVAL);
	EXPECT_TRUE(logged("i2c adapter has no name")) << log.joined();
	auto no_algo = bus("no algorithm");
	// build() prepares the adapter without adding it, so that the algorithm can be taken away
	// before add() checks for one.
	no_algo->build();
	no_algo->adap.algo = nullptr;
	EXPECT_EQ(no_algo->add(22), -EINVAL);
	EXPECT_TRUE(logged("i2c-core: adapter 'no algorithm': no algo supplied!")) << log.joined();
	// Level 3 is the kernel's error level.
	EXPECT_EQ(level_of("no algo supplied"), 3);
	// A refused adapter must not be found by its number. That alone would not prove the number
	// free, so both are claimed again below.
	EXPECT_EQ(i2c_get_adapter(21), nullptr);
	EXPECT_EQ(i2c_get_adapter(22), nullptr);

	// Both numbers are free again.
	auto again21 = bus(), again22 = bus();
	EXPECT_EQ(again21->add(21), 0);
	EXPECT_EQ(again22->add(22), 0);
}

TEST_F(I2cCore, an_alias_names_the_number_and_dynamic_numbers_start_above_the_highest)
{
	ktest_expect_warning("drivers/i2c/core.cpp:");
	auto aliased = bus();
	// The node must be set before add(), which picks the number. The alias of this node gives 3
	// although no number is asked for.
	aliased->adap.dev.of_node = oftest::node_at("/bus@3");
	ASSERT_EQ(aliased->add(), 0);
	EXPECT_EQ(aliased->adap.nr, 3);
	auto dyn = bus();
	ASSERT_EQ(dyn->add(), 0);
	// A lower bound and not an exact value, because other adapters or board entries in the same
	// program can push the dynamic numbers higher.
	EXPECT_GE(dyn->adap.nr, 4);

	struct i2c_adapter *got = i2c_get_adapter(3);
	EXPECT_EQ(got, &aliased->adap);
	// A successful i2c_get_adapter() holds a reference until it is put. Putting null is allowed
	// and does nothing.
	i2c_put_adapter(got);
	i2c_put_adapter(nullptr);
	EXPECT_EQ(i2c_get_adapter(-1), nullptr);
	EXPECT_EQ(i2c_find_adapter_by_fwnode(of_fwnode_handle(oftest::node_at("/bus@3"))), &aliased->adap);
	// The find variant leaves a reference on the device, dropped with put_device(); the get
	// variant below is paired with i2c_put_adapter() instead.
	put_device(&aliased->adap.dev);
	got = i2c_get_adapter_by_fwnode(of_fwnode_handle(oftest::node_at("/bus@3")));
	EXPECT_EQ(got, &aliased->adap);
	i2c_put_adapter(got);
	EXPECT_EQ(i2c_get_adapter_by_fwnode(of_fwnode_handle(oftest::node_at("/chips"))), nullptr);
	// The number is claimed, not taken by any node's adapter.
	auto second = bus();
	second->adap.dev.of_node = oftest::node_at("/bus@3");
	EXPECT_EQ(second->add(), -EBUSY);
}

TEST_F(I2cCore, an_adapter_can_be_deleted_and_added_again)
{
	auto b = bus();
	ASSERT_EQ(b->add(30), 0);
	struct i2c_client *cl = client(&b->adap, "chip", 0x50);
	ASSERT_FALSE(IS_ERR(cl));
	// The adapter takes its clients with it, so cl must not be used or unregistered after this.
	b->del();
	EXPECT_EQ(i2c_get_adapter(30), nullptr);
	EXPECT_EQ(find("30-0050"), nullptr);
	// Deleting one never added does nothing.
	i2c_del_adapter(&b->adap);
	// The same object and number are used once more. The name file read below shows that the
	// device is registered in sysfs again.
	ASSERT_EQ(b->add(30), 0);
	EXPECT_EQ(ksysfs_read("bus/i2c/devices/i2c-30/name"), "test bus\n");
}

TEST_F(I2cCore, deletion_unregisters_other_clients_before_dummies)
{
	// Static because the notifier is a plain function pointer: its lambda cannot capture a local.
	// It is therefore cleared before use, in case the test runs again.
	static std::vector<std::string> gone;
	struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long event, void *data) -> int {
		// The adapter's own device also passes through this notifier; for it the check gives null
		// and the event is skipped.
		struct i2c_client *c = i2c_verify_client((struct device *)data);
		// The name is copied now, since the client is about to go away.
		if (event == BUS_EVENT_DEL_DEVICE && c)
			gone.push_back(c->name);
		return 0;
	};
	gone.clear();
	ASSERT_EQ(bus_register_notifier(&i2c_bus_type, &nb), 0);
	auto b = added_bus();
	// Dummies and other clients are created in mixed order, so that the expected order cannot come
	// from creation order or its reverse: "user" and "chip" go first, the two dummies last.
	ASSERT_FALSE(IS_ERR(i2c_new_dummy_device(&b->adap, 0x10)));
	ASSERT_FALSE(IS_ERR(client(&b->adap, "chip", 0x11)));
	ASSERT_FALSE(IS_ERR(i2c_new_dummy_device(&b->adap, 0x12)));
	ASSERT_EQ(ksysfs_write(adapter_path(&b->adap, "new_device").c_str(), "user 0x13"), 9);
	b->del();
	// nb is a local, so it must leave the notifier chain before the function returns.
	bus_unregister_notifier(&i2c_bus_type, &nb);
	EXPECT_EQ(gone, (std::vector<std::string>{"user", "chip", "dummy", "dummy"}));
}

/* ---- drivers ---- */

struct probe_log {
	std::vector<std::string> events;
	// What chip_probe() returns. A test sets an error here before the driver meets its client to
	// make the probe fail.
	int probe_result = 0;
	// Starts at -1 so that a probe that never ran differs from one that saw no interrupt, which is
	// 0.
	int irq_seen = -1;
};
// Global because the driver callbacks are plain functions without access to the fixture;
// I2cDriver::SetUp() resets it for each test.
probe_log plog;

// Runs as a managed action of the client's device, so its place among the events shows when
// managed resources are released.
void count_release(void *) { plog.events.push_back("released"); }

// The managed action is added before the result is returned, so a probe told to fail has something
// to release as well.
int chip_probe(struct i2c_client *c)
{
	plog.events.push_back(std::string("probe ") + c->name);
	plog.irq_seen = c->irq;
	if (devm_add_action(&c->dev, count_release, nullptr))
		return -ENOMEM;
	return plog.probe_result;
}

void chip_remove(struct i2c_client *c) { plog.events.push_back(std::string("remove ") + c->name); }

int chip_command(struct i2c_client *c, unsigned int cmd, void *arg)
{
	plog.events.push_back(std::string("command ") + c->name + " " + std::to_string(cmd));
	return 0;
}

const struct i2c_device_id chip_ids[] = {{"widget", 7}, {"gadget", 9}, {"", 0}};

// SetUp() fills in the driver but does not register it, so a test can first change the id table,
// the detection fields or the probe result. A test that registers drv must delete it again,
// because drv is destroyed with the fixture.
class I2cDriver : public I2cTest {
protected:
	struct i2c_driver drv = {};
	void SetUp() override
	{
		I2cTest::SetUp();
		plog = probe_log();
		drv.probe = chip_probe;
		drv.remove = chip_remove;
		drv.command = chip_command;
		drv.id_table = chip_ids;
		drv.driver.name = "chipdrv";
	}
};

TEST_F(I2cDriver, clients_bind_by_name_get_their_interrupt_and_lose_it_on_unbind)
{
	// The driver is registered first, so matching clients are probed while they are being created.
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	auto b = added_bus();
	struct i2c_board_info info = {};
	strscpy(info.type, "gadget", sizeof(info.type));
	info.addr = 0x20;
	info.irq = 55;
	struct i2c_client *g = i2c_new_client_device(&b->adap, &info);
	struct i2c_client *other = client(&b->adap, "stranger", 0x21);
	ASSERT_FALSE(IS_ERR(g) || IS_ERR(other));
	// "stranger" is not in the id table and so never reaches the probe.
	EXPECT_EQ(plog.events, std::vector<std::string>{"probe gadget"});
	EXPECT_EQ(plog.irq_seen, 55);
	EXPECT_EQ(g->irq, 55);
	EXPECT_EQ(other->dev.driver, nullptr);
	// "gadget" is the second entry of chip_ids, and the match data is that entry's number, 9.
	EXPECT_EQ(i2c_client_get_device_id(g), &chip_ids[1]);
	EXPECT_EQ(i2c_get_match_data(g), (const void *)9);
	EXPECT_EQ(i2c_match_id(chip_ids, other), nullptr);
	EXPECT_EQ(i2c_match_id(nullptr, g), nullptr);

	i2c_clients_command(&b->adap, 42, nullptr);
	EXPECT_EQ(plog.events.back(), "command gadget 42") << "only bound clients get commands";
	i2c_del_driver(&drv);
	// The driver's remove callback runs before the managed release, so remove can still use what
	// the probe took.
	EXPECT_EQ(plog.events,
		  (std::vector<std::string>{"probe gadget", "command gadget 42", "remove gadget", "released"}));
	EXPECT_EQ(g->irq, 0);
	// Deleting the driver unbinds the clients but leaves them on the bus, so the test unregisters
	// them itself.
	i2c_unregister_device(g);
	i2c_unregister_device(other);
}

TEST_F(I2cDriver, a_failed_probe_releases_what_it_took)
{
	plog.probe_result = -EIO;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	auto b = added_bus();
	struct i2c_client *w = client(&b->adap, "widget", 0x22, I2C_CLIENT_WAKES);
	// The creation succeeds even though the probe fails: the client stays on the bus without a
	// driver.
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_EQ(plog.events, (std::vector<std::string>{"probe widget", "released"}));
	EXPECT_EQ(w->dev.driver, nullptr);
	// The client asked for wake-up with its flag, so what was set up for the probe has to be
	// undone when it fails.
	EXPECT_FALSE(device_can_wakeup(&w->dev));
	i2c_unregister_device(w);

	// With a successful probe the wake-up flag makes the device a wake-up source.
	plog = probe_log();
	// The driver is still registered, and the fresh log has a probe result of 0, so the new client
	// binds during its creation.
	w = client(&b->adap, "widget", 0x22, I2C_CLIENT_WAKES);
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_TRUE(device_may_wakeup(&w->dev));
	i2c_del_driver(&drv);
	EXPECT_FALSE(device_can_wakeup(&w->dev)) << "unbinding clears the marks";
	i2c_unregister_device(w);
}

TEST_F(I2cDriver, the_probe_takes_the_interrupt_named_irq_else_the_first_and_defers_for_a_missing_controller)
{
	static const struct of_device_id table[] = {{.compatible = "acme,irqchip"}, {}};
	// A minimal controller: each mapped input gets a dummy chip and a simple handler, and one cell
	// in the tree gives the input number.
	static const struct irq_domain_ops ops = {
		.match = nullptr,
		.select = nullptr,
		.map = [](struct irq_domain *, unsigned int virq, unsigned long) -> int {
			irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
			return 0;
		},
		.unmap = nullptr,
		.xlate = irq_domain_xlate_onecell,
	};
	struct irq_domain *domain =
		irq_domain_create_linear(of_fwnode_handle(oftest::node_at("/intc")), 8, &ops, nullptr);
	ASSERT_NE(domain, nullptr);
	// Without an id table the clients can match through their compatible string alone.
	drv.id_table = nullptr;
	drv.driver.of_match_table = table;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	auto b = bus();
	// The clients come from the children of this node when the adapter is added, so it has to be
	// set before that.
	b->adap.dev.of_node = oftest::node_at("/irqchips");
	ASSERT_EQ(b->add(), 0);
	std::string nr = std::to_string(b->adap.nr);
	struct {
		const char *name;
		int hw; // the controller input the client's interrupt maps, -1 none, -2 deferred
		bool wakes;
	} cases[] = {
		{"-0040", 2, false},  {"-0041", 3, false},  {"-0042", 4, false}, {"-0043", -2, false},
		{"-0044", -1, false}, {"-0045", -2, false}, {"-0046", 6, true},
	};
	for (const auto &c : cases) {
		struct i2c_client *cl = find(nr + c.name);
		ASSERT_NE(cl, nullptr) << c.name;
		// A deferred probe leaves the client on the bus but without a driver.
		if (c.hw == -2) {
			EXPECT_EQ(cl->dev.driver, nullptr) << c.name << ": deferred";
			continue;
		}
		ASSERT_NE(cl->dev.driver, nullptr) << c.name;
		// Here -1 stands for a client that binds without an interrupt. For the others the number
		// is looked up from the controller input, for example input 2 for the client at 0x40.
		if (c.hw < 0)
			EXPECT_EQ(cl->irq, 0) << c.name;
		else
			EXPECT_EQ((unsigned int)cl->irq, irq_find_mapping(domain, (unsigned long)c.hw)) << c.name;
		EXPECT_EQ(device_may_wakeup(&cl->dev), c.wakes) << c.name;
	}

	// Unbound clients and the adapter have nothing to shut down.
	i2c_bus_type.shutdown(&find(nr + "-0043")->dev);
	i2c_bus_type.shutdown(&b->adap.dev);
	// Shutting down a client whose driver has no shutdown disables its interrupt.
	struct i2c_client *named = find(nr + "-0040");
	irq_handler_t handler = [](int, void *) -> irqreturn_t { return IRQ_RET_HANDLED; };
	struct i2c_client *indexed = find(nr + "-0041");
	// The client is the cookie of its handler, and free_irq() below needs the same one.
	for (struct i2c_client *cl : {named, indexed})
		ASSERT_EQ(request_irq((unsigned int)cl->irq, handler, 0, "chip", cl), 0);
	struct irq_data *d = irq_get_irq_data((unsigned int)named->irq);
	ASSERT_NE(d, nullptr);
	// The interrupt is enabled after the request, so finding it disabled later is the work of
	// shutdown.
	EXPECT_FALSE(irqd_irq_disabled(d));
	i2c_bus_type.shutdown(&named->dev);
	EXPECT_TRUE(irqd_irq_disabled(d));
	// Undoes the disable made by the shutdown before the handler is freed.
	enable_irq((unsigned int)named->irq);
	drv.shutdown = [](struct i2c_client *c) { plog.events.push_back(std::string("shutdown ") + c->name); };
	i2c_bus_type.shutdown(&indexed->dev);
	// The client's name is its compatible string without the vendor part. With a shutdown callback
	// the driver is in charge, so the bus leaves the interrupt enabled, as checked below.
	EXPECT_EQ(plog.events.back(), "shutdown irqchip");
	EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data((unsigned int)indexed->irq)));
	for (struct i2c_client *cl : {named, indexed})
		free_irq((unsigned int)cl->irq, cl);

	// The resources' interrupt where the board information names none, its trigger from the flags.
	unsigned int virq = irq_create_mapping(domain, 7);
	// The mapping gives virq a descriptor, which the client creation needs in order to accept the
	// number from the resources.
	ASSERT_GT(virq, 0u);
	struct resource res[2] = {};
	res[0].flags = IORESOURCE_MEM;
	res[0].start = 0x1000;
	// The memory entry before this one must be passed over. The 0x08 beside the interrupt type is
	// the trigger and turns up unchanged as the trigger type of virq.
	res[1].flags = IORESOURCE_IRQ | 0x08;
	res[1].start = virq;
	struct i2c_board_info info = {};
	strscpy(info.type, "widget", sizeof(info.type));
	info.addr = 0x47;
	info.resources = res;
	info.num_resources = 2;
	struct i2c_client *r = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(r->init_irq, (int)virq);
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(virq)), 0x08u);
	i2c_unregister_device(r);
	// A number without a descriptor gives none; an interrupt of its own is kept.
	res[1].start = 4000;
	info.addr = 0x48;
	r = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(r->init_irq, 0);
	i2c_unregister_device(r);
	// The resources still name 4000, so 33 shows that an interrupt in the board information takes
	// precedence.
	info.irq = 33;
	r = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(r->init_irq, 33);
	i2c_unregister_device(r);

	// The bus with its clients goes first, then the driver, and the domain last, as the clients'
	// interrupts are mapped in it.
	b->del();
	i2c_del_driver(&drv);
	EXPECT_EQ(ktest_irq_domain_remove(domain), 0u);
}

TEST_F(I2cDriver, uevent_and_modalias_name_the_client)
{
	auto b = added_bus();
	struct i2c_client *c = client(&b->adap, "widget", 0x23);
	ASSERT_FALSE(IS_ERR(c));
	// The memory is zeroed, so the index of variables starts at 0 and the single variable added
	// leaves it at 1.
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	ASSERT_EQ(i2c_client_type.uevent(&c->dev, env), 0);
	ASSERT_EQ(env->envp_idx, 1);
	EXPECT_STREQ(env->envp[0], "MODALIAS=i2c:widget");
	kfree(env);
	std::string dir = "bus/i2c/devices/" + std::string(dev_name(&c->dev));
	EXPECT_EQ(ksysfs_read((dir + "/modalias").c_str()), "i2c:widget\n");
	EXPECT_EQ(ksysfs_read((dir + "/name").c_str()), "widget\n");
	// "(none)" is what the read helper gives here in place of content; the clients above do have
	// this file.
	EXPECT_EQ(ksysfs_read(adapter_path(&b->adap, "modalias").c_str()), "(none)") << "adapters have none";
	i2c_unregister_device(c);
}

TEST_F(I2cDriver, detection_creates_what_the_driver_finds_where_classes_meet)
{
	static const unsigned short addrs[] = {0x48, 0x49, 0x50, I2C_ADDR_LIST_END};
	drv.class_bits = 0x1;
	drv.address_list = addrs;
	// Logs the address in decimal: 0x48 appears as 72 and 0x50 as 80. It accepts 0x50 but leaves
	// the type empty, which the core must report and not turn into a client.
	drv.detect = [](struct i2c_client *temp, struct i2c_board_info *info) -> int {
		plog.events.push_back("detect " + std::to_string(info->addr));
		if (info->addr == 0x48)
			strscpy(info->type, "widget", sizeof(info->type));
		return info->addr == 0x50 ? 0 : info->addr == 0x48 ? 0 : -ENODEV;
	};
	i2c_test_chip c48, c50;

	struct {
		u32 class_bits;
		bool creates;
	} cases[] = {{0x100, false}, {0x2, false}, {0x1, true}, {0x101, true}};
	// Detection needs a class bit shared by adapter and driver. The driver has 0x1, so 0x100 and
	// 0x2 do not meet it, while 0x101 does and also brings the message about class-based
	// instantiation.
	for (const auto &c : cases) {
		log.clear();
		plog = probe_log();
		auto b = bus();
		b->adap.class_bits = c.class_bits;
		// The chips answer at 0x48 and 0x50. The adapter is added before the driver, so in this
		// test detection starts from i2c_register_driver().
		b->attach(0x48, &c48);
		b->attach(0x50, &c50);
		ASSERT_EQ(b->add(), 0);
		ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
		std::string nr = std::to_string(b->adap.nr);
		EXPECT_EQ(find(nr + "-0048") != nullptr, c.creates) << c.class_bits;
		if (c.creates) {
			// 0x49 answers nothing; 0x50 answers but detect names nothing.
			EXPECT_EQ(plog.events, (std::vector<std::string>{"detect 72", "probe widget", "detect 80"}));
			EXPECT_TRUE(logged("chipdrv detection function provided no name for 0x50")) << log.joined();
			// Detected clients hang on the driver's list, from which they are removed when the
			// driver is deleted.
			EXPECT_EQ(list_first_entry(&drv.clients, struct i2c_client, detected), find(nr + "-0048"));
			// The quick write probes 0x48; 0x50 lies in an EEPROM range and is read.
			ASSERT_GE(b->transfers.size(), 3u);
			// The transfers follow the address list: index 0 is 0x48, index 1 the unanswered 0x49
			// and index 2 is 0x50. A quick write is a message without data, and the read takes one
			// byte.
			EXPECT_EQ(b->transfers[0][0].flags, 0);
			EXPECT_EQ(b->transfers[0][0].len, 0);
			EXPECT_EQ(b->transfers[2][0].flags, I2C_MSG_READ);
			EXPECT_EQ(b->transfers[2][0].len, 1);
		} else {
			// Without a common class the bus is not touched at all.
			EXPECT_TRUE(b->transfers.empty());
		}
		EXPECT_EQ(logged("This adapter will soon drop class based instantiation"), c.class_bits == 0x101);
		i2c_del_driver(&drv);
		EXPECT_EQ(find(nr + "-0048"), nullptr) << "the driver's detected clients go with it";
	}
}

TEST_F(I2cDriver, detection_needs_both_a_detect_function_and_an_address_list)
{
	static const unsigned short addrs[] = {0x48, I2C_ADDR_LIST_END};
	i2c_test_chip c48;
	auto b = bus();
	// The classes match and a chip answers at 0x48, so the missing half of the driver is the one
	// reason why nothing is probed.
	b->adap.class_bits = 0x1;
	b->attach(0x48, &c48);
	ASSERT_EQ(b->add(), 0);
	drv.class_bits = 0x1;
	drv.detect = [](struct i2c_client *, struct i2c_board_info *info) -> int {
		strscpy(info->type, "widget", sizeof(info->type));
		return 0;
	};
	drv.address_list = nullptr;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	EXPECT_TRUE(b->transfers.empty());
	i2c_del_driver(&drv);
	// The second round swaps the halves: now there is an address list but no detect function.
	drv.detect = nullptr;
	drv.address_list = addrs;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	EXPECT_TRUE(b->transfers.empty());
	EXPECT_EQ(find(std::to_string(b->adap.nr) + "-0048"), nullptr);
	i2c_del_driver(&drv);
}

TEST_F(I2cDriver, detection_stops_at_a_reserved_address_and_an_adapter_takes_its_detected_clients)
{
	static const unsigned short addrs[] = {0x48, 0x07, 0x49, I2C_ADDR_LIST_END};
	drv.class_bits = 0x1;
	drv.address_list = addrs;
	drv.detect = [](struct i2c_client *temp, struct i2c_board_info *info) -> int {
		strscpy(info->type, "widget", sizeof(info->type));
		return 0;
	};
	i2c_test_chip c48, c49;
	// The driver comes first here, so detection runs when the adapter is added.
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	auto b = bus();
	b->adap.class_bits = 0x1;
	b->attach(0x48, &c48);
	b->attach(0x49, &c49);
	ASSERT_EQ(b->add(), 0);
	std::string nr = std::to_string(b->adap.nr);
	EXPECT_NE(find(nr + "-0048"), nullptr);
	// A chip does answer at 0x49, but the reserved 0x07 before it ends the scan. The client
	// already made for 0x48 stays.
	EXPECT_EQ(find(nr + "-0049"), nullptr);
	EXPECT_TRUE(logged("Invalid probe address 0x07")) << log.joined();
	// Level 4 is the kernel's warning level.
	EXPECT_EQ(level_of("Invalid probe address"), 4);
	b->del();
	// Deleting the adapter must also unlink the client from the driver's list, or the driver's own
	// deletion would come upon a client that is gone.
	EXPECT_TRUE(list_empty(&drv.clients));
	i2c_del_driver(&drv);
}

TEST_F(I2cCore, the_default_probe_needs_a_method_the_adapter_has)
{
	auto b = bus();
	// The adapter offers quick writes but no SMBus byte read, the method that addresses such as
	// 0x50 depend on.
	b->caps = I2C_CAP_PLAIN | I2C_CAP_SMBUS_QUICK;
	i2c_test_chip c;
	b->attach(0x50, &c);
	b->attach(0x30, &c);
	b->attach(0x48, &c);
	ASSERT_EQ(b->add(), 0);
	static const unsigned short eeprom[] = {0x50, I2C_ADDR_LIST_END};
	static const unsigned short sensors[] = {0x30, 0x37, 0x48, I2C_ADDR_LIST_END};
	struct i2c_board_info info = {};
	strscpy(info.type, "found", sizeof(info.type));
	// A chip is attached at 0x50 and would answer, but it is never asked, as no permitted method
	// is left.
	EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&b->adap, &info, eeprom, nullptr)), -ENODEV);
	EXPECT_TRUE(logged("No suitable probing method supported for address 0x50")) << log.joined();
	// Quick writes are not tried at 0x30..0x37 either; 0x48 answers one.
	struct i2c_client *cl = i2c_new_scanned_device(&b->adap, &info, sensors, nullptr);
	ASSERT_FALSE(IS_ERR(cl));
	EXPECT_EQ(cl->addr, 0x48);
	EXPECT_TRUE(logged("No suitable probing method supported for address 0x37"));
	// The one transfer is the quick write to 0x48; 0x30 and 0x37 were passed over without touching
	// the bus.
	ASSERT_EQ(b->transfers.size(), 1u);
	EXPECT_EQ(b->transfers[0][0].len, 0);
	i2c_unregister_device(cl);
}

TEST_F(I2cCore, scanning_skips_reserved_and_busy_addresses_and_takes_the_first_answer)
{
	auto b = added_bus();
	struct i2c_client *busy = client(&b->adap, "busy", 0x20);
	static const unsigned short addrs[] = {0x03, 0x20, 0x21, 0x22, 0x23, I2C_ADDR_LIST_END};
	// Static because the probe is handed over as a plain function, which cannot capture a local.
	static std::vector<unsigned short> tried;
	tried.clear();
	auto probe = [](struct i2c_adapter *, unsigned short addr) -> int {
		tried.push_back(addr);
		// Both 0x22 and 0x23 would answer, so stopping at 0x22 shows that the first answer wins.
		return addr == 0x22 || addr == 0x23;
	};
	struct i2c_board_info info = {};
	strscpy(info.type, "found", sizeof(info.type));
	struct i2c_client *cl = i2c_new_scanned_device(&b->adap, &info, addrs, probe);
	ASSERT_FALSE(IS_ERR(cl));
	EXPECT_EQ(cl->addr, 0x22);
	// The address found is written back into the caller's board information.
	EXPECT_EQ(info.addr, 0x22);
	// 0x03 is reserved and 0x20 is in use, so neither reaches the probe function.
	EXPECT_EQ(tried, (std::vector<unsigned short>{0x21, 0x22}));
	EXPECT_TRUE(logged("Invalid 7-bit address 0x03")) << log.joined();
	static const unsigned short none[] = {0x24, I2C_ADDR_LIST_END};
	EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&b->adap, &info, none, probe)), -ENODEV);
	// The probeable range is 0x08..0x77.
	static const unsigned short edges[] = {0x07, 0x08, 0x77, 0x78, I2C_ADDR_LIST_END};
	tried.clear();
	log.clear();
	EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&b->adap, &info, edges, probe)), -ENODEV);
	EXPECT_EQ(tried, (std::vector<unsigned short>{0x08, 0x77}));
	EXPECT_TRUE(logged("Invalid 7-bit address 0x07"));
	EXPECT_TRUE(logged("Invalid 7-bit address 0x78"));
	i2c_unregister_device(cl);
	i2c_unregister_device(busy);
}

TEST_F(I2cCore, dummies_and_ancillary_clients)
{
	auto b = added_bus();
	struct i2c_client *d = i2c_new_dummy_device(&b->adap, 0x33);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_STREQ(d->name, "dummy");
	EXPECT_STREQ(d->dev.driver->name, "dummy") << "the placeholder driver binds it";
	i2c_unregister_device(d);

	struct i2c_board_info info;
	struct device_node *codec = oftest::node_at("/ancillary/codec@38");
	ASSERT_EQ(of_i2c_get_board_info(&b->adap.dev, codec, &info), 0);
	struct i2c_client *main = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(main));
	struct i2c_client *extra = i2c_new_ancillary_device(main, "extra", 0x70);
	struct i2c_client *fallback = i2c_new_ancillary_device(main, "unnamed", 0x71);
	ASSERT_FALSE(IS_ERR(extra) || IS_ERR(fallback));
	// The node gives the address for "extra", so 0x3a replaces the default 0x70. It has none for
	// "unnamed", and the default 0x71 is used.
	EXPECT_EQ(extra->addr, 0x3a);
	EXPECT_EQ(fallback->addr, 0x71);
	EXPECT_EQ(i2c_find_device_by_fwnode(of_fwnode_handle(codec)), main);
	// The lookup by node leaves a reference on the client's device, given back here.
	put_device(&main->dev);
	EXPECT_EQ(i2c_find_device_by_fwnode(nullptr), nullptr);
	// A node whose device is the adapter, not a client.
	EXPECT_EQ(i2c_verify_client(&b->adap.dev), nullptr);
	EXPECT_EQ(i2c_verify_adapter(&main->dev), nullptr);
	EXPECT_EQ(i2c_verify_adapter(&b->adap.dev), &b->adap);
	for (auto *c : {extra, fallback, main})
		i2c_unregister_device(c);
	// Unregistering the client clears the mark on its node, so that a device can be created from
	// the node again.
	EXPECT_FALSE(of_node_check_flag(codec, of_flag_populated));
}

TEST_F(I2cCore, managed_dummies_and_adapters_go_with_their_device)
{
	struct platform_device *owner = platform_device_register_simple("i2c-owner", 1, nullptr, 0);
	ASSERT_FALSE(IS_ERR(owner));
	auto b = bus("managed", &owner->dev);
	// Prepared but not added, because devm_i2c_add_adapter() does the adding and ties the adapter
	// to the owner.
	b->build();
	ASSERT_EQ(devm_i2c_add_adapter(&owner->dev, &b->adap), 0);
	int nr = b->adap.nr;
	struct i2c_client *d = devm_i2c_new_dummy_device(&owner->dev, &b->adap, 0x34);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_NE(find(std::to_string(nr) + "-0034"), nullptr);
	// Managed resources are released in reverse order, so the dummy client goes before the adapter
	// it sits on.
	devres_release_everything(&owner->dev);
	EXPECT_EQ(i2c_get_adapter(nr), nullptr);
	EXPECT_EQ(find(std::to_string(nr) + "-0034"), nullptr);
	platform_device_unregister(owner);
}

TEST_F(I2cCore, host_notify_maps_client_addresses_to_interrupts)
{
	// Static, as are the ids and irq below, because the driver callbacks are lambdas without
	// captures.
	static int handled;
	handled = 0;
	auto b = bus();
	// The capability must be set before add(), where the interrupt domain for notifications is
	// created.
	b->caps |= I2C_CAP_SMBUS_HOST_NOTIFY;
	ASSERT_EQ(b->add(), 0);
	ASSERT_NE(b->adap.host_notify_domain, nullptr);
	struct i2c_driver drv = {};
	static const struct i2c_device_id ids[] = {{"notifier", 0}, {"", 0}};
	static int irq;
	drv.id_table = ids;
	drv.driver.name = "notifier";
	drv.probe = [](struct i2c_client *c) -> int {
		// The client was given no interrupt number; the one seen here comes from the adapter's
		// notify domain because of the client's flag.
		irq = c->irq;
		return request_irq((unsigned int)c->irq,
				   [](int, void *) -> irqreturn_t {
					   handled++;
					   return IRQ_RET_HANDLED;
				   },
				   0, "notify", c);
	};
	drv.remove = [](struct i2c_client *c) { free_irq((unsigned int)c->irq, c); };
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	struct i2c_client *c = client(&b->adap, "notifier", 0x2a, I2C_CLIENT_RAISES_NOTIFY);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_GT(irq, 0);
	// The address of the notifying device selects the interrupt. 0x2a has a client and its handler
	// runs; 0x2b has none and gives -ENXIO.
	EXPECT_EQ(i2c_handle_smbus_host_notify(&b->adap, 0x2a), 0);
	EXPECT_EQ(handled, 1);
	EXPECT_EQ(i2c_handle_smbus_host_notify(&b->adap, 0x2b), -ENXIO);
	EXPECT_EQ(i2c_handle_smbus_host_notify(nullptr, 0x2a), -EINVAL);
	// The driver's remove callback frees the handler here, while the domain its interrupt belongs
	// to still exists.
	i2c_unregister_device(c);
	i2c_del_driver(&drv);
	b->del();
	EXPECT_EQ(b->adap.host_notify_domain, nullptr);

	// Without the capability there is no domain, and the flag gives no interrupt.
	auto plain = added_bus();
	EXPECT_EQ(plain->adap.host_notify_domain, nullptr);
	EXPECT_EQ(i2c_handle_smbus_host_notify(&plain->adap, 0x2a), -ENXIO);
}

TEST_F(I2cCore, static_board_entries_reserve_their_bus_number)
{
	struct i2c_board_info infos[2] = {};
	strscpy(infos[0].type, "board-chip", sizeof(infos[0].type));
	infos[0].addr = 0x52;
	strscpy(infos[1].type, "broken", sizeof(infos[1].type));
	// 0x99 is above the 7-bit limit of 0x7f, so this entry fails when the bus appears. The failure
	// must not cost the valid entry its client.
	infos[1].addr = 0x99;
	ASSERT_EQ(i2c_board_list_add(40, infos, 2), 0);
	auto dyn = added_bus();
	EXPECT_GT(dyn->adap.nr, 40) << "dynamic numbers start above the board's";
	EXPECT_EQ(find(std::to_string(dyn->adap.nr) + "-0052"), nullptr);
	auto b = bus();
	// The reserved number can still be claimed by asking for it, and the board's clients are
	// created as the adapter is added.
	ASSERT_EQ(b->add(40), 0);
	struct i2c_client *c = find("40-0052");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->name, "board-chip");
	EXPECT_TRUE(logged("Can't create device at 0x99")) << log.joined();
}

TEST_F(I2cCore, an_smbus_alert_interrupt_of_the_parent_adds_the_alert_client)
{
	struct {
		const char *parent;
		int result;
		bool alert;
	} cases[] = {
		{"/alert-host", 0, true},
		{"/other-host", 0, false},
		{"/bad-names-host", -EILSEQ, false},
	};
	for (const auto &c : cases) {
		// The platform device made from the node becomes the adapter's parent, and the alert
		// interrupt is looked for there.
		struct platform_device *p = of_platform_device_create(oftest::node_at(c.parent), nullptr, nullptr);
		ASSERT_NE(p, nullptr);
		auto b = bus("alerting", &p->dev);
		int ret = b->add();
		EXPECT_EQ(ret, c.result) << c.parent;
		if (!ret) {
			// 0x0c is the alert response address defined by SMBus, so the alert client appears
			// under that address on the new bus.
			struct i2c_client *a = find(std::to_string(b->adap.nr) + "-000c");
			EXPECT_EQ(a != nullptr, c.alert) << c.parent;
			if (a)
				EXPECT_STREQ(a->name, "smbus_alert");
		}
		// Also reached after a refused add(), where there is no adapter to delete. The bus has to
		// go before the platform device that is its parent.
		b->del();
		of_platform_device_destroy(&p->dev, nullptr);
	}
}

} // namespace

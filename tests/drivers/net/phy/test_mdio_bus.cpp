// MDIO buses and their devices on the register model: registration with
// its refusals, the bus reset line, the scans and their unwinding, the
// board table, access accounting with its sysfs files, device slots,
// matching of plain MDIO devices and their reset on removal, and buses
// owned by a device.
#include "drivers/of/of_test.h"
#include "phy_test.h"
#include "support/kwarn.h"
#include <zelvo/of.h>

using namespace phytest;

namespace {

class MdioBus : public PhyTest {};

// Adds one counter over all addresses of a bus. The counter is chosen by a pointer to member, so
// the same helper serves transfers, reads, writes and errors.
int sum(struct mii_bus *bus, u64 mdio_bus_stats::*field)
{
	u64 total = 0;
	for (auto &s : bus->stats)
		total += s.*field;
	return (int)total;
}

TEST_F(MdioBus, registration_refuses_incomplete_buses_without_touching_them)
{
	struct {
		const char *what;
		std::function<void(struct mii_bus *)> spoil;
	} cases[] = {
		{"no name", [](struct mii_bus *b) { b->name = nullptr; }},
		{"read without write", [](struct mii_bus *b) { b->write = nullptr; }},
		{"clause-45 write without read", [](struct mii_bus *b) { b->read_c45 = nullptr; }},
		{"no read of either clause",
		 [](struct mii_bus *b) { b->read = nullptr, b->write = nullptr, b->read_c45 = nullptr, b->write_c45 = nullptr; }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The bus starts complete, with callbacks for both clauses, so the single change made by
		// spoil() is the sole reason for the refusal.
		mdio_sim_bus sim("refused", true, true);
		sim.add(1, 0x001cc916);
		c.spoil(sim.bus);
		EXPECT_EQ(mdiobus_register(sim.bus), -EINVAL);
		// The state must remain ALLOCATED, with no callback made, because a refused bus has to be
		// as good as one never offered.
		EXPECT_EQ(sim.bus->state, MDIOBUS_ALLOCATED);
		EXPECT_EQ(sim.callbacks, 0u);
	}
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/refused"));
}

TEST_F(MdioBus, scan_names_each_phy_after_its_bus_and_address)
{
	mdio_sim_bus sim("scan-0");
	sim.add(1, 0x001cc916);
	sim.add(5, 0x01410cc2);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_EQ(sim.bus->state, MDIOBUS_REGISTERED);

	struct phy_device *a = mdiobus_get_phy(sim.bus, 1), *b = mdiobus_get_phy(sim.bus, 5);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// The name is the bus id, a colon and the address in two hexadecimal digits. Other tests use
	// the same form to find devices in sysfs and to name reset lines.
	EXPECT_STREQ(phydev_name(a), "scan-0:01");
	EXPECT_STREQ(phydev_name(b), "scan-0:05");
	EXPECT_EQ(a->phy_id, 0x001cc916u);
	EXPECT_EQ(phy_find_first(sim.bus), a);
	for (int i : {0, 2, 4, 6, 31}) {
		EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, i)) << i;
		EXPECT_EQ(mdiobus_get_phy(sim.bus, i), nullptr) << i;
	}
	EXPECT_EQ(sysfs("/class/mdio_bus/scan-0/scan-0:05/phy_id"), "0x01410cc2\n");

	struct mii_bus *found = mdio_find_bus("scan-0");
	EXPECT_EQ(found, sim.bus);
	// The lookup took a reference, which has to be given back or the bus could not go away with
	// its simulator.
	put_device(&found->dev);
	EXPECT_EQ(mdio_find_bus("scan-9"), nullptr);
	EXPECT_EQ(of_mdio_find_bus(nullptr), nullptr);
}

TEST_F(MdioBus, a_second_registration_warns_and_changes_nothing)
{
	mdio_sim_bus sim("twice-0");
	sim.add(3, 0x001cc916);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	// Remembered so that an unchanged count after the second attempt proves the refusal came
	// before any bus access.
	unsigned int calls = sim.callbacks;

	EXPECT_EQ(mdiobus_register(sim.bus), -EINVAL);
	EXPECT_TRUE(logged("twice-0: not in ALLOCATED or UNREGISTERED state"));
	EXPECT_EQ(sim.bus->state, MDIOBUS_REGISTERED);
	EXPECT_EQ(sim.callbacks, calls) << "no second scan";
	EXPECT_NE(mdiobus_get_phy(sim.bus, 3), nullptr);

	// Freed while registered: refused, and the bus stays usable.
	log.clear();
	mdiobus_free(sim.bus);
	EXPECT_TRUE(logged("twice-0: not in UNREGISTERED state"));
	EXPECT_EQ(sim.bus->state, MDIOBUS_REGISTERED);
}

TEST_F(MdioBus, an_unregistered_bus_registers_again)
{
	ktest_expect_warning("drivers/net/phy/mdio_bus.cpp:");
	mdio_sim_bus sim("again-0");
	sim.add(2, 0x001cc916);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	mdiobus_unregister(sim.bus);
	EXPECT_EQ(sim.bus->state, MDIOBUS_UNREGISTERED);
	// Read from the map directly, because mdiobus_get_phy() would also return null for a device
	// that is there but is not a PHY.
	EXPECT_EQ(sim.bus->mdio_map[2], nullptr) << "devices removed";
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/again-0"));

	// A second unregistration only warns.
	mdiobus_unregister(sim.bus);
	EXPECT_EQ(sim.bus->state, MDIOBUS_UNREGISTERED);

	// Registration accepts the UNREGISTERED state as well as ALLOCATED, and scans again, so the
	// PHY at address 2 comes back.
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_NE(mdiobus_get_phy(sim.bus, 2), nullptr);
}

TEST_F(MdioBus, phy_mask_of_all_ones_scans_nothing_yet_board_devices_come)
{
	static const struct mdio_board_info info[] = {
		{"board-0", "board-chip", 3, nullptr},
		{"board-1", "board-chip", 4, nullptr},
	};
	ASSERT_EQ(mdiobus_register_board_info(info, 2), 0);

	mdio_sim_bus sim("board-0");
	sim.add(1, 0x001cc916);
	// A set bit skips that address in the scan. The model at address 1 would answer, yet it stays
	// unseen, while the board table is applied regardless of the mask.
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_EQ(sim.callbacks, 0u) << "nothing scanned";
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 1), nullptr);
	struct mdio_device *chip = sim.bus->mdio_map[3];
	ASSERT_NE(chip, nullptr) << "the record naming this bus made its device";
	EXPECT_STREQ(dev_name(&chip->dev), "board-0:03");
	EXPECT_STREQ(chip->modalias, "board-chip");
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 3), nullptr) << "a plain MDIO device is no PHY";
	EXPECT_EQ(sim.bus->mdio_map[4], nullptr) << "the other record names another bus";

	// Records stay for a bus that registers later.
	mdio_sim_bus later("board-1");
	later.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(later.bus), 0);
	EXPECT_NE(later.bus->mdio_map[4], nullptr);
}

TEST_F(MdioBus, a_taken_slot_refuses_the_board_device_and_frees_it)
{
	// The board record wants address 1, where the scan finds a PHY first. Registration of the bus
	// still succeeds, and the board device is the one that loses.
	static const struct mdio_board_info info[] = {{"taken-0", "board-chip", 1, nullptr}};
	ASSERT_EQ(mdiobus_register_board_info(info, 1), 0);

	mdio_sim_bus sim("taken-0");
	sim.add(1, 0x001cc916);
	ASSERT_EQ(mdiobus_register(sim.bus), 0) << "the callback's result is ignored";
	EXPECT_NE(mdiobus_get_phy(sim.bus, 1), nullptr) << "the PHY keeps its slot";

	// Creating a device does not claim the address; registering it does. After the refusal the
	// device was never added, so it needs only freeing and no removal.
	struct mdio_device *extra = mdio_device_create(sim.bus, 1);
	ASSERT_FALSE(IS_ERR(extra));
	EXPECT_EQ(mdio_device_register(extra), -EBUSY);
	mdio_device_free(extra);
}

TEST_F(MdioBus, a_clause_45_bus_scans_every_unmasked_address_with_clause_45)
{
	// The two flags choose the callbacks the bus gets, clause 22 first and then clause 45, so this
	// bus has clause 45 alone.
	mdio_sim_bus sim("c45-0", false, true);
	// The mask 0x8a has bits 1, 3 and 7 set, 0x02 + 0x08 + 0x80, and these are the three devices
	// given an identifier.
	sim.add(2).c45_package(0x0000008a, {{1, 0x03a29410}, {3, 0x03a29411}, {7, 0x03a29412}});
	sim.bus->phy_mask = 1u << 4;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(sim.calls_at[i] > 0, i != 4) << i;
	EXPECT_EQ(sim.c45_calls, sim.callbacks);

	struct phy_device *phydev = mdiobus_get_phy(sim.bus, 2);
	ASSERT_NE(phydev, nullptr);
	EXPECT_TRUE(phydev->is_c45);
	EXPECT_EQ(phydev->c45_ids.device_ids[1], 0x03a29410u);
	EXPECT_EQ(phydev->c45_ids.mmds_present, 0x8au);
}

TEST_F(MdioBus, one_clause_22_phy_of_a_family_keeps_the_clause_45_scan_off)
{
	// Shifted right by ten bits, the first two identifiers both give 0x0885, while the others give
	// 0x0886 and 0x08c5. The rows thus test the edge of the family from inside and outside.
	struct {
		u32 id;
		bool c45_scan;
	} cases[] = {
		{0x00221430, false},
		{0x002217f0, false},
		{0x00221830, true},
		{0x00231430, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.id);
		mdio_sim_bus sim("family-0", true, true);
		sim.add(6, c.id);
		ASSERT_EQ(mdiobus_register(sim.bus), 0);
		// The bus offers both clauses, so a count of zero means the clause 45 pass was skipped and
		// not that it was impossible.
		EXPECT_EQ(sim.c45_calls > 0, c.c45_scan);
	}
}

TEST_F(MdioBus, a_scan_error_unwinds_every_device_and_leaves_the_bus_freeable)
{
	mdio_sim_bus sim("unwind-0");
	sim.add(1, 0x001cc916);
	sim.add(2, 0x001cc917);
	// Nothing there is not an error; a bus fault is.
	sim.add(3).fault = [](bool, int, u32) { return -ENODEV; };
	sim.add(9).fault = [](bool, int, u32) { return -EBUSY; };
	EXPECT_EQ(mdiobus_register(sim.bus), -EIO);
	// UNREGISTERED and not ALLOCATED, because the bus device had already been added. Freeing is
	// accepted in this state without a warning.
	EXPECT_EQ(sim.bus->state, MDIOBUS_UNREGISTERED);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(sim.bus->mdio_map[i], nullptr) << i;
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/unwind-0"));
	EXPECT_FALSE(logged("not in")) << "nothing to warn about";
}

TEST_F(MdioBus, the_reset_line_is_held_for_its_delay_and_released)
{
	// Each upper bound allows for sleeps that overrun. In the last row the hold of 15000 and the
	// wait of 25000 after release add up to at least 40000 microseconds. A negative second delay
	// adds no wait, like 0.
	struct {
		u32 delay;
		int post;
		long long min_us, max_us;
	} cases[] = {
		{15000, 0, 15000, 30000},
		{15000, -1, 15000, 30000},
		{0, 0, 0, 0},
		{15000, 25000, 15000 + 25000, 30000 + 40000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.delay << " " << c.post);
		ResetLines lines({{"rst-0", 2}});
		mdio_sim_bus sim("rst-0");
		sim.bus->reset_delay_us = c.delay;
		sim.bus->reset_post_delay_us = c.post;
		long long start = 0, us = elapsed_us([&] {
			// Taken right before the registration, so that the time of the release minus this
			// start is how long the line was held. The clock counts nanoseconds and is divided
			// down to microseconds.
			start = ktime_get() / 1000;
			EXPECT_EQ(mdiobus_register(sim.bus), 0);
		});
		EXPECT_GE(us, c.min_us);
		EXPECT_LE(us, c.max_us);
		ASSERT_EQ(ResetLines::sets.size(), 1u) << "requested high, then released once";
		EXPECT_EQ(ResetLines::sets[0].first, "2=0");
		long long held = ResetLines::sets[0].second - start;
		EXPECT_GE(held, (long long)c.delay);
		EXPECT_LE(held, 2LL * c.delay);
		EXPECT_FALSE(lines.driven_high(2));
		EXPECT_EQ(lines.chip->ops.front(), "request 2");

		mdiobus_unregister(sim.bus);
		EXPECT_TRUE(lines.driven_high(2)) << "held in reset when the bus goes";
	}
}

TEST_F(MdioBus, a_failing_bus_reset_holds_the_line_and_deletes_the_device)
{
	ResetLines lines({{"rstfail-0", 5}});
	mdio_sim_bus sim("rstfail-0");
	sim.add(1, 0x001cc916);
	// The bus's own reset runs before the scan. Its error is passed on unchanged, and the line is
	// driven high again on the way out.
	sim.bus->reset = [](struct mii_bus *) { return -ETIMEDOUT; };
	EXPECT_EQ(mdiobus_register(sim.bus), -ETIMEDOUT);
	EXPECT_TRUE(lines.driven_high(5));
	EXPECT_EQ(sim.callbacks, 0u) << "no scan after a failed reset";
	EXPECT_EQ(sim.bus->state, MDIOBUS_UNREGISTERED);
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/rstfail-0"));
}

TEST_F(MdioBus, transfers_are_counted_per_address_and_summed_in_sysfs)
{
	mdio_sim_bus sim("count-0");
	mdio_phy_model &phy = sim.add(5, 0x001cc916);
	// Keeps the scan from making transfers of its own, so the counters start at zero and the exact
	// numbers below hold.
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct mdio_bus_stats *s = &sim.bus->stats[5];

	phy.regs[16] = 0x00f0;
	EXPECT_EQ(mdiobus_read(sim.bus, 5, 16), 0x00f0);
	EXPECT_EQ(mdiobus_write(sim.bus, 5, 17, 1), 0);
	EXPECT_EQ(s->transfers, 2u);
	EXPECT_EQ(s->reads, 1u);
	EXPECT_EQ(s->writes, 1u);

	// A modify that changes nothing is one read and no write.
	EXPECT_EQ(mdiobus_modify_changed(sim.bus, 5, 16, 0x00f0, 0x00f0), 0);
	EXPECT_EQ(s->reads, 2u);
	EXPECT_EQ(s->writes, 1u);
	EXPECT_EQ(mdiobus_modify_changed(sim.bus, 5, 16, 0x00f0, 0x0010), 1);
	EXPECT_EQ(phy.regs[16], 0x0010);
	EXPECT_EQ(s->writes, 2u);

	// Address 32 is refused and counted nowhere.
	int before = sum(sim.bus, &mdio_bus_stats::transfers);
	EXPECT_EQ(mdiobus_write(sim.bus, 32, 0, 0), -ENXIO);
	EXPECT_EQ(mdiobus_read(sim.bus, -1, 0), -ENXIO);
	EXPECT_EQ(mdiobus_c45_read(sim.bus, 32, 1, 0), -ENXIO);
	EXPECT_EQ(sum(sim.bus, &mdio_bus_stats::transfers), before);

	// A bus without clause 45 fails those transfers, counted as errors.
	EXPECT_EQ(mdiobus_c45_read(sim.bus, 5, 1, 0), -EOPNOTSUPP);
	// Two plain transfers, one read for the first modify, a read and a write for the second, and
	// the failed clause 45 read make six. A failure counts as a transfer and an error, but not as
	// a read or a write.
	EXPECT_EQ(s->transfers, 6u);
	EXPECT_EQ(s->transfer_errors, 1u);
	phy.fault = [](bool write, int, u32) { return write ? -EIO : 0; };
	EXPECT_EQ(mdiobus_write(sim.bus, 5, 0, 0), -EIO);
	EXPECT_EQ(s->transfer_errors, 2u);
	EXPECT_EQ(mdiobus_read(sim.bus, 3, 0), 0xffff) << "an empty address answers all ones";

	// The failed write brings address 5 to seven transfers. The read at address 3 adds the eighth
	// to the bus total and counts as a good read, although no device answered.
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/transfers_5"), "7\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/reads_5"), "3\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/errors_5"), "2\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/transfers_3"), "1\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/transfers"), "8\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/reads"), "4\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/writes"), "2\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/errors"), "2\n");
	EXPECT_EQ(sysfs("/class/mdio_bus/count-0/statistics/writes_31"), "0\n");
	// Four totals plus four counters for each of the 32 addresses, 132 files in all.
	EXPECT_EQ(sysfs_entries("/class/mdio_bus/count-0/statistics"), 4 + 4 * 32);
}

TEST_F(MdioBus, a_read_without_a_clause_22_callback_counts_one_failed_transfer)
{
	mdio_sim_bus sim("noread-0", false, true);
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_EQ(mdiobus_read(sim.bus, 7, 1), -EOPNOTSUPP);
	// The attempt is counted although no callback could be made, which keeps the error count from
	// exceeding the transfers.
	EXPECT_EQ(sim.bus->stats[7].transfers, 1u);
	EXPECT_EQ(sim.bus->stats[7].transfer_errors, 1u);
	EXPECT_EQ(sim.callbacks, 0u);
}

TEST_F(MdioBus, a_device_shows_the_counters_of_its_own_address)
{
	mdio_sim_bus sim("devstat-0");
	sim.add(4, 0x001cc916);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct mdio_bus_stats *s = &sim.bus->stats[4];
	const std::string dir = "/class/mdio_bus/devstat-0/devstat-0:04/statistics/";
	// Compared with the live counters and not with fixed numbers, because the scan has already
	// read this address an unstated number of times.
	EXPECT_EQ(sysfs(dir + "transfers"), std::to_string(s->transfers) + "\n");
	EXPECT_EQ(sysfs(dir + "reads"), std::to_string(s->reads) + "\n");
	EXPECT_EQ(mdiobus_write(sim.bus, 4, 20, 0), 0);
	EXPECT_EQ(sysfs(dir + "writes"), std::to_string(s->writes) + "\n");
	EXPECT_EQ(sysfs(dir + "errors"), "0\n");
	EXPECT_EQ(sysfs_entries(dir), 4);
	EXPECT_NE(s->writes, 0u);
}

TEST_F(MdioBus, an_address_out_of_range_warns_once_per_boot)
{
	ktest_expect_warning("drivers/net/phy/mdio_bus.cpp:");
	mdio_sim_bus sim("range-0");
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	// The warning fires once only, so an earlier test could have used it up. Rearming makes the
	// first lookup below warn whatever ran before.
	rearm_warnings();
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 32), nullptr);
	EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, 40));
	// The highest valid address. It has no device, but it must not be reported as out of range.
	EXPECT_FALSE(mdiobus_is_registered_device(sim.bus, 31));
	std::string text = log.joined();
	size_t first = text.find("addr 32 out of range");
	ASSERT_NE(first, std::string::npos);
	// The search resumes 20 characters on, which is the length of the phrase found, so it skips
	// the first warning and would find any second one.
	EXPECT_EQ(text.find("out of range", first + 20), std::string::npos) << "one warning for both lookups";
}

/* Plain MDIO devices and their drivers. */

struct test_mdio_driver {
	struct mdio_driver drv = {};
	int probes = 0, removes = 0;
	std::vector<long long> *removed_at = nullptr;
};
test_mdio_driver *the_mdio_driver;

// Adds a device tree to the bus tests. The blob is loaded once, but the tree is built from it
// again before every test.
struct MdioDevices : MdioBus {
	static inline oftest::Blob *blob;
	static void SetUpTestSuite()
	{
		MdioBus::SetUpTestSuite();
		if (!blob)
			blob = new oftest::Blob(oftest::load(DTB_MDIO));
	}
	void SetUp() override
	{
		MdioBus::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
};

TEST_F(MdioDevices, phy_drivers_and_plain_devices_never_meet)
{
	static const struct of_device_id chips[] = {{.compatible = "test,mdio-chip"}, {}};
	test_mdio_driver plain, phyish;
	for (auto *d : {&plain, &phyish}) {
		d->drv.mdiodrv.driver.of_match_table = chips;
		d->drv.probe = [](struct mdio_device *m) {
			// Walks back from the bound driver to the test object around it, so one lambda without
			// captures can count for both drivers.
			the_mdio_driver = (test_mdio_driver *)container_of(to_mdio_driver(m->dev.driver), test_mdio_driver, drv);
			the_mdio_driver->probes++;
			return 0;
		};
	}
	phyish.drv.mdiodrv.driver.name = "phy-shaped";
	// The only difference that matters between the two drivers, which share the match table and
	// the probe.
	phyish.drv.mdiodrv.flags = MDIO_DEVICE_IS_PHY;
	plain.drv.mdiodrv.driver.name = "plain";
	ASSERT_EQ(mdio_driver_register(&phyish.drv), 0);

	mdio_sim_bus sim("meet-0");
	sim.bus->phy_mask = 0xffffffff;
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct mdio_device *chip = mdio_device_create(sim.bus, 6);
	ASSERT_FALSE(IS_ERR(chip));
	// The node must be attached before the device is registered, since matching by compatible
	// reads it.
	device_set_node(&chip->dev, of_fwnode_handle(of_find_node_by_path("/mdio/chip@6")));
	ASSERT_EQ(mdio_device_register(chip), 0);
	EXPECT_EQ(chip->dev.driver, nullptr) << "a PHY driver, compatible or not, never takes a plain device";
	EXPECT_EQ(phyish.probes, 0);

	// The device is already waiting without a driver, so registering a suitable one binds it at
	// once.
	ASSERT_EQ(mdio_driver_register(&plain.drv), 0);
	EXPECT_EQ(chip->dev.driver, &plain.drv.mdiodrv.driver) << "the compatible decides for a plain driver";
	EXPECT_EQ(plain.probes, 1);

	// Both drivers are local objects, so they must be unregistered before the function returns.
	mdio_driver_unregister(&plain.drv);
	mdio_driver_unregister(&phyish.drv);
	mdio_device_remove(chip);
	mdio_device_free(chip);
}

TEST_F(MdioDevices, removing_a_bound_device_asserts_its_reset_and_waits_its_delay)
{
	struct {
		unsigned int delay;
		long long min_us, max_us;
	} cases[] = {
		{0, 0, 0},
		{10, 10, 10},
		{15000, 15000, 30000},
		// The timer wheel's ticks round the millisecond sleep up.
		{25000, 25000, 50000},
	};
	test_mdio_driver drv;
	drv.drv.mdiodrv.driver.name = "reset-chip";
	ASSERT_EQ(mdio_driver_register(&drv.drv), 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.delay);
		// The line is looked up under the name the device will have, the bus id and address 7.
		ResetLines lines({{"rmv-0:07", 1}});
		mdio_sim_bus sim("rmv-0");
		sim.bus->phy_mask = 0xffffffff;
		ASSERT_EQ(mdiobus_register(sim.bus), 0);
		struct mdio_device *chip = mdio_device_create(sim.bus, 7);
		ASSERT_FALSE(IS_ERR(chip));
		// The device has no tree node, so it is matched by name: the modalias has to equal the
		// driver's name, and bus_match has to be set for the comparison to take place.
		strscpy(chip->modalias, "reset-chip", sizeof(chip->modalias));
		chip->bus_match = mdio_device_bus_match;
		chip->reset_gpio = gpiod_get(&chip->dev, "reset", GPIOD_DRIVE_LOW);
		ASSERT_FALSE(IS_ERR(chip->reset_gpio));
		chip->reset_assert_delay = c.delay;
		ASSERT_EQ(mdio_device_register(chip), 0);
		ASSERT_EQ(chip->dev.driver, &drv.drv.mdiodrv.driver);
		EXPECT_FALSE(lines.driven_high(1)) << "released for the probe";

		// Only the unbinding is timed. The line must go high during it, and the call must not
		// return before the assert delay has passed.
		long long us = elapsed_us([&] { device_release_driver(&chip->dev); });
		EXPECT_TRUE(lines.driven_high(1));
		EXPECT_GE(us, c.min_us);
		EXPECT_LE(us, c.max_us);
		mdio_device_remove(chip);
		mdio_device_free(chip);
	}
	mdio_driver_unregister(&drv.drv);
}

TEST_F(MdioDevices, the_scan_gives_a_phy_the_child_node_at_its_address)
{
	mdio_sim_bus sim("ofscan-0");
	// Address 1 has a direct child node, 3 sits inside a package node, and 5 lies beyond the point
	// where the walk stops, so it is found by the scan but gets no node.
	sim.add(1, 0x001cc916);
	sim.add(3, 0x001cc916);
	sim.add(5, 0x001cc916);
	device_set_node(&sim.bus->dev, of_fwnode_handle(of_find_node_by_path("/mdio")));
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 1)->mdio.dev.of_node, of_find_node_by_path("/mdio/ethernet-phy@1"));
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 3)->mdio.dev.of_node,
		  of_find_node_by_path("/mdio/ethernet-phy-package@2/ethernet-phy@3"));
	EXPECT_EQ(mdiobus_get_phy(sim.bus, 5)->mdio.dev.of_node, nullptr)
		<< "the walk ends at a package without its base address";
	EXPECT_TRUE(logged("ethernet-phy@40 PHY address 64 is too large"));
	EXPECT_TRUE(logged("ethernet-phy has invalid PHY address"));
	EXPECT_EQ(fwnode_phy_find_device(of_fwnode_handle(of_find_node_by_path("/mdio/ethernet-phy@1"))),
		  mdiobus_get_phy(sim.bus, 1));
	// The lookup by node took a reference on this same PHY, and this gives it back.
	put_device(&mdiobus_get_phy(sim.bus, 1)->mdio.dev);
}

/* Buses owned by a device. */

TEST_F(MdioBus, a_device_owned_bus_goes_with_its_device)
{
	ktest_expect_warning("drivers/net/phy/mdio_device.cpp:");
	struct device owner = {};
	device_initialize(&owner);
	// The owner lives on the stack, so its release must free nothing. It is still needed for the
	// final put_device().
	owner.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&owner, "owner"), 0);

	struct mii_bus *bus = devm_mdiobus_alloc_size(&owner, 8);
	ASSERT_NE(bus, nullptr);
	// The private area starts after the bus structure, rounded up to a multiple of 32 bytes. The 8
	// bytes asked for are room for one pointer.
	EXPECT_EQ((char *)bus->priv - (char *)bus, (long)round_up(sizeof(*bus), (size_t)32));
	mdio_sim_bus model("owned-0");
	bus->name = "owned";
	strscpy(bus->id, "owned-1", sizeof(bus->id));
	// The model's callbacks are borrowed, so the private area has to hold the pointer to the
	// model, which the next statement stores there. The model's own bus is never registered.
	bus->read = model.bus->read;
	bus->write = model.bus->write;
	*(mdio_sim_bus **)bus->priv = &model;
	ASSERT_EQ(devm_mdiobus_register(&owner, bus), 0);
	EXPECT_TRUE(sysfs_exists("/class/mdio_bus/owned-1"));
	// Two entries are released, the registration and the allocation. Device resources go in
	// reverse order, so the bus is unregistered before its memory is freed.
	EXPECT_EQ(devres_release_everything(&owner), 2);
	EXPECT_FALSE(sysfs_exists("/class/mdio_bus/owned-1"));

	// A bus of the plain allocator is not this device's to register.
	EXPECT_EQ(devm_mdiobus_register(&owner, model.bus), -EINVAL);
	EXPECT_EQ(model.bus->state, MDIOBUS_ALLOCATED);
	put_device(&owner);
}

} // namespace

// The Qualcomm PHY library and the QCA83xx internal PHYs on the register
// model (debug registers behind 0x1d/0x1e, MMDs through 13/14): binding,
// crossover, downshift, cable diagnostics, wake-on-LAN, the counters, the
// 8327's DAC adjustment and resume.
#include "phy_test.h"

#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/qcom_phy.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/netlink.h>

// Each test sets values in a simulated PHY's registers, calls a library function or driver
// operation, and checks the return code, the registers left behind and the log of bus accesses.
// The fixture registers the drivers once per process, then gives each test a freshly started PHY
// with an empty log. A test that needs another chip calls start() again, which replaces the model
// and both pointers to it. Clearing the log partway through a test separates the accesses of one
// call from those before it.
int qca83xx_drivers_init(void);

using namespace phytest;

namespace {

class Qca83xx : public PhyTest {
protected:
	// p owns the simulated PHY. m points into it and phydev comes from its start(), so a copy of
	// either pointer kept across another start() would be stale.
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;
	mdio_phy_model *m = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The flag outlives the suite, so running the suite again in one process does not register
		// the drivers twice. It is set before the assertion, so a failed registration is not
		// retried either.
		static bool registered;
		if (!registered) {
			registered = true;
			ASSERT_EQ(qca83xx_drivers_init(), 0);
			// The cable-test report is a socket buffer.
			skb_init();
		}
	}
	void start(u32 id)
	{
		// The counter keeps names unique. When p is reassigned, the new PHY is built before the
		// old one is destroyed, so for a moment both exist and must not share a name.
		static int n;
		char name[16];
		snprintf(name, sizeof(name), "qca-%d", n++);
		p = std::make_unique<single_phy>(name, id);
		m = &p->model;
		m->debug_regs = true;
		// In the standard status register, 0x7949 offers 10 and 100 Mb/s in both duplexes and
		// negotiation, and its 0x0100 bit says the extended status register set next is present.
		// Link (0x0004) and negotiation complete (0x0020) are clear, so each test starts with the
		// link down.
		m->regs[MII_BMSR] = 0x7949;
		m->regs[MII_ESTATUS] = ESTATUS_1000T_FULL | ESTATUS_1000T_HALF;
		phydev = p->start();
		ASSERT_NE(phydev, nullptr);
		// Starting the PHY may touch registers too. Without this, checks such as an empty log
		// would count those accesses.
		m->clear_log();
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		start(0x004dd036);
	}
	int locked(const std::function<int()> &op) { return run_locked(phydev, op); }
	int init_hw() { return locked([&] { return phy_init_hw(phydev); }); }
	// Sends the count through the ethtool tunable path as a one-byte value, so the range check,
	// the register write and any reinitialisation run together under the lock.
	int set_downshift(u8 count)
	{
		struct ethtool_tunable t = {.cmd = 0, .id = ETHTOOL_PHY_DOWNSHIFT, .type_id = 0, .len = 1};
		return locked([&] { return at803x_set_tunable(phydev, &t, &count); });
	}
};

TEST_F(Qca83xx, the_three_internal_phys_bind_exactly_and_are_internal)
{
	static const struct {
		u32 id;
		const char *name;
	} cases[] = {
		{0x004dd036, "Qualcomm Atheros 8337 internal PHY"},
		{0x004dd033, "Qualcomm Atheros 8327-A internal PHY"},
		{0x004dd034, "Qualcomm Atheros 8327-B internal PHY"},
		{0x004dd035, nullptr},
	};
	for (const auto &c : cases) {
		start(c.id);
		if (!c.name) {
			EXPECT_EQ(phydev->drv, nullptr);
			continue;
		}
		ASSERT_NE(phydev->drv, nullptr);
		EXPECT_STREQ(phydev->drv->name, c.name);
		EXPECT_TRUE(phydev->is_internal);
	}
}

TEST_F(Qca83xx, an_unknown_crossover_mode_writes_nothing)
{
	// Both values lie just outside the valid modes. The call returns 0 and does not even read the
	// register, as the empty log shows.
	EXPECT_EQ(at803x_config_mdix(phydev, ETH_TP_MDI_INVALID), 0);
	EXPECT_EQ(at803x_config_mdix(phydev, 4), 0);
	EXPECT_TRUE(m->log.empty());

	// The return value tells whether the register changed: 1 for the first switch to automatic, 0
	// when the same mode is set again. A caller can use it to decide whether a reset is needed.
	EXPECT_EQ(at803x_config_mdix(phydev, ETH_TP_MDI_AUTO), 1);
	EXPECT_EQ(m->regs[AT803X_SFC] & AT803X_SFC_MDI_CROSSOVER_MODE_M, 0x0060);
	EXPECT_EQ(at803x_config_mdix(phydev, ETH_TP_MDI_AUTO), 0);
}

TEST_F(Qca83xx, downshift_counts_outside_2_to_9_are_refused_and_a_change_reinitialises)
{
	// 1 and 10 are the nearest values outside the range. The refusal must come before the register
	// write, or a bad count would leave the PHY half configured.
	for (u8 bad : {1, 10}) {
		EXPECT_EQ(set_downshift(bad), -EINVAL) << (int)bad;
		EXPECT_FALSE(m->wrote22(AT803X_SMART_SPEED));
	}

	ASSERT_EQ(set_downshift(DOWNSHIFT_DEV_DEFAULT_COUNT), 0);
	// The default count is 5 and the field holds the count less 2, so 3 << 2 gives 0x0c and the
	// whole register reads 0x002e.
	EXPECT_EQ(m->regs[AT803X_SMART_SPEED], 0x0020 | 0x0002 | 3 << 2);
	// The initialisation ran again: the soft reset and the master preference.
	EXPECT_TRUE(m->wrote22(MII_BMCR));
	EXPECT_TRUE(m->regs[MII_CTRL1000] & CTRL1000_PREFER_MASTER);

	u8 count = 0;
	struct ethtool_tunable t = {.cmd = 0, .id = ETHTOOL_PHY_DOWNSHIFT, .type_id = 0, .len = 1};
	ASSERT_EQ(at803x_get_tunable(phydev, &t, &count), 0);
	EXPECT_EQ(count, 5);

	m->clear_log();
	ASSERT_EQ(set_downshift(5), 0);
	EXPECT_FALSE(m->wrote22(MII_BMCR)) << "no change, no initialisation";

	ASSERT_EQ(set_downshift(DOWNSHIFT_DEV_DISABLE), 0);
	ASSERT_EQ(at803x_get_tunable(phydev, &t, &count), 0);
	EXPECT_EQ(count, 0);
	// An id other than downshift is refused instead of being answered with the downshift count.
	t.id = 2;
	EXPECT_EQ(at803x_get_tunable(phydev, &t, &count), -EOPNOTSUPP);
}

// One callback's arguments, comparable so that a whole run can be checked in order against an
// expected list. A length of -1 means no distance was given.
struct pair_report {
	int pair, result, length;
	bool operator==(const pair_report &o) const
	{
		return pair == o.pair && result == o.result && length == o.length;
	}
};

TEST_F(Qca83xx, the_cable_test_reports_each_pair_with_its_fault_distance)
{
	std::vector<pair_report> got;
	const struct at803x_cdt_report report = {
		.pair = [](struct phy_device *, void *cookie, int pair, int result, int length) {
			((std::vector<pair_report> *)cookie)->push_back({pair, result, length});
		},
		.cookie = &got,
	};
	bool finished = true;
	int ret = 1;

	// The test-enable bit reads as busy for a while before it clears, so the function has to poll
	// instead of reading the results at once.
	m->busy22[AT803X_CDT] = {AT803X_CDT_ENABLE_TEST, 2};
	// A: code 0, B: 3 (same-pair short), C: 1 (OK), D: 2 (open).
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_STATUS) = 0x0312;
	// Pairs B and D get the same raw value, yet different distances are expected: the short uses
	// the high byte (0x0a, 10, giving 824) and the open uses the low byte (0x05, 5, giving 412).
	// Mixing up the bytes would swap the two.
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_DIAG_L + 1) = 0x0a05;
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_DIAG_L + 3) = 0x0a05;
	run_as_task([&] { ret = qca808x_cable_test_get_status_to(phydev, &finished, &report); });
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(finished);
	// Exactly one write starts the test; polling must not start it again.
	EXPECT_EQ(m->writes22(AT803X_CDT), (std::vector<u16>{0x8400}));
	EXPECT_EQ(got, (std::vector<pair_report>{{0, ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC, -1},
						 {1, ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT, 10 * 824 / 10},
						 {2, ETHTOOL_A_CABLE_RESULT_CODE_OK, -1},
						 {3, ETHTOOL_A_CABLE_RESULT_CODE_OPEN, 5 * 824 / 10}}));
}

// The driver operation reports into the running test's message: per pair
// a result nest and, for a fault, a distance nest.
TEST_F(Qca83xx, the_cable_test_operation_adds_result_and_distance_nests_to_the_report)
{
	bool finished = false;
	int ret = 1;

	m->busy22[AT803X_CDT] = {AT803X_CDT_ENABLE_TEST, 1};
	// The nibbles are 1, 3, 2, 0: pair 0 is fine, pair 1 shorted, pair 2 open and pair 3 has no
	// usable result. Only the two faults should produce a distance nest.
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_STATUS) = 0x1320;
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_DIAG_L + 1) = 0x0300;
	m->mmd_reg(MDIO_MMD_PCS, QCA808X_CDT_DIAG_L + 2) = 0x0004;
	EXPECT_EQ(phy_cable_test_report_pair(phydev, 0, 1, -1), -EINVAL) << "no report to add to";
	// The driver appends to whatever buffer phydev->skb points to. The test plays the part of the
	// core here, so it also has to free the buffer.
	phydev->skb = alloc_skb(1024, GFP_KERNEL);
	ASSERT_NE(phydev->skb, nullptr);
	run_as_task([&] { ret = qca808x_cable_test_get_status(phydev, &finished); });
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(finished);

	std::vector<std::vector<int>> got;
	const struct nlattr *nla;
	int rem;
	// The buffer holds bare attributes with no message header in front, so the walk starts at its
	// first byte.
	nla_for_each_attr(nla, (const struct nlattr *)phydev->skb->data, (int)phydev->skb->len, rem)
	{
		std::vector<int> entry{nla_type(nla)};
		const struct nlattr *inner;
		int irem;
		// The raw type field is checked because nla_type() strips the nested flag.
		EXPECT_TRUE(nla->nla_type & NLA_F_NESTED);
		// Each entry becomes the nest type followed by its values. One-byte attributes are the
		// pair number and result code, wider ones the distance, so 3 * 824 / 10 shows up as 247.
		nla_for_each_nested(inner, nla, irem)
			entry.push_back(nla_len(inner) == 1 ? nla_get_u8(inner) : (int)nla_get_u32(inner));
		got.push_back(entry);
	}
	const int R = ETHTOOL_A_CABLE_NEST_RESULT, L = ETHTOOL_A_CABLE_NEST_FAULT_LENGTH;
	EXPECT_EQ(got, (std::vector<std::vector<int>>{{R, 0, ETHTOOL_A_CABLE_RESULT_CODE_OK},
						      {R, 1, ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT},
						      {L, 1, 3 * 824 / 10},
						      {R, 2, ETHTOOL_A_CABLE_RESULT_CODE_OPEN},
						      {L, 2, 4 * 824 / 10},
						      {R, 3, ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC}}));
	kfree_skb(phydev->skb);
	// Cleared so that nothing later, teardown included, finds a pointer to the freed buffer.
	phydev->skb = nullptr;
}

TEST_F(Qca83xx, the_cable_code_map_and_the_distance_rule)
{
	// Codes 0, 5, 9 and 13 map to unspecified, 1 to 3 map to themselves, and the rest count as a
	// short to another pair. A distance is valid exactly for results of 2 and up, the faults.
	static const int expected[16] = {0, 1, 2, 3, 4, 0, 4, 4, 4, 0, 4, 4, 4, 0, 4, 4};
	for (u16 code = 0; code < 16; code++) {
		EXPECT_EQ(at803x_cdt_test_result(code), expected[code]) << code;
		EXPECT_EQ(at803x_cdt_fault_length_valid(code), expected[code] >= 2) << code;
	}
	// The largest byte gives 255 * 824 = 210120 before the division, which no longer fits in 16
	// bits. For 1, 82.4 is cut to 82.
	EXPECT_EQ(at803x_cdt_fault_length(0xff), 21012u);
	EXPECT_EQ(at803x_cdt_fault_length(1), 82u);
}

TEST_F(Qca83xx, a_cable_test_that_never_completes_times_out_with_its_message)
{
	const struct at803x_cdt_report report = {
		.pair = [](struct phy_device *, void *, int, int, int) { ADD_FAILURE() << "no pair reported"; },
		.cookie = nullptr,
	};
	// Starts as true so that the check below proves the function clears it on failure.
	bool finished = true;
	int ret = 0;
	long long us;

	// The bit stays busy for the largest possible count, so only the poll's own time limit can end
	// the wait. It must last at least 100 ms, with 60 ms allowed on top for the final sleeps.
	m->busy22[AT803X_CDT] = {AT803X_CDT_ENABLE_TEST, ~0u};
	us = elapsed_us([&] { ret = qca808x_cable_test_get_status_to(phydev, &finished, &report); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_FALSE(finished);
	EXPECT_GE(us, 100000);
	EXPECT_LT(us, 100000 + 2 * 30000);
	EXPECT_TRUE(logged("at803x_cdt_wait_for_completion failed: -110"));
}

TEST_F(Qca83xx, magic_packet_wake_needs_a_device_and_writes_its_address)
{
	struct ethtool_wolinfo wol = {.cmd = 0, .supported = 0, .wolopts = WAKE_MAGIC, .sopass = {}};
	static const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

	// The checks go in order: no attached device gives -ENODEV, then a device whose address is
	// still all zeros gives -EINVAL. Only a valid address reaches the registers.
	EXPECT_EQ(at803x_set_wol(phydev, &wol), -ENODEV);

	struct net_device *dev = alloc_etherdev(0);
	ASSERT_NE(dev, nullptr);
	phydev->attached_dev = dev;
	EXPECT_EQ(at803x_set_wol(phydev, &wol), -EINVAL) << "no valid station address yet";
	dev_addr_set(dev, mac);
	ASSERT_EQ(at803x_set_wol(phydev, &wol), 0);
	// The address is stored as three 16-bit words, first byte highest: 02 and 11 become 0x0211.
	EXPECT_EQ(m->mmd_value(MDIO_MMD_PCS, 0x804a), 0x0211);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_PCS, 0x804b), 0x2233);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_PCS, 0x804c), 0x4455);
	EXPECT_TRUE(m->regs[AT803X_INTR_ENABLE] & AT803X_INTR_ENABLE_WOL);

	struct ethtool_wolinfo got = {};
	at803x_get_wol(phydev, &got);
	EXPECT_EQ(got.supported, (u32)WAKE_MAGIC);
	EXPECT_EQ(got.wolopts, (u32)WAKE_MAGIC);

	wol.wolopts = 0;
	ASSERT_EQ(at803x_set_wol(phydev, &wol), 0);
	EXPECT_FALSE(m->regs[AT803X_INTR_ENABLE] & AT803X_INTR_ENABLE_WOL);
	// Detached before the device is freed, so the PHY never points at freed memory.
	phydev->attached_dev = nullptr;
	free_netdev(dev);
}

TEST_F(Qca83xx, statistics_add_masked_values_and_a_failed_read_reports_all_ones)
{
	u8 names[3 * ETH_GSTRING_LEN] = {};
	u64 data[3];
	bool fail_pcs = false;

	ASSERT_EQ(phy_ethtool_get_sset_count(phydev), 3);
	ASSERT_EQ(phy_ethtool_get_strings(phydev, names), 0);
	EXPECT_STREQ((char *)names, "phy_idle_errors");
	EXPECT_STREQ((char *)names + ETH_GSTRING_LEN, "phy_receive_errors");
	EXPECT_STREQ((char *)names + 2 * ETH_GSTRING_LEN, "eee_wake_errors");

	// Only the low byte of this register belongs to the counter, so 0x1234 adds 0x34. The model's
	// registers keep their values between reads, so two calls give twice the amount.
	m->regs[0x0a] = 0x1234;
	m->regs[0x15] = 0x0010;
	m->mmd_reg(MDIO_MMD_PCS, 0x16) = 7;
	ASSERT_EQ(phy_ethtool_get_stats(phydev, nullptr, data), 0);
	ASSERT_EQ(phy_ethtool_get_stats(phydev, nullptr, data), 0);
	EXPECT_EQ(data[0], 2u * 0x34);
	EXPECT_EQ(data[1], 2u * 0x10);
	EXPECT_EQ(data[2], 2u * 7);

	// Fails only reads of the MMD data register. The two counters in plain registers still work,
	// and the address writes before the MMD read still succeed. The flag is captured by reference,
	// so the fault can be switched on and off.
	m->fault = [&](bool write, int devad, u32 reg) { return fail_pcs && !write && reg == MII_MMD_DATA ? -EIO : 0; };
	fail_pcs = true;
	ASSERT_EQ(phy_ethtool_get_stats(phydev, nullptr, data), 0);
	EXPECT_EQ(data[2], ~0ull);
	EXPECT_EQ(data[0], 3u * 0x34);
	fail_pcs = false;
	// Two good reads plus this one make 3 * 7. The all-ones value was only reported and never
	// added to the stored sum.
	ASSERT_EQ(phy_ethtool_get_stats(phydev, nullptr, data), 0);
	EXPECT_EQ(data[2], 3u * 7) << "the failed read left the sum";
}

TEST_F(Qca83xx, common_init_follows_the_switch_revision)
{
	// The flags are the only input that changes between the two initialisations. Debug register
	// 0x3d ends as 0x6860 in the first and 0x68a0 in the second, although both run on the same
	// PHY.
	phydev->dev_flags = 0x100 | 4;
	ASSERT_EQ(init_hw(), 0);
	EXPECT_EQ(m->debug[0x3d], 0x6860);
	EXPECT_EQ(m->debug[0x05], 0x2c46);
	EXPECT_EQ(m->debug[0x3c], 0x6000);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_PCS, 0x800d), 0x803f);
	EXPECT_TRUE(m->writes45(MDIO_MMD_AN, 0x3c).empty());

	phydev->dev_flags = 1;
	ASSERT_EQ(init_hw(), 0);
	EXPECT_EQ(m->debug[0x00], 0x02ea);
	EXPECT_EQ(m->debug[0x3d], 0x68a0);
	EXPECT_TRUE(m->regs[MII_CTRL1000] & CTRL1000_PREFER_MASTER);
}

TEST_F(Qca83xx, only_the_8327_adjusts_the_dac_and_clears_it_off_the_running_state)
{
	EXPECT_EQ(phydev->drv->link_change_notify, nullptr);
	m->debug[0x00] = 0x0004;
	ASSERT_EQ(init_hw(), 0);
	EXPECT_EQ(m->debug[0x00], 0x0004) << "the 8337 leaves the DAC bit";

	start(0x004dd033);
	ASSERT_EQ(init_hw(), 0);
	EXPECT_EQ(m->debug[0x00] & 0x0004, 0);

	static const struct {
		enum phy_state state;
		int speed;
		u16 before, after;
	} cases[] = {
		{PHY_RUNNING, 100, 0x0000, 0x0004}, {PHY_RUNNING, 1000, 0x0000, 0x0000}, {PHY_RUNNING, 1000, 0x0004, 0x0004},
		{PHY_NOLINK, 100, 0x0004, 0x0000},  {PHY_UP, 100, 0x0004, 0x0000},	    {PHY_HALTED, 10, 0x0005, 0x0001},
	};
	for (const auto &c : cases) {
		m->debug[0x00] = c.before;
		phydev->state = c.state;
		phydev->speed = c.speed;
		phydev->drv->link_change_notify(phydev);
		EXPECT_EQ(m->debug[0x00], c.after) << phy_state_to_str(c.state) << " " << c.speed;
	}
	// The last case left the state at halted, so it is put back before the fixture tears the PHY
	// down.
	phydev->state = PHY_READY;
}

TEST_F(Qca83xx, suspend_keeps_the_speed_bits_and_resume_runs_only_when_suspended)
{
	start(0x004dd034);
	m->regs[MII_BMCR] = 0x3140;
	m->debug[0x3d] = 0xffff;
	m->debug[0x0b] = 0xffff;
	ASSERT_EQ(phydev->drv->suspend(phydev), 0);
	// Of 0x3140 only 0x0100 and 0x0040 remain; negotiation enable (0x1000) and the 100 Mb/s bit
	// (0x2000) are cleared. In the debug registers, suspend clears 0x0040 in one and 0x2400 in the
	// other and keeps the rest.
	EXPECT_EQ(m->regs[MII_BMCR], 0x0140);
	EXPECT_EQ(m->debug[0x3d], 0xffbf);
	EXPECT_EQ(m->debug[0x0b], 0xdbff);

	m->clear_log();
	phydev->suspended = 0;
	ASSERT_EQ(phydev->drv->resume(phydev), 0);
	EXPECT_TRUE(m->log.empty());

	int ret = 1;
	phydev->suspended = 1;
	// The reset bit stays set for a few reads, so resume has to wait for it to clear before it
	// returns.
	m->reset_reads = 2;
	run_as_task([&] { ret = phydev->drv->resume(phydev); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m->regs[MII_BMCR] & (BMCR_RESET | BMCR_AN_ENABLE), BMCR_AN_ENABLE);
}

TEST_F(Qca83xx, interrupts_add_the_link_events_to_what_is_enabled)
{
	// Makes the status register clear when read, so the zero below shows that enabling interrupts
	// read away the event left pending at 0x0400.
	m->clear_on_read22.insert(AT803X_INTR_STATUS);
	m->regs[AT803X_INTR_ENABLE] = AT803X_INTR_ENABLE_WOL;
	m->regs[AT803X_INTR_STATUS] = 0x0400;
	phydev->interrupts = 1;
	ASSERT_EQ(at803x_config_intr(phydev), 0);
	// The wake bit 0x0001 was already enabled and is kept, while 0xec00 is added. Overwriting the
	// register here would turn wake-on-LAN off.
	EXPECT_EQ(m->regs[AT803X_INTR_ENABLE], 0xec01);
	EXPECT_EQ(m->regs[AT803X_INTR_STATUS], 0);

	// The wake event is raised but not enabled in 0xec00, so the handler must disown the
	// interrupt. 0x0400 is part of that mask and is claimed.
	m->regs[AT803X_INTR_STATUS] = 0x0001;
	m->regs[AT803X_INTR_ENABLE] = 0xec00;
	EXPECT_EQ(at803x_handle_interrupt(phydev), IRQ_RET_NONE);
	m->regs[AT803X_INTR_STATUS] = 0x0400;
	EXPECT_EQ(at803x_handle_interrupt(phydev), IRQ_RET_HANDLED);
	// A claimed interrupt can queue the state machine, which would otherwise run during the checks
	// below or after the PHY is gone.
	cancel_delayed_work_sync(&phydev->state_queue);

	phydev->interrupts = 0;
	ASSERT_EQ(at803x_config_intr(phydev), 0);
	EXPECT_EQ(m->regs[AT803X_INTR_ENABLE], 0);
}

TEST_F(Qca83xx, the_specific_status_decodes_speed_duplex_and_crossover)
{
	m->regs[AT803X_SPECIFIC_STATUS] = 0x8000 | AT803X_SS_SPEED_DUPLEX_RESOLVED | AT803X_SS_DUPLEX | AT803X_SS_MDIX;
	m->regs[AT803X_SFC] = 0x0060;
	// A value different from the expected result, so the check proves that the speed was decoded.
	phydev->speed = 10;
	ASSERT_EQ(at803x_read_specific_status(phydev, AT803X_SS_SPEED_MASK, AT803X_SS_SPEED_SHIFT), 0);
	EXPECT_EQ(phydev->speed, 1000);
	EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
	EXPECT_EQ(phydev->mdix, ETH_TP_MDI_X);
	EXPECT_EQ(phydev->mdix_ctrl, ETH_TP_MDI_AUTO);

	// Not resolved: nothing changes, and the control register is not read.
	m->regs[AT803X_SPECIFIC_STATUS] = 0x4000;
	m->clear_log();
	ASSERT_EQ(at803x_read_specific_status(phydev, AT803X_SS_SPEED_MASK, AT803X_SS_SPEED_SHIFT), 0);
	EXPECT_EQ(phydev->speed, 1000);
	// The single access is the status read itself. Without the resolved bit the function stops
	// there.
	EXPECT_EQ(m->log.size(), 1u);

	// A three-bit field at bits 7-9: 4 is 2500 Mb/s, 3 names no speed and leaves it.
	struct {
		u16 field;
		int want;
	} cases[] = {{4, 2500}, {3, 100}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.field);
		m->regs[AT803X_SPECIFIC_STATUS] = AT803X_SS_SPEED_DUPLEX_RESOLVED | (u16)(c.field << 7);
		// Reset for each case, so that 100 after field 3 means the speed was left alone and not
		// carried over from 2500.
		phydev->speed = 100;
		ASSERT_EQ(at803x_read_specific_status(phydev, 0x0380, 7), 0);
		EXPECT_EQ(phydev->speed, c.want);
	}
}

TEST_F(Qca83xx, the_led_registers_of_mmd_7)
{
	unsigned long on = 0, off = 0;

	m->mmd_reg(MDIO_MMD_AN, 0x8076) = 0x0123;
	ASSERT_EQ(qca808x_led_reg_brightness_set(phydev, 0x8076, 1), 0);
	// Only the top three bits change: on gives 0xa000, off 0x8000 and blinking 0xe000, while the
	// low bits 0x0123 are kept through all of them.
	EXPECT_EQ(m->mmd_value(MDIO_MMD_AN, 0x8076), 0xa123);
	EXPECT_FALSE(qca808x_led_reg_hw_control_status(phydev, 0x8076));
	ASSERT_EQ(qca808x_led_reg_brightness_set(phydev, 0x8076, 0), 0);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_AN, 0x8076), 0x8123);
	// Both delays go in as zero, which leaves the rate to the driver. It writes back the 125 ms it
	// chose. The rate sits in a separate register, 0x8073, and not in the LED's own.
	ASSERT_EQ(qca808x_led_reg_blink_set(phydev, 0x8076, &on, &off), 0);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_AN, 0x8076), 0xe123);
	EXPECT_EQ(m->mmd_value(MDIO_MMD_AN, 0x8073) & 0x3f, 8);
	EXPECT_EQ(on, 125u);
	EXPECT_EQ(off, 125u);
	ASSERT_EQ(qca808x_led_reg_hw_control_enable(phydev, 0x8076), 0);
	// Hardware control was reported off while the LED was forced by hand, and is reported on once
	// the override is gone.
	EXPECT_TRUE(qca808x_led_reg_hw_control_status(phydev, 0x8076));
}

TEST_F(Qca83xx, a_link_that_stayed_up_under_negotiation_is_not_read_again)
{
	phydev->autoneg = AUTONEG_ENABLE;
	phydev->link = 1;
	m->regs[MII_BMSR] |= BMSR_AN_DONE;
	m->set_link(true);
	// Holds a resolved 100 Mb/s result, so an unwanted read would find something to decode. The
	// same value is used for the second half.
	m->regs[AT803X_SPECIFIC_STATUS] = 0x4000 | AT803X_SS_SPEED_DUPLEX_RESOLVED;
	m->clear_log();
	ASSERT_EQ(locked([&] { return at803x_read_status(phydev); }), 0);
	for (auto &l : m->log)
		EXPECT_NE(l.rfind("r22 17 ", 0), 0u) << "specific status read: " << l;

	// A link that just came up is decoded.
	phydev->link = 0;
	ASSERT_EQ(locked([&] { return at803x_read_status(phydev); }), 0);
	EXPECT_EQ(phydev->speed, 100);
	EXPECT_EQ(phydev->duplex, DUPLEX_HALF);
}

} // namespace

// The eTSEC and UCC MDIO blocks on their register model: clause-22
// cycles reaching the PHY behind them, the polls of a lost cycle, the bus
// reset, the TBI PHY address written where each kind of block keeps it,
// windows too small for their registers, and one UCC made MII management
// master per system.
#include "drivers/of/of_test.h"
#include "../../phy/phy_test.h"
#include "sim/etsec_mdio.h"

#include <zelvo/of_platform.h>
#include <soc/fsl/qe/qe.h>

using namespace phytest;

int fsl_pq_mdio_driver_init(void);

namespace {

// The QUICC Engine's registers, for the MII management master field.
alignas(4) u8 qe_regs[0x1000];

u32 mii_master() { return (in_be32((u32 *)&qe_regs[QE_CMXGCR]) >> 12) & 7; }

class FslPqMdio : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	std::vector<struct platform_device *> devices;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (blob)
			return;
		platform_core_init();
		qe_immr = qe_regs;
		blob = new oftest::Blob(oftest::load(DTB_FSL_PQ_MDIO));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		ASSERT_EQ(fsl_pq_mdio_driver_init(), 0);
	}
	// Also called by tests before their register models go.
	void TearDown() override
	{
		for (auto *pdev : devices)
			of_platform_device_destroy(&pdev->dev, nullptr);
		devices.clear();
	}
	// The bus of the node's device, or null when its probe failed.
	struct mii_bus *probe(const char *path)
	{
		struct platform_device *pdev = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << path;
		if (!pdev)
			return nullptr;
		devices.push_back(pdev);
		return (struct mii_bus *)platform_get_drvdata(pdev);
	}
};

TEST_F(FslPqMdio, cycles_reach_the_phy_and_a_lost_one_times_out_after_1000_polls)
{
	etsec_mdio_model m(0xe0021000, 0x1000, 0x520);
	mdio_phy_model phy(0x01410cc2);
	phy.regs[MII_LPA] = 0x45e1;
	m.attach(1, phy);
	m.reset_busy_polls = 3;
	m.busy_polls = 2;
	struct mii_bus *bus = probe("/mdio@e0021520");
	ASSERT_NE(bus, nullptr);
	EXPECT_STREQ(bus->id, "mdio@e0021520");
	EXPECT_STREQ(bus->name, "Freescale PowerQUICC MII Bus");
	EXPECT_EQ(m.resets, 1u);
	EXPECT_EQ(m.cfg, 7u);
	struct phy_device *phydev = mdiobus_get_phy(bus, 1);
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(phydev->phy_id, 0x01410cc2u);

	EXPECT_EQ(mdiobus_read(bus, 1, MII_LPA), 0x45e1);
	EXPECT_EQ(m.add, 0x105u) << "PHY address << 8 | register";
	EXPECT_EQ(mdiobus_write(bus, 1, MII_ADVERTISE, 0x01e1), 0);
	EXPECT_EQ(phy.regs[MII_ADVERTISE], 0x01e1);

	// Busy for 999 polls still completes; not-valid or busy for ever does not.
	struct {
		long busy, notvalid;
		bool write;
		int result;
		unsigned long polls;
	} cases[] = {
		{999, 0, false, 0x45e1, 1000},
		{0, 999, false, 0x45e1, 1000},
		{0, -1, false, -ETIMEDOUT, 1000},
		{-1, 0, false, -ETIMEDOUT, 1000},
		{-1, 0, true, -ETIMEDOUT, 1000},
		{0, -1, true, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "busy " << c.busy << " not-valid " << c.notvalid << " write " << c.write);
		m.busy_polls = c.busy;
		m.notvalid_polls = c.notvalid;
		unsigned long before = m.indicator_reads;
		int r = c.write ? mdiobus_write(bus, 1, MII_ADVERTISE, 0x01e1) : mdiobus_read(bus, 1, MII_LPA);
		EXPECT_EQ(r, c.result);
		EXPECT_EQ(m.indicator_reads - before, c.polls);
	}
	m.busy_polls = m.notvalid_polls = 0;

	// A reset that never ends.
	m.reset_busy_polls = -1;
	EXPECT_EQ(bus->reset(bus), -EBUSY);
	EXPECT_TRUE(logged("timeout waiting for MII bus\n")) << log.joined();
	m.reset_busy_polls = 0;
	TearDown();
}

TEST_F(FslPqMdio, the_tbi_address_goes_where_each_kind_keeps_it)
{
	struct {
		const char *path;
		unsigned long base, size, mii;
		long tbipa;
	} rows[] = {
		{"/mdio@e0020520", 0xe0020000, 0x1000, 0x520, 0x30},
		{"/mdio@e0021520", 0xe0021000, 0x1000, 0x520, 0x30},
		{"/mdio@e0022000", 0xe0022000, 0x1000, 0x520, 0x30},
		{"/mdio@e0023000", 0xe0023000, 0x2000, 0x520, 0x1000},
		{"/mdio@e0025000", 0xe0025000, 0x1000, 0x520, 0},
		{"/mdio@e0026120", 0xe0026000, 0x1000, 0x120, 0x154},
		{"/mdio@e0027120", 0xe0027000, 0x1000, 0x120, 0x154},
		{"/mdio@e0028000", 0xe0028000, 0x1000, 0, -1},
	};
	u32 tbi = 0x10;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.path);
		etsec_mdio_model m(r.base, r.size, r.mii);
		ASSERT_NE(probe(r.path), nullptr);
		if (r.tbipa < 0) {
			EXPECT_TRUE(m.other_writes.empty());
		} else {
			ASSERT_EQ(m.other_writes.size(), 1u);
			EXPECT_EQ(m.other_writes[0].first, (unsigned long)r.tbipa);
			EXPECT_EQ(m.other_writes[0].second, tbi);
		}
		tbi++;
		TearDown();
	}
}

TEST_F(FslPqMdio, windows_too_small_for_their_registers)
{
	{
		etsec_mdio_model m(0xe0029000, 0x1000, 0x520);
		EXPECT_EQ(probe("/mdio@e0029000"), nullptr);
		EXPECT_TRUE(logged("invalid register map\n")) << log.joined();
		EXPECT_EQ(m.resets, 0u);
		EXPECT_EQ(mdio_find_bus("mdio@e0029000"), nullptr);
		TearDown();
	}
	// The TBI register lies beyond the window: logged, not written, the bus registers all the same.
	log.clear();
	etsec_mdio_model m(0xe002a000, 0x1000, 0);
	struct mii_bus *bus = probe("/mdio@e002a000");
	ASSERT_NE(bus, nullptr);
	EXPECT_TRUE(logged("invalid register map (should be at least 0x0038 to contain TBI address)\n")) << log.joined();
	EXPECT_TRUE(m.other_writes.empty());
	EXPECT_EQ(bus->state, MDIOBUS_REGISTERED);
	TearDown();
}

TEST_F(FslPqMdio, one_ucc_becomes_mii_management_master)
{
	etsec_mdio_model a(0xe0026000, 0x1000, 0x120), b(0xe0027000, 0x1000, 0x120);
	ASSERT_NE(probe("/mdio@e0026120"), nullptr);
	EXPECT_EQ(mii_master(), 1u) << "UCC 2, counted from 0";
	ASSERT_NE(probe("/mdio@e0027120"), nullptr);
	EXPECT_EQ(mii_master(), 1u) << "the second UCC bus changes nothing";
	TearDown();
}

} // namespace

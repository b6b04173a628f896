// A PHY's register accessors on the register model: MMD numbers and
// registers, the clause-22 indirection, the driver's own MMD access,
// package siblings, vendor pages with their failures, modify, and polling.
#include "phy_test.h"
#include "support/kwarn.h"

using namespace phytest;

namespace {

class PhyAccess : public PhyTest {};

// Taking the log also empties it, so a comparison covers just the frames sent since the previous
// call.
std::vector<std::string> log_of(mdio_phy_model &m)
{
	std::vector<std::string> l = m.log;
	m.clear_log();
	return l;
}

TEST_F(PhyAccess, mmd_numbers_go_to_32_and_registers_to_0xffff)
{
	single_phy p("mmd-0", 0x12340001);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	// A snapshot taken after the start, whose own identification traffic would otherwise hide
	// whether a refused call reached the bus.
	unsigned int calls = p.sim.callbacks;
	EXPECT_EQ(phy_read_mmd(phydev, 33, 0), -EINVAL);
	EXPECT_EQ(phy_read_mmd(phydev, -1, 0), -EINVAL);
	EXPECT_EQ(phy_write_mmd(phydev, 33, 0, 0), -EINVAL);
	EXPECT_EQ(phy_read_mmd(phydev, 1, 0x10000), -EINVAL);
	EXPECT_EQ(phy_modify_mmd(phydev, 33, 0, 1, 1), -EINVAL);
	EXPECT_EQ(p.sim.callbacks, calls) << "refused before the bus";
	// The upper bounds are inclusive: MMD 32 and register 0xffff pass, while 33 and 0x10000 were
	// refused above. The value read does not matter here, only that it is no error.
	EXPECT_GE(phy_read_mmd(phydev, 32, 0), 0);
	EXPECT_GE(phy_read_mmd(phydev, 31, 0xffff), 0);
}

TEST_F(PhyAccess, a_clause_22_phy_reaches_its_mmds_through_registers_13_and_14)
{
	single_phy p("indirect-0", 0x12340002);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	p.model.clear_log();
	EXPECT_EQ(phy_write_mmd(phydev, MDIO_MMD_AN, AN_EEE_ADV, 0x0006), 0);
	// Register 13 takes the MMD number 7, and 14 then takes the register number 0x3c. Writing
	// 0x4007 to 13 turns 14 into the data window for that register, and the last access carries
	// the value. In any other order the data would be taken for an address.
	EXPECT_EQ(log_of(p.model), (std::vector<std::string>{"w22 13 0x0007", "w22 14 0x003c", "w22 13 0x4007",
							      "w22 14 0x0006"}));
	EXPECT_EQ(p.model.mmd_value(MDIO_MMD_AN, AN_EEE_ADV), 0x0006);
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_AN, AN_EEE_ADV), 0x0006);
	EXPECT_EQ(log_of(p.model), (std::vector<std::string>{"w22 13 0x0007", "w22 14 0x003c", "w22 13 0x4007",
							      "r22 14 0x0006"}));

	// A failed selection ends the sequence with its error.
	p.model.fault = [](bool write, int, u32 reg) { return write && reg == MII_MMD_DATA ? -EIO : 0; };
	EXPECT_EQ(phy_read_mmd(phydev, MDIO_MMD_AN, AN_EEE_ADV), -EIO);
	EXPECT_EQ(log_of(p.model), (std::vector<std::string>{"w22 13 0x0007", "w22 14 -5"}));

	// Mask and value are both zero, so nothing could change, yet the register is read first and
	// the error of that access comes back instead of 0.
	EXPECT_EQ(phy_modify_mmd_changed(phydev, MDIO_MMD_PCS, 0, 0, 0), -EIO) << "a failed read is the answer";
}

TEST_F(PhyAccess, a_clause_45_phy_uses_clause_45_frames_and_a_driver_its_own_access)
{
	single_phy p("c45acc-0", 0, 1, true);
	p.model.c22 = false;
	p.model.c45_package(0x8a, {{1, 0x12340003}});
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	ASSERT_TRUE(phydev->is_c45);
	p.model.clear_log();
	// The first call turns 0x0000 into 0x0011, writes it and returns 1. The second computes the
	// same 0x0011, skips the write and returns 0, which is why the log holds two reads and one
	// write.
	EXPECT_EQ(phy_modify_mmd_changed(phydev, MDIO_MMD_PCS, MDIO_CTRL1, 0x00ff, 0x0011), 1);
	EXPECT_EQ(phy_modify_mmd_changed(phydev, MDIO_MMD_PCS, MDIO_CTRL1, 0x00ff, 0x0011), 0);
	EXPECT_EQ(log_of(p.model),
		  (std::vector<std::string>{"r45 3.0 0x0000", "w45 3.0 0x0011", "r45 3.0 0x0011"}));

	struct phy_driver own = {};
	// The result encodes both arguments, so 3 and 0x22 come back as 0x322 and a swapped or lost
	// argument would show.
	own.read_mmd = [](struct phy_device *, int devnum, u16 regnum) { return devnum * 0x100 + regnum; };
	phydev->drv = &own;
	EXPECT_EQ(phy_read_mmd(phydev, 3, 0x22), 0x322);
	EXPECT_TRUE(p.model.log.empty());
	// The driver is declared after p and is destroyed before it, so the PHY must let go of it
	// before p takes the bus down.
	phydev->drv = nullptr;
}

TEST_F(PhyAccess, package_siblings_are_reached_from_the_base_within_the_bus)
{
	mdio_sim_bus sim("pkg-0");
	sim.add(29, 0x12340004);
	mdio_phy_model &last = sim.add(31, 0x12340005);
	ASSERT_EQ(mdiobus_register(sim.bus), 0);
	struct phy_device *phydev = mdiobus_get_phy(sim.bus, 29);
	ASSERT_NE(phydev, nullptr);
	struct phy_package_shared shared = {};
	// Offsets count from this base, not from the PHY used for the call: 28 + 3 is 31, the sibling,
	// while 29 + 3 would already be off the bus.
	shared.base_addr = 28;
	phydev->shared = &shared;
	struct phy_driver own = {};
	// A call that went through the driver would return -EPERM, so the 0 below proves the direct
	// path.
	own.write_mmd = [](struct phy_device *, int, u16, u16) { return -EPERM; };
	phydev->drv = &own;

	EXPECT_EQ(phy_package_write_mmd(phydev, 3, MDIO_MMD_PCS, 1, 0x00aa), 0) << "never the driver's access";
	EXPECT_EQ(last.mmd_value(MDIO_MMD_PCS, 1), 0x00aa);
	EXPECT_EQ(phy_package_read_mmd(phydev, 3, MDIO_MMD_PCS, 1), 0x00aa);
	EXPECT_EQ(phy_package_read_mmd(phydev, 4, MDIO_MMD_PCS, 1), -EIO) << "past the last address";
	EXPECT_EQ(phy_package_write_mmd(phydev, 100, MDIO_MMD_PCS, 1, 0), -EIO);
	// The address is good here and the MMD number is not, which gives -EINVAL. A bad address gives
	// -EIO.
	EXPECT_EQ(phy_package_read_mmd(phydev, 3, 33, 1), -EINVAL);
	// Both records live on this stack and go before the bus does, so the PHY must not keep
	// pointers to them.
	phydev->drv = nullptr;
	phydev->shared = nullptr;
}

// Pages on the model's register 0x1f.
int model_read_page(struct phy_device *phydev) { return __phy_read(phydev, 0x1f); }
// The page callbacks run with the bus lock already held by the paged functions, so they use the
// unlocked accessors. The locking ones would wait for a mutex their own caller owns.
int model_write_page(struct phy_device *phydev, int page) { return __phy_write(phydev, 0x1f, (u16)page); }

struct PhyPages : PhyAccess {
	struct phy_driver paged = {};
	// Held by pointer because the bus can be built only after the base SetUp has run. It is
	// declared after the driver record and so is destroyed before it.
	std::unique_ptr<single_phy> p;
	struct phy_device *phydev = nullptr;

	void SetUp() override
	{
		PhyAccess::SetUp();
		paged.read_page = model_read_page;
		paged.write_page = model_write_page;
		p = std::make_unique<single_phy>("pages-0", 0x12340006);
		p->model.paged = true;
		phydev = p->start();
		ASSERT_NE(phydev, nullptr);
		phydev->drv = &paged;
		p->model.regs[0x10] = 0x0101;
		// The key is the page shifted left by five, plus the register number: page 2 and register
		// 0x10 give 0x50. Page 0 lives in regs. Different values in the two places show which page
		// an access reached.
		p->model.paged_regs[2 << 5 | 0x10] = 0x0202;
		p->model.clear_log();
	}
	void TearDown() override
	{
		// Runs after each page test, the failing paths included: an error return that kept the
		// lock would block the next access to the bus.
		EXPECT_FALSE(mutex_is_locked(&p->sim.bus->mdio_lock)) << "the bus lock is released";
		phydev->drv = nullptr;
	}
};

TEST_F(PhyPages, paged_access_selects_the_page_and_puts_the_old_one_back)
{
	EXPECT_EQ(phy_read_paged(phydev, 2, 0x10), 0x0202);
	// The old page is read first, since it is what the last frame writes back. Register 0x10
	// appears as 16 and the page register 0x1f as 31.
	EXPECT_EQ(log_of(p->model),
		  (std::vector<std::string>{"r22 31 0x0000", "w22 31 0x0002", "r22 16 0x0202", "w22 31 0x0000"}));
	EXPECT_EQ(phy_write_paged(phydev, 0, 0x10, 0x0111), 0);
	EXPECT_EQ(log_of(p->model), (std::vector<std::string>{"r22 31 0x0000", "w22 16 0x0111", "w22 31 0x0000"}))
		<< "no switch to the page already selected";
	// 0x0202 with its low four bits replaced by 3 is 0x0203, a change, hence 1. The plain variant
	// below reports 0 for success whether or not it had to write.
	EXPECT_EQ(phy_modify_paged_changed(phydev, 2, 0x10, 0x000f, 0x0003), 1);
	EXPECT_EQ(p->model.paged_regs[2 << 5 | 0x10], 0x0203);
	EXPECT_EQ(phy_modify_paged(phydev, 2, 0x10, 0x000f, 0x0003), 0);
	EXPECT_EQ(p->model.regs[0x10], 0x0111);
}

TEST_F(PhyPages, a_failing_page_write_is_the_answer_and_touches_no_register)
{
	// Reads still work, so the old page is saved and the failure comes at the switch. Going on
	// would put 0x0555 into register 0x10 of page 0.
	p->model.fault = [](bool write, int, u32 reg) { return write && reg == 0x1f ? -EIO : 0; };
	EXPECT_EQ(phy_write_paged(phydev, 2, 0x10, 0x0555), -EIO);
	EXPECT_EQ(p->model.paged_regs[2 << 5 | 0x10], 0x0202);
	EXPECT_EQ(p->model.regs[0x10], 0x0101);
	EXPECT_FALSE(p->model.wrote22(0x10));
	EXPECT_EQ(phy_read_paged(phydev, 2, 0x10), -EIO);
}

TEST_F(PhyPages, restoring_a_page_keeps_the_first_error)
{
	// An error in oldpage wins, then an error in ret, even if the restoring write fails too. A
	// failed write replaces only a result that was a success, so 3 becomes -EIO, and with no
	// failure the 3 passes through.
	struct {
		int oldpage, ret;
		bool write_fails;
		int want;
	} cases[] = {
		{-ENODEV, 0, false, -ENODEV},
		{0, -EAGAIN, true, -EAGAIN},
		{0, 3, true, -EIO},
		{0, 3, false, 3},
	};
	for (auto &c : cases) {
		p->model.fault = [&](bool write, int, u32 reg) { return c.write_fails && write && reg == 0x1f ? -EIO : 0; };
		// Saving takes the bus lock and restoring releases it, so the two must be paired even when
		// the page handed to the second is an error.
		EXPECT_EQ(phy_save_page(phydev), 0);
		EXPECT_EQ(phy_restore_page(phydev, c.oldpage, c.ret), c.want);
		EXPECT_FALSE(mutex_is_locked(&p->sim.bus->mdio_lock));
	}
	// The hook refers to the loop's case, which is gone by now, and so may not stay on the model.
	p->model.fault = nullptr;
}

TEST_F(PhyPages, without_page_operations_paged_access_is_refused_after_one_warning)
{
	ktest_expect_warning("drivers/net/phy/phy_access.cpp:");
	struct phy_driver none = {}, read_only = {};
	read_only.read_page = model_read_page;
	// A once-only warning remembers that it has fired for the whole run, so without this an
	// earlier test could have used it up.
	rearm_warnings();
	phydev->drv = &none;
	EXPECT_EQ(phy_read_paged(phydev, 2, 0x10), -EOPNOTSUPP);
	EXPECT_EQ(phy_write_paged(phydev, 2, 0x10, 0), -EOPNOTSUPP);
	std::string text = log.joined();
	size_t first = text.find("read_page callback not available, PHY driver not loaded?");
	ASSERT_NE(first, std::string::npos);
	// Both refused calls above ran before the text was taken, so a second match after the first
	// would mean a repeated warning.
	EXPECT_EQ(text.find("read_page callback not available", first + 1), std::string::npos) << "warned once";

	phydev->drv = &read_only;
	EXPECT_EQ(phy_read_paged(phydev, 2, 0x10), -EOPNOTSUPP);
	EXPECT_TRUE(logged("write_page callback not available, PHY driver not loaded?"));
	// Page 0 is already selected and no switch is needed, yet the call ends with a restoring write
	// that this driver cannot do.
	EXPECT_EQ(phy_read_paged(phydev, 0, 0x10), -EOPNOTSUPP) << "putting the page back needs the write too";
	phydev->drv = nullptr;
	EXPECT_EQ(phy_read_paged(phydev, 0, 0x10), -EOPNOTSUPP) << "no driver at all";
}

TEST_F(PhyAccess, modify_writes_only_a_change)
{
	single_phy p("modify-0", 0x12340007);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	p.model.regs[0x11] = 0x00f0;
	p.model.clear_log();
	EXPECT_EQ(phy_modify_changed(phydev, 0x11, 0x00f0, 0x00f0), 0);
	EXPECT_EQ(phy_modify(phydev, 0x11, 0x00f0, 0x0030), 0);
	EXPECT_EQ(phy_set_bits(phydev, 0x11, 0x0100), 0);
	EXPECT_EQ(phy_clear_bits(phydev, 0x11, 0x0010), 0);
	// Starting from 0x00f0, the first call changes nothing and sends no write. The others give
	// 0x0030, then 0x0130, then 0x0120, so four calls leave three writes.
	EXPECT_EQ(p.model.writes22(0x11), (std::vector<u16>{0x0030, 0x0130, 0x0120}));
	p.model.fault = [](bool write, int, u32) { return write ? -EIO : 0; };
	// The read gives 0x0120 and the new value is 0, so a write is due and its error is returned in
	// place of the change flag.
	EXPECT_EQ(phy_modify_changed(phydev, 0x11, 0xffff, 0), -EIO);
	EXPECT_EQ(phy_modify(phydev, 0x11, 0xffff, 0), -EIO);
}

TEST_F(PhyAccess, a_poll_for_a_set_bit_reads_on_past_zero_until_its_deadline)
{
	single_phy p("poll-0", 0x12340008);
	struct phy_device *phydev = p.start();
	ASSERT_NE(phydev, nullptr);
	// ret starts at 1, which neither outcome produces, so a task that never ran cannot pass for a
	// success.
	int reads = 0, ret = 1;
	// The bit comes up at the third read.
	p.model.fault = [&](bool write, int devad, u32 reg) {
		// The hook serves as an observer: it raises the bit during the third read and returns 0,
		// so no access fails. A negative devad marks a clause-22 access.
		if (!write && devad < 0 && reg == 0x12 && ++reads == 3)
			p.model.regs[0x12] = 0x0004;
		return 0;
	};
	// The poll sleeps between reads and therefore needs a task to run in.
	run_as_task([&] { ret = phy_poll_register(phydev, 0x12, 0x0004, 0x0004, 1000, 100000, "bit poll"); });
	EXPECT_EQ(ret, 0);
	EXPECT_GE(reads, 3);
	// Never set: every read is 0 and the wait ends at its deadline.
	p.model.fault = nullptr;
	p.model.regs[0x12] = 0;
	run_as_task([&] { ret = phy_poll_register(phydev, 0x12, 0x0004, 0x0004, 1000, 5000, "bit poll"); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_TRUE(logged("bit poll failed: -110")) << log.joined();
}

} // namespace

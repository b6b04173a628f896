// The emulated clause-22 register file of fixed links: a PHY that
// negotiated the status's speed and duplex with a partner of the same
// abilities, built from one entry per speed and one per duplex whose
// AND is each register's ability bits.
#include <zelvo/phy_fixed.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <uapi/mii.h>

namespace {

// The ability bits of the status, partner, 1000BASE-T status and
// extended status registers.
struct swmii_regs {
	u16 bmsr;
	u16 lpa;
	u16 lpagb;
	u16 estat;
};

enum { SWMII_SPEED_10, SWMII_SPEED_100, SWMII_SPEED_1000, SWMII_SPEED_COUNT };
enum { SWMII_DUPLEX_HALF, SWMII_DUPLEX_FULL, SWMII_DUPLEX_COUNT };

constexpr struct swmii_regs speed_regs[SWMII_SPEED_COUNT] = {
	{0, ADV_10_FULL | ADV_10_HALF, 0, 0},
	{BMSR_100_FULL | BMSR_100_HALF, ADV_100_FULL | ADV_100_HALF, 0, 0},
	{BMSR_EXT_STATUS, 0, STAT1000_LP_FULL | STAT1000_LP_HALF, ESTATUS_1000T_FULL | ESTATUS_1000T_HALF},
};

constexpr struct swmii_regs duplex_regs[SWMII_DUPLEX_COUNT] = {
	{BMSR_EXT_STATUS | BMSR_100_HALF, ADV_10_HALF | ADV_100_HALF, STAT1000_LP_HALF, ESTATUS_1000T_HALF},
	{BMSR_EXT_STATUS | BMSR_100_FULL, ADV_10_FULL | ADV_100_FULL, STAT1000_LP_FULL, ESTATUS_1000T_FULL},
};
static_assert(speed_regs[SWMII_SPEED_100].bmsr == 0x6000 && speed_regs[SWMII_SPEED_10].lpa == 0x0060);
static_assert(speed_regs[SWMII_SPEED_1000].lpagb == 0x0c00 && speed_regs[SWMII_SPEED_1000].estat == 0x3000);
static_assert(duplex_regs[SWMII_DUPLEX_HALF].bmsr == 0x2100 && duplex_regs[SWMII_DUPLEX_HALF].lpa == 0x00a0);
static_assert(duplex_regs[SWMII_DUPLEX_FULL].bmsr == 0x4100 && duplex_regs[SWMII_DUPLEX_FULL].lpa == 0x0140);

int swphy_decode_speed(int speed)
{
	switch (speed) {
	case 1000:
		return SWMII_SPEED_1000;
	case 100:
		return SWMII_SPEED_100;
	case 10:
		return SWMII_SPEED_10;
	default:
		return -EINVAL;
	}
}

} // namespace

int swphy_validate_state(const struct fixed_phy_status *state)
{
	if (state->link && swphy_decode_speed(state->speed) < 0) {
		pr_warn("swphy: unknown speed\n");
		return -EINVAL;
	}
	return 0;
}

int swphy_read_reg(int reg, const struct fixed_phy_status *state)
{
	int speed_index, duplex_index;
	u16 bmsr = BMSR_AN_ABLE;
	u16 estat, lpagb = 0, lpa = 0;

	if (reg > 29)
		return -1;
	speed_index = swphy_decode_speed(state->speed);
	if (WARN_ON(speed_index < 0))
		return 0;
	duplex_index = state->duplex ? SWMII_DUPLEX_FULL : SWMII_DUPLEX_HALF;

	bmsr |= speed_regs[speed_index].bmsr & duplex_regs[duplex_index].bmsr;
	estat = speed_regs[speed_index].estat & duplex_regs[duplex_index].estat;
	if (state->link) {
		bmsr |= BMSR_LINK | BMSR_AN_DONE;
		lpa = speed_regs[speed_index].lpa & duplex_regs[duplex_index].lpa;
		lpagb = speed_regs[speed_index].lpagb & duplex_regs[duplex_index].lpagb;
		if (state->pause)
			lpa |= ADV_PAUSE;
		if (state->asym_pause)
			lpa |= ADV_ASYM_PAUSE;
	}

	switch (reg) {
	case MII_BMCR:
		return BMCR_AN_ENABLE;
	case MII_BMSR:
		return bmsr;
	case MII_PHYSID1:
	case MII_PHYSID2:
		return 0;
	case MII_LPA:
		return lpa;
	case MII_STAT1000:
		return lpagb;
	case MII_ESTATUS:
		return estat;
	// Clause 45 is not emulated.
	case MII_MMD_CTRL:
	case MII_MMD_DATA:
		return -1;
	default:
		return 0xffff;
	}
}

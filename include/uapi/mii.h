/*
 * The clause-22 PHY registers and bits, as on the wire (the numbers the
 * MII register ioctls carry).
 */
#pragma once

/* Register numbers. */
#define MII_BMCR 0x00	   /* control */
#define MII_BMSR 0x01	   /* status */
#define MII_PHYSID1 0x02   /* identifier, high half */
#define MII_PHYSID2 0x03   /* identifier, low half */
#define MII_ADVERTISE 0x04 /* auto-negotiation advertisement */
#define MII_LPA 0x05	   /* link partner ability */
#define MII_CTRL1000 0x09  /* 1000BASE-T control */
#define MII_STAT1000 0x0a  /* 1000BASE-T status */
#define MII_MMD_CTRL 0x0d  /* clause-45 indirection: control */
#define MII_MMD_DATA 0x0e  /* clause-45 indirection: address, then data */
#define MII_ESTATUS 0x0f   /* extended status */

/* Control. */
#define BMCR_SPEED1000 0x0040
#define BMCR_FULL_DUPLEX 0x0100
#define BMCR_AN_RESTART 0x0200
#define BMCR_ISOLATE 0x0400
#define BMCR_POWER_DOWN 0x0800
#define BMCR_AN_ENABLE 0x1000
#define BMCR_SPEED100 0x2000
#define BMCR_LOOPBACK 0x4000
#define BMCR_RESET 0x8000

/* Status. */
#define BMSR_LINK 0x0004 /* latched low */
#define BMSR_AN_ABLE 0x0008
#define BMSR_AN_DONE 0x0020
#define BMSR_EXT_STATUS 0x0100
#define BMSR_10_HALF 0x0800
#define BMSR_10_FULL 0x1000
#define BMSR_100_HALF 0x2000
#define BMSR_100_FULL 0x4000

/* Advertisement and partner ability, clause-28 layout. */
#define ADV_10_HALF 0x0020
#define ADV_10_FULL 0x0040
#define ADV_100_HALF 0x0080
#define ADV_100_FULL 0x0100
#define ADV_100_T4 0x0200
#define ADV_PAUSE 0x0400
#define ADV_ASYM_PAUSE 0x0800
/* Every technology and pause bit the generic advertisement owns. */
#define ADV_ALL_MASK 0x0fe0
#define LPA_ACK 0x4000

/* Advertisement and partner ability, clause-37 (1000BASE-X) layout. */
#define ADV_1000X_FULL 0x0020
#define ADV_1000X_HALF 0x0040
#define ADV_1000X_PAUSE 0x0080
#define ADV_1000X_ASYM_PAUSE 0x0100
#define ADV_1000X_MASK 0x01e0

/* 1000BASE-T control. */
#define CTRL1000_ADV_HALF 0x0100
#define CTRL1000_ADV_FULL 0x0200
#define CTRL1000_PREFER_MASTER 0x0400
#define CTRL1000_AS_MASTER 0x0800
#define CTRL1000_MANUAL_MS 0x1000
#define CTRL1000_MS_MASK 0x1c00

/* 1000BASE-T status. */
#define STAT1000_LP_HALF 0x0400
#define STAT1000_LP_FULL 0x0800
#define STAT1000_MASTER 0x4000
#define STAT1000_MS_FAULT 0x8000

/* Extended status. */
#define ESTATUS_1000T_HALF 0x1000
#define ESTATUS_1000T_FULL 0x2000
#define ESTATUS_1000X_FULL 0x8000

/* The indirection's control register: the MMD in bits 4-0, then the function. */
#define MMD_CTRL_DEVAD_MASK 0x001f
#define MMD_CTRL_DATA_NO_INC 0x4000

/*
 * The MII register ioctls' data, in the request's union: the PHY (clause
 * 45 when bit 15 is set and bits 14-10 are clear: port in bits 9-5, MMD in
 * 4-0), the register, the value to write and the value read (8 bytes).
 */
struct mii_ioctl_data {
	unsigned short phy_id;
	unsigned short reg_num;
	unsigned short val_in;
	unsigned short val_out;
};
static_assert(sizeof(struct mii_ioctl_data) == 8);
#define MII_PHY_ID_C45 0x8000
#define MII_PHY_ID_C45_MASK 0xfc00
#define MII_PHY_ID_PRTAD(phy_id) (((phy_id) >> 5) & 0x1f)
#define MII_PHY_ID_DEVAD(phy_id) ((phy_id) & 0x1f)

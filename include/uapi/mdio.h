/*
 * The clause-45 MMD registers and bits the PHY library uses, as on the
 * wire: the device (MMD) numbers, then per device the register number and
 * its bits.
 */
#pragma once

/* Devices (MMDs). */
#define MDIO_MMD_PMAPMD 1
#define MDIO_MMD_PCS 3
#define MDIO_MMD_AN 7
#define MDIO_MMD_VEND1 30
#define MDIO_MMD_VEND2 31
/* MMD numbers 0..31 name devices; 32 is still accepted by the accessors. */
#define MDIO_MMD_COUNT 32

/* Registers every device has. */
#define MDIO_CTRL1 0
#define MDIO_STAT1 1
#define MDIO_DEVID1 2	/* identifier, high half */
#define MDIO_DEVID2 3	/* identifier, low half */
#define MDIO_DEVS1 5	/* devices in package, low half */
#define MDIO_DEVS2 6	/* devices in package, high half */
#define MDIO_CTRL2 7
#define MDIO_STAT2 8
/* Status 2, bits 15-14: binary 10 when a device answers at this MMD. */
#define MDIO_STAT2_PRESENT_MASK 0xc000
#define MDIO_STAT2_PRESENT 0x8000

/* PMA/PMD (MMD 1). */
#define PMA_CTRL1_SPEED_MASK 0x207c
#define PMA_CTRL1_SPEED10 0x0000
#define PMA_CTRL1_SPEED100 0x2000
#define PMA_CTRL1_SPEED1000 0x0040
#define PMA_CTRL1_SPEED2500 0x2058
#define PMA_CTRL1_SPEED5000 0x205c
#define PMA_CTRL1_SPEED10000 0x2040
#define MDIO_CTRL1_LOW_POWER 0x0800
#define MDIO_STAT1_LOW_POWER_ABLE 0x0002
#define MDIO_STAT1_LINK 0x0004 /* latched low */
#define PMA_CTRL2_TYPE_MASK 0x003f
#define PMA_TYPE_10GBT 0x09
#define PMA_TYPE_1000BT 0x0c
#define PMA_TYPE_100BTX 0x0e
#define PMA_TYPE_10BT 0x0f
#define PMA_TYPE_2500BT 0x30
#define PMA_TYPE_5000BT 0x31
#define PMA_TYPE_BASET1 0x3d
#define PMA_STAT2_10GSR 0x0080
#define PMA_STAT2_10GLR 0x0040
#define PMA_STAT2_10GER 0x0020
#define PMA_STAT2_EXTABLE 0x0200
#define PMA_EXTABLE 11
#define PMA_EXTABLE_10GLRM 0x0002
#define PMA_EXTABLE_10GBT 0x0004
#define PMA_EXTABLE_10GKX4 0x0008
#define PMA_EXTABLE_10GKR 0x0010
#define PMA_EXTABLE_1000BT 0x0020
#define PMA_EXTABLE_1000KX 0x0040
#define PMA_EXTABLE_100BTX 0x0080
#define PMA_EXTABLE_10BT 0x0100
#define PMA_EXTABLE_BASET1 0x0800
#define PMA_EXTABLE_NBT 0x4000
#define PMA_BT1_ABLE 18
#define PMA_BT1_ABLE_100BT1 0x0001
#define PMA_BT1_ABLE_1000BT1 0x0002
#define PMA_BT1_ABLE_10BT1L 0x0004
#define PMA_NBT_ABLE 21
#define PMA_NBT_ABLE_2500BT 0x0001
#define PMA_NBT_ABLE_5000BT 0x0002
#define PMA_10GBT_PAIR_SWAP 130
#define PMA_10GBT_PAIR_SWAP_MDI 3
#define PMA_10GBT_PAIR_SWAP_MDIX 0
#define PMA_10GBT_FAST_RETRAIN 147
#define PMA_10GBT_FAST_RETRAIN_ENABLE 0x0001
#define PMA_BT1_CTRL 2100
#define PMA_BT1_CTRL_MASTER 0x4000
#define PMA_BT1_CTRL_TYPE_MASK 0x000f
#define PMA_BT1_CTRL_TYPE_1000BT1 0x0001
#define PMA_10BT1L_STAT 2295
#define PMA_10BT1L_STAT_EEE_ABLE 0x0400

/* PCS (MMD 3). */
#define PCS_CTRL1_CLOCK_STOP 0x0400
#define PCS_CTRL1_LOOPBACK 0x4000
#define PCS_EEE_ABLE 20
#define PCS_EEE_WAKE_ERRORS 22

/* Auto-negotiation (MMD 7). */
#define AN_CTRL1_RESTART 0x0200
#define AN_CTRL1_ENABLE 0x1000
#define AN_STAT1_LP_ABLE 0x0001
#define AN_STAT1_ABLE 0x0008
#define AN_STAT1_COMPLETE 0x0020
#define AN_ADVERTISE 16 /* clause-22 register-4 layout */
#define AN_LPA 19
#define AN_10GBT_CTRL 32
#define AN_10GBT_CTRL_ADV_2500_FAST_RETRAIN 0x0020
#define AN_10GBT_CTRL_ADV_2500 0x0080
#define AN_10GBT_CTRL_ADV_5000 0x0100
#define AN_10GBT_CTRL_ADV_10000 0x1000
#define AN_10GBT_CTRL_ADV_MASK 0x1180
#define AN_10GBT_STAT 33
#define AN_10GBT_STAT_LP_2500 0x0020
#define AN_10GBT_STAT_LP_5000 0x0040
#define AN_10GBT_STAT_LP_10000 0x0800
#define AN_EEE_ADV 60
#define AN_EEE_LPABLE 61
#define AN_CTRL2 64
#define AN_CTRL2_2500_THP_BYPASS 0x0008
#define AN_BT1_CTRL 512
#define AN_BT1_STAT 513
#define AN_BT1_ADV_L 514
#define AN_BT1_ADV_L_FORCE_MS 0x1000
#define AN_BT1_ADV_L_PAUSE 0x0400
#define AN_BT1_ADV_L_ASYM_PAUSE 0x0800
#define AN_BT1_ADV_M 515
#define AN_BT1_ADV_M_MASTER 0x0010
#define AN_BT1_ADV_M_10BT1L 0x4000
#define AN_BT1_LP_L 517
#define AN_BT1_LP_M 518
#define AN_10BT1_EEE_ADV 526
#define AN_10BT1_EEE_LP 527
#define AN_10BT1_EEE_10BT1L 0x4000

/* The EEE capability and advertisement layout (PCS 20, AN 60 and 61). */
#define EEE_100TX 0x0002
#define EEE_1000T 0x0004
#define EEE_10GT 0x0008
#define EEE_1000KX 0x0010
#define EEE_10GKX4 0x0020
#define EEE_10GKR 0x0040
#define EEE_CAP1_MASK 0x007e

/* PLCA of 10BASE-T1S PHYs (MMD 31). */
#define PLCA_IDVER 0xca00
#define PLCA_IDVER_ID 0x0a
#define PLCA_CTRL0 0xca01
#define PLCA_CTRL0_ENABLE 0x8000
#define PLCA_CTRL1 0xca02
#define PLCA_STATUS 0xca03
#define PLCA_STATUS_ACTIVE 0x8000
#define PLCA_TO_TIMER 0xca04
#define PLCA_BURST 0xca05

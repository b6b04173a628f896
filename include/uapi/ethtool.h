/*
 * Ethtool as user programs see it: the length of one string-set name, the
 * string-set numbers, and the link-mode numbers that name the bits of the
 * link-mode bitmaps (bit n of the 102-bit maps is mode n; its name is
 * entry n of the link-mode string set). Only constants: the kernel and the
 * user programs both include it.
 */
#pragma once

/* Every name of a string set is a fixed, NUL-padded field of this size. */
#define ETH_GSTRING_LEN 32

/* String sets, by number. Sets 0, 1, 2 and 7 belong to a device, the others are built in. */
#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
/* Obsolete: no strings, and asking for it fails. */
#define ETH_SS_NTUPLE_FILTERS 3
#define ETH_SS_FEATURES 4
#define ETH_SS_RSS_HASH_FUNCS 5
#define ETH_SS_TUNABLES 6
#define ETH_SS_PHY_STATS 7
#define ETH_SS_PHY_TUNABLES 8
#define ETH_SS_LINK_MODES 9
#define ETH_SS_MSG_CLASSES 10
#define ETH_SS_WOL_MODES 11
#define ETH_SS_SOF_TIMESTAMPING 12
#define ETH_SS_TS_TX_TYPES 13
#define ETH_SS_TS_RX_FILTERS 14
#define ETH_SS_UDP_TUNNEL_TYPES 15
#define ETH_SS_STATS_STD 16
#define ETH_SS_STATS_ETH_PHY 17
#define ETH_SS_STATS_ETH_MAC 18
#define ETH_SS_STATS_ETH_CTRL 19
#define ETH_SS_STATS_RMON 20
/* Ids from here on are unknown. */
#define ETH_SS_COUNT 21

/* Link modes: the name's '/' is written '_'. */
enum eth_link_mode {
	ETH_LINK_MODE_10baseT_Half = 0,
	ETH_LINK_MODE_10baseT_Full = 1,
	ETH_LINK_MODE_100baseT_Half = 2,
	ETH_LINK_MODE_100baseT_Full = 3,
	ETH_LINK_MODE_1000baseT_Half = 4,
	ETH_LINK_MODE_1000baseT_Full = 5,
	ETH_LINK_MODE_Autoneg = 6,
	ETH_LINK_MODE_TP = 7,
	ETH_LINK_MODE_AUI = 8,
	ETH_LINK_MODE_MII = 9,
	ETH_LINK_MODE_FIBRE = 10,
	ETH_LINK_MODE_BNC = 11,
	ETH_LINK_MODE_10000baseT_Full = 12,
	ETH_LINK_MODE_Pause = 13,
	ETH_LINK_MODE_Asym_Pause = 14,
	ETH_LINK_MODE_2500baseX_Full = 15,
	ETH_LINK_MODE_Backplane = 16,
	ETH_LINK_MODE_1000baseKX_Full = 17,
	ETH_LINK_MODE_10000baseKX4_Full = 18,
	ETH_LINK_MODE_10000baseKR_Full = 19,
	ETH_LINK_MODE_10000baseR_FEC = 20,
	ETH_LINK_MODE_20000baseMLD2_Full = 21,
	ETH_LINK_MODE_20000baseKR2_Full = 22,
	ETH_LINK_MODE_40000baseKR4_Full = 23,
	ETH_LINK_MODE_40000baseCR4_Full = 24,
	ETH_LINK_MODE_40000baseSR4_Full = 25,
	ETH_LINK_MODE_40000baseLR4_Full = 26,
	ETH_LINK_MODE_56000baseKR4_Full = 27,
	ETH_LINK_MODE_56000baseCR4_Full = 28,
	ETH_LINK_MODE_56000baseSR4_Full = 29,
	ETH_LINK_MODE_56000baseLR4_Full = 30,
	ETH_LINK_MODE_25000baseCR_Full = 31,
	ETH_LINK_MODE_25000baseKR_Full = 32,
	ETH_LINK_MODE_25000baseSR_Full = 33,
	ETH_LINK_MODE_50000baseCR2_Full = 34,
	ETH_LINK_MODE_50000baseKR2_Full = 35,
	ETH_LINK_MODE_100000baseKR4_Full = 36,
	ETH_LINK_MODE_100000baseSR4_Full = 37,
	ETH_LINK_MODE_100000baseCR4_Full = 38,
	ETH_LINK_MODE_100000baseLR4_ER4_Full = 39,
	ETH_LINK_MODE_50000baseSR2_Full = 40,
	ETH_LINK_MODE_1000baseX_Full = 41,
	ETH_LINK_MODE_10000baseCR_Full = 42,
	ETH_LINK_MODE_10000baseSR_Full = 43,
	ETH_LINK_MODE_10000baseLR_Full = 44,
	ETH_LINK_MODE_10000baseLRM_Full = 45,
	ETH_LINK_MODE_10000baseER_Full = 46,
	ETH_LINK_MODE_2500baseT_Full = 47,
	ETH_LINK_MODE_5000baseT_Full = 48,
	ETH_LINK_MODE_None = 49,
	ETH_LINK_MODE_RS = 50,
	ETH_LINK_MODE_BASER = 51,
	ETH_LINK_MODE_50000baseKR_Full = 52,
	ETH_LINK_MODE_50000baseSR_Full = 53,
	ETH_LINK_MODE_50000baseCR_Full = 54,
	ETH_LINK_MODE_50000baseLR_ER_FR_Full = 55,
	ETH_LINK_MODE_50000baseDR_Full = 56,
	ETH_LINK_MODE_100000baseKR2_Full = 57,
	ETH_LINK_MODE_100000baseSR2_Full = 58,
	ETH_LINK_MODE_100000baseCR2_Full = 59,
	ETH_LINK_MODE_100000baseLR2_ER2_FR2_Full = 60,
	ETH_LINK_MODE_100000baseDR2_Full = 61,
	ETH_LINK_MODE_200000baseKR4_Full = 62,
	ETH_LINK_MODE_200000baseSR4_Full = 63,
	ETH_LINK_MODE_200000baseLR4_ER4_FR4_Full = 64,
	ETH_LINK_MODE_200000baseDR4_Full = 65,
	ETH_LINK_MODE_200000baseCR4_Full = 66,
	ETH_LINK_MODE_100baseT1_Full = 67,
	ETH_LINK_MODE_1000baseT1_Full = 68,
	ETH_LINK_MODE_400000baseKR8_Full = 69,
	ETH_LINK_MODE_400000baseSR8_Full = 70,
	ETH_LINK_MODE_400000baseLR8_ER8_FR8_Full = 71,
	ETH_LINK_MODE_400000baseDR8_Full = 72,
	ETH_LINK_MODE_400000baseCR8_Full = 73,
	ETH_LINK_MODE_LLRS = 74,
	ETH_LINK_MODE_100000baseKR_Full = 75,
	ETH_LINK_MODE_100000baseSR_Full = 76,
	ETH_LINK_MODE_100000baseLR_ER_FR_Full = 77,
	ETH_LINK_MODE_100000baseCR_Full = 78,
	ETH_LINK_MODE_100000baseDR_Full = 79,
	ETH_LINK_MODE_200000baseKR2_Full = 80,
	ETH_LINK_MODE_200000baseSR2_Full = 81,
	ETH_LINK_MODE_200000baseLR2_ER2_FR2_Full = 82,
	ETH_LINK_MODE_200000baseDR2_Full = 83,
	ETH_LINK_MODE_200000baseCR2_Full = 84,
	ETH_LINK_MODE_400000baseKR4_Full = 85,
	ETH_LINK_MODE_400000baseSR4_Full = 86,
	ETH_LINK_MODE_400000baseLR4_ER4_FR4_Full = 87,
	ETH_LINK_MODE_400000baseDR4_Full = 88,
	ETH_LINK_MODE_400000baseCR4_Full = 89,
	ETH_LINK_MODE_100baseFX_Half = 90,
	ETH_LINK_MODE_100baseFX_Full = 91,
	ETH_LINK_MODE_10baseT1L_Full = 92,
	ETH_LINK_MODE_800000baseCR8_Full = 93,
	ETH_LINK_MODE_800000baseKR8_Full = 94,
	ETH_LINK_MODE_800000baseDR8_Full = 95,
	ETH_LINK_MODE_800000baseDR8_2_Full = 96,
	ETH_LINK_MODE_800000baseSR8_Full = 97,
	ETH_LINK_MODE_800000baseVR8_Full = 98,
	ETH_LINK_MODE_10baseT1S_Full = 99,
	ETH_LINK_MODE_10baseT1S_Half = 100,
	ETH_LINK_MODE_10baseT1S_P2MP_Half = 101,
	ETH_LINK_MODE_COUNT = 102,
};

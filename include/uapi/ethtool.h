/*
 * Ethtool as user programs see it: the length of one string-set name, the
 * string-set numbers, and the link-mode numbers that name the bits of the
 * link-mode bitmaps (bit n of the 102-bit maps is mode n; its name is
 * entry n of the link-mode string set), the ethtool ioctl's command
 * numbers and the values its link settings carry. Only constants: the
 * kernel and the user programs both include it.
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

/*
 * The ethtool ioctl's commands: the first word of the record the request
 * points at. Numbers missing here (0x00, 0x0d, 0x21, 0x22, 0x35, 0x36)
 * and those from ETHTOOL_CMD_COUNT on are no command.
 */
enum {
	ETHTOOL_GET_LEGACY_SETTINGS = 0x01,
	ETHTOOL_SET_LEGACY_SETTINGS = 0x02,
	ETHTOOL_GET_DRVINFO = 0x03,
	ETHTOOL_GET_REGS = 0x04,
	ETHTOOL_GET_WOL = 0x05,
	ETHTOOL_SET_WOL = 0x06,
	ETHTOOL_GET_MSGLEVEL = 0x07,
	ETHTOOL_SET_MSGLEVEL = 0x08,
	ETHTOOL_RESTART_AUTONEG = 0x09,
	ETHTOOL_GET_LINK = 0x0a,
	ETHTOOL_GET_EEPROM = 0x0b,
	ETHTOOL_SET_EEPROM = 0x0c,
	ETHTOOL_GET_COALESCE = 0x0e,
	ETHTOOL_SET_COALESCE = 0x0f,
	ETHTOOL_GET_RINGS = 0x10,
	ETHTOOL_SET_RINGS = 0x11,
	ETHTOOL_GET_PAUSE = 0x12,
	ETHTOOL_SET_PAUSE = 0x13,
	ETHTOOL_GET_RX_CSUM = 0x14,
	ETHTOOL_SET_RX_CSUM = 0x15,
	ETHTOOL_GET_TX_CSUM = 0x16,
	ETHTOOL_SET_TX_CSUM = 0x17,
	ETHTOOL_GET_SG = 0x18,
	ETHTOOL_SET_SG = 0x19,
	ETHTOOL_TEST = 0x1a,
	ETHTOOL_GET_STRINGS = 0x1b,
	ETHTOOL_IDENTIFY = 0x1c,
	ETHTOOL_GET_STATS = 0x1d,
	ETHTOOL_GET_TSO = 0x1e,
	ETHTOOL_SET_TSO = 0x1f,
	ETHTOOL_GET_PERM_ADDR = 0x20,
	ETHTOOL_GET_GSO = 0x23,
	ETHTOOL_SET_GSO = 0x24,
	ETHTOOL_GET_FLAGS = 0x25,
	ETHTOOL_SET_FLAGS = 0x26,
	ETHTOOL_GET_PRIV_FLAGS = 0x27,
	ETHTOOL_SET_PRIV_FLAGS = 0x28,
	ETHTOOL_GET_RX_HASH = 0x29,
	ETHTOOL_SET_RX_HASH = 0x2a,
	ETHTOOL_GET_GRO = 0x2b,
	ETHTOOL_SET_GRO = 0x2c,
	ETHTOOL_GET_RX_RINGS = 0x2d,
	ETHTOOL_GET_RX_RULE_COUNT = 0x2e,
	ETHTOOL_GET_RX_RULE = 0x2f,
	ETHTOOL_GET_RX_RULES = 0x30,
	ETHTOOL_DEL_RX_RULE = 0x31,
	ETHTOOL_ADD_RX_RULE = 0x32,
	ETHTOOL_FLASH = 0x33,
	ETHTOOL_RESET = 0x34,
	ETHTOOL_GET_SSET_INFO = 0x37,
	ETHTOOL_GET_RSS_TABLE = 0x38,
	ETHTOOL_SET_RSS_TABLE = 0x39,
	ETHTOOL_GET_FEATURES = 0x3a,
	ETHTOOL_SET_FEATURES = 0x3b,
	ETHTOOL_GET_CHANNELS = 0x3c,
	ETHTOOL_SET_CHANNELS = 0x3d,
	ETHTOOL_SET_DUMP = 0x3e,
	ETHTOOL_GET_DUMP_FLAG = 0x3f,
	ETHTOOL_GET_DUMP_DATA = 0x40,
	ETHTOOL_GET_TS_INFO = 0x41,
	ETHTOOL_GET_MODULE_INFO = 0x42,
	ETHTOOL_GET_MODULE_EEPROM = 0x43,
	ETHTOOL_GET_EEE = 0x44,
	ETHTOOL_SET_EEE = 0x45,
	ETHTOOL_GET_RSS = 0x46,
	ETHTOOL_SET_RSS = 0x47,
	ETHTOOL_GET_TUNABLE = 0x48,
	ETHTOOL_SET_TUNABLE = 0x49,
	ETHTOOL_GET_PHY_STATS = 0x4a,
	/* Judged, for the privilege rule, by its sub-command in the record's second word. */
	ETHTOOL_PER_QUEUE = 0x4b,
	ETHTOOL_GET_LINK_SETTINGS = 0x4c,
	ETHTOOL_SET_LINK_SETTINGS = 0x4d,
	ETHTOOL_GET_PHY_TUNABLE = 0x4e,
	ETHTOOL_SET_PHY_TUNABLE = 0x4f,
	ETHTOOL_GET_FEC = 0x50,
	ETHTOOL_SET_FEC = 0x51,
	ETHTOOL_CMD_COUNT = 0x52,
};

/* The feature-word commands carry this many blocks of 32 features. */
#define ETHTOOL_DEV_FEATURE_WORDS 2
/* A feature-word set's positive result: some valid bits were not changeable; the active words differ from the wish. */
#define ETHTOOL_F_UNSUPPORTED 0x1
#define ETHTOOL_F_WISH 0x2

/* The legacy flags word (0x25, 0x26); every other bit is invalid. */
#define ETHTOOL_LFLAG_TXVLAN (1u << 7)
#define ETHTOOL_LFLAG_RXVLAN (1u << 8)
#define ETHTOOL_LFLAG_LRO (1u << 15)
#define ETHTOOL_LFLAG_NTUPLE (1u << 27)
#define ETHTOOL_LFLAG_RXHASH (1u << 28)

/* Wake-on-LAN modes (supported and enabled masks); MAGICSECURE wakes on a magic packet with the password. */
#define WAKE_PHY 0x01
#define WAKE_UCAST 0x02
#define WAKE_MCAST 0x04
#define WAKE_BCAST 0x08
#define WAKE_ARP 0x10
#define WAKE_MAGIC 0x20
#define WAKE_MAGICSECURE 0x40
#define WAKE_FILTER 0x80

/* Link settings: speed in Mb/s and the unknown one, duplex, port and autonegotiation. */
#define SPEED_UNKNOWN 0xffffffffu
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
#define DUPLEX_UNKNOWN 0xff
#define PORT_TP 0x00
#define PORT_OTHER 0xff
#define AUTONEG_DISABLE 0x00
#define AUTONEG_ENABLE 0x01
/* Where the transceiver is. */
#define XCVR_INTERNAL 0x00
#define XCVR_EXTERNAL 0x01

/* Master/slave configuration and state of a PHY; only 2 to 5 may be asked for. */
#define MASTER_SLAVE_CFG_UNSUPPORTED 0
#define MASTER_SLAVE_CFG_UNKNOWN 1
#define MASTER_SLAVE_CFG_MASTER_PREFERRED 2
#define MASTER_SLAVE_CFG_SLAVE_PREFERRED 3
#define MASTER_SLAVE_CFG_MASTER_FORCE 4
#define MASTER_SLAVE_CFG_SLAVE_FORCE 5
#define MASTER_SLAVE_STATE_UNSUPPORTED 0
#define MASTER_SLAVE_STATE_UNKNOWN 1
#define MASTER_SLAVE_STATE_MASTER 2
#define MASTER_SLAVE_STATE_SLAVE 3
#define MASTER_SLAVE_STATE_ERR 4

/* The link-mode bitmaps of the link-settings command carry this many 32-bit words. */
#define ETHTOOL_LINK_MODE_WORDS 4

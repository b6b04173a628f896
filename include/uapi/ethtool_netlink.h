/*
 * The generic netlink family "ethtool" as user programs see it: the
 * request commands, the separate numbers of the kernel's replies and
 * notifications, the request and reply header, bit sets and string sets.
 * Only constants: the kernel and the user programs both include it.
 */
#pragma once

#define ETHTOOL_GENL_NAME "ethtool"
#define ETHTOOL_GENL_VERSION 1
/* The family's one multicast group: a change of any device's settings. */
#define ETHTOOL_MCGRP_MONITOR_NAME "monitor"

/* Requests (user to kernel). */
enum {
	ETHNL_REQ_NONE,
	ETHNL_REQ_STRSET_GET,
	ETHNL_REQ_LINKINFO_GET,
	ETHNL_REQ_LINKINFO_SET,
	ETHNL_REQ_LINKMODES_GET,
	ETHNL_REQ_LINKMODES_SET,
	ETHNL_REQ_LINKSTATE_GET,
	ETHNL_REQ_DEBUG_GET,
	ETHNL_REQ_DEBUG_SET,
	ETHNL_REQ_WOL_GET,
	ETHNL_REQ_WOL_SET,
	ETHNL_REQ_FEATURES_GET,
	ETHNL_REQ_FEATURES_SET,
	ETHNL_REQ_PRIVFLAGS_GET,
	ETHNL_REQ_PRIVFLAGS_SET,
	ETHNL_REQ_RINGS_GET,
	ETHNL_REQ_RINGS_SET,
	ETHNL_REQ_CHANNELS_GET,
	ETHNL_REQ_CHANNELS_SET,
	ETHNL_REQ_COALESCE_GET,
	ETHNL_REQ_COALESCE_SET,
	ETHNL_REQ_PAUSE_GET,
	ETHNL_REQ_PAUSE_SET,
	ETHNL_REQ_EEE_GET,
	ETHNL_REQ_EEE_SET,
	ETHNL_REQ_TSINFO_GET,
	ETHNL_REQ_CABLE_TEST_ACT,
	ETHNL_REQ_CABLE_TEST_TDR_ACT,
	ETHNL_REQ_TUNNEL_INFO_GET,
	ETHNL_REQ_FEC_GET,
	ETHNL_REQ_FEC_SET,
	ETHNL_REQ_MODULE_EEPROM_GET,
	ETHNL_REQ_STATS_GET,
	ETHNL_REQ_PHC_VCLOCKS_GET,
	ETHNL_REQ_MODULE_GET,
	ETHNL_REQ_MODULE_SET,
	ETHNL_REQ_PSE_GET,
	ETHNL_REQ_PSE_SET,
	ETHNL_REQ_RSS_GET,
	ETHNL_REQ_PLCA_GET_CFG,
	ETHNL_REQ_PLCA_SET_CFG,
	ETHNL_REQ_PLCA_GET_STATUS,
	ETHNL_REQ_MM_GET,
	ETHNL_REQ_MM_SET,
	ETHNL_REQ_COUNT,
};
#define ETHNL_REQ_MAX (ETHNL_REQ_COUNT - 1)

/* Replies and notifications (kernel to user): a number space of their own. */
enum {
	ETHNL_KMSG_NONE,
	ETHNL_KMSG_STRSET_REPLY,
	ETHNL_KMSG_LINKINFO_REPLY,
	ETHNL_KMSG_LINKINFO_NTF,
	ETHNL_KMSG_LINKMODES_REPLY,
	ETHNL_KMSG_LINKMODES_NTF,
	ETHNL_KMSG_LINKSTATE_REPLY,
	ETHNL_KMSG_DEBUG_REPLY,
	ETHNL_KMSG_DEBUG_NTF,
	ETHNL_KMSG_WOL_REPLY,
	ETHNL_KMSG_WOL_NTF,
	ETHNL_KMSG_FEATURES_REPLY,
	ETHNL_KMSG_FEATURES_SET_REPLY,
	ETHNL_KMSG_FEATURES_NTF,
	ETHNL_KMSG_PRIVFLAGS_REPLY,
	ETHNL_KMSG_PRIVFLAGS_NTF,
	ETHNL_KMSG_RINGS_REPLY,
	ETHNL_KMSG_RINGS_NTF,
	ETHNL_KMSG_CHANNELS_REPLY,
	ETHNL_KMSG_CHANNELS_NTF,
	ETHNL_KMSG_COALESCE_REPLY,
	ETHNL_KMSG_COALESCE_NTF,
	ETHNL_KMSG_PAUSE_REPLY,
	ETHNL_KMSG_PAUSE_NTF,
	ETHNL_KMSG_EEE_REPLY,
	ETHNL_KMSG_EEE_NTF,
	ETHNL_KMSG_TSINFO_REPLY,
	ETHNL_KMSG_CABLE_TEST_NTF,
	ETHNL_KMSG_CABLE_TEST_TDR_NTF,
	ETHNL_KMSG_TUNNEL_INFO_REPLY,
	ETHNL_KMSG_FEC_REPLY,
	ETHNL_KMSG_FEC_NTF,
	ETHNL_KMSG_MODULE_EEPROM_REPLY,
	ETHNL_KMSG_STATS_REPLY,
	ETHNL_KMSG_PHC_VCLOCKS_REPLY,
	ETHNL_KMSG_MODULE_REPLY,
	ETHNL_KMSG_MODULE_NTF,
	ETHNL_KMSG_PSE_REPLY,
	ETHNL_KMSG_RSS_REPLY,
	ETHNL_KMSG_PLCA_CFG_REPLY,
	ETHNL_KMSG_PLCA_STATUS_REPLY,
	ETHNL_KMSG_PLCA_NTF,
	ETHNL_KMSG_MM_REPLY,
	ETHNL_KMSG_MM_NTF,
	ETHNL_KMSG_COUNT,
};
#define ETHNL_KMSG_MAX (ETHNL_KMSG_COUNT - 1)

/* The header nest every request carries (dumps may leave it out) and replies echo. */
enum {
	ETHTOOL_A_HEADER_UNSPEC,
	ETHTOOL_A_HEADER_DEV_INDEX,	/* u32 */
	ETHTOOL_A_HEADER_DEV_NAME,	/* NUL-terminated string */
	ETHTOOL_A_HEADER_FLAGS,		/* u32 */
	ETHTOOL_A_HEADER_COUNT,
};
#define ETHTOOL_A_HEADER_MAX (ETHTOOL_A_HEADER_COUNT - 1)

/* Header flags. */
#define ETHTOOL_FLAG_COMPACT_BITSETS 0x1	/* bit sets in replies in the compact form */
#define ETHTOOL_FLAG_OMIT_REPLY 0x2		/* a set sends no reply message */
#define ETHTOOL_FLAG_STATS 0x4			/* replies carry statistics */
#define ETHTOOL_FLAG_ALL (ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY | ETHTOOL_FLAG_STATS)

/* Cable-test and TDR notifications: the header, the status, then (completed) the results. */
enum {
	ETHTOOL_A_CABLE_TEST_NTF_UNSPEC,
	ETHTOOL_A_CABLE_TEST_NTF_HEADER,	/* nest: the header */
	ETHTOOL_A_CABLE_TEST_NTF_STATUS,	/* u8: ETHTOOL_A_CABLE_TEST_NTF_STATUS_* */
	ETHTOOL_A_CABLE_TEST_NTF_NEST,		/* nest: the results, in the order the driver adds them */
	ETHTOOL_A_CABLE_TEST_NTF_COUNT,
};
#define ETHTOOL_A_CABLE_TEST_NTF_MAX (ETHTOOL_A_CABLE_TEST_NTF_COUNT - 1)
enum {
	ETHTOOL_A_CABLE_TEST_NTF_STATUS_UNSPEC,
	ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED,
	ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED,
};
/* The results nest of a completed test: per pair a result and, for a fault, its distance. */
enum {
	ETHTOOL_A_CABLE_NEST_UNSPEC,
	ETHTOOL_A_CABLE_NEST_RESULT,		/* nest: ETHTOOL_A_CABLE_RESULT_* */
	ETHTOOL_A_CABLE_NEST_FAULT_LENGTH,	/* nest: ETHTOOL_A_CABLE_FAULT_LENGTH_* */
};
enum {
	ETHTOOL_A_CABLE_RESULT_UNSPEC,
	ETHTOOL_A_CABLE_RESULT_PAIR,		/* u8: pair A 0 to D 3 */
	ETHTOOL_A_CABLE_RESULT_CODE,		/* u8: ETHTOOL_A_CABLE_RESULT_CODE_* */
};
enum {
	ETHTOOL_A_CABLE_FAULT_LENGTH_UNSPEC,
	ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR,	/* u8: pair */
	ETHTOOL_A_CABLE_FAULT_LENGTH_CM,	/* u32: distance to the fault */
};
enum {
	ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,
	ETHTOOL_A_CABLE_RESULT_CODE_OK,
	ETHTOOL_A_CABLE_RESULT_CODE_OPEN,
	ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT,
	ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
};

/* A bit set: the verbose form lists bits with names, the compact form carries bitmaps. */
enum {
	ETHTOOL_A_BITSET_UNSPEC,
	ETHTOOL_A_BITSET_NOMASK,	/* flag: the set lists the bits that are on */
	ETHTOOL_A_BITSET_SIZE,		/* u32: bits described */
	ETHTOOL_A_BITSET_BITS,		/* nest of ETHTOOL_A_BITSET_BITS_BIT */
	ETHTOOL_A_BITSET_VALUE,		/* binary: value words */
	ETHTOOL_A_BITSET_MASK,		/* binary: mask words */
	ETHTOOL_A_BITSET_COUNT,
};
#define ETHTOOL_A_BITSET_MAX (ETHTOOL_A_BITSET_COUNT - 1)

enum {
	ETHTOOL_A_BITSET_BITS_UNSPEC,
	ETHTOOL_A_BITSET_BITS_BIT,	/* nest: one bit */
	ETHTOOL_A_BITSET_BITS_COUNT,
};
#define ETHTOOL_A_BITSET_BITS_MAX (ETHTOOL_A_BITSET_BITS_COUNT - 1)

enum {
	ETHTOOL_A_BIT_UNSPEC,
	ETHTOOL_A_BIT_INDEX,		/* u32 */
	ETHTOOL_A_BIT_NAME,		/* NUL-terminated string */
	ETHTOOL_A_BIT_VALUE,		/* flag: on (with a mask only) */
	ETHTOOL_A_BIT_COUNT,
};
#define ETHTOOL_A_BIT_MAX (ETHTOOL_A_BIT_COUNT - 1)

/* String sets: the request and its reply. */
enum {
	ETHTOOL_A_STRSET_UNSPEC,
	ETHTOOL_A_STRSET_HEADER,	/* nest: the header */
	ETHTOOL_A_STRSET_STRINGSETS,	/* nest of ETHTOOL_A_STRINGSETS_STRINGSET */
	ETHTOOL_A_STRSET_COUNTS_ONLY,	/* flag: counts without names */
	ETHTOOL_A_STRSET_COUNT,
};
#define ETHTOOL_A_STRSET_MAX (ETHTOOL_A_STRSET_COUNT - 1)

enum {
	ETHTOOL_A_STRINGSETS_UNSPEC,
	ETHTOOL_A_STRINGSETS_STRINGSET,	/* nest: one set */
	ETHTOOL_A_STRINGSETS_COUNT,
};
#define ETHTOOL_A_STRINGSETS_MAX (ETHTOOL_A_STRINGSETS_COUNT - 1)

enum {
	ETHTOOL_A_STRINGSET_UNSPEC,
	ETHTOOL_A_STRINGSET_ID,		/* u32 */
	ETHTOOL_A_STRINGSET_COUNT,	/* u32: names in the set */
	ETHTOOL_A_STRINGSET_STRINGS,	/* nest of ETHTOOL_A_STRINGS_STRING */
	ETHTOOL_A_STRINGSET_ATTR_COUNT,
};
#define ETHTOOL_A_STRINGSET_MAX (ETHTOOL_A_STRINGSET_ATTR_COUNT - 1)

enum {
	ETHTOOL_A_STRINGS_UNSPEC,
	ETHTOOL_A_STRINGS_STRING,	/* nest: one name */
	ETHTOOL_A_STRINGS_COUNT,
};

enum {
	ETHTOOL_A_STRING_UNSPEC,
	ETHTOOL_A_STRING_INDEX,		/* u32 */
	ETHTOOL_A_STRING_VALUE,		/* string: at most 31 characters */
	ETHTOOL_A_STRING_COUNT,
};

/* Link information: the get's reply and the set request. */
enum {
	ETHTOOL_A_LINKINFO_UNSPEC,
	ETHTOOL_A_LINKINFO_HEADER,		/* nest: the header */
	ETHTOOL_A_LINKINFO_PORT,		/* u8: port type */
	ETHTOOL_A_LINKINFO_PHYADDR,		/* u8: PHY address */
	ETHTOOL_A_LINKINFO_TP_MDIX,		/* u8: MDI-X state (reply only) */
	ETHTOOL_A_LINKINFO_TP_MDIX_CTRL,	/* u8: MDI-X control */
	ETHTOOL_A_LINKINFO_TRANSCEIVER,		/* u8: transceiver type (reply only) */
	ETHTOOL_A_LINKINFO_COUNT,
};
#define ETHTOOL_A_LINKINFO_MAX (ETHTOOL_A_LINKINFO_COUNT - 1)

/* Link modes: the get's reply and the set request. */
enum {
	ETHTOOL_A_LINKMODES_UNSPEC,
	ETHTOOL_A_LINKMODES_HEADER,		/* nest: the header */
	ETHTOOL_A_LINKMODES_AUTONEG,		/* u8: 1 on, 0 off */
	ETHTOOL_A_LINKMODES_OURS,		/* bit set: advertised (value) of supported (mask) */
	ETHTOOL_A_LINKMODES_PEER,		/* bit set: the partner's advertised modes (reply only) */
	ETHTOOL_A_LINKMODES_SPEED,		/* u32: Mb/s */
	ETHTOOL_A_LINKMODES_DUPLEX,		/* u8 */
	ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG,	/* u8: MASTER_SLAVE_CFG_*, 2 to 5 in a set */
	ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE,	/* u8: MASTER_SLAVE_STATE_* (reply only) */
	ETHTOOL_A_LINKMODES_LANES,		/* u32: 1 to 8, a power of two */
	ETHTOOL_A_LINKMODES_RATE_MATCHING,	/* u8 (reply only) */
	ETHTOOL_A_LINKMODES_COUNT,
};
#define ETHTOOL_A_LINKMODES_MAX (ETHTOOL_A_LINKMODES_COUNT - 1)

/* Link state: the get's reply. */
enum {
	ETHTOOL_A_LINKSTATE_UNSPEC,
	ETHTOOL_A_LINKSTATE_HEADER,		/* nest: the header */
	ETHTOOL_A_LINKSTATE_LINK,		/* u8: 1 up, 0 down */
	ETHTOOL_A_LINKSTATE_SQI,		/* u32: signal quality index */
	ETHTOOL_A_LINKSTATE_SQI_MAX,		/* u32: its maximum */
	ETHTOOL_A_LINKSTATE_EXT_STATE,		/* u8: why the link is down */
	ETHTOOL_A_LINKSTATE_EXT_SUBSTATE,	/* u8: the finer reason */
	ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT,	/* u32: link-down events (ETHTOOL_FLAG_STATS only) */
	ETHTOOL_A_LINKSTATE_COUNT,
};
#define ETHTOOL_A_LINKSTATE_MAX (ETHTOOL_A_LINKSTATE_COUNT - 1)

/* Debug: the driver's message classes. */
enum {
	ETHTOOL_A_DEBUG_UNSPEC,
	ETHTOOL_A_DEBUG_HEADER,		/* nest: the header */
	ETHTOOL_A_DEBUG_MSGMASK,	/* bit set: enabled message classes (15 bits) */
	ETHTOOL_A_DEBUG_COUNT,
};
#define ETHTOOL_A_DEBUG_MAX (ETHTOOL_A_DEBUG_COUNT - 1)

/* Wake-on-LAN: the modes and the magic-packet password. */
enum {
	ETHTOOL_A_WOL_UNSPEC,
	ETHTOOL_A_WOL_HEADER,		/* nest: the header */
	ETHTOOL_A_WOL_MODES,		/* bit set: enabled (value) of supported (mask), 8 bits */
	ETHTOOL_A_WOL_SOPASS,		/* binary: at most 6 bytes */
	ETHTOOL_A_WOL_COUNT,
};
#define ETHTOOL_A_WOL_MAX (ETHTOOL_A_WOL_COUNT - 1)

/* Features: 64-bit sets named by the feature string set. */
enum {
	ETHTOOL_A_FEATURES_UNSPEC,
	ETHTOOL_A_FEATURES_HEADER,	/* nest: the header */
	ETHTOOL_A_FEATURES_HW,		/* bit set: changeable (value) of all (mask) */
	ETHTOOL_A_FEATURES_WANTED,	/* bit set: wanted; in a set request what to change */
	ETHTOOL_A_FEATURES_ACTIVE,	/* bit set: active */
	ETHTOOL_A_FEATURES_NOCHANGE,	/* bit set: never changeable */
	ETHTOOL_A_FEATURES_COUNT,
};
#define ETHTOOL_A_FEATURES_MAX (ETHTOOL_A_FEATURES_COUNT - 1)

/* Private flags: the driver's flags under its own names. */
enum {
	ETHTOOL_A_PRIVFLAGS_UNSPEC,
	ETHTOOL_A_PRIVFLAGS_HEADER,	/* nest: the header */
	ETHTOOL_A_PRIVFLAGS_FLAGS,	/* bit set: current (value) of the driver's flags (mask) */
	ETHTOOL_A_PRIVFLAGS_COUNT,
};
#define ETHTOOL_A_PRIVFLAGS_MAX (ETHTOOL_A_PRIVFLAGS_COUNT - 1)

/* Timestamping information: the get's reply. */
enum {
	ETHTOOL_A_TSINFO_UNSPEC,
	ETHTOOL_A_TSINFO_HEADER,	/* nest: the header */
	ETHTOOL_A_TSINFO_TIMESTAMPING,	/* bit set, no mask: timestamping flags (17 bits) */
	ETHTOOL_A_TSINFO_TX_TYPES,	/* bit set, no mask: transmit types (4 bits) */
	ETHTOOL_A_TSINFO_RX_FILTERS,	/* bit set, no mask: receive filters (16 bits) */
	ETHTOOL_A_TSINFO_PHC_INDEX,	/* u32: hardware clock index (absent: none) */
	ETHTOOL_A_TSINFO_COUNT,
};
#define ETHTOOL_A_TSINFO_MAX (ETHTOOL_A_TSINFO_COUNT - 1)

/* RSS: the request names a context, the reply carries its configuration. */
enum {
	ETHTOOL_A_RSS_UNSPEC,
	ETHTOOL_A_RSS_HEADER,		/* nest: the header */
	ETHTOOL_A_RSS_CONTEXT,		/* u32: context number (request only; default 0) */
	ETHTOOL_A_RSS_HFUNC,		/* u32: the hash-function byte */
	ETHTOOL_A_RSS_INDIR,		/* binary: u32 entries in host order */
	ETHTOOL_A_RSS_HKEY,		/* binary: the hash key */
	ETHTOOL_A_RSS_COUNT,
};
#define ETHTOOL_A_RSS_MAX (ETHTOOL_A_RSS_COUNT - 1)

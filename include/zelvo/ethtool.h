/*
 * The ethtool operation table a driver supplies for its device, in slot
 * order (unset slots are null), the shared empty table devices get when
 * their driver has none, and the generic operations drivers may point
 * their slots at (net/ethtool/common.cpp). The slots somebody calls carry
 * their own types with the records they fill; the others stay typed
 * loosely until the ethtool interfaces that call them exist. Beside it:
 * what each link mode means, and the table through which ethtool reaches
 * the PHY library.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/ethtool.h>

struct net_device;
struct netlink_ext_ack;
struct phy_device;

typedef int (*ethtool_op_t)(struct net_device *dev, void *arg);

/*
 * The user records of the ioctl's simple commands. They are native-endian
 * and copied whole; each starts with the command word.
 */

/* A get or set of one word (8 bytes). */
struct ethtool_value {
	u32 cmd;
	u32 data;
};
static_assert(sizeof(struct ethtool_value) == 8);

/*
 * The feature words: block 0 covers features 0 to 31, block 1 features 32
 * to 63. A get reports per block the hardware (changeable), wanted and
 * active words and the features that never change; a set gives per block
 * the bits it touches and their wanted values. size counts blocks.
 */
struct ethtool_get_features_block {
	u32 available;
	u32 requested;
	u32 active;
	u32 never_changed;
};
struct ethtool_gfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_get_features_block features[];
};
struct ethtool_set_features_block {
	u32 valid;
	u32 requested;
};
struct ethtool_sfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_set_features_block features[];
};
static_assert(sizeof(struct ethtool_gfeatures) == 8 && sizeof(struct ethtool_get_features_block) == 16);
static_assert(sizeof(struct ethtool_sfeatures) == 8 && sizeof(struct ethtool_set_features_block) == 8);

/* Driver information (196 bytes, the user record). */
struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(offsetof(struct ethtool_drvinfo, fw_version) == 68);
static_assert(offsetof(struct ethtool_drvinfo, bus_info) == 100);
static_assert(offsetof(struct ethtool_drvinfo, n_priv_flags) == 176);
static_assert(offsetof(struct ethtool_drvinfo, testinfo_len) == 184);
static_assert(offsetof(struct ethtool_drvinfo, regdump_len) == 192);

/* The permanent address: size is the room on the way in and the address length on the way out. */
struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[];
};
static_assert(sizeof(struct ethtool_perm_addr) == 8);

/* A firmware file to write into the device (136 bytes): the region, then the file's name. */
#define ETHTOOL_FLASH_MAX_FILENAME 128
struct ethtool_flash {
	u32 cmd;
	u32 region;
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};
static_assert(sizeof(struct ethtool_flash) == 136);
static_assert(offsetof(struct ethtool_flash, data) == 8);

/* Time-stamping capabilities (44 bytes). */
struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};
static_assert(sizeof(struct ethtool_ts_info) == 44);
static_assert(offsetof(struct ethtool_ts_info, phc_index) == 8);
static_assert(offsetof(struct ethtool_ts_info, rx_filters) == 28);

/* Ring sizes: maxima, then the sizes in use (36 bytes). */
struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending;
	u32 rx_mini_max_pending;
	u32 rx_jumbo_max_pending;
	u32 tx_max_pending;
	u32 rx_pending;
	u32 rx_mini_pending;
	u32 rx_jumbo_pending;
	u32 tx_pending;
};
static_assert(sizeof(struct ethtool_ringparam) == 36);

/* Flow control: pause autonegotiation, receive and transmit pause (16 bytes). */
struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};
static_assert(sizeof(struct ethtool_pauseparam) == 16);

/* Energy-efficient Ethernet: link modes as 32-bit legacy masks (40 bytes). */
struct ethtool_eee {
	u32 cmd;
	u32 supported;
	u32 advertised;
	u32 lp_advertised;
	u32 eee_active;
	u32 eee_enabled;
	u32 tx_lpi_enabled;
	u32 tx_lpi_timer;
	u32 reserved[2];
};
static_assert(sizeof(struct ethtool_eee) == 40);

/* Wake-on-LAN: the wake modes the device offers, those it wakes on, and the SecureOn password (20 bytes). */
#define SOPASS_MAX 6
struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	u8 sopass[SOPASS_MAX];
};
static_assert(sizeof(struct ethtool_wolinfo) == 20);

/*
 * Interrupt coalescing (92 bytes): the command word and 22 parameters;
 * bit i of a driver's supported_coalesce_params stands for parameter i.
 */
struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs;
	u32 rx_max_coalesced_frames;
	u32 rx_coalesce_usecs_irq;
	u32 rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs;
	u32 tx_max_coalesced_frames;
	u32 tx_coalesce_usecs_irq;
	u32 tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs;
	u32 use_adaptive_rx_coalesce;
	u32 use_adaptive_tx_coalesce;
	u32 pkt_rate_low;
	u32 rx_coalesce_usecs_low;
	u32 rx_max_coalesced_frames_low;
	u32 tx_coalesce_usecs_low;
	u32 tx_max_coalesced_frames_low;
	u32 pkt_rate_high;
	u32 rx_coalesce_usecs_high;
	u32 rx_max_coalesced_frames_high;
	u32 tx_coalesce_usecs_high;
	u32 tx_max_coalesced_frames_high;
	u32 rate_sample_interval;
};
static_assert(sizeof(struct ethtool_coalesce) == 92);
#define ETHTOOL_COALESCE_PARAM_COUNT 22
/* Parameter i of the record (0 to 21), after the command word. */
static inline u32 *ethtool_coalesce_param(struct ethtool_coalesce *c, unsigned int i) { return &c->rx_coalesce_usecs + i; }

/* Coalescing parameters only netlink sets, passed to the driver beside the record (16 bytes). */
struct kernel_ethtool_coalesce {
	u8 use_cqe_mode_tx;
	u8 use_cqe_mode_rx;
	u32 tx_aggr_max_bytes;
	u32 tx_aggr_max_frames;
	u32 tx_aggr_time_usecs;
};
static_assert(sizeof(struct kernel_ethtool_coalesce) == 16);

/* Forward error correction: active and configured modes (bit 0, none, is never requested). */
#define ETHTOOL_FEC_NONE 0x1
#define ETHTOOL_FEC_AUTO 0x2
#define ETHTOOL_FEC_OFF 0x4
#define ETHTOOL_FEC_RS 0x8
#define ETHTOOL_FEC_BASER 0x10
#define ETHTOOL_FEC_LLRS 0x20
struct ethtool_fecparam {
	u32 cmd;
	u32 active_fec;
	u32 fec;
	u32 reserved;
};
static_assert(sizeof(struct ethtool_fecparam) == 16);

/* A tunable: its identifier, the value's type and length; the value follows the 16 bytes. */
struct ethtool_tunable {
	u32 cmd;
	u32 id;
	u32 type_id;
	u32 len;
};
static_assert(sizeof(struct ethtool_tunable) == 16);
#define ETHTOOL_TUNABLE_U8 1
#define ETHTOOL_TUNABLE_U16 2
#define ETHTOOL_TUNABLE_U32 3
/* Driver tunables. */
#define ETHTOOL_RX_COPYBREAK 1
#define ETHTOOL_TX_COPYBREAK 2
#define ETHTOOL_PFC_PREVENTION_TOUT 3
#define ETHTOOL_TX_COPYBREAK_BUF_SIZE 4
/* PHY tunables, and the downshift tunable's special counts. */
#define ETHTOOL_PHY_DOWNSHIFT 1
#define ETHTOOL_PHY_FAST_LINK_DOWN 2
#define ETHTOOL_PHY_EDPD 3
#define DOWNSHIFT_DEV_DEFAULT_COUNT 0xff
#define DOWNSHIFT_DEV_DISABLE 0

/* A per-queue request (520 bytes): a sub-command, 4096 queue bits, then one record per queue set. */
#define MAX_NUM_QUEUE 4096
struct ethtool_per_queue_op {
	u32 cmd;
	u32 sub_command;
	u32 queue_mask[MAX_NUM_QUEUE / 32];
	char data[];
};
static_assert(sizeof(struct ethtool_per_queue_op) == 520);

/* Queue counts: maxima, then the counts in use (36 bytes). */
struct ethtool_channels {
	u32 cmd;
	u32 max_rx;
	u32 max_tx;
	u32 max_other;
	u32 max_combined;
	u32 rx_count;
	u32 tx_count;
	u32 other_count;
	u32 combined_count;
};
static_assert(sizeof(struct ethtool_channels) == 36);

/*
 * A receive classification rule's header fields by flow kind; addresses
 * and ports in network order.
 */
struct ethtool_tcpip4_spec {
	__be32 ip4src;
	__be32 ip4dst;
	__be16 psrc;
	__be16 pdst;
	u8 tos;
};
struct ethtool_tcpip6_spec {
	__be32 ip6src[4];
	__be32 ip6dst[4];
	__be16 psrc;
	__be16 pdst;
	u8 tclass;
};
struct ethtool_ether_spec {
	u8 h_dest[6];
	u8 h_source[6];
	__be16 h_proto;
};
/* A user-defined IPv4 flow: the first four layer-4 bytes, and ip_ver ETH_RX_NFC_IP4. */
struct ethtool_usrip4_spec {
	__be32 ip4src;
	__be32 ip4dst;
	__be32 l4_4_bytes;
	u8 tos;
	u8 ip_ver;
	u8 proto;
};
#define ETH_RX_NFC_IP4 1
union ethtool_flow_union {
	struct ethtool_tcpip4_spec tcp_ip4_spec;
	struct ethtool_tcpip4_spec udp_ip4_spec;
	struct ethtool_tcpip4_spec sctp_ip4_spec;
	struct ethtool_usrip4_spec usr_ip4_spec;
	struct ethtool_tcpip6_spec tcp_ip6_spec;
	struct ethtool_tcpip6_spec udp_ip6_spec;
	struct ethtool_ether_spec ether_spec;
	u8 hdata[52];
};
static_assert(sizeof(union ethtool_flow_union) == 52);
/* The extension: a destination MAC, the VLAN ether type and tag, two user words (20 bytes). */
struct ethtool_flow_ext {
	u8 padding[2];
	u8 h_dest[6];
	__be16 vlan_etype;
	__be16 vlan_tci;
	__be32 data[2];
};
static_assert(sizeof(struct ethtool_flow_ext) == 20);

/* Flow kinds (the low 29 bits of flow_type) and its marks. */
#define TCP_V4_FLOW 0x01
#define UDP_V4_FLOW 0x02
#define SCTP_V4_FLOW 0x03
#define TCP_V6_FLOW 0x05
#define UDP_V6_FLOW 0x06
#define IP_USER_FLOW 0x0d
#define ETHER_FLOW 0x12
#define FLOW_EXT 0x80000000u
#define FLOW_MAC_EXT 0x40000000u
#define FLOW_RSS 0x20000000u
#define ETHTOOL_FLOW_KIND(flow_type) ((flow_type) & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS))
/* Receive-hash field bits (commands 0x29 and 0x2a). */
#define RXH_L2DA 0x02
#define RXH_VLAN 0x04
#define RXH_L3_PROTO 0x08
#define RXH_IP_SRC 0x10
#define RXH_IP_DST 0x20
#define RXH_L4_B_0_1 0x40
#define RXH_L4_B_2_3 0x80
/* Ring cookies: drop, wake-up match, else queue (bits 0..31) and virtual function (32..39). */
#define RX_CLS_FLOW_DISC 0xffffffffffffffffULL
#define RX_CLS_FLOW_WAKE 0xfffffffffffffffeULL
#define ETHTOOL_RX_FLOW_SPEC_RING 0x00000000ffffffffULL
#define ETHTOOL_RX_FLOW_SPEC_RING_VF 0x000000ff00000000ULL
#define ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF 32
static inline u64 ethtool_get_flow_spec_ring(u64 cookie) { return cookie & ETHTOOL_RX_FLOW_SPEC_RING; }
static inline u64 ethtool_get_flow_spec_ring_vf(u64 cookie)
{
	return (cookie & ETHTOOL_RX_FLOW_SPEC_RING_VF) >> ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF;
}

/*
 * One rule (168 bytes). Its u64 is aligned to 8 explicitly, so that the
 * layout is the same on every build whatever the ABI aligns u64 to.
 */
struct ethtool_rx_flow_spec {
	u32 flow_type;
	union ethtool_flow_union h_u;
	struct ethtool_flow_ext h_ext;
	union ethtool_flow_union m_u;
	struct ethtool_flow_ext m_ext;
	alignas(8) u64 ring_cookie;
	u32 location;
};
static_assert(sizeof(struct ethtool_rx_flow_spec) == 168);
static_assert(offsetof(struct ethtool_rx_flow_spec, h_ext) == 56 && offsetof(struct ethtool_rx_flow_spec, m_u) == 76);
static_assert(offsetof(struct ethtool_rx_flow_spec, ring_cookie) == 152);
static_assert(offsetof(struct ethtool_rx_flow_spec, location) == 160);

/* Receive classification (192 bytes; command 0x30 follows it with rule locations). */
struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	alignas(8) u64 data;
	struct ethtool_rx_flow_spec fs;
	union {
		u32 rule_cnt;
		u32 rss_context;
	};
	u32 rule_locs[];
};
static_assert(sizeof(struct ethtool_rxnfc) == 192);
static_assert(offsetof(struct ethtool_rxnfc, fs) == 16 && offsetof(struct ethtool_rxnfc, rule_cnt) == 184);
static_assert(offsetof(struct ethtool_rxnfc, rule_locs) == 188);
/* Commands 0x29 and 0x2a read this much unless the flow type asks for an RSS context. */
#define ETHTOOL_RXNFC_SHORT_LEN 16
/* The most rule locations one query takes. */
#define ETHTOOL_RXNFC_MAX_RULES 0x200000

/* The old indirection-table record: command, size, then the entries. */
struct ethtool_rxfh_indir {
	u32 cmd;
	u32 size;
	u32 ring_index[];
};
static_assert(sizeof(struct ethtool_rxfh_indir) == 8);

/* The RSS configuration (24 bytes), then the table's entries and the key's bytes. */
struct ethtool_rxfh {
	u32 cmd;
	u32 rss_context;
	u32 indir_size;
	u32 key_size;
	u8 hfunc;
	u8 rsvd8[3];
	u32 rsvd32;
	u32 rss_config[];
};
static_assert(sizeof(struct ethtool_rxfh) == 24);
static_assert(offsetof(struct ethtool_rxfh, hfunc) == 16);
/* A table size in a request: leave the table as it is. */
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffffu

/* The MAC merge layer's state as the driver reports it. */
struct ethtool_mm_state {
	u32 verify_time;
	u32 max_verify_time;
	u32 verify_status;
	bool tx_enabled;
	bool tx_active;
	bool pmac_enabled;
	bool verify_enabled;
	u32 tx_min_frag_size;
	u32 rx_min_frag_size;
};

/* The MAC merge configuration handed to set_mm. */
struct ethtool_mm_cfg {
	u32 verify_time;
	bool verify_enabled;
	bool tx_enabled;
	bool pmac_enabled;
	u32 tx_min_frag_size;
};

/* The MAC merge layer's counters; one the driver does not keep holds ETHTOOL_STAT_NOT_SET. */
struct ethtool_mm_stats {
	u64 MACMergeFrameAssErrorCount;
	u64 MACMergeFrameSmdErrorCount;
	u64 MACMergeFrameAssOkCount;
	u64 MACMergeFragCountRx;
	u64 MACMergeFragCountTx;
	u64 MACMergeHoldCount;
};

/*
 * The standard counter groups. Each record names the MAC it describes
 * (src: ETHTOOL_MAC_STATS_SRC_*) and holds its u64 counters in index
 * order, also readable as one array; a counter the driver does not keep
 * holds ETHTOOL_STAT_NOT_SET.
 */
struct ethtool_pause_stats {
	u32 src;
	union {
		struct {
			u64 tx_pause_frames;
			u64 rx_pause_frames;
		};
		u64 stats[2];
	};
};

struct ethtool_eth_phy_stats {
	u32 src;
	union {
		struct {
			u64 SymbolErrorDuringCarrier;
		};
		u64 stats[1];
	};
};

struct ethtool_eth_mac_stats {
	u32 src;
	union {
		struct {
			u64 FramesTransmittedOK;
			u64 SingleCollisionFrames;
			u64 MultipleCollisionFrames;
			u64 FramesReceivedOK;
			u64 FrameCheckSequenceErrors;
			u64 AlignmentErrors;
			u64 OctetsTransmittedOK;
			u64 FramesWithDeferredXmissions;
			u64 LateCollisions;
			u64 FramesAbortedDueToXSColls;
			u64 FramesLostDueToIntMACXmitError;
			u64 CarrierSenseErrors;
			u64 OctetsReceivedOK;
			u64 FramesLostDueToIntMACRcvError;
			u64 MulticastFramesXmittedOK;
			u64 BroadcastFramesXmittedOK;
			u64 FramesWithExcessiveDeferral;
			u64 MulticastFramesReceivedOK;
			u64 BroadcastFramesReceivedOK;
			u64 InRangeLengthErrors;
			u64 OutOfRangeLengthField;
			u64 FrameTooLongErrors;
		};
		u64 stats[22];
	};
};

struct ethtool_eth_ctrl_stats {
	u32 src;
	union {
		struct {
			u64 MACControlFramesTransmitted;
			u64 MACControlFramesReceived;
			u64 UnsupportedOpcodesReceived;
		};
		u64 stats[3];
	};
};

/* Frame-size buckets of the RMON histograms. */
#define ETHTOOL_RMON_HIST_MAX 10

/* One bucket: frames of low to high bytes; a {0, 0} entry ends a driver's list early. */
struct ethtool_rmon_hist_range {
	u16 low;
	u16 high;
};

struct ethtool_rmon_stats {
	u32 src;
	union {
		struct {
			u64 undersize_pkts;
			u64 oversize_pkts;
			u64 fragments;
			u64 jabbers;
			u64 hist[ETHTOOL_RMON_HIST_MAX];
			u64 hist_tx[ETHTOOL_RMON_HIST_MAX];
		};
		u64 stats[4 + 2 * ETHTOOL_RMON_HIST_MAX];
	};
};

/* What the kernel passes beside the ring sizes. */
struct kernel_ethtool_ringparam {
	u32 rx_buf_len;
	u8 tcp_data_split;
	u8 tx_push;
	u8 rx_push;
	u32 cqe_size;
	u32 tx_push_buf_len;
	u32 tx_push_buf_max_len;
};

/* The statistics header; count u64 counters follow. */
struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	u64 data[];
};
static_assert(sizeof(struct ethtool_stats) == 8);

/* The register dump header (12 bytes); len bytes follow. */
struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_regs) == 12);

/* The EEPROM header (16 bytes) of the device's and the module's EEPROM; len bytes follow. */
struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_eeprom) == 16);

/* What a plug-in module is and how long its EEPROM is. */
#define ETH_MODULE_SFF_8079 0x1
#define ETH_MODULE_SFF_8472 0x2
#define ETH_MODULE_SFF_8636 0x3
#define ETH_MODULE_SFF_8436 0x4
struct ethtool_modinfo {
	u32 cmd;
	u32 type;
	u32 eeprom_len;
	u32 reserved[8];
};
static_assert(sizeof(struct ethtool_modinfo) == 44);

/* The names header (12 bytes); len names of ETH_GSTRING_LEN bytes follow. */
struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

/* String-set counts: bit n of sset_mask asks for set n; one u32 count per returned bit follows. */
struct ethtool_sset_info {
	u32 cmd;
	u32 reserved;
	u64 sset_mask;
	u32 data[];
};
static_assert(sizeof(struct ethtool_sset_info) == 16 && offsetof(struct ethtool_sset_info, sset_mask) == 8);

/* The firmware dump header (16 bytes); len bytes follow. */
struct ethtool_dump {
	u32 cmd;
	u32 version;
	u32 flag;
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_dump) == 16);

/* One paged read of a plug-in module's EEPROM: length bytes at offset of page and bank, from i2c_address. */
struct ethtool_module_eeprom {
	u32 offset;
	u32 length;
	u8 page;
	u8 bank;
	u8 i2c_address;
	u8 *data;
};

/* A module's power-mode policy and mode; 0 is "not reported". */
#define ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH 1
#define ETHTOOL_MODULE_POWER_MODE_POLICY_AUTO 2
#define ETHTOOL_MODULE_POWER_MODE_LOW 1
#define ETHTOOL_MODULE_POWER_MODE_HIGH 2
struct ethtool_module_power_mode_params {
	u32 policy;
	u32 mode;
};

/* FEC error counters: a total and up to 8 lanes per group. */
#define ETHTOOL_MAX_LANES 8
struct ethtool_fec_stat {
	u64 total;
	u64 lanes[ETHTOOL_MAX_LANES];
};
struct ethtool_fec_stats {
	struct ethtool_fec_stat corrected_blocks;
	struct ethtool_fec_stat uncorrectable_blocks;
	struct ethtool_fec_stat corrected_bits;
};

/* A self-test request (16 bytes), then len u64 results. */
#define ETH_TEST_FL_OFFLINE 0x1
#define ETH_TEST_FL_FAILED 0x2
struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[];
};
static_assert(sizeof(struct ethtool_test) == 16);

/* The link settings' head (48 bytes, as the user record's). */
struct ethtool_link_settings {
	u32 cmd;
	u32 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 autoneg;
	u8 mdio_support;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	s8 link_mode_masks_nwords;
	u8 transceiver;
	u8 master_slave_cfg;
	u8 master_slave_state;
	u8 rate_matching;
	u32 reserved[7];
};
static_assert(sizeof(struct ethtool_link_settings) == 48);
static_assert(offsetof(struct ethtool_link_settings, duplex) == 8);
static_assert(offsetof(struct ethtool_link_settings, autoneg) == 11);
static_assert(offsetof(struct ethtool_link_settings, link_mode_masks_nwords) == 15);
static_assert(offsetof(struct ethtool_link_settings, master_slave_cfg) == 17);
static_assert(offsetof(struct ethtool_link_settings, rate_matching) == 19);
static_assert(offsetof(struct ethtool_link_settings, reserved) == 20);

/* The link settings as drivers fill and apply them: the head, the 102-bit link-mode maps in 4 words, the lanes. */
struct ethtool_link_ksettings {
	struct ethtool_link_settings base;
	struct {
		unsigned long supported[ETHTOOL_LINK_MODE_WORDS];
		unsigned long advertising[ETHTOOL_LINK_MODE_WORDS];
		unsigned long lp_advertising[ETHTOOL_LINK_MODE_WORDS];
	} link_modes;
	u32 lanes;
};
static_assert(offsetof(struct ethtool_link_ksettings, link_modes) == 48);
static_assert(offsetof(struct ethtool_link_ksettings, link_modes.advertising) == 64);
static_assert(offsetof(struct ethtool_link_ksettings, link_modes.lp_advertising) == 80);
static_assert(offsetof(struct ethtool_link_ksettings, lanes) == 96);
static_assert(sizeof(struct ethtool_link_ksettings) == 100);

/* The link-settings commands' user form (96 bytes): the head, then the three maps; bits 102 to 127 stay zero. */
struct ethtool_link_usettings {
	struct ethtool_link_settings base;
	struct {
		u32 supported[ETHTOOL_LINK_MODE_WORDS];
		u32 advertising[ETHTOOL_LINK_MODE_WORDS];
		u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
	} link_modes;
};
static_assert(sizeof(struct ethtool_link_usettings) == 96);
static_assert(offsetof(struct ethtool_link_usettings, link_modes.advertising) == 64);
static_assert(offsetof(struct ethtool_link_usettings, link_modes.lp_advertising) == 80);

/*
 * The old fixed link-settings record (44 bytes): 32-bit masks (bits 0 to 31
 * of the link-mode maps) and the speed in two halves. The packet counts
 * are obsolete: a set that fills them in is refused.
 */
struct ethtool_legacy_settings {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(struct ethtool_legacy_settings) == 44);
static_assert(offsetof(struct ethtool_legacy_settings, speed) == 12);
static_assert(offsetof(struct ethtool_legacy_settings, mdio_support) == 19);
static_assert(offsetof(struct ethtool_legacy_settings, maxtxpkt) == 20);
static_assert(offsetof(struct ethtool_legacy_settings, speed_hi) == 28);
static_assert(offsetof(struct ethtool_legacy_settings, lp_advertising) == 32);

/* What an identify request asks of the driver: stop, start, and (when the driver wants timing) light on and off. */
enum ethtool_phys_id_state {
	ETHTOOL_ID_INACTIVE = 0,
	ETHTOOL_ID_ACTIVE = 1,
	ETHTOOL_ID_ON = 2,
	ETHTOOL_ID_OFF = 3,
};

/* Why a link is down, as the driver tells it: a state and a finer substate, each fitting a byte. */
struct ethtool_link_ext_state_report {
	u32 state;
	u8 substate;
};

/* A 64-bit counter the driver did not supply holds all ones. */
#define ETHTOOL_STAT_NOT_SET (~0ULL)

/* The driver's extended link counters. */
struct ethtool_link_ext_counters {
	u64 link_down_events;
};

/* The top bit of the table's word 0: the driver takes a lanes setting. */
#define ETHTOOL_CAP_LINK_LANES 0x80000000u

struct ethtool_ops {
	/* Capability bits: ETHTOOL_CAP_LINK_LANES. */
	u32 cap_link_lanes_supported;
	u32 supported_coalesce_params;
	u32 supported_ring_params;
	void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct net_device *dev);
	/* Fills regs->version and up to regs->len bytes (it may lower len). */
	void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *data);
	void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	/* The message classes (bits of the message-class string set) the driver logs. */
	u32 (*get_msglevel)(struct net_device *dev);
	void (*set_msglevel)(struct net_device *dev, u32 mask);
	int (*nway_reset)(struct net_device *dev);
	u32 (*get_link)(struct net_device *dev);
	/* 0 with the report filled, -ENODATA when the driver has nothing to say. */
	int (*get_link_ext_state)(struct net_device *dev, struct ethtool_link_ext_state_report *report);
	void (*get_link_ext_stats)(struct net_device *dev, struct ethtool_link_ext_counters *counters);
	int (*get_eeprom_len)(struct net_device *dev);
	/* Read or write ee->len bytes at ee->offset; a read lowers ee->len to what it delivered. */
	int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *coal,
			    struct kernel_ethtool_coalesce *kernel_coal, struct netlink_ext_ack *extack);
	int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *coal,
			    struct kernel_ethtool_coalesce *kernel_coal, struct netlink_ext_ack *extack);
	void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring,
			      struct kernel_ethtool_ringparam *kernel_ring, struct netlink_ext_ack *extack);
	int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring,
			     struct kernel_ethtool_ringparam *kernel_ring, struct netlink_ext_ack *extack);
	/* Fills the counters it keeps; stats->src names the source asked for. */
	void (*get_pause_stats)(struct net_device *dev, struct ethtool_pause_stats *stats);
	void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	void (*self_test)(struct net_device *dev, struct ethtool_test *test, u64 *data);
	void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
	/* Active: 0 when the driver blinks by itself, n > 0 for n on/off cycles a second timed by the caller. */
	int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
	void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	/* Before and after every sequence of calls a configuration interface makes: 0 or an error. */
	int (*begin)(struct net_device *dev);
	void (*complete)(struct net_device *dev);
	/* The driver's own flags, named by its private-flags string set. */
	u32 (*get_priv_flags)(struct net_device *dev);
	int (*set_priv_flags)(struct net_device *dev, u32 flags);
	int (*get_sset_count)(struct net_device *dev, int sset);
	/* Command 0x30 fills rule_locs with info->rule_cnt locations; it is null for the others. */
	int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
	int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
	int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
	/* Clears in *flags the components it reset. */
	int (*reset)(struct net_device *dev, u32 *flags);
	/* RSS: key bytes, indirection entries; the reads fill what is not null (hfunc: the hash-function byte). */
	u32 (*get_rxfh_key_size)(struct net_device *dev);
	u32 (*get_rxfh_indir_size)(struct net_device *dev);
	int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
	/* The writes apply what is not null; hfunc 0 keeps the hash function. */
	int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key, u8 hfunc);
	int (*get_rxfh_context)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc, u32 rss_context);
	/* *rss_context 0 on a new context's creation: the driver writes the number it chose. */
	int (*set_rxfh_context)(struct net_device *dev, const u32 *indir, const u8 *key, u8 hfunc, u32 *rss_context,
				bool del);
	void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
	int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
	/* Firmware dump: its version, flag and full length; its data; the flag to use. */
	int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *data);
	int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
	int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *modinfo);
	int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*get_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, void *data);
	int (*set_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, const void *data);
	int (*get_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *coal);
	int (*set_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *coal);
	int (*get_link_ksettings)(struct net_device *dev, struct ethtool_link_ksettings *cmd);
	int (*set_link_ksettings)(struct net_device *dev, const struct ethtool_link_ksettings *cmd);
	/* Fills the totals or the lanes it keeps; the rest stay ETHTOOL_STAT_NOT_SET. */
	void (*get_fec_stats)(struct net_device *dev, struct ethtool_fec_stats *fec_stats);
	int (*get_fecparam)(struct net_device *dev, struct ethtool_fecparam *fec);
	int (*set_fecparam)(struct net_device *dev, struct ethtool_fecparam *fec);
	void (*get_ethtool_phy_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	int (*get_phy_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, void *data);
	int (*set_phy_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, const void *data);
	/* The bytes read into page->data, or a negative error. */
	int (*get_module_eeprom_by_page)(struct net_device *dev, const struct ethtool_module_eeprom *page,
					 struct netlink_ext_ack *extack);
	/* The standard groups of the MAC stats->src names (the PHY's for the PHY group). */
	void (*get_eth_phy_stats)(struct net_device *dev, struct ethtool_eth_phy_stats *stats);
	void (*get_eth_mac_stats)(struct net_device *dev, struct ethtool_eth_mac_stats *stats);
	void (*get_eth_ctrl_stats)(struct net_device *dev, struct ethtool_eth_ctrl_stats *stats);
	/* Also points *ranges at the driver's histogram buckets (up to ETHTOOL_RMON_HIST_MAX). */
	void (*get_rmon_stats)(struct net_device *dev, struct ethtool_rmon_stats *stats,
			       const struct ethtool_rmon_hist_range **ranges);
	int (*get_module_power_mode)(struct net_device *dev, struct ethtool_module_power_mode_params *params,
				     struct netlink_ext_ack *extack);
	int (*set_module_power_mode)(struct net_device *dev, const struct ethtool_module_power_mode_params *params,
				     struct netlink_ext_ack *extack);
	int (*get_mm)(struct net_device *dev, struct ethtool_mm_state *state);
	int (*set_mm)(struct net_device *dev, struct ethtool_mm_cfg *cfg, struct netlink_ext_ack *extack);
	void (*get_mm_stats)(struct net_device *dev, struct ethtool_mm_stats *stats);
};
static_assert(sizeof(struct ethtool_ops) == 75 * 4);
static_assert(offsetof(struct ethtool_ops, get_drvinfo) == 3 * 4);
static_assert(offsetof(struct ethtool_ops, nway_reset) == 10 * 4);
static_assert(offsetof(struct ethtool_ops, get_link) == 11 * 4);
static_assert(offsetof(struct ethtool_ops, get_eeprom_len) == 14 * 4);
static_assert(offsetof(struct ethtool_ops, get_ringparam) == 19 * 4);
static_assert(offsetof(struct ethtool_ops, get_strings) == 25 * 4);
static_assert(offsetof(struct ethtool_ops, set_phys_id) == 26 * 4);
static_assert(offsetof(struct ethtool_ops, get_ethtool_stats) == 27 * 4);
static_assert(offsetof(struct ethtool_ops, begin) == 28 * 4);
static_assert(offsetof(struct ethtool_ops, get_wol) == 6 * 4);
static_assert(offsetof(struct ethtool_ops, set_msglevel) == 9 * 4);
static_assert(offsetof(struct ethtool_ops, get_priv_flags) == 30 * 4);
static_assert(offsetof(struct ethtool_ops, get_rxfh_key_size) == 37 * 4);
static_assert(offsetof(struct ethtool_ops, get_rxfh_context) == 41 * 4);
static_assert(offsetof(struct ethtool_ops, complete) == 29 * 4);
static_assert(offsetof(struct ethtool_ops, get_sset_count) == 32 * 4);
static_assert(offsetof(struct ethtool_ops, flash_device) == 35 * 4);
static_assert(offsetof(struct ethtool_ops, reset) == 36 * 4);
static_assert(offsetof(struct ethtool_ops, get_ts_info) == 48 * 4);
static_assert(offsetof(struct ethtool_ops, get_link_ksettings) == 57 * 4);
static_assert(offsetof(struct ethtool_ops, set_link_ksettings) == 58 * 4);

/* True when every non-zero parameter of the record is one the driver declares it takes. */
bool ethtool_set_coalesce_supported(const struct ethtool_ops *ops, struct ethtool_coalesce *coal);

/* The driver's rule count (command 0x2e), or its error. */
int ethtool_get_rxnfc_rule_count(struct net_device *dev);
/*
 * The highest queue a classification rule steers to (drop, wake, RSS and
 * VF rules left out), 0 for none: -EOPNOTSUPP without get_rxnfc, -EINVAL
 * without rules, or the driver's error.
 */
int ethtool_get_max_rxnfc_channel(struct net_device *dev, u64 *max);
/* The highest queue of the default indirection table: -EOPNOTSUPP without one, -ENOMEM, or the driver's error. */
int ethtool_get_max_rxfh_channel(struct net_device *dev, u32 *max);
/* The first len (at most 52) bytes of the system's RSS key, random and made once. */
void netdev_rss_key_fill(void *buffer, size_t len);

/*
 * A classification rule in the generic flow-rule form drivers share: the
 * rule, then the match it points at. The action is drop, wake, or the
 * queue below; the ids are the flow-offload action ids.
 */
#define ETHTOOL_FLOW_ACTION_DROP 1
#define ETHTOOL_FLOW_ACTION_WAKE 20
#define ETHTOOL_FLOW_ACTION_RX_QUEUE 21
struct flow_rule;
struct flow_action_entry;
struct ethtool_rx_flow_rule {
	struct flow_rule *rule;
	unsigned long priv[];
};
struct ethtool_rx_flow_spec_input {
	const struct ethtool_rx_flow_spec *fs;
	u32 rss_ctx;
};
/* The queue action's parameters, in the action entry's parameter area. */
struct ethtool_flow_action_queue {
	u32 ctx;
	u32 index;
	u8 vf;
};
struct ethtool_flow_action_queue *ethtool_flow_action_queue(struct flow_action_entry *act);
/* The rule converted, or an error pointer: -ENOMEM, or -EINVAL for a flow kind it does not know. */
struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input);
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *flow);

/* Every entry null: what a device without a driver table points at. */
extern const struct ethtool_ops default_ethtool_ops;
/* Run when a device registers: a coalescing setter must say which parameters it takes (-EINVAL, warned). */
int ethtool_check_ops(const struct ethtool_ops *ops);

/*
 * For drivers that keep each MAC of a MAC merge layer apart: the group's
 * counters of the express and of the preemptible MAC into *stats, summed
 * (wrapping) where both keep one, else the one that does; stats->src is
 * left alone. The driver's operation of the group must exist.
 */
void ethtool_aggregate_mac_stats(struct net_device *dev, struct ethtool_eth_mac_stats *mac_stats);
void ethtool_aggregate_phy_stats(struct net_device *dev, struct ethtool_eth_phy_stats *phy_stats);
void ethtool_aggregate_ctrl_stats(struct net_device *dev, struct ethtool_eth_ctrl_stats *ctrl_stats);
void ethtool_aggregate_rmon_stats(struct net_device *dev, struct ethtool_rmon_stats *rmon_stats);
void ethtool_aggregate_pause_stats(struct net_device *dev, struct ethtool_pause_stats *pause_stats);
/* True when the device has a MAC merge layer; the caller holds RTNL. */
bool ethtool_dev_mm_supported(struct net_device *dev);

/* The indexes of the device's virtual hardware clocks in *index (freed by the caller): their count. */
int ethtool_get_phc_vclocks(struct net_device *dev, int **index);
/* Software time stamps only: transmit, receive and reporting (0x1a), no hardware clock. */
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
/* The time-stamping capabilities: the record zeroed but its command, then the driver's answer or software-only. */
int __ethtool_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
/* The ethtool ioctl (net/ethtool/ioctl.cpp): ifr names the device, useraddr holds the command record. */
struct net_namespace;
struct ifreq;
int dev_ethtool(struct net_namespace *net, struct ifreq *ifr, void __user *useraddr);

/*
 * The legacy flags word into the wanted features (RTNL held), then the
 * features recomputed: -EINVAL for an invalid bit or when a changeable
 * and an unchangeable feature change together, -EOPNOTSUPP when only
 * unchangeable ones would.
 */
int __ethtool_set_flags(struct net_device *dev, u32 data);

/* The carrier: 1 while the device has one. */
u32 ethtool_op_get_link(struct net_device *dev);
/* -EOPNOTSUPP without get_link; 0 while the device is not running; else 1 for a link, 0 for none. */
int __ethtool_get_link(struct net_device *dev);
/* A device's link settings as its driver reports them, zeroed first (RTNL held): -EOPNOTSUPP without one. */
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings);

/* 32-bit masks are bits 0 to 31 of the link-mode maps: the map holds the mask and nothing above. */
void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32);
/* The mask of bits 0 to 31, written always; false when a mode from 32 on is set and so left out. */
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src);
/* Supported and advertised modes of dst cut to those of src; the partner's are left alone. */
void ethtool_intersect_link_masks(struct ethtool_link_ksettings *dst, const struct ethtool_link_ksettings *src);
/*
 * For virtual devices that only keep a speed and a duplex: a request that
 * sets nothing else (port other, no supported or partner modes) stores
 * them; 0 or -EINVAL.
 */
int ethtool_virtdev_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *cmd, u32 *dev_speed,
				       u8 *dev_duplex);

/*
 * What a link mode means: speed in Mb/s (SPEED_UNKNOWN for the modes that
 * name no speed: ports, pause and FEC bits), lanes (0 for those) and
 * duplex (DUPLEX_UNKNOWN for those).
 */
struct link_mode_info {
	u32 speed;
	u8 lanes;
	u8 duplex;
};
/* One row per link mode (net/ethtool/common.cpp). */
extern const struct link_mode_info link_mode_params[ETH_LINK_MODE_COUNT];
/* The link-mode string set: entry n names mode n. */
extern const char link_mode_names[ETH_LINK_MODE_COUNT][ETH_GSTRING_LEN];
/* Copies the mode's speed, lanes and duplex into the settings; a mode past the last warns and changes nothing. */
void ethtool_params_from_link_mode(struct ethtool_link_ksettings *link_ksettings, unsigned int link_mode);

/*
 * The PHY library's operations as ethtool reaches them, in slot order:
 * PHY statistics (count, names, values), the PLCA configuration and status
 * of 10 Mb/s single-pair PHYs, and the two cable tests. The library
 * installs its table at start-up and removes it (null) when it goes.
 */
struct phy_plca_cfg;
struct phy_plca_status;
struct phy_tdr_config;
struct ethtool_phy_ops {
	int (*get_sset_count)(struct phy_device *dev);
	int (*get_strings)(struct phy_device *dev, u8 *data);
	int (*get_stats)(struct phy_device *dev, struct ethtool_stats *stats, u64 *data);
	int (*get_plca_cfg)(struct phy_device *dev, struct phy_plca_cfg *plca_cfg);
	int (*set_plca_cfg)(struct phy_device *dev, const struct phy_plca_cfg *plca_cfg, struct netlink_ext_ack *extack);
	int (*get_plca_status)(struct phy_device *dev, struct phy_plca_status *plca_st);
	int (*start_cable_test)(struct phy_device *phydev, struct netlink_ext_ack *extack);
	int (*start_cable_test_tdr)(struct phy_device *phydev, struct netlink_ext_ack *extack,
				    const struct phy_tdr_config *config);
};
static_assert(sizeof(struct ethtool_phy_ops) == 8 * 4);
static_assert(offsetof(struct ethtool_phy_ops, start_cable_test_tdr) == 7 * 4);

/* The installed table, or null while no PHY library is there (read under RTNL). */
extern const struct ethtool_phy_ops *ethtool_phylib_ops;
/* Installs the PHY library's table, or null to remove it; the caller holds RTNL. */
void ethtool_set_ethtool_phy_ops(const struct ethtool_phy_ops *ops);

/*
 * Reports a change of the device's settings on the ethtool family's group
 * "monitor" as notification cmd (net/ethtool/netlink.cpp); RTNL held.
 * Nothing happens before the family is registered.
 */
void ethtool_notify(struct net_device *dev, unsigned int cmd, const void *data);

/* ---- Blobs, names and counts (net/ethtool/common.cpp) ---- */

/* Counts above these do not fit the ioctl's arrays. */
#define ETHTOOL_MAX_STRINGS 0x3ffffff
#define ETHTOOL_MAX_STATS 0x10000000
#define ETHTOOL_MAX_TEST_RESULTS 0x20000000
/* One driver call moves at most this many EEPROM bytes. */
#define ETHTOOL_EEPROM_CHUNK 4096

/* The count of string set sset: the built-in tables', the PHY library's or the driver's; -EOPNOTSUPP. */
int __ethtool_get_sset_count(struct net_device *dev, int sset);
/* The names of set sset into data, as many as __ethtool_get_sset_count gave. */
void __ethtool_get_strings(struct net_device *dev, u32 sset, u8 *data);
/* The module's type and EEPROM length: the SFP cage's, the PHY driver's or the driver's; -EOPNOTSUPP. */
int ethtool_get_module_info_call(struct net_device *dev, struct ethtool_modinfo *modinfo);
/* ee->len bytes of the module EEPROM at ee->offset, from the same source. */
int ethtool_get_module_eeprom_call(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
/*
 * A zeroed array of n u64 counters into *data (freed with kvfree): a
 * negative n is returned, n >= ETHTOOL_MAX_STATS is -ENOMEM, n 0 warns
 * and is -EOPNOTSUPP.
 */
int ethtool_vzalloc_stats_array(int n, u64 **data);
/* One name of at most 31 characters and a NUL at *data, which moves to the next name. */
__printf(2, 3) void ethtool_sprintf(u8 **data, const char *fmt, ...);
void ethtool_puts(u8 **data, const char *str);

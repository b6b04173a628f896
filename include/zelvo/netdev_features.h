/*
 * Network-device feature words (net/core/): one bit per capability, each
 * named by its feature string. Segmentation type bit t of a buffer is
 * feature bit t + 16.
 */
#pragma once

#include <zelvo/types.h>

/* Represents what a network device can do as one 64-bit word, and gives each bit a text name. The
   enum fixes bit positions, NETDEV_FEAT turns a position into a mask, and the name table is
   indexed by the same positions, so enum and table must change together. Packet segmentation types
   are not translated through a table: shifting them left by 16 puts them directly on their feature
   bits, which net_gso_ok relies on. Compile-time checks catch some mismatches between positions
   and names. */
typedef u64 netdev_features_t;

/* Values are bit positions, not masks, so they must pass through NETDEV_FEAT before being combined
   with a feature word. Moving one also means moving its string in netdev_feature_names. */
enum netdev_feature_bit {
	NETDEV_FEAT_TX_SG_BIT = 0,
	NETDEV_FEAT_TX_CSUM_IPV4_BIT = 1,
	NETDEV_FEAT_TX_CSUM_GENERIC_BIT = 3,
	NETDEV_FEAT_TX_CSUM_IPV6_BIT = 4,
	NETDEV_FEAT_HIGHDMA_BIT = 5,
	NETDEV_FEAT_TX_SG_FRAGLIST_BIT = 6,
	NETDEV_FEAT_TX_VLAN_HW_INSERT_BIT = 7,
	NETDEV_FEAT_RX_VLAN_HW_PARSE_BIT = 8,
	NETDEV_FEAT_RX_VLAN_FILTER_BIT = 9,
	NETDEV_FEAT_VLAN_CHALLENGED_BIT = 10,
	NETDEV_FEAT_TX_GSO_BIT = 11,
	NETDEV_FEAT_TX_LOCKLESS_BIT = 12,
	NETDEV_FEAT_NETNS_LOCAL_BIT = 13,
	NETDEV_FEAT_RX_GRO_BIT = 14,
	NETDEV_FEAT_RX_LRO_BIT = 15,
	/* Segmentation type bit 0 lands here. From this bit up to bit 34 the order must match the
	   segmentation type bits, because net_gso_ok converts by shifting alone. */
	NETDEV_FEAT_TX_TSO_BIT = 16,
	NETDEV_FEAT_TX_GSO_ROBUST_BIT = 17,
	NETDEV_FEAT_TX_TSO_ECN_BIT = 18,
	NETDEV_FEAT_TX_TSO_MANGLEID_BIT = 19,
	NETDEV_FEAT_TX_TSO6_BIT = 20,
	NETDEV_FEAT_TX_GSO_FCOE_BIT = 21,
	NETDEV_FEAT_TX_GSO_GRE_BIT = 22,
	NETDEV_FEAT_TX_GSO_GRE_CSUM_BIT = 23,
	NETDEV_FEAT_TX_GSO_IPXIP4_BIT = 24,
	NETDEV_FEAT_TX_GSO_IPXIP6_BIT = 25,
	NETDEV_FEAT_TX_GSO_UDP_TNL_BIT = 26,
	NETDEV_FEAT_TX_GSO_UDP_TNL_CSUM_BIT = 27,
	NETDEV_FEAT_TX_GSO_PARTIAL_BIT = 28,
	NETDEV_FEAT_TX_GSO_TUNNEL_REMCSUM_BIT = 29,
	NETDEV_FEAT_TX_GSO_SCTP_BIT = 30,
	NETDEV_FEAT_TX_GSO_ESP_BIT = 31,
	NETDEV_FEAT_TX_GSO_UDP_L4_BIT = 33,
	/* Highest bit covered by NETDEV_FEAT_GSO_MASK, whose upper end is computed from it: type bit
	   18 + 16 = 34. Bit 35 is a checksum feature and stays outside. */
	NETDEV_FEAT_TX_GSO_LIST_BIT = 34,
	NETDEV_FEAT_TX_CSUM_FCOE_CRC_BIT = 35,
	NETDEV_FEAT_TX_CSUM_SCTP_BIT = 36,
	NETDEV_FEAT_FCOE_MTU_BIT = 37,
	NETDEV_FEAT_RX_NTUPLE_FILTER_BIT = 38,
	NETDEV_FEAT_RX_HASHING_BIT = 39,
	NETDEV_FEAT_RX_CSUM_BIT = 40,
	NETDEV_FEAT_TX_NOCACHE_COPY_BIT = 41,
	NETDEV_FEAT_LOOPBACK_BIT = 42,
	NETDEV_FEAT_RX_FCS_BIT = 43,
	NETDEV_FEAT_RX_ALL_BIT = 44,
	NETDEV_FEAT_TX_VLAN_STAG_HW_INSERT_BIT = 45,
	NETDEV_FEAT_RX_VLAN_STAG_HW_PARSE_BIT = 46,
	NETDEV_FEAT_RX_VLAN_STAG_FILTER_BIT = 47,
	NETDEV_FEAT_L2_FWD_OFFLOAD_BIT = 48,
	NETDEV_FEAT_HW_TC_OFFLOAD_BIT = 49,
	NETDEV_FEAT_ESP_HW_OFFLOAD_BIT = 50,
	NETDEV_FEAT_ESP_TX_CSUM_HW_OFFLOAD_BIT = 51,
	NETDEV_FEAT_RX_UDP_TUNNEL_PORT_OFFLOAD_BIT = 52,
	NETDEV_FEAT_TLS_HW_TX_OFFLOAD_BIT = 53,
	NETDEV_FEAT_TLS_HW_RX_OFFLOAD_BIT = 54,
	NETDEV_FEAT_RX_GRO_HW_BIT = 55,
	NETDEV_FEAT_TLS_HW_RECORD_BIT = 56,
	NETDEV_FEAT_RX_GRO_LIST_BIT = 57,
	NETDEV_FEAT_MACSEC_HW_OFFLOAD_BIT = 58,
	NETDEV_FEAT_RX_UDP_GRO_FORWARDING_BIT = 59,
	NETDEV_FEAT_HSR_TAG_INS_OFFLOAD_BIT = 60,
	NETDEV_FEAT_HSR_TAG_RM_OFFLOAD_BIT = 61,
	NETDEV_FEAT_HSR_FWD_OFFLOAD_BIT = 62,
	NETDEV_FEAT_HSR_DUP_OFFLOAD_BIT = 63,
	/* Not a feature of its own: it shares the value 16 with NETDEV_FEAT_TX_TSO_BIT. */
	NETDEV_FEAT_GSO_SHIFT = 16,
	/* One past bit 63, and the number of rows in the name table. The 64-bit word has no room for a
	   higher position. */
	NETDEV_FEAT_COUNT = 64,
};

/* Takes the name without prefix or suffix: NETDEV_FEAT(TX_SG) pastes to NETDEV_FEAT_TX_SG_BIT and
   gives 1. The cast comes before the shift because positions above 31 would not fit in a plain
   int. */
#define NETDEV_FEAT(bit) ((netdev_features_t)1 << NETDEV_FEAT_##bit##_BIT)
#define NETDEV_FEAT_TX_SG NETDEV_FEAT(TX_SG)
#define NETDEV_FEAT_TX_CSUM_IPV4 NETDEV_FEAT(TX_CSUM_IPV4)
#define NETDEV_FEAT_TX_CSUM_GENERIC NETDEV_FEAT(TX_CSUM_GENERIC)
#define NETDEV_FEAT_TX_CSUM_IPV6 NETDEV_FEAT(TX_CSUM_IPV6)
#define NETDEV_FEAT_TX_SG_FRAGLIST NETDEV_FEAT(TX_SG_FRAGLIST)
#define NETDEV_FEAT_TX_GSO_PARTIAL NETDEV_FEAT(TX_GSO_PARTIAL)
#define NETDEV_FEAT_TX_CSUM_FCOE_CRC NETDEV_FEAT(TX_CSUM_FCOE_CRC)

/* What a user request never changes: "vlan-challenged", "tx-lockless" and "netns-local". */
#define NETDEV_FEAT_NEVER_CHANGE (NETDEV_FEAT(VLAN_CHALLENGED) | NETDEV_FEAT(TX_LOCKLESS) | NETDEV_FEAT(NETNS_LOCAL))
/* Bits 10, 12 and 13 give 0x400 + 0x1000 + 0x2000 = 0x3400, so renumbering any of them stops the
   build. */
static_assert(NETDEV_FEAT_NEVER_CHANGE == 0x3400);

/* Every segmentation type bit. */
#define NETDEV_FEAT_GSO_MASK                                                         \
	((((netdev_features_t)1 << (NETDEV_FEAT_TX_GSO_LIST_BIT + 1)) - 1) &         \
	 ~(((netdev_features_t)1 << NETDEV_FEAT_GSO_SHIFT) - 1))
/* What software segmentation can do for any device. */
#define NETDEV_FEAT_GSO_SOFTWARE                                                             \
	(NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) |       \
	 NETDEV_FEAT(TX_TSO6) | NETDEV_FEAT(TX_GSO_SCTP) | NETDEV_FEAT(TX_GSO_UDP_L4) |        \
	 NETDEV_FEAT(TX_GSO_LIST))

/* The feature strings by bit, 32 bytes each; bits 2 and 32 have none. */
#define NETDEV_FEATURE_NAME_LEN 32
/* Rows are placed by order alone, so the empty strings must stay to keep later names on their
   bits. A name may have at most 31 characters plus its terminator. */
inline constexpr char netdev_feature_names[NETDEV_FEAT_COUNT][NETDEV_FEATURE_NAME_LEN] = {
	"tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", /* 0-3 */
	"tx-checksum-ipv6", "highdma", "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", /* 4-7 */
	"rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged", "tx-generic-segmentation", /* 8-11 */
	"tx-lockless", "netns-local", "rx-gro", "rx-lro", /* 12-15 */
	"tx-tcp-segmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", /* 16-19 */
	"tx-tcp6-segmentation", "tx-fcoe-segmentation", "tx-gre-segmentation", "tx-gre-csum-segmentation", /* 20-23 */
	"tx-ipxip4-segmentation", "tx-ipxip6-segmentation", "tx-udp_tnl-segmentation", "tx-udp_tnl-csum-segmentation", /* 24-27 */
	"tx-gso-partial", "tx-tunnel-remcsum-segmentation", "tx-sctp-segmentation", "tx-esp-segmentation", /* 28-31 */
	"", "tx-udp-segmentation", "tx-gso-list", "tx-checksum-fcoe-crc", /* 32-35 */
	"tx-checksum-sctp", "fcoe-mtu", "rx-ntuple-filter", "rx-hashing", /* 36-39 */
	"rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", /* 40-43 */
	"rx-all", "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", /* 44-47 */
	"l2-fwd-offload", "hw-tc-offload", "esp-hw-offload", "esp-tx-csum-hw-offload", /* 48-51 */
	"rx-udp_tunnel-port-offload", "tls-hw-tx-offload", "tls-hw-rx-offload", "rx-gro-hw", /* 52-55 */
	"tls-hw-record", "rx-gro-list", "macsec-hw-offload", "rx-udp-gro-forwarding", /* 56-59 */
	"hsr-tag-ins-offload", "hsr-tag-rm-offload", "hsr-fwd-offload", "hsr-dup-offload", /* 60-63 */
};

/* Whether the device segments every kind of segmentation type bits gso_type itself. */
static inline bool net_gso_ok(netdev_features_t features, unsigned int gso_type)
{
	/* Widened before shifting, since type bit 17 must reach bit 33 and would be lost in 32 bits. */
	netdev_features_t feature = (netdev_features_t)gso_type << NETDEV_FEAT_GSO_SHIFT;

	/* Type 0x5 needs both bits 16 and 18; having one of them is not enough. A type of 0 asks for
	   nothing and yields true. */
	return (features & feature) == feature;
}

/* Compares strings during compilation, so the table can be checked in a static_assert. bit must be
   below NETDEV_FEAT_COUNT. */
static constexpr bool netdev_feature_named(unsigned int bit, const char *name)
{
	/* Needs no bound: the walk ends at the first difference or at the shared terminator, which
	   each row holds within its 32 bytes. */
	for (unsigned int i = 0;; i++) {
		/* Also rejects prefixes: "tx-gso" against "tx-gso-list" differs at index 6, terminator
		   against '-'. */
		if (netdev_feature_names[bit][i] != name[i])
			return false;
		if (!name[i])
			return true;
	}
}
/* Samples rows beyond the unnamed positions, so dropping an empty string shifts a name and fails
   the build. Rows not listed here are unchecked. */
static_assert(netdev_feature_named(NETDEV_FEAT_TX_GSO_PARTIAL_BIT, "tx-gso-partial") &&
	      netdev_feature_named(NETDEV_FEAT_TX_CSUM_FCOE_CRC_BIT, "tx-checksum-fcoe-crc") &&
	      netdev_feature_named(NETDEV_FEAT_TX_SG_FRAGLIST_BIT, "tx-scatter-gather-fraglist") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_BIT, "tx-generic-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO_BIT, "tx-tcp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO6_BIT, "tx-tcp6-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_SCTP_BIT, "tx-sctp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_UDP_L4_BIT, "tx-udp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_LIST_BIT, "tx-gso-list"));

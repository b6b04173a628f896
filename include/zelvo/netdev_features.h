/*
 * Network-device feature words (net/core/): one bit per capability, each
 * named by its feature string. Segmentation type bit t of a buffer is
 * feature bit t + 16.
 */
#pragma once

#include <zelvo/types.h>

typedef u64 netdev_features_t;

enum netdev_feature_bit {
	NETDEV_FEAT_TX_SG_BIT = 0,
	NETDEV_FEAT_TX_CSUM_IPV4_BIT = 1,
	NETDEV_FEAT_TX_CSUM_GENERIC_BIT = 3,
	NETDEV_FEAT_TX_CSUM_IPV6_BIT = 4,
	NETDEV_FEAT_TX_SG_FRAGLIST_BIT = 6,
	NETDEV_FEAT_TX_GSO_BIT = 11,
	NETDEV_FEAT_GSO_SHIFT = 16,
	/* The segmentation types: the first at the shift, the last at 34. */
	NETDEV_FEAT_TX_TSO_BIT = 16,
	NETDEV_FEAT_TX_TSO_ECN_BIT = 18,
	NETDEV_FEAT_TX_TSO_MANGLEID_BIT = 19,
	NETDEV_FEAT_TX_TSO6_BIT = 20,
	NETDEV_FEAT_TX_GSO_PARTIAL_BIT = 28,
	NETDEV_FEAT_TX_GSO_SCTP_BIT = 30,
	NETDEV_FEAT_TX_GSO_UDP_L4_BIT = 33,
	NETDEV_FEAT_TX_GSO_LIST_BIT = 34,
	NETDEV_FEAT_TX_CSUM_FCOE_CRC_BIT = 35,
	NETDEV_FEAT_COUNT = 64,
};

#define NETDEV_FEAT(bit) ((netdev_features_t)1 << NETDEV_FEAT_##bit##_BIT)
#define NETDEV_FEAT_TX_SG NETDEV_FEAT(TX_SG)
#define NETDEV_FEAT_TX_CSUM_IPV4 NETDEV_FEAT(TX_CSUM_IPV4)
#define NETDEV_FEAT_TX_CSUM_GENERIC NETDEV_FEAT(TX_CSUM_GENERIC)
#define NETDEV_FEAT_TX_CSUM_IPV6 NETDEV_FEAT(TX_CSUM_IPV6)
#define NETDEV_FEAT_TX_SG_FRAGLIST NETDEV_FEAT(TX_SG_FRAGLIST)
#define NETDEV_FEAT_TX_GSO_PARTIAL NETDEV_FEAT(TX_GSO_PARTIAL)
#define NETDEV_FEAT_TX_CSUM_FCOE_CRC NETDEV_FEAT(TX_CSUM_FCOE_CRC)

/* Every segmentation type bit. */
#define NETDEV_FEAT_GSO_MASK                                                         \
	((((netdev_features_t)1 << (NETDEV_FEAT_TX_GSO_LIST_BIT + 1)) - 1) &         \
	 ~(((netdev_features_t)1 << NETDEV_FEAT_GSO_SHIFT) - 1))
/* What software segmentation can do for any device. */
#define NETDEV_FEAT_GSO_SOFTWARE                                                             \
	(NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_TSO_ECN) | NETDEV_FEAT(TX_TSO_MANGLEID) |       \
	 NETDEV_FEAT(TX_TSO6) | NETDEV_FEAT(TX_GSO_SCTP) | NETDEV_FEAT(TX_GSO_UDP_L4) |        \
	 NETDEV_FEAT(TX_GSO_LIST))

/* The feature strings by bit, 32 bytes each; bits without a name here are empty. */
#define NETDEV_FEATURE_NAME_LEN 32
inline constexpr char netdev_feature_names[NETDEV_FEAT_COUNT][NETDEV_FEATURE_NAME_LEN] = {
	"tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "",
	"tx-scatter-gather-fraglist", "", "", "", "", "tx-generic-segmentation", "", "", "", "",
	"tx-tcp-segmentation", "", "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation",
	"tx-tcp6-segmentation", "", "", "", "", "", "", "", "tx-gso-partial", "", "tx-sctp-segmentation",
	"", "", "tx-udp-segmentation", "tx-gso-list", "tx-checksum-fcoe-crc",
};

/* Whether the device segments every kind of segmentation type bits gso_type itself. */
static inline bool net_gso_ok(netdev_features_t features, unsigned int gso_type)
{
	netdev_features_t feature = (netdev_features_t)gso_type << NETDEV_FEAT_GSO_SHIFT;

	return (features & feature) == feature;
}

static constexpr bool netdev_feature_named(unsigned int bit, const char *name)
{
	for (unsigned int i = 0;; i++) {
		if (netdev_feature_names[bit][i] != name[i])
			return false;
		if (!name[i])
			return true;
	}
}
static_assert(netdev_feature_named(NETDEV_FEAT_TX_GSO_PARTIAL_BIT, "tx-gso-partial") &&
	      netdev_feature_named(NETDEV_FEAT_TX_CSUM_FCOE_CRC_BIT, "tx-checksum-fcoe-crc") &&
	      netdev_feature_named(NETDEV_FEAT_TX_SG_FRAGLIST_BIT, "tx-scatter-gather-fraglist") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_BIT, "tx-generic-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO_BIT, "tx-tcp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_TSO6_BIT, "tx-tcp6-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_SCTP_BIT, "tx-sctp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_UDP_L4_BIT, "tx-udp-segmentation") &&
	      netdev_feature_named(NETDEV_FEAT_TX_GSO_LIST_BIT, "tx-gso-list"));

/* Network-device feature words (net/core/). */
#pragma once

#include <zelvo/types.h>

typedef u64 netdev_features_t;

/* Feature bits by number, named after their feature strings. */
enum {
	NETDEV_FEAT_SG_BIT = 0,         /* "tx-scatter-gather" */
	NETDEV_FEAT_IP_CSUM_BIT = 1,    /* "tx-checksum-ipv4" */
	NETDEV_FEAT_HW_CSUM_BIT = 3,    /* "tx-checksum-ip-generic" */
	NETDEV_FEAT_IPV6_CSUM_BIT = 4,  /* "tx-checksum-ipv6" */
	NETDEV_FEAT_GSO_BIT = 11,       /* "tx-generic-segmentation" */
	NETDEV_FEAT_TSO_BIT = 16,       /* "tx-tcp-segmentation": the first segmentation type */
	NETDEV_FEAT_TSO_ECN_BIT = 18,   /* "tx-tcp-ecn-segmentation" */
	NETDEV_FEAT_TSO_MANGLEID_BIT = 19,
	NETDEV_FEAT_TSO6_BIT = 20,
	NETDEV_FEAT_GSO_SCTP_BIT = 30,
	NETDEV_FEAT_GSO_UDP_L4_BIT = 33,
	NETDEV_FEAT_GSO_FRAGLIST_BIT = 34, /* "tx-gso-list": the last segmentation type */
};
#define NETDEV_FEAT(bit) ((netdev_features_t)1 << NETDEV_FEAT_##bit##_BIT)
/* Segmentation type bit t of a buffer is feature bit t + 16. */
#define NETDEV_FEAT_GSO_SHIFT NETDEV_FEAT_TSO_BIT
#define NETDEV_FEAT_GSO_MASK \
	((((netdev_features_t)1 << (NETDEV_FEAT_GSO_FRAGLIST_BIT + 1)) - 1) & ~(((netdev_features_t)1 << NETDEV_FEAT_GSO_SHIFT) - 1))
/* What software segmentation can do for any device. */
#define NETDEV_FEAT_GSO_SOFTWARE                                                                         \
	(NETDEV_FEAT(TSO) | NETDEV_FEAT(TSO_ECN) | NETDEV_FEAT(TSO_MANGLEID) | NETDEV_FEAT(TSO6) |          \
	 NETDEV_FEAT(GSO_SCTP) | NETDEV_FEAT(GSO_UDP_L4) | NETDEV_FEAT(GSO_FRAGLIST))

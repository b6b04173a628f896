/*
 * Nexthop objects over routing netlink as user programs see them: the
 * header that follows the netlink header, the member record of a group,
 * and the attribute numbers of nexthop and bucket messages.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

/* The 8 bytes after the netlink header of every nexthop message. */
struct nexthop_hdr {
	u8 nh_family;
	u8 nh_scope;
	u8 nh_protocol;
	u8 nh_resvd;
	u32 nh_flags;
};
static_assert(sizeof(struct nexthop_hdr) == 8);
static_assert(offsetof(struct nexthop_hdr, nh_protocol) == 2 && offsetof(struct nexthop_hdr, nh_flags) == 4);

/* One member of the group attribute; the weight travels as weight - 1. */
struct nexthop_grp_rec {
	u32 id;
	u8 weight;
	u8 resvd1;
	u16 resvd2;
};
static_assert(sizeof(struct nexthop_grp_rec) == 8);
static_assert(offsetof(struct nexthop_grp_rec, weight) == 4 && offsetof(struct nexthop_grp_rec, resvd2) == 6);

/* Group kinds (attribute NH_ATTR_GROUP_TYPE). */
enum {
	NH_GROUP_KIND_HASH_THRESHOLD = 0,
	NH_GROUP_KIND_RESILIENT = 1,
};

/* Nexthop message attributes. */
enum {
	NH_ATTR_UNSPEC,
	NH_ATTR_ID,
	NH_ATTR_GROUP,
	NH_ATTR_GROUP_TYPE,
	NH_ATTR_BLACKHOLE,
	NH_ATTR_OIF,
	NH_ATTR_GATEWAY,
	NH_ATTR_ENCAP_TYPE,
	NH_ATTR_ENCAP,
	NH_ATTR_GROUPS_ONLY,
	NH_ATTR_MASTER,
	NH_ATTR_FDB,
	NH_ATTR_RES_PARAMS,
	NH_ATTR_BUCKET,
	NH_ATTR_COUNT,
};
#define NH_ATTR_MAX (NH_ATTR_COUNT - 1)
static_assert(NH_ATTR_FDB == 11 && NH_ATTR_RES_PARAMS == 12 && NH_ATTR_BUCKET == 13);

/* Resilient parameters, nested in NH_ATTR_RES_PARAMS; timers in 1/100 s. */
enum {
	NH_RES_ATTR_UNSPEC,
	NH_RES_ATTR_BUCKETS,
	NH_RES_ATTR_IDLE_TIMER,
	NH_RES_ATTR_UNBALANCED_TIMER,
	NH_RES_ATTR_UNBALANCED_TIME,
	NH_RES_ATTR_COUNT,
};
#define NH_RES_ATTR_MAX (NH_RES_ATTR_COUNT - 1)
static_assert(NH_RES_ATTR_UNBALANCED_TIME == 4);

/* One bucket, nested in NH_ATTR_BUCKET. */
enum {
	NH_BUCKET_ATTR_UNSPEC,
	NH_BUCKET_ATTR_INDEX,
	NH_BUCKET_ATTR_IDLE_TIME,
	NH_BUCKET_ATTR_NH_ID,
	NH_BUCKET_ATTR_COUNT,
};
#define NH_BUCKET_ATTR_MAX (NH_BUCKET_ATTR_COUNT - 1)
static_assert(NH_BUCKET_ATTR_NH_ID == 3);

/*
 * Neighbour entries: the link-layer address of a next hop and the header
 * cached for it. So far only what the Ethernet header operations read
 * and write.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/seqlock.h>

struct net_device;

/* The largest cached link-layer header. */
#define HH_DATA_LEN 128
/* Headers are right-aligned in blocks of this size, ending where the packet data starts. */
#define HH_DATA_MOD 16

/* A cached link-layer header: its length, the sequence count guarding it, the data. */
struct hh_cache {
	unsigned int hdr_len;
	seqcount_t hdr_seq;
	u8 hdr_data[HH_DATA_LEN] __attribute__((aligned(8)));
};

struct sk_buff;

/*
 * A neighbour entry: its device, hardware address (8-byte aligned, 32
 * bytes) and the output function packets to it go through, which the
 * device's neighbour constructor may replace.
 */
struct neighbour {
	struct net_device *dev;
	u8 ha[32] __attribute__((aligned(8)));
	int (*output)(struct neighbour *n, struct sk_buff *skb);
};

/*
 * The nexthop objects' part of a namespace: objects by id, single nexthops
 * by device, the change counter dumps compare, and the chain through which
 * drivers follow every change.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rbtree.h>
#include <zelvo/notifier.h>

struct hlist_head;

#define NEXTHOP_DEVHASH_SIZE 256

struct netns_nexthop {
	struct rb_root ids;
	/* NEXTHOP_DEVHASH_SIZE heads, by the device's interface index. */
	struct hlist_head *dev_hash;
	/* Changes on every insertion, replacement and removal; never 0. */
	unsigned int seq;
	u32 last_id;
	struct blocking_notifier_head notifier_chain;
};

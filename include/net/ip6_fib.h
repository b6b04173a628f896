/*
 * IPv6 routes: so far only the next hop that nexthop objects of the IPv6
 * family carry, its shared part, until IPv6 routing grows it in place.
 */
#pragma once

#include <net/ip_fib.h>

struct fib6_nh {
	struct fib_nh_common nh_common;
};

/*
 * Generic self-tests of network devices (net/core/selftests.cpp): the
 * carrier, the PHY, and test packets through the PHY's internal loopback.
 * A driver's ethtool self-test operation may point at net_selftest.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;
struct ethtool_test;

int net_selftest_get_count(void);
void net_selftest_get_strings(u8 *data);
void net_selftest(struct net_device *ndev, struct ethtool_test *etest, u64 *buf);

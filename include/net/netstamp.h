/*
 * The counted switch of receive timestamping (net/core/netstamp.cpp):
 * packets are stamped on arrival while any user wants it.
 */
#pragma once

void net_enable_timestamp(void);
void net_disable_timestamp(void);
/* Whether any user wants receive timestamps now. */
bool net_timestamps_wanted(void);

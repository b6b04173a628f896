/*
 * The hardware time-stamping configuration inside the kernel: the user
 * record's three values, the request it came with and whether a driver's
 * own ioctl already answered the program.
 */
#pragma once

#include <uapi/net_tstamp.h>

struct ifreq;

enum hwtstamp_source {
	HWTSTAMP_SOURCE_NETDEV = 0,
	HWTSTAMP_SOURCE_PHYLIB = 1,
};

struct kernel_hwtstamp_config {
	int flags;
	int tx_type;
	int rx_filter;
	struct ifreq *ifr;
	bool copied_to_user;
	enum hwtstamp_source source;
};

static inline void hwtstamp_config_to_kernel(struct kernel_hwtstamp_config *k, const struct hwtstamp_user_config *u)
{
	k->flags = u->flags;
	k->tx_type = u->tx_type;
	k->rx_filter = u->rx_filter;
}

static inline void hwtstamp_config_from_kernel(struct hwtstamp_user_config *u, const struct kernel_hwtstamp_config *k)
{
	u->flags = k->flags;
	u->tx_type = k->tx_type;
	u->rx_filter = k->rx_filter;
}

static inline bool hwtstamp_config_changed(const struct kernel_hwtstamp_config *a,
					   const struct kernel_hwtstamp_config *b)
{
	return a->flags != b->flags || a->tx_type != b->tx_type || a->rx_filter != b->rx_filter;
}

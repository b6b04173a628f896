/*
 * MACsec hardware offload as stacked devices see it: a driver's table of
 * offload operations, each taking a context that names the device the
 * request is for. Only the table's shape is fixed here: a stacked device
 * (a VLAN device) forwards each operation to the same position of its
 * real device's table. No MACsec device is built yet.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;

/* The request an offload operation carries; the device it names comes first. */
struct macsec_context {
	struct net_device *netdev;
};

/* The offload operations, by position; what each position asks belongs to the drivers. */
#define MACSEC_OFFLOAD_OPS 19
struct macsec_ops {
	int (*op[MACSEC_OFFLOAD_OPS])(struct macsec_context *ctx);
};

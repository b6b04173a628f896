// The one-switch tree of the switch fuzz targets: the kernel parts they
// need, a fake conduit for CPU port 0 and the named user ports after it,
// each with a PHY on the switch's user bus; the tagger is "qca". Aborts
// when any of it fails. Include after fuzz.h.
#pragma once

#include <initializer_list>

#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include <net/dsa.h>
#include <zelvo/device.h>
#include <zelvo/phy.h>
#include "../../net/dsa/dsa_priv.h"

// Included once per target. The user ports' PHYs ask for driver modules: nothing to load, the
// loader's "not found".
int __request_module(bool, const char *, ...) { return 256; }

inline rec_switch *dsa_env_boot(struct fake_netdev **conduit, const char *conduit_name,
				std::initializer_list<const char *> users, struct dsa_chip_data *cd)
{
	ktest_vfs_boot();
	device_model_init();
	// The MDIO bus and the generic PHY drivers, for the user ports' PHYs.
	if (phy_init())
		abort();
	fake_netdev_boot();
	if (dsa_init() || qca_tag_driver_init())
		abort();
	*conduit = fake_netdev_create(conduit_name);
	cd->netdev[0] = &(*conduit)->dev->dev;
	cd->port_names[0] = (char *)"cpu";
	unsigned int port = 1;
	for (const char *name : users)
		cd->port_names[port++] = (char *)name;
	auto *sw = new rec_switch(port + 1, nullptr, cd);
	if (dsa_register_switch(&sw->ds))
		abort();
	return sw;
}

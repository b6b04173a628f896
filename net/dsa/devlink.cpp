// Switch and port devlink records and the "dsa" link kind. A least form:
// switches get no devlink instance yet, so every call succeeds with
// nothing registered.
#include "dsa_priv.h"

int dsa_switch_devlink_alloc(struct dsa_switch *ds)
{
	ds->devlink = nullptr;
	return 0;
}

void dsa_switch_devlink_free(struct dsa_switch *ds) { ds->devlink = nullptr; }

void dsa_switch_devlink_register(struct dsa_switch *) {}

void dsa_switch_devlink_unregister(struct dsa_switch *) {}

int dsa_port_devlink_setup(struct dsa_port *) { return 0; }

void dsa_port_devlink_teardown(struct dsa_port *) {}

int dsa_netlink_register(void) { return 0; }

void dsa_netlink_unregister(void) {}

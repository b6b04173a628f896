// A bridge's sysfs directories ("bridge", "brif"); none are made yet.
#include <zelvo/br_private.h>

void br_sysfs_bridge_del(struct net_device *) {}

int br_sysfs_addbr(struct net_device *) { return 0; }

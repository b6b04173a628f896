// A device's queueing disciplines. Until traffic control is built, devices
// transmit without a queueing discipline and have none to attach, start,
// stop or release.
#include <zelvo/netdevice.h>

void dev_init_scheduler(struct net_device *dev) { (void)dev; }

void dev_activate(struct net_device *dev) { (void)dev; }

void dev_deactivate_many(struct list_head *head) { (void)head; }

void dev_shutdown(struct net_device *dev) { (void)dev; }

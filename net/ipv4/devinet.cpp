// IPv4 addresses of devices. No device holds an IPv4 address yet, so the
// interface listing has nothing to write for any of them.
#include <net/ip.h>

int inet_gifconf(struct net_device *, char __user *, int, int) { return 0; }

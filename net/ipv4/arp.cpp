// ARP. Least forms until its tables are built: a request has nobody to
// answer it yet, so none is sent, and a device has no entries to flush.
#include <net/arp.h>

void arp_send(int, int, __be32, struct net_device *, __be32, const unsigned char *, const unsigned char *,
	      const unsigned char *)
{
}

int arp_ifdown(struct net_device *) { return 0; }

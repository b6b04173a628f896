// The old bridge ioctls. None is served yet.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>

int br_ioctl_stub(struct net_namespace *, struct net_bridge *, unsigned int, struct ifreq *, void __user *)
{
	return -EOPNOTSUPP;
}

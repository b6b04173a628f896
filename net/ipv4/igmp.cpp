// IGMP's device operations. Least forms until multicast groups are built:
// devices hold no groups. Joining a group for an address needs the
// namespace's auto-join socket, which does not exist yet: the request is
// refused rather than reported as joined.
#include <zelvo/igmp.h>
#include <zelvo/errno.h>

void ip_mc_init_dev(struct in_device *) {}
void ip_mc_up(struct in_device *) {}
void ip_mc_down(struct in_device *) {}
void ip_mc_destroy_dev(struct in_device *) {}
void ip_mc_unmap(struct in_device *) {}
void ip_mc_remap(struct in_device *) {}

int ip_mc_autojoin_config(struct net_namespace *, bool join, const struct in_ifaddr *)
{
	return join ? -EOPNOTSUPP : 0;
}

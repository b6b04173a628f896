// IGMP's device operations. Least forms until multicast groups are built:
// devices hold no groups. Joining a group for an address needs the
// namespace's auto-join socket, which does not exist yet: the request is
// refused rather than reported as joined.
#include <zelvo/igmp.h>
#include <zelvo/errno.h>
#include <zelvo/notifier.h>
#include <zelvo/netdevice.h>
#include <net/net_namespace.h>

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

/* ---- Per-namespace state and device events ---- */

// A namespace has no group files and no auto-join socket yet.
int igmp_pernet_init(struct net_namespace *) { return 0; }
void igmp_pernet_exit(struct net_namespace *) {}

// Without groups there are no reports to send again when a device asks.
int igmp_dev_event(struct notifier_block *, unsigned long, void *) { return NOTIFY_DONE; }

struct pernet_operations igmp_net_ops = {
	.ops_link = LIST_HEAD_INIT(igmp_net_ops.ops_link),
	.init = igmp_pernet_init,
	.exit = igmp_pernet_exit,
};

struct notifier_block igmp_notifier = {
	.notifier_call = igmp_dev_event,
};

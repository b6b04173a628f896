// /proc/sys/net/ipv4: the global settings, registered in the initial
// namespace. So far the peer records' reclaim settings; the rest of the
// table joins as its owners are built.
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/sysctl.h>

static struct ctl_table ipv4_table[] = {
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
};

static int sysctl_ipv4_init(void)
{
	if (!register_net_sysctl_sz(&init_net, "net/ipv4", ipv4_table, ARRAY_SIZE(ipv4_table)))
		return -ENOMEM;
	return 0;
}
device_initcall(sysctl_ipv4_init);

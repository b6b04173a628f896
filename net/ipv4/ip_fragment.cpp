// IPv4's family of fragment queues: its record and start-up.
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/sysctl.h>
#include <zelvo/kernel.h>
#include <net/ip.h>

// Kept for the settings interface; nothing reads it.
static int ip4_frags_secret_interval_unused;

static struct ctl_table ip4_frags_ctl_table[] = {
	{.procname = "ipfrag_secret_interval", .data = &ip4_frags_secret_interval_unused, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
};

void ip_frag_setup(void)
{
	ipv4_frags_init();
	register_net_sysctl_sz(&init_net, "net/ipv4", ip4_frags_ctl_table, ARRAY_SIZE(ip4_frags_ctl_table));
}

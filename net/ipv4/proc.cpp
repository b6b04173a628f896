// /proc/net/sockstat, /proc/net/snmp and /proc/net/netstat: the IPv4
// socket counts and the statistics blocks under their counter names.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/net.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

static int sockstat_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;
	long udp_mem = udp_prot.memory_allocated ? atomic_long_read(udp_prot.memory_allocated) : 0;

	socket_seq_show(seq);
	// TCP, UDP-Lite, raw sockets and reassembly report here once they are built.
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", 0, 0, 0, 0, 0L);
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot), udp_mem < 0 ? 0 : udp_mem);
	seq_printf(seq, "UDPLITE: inuse %d\n", 0);
	seq_printf(seq, "RAW: inuse %d\n", 0);
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", 0u, 0ul);
	return 0;
}

static int ip_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_single("sockstat", 0444, net->proc_dir, sockstat_seq_show, nullptr))
		return -ENOMEM;
	return 0;
}

static void ip_proc_exit_net(struct net_namespace *net)
{
	remove_proc_entry("sockstat", net->proc_dir);
}

static struct pernet_operations ip_proc_ops = {.init = ip_proc_init_net, .exit = ip_proc_exit_net};

int ip_misc_proc_init(void)
{
	return register_pernet_subsys(&ip_proc_ops);
}

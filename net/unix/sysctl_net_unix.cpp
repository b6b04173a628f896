// /proc/sys/net/unix: the datagram queue limit new AF_UNIX socks of the
// namespace start with. The boot namespace uses the static table, others
// a copy pointing at their own value.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

static struct ctl_table unix_table[] = {
	{.procname = "max_dgram_qlen", .data = &init_net.unx.sysctl_max_dgram_qlen, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

int unix_sysctl_register(struct net_namespace *net)
{
	struct ctl_table *table = unix_table;

	if (net != &init_net) {
		table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		table[0].data = &net->unx.sysctl_max_dgram_qlen;
	}
	net->unx.ctl = register_net_sysctl_sz(net, "net/unix", table, ARRAY_SIZE(unix_table));
	if (!net->unx.ctl) {
		if (net != &init_net)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void unix_sysctl_unregister(struct net_namespace *net)
{
	struct ctl_table_header *hdr = net->unx.ctl;

	if (!hdr)
		return;
	struct ctl_table *table = hdr->ctl_table_arg;
	unregister_net_sysctl_table(hdr);
	net->unx.ctl = nullptr;
	if (net != &init_net)
		kfree(table);
}

// net.netfilter.nf_hooks_lwtunnel: lets lightweight tunnels run netfilter
// hooks. The switch is global and cannot be turned off again, since
// tunnel code may already be relying on it.
#include <zelvo/netfilter.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/nf_hooks_lwtunnel.h>

// Exposes one system-wide switch as a sysctl in each network namespace. The entries share a single
// static key, so turning it on through one namespace turns it on for all. Writes are parsed into a
// local value first, and the key changes only from off to on. Namespaces other than init_net
// register a private copy of the table, which their exit frees.
struct static_key nf_hooks_lwtunnel_enabled = STATIC_KEY_INIT_FALSE;

int nf_hooks_lwtunnel_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	int value = 0;
	struct ctl_table tmp = {table->procname, &value, sizeof(int), table->mode, 0, nullptr,
				nullptr, SYSCTL_ZERO, SYSCTL_ONE};

	if (!write)
		value = static_key_enabled(&nf_hooks_lwtunnel_enabled);
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		bool on = static_key_enabled(&nf_hooks_lwtunnel_enabled);

		// Writing 0 while the key is on is refused; writing the value it already has succeeds and
		// changes nothing.
		if (on && value == 0)
			return -EBUSY;
		if (!on && value == 1)
			static_key_enable(&nf_hooks_lwtunnel_enabled);
	}
	return ret;
}

static struct ctl_table nf_lwtunnel_sysctl_table[] = {
	{"nf_hooks_lwtunnel", nullptr, sizeof(int), 0644, 0, nf_hooks_lwtunnel_sysctl_handler, nullptr, nullptr,
	 nullptr},
};

static int nf_lwtunnel_net_init(struct net_namespace *net)
{
	struct ctl_table *table = nf_lwtunnel_sysctl_table;

	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(nf_lwtunnel_sysctl_table, sizeof(nf_lwtunnel_sysctl_table),
						    GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	net->nf.nf_lwtnl_dir_header =
		register_net_sysctl_sz(net, "net/netfilter", table, ARRAY_SIZE(nf_lwtunnel_sysctl_table));
	if (!net->nf.nf_lwtnl_dir_header) {
		// init_net uses the static table, which must not be given to kfree.
		if (!net_eq(net, &init_net))
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void nf_lwtunnel_net_exit(struct net_namespace *net)
{
	// The table pointer is fetched first, since the header cannot be used once it is unregistered.
	const struct ctl_table *table = net->nf.nf_lwtnl_dir_header->ctl_table_arg;

	unregister_net_sysctl_table(net->nf.nf_lwtnl_dir_header);
	net->nf.nf_lwtnl_dir_header = nullptr;
	if (!net_eq(net, &init_net))
		kfree(table);
}

static struct pernet_operations nf_lwtunnel_net_ops = {
	.ops_link = LIST_HEAD_INIT(nf_lwtunnel_net_ops.ops_link),
	.init = nf_lwtunnel_net_init,
	.pre_exit = nullptr,
	.exit = nf_lwtunnel_net_exit,
};

int netfilter_lwtunnel_init(void) { return register_pernet_subsys(&nf_lwtunnel_net_ops); }
void netfilter_lwtunnel_fini(void) { unregister_pernet_subsys(&nf_lwtunnel_net_ops); }

// Settings of the network core: /proc/sys/net/core. The global table is
// the initial namespace's alone; every namespace has its own pair of
// socket-queue settings.
#include <zelvo/skbuff.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/sysctl.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/inet.h>
#include <zelvo/bpf.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/qdisc.h>

// Exposes network tunables through two tables: net_core_table mostly points at global variables,
// while netns_core_table points into init_net and is copied and shifted for other namespaces. A
// read or write enters through the entry's handler, which may check limits, demand a capability,
// derive further values or work on a temporary copy of the entry. sysctl_core_init registers the
// global table and the namespace hooks; sysctl_core_net_init and sysctl_core_net_exit then create
// and remove each namespace's own entries.
int sysctl_max_skb_frags = SKB_MAX_FRAGS;
EXPORT_SYMBOL(sysctl_max_skb_frags);

/* Timestamps that carry packet data go to sockets of unprivileged openers. */
int sysctl_tstamp_allow_data = 1;
EXPORT_SYMBOL(sysctl_tstamp_allow_data);

/* Settings kept here until the code that reads them exists. */
unsigned int sysctl_net_busy_poll;
int sysctl_devconf_inherit_init_net;
int sysctl_skb_defer_max = 64;
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
static int net_msg_warn;
/* Owned by the receive batching (net/core/gro.cpp). */
extern int gro_normal_batch;

// Limits are variables because a table entry holds pointers to its bounds, not values. They must
// be int, the type proc_dointvec_minmax compares with.
static int min_sndbuf = 4480;
static int min_rcvbuf = 2240;
static int min_mem_pcpu_rsv = 256;
// Equals the starting value of sysctl_max_skb_frags, so that setting can be lowered, down to 1,
// but not raised above its default.
static int max_skb_frags = SKB_MAX_FRAGS;
static int min_budget_usecs = 20000;
static int max_unregister_timeout_secs = 3600;

// The weights derive from the three entries together; writers take turns.
static DEFINE_MUTEX(dev_weight_mutex);

static int proc_do_dev_weight(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret;

	// Held across both the store and the products, so that the results cannot mix the inputs of
	// two writers.
	mutex_lock(&dev_weight_mutex);
	ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		// With dev_weight 64, an rx bias of 2 and a tx bias of 1, dev_rx_weight becomes 128 and
		// tx_run_quota 64. Writing any of the three entries refreshes both; a read or a refused
		// write refreshes neither.
		WRITE_ONCE(dev_rx_weight, READ_ONCE(dev_weight) * READ_ONCE(dev_weight_rx_bias));
		WRITE_ONCE(tx_run_quota, READ_ONCE(dev_weight) * READ_ONCE(dev_weight_tx_bias));
	}
	mutex_unlock(&dev_weight_mutex);
	return ret;
}

static int proc_do_rss_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Two hex digits and a colon per byte, with the ending zero in place of the last colon: 4
	// bytes need 11 characters and the zero, 12 in all.
	char buf[NETDEV_RSS_KEY_LEN * 3];
	struct ctl_table fake = *table;

	(void)write;
	snprintf(buf, sizeof(buf), "%*phC", NETDEV_RSS_KEY_LEN, netdev_rss_key);
	// proc_dostring needs text and the size of its buffer, while the real entry points at raw
	// bytes and gives the size of an int.
	fake.data = buf;
	fake.maxlen = sizeof(buf);
	// The fixed 0 makes this a read whatever the caller asked for, so the key cannot be changed
	// here.
	return proc_dostring(&fake, 0, buffer, lenp, ppos);
}

// Writing 0 or 1 takes CAP_SYS_ADMIN, and writing 2 also takes the right to see kernel addresses.
// Reading takes neither.
static int proc_dointvec_minmax_bpf_enable(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					   loff_t *ppos)
{
	int ret, jit_enable = *(int *)table->data;
	struct ctl_table tmp = *table;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Parsing goes into a local, so a level refused further down never reaches the live variable.
	tmp.data = &jit_enable;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		// The debugging level dumps compiled code with addresses: only for who may see them.
		if (jit_enable < 2 || (jit_enable == 2 && cred_may_see_kernel_addresses(current_cred()))) {
			*(int *)table->data = jit_enable;
			if (jit_enable == 2)
				pr_warn("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!\n");
		} else {
			// The value was in range but the writer lacks the right, so a success from the parser
			// is turned into an error.
			ret = -EPERM;
		}
	}
	return ret;
}

// Entries that say how compiled programs are guarded: not even readable without the right.
static int proc_dointvec_minmax_bpf_restricted(const struct ctl_table *table, int write, void *buffer,
					       size_t *lenp, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The same guard for an entry of type long, whose full width the int handler would not cover.
static int proc_dolongvec_minmax_bpf_restricted(const struct ctl_table *table, int write, void *buffer,
						size_t *lenp, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// The table entry has no data of its own, so the name passes through a local buffer. A read shows
// the current default; a write hands the new name to qdisc_default_set, whose error goes back to
// the writer.
static int set_default_qdisc(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Room for 15 characters and the ending zero.
	char id[16];
	struct ctl_table tbl = {};
	int ret;

	qdisc_get_default_name(id, sizeof(id));
	tbl.data = id;
	tbl.maxlen = sizeof(id);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = qdisc_default_set(id);
	return ret;
}

// The size in an entry must suit both its variable and its handler, unless the handler brings its
// own buffer, as those for netdev_rss_key and default_qdisc do. A null bound leaves that side
// open. message_cost is read and written in seconds but stored in jiffies. No empty entry ends the
// table, so it has to be registered with its length.
static struct ctl_table net_core_table[] = {
	{ "wmem_max", &sysctl_wmem_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr },
	{ "rmem_max", &sysctl_rmem_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr },
	{ "wmem_default", &sysctl_wmem_default, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &min_sndbuf,
	  nullptr },
	{ "rmem_default", &sysctl_rmem_default, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &min_rcvbuf,
	  nullptr },
	{ "mem_pcpu_rsv", &sysctl_mem_pcpu_rsv, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	  &min_mem_pcpu_rsv, nullptr },
	{ "dev_weight", &dev_weight, sizeof(int), 0644, 0, proc_do_dev_weight, nullptr, SYSCTL_ONE, nullptr },
	{ "dev_weight_rx_bias", &dev_weight_rx_bias, sizeof(int), 0644, 0, proc_do_dev_weight, nullptr, SYSCTL_ONE,
	  nullptr },
	{ "dev_weight_tx_bias", &dev_weight_tx_bias, sizeof(int), 0644, 0, proc_do_dev_weight, nullptr, SYSCTL_ONE,
	  nullptr },
	{ "netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr },
	{ "netdev_rss_key", &netdev_rss_key, sizeof(int), 0444, 0, proc_do_rss_key, nullptr, nullptr, nullptr },
	{ "bpf_jit_enable", &bpf_jit_enable, sizeof(int), 0644, 0, proc_dointvec_minmax_bpf_enable, nullptr,
	  SYSCTL_ZERO, SYSCTL_TWO },
	{ "bpf_jit_harden", &bpf_jit_harden, sizeof(int), 0600, 0, proc_dointvec_minmax_bpf_restricted, nullptr,
	  SYSCTL_ZERO, SYSCTL_TWO },
	{ "bpf_jit_kallsyms", &bpf_jit_kallsyms, sizeof(int), 0600, 0, proc_dointvec_minmax_bpf_restricted, nullptr,
	  SYSCTL_ZERO, SYSCTL_ONE },
	{ "bpf_jit_limit", &bpf_jit_limit, sizeof(long), 0600, 0, proc_dolongvec_minmax_bpf_restricted, nullptr,
	  SYSCTL_LONG_ONE, &bpf_jit_limit_max },
	{ "netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	  nullptr },
	{ "message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, 0, proc_dointvec_jiffies, nullptr,
	  nullptr, nullptr },
	{ "message_burst", &net_ratelimit_state.burst, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	  nullptr },
	{ "optmem_max", &sysctl_optmem_max, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr },
	{ "tstamp_allow_data", &sysctl_tstamp_allow_data, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	  SYSCTL_ZERO, SYSCTL_ONE },
	{ "busy_poll", &sysctl_net_busy_poll, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	  nullptr },
	{ "busy_read", &sysctl_net_busy_read, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	  nullptr },
	{ "default_qdisc", nullptr, 16, 0644, 0, set_default_qdisc, nullptr, nullptr, nullptr },
	{ "netdev_budget", &netdev_budget, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr },
	{ "warnings", &net_msg_warn, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr },
	{ "max_skb_frags", &sysctl_max_skb_frags, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ONE,
	  &max_skb_frags },
	{ "netdev_budget_usecs", &netdev_budget_usecs, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr,
	  &min_budget_usecs, nullptr },
	{ "fb_tunnels_only_for_init_net", &sysctl_fb_tunnels_only_for_init_net, sizeof(int), 0644, 0,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO },
	{ "devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, sizeof(int), 0644, 0, proc_dointvec_minmax,
	  nullptr, SYSCTL_ZERO, SYSCTL_THREE },
	{ "high_order_alloc_disable", &sysctl_high_order_alloc_disable, sizeof(int), 0644, 0, proc_dointvec_minmax,
	  nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "gro_normal_batch", &gro_normal_batch, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ONE,
	  nullptr },
	{ "netdev_unregister_timeout_secs", &netdev_unregister_timeout_secs, sizeof(unsigned int), 0644, 0,
	  proc_dointvec_minmax, nullptr, SYSCTL_ONE, &max_unregister_timeout_secs },
	{ "skb_defer_max", &sysctl_skb_defer_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	  nullptr },
};

// init_net uses this table as it stands. For other namespaces only the offset of each field
// matters, so new entries must point inside init_net; a pointer to a plain global would be shifted
// to an unrelated address.
static struct ctl_table netns_core_table[] = {
	{ "somaxconn", &init_net.core_settings.somaxconn, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	  SYSCTL_ZERO, nullptr },
	{ "txrehash", &init_net.core_settings.txrehash, sizeof(u8), 0644, 0, proc_dou8vec_minmax, nullptr,
	  SYSCTL_ZERO, SYSCTL_ONE },
	{},
};

static int sysctl_core_net_init(struct net_namespace *net)
{
	// Counts the empty last entry too; its null data is why the loop below tests the pointer
	// before shifting it.
	size_t table_size = ARRAY_SIZE(netns_core_table);
	struct ctl_table *tbl = netns_core_table;

	// The copy adds the distance between the two structs to each pointer, so a field 200 bytes
	// into init_net becomes the one 200 bytes into net.
	if (net != &init_net) {
		tbl = (struct ctl_table *)kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL);
		if (!tbl)
			return -ENOMEM;
		// Each copy points into its own namespace's record.
		for (size_t i = 0; i < table_size; i++)
			if (tbl[i].data)
				tbl[i].data = (char *)tbl[i].data + ((char *)net - (char *)&init_net);
	}
	net->core_settings.sysctl_hdr = register_net_sysctl_sz(net, "net/core", tbl, table_size);
	if (!net->core_settings.sysctl_hdr) {
		// Only a copy may be freed; the static table was never allocated.
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

static void sysctl_core_net_exit(struct net_namespace *net)
{
	// Fetched first because the header must not be used once it is unregistered. The table is
	// freed only after that, when its entries can no longer be reached.
	const struct ctl_table *tbl = net->core_settings.sysctl_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->core_settings.sysctl_hdr);
	// Reaching this with the static table would mean init_net is being torn down, and kfree would
	// get memory it never handed out.
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

static struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

int sysctl_core_init(void)
{
	(void)register_net_sysctl_sz(&init_net, "net/core", net_core_table, ARRAY_SIZE(net_core_table));
	// Runs sysctl_core_net_init for namespaces that already exist, init_net among them, and for
	// each one created later. Only this call's result is returned.
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

// The net/ipv6 settings: the global MLD entries of the initial namespace,
// and per namespace the twenty IPv6 entries with the route and ICMPv6
// directories next to them. Each namespace gets its own copy of the
// tables pointing at its own fields.
#include <net/ipv6_startup.h>
#include <net/icmpv6.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/dst.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

// ipv6_sysctl_net_init uses the two together: the first returns a table that is later freed here
// with kfree, the second says how many of its entries to register.
struct ctl_table *ip6_route_settings_table(struct net_namespace *net);
int ip6_route_settings_count(const struct net_namespace *net);

// The largest source-filter list of a socket and the MLD robustness variable.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

// Gets the namespace back from an entry's data pointer. This works because the entries of a
// namespace point into its own struct net_namespace.
#define NET_FROM_FIELD(ptr, field) container_of((ptr), struct net_namespace, field)

// The entries take their bounds by address, so these need static storage.
static const unsigned int u8_three = 3, u8_two = 2;
static const int int_seven = 7;
static const unsigned int hash_fields_min = 1, hash_fields_max = 4095;
static const unsigned int ioam6_id_max = 0xffffff;

// Stores through the bounded u8 handler and then notifies NETEVENT_IPV6_MPATH_HASH_UPDATE. A read
// or a rejected write sends nothing.
static int ipv6_multipath_hash_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					      loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv6.fib_multipath_hash_policy);
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE, net);
	return ret;
}

static int ipv6_multipath_hash_fields_handler(const struct ctl_table *table, int write, void *buffer,
					      size_t *lenp, loff_t *ppos)
{
	// The field named here must be the one the entry's data points at: container_of subtracts its
	// offset, so any other field would yield a wrong namespace pointer.
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv6.fib_multipath_hash_fields);
	int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE, net);
	return ret;
}

// The wide IOAM id is one 64-bit value seen as two numbers, high word first.
static int ipv6_ioam6_id_wide_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	u64 *v = (u64 *)table->data;
	// The generic handler parses into this copy, so the stored value stays untouched until the new
	// one has been checked. The copy starts from the current words, which is also what a read
	// prints.
	unsigned long words[2] = {(unsigned long)(*v >> 32), (unsigned long)(u32)*v};
	struct ctl_table t = *table;

	t.data = words;
	t.maxlen = sizeof(words);
	t.extra1 = nullptr;
	t.extra2 = nullptr;
	int ret = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// The high word may use 24 bits and the low word 32, which makes 56 in all. A pair out of
	// range leaves the setting as it was; writing 1 and 2 stores 0x0000000100000002.
	if (words[0] > 0xffffffUL || words[1] > 0xffffffffUL)
		return -EINVAL;
	*v = ((u64)words[0] << 32) | words[1];
	return 0;
}

// The template points at the fields of init_net; ipv6_sysctl_net_init shifts the pointers for the
// namespace being set up.
#define NS_FIELD(f) (&init_net.ipv6.f)
#define U8_ENTRY(name, f) \
	{.procname = name, .data = NS_FIELD(f), .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax}
#define INT_ENTRY(name, f) \
	{.procname = name, .data = NS_FIELD(f), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}

// Entries with a bound, a unit or a handler of their own are spelled out. idgen_delay goes through
// the jiffies handler, so the user deals in seconds while the field holds ticks. The data of an
// entry must lie inside struct net_namespace, because the copies are all shifted by one offset.
static struct ctl_table ipv6_table_template[] = {
	U8_ENTRY("bindv6only", sysctl.bindv6only),
	U8_ENTRY("anycast_src_echo_reply", sysctl.anycast_src_echo_reply),
	U8_ENTRY("flowlabel_consistency", sysctl.flowlabel_consistency),
	{.procname = "auto_flowlabels", .data = NS_FIELD(sysctl.auto_flowlabels), .maxlen = sizeof(u8), .mode = 0644,
	 .proc_handler = proc_dou8vec_minmax, .extra2 = (void *)&u8_three},
	U8_ENTRY("fwmark_reflect", sysctl.fwmark_reflect),
	INT_ENTRY("idgen_retries", sysctl.idgen_retries),
	{.procname = "idgen_delay", .data = NS_FIELD(sysctl.idgen_delay), .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	U8_ENTRY("flowlabel_state_ranges", sysctl.flowlabel_state_ranges),
	U8_ENTRY("ip_nonlocal_bind", sysctl.ip_nonlocal_bind),
	{.procname = "flowlabel_reflect", .data = NS_FIELD(sysctl.flowlabel_reflect), .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&int_seven},
	INT_ENTRY("max_dst_opts_number", sysctl.max_dst_opts_cnt),
	INT_ENTRY("max_hbh_opts_number", sysctl.max_hbh_opts_cnt),
	INT_ENTRY("max_dst_opts_length", sysctl.max_dst_opts_len),
	INT_ENTRY("max_hbh_length", sysctl.max_hbh_opts_len),
	{.procname = "fib_multipath_hash_policy", .data = NS_FIELD(fib_multipath_hash_policy), .maxlen = sizeof(u8),
	 .mode = 0644, .proc_handler = ipv6_multipath_hash_policy_handler, .extra2 = (void *)&u8_three},
	{.procname = "fib_multipath_hash_fields", .data = NS_FIELD(fib_multipath_hash_fields), .maxlen = sizeof(u32),
	 .mode = 0644, .proc_handler = ipv6_multipath_hash_fields_handler, .extra1 = (void *)&hash_fields_min,
	 .extra2 = (void *)&hash_fields_max},
	INT_ENTRY("seg6_flowlabel", sysctl.seg6_flowlabel),
	{.procname = "fib_notify_on_flag_change", .data = NS_FIELD(fib_notify_on_flag_change), .maxlen = sizeof(u8),
	 .mode = 0644, .proc_handler = proc_dou8vec_minmax, .extra2 = (void *)&u8_two},
	{.procname = "ioam6_id", .data = NS_FIELD(sysctl.ioam6_id), .maxlen = sizeof(u32), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&ioam6_id_max},
	{.procname = "ioam6_id_wide", .data = NS_FIELD(sysctl.ioam6_id_wide), .maxlen = sizeof(u64), .mode = 0644,
	 .proc_handler = ipv6_ioam6_id_wide_handler},
};
#undef U8_ENTRY
#undef INT_ENTRY
#undef NS_FIELD
// Stops the build when an entry is added or lost by accident; the number has to change with the
// table.
static_assert(ARRAY_SIZE(ipv6_table_template) == 20);

static const int mld_qrv_min = 1;
// These point at plain globals, so they are registered once, for init_net, and not copied or
// shifted.
static struct ctl_table ipv6_rotable[] = {
	{.procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "mld_qrv", .data = &sysctl_mld_qrv, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = (void *)&mld_qrv_min},
};

// Gets all three tables before it registers the first, with the parent directory ahead of its
// subdirectories. The labels at the end undo the finished steps in reverse, and a failure returns
// -ENOMEM whatever its cause.
static int ipv6_sysctl_net_init(struct net_namespace *net)
{
	struct ctl_table *ipv6_table, *route_table = nullptr, *icmp_table = nullptr;
	struct ctl_table_header *hdr, *route_hdr = nullptr;

	ipv6_table = (struct ctl_table *)kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL);
	if (!ipv6_table)
		goto out;
	// Adds the distance from init_net to net: a field 0x40 bytes into init_net becomes the one
	// 0x40 bytes into net. For init_net itself the distance is 0.
	for (size_t i = 0; i < ARRAY_SIZE(ipv6_table_template); i++)
		ipv6_table[i].data = (char *)ipv6_table[i].data + ((char *)net - (char *)&init_net);
	route_table = ip6_route_settings_table(net);
	if (!route_table)
		goto out_free;
	icmp_table = ipv6_icmp_sysctl_init(net);
	if (!icmp_table)
		goto out_free;

	hdr = register_net_sysctl_sz(net, "net/ipv6", ipv6_table, ARRAY_SIZE(ipv6_table_template));
	if (!hdr)
		goto out_free;
	route_hdr = register_net_sysctl_sz(net, "net/ipv6/route", route_table,
					   (size_t)ip6_route_settings_count(net));
	if (!route_hdr)
		goto out_unregister;
	net->ipv6.sysctl.icmp_hdr = register_net_sysctl_sz(net, "net/ipv6/icmp", icmp_table,
							   ipv6_icmp_sysctl_table_size() - 1);
	if (!net->ipv6.sysctl.icmp_hdr)
		goto out_unregister_route;
	net->ipv6.sysctl.hdr = hdr;
	net->ipv6.sysctl.route_hdr = route_hdr;
	return 0;

out_unregister_route:
	unregister_net_sysctl_table(route_hdr);
out_unregister:
	unregister_net_sysctl_table(hdr);
out_free:
	// A table that was not reached is still null here, which kfree accepts.
	kfree(icmp_table);
	kfree(route_table);
	kfree(ipv6_table);
out:
	return -ENOMEM;
}

static void ipv6_sysctl_net_exit(struct net_namespace *net)
{
	struct net_ipv6_state::ipv6_ns_settings *s = &net->ipv6.sysctl;
	// The table pointers are read from the headers before unregistering gives the headers up. The
	// tables are freed last, since their entries can be in use for as long as they are registered.
	const struct ctl_table *tables[3] = {nullptr, nullptr, nullptr};

	if (s->icmp_hdr) {
		tables[2] = s->icmp_hdr->ctl_table_arg;
		unregister_net_sysctl_table(s->icmp_hdr);
	}
	if (s->route_hdr) {
		tables[1] = s->route_hdr->ctl_table_arg;
		unregister_net_sysctl_table(s->route_hdr);
	}
	if (s->hdr) {
		tables[0] = s->hdr->ctl_table_arg;
		unregister_net_sysctl_table(s->hdr);
	}
	s->icmp_hdr = s->route_hdr = s->hdr = nullptr;
	for (const struct ctl_table *t : tables)
		kfree(t);
}

static struct pernet_operations ipv6_sysctl_net_ops = {
	.init = ipv6_sysctl_net_init,
	.exit = ipv6_sysctl_net_exit,
};

static struct ctl_table_header *ip6_header;

// The global entries come first, then the per-namespace set, whose init also runs for namespaces
// that already exist. If that fails the global entries are taken back, so a failed call leaves
// nothing registered.
int ipv6_sysctl_register(void)
{
	ip6_header = register_net_sysctl_sz(&init_net, "net/ipv6", ipv6_rotable, ARRAY_SIZE(ipv6_rotable));
	if (!ip6_header)
		return -ENOMEM;
	int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
	if (err) {
		unregister_net_sysctl_table(ip6_header);
		ip6_header = nullptr;
	}
	return err;
}

void ipv6_sysctl_unregister(void)
{
	// Undoes ipv6_sysctl_register in reverse order.
	unregister_pernet_subsys(&ipv6_sysctl_net_ops);
	unregister_net_sysctl_table(ip6_header);
	ip6_header = nullptr;
}

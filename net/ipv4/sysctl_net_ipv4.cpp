// /proc/sys/net/ipv4: the global settings (initial namespace only) and
// the per-namespace ones, with the handlers that check ranges against
// each other. Entries join the per-namespace table as their owners'
// settings are built.
#include <net/tcp_cong.h>
#include <net/inet_sock.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/udp.h>
#include <zelvo/bitmap.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/uidgid.h>

static int ip_local_port_range_min = 1;
static int ip_local_port_range_max = 65535;
static int ip_privileged_port_min;
static int ip_privileged_port_max = 65535;
static unsigned long gid_max_value = 4294967294UL;
// Bounds of 8-bit settings are read as unsigned ints.
static unsigned int u8_zero;
static unsigned int u8_one = 1;
static unsigned int u8_two = 2;
static unsigned int u8_255 = 255;
static unsigned int u8_three = 3;
static unsigned int uint_one = 1;
static unsigned int fib_multipath_hash_fields_all_mask = 4095;
static int int_zero;
static int int_one = 1;
static unsigned int udp_child_hash_entries_max = 65536;
static unsigned int fib_sync_mem_min = 64 * 1024;
static unsigned int fib_sync_mem_max = 64 * 1024 * 1024;

#define NET_FROM_FIELD(ptr, field) container_of((ptr), struct net_namespace, field)

/* ---- Port ranges ---- */

static void set_local_port_range(struct net_namespace *net, const int range[2])
{
	struct netns_inet *in = &net->ipv4.inet;
	bool same_parity = !((range[0] ^ range[1]) & 1);

	write_seqlock_bh(&in->ip_local_ports_lock);
	if (same_parity && !in->ip_local_ports_warned) {
		in->ip_local_ports_warned = true;
		pr_err_ratelimited("ip_local_port_range: prefer different parity for start/end values.\n");
	}
	in->ip_local_ports_range[0] = range[0];
	in->ip_local_ports_range[1] = range[1];
	write_sequnlock_bh(&in->ip_local_ports_lock);
}

static int ipv4_local_port_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ip_local_ports_range);
	int range[2];

	inet_get_local_port_range(net, &range[0], &range[1]);
	struct ctl_table tmp = {.procname = nullptr, .data = &range, .maxlen = sizeof(range), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = &ip_local_port_range_min, .extra2 = &ip_local_port_range_max};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// No range may reach below the ports that need privilege.
		if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock))
			return -EINVAL;
		set_local_port_range(net, range);
	}
	return ret;
}

static int ipv4_privileged_ports(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.sysctl_ip_prot_sock);
	int pports = READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock);
	struct ctl_table tmp = {.procname = nullptr, .data = &pports, .maxlen = sizeof(pports), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = &ip_privileged_port_min, .extra2 = &ip_privileged_port_max};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		int low, high;

		inet_get_local_port_range(net, &low, &high);
		if (pports > low)
			return -EINVAL;
		WRITE_ONCE(net->ipv4.inet.sysctl_ip_prot_sock, pports);
	}
	return ret;
}

/* ---- Ping groups ---- */

static void inet_get_ping_group_range_table(const struct ctl_table *table, kgid_t *low, kgid_t *high)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ping_group_range);
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.inet.ping_group_range_lock);
		*low = net->ipv4.inet.ping_group_range[0];
		*high = net->ipv4.inet.ping_group_range[1];
	} while (read_seqretry(&net->ipv4.inet.ping_group_range_lock, seq));
}

static void set_ping_group_range(const struct ctl_table *table, kgid_t low, kgid_t high)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ping_group_range);

	write_seqlock(&net->ipv4.inet.ping_group_range_lock);
	net->ipv4.inet.ping_group_range[0] = low;
	net->ipv4.inet.ping_group_range[1] = high;
	write_sequnlock(&net->ipv4.inet.ping_group_range_lock);
}

static int ipv4_ping_group_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct user_namespace *user_ns = current_user_ns();
	unsigned long urange[2];
	kgid_t low, high;

	inet_get_ping_group_range_table(table, &low, &high);
	urange[0] = from_kgid_munged(user_ns, low);
	urange[1] = from_kgid_munged(user_ns, high);
	struct ctl_table tmp = {.procname = nullptr, .data = &urange, .maxlen = sizeof(urange), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = &gid_max_value};
	int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		low = make_kgid(user_ns, (gid_t)urange[0]);
		high = make_kgid(user_ns, (gid_t)urange[1]);
		if (!gid_valid(low) || !gid_valid(high))
			return -EINVAL;
		// A reversed range means nobody.
		if (urange[1] < urange[0] || high < low) {
			low = (kgid_t)1;
			high = (kgid_t)0;
		}
		set_ping_group_range(table, low, high);
	}
	return ret;
}

/* ---- Settings that tell the network-event chain ---- */

static int ipv4_fwd_update_priority(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.sysctl_ip_fwd_update_priority);
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, net);
	return ret;
}

static int proc_fib_multipath_hash_policy(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.fib.sysctl_fib_multipath_hash_policy);
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
	return ret;
}

static int proc_fib_multipath_hash_fields(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.fib.sysctl_fib_multipath_hash_fields);
	int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
	return ret;
}

/* ---- Table sizes ---- */

static int proc_udp_hash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.sysctl_udp_child_hash_entries);
	int udp_hash_entries = (int)net->ipv4.inet.udp_table->mask + 1;

	// A child namespace sharing the global table shows its size negative.
	if (!net_eq(net, &init_net) && net->ipv4.inet.udp_table == &udp_table)
		udp_hash_entries = -udp_hash_entries;
	struct ctl_table tmp = {.procname = nullptr, .data = &udp_hash_entries, .maxlen = sizeof(int),
				.mode = table->mode, .type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = nullptr};
	return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

/* ---- TCP's congestion-control names ---- */

static int proc_tcp_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				       loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.tcp_congestion_control);
	char val[TCP_CA_NAME_MAX];
	struct ctl_table tbl = {.procname = nullptr, .data = val, .maxlen = TCP_CA_NAME_MAX, .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr,
				.extra2 = nullptr};

	tcp_ca_default_name(net, val);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(net, val);
	return ret;
}

#define TCP_CA_BUF_MAX 2048

// The registered (or the allowed) algorithms as one line; a write replaces the allowed ones.
static int proc_tcp_ca_list(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			    bool allowed)
{
	struct ctl_table tbl = {.procname = nullptr, .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr,
				.extra2 = nullptr};

	tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	if (allowed)
		tcp_ca_list_allowed((char *)tbl.data, TCP_CA_BUF_MAX);
	else
		tcp_ca_list_available((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (allowed && write && ret == 0)
		ret = tcp_set_allowed_congestion_control((char *)tbl.data);
	kfree(tbl.data);
	return ret;
}

static int proc_tcp_available_congestion_control(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos)
{
	return proc_tcp_ca_list(table, write, buffer, lenp, ppos, false);
}

static int proc_allowed_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					   loff_t *ppos)
{
	return proc_tcp_ca_list(table, write, buffer, lenp, ppos, true);
}

/* ---- The tables ---- */

static struct ctl_table ipv4_table[] = {
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "icmp_msgs_per_sec", .data = &sysctl_icmp_msgs_per_sec, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &int_zero},
	{.procname = "icmp_msgs_burst", .data = &sysctl_icmp_msgs_burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &int_zero},
	{.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	/* TCP's congestion-control lists are the whole system's. */
	{.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
	 .type = 0, .proc_handler = proc_tcp_available_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
	 .type = 0, .proc_handler = proc_allowed_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "fib_sync_mem", .data = &sysctl_fib_sync_mem, .maxlen = sizeof(sysctl_fib_sync_mem), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax, .extra1 = &fib_sync_mem_min, .extra2 = &fib_sync_mem_max},
};

#define NS(field) (&init_net.ipv4.field)
#define U8_ENTRY(name, field, lo, hi)                                                                      \
	{.procname = name, .data = NS(field), .maxlen = sizeof(u8), .mode = 0644, .type = 0,                \
	 .proc_handler = proc_dou8vec_minmax, .poll = nullptr, .extra1 = lo, .extra2 = hi}
#define INT_ENTRY(name, field, handler, lo, hi)                                                            \
	{.procname = name, .data = NS(field), .maxlen = sizeof(int), .mode = 0644, .type = 0,               \
	 .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi}

static struct ctl_table ipv4_net_table[] = {
	U8_ENTRY("icmp_echo_ignore_all", inet.sysctl_icmp_echo_ignore_all, &u8_zero, &u8_one),
	U8_ENTRY("icmp_echo_enable_probe", inet.sysctl_icmp_echo_enable_probe, &u8_zero, &u8_one),
	U8_ENTRY("icmp_echo_ignore_broadcasts", inet.sysctl_icmp_echo_ignore_broadcasts, &u8_zero, &u8_one),
	U8_ENTRY("icmp_ignore_bogus_error_responses", inet.sysctl_icmp_ignore_bogus_error_responses, &u8_zero,
		 &u8_one),
	U8_ENTRY("icmp_errors_use_inbound_ifaddr", inet.sysctl_icmp_errors_use_inbound_ifaddr, &u8_zero, &u8_one),
	INT_ENTRY("icmp_ratelimit", inet.sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies, nullptr, nullptr),
	INT_ENTRY("icmp_ratemask", inet.sysctl_icmp_ratemask, proc_dointvec, nullptr, nullptr),
	{.procname = "ping_group_range", .data = NS(inet.ping_group_range), .maxlen = sizeof(kgid_t) * 2,
	 .mode = 0644, .type = 0, .proc_handler = ipv4_ping_group_range, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	U8_ENTRY("raw_l3mdev_accept", inet.sysctl_raw_l3mdev_accept, &u8_zero, &u8_one),
	U8_ENTRY("ip_dynaddr", inet.sysctl_ip_dynaddr, nullptr, nullptr),
	U8_ENTRY("ip_early_demux", inet.sysctl_ip_early_demux, nullptr, nullptr),
	U8_ENTRY("udp_early_demux", inet.sysctl_udp_early_demux, nullptr, nullptr),
	U8_ENTRY("tcp_early_demux", inet.sysctl_tcp_early_demux, nullptr, nullptr),
	U8_ENTRY("nexthop_compat_mode", fib.sysctl_nexthop_compat_mode, &u8_zero, &u8_one),
	U8_ENTRY("ip_default_ttl", inet.sysctl_ip_default_ttl, &u8_one, &u8_255),
	{.procname = "ip_local_port_range", .data = NS(inet.ip_local_ports_range), .maxlen = sizeof(int) * 2,
	 .mode = 0644, .type = 0, .proc_handler = ipv4_local_port_range, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "ip_local_reserved_ports", .data = NS(inet.sysctl_local_reserved_ports), .maxlen = 65536,
	 .mode = 0644, .type = 0, .proc_handler = proc_do_large_bitmap, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	U8_ENTRY("ip_no_pmtu_disc", inet.sysctl_ip_no_pmtu_disc, nullptr, nullptr),
	U8_ENTRY("ip_forward_use_pmtu", inet.sysctl_ip_fwd_use_pmtu, nullptr, nullptr),
	{.procname = "ip_forward_update_priority", .data = NS(inet.sysctl_ip_fwd_update_priority),
	 .maxlen = sizeof(u8), .mode = 0644, .type = 0, .proc_handler = ipv4_fwd_update_priority, .poll = nullptr,
	 .extra1 = &u8_zero, .extra2 = &u8_one},
	U8_ENTRY("ip_nonlocal_bind", inet.sysctl_ip_nonlocal_bind, nullptr, nullptr),
	U8_ENTRY("ip_autobind_reuse", inet.sysctl_ip_autobind_reuse, &u8_zero, &u8_one),
	U8_ENTRY("fwmark_reflect", inet.sysctl_fwmark_reflect, nullptr, nullptr),
	U8_ENTRY("tcp_l3mdev_accept", inet.sysctl_tcp_l3mdev_accept, &u8_zero, &u8_one),
	U8_ENTRY("igmp_link_local_mcast_reports", inet.sysctl_igmp_llm_reports, nullptr, nullptr),
	INT_ENTRY("igmp_max_memberships", inet.sysctl_igmp_max_memberships, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("igmp_max_msf", inet.sysctl_igmp_max_msf, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("igmp_qrv", inet.sysctl_igmp_qrv, proc_dointvec_minmax, &int_one, nullptr),
	U8_ENTRY("fib_multipath_use_neigh", fib.sysctl_fib_multipath_use_neigh, &u8_zero, &u8_one),
	{.procname = "fib_multipath_hash_policy", .data = NS(fib.sysctl_fib_multipath_hash_policy),
	 .maxlen = sizeof(u8), .mode = 0644, .type = 0, .proc_handler = proc_fib_multipath_hash_policy,
	 .poll = nullptr, .extra1 = &u8_zero, .extra2 = &u8_three},
	{.procname = "fib_multipath_hash_fields", .data = NS(fib.sysctl_fib_multipath_hash_fields),
	 .maxlen = sizeof(u32), .mode = 0644, .type = 0, .proc_handler = proc_fib_multipath_hash_fields,
	 .poll = nullptr, .extra1 = &uint_one, .extra2 = &fib_multipath_hash_fields_all_mask},
	{.procname = "ip_unprivileged_port_start", .data = NS(inet.sysctl_ip_prot_sock), .maxlen = sizeof(int),
	 .mode = 0644, .type = 0, .proc_handler = ipv4_privileged_ports, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	U8_ENTRY("udp_l3mdev_accept", inet.sysctl_udp_l3mdev_accept, &u8_zero, &u8_one),
	{.procname = "udp_hash_entries", .data = NS(inet.sysctl_udp_child_hash_entries), .maxlen = sizeof(int),
	 .mode = 0444, .type = 0, .proc_handler = proc_udp_hash_entries, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "udp_child_hash_entries", .data = NS(inet.sysctl_udp_child_hash_entries),
	 .maxlen = sizeof(unsigned int), .mode = 0644, .type = 0, .proc_handler = proc_douintvec_minmax,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = &udp_child_hash_entries_max},
	INT_ENTRY("udp_rmem_min", inet.sysctl_udp_rmem_min, proc_dointvec_minmax, &int_one, nullptr),
	INT_ENTRY("udp_wmem_min", inet.sysctl_udp_wmem_min, proc_dointvec_minmax, &int_one, nullptr),
	U8_ENTRY("fib_notify_on_flag_change", inet.sysctl_fib_notify_on_flag_change, &u8_zero, &u8_two),
	/* TCP's congestion control. */
	{.procname = "tcp_congestion_control", .data = NS(tcp_congestion_control), .maxlen = TCP_CA_NAME_MAX,
	 .mode = 0644, .type = 0, .proc_handler = proc_tcp_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
};

static int ipv4_sysctl_init_net(struct net_namespace *net)
{
	struct ctl_table *table = ipv4_net_table;

	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(table, sizeof(ipv4_net_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		for (size_t i = 0; i < ARRAY_SIZE(ipv4_net_table); i++) {
			if (table[i].data) {
				// The same field in this namespace's record.
				table[i].data = (char *)table[i].data + ((char *)net - (char *)&init_net);
			} else {
				// Global values stay read-only outside the initial namespace.
				table[i].mode &= ~0222;
			}
		}
	}
	net->ipv4.inet.ipv4_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ARRAY_SIZE(ipv4_net_table));
	if (!net->ipv4.inet.ipv4_hdr)
		goto err_reg;
	net->ipv4.inet.sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	if (!net->ipv4.inet.sysctl_local_reserved_ports)
		goto err_ports;
	return 0;

err_ports:
	unregister_net_sysctl_table(net->ipv4.inet.ipv4_hdr);
err_reg:
	if (!net_eq(net, &init_net))
		kfree(table);
	return -ENOMEM;
}

static void ipv4_sysctl_exit_net(struct net_namespace *net)
{
	kfree(net->ipv4.inet.sysctl_local_reserved_ports);
	net->ipv4.inet.sysctl_local_reserved_ports = nullptr;
	const struct ctl_table *table = net->ipv4.inet.ipv4_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.inet.ipv4_hdr);
	if (!net_eq(net, &init_net))
		kfree(table);
}

static struct pernet_operations ipv4_sysctl_ops = {.init = ipv4_sysctl_init_net, .exit = ipv4_sysctl_exit_net};

int sysctl_ipv4_init(void)
{
	struct ctl_table_header *hdr = register_net_sysctl_sz(&init_net, "net/ipv4", ipv4_table, ARRAY_SIZE(ipv4_table));
	if (!hdr)
		return -ENOMEM;
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(sysctl_ipv4_init);

// /proc/net/sockstat, /proc/net/snmp and /proc/net/netstat: the IPv4
// socket counts and the statistics blocks under their counter names.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <net/raw.h>
#include <net/snmp.h>
#include <net/in_device.h>
#include <net/inet_frag.h>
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
	long tcp_mem = atomic_long_read(&tcp_memory_allocated);
	// One reference of the TIME_WAIT count is the namespace's own.
	int tw = (int)refcount_read(&net->ipv4.tcp_death_row.tw_refcount) - 1;
	s64 tcp_alloc = (s64)READ_ONCE(tcp_sockets_allocated);

	socket_seq_show(seq);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
		   READ_ONCE(tcp_orphan_count), tw < 0 ? 0 : tw, tcp_alloc < 0 ? 0 : (int)tcp_alloc,
		   tcp_mem < 0 ? 0 : tcp_mem);
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot), udp_mem < 0 ? 0 : udp_mem);
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	struct fqdir *frags = net->ipv4.fqdir;
	unsigned int frag_queues = frags ? (unsigned int)atomic_read(&frags->table.nelems) : 0;
	unsigned long frag_mem = frags ? (unsigned long)atomic_read(&frags->mem) : 0;
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", frag_queues, frag_mem);
	return 0;
}

struct snmp_mib_name {
	const char *name;
	int entry;
};

#define SNMP_NAME_IP(name) {#name, (int)ip_mib::name},
#define SNMP_NAME_TCP(name) {#name, (int)tcp_mib::name},
#define SNMP_NAME_UDP(name) {#name, (int)udp_mib::name},

// The first 18 IP counters form the "Ip" lines, the rest the "IpExt" lines.
static const struct snmp_mib_name snmp4_ip_all[] = {IP_MIB_LIST(SNMP_NAME_IP)};
static constexpr int SNMP4_IPSTATS = 18;
static_assert(ARRAY_SIZE(snmp4_ip_all) == SNMP4_IPSTATS + 18);
static const struct snmp_mib_name snmp4_tcp_list[] = {TCP_MIB_LIST(SNMP_NAME_TCP)};
static const struct snmp_mib_name snmp4_udp_list[] = {UDP_MIB_LIST(SNMP_NAME_UDP)};
static_assert(ARRAY_SIZE(snmp4_tcp_list) == 15 && ARRAY_SIZE(snmp4_udp_list) == 9);

static const struct {
	const char *name;
	int type;
} icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12},   {"SrcQuenchs", 4},
	{"Redirects", 5},    {"Echos", 8},      {"EchoReps", 0},     {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

// The output order of the extended counters: by index, but TCPBacklogCoalesce follows TCPRcvCollapsed.
#define SNMP_NAME_EXT(name) {#name, (int)ext_mib::name},
static const struct snmp_mib_name snmp4_net_by_index[] = {EXT_MIB_LIST(SNMP_NAME_EXT)};
static_assert(ARRAY_SIZE(snmp4_net_by_index) == 126);

static void netstat_names_in_order(const struct snmp_mib_name **out)
{
	int n = 0;
	for (const auto &e : snmp4_net_by_index) {
		if (e.entry == (int)ext_mib::TCPBacklogCoalesce)
			continue;
		out[n++] = &e;
		if (e.entry == (int)ext_mib::TCPRcvCollapsed)
			out[n++] = &snmp4_net_by_index[(int)ext_mib::TCPBacklogCoalesce - 1];
	}
}

static void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; j++)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; j++)
		seq_printf(seq, " %lu", vals[j]);
}

static void icmpmsg_put(struct seq_file *seq, const struct netns_mib *mib)
{
	unsigned long vals[16];
	unsigned short type[16];
	int count = 0;

	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		unsigned long v = snmp_fold_field(mib->icmpmsg, i);
		if (!v)
			continue;
		type[count] = (unsigned short)i;
		vals[count++] = v;
		if (count == 16) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	if (count)
		icmpmsg_put_line(seq, vals, type, count);
}

static void icmp_put(struct seq_file *seq, const struct netns_mib *mib)
{
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " In%s", m.name);
	seq_puts(seq, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " Out%s", m.name);
	seq_printf(seq, "\nIcmp: %lu %lu %lu", snmp_fold_field(mib->icmp, (int)icmp_mib::InMsgs),
		   snmp_fold_field(mib->icmp, (int)icmp_mib::InErrors),
		   snmp_fold_field(mib->icmp, (int)icmp_mib::InCsumErrors));
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(mib->icmpmsg, m.type));
	seq_printf(seq, " %lu %lu %lu %lu", snmp_fold_field(mib->icmp, (int)icmp_mib::OutMsgs),
		   snmp_fold_field(mib->icmp, (int)icmp_mib::OutErrors),
		   snmp_fold_field(mib->icmp, (int)icmp_mib::OutRateLimitGlobal),
		   snmp_fold_field(mib->icmp, (int)icmp_mib::OutRateLimitHost));
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(mib->icmpmsg, m.type + 256));
}

static void udp_put(struct seq_file *seq, const char *label, const unsigned long *block)
{
	seq_printf(seq, "\n%s:", label);
	for (const auto &e : snmp4_udp_list)
		seq_printf(seq, " %s", e.name);
	seq_printf(seq, "\n%s:", label);
	for (const auto &e : snmp4_udp_list)
		seq_printf(seq, " %lu", snmp_fold_field(block, e.entry));
}

static int snmp_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;
	const struct netns_mib *mib = &net->ipv4.mib;

	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (int i = 0; i < SNMP4_IPSTATS; i++)
		seq_printf(seq, " %s", snmp4_ip_all[i].name);
	seq_printf(seq, "\nIp: %d %d", ipv4_devconf_get(net->ipv4.devconf_all, IN4CONF_FORWARDING) ? 1 : 2,
		   READ_ONCE(net->ipv4.inet.sysctl_ip_default_ttl));
	for (int i = 0; i < SNMP4_IPSTATS; i++)
		seq_printf(seq, " %llu", (unsigned long long)snmp_fold_field64(mib->ip, snmp4_ip_all[i].entry));

	icmp_put(seq, mib);
	icmpmsg_put(seq, mib);

	seq_puts(seq, "\nTcp:");
	for (const auto &e : snmp4_tcp_list)
		seq_printf(seq, " %s", e.name);
	seq_puts(seq, "\nTcp:");
	for (const auto &e : snmp4_tcp_list) {
		unsigned long v = snmp_fold_field(mib->tcp, e.entry);
		if (e.entry == (int)tcp_mib::MaxConn)
			seq_printf(seq, " %ld", (long)v);
		else
			seq_printf(seq, " %lu", v);
	}
	udp_put(seq, "Udp", mib->udp);
	udp_put(seq, "UdpLite", mib->udplite);
	seq_putc(seq, '\n');
	return 0;
}

static int netstat_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;
	const struct netns_mib *mib = &net->ipv4.mib;
	const struct snmp_mib_name *order[126];

	netstat_names_in_order(order);
	seq_puts(seq, "TcpExt:");
	for (const auto *e : order)
		seq_printf(seq, " %s", e->name);
	seq_puts(seq, "\nTcpExt:");
	for (const auto *e : order)
		seq_printf(seq, " %lu", snmp_fold_field(mib->ext, e->entry));

	seq_puts(seq, "\nIpExt:");
	for (size_t i = SNMP4_IPSTATS; i < ARRAY_SIZE(snmp4_ip_all); i++)
		seq_printf(seq, " %s", snmp4_ip_all[i].name);
	seq_puts(seq, "\nIpExt:");
	for (size_t i = SNMP4_IPSTATS; i < ARRAY_SIZE(snmp4_ip_all); i++)
		seq_printf(seq, " %llu", (unsigned long long)snmp_fold_field64(mib->ip, snmp4_ip_all[i].entry));
	seq_putc(seq, '\n');
	mptcp_counters_show(seq);
	return 0;
}

static int ip_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_single("sockstat", 0444, net->proc_dir, sockstat_seq_show, nullptr))
		goto out_sockstat;
	if (!proc_create_net_single("netstat", 0444, net->proc_dir, netstat_seq_show, nullptr))
		goto out_netstat;
	if (!proc_create_net_single("snmp", 0444, net->proc_dir, snmp_seq_show, nullptr))
		goto out_snmp;
	return 0;

out_snmp:
	remove_proc_entry("netstat", net->proc_dir);
out_netstat:
	remove_proc_entry("sockstat", net->proc_dir);
out_sockstat:
	return -ENOMEM;
}

static void ip_proc_exit_net(struct net_namespace *net)
{
	remove_proc_entry("snmp", net->proc_dir);
	remove_proc_entry("netstat", net->proc_dir);
	remove_proc_entry("sockstat", net->proc_dir);
}

static struct pernet_operations ip_proc_ops = {.init = ip_proc_init_net, .exit = ip_proc_exit_net};

int ip_misc_proc_init(void)
{
	return register_pernet_subsys(&ip_proc_ops);
}

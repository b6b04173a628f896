// /proc/net/sockstat6, /proc/net/snmp6 and /proc/net/dev_snmp6/<device>:
// the IPv6 socket counts and the IPv6, ICMPv6 and UDP-over-IPv6 counters
// under their names. snmp6 prints the names in its own order, not in the
// order of the record.
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/ipv6_family.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <net/inet_frag.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/transp_v6.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>

// Tables pair a printed name with an index into a counter block, and shared printers walk them, so
// the tables alone fix the text and order of the lines. The namespace-wide counter file and the
// per-device files use the same IPv6 and ICMPv6 printers; the first adds the two UDP blocks, the
// second an interface index. Namespace setup stores the directory for the device files in
// net->ipv6.proc_dev_snmp6, and devices can register only while that pointer is set. A device file
// holds a bare pointer to its inet6_dev, so it must be unregistered before that record goes away.
extern struct proto rawv6_prot;

// The entry is a slot in the counter array, not a line number, so rows can be moved without
// touching the counters.
struct snmp6_name {
	const char *name;
	int entry;
};

#define IP6_NAME(n) {"Ip6" #n, (int)ipv6_mib::n}
static const struct snmp6_name snmp6_ipstats_list[] = {
	IP6_NAME(InReceives), IP6_NAME(InHdrErrors), IP6_NAME(InTooBigErrors), IP6_NAME(InNoRoutes),
	IP6_NAME(InAddrErrors), IP6_NAME(InUnknownProtos), IP6_NAME(InTruncatedPkts), IP6_NAME(InDiscards),
	IP6_NAME(InDelivers), IP6_NAME(OutForwDatagrams), IP6_NAME(OutRequests), IP6_NAME(OutDiscards),
	IP6_NAME(OutNoRoutes), IP6_NAME(ReasmTimeout), IP6_NAME(ReasmReqds), IP6_NAME(ReasmOKs),
	IP6_NAME(ReasmFails), IP6_NAME(FragOKs), IP6_NAME(FragFails), IP6_NAME(FragCreates),
	IP6_NAME(InMcastPkts), IP6_NAME(OutMcastPkts), IP6_NAME(InOctets), IP6_NAME(OutOctets),
	IP6_NAME(InMcastOctets), IP6_NAME(OutMcastOctets), IP6_NAME(InBcastOctets), IP6_NAME(OutBcastOctets),
	IP6_NAME(InNoECTPkts), IP6_NAME(InECT1Pkts), IP6_NAME(InECT0Pkts), IP6_NAME(InCEPkts),
	IP6_NAME(OutTransmits),
};
#undef IP6_NAME

#define ICMP6_NAME(n) {"Icmp6" #n, (int)icmpv6_mib::n}
static const struct snmp6_name snmp6_icmp6_list[] = {
	ICMP6_NAME(InMsgs), ICMP6_NAME(InErrors), ICMP6_NAME(OutMsgs),
	ICMP6_NAME(OutErrors), ICMP6_NAME(InCsumErrors), ICMP6_NAME(OutRateLimitHost),
};
#undef ICMP6_NAME

// Unlike the two macros above, this one stores the enumerator plus one, because the UDP blocks are
// indexed one slot further on. The printer uses the entry as it stands, so the shift has to happen
// here.
#define UDP6_NAME(prefix, n) {prefix #n, (int)udp_mib::n + 1}
static const struct snmp6_name snmp6_udp6_list[] = {
	UDP6_NAME("Udp6", InDatagrams), UDP6_NAME("Udp6", NoPorts), UDP6_NAME("Udp6", InErrors),
	UDP6_NAME("Udp6", OutDatagrams), UDP6_NAME("Udp6", RcvbufErrors), UDP6_NAME("Udp6", SndbufErrors),
	UDP6_NAME("Udp6", InCsumErrors), UDP6_NAME("Udp6", IgnoredMulti), UDP6_NAME("Udp6", MemErrors),
};
// UDP-Lite has no ignored-multicast line.
static const struct snmp6_name snmp6_udplite6_list[] = {
	UDP6_NAME("UdpLite6", InDatagrams), UDP6_NAME("UdpLite6", NoPorts), UDP6_NAME("UdpLite6", InErrors),
	UDP6_NAME("UdpLite6", OutDatagrams), UDP6_NAME("UdpLite6", RcvbufErrors),
	UDP6_NAME("UdpLite6", SndbufErrors), UDP6_NAME("UdpLite6", InCsumErrors), UDP6_NAME("UdpLite6", MemErrors),
};
#undef UDP6_NAME

// The ICMPv6 types with a name of their own; the others are printed by number only.
static const struct {
	// Doubles as the slot of the received count; the sent count of the same type lies 256 slots
	// higher.
	u8 type;
	const char *name;
} icmp6_type_names[] = {
	{1, "DestUnreachs"}, {2, "PktTooBigs"}, {3, "TimeExcds"}, {4, "ParmProblems"}, {128, "Echos"},
	{129, "EchoReplies"}, {130, "GroupMembQueries"}, {131, "GroupMembResponses"},
	{132, "GroupMembReductions"}, {133, "RouterSolicits"}, {134, "RouterAdvertisements"},
	{135, "NeighborSolicits"}, {136, "NeighborAdvertisements"}, {137, "Redirects"}, {143, "MLDv2Reports"},
};

u64 snmp6_ip6_read(struct net_namespace *net, ipv6_mib f)
{
	return snmp_read(&net->ipv6.mib6.ip6.mibs[(int)f]);
}

static void snmp6_seq_show_ip6(struct seq_file *seq, const struct ipstats6_mib *mib, struct net_namespace *net)
{
	for (const auto &e : snmp6_ipstats_list) {
		// A missing record prints as zeros, so a reader finds the same set of lines either way.
		u64 v = mib ? snmp_read(&mib->mibs[e.entry]) : 0;
		seq_printf(seq, "%-32s\t%llu\n", e.name, (unsigned long long)v);
	}
}

// Prints three groups: the general counters, the named types and then the raw type numbers. Either
// record may be null; the first two groups then show zeros and the third stays empty.
static void snmp6_seq_show_icmp6(struct seq_file *seq, const struct icmpv6_mib_device *icmp,
				 const struct icmpv6msg_mib_device *msg)
{
	for (const auto &e : snmp6_icmp6_list)
		seq_printf(seq, "%-32s\t%lu\n", e.name, icmp ? snmp_read(&icmp->mibs[e.entry]) : 0UL);
	// By name, received then sent, printed even at zero.
	char name[32];
	for (int out = 0; out <= 1; out++)
		for (const auto &t : icmp6_type_names) {
			// Echo replies have type 129, so the received count is slot 129 and the sent count is
			// slot 256 + 129 = 385.
			int i = out * 256 + t.type;
			// The longest result, Icmp6OutNeighborAdvertisements, takes 30 characters and a
			// terminator, which just fits the 32 bytes. A longer type name needs a larger buffer,
			// or snprintf cuts it short.
			snprintf(name, sizeof(name), "Icmp6%s%s", out ? "Out" : "In", t.name);
			seq_printf(seq, "%-32s\t%lu\n", name, msg ? snmp_read(&msg->mibs[i]) : 0UL);
		}
	// By number, only what was seen.
	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		// Named types are not skipped here, so a type that was seen appears both under its name
		// and under its number.
		unsigned long v = msg ? snmp_read(&msg->mibs[i]) : 0;
		if (!v)
			continue;
		// Undoes the slot arithmetic: slot 385 has bit 0x100 set and 129 in its low byte, which
		// gives Icmp6OutType129.
		snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", (unsigned int)(i & 0xff));
		seq_printf(seq, "%-32s\t%lu\n", name, v);
	}
}

// Has no null case, unlike the two printers above: the block must exist and reach the largest
// entry in the list.
static void snmp6_seq_show_list(struct seq_file *seq, const struct snmp6_name *list, size_t n,
				const unsigned long *block)
{
	for (size_t i = 0; i < n; i++)
		seq_printf(seq, "%-32s\t%lu\n", list[i].name, snmp_read(&block[list[i].entry]));
}

static int snmp6_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;
	struct netns_mib6 *mib = &net->ipv6.mib6;

	snmp6_seq_show_ip6(seq, &mib->ip6, net);
	snmp6_seq_show_icmp6(seq, &mib->icmp6, &mib->icmp6msg);
	snmp6_seq_show_list(seq, snmp6_udp6_list, ARRAY_SIZE(snmp6_udp6_list), mib->udp6);
	snmp6_seq_show_list(seq, snmp6_udplite6_list, ARRAY_SIZE(snmp6_udplite6_list), mib->udplite6);
	return 0;
}

static int sockstat6_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;

	struct fqdir *frags = net->ipv6.fqdir;
	// A namespace without a fragment record reports zero queues and zero memory instead of failing
	// the read.
	unsigned int frag_queues = frags ? (unsigned int)atomic_read(&frags->table.nelems) : 0;
	unsigned long frag_mem = frags ? (unsigned long)atomic_read(&frags->mem) : 0;

	seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(net, &tcpv6_prot));
	seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udp6_prot));
	seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplite6_prot));
	seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
	seq_printf(seq, "FRAG6: inuse %u memory %lu\n", frag_queues, frag_mem);
	return 0;
}

static int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
	struct inet6_dev *idev = (struct inet6_dev *)seq->private_;

	seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
	snmp6_seq_show_ip6(seq, ip6_dev_stats(idev), nullptr);
	snmp6_seq_show_icmp6(seq, (const struct icmpv6_mib_device *)idev->stats.icmpv6dev,
			     (const struct icmpv6msg_mib_device *)idev->stats.icmpv6msgdev);
	return 0;
}

// Needs the namespace directory, so it returns -ENOENT before ipv6_proc_init_net has finished or
// after ipv6_proc_exit_net. The file gets the name the device has at this moment.
int snmp6_register_dev(struct inet6_dev *idev)
{
	if (!idev || !idev->dev)
		return -EINVAL;
	struct net_namespace *net = dev_net(idev->dev);
	if (!net->ipv6.proc_dev_snmp6)
		return -ENOENT;
	struct proc_dir_entry *p =
		proc_create_single_data(idev->dev->name, 0444, net->ipv6.proc_dev_snmp6, snmp6_dev_seq_show, idev);
	if (!p)
		return -ENOMEM;
	// Kept because the removal works from this pointer and not from the device name.
	idev->snmp_proc = p;
	return 0;
}

int snmp6_unregister_dev(struct inet6_dev *idev)
{
	if (!idev || !idev->dev)
		return -EINVAL;
	struct net_namespace *net = dev_net(idev->dev);
	if (!net->ipv6.proc_dev_snmp6)
		return -ENOENT;
	// Without a stored entry the device was not registered or is already unregistered, so a second
	// call returns -EINVAL.
	if (!idev->snmp_proc)
		return -EINVAL;
	proc_remove(idev->snmp_proc);
	idev->snmp_proc = nullptr;
	return 0;
}

// Creates all three entries or none: each failure label removes what was made before it, in
// reverse order, and falls through to the next.
static int ipv6_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_single("sockstat6", 0444, net->proc_dir, sockstat6_seq_show, nullptr))
		return -ENOMEM;
	if (!proc_create_net_single("snmp6", 0444, net->proc_dir, snmp6_seq_show, nullptr))
		goto out_sockstat6;
	net->ipv6.proc_dev_snmp6 = proc_mkdir("dev_snmp6", net->proc_dir);
	if (!net->ipv6.proc_dev_snmp6)
		goto out_snmp6;
	return 0;

out_snmp6:
	remove_proc_entry("snmp6", net->proc_dir);
out_sockstat6:
	remove_proc_entry("sockstat6", net->proc_dir);
	return -ENOMEM;
}

static void ipv6_proc_exit_net(struct net_namespace *net)
{
	remove_proc_entry("sockstat6", net->proc_dir);
	remove_proc_entry("dev_snmp6", net->proc_dir);
	// Cleared so that later register and unregister calls for devices of this namespace return
	// -ENOENT instead of using a removed directory.
	net->ipv6.proc_dev_snmp6 = nullptr;
	remove_proc_entry("snmp6", net->proc_dir);
}

static struct pernet_operations ipv6_proc_ops = {.init = ipv6_proc_init_net, .exit = ipv6_proc_exit_net};

int ipv6_misc_proc_setup(void)
{
	return register_pernet_subsys(&ipv6_proc_ops);
}

void ipv6_misc_proc_exit(void)
{
	unregister_pernet_subsys(&ipv6_proc_ops);
}

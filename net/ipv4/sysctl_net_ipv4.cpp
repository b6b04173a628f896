// /proc/sys/net/ipv4: the global settings (initial namespace only) and
// the per-namespace ones, with the handlers that check ranges against
// each other. Entries join the per-namespace table as their owners'
// settings are built.
#include <net/tcp_cong.h>
#include <net/tcp.h>
#include <net/tcp_ulp.h>
#include <net/inet_hashtables.h>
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
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <crypto/utils.h>

// Publishes the IPv4, TCP, UDP and ICMP settings under net/ipv4 and turns reads and writes of them
// into accesses to kernel variables. One static table covers system-wide values and is registered
// for init_net; a second is written against init_net's fields, and other namespaces get a copy
// whose data pointers are moved to their own record. Plain entries go straight to the stock proc
// handlers, while special ones recover the namespace from the entry's data pointer, usually parse
// into a local buffer through a temporary ctl_table, check the result and then store it. Boot
// registers the global table first and the per-namespace operations after it.
static int ip_local_port_range_min = 1;
static int ip_local_port_range_max = 65535;
static int ip_privileged_port_min;
static int ip_privileged_port_max = 65535;
// 4294967295 is (gid_t)-1, the value that stands for no group, so the largest gid a write may name
// is one below it.
static unsigned long gid_max_value = 4294967294UL;
static int sysctl_tcp_low_latency;
// Bounds of 8-bit settings are read as unsigned ints.
static unsigned int u8_zero;
static unsigned int u8_one = 1;
static unsigned int u8_two = 2;
static unsigned int u8_255 = 255;
static unsigned int u8_three = 3;
static unsigned int uint_one = 1;
// 4095 is 0xfff, the low twelve bits. With uint_one as the lower bound, a written mask must have
// at least one of these bits set and none above them.
static unsigned int fib_multipath_hash_fields_all_mask = 4095;
// Bounds are passed by address through extra1 and extra2, so each limit needs an object of its
// own. The type must match what the handler reads: these are for handlers that work on ints, and
// the unsigned ones above for the u8 and unsigned handlers. Namespace copies of the table keep
// pointing at these same objects, so changing one would move the limit everywhere.
static int int_zero;
static int int_one = 1;
static int int_two = 2;
static int int_four = 4;
static int int_31 = 31;
static int int_minus_31 = -31;
static int int_48 = 48;
static int int_127 = 127;
static int int_255 = 255;
static int int_256 = 256;
static int int_1000 = 1000;
static int int_65535 = 65535;
static int int_86400 = 86400;
static unsigned int tcp_probe_interval_max = 42949672;
static unsigned int tcp_child_ehash_entries_max = 16777216;
static unsigned int udp_child_hash_entries_max = 65536;
static unsigned int fib_sync_mem_min = 64 * 1024;
static unsigned int fib_sync_mem_max = 64 * 1024 * 1024;

// Goes from a field's address back to the namespace that holds it. This works for a child
// namespace because its table copy has data moved into its own record. The field named here must
// be the very one the table entry points at, or the result is a pointer to the wrong place.
#define NET_FROM_FIELD(ptr, field) container_of((ptr), struct net_namespace, field)

/* ---- Port ranges ---- */

static void set_local_port_range(struct net_namespace *net, const int range[2])
{
	// Stores a range the caller has already checked; nothing is refused here.
	struct netns_inet *in = &net->ipv4.inet;
	// The lowest bit of the XOR is 0 when both ends are odd or both even. For 32768 and 60999 it
	// is 1, so there is no warning; for 32768 and 61000 it is 0, which warns but still stores the
	// range.
	bool same_parity = !((range[0] ^ range[1]) & 1);

	// The seqlock makes the two ends change as a pair, so a reader that retries never keeps an old
	// low end with a new high one. Bottom halves are off meanwhile, because a softirq reader on
	// this CPU would otherwise spin on a write that cannot finish. The warned flag is also changed
	// under this lock, which keeps the message to one per namespace.
	write_seqlock_bh(&in->ip_local_ports_lock);
	if (same_parity && !in->ip_local_ports_warned) {
		in->ip_local_ports_warned = true;
		pr_err_ratelimited("ip_local_port_range: prefer different parity for start/end values.\n");
	}
	in->ip_local_ports_range[0] = range[0];
	in->ip_local_ports_range[1] = range[1];
	write_sequnlock_bh(&in->ip_local_ports_lock);
}

// Reads and writes go through a local pair, so a write that fails to parse or fails a check leaves
// the live range as it was. Together with ipv4_privileged_ports it keeps the low end of the range
// at or above the first unprivileged port: each handler tests its new value against the other's
// current one.
static int ipv4_local_port_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ip_local_ports_range);
	int range[2];

	// The pair starts as the current range, which is what a read prints.
	inet_get_local_port_range(net, &range[0], &range[1]);
	struct ctl_table tmp = {.procname = nullptr, .data = &range, .maxlen = sizeof(range), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = &ip_local_port_range_min, .extra2 = &ip_local_port_range_max};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// The table bounds only hold each number within 1 to 65535; how the two relate is checked
	// here. With the first unprivileged port at 1024, "1000 60999" is refused because 1000 is
	// below 1024, and "40000 30000" because it is reversed. Equal ends are accepted.
	if (write && ret == 0) {
		// No range may reach below the ports that need privilege.
		if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock))
			return -EINVAL;
		set_local_port_range(net, range);
	}
	return ret;
}

// The other half of the rule in ipv4_local_port_range: the first unprivileged port may rise only
// as far as the low end of the local port range. To raise it further, an administrator must move
// the range up first.
static int ipv4_privileged_ports(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.sysctl_ip_prot_sock);
	// Parsing into a copy matters here, since the comparison with the port range comes after the
	// parse and a refused number must not reach the live setting.
	int pports = READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock);
	struct ctl_table tmp = {.procname = nullptr, .data = &pports, .maxlen = sizeof(pports), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = &ip_privileged_port_min, .extra2 = &ip_privileged_port_max};
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		int low, high;

		inet_get_local_port_range(net, &low, &high);
		// Equality is allowed. With a range of 32768 to 60999, writing 32768 succeeds and 32769
		// gives -EINVAL.
		if (pports > low)
			return -EINVAL;
		// A single int needs no seqlock; the marked store pairs with the READ_ONCE in both port
		// handlers.
		WRITE_ONCE(net->ipv4.inet.sysctl_ip_prot_sock, pports);
	}
	return ret;
}

/* ---- Ping groups ---- */

static void inet_get_ping_group_range_table(const struct ctl_table *table, kgid_t *low, kgid_t *high)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ping_group_range);
	unsigned int seq;

	// Copies the two ids and starts over if a writer was active meanwhile. Until the loop ends,
	// low and high may come from different writes, so the caller must not look at them earlier.
	do {
		seq = read_seqbegin(&net->ipv4.inet.ping_group_range_lock);
		*low = net->ipv4.inet.ping_group_range[0];
		*high = net->ipv4.inet.ping_group_range[1];
	} while (read_seqretry(&net->ipv4.inet.ping_group_range_lock, seq));
}

static void set_ping_group_range(const struct ctl_table *table, kgid_t low, kgid_t high)
{
	// Expects ids already turned into kernel gids and, for an empty range, already replaced by the
	// 1 and 0 pair.
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.ping_group_range);

	// Both ends change inside one write section, which is what the retry loop in
	// inet_get_ping_group_range_table relies on.
	write_seqlock(&net->ipv4.inet.ping_group_range_lock);
	net->ipv4.inet.ping_group_range[0] = low;
	net->ipv4.inet.ping_group_range[1] = high;
	write_sequnlock(&net->ipv4.inet.ping_group_range_lock);
}

// The range is kept in kernel gids but shown and accepted in the numbering of the caller's user
// namespace, so the same setting can read differently to callers in different namespaces.
static int ipv4_ping_group_range(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct user_namespace *user_ns = current_user_ns();
	// Unsigned longs, because proc_doulongvec_minmax does the parsing; a gid above 2147483647
	// would not fit a signed int.
	unsigned long urange[2];
	kgid_t low, high;

	inet_get_ping_group_range_table(table, &low, &high);
	// The munged form never fails: a gid with no mapping in the caller's namespace is shown as the
	// overflow gid.
	urange[0] = from_kgid_munged(user_ns, low);
	urange[1] = from_kgid_munged(user_ns, high);
	struct ctl_table tmp = {.procname = nullptr, .data = &urange, .maxlen = sizeof(urange), .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = &gid_max_value};
	int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// An id the caller's namespace does not map comes back invalid and the write is refused.
		// This test precedes the one for a reversed range, so even "1 0" needs both gids to be
		// mapped.
		low = make_kgid(user_ns, (gid_t)urange[0]);
		high = make_kgid(user_ns, (gid_t)urange[1]);
		if (!gid_valid(low) || !gid_valid(high))
			return -EINVAL;
		// A reversed range means nobody.
		if (urange[1] < urange[0] || high < low) {
			// No gid is both at least 1 and at most 0, so this pair matches no group. The order is
			// tested again on kernel ids because a mapping can turn it round: if 0 maps to 5000
			// and 1 to 3000, the range "0 1" becomes 5000 to 3000 and is stored as empty.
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
	// The handler gets the real table entry, so the byte is already in the namespace when the
	// notifiers run and a listener can read the new value from there.
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);

	// Reads and refused writes send nothing. A successful write sends the event even when it
	// repeats the old value, since the two are not compared.
	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, net);
	return ret;
}

static int proc_fib_multipath_hash_policy(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.fib.sysctl_fib_multipath_hash_policy);
	int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);

	// The policy and the field mask raise the same event. A listener is told the namespace but not
	// which of the two settings changed.
	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
	return ret;
}

static int proc_fib_multipath_hash_fields(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.fib.sysctl_fib_multipath_hash_fields);
	// The entry's bounds are 1 and 4095, so a mask of zero is refused before it is stored and no
	// event follows.
	int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
	return ret;
}

/* ---- Table sizes ---- */

static int proc_udp_hash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	// The child-size setting serves only to find the namespace; the number shown is worked out
	// from the table in use.
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.inet.sysctl_udp_child_hash_entries);
	// The mask is one less than the number of slots: a mask of 255 gives 256, shown as -256 in a
	// child namespace that uses the global table.
	int udp_hash_entries = (int)net->ipv4.inet.udp_table->mask + 1;

	// A child namespace sharing the global table shows its size negative.
	if (!net_eq(net, &init_net) && net->ipv4.inet.udp_table == &udp_table)
		udp_hash_entries = -udp_hash_entries;
	// The handler is pointed at the local number, so nothing it does can alter the hash table or
	// the child-size setting.
	struct ctl_table tmp = {.procname = nullptr, .data = &udp_hash_entries, .maxlen = sizeof(int),
				.mode = table->mode, .type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = nullptr};
	return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

static int proc_tcp_ehash_entries(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.sysctl_tcp_child_ehash_entries);
	const struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row.hashinfo;
	// Without a hashinfo the size reads as 0. Otherwise the sign tells whose table it is, decided
	// here by the pernet flag, where the UDP handler compares table pointers. The initial
	// namespace always shows its size positive.
	int tcp_ehash_entries = hinfo ? (int)hinfo->ehash_mask + 1 : 0;

	// A child namespace sharing the global table shows its size negative.
	if (hinfo && !net_eq(net, &init_net) && !hinfo->pernet)
		tcp_ehash_entries = -tcp_ehash_entries;
	struct ctl_table tmp = {.procname = nullptr, .data = &tcp_ehash_entries, .maxlen = sizeof(int),
				.mode = table->mode, .type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = nullptr};
	return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

/* ---- TCP's Fast Open ---- */

static int proc_tfo_blackhole_detect_timeout(const struct ctl_table *table, int write, void *buffer,
					     size_t *lenp, loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.sysctl_tcp_fastopen_blackhole_timeout);
	// Stores straight into the namespace, with a lower bound of 0 from the table. When the write
	// is refused, the count of earlier disables stays as it is.
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	// A new timeout starts the detection afresh.
	if (write && ret == 0)
		atomic_set(&net->ipv4.tfo_active_disable_times, 0);
	return ret;
}

/* ---- TCP's Fast Open keys ---- */

// Up to two keys of four 8-digit words joined by hyphens, a comma between.
#define TCP_FASTOPEN_KEY_BUF_LENGTH 74

// Shows or replaces the Fast Open keys as text. The entry's data is the tcp_fastopen setting and
// is used only to find the namespace; the text lives in a temporary buffer. After the buffer is
// allocated, every path runs to the end of the function so that the key material is wiped, hence
// the break instead of a return when parsing fails.
static int proc_tcp_fastopen_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct net_namespace *net = NET_FROM_FIELD(table->data, ipv4.sysctl_tcp_fastopen);
	u8 key[TCP_FASTOPEN_KEY_MAX * TCP_FASTOPEN_KEY_LENGTH] = {};
	// One key takes 4 * 8 digits and 3 hyphens, 35 characters, so two keys and the comma take 71
	// and fit the 74. The extra byte is for the terminating NUL.
	struct ctl_table tbl = {.procname = nullptr, .data = nullptr, .maxlen = TCP_FASTOPEN_KEY_BUF_LENGTH + 1,
				.mode = table->mode, .type = 0, .proc_handler = nullptr, .poll = nullptr,
				.extra1 = nullptr, .extra2 = nullptr};
	char *text = (char *)kzalloc(tbl.maxlen, GFP_KERNEL);
	int ret;

	if (!text)
		return -ENOMEM;
	tbl.data = text;
	if (!write) {
		// Each word is four key bytes read as a little-endian number; zeros when no key is set.
		int n = tcp_fastopen_get_cipher(net, nullptr, (u64 *)key);
		int off = 0;
		if (!n)
			n = 1;
		// Appends the keys at a growing offset, each with whatever room is left. Key bytes 01 02
		// 03 04 print as 04030201.
		for (int i = 0; i < n; i++) {
			const u8 *k = key + i * TCP_FASTOPEN_KEY_LENGTH;
			off += snprintf(text + off, tbl.maxlen - off, "%s%08x-%08x-%08x-%08x", i ? "," : "",
					get_unaligned_le32(k), get_unaligned_le32(k + 4), get_unaligned_le32(k + 8),
					get_unaligned_le32(k + 12));
		}
	}
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// The text is cut at its first comma. With no comma, backup stays null, the loop below
		// runs once and the reset receives no second key.
		char *backup = strchr(text, ',');
		char *parts[2] = {text, backup};
		u32 w[4];
		// Overwrites the comma to end the first key, then moves the second pointer past it. backup
		// itself still points at the comma's place and from here on only tells that a second key
		// was given.
		if (backup)
			*parts[1]++ = '\0';
		// Each part must give four hexadecimal words. A trailing comma leaves an empty second
		// part, which gives none, so the whole write fails with -EINVAL.
		for (int i = 0; i < 2 && parts[i] && ret == 0; i++) {
			if (sscanf(parts[i], "%x-%x-%x-%x", &w[0], &w[1], &w[2], &w[3]) != 4) {
				ret = -EINVAL;
				break;
			}
			// Undoes the conversion done for reading: the word 04030201 becomes the bytes 01 02 03
			// 04, so text that was read can be written back to give the same key.
			for (int j = 0; j < 4; j++)
				put_unaligned_le32(w[j], key + i * TCP_FASTOPEN_KEY_LENGTH + j * 4);
		}
		// The keys are handed over only once all parts have parsed; a bad backup key therefore
		// leaves the primary unchanged too.
		if (ret == 0)
			ret = tcp_fastopen_reset_cipher(net, nullptr, key, backup ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr);
	}
	// A plain memset of a local array about to go out of scope could be optimised away; this form
	// is not. The text buffer holds the same keys and is cleared as it is freed.
	memzero_explicit(key, sizeof(key));
	kfree_sensitive(text);
	return ret;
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

	// Loads the current default first, so a read prints it. A write replaces it in this local
	// buffer, not in the namespace.
	tcp_ca_default_name(net, val);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// Whether the name can be used is for the setter to decide, and its error becomes the result
	// of the write.
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(net, val);
	return ret;
}

// One size for the allocation, for the limit given to the fill callback and for proc_dostring, so
// none of them can run past the others.
#define TCP_CA_BUF_MAX 2048

// A list of registered names as one line; store, when given, takes a written one.
static int proc_tcp_name_list(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			      void (*fill)(char *buf, size_t maxlen), int (*store)(char *val))
{
	struct ctl_table tbl = {.procname = nullptr, .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = table->mode,
				.type = 0, .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr,
				.extra2 = nullptr};

	// The buffer is not zeroed, so fill has to leave a terminated string even when there are no
	// names to list.
	tbl.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	fill((char *)tbl.data, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// Without a store callback, written text would just be dropped with the buffer; the entries
	// that pass none have mode 0444.
	if (store && write && ret == 0)
		ret = store((char *)tbl.data);
	// The buffer goes away here, so a store callback must copy whatever it wants to keep from the
	// string.
	kfree(tbl.data);
	return ret;
}

static int proc_tcp_available_congestion_control(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos)
{
	return proc_tcp_name_list(table, write, buffer, lenp, ppos, tcp_ca_list_available, nullptr);
}

static int proc_tcp_available_ulp(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	return proc_tcp_name_list(table, write, buffer, lenp, ppos, tcp_ulp_list_available, nullptr);
}

// A write replaces the list of algorithms unprivileged sockets may choose.
static int proc_allowed_congestion_control(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					   loff_t *ppos)
{
	return proc_tcp_name_list(table, write, buffer, lenp, ppos, tcp_ca_list_allowed,
				  tcp_set_allowed_congestion_control);
}

/* ---- The tables ---- */

static struct ctl_table ipv4_table[] = {
	{.procname = "tcp_max_orphans", .data = &sysctl_tcp_max_orphans, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	// Kept for programs that set it; nothing reads it.
	{.procname = "tcp_low_latency", .data = &sysctl_tcp_low_latency, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "tcp_available_ulp", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
	 .proc_handler = proc_tcp_available_ulp},
	{.procname = "icmp_msgs_per_sec", .data = &sysctl_icmp_msgs_per_sec, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &int_zero},
	{.procname = "icmp_msgs_burst", .data = &sysctl_icmp_msgs_burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &int_zero},
	{.procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "fib_sync_mem", .data = &sysctl_fib_sync_mem, .maxlen = sizeof(sysctl_fib_sync_mem), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax, .extra1 = &fib_sync_mem_min, .extra2 = &fib_sync_mem_max},
};

// Entries name fields of init_net. For other namespaces these addresses act as a template that
// ipv4_sysctl_init_net shifts.
#define NS(field) (&init_net.ipv4.field)
// For fields that are a single byte: the handler and maxlen both work on one u8, so the field's
// type must agree. Null bounds leave the byte's full range of 0 to 255.
#define U8_ENTRY(name, field, lo, hi)                                                                      \
	{.procname = name, .data = NS(field), .maxlen = sizeof(u8), .mode = 0644, .type = 0,                \
	 .proc_handler = proc_dou8vec_minmax, .poll = nullptr, .extra1 = lo, .extra2 = hi}
// For four-byte fields, with the handler chosen per entry. The handler also sets the unit: the
// jiffies ones take seconds, the ms_jiffies ones milliseconds, and both store jiffies.
#define INT_ENTRY(name, field, handler, lo, hi)                                                            \
	{.procname = name, .data = NS(field), .maxlen = sizeof(int), .mode = 0644, .type = 0,               \
	 .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi}
// TCP keeps its small settings in ints: the same bounds, checked as ints.
#define TCP_SMALL(name, field, lo, hi) INT_ENTRY(name, field, proc_dointvec_minmax, lo, hi)
// Keeps an int setting within what a byte could hold: 255 is accepted, 256 and -1 are refused.
#define TCP_BYTE(name, field) TCP_SMALL(name, field, &int_zero, &int_255)

// TCP's nanosecond settings are ints; the long handler reads them as such only where the two agree.
static_assert(sizeof(long) == sizeof(int), "tcp_comp_sack_*_ns are edited as longs");

// The data of an entry must either point inside init_net or be null. A pointer to any other
// variable would be shifted along with the rest for a child namespace and end up at unrelated
// memory; values shared by the whole system belong in ipv4_table or behind a handler that needs no
// data. An entry with null data becomes read-only in child namespaces.
static struct ctl_table ipv4_net_table[] = {
	INT_ENTRY("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec, nullptr, nullptr),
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
	TCP_SMALL("tcp_ecn", sysctl_tcp_ecn, &int_zero, &int_two),
	TCP_SMALL("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, &int_zero, &int_one),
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
	TCP_BYTE("tcp_fwmark_accept", sysctl_tcp_fwmark_accept),
	U8_ENTRY("tcp_l3mdev_accept", inet.sysctl_tcp_l3mdev_accept, &u8_zero, &u8_one),
	TCP_BYTE("tcp_mtu_probing", sysctl_tcp_mtu_probing),
	INT_ENTRY("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, proc_dointvec_minmax, &int_48, &int_65535),
	INT_ENTRY("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, proc_dointvec_minmax, &int_48, &int_65535),
	INT_ENTRY("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("tcp_probe_interval", sysctl_tcp_probe_interval, proc_douintvec_minmax, nullptr,
		  &tcp_probe_interval_max),
	U8_ENTRY("igmp_link_local_mcast_reports", inet.sysctl_igmp_llm_reports, nullptr, nullptr),
	INT_ENTRY("igmp_max_memberships", inet.sysctl_igmp_max_memberships, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("igmp_max_msf", inet.sysctl_igmp_max_msf, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("igmp_qrv", inet.sysctl_igmp_qrv, proc_dointvec_minmax, &int_one, nullptr),
	{.procname = "tcp_congestion_control", .data = NS(tcp_congestion_control), .maxlen = TCP_CA_NAME_MAX,
	 .mode = 0644, .type = 0, .proc_handler = proc_tcp_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	/* The congestion-control lists are the whole system's: no value in the namespace. */
	{.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0444,
	 .type = 0, .proc_handler = proc_tcp_available_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX, .mode = 0644,
	 .type = 0, .proc_handler = proc_allowed_congestion_control, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	INT_ENTRY("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies, nullptr, nullptr),
	TCP_BYTE("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
	INT_ENTRY("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies, nullptr, nullptr),
	TCP_SMALL("tcp_syn_retries", sysctl_tcp_syn_retries, &int_one, &int_127),
	TCP_BYTE("tcp_synack_retries", sysctl_tcp_synack_retries),
	TCP_BYTE("tcp_syncookies", sysctl_tcp_syncookies),
	U8_ENTRY("tcp_migrate_req", sysctl_tcp_migrate_req, &u8_zero, &u8_one),
	INT_ENTRY("tcp_reordering", sysctl_tcp_reordering, proc_dointvec, nullptr, nullptr),
	TCP_BYTE("tcp_retries1", sysctl_tcp_retries1),
	TCP_BYTE("tcp_retries2", sysctl_tcp_retries2),
	TCP_BYTE("tcp_orphan_retries", sysctl_tcp_orphan_retries),
	INT_ENTRY("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies, nullptr, nullptr),
	{.procname = "tcp_notsent_lowat", .data = NS(sysctl_tcp_notsent_lowat), .maxlen = sizeof(unsigned int),
	 .mode = 0644, .type = 0, .proc_handler = proc_douintvec, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	TCP_SMALL("tcp_tw_reuse", sysctl_tcp_tw_reuse, &int_zero, &int_two),
	INT_ENTRY("tcp_max_syn_backlog", sysctl_tcp_max_syn_backlog, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec, nullptr, nullptr),
	/* Anchored on "tcp_fastopen": the handler finds the namespace from it. */
	{.procname = "tcp_fastopen_key", .data = NS(sysctl_tcp_fastopen), .maxlen = TCP_FASTOPEN_KEY_BUF_LENGTH,
	 .mode = 0600, .type = 0, .proc_handler = proc_tcp_fastopen_key, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	INT_ENTRY("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout,
		  proc_tfo_blackhole_detect_timeout, &int_zero, nullptr),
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
	TCP_BYTE("tcp_sack", sysctl_tcp_sack),
	TCP_BYTE("tcp_window_scaling", sysctl_tcp_window_scaling),
	TCP_BYTE("tcp_timestamps", sysctl_tcp_timestamps),
	TCP_SMALL("tcp_early_retrans", sysctl_tcp_early_retrans, &int_zero, &int_four),
	TCP_BYTE("tcp_recovery", sysctl_tcp_recovery),
	TCP_BYTE("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
	TCP_BYTE("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
	TCP_BYTE("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
	TCP_BYTE("tcp_stdurg", sysctl_tcp_stdurg),
	TCP_BYTE("tcp_rfc1337", sysctl_tcp_rfc1337),
	TCP_BYTE("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
	TCP_BYTE("tcp_fack", sysctl_tcp_fack),
	INT_ENTRY("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec, nullptr, nullptr),
	TCP_BYTE("tcp_dsack", sysctl_tcp_dsack),
	TCP_SMALL("tcp_app_win", sysctl_tcp_app_win, &int_zero, &int_31),
	INT_ENTRY("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, proc_dointvec_minmax, &int_minus_31, &int_31),
	TCP_BYTE("tcp_frto", sysctl_tcp_frto),
	TCP_BYTE("tcp_no_metrics_save", sysctl_tcp_no_metrics_save),
	TCP_SMALL("tcp_no_ssthresh_metrics_save", sysctl_tcp_no_ssthresh_metrics_save, &int_zero, &int_one),
	TCP_BYTE("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
	TCP_BYTE("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
	TCP_BYTE("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
	INT_ENTRY("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec, nullptr, nullptr),
	INT_ENTRY("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec, nullptr, nullptr),
	TCP_SMALL("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &int_one, &int_255),
	TCP_BYTE("tcp_tso_rtt_log", sysctl_tcp_tso_rtt_log),
	INT_ENTRY("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, proc_dointvec_minmax, &int_zero, &int_86400),
	TCP_SMALL("tcp_autocorking", sysctl_tcp_autocorking, &int_zero, &int_one),
	INT_ENTRY("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies, nullptr,
		  nullptr),
	INT_ENTRY("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, proc_dointvec_minmax, &int_zero, &int_1000),
	INT_ENTRY("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, proc_dointvec_minmax, &int_zero, &int_1000),
	{.procname = "tcp_wmem", .data = NS(sysctl_tcp_wmem), .maxlen = sizeof(init_net.ipv4.sysctl_tcp_wmem),
	 .mode = 0644, .type = 0, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &int_one,
	 .extra2 = nullptr},
	{.procname = "tcp_rmem", .data = NS(sysctl_tcp_rmem), .maxlen = sizeof(init_net.ipv4.sysctl_tcp_rmem),
	 .mode = 0644, .type = 0, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &int_one,
	 .extra2 = nullptr},
	{.procname = "tcp_comp_sack_delay_ns", .data = NS(sysctl_tcp_comp_sack_delay_ns), .maxlen = sizeof(long),
	 .mode = 0644, .type = 0, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "tcp_comp_sack_slack_ns", .data = NS(sysctl_tcp_comp_sack_slack_ns), .maxlen = sizeof(long),
	 .mode = 0644, .type = 0, .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	TCP_BYTE("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr),
	TCP_SMALL("tcp_reflect_tos", sysctl_tcp_reflect_tos, &int_zero, &int_one),
	{.procname = "tcp_ehash_entries", .data = NS(sysctl_tcp_child_ehash_entries), .maxlen = sizeof(int),
	 .mode = 0444, .type = 0, .proc_handler = proc_tcp_ehash_entries, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "tcp_child_ehash_entries", .data = NS(sysctl_tcp_child_ehash_entries),
	 .maxlen = sizeof(unsigned int), .mode = 0644, .type = 0, .proc_handler = proc_douintvec_minmax,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = &tcp_child_ehash_entries_max},
	{.procname = "udp_hash_entries", .data = NS(inet.sysctl_udp_child_hash_entries), .maxlen = sizeof(int),
	 .mode = 0444, .type = 0, .proc_handler = proc_udp_hash_entries, .poll = nullptr, .extra1 = nullptr,
	 .extra2 = nullptr},
	{.procname = "udp_child_hash_entries", .data = NS(inet.sysctl_udp_child_hash_entries),
	 .maxlen = sizeof(unsigned int), .mode = 0644, .type = 0, .proc_handler = proc_douintvec_minmax,
	 .poll = nullptr, .extra1 = nullptr, .extra2 = &udp_child_hash_entries_max},
	INT_ENTRY("udp_rmem_min", inet.sysctl_udp_rmem_min, proc_dointvec_minmax, &int_one, nullptr),
	INT_ENTRY("udp_wmem_min", inet.sysctl_udp_wmem_min, proc_dointvec_minmax, &int_one, nullptr),
	U8_ENTRY("fib_notify_on_flag_change", inet.sysctl_fib_notify_on_flag_change, &u8_zero, &u8_two),
	TCP_SMALL("tcp_plb_enabled", sysctl_tcp_plb_enabled, &int_zero, &int_one),
	TCP_SMALL("tcp_plb_idle_rehash_rounds", sysctl_tcp_plb_idle_rehash_rounds, &int_zero, &int_31),
	TCP_SMALL("tcp_plb_rehash_rounds", sysctl_tcp_plb_rehash_rounds, &int_zero, &int_31),
	TCP_BYTE("tcp_plb_suspend_rto_sec", sysctl_tcp_plb_suspend_rto_sec),
	INT_ENTRY("tcp_plb_cong_thresh", sysctl_tcp_plb_cong_thresh, proc_dointvec_minmax, &int_zero, &int_256),
	TCP_SMALL("tcp_syn_linear_timeouts", sysctl_tcp_syn_linear_timeouts, &int_zero, &int_127),
	TCP_SMALL("tcp_shrink_window", sysctl_tcp_shrink_window, &int_zero, &int_one),
};

// Gives a namespace its settings directory and its bitmap of reserved ports. The initial namespace
// uses the static table itself; the others get a private copy, which has to live as long as the
// registration.
static int ipv4_sysctl_init_net(struct net_namespace *net)
{
	struct ctl_table *table = ipv4_net_table;

	if (!net_eq(net, &init_net)) {
		// The static table is never edited for a child, because its addresses are the starting
		// point for each later copy. Bounds and handlers are copied as pointers and stay shared.
		table = (struct ctl_table *)kmemdup(table, sizeof(ipv4_net_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		for (size_t i = 0; i < ARRAY_SIZE(ipv4_net_table); i++) {
			// A field keeps the same offset in every namespace. If init_net were at 0x5000 and net
			// at 0x9000, an entry at 0x5120 would move by 0x4000 to 0x9120. Null marks an entry
			// without a field, and shifting it would make a bogus address;
			// tcp_allowed_congestion_control is such an entry and goes from 0644 to 0444.
			if (table[i].data) {
				// The same field in this namespace's record.
				table[i].data = (char *)table[i].data + ((char *)net - (char *)&init_net);
			} else {
				// Global values stay read-only outside the initial namespace.
				table[i].mode &= ~0222;
			}
		}
	}
	// The header is kept in the namespace because the exit path needs it both to unregister and to
	// find the table again.
	net->ipv4.inet.ipv4_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ARRAY_SIZE(ipv4_net_table));
	if (!net->ipv4.inet.ipv4_hdr)
		goto err_reg;
	// One bit for each of the 65536 port numbers makes 8192 bytes. Zeroed memory means no port is
	// reserved at first. The table entry refers to this pointer, not to the bitmap itself.
	net->ipv4.inet.sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	if (!net->ipv4.inet.sysctl_local_reserved_ports)
		goto err_ports;
	return 0;

// The labels undo the steps in reverse: a failed bitmap allocation unregisters the table and falls
// through to free the copy, while a failed registration enters at the second label.
err_ports:
	unregister_net_sysctl_table(net->ipv4.inet.ipv4_hdr);
err_reg:
	// The initial namespace registered the static array, which must not be passed to kfree.
	if (!net_eq(net, &init_net))
		kfree(table);
	return -ENOMEM;
}

static void ipv4_sysctl_exit_net(struct net_namespace *net)
{
	kfree(net->ipv4.inet.sysctl_local_reserved_ports);
	net->ipv4.inet.sysctl_local_reserved_ports = nullptr;
	// The table's address is kept nowhere else, so it is taken from the header before the header
	// is unregistered. The copy is freed only after that, when the registration no longer refers
	// to it.
	const struct ctl_table *table = net->ipv4.inet.ipv4_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.inet.ipv4_hdr);
	if (!net_eq(net, &init_net))
		kfree(table);
}

// Ties the two functions to the life of a namespace: init runs for each one set up, exit when it
// is torn down.
static struct pernet_operations ipv4_sysctl_ops = {.init = ipv4_sysctl_init_net, .exit = ipv4_sysctl_exit_net};

// Registers the global table for the initial namespace alone, so those entries do not appear in
// other namespaces. Both tables go into the same net/ipv4 directory, so a name may be used in only
// one of them.
int sysctl_ipv4_init(void)
{
	struct ctl_table_header *hdr = register_net_sysctl_sz(&init_net, "net/ipv4", ipv4_table, ARRAY_SIZE(ipv4_table));
	if (!hdr)
		return -ENOMEM;
	// Registering the operations also runs init for namespaces that already exist, the initial one
	// included, so this can fail for lack of memory. The global table is then withdrawn, so that a
	// failed start leaves neither table behind.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
// Runs once during boot, at the device initcall stage.
device_initcall(sysctl_ipv4_init);

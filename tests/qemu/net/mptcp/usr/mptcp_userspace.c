// The user-space path manager from user mode: with "pm_type" 1 and a
// subscriber to "mptcp_pm_events", an MPTCP connection over 127.0.0.1 is
// named by the token of its CREATED event; the program announces
// 127.0.0.2 with id 5 and opens a subflow 127.0.0.2 -> 127.0.0.1 on it
// ("mptcp: userspace subflow ok"). The MPTCP-level queries then see it: the
// 80-byte summary counts one join subflow, the address query returns two
// pairs and the full query both arrays. Destroying the join subflow counts
// RmSubflow once ("mptcp: destroy ok"); TCP_NODELAY set on the connection
// reads back 1.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/sockios.h"

// Plays the path manager's part over generic netlink: it learns the connection's token from an
// event and then names that token in each command. main runs in a fixed order, because later steps
// use earlier results: the token drives the commands, and the address query yields the join's port
// that the destroy command needs. Requests share req_buf and seq, so they run one at a time. The
// system-wide "pm_type" is switched before the connection is made and set back at the end. Failed
// checks are counted and the run goes on, unless the family can't be resolved.
#define IPPROTO_MPTCP 262
#define SOL_MPTCP 284
#define SOL_TCP_LEVEL 6
#define TCP_NODELAY_OPT 1
#define PORT 6264
#define IFF_UP 0x1
#define SOL_NETLINK_LEVEL 270
#define NLSO_JOIN 1
#define RECV_DONTWAIT 0x40

enum { CMD_ANNOUNCE = 8, CMD_SUBFLOW_CREATE = 10, CMD_SUBFLOW_DESTROY = 11 };
enum { A_ADDR = 1, A_TOKEN = 4, A_ADDR_REMOTE = 6 };
enum { ADDR_FAMILY = 1, ADDR_ID = 2, ADDR_ADDR4 = 3, ADDR_PORT = 5, ADDR_FLAGS = 6 };
enum { EA_TOKEN = 1, EA_SERVER_SIDE = 18 };
enum { EV_CREATED = 1 };
#define FLAG_SIGNAL 0x01

// The records of the MPTCP-level queries, as the kernel lays them out.
struct conn_info {
	// The fields add up to 80 bytes: 8 up to pad0, 8 for flags and token, 24 for the sequence
	// numbers, 8 up to retransmits and 32 for the byte counts. main checks that length, so a field
	// can't be added or moved without breaking the query.
	uint8_t subflows, add_addr_signaled, add_addr_accepted, subflows_max;
	uint8_t add_addr_signal_max, add_addr_accept_max;
	uint16_t pad0;
	uint32_t flags, token;
	uint64_t write_seq, snd_una, rcv_nxt;
	uint8_t local_addr_used, local_addr_max, csum_enabled, pad1;
	uint32_t retransmits;
	uint64_t bytes_retrans, bytes_sent, bytes_received, bytes_acked;
};
struct subflow_query {
	uint32_t size_query, num_subflows, size_kernel, size_user;
};
struct addr_pair {
	// Each address is padded from 16 to 128 bytes, which makes a pair 256.
	struct sockaddr_in local;
	unsigned char lpad[112];
	struct sockaddr_in remote;
	unsigned char rpad[112];
};
struct full_query {
	// 24 bytes of sizes and counts, 16 for the two array addresses and 80 for info give the 120
	// that main expects back.
	uint32_t size_tcpinfo_kernel, size_tcpinfo_user, size_sfinfo_kernel, size_sfinfo_user;
	uint32_t num_subflows, size_arrays_user;
	uint64_t subflow_info, tcp_info;
	struct conn_info info;
};
struct subflow_entry {
	// The id and a pair make 260 bytes, passed to the kernel as size_sfinfo_user.
	uint32_t id;
	struct addr_pair addrs;
};

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static int failures;
static unsigned char req_buf[512], rx_buf[16384];
static uint32_t seq = 1;
// Filled in by on_family(); main stops if the id is still 0 or the group still negative.
static int family_id, events_group = -1;

static void fail(const char *what, long v)
{
	printf("mptcp: FAILED %s %ld\n", what, v);
	failures++;
}

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

static const struct nlattr *attrs_of(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

// Raises seq and writes both headers. The same seq then goes to nl_reply_init(), so that the
// answer is matched to this request.
static void start(struct nl_request *req, uint16_t type, uint8_t cmd, uint16_t flags)
{
	struct genlmsghdr g = {cmd, 1, 0};
	nl_request_init(req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, ++seq);
	nl_request_put(req, &g, sizeof(g));
}

static int on_family(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1], *grp;
	int rem;

	(void)arg;
	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID])
		return -74;
	family_id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (!tb[NLCTRL_ATTR_MCAST_GROUPS])
		return 0;
	nla_for_each_nested(grp, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
		const struct nlattr *g[3];
		if (nla_index(g, 2, nla_data(grp), nla_len(grp)) || !g[NLCTRL_NEST_GROUP_NAME] ||
		    !g[NLCTRL_NEST_GROUP_NUMBER])
			continue;
		// Only this group's number is kept; main uses it to subscribe ev.
		if (!strcmp(nla_data(g[NLCTRL_NEST_GROUP_NAME]), "mptcp_pm_events"))
			events_group = (int)nla_get_u32(g[NLCTRL_NEST_GROUP_NUMBER]);
	}
	return 0;
}

static int resolve(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	start(&req, GENL_CTRL_ID, NLCTRL_CMD_GETFAMILY, 0);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, "mptcp_pm");
	nl_reply_init(&reply, seq, on_family, 0);
	return nl_transact(fd, &req, &reply);
}

static int no_data(const struct nlmsghdr *m, void *arg)
{
	(void)m, (void)arg;
	return 0;
}

// Writes one address as a nested attribute. A negative id, a port of 0 or flags of 0 leave that
// attribute out. addr is in network byte order, port in host order.
static void put_addr(struct nl_request *req, uint16_t type, uint32_t addr, int id, uint16_t port, uint32_t flags)
{
	struct nlattr *nest = nl_nest_start(req, type);
	nl_attr_put_u16(req, ADDR_FAMILY, AF_INET);
	if (id >= 0)
		nl_attr_put_u8(req, ADDR_ID, (uint8_t)id);
	nl_attr_put_u32(req, ADDR_ADDR4, addr);
	if (port)
		nl_attr_put_u16(req, ADDR_PORT, port);
	if (flags)
		nl_attr_put_u32(req, ADDR_FLAGS, flags);
	nl_nest_end(req, nest);
}

// A command on the connection of token, with its local and (when given) remote address.
static int command(int fd, uint8_t cmd, uint32_t token, uint32_t laddr, int lid, uint16_t lport, uint32_t flags,
		   uint32_t raddr, uint16_t rport)
{
	struct nl_request req;
	struct nl_reply reply;
	start(&req, (uint16_t)family_id, cmd, 0);
	nl_attr_put_u32(&req, A_TOKEN, token);
	put_addr(&req, A_ADDR, laddr, lid, lport, flags);
	// Announcing needs no peer address, so raddr 0 leaves the remote part out. The remote never
	// carries an id.
	if (raddr)
		put_addr(&req, A_ADDR_REMOTE, raddr, -1, rport, 0);
	nl_reply_init(&reply, seq, no_data, 0);
	return nl_transact(fd, &req, &reply);
}

static char netstat[65536];

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

static void read_netstat(void)
{
	int fd = (int)syscall(5, "/proc/net/netstat", 0, 0);
	long got = 0, n = fd;
	while (fd >= 0 && got < (long)sizeof(netstat) - 1 && (n = read(fd, netstat + got, sizeof(netstat) - 1 - got)) > 0)
		got += n;
	netstat[got] = 0;
	if (fd >= 0)
		close(fd);
}

// Searches the snapshot of the last read_netstat(), so that has to be called first to see new
// values.
static long counter(const char *name)
{
	char *hdr = find(netstat, "MPTcpExt:");
	char *vals = hdr ? find(hdr + 1, "MPTcpExt:") : 0;
	if (!vals)
		return -1;
	char *h = hdr + 9, *v = vals + 9;
	size_t n = strlen(name);
	while (*h && *h != '\n') {
		while (*h == ' ')
			h++;
		while (*v == ' ')
			v++;
		char *end = h;
		while (*end && *end != ' ' && *end != '\n')
			end++;
		long val = 0;
		while (*v >= '0' && *v <= '9')
			val = val * 10 + (*v++ - '0');
		// Both length and bytes must agree; otherwise the walk goes on to the next name and its
		// value.
		if ((size_t)(end - h) == n && !memcmp(h, name, n))
			return val;
		h = end;
	}
	return -1;
}

static void nap_ms(long ms)
{
	// Good for less than a second, since the seconds field is 0.
	struct timespec ts = {0, ms * 1000000L};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

// The token of the first CREATED event of a client-side connection, or 0.
static uint32_t client_token(int fd)
{
	for (;;) {
		// Doesn't block: an empty queue gives 0, and main naps and tries again.
		long n = recvfrom(fd, rx_buf, sizeof(rx_buf), RECV_DONTWAIT, 0, 0);
		if (n <= 0)
			return 0;
		long off = 0;
		while (off + 20 <= n) {
			const struct nlmsghdr *m = (const struct nlmsghdr *)(rx_buf + off);
			// Stops at a length that is too short to advance or runs past the received bytes.
			if (m->nlmsg_len < 20 || off + (long)m->nlmsg_len > n)
				break;
			const struct nlattr *tb[EA_SERVER_SIDE + 1];
			// Both ends live in this kernel, so the accepting side can raise a CREATED event too.
			// The side attribute must be present and 0, otherwise the commands could address the
			// wrong end.
			if (m->nlmsg_type == family_id && rx_buf[off + 16] == EV_CREATED &&
			    !nla_index(tb, EA_SERVER_SIDE, attrs_of(m), attrs_len(m)) && tb[EA_TOKEN] && tb[EA_SERVER_SIDE] &&
			    *(const uint8_t *)nla_data(tb[EA_SERVER_SIDE]) == 0)
				return nla_get_u32(tb[EA_TOKEN]);
			off += (m->nlmsg_len + 3) & ~3u;
		}
	}
}

static int write_setting(const char *path, const char *v)
{
	int fd = (int)syscall(5, path, 1, 0);
	long r = fd < 0 ? fd : write(fd, v, strlen(v));
	if (fd >= 0)
		close(fd);
	return r < 0 ? (int)r : 0;
}

int main(void)
{
	lo_up();
	// Set before the sockets are opened, so that the connection starts under the user-space path
	// manager.
	long r = write_setting("/proc/sys/net/mptcp/pm_type", "1");
	if (r)
		fail("pm_type", r);
	int fd = nl_open(NETLINK_GENERIC, 0);
	if (fd < 0 || (r = resolve(fd)) || !family_id || events_group < 0) {
		fail("resolve", fd < 0 ? fd : r ? r : events_group);
		return 1;
	}
	// A separate socket for events, joined before connect() because CREATED is not repeated for
	// late subscribers.
	int ev = nl_open(NETLINK_GENERIC, 0);
	if (ev < 0 || (r = setsockopt(ev, SOL_NETLINK_LEVEL, NLSO_JOIN, &events_group, sizeof(events_group))))
		fail("subscribe", ev < 0 ? ev : r);

	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(PORT);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int l = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
	if (l < 0 || (r = bind(l, (struct sockaddr *)&sin, sizeof(sin))) || (r = listen(l, 4)))
		fail("listener", l < 0 ? l : r);
	int c = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
	if (c < 0 || (r = connect(c, (struct sockaddr *)&sin, sizeof(sin))))
		fail("connect", c < 0 ? c : r);
	int a = accept(l, 0, 0);
	if (a < 0)
		fail("accept", a);
	// Data both ways: each side has the other's key and data ACKs, so joins are admitted.
	char byte = 'x';
	if (write(a, &byte, 1) != 1 || read(c, &byte, 1) != 1 || write(c, &byte, 1) != 1 || read(a, &byte, 1) != 1)
		fail("exchange", -1);

	uint32_t token = 0;
	// Tries for about a second, 20 times 50 ms.
	for (int i = 0; i < 20 && !token; i++) {
		token = client_token(ev);
		if (!token)
			nap_ms(50);
	}
	if (!token)
		fail("no CREATED event", 0);

	// Kept in network byte order, as put_addr() and the comparisons with sin_addr expect.
	const uint32_t lo1 = htonl(0x7f000001), lo2 = htonl(0x7f000002);
	r = command(fd, CMD_ANNOUNCE, token, lo2, 5, 0, FLAG_SIGNAL, 0, 0);
	if (r)
		fail("announce", r);
	// Uses the announced address and its id 5. The local port is 0, so the kernel picks it and the
	// address query has to reveal it. PORT goes in host order here, unlike in sin_port.
	r = command(fd, CMD_SUBFLOW_CREATE, token, lo2, 5, 0, 0, lo1, PORT);
	long joined = 0;
	// Up to 5 seconds for the third ACK; skipped altogether if the command was refused.
	for (int i = 0; i < 50 && !r; i++) {
		nap_ms(100);
		read_netstat();
		joined = counter("MPJoinAckRx");
		if (joined >= 1)
			break;
	}
	if (!r && joined == 1)
		printf("mptcp: userspace subflow ok\n");
	else
		printf("mptcp: FAILED subflow create %ld joined %ld\n", r, joined), failures++;

	struct conn_info info;
	socklen_t len = 200;
	r = getsockopt(c, SOL_MPTCP, 1, &info, &len);
	// len comes back as the size of the record that was written.
	if (!r && len == 80)
		printf("mptcp: info %u subflows %u\n", len, info.subflows);
	else
		fail("info", r ? r : (long)len);

	// Room for the 16-byte header and two pairs of 256 bytes, 528 in all.
	static unsigned char buf[16 + 2 * 256];
	// The caller gives the header size and the pair size; the kernel fills in the two zeros, and
	// the header is copied back out after the call.
	struct subflow_query q = {16, 0, 0, 256};
	memcpy(buf, &q, sizeof(q));
	len = sizeof(buf);
	r = getsockopt(c, SOL_MPTCP, 3, buf, &len);
	memcpy(&q, buf, sizeof(q));
	uint16_t join_port = 0;
	int pairs = 0;
	// Limited to 2 because buf holds no more, even if the kernel reports a higher count.
	for (unsigned int i = 0; !r && i < q.num_subflows && i < 2; i++) {
		struct addr_pair p;
		// Pair 0 starts at byte 16 and pair 1 at byte 272.
		memcpy(&p, buf + 16 + i * 256, sizeof(p));
		if (p.local.sin_family == AF_INET && p.remote.sin_addr.s_addr == lo1)
			pairs++;
		// The join is the pair whose local address is 127.0.0.2. Its port is turned to host order
		// for the destroy command.
		if (p.local.sin_addr.s_addr == lo2)
			join_port = ntohs(p.local.sin_port);
	}
	if (!r && q.num_subflows == 2 && q.size_kernel == 256 && len == sizeof(buf) && pairs == 2 && join_port)
		printf("mptcp: addrs %d pairs\n", pairs);
	else
		printf("mptcp: FAILED addrs %ld n %u len %u pairs %d\n", r, q.num_subflows, len, pairs), failures++;

	static struct subflow_entry entries[2];
	static unsigned char tcpinfo[2][248];
	struct full_query f;
	memset(&f, 0, sizeof(f));
	// These three tell the kernel how large each element is and that both arrays have room for
	// two.
	f.size_tcpinfo_user = 248;
	f.size_sfinfo_user = sizeof(struct subflow_entry);
	f.size_arrays_user = 2;
	// The record holds addresses as 64-bit numbers; the cast through unsigned long keeps the
	// pointer's value.
	f.subflow_info = (uint64_t)(unsigned long)entries;
	f.tcp_info = (uint64_t)(unsigned long)tcpinfo;
	len = sizeof(f);
	// Two subflows are listed while info.subflows must be 1, since that field leaves out the first
	// one.
	r = getsockopt(c, SOL_MPTCP, 4, &f, &len);
	// Byte 0 of a TCP information record is the state: 1, established.
	if (!r && len == 120 && f.num_subflows == 2 && f.info.subflows == 1 && entries[0].id == 1 && entries[1].id == 2 &&
	    tcpinfo[0][0] == 1 && tcpinfo[1][0] == 1)
		printf("mptcp: full %u subflows\n", f.num_subflows);
	else
		printf("mptcp: FAILED full %ld len %u n %u ids %u %u\n", r, len, f.num_subflows, entries[0].id,
		       entries[1].id),
			failures++;

	// The join is named by both addresses and ports, with no id. This comes after the queries,
	// which expect two subflows.
	r = command(fd, CMD_SUBFLOW_DESTROY, token, lo2, -1, join_port, 0, lo1, PORT);
	nap_ms(100);
	read_netstat();
	long rm = counter("RmSubflow");
	if (!r && rm == 1)
		printf("mptcp: destroy ok\n");
	else
		printf("mptcp: FAILED destroy %ld RmSubflow %ld\n", r, rm), failures++;

	// got starts at 0, so the 1 checked below must come from the kernel.
	int one = 1, got = 0;
	len = sizeof(got);
	if (setsockopt(c, SOL_TCP_LEVEL, TCP_NODELAY_OPT, &one, sizeof(one)) ||
	    getsockopt(c, SOL_TCP_LEVEL, TCP_NODELAY_OPT, &got, &len) || got != 1)
		fail("nodelay", got);
	else
		printf("mptcp: nodelay %d\n", got);

	close(c);
	close(a);
	close(l);
	write_setting("/proc/sys/net/mptcp/pm_type", "0");
	return failures != 0;
}

// The in-kernel path manager from user mode: resolves "mptcp_pm" and its
// event group through "nlctrl", sets the limits to 2 and 2, adds the
// endpoint 127.0.0.2 (announced and used for subflows, so that the
// accepting side's announcement reaches the client as its first segment
// and completes its handshake), dumps it back as id 1 and subscribes to
// "mptcp_pm_events". An MPTCP connection over 127.0.0.1 then gets a join
// subflow from 127.0.0.2: one connection's token shows CREATED,
// ESTABLISHED and SUB_ESTABLISHED, and the join counters show one SYN,
// one SYN-ACK and one third ACK ("mptcp: join ok"). As an unprivileged
// user an endpoint can no longer be added (-1) but the limits can still
// be read ("mptcp: pm ok").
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

// Sends requests on one generic netlink socket and collects events on a second, so replies and
// events stay apart. Each request is built by start() in the shared req_buf under a new seq, which
// the reply handling then takes, so requests must run one after another. resolve() comes first,
// because the later requests use family_id as their message type. The events and the counters in
// /proc/net/netstat are then compared with what a single join leaves behind. A failed check is
// counted and the run goes on, except when the socket or the family can't be had.
#define IPPROTO_MPTCP 262
#define PORT 6263
#define IFF_UP 0x1
#define SYS_SETUID 23
#define SOL_NETLINK_LEVEL 270
#define NLSO_JOIN 1
#define RECV_DONTWAIT 0x40

// The family's commands, attributes and events.
enum { CMD_ENDP_ADD = 1, CMD_ENDP_GET = 3, CMD_LIMITS_SET = 5, CMD_LIMITS_GET = 6 };
enum { A_ADDR = 1, A_RCV_ADD_ADDRS = 2, A_SUBFLOWS = 3 };
enum { ADDR_FAMILY = 1, ADDR_ID = 2, ADDR_ADDR4 = 3, ADDR_FLAGS = 6 };
enum { EA_TOKEN = 1 };
enum { EV_CREATED = 1, EV_ESTABLISHED = 2, EV_CLOSED = 3, EV_SUB_ESTABLISHED = 10 };
#define FLAG_SIGNAL 0x01
#define FLAG_SUBFLOW 0x02

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static int failures;
static unsigned char req_buf[512], rx_buf[16384];
// Raised before use, so the first request carries 2.
static uint32_t seq = 1;
// The values 0 and -1 mean not resolved yet; main gives up if either is still there after
// resolve().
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
	// Three bytes, so the name's terminating NUL is copied too.
	memcpy(ifr.name, "lo", 3);
	// The current flags are read first, so that setting IFF_UP keeps the others.
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

// The attributes start after the 16-byte netlink header and the 4-byte generic netlink header.
static const struct nlattr *attrs_of(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

// Begins a request in req_buf and overwrites the one before it. The caller passes the raised seq
// on to nl_reply_init() before it starts another request.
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
	// A reply that can't be parsed or has no family id gives -74 (EBADMSG), which resolve() hands
	// to main.
	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID])
		return -74;
	family_id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	// Without groups the handler still succeeds; events_group stays -1 and main reports that.
	if (!tb[NLCTRL_ATTR_MCAST_GROUPS])
		return 0;
	nla_for_each_nested(grp, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
		// Slots 0 to 2, because nla_index() is given 2 as the highest attribute type.
		const struct nlattr *g[3];
		// A group that lacks its name or number is skipped, so the search goes on with the next
		// one.
		if (nla_index(g, 2, nla_data(grp), nla_len(grp)) || !g[NLCTRL_NEST_GROUP_NAME] ||
		    !g[NLCTRL_NEST_GROUP_NUMBER])
			continue;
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

// The handler for commands that only need a success or error result; a data message is accepted
// and ignored.
static int no_data(const struct nlmsghdr *m, void *arg)
{
	(void)m, (void)arg;
	return 0;
}

static int set_limits(int fd, uint32_t accept, uint32_t subflows)
{
	struct nl_request req;
	struct nl_reply reply;
	start(&req, (uint16_t)family_id, CMD_LIMITS_SET, 0);
	nl_attr_put_u32(&req, A_RCV_ADD_ADDRS, accept);
	nl_attr_put_u32(&req, A_SUBFLOWS, subflows);
	nl_reply_init(&reply, seq, no_data, 0);
	return nl_transact(fd, &req, &reply);
}

// addr is in network byte order. No id is sent, so the kernel picks one, and main expects 1 for
// this first endpoint.
static int add_endpoint(int fd, uint32_t addr, uint32_t flags)
{
	struct nl_request req;
	struct nl_reply reply;
	start(&req, (uint16_t)family_id, CMD_ENDP_ADD, 0);
	// The address attributes have to be put between the start and the end of this nest to become
	// part of A_ADDR.
	struct nlattr *nest = nl_nest_start(&req, A_ADDR);
	nl_attr_put_u16(&req, ADDR_FAMILY, AF_INET);
	nl_attr_put_u32(&req, ADDR_ADDR4, addr);
	nl_attr_put_u32(&req, ADDR_FLAGS, flags);
	nl_nest_end(&req, nest);
	nl_reply_init(&reply, seq, no_data, 0);
	return nl_transact(fd, &req, &reply);
}

struct dumped {
	int count, id;
	uint32_t addr, flags;
};

// Runs once for each endpoint message of the dump: count adds up, while id, addr and flags keep
// the last endpoint. They describe the whole list only when count is 1, which main checks.
static int on_endpoint(const struct nlmsghdr *m, void *arg)
{
	struct dumped *d = arg;
	// ep needs seven slots because ADDR_FLAGS, the highest type read here, is 6.
	const struct nlattr *tb[A_ADDR + 1], *ep[7];
	if (nla_index(tb, A_ADDR, attrs_of(m), attrs_len(m)) || !tb[A_ADDR] ||
	    nla_index(ep, 6, nla_data(tb[A_ADDR]), nla_len(tb[A_ADDR])) || !ep[ADDR_ID] || !ep[ADDR_ADDR4])
		return -74;
	d->count++;
	d->id = *(const uint8_t *)nla_data(ep[ADDR_ID]);
	d->addr = nla_get_u32(ep[ADDR_ADDR4]);
	// Missing flags count as 0 and are no error, unlike a missing id or address.
	d->flags = ep[ADDR_FLAGS] ? nla_get_u32(ep[ADDR_FLAGS]) : 0;
	return 0;
}

static int dump_endpoints(int fd, struct dumped *d)
{
	struct nl_request req;
	struct nl_reply reply;
	// on_endpoint() adds to count, so it must start at 0; an empty dump leaves it there.
	memset(d, 0, sizeof(*d));
	start(&req, (uint16_t)family_id, CMD_ENDP_GET, NLM_F_DUMP_REQ);
	nl_reply_init(&reply, seq, on_endpoint, d);
	return nl_transact(fd, &req, &reply);
}

struct limits_seen {
	uint32_t accept, subflows;
};

static int on_limits(const struct nlmsghdr *m, void *arg)
{
	struct limits_seen *l = arg;
	const struct nlattr *tb[A_SUBFLOWS + 1];
	if (nla_index(tb, A_SUBFLOWS, attrs_of(m), attrs_len(m)) || !tb[A_RCV_ADD_ADDRS] || !tb[A_SUBFLOWS])
		return -74;
	l->accept = nla_get_u32(tb[A_RCV_ADD_ADDRS]);
	l->subflows = nla_get_u32(tb[A_SUBFLOWS]);
	return 0;
}

static int get_limits(int fd, struct limits_seen *l)
{
	struct nl_request req;
	struct nl_reply reply;
	// Zeroed because main prints both limits even when the query fails.
	memset(l, 0, sizeof(*l));
	start(&req, (uint16_t)family_id, CMD_LIMITS_GET, 0);
	nl_reply_init(&reply, seq, on_limits, l);
	return nl_transact(fd, &req, &reply);
}

static char netstat[65536];

// Returns the first match or null. The scan ends at the NUL that read_netstat() puts behind the
// text.
static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

// Takes a fresh snapshot that counter() then searches, so counters looked up after one call belong
// to the same reading.
static void read_netstat(void)
{
	int fd = (int)syscall(5, "/proc/net/netstat", 0, 0);
	long got = 0, n = fd;
	// One read may return only a part, so it repeats until the end, an error or a full buffer,
	// leaving one byte for the NUL. If the open failed, got stays 0, the text is empty and
	// counter() returns -1.
	while (fd >= 0 && got < (long)sizeof(netstat) - 1 && (n = read(fd, netstat + got, sizeof(netstat) - 1 - got)) > 0)
		got += n;
	netstat[got] = 0;
	if (fd >= 0)
		close(fd);
}

// The value of an MPTcpExt counter: the header line names them, the next line holds the values.
static long counter(const char *name)
{
	char *hdr = find(netstat, "MPTcpExt:");
	// The search resumes one byte later, so that it finds the values line and not the header
	// again.
	char *vals = hdr ? find(hdr + 1, "MPTcpExt:") : 0;
	if (!vals)
		return -1;
	// Both pointers skip the 9 characters of "MPTcpExt:".
	char *h = hdr + 9, *v = vals + 9;
	size_t n = strlen(name);
	// Walks both lines a column at a time. With names "A Bc" and values "4 17", looking for "Bc"
	// reads 4 beside A, moves on and returns 17. The value is parsed even for a name that doesn't
	// match, since that is what moves v to the next column.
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
		// The lengths are compared as well, so a longer name that merely begins with the wanted
		// one doesn't match.
		if ((size_t)(end - h) == n && !memcmp(h, name, n))
			return val;
		h = end;
	}
	return -1;
}

// ms must stay below 1000: the seconds are fixed at 0 and the nanoseconds have to be under
// 1000000000. 100 ms becomes 100000000.
static void nap_ms(long ms)
{
	struct timespec ts = {0, ms * 1000000L};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

// Events seen per connection token: bit 0 CREATED, 1 ESTABLISHED, 2 SUB_ESTABLISHED, 3 CLOSED.
struct token_events {
	uint32_t token;
	int seen;
};
static struct token_events tokens[8];
static int ntokens;

// Empties the event queue without blocking and adds what it finds to tokens. The bits build up
// over several calls, so main can call it again after the close.
static void take_events(int fd)
{
	for (;;) {
		long n = recvfrom(fd, rx_buf, sizeof(rx_buf), RECV_DONTWAIT, 0, 0);
		if (n <= 0)
			return;
		long off = 0;
		// One datagram can hold several messages; each needs at least its 20 header bytes.
		while (off + 20 <= n) {
			const struct nlmsghdr *m = (const struct nlmsghdr *)(rx_buf + off);
			// A length under 20 could keep off from advancing, and one past n would read stale
			// bytes, so the rest of the datagram is dropped.
			if (m->nlmsg_len < 20 || off + (long)m->nlmsg_len > n)
				break;
			// Byte 16, the first after the netlink header, is the generic netlink command, here
			// the event number.
			int cmd = rx_buf[off + 16];
			const struct nlattr *tb[EA_TOKEN + 1];
			int bit = cmd == EV_CREATED ? 1 : cmd == EV_ESTABLISHED ? 2 : cmd == EV_SUB_ESTABLISHED ? 4 : cmd == EV_CLOSED ? 8 : 0;
			if (m->nlmsg_type == family_id && bit && !nla_index(tb, EA_TOKEN, attrs_of(m), attrs_len(m)) &&
			    tb[EA_TOKEN]) {
				uint32_t token = nla_get_u32(tb[EA_TOKEN]);
				int i;
				for (i = 0; i < ntokens && tokens[i].token != token; i++)
					;
				// A new token takes the next slot; once all 8 are in use, events of further tokens
				// are ignored.
				if (i == ntokens && ntokens < 8)
					tokens[ntokens++].token = token;
				if (i < ntokens)
					tokens[i].seen |= bit;
			}
			// Messages start at multiples of 4, so a length of 45 advances by 48.
			off += (m->nlmsg_len + 3) & ~3u;
		}
	}
}

int main(void)
{
	lo_up();
	int fd = nl_open(NETLINK_GENERIC, 0);
	if (fd < 0) {
		fail("netlink socket", fd);
		return 1;
	}
	long r = resolve(fd);
	if (r || !family_id || events_group < 0) {
		fail("resolve", r ? r : events_group);
		return 1;
	}
	printf("mptcp: family mptcp_pm\n");
	if ((r = set_limits(fd, 2, 2)))
		fail("limits", r);
	if ((r = add_endpoint(fd, htonl(0x7f000002), FLAG_SIGNAL | FLAG_SUBFLOW)))
		fail("endpoint", r);
	struct dumped d;
	r = dump_endpoints(fd, &d);
	if (r || d.count != 1 || d.id != 1 || d.addr != htonl(0x7f000002))
		fail("dump", r ? r : d.count);
	else
		printf("mptcp: endpoint %d flags %u\n", d.id, d.flags);

	// Subscribed before the connection is made, because multicast events sent earlier are not
	// delivered to a later subscriber.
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
	// Needs no second process: the kernel finishes the handshake from the listen queue, so
	// connect() returns before accept() is called.
	int a = accept(l, 0, 0);
	if (a < 0)
		fail("accept", a);

	long syn = 0, synack = 0, ack = 0;
	// Waits up to 5 seconds, 50 naps of 100 ms, as the join runs on its own after the connection
	// is up.
	for (int i = 0; i < 50; i++) {
		nap_ms(100);
		read_netstat();
		syn = counter("MPJoinSynRx");
		synack = counter("MPJoinSynAckRx");
		ack = counter("MPJoinAckRx");
		if (ack >= 1 && synack >= 1)
			break;
	}
	// Leaves the join's events time to reach ev before the queue is emptied.
	nap_ms(100);
	take_events(ev);
	int full = 0;
	// 7 is 1 + 2 + 4: CREATED, ESTABLISHED and SUB_ESTABLISHED all seen under one token.
	for (int i = 0; i < ntokens; i++)
		if (tokens[i].seen == 7)
			full++;
	if (syn == 1 && synack == 1 && ack == 1 && full >= 1)
		printf("mptcp: join ok\n");
	else
		printf("mptcp: FAILED join syn %ld synack %ld ack %ld tokens %d full %d\n", syn, synack, ack, ntokens, full),
			failures++;

	// Closing both ends ends the connection that carried the join with CLOSED.
	close(c);
	close(a);
	int closed = 0;
	// Up to 2 seconds; 15 is the 7 from before plus 8 for CLOSED.
	for (int i = 0; i < 20 && !closed; i++) {
		nap_ms(100);
		take_events(ev);
		for (int t = 0; t < ntokens; t++)
			if (tokens[t].seen == 15)
				closed++;
	}
	if (closed >= 1)
		printf("mptcp: close event ok\n");
	else
		printf("mptcp: FAILED no CLOSED event after the join (%d tokens)\n", ntokens), failures++;

	// Comes after the privileged steps, as the process can't return to root. fd was opened as
	// root, so the refusal below shows that the current user counts, not the opener.
	if (syscall(SYS_SETUID, 1000))
		fail("setuid", -1);
	r = add_endpoint(fd, htonl(0x7f000003), FLAG_SUBFLOW);
	struct limits_seen lim;
	long g = get_limits(fd, &lim);
	// -1 is EPERM. The limits must still be the 2 and 2 that set_limits() stored.
	if (r == -1 && g == 0 && lim.accept == 2 && lim.subflows == 2)
		printf("mptcp: pm ok\n");
	else
		printf("mptcp: FAILED unprivileged add %ld get %ld %u %u\n", r, g, lim.accept, lim.subflows), failures++;
	return failures != 0;
}

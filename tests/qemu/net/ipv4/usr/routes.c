// IPv4 routes from user mode: switches lo up and gives it 127.0.0.1/8
// over routing netlink (already there when lo came up: refused as
// existing), adds 10.9.0.0/16 through lo, finds it in a route dump with
// its table and scope, in /proc/net/route as its 127-character line, and
// the loopback address's local route in /proc/net/fib_trie; deletes the
// route and finds it gone. Then prints the static route settings and the
// fragment secret's setting. Prints "routes: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Takes one route on lo through its whole life and checks the kernel's view of it after each step.
// The request builders share req_buf and the running seq, and nl_transact finishes each exchange
// before the next one reuses them. Dumped messages go to print_route, which counts matches in
// found, while /proc text passes through file_buf, which each slurp overwrites. main depends on
// its order: link and /proc first, then address, add, checks, delete, checks again. Most problems
// only add to failures, which decides the exit status.
#define RTM_NEWADDR 20
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_TABLE 15
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

// Eight single bytes and one 32-bit word, 12 bytes without padding; print_route starts its
// attribute walk right behind them.
struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static unsigned char req_buf[256];
static uint32_t seq = 1;
static int failures;
static int found;

static int print_route(const struct nlmsghdr *m, void *arg)
{
	const struct rtmsg *rt = nlmsg_data(m);
	const struct nlattr *a;
	const unsigned char *dst = 0;
	// The header's table field holds only 8 bits, so a 32-bit RTA_TABLE attribute, when present,
	// replaces it.
	uint32_t table = rt->table;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWROUTE)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*rt), nlmsg_payload_len(m) - (int)sizeof(*rt), rem) {
		if (nla_type(a) == RTA_DST)
			dst = nla_data(a);
		else if (nla_type(a) == RTA_TABLE)
			table = nla_get_u32(a);
	}
	// A default route carries no RTA_DST and leaves dst null. Only the first two bytes are
	// compared, so any destination under 10.9 counts.
	if (dst && dst[0] == 10 && dst[1] == 9) {
		printf("route: %u.%u.%u.%u/%u table %u scope %u\n", dst[0], dst[1], dst[2], dst[3], rt->dst_len, table,
		       rt->scope);
		found++;
	}
	return 0;
}

static int dump(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};

	// found is static and must restart at zero, or the dump after the delete would still include
	// the earlier match.
	found = 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &rt, sizeof(rt));
	// The request took the same seq above; the increment belongs here, at its last use, so that
	// request and reply agree.
	nl_reply_init(&reply, seq++, print_route, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err) {
		printf("routes: dump %d\n", err);
		// A failed dump also returns 0 matches, so it is counted here, or it could pass for a
		// deleted route.
		failures++;
	}
	return found;
}

// 10.9.0.0/16 through lo (index 1), of link scope in the main table.
static int route(int fd, uint16_t type, uint16_t flags, struct nl_reply *reply)
{
	struct nl_request req;
	// In field order: AF_INET, /16, table 254 (main), protocol 4 (static), scope 253 (link), type
	// 1 (unicast). Add and delete send the same values, so the delete names the route that was
	// added.
	struct rtmsg rt = {2, 16, 0, 0, 254, 4, 253, 1, 0};
	unsigned char dst[4] = {10, 9, 0, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_OIF, 1);
	nl_reply_init(reply, seq++, 0, 0);
	return nl_transact(fd, &req, reply);
}

static int add_loopback_addr(int fd, struct nl_reply *reply)
{
	struct nl_request req;
	struct ifaddrmsg ifa = {2, 8, 0, 254, 1};
	unsigned char addr[4] = {127, 0, 0, 1};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	nl_reply_init(reply, seq++, 0, 0);
	return nl_transact(fd, &req, reply);
}

static char file_buf[8192];

// The whole file, NUL-terminated: its length or a negative error.
static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	long n, total = 0;

	if (fd < 0)
		return fd;
	// One read may return only part of a /proc file, hence the loop. It stops at 8191 bytes to
	// leave room for the NUL; a read error ends it like end of file.
	while (total < (long)sizeof(file_buf) - 1 && (n = read(fd, file_buf + total, sizeof(file_buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	file_buf[total] = 0;
	return total;
}

static const char *find(const char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

// The line of /proc/net/route for 10.9.0.0, its length and its text without the padding.
static void proc_route_line(void)
{
	if (slurp("/proc/net/route") < 0) {
		printf("routes: no /proc/net/route\n");
		failures++;
		return;
	}
	const char *line = find(file_buf, "lo\t0A090000");
	if (!line) {
		printf("routes: /proc/net/route has no line for 10.9.0.0\n");
		failures++;
		return;
	}
	int len = 0, text = 0;
	while (line[len] && line[len] != '\n') {
		// len counts the padding, text ends after the last non-space: "lo" followed by three
		// spaces gives len 5 and text 2.
		if (line[len] != ' ')
			text = len + 1;
		len++;
	}
	char out[160];
	memcpy(out, line, (size_t)text);
	out[text] = 0;
	// Tabs shown as '|' so that the console line is plain.
	for (int i = 0; i < text; i++)
		if (out[i] == '\t')
			out[i] = '|';
	printf("routes: proc %d %s\n", len, out);
	failures += len != 127;
}

static void setting(const char *path)
{
	long n = slurp(path);
	if (n > 0 && file_buf[n - 1] == '\n')
		file_buf[n - 1] = 0;
	// The path must start with this prefix, which is skipped: the first setting prints as
	// "route/max_size". A missing or empty file prints "(none)" and is not a failure.
	printf("routes: %s %s\n", path + sizeof("/proc/sys/net/ipv4/") - 1, n > 0 ? file_buf : "(none)");
}

int main(void)
{
	struct ifreq_flags ifr;
	struct nl_reply reply;
	int one = 1;

	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	// The flags were read first so that setting IFF_UP keeps the others.
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr))) {
		printf("routes: lo up %ld\n", r);
		return 1;
	}
	close(sfd);
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("routes: socket %d\n", fd);
		return 1;
	}
	// Asks the kernel to attach a message to its refusals, which the failure lines print from
	// error_text.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	int err = add_loopback_addr(fd, &reply);
	printf("routes: lo 127.0.0.1/8 %s\n", err == 0 ? "added" : err == -17 ? "present" : "refused");
	// -17 is EEXIST, the expected answer when the address is already there.
	failures += err != 0 && err != -17;

	// With NLM_F_EXCL a route that already exists is an error, so success means this call created
	// it.
	err = route(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &reply);
	if (err) {
		printf("routes: add %d %s\n", err, reply.error_text);
		failures++;
	}
	failures += dump(fd) != 1;
	proc_route_line();

	if (slurp("/proc/net/fib_trie") < 0) {
		printf("routes: no /proc/net/fib_trie\n");
		failures++;
	} else {
		int local = find(file_buf, "Local:") != 0, host = find(file_buf, "/8 host LOCAL") != 0;
		printf("routes: fib_trie Local: %s, /8 host LOCAL %s\n", local ? "yes" : "no", host ? "yes" : "no");
		failures += !local || !host;
	}

	err = route(fd, RTM_DELROUTE, 0, &reply);
	if (err) {
		printf("routes: delete %d %s\n", err, reply.error_text);
		failures++;
	} else {
		printf("route: deleted\n");
	}
	if (dump(fd)) {
		printf("routes: still there\n");
		failures++;
	}
	close(fd);

	setting("/proc/sys/net/ipv4/route/max_size");
	setting("/proc/sys/net/ipv4/route/gc_thresh");
	setting("/proc/sys/net/ipv4/route/gc_min_interval_ms");
	setting("/proc/sys/net/ipv4/ipfrag_secret_interval");
	if (!failures)
		printf("routes: ok\n");
	return failures ? 1 : 0;
}

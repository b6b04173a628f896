// IPv4 addresses from user mode: switches lo up with an interface request
// and lists its addresses over routing netlink (127.0.0.1/8 comes with
// it), adds 10.9.0.1/24 and 10.9.0.2/24 and lists again (the second is
// secondary), adds 10.9.0.1/24 once more and prints the refusal with its
// text, then turns forwarding on through /proc/sys/net/ipv4/ip_forward
// and reads what followed from the conf files. Prints "addrs: ok" when
// all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWADDR 20
#define RTM_GETADDR 22
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_LABEL 3
#define IFA_FLAGS 8
#define IFADDR_SECONDARY 0x01
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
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

static const char *scope_name(int scope)
{
	switch (scope) {
	case 0:
		return "global";
	case 253:
		return "link";
	case 254:
		return "host";
	default:
		return "other";
	}
}

static int print_addr(const struct nlmsghdr *m, void *arg)
{
	const struct ifaddrmsg *ifa = nlmsg_data(m);
	const struct nlattr *a;
	const unsigned char *local = 0;
	const char *label = "?";
	uint32_t flags = ifa->flags;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWADDR)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*ifa), nlmsg_payload_len(m) - (int)sizeof(*ifa), rem) {
		if (nla_type(a) == IFA_LOCAL)
			local = nla_data(a);
		else if (nla_type(a) == IFA_LABEL)
			label = nla_data(a);
		else if (nla_type(a) == IFA_FLAGS)
			flags = nla_get_u32(a);
	}
	if (!local)
		return -74;
	printf("addrs: %u: %s %u.%u.%u.%u/%u scope %s%s\n", ifa->index, label, local[0], local[1], local[2], local[3],
	       ifa->prefixlen, scope_name(ifa->scope), (flags & IFADDR_SECONDARY) ? " secondary" : "");
	return 0;
}

static void list(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {2, 0, 0, 0, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETADDR, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_reply_init(&reply, seq++, print_addr, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err) {
		printf("addrs: dump %d\n", err);
		failures++;
	}
}

static int add(int fd, uint8_t last, struct nl_reply *reply)
{
	struct nl_request req;
	struct ifaddrmsg ifa = {2, 24, 0, 0, 1};
	unsigned char addr[4] = {10, 9, 0, last};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	nl_reply_init(reply, seq++, 0, 0);
	return nl_transact(fd, &req, reply);
}

static int read_conf(const char *path)
{
	char buf[16] = {0};
	int fd = (int)syscall(5, path, 0, 0);

	if (fd < 0)
		return fd;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? buf[0] - '0' : -1;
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
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(sfd, SIOCSIFFLAGS, &ifr))) {
		printf("addrs: lo up %ld\n", r);
		return 1;
	}
	close(sfd);

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("addrs: socket %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	list(fd);
	for (uint8_t last = 1; last <= 2; last++) {
		int err = add(fd, last, &reply);
		if (err) {
			printf("addrs: add 10.9.0.%u %d\n", last, err);
			failures++;
		}
	}
	list(fd);
	int err = add(fd, 1, &reply);
	printf("addrs: %d %s\n", err, reply.error_text);
	failures += err != -17;
	close(fd);

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	int wfd = (int)syscall(5, "/proc/sys/net/ipv4/ip_forward", 1, 0);
	long w = wfd >= 0 ? write(wfd, "1\n", 2) : wfd;
	if (wfd >= 0)
		close(wfd);
	if (w != 2) {
		printf("addrs: ip_forward write %ld\n", w);
		failures++;
	}
	int fwd = read_conf("/proc/sys/net/ipv4/conf/lo/forwarding");
	int redirects = read_conf("/proc/sys/net/ipv4/conf/all/accept_redirects");
	printf("addrs: conf/lo/forwarding %d conf/all/accept_redirects %d\n", fwd, redirects);
	failures += fwd != 1 || redirects != 0;
	if (!failures)
		printf("addrs: ok\n");
	return failures ? 1 : 0;
}

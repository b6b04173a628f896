// IPv6 addresses over routing netlink from user mode: the /proc/net/if_inet6
// line of ::1 on lo; 2001:db8::5/64 added to lo with lifetimes of 2 s
// (preferred) and 4 s (valid), its dump line (not permanent), a second add
// refused with its text, the remaining lifetimes after 3 s (deprecated by
// then) and the address gone after 5 s; the "all"
// stable secret unreadable; the "default" forwarding value from a netconf
// query. Prints "v6addrnl: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWNETCONF 80
#define RTM_GETNETCONF 82
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_CACHEINFO 6
#define IFA_FLAGS 8
#define NETCONFA_IFINDEX 1
#define NETCONFA_FORWARDING 2
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1
#define AF6 10
#define CLOCK_MONOTONIC 1

// Header of an address message, sent as raw bytes. Its flags field has only 8 bits; the full 32
// travel in the IFA_FLAGS attribute.
struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};
_Static_assert(sizeof(struct ifaddrmsg) == 8, "ifaddrmsg");

// Lifetimes are in seconds. The two stamps are left at zero in a request.
struct cacheinfo {
	uint32_t preferred, valid, cstamp, tstamp;
};

// The ioctls see 16 + 4 + 12 = 32 bytes. flags and index share storage, so each ioctl overwrites
// what the one before left there.
struct ifreq_small {
	char name[16];
	union {
		short flags;
		int index;
	};
	char pad[12];
};

static char buf[8192];
// Every request is built here, so one must be finished before the next is started.
static unsigned char req_buf[256];
// Each request is built with the current value and its reply is matched against the same one; the
// increment sits in nl_reply_init, after the request has used it.
static uint32_t seq = 1;
static const unsigned char addr5[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// Returns a pointer into hay, not a copy, so the caller can cut the line in place.
static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return hay;
	return 0;
}

// Reads path into buf and terminates it. Returns the byte count, or the negative error of the open
// or of the last read; the stable_secret check depends on that read error being passed on.
static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	long total = 0, n;

	if (fd < 0)
		return fd;
	while (total < (long)sizeof(buf) - 1 && (n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return n < 0 ? n : total;
}

// Each ioctl runs only if the one before succeeded. The index is fetched last because it lands on
// the same bytes as the flags, and *index means something only when 0 is returned.
static int lo_up(int *index)
{
	struct ifreq_small ifr;
	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	// Adds the up bit to the flags just read, so the others keep their values.
	ifr.flags |= IFF_UP;
	if (!r)
		r = ioctl(sfd, SIOCSIFFLAGS, &ifr);
	if (!r)
		r = ioctl(sfd, SIOCGIFINDEX, &ifr);
	*index = ifr.index;
	close(sfd);
	return (int)r;
}

static void pause_seconds(int s)
{
	struct timespec t = {s, 0};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &t, 0);
}

static int add_addr(int fd, int ifindex, const char *what)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {AF6, 64, 0, 0, (uint32_t)ifindex};
	// Preferred for 2 s and valid for 4 s; the pauses in main are timed against these two numbers.
	struct cacheinfo ci = {2, 4, 0, 0};

	// NLM_F_REPLACE is not given, so adding an address that is already there is refused instead of
	// updating it.
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr5, 16);
	nl_attr_put(&req, IFA_CACHEINFO, &ci, sizeof(ci));
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("v6addrnl: %s: %d %s\n", what, err, reply.error_text);
	else
		printf("v6addrnl: %s: 0\n", what);
	return err;
}

// Matches in the latest dump: dump_addrs resets it, addr_line counts, and main reads it after the
// last dump.
static int found;

// Callback for each message of the dump; arg is the caller's "when" text. Other addresses, such as
// ::1, are passed over with 0, which is not an error.
static int addr_line(const struct nlmsghdr *m, void *arg)
{
	const struct ifaddrmsg *ifa = nlmsg_data(m);
	const struct nlattr *a;
	const unsigned char *addr = 0;
	struct cacheinfo ci = {0, 0, 0, 0};
	// Starts from the 8-bit header flags and is replaced if the message carries IFA_FLAGS.
	uint32_t flags = ifa->flags;
	int rem;

	if (m->nlmsg_type != RTM_NEWADDR || ifa->family != AF6)
		return 0;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*ifa), nlmsg_payload_len(m) - (int)sizeof(*ifa), rem) {
		if (nla_type(a) == IFA_ADDRESS)
			addr = nla_data(a);
		else if (nla_type(a) == IFA_FLAGS)
			flags = nla_get_u32(a);
		else if (nla_type(a) == IFA_CACHEINFO)
			memcpy(&ci, nla_data(a), sizeof(ci));
	}
	if (!addr || memcmp(addr, addr5, 16))
		return 0;
	found++;
	printf("v6addrnl: %s 2001:db8::5/%u flags %02x preferred %u valid %u\n", (const char *)arg, ifa->prefixlen,
	       flags, ci.preferred, ci.valid);
	return 0;
}

// Finding no address is not an error here: it prints "gone" and returns 0, so a caller that cares
// must look at found.
static int dump_addrs(int fd, const char *when)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {AF6, 0, 0, 0, 0};

	found = 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETADDR, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_reply_init(&reply, seq++, addr_line, (void *)when);
	int err = nl_transact(fd, &req, &reply);
	if (!err && !found)
		printf("v6addrnl: %s 2001:db8::5 gone\n", when);
	return err;
}

// An impossible start value: if no reply carries the attribute, it stays nonzero and
// netconf_default reports failure.
static int32_t forwarding = -100;

static int netconf_line(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *a;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWNETCONF)
		return -74;
	// The netconf header is a single family byte padded to 4, so the attributes begin at offset 4.
	nla_for_each(a, (const char *)nlmsg_data(m) + 4, nlmsg_payload_len(m) - 4, rem) {
		if (nla_type(a) == NETCONFA_FORWARDING)
			forwarding = (int32_t)nla_get_u32(a);
	}
	return 0;
}

static int netconf_default(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	unsigned char family[4] = {AF6, 0, 0, 0};
	// Interface index -2 selects the "default" settings, not a real device.
	int32_t dflt = -2;

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETNETCONF, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, family, 1);
	nl_attr_put(&req, NETCONFA_IFINDEX, &dflt, 4);
	nl_reply_init(&reply, seq++, netconf_line, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("v6addrnl: netconf error %d\n", err);
	else
		printf("v6addrnl: netconf default forwarding %d\n", (int)forwarding);
	return err || forwarding != 0;
}

int main(void)
{
	int failures = 0, one = 1, lo = 0;

	if (lo_up(&lo)) {
		printf("v6addrnl: lo does not come up\n");
		return 1;
	}
	// Creates and mounts /proc before the first slurp. The results are ignored, so an existing
	// mount does no harm.
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);

	long n = slurp("/proc/net/if_inet6");
	// The trailing blank makes the needle end where the address column ends.
	char *line = n > 0 ? find(buf, "00000000000000000000000000000001 ") : 0;
	if (line) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		printf("v6addrnl: if_inet6 %s\n", line);
	} else {
		printf("v6addrnl: if_inet6 %ld bytes, no ::1 line\n", n), failures++;
	}

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("v6addrnl: netlink %d\n", fd);
		return 1;
	}
	// Must precede the adds, as it makes the kernel attach the explanation that add_addr prints as
	// error_text.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	failures += add_addr(fd, lo, "add 2001:db8::5/64") != 0;
	failures += dump_addrs(fd, "now") != 0;
	// -17 is EEXIST: the address is still there from the first add.
	failures += add_addr(fd, lo, "add again") != -17;
	// After 3 s the preferred time of 2 s is over but the valid time of 4 s is not, so the address
	// should still be listed. The code checks only that the dump works; flags and lifetimes are
	// just printed.
	pause_seconds(3);
	failures += dump_addrs(fd, "after 3 s") != 0;
	// Deprecated at 2 s, deleted at 4 s by the lifetime work.
	pause_seconds(2);
	// By now 3 + 2 = 5 s have passed, so a match counts as a failure just as a failed dump does.
	failures += dump_addrs(fd, "after 5 s") != 0 || found;

	n = slurp("/proc/sys/net/ipv6/conf/all/stable_secret");
	printf("v6addrnl: all/stable_secret: %ld\n", n < 0 ? n : 0);
	// -5 is EIO, the error for reading a secret that has not been set. Any other result, a
	// successful read included, is a failure.
	failures += n != -5;
	failures += netconf_default(fd) != 0;
	close(fd);
	if (failures)
		printf("v6addrnl: %d failures\n", failures);
	else
		printf("v6addrnl: ok\n");
	return failures != 0;
}

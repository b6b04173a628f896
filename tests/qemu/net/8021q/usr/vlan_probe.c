// VLAN devices from user mode: creates "tp0.5" on the test pair's tp0 by a
// "vlan" link message and "vlan0007" by the old ioctl under name type 0,
// matches /proc/net/vlan/config line by line, and has a VLAN on the
// loopback device refused. The ioctls go through a local socket: any
// socket serves them. Then "tp1.5" on tp1 moves into a forked child's own
// network namespace, and a UDP datagram from 10.5.0.1 on tp0.5 reaches the
// child's socket on 10.5.0.2: with only lo and tp1.5 there, it can only
// have crossed the VLAN pair. Prints "vlan: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Builds VLANs through two kernel interfaces, checks how the kernel lists them, then proves that
// one carries traffic. main creates the tp0 VLANs and compares the listing before udp_across adds
// tp1.5, so that device never shows in the expected text. udp_across and the forked receiver keep
// in step with single bytes over two pipes. Errors in the parent are counted in failures; the
// child has its own copy of memory after the fork, so it reports through its exit code instead.
#define RTM_LINK_NEW 16
#define RTM_LINK_SET 19
#define RTM_NEWADDR 20
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define LA_NETNS_PID 19
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define IFF_UP 0x1
#define CLONE_NEWNET 0x40000000
#define UDP_PORT 5005
#define LA_IFNAME 3
#define LA_LINK 5
#define LA_LINKINFO 18
#define LI_KIND 1
#define LI_DATA 2
#define VLAN_A_ID 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define SIOCGIFINDEX 0x8933
#define SIOCSIFVLAN 0x8983
#define O_RDONLY 0

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

// The old ioctl's 56-byte record.
struct vlan_args {
	int32_t cmd;
	char device1[24];
	union {
		// The members share storage, so the meaning of these bytes depends on cmd; vlan_ioctl
		// stores its argument through name_type whether it is a name type or a VLAN ID.
		char device2[24];
		int32_t vid;
		uint32_t name_type;
	} u;
	int16_t vlan_qos;
	uint16_t pad;
};
_Static_assert(sizeof(struct vlan_args) == 56, "vlan ioctl record");

// One buffer serves all requests: each is built from the start and its exchange finished before
// the next one begins.
static unsigned char req_buf[512];
static char text[4096];
static int failures;

static void fail(const char *what, long got)
{
	printf("vlan: %s: %ld\n", what, got);
	failures++;
}

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

static int vlan_ioctl(int fd, int cmd, const char *dev, uint32_t u)
{
	struct vlan_args a;

	memset(&a, 0, sizeof(a));
	a.cmd = cmd;
	// The copy leaves out the terminator, which the zeroed record supplies, so names must be
	// shorter than 24 bytes.
	memcpy(a.device1, dev, strlen(dev));
	a.u.name_type = u;
	return ioctl(fd, SIOCSIFVLAN, &a);
}

// The index of a device in the caller's namespace, or the error.
static int dev_index(int fd, const char *name)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, name, strlen(name));
	int err = ioctl(fd, SIOCGIFINDEX, &ifr);
	// A valid index is positive, so callers treat zero and below as failure.
	return err ? err : ifr.ifr_ifindex;
}

static int dev_up(int fd, const char *name)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, name, strlen(name));
	int err = ioctl(fd, SIOCGIFFLAGS, &ifr);
	if (err)
		return err;
	// The flags are read first and written back with one bit added, so the others keep their
	// values.
	ifr.ifr_flags |= IFF_UP;
	return ioctl(fd, SIOCSIFFLAGS, &ifr);
}

static int add_addr(int nl, int index, uint8_t last)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {AF_INET, 24, 0, 0, (uint32_t)index};
	unsigned char addr[4] = {10, 5, 0, last};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, 7);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	// The 7 repeats the request's sequence number, which ties the reply to it.
	nl_reply_init(&reply, 7, 0, 0);
	return nl_transact(nl, &req, &reply);
}

static struct sockaddr_in vlan_addr(uint8_t last, int port)
{
	struct sockaddr_in sin;

	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	// The last byte fills the low end of the address: 0x0a050000 | 2 is 0x0a050002, or 10.5.0.2.
	sin.sin_addr.s_addr = htonl(0x0a050000u | last);
	return sin;
}

// A UDP socket bound to 10.5.0.<last>, or the error.
static int udp_bound(uint8_t last, int port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return fd;
	struct sockaddr_in sin = vlan_addr(last, port);
	int err = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (err) {
		close(fd);
		return err;
	}
	return fd;
}

// The receiving side, in a namespace of its own: waits for tp1.5 to be
// moved in, sets it up as 10.5.0.2/24, says it listens, and waits a few
// seconds for the datagram. Exits 0 when it came whole.
static int receiver(int ready, int go)
{
	char c = 0, buf[64], from_text[INET_ADDRSTRLEN];

	long err = syscall(282, CLONE_NEWNET);
	// Sent even when unshare failed, because the parent blocks on this byte. It also has to come
	// after unshare: the parent moves tp1.5 by this process's pid, which must already stand for
	// the new namespace.
	write(ready, &c, 1);
	if (err || read(go, &c, 1) != 1 || c != 'm') {
		printf("vlan: child unshare %ld\n", err);
		return 1;
	}
	// A socket belongs to the namespace it was created in, so the descriptors inherited from the
	// parent would still act on the old one. These are opened after unshare for that reason.
	int nl = nl_open(NETLINK_ROUTE, 0), fd = socket(1, 2, 0);
	int index = dev_index(fd, "tp1.5");
	if (nl < 0 || fd < 0 || index <= 0) {
		printf("vlan: tp1.5 not in child namespace: %d\n", index);
		return 2;
	}
	// The chain stops at the first error and leaves it in err. A new namespace starts with its
	// loopback down, so lo is raised too.
	if ((err = dev_up(fd, "lo")) || (err = dev_up(fd, "tp1.5")) || (err = add_addr(nl, index, 2))) {
		printf("vlan: child set-up %ld\n", err);
		return 3;
	}
	int rx = udp_bound(2, UDP_PORT);
	// The socket is bound before 'l' goes out; a datagram sent earlier would find no receiver and
	// be lost.
	c = rx < 0 ? 'x' : 'l';
	write(ready, &c, 1);
	if (rx < 0) {
		printf("vlan: child bind %d\n", rx);
		return 4;
	}
	struct pollfd p = {rx, POLLIN, 0};
	// Anything but 1 means no datagram within 5000 ms or an error, so a lost datagram cannot hang
	// the test.
	if (poll(&p, 1, 5000) != 1) {
		printf("vlan: no datagram reached tp1.5\n");
		return 5;
	}
	struct sockaddr_in from;
	socklen_t alen = sizeof(from);
	memset(&from, 0, sizeof(from));
	long n = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
	inet_format(AF_INET, &from.sin_addr, from_text, sizeof(from_text));
	printf("vlan: udp %ld bytes from %s over tp0.5\n", n, from_text);
	return n == 5 && !memcmp(buf, "vlan5", 5) && from.sin_addr.s_addr == htonl(0x0a050001u) ? 0 : 6;
}

// tp1.5 goes into a forked child's namespace, tp0.5 gets 10.5.0.1/24 here,
// and one datagram goes from it to the child's 10.5.0.2.
static void udp_across(int nl, int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi;
	int ready[2], go[2], status = -1;
	char c = 0;

	// The child reports on ready and the parent answers on go.
	if (syscall(42, ready) || syscall(42, go)) {
		fail("pipe", -1);
		return;
	}
	int tp1 = dev_index(fd, "tp1");
	if (tp1 <= 0) {
		fail("tp1 index", tp1);
		return;
	}
	memset(&ifi, 0, sizeof(ifi));
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, 3);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "tp1.5");
	nl_attr_put_u32(&req, LA_LINK, (uint32_t)tp1);
	struct nlattr *info = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "vlan");
	struct nlattr *data = nl_nest_start(&req, LI_DATA);
	nl_attr_put_u16(&req, VLAN_A_ID, 5);
	// Nests close from the inside out, since the outer attribute's length covers the inner one.
	nl_nest_end(&req, data);
	nl_nest_end(&req, info);
	nl_reply_init(&reply, 3, 0, 0);
	int err = nl_transact(nl, &req, &reply);
	// tp0.5 comes from main's link message, so a failure there surfaces here again.
	int tp15 = dev_index(fd, "tp1.5"), tp05 = dev_index(fd, "tp0.5");
	if (err || tp15 <= 0 || tp05 <= 0) {
		fail("tp1.5 link message", err ? err : tp15 <= 0 ? tp15 : tp05);
		return;
	}
	// Each real device is raised before the VLAN on it is used. tp1 is raised here because it
	// stays in this namespace, out of the child's reach.
	if ((err = dev_up(fd, "tp0")) || (err = dev_up(fd, "tp1")) || (err = dev_up(fd, "tp0.5")) ||
	    (err = add_addr(nl, tp05, 1))) {
		fail("tp0.5 set-up", err);
		return;
	}

	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(go[1]);
		exit(receiver(ready[1], go[0]));
	}
	// With the parent's copy of the write end closed, a child that dies early gives end of file on
	// ready rather than a read that never returns.
	close(ready[1]);
	close(go[0]);
	if (pid < 0 || read(ready[0], &c, 1) != 1) {
		fail("fork", pid);
		return;
	}
	memset(&ifi, 0, sizeof(ifi));
	// An existing link is picked by index, so no name or link information is sent.
	ifi.index = tp15;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_SET, NLM_F_IS_REQUEST, 4);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_u32(&req, LA_NETNS_PID, (uint32_t)pid);
	nl_reply_init(&reply, 4, 0, 0);
	err = nl_transact(nl, &req, &reply);
	// The child is told in either case: 'x' makes it leave at once, so the waitpid below does not
	// wait for a child stuck on go.
	c = err ? 'x' : 'm';
	write(go[1], &c, 1);
	if (err)
		fail("move tp1.5", err);
	else if (dev_index(fd, "tp1.5") > 0)
		fail("tp1.5 still here", 0);
	else if (read(ready[0], &c, 1) == 1 && c == 'l') {
		// Binding the sender fixes the source address that the receiver compares.
		int tx = udp_bound(1, UDP_PORT);
		struct sockaddr_in to = vlan_addr(2, UDP_PORT);
		long n = tx < 0 ? tx : sendto(tx, "vlan5", 5, 0, (struct sockaddr *)&to, sizeof(to));
		if (n != 5)
			fail("send", n);
		if (tx >= 0)
			close(tx);
	}
	// status is the raw wait status, so a child that exits with 5 is reported as 1280.
	if (waitpid(pid, &status, 0) != pid || status)
		fail("receiver", status);
	close(ready[0]);
	close(go[1]);
}

int main(void)
{
	int nl = nl_open(NETLINK_ROUTE, 0), fd = socket(1, 2, 0);
	struct nl_request req;
	struct nl_reply reply;
	struct ifreq ifr;
	struct ifinfo ifi;

	if (nl < 0 || fd < 0) {
		fail("socket", nl < 0 ? nl : fd);
		return 1;
	}
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "tp0", 3);
	int err = ioctl(fd, SIOCGIFINDEX, &ifr);
	if (err) {
		fail("tp0 index", err);
		return 1;
	}

	memset(&ifi, 0, sizeof(ifi));
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, 1);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "tp0.5");
	nl_attr_put_u32(&req, LA_LINK, (uint32_t)ifr.ifr_ifindex);
	struct nlattr *info = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "vlan");
	struct nlattr *data = nl_nest_start(&req, LI_DATA);
	nl_attr_put_u16(&req, VLAN_A_ID, 5);
	nl_nest_end(&req, data);
	nl_nest_end(&req, info);
	nl_reply_init(&reply, 1, 0, 0);
	err = nl_transact(nl, &req, &reply);
	if (err)
		fail("link message", err);
	else
		printf("vlan: tp0.5 created by link message\n");

	// The name type has to be set before the add, because it decides what the new device is
	// called: VLAN 7 becomes vlan0007.
	err = vlan_ioctl(fd, 6, "", 0);
	if (!err)
		err = vlan_ioctl(fd, 0, "tp0", 7);
	if (err)
		fail("ioctl add", err);
	else
		printf("vlan: vlan0007 created by ioctl\n");

	// Neither result is checked; without a usable /proc the open below fails and is reported.
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	long pf = sys_open("/proc/net/vlan/config", O_RDONLY);
	if (pf < 0) {
		fail("open config", pf);
	} else {
		size_t have = 0;
		long n;

		// The text may arrive in pieces, so reading goes on until end of file, an error or a full
		// buffer, with one byte kept for the terminator.
		while (have < sizeof(text) - 1 && (n = read((int)pf, text + have, sizeof(text) - 1 - have)) > 0)
			have += (size_t)n;
		close((int)pf);
		text[have] = '\0';
		// The comparison is exact, so padding and the order of the devices count as well as the
		// names.
		static const char want[] = "VLAN Dev name\t | VLAN ID\n"
					   "Name-Type: VLAN_NAME_TYPE_PLUS_VID\n"
					   "tp0.5          | 5  | tp0\n"
					   "vlan0007       | 7  | tp0\n";
		if (!strcmp(text, want))
			printf("vlan: config ok\n");
		else
			fail("config text differs, bytes", (long)have);
	}

	err = vlan_ioctl(fd, 0, "lo", 5);
	printf("vlan: lo %d\n", err);
	// Only -95 passes; success or a different error both count as a failure.
	if (err != -95)
		failures++;
	udp_across(nl, fd);
	if (failures)
		return 1;
	printf("vlan: ok\n");
	return 0;
}

// The user side of the forwarding image, one step per run:
//   ipfwd_ctl setup     brings tp0 and tp1 up, gives them 10.1.0.1/24 and
//                       10.2.0.1/24 over routing netlink, turns forwarding
//                       on and sets tp1's MTU to 1280;
//   ipfwd_ctl counters  sends a frame with a bad header checksum from tp1
//                       to tp0 and prints how InHdrErrors (/proc/net/snmp)
//                       and InCsumErrors (the IpExt lines of
//                       /proc/net/netstat) moved;
//   ipfwd_ctl frag      asks the image (a frame of type 0x88b5) to send a
//                       3000-byte datagram for 10.2.0.9 into tp0, sends
//                       three fragments of a 3000-byte datagram for
//                       10.1.0.1, last first, and prints how FragCreates,
//                       FragOKs and ReasmOKs moved.
// Frames go out of tp1 through a packet socket and arrive on tp0.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define AF_PACKET 17
#define SOCK_RAW 3
#define IFF_UP 0x1
#define RTM_NEWADDR 20
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define TRIGGER_TYPE 0x88b5

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

static int failures;

static int number(const char *s)
{
	int v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

static int hexdigit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

static void hwaddr(const char *dev, unsigned char *mac)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/address", dev);
	const char *text = file_first_line(path);
	for (int i = 0; i < 6; i++)
		mac[i] = (unsigned char)(hexdigit(text[3 * i]) << 4 | hexdigit(text[3 * i + 1]));
}

static void mount_all(void)
{
	// Mounted once per boot; a later run finds them there.
	syscall(NR_MKDIR, "/proc", 0555);
	syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
	syscall(NR_MKDIR, "/sys", 0555);
	syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0);
}

/* ---- setup ---- */

static long if_ioctl(const char *dev, unsigned long get, unsigned long set, short flags, int mtu)
{
	struct ifreq ifr;
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, dev, strlen(dev) + 1);
	long r = 0;
	if (get) {
		r = ioctl(fd, get, &ifr);
		ifr.ifr_flags |= flags;
	} else {
		ifr.ifr_mtu = mtu;
	}
	if (!r)
		r = ioctl(fd, set, &ifr);
	close(fd);
	return r;
}

static unsigned char req_buf[256];

static int add_addr(int fd, int index, const unsigned char addr[4], uint32_t seq)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {2, 24, 0, 0, (uint32_t)index};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	nl_reply_init(&reply, seq, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		printf("ipfwd: add %u.%u.%u.%u: %d %s\n", addr[0], addr[1], addr[2], addr[3], err, reply.error_text);
	return err;
}

static void setup(void)
{
	static const unsigned char a0[4] = {10, 1, 0, 1}, a1[4] = {10, 2, 0, 1};
	int one = 1;

	static const char *const devs[] = {"tp0", "tp1"};
	for (int i = 0; i < 2; i++) {
		long r = if_ioctl(devs[i], SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP, 0);
		if (r) {
			printf("ipfwd: %s up %ld\n", devs[i], r);
			failures++;
		}
	}
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("ipfwd: netlink %d\n", fd);
		failures++;
		return;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	failures += add_addr(fd, ifindex("tp0"), a0, 1) != 0;
	failures += add_addr(fd, ifindex("tp1"), a1, 2) != 0;
	close(fd);
	long w = file_put("/proc/sys/net/ipv4/ip_forward", "1\n");
	long m = if_ioctl("tp1", 0, SIOCSIFMTU, 0, 1280);
	printf("ipfwd: addresses over netlink, ip_forward %ld, tp1 mtu 1280 %ld\n", w, m);
	failures += w != 2 || m != 0;
}

/* ---- frames out of tp1 ---- */

static int tx_fd = -1;
static unsigned char tp0_mac[6], tp1_mac[6];

static void open_tx(void)
{
	struct sockaddr_ll sll = {0};

	hwaddr("tp0", tp0_mac);
	hwaddr("tp1", tp1_mac);
	tx_fd = socket(AF_PACKET, SOCK_RAW, 0);
	sll.sll_family = AF_PACKET;
	sll.sll_index = ifindex("tp1");
	if (tx_fd < 0 || bind(tx_fd, (struct sockaddr *)&sll, sizeof(sll))) {
		printf("ipfwd: packet socket %d\n", tx_fd);
		failures++;
	}
}

static uint16_t ip_checksum(const unsigned char *h, int len)
{
	uint32_t sum = 0;
	for (int i = 0; i < len; i += 2)
		sum += (uint32_t)(h[i] << 8 | h[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// An Ethernet frame for tp0 with an IPv4 datagram from 10.1.0.9 of
// payload bytes at fragment offset off (in bytes), more fragments or not.
static void send_ip(const unsigned char daddr[4], unsigned char proto, int payload, int off, int more,
		    int bad_check)
{
	static unsigned char f[1600];
	int tot = 20 + payload;

	memset(f, 0, sizeof(f));
	memcpy(f, tp0_mac, 6);
	memcpy(f + 6, tp1_mac, 6);
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = 0x45;
	ip[2] = (unsigned char)(tot >> 8);
	ip[3] = (unsigned char)tot;
	ip[4] = 0x12;
	ip[5] = 0x34;
	uint16_t frag = (uint16_t)((more ? 0x2000 : 0) | (off >> 3));
	ip[6] = (unsigned char)(frag >> 8);
	ip[7] = (unsigned char)frag;
	ip[8] = 64;
	ip[9] = proto;
	ip[12] = 10;
	ip[13] = 1;
	ip[15] = 9;
	memcpy(ip + 16, daddr, 4);
	for (int i = 0; i < payload; i++)
		ip[20 + i] = (unsigned char)(off + i);
	uint16_t check = ip_checksum(ip, 20);
	if (bad_check)
		check ^= 0x0101;
	ip[10] = (unsigned char)(check >> 8);
	ip[11] = (unsigned char)check;
	int len = 14 + tot < 60 ? 60 : 14 + tot;
	if (send(tx_fd, f, (size_t)len, 0) != len) {
		printf("ipfwd: send %d bytes failed\n", len);
		failures++;
	}
}

/* ---- /proc/net/snmp ---- */

// /proc/net/snmp, then /proc/net/netstat, as one text.
struct snmp_read {
	char text[12288];
};

static long read_into(const char *path, char *buf, long room)
{
	long fd = syscall(NR_OPEN, path, 0, 0), got = 0, r;
	while (fd >= 0 && got < room - 1 && (r = read((int)fd, buf + got, (size_t)(room - 1 - got))) > 0)
		got += r;
	if (fd >= 0)
		close((int)fd);
	if (got < 0)
		got = 0;
	buf[got] = 0;
	return got;
}

static void snmp_load(struct snmp_read *s)
{
	long got = read_into("/proc/net/snmp", s->text, (long)sizeof(s->text));
	read_into("/proc/net/netstat", s->text + got, (long)sizeof(s->text) - got);
}

static const char *line_starting(const char *text, const char *prefix)
{
	size_t n = strlen(prefix);
	for (const char *p = text; *p;) {
		if (!strncmp(p, prefix, n))
			return p;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return 0;
}

// The value of one counter ("Group:Name"): its column in the names line of
// the group, the same column in the values line after it; -1 when absent.
static long long snmp_value(const struct snmp_read *s, const char *counter)
{
	static char group[16];
	size_t g = 0;
	while (counter[g] && counter[g] != ':' && g < sizeof(group) - 2)
		g++;
	memcpy(group, counter, g + 1);
	group[g + 1] = 0;
	const char *name = counter + g + 1;
	const char *names = line_starting(s->text, group);
	if (!names)
		return -1;
	const char *values = line_starting(names + 1, group);
	if (!values)
		return -1;
	size_t n = strlen(name);
	int column = -1, at = 0;
	for (const char *p = names + strlen(group); *p && *p != '\n'; at++) {
		while (*p == ' ')
			p++;
		if (!strncmp(p, name, n) && (p[n] == ' ' || p[n] == '\n'))
			column = at;
		while (*p && *p != ' ' && *p != '\n')
			p++;
	}
	if (column < 0)
		return -1;
	const char *p = values + strlen(group);
	for (int i = 0; *p && *p != '\n'; i++) {
		while (*p == ' ')
			p++;
		int neg = *p == '-';
		long long v = 0;
		for (p += neg; *p >= '0' && *p <= '9'; p++)
			v = v * 10 + (*p - '0');
		if (i == column)
			return neg ? -v : v;
		while (*p && *p != ' ' && *p != '\n')
			p++;
	}
	return -1;
}

static void pause_ms(int ms)
{
	struct timespec ts = {0, ms * 1000000L};
	clock_nanosleep(1, 0, &ts, 0);
}

// Reads the file until the named counters reach their targets above the
// first reading (about two seconds at most), then prints the moves.
static void wait_and_print(const char *tag, const struct snmp_read *before, const char *const *names,
			   const int *want, int count)
{
	static struct snmp_read after;
	static char line[256];

	for (int tries = 0; tries < 100; tries++) {
		snmp_load(&after);
		int reached = 1;
		for (int i = 0; i < count; i++)
			reached &= snmp_value(&after, names[i]) - snmp_value(before, names[i]) >= want[i];
		if (reached)
			break;
		pause_ms(20);
	}
	// Anything still on its way is given a moment, so that an excess shows too.
	pause_ms(50);
	snmp_load(&after);
	size_t len = (size_t)snprintf(line, sizeof(line), "%s:", tag);
	for (int i = 0; i < count; i++)
		len += (size_t)snprintf(line + len, sizeof(line) - len, " %s +%lld", strchr(names[i], ':') + 1,
					 snmp_value(&after, names[i]) - snmp_value(before, names[i]));
	printf("%s\n", line);
}

static void counters(void)
{
	static struct snmp_read before;
	static const unsigned char far[4] = {10, 2, 0, 9};
	static const char *const names[] = {"Ip:InHdrErrors", "IpExt:InCsumErrors"};
	static const int want[] = {1, 1};

	open_tx();
	snmp_load(&before);
	for (int i = 0; i < 2; i++) {
		if (snmp_value(&before, names[i]) < 0) {
			printf("ipfwd: no counter %s\n", names[i]);
			failures++;
		}
	}
	send_ip(far, 17, 26, 0, 0, 1);
	wait_and_print("ipfwd", &before, names, want, 2);
}

static void frag(void)
{
	static struct snmp_read before;
	static const unsigned char local[4] = {10, 1, 0, 1};
	static const char *const names[] = {"Ip:FragCreates", "Ip:FragOKs", "Ip:ReasmOKs"};
	static const int want[] = {3, 1, 1};
	static unsigned char f[60];

	open_tx();
	snmp_load(&before);
	// The image sends the datagram for 10.2.0.9: tp1's MTU keeps it from this socket.
	memcpy(f, tp0_mac, 6);
	memcpy(f + 6, tp1_mac, 6);
	f[12] = TRIGGER_TYPE >> 8;
	f[13] = TRIGGER_TYPE & 0xff;
	memcpy(f + 14, "frag", 4);
	if (send(tx_fd, f, sizeof(f), 0) != (long)sizeof(f)) {
		printf("ipfwd: trigger not sent\n");
		failures++;
	}
	// 2980 bytes after the header: the last piece first, then the first two.
	send_ip(local, 253, 980, 2000, 0, 0);
	// The queue that piece opened shows in sockstat until the datagram is whole.
	static char line[128];
	for (int tries = 0; tries < 100; tries++) {
		memcpy(line, "?", 2);
		long fd = syscall(NR_OPEN, "/proc/net/sockstat", 0, 0);
		static char text[512];
		long got = fd >= 0 ? read((int)fd, text, sizeof(text) - 1) : 0;
		if (fd >= 0)
			close((int)fd);
		text[got > 0 ? got : 0] = 0;
		const char *frag_line = line_starting(text, "FRAG:");
		if (frag_line) {
			size_t n = 0;
			while (frag_line[n] && frag_line[n] != '\n' && n < sizeof(line) - 1)
				n++;
			memcpy(line, frag_line, n);
			line[n] = 0;
			if (strncmp(line, "FRAG: inuse 0 ", 14))
				break;
		}
		pause_ms(10);
	}
	printf("ipfrag: sockstat %s\n", line);
	send_ip(local, 253, 1000, 0, 1, 0);
	send_ip(local, 253, 1000, 1000, 1, 0);
	wait_and_print("ipfrag", &before, names, want, 3);
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		printf("ipfwd: usage: ipfwd_ctl setup|counters|frag\n");
		return 2;
	}
	mount_all();
	if (!strcmp(argv[1], "setup"))
		setup();
	else if (!strcmp(argv[1], "counters"))
		counters();
	else if (!strcmp(argv[1], "frag"))
		frag();
	else
		failures++;
	return failures ? 1 : 0;
}

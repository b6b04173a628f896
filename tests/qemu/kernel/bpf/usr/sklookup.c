// Socket-address programs on lo: a connect4 program in the control group
// "t" of a mounted "cgroup2" rewrites the destination port 9 to 7001. A
// child moved into "t" connects a UDP socket to 127.0.0.1:9, its peer
// name reads 7001 and a datagram it sends arrives at the socket bound to
// 7001; the parent, outside the group, still connects to 9. Prints
// "sklookup: connect rewritten to <child's peer port>" and
// "sklookup: outside <parent's peer port>". Then a socket-lookup program
// linked to the namespace steers datagrams for 127.0.0.1:7000 to the
// socket of a socket map (the one bound to 7001), which prints
// "sklookup: 7000 delivered to <port of the socket that read it>".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_BPF 361
#define O_RDONLY 0
#define O_DIRECTORY 0x4000

enum { MAP_CREATE = 0, MAP_UPDATE_ELEM = 2, PROG_LOAD = 5, PROG_ATTACH = 8, LINK_CREATE = 28 };
#define TYPE_CGROUP_SOCK_ADDR 18
#define TYPE_SK_LOOKUP 30
#define ATTACH_INET4_CONNECT 10
#define ATTACH_SK_LOOKUP 36
#define MAP_TYPE_SOCKMAP 15

static unsigned char attr[144];

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static char log_buf[16384];

static void lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "lo", 3);
	if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
		ifr.ifr_flags |= 1;
		ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	close(fd);
}

static struct sockaddr_in loopback(unsigned short port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// Connects a UDP socket to 127.0.0.1:9; the peer port it ends up with, or
// the error. The socket stays open in *out when asked for.
static long connect_to_9(int *out)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return fd;
	struct sockaddr_in a = loopback(9), peer;
	long r = connect(fd, (struct sockaddr *)&a, sizeof(a));
	socklen_t len = sizeof(peer);
	memset(&peer, 0, sizeof(peer));
	if (!r)
		r = getpeername(fd, (struct sockaddr *)&peer, &len);
	if (out && !r)
		*out = fd;
	else
		close(fd);
	return r ? r : ntohs(peer.sin_port);
}

// Loads the socket-lookup program that hands datagrams for port 7000 to
// the socket in slot 0 of map, and links it to this task's namespace.
static long link_steering(long map)
{
	static struct insn prog[] = {
		{0xbf, 0x61, 0, 0},    // r6 = ctx
		{0x61, 0x26, 60, 0},   // r2 = ctx->local_port
		{0x55, 0x20, 14, 7000},// if r2 != 7000 goto pass
		{0x62, 0xa0, -4, 0},   // key = 0
		{0x18, 0x11, 0, 0},    // r1 = map (set below)
		{0x00, 0x00, 0, 0},
		{0xbf, 0x2a, 0, 0},    // r2 = &key
		{0x07, 0x20, 0, -4},
		{0x85, 0x00, 0, 1},    // r0 = map_lookup_elem(map, &key)
		{0x15, 0x00, 7, 0},    // if !r0 goto pass
		{0xbf, 0x70, 0, 0},    // r7 = sk
		{0xbf, 0x16, 0, 0},    // sk_assign(ctx, sk, 0)
		{0xbf, 0x27, 0, 0},
		{0xb7, 0x30, 0, 0},
		{0x85, 0x00, 0, 124},
		{0xbf, 0x17, 0, 0},    // sk_release(sk)
		{0x85, 0x00, 0, 86},
		{0xb7, 0x00, 0, 1},    // pass: r0 = 1
		{0x95, 0x00, 0, 0},
	};
	prog[4].imm = (int)map;
	memset(attr, 0, sizeof(attr));
	set_word(0, TYPE_SK_LOOKUP);
	set_word(4, sizeof(prog) / sizeof(prog[0]));
	set_ptr(8, prog);
	set_ptr(16, "GPL");
	set_word(24, 1);
	set_word(28, sizeof(log_buf));
	set_ptr(32, log_buf);
	set_word(68, ATTACH_SK_LOOKUP);
	long fd = bpf(PROG_LOAD);
	if (fd < 0) {
		printf("sklookup: lookup load %ld FAILED: %s\n", fd, log_buf);
		return fd;
	}
	// The namespace is named through /proc, mounted here when it is not yet.
	long ns = syscall(NR_OPEN, "/proc/self/ns/net", O_RDONLY, 0);
	if (ns < 0) {
		syscall(NR_MKDIR, "/proc", 0555);
		syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
		ns = syscall(NR_OPEN, "/proc/self/ns/net", O_RDONLY, 0);
	}
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(4, (unsigned int)ns);
	set_word(8, ATTACH_SK_LOOKUP);
	long link = ns < 0 ? ns : bpf(LINK_CREATE);
	if (link < 0)
		printf("sklookup: lookup link %ld (namespace %ld) FAILED\n", link, ns);
	return link;
}

// A datagram sent to 127.0.0.1:7000, where nothing is bound, reaches rx
// (bound to 7001) through the socket map. 0 when it did.
static int steer_7000(int rx)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, MAP_TYPE_SOCKMAP);
	set_word(4, 4);
	set_word(8, 4);
	set_word(12, 1);
	long map = bpf(MAP_CREATE);
	unsigned int key = 0, value = (unsigned int)rx;
	long u = -1;
	if (map >= 0) {
		memset(attr, 0, sizeof(attr));
		set_word(0, (unsigned int)map);
		set_ptr(8, &key);
		set_ptr(16, &value);
		u = bpf(MAP_UPDATE_ELEM);
	}
	if (map < 0 || u) {
		printf("sklookup: socket map %ld update %ld FAILED\n", map, u);
		return 1;
	}
	if (link_steering(map) < 0)
		return 1;

	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = loopback(7000), own;
	long sent = sendto(tx, "steer", 5, 0, (struct sockaddr *)&to, sizeof(to));
	struct pollfd p = {rx, POLLIN, 0};
	char buf[16];
	long got = sent == 5 && poll(&p, 1, 2000) == 1 ? recv(rx, buf, sizeof(buf), 0) : -1;
	socklen_t len = sizeof(own);
	memset(&own, 0, sizeof(own));
	if (got != 5 || memcmp(buf, "steer", 5) || getsockname(rx, (struct sockaddr *)&own, &len)) {
		printf("sklookup: 7000 sent %ld, read %ld FAILED\n", sent, got);
		return 1;
	}
	printf("sklookup: 7000 delivered to %d\n", ntohs(own.sin_port));
	return ntohs(own.sin_port) != 7001;
}

int main(void)
{
	// Destination port 9 becomes 7001 (network order is the machine's).
	static const struct insn connect_prog[] = {
		{0x61, 0x21, 24, 0},    // r2 = ctx->user_port
		{0x55, 0x20, 2, 9},     // if r2 != 9 goto out
		{0xb7, 0x20, 0, 7001},  // r2 = 7001
		{0x63, 0x12, 24, 0},    // ctx->user_port = r2
		{0xb7, 0x00, 0, 1},     // out: r0 = 1 (allow)
		{0x95, 0x00, 0, 0},     // exit
	};

	lo_up();
	long m = syscall(NR_MOUNT, "none", "/tmp", "cgroup2", 0, 0);
	long d = syscall(NR_MKDIR, "/tmp/t", 0755);
	long cg = syscall(NR_OPEN, "/tmp/t", O_RDONLY | O_DIRECTORY, 0);
	if (m || d || cg < 0) {
		printf("sklookup: set-up %ld %ld %ld FAILED\n", m, d, cg);
		return 1;
	}

	memset(attr, 0, sizeof(attr));
	set_word(0, TYPE_CGROUP_SOCK_ADDR);
	set_word(4, sizeof(connect_prog) / sizeof(connect_prog[0]));
	set_ptr(8, connect_prog);
	set_ptr(16, "GPL");
	set_word(24, 1);
	set_word(28, sizeof(log_buf));
	set_ptr(32, log_buf);
	set_word(68, ATTACH_INET4_CONNECT);
	long prog = bpf(PROG_LOAD);
	if (prog < 0) {
		printf("sklookup: connect4 load %ld FAILED: %s\n", prog, log_buf);
		return 1;
	}
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)cg);
	set_word(4, (unsigned int)prog);
	set_word(8, ATTACH_INET4_CONNECT);
	long a = bpf(PROG_ATTACH);
	if (a) {
		printf("sklookup: connect4 attach %ld FAILED\n", a);
		return 1;
	}

	// The receiver exists before the child sends, so nothing is lost.
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = loopback(7001);
	long b = bind(rx, (struct sockaddr *)&at, sizeof(at));
	if (rx < 0 || b) {
		printf("sklookup: bind 7001 %d %ld FAILED\n", rx, b);
		return 1;
	}

	pid_t pid = fork();
	if (pid == 0) {
		if (file_put("/tmp/t/cgroup.procs", "0") < 0)
			exit(1);
		int fd = -1;
		long port = connect_to_9(&fd);
		printf("sklookup: connect rewritten to %ld\n", port);
		if (port != 7001 || send(fd, "hello", 5, 0) != 5)
			exit(1);
		exit(0);
	}
	int status = 0;
	int failed = waitpid(pid, &status, 0) != pid || status != 0;

	// The datagram the child sent to "9" is here, on 7001.
	struct pollfd p = {rx, POLLIN, 0};
	char buf[16];
	long got = poll(&p, 1, 2000) == 1 ? recv(rx, buf, sizeof(buf), 0) : -1;
	int arrived = got == 5 && !memcmp(buf, "hello", 5);

	long outside = connect_to_9(0);
	printf("sklookup: outside %ld, datagram %s\n", outside, arrived ? "on 7001" : "lost FAILED");
	failed |= !arrived || outside != 9;
	return steer_7000(rx) || failed;
}

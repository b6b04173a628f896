// Classifier programs on lo's egress, attached through tcx: one rewrites
// UDP port 9 to 7002 and mends the UDP checksum (the datagram reaches the
// socket on 7002, none on 9, and a raw socket's copy has a checksum that
// is right); one sends UDP to 7003 into lo's receive path with
// bpf_redirect and records its verdict (a loopback source is routed on
// input only with lo's route_localnet and accept_local); one records the
// sending socket's class id after this program moved itself into a
// net_cls group with class id 0x100001.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define NR_BPF 361
#define NR_MOUNT 21
#define NR_MKDIR 39
enum {
	MAP_CREATE = 0,
	MAP_LOOKUP_ELEM = 1,
	PROG_LOAD = 5,
	PROG_ATTACH = 8,
	PROG_DETACH = 9,
};
#define MAP_ARRAY 2
#define PROG_SCHED_CLS 3
#define TCX_EGRESS 47
#define F_INGRESS 1
#define TC_REDIRECT 7
#define IFF_UP 0x1
#ifndef SOCK_RAW
#define SOCK_RAW 3
#endif

// Helper ids.
#define FN_map_update_elem 2
#define FN_skb_store_bytes 9
#define FN_l4_csum_replace 11
#define FN_redirect 23
#define FN_skb_load_bytes 26
#define FN_skb_cgroup_classid 151

// Offsets in an IPv4 UDP frame behind lo's 14-byte header.
#define OFF_PROTO 23
#define OFF_DPORT 36
#define OFF_UCSUM 40

#define CG "/tmp/ncls"

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

struct ifreq_word {
	char name[16];
	int value;
	char pad[12];
};

static unsigned char attr[144];
static char log[4096];
static int failures;

static void check(int ok, const char *what, long v)
{
	if (!ok) {
		printf("tcprog: FAILED %s (%ld)\n", what, v);
		failures++;
	}
}

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

// A program under construction; jumps to "out" (pass the packet) are patched at the end.
static struct insn prog[64];
static int len, outs[8], nouts;

static void op(unsigned char code, int dst, int src, short off, int imm)
{
	struct insn i = {code, (unsigned char)(dst << 4 | src), off, imm};
	prog[len++] = i;
}

static void jump_out(unsigned char code, int dst, int imm)
{
	outs[nouts++] = len;
	op(code, dst, 0, 0, imm);
}

// r1 = ctx; r2 = off; r3 = fp - 8; r4 = size; call skb_load_bytes; r7 = the bytes.
static void load_bytes(int off, int size)
{
	op(0xbf, 1, 6, 0, 0);
	op(0xb7, 2, 0, 0, off);
	op(0xbf, 3, 10, 0, 0);
	op(0x07, 3, 0, 0, -8);
	op(0xb7, 4, 0, 0, size);
	op(0x85, 0, 0, 0, FN_skb_load_bytes);
	jump_out(0x55, 0, 0);
	op(size == 1 ? 0x71 : 0x69, 7, 10, -8, 0);
}

// Starts a program that goes on only for UDP to port (ctx kept in r6).
static void start(int port)
{
	len = nouts = 0;
	op(0xbf, 6, 1, 0, 0);
	op(0x7a, 10, 0, -8, 0);
	load_bytes(OFF_PROTO, 1);
	jump_out(0x55, 7, 17);
	load_bytes(OFF_DPORT, 2);
	jump_out(0x55, 7, port);
}

// map[key] = r8.
static void record(long map, int key)
{
	op(0x62, 10, 0, -12, key);
	op(0x7b, 10, 8, -24, 0);
	op(0x18, 1, 1, 0, (int)map);
	op(0x00, 0, 0, 0, 0);
	op(0xbf, 2, 10, 0, 0);
	op(0x07, 2, 0, 0, -12);
	op(0xbf, 3, 10, 0, 0);
	op(0x07, 3, 0, 0, -24);
	op(0xb7, 4, 0, 0, 0);
	op(0x85, 0, 0, 0, FN_map_update_elem);
}

// Ends with "out: r0 = 0 (pass); exit" and loads the program.
static long finish(const char *what)
{
	for (int i = 0; i < nouts; i++)
		prog[outs[i]].off = (short)(len - outs[i] - 1);
	op(0xb7, 0, 0, 0, 0);
	op(0x95, 0, 0, 0, 0);
	static const char license[] = "GPL";
	memset(attr, 0, sizeof(attr));
	memset(log, 0, sizeof(log));
	set_word(0, PROG_SCHED_CLS);
	set_word(4, (unsigned int)len);
	set_ptr(8, prog);
	set_ptr(16, license);
	set_word(24, 1);
	set_word(28, sizeof(log));
	set_ptr(32, log);
	long fd = bpf(PROG_LOAD);
	if (fd < 0)
		printf("tcprog: load %s %ld: %s\n", what, fd, log);
	check(fd > 0, what, fd);
	return fd;
}

static long tcx(int cmd, int ifindex, long fd)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)ifindex);
	set_word(4, (unsigned int)fd);
	set_word(8, TCX_EGRESS);
	return bpf(cmd);
}

static long lookup(long map, unsigned int key)
{
	unsigned long long v = 0;
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, &v);
	long r = bpf(MAP_LOOKUP_ELEM);
	check(r == 0, "map lookup", r);
	return (long)v;
}

static int lo_up(void)
{
	struct ifreq_word ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	short flags;
	memcpy(&flags, &ifr.value, 2);
	flags |= IFF_UP;
	memcpy(&ifr.value, &flags, 2);
	if (!r)
		r = ioctl(fd, SIOCSIFFLAGS, &ifr);
	check(r == 0, "lo up", r);
	r = ioctl(fd, SIOCGIFINDEX, &ifr);
	check(r == 0, "lo index", r);
	close(fd);
	return ifr.value;
}

static int udp_bound(unsigned short port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	long r = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	check(r == 0, "bind", r);
	return fd;
}

static void send_to(unsigned short port, const char *text)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	long n = sendto(fd, text, strlen(text), 0, (struct sockaddr *)&sin, sizeof(sin));
	check(n == (long)strlen(text), "send", n);
	close(fd);
}

// Whether text arrives on fd within wait_ms.
static int arrived(int fd, const char *text, int wait_ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, wait_ms) != 1)
		return 0;
	char buf[64];
	long n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	return n == (long)strlen(text) && !memcmp(buf, text, (unsigned long)n);
}

static unsigned int sum16(const unsigned char *p, unsigned int n, unsigned int s)
{
	for (unsigned int i = 0; i + 1 < n; i += 2)
		s += (unsigned int)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (unsigned int)p[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return s;
}

// The copy a raw socket saw of the datagram to 7002: its UDP checksum is
// either complete and valid or, left to the device, the pseudo-header's
// sum; a port change folded into it wrongly is neither.
static int checksum_right(int raw)
{
	static unsigned char pkt[256];
	for (int tries = 0; tries < 4; tries++) {
		struct pollfd p = {raw, POLLIN, 0};
		if (poll(&p, 1, 1000) != 1)
			return 0;
		long n = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 28)
			continue;
		const unsigned char *udp = pkt + (pkt[0] & 15) * 4;
		unsigned int ulen = (unsigned int)(udp[4] << 8 | udp[5]);
		if ((udp[2] << 8 | udp[3]) != 7002 || udp + ulen > pkt + n)
			continue;
		unsigned int pseudo = sum16(pkt + 12, 8, 17 + ulen);
		unsigned int field = (unsigned int)(udp[6] << 8 | udp[7]);
		return field && (sum16(udp, ulen, pseudo) == 0xffff || field == pseudo);
	}
	return 0;
}

static void rewrite(int lo, long map)
{
	start(9);
	// *(u16 *)(fp - 2) = 7002; store it over the port, then mend the sum by the change.
	op(0x6a, 10, 0, -2, 7002);
	op(0xbf, 1, 6, 0, 0);
	op(0xb7, 2, 0, 0, OFF_DPORT);
	op(0xbf, 3, 10, 0, 0);
	op(0x07, 3, 0, 0, -2);
	op(0xb7, 4, 0, 0, 2);
	op(0xb7, 5, 0, 0, 0);
	op(0x85, 0, 0, 0, FN_skb_store_bytes);
	op(0xbf, 8, 0, 0, 0);
	record(map, 2);
	op(0xbf, 1, 6, 0, 0);
	op(0xb7, 2, 0, 0, OFF_UCSUM);
	op(0xb7, 3, 0, 0, 9);
	op(0xb7, 4, 0, 0, 7002);
	op(0xb7, 5, 0, 0, 2);
	op(0x85, 0, 0, 0, FN_l4_csum_replace);
	op(0xbf, 8, 0, 0, 0);
	record(map, 3);
	long fd = finish("rewrite");
	if (fd < 0)
		return;
	int to7002 = udp_bound(7002), to9 = udp_bound(9);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	check(raw >= 0, "raw socket", raw);
	long r = tcx(PROG_ATTACH, lo, fd);
	check(r == 0, "attach rewrite", r);
	send_to(9, "port nine");
	int got = arrived(to7002, "port nine", 1000), stray = arrived(to9, "port nine", 0);
	int sum_ok = checksum_right(raw);
	long stored = lookup(map, 2), mended = lookup(map, 3);
	if (got && !stray && sum_ok && !stored && !mended)
		printf("tcprog: port 9 arrived on 7002 csum ok\n");
	check(got && !stray, "rewritten datagram on 7002 only", stray);
	check(sum_ok, "UDP checksum of the rewritten datagram", 0);
	check(!stored && !mended, "store and checksum helpers", stored ? stored : mended);
	close(raw);
	check(tcx(PROG_DETACH, lo, fd) == 0, "detach rewrite", 0);
	close(to7002);
	close(to9);
	close((int)fd);
}

static void redirect(int lo, long map)
{
	start(7003);
	op(0xb7, 1, 0, 0, lo);
	op(0xb7, 2, 0, 0, F_INGRESS);
	op(0x85, 0, 0, 0, FN_redirect);
	op(0xbf, 8, 0, 0, 0);
	record(map, 0);
	op(0xbf, 0, 8, 0, 0);
	op(0x95, 0, 0, 0, 0);
	long fd = finish("redirect");
	if (fd < 0)
		return;
	// Received afresh, a datagram from 127.0.0.1 needs an input route, which
	// loopback addresses get only with route_localnet, and a local source
	// passes only with accept_local.
	long r = file_put("/proc/sys/net/ipv4/conf/lo/route_localnet", "1");
	check(r == 1, "route_localnet", r);
	r = file_put("/proc/sys/net/ipv4/conf/lo/accept_local", "1");
	check(r == 1, "accept_local", r);
	int rx = udp_bound(7003);
	r = tcx(PROG_ATTACH, lo, fd);
	check(r == 0, "attach redirect", r);
	send_to(7003, "redirected");
	int got = arrived(rx, "redirected", 1000);
	long verdict = lookup(map, 0);
	if (got && verdict == TC_REDIRECT)
		printf("tcprog: redirect ingress ok\n");
	check(got && verdict == TC_REDIRECT, "redirected datagram", verdict);
	check(tcx(PROG_DETACH, lo, fd) == 0, "detach redirect", 0);
	close(rx);
	close((int)fd);
}

static void classid(int lo, long map)
{
	syscall(NR_MKDIR, CG, 0755);
	long r = syscall(NR_MOUNT, "cgroup", CG, "cgroup", 0, "net_cls");
	check(r == 0, "mount net_cls", r);
	r = syscall(NR_MKDIR, CG "/g", 0755);
	check(r == 0, "mkdir group", r);
	r = file_put(CG "/g/net_cls.classid", "0x00100001");
	check(r == 10, "write classid", r);
	r = file_put(CG "/g/cgroup.procs", "0");
	check(r == 1, "move", r);

	start(7004);
	op(0xbf, 1, 6, 0, 0);
	op(0x85, 0, 0, 0, FN_skb_cgroup_classid);
	op(0xbf, 8, 0, 0, 0);
	record(map, 1);
	long fd = finish("classid");
	if (fd < 0)
		return;
	int rx = udp_bound(7004);
	r = tcx(PROG_ATTACH, lo, fd);
	check(r == 0, "attach classid", r);
	// The sending socket is made in the group, so it carries the group's id.
	send_to(7004, "classified");
	check(arrived(rx, "classified", 1000), "classified datagram", 0);
	long id = lookup(map, 1);
	printf("tcprog: classid %ld\n", id);
	check(id == 0x00100001, "class id", id);
	check(tcx(PROG_DETACH, lo, fd) == 0, "detach classid", 0);
	close(rx);
	close((int)fd);
}

int main(void)
{
	int lo = lo_up();
	memset(attr, 0, sizeof(attr));
	set_word(0, MAP_ARRAY);
	set_word(4, 4);
	set_word(8, 8);
	set_word(12, 4);
	long map = bpf(MAP_CREATE);
	check(map > 0, "array map", map);
	rewrite(lo, map);
	redirect(lo, map);
	classid(lo, map);
	printf("tcprog: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}

// Socket maps from a user program on lo: TCP pairs A-B and C-D sit in a
// socket hash whose message program redirects every send to D's receive
// side, so A's "ping" is read on D. A leaves the hash; B also joins a
// socket array with a stream-verdict program that passes, so what A sends
// over TCP reaches B through the verdict path. An AF_UNIX stream socket
// joins the hash and still reads what its peer sends. Closing A, back in
// the hash, empties its element.
#include <ulib/byteorder.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

#define NR_BPF 361
enum {
	MAP_CREATE = 0,
	MAP_LOOKUP_ELEM = 1,
	MAP_UPDATE_ELEM = 2,
	MAP_DELETE_ELEM = 3,
	PROG_LOAD = 5,
	PROG_ATTACH = 8,
};
#define MAP_SOCKMAP 15
#define MAP_SOCKHASH 18
#define PROG_SK_SKB 14
#define PROG_SK_MSG 16
#define AT_STREAM_VERDICT 5
#define AT_MSG_VERDICT 7
#define HELPER_MSG_REDIRECT_HASH 71
#define F_INGRESS 1

static unsigned char attr[144];
static int failures;
static char log_buf[4096];

static void check(int ok, const char *what, long v)
{
	if (!ok) {
		printf("sockmap: FAILED %s (%ld)\n", what, v);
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

static void sleep_ms(int ms)
{
	struct timespec ts = {0, (int64_t)ms * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static void lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= 1;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		check(0, "lo up", r);
	close(fd);
}

// A connected TCP pair over 127.0.0.1:port: the connecting end in *c, the accepted one in *s.
static void tcp_pair(unsigned short port, int *c, int *s)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(0x7f000001);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	long r = bind(l, (struct sockaddr *)&a, sizeof(a));
	check(r == 0, "bind", r);
	r = listen(l, 2);
	check(r == 0, "listen", r);
	*c = socket(AF_INET, SOCK_STREAM, 0);
	r = connect(*c, (struct sockaddr *)&a, sizeof(a));
	check(r == 0, "connect", r);
	*s = accept(l, 0, 0);
	check(*s >= 0, "accept", *s);
	close(l);
}

static long elem(int cmd, long map, unsigned int key, unsigned long long *value)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, value);
	return bpf(cmd);
}

static long put(long map, unsigned int key, int fd)
{
	unsigned long long v = (unsigned long long)fd;
	return elem(MAP_UPDATE_ELEM, map, key, &v);
}

static long map_create(int type, unsigned int max)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)type);
	set_word(4, 4);
	set_word(8, 8);
	set_word(12, max);
	return bpf(MAP_CREATE);
}

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};
#define REGS(dst, src) (unsigned char)(((dst) << 4) | (src))

static long load(int type, const struct insn *prog, unsigned int n)
{
	static const char license[] = "GPL";
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)type);
	set_word(4, n);
	set_ptr(8, prog);
	set_ptr(16, license);
	set_word(24, 1);
	set_word(28, sizeof(log_buf));
	set_ptr(32, log_buf);
	long fd = bpf(PROG_LOAD);
	if (fd < 0)
		printf("sockmap: load of type %d: %ld %s\n", type, fd, log_buf);
	return fd;
}

static long attach(long map, long prog, unsigned int type)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_word(4, (unsigned int)prog);
	set_word(8, type);
	return bpf(PROG_ATTACH);
}

// Reads up to n bytes without blocking, retrying for up to two seconds.
static long read_soon(int fd, char *buf, unsigned long n)
{
	long r = -11;
	for (int i = 0; i < 200 && r == -11; i++) {
		r = recv(fd, buf, n, MSG_DONTWAIT);
		if (r == -11)
			sleep_ms(10);
	}
	return r;
}

int main(void)
{
	int a, b, c, d;
	char buf[16];

	lo_up();
	tcp_pair(6001, &a, &b);
	tcp_pair(6002, &c, &d);

	long hash = map_create(MAP_SOCKHASH, 8);
	check(hash > 0, "socket hash", hash);
	// Every send goes to the receive side of the socket under key 3.
	struct insn redirect[] = {
		{0x62, REGS(10, 0), -4, 3},
		{0x18, REGS(2, 1), 0, (int)hash},
		{0, 0, 0, 0},
		{0xbf, REGS(3, 10), 0, 0},
		{0x07, REGS(3, 0), 0, -4},
		{0xb7, REGS(4, 0), 0, F_INGRESS},
		{0x85, 0, 0, HELPER_MSG_REDIRECT_HASH},
		{0x95, 0, 0, 0},
	};
	long msg = load(PROG_SK_MSG, redirect, sizeof(redirect) / sizeof(redirect[0]));
	check(msg > 0, "message program", msg);
	long r = attach(hash, msg, AT_MSG_VERDICT);
	check(r == 0, "attach message program", r);
	check(put(hash, 0, a) == 0 && put(hash, 1, b) == 0 && put(hash, 2, c) == 0 && put(hash, 3, d) == 0,
	      "insert A-D", 0);

	long sent = send(a, "ping", 4, 0);
	memset(buf, 0, sizeof(buf));
	long got = read_soon(d, buf, sizeof(buf) - 1);
	if (sent == 4 && got == 4 && !memcmp(buf, "ping", 4))
		printf("sockmap: A sent ping, D read %s\n", buf);
	else
		check(0, "redirect", got);

	// A leaves; B gets a stream verdict from a second map.
	r = elem(MAP_DELETE_ELEM, hash, 0, 0);
	check(r == 0, "delete A", r);
	long arr = map_create(MAP_SOCKMAP, 2);
	check(arr > 0, "socket array", arr);
	static const struct insn pass[] = {{0xb7, REGS(0, 0), 0, 1}, {0x95, 0, 0, 0}};
	long verdict = load(PROG_SK_SKB, pass, 2);
	check(verdict > 0, "verdict program", verdict);
	r = attach(arr, verdict, AT_STREAM_VERDICT);
	check(r == 0, "attach verdict program", r);
	r = put(arr, 0, b);
	check(r == 0, "insert B", r);
	sent = send(a, "data", 4, 0);
	check(sent == 4, "send to B", sent);
	memset(buf, 0, sizeof(buf));
	got = read_soon(b, buf, sizeof(buf) - 1);
	if (got == 4 && !memcmp(buf, "data", 4))
		printf("sockmap: verdict pass %ld bytes\n", got);
	else
		check(0, "verdict", got);

	// An AF_UNIX stream socket in the hash reads what its peer sends.
	int u[2];
	r = socketpair(AF_UNIX, SOCK_STREAM, 0, u);
	check(r == 0, "socketpair", r);
	r = put(hash, 4, u[0]);
	check(r == 0, "insert unix", r);
	unsigned long long cookie = 0;
	r = elem(MAP_LOOKUP_ELEM, hash, 4, &cookie);
	check(r == 0 && cookie, "unix cookie", r);
	sent = send(u[1], "unix", 4, 0);
	memset(buf, 0, sizeof(buf));
	got = read_soon(u[0], buf, sizeof(buf) - 1);
	if (!failures && sent == 4 && got == 4 && !memcmp(buf, "unix", 4))
		printf("sockmap: unix ok\n");
	else
		check(0, "unix read", got);

	// Closing A takes it out of the hash.
	r = put(hash, 0, a);
	check(r == 0, "insert A again", r);
	close(a);
	unsigned long long v = 0;
	r = elem(MAP_LOOKUP_ELEM, hash, 0, &v);
	printf("sockmap: lookup after close %ld\n", r);

	close(b);
	close(c);
	close(d);
	close(u[0]);
	close(u[1]);
	close((int)hash);
	close((int)arr);
	return failures != 0;
}

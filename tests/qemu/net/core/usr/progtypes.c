// Networking programs from user mode: a socket-filter program that reads
// the packet's length and a scratch word keeps only UDP datagrams of
// length 12 (4 bytes of payload) on lo; a datagram of 4 and one of 8
// bytes are sent, one arrives. A socket filter that writes the packet's
// mark is refused at load. Prints "progtypes: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define NR_BPF 361
#define PROG_LOAD 5
#define TYPE_SOCKET_FILTER 1
#define IFF_UP 0x1

// Offsets in the packet context programs compile against.
#define CTX_LEN 0
#define CTX_MARK 8
#define CTX_CB0 48

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static unsigned char attr[144];
static char log[2048];
static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("progtypes: FAILED %s\n", what);
		failures++;
	}
}

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long load(const struct insn *prog, unsigned int n)
{
	memset(attr, 0, sizeof(attr));
	memset(log, 0, sizeof(log));
	set_word(0, TYPE_SOCKET_FILTER);
	set_word(4, n);
	set_ptr(8, prog);
	set_word(24, 1);
	set_word(28, sizeof(log));
	set_ptr(32, log);
	return syscall(NR_BPF, PROG_LOAD, attr, sizeof(attr));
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
		printf("progtypes: lo up %ld\n", r);
	close(fd);
}

int main(void)
{
	// r2 = len; r3 = cb[0] (cleared for the program); r0 = 0;
	// if r2 != 12 goto out; r0 = 0xffff + r3; out: exit
	struct insn keep12[] = {
		{0x61, 0x21, CTX_LEN, 0},
		{0x61, 0x31, CTX_CB0, 0},
		{0xb7, 0x00, 0, 0},
		{0x55, 0x20, 2, 12},
		{0xb7, 0x00, 0, 0xffff},
		{0x0f, 0x03, 0, 0},
		{0x95, 0x00, 0, 0},
	};
	long fd = load(keep12, sizeof(keep12) / sizeof(keep12[0]));
	if (fd < 0) {
		printf("progtypes: load %ld: %s\n", fd, log);
		return 1;
	}

	lo_up();
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(6001);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	check(bind(rx, (struct sockaddr *)&sin, sizeof(sin)) == 0, "bind");
	int ufd = (int)fd;
	check(setsockopt(rx, SOL_SOCKET, SO_ATTACH_BPF, &ufd, sizeof(ufd)) == 0, "attach");
	check(sendto(tx, "abcd", 4, 0, (struct sockaddr *)&sin, sizeof(sin)) == 4, "send 4");
	check(sendto(tx, "abcdefgh", 8, 0, (struct sockaddr *)&sin, sizeof(sin)) == 8, "send 8");
	char buf[32];
	int kept = 0, four = 0;
	long n;
	while ((n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
		kept++;
		four += n == 4 && !memcmp(buf, "abcd", 4);
	}
	printf("progtypes: kept %d of 2\n", kept);
	check(kept == 1 && four == 1 && n == -11, "only the 4-byte datagram, whole");
	close(rx);
	close(tx);
	close((int)fd);

	// *(u32 *)(r1 + mark) = 1; r0 = 0; exit
	struct insn mark[] = {
		{0x62, 0x10, CTX_MARK, 1},
		{0xb7, 0x00, 0, 0},
		{0x95, 0x00, 0, 0},
	};
	long r = load(mark, sizeof(mark) / sizeof(mark[0]));
	printf("progtypes: mark write %ld\n", r);
	check(r == -13, "mark write refused");
	const char *why = "invalid bpf_context access off=8 size=4";
	int found = 0;
	for (const char *s = log; *s && !found; s++)
		found = !strncmp(s, why, strlen(why));
	if (!found)
		printf("progtypes: log: %s\n", log);
	check(found, "the verifier says why");

	printf("progtypes: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}

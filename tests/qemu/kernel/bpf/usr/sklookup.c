// Socket-address programs on lo: a connect4 program in the control group
// "t" of a mounted "cgroup2" rewrites the destination port 9 to 7001. A
// child moved into "t" connects a UDP socket to 127.0.0.1:9, its peer
// name reads 7001 and a datagram it sends arrives at the socket bound to
// 7001; the parent, outside the group, still connects to 9. Prints
// "sklookup: connect rewritten to <child's peer port>" and
// "sklookup: outside <parent's peer port>".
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

enum { PROG_LOAD = 5, PROG_ATTACH = 8 };
#define TYPE_CGROUP_SOCK_ADDR 18
#define ATTACH_INET4_CONNECT 10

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

static char log_buf[1024];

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
	return failed || !arrived || outside != 9;
}

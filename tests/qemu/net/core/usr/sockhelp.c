// Programs that act on their socket, from a user program on lo: in group
// "t" of a mounted "cgroup2", a socket-operations program sets no-delay
// on the listener a connection request arrives at and records its
// cookie; getsockopt and SO_COOKIE agree. Two socket-local storage maps
// hold a value for the listener, one made with the clone flag: the
// accepted child has that one's value, the other's lookup fails with -2.
// The same program asks, at a connect, for header options on the
// connecting socket, reserves 4 bytes and writes option kind 254 with
// magic 0xeb9f; the accepted side's program reads it from the handshake's
// last segment when the connection is established there.
// Prints "sockhelp: option 254 read" (or "... length <n>"),
// "sockhelp: nodelay <value> cookie ok|differs" and
// "sockhelp: clone <1 when copied> noclone <lookup result>".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/in.h>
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

enum { MAP_CREATE = 0, MAP_LOOKUP_ELEM = 1, MAP_UPDATE_ELEM = 2, PROG_LOAD = 5, PROG_ATTACH = 8, BTF_LOAD = 18 };
#define MAP_ARRAY 2
#define MAP_SK_STORAGE 24
#define F_NO_PREALLOC 0x1
#define F_CLONE 0x200
#define PROG_SOCK_OPS 13
#define ATTACH_SOCK_OPS 3
#define SOCK_OPS_TIMEOUT_INIT 1
#define SOCK_OPS_CONNECT 3
#define SOCK_OPS_PASSIVE_ESTABLISHED 5
#define SOCK_OPS_HDR_OPT_LEN 14
#define SOCK_OPS_WRITE_HDR_OPT 15
#define WRITE_HDR_OPT_FLAG 0x40
#define OPTION_254 ((int)0xfe04eb9f)
#define TCP_LEVEL 6
#define TCP_NODELAY_OPT 1
#define PORT 4242

static unsigned char attr[144];
static int failures;

static void check(int ok, const char *what, long v)
{
	if (!ok) {
		printf("sockhelp: FAILED %s (%ld)\n", what, v);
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

// Type information of one 32-bit int (type 1), in the machine's order.
static long load_int_btf(void)
{
	static struct {
		unsigned short magic;
		unsigned char version, flags;
		unsigned int hdr_len, type_off, type_len, str_off, str_len;
		unsigned int name_off, info, size, int_data;
		char strings[5];
	} __attribute__((packed)) blob = {0xeb9f, 1, 0, 24, 0, 16, 16, 5, 1, 1u << 24, 4, (1u << 24) | 32, "\0int"};
	memset(attr, 0, sizeof(attr));
	set_ptr(0, &blob);
	set_word(16, sizeof(blob));
	return bpf(BTF_LOAD);
}

static long map_create(unsigned int type, unsigned int value_size, unsigned int max, unsigned int flags, long btf)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, type);
	set_word(4, 4);
	set_word(8, value_size);
	set_word(12, max);
	set_word(16, flags);
	if (btf >= 0) {
		set_word(48, (unsigned int)btf);
		set_word(52, 1);
		set_word(56, 1);
	}
	return bpf(MAP_CREATE);
}

static long elem(int cmd, long map, const void *key, void *value)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, key);
	set_ptr(16, value);
	return bpf(cmd);
}

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static char log_buf[32768];

static long load(const struct insn *prog, unsigned int n)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, PROG_SOCK_OPS);
	set_word(4, n);
	set_ptr(8, prog);
	set_ptr(16, "GPL");
	set_word(24, 1);
	set_word(28, sizeof(log_buf));
	set_ptr(32, log_buf);
	set_word(68, ATTACH_SOCK_OPS);
	return bpf(PROG_LOAD);
}

static struct sockaddr_in lo_addr(void)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(PORT);
	a.sin_addr.s_addr = htonl(0x7f000001);
	return a;
}

int main(void)
{
	lo_up();
	long m = syscall(NR_MOUNT, "none", "/tmp", "cgroup2", 0, 0);
	long d = syscall(NR_MKDIR, "/tmp/t", 0755);
	long j = file_put("/tmp/t/cgroup.procs", "0");
	if (m || d || j < 0) {
		printf("sockhelp: set-up %ld %ld %ld\n", m, d, j);
		return 1;
	}
	long cg = syscall(NR_OPEN, "/tmp/t", O_RDONLY | O_DIRECTORY, 0);
	long results = map_create(MAP_ARRAY, 8, 3, 0, -1);
	check(cg >= 0 && results >= 0, "group and result map", results);

	// On the listener's connection requests: no-delay on, then the cookie
	// in slot 0 and the setsockopt result in slot 1.
#define R(dst, src) (unsigned char)((dst) << 4 | (src))
	const struct insn prog[] = {
		{0xbf, R(6, 1), 0, 0},                        // r6 = r1
		{0x61, R(2, 1), 0, 0},                        // r2 = ctx->op
		{0x15, R(2, 0), 36, SOCK_OPS_CONNECT},        // if r2 == 3 goto connect
		{0x15, R(2, 0), 39, SOCK_OPS_HDR_OPT_LEN},    // if r2 == 14 goto reserve
		{0x15, R(2, 0), 43, SOCK_OPS_WRITE_HDR_OPT},  // if r2 == 15 goto write
		{0x15, R(2, 0), 50, SOCK_OPS_PASSIVE_ESTABLISHED}, // if r2 == 5 goto read
		{0x55, R(2, 0), 30, SOCK_OPS_TIMEOUT_INIT},   // if r2 != 1 goto out
		{0x62, R(10, 0), -4, 1},                      // *(u32 *)(r10 - 4) = 1
		{0xbf, R(1, 6), 0, 0},                        // r1 = r6
		{0xb7, R(2, 0), 0, TCP_LEVEL},                // r2 = 6
		{0xb7, R(3, 0), 0, TCP_NODELAY_OPT},          // r3 = 1
		{0xbf, R(4, 10), 0, 0},                       // r4 = r10
		{0x07, R(4, 0), 0, -4},                       // r4 += -4
		{0xb7, R(5, 0), 0, 4},                        // r5 = 4
		{0x85, 0, 0, 49},                             // call bpf_setsockopt
		{0x7b, R(10, 0), -16, 0},                     // *(u64 *)(r10 - 16) = r0
		{0xbf, R(1, 6), 0, 0},                        // r1 = r6
		{0x85, 0, 0, 46},                             // call bpf_get_socket_cookie
		{0x7b, R(10, 0), -24, 0},                     // *(u64 *)(r10 - 24) = r0
		{0x62, R(10, 0), -28, 0},                     // *(u32 *)(r10 - 28) = 0
		{0x18, R(1, 1), 0, (int)results},             // r1 = the result map
		{0x00, 0, 0, 0},
		{0xbf, R(2, 10), 0, 0},                       // r2 = r10
		{0x07, R(2, 0), 0, -28},                      // r2 += -28
		{0xbf, R(3, 10), 0, 0},                       // r3 = r10
		{0x07, R(3, 0), 0, -24},                      // r3 += -24
		{0xb7, R(4, 0), 0, 0},                        // r4 = 0
		{0x85, 0, 0, 2},                              // call bpf_map_update_elem
		{0x62, R(10, 0), -28, 1},                     // *(u32 *)(r10 - 28) = 1
		{0x18, R(1, 1), 0, (int)results},             // r1 = the result map
		{0x00, 0, 0, 0},
		{0xbf, R(2, 10), 0, 0},                       // r2 = r10
		{0x07, R(2, 0), 0, -28},                      // r2 += -28
		{0xbf, R(3, 10), 0, 0},                       // r3 = r10
		{0x07, R(3, 0), 0, -16},                      // r3 += -16
		{0xb7, R(4, 0), 0, 0},                        // r4 = 0
		{0x85, 0, 0, 2},                              // call bpf_map_update_elem
		{0xb7, R(0, 0), 0, 1},                        // out: r0 = 1
		{0x95, 0, 0, 0},                              // exit
		{0xbf, R(1, 6), 0, 0},                        // connect: r1 = r6
		{0xb7, R(2, 0), 0, WRITE_HDR_OPT_FLAG},       // r2 = 0x40
		{0x85, 0, 0, 59},                             // call bpf_sock_ops_cb_flags_set
		{0x05, 0, -6, 0},                             // goto out
		{0xbf, R(1, 6), 0, 0},                        // reserve: r1 = r6
		{0xb7, R(2, 0), 0, 4},                        // r2 = 4
		{0xb7, R(3, 0), 0, 0},                        // r3 = 0
		{0x85, 0, 0, 144},                            // call bpf_reserve_hdr_opt
		{0x05, 0, -11, 0},                            // goto out
		{0x62, R(10, 0), -32, OPTION_254},            // write: *(u32 *)(r10 - 32) = fe 04 eb 9f
		{0xbf, R(1, 6), 0, 0},                        // r1 = r6
		{0xbf, R(2, 10), 0, 0},                       // r2 = r10
		{0x07, R(2, 0), 0, -32},                      // r2 += -32
		{0xb7, R(3, 0), 0, 4},                        // r3 = 4
		{0xb7, R(4, 0), 0, 0},                        // r4 = 0
		{0x85, 0, 0, 143},                            // call bpf_store_hdr_opt
		{0x05, 0, -19, 0},                            // goto out
		{0x62, R(10, 0), -32, OPTION_254},            // read: kind 254, search 4, magic
		{0x62, R(10, 0), -28, 0},                     // *(u32 *)(r10 - 28) = 0
		{0xbf, R(1, 6), 0, 0},                        // r1 = r6
		{0xbf, R(2, 10), 0, 0},                       // r2 = r10
		{0x07, R(2, 0), 0, -32},                      // r2 += -32
		{0xb7, R(3, 0), 0, 8},                        // r3 = 8
		{0xb7, R(4, 0), 0, 0},                        // r4 = 0
		{0x85, 0, 0, 142},                            // call bpf_load_hdr_opt
		{0x7b, R(10, 0), -16, 0},                     // *(u64 *)(r10 - 16) = r0
		{0x62, R(10, 0), -28, 2},                     // *(u32 *)(r10 - 28) = 2
		{0x18, R(1, 1), 0, (int)results},             // r1 = the result map
		{0x00, 0, 0, 0},
		{0xbf, R(2, 10), 0, 0},                       // r2 = r10
		{0x07, R(2, 0), 0, -28},                      // r2 += -28
		{0xbf, R(3, 10), 0, 0},                       // r3 = r10
		{0x07, R(3, 0), 0, -16},                      // r3 += -16
		{0xb7, R(4, 0), 0, 0},                        // r4 = 0
		{0x85, 0, 0, 2},                              // call bpf_map_update_elem
		{0x05, 0, -38, 0},                            // goto out
	};
	long p = load(prog, sizeof(prog) / sizeof(prog[0]));
	if (p < 0)
		printf("sockhelp: load %ld: %s\n", p, log_buf);
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)cg);
	set_word(4, (unsigned int)p);
	set_word(8, ATTACH_SOCK_OPS);
	long a = bpf(PROG_ATTACH);
	check(p >= 0 && a == 0, "program", p < 0 ? p : a);

	long btf = load_int_btf();
	long clone_map = map_create(MAP_SK_STORAGE, 4, 0, F_NO_PREALLOC | F_CLONE, btf);
	long plain_map = map_create(MAP_SK_STORAGE, 4, 0, F_NO_PREALLOC, btf);
	check(btf >= 0 && clone_map >= 0 && plain_map >= 0, "storage maps", btf < 0 ? btf : clone_map < 0 ? clone_map : plain_map);

	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = lo_addr();
	check(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)) == 0, "bind", 0);
	check(listen(lfd, 4) == 0, "listen", 0);
	unsigned int v77 = 77, v88 = 88;
	long u1 = elem(MAP_UPDATE_ELEM, clone_map, &lfd, &v77);
	long u2 = elem(MAP_UPDATE_ELEM, plain_map, &lfd, &v88);
	check(u1 == 0 && u2 == 0, "listener values", u1 ? u1 : u2);

	int cfd = socket(AF_INET, SOCK_STREAM, 0);
	long c = connect(cfd, (struct sockaddr *)&sa, sizeof(sa));
	check(c == 0, "connect", c);
	int afd = accept(lfd, 0, 0);
	check(afd >= 0, "accept", afd);

	unsigned int k2 = 2;
	unsigned long long opt_len = 0;
	long l2 = elem(MAP_LOOKUP_ELEM, results, &k2, &opt_len);
	if (l2 == 0 && opt_len == 4)
		printf("sockhelp: option 254 read\n");
	else
		printf("sockhelp: option 254 length %lld (%ld)\n", (long long)opt_len, l2);

	int nodelay = -1;
	socklen_t len = sizeof(nodelay);
	long g = getsockopt(lfd, TCP_LEVEL, TCP_NODELAY_OPT, &nodelay, &len);
	unsigned long long cookie = 0, seen = 0, set_result = 99;
	len = sizeof(cookie);
	long g2 = getsockopt(lfd, SOL_SOCKET, SO_COOKIE, &cookie, &len);
	unsigned int k0 = 0, k1 = 1;
	long l0 = elem(MAP_LOOKUP_ELEM, results, &k0, &seen);
	long l1 = elem(MAP_LOOKUP_ELEM, results, &k1, &set_result);
	check(g == 0 && g2 == 0 && l0 == 0 && l1 == 0 && set_result == 0, "option reads", (long)set_result);
	printf("sockhelp: nodelay %d cookie %s\n", nodelay, cookie && cookie == seen ? "ok" : "differs");

	unsigned int got = 0, other = 0;
	long lc = elem(MAP_LOOKUP_ELEM, clone_map, &afd, &got);
	long ln = elem(MAP_LOOKUP_ELEM, plain_map, &afd, &other);
	printf("sockhelp: clone %d noclone %ld\n", lc == 0 && got == 77, ln);
	close(afd);
	close(cfd);
	close(lfd);
	return failures != 0;
}

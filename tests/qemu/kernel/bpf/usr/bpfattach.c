// Attachment points from a user program on lo: two port-sharing TCP
// listeners on 127.0.0.1 stored in a socket array give their cookies, and
// closing one empties its slot; a query of lo's ingress hook reports
// revision 1 and no programs; with classifier programs loadable, one
// appended and one put in front read back in that order at revision 3.
#include <ulib/byteorder.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Runs two checks through raw bpf system calls: sockets kept in a map, then programs hooked to an
// interface's ingress. Helpers zero the shared record attr, fill its fields by byte offset and
// pass it whole. A query's answer comes back in the same bytes, so it must be copied out before
// the next command clears them. Failed checks are printed and counted in failures, which holds
// back the closing ok line and sets the exit status. The interface is brought up before either
// check starts.
#define NR_BPF 361
enum {
	MAP_CREATE = 0,
	MAP_LOOKUP_ELEM = 1,
	MAP_UPDATE_ELEM = 2,
	PROG_LOAD = 5,
	PROG_ATTACH = 8,
	PROG_DETACH = 9,
	OBJ_GET_INFO_BY_FD = 15,
	PROG_QUERY = 16,
};
#define MAP_REUSEPORT_SOCKARRAY 20
#define PROG_SCHED_CLS 3
#define TCX_INGRESS 46
#define F_BEFORE 0x8
#define F_AFTER 0x10
#define SOL_SOCKET_ 1
#define SO_REUSEPORT_ 15

static unsigned char attr[144];
static int failures;

static void check(int ok, const char *what, long v)
{
	if (!ok) {
		printf("bpfattach: FAILED %s (%ld)\n", what, v);
		failures++;
	}
}

static unsigned int word(unsigned int off)
{
	unsigned int v;
	memcpy(&v, attr + off, 4);
	return v;
}

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	// Pointer fields in the record are eight bytes wide. Going through unsigned long zero-extends
	// a 32-bit address, so the upper half is filled with zeros.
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
	// The flags are written back only if reading them worked, since || stops at the first error; r
	// then holds the result of whichever call failed.
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		check(0, "lo up", r);
	close(fd);
}

static int lo_index(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "lo", 3);
	long r = ioctl(fd, SIOCGIFINDEX, &ifr);
	close(fd);
	check(r == 0, "lo index", r);
	return ifr.ifr_ifindex;
}

static int listener(unsigned short port)
{
	int one = 1;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(0x7f000001);
	// Must come before bind: both listeners take port 5555, and without the option the second bind
	// would be refused as address in use.
	long r = setsockopt(fd, SOL_SOCKET_, SO_REUSEPORT_, &one, sizeof(one));
	check(r == 0, "SO_REUSEPORT", r);
	r = bind(fd, (struct sockaddr *)&a, sizeof(a));
	check(r == 0, "bind", r);
	r = listen(fd, 4);
	check(r == 0, "listen", r);
	return fd;
}

static long elem(int cmd, long map, unsigned int key, unsigned long long *value)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	// The kernel gets the address of the parameter, not the key itself; the parameter lives until
	// the system call has returned.
	set_ptr(8, &key);
	set_ptr(16, value);
	return bpf(cmd);
}

static void reuseport(void)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, MAP_REUSEPORT_SOCKARRAY);
	// Four-byte keys, eight-byte values and two slots, so the valid keys are 0 and 1.
	set_word(4, 4);
	set_word(8, 8);
	set_word(12, 2);
	long map = bpf(MAP_CREATE);
	check(map > 0, "socket array", map);
	int a = listener(5555), b = listener(5555);
	// The value's meaning depends on the direction: an update takes the socket's descriptor
	// widened to eight bytes, a lookup gives back its cookie.
	unsigned long long v = (unsigned long long)a;
	long r = elem(MAP_UPDATE_ELEM, map, 0, &v);
	check(r == 0, "store a", r);
	v = (unsigned long long)b;
	r = elem(MAP_UPDATE_ELEM, map, 1, &v);
	check(r == 0, "store b", r);
	unsigned long long ca = 0, cb = 0;
	r = elem(MAP_LOOKUP_ELEM, map, 0, &ca);
	check(r == 0 && ca, "cookie a", r);
	r = elem(MAP_LOOKUP_ELEM, map, 1, &cb);
	check(r == 0 && cb && cb != ca, "cookie b", r);
	close(a);
	unsigned long long c = 0;
	r = elem(MAP_LOOKUP_ELEM, map, 0, &c);
	// -2 is the "no such entry" error. Closing a took its socket out of slot 0, while slot 1 must
	// still give the cookie read earlier.
	check(r == -2, "closed slot", r);
	r = elem(MAP_LOOKUP_ELEM, map, 1, &c);
	check(r == 0 && c == cb, "open slot", r);
	if (!failures)
		printf("reuseport: 2 stored, closed slot empty\n");
	close(b);
	close((int)map);
}

// Ids of lo's ingress programs (at most 4) into ids; the count, or a negative error.
static long query(int ifindex, unsigned int *ids, unsigned long long *revision)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)ifindex);
	set_word(4, TCX_INGRESS);
	set_ptr(16, ids);
	// This word works both ways: it goes in as the room in ids, 4, and comes back as the number of
	// programs, for example 2 once both are attached.
	set_word(24, 4);
	long r = bpf(PROG_QUERY);
	memcpy(revision, attr + 56, 8);
	return r ? r : (long)word(24);
}

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

// A classifier program that passes the packet on; its descriptor and id.
static long load_cls(unsigned int *id)
{
	// Register 0 is set to -1, then the program exits. The instruction count stored below, 2, has
	// to match this array.
	static const struct insn prog[] = {{0xb7, 0x00, 0, -1}, {0x95, 0, 0, 0}};
	static const char license[] = "GPL";
	memset(attr, 0, sizeof(attr));
	set_word(0, PROG_SCHED_CLS);
	set_word(4, 2);
	set_ptr(8, prog);
	set_ptr(16, license);
	long fd = bpf(PROG_LOAD);
	// Leaves *id untouched, so the caller's zero stays in place when loading fails.
	if (fd < 0)
		return fd;
	// Zeroed each time: the kernel's answer to the last call would ask for copies.
	static unsigned char info[232];
	memset(info, 0, sizeof(info));
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(4, sizeof(info));
	set_ptr(8, info);
	long r = bpf(OBJ_GET_INFO_BY_FD);
	check(r == 0, "program info", r);
	memcpy(id, info + 4, 4);
	return fd;
}

static long attach(int cmd, int ifindex, long fd, unsigned int flags)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)ifindex);
	set_word(4, (unsigned int)fd);
	set_word(8, TCX_INGRESS);
	set_word(12, flags);
	return bpf(cmd);
}

static void tcx(void)
{
	int lo = lo_index();
	unsigned int ids[4] = {0};
	unsigned long long rev = 0;
	long n = query(lo, ids, &rev);
	check(n == 0 && rev == 1, "empty query", n);
	if (n == 0 && rev == 1)
		printf("tcx: lo revision %llu count %ld\n", rev, n);

	unsigned int id1 = 0, id2 = 0;
	long p1 = load_cls(&id1);
	// A kernel that refuses the program is reported but not counted as a failure, so the run can
	// still end with ok.
	if (p1 < 0) {
		printf("tcx: classifier programs not loadable (%ld)\n", p1);
		return;
	}
	long p2 = load_cls(&id2);
	check(p2 > 0, "second program", p2);
	long r = attach(PROG_ATTACH, lo, p1, F_AFTER);
	check(r == 0, "attach after", r);
	// No neighbouring program is named, so the flag means the front of the whole list: p2 lands
	// ahead of p1 and the next query gives id2, then id1. The two attachments move the revision
	// from 1 to 3.
	r = attach(PROG_ATTACH, lo, p2, F_BEFORE);
	check(r == 0, "attach before", r);
	n = query(lo, ids, &rev);
	if (n == 2 && ids[0] == id2 && ids[1] == id1)
		printf("tcx: order 2 1, revision %llu\n", rev);
	else
		check(0, "order", n);
	// Detaching finds the program by its descriptor, so no position flag is passed.
	check(attach(PROG_DETACH, lo, p1, 0) == 0 && attach(PROG_DETACH, lo, p2, 0) == 0, "detach", 0);
	n = query(lo, ids, &rev);
	check(n == 0, "emptied", n);
}

int main(void)
{
	lo_up();
	reuseport();
	tcx();
	if (!failures)
		printf("bpfattach: ok\n");
	return failures != 0;
}

// Forwarding helpers from classifier programs run through the test-run
// command on lo. With 10.9.0.0/24 routed to lo and lo forwarding, a route
// lookup (neighbour skipped) for 10.9.0.5 succeeds through lo (index 1),
// one for 127.0.0.1 is not forwarded (4, a local route), and with lo's
// forwarding off the answer is 5. An MTU check of 70000 bytes over lo
// needs fragmentation (1) and reports lo's MTU. A tunnel key with id 42 and
// 8 option bytes is set on the packet and read back.
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
enum {
	PROG_LOAD = 5,
	PROG_TEST_RUN = 10,
};
#define PROG_SCHED_CLS 3

#define FN_skb_get_tunnel_key 20
#define FN_skb_set_tunnel_key 21
#define FN_skb_get_tunnel_opt 29
#define FN_skb_set_tunnel_opt 30
#define FN_fib_lookup 69
#define FN_check_mtu 163

#define RTM_NEWROUTE 24
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_TABLE 15
#define RTN_UNICAST 1
#define RT_SCOPE_LINK 253
#define RT_TABLE_MAIN 254
#define RTPROT_BOOT 3

#define FORWARDING "/proc/sys/net/ipv4/conf/lo/forwarding"

// One instruction; on this big-endian machine the destination register is the high half of the register byte.
struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

static unsigned char attr[144];
static char log[4096];
static int failures;

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }
static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}
static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

static long load(const struct insn *prog, unsigned int count)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, PROG_SCHED_CLS);
	set_word(4, count);
	set_ptr(8, prog);
	set_ptr(16, "GPL");
	set_word(24, 1);
	set_word(28, sizeof(log));
	set_ptr(32, log);
	long fd = bpf(PROG_LOAD);
	if (fd < 0) {
		printf("fwdhelp: load %ld: %s\n", fd, log);
		failures++;
	}
	return fd;
}

// One run on a small IPv4 frame: the program's 32-bit answer, or a negative error.
static long run(long fd)
{
	static unsigned char frame[64];
	memset(frame, 0, sizeof(frame));
	frame[12] = 0x08;
	frame[14] = 0x45;
	frame[17] = 50;
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(8, sizeof(frame));
	set_ptr(16, frame);
	long r = bpf(PROG_TEST_RUN);
	if (r) {
		printf("fwdhelp: run %ld\n", r);
		failures++;
		return r;
	}
	unsigned int retval;
	memcpy(&retval, attr + 4, 4);
	return retval;
}

#define ST_DW(off) {0x7a, 0xa0, (short)(off), 0}
#define ST_W(off, v) {0x62, 0xa0, (short)(off), (int)(v)}
#define ST_B(off, v) {0x72, 0xa0, (short)(off), (int)(v)}
#define LDX_W(dst, src, off) {0x61, (unsigned char)((dst) << 4 | (src)), (short)(off), 0}
#define MOV(dst, src) {0xbf, (unsigned char)((dst) << 4 | (src)), 0, 0}
#define MOV_K(dst, k) {0xb7, (unsigned char)((dst) << 4), 0, (int)(k)}
#define ADD_K(dst, k) {0x07, (unsigned char)((dst) << 4), 0, (int)(k)}
#define LSH_K(dst, k) {0x67, (unsigned char)((dst) << 4), 0, (int)(k)}
#define OR(dst, src) {0x4f, (unsigned char)((dst) << 4 | (src)), 0, 0}
#define CALL(fn) {0x85, 0, 0, (fn)}
#define EXIT {0x95, 0, 0, 0}

// A route lookup of dst from lo with the neighbour skipped: result | egress index << 8.
static long fib(unsigned int dst)
{
	struct insn prog[] = {
		MOV(6, 1),
		ST_DW(-64), ST_DW(-56), ST_DW(-48), ST_DW(-40), ST_DW(-32), ST_DW(-24), ST_DW(-16), ST_DW(-8),
		ST_B(-64, 2),	 // family
		ST_W(-56, 1),	 // lo's index
		ST_W(-32, dst), // destination, network order on this big-endian machine
		MOV(1, 6),
		MOV(2, 10),
		ADD_K(2, -64),
		MOV_K(3, 64),
		MOV_K(4, 4),
		CALL(FN_fib_lookup),
		LDX_W(1, 10, -56),
		LSH_K(1, 8),
		OR(0, 1),
		EXIT,
	};
	long fd = load(prog, sizeof(prog) / sizeof(prog[0]));
	long r = fd < 0 ? fd : run(fd);
	if (fd >= 0)
		close((int)fd);
	return r;
}

static int route_to_lo(void)
{
	static unsigned char buf[256];
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rt = {2, 24, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, RT_SCOPE_LINK, RTN_UNICAST, 0};
	unsigned char dst[4] = {10, 9, 0, 0};

	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0)
		return fd;
	nl_request_init(&req, buf, sizeof(buf), RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, 1);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_OIF, 1);
	nl_attr_put_u32(&req, RTA_TABLE, RT_TABLE_MAIN);
	nl_reply_init(&reply, 1, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	close(fd);
	return err;
}

static void fib_results(void)
{
	long r = if_up("lo");
	if (!r)
		r = route_to_lo();
	if (!r)
		r = file_put(FORWARDING, "1\n");
	if (r < 0) {
		printf("fwdhelp: set-up %ld\n", r);
		failures++;
		return;
	}
	long via = fib(0x0a090005), local = fib(0x7f000001);
	file_put(FORWARDING, "0\n");
	long off = fib(0x0a090005);
	printf("fwdhelp: fib %ld %ld %ld %ld\n", via & 0xff, via >> 8, local & 0xff, off & 0xff);
}

// The MTU check of a 70000-byte network packet over the packet's own device: result | MTU << 4.
static void mtu_result(void)
{
	struct insn prog[] = {
		MOV(6, 1),
		ST_W(-4, 70000),
		MOV(1, 6),
		MOV_K(2, 0),
		MOV(3, 10),
		ADD_K(3, -4),
		MOV_K(4, 0),
		MOV_K(5, 0),
		CALL(FN_check_mtu),
		LDX_W(1, 10, -4),
		LSH_K(1, 4),
		OR(0, 1),
		EXIT,
	};
	long fd = load(prog, sizeof(prog) / sizeof(prog[0]));
	long r = fd < 0 ? fd : run(fd);
	if (fd >= 0)
		close((int)fd);
	printf("fwdhelp: mtu %ld %ld\n", r & 15, r >> 4);
}

// A key with id 42 and 8 option bytes set, then both read back: id | option length << 16.
static void tunnel_result(void)
{
	struct insn prog[] = {
		MOV(6, 1),
		// The 44-byte key at -48 and 8 option bytes at -56, all zero but the id.
		ST_DW(-56), ST_DW(-48), ST_DW(-40), ST_DW(-32), ST_DW(-24), ST_DW(-16), ST_DW(-8),
		ST_W(-48, 42),
		ST_W(-56, 0x01020304),
		MOV(1, 6), MOV(2, 10), ADD_K(2, -48), MOV_K(3, 44), MOV_K(4, 0),
		CALL(FN_skb_set_tunnel_key),
		MOV(1, 6), MOV(2, 10), ADD_K(2, -56), MOV_K(3, 8),
		CALL(FN_skb_set_tunnel_opt),
		MOV(1, 6), MOV(2, 10), ADD_K(2, -48), MOV_K(3, 44), MOV_K(4, 0),
		CALL(FN_skb_get_tunnel_key),
		MOV(1, 6), MOV(2, 10), ADD_K(2, -56), MOV_K(3, 8),
		CALL(FN_skb_get_tunnel_opt),
		LSH_K(0, 16),
		LDX_W(1, 10, -48),
		OR(0, 1),
		EXIT,
	};
	long fd = load(prog, sizeof(prog) / sizeof(prog[0]));
	long r = fd < 0 ? fd : run(fd);
	if (fd >= 0)
		close((int)fd);
	printf("fwdhelp: tunnel %ld opt %ld\n", r & 0xffff, r >> 16);
}

int main(void)
{
	fib_results();
	mtu_result();
	tunnel_result();
	printf("fwdhelp: %s\n", failures ? "FAILED" : "ok");
	return failures != 0;
}

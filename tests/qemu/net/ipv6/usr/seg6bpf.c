// A segment-routing local program on the test pair: tp1 holds the SID
// 2001:db8::1 as an End.BPF behaviour whose program stores tag 0x00ab in
// the packet's routing header. A frame sent from tp0 to the SID with
// 2001:db8::2 as its next segment comes back to tp0 forwarded to that
// segment, and its header there carries the tag.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
#define PROG_LOAD 5
#define PROG_LWT_SEG6LOCAL 19
#define FN_lwt_seg6_store_bytes 74

#define AF_PACKET 17
#define SOCK_RAW 3
#define MSG_DONTWAIT 0x40
#define ETH_P_IPV6 0x86dd
#define PACKET_OUTGOING 4

#define RTM_NEWROUTE 24
#define RTM_NEWNEIGH 28
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_TABLE 15
#define RTA_ENCAP_TYPE 21
#define RTA_ENCAP 22
#define NDA_DST 1
#define NDA_LLADDR 2
#define NUD_PERMANENT 0x80
#define RTN_UNICAST 1
#define RT_SCOPE_UNIVERSE 0
#define RT_TABLE_MAIN 254
#define RTPROT_BOOT 3
#define ENCAP_SEG6_LOCAL 7
#define SEG6L_A_ACTION 1
#define SEG6L_A_BPF 8
#define SEG6L_END_BPF 15
#define SEG6L_BPF_A_FD 1
#define SEG6L_BPF_A_NAME 2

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

struct ndmsg {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint16_t state;
	uint8_t flags, type;
};

static unsigned char attr[144];
static unsigned char req_buf[512];
static uint32_t seq = 1;
static int failures;

static void check(long r, const char *what)
{
	if (r) {
		printf("seg6bpf: %s %ld\n", what, r);
		failures++;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

static int hex(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

static void mac_of(const char *dev, unsigned char *mac)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/address", dev);
	const char *t = file_first_line(path);
	for (int i = 0; i < 6; i++)
		mac[i] = t ? (unsigned char)(hex(t[3 * i]) << 4 | hex(t[3 * i + 1])) : 0;
}

static void addr(unsigned char *a, unsigned char last)
{
	memset(a, 0, 16);
	a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = last;
}

static long load_program(void)
{
	struct insn prog[] = {
		{0xbf, 0x61, 0, 0},	 // r6 = r1
		{0x6a, 0xa0, -2, 0xab},	 // *(u16 *)(r10 - 2) = 0x00ab
		{0xbf, 0x16, 0, 0},	 // r1 = r6
		{0xb7, 0x20, 0, 46},	 // r2 = 46: the tag, behind the 40-byte IPv6 header
		{0xbf, 0x3a, 0, 0},	 // r3 = r10
		{0x07, 0x30, 0, -2},	 // r3 -= 2
		{0xb7, 0x40, 0, 2},	 // r4 = 2
		{0x85, 0, 0, FN_lwt_seg6_store_bytes},
		{0xb7, 0x00, 0, 0},	 // r0 = BPF_OK
		{0x95, 0, 0, 0},
	};
	static char log[2048];
	memset(attr, 0, sizeof(attr));
	unsigned int v = PROG_LWT_SEG6LOCAL;
	memcpy(attr, &v, 4);
	v = sizeof(prog) / sizeof(prog[0]);
	memcpy(attr + 4, &v, 4);
	unsigned long long p = (unsigned long)prog;
	memcpy(attr + 8, &p, 8);
	p = (unsigned long)"GPL";
	memcpy(attr + 16, &p, 8);
	v = 1;
	memcpy(attr + 24, &v, 4);
	v = sizeof(log);
	memcpy(attr + 28, &v, 4);
	p = (unsigned long)log;
	memcpy(attr + 32, &p, 8);
	long fd = syscall(NR_BPF, PROG_LOAD, attr, sizeof(attr));
	if (fd < 0)
		printf("seg6bpf: load %ld: %s\n", fd, log);
	return fd;
}

static long ask(int nl, struct nl_request *req)
{
	struct nl_reply reply;
	nl_reply_init(&reply, seq++, 0, 0);
	long err = nl_transact(nl, req, &reply);
	if (err)
		printf("seg6bpf: %s\n", reply.error_text);
	return err;
}

// A route to dst/len through the device; with a program, an End.BPF behaviour running it.
static long route(int nl, unsigned char last, int len, int dev, long prog)
{
	struct nl_request req;
	struct rtmsg rt = {10, (uint8_t)len, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, RT_SCOPE_UNIVERSE, RTN_UNICAST, 0};
	unsigned char dst[16];
	addr(dst, last);
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
			seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 16);
	nl_attr_put_u32(&req, RTA_OIF, (uint32_t)dev);
	nl_attr_put_u32(&req, RTA_TABLE, RT_TABLE_MAIN);
	if (prog >= 0) {
		nl_attr_put_u16(&req, RTA_ENCAP_TYPE, ENCAP_SEG6_LOCAL);
		struct nlattr *encap = nl_nest_start(&req, RTA_ENCAP);
		nl_attr_put_u32(&req, SEG6L_A_ACTION, SEG6L_END_BPF);
		struct nlattr *bpf = nl_nest_start(&req, SEG6L_A_BPF);
		nl_attr_put_u32(&req, SEG6L_BPF_A_FD, (uint32_t)prog);
		nl_attr_put_str(&req, SEG6L_BPF_A_NAME, "tag");
		nl_nest_end(&req, bpf);
		nl_nest_end(&req, encap);
	}
	return ask(nl, &req);
}

static long neighbour(int nl, int dev, unsigned char last, const unsigned char *mac)
{
	struct nl_request req;
	struct ndmsg nd = {10, 0, 0, dev, NUD_PERMANENT, 0, 0};
	unsigned char dst[16];
	addr(dst, last);
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWNEIGH, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &nd, sizeof(nd));
	nl_attr_put(&req, NDA_DST, dst, 16);
	nl_attr_put(&req, NDA_LLADDR, mac, 6);
	return ask(nl, &req);
}

int main(void)
{
	unsigned char mac0[6], mac1[6];
	int tp0 = ifindex("tp0"), tp1 = ifindex("tp1");

	check(if_up("tp0"), "tp0 up");
	check(if_up("tp1"), "tp1 up");
	mac_of("tp0", mac0);
	mac_of("tp1", mac1);
	check(file_put("/proc/sys/net/ipv6/conf/all/forwarding", "1\n") < 0, "forwarding");
	check(file_put("/proc/sys/net/ipv6/conf/all/seg6_enabled", "1\n") < 0, "seg6_enabled");
	check(file_put("/proc/sys/net/ipv6/conf/tp1/seg6_enabled", "1\n") < 0, "tp1 seg6_enabled");
	long prog = load_program();
	int nl = nl_open(NETLINK_ROUTE, 0);
	if (prog < 0 || nl < 0 || failures) {
		printf("seg6bpf: set-up failed\n");
		return 1;
	}
	check(route(nl, 0, 64, tp1, -1), "subnet route");
	check(route(nl, 1, 128, tp1, prog), "SID route");
	check(neighbour(nl, tp1, 2, mac0), "neighbour");
	close(nl);

	int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IPV6));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(ETH_P_IPV6);
	sll.sll_index = tp0;
	check(fd < 0 || bind(fd, (struct sockaddr *)&sll, sizeof(sll)), "packet socket");

	// To the SID, with segments [2001:db8::2, 2001:db8::1] and one left.
	unsigned char f[14 + 40 + 40];
	memset(f, 0, sizeof(f));
	memcpy(f, mac1, 6);
	memcpy(f + 6, mac0, 6);
	f[12] = 0x86, f[13] = 0xdd;
	unsigned char *ip = f + 14, *srh = ip + 40;
	ip[0] = 0x60, ip[5] = 40, ip[6] = 43, ip[7] = 64;
	addr(ip + 8, 9);
	addr(ip + 24, 1);
	srh[0] = 59, srh[1] = 4, srh[2] = 4, srh[3] = 1, srh[4] = 1;
	addr(srh + 8, 2);
	addr(srh + 24, 1);
	check(sendto(fd, f, sizeof(f), 0, 0, 0) != (long)sizeof(f), "send");

	// The forwarded copy: to 2001:db8::2, no segment left.
	unsigned char want[16], buf[256];
	addr(want, 2);
	int tag = -1;
	for (int tries = 0; tries < 20 && tag < 0; tries++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		struct sockaddr_ll from;
		socklen_t alen = sizeof(from);
		long len = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (len >= 14 + 80 && from.sll_kind != PACKET_OUTGOING && !memcmp(buf + 14 + 24, want, 16) &&
		    buf[14 + 40 + 3] == 0)
			tag = buf[14 + 46] << 8 | buf[14 + 47];
	}
	close(fd);
	if (tag < 0) {
		printf("seg6bpf: nothing forwarded\n");
		return 1;
	}
	printf("seg6bpf: tag 0x%04x\n", tag);
	return failures != 0 || tag != 0xab;
}

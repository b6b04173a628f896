// VLAN devices from user mode: creates "tp0.5" on the test pair's tp0 by a
// "vlan" link message and "vlan0007" by the old ioctl under name type 0,
// matches /proc/net/vlan/config line by line, and has a VLAN on the
// loopback device refused. The ioctls go through a local socket: any
// socket serves them. Prints "vlan: ok" when all held.
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_LINK_NEW 16
#define LA_IFNAME 3
#define LA_LINK 5
#define LA_LINKINFO 18
#define LI_KIND 1
#define LI_DATA 2
#define VLAN_A_ID 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define SIOCGIFINDEX 0x8933
#define SIOCSIFVLAN 0x8983
#define O_RDONLY 0

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

// The old ioctl's 56-byte record.
struct vlan_args {
	int32_t cmd;
	char device1[24];
	union {
		char device2[24];
		int32_t vid;
		uint32_t name_type;
	} u;
	int16_t vlan_qos;
	uint16_t pad;
};
_Static_assert(sizeof(struct vlan_args) == 56, "vlan ioctl record");

static unsigned char req_buf[512];
static char text[4096];
static int failures;

static void fail(const char *what, long got)
{
	printf("vlan: %s: %ld\n", what, got);
	failures++;
}

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

static int vlan_ioctl(int fd, int cmd, const char *dev, uint32_t u)
{
	struct vlan_args a;

	memset(&a, 0, sizeof(a));
	a.cmd = cmd;
	memcpy(a.device1, dev, strlen(dev));
	a.u.name_type = u;
	return ioctl(fd, SIOCSIFVLAN, &a);
}

int main(void)
{
	int nl = nl_open(NETLINK_ROUTE, 0), fd = socket(1, 2, 0);
	struct nl_request req;
	struct nl_reply reply;
	struct ifreq ifr;
	struct ifinfo ifi;

	if (nl < 0 || fd < 0) {
		fail("socket", nl < 0 ? nl : fd);
		return 1;
	}
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "tp0", 3);
	int err = ioctl(fd, SIOCGIFINDEX, &ifr);
	if (err) {
		fail("tp0 index", err);
		return 1;
	}

	memset(&ifi, 0, sizeof(ifi));
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, 1);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "tp0.5");
	nl_attr_put_u32(&req, LA_LINK, (uint32_t)ifr.ifr_ifindex);
	struct nlattr *info = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "vlan");
	struct nlattr *data = nl_nest_start(&req, LI_DATA);
	nl_attr_put_u16(&req, VLAN_A_ID, 5);
	nl_nest_end(&req, data);
	nl_nest_end(&req, info);
	nl_reply_init(&reply, 1, 0, 0);
	err = nl_transact(nl, &req, &reply);
	if (err)
		fail("link message", err);
	else
		printf("vlan: tp0.5 created by link message\n");

	err = vlan_ioctl(fd, 6, "", 0);
	if (!err)
		err = vlan_ioctl(fd, 0, "tp0", 7);
	if (err)
		fail("ioctl add", err);
	else
		printf("vlan: vlan0007 created by ioctl\n");

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	long pf = sys_open("/proc/net/vlan/config", O_RDONLY);
	if (pf < 0) {
		fail("open config", pf);
	} else {
		size_t have = 0;
		long n;

		while (have < sizeof(text) - 1 && (n = read((int)pf, text + have, sizeof(text) - 1 - have)) > 0)
			have += (size_t)n;
		close((int)pf);
		text[have] = '\0';
		static const char want[] = "VLAN Dev name\t | VLAN ID\n"
					   "Name-Type: VLAN_NAME_TYPE_PLUS_VID\n"
					   "tp0.5          | 5  | tp0\n"
					   "vlan0007       | 7  | tp0\n";
		if (!strcmp(text, want))
			printf("vlan: config ok\n");
		else
			fail("config text differs, bytes", (long)have);
	}

	err = vlan_ioctl(fd, 0, "lo", 5);
	printf("vlan: lo %d\n", err);
	if (err != -95)
		failures++;
	if (failures)
		return 1;
	printf("vlan: ok\n");
	return 0;
}

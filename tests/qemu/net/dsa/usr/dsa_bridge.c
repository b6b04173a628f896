// Two switch ports in one bridge: "br0" is made with the old socket
// ioctls and gets "lan1" and "lan2" as ports, which the switch driver is
// told to bridge; then a static forwarding entry for 02:00:00:00:00:01 is
// added on lan1 over routing netlink, which the driver is told to install
// on port 1. Prints "dsa_bridge: ok" when every step was accepted.
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_INET 2
#define SOCK_DGRAM 2
#define SIOCBRADDBR 0x89a0
#define SIOCBRADDIF 0x89a2
#define RTM_NEWNEIGH 28
#define NA_LLADDR 2
#define NUD_NOARP 0x40
#define NTF_MASTER 0x04
#define NLM_F_CREATE 0x400
#define FAMILY_BRIDGE 7

struct ifreq {
	char name[16];
	union {
		int ifindex;
		char pad[16];
	};
};

struct ndinfo {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t index;
	uint16_t state;
	uint8_t flags, type;
};

static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("dsa_bridge: FAILED %s\n", what);
		failed = 1;
	}
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	const char *s = file_first_line(path);
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static void add_port(int fd, const char *dev)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	snprintf(ifr.name, sizeof(ifr.name), "%s", "br0");
	ifr.ifindex = ifindex(dev);
	check(ifr.ifindex > 0, dev);
	check(ioctl(fd, SIOCBRADDIF, &ifr) == 0, "add port");
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(1, 0, &ts, 0);
}

int main(void)
{
	static unsigned char buf[256];
	static const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	check(fd >= 0, "socket");
	char name[16] = "br0";
	check(ioctl(fd, SIOCBRADDBR, name) == 0, "add br0");
	add_port(fd, "lan1");
	add_port(fd, "lan2");

	int nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");
	struct nl_request req;
	struct nl_reply reply;
	struct ndinfo nd;
	memset(&nd, 0, sizeof(nd));
	nd.family = FAMILY_BRIDGE;
	nd.index = ifindex("lan1");
	nd.state = NUD_NOARP;
	nd.flags = NTF_MASTER;
	nl_request_init(&req, buf, sizeof(buf), RTM_NEWNEIGH, NLM_F_IS_REQUEST | NLM_F_CREATE, 1);
	nl_request_put(&req, &nd, sizeof(nd));
	nl_attr_put(&req, NA_LLADDR, station, 6);
	nl_reply_init(&reply, 1, 0, 0);
	int err = nl_transact(nl, &req, &reply);
	if (err && reply.error_text[0])
		printf("dsa_bridge: %s\n", reply.error_text);
	check(err == 0, "fdb add");
	// The switch is programmed from the ordered work queue.
	sleep_ms(200);
	if (!failed)
		printf("dsa_bridge: ok\n");
	return failed;
}

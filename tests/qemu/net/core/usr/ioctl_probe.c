// Interface requests from user mode on an AF_UNIX socket: the index, flags,
// MTU and hardware address of "lo", switching it up, the name of index 1,
// and a request without a meaning; prints each and "ioctl: ok" when all
// answered as lo should.
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/errno.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1
#define IFF_LOOPBACK 0x8
#define IFF_RUNNING 0x40

// The 32-byte record: a name, then one request's value.
struct ifreq {
	char name[16];
	union {
		short flags;
		int value;
		struct {
			unsigned short family;
			unsigned char data[14];
		} hwaddr;
		char newname[16];
	} u;
};
_Static_assert(sizeof(struct ifreq) == 32, "ifreq");

static int fd;

static long request(unsigned long cmd, const char *name, struct ifreq *ifr)
{
	if (name) {
		memset(ifr->name, 0, sizeof(ifr->name));
		memcpy(ifr->name, name, strlen(name));
	}
	return ioctl(fd, cmd, ifr);
}

int main(void)
{
	struct ifreq ifr;
	int ok = 1;
	long r;

	fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd < 0) {
		printf("ioctl: socket %d\n", fd);
		return 1;
	}

	memset(&ifr, 0, sizeof(ifr));
	r = request(SIOCGIFINDEX, "lo", &ifr);
	printf("ioctl: SIOCGIFINDEX lo %ld %d\n", r, ifr.u.value);
	ok &= r == 0 && ifr.u.value == 1;

	r = request(SIOCGIFFLAGS, "lo", &ifr);
	printf("ioctl: SIOCGIFFLAGS %ld 0x%x\n", r, (unsigned)(unsigned short)ifr.u.flags);
	ok &= r == 0 && (ifr.u.flags & IFF_LOOPBACK);

	ifr.u.flags |= IFF_UP;
	r = request(SIOCSIFFLAGS, "lo", &ifr);
	ifr.u.flags = 0;
	long g = request(SIOCGIFFLAGS, "lo", &ifr);
	printf("ioctl: SIOCSIFFLAGS up %ld, now %s\n", r, g == 0 && (ifr.u.flags & IFF_UP) ? "up" : "down");
	ok &= r == 0 && (ifr.u.flags & IFF_UP);

	r = request(SIOCGIFMTU, "lo", &ifr);
	printf("ioctl: SIOCGIFMTU %ld %d\n", r, ifr.u.value);
	ok &= r == 0 && ifr.u.value == 65536;

	r = request(SIOCGIFHWADDR, "lo", &ifr);
	printf("ioctl: SIOCGIFHWADDR %ld family %u\n", r, ifr.u.hwaddr.family);
	ok &= r == 0 && ifr.u.hwaddr.family == 772;

	memset(&ifr, 0, sizeof(ifr));
	ifr.u.value = 1;
	r = ioctl(fd, SIOCGIFNAME, &ifr);
	printf("ioctl: SIOCGIFNAME 1 %ld %s\n", r, ifr.name);
	ok &= r == 0 && !strcmp(ifr.name, "lo");

	r = request(SIOCGIFMEM, "lo", &ifr);
	printf("ioctl: SIOCGIFMEM %s\n", r == -ENOTTY ? "ENOTTY" : "other");
	ok &= r == -ENOTTY;

	r = request(SIOCGIFINDEX, "nosuch0", &ifr);
	printf("ioctl: SIOCGIFINDEX nosuch0 %ld\n", r);
	ok &= r == -ENODEV;

	close(fd);
	printf("ioctl: %s\n", ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}

// A key manager's socket policy from user mode: the one-byte "block
// outbound" request makes a UDP send to 127.0.0.1 fail; clearing the
// policy lets the next send through.
#include <ulib/byteorder.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

int main(void)
{
	struct sockaddr_in lo;
	int ctl = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq_flags ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	if (!ioctl(ctl, SIOCGIFFLAGS, &ifr)) {
		ifr.flags |= IFF_UP;
		ioctl(ctl, SIOCSIFFLAGS, &ifr);
	}
	close(ctl);

	memset(&lo, 0, sizeof(lo));
	lo.sin_family = AF_INET;
	lo.sin_port = htons(9);
	lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	unsigned char req = 'B';
	long set = setsockopt(fd, 0, 17, &req, 1);
	long blocked = sendto(fd, "x", 1, 0, (struct sockaddr *)&lo, sizeof(lo));
	long cleared = setsockopt(fd, 0, 17, 0, 0);
	long sent = sendto(fd, "x", 1, 0, (struct sockaddr *)&lo, sizeof(lo));
	close(fd);
	printf("xfrm: install %ld, send %ld, clear %ld, send %ld\n", set, blocked, cleared, sent);
	if (!set && blocked == -1 && !cleared && sent == 1)
		printf("xfrm: socket policy ok\n");
	return 0;
}

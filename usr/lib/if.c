/*
 * Brings an interface up by reading its flags and writing them back with IFF_UP added, so the
 * others are kept; the socket serves only to carry the two requests.
 */
#include <ulib/if.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../include/uapi/sockios.h"

#define IFF_UP 0x1

int if_up(const char *name)
{
	struct ifreq ifr;
	size_t len = strlen(name);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (fd < 0)
		return fd;
	if (len >= IFNAMSIZ) {
		close(fd);
		return -22;
	}
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, name, len);
	int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	if (!r) {
		ifr.ifr_flags |= IFF_UP;
		r = ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	close(fd);
	return r;
}

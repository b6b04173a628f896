/*
 * The network-device ioctls' records: the 32-byte interface request (a
 * name, then one request-specific value) and the interface listing.
 */
#pragma once

#include <ulib/socket.h>

#define IFNAMSIZ 16

struct ifmap {
	uint32_t mem_start;
	uint32_t mem_end;
	uint16_t base_addr;
	uint8_t irq;
	uint8_t dma;
	uint8_t port;
};
_Static_assert(sizeof(struct ifmap) == 16, "ifmap layout");
_Static_assert(offsetof(struct ifmap, base_addr) == 8, "ifmap layout");
_Static_assert(offsetof(struct ifmap, port) == 12, "ifmap layout");

struct ifreq {
	char ifr_name[IFNAMSIZ];
	union {
		struct sockaddr ifr_addr;
		struct sockaddr ifr_hwaddr;
		short ifr_flags;
		int ifr_ifindex;
		int ifr_metric;
		int ifr_mtu;
		int ifr_qlen;
		struct ifmap ifr_map;
		char ifr_newname[IFNAMSIZ];
		void *ifr_data;
	};
};
_Static_assert(sizeof(struct ifreq) == 32, "ifreq layout");
_Static_assert(offsetof(struct ifreq, ifr_addr) == 16, "ifreq layout");
_Static_assert(offsetof(struct ifreq, ifr_flags) == 16, "ifreq layout");
_Static_assert(offsetof(struct ifreq, ifr_data) == 16, "ifreq layout");

struct ifconf {
	int ifc_len;
	union {
		char *ifc_buf;
		struct ifreq *ifc_req;
	};
};
_Static_assert(sizeof(struct ifconf) == 8, "ifconf layout");
_Static_assert(offsetof(struct ifconf, ifc_buf) == 4, "ifconf layout");

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the named device up (its flags read, IFF_UP added): 0 or the ioctl's error. */
int if_up(const char *name);

#ifdef __cplusplus
}
#endif

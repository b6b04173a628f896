/*
 * The interface records of the network-device ioctls: the 32-byte request
 * (a name, then one request-specific value) and the interface listing.
 */
#pragma once

#include <uapi/socket.h>

#define IFNAMSIZ 16

/* A device's resources (SIOCGIFMAP, SIOCSIFMAP). */
struct ifmap {
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};
static_assert(sizeof(struct ifmap) == 16);
static_assert(offsetof(struct ifmap, base_addr) == 8);
static_assert(offsetof(struct ifmap, irq) == 10);
static_assert(offsetof(struct ifmap, dma) == 11);
static_assert(offsetof(struct ifmap, port) == 12);

struct ifreq {
	char ifr_name[IFNAMSIZ]; /* byte 15 is forced to 0 before use */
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
		void __user *ifr_data;
	};
};
static_assert(sizeof(struct ifreq) == 32);
static_assert(offsetof(struct ifreq, ifr_addr) == 16);
static_assert(offsetof(struct ifreq, ifr_flags) == 16);
static_assert(offsetof(struct ifreq, ifr_map) == 16);
static_assert(offsetof(struct ifreq, ifr_data) == 16);

/* SIOCGIFCONF: the buffer's length, then the buffer of requests. */
struct ifconf {
	int ifc_len;
	union {
		char __user *ifc_buf;
		struct ifreq __user *ifc_req;
	};
};
static_assert(sizeof(struct ifconf) == 8);
static_assert(offsetof(struct ifconf, ifc_buf) == 4);

/*
 * The interface records of the network-device ioctls: the 32-byte request
 * (a name, then one request-specific value) and the interface listing; the
 * interface flags and the operational states user space sees.
 */
#pragma once

#include <uapi/socket.h>

#define IFNAMSIZ 16

/*
 * Interface flags. RUNNING, LOWER_UP and DORMANT are never stored in a
 * device's flags: they are computed from its state when reported.
 */
#define IFFLAG_UP 0x1
#define IFFLAG_BROADCAST 0x2
#define IFFLAG_DEBUG 0x4
#define IFFLAG_LOOPBACK 0x8
#define IFFLAG_POINTOPOINT 0x10
#define IFFLAG_NOTRAILERS 0x20
#define IFFLAG_RUNNING 0x40
#define IFFLAG_NOARP 0x80
#define IFFLAG_PROMISC 0x100
#define IFFLAG_ALLMULTI 0x200
#define IFFLAG_MASTER 0x400
#define IFFLAG_SLAVE 0x800
#define IFFLAG_MULTICAST 0x1000
#define IFFLAG_PORTSEL 0x2000
#define IFFLAG_AUTOMEDIA 0x4000
#define IFFLAG_DYNAMIC 0x8000
#define IFFLAG_LOWER_UP 0x10000
#define IFFLAG_DORMANT 0x20000
#define IFFLAG_ECHO 0x40000

/* Operational states, with the names sysfs and netlink report. */
enum {
	OPER_UNKNOWN,
	OPER_NOTPRESENT,
	OPER_DOWN,
	OPER_LOWERLAYERDOWN,
	OPER_TESTING,
	OPER_DORMANT,
	OPER_UP,
};
static constexpr const char *operstate_names[] = {"unknown", "notpresent", "down", "lowerlayerdown",
						  "testing", "dormant", "up"};
static_assert(sizeof(operstate_names) / sizeof(operstate_names[0]) == OPER_UP + 1);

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

/* WAN settings (SIOCWANDEV): the kind, the size of the driver's record, its address. */
struct if_settings {
	unsigned int type;
	unsigned int size;
	void __user *ifs_ifsu;
};
static_assert(sizeof(struct if_settings) == 8 + sizeof(void *));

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
		struct if_settings ifr_settings;
	};
};
static_assert(sizeof(struct ifreq) == 32);
static_assert(offsetof(struct ifreq, ifr_addr) == 16);
static_assert(offsetof(struct ifreq, ifr_flags) == 16);
static_assert(offsetof(struct ifreq, ifr_map) == 16);
static_assert(offsetof(struct ifreq, ifr_data) == 16);
static_assert(offsetof(struct ifreq, ifr_hwaddr.sa_data) == 18);
static_assert(offsetof(struct ifreq, ifr_newname) == 16);
static_assert(offsetof(struct ifreq, ifr_map.irq) == 26 && offsetof(struct ifreq, ifr_map.port) == 28);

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

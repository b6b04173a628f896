/*
 * Neighbour messages as the run image's network tools read and write
 * them: the 12-byte header, the attributes, the reachability states and
 * the entry flags, under the names those tools use. The numbers and
 * layouts are the kernel's own (include/uapi/neighbour.h);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_NEIGHBOUR_H
#define ZELVO_USERLAND_NEIGHBOUR_H

#include <linux/types.h>
#include <linux/netlink.h>

struct ndmsg {
	__u8 ndm_family;
	__u8 ndm_pad1;
	__u16 ndm_pad2;
	__s32 ndm_ifindex;
	__u16 ndm_state;
	__u8 ndm_flags;
	__u8 ndm_type;
};

/* Attributes. */
#define NDA_DST 1
#define NDA_LLADDR 2
#define NDA_CACHEINFO 3
#define NDA_PROBES 4
#define NDA_MAX 17

/* Ages of an entry's times in 1/100 s, and its references. */
struct nda_cacheinfo {
	__u32 ndm_confirmed;
	__u32 ndm_used;
	__u32 ndm_updated;
	__u32 ndm_refcnt;
};

/* Reachability states, one bit at a time (0: none). */
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

/* Entry flags. */
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

#endif

/*
 * Packet sockets for the run image's DHCP client: the C library's
 * <netpacket/packet.h> (the link-level address, the options), and what it
 * lacks: the record of the auxiliary-data control message (PACKET_AUXDATA)
 * and its "checksum not ready" bit. The numbers and layout are the
 * kernel's own (packet_auxdata of include/uapi/if_packet.h); this header
 * includes the C library's, so tests/usr/ulib_layout_check.cpp cannot
 * compile it and holds the kernel's side to the figures here instead.
 */
#ifndef ZELVO_USERLAND_IF_PACKET_H
#define ZELVO_USERLAND_IF_PACKET_H

#include <netpacket/packet.h>
#include <linux/types.h>

struct tpacket_auxdata {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
};

/* The frame's checksum is partial: to be completed, not checked. */
#define TP_STATUS_CSUMNOTREADY 0x8

#endif

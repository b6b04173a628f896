/*
 * The virtio network header that packet sockets may put in front of
 * frames: the legacy layout, fields in the processor's byte order; 10
 * bytes, or 12 with the buffer count.
 */
#pragma once

#include <zelvo/types.h>

struct virtio_net_header {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
};
static_assert(sizeof(struct virtio_net_header) == 10);
struct virtio_net_header_12 {
	struct virtio_net_header hdr;
	u16 num_buffers;
};
static_assert(sizeof(struct virtio_net_header_12) == 12);

#define VIRTIO_NET_NEEDS_CSUM 1
#define VIRTIO_NET_DATA_VALID 2
#define VIRTIO_NET_GSO_NONE 0
#define VIRTIO_NET_GSO_TCPV4 1
#define VIRTIO_NET_GSO_UDP 3
#define VIRTIO_NET_GSO_TCPV6 4
#define VIRTIO_NET_GSO_UDP_L4 5
#define VIRTIO_NET_GSO_ECN 0x80

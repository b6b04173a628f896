/*
 * The bsg nodes' command header and request numbers, as the kernel's
 * uapi/bsg.h lays them out (tests/usr/ulib_layout_check.cpp holds the two
 * together): 160 bytes in host byte order, user addresses in 64-bit fields.
 */
#pragma once

#include <ulib/types.h>

#define BSG_GUARD 'Q'
#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2
#define BSG_FLAG_Q_AT_TAIL 0x10
#define BSG_IOCTL_IO 0x2285

struct bsg_io_header {
	int32_t guard;
	uint32_t protocol;
	uint32_t subprotocol;
	uint32_t request_len;
	uint64_t request;
	uint64_t request_tag;
	uint32_t request_attr;
	uint32_t request_priority;
	uint32_t request_extra;
	uint32_t max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count;
	uint32_t dout_xfer_len;
	uint32_t din_iovec_count;
	uint32_t din_xfer_len;
	uint64_t dout_xferp;
	uint64_t din_xferp;
	uint32_t timeout;
	uint32_t flags;
	uint64_t usr_ptr;
	uint32_t spare_in;
	uint32_t driver_status;
	uint32_t transport_status;
	uint32_t device_status;
	uint32_t retry_delay;
	uint32_t info;
	uint32_t duration;
	uint32_t response_len;
	int32_t din_resid;
	int32_t dout_resid;
	uint64_t generated_tag;
	uint32_t spare_out;
	uint32_t padding;
} __attribute__((aligned(8)));

/* The command header user space passes to a bsg node (host byte order). */
#pragma once

#include <zelvo/types.h>

/* Guard of every header. */
#define BSG_GUARD 'Q'
/* Protocols and subprotocols. */
#define BSG_PROTOCOL_SCSI 0
/* Subprotocol numbers have meaning only under BSG_PROTOCOL_SCSI. Both that and this value are 0,
   so a header with both fields left zeroed selects a plain SCSI command. */
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TMF 1
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2
/* Flag: queue at the tail instead of the head. */
#define BSG_FLAG_Q_AT_TAIL 0x10

/* The command ioctl. */
#define BSG_IOCTL_IO 0x2285

/* User addresses travel as u64, not as pointers, so 32-bit and 64-bit programs share one layout.
   Every u64 falls on a multiple of 8 without compiler padding; keep it so when touching fields. */
struct bsg_io_header {
	s32 guard;
	u32 protocol;
	u32 subprotocol;
	u32 request_len;
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;
	u64 response;
	/* dout is data going to the device, din is data coming from it; each direction has its own
	   count, length and address. */
	u32 dout_iovec_count;
	u32 dout_xfer_len;
	u32 din_iovec_count;
	u32 din_xfer_len;
	u64 dout_xferp;
	u64 din_xferp;
	/* Milliseconds; 0 takes the device's default. */
	u32 timeout;
	/* Takes BSG_FLAG_Q_AT_TAIL; with that bit clear the command queues at the head. */
	u32 flags;
	u64 usr_ptr;
	/* Also keeps the alignment: ten 32-bit words from here run from 104 to 144, where
	   generated_tag needs a multiple of 8. */
	u32 spare_in;
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	/* Bit 0: a status is not zero. */
	u32 info;
	u32 duration;
	u32 response_len;
	/* Bytes requested but not transferred: a din_xfer_len of 4096 with 4000 bytes received leaves
	   96. */
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u32 spare_out;
	/* Names the last four bytes, 156 to 159, which aligned(8) would otherwise add as an unnamed
	   tail. */
	u32 padding;
} __attribute__((aligned(8)));

/* BSG_IOCTL_IO is a fixed number that does not encode this size, so a changed layout would still
   arrive under the same command. These asserts stop the build instead. */
static_assert(sizeof(struct bsg_io_header) == 160);
static_assert(offsetof(struct bsg_io_header, guard) == 0);
static_assert(offsetof(struct bsg_io_header, protocol) == 4);
static_assert(offsetof(struct bsg_io_header, subprotocol) == 8);
static_assert(offsetof(struct bsg_io_header, request_len) == 12);
static_assert(offsetof(struct bsg_io_header, request) == 16);
static_assert(offsetof(struct bsg_io_header, request_tag) == 24);
static_assert(offsetof(struct bsg_io_header, request_attr) == 32);
static_assert(offsetof(struct bsg_io_header, request_priority) == 36);
static_assert(offsetof(struct bsg_io_header, request_extra) == 40);
static_assert(offsetof(struct bsg_io_header, max_response_len) == 44);
static_assert(offsetof(struct bsg_io_header, response) == 48);
static_assert(offsetof(struct bsg_io_header, dout_iovec_count) == 56);
static_assert(offsetof(struct bsg_io_header, dout_xfer_len) == 60);
static_assert(offsetof(struct bsg_io_header, din_iovec_count) == 64);
static_assert(offsetof(struct bsg_io_header, din_xfer_len) == 68);
static_assert(offsetof(struct bsg_io_header, dout_xferp) == 72);
static_assert(offsetof(struct bsg_io_header, din_xferp) == 80);
static_assert(offsetof(struct bsg_io_header, timeout) == 88);
static_assert(offsetof(struct bsg_io_header, flags) == 92);
static_assert(offsetof(struct bsg_io_header, usr_ptr) == 96);
static_assert(offsetof(struct bsg_io_header, spare_in) == 104);
static_assert(offsetof(struct bsg_io_header, driver_status) == 108);
static_assert(offsetof(struct bsg_io_header, transport_status) == 112);
static_assert(offsetof(struct bsg_io_header, device_status) == 116);
static_assert(offsetof(struct bsg_io_header, retry_delay) == 120);
static_assert(offsetof(struct bsg_io_header, info) == 124);
static_assert(offsetof(struct bsg_io_header, duration) == 128);
static_assert(offsetof(struct bsg_io_header, response_len) == 132);
static_assert(offsetof(struct bsg_io_header, din_resid) == 136);
static_assert(offsetof(struct bsg_io_header, dout_resid) == 140);
static_assert(offsetof(struct bsg_io_header, generated_tag) == 144);
static_assert(offsetof(struct bsg_io_header, spare_out) == 152);
static_assert(offsetof(struct bsg_io_header, padding) == 156);

/*
 * The socket error queue's extended error record, as user space reads it
 * (stored in the target's byte order when copied out), and where an error
 * came from.
 */
#pragma once

#include <zelvo/types.h>

struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	/* For ICMP errors with the RFC 4884 option: where the extension lies. */
	u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16);
static_assert(__builtin_offsetof(struct sock_extended_err, ee_info) == 8 &&
	      __builtin_offsetof(struct sock_extended_err, ee_data) == 12);

/* Origins of an error record. */
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
#define SO_EE_ORIGIN_TXSTATUS 4
#define SO_EE_ORIGIN_ZEROCOPY 5
/* A zerocopy completion whose data had to be copied after all (ee_code). */
#define SO_EE_CODE_ZEROCOPY_COPIED 1
/* Transmit stamp types (ee_info). */
#define SCM_TSTAMP_SND 0
#define SCM_TSTAMP_SCHED 1
#define SCM_TSTAMP_ACK 2

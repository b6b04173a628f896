/*
 * Socket-level control messages (net/core/scm.cpp): writing control
 * messages into a receive's control buffer, with the truncation rule, and
 * the timestamping report. Headers and payloads are stored in the target's
 * byte order, as user space reads them.
 */
#pragma once

#include <zelvo/types.h>

struct msghdr;

/* Three stamps in nanoseconds: software, unused (zero), raw hardware. */
struct scm_timestamping_internal {
	s64 ts[3];
};

/* Appends one control message; 0, or -EFAULT when a user store fails.
 * A buffer too short for the whole message gets MSG_CTRUNC and what fits. */
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
/* The report as 48 bytes of {s64 seconds, s64 nanoseconds} (SO_TIMESTAMPING_NEW). */
void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct scm_timestamping_internal *tss);
/* The report as 24 bytes of {32-bit seconds, 32-bit nanoseconds} (SO_TIMESTAMPING_OLD). */
void put_cmsg_scm_timestamping(struct msghdr *msg, const struct scm_timestamping_internal *tss);

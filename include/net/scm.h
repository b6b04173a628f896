/*
 * Socket-level control messages (net/core/scm.cpp): writing control
 * messages into a receive's control buffer, with the truncation rule, and
 * the timestamping report. Headers and payloads are stored in the target's
 * byte order, as user space reads them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/math64.h>

struct msghdr;

/* Three stamps in nanoseconds: software, unused (zero), raw hardware. */
struct scm_timestamping_internal {
	s64 ts[3];
};

/* Nanoseconds as seconds, rounded toward minus infinity, and the nanoseconds above them. */
static inline s64 scm_stamp_split(s64 ns, s32 *rem)
{
	s64 sec = div_s64_rem(ns, 1000000000, rem);

	if (*rem < 0) {
		sec--;
		*rem += 1000000000;
	}
	return sec;
}

/* Appends one control message; 0, or -EFAULT when a user store fails.
 * A buffer too short for the whole message gets MSG_CTRUNC and what fits. */
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
/* The report as 48 bytes of {s64 seconds, s64 nanoseconds} (SO_TIMESTAMPING_NEW). */
void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct scm_timestamping_internal *tss);
/* The report as 24 bytes of {32-bit seconds, 32-bit nanoseconds} (SO_TIMESTAMPING_OLD). */
void put_cmsg_scm_timestamping(struct msghdr *msg, const struct scm_timestamping_internal *tss);

#include <zelvo/uidgid.h>
#include <zelvo/list.h>
#include <zelvo/socket.h>
#include <zelvo/pid.h>

struct socket;
struct file;
struct pid;
struct user_struct;
struct unix_edge;

/* Most files one send may pass. */
#define SCM_MAX_FD 253

/* Files passed with one message. */
struct scm_fp_list {
	s16 count;
	/* How many of the files are AF_UNIX sockets. */
	s16 count_unix;
	s16 max;
	bool inflight;
	bool dead;
	struct list_head vertices;
	struct unix_edge *edges;
	/* The sender, for per-user accounting of files in flight. */
	struct user_struct *user;
	struct file *fp[SCM_MAX_FD];
};

struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

/* Control data of one send or receive. */
struct scm_cookie {
	struct pid *pid;
	struct scm_fp_list *fp;
	struct scm_creds creds;
};

/* Parses a send's socket-level control messages; on error the cookie is already released. */
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
/* Drops the cookie's files, in reverse order, and its user reference. */
void __scm_destroy(struct scm_cookie *scm);
/* New references to every file and the user of a list; null on null or no memory. */
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
/* Installs the cookie's files in the receiver and writes their numbers; files that do not fit are closed. */
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);

void scm_set_current_creds(struct scm_cookie *scm);

static inline void scm_destroy(struct scm_cookie *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->fp)
		__scm_destroy(scm);
}

static inline int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
	*scm = {};
	scm->creds.uid = INVALID_UID;
	scm->creds.gid = INVALID_GID;
	if (forcecreds)
		scm_set_current_creds(scm);
	if (msg->msg_controllen == 0)
		return 0;
	return __scm_send(sock, msg, scm);
}

/* Delivers a cookie at the end of an AF_UNIX receive: credentials, files and a
 * process descriptor as the socket asked; without a control buffer only the cut is marked. */
void scm_recv_unix(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);

/*
 * POSIX message-queue records programs read and write: the attributes of
 * a queue and the cookie of a thread notification. The notification
 * request is the 64-byte user sigevent of <zelvo/posix-timers.h>.
 */
#pragma once

#include <stddef.h>

struct mq_attr {
	int mq_flags;
	int mq_maxmsg;
	int mq_msgsize;
	int mq_curmsgs;
	int reserved[4];
};

#define NOTIFY_COOKIE_LEN 32
#define NOTIFY_NONE 0
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

#ifdef __cplusplus
static_assert(sizeof(struct mq_attr) == 32);
static_assert(offsetof(struct mq_attr, mq_curmsgs) == 12);
#endif

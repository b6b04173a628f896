/* The user's I/O vector entry, as the read/write family of calls passes it. */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);
static_assert(offsetof(struct iovec, iov_len) == 4);

/* Vector entries a caller's on-stack array usually holds, and the most one call takes. */
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

/* Socket addresses and families (net/socket.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uio.h>
#include <uapi/socket.h>

/* Room for a socket address of any family, as calls copy it in and out. */
struct sockaddr_storage {
	sa_family_t ss_family;
	char __data[SOCKADDR_STORAGE_BYTES - sizeof(sa_family_t)];
} __attribute__((aligned(sizeof(void *))));
static_assert(sizeof(struct sockaddr_storage) == SOCKADDR_STORAGE_BYTES);

/* Message flags only the kernel sets: the pages of the iterator may be
 * referenced instead of copied. */
#define MSG_SPLICE_PAGES 0x8000000

struct kiocb;
struct ubuf_info;

/* The kernel form of a message of a send or a receive. */
struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iov_iter msg_iter;
	union {
		void *msg_control;
		void __user *msg_control_user;
	};
	bool msg_control_is_user : 1;
	bool msg_get_inq : 1;
	unsigned int msg_controllen;
	unsigned int msg_flags;
	struct kiocb *msg_iocb;
	struct ubuf_info *msg_ubuf;
	/* Bytes left to read after a receive that asked for the hint. */
	int msg_inq;
};

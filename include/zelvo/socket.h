/* Socket addresses and families (net/socket.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uio.h>

typedef unsigned short sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

static_assert(sizeof(struct sockaddr) == 16);

/* Room for a socket address of any family. */
struct sockaddr_storage {
	sa_family_t ss_family;
	char __data[128 - sizeof(unsigned short)];
} __attribute__((aligned(sizeof(void *))));

static_assert(sizeof(struct sockaddr_storage) == 128);

/* Message flags. */
#define MSG_DONTWAIT 0x40
#define MSG_MORE 0x8000
/* The pages of the iterator may be referenced instead of copied. */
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
};

/* The records and event bits of poll and epoll, as the system calls pass them. */
#pragma once

#include <ulib/types.h>

#define POLLIN 0x001
#define POLLOUT 0x004

#define EPOLLIN 0x001
#define EPOLLOUT 0x004
#define EPOLL_CTL_ADD 1

struct pollfd {
	int fd;
	short events;
	short revents;
};

struct epoll_event {
	uint32_t events;
	uint32_t pad;
	uint64_t data;
};
_Static_assert(sizeof(struct epoll_event) == 16, "epoll_event layout");

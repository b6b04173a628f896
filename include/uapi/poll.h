/* Event bits a poll returns, and the epoll interface records. */
#pragma once

#define EPOLLIN 0x00000001
#define EPOLLPRI 0x00000002
#define EPOLLOUT 0x00000004
#define EPOLLERR 0x00000008
#define EPOLLHUP 0x00000010
#define EPOLLNVAL 0x00000020
#define EPOLLRDNORM 0x00000040
#define EPOLLRDBAND 0x00000080
#define EPOLLWRNORM 0x00000100
#define EPOLLWRBAND 0x00000200
#define EPOLLMSG 0x00000400
#define EPOLLRDHUP 0x00002000
/* Only in a wake-up's key: the wait-queue head is about to disappear. */
#define POLLFREE 0x00004000
/* Only in a poll table's key: asks a socket whether it can be busy-polled. */
#define POLL_BUSY_LOOP 0x00008000

/* The user-space poll bits have the same values. */
#define POLLIN EPOLLIN
#define POLLPRI EPOLLPRI
#define POLLOUT EPOLLOUT
#define POLLERR EPOLLERR
#define POLLHUP EPOLLHUP
#define POLLNVAL EPOLLNVAL
#define POLLRDNORM EPOLLRDNORM
#define POLLRDBAND EPOLLRDBAND
#define POLLWRNORM EPOLLWRNORM
#define POLLWRBAND EPOLLWRBAND
#define POLLMSG EPOLLMSG
#define POLLRDHUP EPOLLRDHUP

/* epoll's private bits of a registration. */
#define EPOLLEXCLUSIVE 0x10000000U
#define EPOLLWAKEUP 0x20000000U
#define EPOLLONESHOT 0x40000000U
#define EPOLLET 0x80000000U
#define EPOLL_PRIVATE_BITS 0xf0000000U

#define EPOLL_CLOEXEC 0x80000
#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

/* eventfd creation flags. */
#define EFD_SEMAPHORE 0x1
#define EFD_NONBLOCK 0x800
#define EFD_CLOEXEC 0x80000

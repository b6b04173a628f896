/*
 * System calls, one stub each (lib/syscalls.S). A stub returns what the
 * kernel returned, or -errno when the kernel reports a failure (the
 * summary-overflow bit of CR0 set, the positive error number in r3).
 */
#pragma once

#include <ulib/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
#define SYSCALL(name, nr) NR_##name = nr,
#include <ulib/syscall_list.h>
#undef SYSCALL
};

struct timespec;
struct sigaction;

/* Any call by number, word-sized arguments only (up to six). */
long syscall(long nr, ...);

__attribute__((noreturn)) void exit(int status);
pid_t fork(void);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
int close(int fd);
long lseek(int fd, long offset, int whence);
int dup(int fd);
int dup2(int oldfd, int newfd);
/* The pad word keeps the position in an aligned register pair. */
ssize_t pread64(int fd, void *buf, size_t count, int pad, int64_t pos);
pid_t waitpid(pid_t pid, int *status, int options);
pid_t getpid(void);
int kill(pid_t pid, int sig);
/* The break asked for, or the one in force when that fails; brk(0) reads it. */
unsigned long brk(unsigned long addr);
pid_t getppid(void);
pid_t wait4(pid_t pid, int *status, int options, void *rusage);
int sched_yield(void);
int rt_sigaction(int sig, const struct sigaction *act, struct sigaction *old, size_t setsize);
int rt_sigprocmask(int how, const uint64_t *set, uint64_t *old, size_t setsize);
/* Directory entries of fd as 64-bit records: the bytes written, 0 at the end. */
long getdents64(int fd, void *dirp, size_t count);
pid_t gettid(void);
/* The working directory's name: its length with the NUL, or -errno. */
long getcwd(char *buf, size_t size);
__attribute__((noreturn)) void exit_group(int status);
int clock_gettime(clockid_t clock, struct timespec *ts);
int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem);
struct pollfd;
struct epoll_event;
/* The fd sets are arrays of 32-bit words; the time-out is {seconds, microseconds} of 32 bits each. */
int _newselect(int n, uint32_t *in, uint32_t *out, uint32_t *ex, int32_t *timeout);
int poll(struct pollfd *fds, unsigned int nfds, int timeout_ms);
int epoll_create1(int flags);
int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout_ms);
int eventfd2(unsigned int initval, int flags);
int pidfd_open(pid_t pid, unsigned int flags);
struct itimerspec;
/* The set is 8 bytes: two 32-bit words, signals 1-32 first. */
int signalfd4(int fd, const uint32_t *mask, size_t sizemask, int flags);
int timerfd_create(clockid_t clock, int flags);
int timerfd_settime64(int fd, int flags, const struct itimerspec *value, struct itimerspec *old);
int timerfd_gettime64(int fd, struct itimerspec *cur);
int inotify_init(void);
int inotify_init1(int flags);
/* A watch descriptor, or -errno. */
int inotify_add_watch(int fd, const char *pathname, uint32_t mask);
int inotify_rm_watch(int fd, int wd);
/* The link's text, not NUL-ended: its length, or -errno. */
ssize_t readlink(const char *path, char *buf, size_t size);
int setns(int fd, int nstype);
struct file_handle;
int name_to_handle_at(int dfd, const char *path, struct file_handle *handle, int *mount_id, int flags);
int open_by_handle_at(int mount_fd, struct file_handle *handle, int flags);
/* The request's argument is a word or a pointer, as the request defines. */
int ioctl(int fd, unsigned long request, ...);

/* Sockets (ulib/socket.h has the records), one call by its own number each. */
struct sockaddr;
struct msghdr;
struct mmsghdr;
struct timespec32;
int socket(int family, int type, int protocol);
int socketpair(int family, int type, int protocol, int fds[2]);
int bind(int fd, const struct sockaddr *addr, socklen_t len);
int connect(int fd, const struct sockaddr *addr, socklen_t len);
int listen(int fd, int backlog);
int accept(int fd, struct sockaddr *addr, socklen_t *len);
int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags);
/* The address length is read from *len and the whole length written back. */
int getsockname(int fd, struct sockaddr *addr, socklen_t *len);
int getpeername(int fd, struct sockaddr *addr, socklen_t *len);
ssize_t send(int fd, const void *buf, size_t len, int flags);
ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr, socklen_t alen);
ssize_t recv(int fd, void *buf, size_t len, int flags);
ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *alen);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int option, const void *value, socklen_t len);
int getsockopt(int fd, int level, int option, void *value, socklen_t *len);
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags);
ssize_t recvmsg(int fd, struct msghdr *msg, int flags);
/* The entries sent or received, or -errno when none was. */
int sendmmsg(int fd, struct mmsghdr *vec, unsigned int count, int flags);
/* recvmmsg takes the 32-bit time-out record, recvmmsg_time64 the 64-bit one. */
int recvmmsg(int fd, struct mmsghdr *vec, unsigned int count, int flags, struct timespec32 *timeout);
int recvmmsg_time64(int fd, struct mmsghdr *vec, unsigned int count, int flags, struct timespec *timeout);
/* The multiplexer: call 1-20 with its arguments as an array of words. */
long socketcall(int call, unsigned long *args);

#ifdef __cplusplus
}
#endif

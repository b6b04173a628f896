/*
 * epoll (fs/eventpoll.cpp): interest registered once per file, readiness
 * collected from a ready list that the files' wake-ups fill.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>
#include <uapi/poll.h>

struct file;
struct seq_file;
struct timespec64;

/* The user record: 16 bytes, padding at 4 never written. */
struct epoll_event {
	u32 events;
	u32 pad;
	u64 data;
};
static_assert(sizeof(struct epoll_event) == 16 && offsetof(struct epoll_event, data) == 8);

/* The largest count of events whose records fit a signed 32-bit size. */
#define EP_MAX_EVENTS 0x7ffffff

/* The per-user limit of items ("fs/epoll/max_user_watches"). */
extern unsigned long max_user_watches;

/* The final release of a watched file: its items leave their epoll instances. */
void eventpoll_release_watched_file(struct file *file);
bool is_file_epoll(const struct file *f);

/* The cores of the calls; event is in kernel memory. */
int eventpoll_create(int flags);
int eventpoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
int eventpoll_collect(int epfd, void __user *events, int maxevents, struct timespec64 *end_time);
void eventpoll_show_fdinfo(struct seq_file *m, struct file *f);
/* Start-up (fs level): the default limit, the caches and "fs/epoll". */
int eventpoll_setup(void);

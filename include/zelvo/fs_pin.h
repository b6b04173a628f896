/*
 * Pins: objects that must go before the mount or super block they hang on
 * (fs/fs_pin.cpp). The owner's kill routine tears the object down and ends
 * with pin_remove, which takes the pin off its lists and wakes the waiters.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/wait.h>

struct vfsmount;

struct fs_pin {
	struct wait_queue_head wait;
	/* 0 live, -1 being killed, > 0 finished. */
	int done;
	struct hlist_node s_list;
	struct hlist_node m_list;
	void (*kill)(struct fs_pin *pin);
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&p->wait);
	INIT_HLIST_NODE(&p->s_list);
	INIT_HLIST_NODE(&p->m_list);
	p->done = 0;
	p->kill = kill;
}

/* Hangs p on the mount and on its super block. */
void pin_insert(struct fs_pin *p, struct vfsmount *m);
/* The end of a kill: off both lists, finished, waiters woken. */
void pin_remove(struct fs_pin *p);
/* Kills p once; a second caller waits for the first to finish. Null is allowed. */
void pin_kill(struct fs_pin *p);
/* Kills every pin on the mount (its record's pin list). */
void mnt_pin_kill(struct vfsmount *m);
/* Kills every pin on a super block's list. */
void group_pin_kill(struct hlist_head *p);

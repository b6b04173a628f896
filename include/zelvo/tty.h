/* Terminals as job control sees them: the controlling terminal of a session. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kref.h>

struct tty_struct {
	struct kref kref;
};

struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
/* A dying thread group drops its session's controlling terminal if it leads the session. */
void tty_exit_session_leader(int on_exit);
struct task_struct;
/* The process leaves its controlling terminal (a new session). */
void proc_clear_tty(struct task_struct *p);

/*
 * What /proc reports of a controlling terminal. Terminals carry no number
 * or process group yet, so every terminal answers "none".
 */
struct pid;
static inline struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	(void)tty;
	return nullptr;
}
static inline u32 tty_devnum(struct tty_struct *tty)
{
	(void)tty;
	return 0;
}

/*
 * signalfd (fs/signalfd.cpp): a file through which a task reads its own
 * pending signals of a chosen set as 128-byte records instead of taking
 * them through handlers.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/signal_types.h>
#include <uapi/signalfd.h>

struct sighand_struct;
struct siginfo_core;

struct signalfd_context {
	/* The complement of the set asked for: what a dequeue must leave alone. */
	kernel_sigset_t sigmask;
};

/* The user's record of a dequeued signal, written to buf: 128, or -EFAULT. */
int signalfd_build_record(struct signalfd_siginfo __user *buf, const struct siginfo_core *info);

/* The record is being freed: pollers still on its signalfd queue let go. */
void signalfd_detach_waiters(struct sighand_struct *sighand);


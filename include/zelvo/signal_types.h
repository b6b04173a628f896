/*
 * Signal sets, pending records and handler actions: the types the task
 * record and the signal code share. A set is 64 bits in two 32-bit words,
 * signal n at bit (n-1) mod 32 of word (n-1)/32, as user space sees it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

#define SIGNAL_COUNT 64
#define SIGSET_WORD_BITS 32
#define SIGSET_WORDS 2

typedef struct {
	unsigned long sig[SIGSET_WORDS];
} kernel_sigset_t;
static_assert(sizeof(kernel_sigset_t) == 8);

/* Signals recorded for a task or a thread group: queued entries and the set. */
struct pending_set {
	struct list_head list;
	kernel_sigset_t signal;
};

/* Handler values: the default action, ignore, else a user address. */
#define SIGHANDLER_DEFAULT 0UL
#define SIGHANDLER_IGNORE 1UL

/* Action flags (spelt as the host's C library spells them, so both can be seen at once). */
#define SA_NOCLDSTOP 1
#define SA_NOCLDWAIT 2
#define SA_SIGINFO 4
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000

struct k_sigaction {
	unsigned long handler;
	unsigned long flags;
	unsigned long restorer;
	kernel_sigset_t mask;
};

/* Alternate signal stack flags; the host's C library has them as constants of its own. */
#ifndef SS_ONSTACK
#define SS_ONSTACK 1
#define SS_DISABLE 2
#endif

/* Signal numbers, the action record of rt_sigaction (173) and wait statuses. */
#pragma once

#include <ulib/types.h>

#include "../../../include/uapi/signal.h"

#define SIG_DFL 0UL
#define SIG_IGN 1UL

#define SA_SIGINFO 0x4
#define SA_RESTART 0x10000000

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

/* The mask rt_sigaction and rt_sigprocmask take is this many bytes. */
#define SIGSET_BYTES 8

/* Handler, flags, return trampoline, then the mask as two words, low first. */
struct sigaction {
	unsigned long sa_handler;
	unsigned long sa_flags;
	unsigned long sa_restorer;
	uint32_t sa_mask[2];
};
_Static_assert(sizeof(struct sigaction) == 20, "sigaction layout");
_Static_assert(offsetof(struct sigaction, sa_mask) == 12, "sigaction layout");

/* What waitpid stores: the exit status in bits 8-15, or the fatal signal. */
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WTERMSIG(s) ((s) & 0x7f)
#define WIFEXITED(s) (WTERMSIG(s) == 0)
#define WIFSIGNALED(s) (WTERMSIG(s) != 0 && WTERMSIG(s) != 0x7f)

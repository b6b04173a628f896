/*
 * User-mode helpers (kernel/umh.cpp): programs the kernel starts on its own
 * behalf, with kernel credentials, from an unbound worker.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/workqueue.h>

struct completion;
struct cred;

/* What the caller waits for. */
#define UMH_NO_WAIT 0x00
#define UMH_WAIT_EXEC 0x01
#define UMH_WAIT_PROC 0x02
#define UMH_KILLABLE 0x04
#define UMH_FREEZABLE 0x08

struct usermode_request {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct usermode_request *info, struct cred *new_cred);
	void (*cleanup)(struct usermode_request *info);
	void *data;
};

struct usermode_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						    int (*init)(struct usermode_request *info, struct cred *new_cred),
						    void (*cleanup)(struct usermode_request *info), void *data);
/* Always consumes the request: 0, the program's result, -22, -16 (disabled), or the start's error. */
int call_usermodehelper_exec(struct usermode_request *req, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

/* 0 with the read side held, or -11 while helpers are disabled. */
int usermodehelper_read_trylock(void);
/* The remaining time with the read side held, 0 without it, or -22. */
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void usermodehelper_set_state(enum umh_disable_depth depth);
/* Disables, then waits up to 5 s for running helpers: 0, or -11 (enabled again), -22 for depth 0. */
int usermodehelper_disable_depth(enum umh_disable_depth depth);
int usermodehelper_disable(void);
/* Start-up: helpers may run from now on. */
static inline void usermodehelper_enable_boot(void) { usermodehelper_set_state(UMH_ENABLED); }
/* kernel/usermodehelper/{bset,inheritable} (an early initcall). */
int umh_sysctl_register(void);

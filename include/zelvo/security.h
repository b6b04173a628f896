/*
 * The capability rules (security/commoncap.cpp): the system's only
 * security policy. Other subsystems call these checks directly.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/capability.h>

struct cred;
struct task_struct;
struct user_namespace;
struct timespec64;
struct timezone;

/* Kinds of uid change passed to cap_task_fix_setuid. */
#define SETID_UID 1
#define SETID_REUID 2
#define SETID_RESUID 4
#define SETID_FSUID 8

/* 0 when the credentials hold cap in ns, else -1; the options do not change the answer. */
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
/* The target's sets, from its objective credentials: 0. */
int cap_get_task_sets(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		      kernel_cap_t *permitted);
/* Checks the sets capset asks for against old and stores them in new: 0, -1 or -22. */
int cap_set_task_sets(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		      const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
/* Adjusts new's capability sets after a uid change of the given kind: 0 or -22. */
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
/* 0 when the caller may set the time or the time zone, else -1. */
int cap_time_setting_allowed(const struct timespec64 *ts, const struct timezone *tz);
/* 0 when the caller may change the task's scheduling, else -1. */
int cap_task_setscheduler(struct task_struct *p);
/* 0 when the caller may set the task's nice value, else -1. */
int cap_task_setnice(struct task_struct *p, int nice);

/* Release identification, the version banner and the UTS namespace. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>
#include <zelvo/atomic.h>

#define UTS_RELEASE "6.6.110"
#define UTS_SYSNAME "Zelvo"
#define __NEW_UTS_LEN 64

extern const char zelvo_banner[];

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

struct user_namespace;
struct ucounts;
struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct namespace_common ns;
};

extern struct uts_namespace init_uts_ns;

static inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

static inline void get_uts_ns(struct uts_namespace *ns) { atomic_inc(&ns->ns.count); }
/* Drops a reference; the last one frees the namespace. */
void put_uts_ns(struct uts_namespace *ns);
/* The old namespace without the new-UTS flag (referenced), else a copy: or an error pointer. */
struct uts_namespace *uts_ns_copy(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns);
void uts_ns_free(struct uts_namespace *ns);
/* Start-up: the "uts_namespace" cache. */
void uts_ns_cache_init(void);

struct rw_semaphore;
extern struct rw_semaphore uts_name_rwsem;

/* The "kernel" entries, in this order; the index names an entry to notify. */
enum uts_proc {
	UTS_PROC_ARCH,
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
	UTS_PROC_COUNT,
};
struct ctl_table;
extern struct ctl_table uts_kern_table[UTS_PROC_COUNT];
int uts_sysctl_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Wakes the pollers of the entry (the host and domain names). */
void uts_sysctl_notify(enum uts_proc proc);

/*
 * /proc/sys entries (fs/proc/proc_sysctl.cpp). A table of entries is
 * registered under a directory path in a set; a root decides which set a
 * task sees and what mode an entry has for it. The /proc/sys file system
 * itself comes with the pseudo file systems; until then registration keeps
 * the tables, their sets and their permission rules.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_poll;
struct ctl_table_root;

/* (entry, write, buffer, length in and out, position in and out) -> 0 or an error. */
typedef int proc_handler_t(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	u8 type;
	proc_handler_t *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

struct ctl_table_set {
	/* Whether the current task sees the set's entries at all. */
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_table_root *root;
	struct list_head headers;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	/* The set the current task sees. */
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	/* The mode of an entry for the current task; the entry's own mode when absent. */
	int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

struct ctl_table_header {
	struct ctl_table *ctl_table;
	int ctl_table_size;
	const char *path;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct list_head set_link;
};

/* The root of the default tables. */
extern struct ctl_table_root sysctl_table_root;

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *set));
void retire_sysctl_set(struct ctl_table_set *set);
struct ctl_table_header *register_sysctl_table_set(struct ctl_table_set *set, const char *path,
						   struct ctl_table *table, size_t table_size);
struct ctl_table_header *register_sysctl_sz(const char *path, struct ctl_table *table, size_t table_size);
void unregister_sysctl_table(struct ctl_table_header *header);
/* Whether the current task sees the set, and the mode an entry of it has for the task. */
bool sysctl_set_visible(struct ctl_table_set *set);
int sysctl_entry_mode(struct ctl_table_header *head, const struct ctl_table *table);

/* The unsigned-long vector handler with bounds (kernel/sysctl.cpp). */
int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

/* Shared bounds: 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1. */
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])

/* Integer vectors: decimal text in and out; the min/max form checks extra1 <= v <= extra2. */
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Integers in seconds, stored in ticks; exactly one unsigned int. */
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

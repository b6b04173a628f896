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
#include <zelvo/wait.h>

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

/* A pollable entry: a write raises the count and wakes the waiters. */
struct ctl_table_poll {
	atomic_t event;
	struct wait_queue_head wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)
void proc_sys_poll_notify(struct ctl_table_poll *poll);

/* Shared bounds: 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1. */
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])
/* 0, 1, LONG_MAX of this machine. */
extern const unsigned long sysctl_long_vals[];
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

/* kernel.sysctl_writes_strict: what a write at a non-zero file position does. */
#define SYSCTL_WRITES_LEGACY -1
#define SYSCTL_WRITES_WARN 0
#define SYSCTL_WRITES_STRICT 1
extern int sysctl_writes_strict;

/*
 * Text helpers every handler shares. A number is parsed from at most 21
 * bytes with an automatic radix; when bytes follow it, the next one must be
 * in the separator set (when given) and is stored in *trailer (when given).
 */
int sysctl_parse_long(const char **text, size_t *left, unsigned long *val, bool *neg, const char *separators,
		      size_t separators_len, char *trailer);
void sysctl_put_long(char **buffer, size_t *left, unsigned long long val, bool neg);
void sysctl_put_char(char **buffer, size_t *left, char c);
/* Whether a write at *ppos is to be ignored (strict mode); warns once in warn mode. */
bool sysctl_first_pos_check(loff_t *ppos, const struct ctl_table *table);

/* Integer vectors of maxlen / 4 elements; the min/max forms check extra1 <= v <= extra2. */
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Ticks shown as seconds, user clock ticks, and milliseconds. */
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos);
int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);

/* Exactly one unsigned int, with a caller's conversion (write: *lvalp -> *valp). */
typedef int uint_conv_t(unsigned long *lvalp, unsigned int *valp, int write, void *data);
int sysctl_do_uintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		      uint_conv_t *conv, void *data);
int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* One byte with unsigned-int bounds of at most 255; one bool. */
int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Unsigned long vectors; the millisecond form stores ticks. */
int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);

/* A char array of maxlen bytes, readable in pieces. */
int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* A bitmap of maxlen bits behind the pointer in data, as a range list ("1-3,7"). */
int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* kernel.tainted, kernel.cad_pid, kernel.sysrq, and static keys behind an entry. */
int sysctl_taint_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_cad_pid_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_sysrq_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_static_key_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);

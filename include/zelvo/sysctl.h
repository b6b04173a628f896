/*
 * /proc/sys entries (fs/proc/proc_sysctl.cpp). A table of entries is
 * registered under a directory path in a set; the directories of a set form
 * a tree of red-black trees of entries, shared by every table registered
 * below them. A root decides which set a task sees and what mode an entry
 * has for it; tables of a set other than the common one get links in the
 * common set so that each task finds the values of its own namespace.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/wait.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uidgid.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_poll;
struct ctl_table_root;
struct ctl_table_set;
struct completion;

/* (entry, write, buffer, length in and out, position in and out) -> 0 or an error. */
typedef int proc_handler_t(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

/* ctl_table.type */
enum {
	SYSCTL_TABLE_TYPE_DEFAULT = 0,
	/* The entry marks its directory as a permanently empty mount point. */
	SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1,
};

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

/* One entry's place in its directory's tree. */
struct sysctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

struct sysctl_dir;

struct ctl_table_header {
	struct ctl_table *ctl_table;
	int ctl_table_size;
	/* Operations using the header right now. */
	int used;
	/* References to the memory: the registration and every /proc inode made from it. */
	int count;
	/* Registrations that keep it in the tree: itself and whatever depends on it. */
	int nreg;
	/* Set once unregistration starts: the completion the last user signals, or a marker. */
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct sysctl_dir *parent;
	struct sysctl_node *node;
	/* The /proc inodes made from this header. */
	struct hlist_head inodes;
	/* The path a table was registered under, and its place in the set's list of tables. */
	const char *path;
	struct list_head set_link;
	struct callback_head rcu;
};

/* A directory: a header whose one entry is the directory, and the entries below it. */
struct sysctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	/* Whether the current task sees the set's entries at all. */
	int (*is_seen)(struct ctl_table_set *set);
	struct sysctl_dir dir;
	struct ctl_table_root *root;
	/* The tables registered in the set, in registration order. */
	struct list_head headers;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	/* The set the current task sees (the default set when absent). */
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	/* Owner and group of an entry's inodes (0 and 0 when absent). */
	void (*set_ownership)(struct ctl_table_header *head, const struct ctl_table *table, kuid_t *uid,
			      kgid_t *gid);
	/* The mode of an entry for the current task; the entry's own mode when absent. */
	int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

/* The common root, whose default set is what /proc/sys shows. */
extern struct ctl_table_root sysctl_table_root;

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *set));
void retire_sysctl_set(struct ctl_table_set *set);
/* Registration gives a header or null, never an error: the reason is in the kernel log. */
struct ctl_table_header *register_sysctl_table_set(struct ctl_table_set *set, const char *path,
						   struct ctl_table *table, size_t table_size);
struct ctl_table_header *register_sysctl_sz(const char *path, struct ctl_table *table, size_t table_size);
/* Makes path a permanently empty directory: nothing registers below it afterwards. */
struct ctl_table_header *register_sysctl_mount_point(const char *path);
/* Start-up registration: a failure is logged with the table's name and start-up goes on. */
void register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name, size_t table_size);

/* The "kernel" and "vm" tables the core registers for their owners, each with its empty last entry. */
#define KERN_TABLE_ENTRIES 21
#define VM_TABLE_ENTRIES 16
extern struct ctl_table kern_base_table[KERN_TABLE_ENTRIES];
extern struct ctl_table vm_base_table[VM_TABLE_ENTRIES];
/* Registers both, right after /proc/sys exists; a failure is logged and start-up goes on. */
int sysctl_register_base_tables(void);
/* Waits for the handlers still running on the table; null is ignored. */
void unregister_sysctl_table(struct ctl_table_header *header);
/* Whether the current task sees the set, and the mode an entry of it has for the task. */
bool sysctl_set_visible(struct ctl_table_set *set);
int sysctl_entry_mode(struct ctl_table_header *head, const struct ctl_table *table);
/* Start-up: the "sysctl.path=value" words of the command line. */
void do_sysctl_args(void);
/* Whether a command-line word is a short name of a sysctl. */
bool sysctl_param_has_alias(const char *param);

/* A pollable entry: a change raises the count and wakes a waiter. */
struct ctl_table_poll {
	atomic_t event;
	struct wait_queue_head wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)
void sysctl_poll_notify(struct ctl_table_poll *poll);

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

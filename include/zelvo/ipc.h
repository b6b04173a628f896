/*
 * The common core of System V IPC (ipc/util.cpp): the header every message
 * queue, semaphore set and segment starts with, the identifier table of one
 * kind, the get operation's hooks and parameters, and the helpers the three
 * kinds share for lookups, rights, record conversion and /proc/sysvipc.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>
#include <zelvo/rwsem.h>
#include <zelvo/idr.h>
#include <zelvo/rhashtable.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uidgid.h>
#include <uapi/ipc.h>

struct ipc_namespace;
struct pid;
struct seq_file;

struct kern_ipc_perm {
	spinlock_t lock;
	bool deleted;
	int id;
	int key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	u16 mode;
	unsigned long seq;
	struct rhash_head key_hash_link;
	struct callback_head rcu;
	refcount_t refcount;
};

struct ipc_ids {
	int in_use;
	u16 seq;
	struct rw_semaphore rwsem;
	struct idr index_map;
	int max_idx;
	int last_idx;
	struct rhashtable key_table;
};

/* Table indices in a namespace's ids. */
enum { IPC_SEM_IDS = 0, IPC_MSG_IDS = 1, IPC_SHM_IDS = 2 };

struct ipc_get_params {
	int key;
	int flags;
	union {
		size_t size;
		int nsems;
	} u;
};

struct ipc_get_ops {
	int (*create)(struct ipc_namespace *ns, struct ipc_get_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flags);
	int (*check_existing)(struct kern_ipc_perm *perm, struct ipc_get_params *params);
};

/* One /proc/sysvipc file. */
struct ipc_proc_file {
	const char *path;
	const char *header;
	int kind;
	int (*show)(struct seq_file *m, void *object);
};

/* Identifier parameters, widened by "ipcmni_extend". */
extern int ipc_mni;
extern int ipc_mni_shift;
extern int ipc_min_cycle;
/* The "ipcmni_extend" switch's handler. */
int ipc_mni_extend_setup(char *str);

static inline int ipcid_to_idx(int id) { return id & ((1 << ipc_mni_shift) - 1); }
static inline int ipcid_to_seqx(int id) { return id >> ipc_mni_shift; }
/* The sequence number wraps to 0 when it reaches this. */
static inline int ipcid_seq_max(void) { return 0x7fffffff >> ipc_mni_shift; }

void ipc_init_ids(struct ipc_ids *ids);
/* Index of the new object (with its lock held in an RCU read section) or an error. */
[[nodiscard]] int ipc_add_object(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit);
void ipc_remove_object(struct ipc_ids *ids, struct kern_ipc_perm *perm);
void ipc_make_key_private(struct ipc_ids *ids, struct kern_ipc_perm *perm);
bool ipc_get_ref(struct kern_ipc_perm *perm);
void ipc_put_ref(struct kern_ipc_perm *perm, void (*free_fn)(struct callback_head *head));
int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, u16 flag);
struct kern_ipc_perm *ipc_find_by_index(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_find_by_id(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_find_for_control(struct ipc_namespace *ns, struct ipc_ids *ids, int id);
int ipc_get_object(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_get_ops *ops,
		   struct ipc_get_params *params);
int ipc_update_owner_mode(const struct ipc_perm64 *in, struct kern_ipc_perm *perm);
void ipc_perm_to_user64(struct kern_ipc_perm *perm, struct ipc_perm64 *out);
void ipc_perm64_to_legacy(const struct ipc_perm64 *in, struct ipc_perm *out);
int ipc_parse_layout(int *cmd);
int ipc_max_index(struct ipc_ids *ids);
void ipc_update_pid(struct pid **slot, struct pid *pid);
void ipc_free_all(struct ipc_namespace *ns, struct ipc_ids *ids,
		  void (*free_fn)(struct ipc_namespace *ns, struct kern_ipc_perm *perm));
void ipc_proc_register(const char *path, const char *header, int kind, int (*show)(struct seq_file *m, void *object));
/* The user namespace the /proc reader's credentials belong to. */
struct user_namespace *ipc_seq_user_ns(struct seq_file *m);
/* The /proc reader's pid namespace. */
struct pid_namespace *ipc_seq_pid_ns(struct seq_file *m);
/* Frees the table's index map and key hash once it is empty. */
void ipc_destroy_ids(struct ipc_ids *ids);

/* Whether each "ipc/util" warning fired; a test clears one to re-arm it. */
extern bool ipc_warned_index_mismatch;
extern bool ipc_warned_key_remove;

static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }

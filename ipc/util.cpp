// The common core of System V IPC: identifier tables (an index map plus a
// key hash), identifiers made of a sequence number and an index handed out
// cyclically, access checks, the permission records programs see, and the
// /proc/sysvipc files that walk a table.
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Keeps System V objects in tables searched by index or by key, and gives out ids that go stale
// once their index is reused. ipc_get_object looks a key up and calls the type's create hook under
// the table's rwsem, while ipc_add_object enters an object and returns with RCU and the object's
// lock held. The find functions turn an id back into an object; ipc_remove_object takes it out of
// the table, and the last ipc_put_ref frees it. The /proc walk reads the same table, holding the
// rwsem from start to stop.
int ipc_mni = 32768;
// The shift has to match ipc_mni, 32768 being 1 << 15, or the index would spill into the sequence
// part of an id.
int ipc_mni_shift = 15;
int ipc_min_cycle = 64;

bool ipc_warned_index_mismatch;
bool ipc_warned_key_remove;

// Each inconsistency is reported the first time only; its flag re-arms it.
static void ipc_warn_once(bool *warned)
{
	if (*warned)
		return;
	*warned = true;
	WARN_ON(true);
}

// The hash reads the key inside the record itself, so a key must not change while its record is
// linked.
static const struct rhashtable_params ipc_kht_params = {
	.key_len = sizeof(int),
	.key_offset = offsetof(struct kern_ipc_perm, key),
	.head_offset = offsetof(struct kern_ipc_perm, key_hash_link),
	.automatic_shrinking = true,
};

void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	init_rwsem(&ids->rwsem);
	// A table without its key hash could not hold keyed objects at all.
	WARN_ON(rhashtable_init(&ids->key_table, &ipc_kht_params));
	idr_init(&ids->index_map);
	ids->max_idx = -1;
	// With -1 here the first index handed out, 0, counts as higher than the last one and does not
	// advance seq.
	ids->last_idx = -1;
}

void ipc_destroy_ids(struct ipc_ids *ids)
{
	// Neither call frees the objects themselves, so the table has to be emptied first.
	idr_destroy(&ids->index_map);
	rhashtable_destroy(&ids->key_table);
}

// Returns the new index or a negative error. On success the RCU read lock and the object's lock
// stay held for the caller to drop; on failure neither is held and perm is marked deleted.
int ipc_add_object(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit)
{
	refcount_set(&perm->refcount, 1);
	if (ids->in_use >= min(limit, ipc_mni)) {
		perm->deleted = true;
		return -ENOSPC;
	}

	// The map's nodes come before the lock, so the insertion needs no sleeping allocation.
	idr_preload(GFP_KERNEL);
	perm->deleted = false;
	perm->cuid = perm->uid = current_euid();
	perm->cgid = perm->gid = current_egid();
	rcu_read_lock();
	ipc_lock_object(perm);

	// The window of indexes grows with the table, so that an index is reused late while the map
	// stays compact: 10 objects give 64, 100 give 150, and 30000 are capped at 32768.
	int range = max(ids->in_use * 3 / 2, ipc_min_cycle);
	range = min(range, ipc_mni);
	// The index is only reserved, with a null entry, so a lookup in the meantime finds nothing;
	// idr_replace publishes perm once its seq is set.
	int idx = idr_alloc_cyclic(&ids->index_map, nullptr, 0, range, GFP_NOWAIT);
	idr_preload_end();
	if (idx < 0)
		goto fail;
	// An index not above the last one means the cycle has wrapped. New ids then carry the next
	// sequence number, and old ids for the same index stop matching.
	if (idx <= ids->last_idx) {
		ids->seq++;
		if (ids->seq >= ipcid_seq_max())
			ids->seq = 0;
	}
	ids->last_idx = idx;
	perm->seq = ids->seq;
	idr_replace(&ids->index_map, perm, idx);
	// For seq 2 and index 5 this gives 2 * 32768 + 5 = 65541.
	perm->id = (int)(((unsigned int)perm->seq << ipc_mni_shift) + (unsigned int)idx);

	if (perm->key != IPC_PRIVATE) {
		int err = rhashtable_insert_fast(&ids->key_table, &perm->key_hash_link, ipc_kht_params);
		if (err < 0) {
			idr_remove(&ids->index_map, idx);
			idx = err;
			goto fail;
		}
	}
	ids->in_use++;
	if (idx > ids->max_idx)
		ids->max_idx = idx;
	return idx;

fail:
	perm->deleted = true;
	ipc_unlock_object(perm);
	rcu_read_unlock();
	return idx;
}

// Whether the map holds an entry at index at or above from.
static bool ipc_any_from(struct ipc_ids *ids, int from)
{
	int next = from;
	return idr_get_next(&ids->index_map, &next) != nullptr;
}

// The highest index in use below a removed top index, by binary descent.
static int ipc_search_max_idx(struct ipc_ids *ids, int limit)
{
	if (limit < 0)
		return -1;
	int r = 0;
	// Builds the answer plus one from the top bit down, keeping a bit if an entry exists at or
	// above t - 1. With limit 5 and indexes 0 and 3 in use, t = 4 is kept, 6 and 5 are not, and 3
	// is returned; an empty table gives -1.
	for (int i = ilog2((unsigned long)limit + 1); i >= 0; i--) {
		int t = r | (1 << i);
		if (ipc_any_from(ids, t - 1))
			r = t;
	}
	return r - 1;
}

void ipc_remove_object(struct ipc_ids *ids, struct kern_ipc_perm *perm)
{
	int idx = ipcid_to_idx(perm->id);

	if (idr_remove(&ids->index_map, idx) != perm)
		ipc_warn_once(&ipc_warned_index_mismatch);
	if (perm->key != IPC_PRIVATE && rhashtable_remove_fast(&ids->key_table, &perm->key_hash_link, ipc_kht_params))
		ipc_warn_once(&ipc_warned_key_remove);
	ids->in_use--;
	perm->deleted = true;
	// The entry is already out of the map, so the search cannot find it again. Removing a lower
	// index leaves the maximum as it was.
	if (idx == ids->max_idx)
		ids->max_idx = ipc_search_max_idx(ids, idx - 1);
}

void ipc_make_key_private(struct ipc_ids *ids, struct kern_ipc_perm *perm)
{
	if (perm->key == IPC_PRIVATE)
		return;
	// The hash finds a record by its key, so the record is unlinked before the key changes.
	// ipc_remove_object later skips the hash for it.
	if (rhashtable_remove_fast(&ids->key_table, &perm->key_hash_link, ipc_kht_params))
		ipc_warn_once(&ipc_warned_key_remove);
	perm->key = IPC_PRIVATE;
}

bool ipc_get_ref(struct kern_ipc_perm *perm) { return refcount_inc_not_zero(&perm->refcount); }

void ipc_put_ref(struct kern_ipc_perm *perm, void (*free_fn)(struct callback_head *head))
{
	// Freeing waits for a grace period, since lookups under RCU may still be looking at the
	// object.
	if (refcount_dec_and_test(&perm->refcount))
		call_rcu(&perm->rcu, free_fn);
}

int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, u16 flag)
{
	kuid_t euid = current_euid();
	// Folds the owner, group and other bits into one set, so 0600 becomes 6. Against mode 0640 the
	// owner has 6 and passes, while a group member has 4 and lacks the write bit.
	int requested = (flag | flag >> 3 | flag >> 6) & 7;
	int granted = perm->mode;

	// The first class that matches is the only one used: an owner refused by the owner bits gains
	// nothing from wider group bits.
	if (euid == perm->cuid || euid == perm->uid)
		granted >>= 6;
	else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
		granted >>= 3;
	if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

// Goes by the index alone, so an old id finds whatever object has that index now; ipc_find_by_id
// adds the sequence check.
struct kern_ipc_perm *ipc_find_by_index(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)idr_find(&ids->index_map, ipcid_to_idx(id));
	return perm ? perm : (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
}

struct kern_ipc_perm *ipc_find_by_id(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *perm = ipc_find_by_index(ids, id);
	if (IS_ERR(perm))
		return perm;
	if ((unsigned long)ipcid_to_seqx(id) != perm->seq)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	return perm;
}

struct kern_ipc_perm *ipc_find_for_control(struct ipc_namespace *ns, struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *perm = ipc_find_by_id(ids, id);
	if (IS_ERR(perm))
		return perm;
	kuid_t euid = current_euid();
	// Mode bits play no part here: control needs the creator, the owner or CAP_SYS_ADMIN in the
	// namespace.
	if (euid == perm->cuid || euid == perm->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return perm;
	return (struct kern_ipc_perm *)ERR_PTR(-EPERM);
}

int ipc_get_object(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_get_ops *ops,
		   struct ipc_get_params *params)
{
	int err;

	// Held for writing across lookup and creation, so two callers with the same key cannot both
	// create an object.
	down_write(&ids->rwsem);
	if (params->key == IPC_PRIVATE) {
		err = ops->create(ns, params);
		up_write(&ids->rwsem);
		return err;
	}
	struct kern_ipc_perm *perm =
		(struct kern_ipc_perm *)rhashtable_lookup_fast(&ids->key_table, &params->key, ipc_kht_params);
	if (!perm) {
		err = (params->flags & IPC_CREAT) ? ops->create(ns, params) : -ENOENT;
	} else {
		ipc_lock_object(perm);
		if ((params->flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
			err = -EEXIST;
		} else {
			err = ops->check_existing ? ops->check_existing(perm, params) : 0;
			if (!err) {
				if (ipc_check_perms(ns, perm, (u16)params->flags))
					err = -EACCES;
				else if (!(err = ops->associate(perm, params->flags)))
					err = perm->id;
			}
		}
		ipc_unlock_object(perm);
	}
	up_write(&ids->rwsem);
	return err;
}

int ipc_update_owner_mode(const struct ipc_perm64 *in, struct kern_ipc_perm *perm)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);
	// Both ids are checked before either is stored, so a bad gid leaves the old uid in place too.
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	perm->uid = uid;
	perm->gid = gid;
	// Only the nine permission bits can change: mode 01600 with 0640 requested gives 01640.
	perm->mode = (u16)((perm->mode & ~0777) | (in->mode & 0777));
	return 0;
}

void ipc_perm_to_user64(struct kern_ipc_perm *perm, struct ipc_perm64 *out)
{
	struct user_namespace *user_ns = current_user_ns();
	memset(out, 0, sizeof(*out));
	out->key = perm->key;
	// An id with no mapping in the caller's namespace comes out as the overflow id, not as an
	// error.
	out->uid = from_kuid_munged(user_ns, perm->uid);
	out->gid = from_kgid_munged(user_ns, perm->gid);
	out->cuid = from_kuid_munged(user_ns, perm->cuid);
	out->cgid = from_kgid_munged(user_ns, perm->cgid);
	out->mode = perm->mode;
	out->seq = (unsigned int)perm->seq;
}

void ipc_perm64_to_legacy(const struct ipc_perm64 *in, struct ipc_perm *out)
{
	memset(out, 0, sizeof(*out));
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

int ipc_parse_layout(int *cmd)
{
	if (*cmd & IPC_LAYOUT64) {
		*cmd &= ~IPC_LAYOUT64;
		return IPC_LAYOUT64;
	}
	return 0;
}

int ipc_max_index(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return -1;
	// A full table uses every index, so the highest is known without max_idx.
	if (ids->in_use == ipc_mni)
		return ipc_mni - 1;
	return ids->max_idx;
}

void ipc_update_pid(struct pid **slot, struct pid *pid)
{
	if (*slot == pid)
		return;
	// The new reference is stored before the old one is dropped, so the slot never points at a pid
	// it has no hold on.
	struct pid *old = *slot;
	*slot = get_pid(pid);
	put_pid(old);
}

void ipc_free_all(struct ipc_namespace *ns, struct ipc_ids *ids,
		  void (*free_fn)(struct ipc_namespace *ns, struct kern_ipc_perm *perm))
{
	down_write(&ids->rwsem);
	// Counted up front, since in_use falls if free_fn removes objects: with four, comparing
	// against the live count would stop after two.
	int total = ids->in_use;
	for (int next = 0, found = 0; found < total; next++) {
		struct kern_ipc_perm *perm = (struct kern_ipc_perm *)idr_find(&ids->index_map, next);
		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		// The loop drops neither RCU nor the object's lock, so free_fn has to release both.
		free_fn(ns, perm);
		found++;
	}
	up_write(&ids->rwsem);
}

/* /proc/sysvipc */

struct ipc_proc_cursor {
	struct ipc_namespace *ns;
	struct pid_namespace *pid_ns;
	struct ipc_proc_file *iface;
};

struct user_namespace *ipc_seq_user_ns(struct seq_file *m) { return m->file->f_cred->user_ns; }

struct pid_namespace *ipc_seq_pid_ns(struct seq_file *m)
{
	return ((struct ipc_proc_cursor *)m->private_)->pid_ns;
}

static struct ipc_ids *ipc_cursor_ids(struct seq_file *m)
{
	struct ipc_proc_cursor *c = (struct ipc_proc_cursor *)m->private_;
	return &c->ns->ids[c->iface->kind];
}

// The object with the lowest index at or above pos - 1, locked; pos becomes its index + 1.
static struct kern_ipc_perm *sysvipc_find(struct ipc_ids *ids, loff_t *pos)
{
	// Position 0 is the header line, so index 4 sits at position 5.
	int idx = (int)(*pos - 1);
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)idr_get_next(&ids->index_map, &idx);
	if (!perm)
		return nullptr;
	rcu_read_lock();
	ipc_lock_object(perm);
	*pos = (loff_t)idx + 1;
	return perm;
}

static void *sysvipc_start(struct seq_file *m, loff_t *pos)
{
	struct ipc_ids *ids = ipc_cursor_ids(m);
	// Taken before the early returns, because seq_file calls stop even when start gives null.
	down_read(&ids->rwsem);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find(ids, pos);
}

static void sysvipc_release_object(void *v)
{
	if (v && v != SEQ_START_TOKEN) {
		ipc_unlock_object((struct kern_ipc_perm *)v);
		rcu_read_unlock();
	}
}

static void *sysvipc_next(struct seq_file *m, void *v, loff_t *pos)
{
	sysvipc_release_object(v);
	++*pos;
	return sysvipc_find(ipc_cursor_ids(m), pos);
}

static void sysvipc_stop(struct seq_file *m, void *v)
{
	sysvipc_release_object(v);
	up_read(&ipc_cursor_ids(m)->rwsem);
}

static int sysvipc_show(struct seq_file *m, void *v)
{
	struct ipc_proc_cursor *c = (struct ipc_proc_cursor *)m->private_;
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, c->iface->header);
		return 0;
	}
	return c->iface->show(m, v);
}

static const struct seq_operations sysvipc_seq_ops = {
	.start = sysvipc_start,
	.stop = sysvipc_stop,
	.next = sysvipc_next,
	.show = sysvipc_show,
};

static int sysvipc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_cursor *c =
		(struct ipc_proc_cursor *)__seq_open_private(file, &sysvipc_seq_ops, sizeof(struct ipc_proc_cursor));
	if (!c)
		return -ENOMEM;
	c->iface = (struct ipc_proc_file *)pde_data(inode);
	// Both namespaces are pinned for as long as the file is open; sysvipc_release drops them.
	c->ns = get_ipc_ns(current->nsproxy->ipc_ns);
	c->pid_ns = get_pid_ns(task_active_pid_ns(current));
	return 0;
}

static int sysvipc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct ipc_proc_cursor *c = (struct ipc_proc_cursor *)seq->private_;
	put_ipc_ns(c->ns);
	put_pid_ns(c->pid_ns);
	return seq_release_private(inode, file);
}

static const struct proc_ops sysvipc_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = sysvipc_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = sysvipc_release,
};

void ipc_proc_register(const char *path, const char *header, int kind, int (*show)(struct seq_file *m, void *object))
{
	struct ipc_proc_file *iface = (struct ipc_proc_file *)kmalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface)
		return;
	iface->path = path;
	iface->header = header;
	iface->kind = kind;
	iface->show = show;
	// On success the entry keeps using iface, so it stays allocated.
	if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_ops, iface))
		kfree(iface);
}

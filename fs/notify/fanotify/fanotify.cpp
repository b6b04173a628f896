// fanotify's event handler: which events a group's marks let through,
// what a queued event records (an open path, or file handles with the
// file-system id and entry names), and the merging of an event into an
// equal one still queued, found through the group's hash buckets.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/exportfs.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <arch/barrier.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/memcontrol.h>
#include <zelvo/user_namespace.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "fanotify.h"

// Turns a notified event into at most one queued event for the group. fanotify_handle_event cuts
// the event mask down to what the group's marks ask for, fetches a file-system id if handles are
// reported, builds the event and passes it to the queue with fanotify_merge and
// fanotify_insert_event as callbacks. A waiting equal event absorbs the new one, which is then
// destroyed; if none can be built, the overflow event is queued instead. Queue, merge buckets and
// error pool share the group's notification lock, and fanotify_free_event gives each kind back to
// where its memory came from.
struct kmem_cache *fanotify_mark_cache;
struct kmem_cache *fanotify_fid_event_cachep;
struct kmem_cache *fanotify_path_event_cachep;

// The longest chain of a bucket looked at for a merge.
#define FANOTIFY_MAX_MERGE_EVENTS 128

// A fixed store of error events, so that reporting a failing file system does not depend on an
// allocation at that moment. Unused events hang on free through their own queue link, which works
// because an event is either free or in use, not both. They all live in one block, so none may be
// freed singly.
struct fanotify_error_pool {
	struct list_head free;
	struct fanotify_error_event events[FANOTIFY_ERROR_POOL_SIZE];
};

// Multiplicative hashing with the 32-bit golden ratio, top 29 bits kept.
static u32 fanotify_hash32(u32 v) { return (v * 0x61c88647U) >> 3; }
static u32 fanotify_hash_ptr(const void *p) { return fanotify_hash32((u32)(uintptr_t)p); }

// Type and length are mixed in with the bytes, so equal bytes of another handle type tend to land
// elsewhere.
static u32 fanotify_hash_fh(const struct fanotify_fh *fh)
{
	u32 h = full_name_hash(nullptr, (const char *)fanotify_fh_buf(fh), fh->len);
	return fanotify_hash32(h ^ ((u32)fh->type << 8) ^ fh->len);
}

// The + 1 keeps equal halves from cancelling: without it an id of 5:5 would hash to 0, as would
// every other id with two equal halves.
static u32 fanotify_hash_fsid(const fsnotify_fsid_t *fsid)
{
	return fanotify_hash32(fsid->val[0]) ^ fanotify_hash32(fsid->val[1] + 1);
}

static u32 fanotify_hash_name(const char *name, unsigned int len)
{
	return fanotify_hash32(full_name_hash(nullptr, name, len));
}

// The handle of the object itself, not of a directory holding it. A name event has one only if its
// object slot is filled; path and overflow events give null. A handle that failed to encode is
// still returned, with length 0.
struct fanotify_fh *fanotify_event_object_fh(struct fanotify_event *event)
{
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_FID:
		return &FANOTIFY_FE(event)->object_fh;
	case FANOTIFY_EVENT_TYPE_FID_NAME: {
		struct fanotify_info *info = &FANOTIFY_NE(event)->info;
		return info->file_fh_totlen ? fanotify_info_file_fh(info) : nullptr;
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		return &FANOTIFY_EE(event)->object_fh;
	}
	return nullptr;
}

struct fanotify_info *fanotify_event_info(struct fanotify_event *event)
{
	return event->type == FANOTIFY_EVENT_TYPE_FID_NAME ? &FANOTIFY_NE(event)->info : nullptr;
}

// Null for path and overflow events. fanotify_build_record may still ask for an overflow event's
// id, as it uses the answer only when there is a handle to write.
fsnotify_fsid_t *fanotify_event_fsid(struct fanotify_event *event)
{
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_FID:
		return &FANOTIFY_FE(event)->fsid;
	case FANOTIFY_EVENT_TYPE_FID_NAME:
		return &FANOTIFY_NE(event)->fsid;
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		return &FANOTIFY_EE(event)->fsid;
	}
	return nullptr;
}

const struct path *fanotify_event_path(struct fanotify_event *event)
{
	return event->type == FANOTIFY_EVENT_TYPE_PATH ? &FANOTIFY_PE(event)->path : nullptr;
}

// Equality of merge candidates.

static bool fanotify_fh_equal(const struct fanotify_fh *a, const struct fanotify_fh *b)
{
	// Two failed handles of length 0 count as equal here, which is why fanotify_should_merge tests
	// the length of a fid event's handle before it relies on this.
	if (a->type != b->type || a->len != b->len)
		return false;
	return !a->len || !memcmp(fanotify_fh_buf(a), fanotify_fh_buf(b), a->len);
}

static bool fanotify_fsid_equal(const fsnotify_fsid_t *a, const fsnotify_fsid_t *b)
{
	return a->val[0] == b->val[0] && a->val[1] == b->val[1];
}

static bool fanotify_info_equal(struct fanotify_info *a, struct fanotify_info *b)
{
	// Lengths are compared before a slot is read, because the place of a slot is the sum of the
	// lengths before it: equal lengths mean equal layouts. Absent slots have length 0 and are
	// skipped.
	if (a->dir_fh_totlen != b->dir_fh_totlen || a->dir2_fh_totlen != b->dir2_fh_totlen ||
	    a->file_fh_totlen != b->file_fh_totlen || a->name_len != b->name_len || a->name2_len != b->name2_len)
		return false;
	if (a->dir_fh_totlen && !fanotify_fh_equal(fanotify_info_dir_fh(a), fanotify_info_dir_fh(b)))
		return false;
	if (a->dir2_fh_totlen && !fanotify_fh_equal(fanotify_info_dir2_fh(a), fanotify_info_dir2_fh(b)))
		return false;
	if (a->file_fh_totlen && !fanotify_fh_equal(fanotify_info_file_fh(a), fanotify_info_file_fh(b)))
		return false;
	if (a->name_len && memcmp(fanotify_info_name(a), fanotify_info_name(b), a->name_len))
		return false;
	return !a->name2_len || !memcmp(fanotify_info_name2(a), fanotify_info_name2(b), a->name2_len);
}

// Whether nev may vanish into old. The cheap tests come first; the full comparison is still
// needed, since different objects can share a hash. Other event bits may differ, because the merge
// joins them: an open and a later close of one file by one process become a single event with both
// bits.
static bool fanotify_should_merge(struct fanotify_event *old, struct fanotify_event *nev)
{
	if (old->hash != nev->hash || old->type != nev->type || old->pid != nev->pid)
		return false;
	// A directory's event and its entry's do not merge, nor a rename with a plain move.
	if ((old->mask & FS_ISDIR) != (nev->mask & FS_ISDIR))
		return false;
	if ((old->mask & FS_RENAME) != (nev->mask & FS_RENAME))
		return false;
	switch (old->type) {
	case FANOTIFY_EVENT_TYPE_PATH: {
		const struct path *a = fanotify_event_path(old), *b = fanotify_event_path(nev);
		return a->mnt == b->mnt && a->dentry == b->dentry;
	}
	case FANOTIFY_EVENT_TYPE_FID: {
		struct fanotify_fid_event *a = FANOTIFY_FE(old), *b = FANOTIFY_FE(nev);
		// A handle that could not be encoded names no object, so such events stay apart; otherwise
		// two unrelated files could merge.
		return a->object_fh.len && fanotify_fsid_equal(&a->fsid, &b->fsid) &&
		       fanotify_fh_equal(&a->object_fh, &b->object_fh);
	}
	case FANOTIFY_EVENT_TYPE_FID_NAME: {
		struct fanotify_name_event *a = FANOTIFY_NE(old), *b = FANOTIFY_NE(nev);
		// A rename that reports only its new end has no first directory slot, so it is not merged.
		return a->info.dir_fh_totlen && fanotify_fsid_equal(&a->fsid, &b->fsid) &&
		       fanotify_info_equal(&a->info, &b->info);
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		// The queued event keeps the error code and handle of the first error; later ones from the
		// same file system and pid only raise its count in fanotify_merge.
		return fanotify_fsid_equal(&FANOTIFY_EE(old)->fsid, &FANOTIFY_EE(nev)->fsid);
	}
	// Overflow events never enter the buckets, so no other type is expected here.
	WARN_ON_ONCE(1);
	return false;
}

static struct hlist_head *fanotify_event_bucket(struct fsnotify_group *group, struct fanotify_event *event)
{
	// The low 7 bits of the hash choose among 128 buckets: 0x1234 & 0x7f is 0x34, bucket 52.
	return &group->fanotify_data.merge_hash[event->hash & (FANOTIFY_HASH_SIZE - 1)];
}

// Under the notification lock: 1 when an older event took the new one's bits.
static int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *fse)
{
	struct fanotify_event *old, *nev = FANOTIFY_E(fse);
	int i = 0;

	// New events go in at the head, so the walk meets the newest first. In a bucket longer than
	// the limit an equal event further back is missed, and the new one is simply queued by itself.
	hlist_for_each_entry(old, fanotify_event_bucket(group, nev), merge_list) {
		if (++i > FANOTIFY_MAX_MERGE_EVENTS)
			break;
		if (!fanotify_should_merge(old, nev))
			continue;
		// The older event keeps its place in the queue and only gains bits. The new one is left as
		// it is, for fanotify_handle_event to destroy.
		old->mask |= nev->mask;
		if (nev->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
			FANOTIFY_EE(old)->err_count++;
		return 1;
	}
	return 0;
}

static void fanotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *fse)
{
	struct fanotify_event *event = FANOTIFY_E(fse);

	// The overflow event stands in for lost events: nothing merges into it.
	if (fse == group->overflow_event)
		return;
	hlist_add_head(&event->merge_list, fanotify_event_bucket(group, event));
}

void fanotify_unhash_event(struct fsnotify_group *group, struct fanotify_event *event)
{
	(void)group;
	// Has to happen when an event leaves the queue, or a later event could merge into one already
	// being copied or freed. Overflow events were never hashed and hlist_del_init leaves the node
	// unhashed, so for them, or on a second call, nothing happens.
	if (!hlist_unhashed(&event->merge_list))
		hlist_del_init(&event->merge_list);
}

// Which of the group's marks let the event through, and with which bits.
static u32 fanotify_group_event_mask(struct fsnotify_group *group, struct fsnotify_iter_info *iter,
				     u32 *match_mask, u32 event_mask, const void *data, int data_type,
				     struct inode *dir)
{
	unsigned int fid_mode = fanotify_fid_mode(group);
	bool ondir = event_mask & FAN_ONDIR;
	u32 marks_mask = 0, ignore = 0;

	if (!fid_mode) {
		// Descriptors are opened on paths of regular files and directories only.
		const struct path *path = fsnotify_data_path(data, data_type);
		if (!path || !(d_is_reg(path->dentry) || d_is_dir(path->dentry)))
			return 0;
	} else if (!(fid_mode & FAN_REPORT_FID)) {
		// Only directory ids are reported: there must be a directory.
		if (!dir && !ondir)
			return 0;
	}
	// What the marks ask for adds up, but one mark's ignore bit silences that event for the whole
	// group: if the file system's mark asks for opens and the inode's mark ignores them, the bit
	// is in both marks_mask and ignore, and test_mask loses it.
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		if (!fsnotify_iter_should_report_type(iter, type))
			continue;
		struct fsnotify_mark *mark = iter->marks[type];
		// Gathered before the tests below, because ignoring counts even if the mark's own mask
		// wants nothing of directories or children.
		ignore |= fsnotify_effective_ignore_mask(mark, ondir, type);
		if (ondir && !(mark->mask & FAN_ONDIR))
			continue;
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FS_EVENT_ON_CHILD))
			continue;
		// match_mask notes which kinds of mark got this far; fanotify_alloc_event uses it to
		// choose the ends of a rename.
		marks_mask |= mark->mask;
		*match_mask |= 1U << type;
	}
	u32 test_mask = event_mask & marks_mask & ~ignore;
	if (fid_mode) {
		// Flags such as FAN_ONDIR can survive the masking alone, and with no event bit left there
		// is nothing to report.
		if (!(test_mask & ALL_FSNOTIFY_EVENTS))
			return 0;
		return test_mask & 0x5807dfffU;
	}
	return test_mask & 0x1007dfffU;
}

// Encodes inode's file id into fh and the len bytes at buf: the bytes used, 0 on failure.
static unsigned int fanotify_encode_fh(struct fanotify_fh *fh, u8 *buf, unsigned int room, struct inode *inode)
{
	u32 words[FANOTIFY_MAX_FH_LEN / 4];
	int dwords = FANOTIFY_MAX_FH_LEN / 4;
	int err = -ENOENT, type = 0;

	// The header is first made to say "no handle", so each early return leaves a value that
	// hashing, comparing and reading can take.
	fh->type = FILEID_INVALID;
	fh->len = 0;
	fh->flags = 0;
	fh->pad = 0;
	if (!inode)
		return 0;
	// dwords goes in as the room in 4-byte words and comes back as the words used, so 3 means 12
	// bytes. The result lands in a local array first, and buf is touched only once it is known to
	// fit.
	type = exportfs_encode_inode_fh(inode, (struct fid *)words, &dwords, nullptr, EXPORT_FH_FID);
	unsigned int bytes = (unsigned int)dwords * 4;
	err = -EINVAL;
	if (type <= 0 || type == FILEID_INVALID || !dwords || bytes > FANOTIFY_MAX_FH_LEN || bytes > room)
		goto fail;
	fh->type = (u8)type;
	fh->len = (u8)bytes;
	memcpy(buf, words, bytes);
	return bytes;
fail:
	pr_warn_ratelimited("fanotify: failed to encode fid (type=%d, len=%d, err=%i)\n", type, dwords * 4,
			    type < 0 ? type : err);
	return 0;
}

// The length a handle of inode will take (0 when it cannot be encoded).
static unsigned int fanotify_encode_fh_len(struct inode *inode)
{
	u32 words[FANOTIFY_MAX_FH_LEN / 4];
	int dwords = FANOTIFY_MAX_FH_LEN / 4;

	if (!inode)
		return 0;
	// The same call and limits as in fanotify_encode_fh, run ahead to size a name event's block.
	// If this pass gives 0, the real encoding has no room, fails too and leaves an invalid header.
	int type = exportfs_encode_inode_fh(inode, (struct fid *)words, &dwords, nullptr, EXPORT_FH_FID);
	if (type <= 0 || type == FILEID_INVALID || !dwords || dwords * 4 > FANOTIFY_MAX_FH_LEN)
		return 0;
	return (unsigned int)dwords * 4;
}

static struct fanotify_event *fanotify_alloc_path_event(const struct path *path, gfp_t gfp)
{
	auto *pevent = (struct fanotify_path_event *)kmem_cache_alloc(fanotify_path_event_cachep, gfp);
	if (!pevent)
		return nullptr;
	pevent->fae.type = FANOTIFY_EVENT_TYPE_PATH;
	pevent->path = *path;
	// The event needs its own reference on mount and dentry, since the reader may come long after
	// the file was closed. fanotify_free_event drops it.
	path_get(&pevent->path);
	return &pevent->fae;
}

static struct fanotify_event *fanotify_alloc_fid_event(struct inode *id, const fsnotify_fsid_t *fsid, gfp_t gfp)
{
	auto *ffe = (struct fanotify_fid_event *)kmem_cache_alloc(fanotify_fid_event_cachep, gfp);
	if (!ffe)
		return nullptr;
	ffe->fae.type = FANOTIFY_EVENT_TYPE_FID;
	ffe->fsid = *fsid;
	u8 tmp[FANOTIFY_MAX_FH_LEN];
	// Encoded on the stack first, as the length decides where the bytes go: 12 stay inside the
	// event, 16 need a buffer of their own.
	unsigned int len = fanotify_encode_fh(&ffe->object_fh, tmp, sizeof(tmp), id);
	if (len > FANOTIFY_INLINE_FH_LEN) {
		// Longer handles live outside; a failed copy reports an invalid handle.
		u8 *ext = (u8 *)kmalloc(len, gfp);
		if (ext) {
			memcpy(ext, tmp, len);
			ffe->fh_buf.ext = ext;
			// Tells fanotify_fh_buf to follow the pointer and fanotify_free_event to free it. It
			// must be set after the encoding, which clears the flags.
			ffe->object_fh.flags |= FANOTIFY_FH_FLAG_EXT_BUF;
		} else {
			ffe->object_fh.type = FILEID_INVALID;
			ffe->object_fh.len = 0;
		}
	} else if (len) {
		memcpy(ffe->fh_buf.bytes, tmp, len);
	}
	return &ffe->fae;
}

// Fills one handle slot of a name block: its whole length (header and bytes).
static u8 fanotify_fill_slot(struct fanotify_fh *fh, unsigned int len, struct inode *inode)
{
	unsigned int got = fanotify_encode_fh(fh, (u8 *)(fh + 1), len, inode);
	(void)got;
	// Uses the length really encoded, not the planned one, so a shorter or failed handle leaves no
	// gap before the next slot. The sum fits a byte: at most 4 + 128 = 132.
	return (u8)(sizeof(*fh) + fh->len);
}

// What a name event is to record. A null object or name leaves its slot out; the pointers are
// borrowed for the call, and the contents are copied.
struct fanotify_names {
	struct inode *dir, *dir2, *child;
	const struct qstr *name, *name2;
};

static struct fanotify_event *fanotify_alloc_name_event(const struct fanotify_names *n,
							const fsnotify_fsid_t *fsid, gfp_t gfp)
{
	unsigned int dlen = n->dir ? fanotify_encode_fh_len(n->dir) : 0;
	unsigned int d2len = n->dir2 ? fanotify_encode_fh_len(n->dir2) : 0;
	unsigned int clen = n->child ? fanotify_encode_fh_len(n->child) : 0;
	unsigned int nlen = n->name ? n->name->len : 0, n2len = n->name2 ? n->name2->len : 0;
	// Names longer than a length byte holds are cut, as no entry name may be.
	if (nlen > 255)
		nlen = 255;
	if (n2len > 255)
		n2len = 255;
	// One block holds everything, so it is sized before it is filled. An 8-byte directory handle
	// and the name "a.txt" add (4 + 8) + (5 + 1) = 18 bytes.
	size_t size = sizeof(struct fanotify_name_event);
	if (n->dir)
		size += sizeof(struct fanotify_fh) + dlen;
	if (n->dir2)
		size += sizeof(struct fanotify_fh) + d2len;
	if (n->child)
		size += sizeof(struct fanotify_fh) + clen;
	if (nlen)
		size += nlen + 1;
	if (n2len)
		size += n2len + 1;

	auto *fne = (struct fanotify_name_event *)kmalloc(size, gfp);
	if (!fne)
		return nullptr;
	fne->fae.type = FANOTIFY_EVENT_TYPE_FID_NAME;
	fne->fsid = *fsid;
	struct fanotify_info *info = &fne->info;
	// Slot positions are sums of the lengths stored so far, so these must start at 0 and the slots
	// be filled in order: directory, second directory, object, name, second name.
	memset(info, 0, sizeof(*info));
	if (n->dir)
		info->dir_fh_totlen = fanotify_fill_slot(fanotify_info_dir_fh(info), dlen, n->dir);
	if (n->dir2)
		info->dir2_fh_totlen = fanotify_fill_slot(fanotify_info_dir2_fh(info), d2len, n->dir2);
	if (n->child)
		info->file_fh_totlen = fanotify_fill_slot(fanotify_info_file_fh(info), clen, n->child);
	if (nlen) {
		info->name_len = (u8)nlen;
		memcpy(fanotify_info_name(info), n->name->name, nlen);
		fanotify_info_name(info)[nlen] = '\0';
	}
	if (n2len) {
		info->name2_len = (u8)n2len;
		memcpy(fanotify_info_name2(info), n->name2->name, n2len);
		fanotify_info_name2(info)[n2len] = '\0';
	}
	return &fne->fae;
}

int fanotify_error_pool_create(struct fsnotify_group *group)
{
	// A pool already there is kept, as its events may be queued when another error mark is added.
	if (group->fanotify_data.error_events_pool)
		return 0;
	auto *pool = (struct fanotify_error_pool *)kzalloc(sizeof(struct fanotify_error_pool), GFP_KERNEL_ACCOUNT);
	if (!pool)
		return -ENOMEM;
	INIT_LIST_HEAD(&pool->free);
	for (auto &e : pool->events)
		list_add_tail(&e.fae.fse.list, &pool->free);
	group->fanotify_data.error_events_pool = pool;
	return 0;
}

void fanotify_error_pool_destroy(struct fsnotify_group *group)
{
	// Frees all the pool's events at once, so none may still be queued. A group that never watched
	// errors has a null pool, which kfree accepts.
	kfree(group->fanotify_data.error_events_pool);
	group->fanotify_data.error_events_pool = nullptr;
}

static struct fanotify_event *fanotify_alloc_error_event(struct fsnotify_group *group, const fsnotify_fsid_t *fsid,
							 const struct fs_error_report *report)
{
	struct fanotify_error_pool *pool = group->fanotify_data.error_events_pool;
	struct fanotify_error_event *fee = nullptr;

	if (!pool)
		return nullptr;
	// Needed for the free list only: once unlinked, the event belongs to this call and is filled
	// without the lock. An empty pool gives null, which ends in an overflow event.
	spin_lock(&group->notification_lock);
	if (!list_empty(&pool->free)) {
		fee = container_of(pool->free.next, struct fanotify_error_event, fae.fse.list);
		list_del_init(&fee->fae.fse.list);
	}
	spin_unlock(&group->notification_lock);
	if (!fee)
		return nullptr;
	fee->fae.type = FANOTIFY_EVENT_TYPE_FS_ERROR;
	fee->error = report->error;
	fee->err_count = 1;
	fee->fsid = *fsid;
	// An error of the whole file system names its root.
	struct inode *inode = report->inode;
	if (!inode && report->sb && report->sb->s_root)
		inode = report->sb->s_root->d_inode;
	// fh_bytes lies right behind the header, where fanotify_fh_buf looks for the bytes.
	fanotify_encode_fh(&fee->object_fh, fee->fh_bytes, sizeof(fee->fh_bytes), inode);
	return &fee->fae;
}

static void fanotify_free_error_event(struct fsnotify_group *group, struct fanotify_error_event *fee)
{
	struct fanotify_error_pool *pool = group->fanotify_data.error_events_pool;

	// The lock is taken here, so an error event must not be destroyed by a caller that holds it.
	spin_lock(&group->notification_lock);
	list_add_tail(&fee->fae.fse.list, &pool->free);
	spin_unlock(&group->notification_lock);
}

// The file-system id of the first reporting mark that knows one.
static bool fanotify_get_fsid(struct fsnotify_iter_info *iter, fsnotify_fsid_t *fsid)
{
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		if (!fsnotify_iter_should_report_type(iter, type))
			continue;
		// Read once, so that the test and the use see the same connector.
		struct fsnotify_mark_connector *conn = READ_ONCE(iter->marks[type]->connector);
		if (!conn || !(READ_ONCE(conn->flags) & FSNOTIFY_CONN_FLAG_HAS_FSID))
			continue;
		// The flag is set after the value.
		smp_rmb();
		fsnotify_fsid_t f = conn->fsid;
		// fanotify_test_fsid refuses an all-zero id when a mark is made, so one here is
		// unexpected; the next mark is tried.
		if (WARN_ON_ONCE(!f.val[0] && !f.val[1]))
			continue;
		*fsid = f;
		return true;
	}
	return false;
}

static struct fanotify_event *fanotify_alloc_event(struct fsnotify_group *group, u32 mask, const void *data,
						   int data_type, struct inode *dir, const struct qstr *file_name,
						   const fsnotify_fsid_t *fsid, u32 match_mask)
{
	unsigned int fid_mode = fanotify_fid_mode(group);
	const struct path *path = fsnotify_data_path(data, data_type);
	struct inode *id = fsnotify_data_inode(data, data_type);
	bool ondir = mask & FAN_ONDIR, dirent = mask & ALL_FSNOTIFY_DIRENT_EVENTS;
	struct fanotify_names n = {};
	bool name_event = false;
	struct fanotify_event *event = nullptr;
	u32 hash = 0;

	// The object of an entry event is its directory, unless the target is asked for.
	struct inode *dirid = dirent ? dir : (ondir ? id : dir);
	if (dirent && !(fid_mode & FAN_REPORT_TARGET_FID))
		id = dir;
	// Chooses directory, child and name. When x is created in D and directory ids and names are
	// reported without targets, the result is a name event with D and x. An open of directory D
	// itself takes no name and no child, so it becomes a plain fid event for D.
	if ((fid_mode & FAN_REPORT_DIR_FID) && dirid) {
		struct inode *child = nullptr;
		if (dirent && (fid_mode & FAN_REPORT_TARGET_FID))
			child = fsnotify_data_inode(data, data_type);
		else if (!dirent && (fid_mode & FAN_REPORT_FID) && !ondir)
			child = id;
		// A directory is not recorded a second time as its own child.
		if (child == dirid)
			child = nullptr;
		id = dirid;
		n.child = child;
		if ((fid_mode & FAN_REPORT_NAME) && (dirent || !ondir))
			n.name = file_name;
		name_event = n.name || child;
		if (name_event)
			n.dir = dirid;
		if (mask & FS_RENAME) {
			// Which ends of the move the matching marks asked for.
			bool sb_mark = match_mask & (1U << FSNOTIFY_ITER_TYPE_SB);
			bool old_end = sb_mark || (match_mask & (1U << FSNOTIFY_ITER_TYPE_INODE));
			bool new_end = sb_mark || (match_mask & (1U << FSNOTIFY_ITER_TYPE_INODE2));
			struct dentry *moved = fsnotify_data_dentry(data, data_type);
			if (WARN_ON_ONCE(!old_end && !new_end) || !moved)
				return nullptr;
			// An inode mark on the old directory asks for the old end, one on the new directory
			// for the new end, a file-system mark for both. With the new end alone, the first
			// directory slot stays absent and the second carries the new parent and name.
			if (!old_end) {
				n.dir = nullptr;
				n.name = nullptr;
			}
			if (new_end) {
				n.dir2 = moved->d_parent->d_inode;
				n.name2 = &moved->d_name;
			}
			name_event = true;
		}
	}

	// Charges the memory to the group's cgroup, not to that of the task that touched the file. The
	// old setting is put back below, so no return may come in between.
	struct mem_cgroup *old_memcg = set_active_memcg(group->memcg);
	// An unlimited queue must not lose events; a limited one reports overflow instead.
	gfp_t gfp = GFP_KERNEL_ACCOUNT |
		    (group->max_events == 0xffffffffU ? __GFP_NOFAIL : (__GFP_NOWARN | __GFP_RETRY_MAYFAIL));
	if (mask & FS_ERROR) {
		event = fanotify_alloc_error_event(group, fsid, (const struct fs_error_report *)data);
	} else if (name_event) {
		event = fanotify_alloc_name_event(&n, fsid, gfp);
	} else if (fid_mode) {
		event = fanotify_alloc_fid_event(id, fsid, gfp);
	} else {
		event = fanotify_alloc_path_event(path, gfp);
	}
	set_active_memcg(old_memcg);
	if (!event)
		return nullptr;

	fsnotify_init_event(&event->fse);
	INIT_HLIST_NODE(&event->merge_list);
	event->mask = mask;
	// The reference, dropped in fanotify_free_event, also keeps the pid's address from being
	// reused while merges compare it.
	event->pid = get_pid((fanotify_group_flags(group) & FAN_REPORT_TID) ? task_group_pid(current, PIDTYPE_PID)
									  : task_tgid(current));

	// Events that fanotify_should_merge calls equal must hash alike, so only what it compares goes
	// in. The event bits stay out, or an open and a close of one file would not meet in a bucket.
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_PATH:
		hash = fanotify_hash_ptr(path->dentry) ^ fanotify_hash_ptr(path->mnt);
		break;
	case FANOTIFY_EVENT_TYPE_FID:
		hash = fanotify_hash_fsid(fsid) ^ fanotify_hash_fh(&FANOTIFY_FE(event)->object_fh);
		break;
	case FANOTIFY_EVENT_TYPE_FID_NAME: {
		struct fanotify_info *info = &FANOTIFY_NE(event)->info;
		hash = fanotify_hash_fsid(fsid);
		// The added 1, 2 and 3 keep the slots apart: in a rename within one directory the two
		// equal handles would otherwise cancel to 0.
		if (info->dir_fh_totlen)
			hash ^= fanotify_hash_fh(fanotify_info_dir_fh(info));
		if (info->dir2_fh_totlen)
			hash ^= fanotify_hash_fh(fanotify_info_dir2_fh(info)) + 1;
		if (info->file_fh_totlen)
			hash ^= fanotify_hash_fh(fanotify_info_file_fh(info)) + 2;
		if (info->name_len)
			hash ^= fanotify_hash_name(fanotify_info_name(info), info->name_len);
		if (info->name2_len)
			hash ^= fanotify_hash_name(fanotify_info_name2(info), info->name2_len) + 3;
		break;
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		hash = fanotify_hash_fsid(fsid);
		break;
	}
	// The pid, with the directory flag in its lowest bit, keys the merge too.
	hash ^= fanotify_hash32((u32)(uintptr_t)event->pid | (ondir ? 1U : 0U));
	event->hash = hash & ((1U << 29) - 1);
	return event;
}

static int fanotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
				 struct inode *dir, const struct qstr *file_name, u32 cookie,
				 struct fsnotify_iter_info *iter)
{
	fsnotify_fsid_t fsid = {};
	u32 match_mask = 0;

	(void)cookie;
	mask = fanotify_group_event_mask(group, iter, &match_mask, mask, data, data_type, dir);
	if (!mask)
		return 0;
	// Without an id the handles would be of no use, so the event is dropped and no overflow is
	// raised.
	if (fanotify_fid_mode(group) && !fanotify_get_fsid(iter, &fsid))
		return 0;

	struct fanotify_event *event =
		fanotify_alloc_event(group, mask, data, data_type, dir, file_name, &fsid, match_mask);
	// The overflow event was allocated with the group, so it can report the loss even when memory
	// is short.
	if (!event) {
		fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
		return -ENOMEM;
	}
	int ret = fsnotify_insert_event(group, &event->fse, fanotify_merge, fanotify_insert_event);
	// Nonzero, such as fanotify_merge's 1, means the queue did not take the event. It is freed
	// here, outside the notification lock that freeing an error event takes.
	if (ret)
		fsnotify_destroy_event(group, &event->fse);
	return 0;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
	kfree(group->fanotify_data.merge_hash);
	group->fanotify_data.merge_hash = nullptr;
	// Groups that do_fanotify_init gave up half made come here too, so the count is returned only
	// if it was taken.
	if (group->fanotify_data.ucounts)
		ucounts_dec(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_GROUPS);
	fanotify_error_pool_destroy(group);
	if (group->memcg)
		mem_cgroup_put(group->memcg);
	group->memcg = nullptr;
}

static void fanotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	(void)mark;
	// fanotify_new_mark does not count the marks of unlimited groups, so nothing is given back for
	// them.
	if (!(fanotify_group_flags(group) & FAN_UNLIMITED_MARKS))
		ucounts_dec(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_MARKS);
}

static void fanotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fse)
{
	struct fanotify_event *event = FANOTIFY_E(fse);

	// The overflow event has a null pid, which put_pid accepts.
	put_pid(event->pid);
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_PATH: {
		struct fanotify_path_event *pe = FANOTIFY_PE(event);
		path_put(&pe->path);
		kmem_cache_free(fanotify_path_event_cachep, pe);
		break;
	}
	case FANOTIFY_EVENT_TYPE_FID: {
		struct fanotify_fid_event *fe = FANOTIFY_FE(event);
		if (fe->object_fh.flags & FANOTIFY_FH_FLAG_EXT_BUF)
			kfree(fe->fh_buf.ext);
		kmem_cache_free(fanotify_fid_event_cachep, fe);
		break;
	}
	case FANOTIFY_EVENT_TYPE_FID_NAME:
		kfree(FANOTIFY_NE(event));
		break;
	case FANOTIFY_EVENT_TYPE_OVERFLOW:
		kfree(event);
		break;
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		fanotify_free_error_event(group, FANOTIFY_EE(event));
		break;
	default:
		WARN_ON_ONCE(1);
	}
}

static void fanotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(fanotify_mark_cache, mark); }

const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.handle_inode_event = nullptr,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = fanotify_freeing_mark,
	.free_event = fanotify_free_event,
	.free_mark = fanotify_free_mark,
};

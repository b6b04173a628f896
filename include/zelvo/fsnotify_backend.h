/*
 * File-change notification: groups (one per consumer), their event queues,
 * and the marks that attach a group to an inode, a mount or a super block.
 * The VFS reports through the hooks of <zelvo/fsnotify.h>; this header is
 * what the consumers (dnotify, inotify) build on.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/idr.h>
#include <zelvo/srcu.h>

/* Event bits; the values are those of the user interfaces. */
#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_ATTRIB 0x00000004
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_MOVED_FROM 0x00000040
#define FS_MOVED_TO 0x00000080
#define FS_CREATE 0x00000100
#define FS_DELETE 0x00000200
#define FS_DELETE_SELF 0x00000400
#define FS_MOVE_SELF 0x00000800
#define FS_OPEN_EXEC 0x00001000
#define FS_UNMOUNT 0x00002000
#define FS_Q_OVERFLOW 0x00004000
#define FS_ERROR 0x00008000
#define FS_IN_IGNORED 0x00008000
#define FS_OPEN_PERM 0x00010000
#define FS_ACCESS_PERM 0x00020000
#define FS_OPEN_EXEC_PERM 0x00040000
#define FS_EXCL_UNLINK 0x04000000
#define FS_EVENT_ON_CHILD 0x08000000
#define FS_RENAME 0x10000000
#define FS_DN_MULTISHOT 0x20000000
#define FS_ISDIR 0x40000000
#define FS_IN_ONESHOT 0x80000000

#define FS_MOVE (FS_MOVED_FROM | FS_MOVED_TO)
#define ALL_FSNOTIFY_PERM_EVENTS (FS_OPEN_PERM | FS_ACCESS_PERM | FS_OPEN_EXEC_PERM)
#define FS_EVENTS_POSS_ON_CHILD \
	(ALL_FSNOTIFY_PERM_EVENTS | FS_ACCESS | FS_MODIFY | FS_ATTRIB | FS_CLOSE_WRITE | FS_CLOSE_NOWRITE | \
	 FS_OPEN | FS_OPEN_EXEC)
#define ALL_FSNOTIFY_DIRENT_EVENTS (FS_CREATE | FS_DELETE | FS_MOVE | FS_RENAME)
#define ALL_FSNOTIFY_EVENTS 0x1007ffffU
static_assert(FS_EVENTS_POSS_ON_CHILD == 0x0007103f);
static_assert(ALL_FSNOTIFY_DIRENT_EVENTS == 0x100003c0);
static_assert(ALL_FSNOTIFY_PERM_EVENTS == 0x00070000);

/* What an event's data pointer is. */
enum fsnotify_data_type {
	FSNOTIFY_EVENT_NONE = 0,
	FSNOTIFY_EVENT_PATH = 1,
	FSNOTIFY_EVENT_INODE = 2,
	FSNOTIFY_EVENT_DENTRY = 3,
	FSNOTIFY_EVENT_ERROR = 4,
};

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_event;
struct fsnotify_iter_info;
struct fsnotify_mark_connector;
struct fasync_struct;
struct mem_cgroup;
struct ucounts;
struct qstr;
struct inode;
struct dentry;
struct path;
struct super_block;
struct vfsmount;
struct file;
struct seq_file;

/* A file system's error report. */
struct fs_error_report {
	int error;
	struct inode *inode;
	struct super_block *sb;
};

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			    struct inode *dir, const struct qstr *file_name, u32 cookie,
			    struct fsnotify_iter_info *iter_info);
	int (*handle_inode_event)(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
				  const struct qstr *file_name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_group *group, struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

/* Queue linkage embedded first in each backend's event record; a self-pointing node is not queued. */
struct fsnotify_event {
	struct list_head list;
};

/* Group flags. */
#define FSNOTIFY_GROUP_USER 0x01
#define FSNOTIFY_GROUP_DUPS 0x02
#define FSNOTIFY_GROUP_NOFS 0x04

/* Delivery classes: higher is served first. */
enum fsnotify_group_prio {
	FSNOTIFY_PRIO_NORMAL = 0,
	FSNOTIFY_PRIO_CONTENT = 1,
	FSNOTIFY_PRIO_PRE_CONTENT = 2,
};

/* The private part of an inotify group. */
struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr idr;
	struct ucounts *ucounts;
};

struct fanotify_error_pool;

/* The private part of a fanotify group. */
struct fanotify_group_private_data {
	/* Queued events that may still merge, by event hash. */
	struct hlist_head *merge_hash;
	/* The init flags, with the unprivileged flag. */
	int flags;
	/* The open flags of the descriptors read hands out. */
	int f_flags;
	struct ucounts *ucounts;
	/* Preallocated error events, made when a mark first asks for them. */
	struct fanotify_error_pool *error_events_pool;
};

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	refcount_t refcnt;
	spinlock_t notification_lock;
	struct list_head notification_list;
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;
	bool shutdown;
	int flags;
	int owner_flags;
	struct mutex mark_mutex;
	atomic_t user_waits;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	struct mem_cgroup *memcg;
	union {
		void *private_data;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

/* Result of fsnotify_insert_event when the event was not queued. */
#define FSNOTIFY_INSERT_DROPPED 2

/* Object types a connector can hang on. */
enum fsnotify_obj_type {
	FSNOTIFY_OBJ_TYPE_ANY = -1,
	FSNOTIFY_OBJ_TYPE_INODE = 0,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
	FSNOTIFY_OBJ_TYPE_SB = 2,
	FSNOTIFY_OBJ_TYPE_COUNT = 3,
	FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT,
};

/* Dispatch slots, in the order they are looked at. */
enum fsnotify_iter_type {
	FSNOTIFY_ITER_TYPE_INODE = 0,
	FSNOTIFY_ITER_TYPE_VFSMOUNT = 1,
	FSNOTIFY_ITER_TYPE_SB = 2,
	FSNOTIFY_ITER_TYPE_PARENT = 3,
	FSNOTIFY_ITER_TYPE_INODE2 = 4,
	FSNOTIFY_ITER_TYPE_COUNT = 5,
};

struct fsnotify_iter_info {
	struct fsnotify_mark *marks[FSNOTIFY_ITER_TYPE_COUNT];
	struct fsnotify_group *current_group;
	unsigned int report_mask;
	int srcu_idx;
};

static inline bool fsnotify_iter_should_report_type(struct fsnotify_iter_info *info, int type)
{
	return info->report_mask & (1U << type);
}

/* Connector flags. */
#define FSNOTIFY_CONN_FLAG_HAS_FSID 0x01
#define FSNOTIFY_CONN_FLAG_HAS_IREF 0x02

struct __kernel_fsid_t_words {
	u32 val[2];
};
typedef struct __kernel_fsid_t_words fsnotify_fsid_t;

struct fsnotify_mark_connector {
	spinlock_t lock;
	u16 type;
	u16 flags;
	fsnotify_fsid_t fsid;
	union {
		/* The object's connector slot. */
		struct fsnotify_mark_connector **obj;
		/* On the connector destroy list once detached. */
		struct fsnotify_mark_connector *destroy_next;
	};
	struct hlist_head list;
};

/* Mark flags. */
#define FSNOTIFY_MARK_FLAG_ALIVE 0x0001
#define FSNOTIFY_MARK_FLAG_ATTACHED 0x0002
#define FSNOTIFY_MARK_FLAG_EXCL_UNLINK 0x0010
#define FSNOTIFY_MARK_FLAG_IN_ONESHOT 0x0020
#define FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY 0x0100
#define FSNOTIFY_MARK_FLAG_NO_IREF 0x0200
#define FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS 0x0400

struct fsnotify_mark {
	u32 mask;
	refcount_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock;
	struct hlist_node obj_list;
	struct fsnotify_mark_connector *connector;
	u32 ignore_mask;
	unsigned int flags;
};

extern struct srcu_struct fsnotify_mark_srcu;

/* Start-up of the core: the mark SRCU domain, the connector cache, the reapers. */
int fsnotify_init(void);

/* Dispatch. */
int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
	     struct inode *inode, u32 cookie);
int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_sb_delete(struct super_block *sb);
void fsnotify_set_children_dentry_flags(struct inode *inode);

/* The inode, dentry and super block an event's data names (null when none). */
struct inode *fsnotify_data_inode(const void *data, int data_type);
struct dentry *fsnotify_data_dentry(const void *data, int data_type);
const struct path *fsnotify_data_path(const void *data, int data_type);
struct super_block *fsnotify_data_sb(const void *data, int data_type);

/* Groups. */
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);
void fsnotify_group_lock(struct fsnotify_group *group);
void fsnotify_group_unlock(struct fsnotify_group *group);

/* The queue. */
int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *));
static inline int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
				     int (*merge)(struct fsnotify_group *, struct fsnotify_event *))
{
	return fsnotify_insert_event(group, event, merge, nullptr);
}
static inline void fsnotify_init_event(struct fsnotify_event *event) { INIT_LIST_HEAD(&event->list); }
static inline bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	return list_empty(&group->notification_list);
}
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);

/* Marks. */
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_mark_connector **connp, unsigned int obj_type,
		      int add_flags, fsnotify_fsid_t *fsid);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_mark_connector **connp,
			     unsigned int obj_type, int add_flags, fsnotify_fsid_t *fsid);
static inline int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode, int add_flags);
struct fsnotify_mark *fsnotify_find_mark(struct fsnotify_mark_connector **connp, struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group, int obj_type);
void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn);
void fsnotify_wait_marks_destroyed(void);
/* The inode a connector hangs on, or null for another object type. */
struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn);

/* What a mark adds to its object's combined mask. */
static inline u32 fsnotify_calc_mask(const struct fsnotify_mark *mark)
{
	u32 mask = mark->mask;

	if (!(mark->ignore_mask & ALL_FSNOTIFY_EVENTS))
		return mask;
	// Dispatch must see modifications to clear the ignore mask, and the
	// ignored events so that it looks up the parent.
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
		mask |= FS_MODIFY;
	return mask | mark->ignore_mask;
}

/* fdinfo lines of the inotify and fanotify descriptors. */
void inotify_show_fdinfo(struct seq_file *m, struct file *f);
void fanotify_show_fdinfo(struct seq_file *m, struct file *f);

/* The bits of an ignore mask that act as flags (FS_ISDIR, FS_EVENT_ON_CHILD). */
static inline u32 fsnotify_ignore_flags(const struct fsnotify_mark *mark)
{
	if (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)
		return mark->ignore_mask;
	// Older ignore masks apply to directories, and to children as the mask does.
	return ((mark->ignore_mask | FS_ISDIR) & ~FS_EVENT_ON_CHILD) | (mark->mask & FS_EVENT_ON_CHILD);
}

/* The events a mark in dispatch slot type ignores for an event on a directory or not. */
static inline u32 fsnotify_effective_ignore_mask(const struct fsnotify_mark *mark, bool is_dir, int type)
{
	u32 ignore_mask = mark->ignore_mask & ALL_FSNOTIFY_EVENTS;

	if (!ignore_mask)
		return 0;
	if (!is_dir && type != FSNOTIFY_ITER_TYPE_PARENT)
		return ignore_mask;
	u32 flags = fsnotify_ignore_flags(mark);
	if (is_dir && !(flags & FS_ISDIR))
		return 0;
	if (type == FSNOTIFY_ITER_TYPE_PARENT && !(flags & FS_EVENT_ON_CHILD))
		return 0;
	return flags & ALL_FSNOTIFY_EVENTS;
}

/* The connector slot of an inode (fs.h need not be included here). */
struct fsnotify_mark_connector **fsnotify_inode_connp(struct inode *inode);

static inline int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode, int add_flags)
{
	return fsnotify_add_mark_locked(mark, fsnotify_inode_connp(inode), FSNOTIFY_OBJ_TYPE_INODE, add_flags,
					nullptr);
}
static inline int fsnotify_add_inode_mark(struct fsnotify_mark *mark, struct inode *inode, int add_flags)
{
	return fsnotify_add_mark(mark, fsnotify_inode_connp(inode), FSNOTIFY_OBJ_TYPE_INODE, add_flags, nullptr);
}
static inline struct fsnotify_mark *fsnotify_find_inode_mark(struct inode *inode, struct fsnotify_group *group)
{
	return fsnotify_find_mark(fsnotify_inode_connp(inode), group);
}

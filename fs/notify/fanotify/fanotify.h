// What the two halves of fanotify share: the queued event kinds, their
// file handles and names, and the group flags they test.
#pragma once

#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/path.h>
#include <uapi/fanotify.h>

struct pid;
struct kmem_cache;

/* A group made without the administrator capability. */
#define FANOTIFY_UNPRIV 0x80000000

#define FANOTIFY_CLASS_BITS (FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT)
#define FANOTIFY_FID_BITS (FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_REPORT_TARGET_FID)
#define FANOTIFY_INIT_FLAGS 0x3fbf
#define FANOTIFY_ADMIN_INIT_FLAGS 0x21bc
#define FANOTIFY_MARK_FLAGS 0x7ff
/* Mark-mask bits never accepted: the permission events, overflow and the unknown bits. */
#define FANOTIFY_REFUSED_MASK 0xa7ff6000U
#define FANOTIFY_FD_EVENTS 0x103bU
#define FANOTIFY_EVENT_FLAGS (FAN_EVENT_ON_CHILD | FAN_ONDIR)
/* Entry events and the event flags: what a strict group refuses on a non-directory. */
#define FANOTIFY_DIRONLY_EVENT_BITS 0x580003c0U
/* What a record's mask may carry. */
#define FANOTIFY_OUTGOING_MASK 0x5007dfffU
static_assert(FANOTIFY_INIT_FLAGS == 0x3fbf && FANOTIFY_FID_BITS == 0x1e00);
static_assert(FANOTIFY_DIRONLY_EVENT_BITS == (ALL_FSNOTIFY_DIRENT_EVENTS | FANOTIFY_EVENT_FLAGS));

static inline int fanotify_group_flags(const struct fsnotify_group *group)
{
	return group->fanotify_data.flags;
}
static inline unsigned int fanotify_fid_mode(const struct fsnotify_group *group)
{
	return (unsigned int)group->fanotify_data.flags & FANOTIFY_FID_BITS;
}

/* The largest handle encoded, and the largest kept in a fid event itself. */
#define FANOTIFY_MAX_FH_LEN 128
#define FANOTIFY_INLINE_FH_LEN 12
#define FANOTIFY_ERROR_POOL_SIZE 32
#define FANOTIFY_HASH_BITS 7
#define FANOTIFY_HASH_SIZE (1U << FANOTIFY_HASH_BITS)

/* A handle's header; its bytes follow it, or (flag set) a pointer to them does. */
struct fanotify_fh {
	u8 type;
	u8 len;
	u8 flags;
	u8 pad;
};
static_assert(sizeof(struct fanotify_fh) == 4);
#define FANOTIFY_FH_FLAG_EXT_BUF 0x1

static inline const u8 *fanotify_fh_buf(const struct fanotify_fh *fh)
{
	if (fh->flags & FANOTIFY_FH_FLAG_EXT_BUF)
		return *(u8 *const *)(fh + 1);
	return (const u8 *)(fh + 1);
}

enum fanotify_event_type {
	FANOTIFY_EVENT_TYPE_FID = 0,
	FANOTIFY_EVENT_TYPE_FID_NAME = 1,
	FANOTIFY_EVENT_TYPE_PATH = 2,
	FANOTIFY_EVENT_TYPE_OVERFLOW = 4,
	FANOTIFY_EVENT_TYPE_FS_ERROR = 5,
};

struct fanotify_event {
	struct fsnotify_event fse;
	struct hlist_node merge_list;
	u32 mask;
	u32 type : 3;
	u32 hash : 29;
	struct pid *pid;
};

static inline struct fanotify_event *FANOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct fanotify_event, fse);
}

struct fanotify_fid_event {
	struct fanotify_event fae;
	fsnotify_fsid_t fsid;
	struct fanotify_fh object_fh;
	union {
		u8 bytes[FANOTIFY_INLINE_FH_LEN];
		u8 *ext;
	} fh_buf;
};

/*
 * Handles (each a header and its bytes) and names of a name event, in
 * one block: directory, new directory, object, then the NUL-ended old
 * and new names. A total length of 0 means that slot is absent.
 */
struct fanotify_info {
	u8 dir_fh_totlen;
	u8 dir2_fh_totlen;
	u8 file_fh_totlen;
	u8 name_len;
	u8 name2_len;
	u8 pad[3];
	unsigned char buf[];
};

struct fanotify_name_event {
	struct fanotify_event fae;
	fsnotify_fsid_t fsid;
	struct fanotify_info info;
};

struct fanotify_path_event {
	struct fanotify_event fae;
	struct path path;
};

struct fanotify_error_event {
	struct fanotify_event fae;
	s32 error;
	u32 err_count;
	fsnotify_fsid_t fsid;
	struct fanotify_fh object_fh;
	/* Encoded in place: the pool's events never allocate. */
	u8 fh_bytes[FANOTIFY_MAX_FH_LEN];
};

static inline struct fanotify_fid_event *FANOTIFY_FE(struct fanotify_event *e)
{
	return container_of(e, struct fanotify_fid_event, fae);
}
static inline struct fanotify_name_event *FANOTIFY_NE(struct fanotify_event *e)
{
	return container_of(e, struct fanotify_name_event, fae);
}
static inline struct fanotify_path_event *FANOTIFY_PE(struct fanotify_event *e)
{
	return container_of(e, struct fanotify_path_event, fae);
}
static inline struct fanotify_error_event *FANOTIFY_EE(struct fanotify_event *e)
{
	return container_of(e, struct fanotify_error_event, fae);
}

/* The slots of a name event's block. */
static inline struct fanotify_fh *fanotify_info_dir_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)info->buf;
}
static inline struct fanotify_fh *fanotify_info_dir2_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)(info->buf + info->dir_fh_totlen);
}
static inline struct fanotify_fh *fanotify_info_file_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)(info->buf + info->dir_fh_totlen + info->dir2_fh_totlen);
}
static inline char *fanotify_info_name(struct fanotify_info *info)
{
	return (char *)info->buf + info->dir_fh_totlen + info->dir2_fh_totlen + info->file_fh_totlen;
}
static inline char *fanotify_info_name2(struct fanotify_info *info)
{
	return fanotify_info_name(info) + (info->name_len ? info->name_len + 1 : 0);
}

/* What read reports of an event: its handles (null when absent), names and fsid. */
struct fanotify_fh *fanotify_event_object_fh(struct fanotify_event *event);
struct fanotify_info *fanotify_event_info(struct fanotify_event *event);
fsnotify_fsid_t *fanotify_event_fsid(struct fanotify_event *event);
const struct path *fanotify_event_path(struct fanotify_event *event);

/* The pool of error events; the pool is the group's. */
int fanotify_error_pool_create(struct fsnotify_group *group);
void fanotify_error_pool_destroy(struct fsnotify_group *group);

/* Takes an event off its merge bucket (notification lock held). */
void fanotify_unhash_event(struct fsnotify_group *group, struct fanotify_event *event);

extern const struct fsnotify_ops fanotify_fsnotify_ops;
extern struct kmem_cache *fanotify_mark_cache;
extern struct kmem_cache *fanotify_fid_event_cachep;
extern struct kmem_cache *fanotify_path_event_cachep;
extern const struct file_operations fanotify_fops;

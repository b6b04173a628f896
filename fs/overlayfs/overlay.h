// The overlay file system: one merged tree of an optional writable upper
// directory over read-only lower directories. The records of a mount, its
// layers, option values and mount context, the lower stack of an object,
// the private attributes' formats and the shared routines of the overlay's
// files.
#pragma once

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/mount.h>
#include <zelvo/mutex.h>
#include <zelvo/path.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/refcount.h>
#include <zelvo/string.h>
#include <zelvo/types.h>

struct cred;
struct kstatfs;
struct vfs_kstat;
struct iattr;
struct posix_acl;
struct kmem_cache;
struct seq_file;

#define OVL_MAX_STACK 500
#define OVL_MAX_DEPTH 2
#define OVL_SUPER_MAGIC 0x794c7630UL
#define OVL_LOWER_CAP_START 3
#define OVL_LOWER_CAP_GROW 341
#define OVL_MAX_BYTES 0xffffffff000LL

enum ovl_redirect_mode { OVL_REDIRECT_OFF, OVL_REDIRECT_FOLLOW, OVL_REDIRECT_NOFOLLOW, OVL_REDIRECT_ON };
enum ovl_verity_mode { OVL_VERITY_OFF, OVL_VERITY_ON, OVL_VERITY_REQUIRE };
enum ovl_uuid_mode { OVL_UUID_OFF, OVL_UUID_NULL, OVL_UUID_AUTO, OVL_UUID_ON };
enum ovl_xino_mode { OVL_XINO_OFF, OVL_XINO_AUTO, OVL_XINO_ON };

struct ovl_options {
	char *upperdir;
	char *workdir;
	char **lowerdirs;
	bool default_permissions;
	int redirect_mode;
	int verity_mode;
	bool index;
	int uuid_mode;
	bool nfs_export;
	int xino;
	bool metacopy;
	bool userxattr;
	bool volatile_mount;
};

struct ovl_real_fs {
	struct super_block *sb;
	dev_t anon_dev;
	bool bad_uuid;
	bool is_lower;
};

struct ovl_layer {
	struct vfsmount *mnt;
	struct inode *trap;
	struct ovl_real_fs *real_fs;
	int pos;
	int fs_slot;
};

struct ovl_fs {
	unsigned int layer_count;
	unsigned int fs_count;
	unsigned int data_layer_count;
	struct ovl_layer *layers;
	struct ovl_real_fs *real_fs;
	struct dentry *work_base;
	struct dentry *work_dir;
	struct dentry *index_dir;
	long name_max;
	struct ovl_options opts;
	const struct cred *mounter_cred;
	bool has_tmpfile;
	bool no_xattr;
	bool no_fh;
	bool upper_busy_held;
	bool work_busy_held;
	struct inode *work_base_trap;
	struct inode *work_dir_trap;
	struct inode *index_dir_trap;
	int ino_bits;
	atomic_long_t last_ino;
	struct dentry *whiteout;
	bool no_shared_whiteout;
	u32 upper_err_seq;
};

struct ovl_mount_layer {
	char *name;
	struct path path;
};

struct ovl_mount_ctx {
	struct path upper;
	struct path work;
	size_t capacity;
	size_t count;
	size_t data_count;
	bool explicit_metacopy;
	bool explicit_redirect;
	bool explicit_nfs_export;
	bool explicit_index;
	struct ovl_mount_layer *lower;
	char *lowerdir_text;
};

struct ovl_path {
	const struct ovl_layer *layer;
	struct dentry *dentry;
};
static_assert(sizeof(struct ovl_path) == 8);

struct ovl_entry {
	unsigned int lower_count;
	struct ovl_path lowerstack[];
};
static_assert(sizeof(struct ovl_entry) == 4);

// The stored file-handle record: a 21-byte header, then the exporting
// file system's handle.
struct ovl_fb {
	u8 version;
	u8 magic;
	u8 len;
	u8 flags;
	u8 type;
	u8 uuid[16];
	u8 fid[];
} __attribute__((packed));
static_assert(sizeof(struct ovl_fb) == 21);

// In memory three bytes of padding put fid on a 4-byte boundary.
struct ovl_fh {
	u8 padding[3];
	struct ovl_fb fb;
} __attribute__((packed));
static_assert(sizeof(struct ovl_fh) == 24 && offsetof(struct ovl_fh, fb) == 3);

#define OVL_FH_VERSION 0
#define OVL_FH_MAGIC 0xfb
#define OVL_FH_FLAG_BIG_ENDIAN 0x01
#define OVL_FH_FLAG_ANY_ENDIAN 0x02
#define OVL_FH_FLAG_PATH_UPPER 0x04
#define OVL_FH_FLAG_ALL (OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN | OVL_FH_FLAG_PATH_UPPER)
#define OVL_FH_FID_MAX 128

#define OVL_METACOPY_DIGEST_MAX 64
struct ovl_metacopy_rec {
	u8 version;
	u8 len;
	u8 flags;
	u8 digest_algo;
	u8 digest[OVL_METACOPY_DIGEST_MAX];
};
static_assert(offsetof(struct ovl_metacopy_rec, digest) == 4);
static_assert(sizeof(struct ovl_metacopy_rec) == 68);
#define OVL_METACOPY_MIN_SIZE 4

// The private attribute kinds, in the order of their names.
enum ovl_xattr {
	OVL_XATTR_OPAQUE,
	OVL_XATTR_REDIRECT,
	OVL_XATTR_ORIGIN,
	OVL_XATTR_IMPURE,
	OVL_XATTR_NLINK,
	OVL_XATTR_UPPER,
	OVL_XATTR_UUID,
	OVL_XATTR_METACOPY,
	OVL_XATTR_PROTATTR,
	OVL_XATTR_KINDS,
};
#define OVL_XATTR_TRUSTED_PREFIX "trusted.overlay."
#define OVL_XATTR_USER_PREFIX "user.overlay."

// The overlay's own inode; the later inode code grows what lives here.
struct ovl_dir_listing;
struct ovl_inode {
	union {
		struct ovl_dir_listing *dir_cache;
		const char *data_redirect;
	};
	const char *redirect;
	u64 version;
	unsigned long flags;
	struct inode vfs_inode;
	struct dentry *upper;
	struct ovl_entry *entry;
	struct mutex lock;
};

static inline struct ovl_inode *OVL_I(struct inode *inode) { return container_of(inode, struct ovl_inode, vfs_inode); }
static inline struct ovl_fs *OVL_FS(struct super_block *sb) { return (struct ovl_fs *)sb->s_fs_info; }

// Overlay inode flag bits; the numbers are fixed.
enum ovl_inode_flag {
	OVL_I_IMPURE_DIR = 0,
	OVL_I_MERGED_DIR = 1,
	OVL_I_INDEXED = 2,
	OVL_I_UPPER_DATA = 3,
	OVL_I_STABLE_INO = 4,
	OVL_I_DIGEST_SET = 5,
	OVL_I_DIGEST_OK = 6,
};

// What ovl_get_inode is given; the references and strings are handed over.
struct ovl_inode_args {
	struct inode *new_inode;
	struct dentry *upper;
	struct ovl_entry *entry;
	bool index;
	char *redirect;
	char *data_redirect;
};

// Dentry flag bits (the dentry's private word).
enum ovl_dentry_flag { OVL_D_UPPER_ALIAS, OVL_D_OPAQUE, OVL_D_CONNECTED };

// Option words of the show-options text and the messages.
const char *ovl_redirect_word(int mode);
const char *ovl_verity_word(int mode);
const char *ovl_uuid_word(int mode);
const char *ovl_xino_word(int mode);
const char *ovl_onoff(bool on);

// options.cpp
extern const struct fs_parameter_spec ovl_parameter_spec[];
int ovl_ctx_init(struct fs_context *fc);
int ovl_options_resolve(struct fs_context *fc, struct ovl_fs *ofs, struct ovl_mount_ctx *ctx);
int ovl_sb_show_options(struct seq_file *m, struct dentry *root);
char *ovl_split_at_comma(char **s);
// Cuts a "lowerdir" value in place at its unescaped colons (a "::" leaves
// an empty string between two layers): the number of layers, or -EINVAL
// after its message.
int ovl_split_lowerdirs(char *s);
void ovl_unescape(char *s);
bool ovl_redirect_follow(const struct ovl_fs *ofs);
// The longest absolute redirect a rename writes.
extern unsigned short ovl_redirect_max;
bool ovl_redirect_create(const struct ovl_fs *ofs);
bool ovl_has_fsid(const struct ovl_fs *ofs);
bool ovl_xino_def(void);
int ovl_redirect_def(void);
extern bool ovl_index_def, ovl_nfs_export_def, ovl_metacopy_def;

// super.cpp
int ovl_sb_fill(struct super_block *sb, struct fs_context *fc);
void ovl_fs_destroy(struct ovl_fs *ofs);
extern struct file_system_type ovl_fs_type;
extern const struct super_operations ovl_super_operations;

// inode.cpp
int ovl_inode_key_match(struct inode *inode, void *key);
int ovl_inode_key_set(struct inode *inode, void *key);
struct inode *ovl_make_trap_inode(struct super_block *sb, struct dentry *dir);
bool ovl_is_trap_inode(struct super_block *sb, struct inode *dir);
struct inode *ovl_alloc_new_inode(struct super_block *sb, umode_t mode, dev_t rdev);
void ovl_init_inode_fields(struct inode *inode, struct ovl_inode_args *args, unsigned long ino, int fs_slot);
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_args *args);
struct inode *ovl_find_inode_by_real(struct super_block *sb, struct dentry *real, bool is_upper);
// Parses a stored "nlink" text of n bytes: its letter ('U' or 'L') and the
// signed difference, 0; or the status ovl_get_nlink reports (the length
// when a character check failed, the parse error otherwise).
int ovl_nlink_text_parse(const char *text, int n, char *kind, int *delta);
unsigned int ovl_get_nlink(struct ovl_fs *ofs, struct dentry *lower, struct dentry *upper, unsigned int fallback);
int ovl_store_upper_nlink_delta(struct dentry *dentry);
int ovl_store_lower_nlink_delta(struct dentry *dentry);
void ovl_map_dev_ino(struct dentry *dentry, struct vfs_kstat *stat, int fs_slot);
int ovl_change_attr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int ovl_check_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int ovl_report_attr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		    unsigned int query_flags);
int ovl_touch_time(struct inode *inode, int flags);
extern const struct inode_operations ovl_file_inode_operations, ovl_dir_inode_operations,
	ovl_symlink_inode_operations, ovl_special_inode_operations;

// copy_up.cpp
#define OVL_COPY_UP_CHUNK (1 << 20)
int ovl_copy_up_entry(struct dentry *dentry);
int ovl_copy_up_full(struct dentry *dentry);
int ovl_copy_up_for_open(struct dentry *dentry, int flags);
int ovl_copy_up_xattrs(struct super_block *sb, const struct path *lower, struct dentry *newdentry);
int ovl_store_attr(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat);
int ovl_store_times(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat);
int ovl_store_size(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat);
struct ovl_fh *ovl_encode_real_handle(struct ovl_fs *ofs, struct inode *realinode, bool is_upper);
int ovl_store_origin(struct ovl_fs *ofs, struct dentry *lower, struct dentry *upper);

// file.cpp
// The real file of one operation; must_put when it was opened for the call.
struct ovl_file_handle {
	struct file *file;
	bool must_put;
};
// An asynchronous request forwarded to a real file.
struct ovl_aio_req {
	struct kiocb real_req;
	refcount_t refs;
	struct kiocb *orig_req;
};
#ifdef ZELVO_TARGET_BUILD
static_assert(sizeof(struct ovl_aio_req) == 48);
#endif
extern struct kmem_cache *ovl_aio_request_cachep;
extern const struct file_operations ovl_file_operations;
struct file *ovl_open_real_file(struct file *file, const struct path *realpath);
int ovl_real_file_for(struct file *file, struct ovl_file_handle *h, bool allow_meta);
int ovl_real_file_get(struct file *file, struct ovl_file_handle *h);
void ovl_real_file_put(struct ovl_file_handle *h);
void ovl_note_file_access(struct file *file);
void ovl_aio_cache_destroy(void);

// attrs.cpp
bool ovl_name_is_private(struct super_block *sb, const char *name);
// Drops from a listing of res bytes the private names, and "trusted." ones
// unless show_trusted: the bytes left, or -EIO when a name runs past the end.
ssize_t ovl_filter_xattr_names(struct super_block *sb, char *list, ssize_t res, bool show_trusted);
ssize_t ovl_list_xattrs(struct dentry *dentry, char *list, size_t size);
int ovl_real_xattr_get(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
int ovl_real_xattr_set(struct dentry *dentry, struct inode *inode, const char *name, const void *value,
		       size_t size, int flags);
struct posix_acl *ovl_read_acl_at(const struct path *path, const char *acl_name, bool noperm);
struct posix_acl *ovl_acl_for_inode(struct inode *inode, int type, bool rcu);
struct posix_acl *ovl_acl_for_dentry(struct mnt_idmap *idmap, struct dentry *dentry, int type);
int ovl_store_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
struct fileattr;
int ovl_real_fileattr_fetch(const struct path *path, struct fileattr *fa);
int ovl_real_fileattr_store(const struct path *path, struct fileattr *fa);
int ovl_fileattr_fetch(struct dentry *dentry, struct fileattr *fa);
int ovl_fileattr_store(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);

// lookup.cpp
extern const struct dentry_operations ovl_dentry_operations;
struct dentry *ovl_d_real_of(struct dentry *dentry);
struct dentry *ovl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
bool ovl_lower_has_name(struct dentry *dentry);
int ovl_next_real_path(int idx, struct dentry *dentry, struct path *path);
int ovl_lowerdata_ready(struct dentry *dentry);

// file_handles.cpp
struct ovl_fh *ovl_get_fh(struct ovl_fs *ofs, struct dentry *upper, enum ovl_xattr kind);
int ovl_match_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, const struct ovl_fh *fh);
struct dentry *ovl_decode_in_layer(struct ovl_fs *ofs, const struct ovl_fh *fh, struct vfsmount *mnt,
				   bool connected);
int ovl_check_origin_fh(struct ovl_fs *ofs, const struct ovl_fh *fh, bool connected, struct dentry *upper,
			struct ovl_path **stackp);
int ovl_verify_set_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, struct dentry *real,
		      bool is_upper, bool store);
int ovl_index_name_of_fh(const struct ovl_fh *fh, struct qstr *name);
int ovl_index_name(struct ovl_fs *ofs, struct dentry *origin, struct qstr *name);
struct dentry *ovl_index_by_fh(struct ovl_fs *ofs, const struct ovl_fh *fh);
struct dentry *ovl_lookup_index(struct ovl_fs *ofs, struct dentry *upper, struct dentry *origin, bool verify);
struct dentry *ovl_index_upper(struct ovl_fs *ofs, struct dentry *index, bool connected);
// Decodes an index entry's hex name of len characters into a new record
// (*fh), 0; or -EINVAL / -ENODATA / -ENOMEM.
int ovl_index_name_decode(const char *name, size_t len, struct ovl_fh **fh);
int ovl_verify_index(struct ovl_fs *ofs, struct dentry *index);
struct export_operations;
struct fid;
// Full handle operations (decoding too) and the encode-only set.
extern const struct export_operations ovl_export_operations, ovl_export_fid_operations;
struct dentry *ovl_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *ovl_real_at_layer(struct dentry *dentry, int pos);
struct dentry *ovl_lookup_real(struct super_block *sb, struct dentry *real, const struct ovl_layer *layer);
struct dentry *ovl_find_connected_ancestor(struct super_block *sb, struct dentry *real, const struct ovl_layer *layer);
struct dentry *ovl_dentry_from_real(struct super_block *sb, struct dentry *upper, struct ovl_path *lowerpath,
				    struct dentry *index);

// dir.cpp
// A real object to make: a hard link of hardlink when set, else an object
// of mode (with rdev for devices, link for symbolic links).
struct ovl_create_attrs {
	dev_t rdev;
	umode_t mode;
	const char *link;
	struct dentry *hardlink;
};
struct dentry *ovl_new_temp_entry(struct ovl_fs *ofs, struct dentry *work_dir);
int ovl_mkdir_upper(struct ovl_fs *ofs, struct inode *dir, struct dentry **newdentry, umode_t mode);
struct dentry *ovl_make_real_object(struct ovl_fs *ofs, struct inode *dir, struct dentry *newdentry,
				    const struct ovl_create_attrs *attrs);
struct dentry *ovl_create_in_workdir(struct ovl_fs *ofs, struct dentry *work_dir, const struct ovl_create_attrs *attrs);
int ovl_cleanup_entry(struct ovl_fs *ofs, struct inode *dir, struct dentry *dentry);
// Caller holds the work directory and dir locked.
int ovl_replace_with_whiteout(struct ovl_fs *ofs, struct dentry *dir, struct dentry *dentry);
int ovl_store_opaque(struct dentry *dentry, struct dentry *upper, int error_if_unsupported);
int ovl_instantiate(struct dentry *dentry, struct inode *inode, struct dentry *newdentry, bool hardlink);
int ovl_set_redirect(struct dentry *dentry, bool same_dir);
struct dentry *ovl_replace_with_opaque_dir(struct dentry *dentry, struct list_head *whiteouts);

// readdir.cpp
extern const struct file_operations ovl_dir_operations;
int ovl_dtype_supported(struct ovl_fs *ofs, const struct path *realpath);
int ovl_work_entry_cleanup(struct ovl_fs *ofs, struct inode *dir, struct vfsmount *mnt, struct dentry *dentry,
			   int level);
int ovl_index_dir_cleanup(struct ovl_fs *ofs);
void ovl_dir_listing_drop(struct inode *inode);
int ovl_check_dir_empty(struct dentry *dentry, struct list_head *list);
void ovl_clear_upper_whiteouts(struct ovl_fs *ofs, struct dentry *upper, struct list_head *list);
struct file *ovl_dir_current_real_file(struct file *file, bool want_upper);
void ovl_listing_free_entries(struct list_head *list);

// util.cpp
// The classification of an object's real paths (ovl_path_kind).
#define OVL_PATH_UPPER 0x1
#define OVL_PATH_MERGE 0x2
#define OVL_PATH_ORIGIN 0x4
int ovl_upper_want_write(struct super_block *sb);
void ovl_upper_drop_write(struct super_block *sb);
const struct cred *ovl_as_mounter(struct super_block *sb);
bool ovl_index_everything(const struct ovl_fs *ofs);
bool ovl_check_lower_origin(const struct ovl_fs *ofs);
int ovl_fh_support(struct super_block *sb);
int ovl_sync_needed(struct ovl_fs *ofs);
static inline struct vfsmount *ovl_upper_mnt(const struct ovl_fs *ofs) { return ofs->layers[0].mnt; }
static inline struct mnt_idmap *ovl_upper_idmap(const struct ovl_fs *ofs)
{
	return ovl_upper_mnt(ofs) ? mnt_idmap(ovl_upper_mnt(ofs)) : nullptr;
}
static inline bool ovl_is_volatile(const struct ovl_fs *ofs) { return ofs->opts.volatile_mount; }
struct ovl_path *ovl_paths_new(unsigned int n);
void ovl_paths_copy(struct ovl_path *dst, const struct ovl_path *src, unsigned int n);
void ovl_paths_put(struct ovl_path *stack, unsigned int n);
void ovl_paths_free(struct ovl_path *stack, unsigned int n);
struct ovl_entry *ovl_entry_new(unsigned int n);
void ovl_entry_free(struct ovl_entry *oe);
void ovl_d_flag_set(int bit, struct dentry *dentry);
bool ovl_d_flag_test(int bit, const struct dentry *dentry);
bool ovl_needs_reval(const struct dentry *dentry);
void ovl_d_flags_init(struct dentry *dentry, struct dentry *upper, struct ovl_entry *oe, unsigned int mask);
bool ovl_unusable_dentry(const struct dentry *dentry);
bool ovl_is_real_whiteout(const struct dentry *dentry);
bool ovl_busy_take(struct dentry *dentry);
void ovl_busy_release(struct dentry *dentry);
bool ovl_busy_test(const struct dentry *dentry);
int ovl_lock_work_and_upper(struct dentry *workdir, struct dentry *upperdir);
struct dentry *ovl_work_dir_of(struct super_block *sb);
struct dentry *ovl_index_dir_of(struct super_block *sb);
bool ovl_is_opaque(const struct dentry *dentry);
bool ovl_is_whiteout_dentry(const struct dentry *dentry);
void ovl_mark_opaque(struct dentry *dentry);
bool ovl_has_upper_alias(const struct dentry *dentry);
void ovl_mark_upper_alias(struct dentry *dentry);
struct dentry *ovl_upper_of(const struct dentry *dentry);
struct dentry *ovl_lower_of(const struct dentry *dentry);
const struct ovl_layer *ovl_lower_layer_of(const struct dentry *dentry);
struct dentry *ovl_data_of(const struct dentry *dentry);
struct dentry *ovl_real_of(const struct dentry *dentry);
void ovl_upper_path(const struct dentry *dentry, struct path *path);
void ovl_lower_path(const struct dentry *dentry, struct path *path);
void ovl_data_path(const struct dentry *dentry, struct path *path);
unsigned int ovl_path_kind(const struct dentry *dentry);
unsigned int ovl_real_path(const struct dentry *dentry, struct path *path);
unsigned int ovl_real_data_path(const struct dentry *dentry, struct path *path);
struct dentry *ovl_inode_upper_dentry(struct inode *inode);
struct inode *ovl_inode_real_path(struct inode *inode, struct path *path);
struct inode *ovl_upper_inode(struct inode *inode);
struct inode *ovl_lower_inode(struct inode *inode);
struct inode *ovl_real_inode(struct inode *inode);
struct inode *ovl_data_inode(struct inode *inode);
struct inode *ovl_real_data_inode(struct inode *inode);
const char *ovl_redirect_of(const struct dentry *dentry);
void ovl_redirect_set(struct dentry *dentry, const char *redirect);
const char *ovl_data_redirect_of(struct inode *inode);
struct ovl_dir_listing *ovl_dir_cache_of(struct inode *inode);
void ovl_dir_cache_set(struct inode *inode, struct ovl_dir_listing *cache);
bool ovl_upper_has_data(struct inode *inode);
void ovl_mark_upper_data(struct inode *inode);
u64 ovl_dir_version_of(struct inode *inode);
void ovl_reval_merge(struct dentry *dentry, struct dentry *real);
void ovl_reval_init(struct dentry *dentry, struct dentry *upper, struct ovl_entry *oe);
bool ovl_is_metacopy(const struct dentry *dentry);
struct file *ovl_open_real(const struct path *path, int flags);
void ovl_copy_real_attrs(struct inode *inode);
void ovl_dir_changed(struct dentry *dentry, bool impurity);
void ovl_attach_upper(struct inode *inode, struct dentry *upper);
int ovl_set_data_path(struct dentry *dentry, const struct path *datapath);
// Whether open flags ask for writing or truncation (0: no open at all).
bool ovl_open_flags_need_data(int flags);
bool ovl_open_needs_data_locked(struct dentry *dentry, int flags);
bool ovl_open_needs_data(struct dentry *dentry, int flags);
bool ovl_is_copied_up(struct dentry *dentry, int flags);
int ovl_copy_up_begin(struct dentry *dentry, int flags);
void ovl_copy_up_finish(struct dentry *dentry);
bool ovl_copy_up_needs_index(struct dentry *dentry);
// Around a change of an object's link count: 0 with the object's lock held, or the error.
int ovl_link_change_begin(struct dentry *dentry);
void ovl_link_change_end(struct dentry *dentry);

// private_attrs.cpp
const char *ovl_xattr_name(const struct ovl_fs *ofs, enum ovl_xattr kind);
ssize_t ovl_getxattr_path(struct ovl_fs *ofs, const struct path *path, enum ovl_xattr kind, void *value,
			  size_t size);
int ovl_setxattr_plain(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind, const void *value,
		       size_t size);
int ovl_removexattr_plain(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind);
int ovl_set_private_attr(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind, const void *value,
			 size_t size, int fallback);
bool ovl_has_origin_attr(struct ovl_fs *ofs, const struct path *path);
bool ovl_dir_attr_is_y(struct ovl_fs *ofs, const struct path *path, enum ovl_xattr kind);
int ovl_check_fh_header(const struct ovl_fb *fb, size_t n);
bool ovl_redirect_valid(const char *value, size_t len);
char *ovl_get_redirect_xattr(struct ovl_fs *ofs, const struct path *path, int extra);
// The result of a "metacopy" value of size bytes read into rec (rec may be
// null: only the size was asked): 0 not metadata only, the size, or -EIO.
int ovl_metacopy_size_check(struct ovl_metacopy_rec *rec, ssize_t size, const struct dentry *dentry);
int ovl_check_metacopy_xattr(struct ovl_fs *ofs, const struct path *path, struct ovl_metacopy_rec *rec);
int ovl_store_metacopy(struct ovl_fs *ofs, struct dentry *upperdentry, const struct ovl_metacopy_rec *rec);
// The append-only and immutable flags (IFL_APPEND, IFL_IMMUTABLE) that a
// "protattr" value of n bytes gives starting from flags, or -EINVAL when the
// value is empty or holds another letter.
int ovl_protattr_parse(const char *value, int n, unsigned int flags);
void ovl_check_protattr(struct inode *inode, struct dentry *upper);
int ovl_store_protattr(struct inode *inode, struct dentry *upper, unsigned int *fa_flags, unsigned int *fa_xflags);
bool ovl_uuid_load_or_create(struct super_block *sb, struct ovl_fs *ofs, const struct path *upperpath);
int ovl_mark_impure(struct dentry *dentry, struct dentry *upperdentry);
int ovl_load_verity(const struct path *datapath);
int ovl_validate_verity(struct ovl_fs *ofs, const struct path *metapath, const struct path *datapath);
int ovl_get_verity_digest(struct ovl_fs *ofs, const struct path *src, struct ovl_metacopy_rec *rec);
int ovl_module_init(void);

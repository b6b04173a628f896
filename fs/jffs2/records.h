/*
 * The in-memory records of a mounted JFFS2 file system: the mount record,
 * one record per eraseblock, two-word node references allocated 31 slots at
 * a time, the inode-cache hash, and for inodes in use the fragment tree and
 * the directory-entry list, with the operations that keep them and the
 * space accounting consistent. The node bytes are nodes.h's.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/wait.h>
#include <zelvo/completion.h>
#include <zelvo/workqueue.h>
#include <zelvo/atomic.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

#include "nodes.h"

struct mtd_info;
struct task_struct;
struct super_block;
struct jffs2_wbuf_inode;
struct jffs2_summary;
struct jffs2_xattr_datum;
struct jffs2_xattr_ref;

/* The messages of the consistency code: level word, process id and reporting function. */
#define jffs2_error(fmt, ...) pr_err("jffs2: error: (%d) %s: " fmt, task_pid_nr(current), __func__, ##__VA_ARGS__)
#define jffs2_warning(fmt, ...)                                                                     \
	pr_warn("jffs2: warning: (%d) %s: " fmt, task_pid_nr(current), __func__, ##__VA_ARGS__)
#define jffs2_notice(fmt, ...)                                                                      \
	pr_notice("jffs2: notice: (%d) %s: " fmt, task_pid_nr(current), __func__, ##__VA_ARGS__)

/* jffs2_sb_info.flags */
#define JFFS2_SB_FLAG_RO 0x01
#define JFFS2_SB_FLAG_SCANNING 0x02
#define JFFS2_SB_FLAG_BUILDING 0x04
#define JFFS2_SB_FLAG_EOF_MARKER 0x80

/* The dirtiness tests: the inode-node header plus the smallest data write. */
#define JFFS2_DIRTY_LIMIT 196
static inline bool jffs2_is_dirty(u32 size) { return size > JFFS2_DIRTY_LIMIT; }

/* The buckets of the extended-attribute index. */
#define XATTRINDEX_HASHSIZE 57

struct jffs2_mount_options {
	bool override_compr;
	u32 compr;
	bool set_rp_size;
	u32 rp_size;
};

/* One reference to a node on flash: two words, the state in the offset's low bits. */
struct jffs2_raw_node_ref {
	struct jffs2_raw_node_ref *next_in_ino;
	u32 flash_offset;
};
static_assert(sizeof(struct jffs2_raw_node_ref) == 2 * sizeof(void *));

#define REF_UNCHECKED 0
#define REF_OBSOLETE 1
#define REF_PRISTINE 2
#define REF_NORMAL 3
#define REF_EMPTY_NODE 0xfffffffe
#define REF_LINK_NODE 0xffffffff
/* References per reference block; the block has one slot more, the link. */
#define REFS_PER_BLOCK 30

static inline u32 jffs2_ref_state(const struct jffs2_raw_node_ref *ref) { return ref->flash_offset & 3; }
static inline u32 jffs2_ref_ofs(const struct jffs2_raw_node_ref *ref) { return ref->flash_offset & ~3u; }
static inline bool jffs2_ref_is_obsolete(const struct jffs2_raw_node_ref *ref) { return jffs2_ref_state(ref) == REF_OBSOLETE; }
static inline void jffs2_ref_set_normal(struct jffs2_raw_node_ref *ref) { ref->flash_offset |= REF_NORMAL; }

/* The successor of a slot in its block's sequence: null at the end. */
static inline struct jffs2_raw_node_ref *jffs2_ref_successor(struct jffs2_raw_node_ref *ref)
{
	ref++;
	if (ref->flash_offset == REF_LINK_NODE) {
		ref = ref->next_in_ino;
		if (!ref)
			return nullptr;
	}
	if (ref->flash_offset == REF_EMPTY_NODE)
		return nullptr;
	return ref;
}

/* The owner kinds at the end of a reference chain. */
#define RAWNODE_CLASS_INODE_CACHE 0
#define RAWNODE_CLASS_XATTR_DATUM 1
#define RAWNODE_CLASS_XATTR_REF 2

struct jffs2_eraseblock {
	struct list_head list;
	int bad_count;
	u32 offset;
	u32 unchecked_size;
	u32 used_size;
	u32 dirty_size;
	u32 wasted_size;
	u32 free_size;
	u32 allocated_refs;
	struct jffs2_raw_node_ref *first_node;
	struct jffs2_raw_node_ref *last_node;
	struct jffs2_raw_node_ref *gc_node;
};

struct jffs2_sb_info {
	struct mtd_info *mtd;
	u32 highest_ino;
	u32 check_ino;
	u32 flags;
	struct task_struct *gc_task;
	struct completion gc_thread_start;
	struct completion gc_thread_exit;
	struct mutex alloc_sem;
	u32 cleanmarker_size;
	u32 flash_size;
	u32 used_size;
	u32 dirty_size;
	u32 wasted_size;
	u32 free_size;
	u32 erasing_size;
	u32 bad_size;
	u32 sector_size;
	u32 unchecked_size;
	u32 nr_free_blocks;
	u32 nr_erasing_blocks;
	u8 resv_blocks_write;
	u8 resv_blocks_deletion;
	u8 resv_blocks_gctrigger;
	u8 resv_blocks_gcbad;
	u8 resv_blocks_gcmerge;
	u8 vdirty_blocks_gctrigger;
	u32 nospc_dirty_size;
	u32 nr_blocks;
	struct jffs2_eraseblock *blocks;
	struct jffs2_eraseblock *nextblock;
	struct jffs2_eraseblock *gcblock;
	struct list_head clean_list;
	struct list_head very_dirty_list;
	struct list_head dirty_list;
	struct list_head erasable_list;
	struct list_head erasable_pending_wbuf_list;
	struct list_head erasing_list;
	struct list_head erase_checking_list;
	struct list_head erase_pending_list;
	struct list_head erase_complete_list;
	struct list_head free_list;
	struct list_head bad_list;
	struct list_head bad_used_list;
	struct wait_queue_head erase_wait;
	struct wait_queue_head inocache_wq;
	int inocache_hashsize;
	struct jffs2_inode_cache **inocache_list;
	struct mutex erase_free_sem;
	u32 wbuf_pagesize;
	unsigned char *wbuf;
	u32 wbuf_ofs;
	u32 wbuf_len;
	// A recovery gave up valid nodes: the next padded flush (sync) says so.
	bool wbuf_lost;
	struct jffs2_wbuf_inode *wbuf_inodes;
	struct rw_semaphore wbuf_sem;
	struct delayed_work wbuf_dwork;
	unsigned char *oobbuf;
	int oobavail;
	struct jffs2_summary *summary;
	struct jffs2_mount_options mount_opts;
	u32 highest_xid;
	u32 highest_xseqno;
	struct list_head xattrindex[XATTRINDEX_HASHSIZE];
	struct list_head xattr_unchecked;
	struct list_head xattr_dead_list;
	struct jffs2_xattr_ref *xref_dead_list;
	struct jffs2_xattr_ref *xref_temp;
	struct rw_semaphore xattr_sem;
	u32 xdatum_mem_usage;
	u32 xdatum_mem_threshold;
	// The collector's check of attribute datums has once found none left.
	bool xattr_verified;
	struct super_block *os_priv;
};

/* Inode cache flags and states. */
#define INO_FLAGS_XATTR_CHECKED 0x01
#define INO_FLAGS_IS_DIR 0x02

#define INO_STATE_UNCHECKED 0
#define INO_STATE_CHECKING 1
#define INO_STATE_PRESENT 2
#define INO_STATE_CHECKEDABSENT 3
#define INO_STATE_GC 4
#define INO_STATE_READING 5
#define INO_STATE_CLEARING 6

struct jffs2_full_dirent;

/* One per inode number. The first three fields are those every chain owner begins with. */
struct jffs2_inode_cache {
	struct jffs2_full_dirent *scan_dents;
	struct jffs2_raw_node_ref *nodes;
	u8 class_;
	u8 flags;
	u16 state;
	u32 ino;
	struct jffs2_inode_cache *next;
	struct jffs2_xattr_ref *xref;
	u32 pino_nlink;
};

struct jffs2_full_dnode {
	struct jffs2_raw_node_ref *raw;
	u32 ofs;
	u32 size;
	u32 frags;
};

struct jffs2_full_dirent {
	union {
		struct jffs2_raw_node_ref *raw;
		struct jffs2_inode_cache *ic;
	};
	struct jffs2_full_dirent *next;
	u32 version;
	u32 ino;
	u32 nhash;
	u8 type;
	unsigned char name[];
};

struct jffs2_node_frag {
	struct rb_node rb;
	struct jffs2_full_dnode *node;
	u32 size;
	u32 ofs;
};

struct jffs2_tmp_dnode_info {
	struct rb_node rb;
	struct jffs2_full_dnode *fn;
	u32 version;
	u32 data_crc;
	u32 partial_crc;
	u32 csize;
	u16 overlapped;
};

struct jffs2_inode_info {
	struct mutex sem;
	u32 highest_version;
	struct rb_root fragtree;
	struct jffs2_full_dnode *metadata;
	struct jffs2_full_dirent *dents;
	unsigned char *target;
	struct jffs2_inode_cache *inocache;
	u16 flags;
	u8 usercompr;
	struct inode vfs_inode;
};

static inline bool jffs2_very_dirty(const struct jffs2_sb_info *c, u32 size) { return size >= c->sector_size / 2; }

static inline struct jffs2_node_frag *jffs2_frag_first(struct rb_root *root)
{
	struct rb_node *n = rb_first(root);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}
static inline struct jffs2_node_frag *jffs2_frag_last(struct rb_root *root)
{
	struct rb_node *n = rb_last(root);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}
static inline struct jffs2_node_frag *jffs2_frag_next(struct jffs2_node_frag *frag)
{
	struct rb_node *n = rb_next(&frag->rb);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}
static inline struct jffs2_node_frag *jffs2_frag_prev(struct jffs2_node_frag *frag)
{
	struct rb_node *n = rb_prev(&frag->rb);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}
static inline void jffs2_frag_erase(struct jffs2_node_frag *frag, struct rb_root *root) { rb_erase(&frag->rb, root); }

/* The write position of a block: its first unwritten byte on flash. */
static inline u32 jffs2_write_pos(const struct jffs2_sb_info *c, const struct jffs2_eraseblock *jeb)
{
	return jeb->offset + c->sector_size - jeb->free_size;
}

/* Node references and space accounting (records.cpp). */
[[nodiscard]] int jffs2_prealloc_raw_node_refs(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int nr);
struct jffs2_raw_node_ref *jffs2_link_node_ref(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 ofs,
					       u32 len, struct jffs2_inode_cache *ic);
u32 ref_totlen(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct jffs2_raw_node_ref *ref);
int jffs2_scan_dirty_space(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 size);
void jffs2_free_raw_node_refs(struct jffs2_sb_info *c);

/* Space reservation, recording written nodes and obsoleting them (space.cpp). */
#define ALLOC_NORMAL 0
#define ALLOC_DELETION 1
#define ALLOC_GC 2
#define ALLOC_NORETRY 3
/* A writer whose node gets no summary record, and the summary's own share of a block. */
#define JFFS2_SUMMARY_NOSUM_SIZE 0xffffffffu
void jffs2_set_reserve_levels(struct jffs2_sb_info *c);
/* Closes off len bytes at ofs, the write position, as wasted space. */
void jffs2_link_wasted(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 ofs, u32 len);
/* Whether the block is on that list. */
static inline bool jffs2_block_on_list(const struct jffs2_eraseblock *jeb, const struct list_head *head)
{
	for (const struct list_head *p = head->next; p != head; p = p->next)
		if (p == &jeb->list)
			return true;
	return false;
}
int jffs2_reserve_space(struct jffs2_sb_info *c, u32 minsize, u32 *len, int prio, u32 sumsize);
int jffs2_reserve_space_gc(struct jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize);
struct jffs2_raw_node_ref *jffs2_add_physical_node_ref(struct jffs2_sb_info *c, u32 ofs, u32 len,
						       struct jffs2_inode_cache *ic);
void jffs2_complete_reservation(struct jffs2_sb_info *c);
void jffs2_mark_node_obsolete(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref);
int jffs2_thread_should_wake(struct jffs2_sb_info *c);

/* Flash access: the write buffer where the medium needs one (write_buffer.cpp), else straight (direct_write.cpp). */
struct kvec;
static inline bool jffs2_is_writebuffered(const struct jffs2_sb_info *c) { return c->wbuf != nullptr; }
int jffs2_flash_writev(struct jffs2_sb_info *c, const struct kvec *vecs, unsigned long count, loff_t to,
		       size_t *retlen, u32 ino);
int jffs2_flash_write(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_flash_read(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, u8 *buf);
int jffs2_flash_direct_writev(struct jffs2_sb_info *c, const struct kvec *vecs, unsigned long count, loff_t to,
			      size_t *retlen);
int jffs2_flash_direct_write(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_flush_wbuf(struct jffs2_sb_info *c, int pad);
int jffs2_flush_wbuf_pad(struct jffs2_sb_info *c);
int jffs2_flush_wbuf_gc(struct jffs2_sb_info *c, u32 ino);
void jffs2_wbuf_sync_work(struct work_struct *work);
void jffs2_dirty_trigger(struct jffs2_sb_info *c);
#define REFILE_NOTEMPTY 0
#define REFILE_ANYWAY 1
void jffs2_block_refile(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int allow_empty);
void jffs2_refile_wbuf_blocks(struct jffs2_sb_info *c);
u32 jffs2_fill_wbuf(struct jffs2_sb_info *c, const u8 *buf, u32 len);
int jffs2_check_oob_cleanmarker(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
int jffs2_oob_is_empty(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int mode);
int jffs2_write_oob_cleanmarker(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
int jffs2_mark_block_bad(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 bad_offset);
int jffs2_nand_flash_setup(struct jffs2_sb_info *c);
void jffs2_nand_flash_cleanup(struct jffs2_sb_info *c);
int jffs2_dataflash_setup(struct jffs2_sb_info *c);
void jffs2_dataflash_cleanup(struct jffs2_sb_info *c);
int jffs2_nor_wbuf_flash_setup(struct jffs2_sb_info *c);
void jffs2_nor_wbuf_flash_cleanup(struct jffs2_sb_info *c);
int jffs2_ubivol_setup(struct jffs2_sb_info *c);
void jffs2_ubivol_cleanup(struct jffs2_sb_info *c);

/* Erasing and the collector thread (erase.cpp, gc_thread.cpp). */
int jffs2_erase_pending_blocks(struct jffs2_sb_info *c, int count);
void jffs2_erase_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
void jffs2_erase_failed(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 bad_offset);
void jffs2_release_block_refs(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
int jffs2_start_gc_thread(struct jffs2_sb_info *c);
void jffs2_stop_gc_thread(struct jffs2_sb_info *c);
void jffs2_gc_trigger(struct jffs2_sb_info *c);

/* Garbage collection (gc.cpp) and the inodes it works on (inode.cpp). */
int jffs2_garbage_collect_pass(struct jffs2_sb_info *c);
struct jffs2_inode_info *jffs2_gc_fetch_inode(struct jffs2_sb_info *c, int inum, int unlinked);
void jffs2_gc_release_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f);

/* The inode-cache hash (records.cpp). */
struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_sb_info *c, u32 ino);
void jffs2_add_ino_cache(struct jffs2_sb_info *c, struct jffs2_inode_cache *new_);
void jffs2_del_ino_cache(struct jffs2_sb_info *c, struct jffs2_inode_cache *old);
void jffs2_free_ino_caches(struct jffs2_sb_info *c);
void jffs2_set_inocache_state(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, int state);

/* The fragment tree and the directory-entry list (records.cpp). */
struct jffs2_node_frag *jffs2_lookup_node_frag(struct rb_root *fragtree, u32 offset);
[[nodiscard]] int jffs2_add_full_dnode_to_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
						struct jffs2_full_dnode *fn);
u32 jffs2_truncate_fragtree(struct jffs2_sb_info *c, struct rb_root *list, u32 size);
void jffs2_kill_fragtree(struct rb_root *root, struct jffs2_sb_info *c);
void jffs2_add_fd_to_list(struct jffs2_sb_info *c, struct jffs2_full_dirent *new_, struct jffs2_full_dirent **list);

/* The object caches (caches.cpp). */
[[nodiscard]] int jffs2_create_slab_caches(void);
void jffs2_destroy_slab_caches(void);
struct jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize);
void jffs2_free_full_dirent(struct jffs2_full_dirent *x);
struct jffs2_full_dnode *jffs2_alloc_full_dnode(void);
void jffs2_free_full_dnode(struct jffs2_full_dnode *x);
struct jffs2_raw_dirent *jffs2_alloc_raw_dirent(void);
void jffs2_free_raw_dirent(struct jffs2_raw_dirent *x);
struct jffs2_raw_inode *jffs2_alloc_raw_inode(void);
void jffs2_free_raw_inode(struct jffs2_raw_inode *x);
struct jffs2_tmp_dnode_info *jffs2_alloc_tmp_dnode_info(void);
void jffs2_free_tmp_dnode_info(struct jffs2_tmp_dnode_info *x);
struct jffs2_raw_node_ref *jffs2_alloc_refblock(void);
void jffs2_free_refblock(struct jffs2_raw_node_ref *x);
struct jffs2_node_frag *jffs2_alloc_node_frag(void);
void jffs2_free_node_frag(struct jffs2_node_frag *x);
struct jffs2_inode_cache *jffs2_alloc_inode_cache(void);
void jffs2_free_inode_cache(struct jffs2_inode_cache *x);
struct jffs2_xattr_datum *jffs2_alloc_xattr_datum(void);
void jffs2_free_xattr_datum(struct jffs2_xattr_datum *x);
struct jffs2_xattr_ref *jffs2_alloc_xattr_ref(void);
void jffs2_free_xattr_ref(struct jffs2_xattr_ref *x);

/* The accounting check (accounting.cpp). */
void __jffs2_dbg_acct_sanity_check_nolock(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
void jffs2_dbg_acct_sanity_check(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);

/* File-system start-up (init.cpp). */
int jffs2_fs_init(void);

/* A mount the super block made read-only, or one without a super block yet (read-write). */
static inline bool jffs2_is_readonly(const struct jffs2_sb_info *c)
{
	return c->os_priv && sb_rdonly(c->os_priv);
}

/* The mount scan (scan.cpp). The sum of the versions met, for as long as the system runs. */
extern u32 list_rotation_sum;
int jffs2_scan_medium(struct jffs2_sb_info *c);
int jffs2_scan_eraseblock(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, unsigned char *buf, u32 buf_size,
			  struct jffs2_summary *s);
int jffs2_file_dirty_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);

/* Building the file system from the scan (build.cpp). */
int jffs2_do_mount_fs(struct jffs2_sb_info *c);
void jffs2_rotate_list(struct list_head *head, u32 count);
void jffs2_rotate_block_lists(struct jffs2_sb_info *c);

/* Reading inodes and their data (read_inode.cpp, read_data.cpp). */
int jffs2_do_read_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u32 ino, struct jffs2_raw_inode *latest);
int jffs2_do_crccheck_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic);
void jffs2_do_clear_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f);
int jffs2_read_dnode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fd,
		     unsigned char *buf, int ofs, int len);
int jffs2_read_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_info *f, unsigned char *buf, u32 offset,
			   u32 len);

/* Extended attributes: the records and their operations are xattr.h's. */
#include "xattr.h"

/*
 * Squashfs in memory: the mount record, the slot caches of decompressed
 * blocks, the output actors and the decompressor tables, and the functions
 * the parts of the file system call in one another.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

#include "image.h"

#define SQFS_ERR(fmt, ...) pr_err("SQUASHFS error: " fmt "\n", ##__VA_ARGS__)

struct bio;
struct folio;
struct page;
struct squashfs_sb_info;

/* Successive 4096-byte output areas over a list of buffers or of page-cache pages. */
struct squashfs_output_actor {
	union {
		void **buffers;
		struct page **pages;
	};
	void *page_address;
	void *tmp_buffer;
	void *(*first)(struct squashfs_output_actor *actor);
	void *(*next)(struct squashfs_output_actor *actor);
	void (*finish)(struct squashfs_output_actor *actor);
	struct page *last_page;
	int pages_count;
	int length;
	int next_page;
	int alloc_buffer;
	int returned_pages;
	unsigned long next_index;
};

struct squashfs_output_actor *squashfs_actor_for_buffers(void **buffers, int count, int length);
struct squashfs_output_actor *squashfs_actor_for_pages(struct squashfs_sb_info *msblk, struct page **pages,
						       int count, int length);
/* Frees the actor and its scratch buffer; hands back the page behind the last area. */
struct page *squashfs_actor_free(struct squashfs_output_actor *actor);

/* One slot: a decompressed block, or the error its read gave. */
struct squashfs_cache_entry {
	u64 block;
	int length;
	int refcount;
	u64 next_index;
	int pending;
	int error;
	int num_waiters;
	struct wait_queue_head wait_queue;
	struct squashfs_cache *cache;
	void **data;
	struct squashfs_output_actor *actor;
};

struct squashfs_cache {
	const char *name;
	int entries;
	int curr;
	int next;
	int num_waiters;
	int idle;
	int block_size;
	int pages;
	spinlock_t lock;
	struct wait_queue_head wait_queue;
	struct squashfs_cache_entry *entry;
};

struct squashfs_decompressor_ops {
	void *(*init)(struct squashfs_sb_info *msblk, void *options);
	void *(*parse_options)(struct squashfs_sb_info *msblk, void *buf, int length);
	void (*free)(void *stream);
	int (*decompress)(struct squashfs_sb_info *msblk, void *stream, struct bio *bio, int offset, int length,
			  struct squashfs_output_actor *actor);
	int id;
	const char *name;
	int alloc_buffer;
	int supported;
};

struct squashfs_stream_ops {
	void *(*create)(struct squashfs_sb_info *msblk, void *options);
	void (*destroy)(struct squashfs_sb_info *msblk);
	int (*decompress)(struct squashfs_sb_info *msblk, struct bio *bio, int offset, int length,
			  struct squashfs_output_actor *actor);
	int (*count)(void);
};

/* One stream per processor. */
extern const struct squashfs_stream_ops squashfs_stream_per_cpu;
extern const struct squashfs_decompressor_ops squashfs_xz_ops;

/* A remembered block-list position: where one data block starts and where its length word lies. */
struct meta_index_entry {
	u64 data_block;
	unsigned int index_block;
	unsigned short offset;
	unsigned short pad;
};
static_assert(sizeof(struct meta_index_entry) == 16);

constexpr int SQUASHFS_META_ENTRIES = 127;
constexpr int SQUASHFS_META_SLOTS = 8;

/* One slot of the block-list position cache, for one file. */
struct meta_index {
	unsigned int inode_number;
	unsigned int offset;
	unsigned short entries;
	unsigned short skip;
	unsigned short locked;
	unsigned short pad;
	struct meta_index_entry meta_entry[SQUASHFS_META_ENTRIES];
};
static_assert(offsetof(struct meta_index, locked) == 12);
static_assert(offsetof(struct meta_index, meta_entry) == 16);
static_assert(sizeof(struct meta_index) == 16 + 127 * 16);

struct squashfs_sb_info {
	const struct squashfs_decompressor_ops *decompressor;
	int devblksize;
	int devblksize_log2;
	struct squashfs_cache *block_cache;
	struct squashfs_cache *fragment_cache;
	struct squashfs_cache *read_page;
	struct address_space *cache_mapping;
	int next_meta_index;
	__le64 *id_table;
	__le64 *fragment_index;
	unsigned int *xattr_id_table;
	struct mutex meta_index_mutex;
	struct meta_index *meta_index;
	void *stream;
	__le64 *inode_lookup_table;
	u64 inode_table;
	u64 directory_table;
	u64 xattr_table;
	unsigned int block_size;
	unsigned short block_log;
	s64 bytes_used;
	unsigned int inodes;
	unsigned int fragments;
	unsigned int xattr_ids;
	unsigned int ids;
	bool panic_on_errors;
	const struct squashfs_stream_ops *thread_ops;
	int max_thread_num;
};

/* The mount context's private record. */
struct squashfs_mount_options {
	int errors;
	const struct squashfs_stream_ops *thread_ops;
	int thread_num;
};

enum {
	SQFS_ERRORS_CONTINUE = 0,
	SQFS_ERRORS_PANIC = 1,
};

/* The in-memory inode: where its contents lie in the image, in front of the VFS inode. */
struct squashfs_inode_mem {
	u64 start;
	int offset;
	u64 xattr;
	unsigned int xattr_size;
	int xattr_count;
	union {
		struct {
			u64 fragment_block;
			int fragment_size;
			int fragment_offset;
			u64 block_list_start;
		};
		struct {
			u64 index_start;
			int index_offset;
			int index_count;
			int parent;
		};
	};
	struct inode vfs_inode;
};

static inline struct squashfs_inode_mem *squashfs_inode(struct inode *inode)
{
	return container_of(inode, struct squashfs_inode_mem, vfs_inode);
}

static inline struct squashfs_sb_info *squashfs_sbi(struct super_block *sb)
{
	return (struct squashfs_sb_info *)sb->s_fs_info;
}

/* block.cpp */
int squashfs_read_device_range(struct super_block *sb, u64 index, int length, struct bio **biop, int *offset);
int squashfs_read_block(struct super_block *sb, u64 index, int length_word, u64 *next_index,
			struct squashfs_output_actor *actor);
/* Frees what a device read handed back: its pages, then the bio. */
void squashfs_bio_free(struct bio *bio);

/* cache.cpp */
struct squashfs_cache *squashfs_cache_create(const char *name, int entries, int block_size);
void squashfs_cache_free(struct squashfs_cache *cache);
struct squashfs_cache_entry *squashfs_cache_fetch(struct super_block *sb, struct squashfs_cache *cache, u64 block,
						  int length_word);
void squashfs_cache_release(struct squashfs_cache_entry *entry);
int squashfs_cache_copy_out(void *buffer, struct squashfs_cache_entry *entry, int offset, int length);
int squashfs_read_meta(struct super_block *sb, void *buffer, u64 *block, int *offset, int length);
struct squashfs_cache_entry *squashfs_fragment_fetch(struct super_block *sb, u64 block, int length_word);
void *squashfs_read_full_table(struct super_block *sb, u64 block, int length);

/* decompress.cpp */
const struct squashfs_decompressor_ops *squashfs_find_decompressor(int id);
void *squashfs_setup_decompressor(struct super_block *sb, unsigned short flags);

/* tables.cpp */
int squashfs_id_lookup(struct super_block *sb, unsigned int index, unsigned int *id);
int squashfs_fragment_lookup(struct super_block *sb, unsigned int fragment, u64 *block);
/* Reads and checks an index table of entries of entry_size bytes that must end at bound. */
__le64 *squashfs_read_index(struct super_block *sb, u64 start, u64 bound, u64 count, unsigned int entry_size,
			    bool exact);

/* inode.cpp */
struct inode *squashfs_iget(struct super_block *sb, u64 ref, unsigned int number);
int squashfs_fill_inode(struct inode *inode, u64 ref);

/* The inode-operation table of extended files, devices, FIFOs and sockets: no operations. */
extern const struct inode_operations squashfs_empty_inode_ops;
extern const struct inode_operations squashfs_symlink_inode_ops;
extern const struct address_space_operations squashfs_symlink_aops;

/* A data length word as read: the word, or -EIO when any of bits 25-31 is set. */
static inline int squashfs_block_size(u32 length_word)
{
	return (length_word & sqfs::DATA_INVALID_BITS) ? -EIO : (int)length_word;
}

/* dir.cpp, lookup.cpp */
extern const struct file_operations squashfs_dir_ops;
extern const struct inode_operations squashfs_dir_inode_ops;

/* file.cpp */
extern const struct address_space_operations squashfs_aops;
s64 read_indexes(struct super_block *sb, int n, u64 *start_block, int *offset);
int squashfs_locate_block(struct inode *inode, int index, u64 *block);
void squashfs_fill_page_from_cache(struct page *page, struct squashfs_cache_entry *buffer, int offset, int avail);
void squashfs_spread_cache_block(struct page *target, struct squashfs_cache_entry *buffer, int bytes, int offset);
int squashfs_read_block_to_pages(struct page *target, u64 block, int length_word, int expected);

/* export.cpp */
extern const struct export_operations squashfs_export_ops;
struct dentry *squashfs_export_inode(struct super_block *sb, unsigned int ino_num);

/* super.cpp: registers the type (a start-up call of the file-system level). */
int squashfs_module_init(void);

// The object caches of the in-memory records, created in one order at
// start-up and destroyed together, and the allocators over them.
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

#include "records.h"

// Gives the in-memory records their storage. jffs2_create_slab_caches fills the static pointers
// below through the jffs2_slabs table, and the alloc and free pairs draw on those pointers, so
// creation has to succeed before the first cached allocation and destruction has to wait for the
// last free. Reference blocks and the two xattr records come back initialised; the other records
// hold whatever the memory held before, and the caller must fill them. Allocation uses GFP_KERNEL,
// so it may sleep, and gives null when memory runs out.
static struct kmem_cache *cache_full_dnode;
static struct kmem_cache *cache_raw_dirent;
static struct kmem_cache *cache_raw_inode;
static struct kmem_cache *cache_tmp_dnode;
static struct kmem_cache *cache_refblock;
static struct kmem_cache *cache_node_frag;
static struct kmem_cache *cache_inode_cache;
static struct kmem_cache *cache_xattr_datum;
static struct kmem_cache *cache_xattr_ref;

// A reference block: REFS_PER_BLOCK slots and the link.
#define JFFS2_REFBLOCK_SIZE (sizeof(struct jffs2_raw_node_ref) * (REFS_PER_BLOCK + 1))

// A row holds the address of a cache pointer, not its value, so one loop can fill the pointers and
// another can clear them. A new cache needs a pointer, a row here and its allocator pair.
static const struct {
	struct kmem_cache **cache;
	const char *name;
	unsigned int size;
	slab_flags_t flags;
} jffs2_slabs[] = {
	{&cache_full_dnode, "jffs2_full_dnode", sizeof(struct jffs2_full_dnode), 0},
	{&cache_raw_dirent, "jffs2_raw_dirent", sizeof(struct jffs2_raw_dirent), SLAB_HWCACHE_ALIGN},
	{&cache_raw_inode, "jffs2_raw_inode", sizeof(struct jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
	{&cache_tmp_dnode, "jffs2_tmp_dnode", sizeof(struct jffs2_tmp_dnode_info), 0},
	{&cache_refblock, "jffs2_refblock", JFFS2_REFBLOCK_SIZE, 0},
	{&cache_node_frag, "jffs2_node_frag", sizeof(struct jffs2_node_frag), 0},
	{&cache_inode_cache, "jffs2_inode_cache", sizeof(struct jffs2_inode_cache), 0},
	{&cache_xattr_datum, "jffs2_xattr_datum", sizeof(struct jffs2_xattr_datum), 0},
	{&cache_xattr_ref, "jffs2_xattr_ref", sizeof(struct jffs2_xattr_ref), 0},
};

// Stops at the first cache that cannot be made and leaves none behind, so the caller has nothing
// to undo after -ENOMEM.
int jffs2_create_slab_caches(void)
{
	for (const auto &s : jffs2_slabs) {
		*s.cache = kmem_cache_create(s.name, s.size, 0, s.flags, nullptr);
		if (!*s.cache) {
			// The failed slot and those after it are null at this point, while those before it
			// hold live caches; the walk covers the whole table either way.
			jffs2_destroy_slab_caches();
			return -ENOMEM;
		}
	}
	return 0;
}

// Objects must have gone back to their caches before this runs. Clearing the pointers leaves the
// table as it was before creation.
void jffs2_destroy_slab_caches(void)
{
	for (const auto &s : jffs2_slabs) {
		kmem_cache_destroy(*s.cache);
		*s.cache = nullptr;
	}
}

// The name sits in the same allocation, right behind the struct: a namesize of 12 asks for 12
// bytes more than the struct. The varying size rules out a slab cache, which is why the free side
// is kfree.
struct jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize)
{
	return (struct jffs2_full_dirent *)kmalloc(sizeof(struct jffs2_full_dirent) + namesize, GFP_KERNEL);
}

void jffs2_free_full_dirent(struct jffs2_full_dirent *x) { kfree(x); }

struct jffs2_full_dnode *jffs2_alloc_full_dnode(void)
{
	return (struct jffs2_full_dnode *)kmem_cache_alloc(cache_full_dnode, GFP_KERNEL);
}

void jffs2_free_full_dnode(struct jffs2_full_dnode *x) { kmem_cache_free(cache_full_dnode, x); }

struct jffs2_raw_dirent *jffs2_alloc_raw_dirent(void)
{
	return (struct jffs2_raw_dirent *)kmem_cache_alloc(cache_raw_dirent, GFP_KERNEL);
}

void jffs2_free_raw_dirent(struct jffs2_raw_dirent *x) { kmem_cache_free(cache_raw_dirent, x); }

struct jffs2_raw_inode *jffs2_alloc_raw_inode(void)
{
	return (struct jffs2_raw_inode *)kmem_cache_alloc(cache_raw_inode, GFP_KERNEL);
}

void jffs2_free_raw_inode(struct jffs2_raw_inode *x) { kmem_cache_free(cache_raw_inode, x); }

struct jffs2_tmp_dnode_info *jffs2_alloc_tmp_dnode_info(void)
{
	return (struct jffs2_tmp_dnode_info *)kmem_cache_alloc(cache_tmp_dnode, GFP_KERNEL);
}

void jffs2_free_tmp_dnode_info(struct jffs2_tmp_dnode_info *x) { kmem_cache_free(cache_tmp_dnode, x); }

// Every slot empty, the last one the link, which points nowhere yet.
struct jffs2_raw_node_ref *jffs2_alloc_refblock(void)
{
	auto *ret = (struct jffs2_raw_node_ref *)kmem_cache_alloc(cache_refblock, GFP_KERNEL);

	if (ret) {
		// jffs2_release_block_refs walks these slots and tells them apart by flash_offset, so a
		// slot left unset would be taken for a real reference.
		for (int i = 0; i < REFS_PER_BLOCK; i++) {
			ret[i].flash_offset = REF_EMPTY_NODE;
			ret[i].next_in_ino = nullptr;
		}
		ret[REFS_PER_BLOCK].flash_offset = REF_LINK_NODE;
		ret[REFS_PER_BLOCK].next_in_ino = nullptr;
	}
	return ret;
}

void jffs2_free_refblock(struct jffs2_raw_node_ref *x) { kmem_cache_free(cache_refblock, x); }

struct jffs2_node_frag *jffs2_alloc_node_frag(void)
{
	return (struct jffs2_node_frag *)kmem_cache_alloc(cache_node_frag, GFP_KERNEL);
}

void jffs2_free_node_frag(struct jffs2_node_frag *x) { kmem_cache_free(cache_node_frag, x); }

struct jffs2_inode_cache *jffs2_alloc_inode_cache(void)
{
	return (struct jffs2_inode_cache *)kmem_cache_alloc(cache_inode_cache, GFP_KERNEL);
}

void jffs2_free_inode_cache(struct jffs2_inode_cache *x) { kmem_cache_free(cache_inode_cache, x); }

struct jffs2_xattr_datum *jffs2_alloc_xattr_datum(void)
{
	// Zeroed, because just three fields are set below and the rest must not carry old contents.
	auto *xd = (struct jffs2_xattr_datum *)kmem_cache_zalloc(cache_xattr_datum, GFP_KERNEL);

	if (!xd)
		return nullptr;
	xd->class_ = RAWNODE_CLASS_XATTR_DATUM;
	// A node chain ends at its owner, so an empty chain is one that points back at the record
	// itself, not null.
	xd->nodes = (struct jffs2_raw_node_ref *)xd;
	INIT_LIST_HEAD(&xd->xindex);
	return xd;
}

void jffs2_free_xattr_datum(struct jffs2_xattr_datum *x) { kmem_cache_free(cache_xattr_datum, x); }

struct jffs2_xattr_ref *jffs2_alloc_xattr_ref(void)
{
	auto *ref = (struct jffs2_xattr_ref *)kmem_cache_zalloc(cache_xattr_ref, GFP_KERNEL);

	if (!ref)
		return nullptr;
	ref->class_ = RAWNODE_CLASS_XATTR_REF;
	// An empty chain again: the record is its own end marker, as in jffs2_alloc_xattr_datum.
	ref->nodes = (struct jffs2_raw_node_ref *)ref;
	return ref;
}

void jffs2_free_xattr_ref(struct jffs2_xattr_ref *x) { kmem_cache_free(cache_xattr_ref, x); }

// The object caches of the in-memory records, created in one order at
// start-up and destroyed together, and the allocators over them.
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

#include "records.h"

static struct kmem_cache *full_dnode_slab;
static struct kmem_cache *raw_dirent_slab;
static struct kmem_cache *raw_inode_slab;
static struct kmem_cache *tmp_dnode_info_slab;
static struct kmem_cache *raw_node_ref_slab;
static struct kmem_cache *node_frag_slab;
static struct kmem_cache *inode_cache_slab;
static struct kmem_cache *xattr_datum_cache;
static struct kmem_cache *xattr_ref_cache;

// A reference block: REFS_PER_BLOCK slots and the link.
#define JFFS2_REFBLOCK_SIZE (sizeof(struct jffs2_raw_node_ref) * (REFS_PER_BLOCK + 1))

static const struct {
	struct kmem_cache **cache;
	const char *name;
	unsigned int size;
	slab_flags_t flags;
} jffs2_slabs[] = {
	{&full_dnode_slab, "jffs2_full_dnode", sizeof(struct jffs2_full_dnode), 0},
	{&raw_dirent_slab, "jffs2_raw_dirent", sizeof(struct jffs2_raw_dirent), SLAB_HWCACHE_ALIGN},
	{&raw_inode_slab, "jffs2_raw_inode", sizeof(struct jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
	{&tmp_dnode_info_slab, "jffs2_tmp_dnode", sizeof(struct jffs2_tmp_dnode_info), 0},
	{&raw_node_ref_slab, "jffs2_refblock", JFFS2_REFBLOCK_SIZE, 0},
	{&node_frag_slab, "jffs2_node_frag", sizeof(struct jffs2_node_frag), 0},
	{&inode_cache_slab, "jffs2_inode_cache", sizeof(struct jffs2_inode_cache), 0},
	{&xattr_datum_cache, "jffs2_xattr_datum", sizeof(struct jffs2_xattr_datum), 0},
	{&xattr_ref_cache, "jffs2_xattr_ref", sizeof(struct jffs2_xattr_ref), 0},
};

int jffs2_create_slab_caches(void)
{
	for (const auto &s : jffs2_slabs) {
		*s.cache = kmem_cache_create(s.name, s.size, 0, s.flags, nullptr);
		if (!*s.cache) {
			jffs2_destroy_slab_caches();
			return -ENOMEM;
		}
	}
	return 0;
}

void jffs2_destroy_slab_caches(void)
{
	for (const auto &s : jffs2_slabs) {
		kmem_cache_destroy(*s.cache);
		*s.cache = nullptr;
	}
}

struct jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize)
{
	return (struct jffs2_full_dirent *)kmalloc(sizeof(struct jffs2_full_dirent) + namesize, GFP_KERNEL);
}

void jffs2_free_full_dirent(struct jffs2_full_dirent *x) { kfree(x); }

struct jffs2_full_dnode *jffs2_alloc_full_dnode(void)
{
	return (struct jffs2_full_dnode *)kmem_cache_alloc(full_dnode_slab, GFP_KERNEL);
}

void jffs2_free_full_dnode(struct jffs2_full_dnode *x) { kmem_cache_free(full_dnode_slab, x); }

struct jffs2_raw_dirent *jffs2_alloc_raw_dirent(void)
{
	return (struct jffs2_raw_dirent *)kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL);
}

void jffs2_free_raw_dirent(struct jffs2_raw_dirent *x) { kmem_cache_free(raw_dirent_slab, x); }

struct jffs2_raw_inode *jffs2_alloc_raw_inode(void)
{
	return (struct jffs2_raw_inode *)kmem_cache_alloc(raw_inode_slab, GFP_KERNEL);
}

void jffs2_free_raw_inode(struct jffs2_raw_inode *x) { kmem_cache_free(raw_inode_slab, x); }

struct jffs2_tmp_dnode_info *jffs2_alloc_tmp_dnode_info(void)
{
	return (struct jffs2_tmp_dnode_info *)kmem_cache_alloc(tmp_dnode_info_slab, GFP_KERNEL);
}

void jffs2_free_tmp_dnode_info(struct jffs2_tmp_dnode_info *x) { kmem_cache_free(tmp_dnode_info_slab, x); }

// Every slot empty, the last one the link, which points nowhere yet.
struct jffs2_raw_node_ref *jffs2_alloc_refblock(void)
{
	auto *ret = (struct jffs2_raw_node_ref *)kmem_cache_alloc(raw_node_ref_slab, GFP_KERNEL);

	if (ret) {
		for (int i = 0; i < REFS_PER_BLOCK; i++) {
			ret[i].flash_offset = REF_EMPTY_NODE;
			ret[i].next_in_ino = nullptr;
		}
		ret[REFS_PER_BLOCK].flash_offset = REF_LINK_NODE;
		ret[REFS_PER_BLOCK].next_in_ino = nullptr;
	}
	return ret;
}

void jffs2_free_refblock(struct jffs2_raw_node_ref *x) { kmem_cache_free(raw_node_ref_slab, x); }

struct jffs2_node_frag *jffs2_alloc_node_frag(void)
{
	return (struct jffs2_node_frag *)kmem_cache_alloc(node_frag_slab, GFP_KERNEL);
}

void jffs2_free_node_frag(struct jffs2_node_frag *x) { kmem_cache_free(node_frag_slab, x); }

struct jffs2_inode_cache *jffs2_alloc_inode_cache(void)
{
	return (struct jffs2_inode_cache *)kmem_cache_alloc(inode_cache_slab, GFP_KERNEL);
}

void jffs2_free_inode_cache(struct jffs2_inode_cache *x) { kmem_cache_free(inode_cache_slab, x); }

struct jffs2_xattr_datum *jffs2_alloc_xattr_datum(void)
{
	auto *xd = (struct jffs2_xattr_datum *)kmem_cache_zalloc(xattr_datum_cache, GFP_KERNEL);

	if (!xd)
		return nullptr;
	xd->class_ = RAWNODE_CLASS_XATTR_DATUM;
	xd->nodes = (struct jffs2_raw_node_ref *)xd;
	INIT_LIST_HEAD(&xd->xindex);
	return xd;
}

void jffs2_free_xattr_datum(struct jffs2_xattr_datum *x) { kmem_cache_free(xattr_datum_cache, x); }

struct jffs2_xattr_ref *jffs2_alloc_xattr_ref(void)
{
	auto *ref = (struct jffs2_xattr_ref *)kmem_cache_zalloc(xattr_ref_cache, GFP_KERNEL);

	if (!ref)
		return nullptr;
	ref->class_ = RAWNODE_CLASS_XATTR_REF;
	ref->nodes = (struct jffs2_raw_node_ref *)ref;
	return ref;
}

void jffs2_free_xattr_ref(struct jffs2_xattr_ref *x) { kmem_cache_free(xattr_ref_cache, x); }

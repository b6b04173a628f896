// File-system start-up: the inode cache, the compressors and the object
// caches, each undone in reverse when a later step fails.
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>

#include "compr.h"
#include "vfs.h"

static struct kmem_cache *jffs2_inode_info_cache;

struct kmem_cache *jffs2_inode_cachep(void) { return jffs2_inode_info_cache; }

// Once per object, not per use.
static void jffs2_i_init_once(void *foo)
{
	auto *f = (struct jffs2_inode_info *)foo;

	mutex_init(&f->sem);
	f->target = nullptr;
	inode_init_once(&f->vfs_inode);
}

int __init jffs2_fs_init(void)
{
	int ret;

	pr_info("jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");

	jffs2_inode_info_cache = kmem_cache_create("jffs2_i", sizeof(struct jffs2_inode_info), 0,
					       SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, jffs2_i_init_once);
	if (!jffs2_inode_info_cache) {
		pr_err("jffs2: error: Failed to initialise inode cache\n");
		return -ENOMEM;
	}
	ret = jffs2_compressors_init();
	if (ret) {
		pr_err("jffs2: error: Failed to initialise compressors\n");
		goto out;
	}
	ret = jffs2_create_slab_caches();
	if (ret) {
		pr_err("jffs2: error: Failed to initialise slab caches\n");
		goto out_compressors;
	}
	ret = register_filesystem(&jffs2_fs_type);
	if (ret) {
		pr_err("jffs2: error: Failed to register filesystem\n");
		goto out_slab;
	}
	return 0;

out_slab:
	jffs2_destroy_slab_caches();
out_compressors:
	jffs2_compressors_exit();
out:
	kmem_cache_destroy(jffs2_inode_info_cache);
	jffs2_inode_info_cache = nullptr;
	return ret;
}
fs_initcall(jffs2_fs_init);

// JFFS2 inodes: the newest inode node of a number made into a VFS inode,
// new inodes for the directory operations, attribute changes written as new
// metadata nodes (growing a file is a hole node, shrinking cuts the
// fragment tree), eviction, the inode objects, and the inodes garbage
// collection asks for by number.
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/crc32.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fs_types.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/pagemap.h>
#include <zelvo/posix_acl.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/wait.h>

#include "summary.h"
#include "vfs.h"

int jffs2_encode_dev(union jffs2_device_node *jdev, dev_t rdev)
{
	u32 major = MAJOR(rdev), minor = MINOR(rdev);

	if (major < 256 && minor < 256) {
		jdev->old_id = cpu_to_be16((u16)(major << 8 | minor));
		return sizeof(jdev->old_id);
	}
	jdev->new_id = cpu_to_be32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
	return sizeof(jdev->new_id);
}

dev_t jffs2_decode_dev(const union jffs2_device_node *jdev, int len)
{
	if (len == sizeof(jdev->old_id)) {
		u16 v = be16_to_cpu(jdev->old_id);

		return MKDEV(v >> 8, v & 0xff);
	}
	u32 v = be32_to_cpu(jdev->new_id);

	return MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
}

static void jffs2_init_inode_info(struct jffs2_inode_info *f)
{
	f->highest_version = 0;
	f->fragtree = RB_ROOT;
	f->metadata = nullptr;
	f->dents = nullptr;
	f->target = nullptr;
	f->flags = 0;
	f->usercompr = 0;
}

static void jffs2_set_blocks(struct inode *inode) { inode->i_sectors = (inode->i_size + 511) >> 9; }

struct inode *jffs2_iget(struct super_block *sb, unsigned long ino)
{
	struct jffs2_inode_info *f;
	struct jffs2_sb_info *c;
	struct jffs2_raw_inode latest_node;
	union jffs2_device_node jdev;
	struct inode *inode;
	dev_t rdev = 0;
	int ret;

	inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state_bits & IST_NEW))
		return inode;

	f = jffs2_inode_of(inode);
	c = jffs2_sb_of(inode->i_super);

	jffs2_init_inode_info(f);
	mutex_lock(&f->sem);

	ret = jffs2_do_read_inode(c, f, (u32)inode->i_number, &latest_node);
	if (ret)
		goto error;

	inode->i_mode = (umode_t)be32_to_cpu(latest_node.mode);
	inode->i_owner_uid = make_kuid(&init_user_ns, be16_to_cpu(latest_node.uid));
	inode->i_owner_gid = make_kgid(&init_user_ns, be16_to_cpu(latest_node.gid));
	inode->i_size = be32_to_cpu(latest_node.isize);
	inode->i_atime_ts = {(time64_t)be32_to_cpu(latest_node.atime), 0};
	inode->i_mtime_ts = {(time64_t)be32_to_cpu(latest_node.mtime), 0};
	inode->i_ctime_ts = {(time64_t)be32_to_cpu(latest_node.ctime), 0};

	set_nlink(inode, f->inocache->pino_nlink);
	jffs2_set_blocks(inode);

	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		inode->i_op = &jffs2_symlink_inode_operations;
		inode->i_special.i_link = (char *)f->target;
		break;

	case S_IFDIR: {
		struct jffs2_full_dirent *fd;

		// A directory's count: itself, its parent's entry, and each live subdirectory's "..".
		set_nlink(inode, 2);
		for (fd = f->dents; fd; fd = fd->next)
			if (fd->type == DT_DIR && fd->ino)
				inc_nlink(inode);
		// The root has no entry in a parent: its own count stands for it.
		if (inode->i_number == 1)
			inc_nlink(inode);
		inode->i_op = &jffs2_dir_inode_operations;
		inode->i_fops = &jffs2_dir_operations;
		break;
	}
	case S_IFREG:
		inode->i_op = &jffs2_file_inode_operations;
		inode->i_fops = &jffs2_file_operations;
		inode->i_map->a_ops = &jffs2_file_address_operations;
		inode->i_map->nrpages = 0;
		break;

	case S_IFBLK:
	case S_IFCHR: {
		// The only data of a device inode is its number, in its one node.
		int size = f->metadata ? (int)f->metadata->size : 0;

		if (size != sizeof(jdev.old_id) && size != sizeof(jdev.new_id)) {
			pr_notice("jffs2: Device node has strange size %d\n", size);
			ret = -EIO;
			goto error;
		}
		ret = jffs2_read_dnode(c, f, f->metadata, (unsigned char *)&jdev, 0, size);
		if (ret < 0) {
			pr_notice("jffs2: Read device numbers for inode %lu failed\n", inode->i_number);
			goto error;
		}
		rdev = jffs2_decode_dev(&jdev, size);
		inode->i_op = &jffs2_file_inode_operations;
		init_special_inode(inode, inode->i_mode, rdev);
		break;
	}
	case S_IFSOCK:
	case S_IFIFO:
		inode->i_op = &jffs2_file_inode_operations;
		init_special_inode(inode, inode->i_mode, rdev);
		break;

	default:
		pr_warn("jffs2: %s(): Bogus i_mode %o for ino %lu\n", __func__, inode->i_mode, inode->i_number);
	}

	mutex_unlock(&f->sem);
	unlock_new_inode(inode);
	return inode;

error:
	mutex_unlock(&f->sem);
	iget_failed(inode);
	return (struct inode *)ERR_PTR(ret);
}

struct inode *jffs2_new_inode(struct inode *dir_i, umode_t mode, struct jffs2_raw_inode *ri)
{
	struct super_block *sb = dir_i->i_super;
	struct jffs2_sb_info *c = jffs2_sb_of(sb);
	struct jffs2_inode_info *f;
	struct inode *inode;
	uid_t uid = from_kuid(&init_user_ns, current_fsuid());
	gid_t gid;
	int ret;

	if (dir_i->i_mode & S_ISGID) {
		gid = from_kgid(&init_user_ns, dir_i->i_owner_gid);
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		gid = from_kgid(&init_user_ns, current_fsgid());
	}
	// The medium keeps 16 bits of each id: a wider one would come back as another owner.
	if (uid > JFFS2_MAX_ID || gid > JFFS2_MAX_ID)
		return (struct inode *)ERR_PTR(-EOVERFLOW);

	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);

	f = jffs2_inode_of(inode);
	jffs2_init_inode_info(f);
	mutex_lock(&f->sem);

	memset(ri, 0, sizeof(*ri));
	ri->uid = cpu_to_be16((u16)uid);
	ri->gid = cpu_to_be16((u16)gid);

	ret = jffs2_init_acl_pre(dir_i, inode, &mode);
	if (ret)
		goto fail;
	ret = jffs2_do_new_inode(c, f, mode, ri);
	if (ret)
		goto fail;

	set_nlink(inode, 1);
	inode->i_number = be32_to_cpu(ri->ino);
	inode->i_mode = (umode_t)be32_to_cpu(ri->mode);
	inode->i_owner_gid = make_kgid(&init_user_ns, be16_to_cpu(ri->gid));
	inode->i_owner_uid = make_kuid(&init_user_ns, be16_to_cpu(ri->uid));
	inode->i_ctime_ts = inode_set_ctime_current(inode);
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts;
	ri->atime = ri->mtime = ri->ctime = cpu_to_be32(jffs2_clamp_time(inode->i_mtime_ts.tv_sec));
	inode->i_sectors = 0;
	inode->i_size = 0;

	if (insert_inode_locked(inode) < 0) {
		ret = -EINVAL;
		goto fail;
	}
	return inode;

fail:
	mutex_unlock(&f->sem);
	make_bad_inode(inode);
	iput(inode);
	return (struct inode *)ERR_PTR(ret);
}

int jffs2_do_setattr(struct inode *inode, struct iattr *iattr)
{
	struct jffs2_full_dnode *old_metadata, *new_metadata;
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_raw_inode *ri;
	union jffs2_device_node dev;
	unsigned char *mdata = nullptr;
	int mdatalen = 0;
	unsigned int ivalid;
	u32 alloclen;
	int ret;
	int alloc_type = ALLOC_NORMAL;

	// Devices and links keep their data in their one node: the new node repeats it.
	if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
		mdatalen = jffs2_encode_dev(&dev, inode->i_devno);
		mdata = (unsigned char *)&dev;
	} else if (S_ISLNK(inode->i_mode)) {
		mutex_lock(&f->sem);
		mdatalen = f->metadata ? (int)f->metadata->size : 0;
		mdata = (unsigned char *)kmalloc(mdatalen ? mdatalen : 1, GFP_USER);
		if (!mdata) {
			mutex_unlock(&f->sem);
			return -ENOMEM;
		}
		ret = mdatalen ? jffs2_read_dnode(c, f, f->metadata, mdata, 0, mdatalen) : 0;
		if (ret) {
			mutex_unlock(&f->sem);
			kfree(mdata);
			return ret;
		}
		mutex_unlock(&f->sem);
	}

	ri = jffs2_alloc_raw_inode();
	if (!ri) {
		if (S_ISLNK(inode->i_mode))
			kfree(mdata);
		return -ENOMEM;
	}

	ret = jffs2_reserve_space(c, sizeof(*ri) + mdatalen, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
	if (ret) {
		jffs2_free_raw_inode(ri);
		if (S_ISLNK(inode->i_mode))
			kfree(mdata);
		return ret;
	}
	mutex_lock(&f->sem);
	ivalid = iattr->ia_valid;

	memset(ri, 0, sizeof(*ri));
	ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
	ri->totlen = cpu_to_be32(sizeof(*ri) + mdatalen);
	ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));

	ri->ino = cpu_to_be32((u32)inode->i_number);
	ri->version = cpu_to_be32(++f->highest_version);

	ri->uid = cpu_to_be16((u16)from_kuid(&init_user_ns, (ivalid & ATTR_UID) ? iattr->ia_vfsuid : inode->i_owner_uid));
	ri->gid = cpu_to_be16((u16)from_kgid(&init_user_ns, (ivalid & ATTR_GID) ? iattr->ia_vfsgid : inode->i_owner_gid));

	if (ivalid & ATTR_MODE)
		ri->mode = cpu_to_be32(iattr->ia_mode);
	else
		ri->mode = cpu_to_be32(inode->i_mode);

	ri->isize = cpu_to_be32((u32)((ivalid & ATTR_SIZE) ? iattr->ia_size : inode->i_size));
	ri->atime = cpu_to_be32(jffs2_clamp_time((ivalid & ATTR_ATIME) ? iattr->ia_atime.tv_sec : inode->i_atime_ts.tv_sec));
	ri->mtime = cpu_to_be32(jffs2_clamp_time((ivalid & ATTR_MTIME) ? iattr->ia_mtime.tv_sec : inode->i_mtime_ts.tv_sec));
	ri->ctime = cpu_to_be32(jffs2_clamp_time((ivalid & ATTR_CTIME) ? iattr->ia_ctime.tv_sec : inode->i_ctime_ts.tv_sec));

	ri->offset = cpu_to_be32(0);
	ri->csize = ri->dsize = cpu_to_be32((u32)mdatalen);
	ri->compr = JFFS2_COMPR_NONE;
	if (ivalid & ATTR_SIZE && inode->i_size < iattr->ia_size) {
		// Growth is a hole from the old end to the new.
		ri->compr = JFFS2_COMPR_ZERO;
		ri->dsize = cpu_to_be32((u32)(iattr->ia_size - inode->i_size));
		ri->offset = cpu_to_be32((u32)inode->i_size);
	} else if (ivalid & ATTR_SIZE && !iattr->ia_size) {
		// Truncation to nothing frees space: a retry may use the deletion reserve.
		alloc_type = ALLOC_DELETION;
	}
	ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
	if (mdatalen)
		ri->data_crc = cpu_to_be32(crc32_le(0, mdata, (u32)mdatalen));
	else
		ri->data_crc = cpu_to_be32(0);

	new_metadata = jffs2_write_dnode(c, f, ri, mdata, (u32)mdatalen, alloc_type);
	if (S_ISLNK(inode->i_mode))
		kfree(mdata);

	if (IS_ERR(new_metadata)) {
		jffs2_complete_reservation(c);
		jffs2_free_raw_inode(ri);
		mutex_unlock(&f->sem);
		return (int)PTR_ERR(new_metadata);
	}
	inode->i_atime_ts = {(time64_t)be32_to_cpu(ri->atime), 0};
	inode->i_mtime_ts = {(time64_t)be32_to_cpu(ri->mtime), 0};
	inode->i_ctime_ts = {(time64_t)be32_to_cpu(ri->ctime), 0};
	inode->i_mode = (umode_t)be32_to_cpu(ri->mode);
	inode->i_owner_uid = make_kuid(&init_user_ns, be16_to_cpu(ri->uid));
	inode->i_owner_gid = make_kgid(&init_user_ns, be16_to_cpu(ri->gid));

	old_metadata = f->metadata;

	if (ivalid & ATTR_SIZE && inode->i_size > iattr->ia_size)
		jffs2_truncate_fragtree(c, &f->fragtree, (u32)iattr->ia_size);

	if (ivalid & ATTR_SIZE && inode->i_size < iattr->ia_size) {
		ret = jffs2_add_full_dnode_to_inode(c, f, new_metadata);
		if (ret) {
			// The hole is on flash but not in the tree: it goes, and the size stays.
			jffs2_mark_node_obsolete(c, new_metadata->raw);
			jffs2_free_full_dnode(new_metadata);
			jffs2_complete_reservation(c);
			jffs2_free_raw_inode(ri);
			mutex_unlock(&f->sem);
			return ret;
		}
		inode->i_size = iattr->ia_size;
		jffs2_set_blocks(inode);
		f->metadata = nullptr;
	} else {
		f->metadata = new_metadata;
	}
	if (old_metadata) {
		jffs2_mark_node_obsolete(c, old_metadata->raw);
		jffs2_free_full_dnode(old_metadata);
	}
	jffs2_free_raw_inode(ri);

	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);

	// Page-cache reads take sem under a locked page: the cache is cut only now.
	if (ivalid & ATTR_SIZE && inode->i_size > iattr->ia_size) {
		truncate_setsize(inode, iattr->ia_size);
		jffs2_set_blocks(inode);
	}
	return 0;
}

int jffs2_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int rc;

	(void)idmap;
	rc = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (rc)
		return rc;
	// The medium keeps 16 bits of each id: a wider one would come back as another owner.
	if ((iattr->ia_valid & ATTR_UID) && from_kuid(&init_user_ns, iattr->ia_vfsuid) > JFFS2_MAX_ID)
		return -EOVERFLOW;
	if ((iattr->ia_valid & ATTR_GID) && from_kgid(&init_user_ns, iattr->ia_vfsgid) > JFFS2_MAX_ID)
		return -EOVERFLOW;
	rc = jffs2_do_setattr(inode, iattr);
	if (!rc && (iattr->ia_valid & ATTR_MODE))
		rc = posix_acl_chmod(&nop_mnt_idmap, dentry, inode->i_mode);
	return rc;
}

void jffs2_dirty_inode(struct inode *inode, int flags)
{
	struct iattr iattr;

	if (!(flags & IST_DIRTY_DATASYNC))
		return;
	memset(&iattr, 0, sizeof(iattr));
	iattr.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	iattr.ia_mode = inode->i_mode;
	iattr.ia_vfsuid = inode->i_owner_uid;
	iattr.ia_vfsgid = inode->i_owner_gid;
	iattr.ia_atime = inode->i_atime_ts;
	iattr.ia_mtime = inode->i_mtime_ts;
	iattr.ia_ctime = inode->i_ctime_ts;
	jffs2_do_setattr(inode, &iattr);
}

void jffs2_evict_inode(struct inode *inode)
{
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_inode_info *f = jffs2_inode_of(inode);

	truncate_inode_pages_final(inode->i_map);
	clear_inode(inode);
	jffs2_do_clear_inode(c, f);
}

struct inode *jffs2_alloc_inode(struct super_block *sb)
{
	(void)sb;
	auto *f = (struct jffs2_inode_info *)kmem_cache_alloc(jffs2_inode_cachep(), GFP_KERNEL);

	return f ? &f->vfs_inode : nullptr;
}

void jffs2_free_inode(struct inode *inode)
{
	struct jffs2_inode_info *f = jffs2_inode_of(inode);

	kfree(f->target);
	f->target = nullptr;
	kmem_cache_free(jffs2_inode_cachep(), f);
}

struct jffs2_inode_info *jffs2_gc_fetch_inode(struct jffs2_sb_info *c, int inum, int unlinked)
{
	struct inode *inode;
	struct jffs2_inode_cache *ic;

	if (unlinked) {
		// Link count 0 with nodes still valid: never read it, only take one in memory.
		inode = ilookup(c->os_priv, (unsigned long)inum);
		if (!inode) {
			ic = jffs2_get_ino_cache(c, (u32)inum);
			if (!ic)
				return nullptr;
			if (ic->state != INO_STATE_CHECKEDABSENT) {
				// Being torn down or checked: wait for one change, then let collection look again.
				struct wait_queue_entry wait;

				init_wait_entry(&wait, 0);
				prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
				schedule();
				finish_wait(&c->inocache_wq, &wait);
			}
			return nullptr;
		}
	} else {
		inode = jffs2_iget(c->os_priv, (unsigned long)inum);
		if (IS_ERR(inode))
			return (struct jffs2_inode_info *)inode;
	}
	if (is_bad_inode(inode)) {
		pr_notice("jffs2: Eep. read_inode() failed for ino #%u. unlinked %d\n", inum, unlinked);
		iput(inode);
		return (struct jffs2_inode_info *)ERR_PTR(-EIO);
	}
	return jffs2_inode_of(inode);
}

void jffs2_gc_release_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f)
{
	(void)c;
	iput(&f->vfs_inode);
}

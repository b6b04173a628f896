/*
 * Extended attributes. Each attribute of a host inode is an entry keyed
 * under the host's number and the hash of the full name, naming an inode
 * of its own whose inline data is the value. The host keeps totals (count,
 * names' length, space) that bound how many attributes it may have, so
 * that deleting it removes them all with one journal write.
 */
#include <zelvo/capability.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/xattr.h>

#include "key.h"
#include "misc.h"

/* The most bytes of names a host may list, each with its zero. */
#define MAX_NAMES_LEN XATTR_LIST_MAX

/* How many attributes one host may have: all of them must fit one deletion (and the orphan area). */
int ubifs_xattr_max_cnt(struct ubifs_info *c)
{
	int max_xattrs = (c->leb_size / 2) / UBIFS_INO_NODE_SZ;

	ubifs_assert(c, max_xattrs < c->max_orphans);
	return max_xattrs;
}

static int xattr_entry_size(int nlen) { return ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
static int xattr_inode_size(int size) { return ALIGN(UBIFS_INO_NODE_SZ + size + 1, 8); }

static void xattr_key(const struct ubifs_info *c, union ubifs_key *key, unsigned long host,
		      const struct ubifs_entry_name *nm)
{
	xent_key_init_hash(c, key, host, c->key_hash(nm->name, nm->len));
}

static int ubifs_create_xattr(struct ubifs_info *c, struct inode *host, const struct ubifs_entry_name *nm,
			      const void *value, int size)
{
	struct ubifs_inode *host_ui = ubifs_inode(host);
	int err, names_len;
	struct ubifs_budget_req req = {};

	req.new_ino = 1;
	req.new_dent = 1;
	req.new_ino_d = ALIGN(size, 8);
	req.dirtied_ino = 1;
	req.dirtied_ino_d = ALIGN(host_ui->data_len, 8);

	if (host_ui->xattr_cnt >= (unsigned int)ubifs_xattr_max_cnt(c)) {
		ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_number,
			  host_ui->xattr_cnt);
		return -ENOSPC;
	}
	/* Every name goes into the list with its zero. */
	names_len = (int)(host_ui->xattr_names + host_ui->xattr_cnt) + nm->len + 1;
	if (names_len > MAX_NAMES_LEN) {
		ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
			  host->i_number, names_len, MAX_NAMES_LEN);
		return -ENOSPC;
	}

	err = ubifs_budget_space(c, &req);
	if (err)
		return err;

	struct inode *inode = ubifs_new_inode(c, host, S_IFREG | 0777, true);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	{
		struct ubifs_inode *ui = ubifs_inode(inode);

		inode->i_map->a_ops = &empty_aops;
		inode->i_op = &empty_iops;
		inode->i_fops = &empty_fops;
		inode->i_attr_flags |= IFL_SYNC | IFL_NOATIME | IFL_NOCMTIME;
		ui->xattr = 1;
		ui->flags |= UBIFS_XATTR_FL;
		ui->data = kmemdup(value, (size_t)size, GFP_NOFS);
		if (!ui->data) {
			err = -ENOMEM;
			goto out_free;
		}
		inode->i_size = ui->ui_size = size;
		ui->data_len = size;

		mutex_lock(&host_ui->ui_mutex);
		inode_set_ctime_current(host);
		host_ui->xattr_cnt += 1;
		host_ui->xattr_size += xattr_entry_size(nm->len) + xattr_inode_size(size);
		host_ui->xattr_names += nm->len;

		err = ubifs_jnl_update(c, host, nm, inode, 0, 1);
		if (err)
			goto out_cancel;
		ubifs_set_inode_flags(host);
		mutex_unlock(&host_ui->ui_mutex);

		ubifs_release_budget(c, &req);
		insert_inode_hash(inode);
		iput(inode);
		return 0;
	}

out_cancel:
	host_ui->xattr_cnt -= 1;
	host_ui->xattr_size -= xattr_entry_size(nm->len) + xattr_inode_size(size);
	host_ui->xattr_names -= nm->len;
	mutex_unlock(&host_ui->ui_mutex);
out_free:
	make_bad_inode(inode);
	iput(inode);
out_budg:
	ubifs_release_budget(c, &req);
	return err;
}

static int ubifs_change_xattr(struct ubifs_info *c, struct inode *host, struct inode *inode, const void *value,
			      int size)
{
	struct ubifs_inode *host_ui = ubifs_inode(host);
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_budget_req req = {};
	int err, old_size;

	ubifs_assert(c, ui->data_len == inode->i_size);
	req.dirtied_ino = 2;
	req.dirtied_ino_d = ALIGN(size, 8) + ALIGN(host_ui->data_len, 8);
	err = ubifs_budget_space(c, &req);
	if (err)
		return err;

	void *buf = kmemdup(value, (size_t)size, GFP_NOFS);
	if (!buf) {
		err = -ENOMEM;
		goto out_free;
	}
	kfree(ui->data);
	ui->data = buf;
	inode->i_size = ui->ui_size = size;
	old_size = ui->data_len;
	ui->data_len = size;

	mutex_lock(&host_ui->ui_mutex);
	inode_set_ctime_current(host);
	host_ui->xattr_size -= xattr_inode_size(old_size);
	host_ui->xattr_size += xattr_inode_size(size);

	/* The attribute inode goes first so that the host never counts a value that is not on flash. */
	err = ubifs_jnl_change_xattr(c, inode, host);
	if (err)
		goto out_cancel;
	mutex_unlock(&host_ui->ui_mutex);
	ubifs_release_budget(c, &req);
	return 0;

out_cancel:
	host_ui->xattr_size -= xattr_inode_size(size);
	host_ui->xattr_size += xattr_inode_size(old_size);
	mutex_unlock(&host_ui->ui_mutex);
	make_bad_inode(inode);
out_free:
	ubifs_release_budget(c, &req);
	return err;
}

static struct inode *ubifs_iget_xattr(struct ubifs_info *c, unsigned long inum)
{
	struct inode *inode = ubifs_iget(c->vfs_sb, inum);

	if (IS_ERR(inode)) {
		ubifs_err(c, "dead extended attribute entry, error %d", (int)PTR_ERR(inode));
		return inode;
	}
	if (ubifs_inode(inode)->xattr)
		return inode;
	ubifs_err(c, "corrupt extended attribute entry");
	iput(inode);
	return (struct inode *)ERR_PTR(-EINVAL);
}

/* The inode of host's attribute nm: -ENOENT when there is none. Called under xattr_sem. */
static struct inode *find_xattr_inode(struct ubifs_info *c, struct inode *host, const struct ubifs_entry_name *nm)
{
	union ubifs_key key;
	auto *xent = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS);

	if (!xent)
		return (struct inode *)ERR_PTR(-ENOMEM);
	xattr_key(c, &key, host->i_number, nm);
	int err = ubifs_tnc_find_name(c, &key, xent, nm);
	struct inode *inode = err ? (struct inode *)ERR_PTR(err) : ubifs_iget_xattr(c, (u32)le64_to_cpu(xent->inum));
	kfree(xent);
	return inode;
}

int ubifs_xattr_set(struct inode *host, const char *name, const void *value, size_t size, int flags,
		    bool check_lock)
{
	struct ubifs_info *c = (struct ubifs_info *)host->i_super->s_fs_info;
	struct ubifs_entry_name nm = {name, (int)strlen(name)};
	int err;

	if (check_lock)
		ubifs_assert(c, rwsem_is_locked(&host->i_rwsem));
	if (size > UBIFS_MAX_INO_DATA)
		return -ERANGE;
	if (nm.len > UBIFS_MAX_NLEN)
		return -ENAMETOOLONG;

	down_write(&ubifs_inode(host)->xattr_sem);
	struct inode *inode = find_xattr_inode(c, host, &nm);
	if (!IS_ERR(inode)) {
		err = flags & XATTR_CREATE ? -EEXIST : ubifs_change_xattr(c, host, inode, value, (int)size);
		iput(inode);
	} else {
		err = (int)PTR_ERR(inode);
		if (err == -ENOENT)
			err = flags & XATTR_REPLACE ? -ENODATA : ubifs_create_xattr(c, host, &nm, value, (int)size);
	}
	up_write(&ubifs_inode(host)->xattr_sem);
	return err;
}

ssize_t ubifs_xattr_get(struct inode *host, const char *name, void *buf, size_t size)
{
	struct ubifs_info *c = (struct ubifs_info *)host->i_super->s_fs_info;
	struct ubifs_entry_name nm = {name, (int)strlen(name)};
	ssize_t err;

	if (nm.len > UBIFS_MAX_NLEN)
		return -ENAMETOOLONG;

	down_read(&ubifs_inode(host)->xattr_sem);
	struct inode *inode = find_xattr_inode(c, host, &nm);
	if (IS_ERR(inode)) {
		err = PTR_ERR(inode);
		if (err == -ENOENT)
			err = -ENODATA;
	} else {
		struct ubifs_inode *ui = ubifs_inode(inode);

		ubifs_assert(c, inode->i_size == ui->data_len);
		ubifs_assert(c, ubifs_inode(host)->xattr_size > (unsigned int)ui->data_len);
		err = ui->data_len;
		if (buf) {
			if ((size_t)ui->data_len > size)
				err = -ERANGE;
			else
				memcpy(buf, ui->data, (size_t)ui->data_len);
		}
		iput(inode);
	}
	up_read(&ubifs_inode(host)->xattr_sem);
	return err;
}

/* Names listed to everyone: not the encryption context "c", and "trusted." ones only to the administrator. */
static bool xattr_visible(const char *name, int len)
{
	if (len == 1 && name[0] == 'c')
		return false;
	if (len >= (int)XATTR_TRUSTED_PREFIX_LEN && !strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) &&
	    !capable(CAP_SYS_ADMIN))
		return false;
	return true;
}

ssize_t ubifs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *host = d_inode(dentry);
	struct ubifs_info *c = (struct ubifs_info *)host->i_super->s_fs_info;
	struct ubifs_inode *host_ui = ubifs_inode(host);
	struct ubifs_entry_name nm = {nullptr, 0};
	struct ubifs_dent_node *xent, *pxent = nullptr;
	union ubifs_key key;
	size_t written = 0;
	int err;

	down_read(&host_ui->xattr_sem);
	size_t len = host_ui->xattr_names + host_ui->xattr_cnt;
	if (!buffer) {
		up_read(&host_ui->xattr_sem);
		return (ssize_t)len;
	}
	if (len > size) {
		up_read(&host_ui->xattr_sem);
		return -ERANGE;
	}

	xent_key_init_hash(c, &key, host->i_number, 0);
	for (;;) {
		xent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(xent)) {
			err = (int)PTR_ERR(xent);
			break;
		}
		nm.name = (const char *)xent->name;
		nm.len = le16_to_cpu(xent->nlen);
		if (xattr_visible(nm.name, nm.len)) {
			memcpy(buffer + written, nm.name, (size_t)nm.len + 1);
			written += (size_t)nm.len + 1;
		}
		/* The name of the previous entry is where the next step starts: keep it until then. */
		kfree(pxent);
		pxent = xent;
		key_read(c, xent->key, &key);
	}
	kfree(pxent);
	up_read(&host_ui->xattr_sem);
	if (err != -ENOENT) {
		ubifs_err(c, "cannot find next direntry, error %d", err);
		return err;
	}
	ubifs_assert(c, written <= size);
	return (ssize_t)written;
}

static int ubifs_remove_xattr(struct ubifs_info *c, struct inode *host, struct inode *inode,
			      const struct ubifs_entry_name *nm)
{
	struct ubifs_inode *host_ui = ubifs_inode(host);
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_budget_req req = {};
	int err;

	ubifs_assert(c, ui->data_len == inode->i_size);
	req.mod_dent = 1;
	req.dirtied_ino = 2;
	req.dirtied_ino_d = ALIGN(host_ui->data_len, 8);
	err = ubifs_budget_space(c, &req);
	if (err)
		return err;

	mutex_lock(&host_ui->ui_mutex);
	inode_set_ctime_current(host);
	host_ui->xattr_cnt -= 1;
	host_ui->xattr_size -= xattr_entry_size(nm->len) + xattr_inode_size(ui->data_len);
	host_ui->xattr_names -= nm->len;

	err = ubifs_jnl_delete_xattr(c, host, inode, nm);
	if (err) {
		host_ui->xattr_cnt += 1;
		host_ui->xattr_size += xattr_entry_size(nm->len) + xattr_inode_size(ui->data_len);
		host_ui->xattr_names += nm->len;
		mutex_unlock(&host_ui->ui_mutex);
		ubifs_release_budget(c, &req);
		make_bad_inode(inode);
		return err;
	}
	mutex_unlock(&host_ui->ui_mutex);
	ubifs_release_budget(c, &req);
	return 0;
}

int ubifs_xattr_remove(struct inode *host, const char *name)
{
	struct ubifs_info *c = (struct ubifs_info *)host->i_super->s_fs_info;
	struct ubifs_entry_name nm = {name, (int)strlen(name)};
	int err;

	ubifs_assert(c, rwsem_is_locked(&host->i_rwsem));
	if (nm.len > UBIFS_MAX_NLEN)
		return -ENAMETOOLONG;

	down_write(&ubifs_inode(host)->xattr_sem);
	struct inode *inode = find_xattr_inode(c, host, &nm);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		if (err == -ENOENT)
			err = -ENODATA;
	} else {
		ubifs_assert(c, inode->i_nlink == 1);
		clear_nlink(inode);
		err = ubifs_remove_xattr(c, host, inode, &nm);
		if (err)
			set_nlink(inode, 1);
		/* Without links the attribute inode leaves the cache now. */
		iput(inode);
	}
	up_write(&ubifs_inode(host)->xattr_sem);
	return err;
}

int ubifs_purge_xattrs(struct inode *host)
{
	struct ubifs_info *c = (struct ubifs_info *)host->i_super->s_fs_info;
	struct ubifs_inode *host_ui = ubifs_inode(host);
	struct ubifs_entry_name nm = {nullptr, 0};
	struct ubifs_dent_node *xent, *pxent = nullptr;
	union ubifs_key key;
	int err;

	/* Up to the limit the host's own deletion takes its attributes with it in one write. */
	if (host_ui->xattr_cnt <= (unsigned int)ubifs_xattr_max_cnt(c))
		return 0;
	ubifs_warn(c, "inode %lu has too many xattrs, doing a non-atomic deletion", host->i_number);

	down_write(&host_ui->xattr_sem);
	xent_key_init_hash(c, &key, host->i_number, 0);
	for (;;) {
		xent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(xent)) {
			err = (int)PTR_ERR(xent);
			break;
		}
		nm.name = (const char *)xent->name;
		nm.len = le16_to_cpu(xent->nlen);

		struct inode *xino = ubifs_iget(c->vfs_sb, (u32)le64_to_cpu(xent->inum));
		if (IS_ERR(xino)) {
			err = (int)PTR_ERR(xino);
			ubifs_err(c, "dead directory entry '%s', error %d", nm.name, err);
			ubifs_ro_mode(c, err);
			kfree(pxent);
			kfree(xent);
			goto out_err;
		}
		ubifs_assert(c, ubifs_inode(xino)->xattr);
		clear_nlink(xino);
		err = ubifs_remove_xattr(c, host, xino, &nm);
		if (err) {
			iput(xino);
			ubifs_err(c, "cannot remove xattr, error %d", err);
			kfree(pxent);
			kfree(xent);
			goto out_err;
		}
		iput(xino);
		kfree(pxent);
		pxent = xent;
		key_read(c, xent->key, &key);
	}
	kfree(pxent);
	if (err != -ENOENT) {
		ubifs_err(c, "cannot find next direntry, error %d", err);
		goto out_err;
	}
	up_write(&host_ui->xattr_sem);
	return 0;

out_err:
	up_write(&host_ui->xattr_sem);
	return err;
}

void ubifs_evict_xattr_inode(struct ubifs_info *c, unsigned long xattr_inum)
{
	/* Without a mounted super block nothing can be cached. */
	if (!c->vfs_sb)
		return;
	struct inode *inode = ilookup(c->vfs_sb, xattr_inum);
	if (inode) {
		clear_nlink(inode);
		iput(inode);
	}
}

/* No security module labels files here: nothing to write at creation. */
int ubifs_init_security(struct inode *dir, struct inode *inode, const struct qstr *qstr) { return 0; }

static int ubifs_xattr_handler_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		     const char *name, void *buffer, size_t size)
{
	return (int)ubifs_xattr_get(inode, xattr_full_name(handler, name), buffer, size);
}

static int ubifs_xattr_handler_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
		     struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	name = xattr_full_name(handler, name);
	if (value)
		return ubifs_xattr_set(inode, name, value, size, flags, true);
	return ubifs_xattr_remove(inode, name);
}

static const struct xattr_handler ubifs_user_xattr_handler = {
	.name = nullptr, .prefix = XATTR_USER_PREFIX, .flags = 0, .list = nullptr, .get = ubifs_xattr_handler_get, .set = ubifs_xattr_handler_set,
};
static const struct xattr_handler ubifs_trusted_xattr_handler = {
	.name = nullptr, .prefix = XATTR_TRUSTED_PREFIX, .flags = 0, .list = nullptr, .get = ubifs_xattr_handler_get,
	.set = ubifs_xattr_handler_set,
};
static const struct xattr_handler ubifs_security_xattr_handler = {
	.name = nullptr, .prefix = XATTR_SECURITY_PREFIX, .flags = 0, .list = nullptr, .get = ubifs_xattr_handler_get,
	.set = ubifs_xattr_handler_set,
};

const struct xattr_handler *const ubifs_xattr_handlers[] = {
	&ubifs_user_xattr_handler, &ubifs_trusted_xattr_handler, &ubifs_security_xattr_handler, nullptr,
};

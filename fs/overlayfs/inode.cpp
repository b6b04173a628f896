// Overlay inodes: the record behind every object of the merged tree, how
// it is found or made so that all names of one real object share it, the
// inode and device numbers users see, the inode operations that leave the
// name space alone, link counts of hard links spread over layers, and the
// trap inodes that mark the layer roots of a mount.
#include "overlay.h"

#include <zelvo/cred.h>
#include <zelvo/delayed_call.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kstrtox.h>
#include <zelvo/slab.h>
#include <zelvo/namei.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <zelvo/xattr.h>
#include <uapi/stat.h>

// Overlay inodes are hashed in the inode cache by the address of one real inode, kept in
// i_fs_private, so lookups pass that pointer both as hash value and as match key. ovl_get_inode
// picks the key, finds or makes the inode and fills a fresh one through ovl_init_inode_fields,
// which also fixes its number. Permission checks, stat, attribute changes, extent maps and link
// reads then act on the real object under the mounter's credentials. Link counts are kept as
// signed differences in an xattr of the upper object, written by the two store functions and read
// back by ovl_get_nlink.
int ovl_inode_key_match(struct inode *inode, void *key) { return inode->i_fs_private == key; }

int ovl_inode_key_set(struct inode *inode, void *key)
{
	inode->i_fs_private = key;
	return 0;
}

// Shifts of a machine word: by the word width or more they give 0.
static unsigned long ovl_shr(u64 v, int n) { return n >= 64 || n < 0 ? 0 : (unsigned long)(v >> n); }
static unsigned long ovl_shl(unsigned long v, int n) { return n >= BITS_PER_LONG || n < 0 ? 0 : v << n; }

// Claims the directory's key with a dead, empty inode, so that ovl_is_trap_inode can recognise a
// layer root during lookup. The caller gets a reference to keep; failures come back as error
// pointers.
struct inode *ovl_make_trap_inode(struct super_block *sb, struct dentry *dir)
{
	struct inode *key = d_inode(dir);
	struct inode *trap;

	if (!d_is_dir(dir))
		return (struct inode *)ERR_PTR(-ENOTDIR);
	trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
	if (!trap)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(trap->i_state_bits & IST_NEW)) {
		// Two layer roots of one mount would be the same directory.
		iput(trap);
		return (struct inode *)ERR_PTR(-ELOOP);
	}
	// These marks must be set before the unlock, since a lookup of the same key waits for it and
	// then tests them.
	trap->i_mode = S_IFDIR;
	trap->i_attr_flags = IFL_DEAD;
	unlock_new_inode(trap);
	return trap;
}

bool ovl_is_trap_inode(struct super_block *sb, struct inode *dir)
{
	struct inode *inode = ilookup5(sb, (unsigned long)dir, ovl_inode_key_match, dir);
	bool trap;

	if (!inode)
		return false;
	// An ordinary overlay inode can be cached under the same key, so a trap must also have neither
	// an upper nor a lower part.
	trap = (inode->i_attr_flags & IFL_DEAD) && S_ISDIR(inode->i_mode) && !OVL_I(inode)->upper &&
	       !(OVL_I(inode)->entry && OVL_I(inode)->entry->lower_count);
	iput(inode);
	return trap;
}

// Direct I/O opens pass their check; the data itself goes through the real file.
static const struct address_space_operations ovl_file_aops = {
	.direct_IO = noop_direct_IO,
};

// Flags, ACL markers and operation tables of a fresh overlay inode of mode.
static void ovl_inode_set_tables(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	// Times come from the real inode; ACLs are always asked of the real layer.
	inode->i_attr_flags |= IFL_NOCMTIME;
	inode->i_acl_access = ACL_NEVER_CACHE_MARK;
	inode->i_acl_default = ACL_NEVER_CACHE_MARK;
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ovl_file_inode_operations;
		inode->i_fops = &ovl_file_operations;
		inode->i_map->a_ops = &ovl_file_aops;
		break;
	case S_IFDIR:
		inode->i_op = &ovl_dir_inode_operations;
		inode->i_fops = &ovl_dir_operations;
		break;
	case S_IFLNK:
		inode->i_op = &ovl_symlink_inode_operations;
		break;
	default:
		inode->i_op = &ovl_special_inode_operations;
		init_special_inode(inode, mode, rdev);
		break;
	}
}

struct inode *ovl_alloc_new_inode(struct super_block *sb, umode_t mode, dev_t rdev)
{
	struct inode *inode = new_inode(sb);

	if (inode)
		ovl_inode_set_tables(inode, mode, rdev);
	return inode;
}

// Moves the references and strings out of args and clears them there, so releasing args later
// frees nothing twice. They are stored first because the real inode is reached through them.
void ovl_init_inode_fields(struct inode *inode, struct ovl_inode_args *args, unsigned long ino, int fs_slot)
{
	struct ovl_inode *oi = OVL_I(inode);
	struct ovl_fs *ofs = OVL_FS(inode->i_super);
	struct inode *real;
	int xbits = ofs->ino_bits;

	oi->upper = args->upper;
	oi->entry = args->entry;
	oi->redirect = args->redirect;
	if (args->data_redirect)
		oi->data_redirect = args->data_redirect;
	args->upper = nullptr;
	args->entry = nullptr;
	args->redirect = nullptr;
	args->data_redirect = nullptr;
	ovl_copy_real_attrs(inode);
	real = ovl_real_inode(inode);
	if (real)
		inode_set_flags(inode, real->i_attr_flags & 0xF, 0xF);

	inode->i_number = ino;
	if (!xbits)
		return;
	// With xbits 8 on a 64-bit machine, a number below 2^56 fits and slot 1 is added at bit 57.
	// Bit 56 stays clear, which keeps these numbers apart from the private ones made below.
	if (xbits > 0 && !ovl_shr(ino, 64 - xbits)) {
		inode->i_number |= ovl_shl((unsigned long)fs_slot, 65 - xbits);
		return;
	}
	// The number was too big or cannot be tagged. Only directories get a private one, because
	// ovl_map_dev_ino reports i_number for them and tells other types apart by device.
	if (S_ISDIR(inode->i_mode)) {
		unsigned long n = (unsigned long)atomic_long_inc_return(&ofs->last_ino);
		if (!n)
			n = (unsigned long)atomic_long_inc_return(&ofs->last_ino);
		// With xbits 8, counter value 5 keeps its low 56 bits and gets bit 56 set, giving
		// 0x0100000000000005.
		if (xbits > 0) {
			int keep = BITS_PER_LONG - xbits;
			n &= keep >= BITS_PER_LONG ? ~0UL : ovl_shl(1, keep) - 1;
			n |= ovl_shl(1, 64 - xbits);
		}
		inode->i_number = n;
	}
}

// Whether the inode is keyed by its lower inode (steps 1 to 6 of the decision).
static bool ovl_hash_by_lower(struct ovl_fs *ofs, struct dentry *upper, struct dentry *lower, bool index)
{
	if (!lower)
		return false;
	if (index)
		return true;
	if (!ovl_upper_mnt(ofs))
		return true;
	// A lower hard link that copy-up breaks (or will break) gets its own inode.
	if (!d_is_dir(lower) && d_inode(lower)->i_nlink > 1 && (upper || !ofs->index_dir))
		return false;
	if (ofs->opts.nfs_export && upper)
		return false;
	return true;
}

// A cached inode against the dentries of a lookup: strict for ovl_get_inode,
// relaxed (one side only) for ovl_find_inode_by_real.
static bool ovl_inode_matches(struct inode *inode, struct dentry *lower, struct dentry *upper, bool strict)
{
	struct inode *li = ovl_lower_inode(inode);
	struct inode *ui = ovl_upper_inode(inode);

	// A lookup that sees only one side of a directory must not get an inode that has both. Files
	// may differ here: a lower hard link can meet an inode already copied up under another name.
	if (strict && S_ISDIR(inode->i_mode) && ((!lower && li) || (!upper && ui)))
		return false;
	if (lower && li != d_inode(lower))
		return false;
	if (upper && ui != d_inode(upper))
		return false;
	return true;
}

// Returns a referenced inode, nullptr when none is cached under this real inode, or -ESTALE when
// the cached one has a different object on the asked side.
struct inode *ovl_find_inode_by_real(struct super_block *sb, struct dentry *real, bool is_upper)
{
	struct inode *key = d_inode(real);
	struct inode *inode = ilookup5(sb, (unsigned long)key, ovl_inode_key_match, key);

	if (!inode)
		return nullptr;
	if (!ovl_inode_matches(inode, is_upper ? nullptr : real, is_upper ? real : nullptr, false)) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

// Used when the inode does not take over args: a cached one was found or an error came up.
// new_inode and index are left to the caller.
static void ovl_args_release(struct ovl_inode_args *args)
{
	dput(args->upper);
	if (args->entry) {
		ovl_paths_put(args->entry->lowerstack, args->entry->lower_count);
		kfree(args->entry);
	}
	kfree(args->redirect);
	kfree(args->data_redirect);
	args->upper = nullptr;
	args->entry = nullptr;
	args->redirect = nullptr;
	args->data_redirect = nullptr;
}

// Consumes upper, entry and both redirects of args whatever the outcome. args must hold an upper
// dentry or an entry with a lower one, as the real inode comes from there.
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_args *args)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *upper = args->upper;
	struct ovl_path *lp = args->entry && args->entry->lower_count ? &args->entry->lowerstack[0] : nullptr;
	struct dentry *lower = lp ? lp->dentry : nullptr;
	struct inode *realinode = upper ? d_inode(upper) : d_inode(lower);
	struct path realpath = upper ? (struct path){ovl_upper_mnt(ofs), upper} : (struct path){lp->layer->mnt, lower};
	bool bylower = ovl_hash_by_lower(ofs, upper, lower, args->index);
	int fs_slot = bylower ? lp->layer->fs_slot : 0;
	bool is_dir = S_ISDIR(realinode->i_mode);
	struct inode *inode;
	unsigned long ino;
	int err = -ENOMEM;

	if (upper || bylower) {
		struct inode *key = bylower ? d_inode(lower) : d_inode(upper);
		unsigned int nlink = is_dir ? 1 : realinode->i_nlink;

		if (args->new_inode)
			inode = inode_insert5(args->new_inode, (unsigned long)key, ovl_inode_key_match,
					      ovl_inode_key_set, key);
		else
			inode = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
		if (!inode) {
			err = args->new_inode ? -EEXIST : -ENOMEM;
			goto out_err;
		}
		if (!(inode->i_state_bits & IST_NEW)) {
			if (!ovl_inode_matches(inode, lower, upper, true)) {
				iput(inode);
				err = -ESTALE;
				goto out_err;
			}
			ovl_args_release(args);
			return inode;
		}
		if (!is_dir)
			nlink = ovl_get_nlink(ofs, lower, upper, nlink);
		set_nlink(inode, nlink);
		// Taken from the key, so an inode keyed by its lower keeps its number after copy-up.
		ino = key->i_number;
	} else {
		// A lower hard link that copy-up would break stays out of the cache, because each of its
		// names may become a separate upper file.
		inode = new_inode(sb);
		if (!inode)
			goto out_err;
		ino = realinode->i_number;
		fs_slot = lp->layer->fs_slot;
	}
	if (inode != args->new_inode)
		ovl_inode_set_tables(inode, realinode->i_mode, realinode->i_devno);
	{
		bool index = args->index;
		// Read now, since ovl_init_inode_fields clears entry in args.
		unsigned int lower_count = args->entry ? args->entry->lower_count : 0;
		struct ovl_inode *oi = OVL_I(inode);

		ovl_init_inode_fields(inode, args, ino, fs_slot);
		if (upper) {
			struct path up = {ovl_upper_mnt(ofs), upper};
			if (ovl_dir_attr_is_y(ofs, &up, OVL_XATTR_IMPURE))
				set_bit(OVL_I_IMPURE_DIR, &oi->flags);
		}
		if (index)
			set_bit(OVL_I_INDEXED, &oi->flags);
		if (bylower)
			set_bit(OVL_I_STABLE_INO, &oi->flags);
		if (is_dir && ((upper && lower) || lower_count > 1 || ovl_has_origin_attr(ofs, &realpath)))
			set_bit(OVL_I_MERGED_DIR, &oi->flags);
		if (upper)
			ovl_check_protattr(inode, upper);
	}
	// Comes last because other lookups of this key wait for the unlock and must then see a
	// finished inode.
	if (inode->i_state_bits & IST_NEW)
		unlock_new_inode(inode);
	return inode;

out_err:
	pr_warn_ratelimited("overlayfs: failed to get inode (%i)\n", err);
	ovl_args_release(args);
	return (struct inode *)ERR_PTR(err);
}

int ovl_check_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct inode *upperinode = ovl_upper_inode(inode);
	struct path realpath;
	struct inode *realinode = ovl_inode_real_path(inode, &realpath);
	const struct cred *old;
	int err;

	(void)idmap;
	// The real inode may be missing only in a walk that must not block; -ECHILD makes the caller
	// retry in blocking mode.
	if (!realinode) {
		WARN_ON(!(mask & PERM_NOT_BLOCK));
		return -ECHILD;
	}
	err = generic_permission(&nop_mnt_idmap, inode, mask);
	if (err)
		return err;
	old = ovl_as_mounter(inode->i_super);
	if (!upperinode && !S_ISCHR(realinode->i_mode) && !S_ISBLK(realinode->i_mode) &&
	    !S_ISFIFO(realinode->i_mode) && !S_ISSOCK(realinode->i_mode) && (mask & PERM_WRITE)) {
		// A lower object is only ever copied up, never written in place.
		mask &= ~(PERM_WRITE | PERM_APPEND);
		// Copy-up reads the lower file, so that is what the mounter needs. Devices, FIFOs and
		// sockets keep the write bit, as writing to them does not change the layer.
		mask |= PERM_READ;
	}
	err = inode_permission(mnt_idmap(realpath.mnt), realinode, mask);
	revert_creds(old);
	return err;
}

// Uses the same bit layout as ovl_init_inode_fields, so that stat and i_number can agree. With
// xbits 8, number 100 from slot 2 becomes 0x0400000000000064 on the overlay's own device.
void ovl_map_dev_ino(struct dentry *dentry, struct vfs_kstat *stat, int fs_slot)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	int xbits = ofs->ino_bits;

	if (!xbits) {
		stat->dev = dentry->d_sb->s_dev;
		return;
	}
	if (xbits > 0) {
		if (!ovl_shr(stat->ino, 64 - xbits)) {
			stat->ino |= (u64)ovl_shl((unsigned long)fs_slot, 65 - xbits);
			stat->dev = dentry->d_sb->s_dev;
			return;
		}
		if (ofs->opts.xino == OVL_XINO_ON)
			pr_warn_ratelimited("overlayfs: inode number too big (%pd2, ino=%llu, xinobits=%d)\n", dentry,
					    (unsigned long long)stat->ino, xbits);
	}
	if (S_ISDIR(dentry->d_inode->i_mode)) {
		// Directories on mixed file systems keep the overlay's own numbers.
		stat->dev = dentry->d_sb->s_dev;
		stat->ino = dentry->d_inode->i_number;
	} else {
		stat->dev = ofs->real_fs[fs_slot].anon_dev;
	}
}

int ovl_report_attr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			   u32 request_mask, unsigned int flags)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = d_inode(dentry);
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	bool is_dir = S_ISDIR(inode->i_mode);
	bool metacopy = ovl_is_metacopy(dentry);
	int (*getattr)(const struct path *, struct vfs_kstat *, u32, unsigned int) =
		(flags & AT_GETATTR_NOSEC) ? vfs_getattr_nosec : vfs_getattr;
	struct path realpath;
	unsigned int kind = ovl_real_path(dentry, &realpath);
	const struct cred *old;
	int fs_slot = 0;
	int err;

	(void)idmap;
	old = ovl_as_mounter(dentry->d_sb);
	err = getattr(&realpath, stat, request_mask, flags);
	if (err)
		goto out;
	generic_fill_statx_attr(inode, stat);

	if (!is_dir || ofs->ino_bits >= 0) {
		if (!(kind & OVL_PATH_UPPER)) {
			fs_slot = ovl_lower_layer_of(dentry)->fs_slot;
		} else if (kind & OVL_PATH_ORIGIN) {
			struct vfs_kstat lowerstat = {};
			struct path lowerpath;
			u32 mask = STATX_INO | STATX_BLOCKS | (is_dir ? 0 : STATX_NLINK);

			ovl_lower_path(dentry, &lowerpath);
			err = getattr(&lowerpath, &lowerstat, mask, flags);
			if (err)
				goto out;
			// The origin's number stays constant across copy-up, but fits only if no other object
			// claims that origin. An index entry vouches for this; otherwise lower checking must
			// be off and a file's origin must have a single link.
			if (test_bit(OVL_I_INDEXED, &OVL_I(inode)->flags) ||
			    (!ovl_check_lower_origin(ofs) && (is_dir || lowerstat.nlink == 1))) {
				stat->ino = lowerstat.ino;
				fs_slot = ovl_lower_layer_of(dentry)->fs_slot;
			}
			if (metacopy && lowerpath.dentry == ovl_data_of(dentry)) {
				stat->blocks = lowerstat.blocks;
				metacopy = false;
			}
		}
		if (metacopy) {
			struct path datapath;

			ovl_data_path(dentry, &datapath);
			// Data not looked up yet is not searched for here; the size gives an estimate instead.
			if (datapath.dentry) {
				struct vfs_kstat datastat = {};
				err = getattr(&datapath, &datastat, STATX_BLOCKS, flags);
				if (err)
					goto out;
				stat->blocks = datastat.blocks;
			} else {
				// Size 5000 with 4096-byte blocks: (4999 | 4095) + 1 is 8192, which is 16 units of
				// 512 bytes. The rounding needs bs to be a power of two.
				u64 bs = stat->blksize ? stat->blksize : 512;
				stat->blocks = stat->size ? (((u64)(stat->size - 1) | (bs - 1)) + 1) >> 9 : 0;
			}
		}
	}
	ovl_map_dev_ino(dentry, stat, fs_slot);
	// A merged directory shows one link rather than a count over layers. An indexed file shows the
	// overlay's count, as the real one can miss names on other layers.
	if (is_dir && (kind & OVL_PATH_MERGE))
		stat->nlink = 1;
	else if (!is_dir && test_bit(OVL_I_INDEXED, &OVL_I(inode)->flags))
		stat->nlink = inode->i_nlink;
out:
	revert_creds(old);
	return err;
}

// Applies the change to the upper copy, made first if needed. Write access to the upper mount is
// held from before the copy-up, so later exits must pass through out_drop.
int ovl_change_attr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct inode *winode = nullptr;
	struct dentry *upper;
	const struct cred *old;
	int err;

	(void)idmap;
	// The caller's right to the change is checked before anything is copied up.
	err = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (err)
		return err;
	err = ovl_upper_want_write(dentry->d_sb);
	if (err)
		return err;
	err = (attr->ia_valid & ATTR_SIZE) ? ovl_copy_up_full(dentry) : ovl_copy_up_entry(dentry);
	if (err)
		goto out_drop;
	upper = ovl_upper_of(dentry);
	if (attr->ia_valid & ATTR_SIZE) {
		winode = d_inode(upper);
		// Refuses a size change of a file being executed, and keeps it from being executed until
		// the change is done.
		err = get_write_access(winode);
		if (err) {
			winode = nullptr;
			goto out_drop;
		}
	}
	if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID))
		attr->ia_valid &= ~ATTR_MODE;
	// The upper file system never sees the overlay's file or an open with truncate.
	attr->ia_valid &= ~(ATTR_FILE | ATTR_OPEN);
	inode_lock(d_inode(upper));
	old = ovl_as_mounter(dentry->d_sb);
	err = notify_change(ovl_upper_idmap(ofs), upper, attr, nullptr);
	revert_creds(old);
	// Copied while the upper inode is still locked, so no other change gets in between.
	if (!err)
		ovl_copy_real_attrs(d_inode(dentry));
	inode_unlock(d_inode(upper));
	if (winode)
		put_write_access(winode);
out_drop:
	ovl_upper_drop_write(dentry->d_sb);
	return err;
}

// Splits text such as L+2 into the side it counts from and a signed difference. Twelve characters
// hold the longest form, U-2147483648. Only 0 means success: malformed text can return its
// positive length, so callers must test for nonzero.
int ovl_nlink_text_parse(const char *text, int n, char *kind, int *delta)
{
	char buf[13];

	if (n < 0 || n > 12)
		return n < 0 ? n : -EINVAL;
	memcpy(buf, text, (size_t)n);
	buf[n] = '\0';
	if ((buf[0] != 'L' && buf[0] != 'U') || (buf[1] != '+' && buf[1] != '-'))
		return n ? n : -EINVAL;
	*kind = buf[0];
	return kstrtoint(buf + 1, 10, delta);
}

// With U+2 stored and three links on the upper inode the result is 5. The fallback serves when a
// side is missing, the lower has a single link, the value is unreadable, or the sum is below 1.
unsigned int ovl_get_nlink(struct ovl_fs *ofs, struct dentry *lower, struct dentry *upper, unsigned int fallback)
{
	char buf[13];
	struct path up;
	char kind = 0;
	int delta = 0;
	long nlink;
	int err;

	if (!lower || !upper || d_inode(lower)->i_nlink == 1)
		return fallback;
	up = {ovl_upper_mnt(ofs), upper};
	err = (int)ovl_getxattr_path(ofs, &up, OVL_XATTR_NLINK, buf, sizeof(buf) - 1);
	if (err >= 0)
		err = ovl_nlink_text_parse(buf, err, &kind, &delta);
	if (err)
		goto fail;
	nlink = (long)delta + (kind == 'L' ? d_inode(lower)->i_nlink : d_inode(upper)->i_nlink);
	if (nlink >= 1)
		return (unsigned int)nlink;
fail:
	pr_warn_ratelimited("overlayfs: failed to get index nlink (%pd2, err=%i)\n", upper, err);
	return fallback;
}

static int ovl_store_nlink_delta(struct dentry *dentry, struct dentry *real, const char *format)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	char buf[13];
	int len;

	// Overlay count 3 minus real count 5 wraps as unsigned, and the cast to int makes it -2.
	len = snprintf(buf, sizeof(buf), format, (int)(d_inode(dentry)->i_nlink - d_inode(real)->i_nlink));
	if (WARN_ON(len >= (int)sizeof(buf)))
		return -EIO;
	return ovl_setxattr_plain(ofs, ovl_upper_of(dentry), OVL_XATTR_NLINK, buf, (size_t)len);
}

int ovl_store_upper_nlink_delta(struct dentry *dentry)
{
	return ovl_store_nlink_delta(dentry, ovl_upper_of(dentry), "U%+i");
}

int ovl_store_lower_nlink_delta(struct dentry *dentry)
{
	return ovl_store_nlink_delta(dentry, ovl_lower_of(dentry), "L%+i");
}

// Without an upper nothing is written, as lower layers are left alone, and success is still
// reported.
int ovl_touch_time(struct inode *inode, int flags)
{
	if (flags & 0x1) {
		struct ovl_fs *ofs = OVL_FS(inode->i_super);
		struct dentry *upper = ovl_inode_upper_dentry(inode);
		if (upper) {
			struct path up = {ovl_upper_mnt(ofs), upper};
			touch_atime(&up);
			inode->i_atime_ts = d_inode(upper)->i_atime_ts;
		}
	}
	return 0;
}

static int ovl_map_extents(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	struct inode *realinode = ovl_real_data_inode(inode);
	const struct cred *old;
	int err;

	if (!realinode)
		return -EIO;
	if (!realinode->i_op->fiemap)
		return -EOPNOTSUPP;
	old = ovl_as_mounter(inode->i_super);
	err = realinode->i_op->fiemap(realinode, fieinfo, start, len);
	revert_creds(old);
	return err;
}

static const char *ovl_read_link_target(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	const struct cred *old;
	const char *p;

	// No dentry means a walk that must not block; -ECHILD makes the caller come back in blocking
	// mode.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	old = ovl_as_mounter(inode->i_super);
	p = vfs_get_link(ovl_real_of(dentry), done);
	revert_creds(old);
	return p;
}

const struct inode_operations ovl_file_inode_operations = {
	.permission = ovl_check_permission,
	.get_inode_acl = ovl_acl_for_inode,
	.setattr = ovl_change_attr,
	.getattr = ovl_report_attr,
	.listxattr = ovl_list_xattrs,
	.fiemap = ovl_map_extents,
	.update_time = ovl_touch_time,
	.get_acl = ovl_acl_for_dentry,
	.set_acl = ovl_store_acl,
	.fileattr_set = ovl_fileattr_store,
	.fileattr_get = ovl_fileattr_fetch,
};

const struct inode_operations ovl_symlink_inode_operations = {
	.get_link = ovl_read_link_target,
	.setattr = ovl_change_attr,
	.getattr = ovl_report_attr,
	.listxattr = ovl_list_xattrs,
	.update_time = ovl_touch_time,
};

const struct inode_operations ovl_special_inode_operations = {
	.permission = ovl_check_permission,
	.get_inode_acl = ovl_acl_for_inode,
	.setattr = ovl_change_attr,
	.getattr = ovl_report_attr,
	.listxattr = ovl_list_xattrs,
	.update_time = ovl_touch_time,
	.get_acl = ovl_acl_for_dentry,
	.set_acl = ovl_store_acl,
};

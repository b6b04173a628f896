// Small routines the overlay's files share: write access and credentials
// of a mount, file-handle support of a layer, the sync status of a volatile
// mount, lower stacks, the dentry flag word, the busy mark of layer roots
// and the rename lock of the work and upper directories.
#include "overlay.h"

#include <zelvo/bitops.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/errseq.h>
#include <zelvo/exportfs.h>
#include <zelvo/file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <arch/barrier.h>
#include <uapi/fcntl.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

// Finds the real upper or lower object behind an overlay dentry or inode, and brackets the
// operations that change it. The overlay inode holds one upper dentry and an ovl_entry, whose
// lowerstack runs from the topmost lower in slot 0 to the data copy in the last slot. Plain
// lookups prefer the upper and then slot 0; the ovl_real_data_ helpers choose between the upper
// and the last slot. Copy-up progress is spread over the upper pointer, the inode's flag bits and
// the dentry's d_fsdata bits. ovl_copy_up_begin and ovl_link_change_begin take the inode's mutex,
// which ovl_copy_up_finish and ovl_link_change_end release.
int ovl_upper_want_write(struct super_block *sb) { return mnt_want_write(ovl_upper_mnt(OVL_FS(sb))); }

void ovl_upper_drop_write(struct super_block *sb) { mnt_drop_write(ovl_upper_mnt(OVL_FS(sb))); }

// Returns the credentials that were in force before; the caller must hand them to revert_creds, as
// ovl_link_change_begin does.
const struct cred *ovl_as_mounter(struct super_block *sb) { return override_creds(OVL_FS(sb)->mounter_cred); }

// Needs both options. With the index option alone, ovl_copy_up_needs_index picks just the lower
// non-directories that have several links.
bool ovl_index_everything(const struct ovl_fs *ofs) { return ofs->opts.nfs_export && ofs->opts.index; }

bool ovl_check_lower_origin(const struct ovl_fs *ofs) { return ovl_index_everything(ofs); }

// Returns 0 when file handles cannot be decoded, 1 when the filesystem decodes them but has no
// encode_fh of its own, and -1 when it has one. Callers must therefore test for nonzero, not for a
// positive value.
int ovl_fh_support(struct super_block *sb)
{
	if (!capable(CAP_DAC_READ_SEARCH))
		return 0;
	if (!sb->s_export_op || !sb->s_export_op->fh_to_dentry)
		return 0;
	return sb->s_export_op->encode_fh ? -1 : 1;
}

// Returns 1 when the caller must sync, 0 when there is nothing to do and a negative error when a
// volatile mount has lost writes. The error shows up if the upper filesystem recorded a writeback
// failure after upper_err_seq was sampled. The sample is not advanced here, so later calls go on
// reporting it.
int ovl_sync_needed(struct ovl_fs *ofs)
{
	struct vfsmount *mnt = ovl_upper_mnt(ofs);

	if (!mnt)
		return 0;
	if (!ovl_is_volatile(ofs))
		return 1;
	return errseq_check(&mnt->mnt_sb->s_wb_err, ofs->upper_err_seq);
}

struct ovl_path *ovl_paths_new(unsigned int n)
{
	if (n > (~0U) / sizeof(struct ovl_path))
		return nullptr;
	// The slots start zeroed, so ovl_paths_put can run on a partly filled stack: dput ignores a
	// null dentry.
	return (struct ovl_path *)kcalloc(n, sizeof(struct ovl_path), GFP_KERNEL);
}

void ovl_paths_copy(struct ovl_path *dst, const struct ovl_path *src, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		dst[i] = src[i];
		// Each copy holds its own dentry reference, so both stacks must be put. The layer pointer
		// is copied without a reference.
		dget(src[i].dentry);
	}
}

void ovl_paths_put(struct ovl_path *stack, unsigned int n)
{
	for (unsigned int i = 0; stack && i < n; i++)
		dput(stack[i].dentry);
}

void ovl_paths_free(struct ovl_path *stack, unsigned int n)
{
	if (!stack)
		return;
	ovl_paths_put(stack, n);
	kfree(stack);
}

struct ovl_entry *ovl_entry_new(unsigned int n)
{
	// Keeps header plus slots within 32 bits. The header size is subtracted first because the sum
	// itself could pass the limit even when the product alone does not.
	if (n > ((~0U) - sizeof(struct ovl_entry)) / sizeof(struct ovl_path))
		return nullptr;
	// Header and slots share one allocation, which is why ovl_entry_free puts the dentries but
	// calls kfree just once.
	auto *oe = (struct ovl_entry *)kzalloc(sizeof(struct ovl_entry) + n * sizeof(struct ovl_path), GFP_KERNEL);
	if (oe)
		oe->lower_count = n;
	return oe;
}

void ovl_entry_free(struct ovl_entry *oe)
{
	if (!oe)
		return;
	ovl_paths_put(oe->lowerstack, oe->lower_count);
	kfree(oe);
}

// The d_fsdata field itself serves as a bitmap and never holds a pointer here, so its address is
// what goes to set_bit. The bit operation is atomic and needs no dentry lock.
void ovl_d_flag_set(int bit, struct dentry *dentry) { set_bit(bit, (unsigned long *)&dentry->d_fsdata); }

bool ovl_d_flag_test(int bit, const struct dentry *dentry)
{
	return test_bit(bit, (const unsigned long *)&dentry->d_fsdata);
}

bool ovl_needs_reval(const struct dentry *dentry)
{
	return dentry->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE);
}

// Replaces the mask bits of the overlay dentry with the union of those bits from the upper and the
// lowers, leaving its other flags alone. If one lower has DCACHE_OP_REVALIDATE and nothing has the
// weak flag, a mask of both ends with the first set and the second cleared.
void ovl_d_flags_init(struct dentry *dentry, struct dentry *upper, struct ovl_entry *oe, unsigned int mask)
{
	unsigned int flags = 0;

	if (upper)
		flags |= upper->d_flags;
	// Stops at the first slot without a dentry. A data slot may still be empty at this point;
	// ovl_set_data_path merges its flags when it fills the slot.
	for (unsigned int i = 0; oe && i < oe->lower_count && oe->lowerstack[i].dentry; i++)
		flags |= oe->lowerstack[i].dentry->d_flags;
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags &= ~mask;
	dentry->d_flags |= flags & mask;
	spin_unlock(&dentry->d_lockref.lock);
}

bool ovl_unusable_dentry(const struct dentry *dentry)
{
	const struct inode *inode = dentry->d_inode;

	if (!inode)
		return true;
	umode_t type = inode->i_mode & S_IFMT;
	if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK && type != S_IFCHR && type != S_IFBLK &&
	    type != S_IFIFO && type != S_IFSOCK)
		return true;
	// Automount and transit-managed dentries can lead a walk elsewhere, and a private hash or
	// compare may treat differently spelled names as equal, which plain name matching across
	// layers cannot follow.
	return dentry->d_flags &
	       (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

// Recognises a whiteout as stored in a real layer, a character device numbered WHITEOUT_DEV.
// ovl_is_whiteout_dentry answers the same question for the overlay's own dentry.
bool ovl_is_real_whiteout(const struct dentry *dentry)
{
	const struct inode *inode = dentry->d_inode;

	return inode && S_ISCHR(inode->i_mode) && inode->i_devno == WHITEOUT_DEV;
}

// One lock for every real inode's busy mark: the state word has other
// writers, so the mark is set and cleared without interruption.
static DEFINE_SPINLOCK(ovl_busy_lock);

// Test and set happen under one lock hold, so two callers cannot both get true. A caller that got
// false must not call ovl_busy_release, which clears the mark no matter who set it.
bool ovl_busy_take(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	bool locked = false;

	spin_lock(&ovl_busy_lock);
	if (!(inode->i_state_bits & IST_OVL_INUSE)) {
		inode->i_state_bits |= IST_OVL_INUSE;
		locked = true;
	}
	spin_unlock(&ovl_busy_lock);
	return locked;
}

// A null or negative dentry is ignored, so a caller need not check whether it ever got that far.
void ovl_busy_release(struct dentry *dentry)
{
	struct inode *inode = dentry ? d_inode(dentry) : nullptr;

	if (!inode)
		return;
	spin_lock(&ovl_busy_lock);
	WARN_ON(!(inode->i_state_bits & IST_OVL_INUSE));
	inode->i_state_bits &= ~IST_OVL_INUSE;
	spin_unlock(&ovl_busy_lock);
}

bool ovl_busy_test(const struct dentry *dentry)
{
	const struct inode *inode = d_inode(dentry);

	return inode && (inode->i_state_bits & IST_OVL_INUSE);
}

// On 0 both directories stay locked and the caller must end with unlock_rename, as
// ovl_cleanup_index does.
int ovl_lock_work_and_upper(struct dentry *workdir, struct dentry *upperdir)
{
	// Needs its own test: lock_rename given the same directory twice simply locks it and returns
	// null, which would pass for success.
	if (workdir == upperdir)
		goto err;
	if (lock_rename(workdir, upperdir) != nullptr)
		goto err_unlock;
	return 0;

err_unlock:
	unlock_rename(workdir, upperdir);
err:
	pr_err("overlayfs: failed to lock workdir+upperdir\n");
	return -EIO;
}

struct dentry *ovl_work_dir_of(struct super_block *sb) { return OVL_FS(sb)->work_dir; }

struct dentry *ovl_index_dir_of(struct super_block *sb) { return OVL_FS(sb)->index_dir; }

bool ovl_is_opaque(const struct dentry *dentry) { return ovl_d_flag_test(OVL_D_OPAQUE, dentry); }

// The opaque bit on a dentry without an inode marks a name that was deleted; without the bit it is
// just a name that was not found.
bool ovl_is_whiteout_dentry(const struct dentry *dentry) { return !dentry->d_inode && ovl_is_opaque(dentry); }

void ovl_mark_opaque(struct dentry *dentry) { ovl_d_flag_set(OVL_D_OPAQUE, dentry); }

bool ovl_has_upper_alias(const struct dentry *dentry) { return ovl_d_flag_test(OVL_D_UPPER_ALIAS, dentry); }

void ovl_mark_upper_alias(struct dentry *dentry) { ovl_d_flag_set(OVL_D_UPPER_ALIAS, dentry); }

// The stack hangs off the inode, so hard-linked overlay dentries share it and a negative dentry
// has none.
static struct ovl_entry *ovl_entry_of(const struct dentry *dentry)
{
	return dentry->d_inode ? OVL_I(dentry->d_inode)->entry : nullptr;
}

struct dentry *ovl_upper_of(const struct dentry *dentry)
{
	return dentry->d_inode ? OVL_I(dentry->d_inode)->upper : nullptr;
}

struct dentry *ovl_lower_of(const struct dentry *dentry)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);

	return oe && oe->lower_count ? oe->lowerstack[0].dentry : nullptr;
}

const struct ovl_layer *ovl_lower_layer_of(const struct dentry *dentry)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);

	return oe && oe->lower_count ? oe->lowerstack[0].layer : nullptr;
}

// With a single lower this is the same dentry as ovl_lower_of. It can be null while the data slot
// waits for ovl_set_data_path.
struct dentry *ovl_data_of(const struct dentry *dentry)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);

	return oe && oe->lower_count ? oe->lowerstack[oe->lower_count - 1].dentry : nullptr;
}

struct dentry *ovl_real_of(const struct dentry *dentry)
{
	struct dentry *upper = ovl_upper_of(dentry);

	return upper ? upper : ovl_lower_of(dentry);
}

// The mount is filled in even when there is no upper dentry, so check the kind first, as
// ovl_real_path does.
void ovl_upper_path(const struct dentry *dentry, struct path *path)
{
	*path = {ovl_upper_mnt(OVL_FS(dentry->d_sb)), ovl_upper_of(dentry)};
}

void ovl_lower_path(const struct dentry *dentry, struct path *path)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);

	if (oe && oe->lower_count)
		*path = {oe->lowerstack[0].layer->mnt, oe->lowerstack[0].dentry};
	else
		*path = {};
}

void ovl_data_path(const struct dentry *dentry, struct path *path)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);
	struct ovl_path *last;

	*path = {};
	if (!oe || !oe->lower_count)
		return;
	last = &oe->lowerstack[oe->lower_count - 1];
	// The data layer is stored before its dentry: test the dentry first.
	struct dentry *d = READ_ONCE(last->dentry);
	if (d)
		*path = {last->layer->mnt, d};
}

// Computes the kind afresh from the current state. A file with no upper and one lower gives 0, a
// directory with three lowers and no upper gives MERGE, and an upper file whose data is still
// below gives UPPER and MERGE. ORIGIN is added only where both an upper and a lower exist.
unsigned int ovl_path_kind(const struct dentry *dentry)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);
	unsigned int lower = oe ? oe->lower_count : 0;
	unsigned int kind = 0;

	if (ovl_upper_of(dentry)) {
		kind = OVL_PATH_UPPER;
		if (lower) {
			if (test_bit(OVL_I_STABLE_INO, &OVL_I(dentry->d_inode)->flags))
				kind |= OVL_PATH_ORIGIN;
			// For a directory the bit means that entries come from several layers; for a regular
			// file it means that the upper holds metadata only.
			if (d_is_dir(dentry) || !ovl_upper_has_data(dentry->d_inode))
				kind |= OVL_PATH_MERGE;
		}
	} else if (lower > 1) {
		kind |= OVL_PATH_MERGE;
	}
	return kind;
}

unsigned int ovl_real_path(const struct dentry *dentry, struct path *path)
{
	unsigned int kind = ovl_path_kind(dentry);

	if (kind & OVL_PATH_UPPER)
		ovl_upper_path(dentry, path);
	else
		ovl_lower_path(dentry, path);
	return kind;
}

unsigned int ovl_real_data_path(const struct dentry *dentry, struct path *path)
{
	unsigned int kind = ovl_path_kind(dentry);

	WARN_ON_ONCE(d_is_dir(dentry));
	// UPPER with MERGE is a metadata-only upper, so the data comes from the last lower slot. An
	// upper directory over a lower one has the same two bits and would be sent there too, hence
	// the warning above.
	if (!(kind & OVL_PATH_UPPER) || (kind & OVL_PATH_MERGE))
		ovl_data_path(dentry, path);
	else
		ovl_upper_path(dentry, path);
	return kind;
}

struct dentry *ovl_inode_upper_dentry(struct inode *inode) { return OVL_I(inode)->upper; }

// Takes no reference on the mount or the dentry, so the path is usable only while the overlay
// inode keeps them alive. With neither upper nor lower it returns null and an empty path.
struct inode *ovl_inode_real_path(struct inode *inode, struct path *path)
{
	struct ovl_inode *oi = OVL_I(inode);

	if (oi->upper)
		*path = {ovl_upper_mnt(OVL_FS(inode->i_super)), oi->upper};
	else if (oi->entry && oi->entry->lower_count)
		*path = {oi->entry->lowerstack[0].layer->mnt, oi->entry->lowerstack[0].dentry};
	else
		*path = {};
	return path->dentry ? d_inode(path->dentry) : nullptr;
}

struct inode *ovl_upper_inode(struct inode *inode)
{
	struct dentry *upper = OVL_I(inode)->upper;

	return upper ? d_inode(upper) : nullptr;
}

struct inode *ovl_lower_inode(struct inode *inode)
{
	struct ovl_entry *oe = OVL_I(inode)->entry;

	return oe && oe->lower_count && oe->lowerstack[0].dentry ? d_inode(oe->lowerstack[0].dentry) : nullptr;
}

struct inode *ovl_real_inode(struct inode *inode)
{
	struct inode *upper = ovl_upper_inode(inode);

	return upper ? upper : ovl_lower_inode(inode);
}

struct inode *ovl_data_inode(struct inode *inode)
{
	struct ovl_entry *oe = OVL_I(inode)->entry;

	if (WARN_ON_ONCE(!S_ISREG(inode->i_mode)))
		return nullptr;
	if (!oe || !oe->lower_count || !oe->lowerstack[oe->lower_count - 1].dentry)
		return nullptr;
	return d_inode(oe->lowerstack[oe->lower_count - 1].dentry);
}

struct inode *ovl_real_data_inode(struct inode *inode)
{
	struct inode *upper = ovl_upper_inode(inode);

	return upper && ovl_upper_has_data(inode) ? upper : ovl_data_inode(inode);
}

const char *ovl_redirect_of(const struct dentry *dentry) { return OVL_I(dentry->d_inode)->redirect; }

// Takes ownership of the string, which must come from the kernel allocator since the next call
// frees it. A pointer fetched earlier through ovl_redirect_of dangles after this.
void ovl_redirect_set(struct dentry *dentry, const char *redirect)
{
	struct ovl_inode *oi = OVL_I(dentry->d_inode);

	kfree(oi->redirect);
	oi->redirect = redirect;
}

const char *ovl_data_redirect_of(struct inode *inode)
{
	return S_ISREG(inode->i_mode) ? OVL_I(inode)->data_redirect : nullptr;
}

struct ovl_dir_listing *ovl_dir_cache_of(struct inode *inode)
{
	return S_ISDIR(inode->i_mode) ? OVL_I(inode)->dir_cache : nullptr;
}

void ovl_dir_cache_set(struct inode *inode, struct ovl_dir_listing *cache) { OVL_I(inode)->dir_cache = cache; }

bool ovl_upper_has_data(struct inode *inode)
{
	struct ovl_inode *oi = OVL_I(inode);

	// Anything but a regular file, and a file with no lower, has no other place for its data. True
	// therefore does not prove that an upper exists, which is why ovl_real_data_inode tests for
	// both.
	if (!S_ISREG(inode->i_mode) || !oi->entry || !oi->entry->lower_count)
		return true;
	return test_bit(OVL_I_UPPER_DATA, &oi->flags);
}

void ovl_mark_upper_data(struct inode *inode) { set_bit(OVL_I_UPPER_DATA, &OVL_I(inode)->flags); }

u64 ovl_dir_version_of(struct inode *inode)
{
	WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
	return OVL_I(inode)->version;
}

// Only adds bits, unlike ovl_d_flags_init, which clears the mask first; flags gathered from other
// layers survive.
void ovl_reval_merge(struct dentry *dentry, struct dentry *real)
{
	unsigned int mask = DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE;

	if (!ovl_needs_reval(real))
		return;
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags |= real->d_flags & mask;
	spin_unlock(&dentry->d_lockref.lock);
}

void ovl_reval_init(struct dentry *dentry, struct dentry *upper, struct ovl_entry *oe)
{
	ovl_d_flags_init(dentry, upper, oe, DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE);
}

bool ovl_is_metacopy(const struct dentry *dentry)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);

	if (!d_is_reg(dentry))
		return false;
	if (ovl_upper_of(dentry))
		return !ovl_upper_has_data(dentry->d_inode);
	// Without an upper, a regular file with more than one slot has its metadata in slot 0 and its
	// data in the last.
	return oe && oe->lower_count > 1;
}

// Checks access explicitly because dentry_open does not test the file's mode itself. O_RDWR and
// any flag beyond the access mode and O_LARGEFILE give -EINVAL. O_NOATIME is reserved for the
// owner or a capable task, hence the test before it is added.
struct file *ovl_open_real(const struct path *path, int flags)
{
	struct inode *realinode = d_inode(path->dentry);
	int mask = PERM_OPEN;
	int err;

	if (WARN_ON_ONCE(flags & ~(O_ACCMODE | O_LARGEFILE)) || WARN_ON_ONCE((flags & O_ACCMODE) == O_RDWR))
		return (struct file *)ERR_PTR(-EINVAL);
	mask |= (flags & O_ACCMODE) == O_WRONLY ? PERM_WRITE : PERM_READ;
	err = inode_permission(mnt_idmap(path->mnt), realinode, mask);
	if (err)
		return (struct file *)ERR_PTR(err);
	// Reading through the overlay does not change the real file's access time.
	if (inode_owner_or_capable(mnt_idmap(path->mnt), realinode))
		flags |= O_NOATIME;
	return dentry_open(path, flags, current_cred());
}

// Readers of an overlay inode's copied attributes see them whole.
static DEFINE_SPINLOCK(ovl_attr_lock);

void ovl_copy_real_attrs(struct inode *inode)
{
	struct path real;
	struct inode *realinode = ovl_inode_real_path(inode, &real);

	if (!realinode)
		return;
	spin_lock(&ovl_attr_lock);
	// Owner ids are translated through the idmap of the mount the real inode was reached by, so
	// upper and lower objects may map differently.
	inode->i_owner_uid = i_uid_into_vfsuid(mnt_idmap(real.mnt), realinode);
	inode->i_owner_gid = i_gid_into_vfsgid(mnt_idmap(real.mnt), realinode);
	inode->i_mode = realinode->i_mode;
	inode->i_atime_ts = realinode->i_atime_ts;
	inode->i_mtime_ts = realinode->i_mtime_ts;
	inode->i_ctime_ts = realinode->i_ctime_ts;
	inode->i_size = realinode->i_size;
	spin_unlock(&ovl_attr_lock);
}

void ovl_dir_changed(struct dentry *dentry, bool impurity)
{
	struct inode *inode = d_inode(dentry);

	WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
	WARN_ON(!d_is_dir(dentry));
	ovl_copy_real_attrs(inode);
	// A directory that is neither merged nor affected by impurity gets fresh attributes but keeps
	// its version.
	if (test_bit(OVL_I_MERGED_DIR, &OVL_I(inode)->flags) || impurity)
		OVL_I(inode)->version++;
}

void ovl_attach_upper(struct inode *inode, struct dentry *upper)
{
	struct inode *upperinode = d_inode(upper);

	WARN_ON(OVL_I(inode)->upper);
	OVL_I(inode)->upper = upper;
	// An inode that is already hashed keeps its key; one that is not is now keyed by the address
	// of its upper inode.
	if (inode_unhashed(inode)) {
		ovl_inode_key_set(inode, upperinode);
		__insert_inode_hash(inode, (unsigned long)upperinode);
	}
}

int ovl_set_data_path(struct dentry *dentry, const struct path *datapath)
{
	struct ovl_entry *oe = ovl_entry_of(dentry);
	struct ovl_path *last;

	// With a single slot, metadata and data would share slot 0 and this store would overwrite the
	// metadata dentry.
	if (WARN_ON(!oe || oe->lower_count < 2))
		return -EIO;
	last = &oe->lowerstack[oe->lower_count - 1];
	// Readers test the dentry first, so the layer goes in before it.
	for (unsigned int i = 1; i < OVL_FS(dentry->d_sb)->layer_count; i++) {
		if (OVL_FS(dentry->d_sb)->layers[i].mnt == datapath->mnt) {
			last->layer = &OVL_FS(dentry->d_sb)->layers[i];
			break;
		}
	}
	smp_wmb();
	// The slot gets its own reference, which ovl_paths_put drops when the entry is freed.
	WRITE_ONCE(last->dentry, dget(datapath->dentry));
	ovl_reval_merge(dentry, datapath->dentry);
	return 0;
}

bool ovl_open_flags_need_data(int flags)
{
	// Adding 1 turns the access mode into separate read and write bits: O_RDONLY 0 becomes 1,
	// O_WRONLY 1 becomes 2 and O_RDWR 2 becomes 3, so testing bit 2 finds the writers. O_TRUNC
	// counts even on a read-only open because it changes the data.
	return flags && ((((flags & O_ACCMODE) + 1) & 2) || (flags & O_TRUNC));
}

bool ovl_open_needs_data_locked(struct dentry *dentry, int flags)
{
	return ovl_open_flags_need_data(flags) && !test_bit(OVL_I_UPPER_DATA, &OVL_I(d_inode(dentry))->flags);
}

bool ovl_open_needs_data(struct dentry *dentry, int flags)
{
	return ovl_open_flags_need_data(flags) && !ovl_upper_has_data(d_inode(dentry));
}

// An upper on the inode is not enough: it may have been copied up through another hard link,
// leaving this name without an upper alias. A disconnected dentry has no name to link, so it
// passes without one.
bool ovl_is_copied_up(struct dentry *dentry, int flags)
{
	return ovl_upper_of(dentry) &&
	       (ovl_has_upper_alias(dentry) || (dentry->d_flags & DCACHE_DISCONNECTED)) &&
	       !ovl_open_needs_data(dentry, flags);
}

// Returns 0 with the mutex held, and ovl_copy_up_finish must follow; 1 means nothing is left to do
// and a negative value that the wait was interrupted, both without the mutex.
int ovl_copy_up_begin(struct dentry *dentry, int flags)
{
	struct ovl_inode *oi = OVL_I(d_inode(dentry));
	int err = mutex_lock_interruptible(&oi->lock);

	if (err)
		return err;
	// Checked again under the mutex, since another task may have finished the copy-up while this
	// one waited.
	if (ovl_upper_of(dentry) && (ovl_has_upper_alias(dentry) || (dentry->d_flags & DCACHE_DISCONNECTED)) &&
	    !ovl_open_needs_data_locked(dentry, flags)) {
		mutex_unlock(&oi->lock);
		return 1;
	}
	return 0;
}

void ovl_copy_up_finish(struct dentry *dentry) { mutex_unlock(&OVL_I(d_inode(dentry))->lock); }

bool ovl_copy_up_needs_index(struct dentry *dentry)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *lower = ovl_lower_of(dentry);

	if (!lower || !ofs->index_dir)
		return false;
	if (ovl_index_everything(ofs))
		return true;
	// Names linked together in the lower layer must reach the same upper inode after copy-up, and
	// the index entry ties them to it. A link count of 1 has nothing to tie.
	return !d_is_dir(lower) && d_inode(lower)->i_nlink > 1;
}

// Returns 0 with the inode's mutex held, and ovl_link_change_end must follow; on error the mutex
// is not held and the end call must be skipped.
int ovl_link_change_begin(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	int err;

	if (WARN_ON(!inode))
		return -ENOENT;
	// An indexed lower object gets its index entry and "nlink" record first.
	if (ovl_copy_up_needs_index(dentry) && !ovl_has_upper_alias(dentry)) {
		// Comes before the mutex is taken below, because ovl_copy_up_begin takes that same mutex.
		err = ovl_copy_up_entry(dentry);
		if (err)
			return err;
	}
	err = mutex_lock_interruptible(&OVL_I(inode)->lock);
	if (err)
		return err;
	if (!d_is_dir(dentry) && test_bit(OVL_I_INDEXED, &OVL_I(inode)->flags)) {
		const struct cred *old = ovl_as_mounter(dentry->d_sb);

		err = ovl_store_upper_nlink_delta(dentry);
		revert_creds(old);
		if (err)
			mutex_unlock(&OVL_I(inode)->lock);
	}
	return err;
}

// The last name of an indexed object is gone: its index entry goes too,
// or becomes a whiteout on an exported mount so old handles read stale.
static void ovl_cleanup_index(struct dentry *dentry)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *indexdir = ofs->index_dir;
	struct dentry *upper = ovl_upper_of(dentry);
	struct dentry *index = nullptr;
	struct inode *dir = d_inode(indexdir);
	struct inode *realinode;
	// Starts out empty so that the kfree at the end is valid even if ovl_index_name fails before
	// allocating.
	struct qstr name = {};
	int err;

	err = ovl_index_name(ofs, ovl_lower_of(dentry), &name);
	if (err)
		goto fail;
	realinode = upper ? d_inode(upper) : nullptr;
	// A count of 1 is the index entry's own link. More means that other upper names still exist
	// although the overlay count fell to zero, so the entry must stay.
	if (realinode && !S_ISDIR(realinode->i_mode) && realinode->i_nlink != 1) {
		pr_warn_ratelimited("overlayfs: cleanup linked index (%pd2, ino=%lu, nlink=%u)\n", upper,
				    realinode->i_number, realinode->i_nlink);
		// Restores the overlay count without the index entry's link: an upper count of 3 leaves 2
		// names.
		set_nlink(d_inode(dentry), realinode->i_nlink - 1);
		ovl_store_upper_nlink_delta(dentry);
		goto out;
	}
	inode_lock(dir);
	index = lookup_one(ovl_upper_idmap(ofs), (const char *)name.name, indexdir, (int)name.len);
	err = PTR_ERR_OR_ZERO(index);
	if (err) {
		// Keeps the error pointer away from the dput at the end.
		index = nullptr;
	} else if (ovl_index_everything(ofs)) {
		// Must be released first: the rename lock takes this directory's lock again and would
		// deadlock.
		inode_unlock(dir);
		// The whiteout is made in the work directory and moved here.
		err = ovl_lock_work_and_upper(ofs->work_dir, indexdir);
		if (!err) {
			err = ovl_replace_with_whiteout(ofs, indexdir, index);
			unlock_rename(ofs->work_dir, indexdir);
		}
		// Skips the unlock below, as the directory lock was already given up.
		goto done;
	} else if (d_inode(index)) {
		// The lookup can succeed with a negative dentry, in which case there is nothing to remove
		// and err stays 0.
		err = ovl_cleanup_entry(ofs, dir, index);
	}
	inode_unlock(dir);
done:
	if (err)
		goto fail;
out:
	kfree(name.name);
	dput(index);
	return;
fail:
	// The link change itself is already done and this function returns nothing, so a failure is
	// only logged.
	pr_err("overlayfs: cleanup index of '%pd2' failed (%i)\n", dentry, err);
	goto out;
}

void ovl_link_change_end(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// The cleanup runs before the mutex is released, so no copy-up or link change of this inode
	// can slip in between the zero count and the removal of its index entry.
	if (test_bit(OVL_I_INDEXED, &OVL_I(inode)->flags) && !inode->i_nlink) {
		const struct cred *old = ovl_as_mounter(dentry->d_sb);

		ovl_cleanup_index(dentry);
		revert_creds(old);
	}
	mutex_unlock(&OVL_I(inode)->lock);
}

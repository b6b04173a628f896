// Resolving a name of the merged tree: the upper layer first, then the
// lower layers of the parent, following redirects of renamed directories,
// stopping at whiteouts, opaque directories and non-directories, and
// finding the data of metadata-only files at once or on first use. Also
// the dentry operations of merged-tree dentries.
#include "overlay.h"

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// A lookup carries one ovl_lookup_state down the layers: what an element sets there, such as stop,
// metacopy or a new name, steers the search in the layers below. ovl_lookup_in_layer splits
// absolute names and calls ovl_lookup_element for each component, while ovl_lookup gathers the
// hits into an entry and hands them to ovl_get_inode. Data in data-only layers is left open until
// ovl_lowerdata_ready finds and checks it, which has to happen before that data is used.
// Revalidation later asks the real dentries that the lookup recorded.
struct ovl_lookup_state {
	struct super_block *sb;
	struct vfsmount *mnt;
	// Points at the dentry's name at first and into redirect after one was followed, so it must
	// not outlive that buffer.
	const char *name;
	int name_len;
	bool is_dir;
	bool opaque;
	bool stop;
	bool last;
	char *redirect;
	// 0 for a file with its own data, positive when the data lies further down; ovl_lookup also
	// keeps the value as a size.
	int metacopy;
	bool absolute_redirect;
};

// Reads the element's redirect and makes it the name searched in the
// layers below (step 7 of an element).
static int ovl_follow_redirect(struct dentry *d, struct ovl_lookup_state *d_st, size_t prelen, const char *post)
{
	struct ovl_fs *ofs = OVL_FS(d_st->sb);
	struct path path = {d_st->mnt, d};
	size_t postlen = strlen(post);
	char *buf;

	d_st->absolute_redirect = false;
	buf = ovl_get_redirect_xattr(ofs, &path, (int)(prelen + postlen));
	if (IS_ERR_OR_NULL(buf))
		return (int)PTR_ERR_OR_ZERO(buf);
	if (buf[0] == '/') {
		d_st->absolute_redirect = true;
		// An opaque ancestor met earlier on this walk no longer applies.
		d_st->stop = false;
	} else {
		size_t s = strlen(buf);
		// Replaces just this element: for /a/b/c at b, prelen is 3 and post is /c, so redirect x
		// gives /a/x/c.
		memmove(buf + prelen, buf, s + 1);
		memcpy(buf, d_st->name, prelen);
	}
	memcpy(buf + strlen(buf), post, postlen + 1);
	// name and post may point into the old redirect, so it is freed only after both were copied.
	kfree(d_st->redirect);
	d_st->redirect = buf;
	d_st->name = buf;
	d_st->name_len = (int)strlen(buf);
	return 1;
}

// Returns 0 with *ret null when the layer has nothing usable; st then tells whether to go on
// below. A found dentry comes with a reference for the caller.
static int ovl_lookup_element(struct dentry *base, struct ovl_lookup_state *st, const char *name, int namelen,
			      size_t prelen, const char *post, struct dentry **ret, bool drop_negative)
{
	struct ovl_fs *ofs = OVL_FS(st->sb);
	bool last_element = !post[0];
	struct dentry *d;
	int err;

	d = lookup_one_unlocked(mnt_idmap(st->mnt), name, base, namelen);
	if (IS_ERR(d)) {
		err = (int)PTR_ERR(d);
		if (err == -ENOENT || err == -ENAMETOOLONG)
			goto none;
		return err;
	}
	if (!d->d_inode) {
		if (drop_negative && d->d_lockref.count == 1) {
			spin_lock(&d->d_lockref.lock);
			__d_drop(d);
			spin_unlock(&d->d_lockref.lock);
		}
		dput(d);
		goto none;
	}
	if (ovl_unusable_dentry(d)) {
		dput(d);
		return -EREMOTE;
	}
	if (ovl_is_real_whiteout(d)) {
		dput(d);
		// A whiteout hides the name in the layers below. The opaque mark lets ovl_lower_has_name
		// know later that something is hidden.
		st->stop = st->opaque = true;
		goto none;
	}
	// A metadata-only file's data must be a regular file.
	if (last_element && st->metacopy && !d_is_reg(d)) {
		dput(d);
		st->stop = true;
		goto none;
	}
	if (!d_is_dir(d)) {
		// A file cannot merge with a directory above it or lead further down a path, so the search
		// ends and the layers above keep what they found.
		if (st->is_dir || !last_element) {
			dput(d);
			st->stop = true;
			goto none;
		}
		struct path path = {st->mnt, d};
		err = ovl_check_metacopy_xattr(ofs, &path, nullptr);
		if (err < 0) {
			dput(d);
			return err;
		}
		st->metacopy = err;
		st->stop = !err;
		if (!err || st->last)
			goto found;
	} else {
		if (ovl_is_trap_inode(st->sb, d_inode(d))) {
			dput(d);
			return -ELOOP;
		}
		if (last_element)
			st->is_dir = true;
		if (st->last)
			goto found;
		struct path path = {st->mnt, d};
		if (ovl_dir_attr_is_y(ofs, &path, OVL_XATTR_OPAQUE)) {
			st->stop = true;
			// An opaque directory in the middle of a path stops the search below but does not make
			// the final object opaque.
			if (last_element)
				st->opaque = true;
			goto found;
		}
	}
	err = ovl_follow_redirect(d, st, prelen, post);
	if (err < 0) {
		dput(d);
		return err;
	}
found:
	*ret = d;
	return 0;
none:
	*ret = nullptr;
	return 0;
}

static int ovl_lookup_in_layer(struct dentry *base, struct ovl_lookup_state *st, struct dentry **ret,
			       bool drop_negative)
{
	const char *s = st->name;
	int len = st->name_len;
	struct dentry *dentry = nullptr;
	int rem;
	int err;

	if (s[0] != '/')
		return ovl_lookup_element(base, st, s, len, 0, "", ret, drop_negative);

	// An absolute redirect is walked one component at a time beneath the layer root.
	dget(base);
	// rem counts from the end of the name: a redirect may change the front but keeps the tail, so
	// s + len - rem still finds the next component after the name was swapped.
	rem = len - 1;
	for (;;) {
		const char *comp = s + len - rem;
		const char *next = strchr(comp, '/');
		if (!next)
			next = comp + strlen(comp);
		size_t thislen = (size_t)(next - comp);

		if (WARN_ON(comp[-1] != '/')) {
			dput(base);
			return -EIO;
		}
		// For /a/b the first pass gets prelen 1 and post /b, the second prelen 3 and an empty
		// post, which marks the last element.
		err = ovl_lookup_element(base, st, comp, (int)thislen, (size_t)(len - rem), next, &dentry,
					 drop_negative);
		dput(base);
		if (err)
			return err;
		if (!dentry)
			break;
		if (!next[0] || !d_is_dir(dentry))
			break;
		rem -= (int)thislen + 1;
		if (WARN_ON(rem >= len)) {
			dput(dentry);
			return -EIO;
		}
		// The name may have been replaced by a redirect on the way.
		s = st->name;
		len = st->name_len;
		base = dentry;
	}
	*ret = dentry;
	return 0;
}

// A name found nowhere ends as a negative dentry, not as an error. What was gathered on the way is
// freed at the end unless ovl_get_inode has taken it over.
struct dentry *ovl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct super_block *sb = dentry->d_sb;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *parent = dentry->d_parent;
	struct ovl_entry *poe = OVL_I(d_inode(parent))->entry;
	struct ovl_entry *roe = OVL_I(d_inode(sb->s_root))->entry;
	struct ovl_entry *use = poe;
	struct dentry *upperdir = ovl_upper_of(parent);
	struct dentry *upperdentry = nullptr;
	struct ovl_path *stack = nullptr;
	struct ovl_path *origin_path = nullptr;
	struct dentry *origin = nullptr;
	struct dentry *index = nullptr;
	unsigned int ctr = 0;
	char *upperredirect = nullptr;
	bool upperopaque = false;
	bool uppermetacopy = false;
	int metacopy_size = 0;
	struct inode *inode = nullptr;
	struct ovl_entry *oe = nullptr;
	const struct cred *old;
	struct ovl_lookup_state st = {};
	int err;

	(void)dir;
	(void)flags;
	if ((long)dentry->d_name.len > ofs->name_max)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	old = ovl_as_mounter(sb);
	st.sb = sb;
	st.name = (const char *)dentry->d_name.name;
	st.name_len = (int)dentry->d_name.len;
	st.last = !ovl_redirect_follow(ofs) && !(poe && poe->lower_count);

	if (upperdir) {
		st.mnt = ovl_upper_mnt(ofs);
		err = ovl_lookup_in_layer(upperdir, &st, &upperdentry, true);
		if (err)
			goto out;
		if (upperdentry && upperdentry->d_op && upperdentry->d_op->d_real) {
			err = -EREMOTE;
			goto out_put_upper;
		}
		// A plain upper file is not searched for by name below, so its lower origin comes from the
		// stored handle.
		if (upperdentry && !d_is_dir(upperdentry)) {
			struct ovl_fh *fh = ovl_get_fh(ofs, upperdentry, OVL_XATTR_ORIGIN);
			if (IS_ERR(fh)) {
				err = (int)PTR_ERR(fh);
				goto out_put_upper;
			}
			if (fh) {
				err = ovl_check_origin_fh(ofs, fh, false, upperdentry, &origin_path);
				kfree(fh);
				// An origin that no longer decodes is no origin.
				if (err && err != -ESTALE)
					goto out_put_upper;
				err = 0;
			}
			if (st.metacopy) {
				uppermetacopy = true;
				metacopy_size = st.metacopy;
			}
		}
		if (st.redirect) {
			err = -ENOMEM;
			// Copied, because st.redirect may be replaced in the lower layers while the inode
			// keeps the upper's own.
			upperredirect = kstrdup(st.redirect, GFP_KERNEL);
			if (!upperredirect)
				goto out_put_upper;
			if (st.redirect[0] == '/')
				use = roe;
		}
		upperopaque = st.opaque;
	}

	if (!st.stop && use && use->lower_count) {
		err = -ENOMEM;
		// A layer adds at most one object, and data-only layers are counted too, which leaves room
		// for the empty data slot.
		stack = ovl_paths_new(ofs->layer_count - 1);
		if (!stack)
			goto out_put_upper;
	}
	for (unsigned int i = 0; !st.stop && use && i < use->lower_count; i++) {
		struct ovl_path lower = use->lowerstack[i];
		struct dentry *d = nullptr;

		// With redirects followed, the root's lowest layer counts as last, since a redirect can
		// lead to layers the parent lacks. With data-only layers a file is not marked last, so
		// that its redirect into them is still read.
		if (!ovl_redirect_follow(ofs))
			st.last = i == use->lower_count - 1;
		else if (st.is_dir || !ofs->data_layer_count)
			st.last = lower.layer->pos == (int)roe->lower_count;
		st.mnt = lower.layer->mnt;
		err = ovl_lookup_in_layer(lower.dentry, &st, &d, false);
		if (err)
			goto out_put;
		if (!d)
			continue;
		if ((uppermetacopy || st.metacopy) && !ofs->opts.metacopy) {
			dput(d);
			pr_warn_ratelimited("overlayfs: refusing to follow metacopy origin for (%pd2)\n", dentry);
			err = -EPERM;
			goto out_put;
		}
		// An upper directory merged for the first time remembers its lower part.
		if (upperdentry && !ctr && d_is_dir(d) && !ofs->no_xattr) {
			struct path up = {ovl_upper_mnt(ofs), upperdentry};
			if (!ovl_has_origin_attr(ofs, &up)) {
				err = ovl_upper_want_write(sb);
				if (!err) {
					err = ovl_store_origin(ofs, d, upperdentry);
					if (!err)
						err = ovl_mark_impure(parent, upperdentry->d_parent);
					ovl_upper_drop_write(sb);
				}
				if (err) {
					dput(d);
					goto out_put;
				}
			}
		}
		// The first object below an upper one must be the origin the upper names.
		if (upperdentry && !ctr &&
		    ((d_is_dir(d) && ovl_check_lower_origin(ofs)) ||
		     (!d_is_dir(d) && ofs->opts.index && origin_path))) {
			err = ovl_verify_set_fh(ofs, upperdentry, OVL_XATTR_ORIGIN, d, false, false);
			if (err) {
				bool dir = d_is_dir(d);
				dput(d);
				if (dir) {
					// The upper directory is used unmerged.
					err = 0;
					break;
				}
				goto out_put;
			}
			origin = d;
		}
		if (!upperdentry && !d_is_dir(d) && !ctr)
			metacopy_size = st.metacopy;
		if (st.metacopy && ctr) {
			// Only the topmost metadata-only object stays; the search goes on for the data.
			dput(d);
		} else {
			stack[ctr].dentry = d;
			stack[ctr].layer = lower.layer;
			ctr++;
		}
		if (st.redirect && !ovl_redirect_follow(ofs)) {
			pr_warn_ratelimited("overlayfs: refusing to follow redirect for (%pd2)\n", dentry);
			err = -EPERM;
			goto out_put;
		}
		if (st.stop)
			break;
		if (st.redirect && st.redirect[0] == '/' && use != roe) {
			// Continue from the root's stack at the layer below this one.
			use = roe;
			// Slot n of the root's stack is layer n + 1. After a hit in layer 2, i becomes 1, the
			// loop raises it to 2, and layer 3 comes next.
			i = (unsigned int)lower.layer->pos - 1;
		}
	}

	if (st.metacopy && ctr && ofs->data_layer_count && st.absolute_redirect) {
		// The data lives in a data-only layer: its entry is filled on first use.
		st.metacopy = 0;
		// The slot stays empty; its null dentry marks the data as not found yet.
		ctr++;
	}
	if (st.metacopy || (uppermetacopy && !ctr)) {
		pr_warn_ratelimited("overlayfs: metacopy with no lower data found - abort lookup (%pd2)\n", dentry);
		err = -EIO;
		goto out_put;
	}

	// A lower object is its own origin. An upper directory has one only if its lower part was
	// verified above, and otherwise gets no index lookup.
	if (!origin)
		origin = upperdentry ? (origin_path ? origin_path[0].dentry : nullptr) : (ctr ? stack[0].dentry : nullptr);
	if (upperdentry && !ctr && origin_path && !d_is_dir(upperdentry)) {
		// The upper file's decoded origin is its lower object.
		if (!stack) {
			stack = origin_path;
			origin_path = nullptr;
		} else {
			stack[0] = origin_path[0];
			// The stack owns the reference now; clearing the slot keeps origin_path's release from
			// dropping it too.
			origin_path[0].dentry = nullptr;
		}
		ctr = 1;
	}
	if (origin && ofs->index_dir && (!d_is_dir(origin) || ovl_index_everything(ofs))) {
		index = ovl_lookup_index(ofs, upperdentry, origin, true);
		if (IS_ERR(index)) {
			err = (int)PTR_ERR(index);
			index = nullptr;
			goto out_put;
		}
	}

	if (ctr) {
		err = -ENOMEM;
		oe = ovl_entry_new(ctr);
		if (!oe)
			goto out_put;
		// The entry needs references of its own, as the stack is freed on success as well as on
		// failure.
		ovl_paths_copy(oe->lowerstack, stack, ctr);
	}
	if (upperopaque)
		ovl_mark_opaque(dentry);
	// Set before an index entry can stand in for the upper, as it means the upper was found under
	// this name.
	if (upperdentry)
		ovl_mark_upper_alias(dentry);
	if (!upperdentry && index) {
		// An indexed object without upper name: the index entry is its upper.
		struct path ipath = {ovl_upper_mnt(ofs), index};
		upperdentry = dget(index);
		upperredirect = ovl_get_redirect_xattr(ofs, &ipath, 0);
		if (IS_ERR(upperredirect)) {
			err = (int)PTR_ERR(upperredirect);
			upperredirect = nullptr;
			goto out_put;
		}
		err = ovl_check_metacopy_xattr(ofs, &ipath, nullptr);
		if (err < 0)
			goto out_put;
		uppermetacopy = err > 0;
		metacopy_size = err;
		err = 0;
	}

	if (upperdentry || ctr) {
		struct ovl_inode_args args = {};
		// An empty last slot means the redirect goes to the inode for ovl_lookup_lazy_data.
		bool data_lazy = ctr > 1 && !d_is_dir(stack[0].dentry) && !stack[ctr - 1].dentry;

		args.upper = upperdentry;
		args.entry = oe;
		args.index = index;
		args.redirect = upperredirect;
		if (data_lazy) {
			args.data_redirect = st.redirect;
			st.redirect = nullptr;
		}
		// ovl_get_inode consumes these even when it fails, so the locals are cleared to keep the
		// error path from freeing them again.
		upperdentry = nullptr;
		upperredirect = nullptr;
		oe = nullptr;
		inode = ovl_get_inode(sb, &args);
		if (IS_ERR(inode)) {
			err = (int)PTR_ERR(inode);
			inode = nullptr;
			goto out_put;
		}
		if (ovl_upper_of(dentry) || OVL_I(inode)->upper) {
			if (!uppermetacopy)
				ovl_mark_upper_data(inode);
		}
		// A mark larger than the bare minimum carries a digest, which ovl_check_data_digest looks
		// for.
		if (metacopy_size > OVL_METACOPY_MIN_SIZE)
			set_bit(OVL_I_DIGEST_SET, &OVL_I(inode)->flags);
	}
	ovl_reval_init(dentry, inode ? OVL_I(inode)->upper : nullptr, inode ? OVL_I(inode)->entry : nullptr);
	revert_creds(old);
	ovl_paths_free(stack, ctr);
	ovl_paths_free(origin_path, 1);
	dput(index);
	kfree(st.redirect);
	return d_splice_alias(inode, dentry);

out_put:
	ovl_paths_free(stack, ctr);
	dput(index);
	if (oe)
		ovl_entry_free(oe);
out_put_upper:
	ovl_paths_free(origin_path, 1);
	dput(upperdentry);
	kfree(upperredirect);
out:
	kfree(st.redirect);
	revert_creds(old);
	return (struct dentry *)ERR_PTR(err);
}

// Tells whether a lower object would show through if the upper name went away.
bool ovl_lower_has_name(struct dentry *dentry)
{
	struct ovl_entry *poe = OVL_I(d_inode(dentry->d_parent))->entry;
	const struct cred *old;
	bool positive = false;

	// With no object in view, a lower one exists only if a whiteout hides it, which ovl_lookup
	// recorded as the opaque mark.
	if (!dentry->d_inode)
		return ovl_is_opaque(dentry);
	if (!ovl_upper_of(dentry))
		return true;
	old = ovl_as_mounter(dentry->d_sb);
	for (unsigned int i = 0; poe && i < poe->lower_count; i++) {
		struct ovl_path *lp = &poe->lowerstack[i];
		struct dentry *d = lookup_one_positive_unlocked(mnt_idmap(lp->layer->mnt),
								(const char *)dentry->d_name.name, lp->dentry,
								(int)dentry->d_name.len);
		if (IS_ERR(d)) {
			if (PTR_ERR(d) != -ENOENT && PTR_ERR(d) != -ENAMETOOLONG) {
				// A name that cannot be checked counts as present.
				positive = true;
				break;
			}
			continue;
		}
		// The first layer holding the name decides; a whiteout there hides those below.
		positive = !ovl_is_real_whiteout(d);
		dput(d);
		break;
	}
	revert_creds(old);
	return positive;
}

// Start with 0 and pass each result back until it is -1. With an upper and two lower layers the
// results are 1, 2, -1; without the upper, 0 already yields the first lower path and returns 2.
int ovl_next_real_path(int idx, struct dentry *dentry, struct path *path)
{
	struct ovl_entry *oe = OVL_I(d_inode(dentry))->entry;
	int count = oe ? (int)oe->lower_count : 0;

	BUG_ON(idx < 0);
	if (idx == 0) {
		ovl_upper_path(dentry, path);
		if (path->dentry)
			return count ? 1 : -1;
		idx++;
	}
	BUG_ON(idx > count);
	*path = {oe->lowerstack[idx - 1].layer->mnt, oe->lowerstack[idx - 1].dentry};
	return idx < count ? idx + 1 : -1;
}

// Finds the data of a metadata-only file redirected into a data-only layer.
static int ovl_lookup_lazy_data(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	const char *redirect = ovl_data_redirect_of(inode);
	struct path datapath = {};
	const struct cred *old;
	int err;

	if (!redirect || ovl_data_of(dentry))
		return 0;
	if (redirect[0] != '/')
		return -EIO;
	err = mutex_lock_interruptible(&OVL_I(inode)->lock);
	if (err)
		return err;
	err = 0;
	// Another task may have found the data while this one waited for the lock.
	if (ovl_data_of(dentry))
		goto out;
	old = ovl_as_mounter(dentry->d_sb);
	err = -ENOENT;
	// Data-only layers sit at the end: with five layers, two of them data-only, 3 and 4 are tried
	// in that order.
	for (unsigned int i = ofs->layer_count - ofs->data_layer_count; i < ofs->layer_count; i++) {
		struct ovl_layer *layer = &ofs->layers[i];
		// Resolved beneath the layer's root, without symlinks or mount crossings, so the redirect
		// stays within its layer.
		int e = vfs_path_lookup(layer->mnt->mnt_root, layer->mnt, redirect,
					WALK_BENEATH | WALK_NO_SYMLINKS | WALK_NO_XDEV, &datapath);
		if (e) {
			err = e;
			continue;
		}
		if (ovl_unusable_dentry(datapath.dentry)) {
			err = -EREMOTE;
		} else if (!d_is_reg(datapath.dentry)) {
			err = -ENOENT;
		} else {
			err = 0;
			break;
		}
		path_put(&datapath);
		datapath = {};
	}
	revert_creds(old);
	if (!err) {
		err = ovl_set_data_path(dentry, &datapath);
		path_put(&datapath);
	}
	if (err)
		pr_warn_ratelimited("overlayfs: lazy lowerdata lookup failed (%pd2, err=%i)\n", dentry, err);
out:
	mutex_unlock(&OVL_I(inode)->lock);
	return err;
}

// The data digest of a metadata-only file, when the mount asks for one.
static int ovl_check_data_digest(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct path metapath, datapath;
	const struct cred *old;
	int err;

	// A passed check is remembered on the inode, so later calls return here at once.
	if (ofs->opts.verity_mode == OVL_VERITY_OFF || !ovl_is_metacopy(dentry) ||
	    test_bit(OVL_I_DIGEST_OK, &OVL_I(inode)->flags))
		return 0;
	if (!test_bit(OVL_I_DIGEST_SET, &OVL_I(inode)->flags)) {
		if (ofs->opts.verity_mode == OVL_VERITY_REQUIRE) {
			pr_warn_ratelimited("overlayfs: metacopy file '%pd' has no digest specified\n", dentry);
			return -EIO;
		}
		return 0;
	}
	ovl_data_path(dentry, &datapath);
	ovl_real_path(dentry, &metapath);
	if (!datapath.dentry || !metapath.dentry)
		return -EIO;
	err = mutex_lock_interruptible(&OVL_I(inode)->lock);
	if (err)
		return err;
	if (!test_bit(OVL_I_DIGEST_OK, &OVL_I(inode)->flags)) {
		old = ovl_as_mounter(dentry->d_sb);
		err = ovl_validate_verity(ofs, &metapath, &datapath);
		revert_creds(old);
		if (!err)
			set_bit(OVL_I_DIGEST_OK, &OVL_I(inode)->flags);
	}
	mutex_unlock(&OVL_I(inode)->lock);
	return err;
}

// The order matters: the digest check needs the data path that the lazy lookup fills in.
int ovl_lowerdata_ready(struct dentry *dentry)
{
	int err = ovl_lookup_lazy_data(dentry);

	return err ? err : ovl_check_data_digest(dentry);
}

static int ovl_revalidate_real(struct dentry *d, unsigned int flags, bool weak)
{
	int ret = 1;

	if (!d->d_op)
		return 1;
	if (weak) {
		if (d->d_flags & DCACHE_OP_WEAK_REVALIDATE)
			ret = d->d_op->d_weak_revalidate(d, flags);
	} else if (d->d_flags & DCACHE_OP_REVALIDATE) {
		ret = d->d_op->d_revalidate(d, flags);
		if (!ret) {
			if (!(flags & WALK_RCU))
				d_invalidate(d);
			// 0 would drop just the overlay dentry, but it is the real object below that went
			// stale.
			ret = -ESTALE;
		}
	}
	return ret;
}

static int ovl_revalidate(struct dentry *dentry, unsigned int flags, bool weak)
{
	struct inode *inode = d_inode_rcu(dentry);
	struct ovl_entry *oe;
	struct dentry *upper;
	int ret = 1;

	// A lock-free walk may meet a dentry before its inode.
	if (!inode)
		return -ECHILD;
	oe = OVL_I(inode)->entry;
	upper = OVL_I(inode)->upper;
	if (upper)
		ret = ovl_revalidate_real(upper, flags, weak);
	// Stops at the first dentry that fails; an empty data slot is skipped.
	for (unsigned int i = 0; ret > 0 && oe && i < oe->lower_count; i++)
		if (oe->lowerstack[i].dentry)
			ret = ovl_revalidate_real(oe->lowerstack[i].dentry, flags, weak);
	return ret;
}

static int ovl_d_revalidate(struct dentry *dentry, unsigned int flags) { return ovl_revalidate(dentry, flags, false); }

static int ovl_d_weak_revalidate(struct dentry *dentry, unsigned int flags)
{
	return ovl_revalidate(dentry, flags, true);
}

// For a regular file, finds the real dentry with the given inode, or the one holding the data when
// inode is null. If none fits, it warns and returns the overlay dentry.
static struct dentry *ovl_d_real(struct dentry *dentry, const struct inode *inode)
{
	struct dentry *real = nullptr, *upper;

	if (inode && d_inode(dentry) == inode)
		return dentry;
	if (!d_is_reg(dentry)) {
		if (!inode || inode == d_inode(dentry))
			return dentry;
		goto bug;
	}
	upper = ovl_upper_of(dentry);
	// Asked for no inode in particular, a metadata-only upper is no answer: the data is below.
	if (upper && inode == d_inode(upper))
		return upper;
	if (upper && !inode && ovl_upper_has_data(d_inode(dentry)))
		return upper;
	// May look up and verify the data now, so it can block on the inode's lock.
	if (ovl_lowerdata_ready(dentry))
		goto bug;
	real = ovl_data_of(dentry);
	if (!real)
		goto bug;
	// The lower layer may be stacked itself, so the question is passed further down.
	if (real->d_op && real->d_op->d_real)
		real = real->d_op->d_real(real, inode);
	if (!inode || inode == d_inode(real))
		return real;
bug:
	WARN(1, "%s(%pd4, %s:%lu): real dentry (%p/%lu) not found\n", "ovl_d_real", dentry,
	     inode ? inode->i_super->s_id : "NULL", inode ? inode->i_number : 0, real,
	     real && d_inode(real) ? d_inode(real)->i_number : 0);
	return dentry;
}

struct dentry *ovl_d_real_of(struct dentry *dentry) { return ovl_d_real(dentry, nullptr); }

const struct dentry_operations ovl_dentry_operations = {
	.d_revalidate = ovl_d_revalidate,
	.d_weak_revalidate = ovl_d_weak_revalidate,
	.d_real = ovl_d_real,
};

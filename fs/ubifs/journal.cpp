/*
 * Journal heads and journal writers. Every change of content packs all
 * the nodes it touches into one buffer, reserves room for it in a journal
 * head (GC, base or data), appends it through the head's write-buffer as
 * one node group, and only then points the index at the new nodes and
 * counts the old ones as dirt. A mount after a power cut replays a group
 * whole or not at all. A reservation that finds no room runs garbage
 * collection, and commits when the log or the journal is full.
 */
#include <zelvo/dump_stack.h>
#include <zelvo/random.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/user_namespace.h>

#include "key.h"
#include "misc.h"

/* Reservations that give up after this many commits are a budgeting fault. */
#define MAX_CMT_RETRIES 128
/* From this many commits on, a reservation warns. */
#define WARN_CMT_RETRIES 32
/* Another writer may have switched the head while GC found nothing: look twice more. */
#define MAX_NOSPC_RETRIES 2

// Gives back an LEB that a reservation took but will not write to: free and dirty counts stay as
// they are and just the taken mark is cleared. Without this the LEB would stay reserved with no
// head using it.
int ubifs_return_leb(struct ubifs_info *c, int lnum)
{
	return ubifs_change_one_lp(c, lnum, (int)LPROPS_NC, (int)LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

// Adds len bytes to the dirty count of LEB lnum and leaves its free count and flags alone. The
// journal writers call it for nodes that are obsolete as soon as they are written, such as
// deletion entries, which the index does not point at.
int ubifs_add_dirt(struct ubifs_info *c, int lnum, int len)
{
	return ubifs_update_one_lp(c, lnum, (int)LPROPS_NC, len, 0, 0);
}

/* The entry type code of a file mode. */
static u8 get_dent_type(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
		return UBIFS_ITYPE_REG;
	case S_IFDIR:
		return UBIFS_ITYPE_DIR;
	case S_IFLNK:
		return UBIFS_ITYPE_LNK;
	case S_IFBLK:
		return UBIFS_ITYPE_BLK;
	case S_IFCHR:
		return UBIFS_ITYPE_CHR;
	case S_IFIFO:
		return UBIFS_ITYPE_FIFO;
	case S_IFSOCK:
		return UBIFS_ITYPE_SOCK;
	default:
		// A mode without a known file type is a caller's fault; stopping here keeps a bogus type
		// code out of an entry node.
		BUG();
	}
	return 0;
}

/* Synchronous inode: the mount or the inode asks for every change on flash at once. */
static int inode_is_sync(const struct inode *inode)
{
	return IS_SYNC(inode);
}

/* Synchronous directory: changes of its entries reach the flash at once. */
static int dir_is_sync(const struct inode *dir)
{
	// Mount or directory alone is enough, and the general sync flag counts as much as the one for
	// entries. The attribute writers pass the host inode here, whatever its own type.
	return (dir->i_super->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) ||
	       (dir->i_attr_flags & (IFL_SYNC | IFL_DIRSYNC));
}

/* Finds room for len bytes in head jhead; on success the head's io_mutex is held. */
static int reserve_space(struct ubifs_info *c, int jhead, int len)
{
	// Room is looked for in three places in turn: the head's current LEB, another LEB with enough
	// free space, and an LEB emptied by GC. Every error return leaves the head's mutex released,
	// so a caller must not call release_head after a failure.
	int err, err1, retries = 0, avail, lnum, offs;
	struct ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
	/* The base head fills partly used LEBs first; data goes to whole ones. */
	int squeeze = jhead == BASEHD;

	ubifs_assert(c, !c->ro_media && !c->ro_mount);
again:
	mutex_lock(&wbuf->io_mutex);
	// Tested anew in each round under the mutex, since another writer may have failed and turned
	// the file system read-only while this one waited.
	if (c->ro_error) {
		err = -EROFS;
		goto out_unlock;
	}
	// What is left behind the bytes already on flash and those still in the buffer: an LEB of
	// 131072 bytes with offs 4096 and used 512 has 126464 left. An lnum of -1 means the head has
	// no LEB yet, so the figure counts for nothing then.
	avail = c->leb_size - wbuf->offs - wbuf->used;
	if (wbuf->lnum != -1 && avail >= len)
		return 0;

	// On success offs is where the free space of the found LEB starts. Only -ENOSPC leads on to
	// garbage collection; other errors end the reservation.
	lnum = ubifs_find_free_space(c, len, &offs, squeeze);
	if (lnum >= 0)
		goto out;
	err = lnum;
	if (err != -ENOSPC)
		goto out_unlock;

	/* GC takes the GC head's mutex itself. */
	mutex_unlock(&wbuf->io_mutex);
	// A result of zero or more is an LEB emptied as a whole, hence the offset 0 further down. On
	// -ENOSPC the whole search starts over, at most twice, so GC runs up to three times before the
	// error goes to the caller.
	lnum = ubifs_garbage_collect(c, 0);
	if (lnum < 0) {
		err = lnum;
		if (err != -ENOSPC)
			return err;
		if (retries++ < MAX_NOSPC_RETRIES)
			goto again;
		return err;
	}

	mutex_lock(&wbuf->io_mutex);
	// The mutex was free during GC, so the head may have moved or filled; the earlier figure must
	// not be reused.
	avail = c->leb_size - wbuf->offs - wbuf->used;
	if (wbuf->lnum != -1 && avail >= len) {
		/* Another writer switched the head meanwhile. */
		err = ubifs_return_leb(c, lnum);
		if (err)
			goto out_unlock;
		return 0;
	}
	offs = 0;

out:
	/* The old bud reaches the flash before the log names the new one: only a head's last bud may be damaged. */
	err = ubifs_wbuf_sync_nolock(wbuf);
	if (err)
		goto out_return;
	// An -EAGAIN from here travels up to make_reservation, which answers it with a commit and a
	// new attempt.
	err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
	if (err)
		goto out_return;
	// From here on the log names the LEB as a bud of this head, so a failed seek must not give it
	// back: the error path only unlocks.
	err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
	if (err)
		goto out_unlock;
	return 0;

out_unlock:
	mutex_unlock(&wbuf->io_mutex);
	return err;

out_return:
	ubifs_assert(c, err < 0);
	// The LEB was taken but did not become a bud, so its mark is cleared. If that fails too, the
	// new error replaces -EAGAIN, because -EAGAIN would make the caller commit and retry over a
	// real failure; any other first error is kept.
	err1 = ubifs_return_leb(c, lnum);
	if (err1 && err == -EAGAIN)
		err = err1;
	mutex_unlock(&wbuf->io_mutex);
	return err;
}

/*
 * Reserves len bytes in head jhead, committing when the log or journal is
 * full. On success commit_sem is held for reading and the head's io_mutex
 * taken, until release_head and finish_reservation.
 */
static int make_reservation(struct ubifs_info *c, int jhead, int len)
{
	int err, cmt_retries = 0, nospc_retries = 0;

again:
	// The semaphore comes before the head's mutex and is held until finish_reservation, which
	// keeps commits out between the journal write and the index update. It must be dropped before
	// ubifs_run_commit below.
	down_read(&c->commit_sem);
	err = reserve_space(c, jhead, len);
	if (!err)
		return 0;
	up_read(&c->commit_sem);

	/* A commit may turn dirt into space that GC can then collect. */
	if (err == -ENOSPC && nospc_retries++ < MAX_NOSPC_RETRIES)
		err = -EAGAIN;
	// A lasting -ENOSPC thus gets three passes through reserve_space with two commits in between,
	// while -EAGAIN from reserve_space itself is bounded only by the commit counter.
	if (err != -EAGAIN)
		goto out;

	// The counter holds the commits already run for this reservation. Both tests are strict, so
	// warnings start at 33 and the reservation gives up at 129.
	if (cmt_retries > MAX_CMT_RETRIES) {
		ubifs_err(c, "stuck in space allocation");
		err = -ENOSPC;
		goto out;
	}
	if (cmt_retries > WARN_CMT_RETRIES)
		ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);

	cmt_retries += 1;
	// A failed commit ends the reservation at once, without the message and the space dump below,
	// and with nothing held.
	err = ubifs_run_commit(c);
	if (err)
		return err;
	goto again;

out:
	ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
	if (err == -ENOSPC) {
		/* Budgeting promised the room: show how the space is spent. */
		down_write(&c->commit_sem);
		dump_stack();
		ubifs_dump_budg(c, &c->bi);
		ubifs_dump_lprops(c);
		dbg_check_lprops(c);
		up_write(&c->commit_sem);
	}
	return err;
}

// Opens the head to other writers while commit_sem stays held, so the slower index update does not
// block the head. Call it only after write_head and after the inodes are noted on the
// write-buffer, as both rely on the mutex.
static inline void release_head(struct ubifs_info *c, int jhead)
{
	mutex_unlock(&c->jheads[jhead].wbuf.io_mutex);
}

// Lets commits run again. Call it once the index and the dirt counts match what was written, or
// after the switch to read-only mode; an earlier call would let a commit see one without the
// other.
static inline void finish_reservation(struct ubifs_info *c)
{
	up_read(&c->commit_sem);
}

/* Appends buf to head jhead; lnum:offs is where its first node lands. */
static int write_head(struct ubifs_info *c, int jhead, void *buf, int len, int *lnum, int *offs, int sync)
{
	// The caller must hold the head's mutex from make_reservation. The position is taken before
	// the write moves it: offs 4096 with used 512 puts the first node at 4608. The callers work
	// out the place of each further node by adding aligned lengths to it.
	struct ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;

	ubifs_assert(c, jhead != GCHD);
	*lnum = wbuf->lnum;
	*offs = wbuf->offs + wbuf->used;
	int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
	if (err)
		return err;
	// Without sync the tail of the group may stay in the write-buffer after a successful return.
	if (sync)
		err = ubifs_wbuf_sync_nolock(wbuf);
	return err;
}

/* An inode node of inode as a group member; an inode without links goes without its data. */
static void pack_inode(struct ubifs_info *c, struct ubifs_ino_node *ino, const struct inode *inode, int last)
{
	const struct ubifs_inode *ui = ubifs_inode(inode);
	struct user_namespace *ns = inode->i_super->s_user_ns;
	union ubifs_key key;
	int data_len = 0;

	ino->ch.node_type = UBIFS_INO_NODE;
	ino_key_init(c, &key, inode->i_number);
	key_write(c, &key, ino->key);
	ino->creat_sqnum = cpu_to_le64(ui->creat_sqnum);
	ino->atime_sec = cpu_to_le64((u64)inode->i_atime_ts.tv_sec);
	ino->atime_nsec = cpu_to_le32((u32)inode->i_atime_ts.tv_nsec);
	ino->ctime_sec = cpu_to_le64((u64)inode->i_ctime_ts.tv_sec);
	ino->ctime_nsec = cpu_to_le32((u32)inode->i_ctime_ts.tv_nsec);
	ino->mtime_sec = cpu_to_le64((u64)inode->i_mtime_ts.tv_sec);
	ino->mtime_nsec = cpu_to_le32((u32)inode->i_mtime_ts.tv_nsec);
	ino->uid = cpu_to_le32(from_kuid(ns, inode->i_owner_uid));
	ino->gid = cpu_to_le32(from_kgid(ns, inode->i_owner_gid));
	ino->mode = cpu_to_le32(inode->i_mode);
	ino->flags = cpu_to_le32((u32)ui->flags);
	// The size written is ui_size, the file system's own copy, and the callers set synced_i_size
	// from the same field after the write.
	ino->size = cpu_to_le64((u64)ui->ui_size);
	ino->nlink = cpu_to_le32(inode->i_nlink);
	ino->compr_type = cpu_to_le16((u16)ui->compr_type);
	ino->data_len = cpu_to_le32((u32)ui->data_len);
	ino->xattr_cnt = cpu_to_le32(ui->xattr_cnt);
	ino->xattr_size = cpu_to_le32(ui->xattr_size);
	ino->xattr_names = cpu_to_le32(ui->xattr_names);
	memset(ino->padding1, 0, sizeof(ino->padding1));
	memset(ino->padding2, 0, sizeof(ino->padding2));

	// The data_len field above keeps the full count even when the data is left out. Callers must
	// therefore size the node of an inode without links as UBIFS_INO_NODE_SZ alone, or the offsets
	// of the nodes after it would be wrong.
	if (inode->i_nlink) {
		memcpy(ino->data, ui->data, (size_t)ui->data_len);
		data_len = ui->data_len;
	}
	ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

/* An inode that loses its last link in a write is listed as an orphan before the write. */
static int list_orphan(struct ubifs_info *c, const struct inode *inode)
{
	// Callers hold commit_sem through their reservation, so the commit number cannot change
	// between the listing and the note of it. ubifs_jnl_delete_inode later compares del_cmtno with
	// the current number to see whether a commit came in between.
	int err = ubifs_orphan_add(c, inode->i_number);

	if (!err)
		ubifs_inode(inode)->del_cmtno = c->cmt_no;
	return err;
}

/* A written inode no longer holds its dirty-inode budget. */
static void mark_inode_clean(struct ubifs_info *c, struct ubifs_inode *ui)
{
	// A clean inode holds no budget, so the test keeps the same budget from being released twice
	// when an inode takes part in several writes.
	if (ui->dirty)
		ubifs_release_dirty_inode_budget(c, ui);
	ui->dirty = 0;
}

/* The key of name nm under inode inum: a directory or an extended-attribute entry. */
static void entry_key(struct ubifs_info *c, union ubifs_key *key, unsigned long inum,
		      const struct ubifs_entry_name *nm, int xent)
{
	u32 hash = c->key_hash(nm->name, nm->len);

	// A hash with bits outside the mask would spill into the other parts of the key and index the
	// entry in the wrong place.
	ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
	if (xent)
		xent_key_init_hash(c, key, inum, hash);
	else
		dent_key_init_hash(c, key, inum, hash);
}

/*
 * An entry node at dent: name nm under parent, naming inum of type; with
 * cookie the double-hash cookie is drawn. Its length is returned.
 */
static int pack_entry(struct ubifs_info *c, struct ubifs_dent_node *dent, unsigned long parent,
		      const struct ubifs_entry_name *nm, unsigned long inum, u8 type, int xent, int cookie)
{
	union ubifs_key key;
	// The terminating zero counts towards the node's length but not towards nlen: a name of 5
	// bytes takes UBIFS_DENT_NODE_SZ + 6.
	int len = UBIFS_DENT_NODE_SZ + nm->len + 1;

	dent->ch.node_type = xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
	entry_key(c, &key, parent, nm, xent);
	key_write(c, &key, dent->key);
	dent->inum = cpu_to_le64(inum);
	dent->padding1 = 0;
	dent->type = type;
	dent->nlen = cpu_to_le16((u16)nm->len);
	memcpy(dent->name, nm->name, (size_t)nm->len);
	dent->name[nm->len] = '\0';
	dent->cookie = cookie && c->double_hash ? cpu_to_le32(get_random_u32()) : 0;
	// An entry is packed as a group member that is not the last, so each caller must follow it
	// with an inode node packed as last; otherwise the group has no end.
	ubifs_prep_grp_node(c, dent, len, 0);
	return len;
}

// Adds a name to a directory or removes it, or does the same for an attribute entry of a host
// inode (xent). The group is entry, target inode, then directory or host. The caller holds the
// ui_mutex of dir and has already changed the link counts, as a deletion that finds i_nlink at 0
// is taken for the last one.
int ubifs_jnl_update(struct ubifs_info *c, const struct inode *dir, const struct ubifs_entry_name *nm,
		     const struct inode *inode, int deletion, int xent)
{
	int err, dlen, ilen, len, lnum, ino_offs, dent_offs, orphan_added = 0;
	int aligned_dlen, aligned_ilen, sync = dir_is_sync(dir);
	int last_reference = deletion && inode->i_nlink == 0;
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_inode *host_ui = ubifs_inode(dir);
	union ubifs_key dent_key, ino_key;

	ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

	dlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
	ilen = UBIFS_INO_NODE_SZ;
	/* An inode losing its last link goes without its data, and need not reach the flash now. */
	if (!last_reference) {
		ilen += ui->data_len;
		sync |= inode_is_sync(inode);
	}
	// Nodes start on 8-byte borders, so a length of 61 takes up 64 bytes. The aligned lengths give
	// the offsets, the plain ones go into the index and the dirt counts. The directory's node
	// comes last and needs no padding behind it.
	aligned_dlen = ALIGN(dlen, 8);
	aligned_ilen = ALIGN(ilen, 8);
	len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;

	auto *dent = (struct ubifs_dent_node *)kzalloc((size_t)len, GFP_NOFS);
	if (!dent)
		return -ENOMEM;

	err = make_reservation(c, BASEHD, len);
	if (err)
		goto out_free;

	// Inode number 0 marks the entry as a deletion, so that replay removes the name rather than
	// adding it.
	pack_entry(c, dent, dir->i_number, nm, deletion ? 0 : inode->i_number, get_dent_type(inode->i_mode), xent, 1);
	entry_key(c, &dent_key, dir->i_number, nm, xent);
	pack_inode(c, (struct ubifs_ino_node *)((u8 *)dent + aligned_dlen), inode, 0);
	pack_inode(c, (struct ubifs_ino_node *)((u8 *)dent + aligned_dlen + aligned_ilen), dir, 1);

	if (last_reference) {
		// This comes after the reservation but before the write, so the group cannot reach the
		// journal without the orphan being listed. On failure nothing has been written yet, so the
		// locks are dropped and the file system stays writable.
		err = list_orphan(c, inode);
		if (err) {
			release_head(c, BASEHD);
			goto out_finish;
		}
		orphan_added = 1;
	}

	err = write_head(c, BASEHD, dent, len, &lnum, &dent_offs, sync);
	if (err)
		goto out_release;
	// Only an unsynced group may still sit in the write-buffer, so only then are its inodes noted
	// there. This needs the head's mutex and so must come before release_head.
	if (!sync) {
		struct ubifs_wbuf *wbuf = &c->jheads[BASEHD].wbuf;

		ubifs_wbuf_add_ino_nolock(wbuf, inode->i_number);
		ubifs_wbuf_add_ino_nolock(wbuf, dir->i_number);
	}
	release_head(c, BASEHD);
	kfree(dent);
	dent = nullptr;

	// A removed name leaves the index, and the deletion entry just written is dirt at once: only
	// replay has a use for it. A new name is indexed at the entry node instead.
	if (deletion) {
		err = ubifs_tnc_delete_name(c, &dent_key, nm);
		if (err)
			goto out_ro;
		err = ubifs_add_dirt(c, lnum, dlen);
	} else {
		err = ubifs_tnc_insert_name(c, &dent_key, lnum, dent_offs, dlen, nm);
	}
	if (err)
		goto out_ro;

	/* The inode stays indexed without links: the orphan code removes it. */
	ino_key_init(c, &ino_key, inode->i_number);
	ino_offs = dent_offs + aligned_dlen;
	err = ubifs_tnc_insert(c, &ino_key, lnum, ino_offs, ilen);
	if (err)
		goto out_ro;

	ino_key_init(c, &ino_key, dir->i_number);
	ino_offs += aligned_ilen;
	err = ubifs_tnc_insert(c, &ino_key, lnum, ino_offs, UBIFS_INO_NODE_SZ + host_ui->data_len);
	if (err)
		goto out_ro;

	finish_reservation(c);
	// The journal now holds these sizes. The host's size is taken over only for attribute entries;
	// for a plain directory the field is left alone here.
	ui->synced_i_size = ui->ui_size;
	if (xent)
		host_ui->synced_i_size = host_ui->ui_size;
	mark_inode_clean(c, ui);
	mark_inode_clean(c, host_ui);
	return 0;

out_finish:
	finish_reservation(c);
out_free:
	kfree(dent);
	return err;

out_release:
	release_head(c, BASEHD);
	kfree(dent);
out_ro:
	// Part of the group may be in the journal while the index does not know it, or knows only some
	// of its nodes. The two cannot be brought back in step here, so no more writes are allowed.
	ubifs_ro_mode(c, err);
	if (orphan_added)
		ubifs_orphan_delete(c, inode->i_number);
	finish_reservation(c);
	return err;
}

// Writes one block of a file, compressed if the inode asks for it, as a single data node at the
// data head and then indexes it under key. One node needs no group. buf holds at most
// UBIFS_BLOCK_SIZE bytes, and the node is not synced here, even for a synchronous inode.
int ubifs_jnl_write_data(struct ubifs_info *c, const struct inode *inode, const union ubifs_key *key,
			 const void *buf, int len)
{
	int err, lnum, offs, compr_type, compr_len, dlen = COMPRESSED_DATA_NODE_BUF_SZ, allocated = 1;
	struct ubifs_inode *ui = ubifs_inode(inode);

	if (ui->flags & UBIFS_CRYPT_FL) {
		/* This system has no encryption to write such a file. */
		ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
		return -EOPNOTSUPP;
	}
	ubifs_assert(c, len <= UBIFS_BLOCK_SIZE);

	auto *data = (struct ubifs_data_node *)kmalloc((size_t)dlen, GFP_NOFS | __GFP_NOWARN);
	if (!data) {
		/* Write-back must go on when memory is short: the reserve buffer always exists. */
		allocated = 0;
		// The one reserve buffer serves all writers in turn. The mutex stays held until out_free,
		// as the node is built and written from this buffer; it is taken before commit_sem and
		// released after it.
		mutex_lock(&c->write_reserve_mutex);
		data = (struct ubifs_data_node *)c->write_reserve_buf;
	}

	data->ch.node_type = UBIFS_DATA_NODE;
	key_write(c, key, data->key);
	data->size = cpu_to_le32((u32)len);
	compr_type = (ui->flags & UBIFS_COMPR_FL) ? (int)ui->compr_type : (int)UBIFS_COMPR_NONE;
	compr_len = dlen - UBIFS_DATA_NODE_SZ;
	// Length and type are passed by address: compr_len goes in as the room and comes back as the
	// stored length, and the type recorded below is the one the call leaves behind. The size field
	// keeps the uncompressed length.
	ubifs_compress(c, buf, len, data->data, &compr_len, &compr_type);
	ubifs_assert(c, compr_len <= UBIFS_BLOCK_SIZE);
	data->compr_type = cpu_to_le16((u16)compr_type);
	memset(data->compr_size, 0, sizeof(data->compr_size));
	dlen = UBIFS_DATA_NODE_SZ + compr_len;

	err = make_reservation(c, DATAHD, dlen);
	if (err)
		goto out_free;

	ubifs_prepare_node(c, data, dlen, 0);
	err = write_head(c, DATAHD, data, dlen, &lnum, &offs, 0);
	if (err)
		goto out_release;
	ubifs_wbuf_add_ino_nolock(&c->jheads[DATAHD].wbuf, key_inum(c, key));
	release_head(c, DATAHD);

	err = ubifs_tnc_insert(c, key, lnum, offs, dlen);
	if (err)
		goto out_ro;

	finish_reservation(c);
	// The normal path shares the cleanup with the failures; err is 0 here.
	goto out_free;

out_release:
	release_head(c, DATAHD);
out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
out_free:
	if (!allocated)
		mutex_unlock(&c->write_reserve_mutex);
	else
		kfree(data);
	return err;
}

// Writes the current state of an inode, or, when it has no links left, its deletion together with
// that of all its attributes. In the second case the nodes serve replay only, and the index loses
// every key of the inode.
int ubifs_jnl_write_inode(struct ubifs_info *c, const struct inode *inode)
{
	int err, lnum, offs, sync = 0, write_len = 0, ilen = UBIFS_INO_NODE_SZ;
	struct ubifs_inode *ui = ubifs_inode(inode);
	int last_reference = !inode->i_nlink;
	int kill_xattrs = ui->xattr_cnt && last_reference;
	union ubifs_key key;

	/* A deleted inode goes without data but takes the inodes of its attributes along. */
	if (!last_reference) {
		ilen += ui->data_len;
		sync = inode_is_sync(inode);
	} else if (kill_xattrs) {
		/* More attribute inodes than one group can carry: the deletion cannot be made atomic. */
		if (ui->xattr_cnt > (unsigned int)ubifs_xattr_max_cnt(c)) {
			ubifs_err(c, "Cannot delete inode, it has too much xattrs!");
			ubifs_ro_mode(c, -EPERM);
			return -EPERM;
		}
		// An inode with three attributes reserves four bare inode nodes: three for the attributes
		// and its own at the end.
		write_len += UBIFS_INO_NODE_SZ * (int)ui->xattr_cnt;
	}
	write_len += ilen;

	auto *ino_start = (u8 *)kmalloc((size_t)write_len, GFP_NOFS);
	if (!ino_start)
		return -ENOMEM;
	u8 *ino = ino_start;

	err = make_reservation(c, BASEHD, write_len);
	if (err)
		goto out_free;

	if (kill_xattrs) {
		struct ubifs_entry_name nm = {"", 0};
		struct ubifs_dent_node *xent, *pxent = nullptr;

		// The walk starts at the lowest hash with an empty name and ends on -ENOENT. It must find
		// as many entries as xattr_cnt says, since the buffer was sized by that count.
		xent_key_init_hash(c, &key, inode->i_number, 0);
		for (;;) {
			xent = ubifs_tnc_next_entry(c, &key, &nm);
			if (IS_ERR(xent)) {
				err = (int)PTR_ERR(xent);
				if (err == -ENOENT)
					break;
				kfree(pxent);
				goto out_release;
			}
			// nm now points into xent, and the next lookup reads it. That is why an entry is freed
			// only one round later, through pxent.
			nm.name = (const char *)xent->name;
			nm.len = le16_to_cpu(xent->nlen);

			struct inode *xino = ubifs_iget(c->vfs_sb, (unsigned long)le64_to_cpu(xent->inum));
			if (IS_ERR(xino)) {
				err = (int)PTR_ERR(xino);
				ubifs_err(c, "dead directory entry '%s', error %d", xent->name, err);
				ubifs_ro_mode(c, err);
				kfree(pxent);
				kfree(xent);
				goto out_release;
			}
			ubifs_assert(c, ubifs_inode(xino)->xattr);
			// With the link count at zero pack_inode leaves out the value, which gives the fixed
			// node size the buffer was laid out for, and the node stands for a deletion.
			clear_nlink(xino);
			pack_inode(c, (struct ubifs_ino_node *)ino, xino, 0);
			ino += UBIFS_INO_NODE_SZ;
			iput(xino);

			kfree(pxent);
			pxent = xent;
			key_read(c, xent->key, &key);
		}
		kfree(pxent);
	}

	// The inode itself closes the group, so its attributes are deleted on replay together with it
	// or not at all.
	pack_inode(c, (struct ubifs_ino_node *)ino, inode, 1);
	err = write_head(c, BASEHD, ino_start, write_len, &lnum, &offs, sync);
	if (err)
		goto out_release;
	if (!sync)
		ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, inode->i_number);
	release_head(c, BASEHD);

	if (last_reference) {
		/* Everything of the inode leaves the index; what was just written is dirt already. */
		err = ubifs_tnc_delete_inode(c, inode->i_number);
		if (err)
			goto out_ro;
		// The orphan entry goes only after the index has dropped the inode; before that it is what
		// still marks the inode for removal.
		ubifs_orphan_delete(c, inode->i_number);
		err = ubifs_add_dirt(c, lnum, write_len);
	} else {
		ino_key_init(c, &key, inode->i_number);
		err = ubifs_tnc_insert(c, &key, lnum, offs, ilen);
	}
	if (err)
		goto out_ro;

	// Unlike the other inode writers, this one leaves the dirty flag and its budget untouched.
	finish_reservation(c);
	ui->synced_i_size = ui->ui_size;
	kfree(ino_start);
	return 0;

out_release:
	release_head(c, BASEHD);
out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
out_free:
	kfree(ino_start);
	return err;
}

// Finishes the deletion of an inode without links, if possible by dropping it from the index
// without writing anything.
int ubifs_jnl_delete_inode(struct ubifs_info *c, const struct inode *inode)
{
	struct ubifs_inode *ui = ubifs_inode(inode);
	int err;

	ubifs_assert(c, inode->i_nlink == 0);

	/*
	 * The unlink's own inode node (no links) is still in the journal and
	 * replays as a deletion, unless a commit came since or attributes must
	 * go too: then a deletion inode node is written.
	 */
	if (ui->xattr_cnt || ui->del_cmtno != c->cmt_no)
		return ubifs_jnl_write_inode(c, inode);

	// The first test ran without the lock, so a commit may have slipped in; under commit_sem the
	// number stays put and the test is final. The semaphore is released before the call below
	// because that function takes it itself.
	down_read(&c->commit_sem);
	if (ui->del_cmtno != c->cmt_no) {
		up_read(&c->commit_sem);
		return ubifs_jnl_write_inode(c, inode);
	}

	err = ubifs_tnc_delete_inode(c, inode->i_number);
	if (err)
		ubifs_ro_mode(c, err);
	else
		ubifs_orphan_delete(c, inode->i_number);
	up_read(&c->commit_sem);
	return err;
}

// Swaps what two names refer to. The group is second name, first name, first directory and, if it
// differs, second directory. The two inodes themselves are not written. Both directories' ui_mutex
// must be held, and directories carry no inline data, so their nodes have the fixed length plen.
int ubifs_jnl_xrename(struct ubifs_info *c, const struct inode *fst_dir, const struct inode *fst_inode,
		      const struct ubifs_entry_name *fst_nm, const struct inode *snd_dir,
		      const struct inode *snd_inode, const struct ubifs_entry_name *snd_nm, int sync)
{
	union ubifs_key key;
	int err, dlen1, dlen2, lnum, offs, len, plen = UBIFS_INO_NODE_SZ;
	int aligned_dlen1, aligned_dlen2, twoparents = fst_dir != snd_dir;

	ubifs_assert(c, ubifs_inode(fst_dir)->data_len == 0);
	ubifs_assert(c, ubifs_inode(snd_dir)->data_len == 0);
	ubifs_assert(c, mutex_is_locked(&ubifs_inode(fst_dir)->ui_mutex));
	ubifs_assert(c, mutex_is_locked(&ubifs_inode(snd_dir)->ui_mutex));

	// The lengths are crossed on purpose: the first entry written is the one for snd_nm, pointing
	// at fst_inode, and the second is the one for fst_nm.
	dlen1 = UBIFS_DENT_NODE_SZ + snd_nm->len + 1;
	dlen2 = UBIFS_DENT_NODE_SZ + fst_nm->len + 1;
	aligned_dlen1 = ALIGN(dlen1, 8);
	aligned_dlen2 = ALIGN(dlen2, 8);
	len = aligned_dlen1 + aligned_dlen2 + ALIGN(plen, 8);
	if (twoparents)
		len += plen;

	auto *buf = (u8 *)kzalloc((size_t)len, GFP_NOFS);
	if (!buf)
		return -ENOMEM;

	err = make_reservation(c, BASEHD, len);
	if (err)
		goto out_free;

	/* Each name now names the other inode. */
	pack_entry(c, (struct ubifs_dent_node *)buf, snd_dir->i_number, snd_nm, fst_inode->i_number,
		   get_dent_type(fst_inode->i_mode), 0, 1);
	pack_entry(c, (struct ubifs_dent_node *)(buf + aligned_dlen1), fst_dir->i_number, fst_nm,
		   snd_inode->i_number, get_dent_type(snd_inode->i_mode), 0, 1);
	{
		u8 *p = buf + aligned_dlen1 + aligned_dlen2;

		// Exactly one node may close the group: the first directory when both names share it, else
		// the second.
		pack_inode(c, (struct ubifs_ino_node *)p, fst_dir, !twoparents);
		if (twoparents)
			pack_inode(c, (struct ubifs_ino_node *)(p + ALIGN(plen, 8)), snd_dir, 1);
	}

	err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
	if (err)
		goto out_release;
	if (!sync) {
		struct ubifs_wbuf *wbuf = &c->jheads[BASEHD].wbuf;

		ubifs_wbuf_add_ino_nolock(wbuf, fst_dir->i_number);
		ubifs_wbuf_add_ino_nolock(wbuf, snd_dir->i_number);
	}
	release_head(c, BASEHD);

	entry_key(c, &key, snd_dir->i_number, snd_nm, 0);
	err = ubifs_tnc_insert_name(c, &key, lnum, offs, dlen1, snd_nm);
	if (err)
		goto out_ro;
	// From here offs walks through the buffer in the order it was packed. A node added above needs
	// its step here too, or each later key would point at the wrong node.
	offs += aligned_dlen1;
	entry_key(c, &key, fst_dir->i_number, fst_nm, 0);
	err = ubifs_tnc_insert_name(c, &key, lnum, offs, dlen2, fst_nm);
	if (err)
		goto out_ro;
	offs += aligned_dlen2;

	ino_key_init(c, &key, fst_dir->i_number);
	err = ubifs_tnc_insert(c, &key, lnum, offs, plen);
	if (err)
		goto out_ro;
	if (twoparents) {
		offs += ALIGN(plen, 8);
		ino_key_init(c, &key, snd_dir->i_number);
		err = ubifs_tnc_insert(c, &key, lnum, offs, plen);
		if (err)
			goto out_ro;
	}

	finish_reservation(c);
	mark_inode_clean(c, ubifs_inode(fst_dir));
	if (twoparents)
		mark_inode_clean(c, ubifs_inode(snd_dir));
	kfree(buf);
	return 0;

out_release:
	release_head(c, BASEHD);
out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
out_free:
	kfree(buf);
	return err;
}

// Moves a name, possibly over an existing one and possibly leaving a whiteout behind. The group is
// new entry, old entry, replaced inode, whiteout, old directory and, on a move, new directory,
// with the optional ones left out. The caller holds the ui_mutex of every inode written and has
// already lowered the link count of a replaced inode.
int ubifs_jnl_rename(struct ubifs_info *c, const struct inode *old_dir, const struct inode *old_inode,
		     const struct ubifs_entry_name *old_nm, const struct inode *new_dir,
		     const struct inode *new_inode, const struct ubifs_entry_name *new_nm,
		     const struct inode *whiteout, int sync)
{
	union ubifs_key key;
	int err, dlen1, dlen2, ilen = 0, wlen = 0, lnum, offs, len, orphan_added = 0;
	int aligned_dlen1, aligned_dlen2, plen = UBIFS_INO_NODE_SZ;
	int last_reference = new_inode && new_inode->i_nlink == 0;
	int move = old_dir != new_dir;
	struct ubifs_inode *new_ui = new_inode ? ubifs_inode(new_inode) : nullptr;

	ubifs_assert(c, ubifs_inode(old_dir)->data_len == 0);
	ubifs_assert(c, ubifs_inode(new_dir)->data_len == 0);
	ubifs_assert(c, mutex_is_locked(&ubifs_inode(old_dir)->ui_mutex));
	ubifs_assert(c, mutex_is_locked(&ubifs_inode(new_dir)->ui_mutex));

	dlen1 = UBIFS_DENT_NODE_SZ + new_nm->len + 1;
	dlen2 = UBIFS_DENT_NODE_SZ + old_nm->len + 1;
	if (new_inode) {
		ubifs_assert(c, mutex_is_locked(&new_ui->ui_mutex));
		ilen = UBIFS_INO_NODE_SZ;
		if (!last_reference)
			ilen += new_ui->data_len;
	}
	if (whiteout) {
		struct ubifs_inode *whiteout_ui = ubifs_inode(whiteout);

		ubifs_assert(c, mutex_is_locked(&whiteout_ui->ui_mutex));
		ubifs_assert(c, whiteout->i_nlink == 1);
		ubifs_assert(c, !whiteout_ui->dirty);
		wlen = UBIFS_INO_NODE_SZ + whiteout_ui->data_len;
	}
	aligned_dlen1 = ALIGN(dlen1, 8);
	aligned_dlen2 = ALIGN(dlen2, 8);
	// A missing inode has length 0, and ALIGN(0, 8) is 0, so it takes no room and the following
	// nodes move up.
	len = aligned_dlen1 + aligned_dlen2 + ALIGN(ilen, 8) + ALIGN(wlen, 8) + ALIGN(plen, 8);
	if (move)
		len += plen;

	auto *buf = (u8 *)kzalloc((size_t)len, GFP_NOFS);
	if (!buf)
		return -ENOMEM;

	err = make_reservation(c, BASEHD, len);
	if (err)
		goto out_free;

	pack_entry(c, (struct ubifs_dent_node *)buf, new_dir->i_number, new_nm, old_inode->i_number,
		   get_dent_type(old_inode->i_mode), 0, 1);
	/* The old name: the whiteout, or a deletion entry. */
	pack_entry(c, (struct ubifs_dent_node *)(buf + aligned_dlen1), old_dir->i_number, old_nm,
		   whiteout ? whiteout->i_number : 0, whiteout ? get_dent_type(whiteout->i_mode) : 0, 0, 1);
	{
		u8 *p = buf + aligned_dlen1 + aligned_dlen2;

		if (new_inode) {
			// The order and the steps here must match the index updates further down, which find
			// the nodes by the same aligned lengths.
			pack_inode(c, (struct ubifs_ino_node *)p, new_inode, 0);
			p += ALIGN(ilen, 8);
		}
		if (whiteout) {
			pack_inode(c, (struct ubifs_ino_node *)p, whiteout, 0);
			p += ALIGN(wlen, 8);
		}
		pack_inode(c, (struct ubifs_ino_node *)p, old_dir, !move);
		if (move)
			pack_inode(c, (struct ubifs_ino_node *)(p + ALIGN(plen, 8)), new_dir, 1);
	}

	// The replaced inode loses its last name with this write, so it is listed first, just as in
	// ubifs_jnl_update.
	if (last_reference) {
		err = list_orphan(c, new_inode);
		if (err) {
			release_head(c, BASEHD);
			goto out_finish;
		}
		orphan_added = 1;
	}

	err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
	if (err)
		goto out_release;
	if (!sync) {
		struct ubifs_wbuf *wbuf = &c->jheads[BASEHD].wbuf;

		ubifs_wbuf_add_ino_nolock(wbuf, new_dir->i_number);
		ubifs_wbuf_add_ino_nolock(wbuf, old_dir->i_number);
		if (new_inode)
			ubifs_wbuf_add_ino_nolock(wbuf, new_inode->i_number);
		if (whiteout)
			ubifs_wbuf_add_ino_nolock(wbuf, whiteout->i_number);
	}
	release_head(c, BASEHD);

	entry_key(c, &key, new_dir->i_number, new_nm, 0);
	err = ubifs_tnc_insert_name(c, &key, lnum, offs, dlen1, new_nm);
	if (err)
		goto out_ro;
	offs += aligned_dlen1;

	entry_key(c, &key, old_dir->i_number, old_nm, 0);
	if (whiteout) {
		err = ubifs_tnc_insert_name(c, &key, lnum, offs, dlen2, old_nm);
	} else {
		// Without a whiteout the second entry is a deletion that only replay reads, so it is
		// counted as dirt and the old name leaves the index.
		err = ubifs_add_dirt(c, lnum, dlen2);
		if (err)
			goto out_ro;
		err = ubifs_tnc_delete_name(c, &key, old_nm);
	}
	if (err)
		goto out_ro;
	offs += aligned_dlen2;

	if (new_inode) {
		ino_key_init(c, &key, new_inode->i_number);
		err = ubifs_tnc_insert(c, &key, lnum, offs, ilen);
		if (err)
			goto out_ro;
		offs += ALIGN(ilen, 8);
	}
	if (whiteout) {
		ino_key_init(c, &key, whiteout->i_number);
		err = ubifs_tnc_insert(c, &key, lnum, offs, wlen);
		if (err)
			goto out_ro;
		offs += ALIGN(wlen, 8);
	}
	ino_key_init(c, &key, old_dir->i_number);
	err = ubifs_tnc_insert(c, &key, lnum, offs, plen);
	if (err)
		goto out_ro;
	if (move) {
		offs += ALIGN(plen, 8);
		ino_key_init(c, &key, new_dir->i_number);
		err = ubifs_tnc_insert(c, &key, lnum, offs, plen);
		if (err)
			goto out_ro;
	}

	finish_reservation(c);
	// A replaced inode was written with its current size even if it has no links left. The
	// whiteout needs no cleaning, as it was required to be clean on entry.
	if (new_inode) {
		mark_inode_clean(c, new_ui);
		new_ui->synced_i_size = new_ui->ui_size;
	}
	mark_inode_clean(c, ubifs_inode(old_dir));
	if (move)
		mark_inode_clean(c, ubifs_inode(new_dir));
	kfree(buf);
	return 0;

out_release:
	release_head(c, BASEHD);
out_ro:
	ubifs_ro_mode(c, err);
	// The rename did not complete, so the orphan entry made for it is taken back.
	if (orphan_added)
		ubifs_orphan_delete(c, new_inode->i_number);
out_finish:
	finish_reservation(c);
out_free:
	kfree(buf);
	return err;
}

/*
 * Cuts data node dn (of a block of the inode) to *new_len bytes, recompressing
 * a compressed one; *new_len becomes the node's length.
 */
static int truncate_data_node(struct ubifs_info *c, const struct inode *inode, struct ubifs_data_node *dn,
			      int *new_len, int dn_room)
{
	int err = 0, compr_type = le16_to_cpu(dn->compr_type);
	int out_len = (int)le32_to_cpu(dn->size);

	if (ubifs_inode(inode)->flags & UBIFS_CRYPT_FL) {
		ubifs_assert(c, !(ubifs_inode(inode)->flags & UBIFS_CRYPT_FL));
		return -EOPNOTSUPP;
	}

	// Twice the uncompressed size leaves the decompressor spare room; the doubled out_len below
	// tells it so.
	auto *buf = (u8 *)kmalloc_array((size_t)out_len, 2, GFP_NOFS);
	if (!buf)
		return -ENOMEM;

	if (compr_type != UBIFS_COMPR_NONE) {
		int dlen = (int)le32_to_cpu(dn->ch.len) - UBIFS_DATA_NODE_SZ;

		out_len *= 2;
		err = ubifs_decompress(c, dn->data, dlen, buf, &out_len, compr_type);
		if (err)
			goto out;
		// The shortened data goes back into the same node, so the room is that of the caller's
		// buffer behind the node header, not the old compressed length. The type may change in the
		// call and is stored afterwards.
		out_len = dn_room - UBIFS_DATA_NODE_SZ;
		ubifs_compress(c, buf, *new_len, dn->data, &out_len, &compr_type);
	} else {
		// Uncompressed data is cut where it lies: the leading bytes are already in place.
		out_len = *new_len;
	}

	ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
	memset(dn->compr_size, 0, sizeof(dn->compr_size));
	dn->compr_type = cpu_to_le16((u16)compr_type);
	dn->size = cpu_to_le32((u32)*new_len);
	*new_len = UBIFS_DATA_NODE_SZ + out_len;
out:
	kfree(buf);
	return err;
}

// Shrinks a regular file from old_size to new_size. The group is the inode, a truncation node and,
// if the new last block has to be cut, a shorter data node for it; after that the blocks beyond
// the new end leave the index. The caller holds ui_mutex, and the inode is expected to hold the
// new size already, since its node is packed from ui_size.
int ubifs_jnl_truncate(struct ubifs_info *c, const struct inode *inode, loff_t old_size, loff_t new_size)
{
	union ubifs_key key, to_key;
	int err, dlen, len, lnum, offs, sync = inode_is_sync(inode);
	struct ubifs_inode *ui = ubifs_inode(inode);
	unsigned long inum = inode->i_number;
	unsigned int blk;
	const int sz = UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ + COMPRESSED_DATA_NODE_BUF_SZ;

	ubifs_assert(c, !ui->data_len);
	ubifs_assert(c, S_ISREG(inode->i_mode));
	ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));

	auto *ino = (u8 *)kmalloc((size_t)sz, GFP_NOFS);
	if (!ino)
		return -ENOMEM;

	auto *trun = (struct ubifs_trun_node *)(ino + UBIFS_INO_NODE_SZ);
	trun->ch.node_type = UBIFS_TRUN_NODE;
	trun->inum = cpu_to_le32((u32)inum);
	memset(trun->padding, 0, sizeof(trun->padding));
	trun->old_size = cpu_to_le64((u64)old_size);
	trun->new_size = cpu_to_le64((u64)new_size);

	auto *dn = (struct ubifs_data_node *)((u8 *)trun + UBIFS_TRUN_NODE_SZ);
	// Bytes kept in the new last block, 0 if the file ends on a block border. With blocks of 4096
	// bytes a new size of 5000 gives 904 bytes in block 1. Further down dlen turns into the length
	// of the data node to write, 0 meaning none.
	dlen = (int)(new_size & (UBIFS_BLOCK_SIZE - 1));
	if (dlen) {
		/* The new last block keeps dlen bytes: cut its node if it holds more. */
		blk = (unsigned int)(new_size >> UBIFS_BLOCK_SHIFT);
		data_key_init(c, &key, inum, blk);
		err = ubifs_tnc_find(c, &key, dn, nullptr, nullptr);
		// A block without a node is a hole and has nothing to cut.
		if (err == -ENOENT) {
			dlen = 0;
		} else if (err) {
			goto out_free;
		} else {
			int dn_size = (int)le32_to_cpu(dn->size);

			if (dn_size <= 0 || dn_size > UBIFS_BLOCK_SIZE) {
				ubifs_err(c, "bad data node (block %u, inode %lu)", blk, inum);
				ubifs_dump_node(c, dn, COMPRESSED_DATA_NODE_BUF_SZ);
				err = -EUCLEAN;
				goto out_free;
			}
			// The stored block already ends at or before the new end, so its node can stay as it
			// is.
			if (dn_size <= dlen) {
				dlen = 0;
			} else {
				err = truncate_data_node(c, inode, dn, &dlen, COMPRESSED_DATA_NODE_BUF_SZ);
				if (err)
					goto out_free;
			}
		}
	}

	len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ;
	if (dlen)
		len += dlen;

	err = make_reservation(c, BASEHD, len);
	if (err)
		goto out_free;

	pack_inode(c, (struct ubifs_ino_node *)ino, inode, 0);
	// Without a data node the truncation node has to close the group.
	ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
	if (dlen)
		ubifs_prep_grp_node(c, dn, dlen, 1);

	err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
	if (err)
		goto out_release;
	if (!sync)
		ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, inum);
	release_head(c, BASEHD);

	if (dlen) {
		// key still names the cut block from the lookup above, so it must not be set to anything
		// else before this point.
		err = ubifs_tnc_insert(c, &key, lnum, offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ, dlen);
		if (err)
			goto out_ro;
	}

	ino_key_init(c, &key, inum);
	err = ubifs_tnc_insert(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
	if (err)
		goto out_ro;

	/* The truncation node only serves replay: dirt from the start. */
	err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
	if (err)
		goto out_ro;

	/* Blocks wholly beyond the new size. */
	blk = (unsigned int)((new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
	// The first block to go is rounded up, the last one is that of the old final byte. With
	// 4096-byte blocks, 12288 cut to 5000 removes block 2 alone; 8000 cut to 5000 gives a range
	// from 2 to 1, which holds no block, as block 1 was dealt with above.
	data_key_init(c, &key, inum, blk);
	blk = (unsigned int)((old_size - 1) >> UBIFS_BLOCK_SHIFT);
	data_key_init(c, &to_key, inum, blk);
	err = ubifs_tnc_delete_range(c, &key, &to_key);
	if (err)
		goto out_ro;

	finish_reservation(c);
	ui->synced_i_size = ui->ui_size;
	mark_inode_clean(c, ui);
	kfree(ino);
	return 0;

out_release:
	release_head(c, BASEHD);
out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
out_free:
	kfree(ino);
	return err;
}

// Removes an extended attribute: the entry and the attribute inode leave the index and the host's
// new inode node enters it, all from one group. The host's ui_mutex is held, and the attribute
// inode has already lost its link.
int ubifs_jnl_delete_xattr(struct ubifs_info *c, const struct inode *host, const struct inode *inode,
			   const struct ubifs_entry_name *nm)
{
	int err, xlen, hlen, len, lnum, xent_offs, aligned_xlen, sync = dir_is_sync(host);
	struct ubifs_inode *host_ui = ubifs_inode(host);
	union ubifs_key xent_key, key1, key2;

	ubifs_assert(c, inode->i_nlink == 0);
	ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

	/* The entry, the attribute inode without data, the host. */
	xlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
	aligned_xlen = ALIGN(xlen, 8);
	hlen = host_ui->data_len + UBIFS_INO_NODE_SZ;
	len = aligned_xlen + UBIFS_INO_NODE_SZ + hlen;

	auto *xent = (struct ubifs_dent_node *)kzalloc((size_t)len, GFP_NOFS);
	if (!xent)
		return -ENOMEM;

	err = make_reservation(c, BASEHD, len);
	if (err) {
		kfree(xent);
		return err;
	}

	pack_entry(c, xent, host->i_number, nm, 0, get_dent_type(inode->i_mode), 1, 0);
	entry_key(c, &xent_key, host->i_number, nm, 1);
	pack_inode(c, (struct ubifs_ino_node *)((u8 *)xent + aligned_xlen), inode, 0);
	pack_inode(c, (struct ubifs_ino_node *)((u8 *)xent + aligned_xlen + UBIFS_INO_NODE_SZ), host, 1);

	err = write_head(c, BASEHD, xent, len, &lnum, &xent_offs, sync);
	// Only the host is noted, as the attribute inode no longer exists once this is done. The head
	// is released and the buffer freed on failure too, so the error path has just commit_sem left
	// to drop.
	if (!sync && !err)
		ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, host->i_number);
	release_head(c, BASEHD);
	kfree(xent);
	if (err)
		goto out_ro;

	err = ubifs_tnc_delete_name(c, &xent_key, nm);
	if (err)
		goto out_ro;
	err = ubifs_add_dirt(c, lnum, xlen);
	if (err)
		goto out_ro;

	/* Every key of the attribute inode: its inode node and any data. */
	ino_key_init(c, &key1, inode->i_number);
	// Together with the inode key as the lower end, the largest second word makes the range span
	// the rest of this inode's keys.
	key2.words[0] = (u32)inode->i_number;
	key2.words[1] = 0xFFFFFFFF;
	err = ubifs_tnc_delete_range(c, &key1, &key2);
	if (err)
		goto out_ro;
	// The attribute's inode node in this group is not indexed, so it counts as dirt like the
	// entry.
	err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
	if (err)
		goto out_ro;

	ino_key_init(c, &key1, host->i_number);
	// The host is the last node, so it starts hlen bytes before the end of the group, which is the
	// same as xent_offs + aligned_xlen + UBIFS_INO_NODE_SZ.
	err = ubifs_tnc_insert(c, &key1, lnum, xent_offs + len - hlen, hlen);
	if (err)
		goto out_ro;

	finish_reservation(c);
	host_ui->synced_i_size = host_ui->ui_size;
	mark_inode_clean(c, host_ui);
	return 0;

out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
	return err;
}

// Writes a new value of an existing attribute. The value lies in the attribute inode's data, and
// the host goes into the same group so that its attribute totals match the value after a replay.
// The entry naming the attribute does not change and is not written.
int ubifs_jnl_change_xattr(struct ubifs_info *c, const struct inode *inode, const struct inode *host)
{
	int err, len1, len2, aligned_len, aligned_len1, lnum, offs, sync = dir_is_sync(host);
	struct ubifs_inode *host_ui = ubifs_inode(host);
	union ubifs_key key;

	ubifs_assert(c, inode->i_nlink > 0);
	ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

	len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
	len2 = UBIFS_INO_NODE_SZ + ubifs_inode(inode)->data_len;
	aligned_len1 = ALIGN(len1, 8);
	aligned_len = aligned_len1 + ALIGN(len2, 8);

	auto *ino = (u8 *)kzalloc((size_t)aligned_len, GFP_NOFS);
	if (!ino)
		return -ENOMEM;

	err = make_reservation(c, BASEHD, aligned_len);
	if (err)
		goto out_free;

	// The host comes first and the attribute inode closes the group; the offsets given to the
	// index below follow this order.
	pack_inode(c, (struct ubifs_ino_node *)ino, host, 0);
	pack_inode(c, (struct ubifs_ino_node *)(ino + aligned_len1), inode, 1);

	err = write_head(c, BASEHD, ino, aligned_len, &lnum, &offs, sync);
	if (!sync && !err) {
		struct ubifs_wbuf *wbuf = &c->jheads[BASEHD].wbuf;

		ubifs_wbuf_add_ino_nolock(wbuf, host->i_number);
		ubifs_wbuf_add_ino_nolock(wbuf, inode->i_number);
	}
	release_head(c, BASEHD);
	if (err)
		goto out_ro;

	ino_key_init(c, &key, host->i_number);
	err = ubifs_tnc_insert(c, &key, lnum, offs, len1);
	if (err)
		goto out_ro;
	ino_key_init(c, &key, inode->i_number);
	err = ubifs_tnc_insert(c, &key, lnum, offs + aligned_len1, len2);
	if (err)
		goto out_ro;

	finish_reservation(c);
	// Only the host's size and dirty state are settled here; those of the attribute inode are left
	// as they are.
	host_ui->synced_i_size = host_ui->ui_size;
	mark_inode_clean(c, host_ui);
	kfree(ino);
	return 0;

out_ro:
	ubifs_ro_mode(c, err);
	finish_reservation(c);
out_free:
	kfree(ino);
	return err;
}

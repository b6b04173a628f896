// The node writers: a new inode's cache record, one inode node, one
// directory entry, a byte range as data nodes, and the directory changes
// built on them. Each write goes to the reserved space of nextblock; a
// failed write leaves its partly written bytes accounted dirty and is
// retried once in new space with a version above every one used so far.
#include <zelvo/bug.h>
#include <zelvo/crc32.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs_types.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "compr.h"
#include "records.h"
#include "summary.h"
#include "vfs.h"

// Turns changes to inodes and directories into nodes on the medium and mirrors them in memory. The
// public operations follow one pattern: reserve space, take the inode's sem, fill in the raw node
// with the next version and its checksums, write it, attach the result to the inode, then end the
// reservation. jffs2_write_dnode() and jffs2_write_dirent() do the actual writing and record a
// node reference only after the write succeeded. The reservation is taken before sem, and retries
// that need fresh space drop sem first to keep that order. This function prepares a new inode's
// cache record and the constant node fields, starting at version 1.
int jffs2_do_new_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u32 mode, struct jffs2_raw_inode *ri)
{
	struct jffs2_inode_cache *ic = jffs2_alloc_inode_cache();

	if (!ic)
		return -ENOMEM;
	memset((void *)ic, 0, sizeof(*ic));
	f->inocache = ic;
	f->inocache->pino_nlink = 1;
	f->inocache->nodes = (struct jffs2_raw_node_ref *)f->inocache;
	f->inocache->state = INO_STATE_PRESENT;
	jffs2_add_ino_cache(c, f->inocache);

	ri->ino = cpu_to_be32(f->inocache->ino);
	ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
	ri->totlen = cpu_to_be32(PAD(sizeof(*ri)));
	ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));
	ri->mode = cpu_to_be32(mode);
	f->highest_version = 1;
	ri->version = cpu_to_be32(f->highest_version);
	return 0;
}

// A failed write at flash_ofs: its bytes, if any reached the flash, become an
// obsolete ownerless node so that nothing is written over them.
void jffs2_account_failed_write(struct jffs2_sb_info *c, u32 flash_ofs, u32 len, size_t retlen)
{
	if (retlen)
		jffs2_add_physical_node_ref(c, flash_ofs | REF_OBSOLETE, PAD(len), nullptr);
	else
		pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
			  flash_ofs);
}

// The node's state as it is recorded: whole pages and file tails are copied verbatim by collection.
static u32 jffs2_dnode_state(const struct jffs2_raw_inode *ri)
{
	u32 dsize = be32_to_cpu(ri->dsize);
	u32 offset = be32_to_cpu(ri->offset);

	// With isize 8292, a node of 100 bytes at 8192 starts on a page and ends the file, so it is
	// pristine; the same length at 8292 is not page-aligned and stays normal.
	if (dsize >= JFFS2_PAGE_SIZE ||
	    ((offset & (JFFS2_PAGE_SIZE - 1)) == 0 && offset + dsize == be32_to_cpu(ri->isize)))
		return REF_PRISTINE;
	return REF_NORMAL;
}

// Writes one inode node at the write position of nextblock. The caller holds the reservation and
// f->sem and has filled in ri with its checksums. The result belongs to the caller; failure comes
// back as an ERR_PTR, with the reservation still the caller's to end. ALLOC_NORETRY leaves any
// second attempt to the caller.
struct jffs2_full_dnode *jffs2_write_dnode(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
					   struct jffs2_raw_inode *ri, const unsigned char *data, u32 datalen,
					   int alloc_mode)
{
	struct jffs2_full_dnode *fn;
	size_t retlen;
	u32 flash_ofs;
	struct kvec vecs[2];
	int ret;
	int retried = 0;
	unsigned long cnt = 2;

	if (be32_to_cpu(ri->totlen) != sizeof(*ri) + datalen)
		pr_warn("jffs2: %s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n", __func__,
			be32_to_cpu(ri->totlen), sizeof(*ri), datalen);

	vecs[0].iov_base = ri;
	vecs[0].iov_len = sizeof(*ri);
	vecs[1].iov_base = (void *)data;
	vecs[1].iov_len = datalen;

	fn = jffs2_alloc_full_dnode();
	if (!fn)
		return (struct jffs2_full_dnode *)ERR_PTR(-ENOMEM);

	// The header alone when there is no data.
	if (!datalen || !data)
		cnt = 1;
retry:
	flash_ofs = jffs2_write_pos(c, c->nextblock);

	// While sem was dropped for the retry, another writer may have used higher versions; keeping
	// the old one would make this node look older than theirs. The changed version needs a new
	// node_crc. If nobody overtook it, the version stays. A collector's copy is exempt.
	if (alloc_mode != ALLOC_GC && be32_to_cpu(ri->version) < f->highest_version) {
		// Only a retry can see a version below the inode's newest.
		BUG_ON(!retried);
		ri->version = cpu_to_be32(++f->highest_version);
		ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
	}

	ret = jffs2_flash_writev(c, vecs, cnt, flash_ofs, &retlen,
				 (alloc_mode == ALLOC_GC) ? 0 : f->inocache->ino);

	// A short write counts as a failure even when the driver reported no error; ret is then 0 and
	// becomes -EIO at the end.
	if (ret || retlen != sizeof(*ri) + datalen) {
		pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
			  (size_t)(sizeof(*ri) + datalen), flash_ofs, ret, retlen);
		jffs2_account_failed_write(c, flash_ofs, sizeof(*ri) + datalen, retlen);
		if (!retried && alloc_mode != ALLOC_NORETRY) {
			u32 dummy;
			struct jffs2_eraseblock *jeb = &c->blocks[flash_ofs / c->sector_size];

			retried = 1;
			jffs2_dbg_acct_sanity_check(c, jeb);
			// The collector keeps its locks and only asks for new space. Other callers must give
			// up both sem and the reservation, then take them again in the usual order.
			if (alloc_mode == ALLOC_GC) {
				ret = jffs2_reserve_space_gc(c, sizeof(*ri) + datalen, &dummy,
							     JFFS2_SUMMARY_INODE_SIZE);
			} else {
				// Collection may run while the space is found again: it takes this inode's sem.
				mutex_unlock(&f->sem);
				jffs2_complete_reservation(c);
				ret = jffs2_reserve_space(c, sizeof(*ri) + datalen, &dummy, alloc_mode,
							  JFFS2_SUMMARY_INODE_SIZE);
				mutex_lock(&f->sem);
			}
			if (!ret) {
				jffs2_dbg_acct_sanity_check(c, &c->blocks[jffs2_write_pos(c, c->nextblock) /
									  c->sector_size]);
				goto retry;
			}
		}
		jffs2_free_full_dnode(fn);
		return (struct jffs2_full_dnode *)ERR_PTR(ret ? ret : -EIO);
	}

	// The reference covers the aligned length, so the next write position falls on a node
	// boundary. The node belongs to the inode from here on.
	fn->raw = jffs2_add_physical_node_ref(c, flash_ofs | jffs2_dnode_state(ri), PAD(sizeof(*ri) + datalen),
					      f->inocache);
	if (IS_ERR(fn->raw)) {
		void *hold_err = fn->raw;

		jffs2_free_full_dnode(fn);
		return (struct jffs2_full_dnode *)hold_err;
	}
	fn->ofs = be32_to_cpu(ri->offset);
	fn->size = be32_to_cpu(ri->dsize);
	fn->frags = 0;

	if (retried)
		jffs2_dbg_acct_sanity_check(c, nullptr);
	return fn;
}

// Writes one directory entry for directory f and returns its in-memory form, owned by the caller.
// The locking, the single retry and the version rule are those of jffs2_write_dnode(), except that
// ALLOC_NORETRY gets no special treatment here.
struct jffs2_full_dirent *jffs2_write_dirent(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
					     struct jffs2_raw_dirent *rd, const unsigned char *name, u32 namelen,
					     int alloc_mode)
{
	struct jffs2_full_dirent *fd;
	size_t retlen;
	struct kvec vecs[2];
	u32 flash_ofs;
	int retried = 0;
	int ret;

	if (strnlen((const char *)name, namelen) != namelen) {
		// A name with a NUL in it could never be looked up again.
		pr_crit("jffs2: Error in jffs2_write_dirent() -- name contains zero bytes!\n");
		pr_crit("jffs2: Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n",
			be32_to_cpu(rd->pino), name, name, be32_to_cpu(rd->ino), be32_to_cpu(rd->name_crc));
		WARN_ON(1);
		return (struct jffs2_full_dirent *)ERR_PTR(-EIO);
	}

	vecs[0].iov_base = rd;
	vecs[0].iov_len = sizeof(*rd);
	vecs[1].iov_base = (void *)name;
	vecs[1].iov_len = namelen;

	// The extra byte holds the terminating NUL, which exists only in memory; on the medium nsize
	// gives the length.
	fd = jffs2_alloc_full_dirent((int)namelen + 1);
	if (!fd)
		return (struct jffs2_full_dirent *)ERR_PTR(-ENOMEM);

	fd->version = be32_to_cpu(rd->version);
	fd->ino = be32_to_cpu(rd->ino);
	fd->nhash = full_name_hash(nullptr, (const char *)name, namelen);
	fd->type = rd->type;
	memcpy(fd->name, name, namelen);
	fd->name[namelen] = 0;

retry:
	flash_ofs = jffs2_write_pos(c, c->nextblock);

	if (alloc_mode != ALLOC_GC && be32_to_cpu(rd->version) < f->highest_version) {
		BUG_ON(!retried);
		rd->version = cpu_to_be32(++f->highest_version);
		// The in-memory entry was filled in before the retry, so its version has to follow the
		// node's.
		fd->version = be32_to_cpu(rd->version);
		rd->node_crc = cpu_to_be32(crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN));
	}

	// Buffered data is listed under the parent directory, so a flush requested for that directory
	// covers its new entries.
	ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen,
				 (alloc_mode == ALLOC_GC) ? 0 : be32_to_cpu(rd->pino));
	if (ret || retlen != sizeof(*rd) + namelen) {
		pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
			  (size_t)(sizeof(*rd) + namelen), flash_ofs, ret, retlen);
		jffs2_account_failed_write(c, flash_ofs, sizeof(*rd) + namelen, retlen);
		if (!retried) {
			u32 dummy;
			struct jffs2_eraseblock *jeb = &c->blocks[flash_ofs / c->sector_size];

			retried = 1;
			jffs2_dbg_acct_sanity_check(c, jeb);
			if (alloc_mode == ALLOC_GC) {
				ret = jffs2_reserve_space_gc(c, sizeof(*rd) + namelen, &dummy,
							     JFFS2_SUMMARY_DIRENT_SIZE(namelen));
			} else {
				mutex_unlock(&f->sem);
				jffs2_complete_reservation(c);
				ret = jffs2_reserve_space(c, sizeof(*rd) + namelen, &dummy, alloc_mode,
							  JFFS2_SUMMARY_DIRENT_SIZE(namelen));
				mutex_lock(&f->sem);
			}
			if (!ret) {
				jffs2_dbg_acct_sanity_check(c, &c->blocks[jffs2_write_pos(c, c->nextblock) /
									  c->sector_size]);
				goto retry;
			}
		}
		jffs2_free_full_dirent(fd);
		return (struct jffs2_full_dirent *)ERR_PTR(ret ? ret : -EIO);
	}

	// A deletion entry, with inode 0, is recorded as normal rather than pristine, so collection
	// does not copy it verbatim.
	fd->raw = jffs2_add_physical_node_ref(c, flash_ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL),
					      PAD(sizeof(*rd) + namelen), f->inocache);
	if (IS_ERR(fd->raw)) {
		void *hold_err = fd->raw;

		jffs2_free_full_dirent(fd);
		return (struct jffs2_full_dirent *)hold_err;
	}
	if (retried)
		jffs2_dbg_acct_sanity_check(c, nullptr);
	return fd;
}

// The caller holds f->sem and hands fn over: on success it lives on in the fragment tree, on
// failure it is gone and must not be touched again.
int jffs2_add_data_node(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn)
{
	int ret = jffs2_add_full_dnode_to_inode(c, f, fn);

	// The file has data nodes now: the data-less node no longer carries anything.
	if (f->metadata) {
		jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
	if (ret) {
		jffs2_mark_node_obsolete(c, fn->raw);
		jffs2_free_full_dnode(fn);
	}
	return ret;
}

// Writes writelen bytes as a series of nodes, each with its own reservation, so other writers and
// the collector can get in between chunks. retlen receives the bytes completed, which may be more
// than zero even when an error is returned.
int jffs2_write_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_raw_inode *ri,
			    const unsigned char *buf, u32 offset, u32 writelen, u32 *retlen)
{
	int ret = 0;
	u32 writtenlen = 0;

	while (writelen) {
		struct jffs2_full_dnode *fn;
		unsigned char *comprbuf = nullptr;
		u16 comprtype = JFFS2_COMPR_NONE;
		u32 alloclen;
		u32 datalen, cdatalen;
		int retried = 0;

	retry:
		ret = jffs2_reserve_space(c, JFFS2_MIN_NODE_RESERVE, &alloclen, ALLOC_NORMAL,
					  JFFS2_SUMMARY_INODE_SIZE);
		if (ret)
			break;
		mutex_lock(&f->sem);
		// A chunk stops at the page boundary: at offset 5000 with 10000 bytes left it is 3192
		// bytes, and the next one starts at 8192.
		datalen = min_t(u32, writelen, JFFS2_PAGE_SIZE - (offset & (JFFS2_PAGE_SIZE - 1)));
		// The reservation may be smaller than the chunk, so this caps the bytes stored on the
		// medium. The compressor can then lower both lengths, and datalen comes back as the file
		// bytes this node really covers.
		cdatalen = min_t(u32, alloclen - sizeof(*ri), datalen);

		comprtype = jffs2_compress(c, f, (unsigned char *)buf, &comprbuf, &datalen, &cdatalen);

		ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
		ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
		ri->totlen = cpu_to_be32(sizeof(*ri) + cdatalen);
		ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));

		ri->ino = cpu_to_be32(f->inocache->ino);
		ri->version = cpu_to_be32(++f->highest_version);
		// The size only ever grows here: rewriting bytes in the middle of a file must not shorten
		// it.
		ri->isize = cpu_to_be32(max(be32_to_cpu(ri->isize), offset + datalen));
		ri->offset = cpu_to_be32(offset);
		ri->csize = cpu_to_be32(cdatalen);
		ri->dsize = cpu_to_be32(datalen);
		ri->compr = comprtype & 0xff;
		ri->usercompr = (comprtype >> 8) & 0xff;
		ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
		ri->data_crc = cpu_to_be32(crc32_le(0, comprbuf, cdatalen));

		// The chunk was sized for this reservation, and new space may be of another size. The
		// retry is therefore made in this loop, where the data is cut and compressed afresh.
		fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);

		jffs2_free_comprbuf(comprbuf, (unsigned char *)buf);

		if (IS_ERR(fn)) {
			ret = (int)PTR_ERR(fn);
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
			if (!retried) {
				// The whole chunk once more, in new space and with a new version.
				retried = 1;
				goto retry;
			}
			break;
		}
		ret = jffs2_add_data_node(c, f, fn);
		if (ret) {
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
			break;
		}
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		// A node covering no bytes would make no progress, and the loop would never end.
		if (!datalen) {
			pr_warn("jffs2: Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
			ret = -EIO;
			break;
		}
		writtenlen += datalen;
		offset += datalen;
		writelen -= datalen;
		buf += datalen;
	}
	*retlen = writtenlen;
	return ret;
}

// Writes the inode first and the name second, so no entry on the medium ever names an inode that
// was not written. If a later step fails, the inode node remains without a name and the caller
// receives the error.
int jffs2_do_create(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, struct jffs2_inode_info *f,
		    struct jffs2_raw_inode *ri, const struct qstr *qstr)
{
	struct jffs2_raw_dirent *rd;
	struct jffs2_full_dnode *fn;
	struct jffs2_full_dirent *fd;
	u32 alloclen;
	int ret;

	ret = jffs2_reserve_space(c, sizeof(*ri), &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
	if (ret)
		return ret;

	mutex_lock(&f->sem);
	ri->data_crc = cpu_to_be32(0);
	ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));

	fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fn);
	}
	// The data-less node carries the metadata until the first data write.
	f->metadata = fn;
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);

	// Security attributes and ACLs are set between the two reservations, with no inode sem held
	// here.
	ret = jffs2_init_security(&f->vfs_inode, &dir_f->vfs_inode, qstr);
	if (ret)
		return ret;
	ret = jffs2_init_acl_post(&f->vfs_inode);
	if (ret)
		return ret;

	// The space for the name is reserved separately, after the first reservation was ended.
	ret = jffs2_reserve_space(c, sizeof(*rd) + qstr->len, &alloclen, ALLOC_NORMAL,
				  JFFS2_SUMMARY_DIRENT_SIZE(qstr->len));
	if (ret)
		return ret;

	rd = jffs2_alloc_raw_dirent();
	if (!rd) {
		jffs2_complete_reservation(c);
		return -ENOMEM;
	}

	mutex_lock(&dir_f->sem);
	rd->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rd->nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENT);
	rd->totlen = cpu_to_be32(sizeof(*rd) + qstr->len);
	rd->hdr_crc = cpu_to_be32(crc32_le(0, rd, sizeof(struct jffs2_unknown_node) - 4));
	rd->pino = cpu_to_be32(dir_f->inocache->ino);
	rd->version = cpu_to_be32(++dir_f->highest_version);
	rd->ino = ri->ino;
	// The entry carries the new inode's change time; both fields are already in the medium's byte
	// order, so they are copied as they are.
	rd->mctime = ri->ctime;
	rd->nsize = (u8)qstr->len;
	rd->type = DT_REG;
	rd->unused[0] = rd->unused[1] = 0;
	rd->node_crc = cpu_to_be32(crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN));
	rd->name_crc = cpu_to_be32(crc32_le(0, qstr->name, qstr->len));

	fd = jffs2_write_dirent(c, dir_f, rd, qstr->name, qstr->len, ALLOC_NORMAL);
	// The raw entry is no longer needed even on success: jffs2_write_dirent() copied the name,
	// version, type and inode into fd.
	jffs2_free_raw_dirent(rd);
	if (IS_ERR(fd)) {
		jffs2_complete_reservation(c);
		mutex_unlock(&dir_f->sem);
		return (int)PTR_ERR(fd);
	}
	jffs2_add_fd_to_list(c, fd, &dir_f->dents);
	jffs2_complete_reservation(c);
	mutex_unlock(&dir_f->sem);
	return 0;
}

// Builds the entry name -> ino of directory dir_f with the next version, writes and files it.
static int jffs2_write_entry(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, struct jffs2_raw_dirent *rd,
			     u32 ino, u8 type, const char *name, u8 namelen, u32 time, int alloc_mode)
{
	struct jffs2_full_dirent *fd;

	rd->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rd->nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENT);
	rd->totlen = cpu_to_be32(sizeof(*rd) + namelen);
	rd->hdr_crc = cpu_to_be32(crc32_le(0, rd, sizeof(struct jffs2_unknown_node) - 4));
	rd->pino = cpu_to_be32(dir_f->inocache->ino);
	rd->version = cpu_to_be32(++dir_f->highest_version);
	rd->ino = cpu_to_be32(ino);
	rd->mctime = cpu_to_be32(time);
	rd->nsize = namelen;
	rd->type = type;
	rd->unused[0] = rd->unused[1] = 0;
	rd->node_crc = cpu_to_be32(crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN));
	rd->name_crc = cpu_to_be32(crc32_le(0, name, namelen));

	fd = jffs2_write_dirent(c, dir_f, rd, (const unsigned char *)name, namelen, alloc_mode);
	jffs2_free_raw_dirent(rd);
	if (IS_ERR(fd))
		return (int)PTR_ERR(fd);
	// A deletion entry replaces the live one of its name, whose node becomes obsolete.
	jffs2_add_fd_to_list(c, fd, &dir_f->dents);
	return 0;
}

// A header for an entry of namelen bytes and the space for it; the header is freed again on failure.
static int jffs2_reserve_entry(struct jffs2_sb_info *c, u32 namelen, int prio, struct jffs2_raw_dirent **rdp)
{
	struct jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
	u32 alloclen;
	int ret;

	if (!rd)
		return -ENOMEM;
	ret = jffs2_reserve_space(c, sizeof(*rd) + namelen, &alloclen, prio, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
	if (ret) {
		jffs2_free_raw_dirent(rd);
		return ret;
	}
	*rdp = rd;
	return 0;
}

// Removes a name by writing a newer entry for it with inode 0, then lowers the victim's link
// count. dead_f may be null when only the name is to go. If writing fails, the victim is left
// unchanged.
int jffs2_do_unlink(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, const char *name, int namelen,
		    struct jffs2_inode_info *dead_f, u32 time)
{
	struct jffs2_raw_dirent *rd;
	int ret = jffs2_reserve_entry(c, (u32)namelen, ALLOC_DELETION, &rd);

	if (ret)
		return ret;
	mutex_lock(&dir_f->sem);
	ret = jffs2_write_entry(c, dir_f, rd, 0, DT_UNKNOWN, name, (u8)namelen, time, ALLOC_DELETION);
	if (ret) {
		jffs2_complete_reservation(c);
		mutex_unlock(&dir_f->sem);
		return ret;
	}
	mutex_unlock(&dir_f->sem);

	// alloc_sem is still held: the victim's link count cannot reach 0 under collection meanwhile.
	if (dead_f && dead_f->inocache) {
		mutex_lock(&dead_f->sem);
		if (S_ISDIR(OFNI_MODE(dead_f))) {
			// A directory being removed drops its remaining entries. Live ones are only warned
			// about; what is left should be deletion entries, whose nodes are no longer needed
			// once the directory itself is gone.
			while (dead_f->dents) {
				struct jffs2_full_dirent *fd = dead_f->dents;

				dead_f->dents = fd->next;
				if (fd->ino)
					pr_warn("jffs2: Deleting inode #%u with active dentry \"%s\"->ino #%u\n",
						dead_f->inocache->ino, fd->name, fd->ino);
				if (fd->raw)
					jffs2_mark_node_obsolete(c, fd->raw);
				jffs2_free_full_dirent(fd);
			}
			// For a directory pino_nlink is set to 0 outright, while other inodes lose one link
			// and may keep further names.
			dead_f->inocache->pino_nlink = 0;
		} else {
			dead_f->inocache->pino_nlink--;
		}
		mutex_unlock(&dead_f->sem);
	}
	jffs2_complete_reservation(c);
	return 0;
}

// Adds a name for an existing inode. The target's link count is not changed here; that is left to
// the caller.
int jffs2_do_link(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name,
		  int namelen, u32 time)
{
	struct jffs2_raw_dirent *rd;
	int ret = jffs2_reserve_entry(c, (u32)namelen, ALLOC_NORMAL, &rd);

	if (ret)
		return ret;
	mutex_lock(&dir_f->sem);
	ret = jffs2_write_entry(c, dir_f, rd, ino, type, name, (u8)namelen, time, ALLOC_NORMAL);
	jffs2_complete_reservation(c);
	mutex_unlock(&dir_f->sem);
	return ret;
}

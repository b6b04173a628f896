// Extended attributes of JFFS2 inodes: datum nodes shared by every inode
// with the same attribute, reference nodes tying an inode to a datum, a
// cache of loaded names and values held under a memory threshold, the
// records' build after the mount scan, the VFS get, set and list, and the
// moves and drops garbage collection and erasing ask for.
#include <zelvo/crc32.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/xattr.h>

#include "records.h"
#include "summary.h"
#include "vfs.h"
#include "xattr.h"

// Where the next reclaim pass starts: one cursor for every mount.
static int xattr_reclaim_cursor;

// A node chain ends not in null but in a pointer to its owning record, so this cast of the datum
// is the end mark every walk of xd->nodes must test for. A datum whose nodes field equals its own
// mark has no node on the medium.
static struct jffs2_raw_node_ref *xd_owner_mark(struct jffs2_xattr_datum *xd)
{
	return (struct jffs2_raw_node_ref *)xd;
}

// The same end mark for a reference's chain: the last next_in_ino points back at the reference
// itself.
static struct jffs2_raw_node_ref *ref_owner_mark(struct jffs2_xattr_ref *ref)
{
	return (struct jffs2_raw_node_ref *)ref;
}

// The prefix seeds both checksums, so equal names and values in different name spaces usually land
// on different keys. The key lives in memory only; the nodes carry their own checksums, and a
// match on the key is still confirmed by comparing the bytes.
static u32 xattr_hashkey(u32 xprefix, const char *xname, u32 name_len, const char *xvalue, u32 value_len)
{
	return crc32_le(xprefix, xname, name_len) ^ crc32_le(xprefix, xvalue, value_len);
}

// Name, its terminating zero and value sit in one buffer, laid out in memory as in the node: a
// name of 4 bytes with a value of 10 takes 15. The same sum is charged to and taken off
// xdatum_mem_usage, so both lengths must stay put while the datum is loaded.
static u32 xd_buffer_len(const struct jffs2_xattr_datum *xd) { return xd->name_len + 1 + xd->value_len; }

// One unchecked node anywhere in the chain is enough, even behind a newest node that was checked,
// because the space of older nodes has to be accounted too.
static bool is_xattr_datum_unchecked(struct jffs2_xattr_datum *xd)
{
	for (struct jffs2_raw_node_ref *raw = xd->nodes; raw != xd_owner_mark(xd); raw = raw->next_in_ino)
		if (jffs2_ref_state(raw) == REF_UNCHECKED)
			return true;
	return false;
}

// The unchecked nodes of a chain count as used from now on: the newest is
// pristine (copied as it is), the others normal.
static void account_xattr_nodes(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *first,
				struct jffs2_raw_node_ref *owner)
{
	for (struct jffs2_raw_node_ref *raw = first; raw != owner; raw = raw->next_in_ino) {
		struct jffs2_eraseblock *jeb;
		u32 totlen;

		// Nodes already accounted are skipped, so a second call on the same chain moves no size
		// twice. jffs2_verify_xattr relies on this.
		if (jffs2_ref_state(raw) != REF_UNCHECKED)
			continue;
		// Dividing by the sector size gives the block's index: offset 0x21000 with sectors of
		// 0x10000 falls in block 2. The state bits kept in the low end of flash_offset do not
		// disturb the division.
		jeb = &c->blocks[raw->flash_offset / c->sector_size];
		totlen = ref_totlen(c, jeb, raw);
		// The same length moves from unchecked to used in the mount's totals and in the block's
		// own, so a node of 68 bytes changes four counters by 68 and both pairs keep their sums.
		c->unchecked_size -= totlen;
		c->used_size += totlen;
		jeb->unchecked_size -= totlen;
		jeb->used_size += totlen;
		raw->flash_offset = jffs2_ref_ofs(raw) | (raw == first ? REF_PRISTINE : REF_NORMAL);
	}
}

// Takes the datum off whichever list holds it and drops its cached name and value, leaving
// lengths, prefix, data_crc and nodes, so load_xattr_datum can read it back. The caller holds
// xattr_sem for writing, since readers use xname without a lock of their own.
static void unload_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
	// Unlinked before the test for a loaded name, because a datum that is not loaded may still sit
	// on the unchecked list. The init form leaves xindex an empty list, which do_load_xattr_datum
	// insists on.
	list_del_init(&xd->xindex);
	if (!xd->xname)
		return;
	c->xdatum_mem_usage -= xd_buffer_len(xd);
	// One free is enough for both: xvalue points into the buffer that starts at xname.
	kfree(xd->xname);
	xd->hashkey = 0;
	xd->xname = nullptr;
	xd->xvalue = nullptr;
}

// A second-chance sweep over the index, started once usage reaches the threshold and aiming at
// four fifths of the present usage: from 50000 bytes it stops at 40000 or less. It may end above
// the target when too many datums are hot or bound.
static void reclaim_xattr_datum(struct jffs2_sb_info *c)
{
	struct jffs2_xattr_datum *xd, *_xd;
	u32 target, before;

	if (c->xdatum_mem_usage < c->xdatum_mem_threshold)
		return;
	before = c->xdatum_mem_usage;
	target = c->xdatum_mem_usage * 4 / 5;
	// Each bucket is visited at most once per pass, so a hot datum loses its flag in this pass and
	// can be dropped only in a later one, unless a new use sets the flag again.
	for (int count = 0; count < XATTRINDEX_HASHSIZE; count++) {
		list_for_each_entry_safe(xd, _xd, &c->xattrindex[xattr_reclaim_cursor], xindex) {
			if (xd->flags & JFFS2_XFLAGS_HOT)
				xd->flags &= ~JFFS2_XFLAGS_HOT;
			else if (!(xd->flags & JFFS2_XFLAGS_BIND))
				unload_xattr_datum(c, xd);
			// Leaving here does not advance the cursor, so the next pass resumes in the same
			// bucket.
			if (c->xdatum_mem_usage <= target)
				goto out;
		}
		xattr_reclaim_cursor = (xattr_reclaim_cursor + 1) % XATTRINDEX_HASHSIZE;
	}
out:
	jffs2_notice("xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n", before, c->xdatum_mem_usage,
		     before - c->xdatum_mem_usage);
}

// Checks the newest node's header against the record made by the scan, takes the lengths, prefix
// and data checksum from it, and moves the chain's space from unchecked to used. A read error is
// negative and leaves the datum as it was, to be tried again; a bad node returns the positive code
// and marks the datum invalid for good. Name and value are not read here, their checksum is tested
// on loading.
static int do_verify_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	struct jffs2_raw_xattr rx;
	size_t readlen;
	u32 crc, offset, totlen;
	int rc;

	offset = jffs2_ref_ofs(xd->nodes);
	// A pristine newest node needs no second reading; only older nodes behind it are still to be
	// accounted.
	if (jffs2_ref_state(xd->nodes) == REF_PRISTINE)
		goto complete;
	rc = jffs2_flash_read(c, offset, sizeof(rx), &readlen, (u8 *)&rx);
	if (rc || readlen != sizeof(rx)) {
		jffs2_warning("jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", rc, sizeof(rx), readlen, offset);
		return rc ? rc : -EIO;
	}
	// The checksum comes first, so that the fields compared below are known to be what was
	// written. A node can pass it and still not be the expected one, hence the comparison of xid
	// and version too.
	crc = crc32_le(0, &rx, JFFS2_XATTR_CRC_LEN);
	if (crc != be32_to_cpu(rx.node_crc)) {
		jffs2_error("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, be32_to_cpu(rx.node_crc), crc);
		xd->flags |= JFFS2_XFLAGS_INVALID;
		return JFFS2_XATTR_IS_CORRUPTED;
	}
	totlen = jffs2_xattr_totlen(rx.name_len, be16_to_cpu(rx.value_len));
	if (be16_to_cpu(rx.magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rx.nodetype) != JFFS2_NODETYPE_XATTR ||
	    be32_to_cpu(rx.totlen) != totlen || be32_to_cpu(rx.xid) != xd->xid ||
	    be32_to_cpu(rx.version) != xd->version) {
		jffs2_error("inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%u, "
			    "xid=%u/%u, version=%u/%u\n",
			    offset, be16_to_cpu(rx.magic), JFFS2_MAGIC_BITMASK, be16_to_cpu(rx.nodetype),
			    JFFS2_NODETYPE_XATTR, be32_to_cpu(rx.totlen), totlen, be32_to_cpu(rx.xid), xd->xid,
			    be32_to_cpu(rx.version), xd->version);
		xd->flags |= JFFS2_XFLAGS_INVALID;
		return JFFS2_XATTR_IS_CORRUPTED;
	}
	// These fields outlive unloading: later loads take the buffer length from them, and the
	// lookups compare xprefix before the name is in memory.
	xd->xprefix = rx.xprefix;
	xd->name_len = rx.name_len;
	xd->value_len = be16_to_cpu(rx.value_len);
	xd->data_crc = be32_to_cpu(rx.data_crc);
complete:
	account_xattr_nodes(c, xd->nodes, xd_owner_mark(xd));
	// Off the unchecked list, which jffs2_verify_xattr empties and whose emptiness it reports.
	list_del_init(&xd->xindex);
	return 0;
}

// Reads name and value in one go from behind the node's header, checks them, and enters the datum
// in the index by content. It needs a verified newest node and a datum on no list, as both tests
// at the top enforce.
static int do_load_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	bool retried = false;
	size_t readlen;
	u32 length, crc;
	char *data;
	int ret;

retry:
	BUG_ON(jffs2_ref_state(xd->nodes) != REF_PRISTINE);
	BUG_ON(!list_empty(&xd->xindex));
	length = xd_buffer_len(xd);
	data = (char *)kmalloc(length, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	ret = jffs2_flash_read(c, jffs2_ref_ofs(xd->nodes) + sizeof(struct jffs2_raw_xattr), length, &readlen,
			       (u8 *)data);
	if (ret || length != readlen) {
		jffs2_warning("jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n", ret, (int)length,
			      readlen, jffs2_ref_ofs(xd->nodes));
		kfree(data);
		return ret ? ret : -EIO;
	}
	// The terminator is forced before the checksum is taken, so a node with another byte there
	// fails the check, and the strcmp calls elsewhere find an end.
	data[xd->name_len] = '\0';
	crc = crc32_le(0, data, length);
	if (crc != xd->data_crc) {
		jffs2_warning("node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x calculated: 0x%08x\n",
			      jffs2_ref_ofs(xd->nodes), xd->data_crc, crc);
		kfree(data);
		xd->flags |= JFFS2_XFLAGS_INVALID;
		return JFFS2_XATTR_IS_CORRUPTED;
	}
	// Hot from the start, so the reclaim pass a few steps below only clears the flag instead of
	// throwing out what was just read.
	xd->flags |= JFFS2_XFLAGS_HOT;
	xd->xname = data;
	xd->xvalue = data + xd->name_len + 1;
	c->xdatum_mem_usage += length;
	xd->hashkey = xattr_hashkey(xd->xprefix, xd->xname, xd->name_len, xd->xvalue, xd->value_len);
	list_add(&xd->xindex, &c->xattrindex[xd->hashkey % XATTRINDEX_HASHSIZE]);
	// Should the reclaim have unloaded this very datum, it is read once more. The second round
	// skips the reclaim, so the loop ends and the caller finds xname set on success.
	if (!retried) {
		retried = true;
		reclaim_xattr_datum(c);
		if (!xd->xname)
			goto retry;
	}
	return 0;
}

// 0 when loaded, JFFS2_XATTR_IS_CORRUPTED for a bad node, else an error that may pass.
static int load_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	int rc;

	BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
	if (xd->xname)
		return 0;
	// A datum found bad is refused without another read, and callers answer the positive code by
	// dropping the reference.
	if (xd->flags & JFFS2_XFLAGS_INVALID)
		return JFFS2_XATTR_IS_CORRUPTED;
	if (unlikely(is_xattr_datum_unchecked(xd))) {
		rc = do_verify_xattr_datum(c, xd);
		if (rc)
			return rc;
	}
	return do_load_xattr_datum(c, xd);
}

// Writes a new node for a loaded datum at the current write position. The caller must have
// reserved the space, and xattr_sem is held for writing. Used for a new attribute and for the
// collector's copy, which gets the next version and so can be told from the node it replaces.
static int save_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	struct jffs2_raw_xattr rx;
	struct kvec vecs[2];
	size_t length;
	u32 phys_ofs = jffs2_write_pos(c, c->nextblock), totlen;
	int rc;

	BUG_ON(!xd->xname);
	BUG_ON(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID));

	vecs[0].iov_base = &rx;
	vecs[0].iov_len = sizeof(rx);
	vecs[1].iov_base = xd->xname;
	vecs[1].iov_len = xd_buffer_len(xd);
	totlen = (u32)(vecs[0].iov_len + vecs[1].iov_len);

	// Zeroed first so that no stray stack bytes reach the medium. The order after that matters:
	// hdr_crc covers the leading fields up to itself and node_crc the header up to
	// JFFS2_XATTR_CRC_LEN, so each checksum is computed once what it covers is filled in.
	memset(&rx, 0, sizeof(rx));
	rx.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rx.nodetype = cpu_to_be16(JFFS2_NODETYPE_XATTR);
	// The header records the padded length while the write covers only the unpadded bytes: if
	// header, name and value came to 45 bytes with padding to 4, totlen would say 48.
	rx.totlen = cpu_to_be32(PAD(totlen));
	rx.hdr_crc = cpu_to_be32(crc32_le(0, &rx, sizeof(struct jffs2_unknown_node) - 4));
	rx.xid = cpu_to_be32(xd->xid);
	rx.version = cpu_to_be32(++xd->version);
	rx.xprefix = (u8)xd->xprefix;
	rx.name_len = (u8)xd->name_len;
	rx.value_len = cpu_to_be16((u16)xd->value_len);
	rx.data_crc = cpu_to_be32(crc32_le(0, vecs[1].iov_base, vecs[1].iov_len));
	rx.node_crc = cpu_to_be32(crc32_le(0, &rx, JFFS2_XATTR_CRC_LEN));

	rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &length, 0);
	if (rc || totlen != length) {
		jffs2_warning("jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", rc, totlen, length, phys_ofs);
		rc = rc ? rc : -EIO;
		// A partly written node still uses up flash, so its padded length is recorded as obsolete,
		// with no owner. If nothing was written there is nothing to account for.
		if (length)
			jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(totlen), nullptr);
		return rc;
	}
	// The new node joins the datum's chain at once as pristine; the datum is cast to an inode
	// cache because the call takes owners of that type.
	jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(totlen), (struct jffs2_inode_cache *)xd);
	return 0;
}

// Returns a datum with one reference counted for the caller, either an existing one with the same
// content or a new one already written to the medium. Only loaded datums can be shared, as the
// index holds no others by now; an unloaded twin is missed and the content is stored a second
// time. Errors come back as ERR_PTR.
static struct jffs2_xattr_datum *create_xattr_datum(struct jffs2_sb_info *c, int xprefix, const char *xname,
						    const char *xvalue, u32 xsize)
{
	struct jffs2_xattr_datum *xd;
	u32 name_len = (u32)strlen(xname);
	u32 hashkey = xattr_hashkey((u32)xprefix, xname, name_len, xvalue, xsize);
	char *data;
	int rc;

	list_for_each_entry(xd, &c->xattrindex[hashkey % XATTRINDEX_HASHSIZE], xindex) {
		if (xd->hashkey == hashkey && xd->xprefix == xprefix && xd->value_len == xsize &&
		    !strcmp(xd->xname, xname) && !memcmp(xd->xvalue, xvalue, xsize)) {
			atomic_inc(&xd->refcnt);
			return xd;
		}
	}

	xd = jffs2_alloc_xattr_datum();
	if (!xd)
		return (struct jffs2_xattr_datum *)ERR_PTR(-ENOMEM);
	data = (char *)kmalloc(name_len + 1 + xsize, GFP_KERNEL);
	if (!data) {
		jffs2_free_xattr_datum(xd);
		return (struct jffs2_xattr_datum *)ERR_PTR(-ENOMEM);
	}
	// The copy takes the name's terminator along, and the value follows right after it, matching
	// the layout xd_buffer_len counts.
	memcpy(data, xname, name_len + 1);
	memcpy(data + name_len + 1, xvalue, xsize);

	atomic_set(&xd->refcnt, 1);
	xd->xid = ++c->highest_xid;
	xd->flags |= JFFS2_XFLAGS_HOT;
	xd->xprefix = (u16)xprefix;
	xd->hashkey = hashkey;
	xd->xname = data;
	xd->xvalue = data + name_len + 1;
	xd->name_len = name_len;
	xd->value_len = xsize;
	xd->data_crc = crc32_le(0, data, xd_buffer_len(xd));

	// The datum enters the index and the memory count only after its node is written, so a failure
	// here can free it with nothing to undo.
	rc = save_xattr_datum(c, xd);
	if (rc) {
		kfree(xd->xname);
		jffs2_free_xattr_datum(xd);
		return (struct jffs2_xattr_datum *)ERR_PTR(rc);
	}
	list_add(&xd->xindex, &c->xattrindex[hashkey % XATTRINDEX_HASHSIZE]);
	c->xdatum_mem_usage += xd_buffer_len(xd);
	reclaim_xattr_datum(c);
	return xd;
}

// Gives back one reference. The last one unloads the datum and marks it dead; while nodes remain
// the record waits on xattr_dead_list, since the chain still points at it, and
// jffs2_release_xattr_datum frees it after they are gone.
static void unrefer_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	if (!atomic_dec_and_test(&xd->refcnt))
		return;
	// Must come before the dead flag is set, because unload_xattr_datum stops on a dead datum.
	unload_xattr_datum(c, xd);
	xd->flags |= JFFS2_XFLAGS_DEAD;
	// This happens when the collector dropped the node of an invalid datum while references to it
	// still existed: the record was kept for them and goes with the last.
	if (xd->nodes == xd_owner_mark(xd)) {
		// A datum without a node on flash can only be one whose node was refused.
		BUG_ON(!(xd->flags & JFFS2_XFLAGS_INVALID));
		jffs2_free_xattr_datum(xd);
	} else {
		list_add(&xd->xindex, &c->xattr_dead_list);
	}
}

// Reads and checks a reference's node during the build and takes its inode number, datum number
// and sequence number from it. Any result but 0 makes the build discard the record.
static int verify_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref)
{
	struct jffs2_raw_xref rr;
	size_t readlen;
	u32 crc, offset, totlen;
	int rc;

	BUG_ON(ref->nodes == ref_owner_mark(ref));
	if (jffs2_ref_state(ref->nodes) != REF_UNCHECKED)
		goto complete;
	offset = jffs2_ref_ofs(ref->nodes);
	rc = jffs2_flash_read(c, offset, sizeof(rr), &readlen, (u8 *)&rr);
	if (rc || sizeof(rr) != readlen) {
		jffs2_warning("jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", rc, sizeof(rr), readlen, offset);
		return rc ? rc : -EIO;
	}
	crc = crc32_le(0, &rr, JFFS2_XREF_CRC_LEN);
	if (crc != be32_to_cpu(rr.node_crc)) {
		jffs2_error("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, be32_to_cpu(rr.node_crc), crc);
		return JFFS2_XATTR_IS_CORRUPTED;
	}
	totlen = PAD(sizeof(rr));
	if (be16_to_cpu(rr.magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rr.nodetype) != JFFS2_NODETYPE_XREF ||
	    be32_to_cpu(rr.totlen) != totlen) {
		jffs2_error("inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%zu\n",
			    offset, be16_to_cpu(rr.magic), JFFS2_MAGIC_BITMASK, be16_to_cpu(rr.nodetype),
			    JFFS2_NODETYPE_XREF, be32_to_cpu(rr.totlen), (size_t)totlen);
		return JFFS2_XATTR_IS_CORRUPTED;
	}
	ref->ino = be32_to_cpu(rr.ino);
	ref->xid = be32_to_cpu(rr.xid);
	ref->xseqno = be32_to_cpu(rr.xseqno);
	// The counter must end up at or above what is in use so that new nodes get larger numbers. The
	// delete marker is masked off, as it is a flag and no part of the count.
	if (ref->xseqno > c->highest_xseqno)
		c->highest_xseqno = ref->xseqno & ~XREF_DELETE_MARKER;
complete:
	account_xattr_nodes(c, ref->nodes, ref_owner_mark(ref));
	return 0;
}

// Writes a node for a live or dead reference under a fresh sequence number. The caller has
// reserved the space and holds xattr_sem for writing; ref->xseqno changes only if the whole node
// was written.
static int save_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref)
{
	struct jffs2_raw_xref rr;
	size_t length;
	u32 xseqno, phys_ofs = jffs2_write_pos(c, c->nextblock);
	int ret;

	memset(&rr, 0, sizeof(rr));
	rr.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rr.nodetype = cpu_to_be16(JFFS2_NODETYPE_XREF);
	rr.totlen = cpu_to_be32(PAD(sizeof(rr)));
	rr.hdr_crc = cpu_to_be32(crc32_le(0, &rr, sizeof(struct jffs2_unknown_node) - 4));

	// Stepping by two leaves the counter's lowest bit alone: after 10 comes 12, then 14. The
	// delete marker goes on the local copy only, not on the counter. A failed write uses its
	// number up, which leaves a harmless gap.
	xseqno = (c->highest_xseqno += 2);
	if (jffs2_xattr_ref_is_dead(ref)) {
		xseqno |= XREF_DELETE_MARKER;
		// A dead reference gives its own stored numbers, a live one asks its inode and datum;
		// which of the two is valid depends on the marker alone.
		rr.ino = cpu_to_be32(ref->ino);
		rr.xid = cpu_to_be32(ref->xid);
	} else {
		rr.ino = cpu_to_be32(ref->ic->ino);
		rr.xid = cpu_to_be32(ref->xd->xid);
	}
	rr.xseqno = cpu_to_be32(xseqno);
	rr.node_crc = cpu_to_be32(crc32_le(0, &rr, JFFS2_XREF_CRC_LEN));

	ret = jffs2_flash_write(c, phys_ofs, sizeof(rr), &length, (const u8 *)&rr);
	if (ret || sizeof(rr) != length) {
		jffs2_warning("jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n", ret, sizeof(rr),
			      length, phys_ofs);
		ret = ret ? ret : -EIO;
		// As with a datum, a partial write is recorded as obsolete space without an owner.
		if (length)
			jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(sizeof(rr)), nullptr);
		return ret;
	}
	ref->xseqno = xseqno;
	jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(sizeof(rr)), (struct jffs2_inode_cache *)ref);
	return 0;
}

// Takes over the datum reference the caller holds; on failure the caller still owns it and must
// give it back. The new record goes to the head of the inode's chain only after its node is
// written.
static struct jffs2_xattr_ref *create_xattr_ref(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic,
						struct jffs2_xattr_datum *xd)
{
	struct jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
	int ret;

	if (!ref)
		return (struct jffs2_xattr_ref *)ERR_PTR(-ENOMEM);
	ref->ic = ic;
	ref->xd = xd;
	ret = save_xattr_ref(c, ref);
	if (ret) {
		jffs2_free_xattr_ref(ref);
		return (struct jffs2_xattr_ref *)ERR_PTR(ret);
	}
	ref->next = ic->xref;
	ic->xref = ref;
	return ref;
}

static void push_dead_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref)
{
	ref->next = c->xref_dead_list;
	c->xref_dead_list = ref;
}

// A reference's end written to the medium as a dead node, then its record
// on the dead chain; on failure it stays as it was.
static int write_dead_xattr_ref(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, struct jffs2_xattr_ref *ref)
{
	struct jffs2_xattr_datum *xd = ref->xd;
	int rc;

	// The datum pointer was saved before the numbers are stored, and both pointers are put back if
	// the write fails. The marker must be set before save_xattr_ref, which picks the dead form by
	// it. The caller unlinks the record from the inode's chain only on success.
	ref->ino = ic->ino;
	ref->xid = xd->xid;
	ref->xseqno |= XREF_DELETE_MARKER;
	rc = save_xattr_ref(c, ref);
	if (rc) {
		ref->ic = ic;
		ref->xd = xd;
		ref->xseqno &= ~XREF_DELETE_MARKER;
		return rc;
	}
	push_dead_ref(c, ref);
	unrefer_xattr_datum(c, xd);
	return 0;
}

// The reference goes on the dead chain with its numbers; no node is written
// now: the collector writes a dead node where older ones stay behind.
static void delete_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref)
{
	// The datum and both numbers are read out before anything in the record is overwritten. The
	// caller has to take the reference off the inode's chain first or have saved its next pointer,
	// since push_dead_ref reuses that link.
	struct jffs2_xattr_datum *xd = ref->xd;
	u32 ino = ref->ic->ino, xid = xd->xid;

	ref->xseqno |= XREF_DELETE_MARKER;
	ref->ino = ino;
	ref->xid = xid;
	push_dead_ref(c, ref);
	unrefer_xattr_datum(c, xd);
}

// Turns all references of an inode without links into dead ones and does nothing while the inode
// still has a link. Datums shared with other inodes survive, as only their count goes down.
void jffs2_xattr_delete_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	struct jffs2_xattr_ref *ref, *_ref;

	if (!ic || ic->pino_nlink > 0 || !ic->xref)
		return;
	down_write(&c->xattr_sem);
	for (ref = ic->xref; ref; ref = _ref) {
		_ref = ref->next;
		delete_xattr_ref(c, ref);
	}
	ic->xref = nullptr;
	up_write(&c->xattr_sem);
}

// Releases the records in memory only: nothing is marked dead or queued for the collector, and the
// nodes on the medium are untouched. A datum goes with its last reference, so one shared by three
// inodes is freed at the third call.
void jffs2_xattr_free_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	struct jffs2_xattr_ref *ref, *_ref;

	if (!ic->xref)
		return;
	down_write(&c->xattr_sem);
	for (ref = ic->xref; ref; ref = _ref) {
		struct jffs2_xattr_datum *xd = ref->xd;

		_ref = ref->next;
		if (atomic_dec_and_test(&xd->refcnt)) {
			unload_xattr_datum(c, xd);
			jffs2_free_xattr_datum(xd);
		}
		jffs2_free_xattr_ref(ref);
	}
	ic->xref = nullptr;
	up_write(&c->xattr_sem);
}

// Every datum an inode uses loaded, bad ones' references dropped, and of two
// references with one name the newer kept: what a cut in the middle of a
// replacement leaves behind.
static int check_xattr_ref_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	struct jffs2_xattr_ref *ref, *cmp, **pref, **pcmp;
	int rc = 0;

	// Once the flag is set the whole check is skipped. It is set only after a full walk without a
	// passing error, so a failed read is tried again at the next call.
	if (likely(ic->flags & INO_FLAGS_XATTR_CHECKED))
		return 0;
	down_write(&c->xattr_sem);
retry:
	for (ref = ic->xref, pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
		if (!ref->xd->xname) {
			rc = load_xattr_datum(c, ref->xd);
			if (unlikely(rc > 0)) {
				*pref = ref->next;
				delete_xattr_ref(c, ref);
				// The record now hangs on the dead chain and its next pointer leads there, so the
				// walk cannot go on from it and starts at the head. Each restart has removed one
				// reference, which bounds the number of rounds.
				goto retry;
			} else if (unlikely(rc < 0)) {
				goto out;
			}
		}
		for (cmp = ref->next, pcmp = &ref->next; cmp; pcmp = &cmp->next, cmp = cmp->next) {
			if (!cmp->xd->xname) {
				// Loading the second datum may trigger a reclaim; the bind flag keeps the first
				// one's name in memory for the comparison below. It is cleared right after,
				// whatever the result.
				ref->xd->flags |= JFFS2_XFLAGS_BIND;
				rc = load_xattr_datum(c, cmp->xd);
				ref->xd->flags &= ~JFFS2_XFLAGS_BIND;
				if (unlikely(rc > 0)) {
					*pcmp = cmp->next;
					delete_xattr_ref(c, cmp);
					goto retry;
				} else if (unlikely(rc < 0)) {
					goto out;
				}
			}
			if (ref->xd->xprefix == cmp->xd->xprefix && !strcmp(ref->xd->xname, cmp->xd->xname)) {
				// The larger sequence number wins: with 8 and 12 under one name, the reference
				// with 12 stays.
				if (ref->xseqno > cmp->xseqno) {
					*pcmp = cmp->next;
					delete_xattr_ref(c, cmp);
				} else {
					*pref = ref->next;
					delete_xattr_ref(c, ref);
				}
				goto retry;
			}
		}
	}
	ic->flags |= INO_FLAGS_XATTR_CHECKED;
	rc = 0;
out:
	up_write(&c->xattr_sem);
	return rc;
}

// The result is dropped: after a passing error the inode stays unchecked, and the next attribute
// call repeats the check and reports it.
void jffs2_xattr_do_crccheck_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	check_xattr_ref_inode(c, ic);
}

void jffs2_init_xattr_subsystem(struct jffs2_sb_info *c)
{
	for (auto &head : c->xattrindex)
		INIT_LIST_HEAD(&head);
	INIT_LIST_HEAD(&c->xattr_unchecked);
	INIT_LIST_HEAD(&c->xattr_dead_list);
	c->xref_dead_list = nullptr;
	c->xref_temp = nullptr;
	init_rwsem(&c->xattr_sem);
	c->highest_xid = 0;
	c->highest_xseqno = 0;
	c->xdatum_mem_usage = 0;
	c->xdatum_mem_threshold = JFFS2_XDATUM_MEM_THRESHOLD;
}

// Only while the scan and the build run: later the index holds loaded datums by content.
static struct jffs2_xattr_datum *jffs2_find_xattr_datum(struct jffs2_sb_info *c, u32 xid)
{
	struct jffs2_xattr_datum *xd;

	BUG_ON(!(c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING)));
	list_for_each_entry(xd, &c->xattrindex[xid % XATTRINDEX_HASHSIZE], xindex)
		if (xd->xid == xid)
			return xd;
	return nullptr;
}

// Finds or makes the record for a datum number met by the scan. An existing record is returned
// with its own version, not the one passed in, so a caller can compare the two. New records start
// unreferenced; the build does the counting.
struct jffs2_xattr_datum *jffs2_setup_xattr_datum(struct jffs2_sb_info *c, u32 xid, u32 version)
{
	struct jffs2_xattr_datum *xd = jffs2_find_xattr_datum(c, xid);

	if (xd)
		return xd;
	xd = jffs2_alloc_xattr_datum();
	if (!xd)
		return (struct jffs2_xattr_datum *)ERR_PTR(-ENOMEM);
	xd->xid = xid;
	xd->version = version;
	if (xd->xid > c->highest_xid)
		c->highest_xid = xd->xid;
	// During scan and build the buckets are chosen by xid, because the content is not known yet.
	// The build empties them before they are used by content hash.
	list_add_tail(&xd->xindex, &c->xattrindex[xid % XATTRINDEX_HASHSIZE]);
	return xd;
}

// Turns the scan's loose records into the working state in three passes: merge references to the
// same inode and datum, bind the live ones, then clear the index and sort the datums. Must run
// after the scan with the building flag set, as the lookup by xid stops without it.
int jffs2_build_xattr_subsystem(struct jffs2_sb_info *c)
{
	struct jffs2_xattr_ref *ref, *_ref, **xref_tmphash;
	struct jffs2_xattr_datum *xd, *_xd;
	struct jffs2_inode_cache *ic;
	u32 xdatum_count = 0, xdatum_unchecked_count = 0, xdatum_orphan_count = 0;
	u32 xref_count = 0, xref_dead_count = 0, xref_orphan_count = 0;

	BUG_ON(!(c->flags & JFFS2_SB_FLAG_BUILDING));

	xref_tmphash = (struct jffs2_xattr_ref **)kcalloc(XREF_TMPHASH_SIZE, sizeof(*xref_tmphash), GFP_KERNEL);
	if (!xref_tmphash)
		return -ENOMEM;

	// The references found, one record per inode and datum: the newest node leads its chain.
	for (ref = c->xref_temp; ref; ref = _ref) {
		struct jffs2_xattr_ref *tmp;
		u32 i;

		_ref = ref->next;
		if (jffs2_ref_state(ref->nodes) != REF_PRISTINE) {
			if (verify_xattr_ref(c, ref)) {
				struct jffs2_raw_node_ref *raw = ref->nodes;

				// Each record from the scan holds a single node. Cutting the link detaches that
				// node from the record, which is freed right after it is marked obsolete.
				BUG_ON(raw->next_in_ino != ref_owner_mark(ref));
				raw->next_in_ino = nullptr;
				jffs2_mark_node_obsolete(c, raw);
				jffs2_free_xattr_ref(ref);
				continue;
			}
		}
		i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
		for (tmp = xref_tmphash[i]; tmp; tmp = tmp->next)
			if (tmp->ino == ref->ino && tmp->xid == ref->xid)
				break;
		if (tmp) {
			struct jffs2_raw_node_ref *raw = ref->nodes;

			// A newer node goes to the front and hands over its number, an older or equal one goes
			// second. With 6 in the table, 10 gives the chain 10, 6; a following 4 gives 10, 4, 6.
			// Only the head's place matters. In both cases next_in_ino no longer points at the
			// record freed below.
			if (ref->xseqno > tmp->xseqno) {
				tmp->xseqno = ref->xseqno;
				raw->next_in_ino = tmp->nodes;
				tmp->nodes = raw;
			} else {
				raw->next_in_ino = tmp->nodes->next_in_ino;
				tmp->nodes->next_in_ino = raw;
			}
			jffs2_free_xattr_ref(ref);
			continue;
		}
		ref->next = xref_tmphash[i];
		xref_tmphash[i] = ref;
	}
	// Every record is now in the table or freed, so the old head must not be left for
	// jffs2_clear_xattr_subsystem to walk.
	c->xref_temp = nullptr;

	// Bind the live ones to their inode and datum; the rest wait on the dead chain for the collector.
	for (int i = 0; i < XREF_TMPHASH_SIZE; i++) {
		for (ref = xref_tmphash[i]; ref; ref = _ref) {
			xref_count++;
			_ref = ref->next;
			// While a reference node of an inode number is on the medium, no new inode may take the
			// number: a later mount would give it the attributes of the one that had it.
			if (ref->ino > c->highest_ino)
				c->highest_ino = ref->ino;
			if (jffs2_xattr_ref_is_dead(ref)) {
				push_dead_ref(c, ref);
				xref_dead_count++;
				continue;
			}
			xd = jffs2_find_xattr_datum(c, ref->xid);
			ic = jffs2_get_ino_cache(c, ref->ino);
			// Without a datum, or with an inode that is gone or has no links, the reference is an
			// orphan. It gets the marker in memory and keeps its two numbers, which a dead node
			// would need.
			if (!xd || !ic || !ic->pino_nlink) {
				ref->xseqno |= XREF_DELETE_MARKER;
				push_dead_ref(c, ref);
				xref_orphan_count++;
				continue;
			}
			// The pointers are set only here, after the numbers have served both lookups. The
			// count raised next is what later tells a used datum from an orphan.
			ref->xd = xd;
			ref->ic = ic;
			atomic_inc(&xd->refcnt);
			ref->next = ic->xref;
			ic->xref = ref;
		}
	}

	// From now on the index holds loaded datums only.
	for (auto &head : c->xattrindex) {
		list_for_each_entry_safe(xd, _xd, &head, xindex) {
			xdatum_count++;
			list_del_init(&xd->xindex);
			// An orphan goes to the unchecked list even if its nodes were checked;
			// jffs2_verify_xattr later moves it to the dead list by its flag. Checked datums in
			// use end up on no list and are loaded on demand.
			if (!atomic_read(&xd->refcnt)) {
				xd->flags |= JFFS2_XFLAGS_DEAD;
				list_add(&xd->xindex, &c->xattr_unchecked);
				xdatum_orphan_count++;
				continue;
			}
			if (is_xattr_datum_unchecked(xd)) {
				list_add(&xd->xindex, &c->xattr_unchecked);
				xdatum_unchecked_count++;
			}
		}
	}
	jffs2_notice("complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) and "
		     "%u of xref (%u dead, %u orphan) found.\n",
		     xdatum_count, xdatum_unchecked_count, xdatum_orphan_count, xref_count, xref_dead_count,
		     xref_orphan_count);
	kfree(xref_tmphash);
	return 0;
}

static void free_ref_chain(struct jffs2_xattr_ref **head)
{
	while (*head) {
		struct jffs2_xattr_ref *ref = *head;

		*head = ref->next;
		jffs2_free_xattr_ref(ref);
	}
}

static void free_datum_list(struct list_head *head)
{
	struct jffs2_xattr_datum *xd, *_xd;

	list_for_each_entry_safe(xd, _xd, head, xindex) {
		list_del(&xd->xindex);
		kfree(xd->xname);
		jffs2_free_xattr_datum(xd);
	}
}

// Frees what hangs on the mount's own lists and chains. References bound to inodes, and datums in
// use but on no list, are not reached from here; jffs2_xattr_free_inode releases those inode by
// inode.
void jffs2_clear_xattr_subsystem(struct jffs2_sb_info *c)
{
	free_ref_chain(&c->xref_temp);
	free_ref_chain(&c->xref_dead_list);
	for (auto &head : c->xattrindex)
		free_datum_list(&head);
	free_datum_list(&c->xattr_dead_list);
	free_datum_list(&c->xattr_unchecked);
	c->xdatum_mem_usage = 0;
}

// The inode's reference of that name space and name, its datum loaded, with
// the link that points at it; null when there is none. A bad datum's
// reference is dropped on the way; an error that may pass comes back in *rc.
static struct jffs2_xattr_ref *find_xattr_ref(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic,
					      int xprefix, const char *xname, struct jffs2_xattr_ref ***link,
					      int *rc)
{
	struct jffs2_xattr_ref *ref, **pref;

	*rc = 0;
retry:
	for (ref = ic->xref, pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
		struct jffs2_xattr_datum *xd = ref->xd;

		// The prefix can be compared before loading: check_xattr_ref_inode ran earlier and had
		// each datum verified, and unloading keeps the field.
		if (xd->xprefix != xprefix)
			continue;
		if (!xd->xname) {
			*rc = load_xattr_datum(c, xd);
			if (unlikely(*rc > 0)) {
				*pref = ref->next;
				delete_xattr_ref(c, ref);
				*rc = 0;
				goto retry;
			} else if (unlikely(*rc < 0)) {
				return nullptr;
			}
		}
		if (!strcmp(xd->xname, xname)) {
			*link = pref;
			return ref;
		}
	}
	return nullptr;
}

// For a walk that found ref's datum not loaded: the first time the walk
// takes xattr_sem for writing instead (there is no upgrade) and starts
// again; later the datum is loaded, and a bad one's reference dropped
// (start again too). 0 when the datum is loaded now, 1 to start again,
// else an error that may pass.
static int load_on_walk(struct jffs2_sb_info *c, bool *writing, struct jffs2_xattr_ref *ref,
			struct jffs2_xattr_ref **pref)
{
	int rc;

	if (!*writing) {
		*writing = true;
		// Between the two calls the chain may change under another thread, so neither ref nor pref
		// can be used afterwards and the caller has to start from the head.
		up_read(&c->xattr_sem);
		down_write(&c->xattr_sem);
		return 1;
	}
	rc = load_xattr_datum(c, ref->xd);
	if (unlikely(rc > 0)) {
		*pref = ref->next;
		delete_xattr_ref(c, ref);
		return 1;
	}
	return rc;
}

// Releases the lock in the mode the walk ended with, since load_on_walk may have switched it from
// reading to writing.
static void xattr_walk_end(struct jffs2_sb_info *c, bool writing)
{
	if (writing)
		up_write(&c->xattr_sem);
	else
		up_read(&c->xattr_sem);
}

// Walks the inode's references and writes each full name with its terminator one after another.
// With a null buffer it only adds up the length, so a caller can ask for the size first. Starts
// under the read lock and goes over to writing only if a datum has to be loaded.
ssize_t jffs2_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = d_inode(dentry);
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_inode_cache *ic = f->inocache;
	struct jffs2_xattr_ref *ref, **pref;
	bool writing = false;
	char *out;
	ssize_t len;
	int rc;

	rc = check_xattr_ref_inode(c, ic);
	if (unlikely(rc))
		return rc;

	down_read(&c->xattr_sem);
retry:
	// Length and output position are reset at every restart, otherwise names listed before it
	// would be counted and copied twice.
	len = 0;
	out = buffer;
	for (ref = ic->xref, pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
		struct jffs2_xattr_datum *xd = ref->xd;
		const struct xattr_handler *handler;
		const char *prefix;
		size_t prefix_len, entry_len;

		BUG_ON(ref->ic != ic);
		if (!xd->xname) {
			rc = load_on_walk(c, &writing, ref, pref);
			if (rc > 0)
				goto retry;
			if (rc < 0) {
				len = rc;
				goto out;
			}
		}
		switch (xd->xprefix) {
		case JFFS2_XPREFIX_USER:
			handler = &jffs2_user_xattr_handler;
			break;
		case JFFS2_XPREFIX_SECURITY:
			handler = &jffs2_security_xattr_handler;
			break;
		case JFFS2_XPREFIX_ACL_ACCESS:
			handler = &nop_posix_acl_access;
			break;
		case JFFS2_XPREFIX_ACL_DEFAULT:
			handler = &nop_posix_acl_default;
			break;
		case JFFS2_XPREFIX_TRUSTED:
			handler = &jffs2_trusted_xattr_handler;
			break;
		default:
			continue;
		}
		// A handler can hide its attributes from this caller; hidden ones take no room in the
		// result.
		if (handler->list && !handler->list(dentry))
			continue;
		prefix = xattr_prefix(handler);
		prefix_len = strlen(prefix);
		entry_len = prefix_len + xd->name_len + 1;
		if (out) {
			// len does not exceed size here, so the subtraction cannot wrap. With 20 bytes of room
			// and 12 used, an entry of 9 (prefix 5, name 3, terminator 1) does not fit and gives
			// -ERANGE.
			if (entry_len > size - (size_t)len) {
				len = -ERANGE;
				goto out;
			}
			memcpy(out, prefix, prefix_len);
			out += prefix_len;
			memcpy(out, xd->xname, xd->name_len);
			out += xd->name_len;
			*out++ = '\0';
		}
		len += (ssize_t)entry_len;
	}
out:
	xattr_walk_end(c, writing);
	return len;
}

// Returns the value's length, copying the value if a buffer is given; a null buffer just asks for
// the length. A missing attribute gives -ENODATA, and so does one whose datum turned out bad, as
// its reference is dropped on the way.
int do_jffs2_getxattr(struct inode *inode, int xprefix, const char *xname, char *buffer, size_t size)
{
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_inode_cache *ic = f->inocache;
	struct jffs2_xattr_ref *ref, **pref;
	bool writing = false;
	int rc;

	if (!xname)
		return -EINVAL;
	rc = check_xattr_ref_inode(c, ic);
	if (unlikely(rc))
		return rc;

	down_read(&c->xattr_sem);
retry:
	for (ref = ic->xref, pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
		struct jffs2_xattr_datum *xd = ref->xd;

		BUG_ON(ref->ic != ic);
		if (xd->xprefix != xprefix)
			continue;
		if (!xd->xname) {
			rc = load_on_walk(c, &writing, ref, pref);
			if (rc > 0)
				goto retry;
			if (rc < 0)
				goto out;
		}
		if (!strcmp(xname, xd->xname)) {
			rc = (int)xd->value_len;
			if (buffer) {
				if (size < (size_t)rc)
					rc = -ERANGE;
				else
					memcpy(buffer, xd->xvalue, (size_t)rc);
			}
			goto out;
		}
	}
	rc = -ENODATA;
out:
	xattr_walk_end(c, writing);
	return rc;
}

// Sets or, with a null buffer, removes an attribute. Setting takes two steps, each with its own
// reservation: first the datum, then the reference that makes it count. A cut between them leaves
// a datum without a reference, which the next build treats as an orphan.
int do_jffs2_setxattr(struct inode *inode, int xprefix, const char *xname, const char *buffer, size_t size,
		      int flags)
{
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_inode_cache *ic = f->inocache;
	struct jffs2_xattr_datum *xd;
	struct jffs2_xattr_ref *ref, *newref, **pref = nullptr;
	size_t name_len = strlen(xname);
	u32 length, request;
	int rc;

	rc = check_xattr_ref_inode(c, ic);
	if (unlikely(rc))
		return rc;

	// The node keeps the name's length in 8 bits and the value's in 16: longer ones would come back cut.
	if (name_len > JFFS2_XATTR_NAME_MAX || size > JFFS2_XATTR_VALUE_MAX)
		return -ERANGE;
	request = jffs2_xattr_totlen((u32)name_len, (u32)size);
	// A node cannot span erase blocks, so it must fit in one beside the clean marker.
	if (request > c->sector_size - c->cleanmarker_size)
		return -ERANGE;

	// Reserved before xattr_sem is taken, because making room can run the collector, whose
	// functions below take that lock themselves. For the same reason the lock is let go before the
	// second reservation.
	rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XATTR_SIZE);
	if (rc) {
		jffs2_warning("jffs2_reserve_space()=%d, request=%u\n", rc, request);
		return rc;
	}

	down_write(&c->xattr_sem);
	ref = find_xattr_ref(c, ic, xprefix, xname, &pref, &rc);
	if (rc)
		goto out;
	if (ref) {
		if (flags & XATTR_CREATE) {
			rc = -EEXIST;
			goto out;
		}
		if (!buffer) {
			// Saved beforehand, as a successful write puts the record on the dead chain and
			// overwrites its next pointer. On failure the reference stays linked and the attribute
			// remains.
			struct jffs2_xattr_ref *next = ref->next;

			rc = write_dead_xattr_ref(c, ic, ref);
			if (!rc)
				*pref = next;
			goto out;
		}
	} else if ((flags & XATTR_REPLACE) || !buffer) {
		rc = -ENODATA;
		goto out;
	}

	xd = create_xattr_datum(c, xprefix, xname, buffer, (u32)size);
	if (IS_ERR(xd)) {
		rc = (int)PTR_ERR(xd);
		goto out;
	}
	// The count held on xd keeps the datum alive while the lock is free, though its name may be
	// unloaded or its node moved meanwhile.
	up_write(&c->xattr_sem);
	jffs2_complete_reservation(c);

	// Room for the old reference's dead node as well: a live one left behind would come back
	// at the next mount once the new one is removed.
	request = PAD(sizeof(struct jffs2_raw_xref)) * (ref ? 2 : 1);
	rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XREF_SIZE * (ref ? 2 : 1));
	// A reservation holds one node's record: the second node needs its own.
	if (!rc && ref) {
		rc = jffs2_prealloc_raw_node_refs(c, c->nextblock, 2);
		if (rc)
			jffs2_complete_reservation(c);
	}
	down_write(&c->xattr_sem);
	// No reservation is open at this point, either because it failed or because it was completed
	// after the failed preallocation, so this path returns without going through the common exit.
	// Giving back the count on xd sends a datum nobody else uses to the dead list.
	if (rc) {
		jffs2_warning("jffs2_reserve_space()=%d, request=%u\n", rc, request);
		unrefer_xattr_datum(c, xd);
		up_write(&c->xattr_sem);
		return rc;
	}
	// The lock was let go: find the old reference's link again (a reader may have dropped it).
	if (ref) {
		for (pref = &ic->xref; *pref && *pref != ref; pref = &(*pref)->next)
			;
		if (*pref)
			*pref = ref->next;
		else
			ref = nullptr;
	}
	newref = create_xattr_ref(c, ic, xd);
	if (IS_ERR(newref)) {
		// Without a new reference the old one goes back on the inode's chain, so the attribute
		// keeps its former value. Its place in the chain does not matter.
		if (ref) {
			ref->next = ic->xref;
			ic->xref = ref;
		}
		rc = (int)PTR_ERR(newref);
		unrefer_xattr_datum(c, xd);
	} else if (ref && write_dead_xattr_ref(c, ic, ref)) {
		// Not on the medium: a mount then finds both, and the newer one wins.
		delete_xattr_ref(c, ref);
	}
out:
	up_write(&c->xattr_sem);
	jffs2_complete_reservation(c);
	return rc;
}

// Moves a datum out of the block being collected by writing a fresh copy, then marks the old node
// obsolete. An error that may pass keeps the node, so the collector can come back to it.
int jffs2_garbage_collect_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd,
				      struct jffs2_raw_node_ref *raw)
{
	u32 totlen, length;
	int rc = 0;

	down_write(&c->xattr_sem);
	// Only the newest node is copied. An older one holds a replaced version, and a dead or invalid
	// datum needs no copy, so these go straight to being marked obsolete with rc still 0.
	if (xd->nodes != raw)
		goto out;
	if (xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID))
		goto out;
	rc = load_xattr_datum(c, xd);
	if (unlikely(rc)) {
		// A corrupted node is not worth keeping: the positive code becomes 0 and the node is given
		// up without a copy.
		rc = rc > 0 ? 0 : rc;
		goto out;
	}
	totlen = jffs2_xattr_totlen(xd->name_len, xd->value_len);
	rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XATTR_SIZE);
	if (rc) {
		jffs2_warning("jffs2_reserve_space_gc()=%d, request=%u\n", rc, totlen);
		goto out;
	}
	rc = save_xattr_datum(c, xd);
out:
	if (!rc)
		jffs2_mark_node_obsolete(c, raw);
	up_write(&c->xattr_sem);
	return rc;
}

// The same for a reference node. A dead reference is copied as long as older nodes follow it in
// the chain: without the newer dead node, the next mount would take one of those for a live
// reference.
int jffs2_garbage_collect_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref,
				    struct jffs2_raw_node_ref *raw)
{
	u32 totlen, length;
	int rc = 0;

	down_write(&c->xattr_sem);
	BUG_ON(ref->nodes == ref_owner_mark(ref));
	if (ref->nodes != raw)
		goto out;
	// A dead reference with nothing older behind it needs no node at all.
	if (jffs2_xattr_ref_is_dead(ref) && raw->next_in_ino == ref_owner_mark(ref))
		goto out;
	totlen = ref_totlen(c, c->gcblock, ref->nodes);
	rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XREF_SIZE);
	if (rc) {
		jffs2_warning("%s: jffs2_reserve_space_gc() = %d, request = %u\n", __func__, rc, totlen);
		goto out;
	}
	rc = save_xattr_ref(c, ref);
out:
	if (!rc)
		jffs2_mark_node_obsolete(c, raw);
	up_write(&c->xattr_sem);
	return rc;
}

// Checks the datums left over from the mount and returns 1 once none is waiting, else 0, in which
// case it should be called again. Datums whose read failed stay on the list for that.
int jffs2_verify_xattr(struct jffs2_sb_info *c)
{
	struct jffs2_xattr_datum *xd, *_xd;
	int rc;

	down_write(&c->xattr_sem);
	list_for_each_entry_safe(xd, _xd, &c->xattr_unchecked, xindex) {
		rc = do_verify_xattr_datum(c, xd);
		if (rc < 0)
			continue;
		list_del_init(&xd->xindex);
		// Needed for corrupted nodes, which do_verify_xattr_datum leaves unaccounted; for good
		// ones this changes nothing, as their state is no longer unchecked.
		account_xattr_nodes(c, xd->nodes, xd_owner_mark(xd));
		if (xd->flags & JFFS2_XFLAGS_DEAD)
			list_add(&xd->xindex, &c->xattr_dead_list);
	}
	rc = list_empty(&c->xattr_unchecked) ? 1 : 0;
	up_write(&c->xattr_sem);
	return rc;
}

// Frees a datum's record once both its references and its nodes are gone. While either remains the
// call does nothing, so it can be made whenever a chain may have run empty.
void jffs2_release_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd)
{
	(void)c;
	if (atomic_read(&xd->refcnt) || xd->nodes != xd_owner_mark(xd))
		return;
	list_del(&xd->xindex);
	jffs2_free_xattr_datum(xd);
}

void jffs2_release_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref)
{
	struct jffs2_xattr_ref **pref;

	// A live reference is never left without a node: the collector copies its newest one.
	if (ref->nodes != ref_owner_mark(ref) || !jffs2_xattr_ref_is_dead(ref))
		return;
	// The dead chain is singly linked, so the link pointing at the record has to be searched from
	// the head before the record can be freed.
	for (pref = &c->xref_dead_list; *pref; pref = &(*pref)->next) {
		if (*pref == ref) {
			*pref = ref->next;
			break;
		}
	}
	jffs2_free_xattr_ref(ref);
}

/*
 * The on-flash nodes of JFFS2: the common header, the inode (data) node,
 * the directory-entry node and the two extended-attribute nodes, with the
 * node types, compatibility classes and compression types. Every field is
 * big-endian (the processor's order, but always read and written through
 * the byte-order accessors, so that the host build sees the same bytes) and
 * every node starts on a 4-byte boundary. Every CRC is crc32_le with seed 0.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <zelvo/crc32.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_OLD_MAGIC_BITMASK 0x1984
/* The magic as a medium written in the other byte order shows it. */
#define JFFS2_MAGIC_SWAPPED 0x8519
/* Zeroed space that holds no node. */
#define JFFS2_DIRTY_BITMASK 0x0000

/* What a reader that does not know a node type does with it: bits 15-14. */
#define JFFS2_COMPAT_MASK 0xc000
#define JFFS2_FEATURE_INCOMPAT 0xc000
#define JFFS2_FEATURE_ROCOMPAT 0x8000
#define JFFS2_FEATURE_RWCOMPAT_COPY 0x4000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000
/* Set in every node as written; clear means obsolete. */
#define JFFS2_NODE_ACCURATE 0x2000

#define JFFS2_NODETYPE_DIRENT (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 1)
#define JFFS2_NODETYPE_INODE (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 2)
#define JFFS2_NODETYPE_CLEANMARKER (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)
#define JFFS2_NODETYPE_PADDING (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 4)
#define JFFS2_NODETYPE_SUMMARY (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 6)
#define JFFS2_NODETYPE_XATTR (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 8)
#define JFFS2_NODETYPE_XREF (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 9)

#define JFFS2_COMPR_NONE 0x00
#define JFFS2_COMPR_ZERO 0x01
#define JFFS2_COMPR_RTIME 0x02
/* 0x03-0x07 are other algorithms of the format, not provided here. */
#define JFFS2_COMPR_LZMA 0x08
/* Up to this type a node's usercompr plays no part in finding the decompressor. */
#define JFFS2_COMPR_LAST_PLAIN 0x06

/* The longest name a directory entry (and a symbolic-link target) may hold. */
#define JFFS2_MAX_NAME_LEN 254

/* The space a node of n bytes occupies on flash. */
#define PAD(x) (((x) + 3) & ~3)

struct jffs2_unknown_node {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
};
static_assert(sizeof(struct jffs2_unknown_node) == 12);
static_assert(offsetof(struct jffs2_unknown_node, magic) == 0);
static_assert(offsetof(struct jffs2_unknown_node, nodetype) == 2);
static_assert(offsetof(struct jffs2_unknown_node, totlen) == 4);
static_assert(offsetof(struct jffs2_unknown_node, hdr_crc) == 8);

struct jffs2_raw_inode {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
	__be32 ino;
	__be32 version;
	__be32 mode;
	__be16 uid;
	__be16 gid;
	__be32 isize;
	__be32 atime;
	__be32 mtime;
	__be32 ctime;
	__be32 offset;
	__be32 csize;
	__be32 dsize;
	u8 compr;
	u8 usercompr;
	__be16 flags;
	__be32 data_crc;
	__be32 node_crc;
	u8 data[];
};
static_assert(sizeof(struct jffs2_raw_inode) == 68);
static_assert(offsetof(struct jffs2_raw_inode, ino) == 12);
static_assert(offsetof(struct jffs2_raw_inode, version) == 16);
static_assert(offsetof(struct jffs2_raw_inode, mode) == 20);
static_assert(offsetof(struct jffs2_raw_inode, uid) == 24);
static_assert(offsetof(struct jffs2_raw_inode, gid) == 26);
static_assert(offsetof(struct jffs2_raw_inode, isize) == 28);
static_assert(offsetof(struct jffs2_raw_inode, atime) == 32);
static_assert(offsetof(struct jffs2_raw_inode, mtime) == 36);
static_assert(offsetof(struct jffs2_raw_inode, ctime) == 40);
static_assert(offsetof(struct jffs2_raw_inode, offset) == 44);
static_assert(offsetof(struct jffs2_raw_inode, csize) == 48);
static_assert(offsetof(struct jffs2_raw_inode, dsize) == 52);
static_assert(offsetof(struct jffs2_raw_inode, compr) == 56);
static_assert(offsetof(struct jffs2_raw_inode, usercompr) == 57);
static_assert(offsetof(struct jffs2_raw_inode, flags) == 58);
static_assert(offsetof(struct jffs2_raw_inode, data_crc) == 60);
static_assert(offsetof(struct jffs2_raw_inode, node_crc) == 64);
static_assert(offsetof(struct jffs2_raw_inode, data) == 68);

struct jffs2_raw_dirent {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
	__be32 pino;
	__be32 version;
	__be32 ino;
	__be32 mctime;
	u8 nsize;
	u8 type;
	u8 unused[2];
	__be32 node_crc;
	__be32 name_crc;
	u8 name[];
};
static_assert(sizeof(struct jffs2_raw_dirent) == 40);
static_assert(offsetof(struct jffs2_raw_dirent, pino) == 12);
static_assert(offsetof(struct jffs2_raw_dirent, version) == 16);
static_assert(offsetof(struct jffs2_raw_dirent, ino) == 20);
static_assert(offsetof(struct jffs2_raw_dirent, mctime) == 24);
static_assert(offsetof(struct jffs2_raw_dirent, nsize) == 28);
static_assert(offsetof(struct jffs2_raw_dirent, type) == 29);
static_assert(offsetof(struct jffs2_raw_dirent, unused) == 30);
static_assert(offsetof(struct jffs2_raw_dirent, node_crc) == 32);
static_assert(offsetof(struct jffs2_raw_dirent, name_crc) == 36);
static_assert(offsetof(struct jffs2_raw_dirent, name) == 40);

struct jffs2_raw_xattr {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
	__be32 xid;
	__be32 version;
	u8 xprefix;
	u8 name_len;
	__be16 value_len;
	__be32 data_crc;
	__be32 node_crc;
	u8 data[];
};
static_assert(sizeof(struct jffs2_raw_xattr) == 32);
static_assert(offsetof(struct jffs2_raw_xattr, xid) == 12);
static_assert(offsetof(struct jffs2_raw_xattr, version) == 16);
static_assert(offsetof(struct jffs2_raw_xattr, xprefix) == 20);
static_assert(offsetof(struct jffs2_raw_xattr, name_len) == 21);
static_assert(offsetof(struct jffs2_raw_xattr, value_len) == 22);
static_assert(offsetof(struct jffs2_raw_xattr, data_crc) == 24);
static_assert(offsetof(struct jffs2_raw_xattr, node_crc) == 28);
static_assert(offsetof(struct jffs2_raw_xattr, data) == 32);

struct jffs2_raw_xref {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
	__be32 ino;
	__be32 xid;
	__be32 xseqno;
	__be32 node_crc;
};
static_assert(sizeof(struct jffs2_raw_xref) == 28);
static_assert(offsetof(struct jffs2_raw_xref, ino) == 12);
static_assert(offsetof(struct jffs2_raw_xref, xid) == 16);
static_assert(offsetof(struct jffs2_raw_xref, xseqno) == 20);
static_assert(offsetof(struct jffs2_raw_xref, node_crc) == 24);

/* The bytes each node's node_crc covers: its fixed header up to the CRC. */
#define JFFS2_INODE_CRC_LEN 60
#define JFFS2_DIRENT_CRC_LEN 32
#define JFFS2_XATTR_CRC_LEN 28
#define JFFS2_XREF_CRC_LEN 24

/* The header CRC, taken as if the accurate bit were set: clearing the bit in place keeps it valid. */
static inline u32 jffs2_hdr_crc(const struct jffs2_unknown_node *n)
{
	struct jffs2_unknown_node h = *n;

	h.nodetype = cpu_to_be16(be16_to_cpu(n->nodetype) | JFFS2_NODE_ACCURATE);
	return crc32_le(0, &h, sizeof(h) - 4);
}

/* The totlen of a datum of name_len name bytes and value_len value bytes. */
static inline u32 jffs2_xattr_totlen(u32 name_len, u32 value_len)
{
	return PAD(sizeof(struct jffs2_raw_xattr) + name_len + 1 + value_len);
}

/*
 * The stored and file lengths of an inode node. An older writer stored a
 * hole's length in csize with dsize 0: such a node is read as a hole of
 * csize bytes with nothing stored.
 */
static inline void jffs2_inode_lengths(const struct jffs2_raw_inode *ri, u32 *csize, u32 *dsize)
{
	*csize = be32_to_cpu(ri->csize);
	*dsize = be32_to_cpu(ri->dsize);
	if (ri->compr == JFFS2_COMPR_ZERO && !*dsize && *csize) {
		*dsize = *csize;
		*csize = 0;
	}
}

/* What the checks of a node found, in the order they run. */
enum jffs2_node_verdict {
	JFFS2_NODE_GOOD = 0,
	JFFS2_NODE_SHORT,       /* fewer bytes than the header, or than totlen */
	JFFS2_NODE_BAD_MAGIC,
	JFFS2_NODE_BAD_HDR_CRC,
	JFFS2_NODE_BAD_LENGTH,  /* totlen below the type's fixed header or its payload */
	JFFS2_NODE_BAD_NODE_CRC,
	JFFS2_NODE_BAD_DATA_CRC, /* data_crc or name_crc */
	JFFS2_NODE_OBSOLETE,     /* a good header with the accurate bit clear: nothing more is checked */
};

/*
 * Checks a node at buf, of which len bytes may be read: the common header
 * (magic, hdr_crc), then the type's node_crc over its fixed header, then
 * the CRC of its payload. Types without a fixed header of their own pass on
 * the common header alone. A node whose accurate bit reads clear has been
 * superseded: once its header passed, the rest of it does not matter (its
 * node_crc was taken with the bit set).
 */
static inline enum jffs2_node_verdict jffs2_check_node(const void *buf, u32 len)
{
	const auto *n = (const struct jffs2_unknown_node *)buf;
	const u8 *p = (const u8 *)buf;

	if (len < sizeof(*n))
		return JFFS2_NODE_SHORT;
	if (be16_to_cpu(n->magic) != JFFS2_MAGIC_BITMASK)
		return JFFS2_NODE_BAD_MAGIC;
	if (jffs2_hdr_crc(n) != be32_to_cpu(n->hdr_crc))
		return JFFS2_NODE_BAD_HDR_CRC;
	u32 totlen = be32_to_cpu(n->totlen);
	if (totlen < sizeof(*n))
		return JFFS2_NODE_BAD_LENGTH;
	if (totlen > len)
		return JFFS2_NODE_SHORT;
	if (!(be16_to_cpu(n->nodetype) & JFFS2_NODE_ACCURATE))
		return JFFS2_NODE_OBSOLETE;

	u32 fixed, crc_len, node_crc, payload, payload_crc;
	switch (be16_to_cpu(n->nodetype)) {
	case JFFS2_NODETYPE_INODE: {
		const auto *ri = (const struct jffs2_raw_inode *)buf;
		if (totlen < sizeof(*ri))
			return JFFS2_NODE_BAD_LENGTH;
		fixed = sizeof(*ri);
		crc_len = JFFS2_INODE_CRC_LEN;
		node_crc = be32_to_cpu(ri->node_crc);
		payload = be32_to_cpu(ri->csize);
		payload_crc = be32_to_cpu(ri->data_crc);
		break;
	}
	case JFFS2_NODETYPE_DIRENT: {
		const auto *rd = (const struct jffs2_raw_dirent *)buf;
		if (totlen < sizeof(*rd))
			return JFFS2_NODE_BAD_LENGTH;
		fixed = sizeof(*rd);
		crc_len = JFFS2_DIRENT_CRC_LEN;
		node_crc = be32_to_cpu(rd->node_crc);
		payload = rd->nsize;
		payload_crc = be32_to_cpu(rd->name_crc);
		break;
	}
	case JFFS2_NODETYPE_XATTR: {
		const auto *rx = (const struct jffs2_raw_xattr *)buf;
		if (totlen < sizeof(*rx))
			return JFFS2_NODE_BAD_LENGTH;
		fixed = sizeof(*rx);
		crc_len = JFFS2_XATTR_CRC_LEN;
		node_crc = be32_to_cpu(rx->node_crc);
		payload = rx->name_len + 1u + be16_to_cpu(rx->value_len);
		payload_crc = be32_to_cpu(rx->data_crc);
		break;
	}
	case JFFS2_NODETYPE_XREF: {
		const auto *rr = (const struct jffs2_raw_xref *)buf;
		if (totlen < sizeof(*rr))
			return JFFS2_NODE_BAD_LENGTH;
		return crc32_le(0, p, JFFS2_XREF_CRC_LEN) == be32_to_cpu(rr->node_crc) ? JFFS2_NODE_GOOD
											 : JFFS2_NODE_BAD_NODE_CRC;
	}
	default:
		return JFFS2_NODE_GOOD;
	}
	if (crc32_le(0, p, crc_len) != node_crc)
		return JFFS2_NODE_BAD_NODE_CRC;
	// The payload must lie inside the node; compared so that no sum can wrap.
	if (payload > totlen - fixed)
		return JFFS2_NODE_BAD_LENGTH;
	if (crc32_le(0, p + fixed, payload) != payload_crc)
		return JFFS2_NODE_BAD_DATA_CRC;
	return JFFS2_NODE_GOOD;
}

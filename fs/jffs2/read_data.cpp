// File data through the fragment tree, node by node: holes and gaps read as
// zeros, stored data is checked against its CRC and decompressed.
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/crc32.h>

#include "records.h"
#include "compr.h"

// Fills len bytes of buf from position ofs of the node's uncompressed data. A request for the
// whole node is put straight into buf; a partial one goes through scratch buffers, because the CRC
// and the decompressor need the stored data complete. The labels at the end free in reverse order
// of allocation.
int jffs2_read_dnode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fd,
		     unsigned char *buf, int ofs, int len)
{
	struct jffs2_raw_inode *ri;
	unsigned char *readbuf = nullptr, *decomprbuf = nullptr;
	u32 nodeofs = jffs2_ref_ofs(fd->raw);
	u32 crc, csize, dsize;
	size_t readlen = 0;
	int ret;

	ri = jffs2_alloc_raw_inode();
	if (!ri)
		return -ENOMEM;
	ret = jffs2_flash_read(c, nodeofs, sizeof(*ri), &readlen, (unsigned char *)ri);
	if (ret) {
		jffs2_free_raw_inode(ri);
		pr_warn("Error reading node from 0x%08x: %d\n", nodeofs, ret);
		return ret;
	}
	if (readlen != sizeof(*ri)) {
		jffs2_free_raw_inode(ri);
		pr_warn("Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", nodeofs, sizeof(*ri), readlen);
		return -EIO;
	}
	crc = crc32_le(0, ri, JFFS2_INODE_CRC_LEN);
	if (crc != be32_to_cpu(ri->node_crc)) {
		pr_warn("Node CRC %08x != calculated CRC %08x for node at %08x\n", be32_to_cpu(ri->node_crc), crc,
			nodeofs);
		ret = -EIO;
		goto out_ri;
	}
	// An older writer's hole keeps its length in csize.
	jffs2_inode_lengths(ri, &csize, &dsize);
	if (ri->compr == JFFS2_COMPR_ZERO) {
		memset(buf, 0, len);
		goto out_ri;
	}
	// Stored as it is, the data must be as long as the file range it holds, or the copy would overrun.
	if (ri->compr == JFFS2_COMPR_NONE && csize != dsize) {
		pr_warn("Uncompressed node at %08x stores 0x%x bytes for 0x%x\n", nodeofs, csize, dsize);
		ret = -EIO;
		goto out_ri;
	}

	// Node and request are equally long, so the flash read itself fills buf and no copy is needed.
	// Otherwise the csize stored bytes get a buffer of their own.
	if (ri->compr == JFFS2_COMPR_NONE && (u32)len == dsize) {
		readbuf = buf;
	} else {
		readbuf = (unsigned char *)kmalloc(csize, GFP_KERNEL);
		if (!readbuf) {
			ret = -ENOMEM;
			goto out_ri;
		}
	}
	if (ri->compr != JFFS2_COMPR_NONE) {
		// The decompressor produces dsize bytes, more than a shorter request has room for: 1000
		// bytes wanted from a 4096-byte node are decompressed into a scratch buffer and copied out
		// at the end.
		if ((u32)len < dsize) {
			decomprbuf = (unsigned char *)kmalloc(dsize, GFP_KERNEL);
			if (!decomprbuf) {
				ret = -ENOMEM;
				goto out_readbuf;
			}
		} else {
			decomprbuf = buf;
		}
	} else {
		decomprbuf = readbuf;
	}

	ret = jffs2_flash_read(c, nodeofs + sizeof(*ri), csize, &readlen, readbuf);
	if (!ret && readlen != csize)
		ret = -EIO;
	if (ret)
		goto out_decomprbuf;
	// The CRC covers the bytes as stored, still compressed, so it is checked before decompressing.
	crc = crc32_le(0, readbuf, csize);
	if (crc != be32_to_cpu(ri->data_crc)) {
		pr_warn("Data CRC %08x != calculated CRC %08x for node at %08x\n", be32_to_cpu(ri->data_crc), crc,
			nodeofs);
		ret = -EIO;
		goto out_decomprbuf;
	}
	if (ri->compr != JFFS2_COMPR_NONE) {
		ret = jffs2_decompress(c, f, (u16)(ri->compr | ri->usercompr << 8), readbuf, decomprbuf, csize, dsize);
		if (ret) {
			pr_warn("Error: jffs2_decompress returned %d\n", ret);
			goto out_decomprbuf;
		}
	}
	if ((u32)len < dsize)
		memcpy(buf, decomprbuf + ofs, len);

out_decomprbuf:
	// For an uncompressed node decomprbuf is readbuf itself, which is freed below; either may also
	// be the caller's buf.
	if (decomprbuf != buf && decomprbuf != readbuf)
		kfree(decomprbuf);
out_readbuf:
	if (readbuf != buf)
		kfree(readbuf);
out_ri:
	jffs2_free_raw_inode(ri);
	return ret;
}

// Fills buf piece by piece from the fragment looked up at offset, moving buf and offset on by the
// same count. When a node fails, its piece is zeroed and the error returned; later pieces are left
// unfilled.
int jffs2_read_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_info *f, unsigned char *buf, u32 offset,
			   u32 len)
{
	u32 end = offset + len;
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, offset);
	int ret;

	while (offset < end) {
		if (!frag || frag->ofs > offset || frag->ofs + frag->size <= offset) {
			// Nothing here: zeros to the next fragment, or to the end.
			u32 holesize = end - offset;

			if (frag && frag->ofs > offset && frag->ofs - offset < holesize)
				holesize = frag->ofs - offset;
			memset(buf, 0, holesize);
			buf += holesize;
			offset += holesize;
			continue;
		}
		if (!frag->node) {
			u32 holeend = frag->ofs + frag->size < end ? frag->ofs + frag->size : end;

			memset(buf, 0, holeend - offset);
			buf += holeend - offset;
			offset = holeend;
			frag = jffs2_frag_next(frag);
			continue;
		}
		u32 fragofs = offset - frag->ofs;
		u32 readlen = frag->size - fragofs < end - offset ? frag->size - fragofs : end - offset;

		// The position counts from the node's start, not the fragment's: with the node at 0, its
		// fragment at 1024 of size 1024 and offset 1536, fragofs is 512, the position 1536 and
		// readlen at most 512.
		ret = jffs2_read_dnode(c, f, frag->node, buf, (int)(fragofs + frag->ofs - frag->node->ofs), (int)readlen);
		if (ret) {
			memset(buf, 0, readlen);
			return ret;
		}
		buf += readlen;
		offset += readlen;
		frag = jffs2_frag_next(frag);
	}
	return 0;
}

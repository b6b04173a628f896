// The node checks over any bytes, read as a flash block the way the mount
// scan walks one: free space word by word, then node by node, each taking
// PAD(totlen) bytes.
//
// Invariants: a node passes (or is reported obsolete) only with the magic,
// a header CRC taken with the accurate bit set, and a totlen that covers the
// header and lies inside the block; a passing inode, entry or datum node
// holds its payload inside totlen; nothing read lies past the input (an
// exactly sized copy); the old hole form never stores bytes.
#include "fuzz.h"

#include <zelvo/crc32.h>
#include <zelvo/unaligned.h>
#include "../../fs/jffs2/nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x10000)
		return 0;
	fuzz::Bytes blk(data, size);
	u32 ofs = 0;
	while (ofs + 4 <= size) {
		const u8 *p = blk.data() + ofs;
		if (get_unaligned_be32(p) == 0xffffffff) {
			ofs += 4;
			continue;
		}
		u32 left = size - ofs;
		// The node is handed over in a copy of exactly what is left of the block.
		fuzz::Bytes node(p, left);
		enum jffs2_node_verdict v = jffs2_check_node(node.data(), left);
		if (v != JFFS2_NODE_GOOD && v != JFFS2_NODE_OBSOLETE) {
			ofs += 4;
			continue;
		}
		auto *h = (const jffs2_unknown_node *)node.data();
		u32 totlen = be32_to_cpu(h->totlen);
		u16 type = be16_to_cpu(h->nodetype);
		fuzz_check(be16_to_cpu(h->magic) == JFFS2_MAGIC_BITMASK);
		fuzz_check(jffs2_hdr_crc(h) == be32_to_cpu(h->hdr_crc));
		fuzz_check(totlen >= sizeof(*h) && totlen <= left, "totlen %u, %u left", totlen, left);
		fuzz_check((v == JFFS2_NODE_OBSOLETE) == !(type & JFFS2_NODE_ACCURATE));
		if (v == JFFS2_NODE_GOOD && type == JFFS2_NODETYPE_INODE) {
			auto *ri = (const jffs2_raw_inode *)node.data();
			u32 csize, dsize;
			fuzz_check(sizeof(*ri) + (u64)be32_to_cpu(ri->csize) <= totlen);
			jffs2_inode_lengths(ri, &csize, &dsize);
			fuzz_check(csize <= be32_to_cpu(ri->csize));
			if (ri->compr == JFFS2_COMPR_ZERO && !be32_to_cpu(ri->dsize))
				fuzz_check(csize == 0 && dsize == be32_to_cpu(ri->csize));
		} else if (v == JFFS2_NODE_GOOD && type == JFFS2_NODETYPE_DIRENT) {
			auto *rd = (const jffs2_raw_dirent *)node.data();
			fuzz_check(sizeof(*rd) + rd->nsize <= totlen);
		} else if (v == JFFS2_NODE_GOOD && type == JFFS2_NODETYPE_XATTR) {
			auto *rx = (const jffs2_raw_xattr *)node.data();
			fuzz_check(sizeof(*rx) + rx->name_len + 1u + be16_to_cpu(rx->value_len) <= totlen);
		}
		ofs += PAD(totlen);
	}
	return 0;
}

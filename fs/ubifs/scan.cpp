/*
 * Walking one LEB node by node: valid nodes are listed in LEB order with
 * their keys, padding is skipped, and everything after the last node must
 * be erased. Recovery builds its tolerant scan from the public steps.
 */
#include <zelvo/hexdump.h>
#include <zelvo/minmax.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/unaligned.h>

#include "key.h"

/* Bytes of 0xCE from the start, looking at no more than a padding node's size. */
static int scan_padding_bytes(const void *buf, int len)
{
	// The cap means one call looks at no more than the size of one padding node, or at what is
	// left of the LEB when that is less.
	int pad_len = 0, max_pad_len = min(UBIFS_PAD_NODE_SZ, len);
	const u8 *p = (const u8 *)buf;

	while (pad_len < max_pad_len && *p++ == UBIFS_PADDING_BYTE)
		pad_len += 1;

	// Only a non-zero multiple of 8 counts as padding: a run of 16 is returned as 16, a run of 12
	// is garbage. The next position thus stays on the 8-byte grid on which nodes start.
	if (!pad_len || (pad_len & 7))
		return SCANNED_GARBAGE;
	return pad_len;
}

// A positive result is the number of padding bytes to step over; what else was found is told by a
// SCANNED_ code. ubifs_scan tells the two apart by sign alone.
int ubifs_scan_a_node(const struct ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet)
{
	struct ubifs_ch *ch = (struct ubifs_ch *)buf;
	u32 magic;

	magic = get_unaligned_le32(&ch->magic);
	// Erased flash reads as 0xFF. Only these four bytes are looked at here; ubifs_scan checks the
	// rest of the LEB itself.
	if (magic == 0xFFFFFFFF)
		return SCANNED_EMPTY_SPACE;
	if (magic != UBIFS_NODE_MAGIC)
		return scan_padding_bytes(buf, len);
	if (len < UBIFS_CH_SZ)
		return SCANNED_GARBAGE;

	if (ubifs_check_node(c, buf, len, lnum, offs, quiet, 1))
		return SCANNED_A_CORRUPT_NODE;

	if (ch->node_type == UBIFS_PAD_NODE) {
		struct ubifs_pad_node *pad = (struct ubifs_pad_node *)buf;
		// pad_len counts the bytes after the node, node_len the node itself. For example, 28 and
		// 36 give a step of 64, which also passes the multiple-of-8 test below.
		int pad_len = (int)le32_to_cpu(pad->pad_len);
		int node_len = (int)le32_to_cpu(ch->len);

		/* Validate the padding node; the sum is taken wide so that it cannot wrap. */
		if (pad_len < 0 || (long long)offs + node_len + pad_len > c->leb_size) {
			if (!quiet) {
				ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
				ubifs_dump_node(c, pad, len);
			}
			return SCANNED_A_BAD_PAD_NODE;
		}
		if ((node_len + pad_len) & 7) {
			if (!quiet)
				ubifs_err(c, "bad padding length %d - %d", offs, offs + node_len + pad_len);
			return SCANNED_A_BAD_PAD_NODE;
		}
		return node_len + pad_len;
	}
	return SCANNED_A_NODE;
}

// Reads from offs to the LEB's end into the same place in sbuf, so sbuf must have room for a whole
// LEB. Failure comes back as an error pointer, not as null.
struct ubifs_scan_leb *ubifs_start_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
	struct ubifs_scan_leb *sleb;
	int err;

	sleb = (struct ubifs_scan_leb *)kzalloc(sizeof(struct ubifs_scan_leb), GFP_NOFS);
	if (!sleb)
		return (struct ubifs_scan_leb *)ERR_PTR(-ENOMEM);

	sleb->lnum = lnum;
	INIT_LIST_HEAD(&sleb->nodes);
	// The buffer is only borrowed: ubifs_scan_destroy frees the list but not sbuf.
	sleb->buf = sbuf;

	err = ubifs_leb_read(c, lnum, (u8 *)sbuf + offs, offs, c->leb_size - offs, 0);
	if (err && err != -EBADMSG) {
		ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
		kfree(sleb);
		return (struct ubifs_scan_leb *)ERR_PTR(err);
	}
	/* Uncorrectable bytes are scanned all the same: the node checks decide. */
	return sleb;
}

void ubifs_end_scan(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, int, int offs)
{
	// The caller must have checked the alignment already, as ubifs_scan does just before its call.
	ubifs_assert(c, offs % c->min_io_size == 0);

	sleb->endpt = ALIGN(offs, c->min_io_size);
}

int ubifs_add_snod(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, void *buf, int offs)
{
	struct ubifs_ch *ch = (struct ubifs_ch *)buf;
	struct ubifs_ino_node *ino = (struct ubifs_ino_node *)buf;
	struct ubifs_scan_node *snod;

	snod = (struct ubifs_scan_node *)kmalloc(sizeof(struct ubifs_scan_node), GFP_NOFS);
	if (!snod)
		return -ENOMEM;

	snod->sqnum = le64_to_cpu(ch->sqnum);
	snod->type = ch->node_type;
	snod->offs = offs;
	snod->len = (int)le32_to_cpu(ch->len);
	// The entry points into the scan buffer, so it is good only while that buffer keeps its
	// contents.
	snod->node = buf;

	switch (ch->node_type) {
	case UBIFS_INO_NODE:
	case UBIFS_DENT_NODE:
	case UBIFS_XENT_NODE:
	case UBIFS_DATA_NODE:
		/* The key sits at the same place in all four. */
		key_read(c, &ino->key, &snod->key);
		break;
	default:
		// kmalloc leaves the key unset, so a node without one gets a key marked invalid.
		invalid_key_init(c, &snod->key);
		break;
	}
	list_add_tail(&snod->list, &sleb->nodes);
	sleb->nodes_cnt += 1;
	return 0;
}

// buf must point at the byte for offs, not at the LEB's start, because the dump length is counted
// from offs.
void ubifs_scanned_corruption(const struct ubifs_info *c, int lnum, int offs, void *buf)
{
	int len;

	ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
	len = c->leb_size - offs;
	if (len > 8192)
		len = 8192;
	ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
	print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 4, buf, len, 1);
}

struct ubifs_scan_leb *ubifs_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf, int quiet)
{
	// buf, offs and len move together through all the loops, so that buf is sbuf + offs and len is
	// what remains of the LEB.
	u8 *buf = (u8 *)sbuf + offs;
	int err, len = c->leb_size - offs;
	struct ubifs_scan_leb *sleb;

	sleb = ubifs_start_scan(c, lnum, offs, sbuf);
	if (IS_ERR(sleb))
		return sleb;

	while (len >= 8) {
		struct ubifs_ch *ch = (struct ubifs_ch *)buf;
		int node_len, ret;

		cond_resched();

		ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
		if (ret > 0) {
			/* Padding bytes or a padding node. */
			offs += ret;
			buf += ret;
			len -= ret;
			continue;
		}

		if (ret == SCANNED_EMPTY_SPACE)
			break;

		switch (ret) {
		case SCANNED_GARBAGE:
			ubifs_err(c, "garbage");
			goto corrupted;
		case SCANNED_A_NODE:
			break;
		case SCANNED_A_CORRUPT_NODE:
		case SCANNED_A_BAD_PAD_NODE:
			ubifs_err(c, "bad node");
			goto corrupted;
		default:
			ubifs_err(c, "unknown");
			err = -EINVAL;
			goto error;
		}

		err = ubifs_add_snod(c, sleb, buf, offs);
		if (err)
			goto error;

		// Nodes start on 8-byte boundaries: a node of 61 bytes moves the scan by 64, while its
		// list entry keeps 61.
		node_len = ALIGN((int)le32_to_cpu(ch->len), 8);
		offs += node_len;
		buf += node_len;
		len -= node_len;
	}

	// Writes fill whole I/O units, so erased space can begin only at a unit's start: with units of
	// 2048, 4096 passes and 4104 is corruption.
	if (offs % c->min_io_size) {
		if (!quiet)
			ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
		goto corrupted;
	}

	ubifs_end_scan(c, sleb, lnum, offs);

	/* Words while more than a word is left, then bytes, so that the bad byte is named exactly. */
	for (; len > 4; offs += 4, buf = buf + 4, len -= 4)
		if (get_unaligned_le32(buf) != 0xffffffff)
			break;
	// If the word at 4096 reads FF FF 00 FF, the loop above stops at 4096 and this one reports
	// 4098.
	for (; len; offs++, buf++, len--)
		if (*(u8 *)buf != 0xff) {
			if (!quiet)
				ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
			goto corrupted;
		}

	return sleb;

corrupted:
	if (!quiet) {
		ubifs_scanned_corruption(c, lnum, offs, buf);
		ubifs_err(c, "LEB %d scanning failed", lnum);
	}
	err = -EUCLEAN;
	ubifs_scan_destroy(sleb);
	return (struct ubifs_scan_leb *)ERR_PTR(err);

error:
	ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
	ubifs_scan_destroy(sleb);
	return (struct ubifs_scan_leb *)ERR_PTR(err);
}

void ubifs_scan_destroy(struct ubifs_scan_leb *sleb)
{
	struct ubifs_scan_node *node, *tmp;

	// The safe form fetches the next entry first, since the current one is freed in the body.
	list_for_each_entry_safe(node, tmp, &sleb->nodes, list) {
		list_del(&node->list);
		kfree(node);
	}
	kfree(sleb);
}

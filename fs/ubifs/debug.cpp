/*
 * Node and LEB dumps, the debugfs switch and trigger files of the flash
 * file system, and power-cut emulation: while "tst_recovery" is on, LEB
 * changes fail at random points, a cut write leaving a corrupted partial
 * unit, as an interrupted flash operation would.
 */
#include <zelvo/bsearch.h>
#include <zelvo/ctype.h>
#include <zelvo/debugfs.h>
#include <zelvo/dump_stack.h>
#include <zelvo/hexdump.h>
#include <zelvo/jiffies.h>
#include <zelvo/minmax.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>

#include "key.h"
#include "misc.h"

// Prints on-flash nodes and in-memory state to the kernel log, cross-checks the index, LEB
// properties, LPT and directories, and wraps the UBI write, change, map and unmap calls so that
// they can fail on purpose. A check gated by a switch returns 0 at once when that switch is off
// both in the global record declared here and in the mount's record at c->dbg; the debugfs files
// set these same switches. The index size and whole file-system checks run on dbg_index_walk,
// which holds tnc_mutex and stops at the first callback that returns nonzero. ubifs_debugging_init
// has to come before the debugfs, power-cut and old-index functions, which dereference c->dbg. The
// old-index check spans commits: a run that succeeds records the root that the next run walks.
struct ubifs_global_debug_info ubifs_dbg;

// Indexed directly by the node type, so the strings must stay in the numeric order of the node
// type constants; dbg_ntype checks the range before it indexes.
static const char *const node_type_names[UBIFS_NODE_TYPES_CNT] = {
	"inode node",	 "data node",	   "direntry node",	"xentry node",	"truncate node",
	"padding node",	 "superblock node", "master node",	"reference node", "indexing node",
	"commit start node", "orphan node",	"auth node",	"unknown node",
};

const char *dbg_ntype(int type)
{
	// The type may come from a damaged header, so a number outside the table gets a name too
	// instead of reading past its end.
	if (type < 0 || type >= UBIFS_NODE_TYPES_CNT)
		return "unknown node";
	return node_type_names[type];
}

static const char *dbg_gtype(int type)
{
	switch (type) {
	case UBIFS_NO_NODE_GROUP:
		return "no node group";
	case UBIFS_IN_NODE_GROUP:
		return "in node group";
	case UBIFS_LAST_OF_NODE_GROUP:
		return "last of node group";
	default:
		return "unknown";
	}
}

const char *dbg_cstate(int cmt_state)
{
	switch (cmt_state) {
	case COMMIT_RESTING:
		return "commit resting";
	case COMMIT_BACKGROUND:
		return "background commit requested";
	case COMMIT_REQUIRED:
		return "commit required";
	case COMMIT_RUNNING_BACKGROUND:
		return "BACKGROUND commit running";
	case COMMIT_RUNNING_REQUIRED:
		return "commit running and required";
	case COMMIT_BROKEN:
		return "broken commit";
	default:
		return "unknown commit state";
	}
}

const char *dbg_jhead(int jhead)
{
	switch (jhead) {
	case GCHD:
		return "0 (GC)";
	case BASEHD:
		return "1 (base)";
	case DATAHD:
		return "2 (data)";
	default:
		return "unknown journal head";
	}
}

static const char *get_key_type(int type)
{
	switch (type) {
	case UBIFS_INO_KEY:
		return "inode";
	case UBIFS_DENT_KEY:
		return "direntry";
	case UBIFS_XENT_KEY:
		return "xentry";
	case UBIFS_DATA_KEY:
		return "data";
	// Keys of the invalid type are shown as truncations, and dbg_snprintf_key prints them in the
	// short form of inode keys, with no third part.
	case UBIFS_INVALID_KEY:
		return "truncate";
	default:
		return "unknown/invalid key";
	}
}

// Formats into the caller's buffer and returns it, so the call can stand as a %s argument; two
// keys in one message need two buffers. Inode 65 gives "(65, inode)", its data block 3 gives "(65,
// data, 3)", and entries show the name hash in hex as their third part. Text longer than len is
// cut by snprintf.
const char *dbg_snprintf_key(const struct ubifs_info *c, const union ubifs_key *key, char *buffer, int len)
{
	int type = key_type(c, key);

	// The helpers that pick a key apart are used for the simple format; for another format the
	// text names the format number and no field is decoded.
	if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
		snprintf(buffer, len, "bad key format %d", c->key_fmt);
		return buffer;
	}
	switch (type) {
	case UBIFS_INO_KEY:
	case UBIFS_INVALID_KEY:
		snprintf(buffer, len, "(%lu, %s)", (unsigned long)key_inum(c, key), get_key_type(type));
		break;
	case UBIFS_DENT_KEY:
	case UBIFS_XENT_KEY:
		snprintf(buffer, len, "(%lu, %s, %#08x)", (unsigned long)key_inum(c, key), get_key_type(type),
			 key_hash(c, key));
		break;
	case UBIFS_DATA_KEY:
		snprintf(buffer, len, "(%lu, %s, %u)", (unsigned long)key_inum(c, key), get_key_type(type),
			 key_block(c, key));
		break;
	default:
		// With an unknown type no field can be told apart, so the two raw words are shown.
		snprintf(buffer, len, "(bad key type: %#08x, %#08x)", key->words[0], key->words[1]);
	}
	return buffer;
}

/* One dump line: a tab, the label padded to 15 characters, the value. */
__printf(2, 3) static void dump_field(const char *label, const char *fmt, ...)
{
	// The value is formatted by itself first and then appended as a plain string after the padded
	// label; vsnprintf cuts it at 95 characters plus the terminator.
	char value[96];
	va_list args;

	va_start(args, fmt);
	vsnprintf(value, sizeof(value), fmt, args);
	va_end(args);
	pr_err("\t%-15s%s\n", label, value);
}

static void dump_key(const struct ubifs_info *c, const void *raw)
{
	char buf[DBG_KEY_BUF_LEN];
	union ubifs_key key;

	// Nodes hold keys in their flash layout, so the key is converted to the in-memory form before
	// it is printed.
	key_read(c, raw, &key);
	dump_field("key", "%s", dbg_snprintf_key(c, &key, buf, DBG_KEY_BUF_LEN));
}

// Runs after ubifs_dump_node has checked the magic and the range of the type; the CRC is printed
// as stored and not computed again.
static void dump_ch(const struct ubifs_ch *ch)
{
	dump_field("magic", "%#x", le32_to_cpu(ch->magic));
	dump_field("crc", "%#x", le32_to_cpu(ch->crc));
	dump_field("node_type", "%d (%s)", ch->node_type, dbg_ntype(ch->node_type));
	dump_field("group_type", "%d (%s)", ch->group_type, dbg_gtype(ch->group_type));
	dump_field("sqnum", "%llu", (unsigned long long)le64_to_cpu(ch->sqnum));
	dump_field("len", "%u", le32_to_cpu(ch->len));
}

// Prints the fixed fields; of the data that may follow the inode, just the stated length is shown.
static void dump_inode_node(const struct ubifs_info *c, const struct ubifs_ino_node *ino)
{
	dump_key(c, &ino->key);
	dump_field("creat_sqnum", "%llu", (unsigned long long)le64_to_cpu(ino->creat_sqnum));
	dump_field("size", "%llu", (unsigned long long)le64_to_cpu(ino->size));
	dump_field("nlink", "%u", le32_to_cpu(ino->nlink));
	dump_field("atime", "%lld.%u", (long long)le64_to_cpu(ino->atime_sec), le32_to_cpu(ino->atime_nsec));
	dump_field("mtime", "%lld.%u", (long long)le64_to_cpu(ino->mtime_sec), le32_to_cpu(ino->mtime_nsec));
	dump_field("ctime", "%lld.%u", (long long)le64_to_cpu(ino->ctime_sec), le32_to_cpu(ino->ctime_nsec));
	dump_field("uid", "%u", le32_to_cpu(ino->uid));
	dump_field("gid", "%u", le32_to_cpu(ino->gid));
	dump_field("mode", "%u", le32_to_cpu(ino->mode));
	dump_field("flags", "%#x", le32_to_cpu(ino->flags));
	dump_field("xattr_cnt", "%u", le32_to_cpu(ino->xattr_cnt));
	dump_field("xattr_size", "%u", le32_to_cpu(ino->xattr_size));
	dump_field("xattr_names", "%u", le32_to_cpu(ino->xattr_names));
	dump_field("compr_type", "%#x", (int)le16_to_cpu(ino->compr_type));
	dump_field("data len", "%u", le32_to_cpu(ino->data_len));
}

static void dump_dent_node(const struct ubifs_info *c, const struct ubifs_dent_node *dent, int safe_len)
{
	int nlen = le16_to_cpu(dent->nlen);
	char name[UBIFS_MAX_NLEN + 1];

	dump_key(c, &dent->key);
	dump_field("inum", "%llu", (unsigned long long)le64_to_cpu(dent->inum));
	dump_field("type", "%d", (int)dent->type);
	dump_field("nlen", "%d", nlen);
	// The name must fit both the local buffer and the bytes present after the fixed part. With a
	// safe_len of UBIFS_DENT_NODE_SZ + 10, an nlen of 11 is refused, so a damaged length cannot
	// lead the loop below out of the node.
	if (nlen > UBIFS_MAX_NLEN || nlen > safe_len - UBIFS_DENT_NODE_SZ) {
		pr_err("\tname           (bad name length, not printing, bad or corrupted node)\n");
		return;
	}
	int i;
	// Stops at nlen or at the first zero byte, whichever comes first, and shows unprintable bytes
	// as '?'. As nlen is at most UBIFS_MAX_NLEN here, the terminator still fits in the extra byte
	// of name.
	for (i = 0; i < nlen && dent->name[i]; i++)
		name[i] = isprint(dent->name[i]) ? (char)dent->name[i] : '?';
	name[i] = '\0';
	pr_err("\tname           %s\n", name);
}

static void dump_sb_node(const struct ubifs_sb_node *sup)
{
	unsigned int sup_flags = le32_to_cpu(sup->flags);
	const char *hash = sup->key_hash == UBIFS_KEY_HASH_R5	? "R5"
			   : sup->key_hash == UBIFS_KEY_HASH_TEST ? "test"
								   : "unknown/invalid name hash";

	dump_field("key_hash", "%d (%s)", (int)sup->key_hash, hash);
	dump_field("key_fmt", "%d (%s)", (int)sup->key_fmt,
		   sup->key_fmt == UBIFS_SIMPLE_KEY_FMT ? "simple" : "unknown/invalid format");
	dump_field("flags", "%#x", sup_flags);
	// The double negation turns the masked bit into 0 or 1, wherever the bit sits in the word.
	dump_field("big_lpt", "%u", !!(sup_flags & UBIFS_FLG_BIGLPT));
	dump_field("space_fixup", "%u", !!(sup_flags & UBIFS_FLG_SPACE_FIXUP));
	dump_field("min_io_size", "%u", le32_to_cpu(sup->min_io_size));
	dump_field("leb_size", "%u", le32_to_cpu(sup->leb_size));
	dump_field("leb_cnt", "%u", le32_to_cpu(sup->leb_cnt));
	dump_field("max_leb_cnt", "%u", le32_to_cpu(sup->max_leb_cnt));
	dump_field("max_bud_bytes", "%llu", (unsigned long long)le64_to_cpu(sup->max_bud_bytes));
	dump_field("log_lebs", "%u", le32_to_cpu(sup->log_lebs));
	dump_field("lpt_lebs", "%u", le32_to_cpu(sup->lpt_lebs));
	dump_field("orph_lebs", "%u", le32_to_cpu(sup->orph_lebs));
	dump_field("jhead_cnt", "%u", le32_to_cpu(sup->jhead_cnt));
	dump_field("fanout", "%u", le32_to_cpu(sup->fanout));
	dump_field("lsave_cnt", "%u", le32_to_cpu(sup->lsave_cnt));
	dump_field("default_compr", "%u", (int)le16_to_cpu(sup->default_compr));
	dump_field("rp_size", "%llu", (unsigned long long)le64_to_cpu(sup->rp_size));
	dump_field("rp_uid", "%u", le32_to_cpu(sup->rp_uid));
	dump_field("rp_gid", "%u", le32_to_cpu(sup->rp_gid));
	dump_field("fmt_version", "%u", le32_to_cpu(sup->fmt_version));
	dump_field("time_gran", "%u", le32_to_cpu(sup->time_gran));
	dump_field("UUID", "%pUB", sup->uuid);
}

// A position is printed as a pair of LEB number and offset: the index root, the index head, the
// LPT root, the LPT head (nhead), the ltab and the lsave. Values are shown as stored, with no
// check against the volume's geometry.
static void dump_mst_node(const struct ubifs_mst_node *mst)
{
	dump_field("highest_inum", "%llu", (unsigned long long)le64_to_cpu(mst->highest_inum));
	dump_field("commit number", "%llu", (unsigned long long)le64_to_cpu(mst->cmt_no));
	dump_field("flags", "%#x", le32_to_cpu(mst->flags));
	dump_field("log_lnum", "%u", le32_to_cpu(mst->log_lnum));
	dump_field("root_lnum", "%u", le32_to_cpu(mst->root_lnum));
	dump_field("root_offs", "%u", le32_to_cpu(mst->root_offs));
	dump_field("root_len", "%u", le32_to_cpu(mst->root_len));
	dump_field("gc_lnum", "%u", le32_to_cpu(mst->gc_lnum));
	dump_field("ihead_lnum", "%u", le32_to_cpu(mst->ihead_lnum));
	dump_field("ihead_offs", "%u", le32_to_cpu(mst->ihead_offs));
	dump_field("index_size", "%llu", (unsigned long long)le64_to_cpu(mst->index_size));
	dump_field("lpt_lnum", "%u", le32_to_cpu(mst->lpt_lnum));
	dump_field("lpt_offs", "%u", le32_to_cpu(mst->lpt_offs));
	dump_field("nhead_lnum", "%u", le32_to_cpu(mst->nhead_lnum));
	dump_field("nhead_offs", "%u", le32_to_cpu(mst->nhead_offs));
	dump_field("ltab_lnum", "%u", le32_to_cpu(mst->ltab_lnum));
	dump_field("ltab_offs", "%u", le32_to_cpu(mst->ltab_offs));
	dump_field("lsave_lnum", "%u", le32_to_cpu(mst->lsave_lnum));
	dump_field("lsave_offs", "%u", le32_to_cpu(mst->lsave_offs));
	dump_field("lscan_lnum", "%u", le32_to_cpu(mst->lscan_lnum));
	dump_field("leb_cnt", "%u", le32_to_cpu(mst->leb_cnt));
	dump_field("empty_lebs", "%u", le32_to_cpu(mst->empty_lebs));
	dump_field("idx_lebs", "%u", le32_to_cpu(mst->idx_lebs));
	dump_field("total_free", "%llu", (unsigned long long)le64_to_cpu(mst->total_free));
	dump_field("total_dirty", "%llu", (unsigned long long)le64_to_cpu(mst->total_dirty));
	dump_field("total_used", "%llu", (unsigned long long)le64_to_cpu(mst->total_used));
	dump_field("total_dead", "%llu", (unsigned long long)le64_to_cpu(mst->total_dead));
	dump_field("total_dark", "%llu", (unsigned long long)le64_to_cpu(mst->total_dark));
}

static void dump_idx_node(const struct ubifs_info *c, const struct ubifs_idx_node *idx, int safe_len)
{
	int n = le16_to_cpu(idx->child_cnt);
	// A branch is followed by its key and hash, whose lengths depend on the mount, so branches are
	// not a plain C array and are reached through ubifs_idx_branch.
	int branch_sz = UBIFS_BRANCH_SZ + c->key_len + c->hash_len;

	dump_field("child_cnt", "%d", n);
	dump_field("level", "%d", (int)le16_to_cpu(idx->level));
	pr_err("\tBranches:\n");

	// The stored child count was printed above as it is, but the loop goes no further than the
	// branches that fit in the bytes present and no further than the fanout. A node claiming 100
	// children with room for 8 lists 8.
	n = min(n, (safe_len - UBIFS_IDX_NODE_SZ) / branch_sz);
	n = min(n, c->fanout);
	for (int i = 0; i < n; i++) {
		const struct ubifs_branch *br = ubifs_idx_branch(c, idx, i);
		char buf[DBG_KEY_BUF_LEN];
		union ubifs_key key;

		key_read(c, br->key, &key);
		pr_err("\t%d: LEB %d:%d len %d key %s\n", i, (int)le32_to_cpu(br->lnum), (int)le32_to_cpu(br->offs),
		       (int)le32_to_cpu(br->len), dbg_snprintf_key(c, &key, buf, DBG_KEY_BUF_LEN));
	}
}

// Decodes one node into log lines. node_len is how many bytes the caller has from node onwards,
// not the length in the header, so callers can pass the rest of a LEB or the size of their buffer;
// the header's own length is just one of the limits applied below.
void ubifs_dump_node(const struct ubifs_info *c, const void *node, int node_len)
{
	int i, n, type, safe_len, max_node_len, min_node_len;
	const struct ubifs_ch *ch = (const struct ubifs_ch *)node;

	/* Fewer bytes than a header are never read as one. */
	if (node_len < UBIFS_CH_SZ || le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC) {
		// A negative node_len is turned to 0 before the cast to size_t, which would otherwise make
		// it a huge count.
		size_t n = node_len < 0 ? 0 : min((size_t)node_len, (size_t)UBIFS_CH_SZ);

		pr_err("Not a node, first %zu bytes:", n);
		print_hex_dump(KERN_ERR, "", HEXDUMP_PREFIX_OFFSET, 32, 1, node, n, 1);
		return;
	}

	type = ch->node_type;
	// The type indexes c->ranges below, so an unknown one has to leave here.
	if (type >= UBIFS_NODE_TYPES_CNT) {
		pr_err("node type %d was not recognized\n", type);
		return;
	}

	pr_err("\n");
	dump_ch(ch);

	// A range with max_len 0 belongs to a type of fixed size: its len is then both the shortest
	// and the longest length allowed.
	if (c->ranges[type].max_len == 0) {
		max_node_len = min_node_len = c->ranges[type].len;
	} else {
		max_node_len = c->ranges[type].max_len;
		min_node_len = c->ranges[type].min_len;
	}

	/* Never look past what the header, the caller and the type allow. */
	safe_len = le32_to_cpu(ch->len);
	// A stored length above INT_MAX comes out negative in the int, for example 0xFFFFFFFF as -1;
	// it is raised to 0 and the node then fails the minimum test.
	safe_len = safe_len > 0 ? safe_len : 0;
	safe_len = min3(safe_len, node_len, max_node_len);

	if (safe_len < min_node_len) {
		// May be negative when fewer bytes than a header are allowed: a safe_len of 0 gives minus
		// the header size, and nothing is dumped.
		int left = safe_len - UBIFS_CH_SZ;

		pr_err("node len(%d) is too short for %s, left %d bytes:\n", safe_len, dbg_ntype(type), left);
		if (left > 0)
			print_hex_dump(KERN_ERR, "", HEXDUMP_PREFIX_OFFSET, 32, 1, (const u8 *)node + UBIFS_CH_SZ,
				       left, 0);
		return;
	}

	// The minimum is there but some bytes were held back, so decoding goes on with the shorter
	// length and the log says so.
	if (safe_len != (int)le32_to_cpu(ch->len))
		pr_err("\ttruncated node length      %d\n", safe_len);

	switch (type) {
	case UBIFS_PAD_NODE:
		dump_field("pad_len", "%u", le32_to_cpu(((const struct ubifs_pad_node *)node)->pad_len));
		break;
	case UBIFS_SB_NODE:
		dump_sb_node((const struct ubifs_sb_node *)node);
		break;
	case UBIFS_MST_NODE:
		dump_mst_node((const struct ubifs_mst_node *)node);
		break;
	case UBIFS_REF_NODE: {
		const struct ubifs_ref_node *ref = (const struct ubifs_ref_node *)node;

		dump_field("lnum", "%u", le32_to_cpu(ref->lnum));
		dump_field("offs", "%u", le32_to_cpu(ref->offs));
		dump_field("jhead", "%u", le32_to_cpu(ref->jhead));
		break;
	}
	case UBIFS_INO_NODE:
		dump_inode_node(c, (const struct ubifs_ino_node *)node);
		break;
	case UBIFS_DENT_NODE:
	case UBIFS_XENT_NODE:
		// safe_len goes along so that the name length can be tested against the bytes that are
		// really there; the index dump needs it for its branch count.
		dump_dent_node(c, (const struct ubifs_dent_node *)node, safe_len);
		break;
	case UBIFS_DATA_NODE: {
		const struct ubifs_data_node *dn = (const struct ubifs_data_node *)node;

		dump_key(c, &dn->key);
		dump_field("size", "%u", le32_to_cpu(dn->size));
		dump_field("compr_typ", "%d", (int)le16_to_cpu(dn->compr_type));
		dump_field("data size", "%u", safe_len - UBIFS_DATA_NODE_SZ);
		// The payload length comes from safe_len, not from the header, so the hex dump ends where
		// the caller's bytes end.
		pr_err("\tdata (length = %d):\n", safe_len - UBIFS_DATA_NODE_SZ);
		print_hex_dump(KERN_ERR, "\t", HEXDUMP_PREFIX_OFFSET, 32, 1, dn->data,
			       safe_len - UBIFS_DATA_NODE_SZ, 0);
		break;
	}
	case UBIFS_TRUN_NODE: {
		const struct ubifs_trun_node *trun = (const struct ubifs_trun_node *)node;

		dump_field("inum", "%u", le32_to_cpu(trun->inum));
		dump_field("old_size", "%llu", (unsigned long long)le64_to_cpu(trun->old_size));
		dump_field("new_size", "%llu", (unsigned long long)le64_to_cpu(trun->new_size));
		break;
	}
	case UBIFS_IDX_NODE:
		dump_idx_node(c, (const struct ubifs_idx_node *)node, safe_len);
		break;
	// Nothing beyond the common header is printed for these two types.
	case UBIFS_CS_NODE:
	case UBIFS_AUTH_NODE:
		break;
	case UBIFS_ORPH_NODE: {
		const struct ubifs_orph_node *orph = (const struct ubifs_orph_node *)node;
		// One 64-bit word holds two things: the top bit is the last-node flag and the low 63 bits
		// are the commit number. A stored 0x8000000000000005 prints commit number 5 and flag 1.
		unsigned long long cmt_no = le64_to_cpu(orph->cmt_no);

		dump_field("commit number", "%llu", cmt_no & 0x7FFFFFFFFFFFFFFFULL);
		pr_err("\tlast node flag %llu\n", cmt_no >> 63);
		// The inode numbers fill the rest of the node at 8 bytes each, hence the shift by 3; a
		// rest of 40 bytes holds 5.
		n = (safe_len - UBIFS_ORPH_NODE_SZ) >> 3;
		pr_err("\t%d orphan inode numbers:\n", n);
		for (i = 0; i < n; i++)
			pr_err("\t  ino %llu\n", (unsigned long long)le64_to_cpu(orph->inos[i]));
		break;
	}
	default:
		pr_err("node type %d was not recognized\n", type);
	}
}

// Reads and scans the whole LEB from offset 0 and dumps each node found. It returns nothing: lack
// of memory or a failed scan is logged and ends the dump, so callers already handling an error can
// use it freely.
void dbg_print_leb(const struct ubifs_info *c, int lnum)
{
	struct ubifs_scan_leb *sleb;
	struct ubifs_scan_node *snod;
	void *buf;

	pr_err("(pid %d) start dumping LEB %d\n", current->pid, lnum);

	buf = vmalloc(c->leb_size);
	if (!buf) {
		ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
		return;
	}

	// The scan uses buf for the LEB's contents, which is why buf is freed last, after the nodes
	// have been dumped and the scan result destroyed.
	sleb = ubifs_scan(c, lnum, 0, buf, 0);
	if (IS_ERR(sleb)) {
		ubifs_err(c, "scan error %d", (int)PTR_ERR(sleb));
		goto out;
	}

	pr_err("LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
	list_for_each_entry(snod, &sleb->nodes, list) {
		cond_resched();
		pr_err("Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
		// The length passed is all that remains of the LEB, not snod->len: at offset 4096 of a
		// 126976-byte LEB that is 122880 bytes. The node's own length then limits the dump.
		ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
	}

	pr_err("(pid %d) finish dumping LEB %d\n", current->pid, lnum);
	ubifs_scan_destroy(sleb);
out:
	vfree(buf);
}

/*
 * The dumps of the tree node cache, the LEB properties and the budget as
 * far as this instance has them: no tree is cached, no properties are
 * loaded and no budget is kept before mounting builds them.
 */
static void print_tnc_levels(struct ubifs_info *c);

// Takes no lock itself. The cached tree must stand still while it is walked, so the debugfs write
// handler holds tnc_mutex around the call.
void dbg_print_tnc(struct ubifs_info *c)
{
	pr_err("\n");
	pr_err("(pid %d) start dumping TNC tree\n", current->pid);
	print_tnc_levels(c);
	pr_err("(pid %d) finish dumping TNC tree\n", current->pid);
}

void ubifs_dump_lstats(const struct ubifs_lp_stats *lst)
{
	pr_err("(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", current->pid, lst->empty_lebs,
	       lst->idx_lebs);
	pr_err("\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs, lst->total_free,
	       lst->total_dirty);
	pr_err("\ttotal_used %lld, total_dark %lld, total_dead %lld\n", lst->total_used, lst->total_dark,
	       lst->total_dead);
}

static const char *lprop_cat_name(const struct ubifs_lprops *lp)
{
	// Taken is tested first and hides the category, in line with check_pnode, which demands that a
	// taken LEB has none.
	if (lp->flags & LPROPS_TAKEN)
		return (lp->flags & LPROPS_INDEX) ? "index, taken" : "taken";
	if (lp->flags & LPROPS_INDEX) {
		switch (lp->flags & LPROPS_CAT_MASK) {
		case LPROPS_DIRTY_IDX:
			return "dirty index";
		case LPROPS_FRDI_IDX:
			return "freeable index";
		default:
			return "index";
		}
	}
	switch (lp->flags & LPROPS_CAT_MASK) {
	case LPROPS_UNCAT:
		return "not categorized";
	case LPROPS_DIRTY:
		return "dirty";
	case LPROPS_FREE:
		return "free";
	case LPROPS_EMPTY:
		return "empty";
	case LPROPS_FREEABLE:
		return "freeable";
	default:
		return "";
	}
}

void ubifs_dump_lprop(const struct ubifs_info *c, const struct ubifs_lprops *lp)
{
	int spc = lp->free + lp->dirty;

	if (lp->flags & LPROPS_INDEX) {
		pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum, lp->free,
		       lp->dirty, c->leb_size - spc, spc, lp->flags);
	} else {
		int dark = 0, dead = 0;
		// The space of a non-index LEB is dead or dark, so one of the two numbers stays 0. With a
		// dead_wm of 4096 and 1000 bytes of free and dirty space, dead is 1000 and dark 0; from
		// 4096 bytes on, ubifs_calc_dark sets the dark part.
		if (spc < c->dead_wm)
			dead = spc;
		else
			dark = ubifs_calc_dark(c, spc);
		// The "nodes fit" figure is how many nodes of the largest size would go into the free and
		// dirty space together. The line is left open here and finished by the pr_cont calls
		// below.
		pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d "
		       "flags %#-4x (",
		       lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ,
		       lp->flags);
	}
	pr_cont("%s", lprop_cat_name(lp));

	// The cast drops const just for the lookup's signature.
	struct ubifs_bud *bud = ubifs_search_bud((struct ubifs_info *)c, lp->lnum);
	if (bud) {
		int head = bud->jhead;
		// A LEB that its head's write-buffer points at now is shown as the head itself; another
		// bud of the same head is shown as "bud of". The head number is range-checked first
		// because it indexes c->jheads.
		if (head >= 0 && head < c->jhead_cnt && c->jheads[head].wbuf.lnum == lp->lnum)
			pr_cont(", jhead %s", dbg_jhead(head));
		else
			pr_cont(", bud of jhead %s", dbg_jhead(head));
	}
	if (lp->lnum == c->gc_lnum)
		pr_cont(", GC LEB");
	pr_cont(")\n");
}

void ubifs_dump_lprops(struct ubifs_info *c)
{
	struct ubifs_lp_stats lst;

	pr_err("(pid %d) start dumping LEB properties\n", current->pid);
	ubifs_get_lp_stats(c, &lst);
	ubifs_dump_lstats(&lst);

	// The main area runs from main_first to the last LEB of the volume, and those are the LEBs
	// that have properties.
	for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
		struct ubifs_lprops lp;
		// One unreadable record is logged and skipped, so the rest of the table still gets
		// printed.
		if (ubifs_read_one_lp(c, lnum, &lp)) {
			ubifs_err(c, "cannot read lprops for LEB %d", lnum);
			continue;
		}
		ubifs_dump_lprop(c, &lp);
	}
	pr_err("(pid %d) finish dumping LEB properties\n", current->pid);
}

void ubifs_dump_lpt_info(struct ubifs_info *c)
{
	pr_err("(pid %d) dumping LPT information\n", current->pid);
	pr_err("\tlpt_sz:        %lld\n", c->lpt_sz);
	pr_err("\tpnode_sz:      %d\n", c->pnode_sz);
	pr_err("\tnnode_sz:      %d\n", c->nnode_sz);
	pr_err("\tltab_sz:       %d\n", c->ltab_sz);
	pr_err("\tlsave_sz:      %d\n", c->lsave_sz);
	pr_err("\tbig_lpt:       %u\n", c->big_lpt);
	pr_err("\tlpt_hght:      %d\n", c->lpt_hght);
	pr_err("\tpnode_cnt:     %d\n", c->pnode_cnt);
	pr_err("\tnnode_cnt:     %d\n", c->nnode_cnt);
	pr_err("\tdirty_pn_cnt:  %d\n", c->dirty_pn_cnt);
	pr_err("\tdirty_nn_cnt:  %d\n", c->dirty_nn_cnt);
	pr_err("\tlsave_cnt:     %d\n", c->lsave_cnt);
	pr_err("\tspace_bits:    %d\n", c->space_bits);
	pr_err("\tlpt_lnum_bits: %d\n", c->lpt_lnum_bits);
	pr_err("\tlpt_offs_bits: %d\n", c->lpt_offs_bits);
	pr_err("\tlpt_spc_bits:  %d\n", c->lpt_spc_bits);
	pr_err("\tpcnt_bits:     %d\n", c->pcnt_bits);
	pr_err("\tlnum_bits:     %d\n", c->lnum_bits);
	pr_err("\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
	pr_err("\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
	pr_err("\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
	// The lsave table is part of the big model alone, so its position is left out for a small one.
	if (c->big_lpt)
		pr_err("\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
	// The condition tests c->ltab as well, so nothing is listed while the table is not there.
	// Entry i describes LEB lpt_first + i.
	for (int i = 0; c->ltab && i < c->lpt_lebs; i++)
		pr_err("\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
		       c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
}

// The parent and the index in it are the caller's arguments and are not read from the pnode, so
// they show where the caller thinks the pnode hangs.
void ubifs_dump_pnode(struct ubifs_info *, const struct ubifs_pnode *pnode, const struct ubifs_nnode *parent,
		      int iip)
{
	pr_err("(pid %d) dumping pnode:\n", current->pid);
	pr_err("\taddress %zx parent %zx cnext %zx\n", (size_t)pnode, (size_t)parent, (size_t)pnode->cnext);
	pr_err("\tflags %lu iip %d level %d num %d\n", pnode->flags, iip, pnode->level, pnode->num);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		const struct ubifs_lprops *lp = &pnode->lprops[i];
		pr_err("\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
	}
}

void ubifs_dump_heap(struct ubifs_info *, const struct ubifs_lpt_heap *heap, int cat)
{
	pr_err("(pid %d) start dumping heap cat %d (%d elements)\n", current->pid, cat, heap->cnt);
	for (int i = 0; i < heap->cnt; i++) {
		const struct ubifs_lprops *lprops = heap->arr[i];
		// hpos is printed beside the index i because the two have to be equal; dbg_check_heap
		// fails a heap where they differ.
		pr_err("\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lprops->lnum, lprops->hpos, lprops->free,
		       lprops->dirty, lprops->flags);
	}
	pr_err("(pid %d) finish dumping heap\n", current->pid);
}

static void dump_lpt_leb(const struct ubifs_info *c, int lnum)
{
	pr_err("(pid %d) start dumping LEB %d\n", current->pid, lnum);
	u8 *buf = (u8 *)vmalloc((unsigned long)c->leb_size);
	if (!buf) {
		ubifs_err(c, "cannot allocate memory to dump LPT");
		return;
	}
	// After a failed read there is nothing to decode; the closing line is still printed and the
	// buffer freed.
	if (ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1))
		goto out;

	for (int offs = 0; offs < c->leb_size;) {
		int type, len = ubifs_lpt_node_len(c, buf + offs, c->leb_size - offs, &type);
		if (!len) {
			// No node at this offset means either padding up to the next min I/O unit or the end
			// of the written part. With units of 2048, offset 2100 gives a pad of 1996 and the
			// walk resumes at 4096; at 4096 the pad is 0 and the rest of the LEB is free.
			int pad = ALIGN(offs, c->min_io_size) - offs;
			if (pad && c->min_io_size > 1) {
				pr_err("LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
				offs += pad;
				continue;
			}
			pr_err("LEB %d:%d, free %d bytes\n", lnum, offs, c->leb_size - offs);
			break;
		}
		switch (type) {
		case UBIFS_LPT_PNODE: {
			if (c->big_lpt) {
				const u8 *addr = buf + offs + UBIFS_LPT_CRC_BYTES;
				// The bit reader starts behind the CRC bytes and the type field, where a pnode of
				// the big model stores its number. Small-model pnodes are printed without one.
				int pos = UBIFS_LPT_TYPE_BITS;
				int num = (int)ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits);
				pr_err("LEB %d:%d, pnode num %d\n", lnum, offs, num);
			} else {
				pr_err("LEB %d:%d, pnode\n", lnum, offs);
			}
			break;
		}
		case UBIFS_LPT_NNODE: {
			struct ubifs_nnode nnode = {};
			// An unpacking error is printed in place of the branches, but the walk goes on, as the
			// node's length was already known from ubifs_lpt_node_len.
			int err = ubifs_unpack_nnode(c, buf + offs, &nnode);
			if (c->big_lpt)
				pr_err("LEB %d:%d, nnode num %d, ", lnum, offs, nnode.num);
			else
				pr_err("LEB %d:%d, nnode, ", lnum, offs);
			if (err) {
				pr_cont("failed to unpack_node, error %d\n", err);
				break;
			}
			for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
				pr_cont("%d:%d%s", nnode.nbranch[i].lnum, nnode.nbranch[i].offs,
					i < UBIFS_LPT_FANOUT - 1 ? ", " : "");
			pr_cont("\n");
			break;
		}
		case UBIFS_LPT_LTAB:
			pr_err("LEB %d:%d, ltab\n", lnum, offs);
			break;
		default:
			pr_err("LEB %d:%d, lsave len\n", lnum, offs);
			break;
		}
		// A node moves the offset on by its own packed length; alignment is dealt with by the
		// padding case alone.
		offs += len;
	}
out:
	pr_err("(pid %d) finish dumping LEB %d\n", current->pid, lnum);
	vfree(buf);
}

void ubifs_dump_lpt_lebs(const struct ubifs_info *c)
{
	pr_err("(pid %d) start dumping all LPT LEBs\n", current->pid);
	for (int i = 0; i < c->lpt_lebs; i++)
		dump_lpt_leb(c, i + c->lpt_first);
	pr_err("(pid %d) finish dumping all LPT LEBs\n", current->pid);
}

// Prints either the live budget or a saved copy. It takes space_lock itself, so the caller must
// not hold it, and for the same reason it asks for free space through the nolock variant.
void ubifs_dump_budg(struct ubifs_info *c, const struct ubifs_budg_info *bi)
{
	spin_lock(&c->space_lock);
	// The data sum is data_growth plus dd_growth, and the total adds idx_growth: 8192, 4096 and
	// 1000 print as 12288 and 13288.
	pr_err("(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", current->pid,
	       bi->data_growth + bi->dd_growth, bi->data_growth + bi->dd_growth + bi->idx_growth);
	pr_err("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", bi->data_growth,
	       bi->dd_growth, bi->idx_growth);
	pr_err("\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs, bi->old_idx_sz,
	       bi->uncommitted_idx);
	pr_err("\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget,
	       bi->dent_budget);
	pr_err("\tnospace %u, nospace_rp %u\n", bi->nospace, bi->nospace_rp);
	pr_err("\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
	// A saved record has no live state beside it.
	if (bi != &c->bi) {
		// The lock has to be dropped on this early way out too.
		spin_unlock(&c->space_lock);
		return;
	}
	pr_err("\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt, c->calc_idx_sz,
	       c->idx_gc_cnt);
	pr_err("\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", (long)atomic_long_read(&c->dirty_pg_cnt),
	       (long)atomic_long_read(&c->dirty_zn_cnt), (long)atomic_long_read(&c->clean_zn_cnt));
	pr_err("\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
	for (int i = 0; i < c->jhead_cnt; i++)
		pr_err("\tjhead %s\t LEB %d\n", dbg_jhead(c->jheads[i].wbuf.jhead), c->jheads[i].wbuf.lnum);
	for (struct rb_node *rb = rb_first(&c->buds); rb; rb = rb_next(rb))
		pr_err("\tbud LEB %d\n", rb_entry(rb, struct ubifs_bud, rb)->lnum);
	struct ubifs_bud *bud;
	list_for_each_entry(bud, &c->old_buds, list)
		pr_err("\told bud LEB %d\n", bud->lnum);
	struct ubifs_gced_idx_leb *idx_gc;
	list_for_each_entry(idx_gc, &c->idx_gc, list)
		pr_err("\tGC'ed idx LEB %d unmap %d\n", idx_gc->lnum, idx_gc->unmap);
	pr_err("\tcommit state %d\n", c->cmt_state);
	pr_err("Budgeting predictions:\n");
	// Computed while space_lock is still held, so the predictions match the counters printed above
	// them.
	pr_err("\tavailable: %lld, outstanding %lld, free %lld\n", ubifs_calc_available(c, bi->min_idx_lebs),
	       bi->data_growth + bi->dd_growth, ubifs_get_free_space_nolock(c));
	spin_unlock(&c->space_lock);
}

/* Switches: on for a mount when on for it or for all. */
bool dbg_is_chk_gen(const struct ubifs_info *c) { return ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen); }
bool dbg_is_chk_index(const struct ubifs_info *c) { return ubifs_dbg.chk_index || (c->dbg && c->dbg->chk_index); }
bool dbg_is_chk_orph(const struct ubifs_info *c) { return ubifs_dbg.chk_orph || (c->dbg && c->dbg->chk_orph); }
bool dbg_is_chk_lprops(const struct ubifs_info *c)
{
	return ubifs_dbg.chk_lprops || (c->dbg && c->dbg->chk_lprops);
}
bool dbg_is_chk_fs(const struct ubifs_info *c) { return ubifs_dbg.chk_fs || (c->dbg && c->dbg->chk_fs); }
bool dbg_is_tst_rcvry(const struct ubifs_info *c)
{
	return ubifs_dbg.tst_rcvry || (c->dbg && c->dbg->tst_rcvry);
}
// True from the moment an emulated cut has struck; without a debug record there can have been
// none.
bool dbg_is_power_cut(const struct ubifs_info *c) { return c->dbg && c->dbg->pc_happened; }

// The zeroed record means that this mount's switches start off and that pc_cnt is 0, which
// power_cut_emulated takes as "not called yet". Returns -ENOMEM if the record cannot be had.
int ubifs_debugging_init(struct ubifs_info *c)
{
	c->dbg = (struct ubifs_debug_info *)kzalloc(sizeof(struct ubifs_debug_info), GFP_KERNEL);
	if (!c->dbg)
		return -ENOMEM;
	prandom_seed_full_state(&c->dbg->chk_index_rnd);
	return 0;
}

void ubifs_debugging_exit(struct ubifs_info *c)
{
	kfree(c->dbg);
	// With the pointer cleared, the dbg_is_ helpers fall back on the global switches. The debugfs
	// handlers and ubifs_debugfs_exit_fs dereference c->dbg, so the mount's directory has to be
	// removed before this runs.
	c->dbg = nullptr;
}

/* Survive with probability 1 - 1/n. */
static bool chance_fails(unsigned int n) { return get_random_u32_below(n) == 0; }

// Decides whether the LEB operation at hand is where the power fails: 1 if so, 0 to let it go
// ahead. An optional delay, drawn once, must pass first; after it the odds depend on what the LEB
// is used for and, for some areas, on whether this is a write. The caller must have found
// tst_recovery on and c->dbg must be set.
static int power_cut_emulated(struct ubifs_info *c, int lnum, int write)
{
	struct ubifs_debug_info *d = c->dbg;

	ubifs_assert(c, dbg_is_tst_rcvry(c));

	if (!d->pc_cnt) {
		/* First call: perhaps let some time or some calls pass first. */
		if (chance_fails(2)) {
			unsigned long delay;

			// The draws make three cases: half the mounts get no delay, a quarter wait for 0 to
			// 59999 milliseconds and a quarter let a number of calls below 10000 go by.
			if (chance_fails(2)) {
				d->pc_delay = 1;
				delay = get_random_u32_below(60000);
				d->pc_timeout = jiffies + msecs_to_jiffies(delay);
				ubifs_warn(c, "failing after %lums", delay);
			} else {
				d->pc_delay = 2;
				delay = get_random_u32_below(10000);
				d->pc_cnt_max = delay;
				ubifs_warn(c, "failing after %lu calls", delay);
			}
		}
		// Makes the count nonzero, so the delay is drawn once for each debug record.
		d->pc_cnt += 1;
	}

	// time_before compares correctly even when jiffies wraps round.
	if (d->pc_delay == 1 && time_before(jiffies, d->pc_timeout))
		return 0;
	// The count starts at 1, so a pc_cnt_max of 3 lets two calls through (1 and 2 are below 3) and
	// the third faces the odds below.
	if (d->pc_delay == 2 && d->pc_cnt++ < d->pc_cnt_max)
		return 0;

	// The areas are tried in turn and the first that matches sets the odds, so a LEB that would
	// fit several tests, such as the index head, is judged by the earliest one.
	if (lnum == UBIFS_SB_LNUM) {
		// A write passes half the time before the 1 in 20 draw, so it is cut about once in 40
		// calls; a map or unmap about once in 20.
		if (write && chance_fails(2))
			return 0;
		if (!chance_fails(20))
			return 0;
		ubifs_warn(c, "failing in super block LEB %d", lnum);
	} else if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) {
		if (!chance_fails(20))
			return 0;
		ubifs_warn(c, "failing in master LEB %d", lnum);
	} else if (lnum >= UBIFS_LOG_LNUM && lnum <= UBIFS_LOG_LNUM + c->log_lebs - 1) {
		// Both draws must hit for a write, 1 in 100 and then 1 in 400, or about 1 in 40000; other
		// operations just face the 1 in 400.
		if (write && !chance_fails(100))
			return 0;
		if (!chance_fails(400))
			return 0;
		ubifs_warn(c, "failing in log LEB %d", lnum);
	} else if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
		// A write needs a hit of 1 in 8 and then of 1 in 20, about 1 in 160 together; other
		// operations fail 1 time in 20.
		if (write && !chance_fails(8))
			return 0;
		if (!chance_fails(20))
			return 0;
		ubifs_warn(c, "failing in LPT LEB %d", lnum);
	} else if (lnum >= c->orph_first && lnum <= c->orph_last) {
		// Half of the writes pass here at once, which leaves them a 1 in 20 chance of being cut
		// against 1 in 10 for other operations.
		if (write && chance_fails(2))
			return 0;
		if (!chance_fails(10))
			return 0;
		ubifs_warn(c, "failing in orphan LEB %d", lnum);
	} else if (lnum == c->ihead_lnum) {
		if (!chance_fails(100))
			return 0;
		ubifs_warn(c, "failing in index head LEB %d", lnum);
	} else if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum) {
		// c->jheads was tested for null before this LEB was compared, as the wrappers may run
		// before the heads exist.
		if (!chance_fails(10))
			return 0;
		ubifs_warn(c, "failing in GC head LEB %d", lnum);
	} else if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) {
		// Reached for a write when buds exist and this LEB is not one of them.
		if (!chance_fails(20))
			return 0;
		ubifs_warn(c, "failing in non-bud LEB %d", lnum);
	} else if (c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED) {
		// For what is left the odds depend on the commit state: 1 in 1000 while a commit runs, 1
		// in 10000 otherwise.
		if (!chance_fails(1000))
			return 0;
		ubifs_warn(c, "failing in bud LEB %d commit running", lnum);
	} else {
		if (!chance_fails(10000))
			return 0;
		ubifs_warn(c, "failing in bud LEB %d commit not running", lnum);
	}

	// Nothing here clears the flag again, so from now on the four wrappers refuse every call with
	// -EROFS, as a device without power would take no more changes.
	d->pc_happened = 1;
	ubifs_warn(c, "========== Power cut emulated ==========");
	dump_stack();
	return 1;
}

/* A cut write: from a random byte to the end of its maximal unit the data is damaged, and no further. */
static int corrupt_data(const struct ubifs_info *c, const void *buf, unsigned int len)
{
	unsigned int from, to, ffs = chance_fails(2);
	// The damage is done in the caller's own buffer in spite of the const, so that memory has to
	// be writable and no longer holds the intended data afterwards.
	u8 *p = (u8 *)buf;

	from = get_random_u32_below(len);
	// The + 1 makes the range at least one byte long even when from sits on a boundary. With units
	// of 2048, a len of 6144 and from at 3000, bytes 3000 to 4095 are damaged; with from at 2048
	// it is 2048 to 4095.
	to = min(len, ALIGN(from + 1, (unsigned int)c->max_write_size));

	ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ffs ? "0xFFs" : "random data");

	if (ffs)
		memset(p + from, 0xFF, to - from);
	else
		get_random_bytes(p + from, to - from);
	// The end of the damage is also the length to write: in the example 4096 bytes reach the
	// flash, and the last unit is not written at all.
	return (int)to;
}

// Stands in for the plain UBI write while recovery is tested. A call chosen to fail still writes,
// but a shortened and damaged piece, and then reports -EROFS; recovery later finds that piece on
// the flash.
int dbg_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len)
{
	int err, failing;

	if (dbg_is_power_cut(c))
		return -EROFS;

	failing = power_cut_emulated(c, lnum, 1);
	if (failing) {
		// len shrinks to the part up to the end of the damaged unit, so the units behind it stay
		// as they were.
		len = corrupt_data(c, buf, len);
		ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", len, lnum, offs);
	}
	err = ubi_leb_write(c->ubi, lnum, buf, offs, len);
	// A real error from UBI is returned first, even when a cut was to be emulated as well.
	if (err)
		return err;
	if (failing)
		return -EROFS;
	return 0;
}

// An atomic change has no half-done state, so a cut can strike on either side of it: before, the
// LEB keeps its old contents; after, it has the new ones although the caller is told -EROFS.
// Recovery has to cope with both.
int dbg_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len)
{
	int err;

	if (dbg_is_power_cut(c))
		return -EROFS;
	if (power_cut_emulated(c, lnum, 1))
		return -EROFS;
	err = ubi_leb_change(c->ubi, lnum, buf, len);
	if (err)
		return err;
	if (power_cut_emulated(c, lnum, 1))
		return -EROFS;
	return 0;
}

// The cut may come before the unmap or after it, so a caller that sees -EROFS cannot tell whether
// the LEB is still mapped. The 0 passed on selects the odds of operations that write no data.
int dbg_leb_unmap(struct ubifs_info *c, int lnum)
{
	int err;

	if (dbg_is_power_cut(c))
		return -EROFS;
	if (power_cut_emulated(c, lnum, 0))
		return -EROFS;
	err = ubi_leb_unmap(c->ubi, lnum);
	if (err)
		return err;
	if (power_cut_emulated(c, lnum, 0))
		return -EROFS;
	return 0;
}

// As with unmapping, the draw is made before and after the operation, and a failed call may still
// have mapped the LEB.
int dbg_leb_map(struct ubifs_info *c, int lnum)
{
	int err;

	if (dbg_is_power_cut(c))
		return -EROFS;
	if (power_cut_emulated(c, lnum, 0))
		return -EROFS;
	err = ubi_leb_map(c->ubi, lnum);
	if (err)
		return err;
	if (power_cut_emulated(c, lnum, 0))
		return -EROFS;
	return 0;
}

/* debugfs. */
static struct dentry *dfs_rootdir;
// The number of switches. The name table, the global file array, fs_switch_files, switch_get and
// switch_set all share one numbering, from 0 for chk_general to 5 for tst_recovery; a new switch
// has to be added to each of them at the same place.
enum { DFS_SWITCHES = 6 };

/* The global switch files, in switch order. */
static struct dentry *dfs_global_files[DFS_SWITCHES];
static const char *const dfs_switch_names[DFS_SWITCHES] = {"chk_general", "chk_index", "chk_orphans",
						"chk_lprops",  "chk_fs",    "tst_recovery"};

static int dfs_knob_open(struct inode *inode, struct file *file)
{
	// Hands on the pointer given when the file was created: the mount's c for files in a mount's
	// directory, null for the global ones, whose handlers do not use it.
	file->private_data = inode->i_fs_private;
	return nonseekable_open(inode, file);
}

/* The two bytes "1\n" or "0\n" of a switch, read at the file position. */
static ssize_t provide_user_output(int val, char __user *u, size_t count, loff_t *ppos)
{
	char buf[3];

	buf[0] = val ? '1' : '0';
	buf[1] = '\n';
	buf[2] = 0x00;
	// Moves the file position on, so a reader that has taken both bytes gets 0, the end of the
	// file, from its next read. The terminator in buf is not offered.
	return simple_read_from_buffer(u, count, ppos, buf, 2);
}

/* The six switches by number, in both the per-mount and the global record. */
template <typename R> static int switch_get(const R &r, int i)
{
	switch (i) {
	case 0:
		return r.chk_gen;
	case 1:
		return r.chk_index;
	case 2:
		return r.chk_orph;
	case 3:
		return r.chk_lprops;
	case 4:
		return r.chk_fs;
	// Number 5, and any other number, means tst_recovery; the callers pass what switch_of found,
	// which lies in 0 to 5.
	default:
		return r.tst_rcvry;
	}
}

template <typename R> static void switch_set(R &r, int i, int val)
{
	switch (i) {
	case 0:
		r.chk_gen = val;
		break;
	case 1:
		r.chk_index = val;
		break;
	case 2:
		r.chk_orph = val;
		break;
	case 3:
		r.chk_lprops = val;
		break;
	case 4:
		r.chk_fs = val;
		break;
	default:
		r.tst_rcvry = val;
		break;
	}
}

/* Which switch a file is, or -1. */
static int switch_of(struct dentry *const files[DFS_SWITCHES], const struct dentry *dent)
{
	// Slots that are still null are passed over, so a file that was not created matches nothing.
	for (int i = 0; i < DFS_SWITCHES; i++)
		if (files[i] && files[i] == dent)
			return i;
	return -1;
}

static void fs_switch_files(const struct ubifs_debug_info *d, struct dentry *files[DFS_SWITCHES])
{
	// Puts the mount's files into the common switch order, so that the index switch_of finds is
	// the one switch_get and switch_set expect.
	files[0] = d->dfs_chk_gen;
	files[1] = d->dfs_chk_index;
	files[2] = d->dfs_chk_orph;
	files[3] = d->dfs_chk_lprops;
	files[4] = d->dfs_chk_fs;
	files[5] = d->dfs_tst_rcvry;
}

// Serves the mount's files that can be read. The file is told apart by its dentry, since all of
// them carry the same c. ro_error is a field of c and not a switch, so it is tried separately; for
// the dump files the answer is -EINVAL.
static ssize_t dfs_fs_read(struct file *file, char __user *u, size_t count, loff_t *ppos)
{
	struct dentry *dent = file->f_path.dentry;
	struct ubifs_info *c = (struct ubifs_info *)file->private_data;
	struct ubifs_debug_info *d = c->dbg;
	struct dentry *files[DFS_SWITCHES];
	int i, val;

	fs_switch_files(d, files);
	i = switch_of(files, dent);
	if (i >= 0)
		val = switch_get(*d, i);
	else if (dent == d->dfs_ro_error)
		val = c->ro_error;
	else
		return -EINVAL;

	return provide_user_output(val, u, count, ppos);
}

/* "1" or "0" in the first byte of what the user wrote. */
static int dfs_parse_bool(const char __user *u, size_t count)
{
	size_t buf_size;
	char buf[8];

	// At most 7 bytes are fetched, although just the first one is looked at: "1", "1\n" and "10"
	// all switch on.
	buf_size = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, u, buf_size))
		return -EFAULT;

	if (buf[0] == '1')
		return 1;
	else if (buf[0] == '0')
		return 0;
	return -EINVAL;
}

static ssize_t dfs_fs_write(struct file *file, const char __user *u, size_t count, loff_t *)
{
	struct ubifs_info *c = (struct ubifs_info *)file->private_data;
	struct ubifs_debug_info *d = c->dbg;
	struct dentry *dent = file->f_path.dentry;
	int val;

	// The three dump files act on the write itself; what was written is neither read nor checked.
	if (file->f_path.dentry == d->dfs_dump_lprops) {
		ubifs_dump_lprops(c);
		return count;
	}
	if (file->f_path.dentry == d->dfs_dump_budg) {
		ubifs_dump_budg(c, &c->bi);
		return count;
	}
	if (file->f_path.dentry == d->dfs_dump_tnc) {
		// dbg_print_tnc expects its caller to keep the tree still.
		mutex_lock(&c->tnc_mutex);
		dbg_print_tnc(c);
		mutex_unlock(&c->tnc_mutex);
		return count;
	}

	val = dfs_parse_bool(u, count);
	if (val < 0)
		return val;

	struct dentry *files[DFS_SWITCHES];
	fs_switch_files(d, files);
	int i = switch_of(files, dent);
	// The ro_error file sets c->ro_error directly, without a call to ubifs_ro_mode; a commit
	// started afterwards fails with -EROFS at its first test.
	if (i >= 0)
		switch_set(*d, i, val);
	else if (dent == d->dfs_ro_error)
		c->ro_error = !!val;
	else
		return -EINVAL;

	// The whole input is reported as taken, so the writer does not come back with the rest.
	return count;
}

static const struct file_operations dfs_fops = {
	.llseek = noop_llseek,
	.read = dfs_fs_read,
	.write = dfs_fs_write,
	.open = dfs_knob_open,
};

void ubifs_debugfs_init_fs(struct ubifs_info *c)
{
	int n;
	const char *fname;
	struct ubifs_debug_info *d = c->dbg;

	// The directory is named after the UBI device and volume, for example "ubi0_2". A name that
	// does not fit leaves the mount without debugfs files.
	n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
	if (n >= (int)sizeof(d->dfs_dir_name))
		/* Debugfs problems never affect the file system. */
		return;

	fname = d->dfs_dir_name;
	// Created under the root directory, so ubifs_debugfs_init must have run before. Results from
	// debugfs are not tested here, in keeping with its rule that callers can ignore failures.
	d->dfs_dir = debugfs_create_dir(fname, dfs_rootdir);

	// The dump files are write-only (0200), as a write is what triggers them; the switches and
	// ro_error can be read back as well (0600). c is what dfs_knob_open passes to the handlers.
	d->dfs_dump_lprops = debugfs_create_file("dump_lprops", 0200, d->dfs_dir, c, &dfs_fops);
	d->dfs_dump_budg = debugfs_create_file("dump_budg", 0200, d->dfs_dir, c, &dfs_fops);
	d->dfs_dump_tnc = debugfs_create_file("dump_tnc", 0200, d->dfs_dir, c, &dfs_fops);
	d->dfs_chk_gen = debugfs_create_file("chk_general", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_chk_index = debugfs_create_file("chk_index", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_chk_orph = debugfs_create_file("chk_orphans", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_chk_lprops = debugfs_create_file("chk_lprops", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_chk_fs = debugfs_create_file("chk_fs", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_tst_rcvry = debugfs_create_file("tst_recovery", 0600, d->dfs_dir, c, &dfs_fops);
	d->dfs_ro_error = debugfs_create_file("ro_error", 0600, d->dfs_dir, c, &dfs_fops);
}

void ubifs_debugfs_exit_fs(struct ubifs_info *c)
{
	// Removes the files along with the directory, and needs c->dbg, so it has to run before
	// ubifs_debugging_exit.
	debugfs_remove_recursive(c->dbg->dfs_dir);
	c->dbg->dfs_dir = nullptr;
}

static ssize_t dfs_global_read(struct file *file, char __user *u, size_t count, loff_t *ppos)
{
	// The global files are created without private data, so the dentry alone says which switch is
	// meant.
	int i = switch_of(dfs_global_files, file->f_path.dentry);

	if (i < 0)
		return -EINVAL;
	return provide_user_output(switch_get(ubifs_dbg, i), u, count, ppos);
}

// A global switch works on every mount at once, because the dbg_is_ helpers accept either record.
// Writing "0" clears the global one alone; a mount whose own switch is on keeps checking.
static ssize_t dfs_global_write(struct file *file, const char __user *u, size_t count, loff_t *)
{
	int val = dfs_parse_bool(u, count);

	if (val < 0)
		return val;
	int i = switch_of(dfs_global_files, file->f_path.dentry);
	if (i < 0)
		return -EINVAL;
	switch_set(ubifs_dbg, i, val);
	return count;
}

static const struct file_operations dfs_global_fops = {
	.llseek = noop_llseek,
	.read = dfs_global_read,
	.write = dfs_global_write,
	.open = dfs_knob_open,
};

void ubifs_debugfs_init(void)
{
	const char *fname = "ubifs";

	dfs_rootdir = debugfs_create_dir(fname, nullptr);
	// Each file is stored under the index of its name, which is the switch number that switch_of
	// returns later.
	for (int i = 0; i < DFS_SWITCHES; i++)
		dfs_global_files[i] =
			debugfs_create_file(dfs_switch_names[i], 0600, dfs_rootdir, nullptr, &dfs_global_fops);
}

void ubifs_debugfs_exit(void)
{
	debugfs_remove_recursive(dfs_rootdir);
	dfs_rootdir = nullptr;
	// Forgets the removed files, so no stale dentry can match in switch_of.
	memset(dfs_global_files, 0, sizeof(dfs_global_files));
}

/* Index dumps, the walk over the whole index, and the index checks. */

static const struct zbranch *branch_of(const struct ubifs_info *c, const struct znode *znode)
{
	// A znode's flash position and key are kept in the branch that leads to it, in its parent or,
	// for the root, in c->zroot.
	return znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
}

void dbg_print_znode(const struct ubifs_info *c, const struct znode *znode)
{
	const struct zbranch *zbr = branch_of(c, znode);
	char key_buf[DBG_KEY_BUF_LEN];

	pr_err("znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n", znode, zbr->lnum,
	       zbr->offs, zbr->len, znode->parent, znode->iip, znode->level, znode->child_cnt, znode->flags);
	// A count outside 1 to the fanout cannot be trusted to index the branches, so just the header
	// line is printed. This function is also called for znodes that have failed a check.
	if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
		return;
	pr_err("zbranches:\n");
	for (int n = 0; n < znode->child_cnt; n++) {
		const struct zbranch *b = &znode->zbranch[n];

		cond_resched();
		const char *key = dbg_snprintf_key(c, &b->key, key_buf, DBG_KEY_BUF_LEN);
		// Above level 0 a branch leads to another znode; at level 0 it leads to a leaf node, and
		// the pointer shown is its cached copy.
		if (znode->level > 0)
			pr_err("\t%d: znode %p LEB %d:%d len %d key %s\n", n, b->znode, b->lnum, b->offs, b->len, key);
		else
			pr_err("\t%d: LNC %p LEB %d:%d len %d key %s\n", n, b->leaf, b->lnum, b->offs, b->len, key);
	}
}

static void print_tnc_levels(struct ubifs_info *c)
{
	// Passing no previous znode starts the walk; each later call passes the last one and gets its
	// successor, level by level, until null.
	struct znode *znode = ubifs_tnc_next_by_level(c, c->zroot.znode, nullptr);
	int level = -1;

	if (!znode) {
		pr_err("empty TNC tree in memory\n");
		return;
	}
	for (; znode; znode = ubifs_tnc_next_by_level(c, c->zroot.znode, znode)) {
		// A heading is printed when the level changes, starting from -1 so that the first znode
		// gets one too.
		if (znode->level != level) {
			level = znode->level;
			pr_err("== Level %d ==\n", level);
		}
		dbg_print_znode(c, znode);
	}
}

/* An entry's type byte: the inode types, a directory being 1. */
enum { ENTRY_TYPE_DIR = 1 };

static const char *entry_type_name(int type)
{
	static const char *const names[] = {"file", "dir", "symlink", "blkdev", "char dev", "fifo", "socket"};

	return type >= 0 && type < (int)ARRAY_SIZE(names) ? names[type] : "unknown/invalid type";
}

// Prints the cached inode and, for a directory, each entry the index has for it. The entries are
// looked up through the tree, one at a time.
void dbg_print_inode(struct ubifs_info *c, const struct inode *inode)
{
	const struct ubifs_inode *ui = ubifs_inode(inode);

	pr_err("Dump in-memory inode:");
	pr_err("\tinode          %lu\n", inode->i_number);
	pr_err("\tsize           %llu\n", (unsigned long long)inode->i_size);
	pr_err("\tnlink          %u\n", inode->i_nlink);
	pr_err("\tuid            %u\n", (unsigned int)inode->i_owner_uid);
	pr_err("\tgid            %u\n", (unsigned int)inode->i_owner_gid);
	pr_err("\tatime          %u.%u\n", (unsigned int)inode->i_atime_ts.tv_sec, (unsigned int)inode->i_atime_ts.tv_nsec);
	pr_err("\tmtime          %u.%u\n", (unsigned int)inode->i_mtime_ts.tv_sec, (unsigned int)inode->i_mtime_ts.tv_nsec);
	pr_err("\tctime          %u.%u\n", (unsigned int)inode->i_ctime_ts.tv_sec, (unsigned int)inode->i_ctime_ts.tv_nsec);
	pr_err("\tcreat_sqnum    %llu\n", ui->creat_sqnum);
	pr_err("\txattr_size     %u\n", ui->xattr_size);
	pr_err("\txattr_cnt      %u\n", ui->xattr_cnt);
	pr_err("\txattr_names    %u\n", ui->xattr_names);
	pr_err("\tdirty          %u\n", ui->dirty);
	pr_err("\txattr          %u\n", ui->xattr);
	pr_err("\tbulk_read      %u\n", ui->bulk_read);
	pr_err("\tsynced_i_size  %llu\n", (unsigned long long)ui->synced_i_size);
	pr_err("\tui_size        %llu\n", (unsigned long long)ui->ui_size);
	pr_err("\tflags          %d\n", ui->flags);
	pr_err("\tcompr_type     %d\n", ui->compr_type);
	pr_err("\tlast_page_read %lu\n", ui->last_page_read);
	pr_err("\tread_in_a_row  %lu\n", ui->read_in_a_row);
	pr_err("\tdata_len       %d\n", ui->data_len);

	if (!S_ISDIR(inode->i_mode))
		return;

	pr_err("List of directory entries:\n");
	union ubifs_key key;
	struct ubifs_entry_name nm = {nullptr, 0};
	struct ubifs_dent_node *dent, *prev = nullptr;
	int count = 2;
	lowest_dent_key(c, &key, inode->i_number);
	for (;;) {
		dent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(dent)) {
			// -ENOENT is how the listing ends normally; another error is printed, and either way
			// the loop stops.
			if (PTR_ERR(dent) != -ENOENT)
				pr_err("error %ld\n", PTR_ERR(dent));
			break;
		}
		pr_err("\t%d: inode %llu, type %s, len %d\n", count++, (unsigned long long)le64_to_cpu(dent->inum),
		       entry_type_name(dent->type), le16_to_cpu(dent->nlen));
		// The name points into the entry just returned and is needed for the next lookup, so that
		// entry must live one round longer. This is why prev is freed, and not dent.
		nm.name = (const char *)dent->name;
		nm.len = le16_to_cpu(dent->nlen);
		kfree(prev);
		prev = dent;
		key_read(c, dent->key, &key);
		cond_resched();
	}
	// Frees the last entry, or nothing at all when the directory was empty.
	kfree(prev);
}

/* Descends from znode through branch 0 to level 0, loading what is missing. */
static struct znode *leftmost_leaf_znode(struct ubifs_info *c, struct znode *znode)
{
	// Each round goes down one level, so the loop ends at level 0. A failed load is returned as an
	// error pointer, which callers must test before they touch the result.
	while (znode->level > 0) {
		struct zbranch *zbr = &znode->zbranch[0];
		struct znode *child = zbr->znode ? zbr->znode : ubifs_tnc_load_znode(c, zbr, znode, 0);

		if (IS_ERR(child))
			return child;
		znode = child;
	}
	return znode;
}

// Visits the whole index in post-order, children before their parent, loading znodes that are not
// in memory. znode_cb gets each znode and leaf_cb each branch of level-0 znodes; either may be
// null. A callback returns 0 to go on; another value ends the walk and is returned. Both run with
// tnc_mutex held, so they must not take it themselves.
int dbg_index_walk(struct ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void *priv)
{
	struct znode *znode;
	int err = 0;

	mutex_lock(&c->tnc_mutex);
	// The root may not have been read yet; loading it through c->zroot makes it available there
	// for the descent below.
	if (!c->zroot.znode) {
		znode = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
		if (IS_ERR(znode)) {
			err = (int)PTR_ERR(znode);
			goto out_unlock;
		}
	}
	znode = leftmost_leaf_znode(c, c->zroot.znode);
	if (IS_ERR(znode)) {
		err = (int)PTR_ERR(znode);
		goto out_unlock;
	}

	for (;;) {
		cond_resched();
		if (znode_cb) {
			err = znode_cb(c, znode, priv);
			if (err) {
				ubifs_err(c, "znode checking function returned error %d", err);
				dbg_print_znode(c, znode);
				goto out_dump;
			}
		}
		if (leaf_cb && znode->level == 0) {
			for (int i = 0; i < znode->child_cnt; i++) {
				struct zbranch *zbr = &znode->zbranch[i];

				err = leaf_cb(c, zbr, priv);
				if (err) {
					ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err,
						  zbr->lnum, zbr->offs);
					goto out_dump;
				}
			}
		}
		// The root has no parent and comes last in post-order, so the walk is complete.
		if (!znode->parent)
			break;
		/* Post-order: the next sibling's leftmost leaf, else the parent. */
		int idx = znode->iip + 1;
		// The parent is taken first; if it has a further child, the walk goes down there again,
		// else the parent itself is the next to visit. From child 0 of 3 it goes on to child 1,
		// from child 2 up to the parent.
		znode = znode->parent;
		if (idx < znode->child_cnt) {
			struct zbranch *zbr = &znode->zbranch[idx];
			struct znode *child = zbr->znode ? zbr->znode : ubifs_tnc_load_znode(c, zbr, znode, idx);

			if (IS_ERR(child)) {
				err = (int)PTR_ERR(child);
				goto out_unlock;
			}
			znode = leftmost_leaf_znode(c, child);
			if (IS_ERR(znode)) {
				// znode holds an error pointer at this point, so this way out must bypass the
				// dump.
				err = (int)PTR_ERR(znode);
				goto out_unlock;
			}
		}
	}
	mutex_unlock(&c->tnc_mutex);
	return 0;

// For callback failures, where znode is valid; it falls through to the unlock.
out_dump: {
	const struct zbranch *zbr = branch_of(c, znode);
	ubifs_msg(c, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
	dbg_print_znode(c, znode);
}
out_unlock:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

/* Whether an entry node's own key differs from its branch's, reported. */
static bool entry_key_differs(const struct ubifs_info *c, const char *which, const struct zbranch *zbr,
			      const struct ubifs_dent_node *dent)
{
	char key_buf[DBG_KEY_BUF_LEN];
	union ubifs_key key;

	key_read(c, dent->key, &key);
	// Equal keys are the normal case. A difference means that the branch leads to a node that
	// belongs elsewhere.
	if (!keys_cmp(c, &zbr->key, &key))
		return false;
	ubifs_err(c, "%s entry at %d:%d has key %s", which, zbr->lnum, zbr->offs,
		  dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
	ubifs_err(c, "but it should have key %s according to tnc", dbg_snprintf_key(c, &zbr->key, key_buf, DBG_KEY_BUF_LEN));
	// Names the full buffer size, so dent has to lie in a buffer of UBIFS_MAX_DENT_NODE_SZ bytes,
	// as both buffers of dbg_verify_collision_order are.
	ubifs_dump_node(c, dent, UBIFS_MAX_DENT_NODE_SZ);
	return true;
}

/* Entry names of two branches: 0 in order, 1 out of order, or an error. */
int dbg_verify_collision_order(struct ubifs_info *c, struct zbranch *zbr1, struct zbranch *zbr2)
{
	char key_buf[DBG_KEY_BUF_LEN];
	int err, nlen1, nlen2, cmp;
	union ubifs_key key;

	// The order of names matters just between entries whose keys are equal, that is, whose names
	// share one hash in one directory.
	ubifs_assert(c, !keys_cmp(c, &zbr1->key, &zbr2->key));
	auto *dent1 = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
	auto *dent2 = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
	if (!dent1 || !dent2) {
		err = -ENOMEM;
		goto out_free;
	}
	// Both nodes are read and validated before their names are compared, since the comparison
	// relies on the stored name lengths.
	err = ubifs_tnc_read_leaf(c, zbr1, dent1);
	if (!err)
		err = ubifs_validate_entry(c, dent1);
	if (!err)
		err = ubifs_tnc_read_leaf(c, zbr2, dent2);
	if (!err)
		err = ubifs_validate_entry(c, dent2);
	if (err)
		goto out_free;

	// From here on the pair counts as faulty until the names prove to be in order; a node whose
	// key differs from its branch gives 1 as well.
	err = 1;
	if (entry_key_differs(c, "1st", zbr1, dent1) || entry_key_differs(c, "2nd", zbr2, dent2))
		goto out_free;
	key_read(c, dent2->key, &key);

	nlen1 = le16_to_cpu(dent1->nlen);
	nlen2 = le16_to_cpu(dent2->nlen);
	// Names are compared over the shorter length, and on a tie the shorter one must come first:
	// "ab" before "abc". Two equal names are a fault too.
	cmp = memcmp(dent1->name, dent2->name, (size_t)min(nlen1, nlen2));
	if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
		err = 0;
		goto out_free;
	}
	if (cmp == 0 && nlen1 == nlen2)
		ubifs_err(c, "2 xent/dent nodes with the same name");
	else
		ubifs_err(c, "bad order of colliding key %s", dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
	ubifs_msg(c, "first node at %d:%d\n", zbr1->lnum, zbr1->offs);
	ubifs_dump_node(c, dent1, UBIFS_MAX_DENT_NODE_SZ);
	ubifs_msg(c, "second node at %d:%d\n", zbr2->lnum, zbr2->offs);
	ubifs_dump_node(c, dent2, UBIFS_MAX_DENT_NODE_SZ);

out_free:
	kfree(dent2);
	kfree(dent1);
	return err;
}

/* One znode against the tree invariants: 0, the code of the first fault, or an error below 0. */
static int check_znode(struct ubifs_info *c, struct zbranch *zbr)
{
	struct znode *znode = zbr->znode;
	struct znode *zp = znode->parent;
	int n, err, cmp;

	// Tested first, because later tests use branch 0 and branch child_cnt - 1.
	if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
		return 1;
	if (znode->level < 0)
		return 2;
	if (znode->iip < 0 || znode->iip >= c->fanout)
		return 3;
	// A branch of length 0 has no copy on the flash, so its znode must be dirty or its contents
	// would be lost.
	if (zbr->len == 0 && !ubifs_zn_dirty(znode))
		return 4;
	/* The flag may change under a running commit, so it is read again. */
	if (ubifs_zn_dirty(znode) && zp && !ubifs_zn_dirty(zp) && ubifs_zn_dirty(znode))
		return 5;

	if (zp) {
		const union ubifs_key *min, *max;

		// Levels fall by exactly one from parent to child, down to 0 at the bottom.
		if (znode->level != zp->level - 1)
			return 6;
		// The parent is searched for the branch's own key, which must be found exactly; n receives
		// the slot of the match.
		err = ubifs_tnc_search_znode(c, zp, &zbr->key, &n);
		if (!err)
			return 7;
		if (znode->iip >= zp->child_cnt)
			return 8;
		// With colliding keys the search may stop at a neighbour of this branch, so a different
		// slot is a fault just when its key differs too.
		if (znode->iip != n && keys_cmp(c, &zp->zbranch[n].key, &zp->zbranch[znode->iip].key))
			return 9;
		min = &zbr->key;
		// The branch key is a lower bound for the child: it may equal the child's first key or lie
		// below it, but not above it.
		cmp = keys_cmp(c, min, &znode->zbranch[0].key);
		if (cmp == 1)
			return 10;
		// The next branch's key bounds the child from above. Equal keys are allowed, since a run
		// of colliding entries may go across two znodes. The last branch has no such neighbour.
		if (n + 1 < zp->child_cnt) {
			max = &zp->zbranch[n + 1].key;
			cmp = keys_cmp(c, max, &znode->zbranch[znode->child_cnt - 1].key);
			if (cmp == -1)
				return 11;
		}
	} else if (zbr != &c->zroot) {
		// A znode without a parent can be nothing but the root, held by c->zroot.
		return 12;
	}

	for (n = 1; n < znode->child_cnt; n++) {
		cmp = keys_cmp(c, &znode->zbranch[n - 1].key, &znode->zbranch[n].key);
		if (cmp > 0)
			return 13;
		if (cmp == 0) {
			// Equal neighbours are legal for hashed keys alone; two equal inode or data keys would
			// name the same object twice.
			if (!is_hash_key(c, &znode->zbranch[n].key))
				return 14;
			// Names are compared at level 0, where the branches lead to the entries themselves,
			// and not during replay.
			if (znode->level != 0 || c->replaying)
				continue;
			err = dbg_verify_collision_order(c, &znode->zbranch[n - 1], &znode->zbranch[n]);
			if (err < 0)
				return err;
			if (err)
				return 15;
		}
	}

	for (n = 0; n < znode->child_cnt; n++) {
		const struct zbranch *b = &znode->zbranch[n];

		// A branch must lead somewhere: to a znode in memory or to a position on the flash. The
		// next three tests keep the position whole, with LEB number 0 meaning "not on flash", so
		// that length and offset must then be 0 too.
		if (!b->znode && (!b->lnum || !b->len))
			return 16;
		if (b->lnum && !b->len)
			return 17;
		if (!b->lnum && b->len)
			return 18;
		if (!b->lnum && b->offs)
			return 19;
		// Walks climb through the parent pointer, so each child in memory must point back at this
		// znode.
		if (znode->level && b->znode && b->znode->parent != znode)
			return 20;
	}
	return 0;
}

// Checks each cached znode with check_znode, children first, without loading more of the index.
// The caller holds tnc_mutex. With extra set, the dirty and clean znodes are also counted and
// compared with c's counters.
int dbg_verify_tnc(struct ubifs_info *c, int extra)
{
	long clean_cnt = 0, dirty_cnt = 0;
	struct znode *znode, *prev = nullptr;
	int err;

	if (!dbg_is_chk_index(c))
		return 0;
	ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
	if (!c->zroot.znode)
		return 0;

	for (znode = ubifs_tnc_first_postorder(c->zroot.znode); znode; znode = ubifs_tnc_next_postorder(c, znode)) {
		struct zbranch *zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;

		err = check_znode(c, zbr);
		// Negative values are errors of the check itself, such as a failed read, and are passed
		// on; positive ones are fault codes and become -EINVAL after the dumps.
		if (err < 0)
			return err;
		if (err) {
			ubifs_err(c, "failed, error %d", err);
			ubifs_msg(c, "dump of the znode");
			dbg_print_znode(c, znode);
			if (znode->parent) {
				ubifs_msg(c, "dump of the parent znode");
				dbg_print_znode(c, znode->parent);
			}
			dump_stack();
			return -EINVAL;
		}
		if (extra) {
			if (ubifs_zn_dirty(znode))
				dirty_cnt += 1;
			else
				clean_cnt += 1;
		}

		/* Neighbouring level-0 znodes: a run of equal keys across them must stay in name order. */
		if (znode->level == 0) {
			if (prev && !c->replaying &&
			    !keys_cmp(c, &prev->zbranch[prev->child_cnt - 1].key, &znode->zbranch[0].key)) {
				// The last branch of the earlier znode and the first of this one have equal keys,
				// a pair that check_znode, looking inside one znode, does not see.
				err = dbg_verify_collision_order(c, &prev->zbranch[prev->child_cnt - 1], &znode->zbranch[0]);
				if (err < 0)
					return err;
				if (err) {
					ubifs_msg(c, "first znode");
					dbg_print_znode(c, prev);
					ubifs_msg(c, "second znode");
					dbg_print_znode(c, znode);
					return -EINVAL;
				}
			}
			prev = znode;
		}
	}

	if (extra) {
		// The clean count is compared first; a difference in either counter means that some change
		// of state was not accounted for.
		if (clean_cnt != atomic_long_read(&c->clean_zn_cnt)) {
			ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", (long)atomic_long_read(&c->clean_zn_cnt),
				  clean_cnt);
			return -EINVAL;
		}
		if (dirty_cnt != atomic_long_read(&c->dirty_zn_cnt)) {
			ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", (long)atomic_long_read(&c->dirty_zn_cnt),
				  dirty_cnt);
			return -EINVAL;
		}
	}
	return 0;
}

// A znode callback that sums what the index nodes take on flash, each rounded up to 8 bytes: a
// node of 1004 bytes counts as 1008.
static int add_index_size(struct ubifs_info *c, struct znode *znode, void *priv)
{
	*(long long *)priv += ALIGN(ubifs_idx_node_sz(c, znode->child_cnt), 8);
	return 0;
}

// size is the total the caller believes in. The walk loads the entire index and takes tnc_mutex,
// so the caller must not hold that mutex.
int dbg_verify_index_size(struct ubifs_info *c, long long size)
{
	long long calc = 0;

	if (!dbg_is_chk_index(c))
		return 0;
	int err = dbg_index_walk(c, nullptr, add_index_size, &calc);
	if (err) {
		ubifs_err(c, "error %d while walking the index", err);
		return err;
	}
	if (calc != size) {
		ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, size);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

// Looks for a data node of a regular file at or beyond its size, for instance one a truncation
// failed to remove. It asks the index for the first possible key past the end and then just has to
// look at one neighbour.
int dbg_check_data_beyond_size(struct ubifs_info *c, struct inode *inode, loff_t size)
{
	union ubifs_key from_key, to_key;
	unsigned int block;
	struct znode *znode;
	int n, err;

	if (!dbg_is_chk_gen(c) || !S_ISREG(inode->i_mode))
		return 0;

	// Rounds up to the first block that lies wholly beyond the size. With 4096-byte blocks a size
	// of 4096 gives block 1, and 4097 gives block 2, since block 1 still holds one valid byte.
	block = (unsigned int)((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
	data_key_init(c, &from_key, inode->i_number, block);
	highest_data_key(c, &to_key, inode->i_number);

	mutex_lock(&c->tnc_mutex);
	err = ubifs_tnc_find_leaf(c, &from_key, &znode, &n);
	if (err < 0)
		goto out_unlock;
	// No exact match: the slot found lies before the key, so the next leaf is the first one that
	// could be in the range. An exact match is a stray block already and goes straight to the
	// report.
	if (!err) {
		err = tnc_step_next(c, &znode, &n);
		// The index ends here, so nothing can lie beyond the size.
		if (err == -ENOENT) {
			err = 0;
			goto out_unlock;
		}
		if (err < 0)
			goto out_unlock;
		const union ubifs_key *key = &znode->zbranch[n].key;
		// The next leaf belongs to another inode or to another kind of key, so this file has no
		// data past its end.
		if (keys_cmp(c, key, &from_key) < 0 || keys_cmp(c, key, &to_key) > 0) {
			err = 0;
			goto out_unlock;
		}
		block = key_block(c, key);
	}
	ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", inode->i_number, (long long)size,
		  (long long)block << UBIFS_BLOCK_SHIFT);
	// The mutex is released before the inode and stack dumps, which do not need it.
	mutex_unlock(&c->tnc_mutex);
	dbg_print_inode(c, inode);
	dump_stack();
	return -EINVAL;

out_unlock:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

// Recomputes a directory's size and link count from its entries and compares them with the
// in-memory inode. Both are counted as in the whole file-system check: 2 links and one inode node
// for an empty directory.
int dbg_verify_directory(struct ubifs_info *c, const struct inode *dir)
{
	unsigned int nlink = 2;
	union ubifs_key key;
	struct ubifs_dent_node *dent, *pdent = nullptr;
	struct ubifs_entry_name nm = {nullptr, 0};
	loff_t size = UBIFS_INO_NODE_SZ;

	if (!dbg_is_chk_gen(c) || !S_ISDIR(dir->i_mode))
		return 0;

	lowest_dent_key(c, &key, dir->i_number);
	for (;;) {
		dent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(dent)) {
			int err = (int)PTR_ERR(dent);
			// Frees the last entry both at the normal end and on a real error.
			kfree(pdent);
			if (err != -ENOENT)
				return err;
			break;
		}
		nm.name = (const char *)dent->name;
		nm.len = le16_to_cpu(dent->nlen);
		// An entry counts with its node length, including the name's terminator, rounded up to 8.
		// If the fixed part is 56 bytes, a name of 5 gives 62 and so adds 64.
		size += ALIGN(UBIFS_DENT_NODE_SZ + nm.len + 1, 8);
		// A subdirectory's ".." refers to this directory and so adds a link.
		if (dent->type == ENTRY_TYPE_DIR)
			nlink += 1;
		kfree(pdent);
		// nm still points into this entry's name, so it is kept until the next lookup has used it.
		pdent = dent;
		key_read(c, dent->key, &key);
	}

	if (dir->i_size != size) {
		ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_number,
			  (unsigned long long)dir->i_size, (unsigned long long)size);
		dbg_print_inode(c, dir);
		dump_stack();
		return -EINVAL;
	}
	if (dir->i_nlink != nlink) {
		ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_number, dir->i_nlink,
			  nlink);
		dbg_print_inode(c, dir);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

/*
 * Whole file-system check: one record per inode met while walking every
 * leaf of the index, holding what the inode node claims next to what the
 * other nodes imply (links from entries, directory size, attribute totals).
 */
struct fsck_inode {
	struct rb_node rb;
	// The sort key of the record tree; one record exists for each number.
	unsigned long inum;
	u32 mode;
	// The count the inode claims. For a directory it is compared with calc_cnt, for other inodes
	// with references.
	unsigned int nlink;
	unsigned int xattr_cnt;
	// How many directory or attribute entries point at this inode, counted as their leaves are
	// met.
	int references;
	// Used for directories: 2 for an empty one, plus 1 for each subdirectory entry.
	int calc_cnt;
	long long size;
	unsigned int xattr_sz;
	// Used for directories: the inode node plus each entry, rounded up to 8 bytes.
	long long calc_sz;
	long long calc_xcnt;
	// What the attributes take on flash, entry node and inode node together; it is compared with
	// xattr_sz.
	long long calc_xsz;
	unsigned int xattr_nms;
	long long calc_xnms;
};

// The state of one run, kept on the stack of dbg_verify_filesystem. The records in the tree are
// heap memory, which fsck_free_inodes releases.
struct fsck_data {
	struct rb_root inodes;
};

static struct fsck_inode *fsck_find_inode(struct fsck_data *fsckd, unsigned long inum)
{
	struct rb_node *p = fsckd->inodes.node;

	while (p) {
		struct fsck_inode *fscki = rb_entry(p, struct fsck_inode, rb);

		if (inum < fscki->inum)
			p = p->left;
		else if (inum > fscki->inum)
			p = p->right;
		else
			return fscki;
	}
	return nullptr;
}

// Returns the record of the inode in ino, adding it if it is new. Values are copied out of the
// node, so ino can be freed afterwards. Failures come back as error pointers, not null.
static struct fsck_inode *fsck_add_inode(struct ubifs_info *c, struct fsck_data *fsckd,
					 const struct ubifs_ino_node *ino)
{
	union ubifs_key key;
	key_read(c, ino->key, &key);
	unsigned long inum = key_inum(c, &key);
	struct rb_node **p = &fsckd->inodes.node, *parent = nullptr;

	// Follows the links and not just the nodes, so that on a miss p is the very link where the new
	// record goes. A hit is normal: an entry or data leaf may have pulled the inode in before its
	// own leaf was reached.
	while (*p) {
		parent = *p;
		struct fsck_inode *fscki = rb_entry(parent, struct fsck_inode, rb);

		if (inum < fscki->inum)
			p = &parent->left;
		else if (inum > fscki->inum)
			p = &parent->right;
		else
			return fscki;
	}

	if (inum > c->highest_inum) {
		ubifs_err(c, "too high inode number, max. is %lu", c->highest_inum);
		return (struct fsck_inode *)ERR_PTR(-EINVAL);
	}
	auto *fscki = (struct fsck_inode *)kzalloc(sizeof(struct fsck_inode), GFP_NOFS);
	if (!fscki)
		return (struct fsck_inode *)ERR_PTR(-ENOMEM);
	fscki->inum = inum;

	/* A cached inode may be newer than its node on flash (after replay, say). */
	struct inode *inode = c->vfs_sb ? ilookup(c->vfs_sb, inum) : nullptr;
	// With no superblock yet, or no cached inode, the node's own values are used.
	if (inode) {
		const struct ubifs_inode *ui = ubifs_inode(inode);

		fscki->nlink = inode->i_nlink;
		fscki->size = ui->ui_size;
		fscki->xattr_cnt = ui->xattr_cnt;
		fscki->xattr_sz = ui->xattr_size;
		fscki->xattr_nms = ui->xattr_names;
		fscki->mode = inode->i_mode;
		// Gives back the reference that ilookup took.
		iput(inode);
	} else {
		fscki->nlink = le32_to_cpu(ino->nlink);
		fscki->size = (long long)le64_to_cpu(ino->size);
		fscki->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
		fscki->xattr_sz = le32_to_cpu(ino->xattr_size);
		fscki->xattr_nms = le32_to_cpu(ino->xattr_names);
		fscki->mode = le32_to_cpu(ino->mode);
	}
	if (S_ISDIR(fscki->mode)) {
		// The totals start at what an empty directory has; entries met later add to them.
		fscki->calc_sz = UBIFS_INO_NODE_SZ;
		fscki->calc_cnt = 2;
	}
	rb_link_node(&fscki->rb, parent, p);
	// Colouring and rebalancing come after the record has been linked into its place.
	rb_insert_color(&fscki->rb, &fsckd->inodes);
	return fscki;
}

/* The inode's branch in the index, reported when it cannot be found. Called under tnc_mutex. */
static int fsck_find_inode_branch(struct ubifs_info *c, unsigned long inum, struct zbranch *zbr)
{
	union ubifs_key key;
	struct znode *znode;
	int n;

	ino_key_init(c, &key, inum);
	int err = ubifs_tnc_find_leaf(c, &key, &znode, &n);
	// The lookup gives 1 for an exact match, 0 for none and a negative error; a missing inode
	// turns into -ENOENT.
	if (!err) {
		ubifs_err(c, "inode %lu not found in index", inum);
		return -ENOENT;
	}
	if (err < 0) {
		ubifs_err(c, "error %d while looking up inode %lu", err, inum);
		return err;
	}
	*zbr = znode->zbranch[n];
	// The branch was copied to the caller, so it stays usable after tnc_mutex is released, as
	// fsck_check_inodes needs.
	return 0;
}

// Gets an inode's record even if the walk has not come to its leaf yet. An entry in directory 1
// may name inode 70 long before the leaf of inode 70 turns up, so the node is then looked up and
// read out of turn.
static struct fsck_inode *fsck_read_inode(struct ubifs_info *c, struct fsck_data *fsckd, unsigned long inum)
{
	struct fsck_inode *fscki = fsck_find_inode(fsckd, inum);
	struct zbranch zbr;

	if (fscki)
		return fscki;
	int err = fsck_find_inode_branch(c, inum, &zbr);
	if (err)
		return (struct fsck_inode *)ERR_PTR(err);
	// A shorter node could not hold the fields that fsck_add_inode reads.
	if (zbr.len < UBIFS_INO_NODE_SZ) {
		ubifs_err(c, "bad node %lu node length %d", inum, zbr.len);
		return (struct fsck_inode *)ERR_PTR(-EINVAL);
	}
	auto *ino = (struct ubifs_ino_node *)kmalloc((size_t)zbr.len, GFP_NOFS);
	if (!ino)
		return (struct fsck_inode *)ERR_PTR(-ENOMEM);
	err = ubifs_tnc_read_leaf(c, &zbr, ino);
	if (err) {
		ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr.lnum, zbr.offs, err);
		kfree(ino);
		return (struct fsck_inode *)ERR_PTR(err);
	}
	fscki = fsck_add_inode(c, fsckd, ino);
	kfree(ino);
	if (IS_ERR(fscki))
		ubifs_err(c, "error %ld while adding inode %lu node", PTR_ERR(fscki), inum);
	return fscki;
}

// The leaf callback of the whole file-system check: each leaf is read and validated, and what it
// implies is added to the records of the inodes concerned. Claims and totals are compared later,
// once all leaves have been seen. It runs under the walk's tnc_mutex.
static int fsck_check_leaf(struct ubifs_info *c, struct zbranch *zbr, void *priv)
{
	auto *fsckd = (struct fsck_data *)priv;
	int type = key_type(c, &zbr->key);
	struct fsck_inode *fscki;
	long long blk_offs;
	int err;

	// Less than a common header cannot be a node, and the header is read further down.
	if (zbr->len < UBIFS_CH_SZ) {
		ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
		return -EINVAL;
	}
	void *node = kmalloc((size_t)zbr->len, GFP_NOFS);
	if (!node)
		return -ENOMEM;
	err = ubifs_tnc_read_leaf(c, zbr, node);
	if (err) {
		ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
		goto out_free;
	}

	if (type == UBIFS_INO_KEY) {
		fscki = fsck_add_inode(c, fsckd, (const struct ubifs_ino_node *)node);
		if (IS_ERR(fscki)) {
			err = (int)PTR_ERR(fscki);
			ubifs_err(c, "error %d while adding inode node", err);
			goto out_dump;
		}
		goto out_free;
	}
	if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
		ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
		err = -EINVAL;
		goto out_free;
	}
	// c->max_sqnum is the highest number given out, so a node above it cannot have been written by
	// this file system's own count.
	if (le64_to_cpu(((const struct ubifs_ch *)node)->sqnum) > c->max_sqnum) {
		ubifs_err(c, "too high sequence number, max. is %llu", c->max_sqnum);
		err = -EINVAL;
		goto out_dump;
	}

	if (type == UBIFS_DATA_KEY) {
		const auto *dn = (const struct ubifs_data_node *)node;
		unsigned long inum = key_inum(c, &zbr->key);

		ubifs_assert(c, zbr->len >= UBIFS_DATA_NODE_SZ);
		fscki = fsck_read_inode(c, fsckd, inum);
		if (IS_ERR(fscki)) {
			err = (int)PTR_ERR(fscki);
			ubifs_err(c, "error %d while processing data node and trying to find inode node %lu", err, inum);
			goto out_dump;
		}
		// The end of the data in the file: block 3 holding 100 bytes ends at 3 * 4096 + 100 =
		// 12388 with 4096-byte blocks, and the inode's size must be at least that.
		blk_offs = (long long)key_block(c, &zbr->key) << UBIFS_BLOCK_SHIFT;
		blk_offs += le32_to_cpu(dn->size);
		if (blk_offs > fscki->size) {
			ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
				  fscki->size);
			err = -EINVAL;
			goto out_dump;
		}
	} else {
		const auto *dent = (const struct ubifs_dent_node *)node;
		struct fsck_inode *fscki1;

		ubifs_assert(c, zbr->len >= UBIFS_DENT_NODE_SZ);
		err = ubifs_validate_entry(c, dent);
		if (err)
			goto out_dump;

		// Two inodes are involved: the one the entry points at, from the node, and the one that
		// owns the entry, from the key. The first gains a reference, the second gains size or
		// attribute totals.
		unsigned long inum = (unsigned long)le64_to_cpu(dent->inum);
		fscki = fsck_read_inode(c, fsckd, inum);
		if (IS_ERR(fscki)) {
			err = (int)PTR_ERR(fscki);
			ubifs_err(c, "error %d while processing entry node and trying to find inode node %lu", err, inum);
			goto out_dump;
		}
		fscki->references += 1;

		inum = key_inum(c, &zbr->key);
		fscki1 = fsck_read_inode(c, fsckd, inum);
		if (IS_ERR(fscki1)) {
			err = (int)PTR_ERR(fscki1);
			ubifs_err(c, "error %d while processing entry node and trying to find parent inode node %lu",
				  err, inum);
			goto out_dump;
		}

		int nlen = le16_to_cpu(dent->nlen);
		if (type == UBIFS_XENT_KEY) {
			fscki1->calc_xcnt += 1;
			fscki1->calc_xsz += ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8);
			// An attribute's value is stored with the attribute's own inode, so its node length,
			// with the value's size in it, is charged to the owner along with the entry.
			fscki1->calc_xsz += ALIGN(UBIFS_INO_NODE_SZ + fscki->size + 1, 8);
			// Just the bytes of the name, with no terminator and no rounding.
			fscki1->calc_xnms += nlen;
		} else {
			fscki1->calc_sz += ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8);
			if (dent->type == ENTRY_TYPE_DIR)
				fscki1->calc_cnt += 1;
		}
	}
	goto out_free;

out_dump:
	// For nodes that were read but failed a test; it falls through to the free.
	ubifs_msg(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
	ubifs_dump_node(c, node, zbr->len);
out_free:
	kfree(node);
	return err;
}

static void fsck_free_inodes(struct fsck_data *fsckd)
{
	struct fsck_inode *fscki, *n;

	// Post-order frees children before their parent, so no rebalancing is needed; the root is then
	// reset so that the tree counts as empty.
	rbtree_postorder_for_each_entry_safe(fscki, n, &fsckd->inodes, rb) kfree(fscki);
	fsckd->inodes = RB_ROOT;
}

/* Whether one record's claims agree with what the walk found; reported if not. */
static bool fsck_inode_agrees(const struct ubifs_info *c, const struct fsck_inode *fscki)
{
	if (S_ISDIR(fscki->mode)) {
		// Nothing has an entry for the root directory.
		if (fscki->inum == UBIFS_ROOT_INO && fscki->references != 0) {
			ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", fscki->inum,
				  fscki->references);
			return false;
		}
		// Directories cannot have hard links, so exactly one entry leads to each of them.
		if (fscki->inum != UBIFS_ROOT_INO && fscki->references != 1) {
			ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1",
				  fscki->inum, fscki->references);
			return false;
		}
		if (fscki->calc_sz != fscki->size) {
			ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", fscki->inum,
				  fscki->size, fscki->calc_sz);
			return false;
		}
		if (fscki->calc_cnt != (int)fscki->nlink) {
			ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", fscki->inum,
				  (int)fscki->nlink, fscki->calc_cnt);
			return false;
		}
	} else if (fscki->references != (int)fscki->nlink) {
		ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", fscki->inum, (int)fscki->nlink,
			  fscki->references);
		return false;
	}
	// Attribute totals are compared for all inodes, directories and others alike; an inode without
	// attributes must have 0 in all three.
	if (fscki->xattr_sz != fscki->calc_xsz) {
		ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", fscki->inum, fscki->xattr_sz,
			  fscki->calc_xsz);
		return false;
	}
	if (fscki->xattr_cnt != fscki->calc_xcnt) {
		ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", fscki->inum, fscki->xattr_cnt,
			  fscki->calc_xcnt);
		return false;
	}
	if (fscki->xattr_nms != fscki->calc_xnms) {
		ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", fscki->inum,
			  fscki->xattr_nms, fscki->calc_xnms);
		return false;
	}
	return true;
}

// Compares the records in order of inode number and stops at the first that disagrees, whose node
// is then found, read and dumped. The result is 0 if all agree, else an error.
static int fsck_check_inodes(struct ubifs_info *c, struct fsck_data *fsckd)
{
	struct fsck_inode *fscki = nullptr;
	struct zbranch zbr;
	struct rb_node *this_node;

	for (this_node = rb_first(&fsckd->inodes); this_node; this_node = rb_next(this_node)) {
		fscki = rb_entry(this_node, struct fsck_inode, rb);
		if (!fsck_inode_agrees(c, fscki))
			break;
	}
	// The loop ran to its end, so no record disagreed; otherwise fscki is the one that did.
	if (!this_node)
		return 0;

	/* Show the node of the inode that disagrees. */
	mutex_lock(&c->tnc_mutex);
	int err = fsck_find_inode_branch(c, fscki->inum, &zbr);
	mutex_unlock(&c->tnc_mutex);
	if (err)
		return err;
	void *ino = kmalloc((size_t)zbr.len, GFP_NOFS);
	if (!ino)
		return -ENOMEM;
	err = ubifs_tnc_read_leaf(c, &zbr, ino);
	if (err) {
		ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr.lnum, zbr.offs, err);
		kfree(ino);
		return err;
	}
	ubifs_msg(c, "dump of the inode %lu sitting in LEB %d:%d", fscki->inum, zbr.lnum, zbr.offs);
	ubifs_dump_node(c, ino, zbr.len);
	kfree(ino);
	return -EINVAL;
}

// Two phases: the walk collects a record for each inode, then the records are compared. All of
// them stay in memory until the end, so the cost grows with the number of inodes.
int dbg_verify_filesystem(struct ubifs_info *c)
{
	struct fsck_data fsckd = {RB_ROOT};

	if (!dbg_is_chk_fs(c))
		return 0;
	int err = dbg_index_walk(c, fsck_check_leaf, nullptr, &fsckd);
	if (!err)
		err = fsck_check_inodes(c, &fsckd);
	if (err) {
		ubifs_err(c, "file-system check failed with error %d", err);
		dump_stack();
	}
	// Runs after a failed walk too, as that leaves the records made so far.
	fsck_free_inodes(&fsckd);
	return err;
}

static void dump_scanned(const struct ubifs_info *c, const struct ubifs_scan_node *snod)
{
	ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
}

/* Data nodes A then B: 0 in order, else the fault reported. */
static int data_pair_fault(const struct ubifs_info *c, const struct ubifs_scan_node *sa,
			   const struct ubifs_scan_node *sb)
{
	unsigned long inuma = key_inum(c, &sa->key), inumb = key_inum(c, &sb->key);
	unsigned int blka = key_block(c, &sa->key), blkb = key_block(c, &sb->key);

	// Data nodes go by inode number and then by block, strictly rising: (65, 3) before (65, 4) is
	// in order, while (65, 4) twice is reported as a duplicate.
	if (inuma < inumb)
		return 0;
	if (inuma > inumb)
		ubifs_err(c, "larger inum %lu goes before inum %lu", inuma, inumb);
	else if (blka > blkb)
		ubifs_err(c, "larger block %u goes before %u", blka, blkb);
	else if (blka == blkb)
		ubifs_err(c, "two data nodes for the same block");
	else
		return 0;
	return 1;
}

/* Inode and entry nodes A then B: 0 in order, else the fault reported. */
static int entry_pair_fault(const struct ubifs_info *c, const struct ubifs_scan_node *sa,
			    const struct ubifs_scan_node *sb)
{
	// All inode nodes come before all entry nodes, so an inode node after an entry is a fault
	// whatever the keys say, and the opposite order needs no further test.
	if (sa->type != UBIFS_INO_NODE && sb->type == UBIFS_INO_NODE) {
		ubifs_err(c, "non-inode node goes before inode node");
		return 1;
	}
	if (sa->type == UBIFS_INO_NODE && sb->type != UBIFS_INO_NODE)
		return 0;
	if (sa->type == UBIFS_INO_NODE) {
		/* Inode nodes go longest first. */
		if (sa->len >= sb->len)
			return 0;
		ubifs_err(c, "smaller inode node goes first");
		return 1;
	}
	unsigned long inuma = key_inum(c, &sa->key), inumb = key_inum(c, &sb->key);
	u32 hasha = key_hash(c, &sa->key), hashb = key_hash(c, &sb->key);
	if (inuma < inumb)
		return 0;
	if (inuma > inumb) {
		ubifs_err(c, "larger inum %lu goes before inum %lu", inuma, inumb);
		return 1;
	}
	if (hasha > hashb) {
		ubifs_err(c, "larger hash %u goes before %u", hasha, hashb);
		return 1;
	}
	// Equal hashes are accepted, since different names may collide.
	return 0;
}

static bool is_data(int type) { return type == UBIFS_DATA_NODE; }

static bool is_inode_or_entry(int type)
{
	return type == UBIFS_INO_NODE || type == UBIFS_DENT_NODE || type == UBIFS_XENT_NODE;
}

/*
 * Each neighbouring pair of a garbage-collection list: both of the right
 * kind and in order; the data list dumps the pair bare, the other names them.
 */
static int verify_list_order(struct ubifs_info *c, struct list_head *head, bool (*kind)(int),
			     int (*pair_fault)(const struct ubifs_info *, const struct ubifs_scan_node *,
					       const struct ubifs_scan_node *),
			     bool name_dumps)
{
	// A list of one node or none has no pair to compare.
	if (!dbg_is_chk_gen(c) || list_empty(head) || head->next->next == head)
		return 0;

	// Pairs overlap: A, B, C is checked as A-B and then B-C. The loop stops when cur is the last
	// node.
	for (struct list_head *cur = head->next; cur->next != head; cur = cur->next) {
		auto *sa = container_of(cur, struct ubifs_scan_node, list);
		auto *sb = container_of(cur->next, struct ubifs_scan_node, list);

		const struct ubifs_scan_node *pair[2] = {sa, sb};
		for (const struct ubifs_scan_node *snod : pair) {
			// The kind is checked before the pair is compared, since the comparison reads keys
			// that just these node types are expected to have.
			if (!kind(snod->type)) {
				ubifs_err(c, "bad node type %d", snod->type);
				dump_scanned(c, snod);
				return -EINVAL;
			}
		}
		if (!pair_fault(c, sa, sb))
			continue;
		if (name_dumps)
			ubifs_msg(c, "dumping first node");
		dump_scanned(c, sa);
		if (name_dumps)
			ubifs_msg(c, "dumping second node");
		dump_scanned(c, sb);
		return -EINVAL;
	}
	return 0;
}

int dbg_verify_data_order(struct ubifs_info *c, struct list_head *head)
{
	return verify_list_order(c, head, is_data, data_pair_fault, false);
}

int dbg_verify_entry_order(struct ubifs_info *c, struct list_head *head)
{
	return verify_list_order(c, head, is_inode_or_entry, entry_pair_fault, true);
}

// Records the root that the next dbg_check_old_index has to find intact: its position from zroot,
// its level and sequence number from the node on flash. It is not tied to a switch.
int dbg_old_index_check_init(struct ubifs_info *c, struct zbranch *zroot)
{
	struct ubifs_debug_info *d = c->dbg;

	d->old_zroot_lnum = zroot->lnum;
	d->old_zroot_offs = zroot->offs;
	d->old_zroot_len = zroot->len;
	auto *idx = (struct ubifs_idx_node *)kmalloc((size_t)c->max_idx_node_sz, GFP_NOFS);
	if (!idx)
		return -ENOMEM;
	int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zroot->len, zroot->lnum, zroot->offs);
	if (!err) {
		// Kept to recognise the root later and to set bounds for the nodes below it.
		d->old_zroot_level = le16_to_cpu(idx->level);
		d->old_zroot_sqnum = le64_to_cpu(idx->ch.sqnum);
	}
	kfree(idx);
	return err;
}

/*
 * Space consistency checks: the heaps, lists and tree of LEB properties
 * against each other and against what the flash holds, the LPT area's own
 * accounting, the old index a commit must leave readable, and a synced
 * size. Each runs only with its switch and never changes what it checks.
 */

int dbg_check_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat, int add_pos)
{
	// Returns 0 or -EINVAL; err holds the number of the failed test for the log, and i the
	// position where it happened.
	int i = 0, err = 0;

	if (!dbg_is_chk_gen(c) && !dbg_is_chk_lprops(c))
		return 0;

	for (i = 0; i < heap->cnt; i++) {
		struct ubifs_lprops *lprops = heap->arr[i];
		struct ubifs_lprops *lp;

		// The entry at add_pos is exempt, so a heap can be checked while an entry is being put in
		// and does not carry the category yet.
		if (i != add_pos && (lprops->flags & LPROPS_CAT_MASK) != cat) {
			err = 1;
			break;
		}
		if (lprops->hpos != i) {
			err = 2;
			break;
		}
		lp = ubifs_lpt_lookup(c, lprops->lnum);
		if (IS_ERR(lp)) {
			err = 3;
			break;
		}
		// The heap must hold the tree's own record and not another one for the same LEB, or
		// changes to the properties would miss it.
		if (lprops != lp) {
			ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", (size_t)lprops, (size_t)lp,
				  lprops->lnum, lp->lnum);
			err = 4;
			break;
		}
		// Each entry is compared with all earlier ones, both by pointer and by LEB number, so no
		// LEB may be in the heap twice.
		for (int j = 0; j < i && !err; j++) {
			lp = heap->arr[j];
			if (lp == lprops)
				err = 5;
			else if (lp->lnum == lprops->lnum)
				err = 6;
		}
		if (err)
			break;
	}
	if (!err)
		return 0;
	ubifs_err(c, "failed cat %d hpos %d err %d", cat, i, err);
	dump_stack();
	ubifs_dump_heap(c, heap, cat);
	return -EINVAL;
}

/* A list entry's complaint: the message with the record's space and flags. */
static int bad_listed(const struct ubifs_info *c, const char *what, const struct ubifs_lprops *lp, const char *list)
{
	ubifs_err(c, "%s LEB %d on %s list (free %d dirty %d flags %d)", what, lp->lnum, list, lp->free, lp->dirty,
		  lp->flags);
	// Returning the error from here lets the caller report and leave in one statement.
	return -EINVAL;
}

int dbg_check_cats(struct ubifs_info *c)
{
	struct ubifs_lprops *lprops;
	int i = 0;

	if (!dbg_is_chk_gen(c) && !dbg_is_chk_lprops(c))
		return 0;

	list_for_each_entry(lprops, &c->empty_list, list) {
		// An empty LEB is entirely free, so having dirty space is enough to be on the wrong list.
		if (lprops->free != c->leb_size)
			return bad_listed(c, "non-empty", lprops, "empty");
		if (lprops->flags & LPROPS_TAKEN)
			return bad_listed(c, "taken", lprops, "empty");
	}
	list_for_each_entry(lprops, &c->freeable_list, list) {
		if (lprops->free + lprops->dirty != c->leb_size)
			return bad_listed(c, "non-freeable", lprops, "freeable");
		if (lprops->flags & LPROPS_TAKEN)
			return bad_listed(c, "taken", lprops, "freeable");
		i += 1;
	}
	// freeable_cnt is kept apart from the list and enters the free space calculation, so the two
	// must agree.
	if (i != c->freeable_cnt) {
		ubifs_err(c, "freeable list count %d expected %d", i, c->freeable_cnt);
		return -EINVAL;
	}
	list_for_each_entry(lprops, &c->frdi_idx_list, list) {
		// Freeable index LEBs must meet the same sum, free plus dirty making up the whole LEB, and
		// carry the index flag as well.
		if (lprops->free + lprops->dirty != c->leb_size)
			return bad_listed(c, "non-freeable", lprops, "frdi_idx");
		if (lprops->flags & LPROPS_TAKEN)
			return bad_listed(c, "taken", lprops, "frdi_idx");
		if (!(lprops->flags & LPROPS_INDEX))
			return bad_listed(c, "non-index", lprops, "frdi_idx");
	}
	for (i = 0; i < LPROPS_HEAP_CNT; i++) {
		// Heap i holds category i + 1, as the heap categories start at 1.
		struct ubifs_lpt_heap *heap = &c->lpt_heap[i];

		for (int j = 0; j < heap->cnt; j++) {
			lprops = heap->arr[j];
			if (!lprops) {
				ubifs_err(c, "null ptr in LPT heap cat %d", i + 1);
				return -EINVAL;
			}
			if (lprops->hpos != j) {
				ubifs_err(c, "bad ptr in LPT heap cat %d", i + 1);
				return -EINVAL;
			}
			if (lprops->flags & LPROPS_TAKEN) {
				ubifs_err(c, "taken LEB in LPT heap cat %d", i + 1);
				return -EINVAL;
			}
		}
	}
	return 0;
}

/* Whether an in-memory record is where its category keeps it. */
static bool in_its_cat(struct ubifs_info *c, const struct ubifs_lprops *lp, int cat)
{
	struct list_head *list = ubifs_cat_list(c, cat);

	// Categories kept in a list are searched from end to end; a null list means that the category
	// is kept in a heap.
	if (list) {
		const struct ubifs_lprops *pos;
		list_for_each_entry(pos, list, list)
			if (pos == lp)
				return true;
		return false;
	}
	// Heap categories count from 1 and the array from 0. hpos is range-checked before it is used,
	// as a record that is in no heap may hold a stale one.
	const struct ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
	return lp->hpos >= 0 && lp->hpos < heap->cnt && heap->arr[lp->hpos] == lp;
}

// Passed through the scan to each callback: the totals added up so far and one buffer of LEB size
// that all the LEB scans reuse.
struct lprops_check {
	struct ubifs_lp_stats lst;
	void *buf;
	/* A LEB did not scan: the properties are dumped once the tree is no longer held. */
	bool corrupt;
};

/* One LEB of the properties check: its record against its category and, unless it is empty or freeable, its flash. */
static int scan_check_cb(struct ubifs_info *c, const struct ubifs_lprops *lp, int in_tree, void *data)
{
	auto *chk = (struct lprops_check *)data;
	struct ubifs_lp_stats *lst = &chk->lst;
	int cat = lp->flags & LPROPS_CAT_MASK, lnum = lp->lnum, is_idx = -1, used = 0, free, dirty, ret;
	struct ubifs_scan_leb *sleb;
	struct ubifs_scan_node *snod;

	if (cat != LPROPS_UNCAT) {
		// The category is worked out afresh from the record and must be the one it carries.
		int want = ubifs_categorize_lprops(c, lp);
		if (want != cat) {
			ubifs_err(c, "bad LEB category %d expected %d", cat, want);
			return -EINVAL;
		}
	}
	// List and heap membership is tested just for records that are part of the tree in memory.
	if (in_tree && !in_its_cat(c, lp, cat)) {
		if (ubifs_cat_list(c, cat))
			ubifs_err(c, "bad LPT list (category %d)", cat);
		else
			ubifs_err(c, "bad LPT heap (category %d)", cat);
		return -EINVAL;
	}

	/* After an unclean stop empty and freeable LEBs may hold garbage: they are not read. */
	if (lp->free == c->leb_size) {
		// An empty LEB still counts as dark space to the extent ubifs_calc_dark gives for a whole
		// LEB, as the kept totals do.
		lst->empty_lebs += 1;
		lst->total_free += c->leb_size;
		lst->total_dark += ubifs_calc_dark(c, c->leb_size);
		return LPT_SCAN_CONTINUE;
	}
	if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LPROPS_INDEX)) {
		lst->total_free += lp->free;
		lst->total_dirty += lp->dirty;
		lst->total_dark += ubifs_calc_dark(c, c->leb_size);
		return LPT_SCAN_CONTINUE;
	}

	sleb = ubifs_scan(c, lnum, 0, chk->buf, 0);
	if (IS_ERR(sleb)) {
		ret = (int)PTR_ERR(sleb);
		chk->corrupt = ret == -EUCLEAN;
		return ret;
	}

	list_for_each_entry(snod, &sleb->nodes, list) {
		int level = 0, found;

		cond_resched();
		if (is_idx == -1)
			is_idx = snod->type == UBIFS_IDX_NODE;
		if (is_idx && snod->type != UBIFS_IDX_NODE) {
			ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
			goto out_destroy;
		}
		if (snod->type == UBIFS_IDX_NODE) {
			auto *idx = (struct ubifs_idx_node *)snod->node;
			// Index nodes have no key of their own, so the key of their first branch stands in for
			// the lookup.
			key_read(c, ubifs_idx_key(c, idx), &snod->key);
			level = le16_to_cpu(idx->level);
		}
		// A node is in use if the index still points at this very position; other nodes are
		// obsolete and their bytes are dirty.
		found = ubifs_tnc_node_in_use(c, &snod->key, level, lnum, snod->offs, is_idx);
		if (found < 0) {
			ret = found;
			ubifs_scan_destroy(sleb);
			return ret;
		}
		if (found)
			used += ALIGN(snod->len, 8);
	}
	// No node was found at all, so the LEB counts as one without index nodes.
	if (is_idx == -1)
		is_idx = 0;

	// Free is what lies behind the last node, dirty what lies before it but is not in use. With a
	// LEB of 126976 bytes, nodes ending at 100000 and 96000 bytes in use, free is 26976 and dirty
	// 4000.
	free = c->leb_size - sleb->endpt;
	dirty = sleb->endpt - used;
	if (free > c->leb_size || free < 0 || dirty > c->leb_size || dirty < 0) {
		ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
		goto out_destroy;
	}

	if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size &&
	    ((is_idx && !(lp->flags & LPROPS_INDEX)) || (!is_idx && free == c->leb_size) || lp->free == c->leb_size)) {
		/* Left so by an unclean stop: the record stands. */
		free = lp->free;
		dirty = lp->dirty;
		is_idx = 0;
	}
	if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
		/* Index LEBs keep obsolete nodes the tree no longer uses: only the sum is known. */
		free = lp->free;
		dirty = lp->dirty;
	}
	if (lp->free != free || lp->dirty != dirty)
		goto out_print;
	if (is_idx && !(lp->flags & LPROPS_INDEX)) {
		if (free == c->leb_size) {
			is_idx = 0;
		} else {
			ubifs_err(c, "indexing node without indexing flag");
			goto out_print;
		}
	}
	// The opposite case: the record says index, but no index node was found.
	if (!is_idx && (lp->flags & LPROPS_INDEX)) {
		ubifs_err(c, "data node with indexing flag");
		goto out_print;
	}

	if (free == c->leb_size)
		lst->empty_lebs += 1;
	if (lp->flags & LPROPS_INDEX)
		lst->idx_lebs += 1;
	else {
		// Dead, dark and used totals cover LEBs without the index flag; free and dirty below are
		// added for both kinds.
		int spc = free + dirty;
		if (spc < c->dead_wm)
			lst->total_dead += spc;
		else
			lst->total_dark += ubifs_calc_dark(c, spc);
		lst->total_used += c->leb_size - spc;
	}
	lst->total_free += free;
	lst->total_dirty += dirty;
	ubifs_scan_destroy(sleb);
	return LPT_SCAN_CONTINUE;

// For accounting faults, which also dump the LEB; it falls through to the clean-up that the other
// failures use.
out_print:
	ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum,
		  lp->free, lp->dirty, lp->flags, free, dirty);
	dbg_print_leb(c, lnum);
out_destroy:
	ubifs_scan_destroy(sleb);
	return -EINVAL;
}

// Scans each LEB of the main area against its record, compares the totals with those in c->lst,
// and ends with dbg_check_cats. It syncs the write-buffers and holds the properties during the
// scan, so the caller must hold neither. It may read the whole flash.
int dbg_check_lprops(struct ubifs_info *c)
{
	struct lprops_check chk = {};
	const struct ubifs_lp_stats *lst = &chk.lst;
	int err;

	if (!dbg_is_chk_lprops(c))
		return 0;

	/* What the write-buffers hold must be on the flash for the scans to see it. */
	for (int i = 0; i < c->jhead_cnt; i++) {
		err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
		if (err)
			return err;
	}

	chk.buf = vmalloc((unsigned long)c->leb_size);
	if (!chk.buf)
		return -ENOMEM;
	ubifs_get_lprops(c);
	// scan_check_cb answers "continue" for each good LEB, so the pass picks none of them; -ENOSPC
	// is therefore accepted below as its normal end.
	err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, scan_check_cb, &chk);
	ubifs_release_lprops(c);
	vfree(chk.buf);
	// ubifs_dump_lprops reads the properties itself, so it has to wait until they have been
	// released.
	if (chk.corrupt) {
		ubifs_dump_lprops(c);
		ubifs_dump_budg(c, &c->bi);
	}
	if (err && err != -ENOSPC)
		return err;

	if (lst->empty_lebs != c->lst.empty_lebs || lst->idx_lebs != c->lst.idx_lebs ||
	    lst->total_free != c->lst.total_free || lst->total_dirty != c->lst.total_dirty ||
	    lst->total_used != c->lst.total_used) {
		ubifs_err(c, "bad overall accounting");
		ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
			  lst->empty_lebs, lst->idx_lebs, lst->total_free, lst->total_dirty, lst->total_used);
		ubifs_err(c,
			  "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
			  c->lst.empty_lebs, c->lst.idx_lebs, c->lst.total_free, c->lst.total_dirty, c->lst.total_used);
		return -EINVAL;
	}
	// Dead and dark totals are compared separately from the rest, so the log tells which kind of
	// accounting went wrong.
	if (lst->total_dead != c->lst.total_dead || lst->total_dark != c->lst.total_dark) {
		ubifs_err(c, "bad dead/dark space accounting");
		ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", lst->total_dead, lst->total_dark);
		ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", c->lst.total_dead, c->lst.total_dark);
		return -EINVAL;
	}
	return dbg_check_cats(c);
}

/* The number of the nnode at row, col of the tree (the root is 1 at row 0). */
static int nnode_num_at(int row, int col)
{
	int num = 1;

	while (row--) {
		// Each row adds one digit, taken from the low end of col. With a fanout of 4, row 2 and
		// col 6 give 1, then 1 * 4 + 2 = 6, then 6 * 4 + 1 = 25.
		num <<= UBIFS_LPT_FANOUT_SHIFT;
		num |= col & (UBIFS_LPT_FANOUT - 1);
		col >>= UBIFS_LPT_FANOUT_SHIFT;
	}
	return num;
}

static int check_pnode(struct ubifs_info *c, struct ubifs_pnode *pnode, int col)
{
	// Pnodes are numbered from left to right, so the number is the column.
	if (pnode->num != col) {
		ubifs_err(c, "pnode num %d expected %d parent num %d iip %d", pnode->num, col,
			  pnode->parent ? pnode->parent->num : 0, pnode->iip);
		return -EINVAL;
	}
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		struct ubifs_lprops *lp = &pnode->lprops[i];
		// Each pnode covers a run of LEBs. With main_first 10 and a fanout of 4, entry 1 of pnode
		// 2 is LEB 10 + 8 + 1 = 19.
		int lnum = c->main_first + (col << UBIFS_LPT_FANOUT_SHIFT) + i;
		int cat = lp->flags & LPROPS_CAT_MASK;

		// The last pnode may have more slots than the volume has LEBs; the spare ones are not
		// checked.
		if (lnum >= c->leb_cnt)
			continue;
		if (lp->lnum != lnum) {
			ubifs_err(c, "bad LEB number %d expected %d", lp->lnum, lnum);
			return -EINVAL;
		}
		if (lp->flags & LPROPS_TAKEN) {
			// A taken LEB must be in no category, so that it is not handed out a second time.
			if (cat != LPROPS_UNCAT) {
				ubifs_err(c, "LEB %d taken but not uncat %d", lp->lnum, cat);
				return -EINVAL;
			}
			continue;
		}
		if (lp->flags & LPROPS_INDEX) {
			if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY_IDX && cat != LPROPS_FRDI_IDX) {
				ubifs_err(c, "LEB %d index but cat %d", lp->lnum, cat);
				return -EINVAL;
			}
		} else if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY && cat != LPROPS_FREE && cat != LPROPS_EMPTY &&
			   cat != LPROPS_FREEABLE) {
			ubifs_err(c, "LEB %d not index but cat %d", lp->lnum, cat);
			return -EINVAL;
		}
		// The category must also be true the other way round: its list or heap has to contain this
		// very record.
		if (!in_its_cat(c, lp, cat)) {
			ubifs_err(c, "LEB %d cat %d not found in cat heap/list", lp->lnum, cat);
			return -EINVAL;
		}
		if ((cat == LPROPS_EMPTY && lp->free != c->leb_size) ||
		    ((cat == LPROPS_FREEABLE || cat == LPROPS_FRDI_IDX) && lp->free + lp->dirty != c->leb_size)) {
			ubifs_err(c, "LEB %d cat %d free %d dirty %d", lp->lnum, cat, lp->free, lp->dirty);
			return -EINVAL;
		}
	}
	return 0;
}

// Checks the nodes of the properties tree that are in memory, beginning with cnode at the given
// row and column. It uses no stack: the parent pointer and iip lead back up, and the walk ends
// above the root. Started below the root, it goes on through the ancestors and what lies to the
// right of cnode.
int dbg_check_lpt_nodes(struct ubifs_info *c, struct ubifs_cnode *cnode, int row, int col)
{
	int iip = 0;

	if (!dbg_is_chk_lprops(c))
		return 0;

	while (cnode) {
		struct ubifs_nnode *parent = cnode->parent;

		// More steps up than the given row allows: the node's parents do not fit the position the
		// caller stated.
		if (row < 0)
			return -EINVAL;
		if (cnode->level) {
			// An nnode is met again after each of its children, and its number is then simply
			// checked once more.
			int num = nnode_num_at(row, col);
			auto *nnode = (struct ubifs_nnode *)cnode;

			if (cnode->num != num) {
				ubifs_err(c, "nnode num %d expected %d parent num %d iip %d", cnode->num, num,
					  parent ? parent->num : 0, cnode->iip);
				return -EINVAL;
			}
			/* Down to the next child in memory, if any. */
			while (iip < UBIFS_LPT_FANOUT && !nnode->nbranch[iip].cnode)
				iip += 1;
			if (iip < UBIFS_LPT_FANOUT) {
				row += 1;
				// A child's column is the parent's times the fanout plus its index, so child 1 of
				// column 2 is column 9 with a fanout of 4. Going up divides it out again.
				col = (col << UBIFS_LPT_FANOUT_SHIFT) + iip;
				cnode = nnode->nbranch[iip].cnode;
				iip = 0;
				continue;
			}
		} else {
			int err = check_pnode(c, (struct ubifs_pnode *)cnode, col);
			if (err)
				return err;
		}
		/* Up, and on to the right. */
		row -= 1;
		col >>= UBIFS_LPT_FANOUT_SHIFT;
		// The search in the parent resumes right after the child just finished.
		iip = cnode->iip + 1;
		cnode = (struct ubifs_cnode *)parent;
	}
	return 0;
}

int dbg_chk_lpt_free_spc(struct ubifs_info *c)
{
	long long free = 0;

	if (!dbg_is_chk_lprops(c))
		return 0;

	for (int i = 0; i < c->lpt_lebs; i++) {
		// LEBs marked by either flag are spoken for and do not count as room.
		if (c->ltab[i].tgc || c->ltab[i].cmt)
			continue;
		// The head LEB offers what lies behind the write position; other LEBs count just when
		// entirely free, since a partly used one cannot be appended to.
		if (i + c->lpt_first == c->nhead_lnum)
			free += c->leb_size - c->nhead_offs;
		else if (c->ltab[i].free == c->leb_size)
			free += c->leb_size;
	}
	// There must be room for lpt_sz bytes, or a commit that writes the whole tree could run out of
	// space halfway.
	if (free < c->lpt_sz) {
		ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", free, c->lpt_sz);
		ubifs_dump_lpt_info(c);
		ubifs_dump_lpt_lebs(c);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

/* A flash position of a current properties-tree node (a node elsewhere, or dirty in memory, is dirt). */
struct lpt_pos {
	int lnum;
	int offs;
};

// Orders by LEB and then by offset. The sort and the bsearch must use this same order, or lookups
// would miss positions that are there.
static int cmp_lpt_pos(const void *a, const void *b)
{
	const auto *pa = (const struct lpt_pos *)a, *pb = (const struct lpt_pos *)b;
	if (pa->lnum != pb->lnum)
		return pa->lnum < pb->lnum ? -1 : 1;
	return pa->offs < pb->offs ? -1 : pa->offs > pb->offs;
}

/* The positions of the clean nodes of the in-memory tree, the ltab and the lsave; their count, or -ENOMEM. */
static int current_lpt_positions(struct ubifs_info *c, struct lpt_pos **out)
{
	// Room for each node of a full tree, plus one slot for the ltab and one for the lsave.
	int max = c->nnode_cnt + c->pnode_cnt + 2, n = 0;
	auto *pos = (struct lpt_pos *)vmalloc((unsigned long)max * sizeof(struct lpt_pos));

	if (!pos)
		return -ENOMEM;
	/* The root's place is the master's record; every other node's is its parent's branch. */
	if (c->nroot && !test_bit(DIRTY_CNODE, &c->nroot->flags))
		pos[n++] = {c->lpt_lnum, c->lpt_offs};
	struct ubifs_cnode *cnode = (struct ubifs_cnode *)c->nroot;
	int iip = 0;
	// The same stackless walk as in dbg_check_lpt_nodes. Nodes that are not in memory are not
	// seen, which is why dbg_check_ltab loads all pnodes first.
	while (cnode) {
		if (cnode->level) {
			auto *nnode = (struct ubifs_nnode *)cnode;
			while (iip < UBIFS_LPT_FANOUT && !nnode->nbranch[iip].cnode)
				iip += 1;
			if (iip < UBIFS_LPT_FANOUT) {
				struct ubifs_nbranch *br = &nnode->nbranch[iip];
				// A dirty node is left out because its flash copy is outdated, but the walk still
				// goes down into it, as its children may be current.
				if (!test_bit(DIRTY_CNODE, &br->cnode->flags) && n < max)
					pos[n++] = {br->lnum, br->offs};
				cnode = br->cnode;
				iip = 0;
				continue;
			}
		}
		iip = cnode->iip + 1;
		cnode = (struct ubifs_cnode *)cnode->parent;
	}
	if (!(c->lpt_drty_flgs & LTAB_DIRTY) && n < max)
		pos[n++] = {c->ltab_lnum, c->ltab_offs};
	if (c->big_lpt && !(c->lpt_drty_flgs & LSAVE_DIRTY) && n < max)
		pos[n++] = {c->lsave_lnum, c->lsave_offs};
	// check_ltab_leb looks positions up by binary search.
	sort(pos, (size_t)n, sizeof(*pos), cmp_lpt_pos, nullptr);
	*out = pos;
	return n;
}

// Adds up one LPT LEB's free and dirty bytes from what is on the flash and compares them with its
// ltab entry. cur lists the current nodes, sorted; a node found at another position is counted as
// dirty.
static int check_ltab_leb(struct ubifs_info *c, int lnum, const struct lpt_pos *cur, int cur_cnt)
{
	int err, len = c->leb_size, dirty = 0, offs = 0, i = lnum - c->lpt_first;
	u8 *buf = (u8 *)vmalloc((unsigned long)c->leb_size);

	if (!buf) {
		ubifs_err(c, "cannot allocate memory for ltab checking");
		// Without memory the LEB is passed over and does not count as a fault.
		return 0;
	}
	err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
	if (err)
		goto out;

	while (offs < c->leb_size) {
		int type, node_len = ubifs_lpt_node_len(c, buf + offs, c->leb_size - offs, &type);

		if (!node_len) {
			// Padding up to the next min I/O unit counts as dirty. At an aligned offset with no
			// node the written part ends.
			int pad = ALIGN(offs, c->min_io_size) - offs;
			if (pad && c->min_io_size > 1) {
				dirty += pad;
				offs += pad;
				continue;
			}
			break;
		}
		struct lpt_pos key = {lnum, offs};
		if (!bsearch(&key, cur, (size_t)cur_cnt, sizeof(*cur), cmp_lpt_pos))
			dirty += node_len;
		offs += node_len;
	}
	len = c->leb_size - offs;
	// The rest of the LEB must be erased flash, all 0xFF, or a later write there would fail.
	for (int j = offs; j < c->leb_size; j++) {
		if (buf[j] != 0xFF) {
			ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, offs);
			err = -EINVAL;
			break;
		}
	}
	// Free and dirty are each reported, even if an earlier test has failed already.
	if (len != c->ltab[i].free) {
		ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, len, c->ltab[i].free);
		err = -EINVAL;
	}
	if (dirty != c->ltab[i].dirty) {
		ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, c->ltab[i].dirty);
		err = -EINVAL;
	}
out:
	vfree(buf);
	return err;
}

int dbg_check_ltab(struct ubifs_info *c)
{
	struct lpt_pos *cur;
	int err, n;

	if (!dbg_is_chk_lprops(c))
		return 0;

	/* The whole tree in memory. */
	for (int i = 0; i < c->pnode_cnt; i++) {
		// Each lookup brings a pnode, and the nnodes above it, into memory. A node not loaded
		// would be missing from the list of current positions and be taken for dirt.
		struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, i);
		if (IS_ERR(pnode))
			return (int)PTR_ERR(pnode);
		cond_resched();
	}
	// The tree's shape is checked before the positions are gathered, because that walk relies on
	// the same links.
	err = dbg_check_lpt_nodes(c, (struct ubifs_cnode *)c->nroot, 0, 0);
	if (err)
		return err;

	n = current_lpt_positions(c, &cur);
	if (n < 0)
		return n;
	for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
		err = check_ltab_leb(c, lnum, cur, n);
		if (err) {
			ubifs_err(c, "failed at LEB %d", lnum);
			break;
		}
	}
	vfree(cur);
	return err;
}

// Audits the space one LPT commit uses. The LPT code calls it with action 0 to start, 1 for each
// node, 2 when a LEB is left with len bytes unused, 4 for padding within a LEB, and 3 to finish a
// pass, len then being the new head offset. Bytes counted and space covered must come out equal.
int dbg_chk_lpt_sz(struct ubifs_info *c, int action, int len)
{
	struct ubifs_debug_info *d = c->dbg;
	int err = 0;

	if (!dbg_is_chk_lprops(c))
		return 0;

	switch (action) {
	case 0:
		// Clearing chk_lpt_sz2 marks that no pass has finished yet, so the first one is not
		// compared with an older result.
		d->chk_lpt_sz = 0;
		d->chk_lpt_sz2 = 0;
		d->chk_lpt_lebs = 0;
		d->chk_lpt_wastage = 0;
		// No more nodes can be dirty than the tree has.
		if (c->dirty_pn_cnt > c->pnode_cnt) {
			ubifs_err(c, "dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
			err = -EINVAL;
		}
		if (c->dirty_nn_cnt > c->nnode_cnt) {
			ubifs_err(c, "dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
			err = -EINVAL;
		}
		return err;
	case 1:
		d->chk_lpt_sz += len;
		return 0;
	case 2:
		d->chk_lpt_sz += len;
		d->chk_lpt_wastage += len;
		d->chk_lpt_lebs += 1;
		return 0;
	case 4:
		d->chk_lpt_sz += len;
		d->chk_lpt_wastage += len;
		return 0;
	case 3: {
		// The space covered runs from the old head to the new one across the LEBs that were
		// filled. With LEBs of 126976, an old offset of 60000, one LEB left and a new offset of
		// 8192, it is 126976 + 8192 - 60000 = 75168. c->nhead_offs must still be the old offset at
		// this call.
		long long used = (long long)c->leb_size * d->chk_lpt_lebs + len - c->nhead_offs;
		long long whole = (long long)c->pnode_cnt * c->pnode_sz + (long long)c->nnode_cnt * c->nnode_sz +
				  c->ltab_sz + (c->big_lpt ? c->lsave_sz : 0);

		if (d->chk_lpt_sz != used) {
			ubifs_err(c, "LPT wrote %lld but space used was %lld", d->chk_lpt_sz, used);
			err = -EINVAL;
		}
		if (d->chk_lpt_sz > c->lpt_sz) {
			ubifs_err(c, "LPT wrote %lld but lpt_sz is %lld", d->chk_lpt_sz, c->lpt_sz);
			err = -EINVAL;
		}
		/* The write phase goes over the ground the layout measured. */
		if (d->chk_lpt_sz2 && d->chk_lpt_sz != d->chk_lpt_sz2) {
			ubifs_err(c, "LPT layout size %lld but wrote %lld", d->chk_lpt_sz2, d->chk_lpt_sz);
			err = -EINVAL;
		}
		// The second pass must also end at the same head offset as the first.
		if (d->chk_lpt_sz2 && d->new_nhead_offs != len) {
			ubifs_err(c, "LPT new nhead offs: expected %d was %d", d->new_nhead_offs, len);
			err = -EINVAL;
		}
		// Without padding and LEB ends, what was written cannot exceed one full copy of the tree
		// and its tables.
		if (d->chk_lpt_sz - d->chk_lpt_wastage > whole) {
			ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", d->chk_lpt_sz, d->chk_lpt_wastage,
				  whole);
			err = -EINVAL;
		}
		if (err) {
			ubifs_dump_lpt_info(c);
			ubifs_dump_lpt_lebs(c);
			dump_stack();
		}
		// Saves this pass's result for comparison and clears the counters, so the next pass can be
		// counted without another action 0.
		d->chk_lpt_sz2 = d->chk_lpt_sz;
		d->chk_lpt_sz = 0;
		d->chk_lpt_wastage = 0;
		d->chk_lpt_lebs = 0;
		d->new_nhead_offs = len;
		return err;
	}
	default:
		return -EINVAL;
	}
}

// Takes ui_mutex, so the caller must not hold it. It checks regular files alone.
int dbg_check_synced_i_size(const struct ubifs_info *c, struct inode *inode)
{
	struct ubifs_inode *ui = ubifs_inode(inode);
	int err = 0;

	if (!dbg_is_chk_gen(c) || !S_ISREG(inode->i_mode))
		return 0;

	mutex_lock(&ui->ui_mutex);
	// If the current size differs from the one last synced, the inode must be dirty, or the new
	// size would not be written.
	if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
		ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean", (long long)ui->ui_size,
			  (long long)ui->synced_i_size);
		ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", inode->i_number, inode->i_mode,
			  (long long)inode->i_size);
		dump_stack();
		err = -EINVAL;
	}
	mutex_unlock(&ui->ui_mutex);
	return err;
}

/*
 * The statfs free space with the freeable LEBs left out: only the leaves read
 * so far are known to be freeable, so reading more of the tree between the
 * snapshot and the check must not count as a change.
 */
static long long free_space_without_freeable(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	int freeable_cnt = c->freeable_cnt;
	// The count is set to 0 just for the calculation and put back before the lock is dropped, so
	// no other holder of space_lock sees the change.
	c->freeable_cnt = 0;
	long long free = ubifs_get_free_space_nolock(c);
	c->freeable_cnt = freeable_cnt;
	spin_unlock(&c->space_lock);
	return free;
}

void dbg_save_space_info(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	c->saved_lst = c->lst;
	c->saved_bi = c->bi;
	c->saved_idx_gc_cnt = c->idx_gc_cnt;
	spin_unlock(&c->space_lock);
	// Computed after the lock is released, because the helper takes space_lock itself.
	c->saved_free = free_space_without_freeable(c);
}

// Compares free space with what dbg_save_space_info stored, so that call has to come first. On a
// difference both states are dumped. It takes space_lock through its helpers, so the caller must
// not hold it.
int dbg_check_space_info(struct ubifs_info *c)
{
	long long free = free_space_without_freeable(c);
	if (free == c->saved_free)
		return 0;

	ubifs_err(c, "free space changed from %lld to %lld", c->saved_free, free);
	ubifs_msg(c, "saved lprops statistics dump");
	ubifs_dump_lstats(&c->saved_lst);
	ubifs_msg(c, "saved budgeting info dump");
	// The address differs from &c->bi, so the dump stops before the live counters, which would not
	// belong to the saved state.
	ubifs_dump_budg(c, &c->saved_bi);
	ubifs_msg(c, "saved idx_gc_cnt %d", c->saved_idx_gc_cnt);
	ubifs_msg(c, "current lprops statistics dump");
	struct ubifs_lp_stats lst;
	ubifs_get_lp_stats(c, &lst);
	ubifs_dump_lstats(&lst);
	ubifs_msg(c, "current budgeting info dump");
	ubifs_dump_budg(c, &c->bi);
	dump_stack();
	return -EINVAL;
}

/* One level of the old-index walk: the node read there, the branch followed down, its key bounds. */
struct old_idx_step {
	struct ubifs_idx_node *idx;
	// Which branch of this node the walk is in; going back up, it is raised to reach the next one.
	int iip;
	// Set by the parent from its branch's key; the root has none, and the test is skipped there.
	union ubifs_key lower;
	union ubifs_key upper;
	// False along the right edge of the tree, where no further branch limits the keys; upper is
	// then not used.
	bool has_upper;
};

/* The number of the first test the node of the walk at depth fails, or 0. */
static int old_idx_fault(struct ubifs_info *c, const struct old_idx_step *steps, int depth)
{
	const struct ubifs_debug_info *d = c->dbg;
	const struct old_idx_step *s = &steps[depth];
	int child_cnt = le16_to_cpu(s->idx->child_cnt), level = le16_to_cpu(s->idx->level);
	unsigned long long sqnum = le64_to_cpu(s->idx->ch.sqnum);
	union ubifs_key first, last;

	// Comes first because the count is used to find the last branch.
	if (child_cnt < 1 || child_cnt > c->fanout)
		return 1;
	// The root must be exactly the node that was recorded: same level and same sequence number.
	if (!depth) {
		if (level != d->old_zroot_level)
			return 2;
		if (sqnum != d->old_zroot_sqnum)
			return 3;
	} else {
		if (level != le16_to_cpu(steps[depth - 1].idx->level) - 1)
			return 4;
		// No node below the root can be newer than the root; a higher number means that it was
		// overwritten by a later commit.
		if (sqnum > d->old_zroot_sqnum)
			return 5;
	}
	key_read(c, ubifs_idx_branch(c, s->idx, 0)->key, &first);
	key_read(c, ubifs_idx_branch(c, s->idx, child_cnt - 1)->key, &last);
	// The key range handed down by the parent must enclose the first and the last key.
	if (depth && keys_cmp(c, &first, &s->lower) < 0)
		return 6;
	if (s->has_upper && keys_cmp(c, &last, &s->upper) > 0)
		return 7;
	return 0;
}

// Called by do_commit near its end: reads the previous commit's index from the flash, node by
// node, to show that this commit has not overwritten it. A power cut before the new master node is
// written would fall back on that index. If all is well, zroot, the new root, is recorded for the
// next run.
int dbg_check_old_index(struct ubifs_info *c, struct zbranch *zroot)
{
	struct ubifs_debug_info *d = c->dbg;
	int depth = 0, err = 0, levels, lnum, offs, len;
	struct old_idx_step *steps;

	if (!dbg_is_chk_index(c))
		return 0;

	/* The previous commit's root, as saved then; its level bounds the walk's depth. */
	levels = d->old_zroot_level + 1;
	// An impossible level is replaced by a single step. A root with children then fails with fault
	// 4 below, and the walk does not go past the array.
	if (levels < 1 || levels > UBIFS_MAX_LEVELS)
		levels = 1;
	// Zeroed, so that the clean-up can free all idx pointers even when an allocation in the loop
	// below fails.
	steps = (struct old_idx_step *)kcalloc((size_t)levels, sizeof(*steps), GFP_NOFS);
	if (!steps)
		return -ENOMEM;
	for (int i = 0; i < levels; i++) {
		steps[i].idx = (struct ubifs_idx_node *)kmalloc((size_t)c->max_idx_node_sz, GFP_NOFS);
		if (!steps[i].idx) {
			err = -ENOMEM;
			goto out_free;
		}
	}

	lnum = d->old_zroot_lnum;
	offs = d->old_zroot_offs;
	len = d->old_zroot_len;
	for (;;) {
		struct old_idx_step *s = &steps[depth];
		int fault;

		err = ubifs_read_node(c, s->idx, UBIFS_IDX_NODE, len, lnum, offs);
		if (err)
			goto out_report;
		fault = old_idx_fault(c, steps, depth);
		// A node above level 0 needs a step for its child; with none left it is a level fault.
		// This is what keeps steps[depth + 1] inside the array.
		if (!fault && le16_to_cpu(s->idx->level) && depth + 1 >= levels)
			fault = 4;
		if (fault) {
			ubifs_err(c, "dumping index node (iip=%d)", depth ? steps[depth - 1].iip : 0);
			ubifs_dump_node(c, s->idx, c->max_idx_node_sz);
			if (depth) {
				ubifs_err(c, "dumping parent index node");
				ubifs_dump_node(c, steps[depth - 1].idx, c->max_idx_node_sz);
			}
			err = fault;
			goto out_report;
		}

		/* Down to the first child of an index node above level 0, else on to the next branch up. */
		if (le16_to_cpu(s->idx->level)) {
			s->iip = 0;
		} else {
			// Level 0 is the end of a path: climb until some node has a further branch. When the
			// root has none, the whole index has been read.
			for (;;) {
				if (!depth)
					goto out_done;
				depth -= 1;
				s = &steps[depth];
				s->iip += 1;
				if (s->iip < le16_to_cpu(s->idx->child_cnt))
					break;
			}
		}
		struct ubifs_branch *br = ubifs_idx_branch(c, s->idx, s->iip);
		struct old_idx_step *child = &steps[depth + 1];
		// The child's keys start at its branch's key and end at the next branch's key. For the
		// last branch the limit is inherited from above: under keys 10, 20, 30 with an upper bound
		// of 40, child 1 gets 20 to 30 and child 2 gets 30 to 40.
		key_read(c, br->key, &child->lower);
		child->has_upper = s->iip + 1 < le16_to_cpu(s->idx->child_cnt);
		if (child->has_upper)
			key_read(c, ubifs_idx_branch(c, s->idx, s->iip + 1)->key, &child->upper);
		else if ((child->has_upper = s->has_upper))
			child->upper = s->upper;
		lnum = (int)le32_to_cpu(br->lnum);
		offs = (int)le32_to_cpu(br->offs);
		len = (int)le32_to_cpu(br->len);
		depth += 1;
	}

out_done:
	// From here on the new root is the old one; its read result is also the result of the check.
	err = dbg_old_index_check_init(c, zroot);
	goto out_free;

out_report:
	ubifs_err(c, "failed, error %d", err);
	// Positive values are test numbers, useful in the log line above but not to callers, which
	// expect a negative error.
	if (err > 0)
		err = -EINVAL;
out_free:
	for (int i = 0; i < levels; i++)
		kfree(steps[i].idx);
	kfree(steps);
	return err;
}

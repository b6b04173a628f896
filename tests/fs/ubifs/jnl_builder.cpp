// Journals made by hand (see jnl_builder.h).
#include "jnl_builder.h"

#include <zelvo/slab.h>
#include <zelvo/stat.h>

namespace ubifstest {

int replay_ready(ubifs_volume &v)
{
	struct ubifs_info *c = v.c;

	// This size and the scan buffer must be in place before ubifs_read_master, which scans the
	// master LEBs with them.
	c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
	c->sbuf = v.sbuf.data();
	int err = ubifs_read_master(c);
	if (err)
		return err;
	std::vector<u8> sb = v.leb(UBIFS_SB_LNUM, 0, UBIFS_SB_NODE_SZ);
	// A short read has to be caught before the bytes are viewed as a superblock node.
	if (sb.size() != (size_t)UBIFS_SB_NODE_SZ)
		return -EIO;
	const auto *sup = (const struct ubifs_sb_node *)sb.data();
	// The last log LEB itself, not one past it: four log LEBs end at UBIFS_LOG_LNUM + 3.
	c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
	c->log_bytes = (long long)c->log_lebs * c->leb_size;
	c->ref_node_alsz = ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
	c->min_log_bytes = c->leb_size;
	c->max_bud_bytes = (long long)le64_to_cpu(sup->max_bud_bytes);
	// 13/16 of the limit, so a limit of 16 MiB gives 13 MiB.
	c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
	c->max_inode_sz = 1LL << (UBIFS_S_KEY_BLOCK_BITS + UBIFS_BLOCK_SHIFT);
	mutex_init(&c->log_mutex);
	INIT_LIST_HEAD(&c->old_buds);
	return 0;
}

void free_buds(struct ubifs_info *c)
{
	struct ubifs_bud *bud, *n;

	// Children are visited before their parent and the next entry is fetched ahead, so each bud
	// can be freed without erasing it from the tree.
	rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb)
		kfree(bud);
	c->buds = RB_ROOT;
	// The heads' lists still link the freed buds, so they are reset without following their
	// entries.
	for (int i = 0; i < c->jhead_cnt; i++)
		INIT_LIST_HEAD(&c->jheads[i].buds_list);
	c->bud_bytes = 0;
}

// Numbering starts from the larger of c's maximum and what the log head's nodes carry. If the scan
// fails, the test is marked failed and new nodes go to lhead_offs.
jnl_builder::jnl_builder(struct ubifs_info *c) : c_(c), sqnum_(c->max_sqnum), log_lnum_(c->lhead_lnum)
{
	// The log head holds at least the last commit start: new log nodes follow what is there.
	std::vector<u8> buf((size_t)c->leb_size);
	struct ubifs_scan_leb *sleb = ubifs_scan(c, log_lnum_, 0, buf.data(), 1);
	EXPECT_FALSE(IS_ERR(sleb)) << "log head LEB " << log_lnum_;
	int end = c->lhead_offs;
	if (!IS_ERR(sleb)) {
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			sqnum_ = max(sqnum_, snod->sqnum);
		// The later of the two positions, so that new nodes never land on bytes already written.
		end = max(end, sleb->endpt);
		ubifs_scan_destroy(sleb);
	}
	part(log_lnum_).start = end;
}

// A LEB seen for the first time starts at offset 0, so writing nodes there replaces its contents.
// References into the map stay valid when other LEBs are added.
jnl_builder::leb_part &jnl_builder::part(int lnum)
{
	auto it = lebs_.find(lnum);
	if (it == lebs_.end())
		it = lebs_.emplace(lnum, leb_part{}).first;
	return it->second;
}

int jnl_builder::offs(int lnum)
{
	leb_part &p = part(lnum);
	return p.start + (int)p.bytes.size();
}

// The CRC covers the header, so the magic, sequence number and length are set first. The length
// leaves out the alignment: a 61-byte node records 61 but takes up 64. A sqnum of 0 takes the next
// number; a given one does not move the counter.
int jnl_builder::append(int lnum, std::vector<u8> n, unsigned long long sqnum)
{
	auto *ch = (struct ubifs_ch *)n.data();
	ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	ch->sqnum = cpu_to_le64(sqnum ? sqnum : next_sqnum());
	ch->len = cpu_to_le32((u32)n.size());
	ubifs_crc_node(c_, n.data(), (int)n.size());
	n.resize(ALIGN(n.size(), 8), 0);
	// Taken before the insert, which moves the end.
	int at = offs(lnum);
	leb_part &p = part(lnum);
	p.bytes.insert(p.bytes.end(), n.begin(), n.end());
	return at;
}

void jnl_builder::log_leb(int lnum)
{
	log_lnum_ = lnum;
	leb_part &p = part(lnum);
	// Start 0 makes write() unmap the LEB first; nodes still pending for it are dropped.
	p.start = 0;
	p.bytes.clear();
}

void jnl_builder::cs(unsigned long long cmt_no, unsigned long long sqnum)
{
	std::vector<u8> n((size_t)UBIFS_CS_NODE_SZ, 0);
	auto *node = (struct ubifs_cs_node *)n.data();
	node->ch.node_type = UBIFS_CS_NODE;
	node->cmt_no = cpu_to_le64(cmt_no);
	append(log_lnum_, n, sqnum);
}

void jnl_builder::ref(int jhead, int lnum, int offs, unsigned long long sqnum)
{
	std::vector<u8> n((size_t)UBIFS_REF_NODE_SZ, 0);
	auto *node = (struct ubifs_ref_node *)n.data();
	node->ch.node_type = UBIFS_REF_NODE;
	node->lnum = cpu_to_le32((u32)lnum);
	node->offs = cpu_to_le32((u32)offs);
	node->jhead = cpu_to_le32((u32)jhead);
	append(log_lnum_, n, sqnum);
}

// The reference goes to the log, not to lnum. Call this before adding nodes to lnum, because its
// pending bytes are discarded.
void jnl_builder::bud(int jhead, int lnum, int offs, unsigned long long sqnum)
{
	ref(jhead, lnum, offs, sqnum);
	leb_part &p = part(lnum);
	p.start = offs;
	p.bytes.clear();
}

int jnl_builder::ino(int lnum, unsigned long inum, unsigned int nlink, long long size, unsigned long long sqnum)
{
	std::vector<u8> n((size_t)UBIFS_INO_NODE_SZ, 0);
	auto *node = (struct ubifs_ino_node *)n.data();
	union ubifs_key key;
	node->ch.node_type = UBIFS_INO_NODE;
	ino_key_init(c_, &key, inum);
	key_write(c_, &key, node->key);
	node->size = cpu_to_le64((u64)size);
	node->nlink = cpu_to_le32(nlink);
	node->mode = cpu_to_le32(S_IFREG | 0644);
	return append(lnum, n, sqnum);
}

int jnl_builder::data(int lnum, unsigned long inum, unsigned int block, int size, unsigned long long sqnum)
{
	std::vector<u8> n((size_t)(UBIFS_DATA_NODE_SZ + size), 0);
	auto *node = (struct ubifs_data_node *)n.data();
	union ubifs_key key;
	node->ch.node_type = UBIFS_DATA_NODE;
	data_key_init(c_, &key, inum, block);
	key_write(c_, &key, node->key);
	node->size = cpu_to_le32((u32)size);
	node->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
	// The pattern depends on the block, so blocks can be told apart: block 3 holds 3, 4, 5 and so
	// on, wrapping after 255.
	for (int i = 0; i < size; i++)
		node->data[i] = (u8)(block + i);
	return append(lnum, n, sqnum);
}

int jnl_builder::dent(int lnum, unsigned long parent, const std::string &name, unsigned long inum, int type,
		      bool xattr, unsigned long long sqnum)
{
	// The extra byte is the name's closing NUL. It counts in the node's length but not in nlen or
	// the hash.
	std::vector<u8> n((size_t)UBIFS_DENT_NODE_SZ + name.size() + 1, 0);
	auto *node = (struct ubifs_dent_node *)n.data();
	union ubifs_key key;
	node->ch.node_type = xattr ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
	u32 hash = c_->key_hash(name.data(), (int)name.size());
	if (xattr)
		xent_key_init_hash(c_, &key, parent, hash);
	else
		dent_key_init_hash(c_, &key, parent, hash);
	key_write(c_, &key, node->key);
	node->inum = cpu_to_le64((u64)inum);
	node->type = (u8)type;
	node->nlen = cpu_to_le16((u16)name.size());
	memcpy(node->name, name.data(), name.size());
	return append(lnum, n, sqnum);
}

int jnl_builder::trun(int lnum, unsigned long inum, long long old_size, long long new_size, unsigned long long sqnum)
{
	std::vector<u8> n((size_t)UBIFS_TRUN_NODE_SZ, 0);
	auto *node = (struct ubifs_trun_node *)n.data();
	node->ch.node_type = UBIFS_TRUN_NODE;
	node->inum = cpu_to_le32((u32)inum);
	node->old_size = cpu_to_le64((u64)old_size);
	node->new_size = cpu_to_le64((u64)new_size);
	return append(lnum, n, sqnum);
}

int jnl_builder::node(int lnum, std::vector<u8> n, unsigned long long sqnum)
{
	return append(lnum, std::move(n), sqnum);
}

int jnl_builder::pad(int lnum, int len)
{
	int at = offs(lnum);
	leb_part &p = part(lnum);
	size_t was = p.bytes.size();
	p.bytes.resize(was + (size_t)len, 0);
	// The address is taken after the resize, which may move the buffer.
	ubifs_pad(c_, p.bytes.data() + was, len);
	return at;
}

int jnl_builder::write()
{
	for (auto &[lnum, p] : lebs_) {
		// A LEB that was only asked for its offset has nothing pending and is neither unmapped nor
		// written.
		if (p.bytes.empty())
			continue;
		// With a 2048-byte I/O unit, 100 bytes starting at 2048 end at 4096 after 1948 bytes of
		// padding.
		int end = ALIGN(p.start + (int)p.bytes.size(), c_->min_io_size);
		int len = end - p.start - (int)p.bytes.size();
		if (len)
			pad(lnum, len);
		// Flash can't be overwritten in place. A part starting later keeps what lies before it, so
		// its LEB is not unmapped.
		if (p.start == 0) {
			int err = ubifs_leb_unmap(c_, lnum);
			if (err)
				return err;
		}
		int err = ubifs_leb_write(c_, lnum, p.bytes.data(), p.start, (int)p.bytes.size());
		if (err)
			return err;
		// Further nodes follow what is written.
		p.start = end;
		// Without this a second write() would put the same nodes down again. After an error the
		// failing LEB keeps its pending bytes.
		p.bytes.clear();
	}
	return 0;
}

} // namespace ubifstest

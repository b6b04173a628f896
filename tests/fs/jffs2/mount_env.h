/*
 * A JFFS2 medium as the mount finds it: a flash model loaded with an image
 * (or with nodes put at chosen offsets), mounted through the mount's own
 * entry point, with node builders for crafted media and readers of inodes
 * and file data that compare what the mount built with a directory tree.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_env.h"
#include "support/klog.h"
#include <zelvo/mm.h>
#include <zelvo/fs_types.h>
#include <zelvo/sprintf.h>

#include "../../../fs/jffs2/compr.h"

namespace jffs2_media {

// Mounted media hold compressed nodes: the compressors are registered too.
struct media_suite : flash_suite {
	static void SetUpTestSuite()
	{
		flash_suite::SetUpTestSuite();
		ASSERT_EQ(jffs2_compressors_init(), 0);
	}
	static void TearDownTestSuite()
	{
		jffs2_compressors_exit();
		flash_suite::TearDownTestSuite();
	}
};

constexpr u32 kSector = 0x10000;

inline std::vector<u8> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

inline void seal_header(struct jffs2_unknown_node *n)
{
	n->hdr_crc = cpu_to_be32(crc32_le(0, n, sizeof(*n) - 4));
}

struct inode_fields {
	u32 ino = 2, version = 1, mode = S_IFREG | 0644, offset = 0, isize = 0;
	std::vector<u8> data;
	u8 compr = JFFS2_COMPR_NONE;
	// Stored data length different from the file range (dsize); -1: the data's length.
	long dsize = -1;
	bool bad_data_crc = false;
};

inline std::vector<u8> inode_node(const inode_fields &s)
{
	std::vector<u8> n(sizeof(struct jffs2_raw_inode) + s.data.size());
	auto *ri = (struct jffs2_raw_inode *)n.data();
	ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
	ri->totlen = cpu_to_be32((u32)n.size());
	seal_header((struct jffs2_unknown_node *)ri);
	ri->ino = cpu_to_be32(s.ino);
	ri->version = cpu_to_be32(s.version);
	ri->mode = cpu_to_be32(s.mode);
	ri->offset = cpu_to_be32(s.offset);
	u32 dsize = s.dsize < 0 ? (u32)s.data.size() : (u32)s.dsize;
	ri->isize = cpu_to_be32(s.isize ? s.isize : s.offset + dsize);
	ri->csize = cpu_to_be32((u32)s.data.size());
	ri->dsize = cpu_to_be32(dsize);
	ri->compr = s.compr;
	memcpy(ri->data, s.data.data(), s.data.size());
	ri->data_crc = cpu_to_be32(crc32_le(0, ri->data, (u32)s.data.size()) ^ (s.bad_data_crc ? 1 : 0));
	ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
	return n;
}

// The name may hold zero bytes; name_crc covers the name up to its first one.
inline std::vector<u8> dirent_node(u32 pino, u32 ino, u32 version, const std::string &name, u8 type = DT_REG)
{
	std::vector<u8> n(sizeof(struct jffs2_raw_dirent) + name.size());
	auto *rd = (struct jffs2_raw_dirent *)n.data();
	rd->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rd->nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENT);
	rd->totlen = cpu_to_be32((u32)n.size());
	seal_header((struct jffs2_unknown_node *)rd);
	rd->pino = cpu_to_be32(pino);
	rd->version = cpu_to_be32(version);
	rd->ino = cpu_to_be32(ino);
	rd->nsize = (u8)name.size();
	rd->type = type;
	memcpy(rd->name, name.data(), name.size());
	rd->node_crc = cpu_to_be32(crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN));
	rd->name_crc = cpu_to_be32(crc32_le(0, rd->name, (u32)strnlen(name.c_str(), name.size())));
	return n;
}

// A node of any type with nothing but a good common header.
inline std::vector<u8> bare_node(u16 nodetype, u32 totlen)
{
	std::vector<u8> n(totlen, 0);
	auto *u = (struct jffs2_unknown_node *)n.data();
	u->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	u->nodetype = cpu_to_be16(nodetype);
	u->totlen = cpu_to_be32(totlen);
	seal_header(u);
	return n;
}

inline std::vector<u8> cleanmarker(u32 totlen = 12) { return bare_node(JFFS2_NODETYPE_CLEANMARKER, totlen); }

// A dirent with a zero-length name is never written; a node header at ofs of an image, when there is one.
inline long find_dirent(const std::vector<u8> &img, const std::string &name, u32 pino = 0)
{
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) <= img.size(); ofs += 4) {
		const auto *rd = (const struct jffs2_raw_dirent *)(img.data() + ofs);
		if (be16_to_cpu(rd->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT)
			continue;
		if (rd->nsize == name.size() && !memcmp(rd->name, name.data(), name.size()) &&
		    (!pino || be32_to_cpu(rd->pino) == pino))
			return (long)ofs;
	}
	return -1;
}

// Puts a dirent's CRCs right after a change to its fields.
inline void reseal_dirent(u8 *p)
{
	auto *rd = (struct jffs2_raw_dirent *)p;
	rd->node_crc = cpu_to_be32(crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN));
}

struct medium {
	flash_mtd flash;
	std::unique_ptr<jffs2_sb_info> holder = std::make_unique<jffs2_sb_info>();
	jffs2_sb_info *c = holder.get();
	std::vector<jffs2_inode_cache *> buckets = std::vector<jffs2_inode_cache *>(128);
	struct super_block sb {};
	bool own_blocks = false;

	medium(enum flash_mtd::kind kind, u64 size, u32 erasesize = kSector) : flash(kind, size, erasesize)
	{
		init_mount_record(c, flash, kind, size, buckets);
	}

	~medium()
	{
		if (c->wbuf)
			cancel_delayed_work_sync(&c->wbuf_dwork);
		jffs2_sum_exit(c);
		if (c->blocks) {
			for (int i = 0; i < c->inocache_hashsize; i++)
				for (auto *ic = c->inocache_list[i]; ic; ic = ic->next)
					while (ic->scan_dents) {
						auto *next = ic->scan_dents->next;
						jffs2_free_full_dirent(ic->scan_dents);
						ic->scan_dents = next;
					}
			jffs2_free_raw_node_refs(c);
			jffs2_free_ino_caches(c);
			jffs2_clear_xattr_subsystem(c);
			if (own_blocks)
				delete[] c->blocks;
			else
				kvfree(c->blocks);
		}
		kfree(c->wbuf);
		kfree(c->oobbuf);
	}

	std::vector<u8> &bytes() { return flash.contents(); }
	void load(const std::vector<u8> &img, u32 at = 0) { memcpy(bytes().data() + at, img.data(), img.size()); }
	void put(u32 ofs, const std::vector<u8> &node) { load(node, ofs); }
	void read_only()
	{
		sb.s_flags |= SB_RDONLY;
		c->os_priv = &sb;
	}

	int mount() { return jffs2_do_mount_fs(c); }

	// The scan alone, over blocks set up as the mount sets them up.
	int scan()
	{
		own_blocks = true;
		c->nr_blocks = c->flash_size / c->sector_size;
		c->free_size = c->flash_size;
		c->blocks = new jffs2_eraseblock[c->nr_blocks]();
		for (u32 i = 0; i < c->nr_blocks; i++) {
			INIT_LIST_HEAD(&c->blocks[i].list);
			c->blocks[i].offset = i * c->sector_size;
			c->blocks[i].free_size = c->sector_size;
		}
		c->highest_ino = 1;
		c->flags |= JFFS2_SB_FLAG_SCANNING;
		int ret = jffs2_scan_medium(c);
		c->flags &= ~JFFS2_SB_FLAG_SCANNING;
		return ret;
	}

	jffs2_eraseblock *block(u32 i) { return &c->blocks[i]; }
	bool on(u32 i, list_head *head) { return jffs2_block_on_list(block(i), head); }

	// Whether every byte of every good block, and of the mount, is counted once.
	bool accounting_adds_up()
	{
		for (u32 i = 0; i < c->nr_blocks; i++) {
			auto *jeb = block(i);
			if (on(i, &c->bad_list))
				continue;
			if (jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
			    c->sector_size)
				return false;
		}
		return c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
			       c->unchecked_size ==
		       c->flash_size;
	}

	// The live reference at ofs, if any.
	jffs2_raw_node_ref *live_ref_at(u32 ofs)
	{
		auto *jeb = block(ofs / c->sector_size);
		for (auto *ref = jeb->first_node; ref; ref = jffs2_ref_successor(ref))
			if (jffs2_ref_ofs(ref) == ofs && !jffs2_ref_is_obsolete(ref))
				return ref;
		return nullptr;
	}

	struct inode {
		medium *m;
		jffs2_inode_info *f;
		int ret;
		// Last: the record ends in its data.
		jffs2_raw_inode latest{};
		inode(medium *m_, u32 ino) : m(m_)
		{
			f = (jffs2_inode_info *)kzalloc(sizeof(*f), GFP_KERNEL);
			mutex_init(&f->sem);
			mutex_lock(&f->sem);
			ret = jffs2_do_read_inode(m->c, f, ino, &latest);
			mutex_unlock(&f->sem);
		}
		~inode()
		{
			jffs2_do_clear_inode(m->c, f);
			kfree(f->target);
			kfree(f);
		}
		u32 mode() const { return be32_to_cpu(latest.mode); }
		u32 size() const { return be32_to_cpu(latest.isize); }
		std::vector<u8> data(u32 ofs, u32 len, int *err = nullptr)
		{
			std::vector<u8> out(len, 0xa5);
			int r = jffs2_read_inode_range(m->c, f, out.data(), ofs, len);
			if (err)
				*err = r;
			return out;
		}
		const jffs2_full_dirent *dent(const std::string &name) const
		{
			for (auto *fd = f->dents; fd; fd = fd->next)
				if (fd->ino && name == (const char *)fd->name)
					return fd;
			return nullptr;
		}
	};

	// Every entry under directory ino read back and compared with the host tree at path.
	void expect_tree(u32 ino, const std::filesystem::path &path)
	{
		inode dir(this, ino);
		ASSERT_EQ(dir.ret, 0) << path;
		ASSERT_TRUE(S_ISDIR(dir.mode())) << path;
		size_t live = 0;
		for (auto *fd = dir.f->dents; fd; fd = fd->next)
			live += fd->ino != 0;
		size_t host = (size_t)std::distance(std::filesystem::directory_iterator(path), {});
		EXPECT_EQ(live, host) << path;
		for (auto *fd = dir.f->dents; fd; fd = fd->next) {
			if (!fd->ino)
				continue;
			auto child = path / (const char *)fd->name;
			struct stat st;
			ASSERT_EQ(lstat(child.c_str(), &st), 0) << child;
			if (S_ISDIR(st.st_mode)) {
				EXPECT_EQ(fd->type, DT_DIR);
				expect_tree(fd->ino, child);
				continue;
			}
			inode in(this, fd->ino);
			ASSERT_EQ(in.ret, 0) << child;
			EXPECT_EQ(in.mode() & S_IFMT, st.st_mode & S_IFMT) << child;
			if (S_ISLNK(st.st_mode)) {
				char target[256] = {};
				ASSERT_GT(readlink(child.c_str(), target, sizeof(target) - 1), 0);
				ASSERT_NE(in.f->target, nullptr);
				EXPECT_STREQ((const char *)in.f->target, target) << child;
			} else {
				auto want = read_file(child);
				ASSERT_EQ(in.size(), want.size()) << child;
				auto got = in.data(0, in.size());
				auto diff = std::mismatch(got.begin(), got.end(), want.begin());
				EXPECT_TRUE(diff.first == got.end()) << child << " differs from byte " << (diff.first - got.begin());
			}
		}
	}
};

} // namespace jffs2_media

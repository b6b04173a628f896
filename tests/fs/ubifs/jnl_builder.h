// Journals made by hand for replay and file-system-check tests: reference
// and commit-start nodes in the log from its head, inode, data, entry and
// truncation nodes in bud LEBs, each sealed by the node codec with a
// sequence number above everything on flash (or one the test gives), and
// written out with each LEB padded to the I/O unit. Also what mount sets
// up before replay, for a fixture volume.
#pragma once

#include "ubifs_test.h"

#include <map>

namespace ubifstest {

// What mount leaves before replay on a volume prepared by init_index_commit:
// the newest master node read (head, log head, commit number, sequence
// number), the log's geometry and limits, the largest file size. 0 or the
// master node's error.
int replay_ready(ubifs_volume &v);
// Frees the buds a replay left in c (unmount would); the heads' lists are emptied.
void free_buds(struct ubifs_info *c);

class jnl_builder {
public:
	explicit jnl_builder(struct ubifs_info *c);

	// The next sequence number the builder gives a node.
	unsigned long long next_sqnum() { return ++sqnum_; }

	// Log nodes go to the log head (the master node's) after what it holds;
	// log_leb sends the following ones to lnum from offset 0, replacing it.
	void log_leb(int lnum);
	void cs(unsigned long long cmt_no, unsigned long long sqnum = 0);
	void ref(int jhead, int lnum, int offs, unsigned long long sqnum = 0);
	// A reference for jhead and the start of bud nodes in lnum at offs.
	void bud(int jhead, int lnum, int offs = 0, unsigned long long sqnum = 0);

	// Nodes appended to a bud LEB; each answers its offset.
	int ino(int lnum, unsigned long inum, unsigned int nlink, long long size, unsigned long long sqnum = 0);
	int data(int lnum, unsigned long inum, unsigned int block, int size, unsigned long long sqnum = 0);
	// A directory entry (xattr: an extended-attribute entry) of parent; inum 0 removes the name.
	int dent(int lnum, unsigned long parent, const std::string &name, unsigned long inum, int type = 0,
		 bool xattr = false, unsigned long long sqnum = 0);
	int trun(int lnum, unsigned long inum, long long old_size, long long new_size, unsigned long long sqnum = 0);
	// Any node: the header's magic, length, sequence number and CRC are set here.
	int node(int lnum, std::vector<u8> n, unsigned long long sqnum = 0);
	// A padding node (or bytes) of len, a multiple of 8 unless it ends the written part.
	int pad(int lnum, int len);
	// Where the next node in lnum goes.
	int offs(int lnum);

	// Writes every LEB touched, each from where its new part starts and
	// padded to the I/O unit (a LEB written from offset 0 is unmapped first); 0 or the error.
	int write();

private:
	struct leb_part {
		int start = 0;
		std::vector<u8> bytes;
	};
	struct ubifs_info *c_;
	unsigned long long sqnum_;
	int log_lnum_;
	std::map<int, leb_part> lebs_;

	leb_part &part(int lnum);
	int append(int lnum, std::vector<u8> n, unsigned long long sqnum);
};

} // namespace ubifstest

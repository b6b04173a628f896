// The questions garbage collection and the in-the-gaps layout ask of the
// index with a key and level read from an index node on flash (so not
// trusted) and a position: is the index node there in the cache, clean or
// dirty (tnc_index_node_state), is the node there still in use
// (ubifs_tnc_node_in_use, index node or leaf), and dirty it with its
// ancestors (ubifs_tnc_dirty_index_node). The input is one question: an
// operation byte, an index into the real index nodes' positions, a level,
// two key words, a LEB and an offset; the operation byte can take the
// position, or position, key and level, from a real index node.
//
// Invariants: every answer is 0, 1, 2 (state only) or -EINVAL (a negative
// level), never another error; a real node asked with its own key and
// level is found, clean as the cache says; after dirtying it the state is
// dirty; and the tree check with counting passes after every question.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fs/ubifs/lpt_test.h"

#include <zelvo/errno.h>
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;

struct position {
	union ubifs_key key;
	int level, lnum, offs;
};
std::vector<position> positions;

void collect(struct ubifs_info *c, struct znode *zn, const struct zbranch *at)
{
	positions.push_back({zn->zbranch[0].key, zn->level, at->lnum, at->offs});
	for (int i = 0; zn->level && i < zn->child_cnt; i++) {
		struct zbranch *zbr = &zn->zbranch[i];
		struct znode *child = zbr->znode ? zbr->znode : ubifs_tnc_load_znode(c, zbr, zn, i);
		if (IS_ERR(child))
			abort();
		collect(c, child, zbr);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 64 * 0x10000, 0x10000, UBIFS_IMAGE_INDEX);
	if (volume->attach())
		abort();
	volume->init_info();
	volume->init_index_commit(volume->c->vi.size);
	struct ubifs_info *c = volume->c;
	c->lst = ubifstest::sum_tree(c);
	c->dbg->chk_index = 1;
	mutex_lock(&c->tnc_mutex);
	struct znode *root = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
	if (IS_ERR(root))
		abort();
	collect(c, root, &c->zroot);
	mutex_unlock(&c->tnc_mutex);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	if (size < 21)
		return 0;
	u8 op = data[0];
	u16 pick = (u16)(data[1] | data[2] << 8);
	int level = (s16)(data[3] | data[4] << 8);
	u32 words[4];
	memcpy(words, data + 5, sizeof(words));
	union ubifs_key key;
	key.words[0] = words[0];
	key.words[1] = words[1];
	int lnum = (int)words[2], offs = (int)words[3];
	bool real = false;
	if (op & 1) {
		const position &p = positions[pick % positions.size()];
		lnum = p.lnum;
		offs = p.offs;
		if (op & 2) {
			key = p.key;
			level = p.level;
			real = true;
		}
	}

	int err;
	if (op & 4) {
		err = ubifs_tnc_dirty_index_node(c, &key, level, lnum, offs);
		fuzz_check(err == 0 || (err == -EINVAL && level < 0), "dirty %d", err);
		if (real) {
			mutex_lock(&c->tnc_mutex);
			int state = tnc_index_node_state(c, &key, level, lnum, offs);
			mutex_unlock(&c->tnc_mutex);
			fuzz_check(state == 1, "a dirtied node's state is %d", state);
		}
	} else if (op & 8) {
		// Leaves are looked up by key: only the four valid key types.
		key.words[1] &= ~(4U << UBIFS_S_KEY_BLOCK_BITS);
		err = ubifs_tnc_node_in_use(c, &key, 0, lnum, offs, 0);
		fuzz_check(err == 0 || err == 1, "leaf in use %d", err);
	} else {
		mutex_lock(&c->tnc_mutex);
		int state = tnc_index_node_state(c, &key, level, lnum, offs);
		mutex_unlock(&c->tnc_mutex);
		fuzz_check(state >= 0 ? state <= 2 : state == -EINVAL && level < 0, "state %d", state);
		err = ubifs_tnc_node_in_use(c, &key, level, lnum, offs, 1);
		fuzz_check(err >= 0 ? err == (state == 2) : err == state, "in use %d, state %d", err, state);
		// A real node is always in the cache, since everything was loaded.
		fuzz_check(!real || state > 0, "real node at %d:%d not found", lnum, offs);
	}
	mutex_lock(&c->tnc_mutex);
	err = dbg_verify_tnc(c, 1);
	mutex_unlock(&c->tnc_mutex);
	fuzz_check(err == 0, "tree check %d", err);
	return 0;
}

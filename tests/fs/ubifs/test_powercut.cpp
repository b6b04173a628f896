// UBIFS across power cuts on the NOR and NAND flash models: a scripted
// workload (creates, writes with and without fsync, a rename with whiteout,
// an unlinked file still open, truncation, an extended attribute, enough
// writes for several commits and garbage collection) records what each
// fsync or sync made durable. The sweep cuts every flash operation up to
// the end of the workload's first commit, then a stride over the rest, each
// way a write can be cut (a prefix programmed, or a prefix and random bytes
// to the end of the write unit), and then each of the workload's erases,
// half done. The file system's own power-cut emulation, with ten seeds,
// cuts the same workload with no cut of the model. The power goes, the
// mounted instance is dropped with every write refused, UBI attaches again
// to what the flash holds and the volume mounts read-write with the
// file-system, index, properties and orphan checks on. Every file durable before the cut reads
// back exactly; each block of a file changed since holds bytes of one of
// its states or zeros, never a mix; the unlinked file's inode is gone; a
// second mount is clean.
#include <map>
#include <optional>

#include "mount_test.h"

#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/uio.h>
#include <zelvo/xattr.h>

#include "../../../fs/ubifs/debug.h"
#include "support/kboot.h"
#include "support/krandom.h"

using namespace ubifstest;

namespace {

using bytes = std::vector<u8>;
// What a path holds: absent, or a regular file's bytes; other kinds read as this marker.
using state = std::optional<bytes>;
const bytes special = {'<', 's', '>'};

bytes pattern(size_t len, u8 seed)
{
	bytes b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = (u8)(seed * 31 + i * 7 + (i >> 12));
	return b;
}

struct powercut : mount_suite {
	struct super_block *sb = nullptr;
	ubifs_volume *vol = nullptr;
	// Every state each path may show after a cut: the durable one first, then later ones.
	std::map<std::string, std::vector<state>> may;
	// The state the workload believes in now.
	std::map<std::string, state> now;
	// The unlinked file still open, and its inode number.
	struct inode *open_orphan = nullptr;
	unsigned long orphan_ino = 0;
	bool xattr_durable = false;

	void TearDown() override
	{
		if (open_orphan)
			iput(open_orphan);
		open_orphan = nullptr;
		ubifs_dbg.chk_fs = ubifs_dbg.chk_index = ubifs_dbg.chk_lprops = ubifs_dbg.chk_orph = 0;
		mount_suite::TearDown();
	}
	std::string source() { return "ubi" + std::to_string(vol->ubi_num) + ":rootfs"; }
	// The flash the workload runs on.
	enum flash_mtd::kind kind = flash_mtd::NOR;
	u32 eraseblock = 0x10000;
	const char *image = UBIFS_IMAGE_EMPTY;
	ubifs_volume *fresh_volume(const bytes *data, const bytes *oob)
	{
		auto v = std::make_unique<ubifs_volume>(kind, 64 * (u64)eraseblock, eraseblock, data ? nullptr : image);
		if (data) {
			v->flash->contents() = *data;
			v->flash->ram.oob = *oob;
		}
		EXPECT_EQ(v->attach(), 0);
		ubi_close_volume(v->desc);
		v->desc = nullptr;
		volumes.push_back(std::move(v));
		return volumes.back().get();
	}
	void start()
	{
		vol = fresh_volume(nullptr, nullptr);
		sb = mount_ubifs_src(this, source(), 0);
		ASSERT_FALSE(IS_ERR(sb)) << log.joined();
		may.clear();
		now.clear();
		xattr_durable = false;
	}
	// The model's cut, or the file system's own emulated one.
	bool power_lost() { return vol->flash->power_lost || (sb && dbg_is_power_cut(info(sb))); }

	// Where the uncut run's first commit has ended: the flash operations up
	// to the end of the step it finished in; -1 while none has.
	long first_commit_ops = -1;
	unsigned long long cmt_at_start = 0;
	long ops_base = 0;
	// The uncut run's erases, by operation number counted from the workload's start.
	static inline std::vector<long> *erase_ops = nullptr;
	static inline int (*erase_below)(struct mtd_info *, struct erase_info *) = nullptr;
	static inline long erase_base = 0;
	static int counting_erase(struct mtd_info *mtd, struct erase_info *instr)
	{
		if (erase_ops)
			erase_ops->push_back(flash_mtd::of(mtd)->op_count + 1 - erase_base);
		return erase_below(mtd, instr);
	}

	// ---- The VFS calls the workload makes ----
	struct dentry *at(const std::string &name) { return ktest_fs_lookup(sb->s_root, name.c_str()); }
	template <typename F> int in_root(const std::string &name, F op)
	{
		struct dentry *d = at(name);
		if (IS_ERR(d))
			return (int)PTR_ERR(d);
		struct inode *dir = d_inode(sb->s_root);
		inode_lock(dir);
		int err = op(dir, d);
		inode_unlock(dir);
		dput(d);
		return err;
	}
	int create(const std::string &name)
	{
		return in_root(name, [&](struct inode *dir, struct dentry *d) {
			return vfs_create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
		});
	}
	int unlink(const std::string &name)
	{
		return in_root(name, [&](struct inode *dir, struct dentry *d) {
			return vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
		});
	}
	int rename(const std::string &from, const std::string &to, unsigned int flags)
	{
		struct dentry *a = at(from), *b = at(to);
		struct rename_request rd = {};
		rd.src_idmap = rd.dst_idmap = &nop_mnt_idmap;
		rd.src_dir = rd.dst_dir = d_inode(sb->s_root);
		rd.src_dentry = a;
		rd.dst_dentry = b;
		rd.flags = flags;
		lock_rename(sb->s_root, sb->s_root);
		int err = vfs_rename(&rd);
		unlock_rename(sb->s_root, sb->s_root);
		dput(a);
		dput(b);
		return err;
	}
	// Writes buf at pos through the file's write path; with sync, fsync follows.
	int write(const std::string &name, loff_t pos, const bytes &buf, bool sync)
	{
		struct dentry *d = at(name);
		if (IS_ERR_OR_NULL(d) || !d_inode(d)) {
			if (!IS_ERR_OR_NULL(d))
				dput(d);
			return -ENOENT;
		}
		int err = write_dentry(d, pos, buf, sync);
		dput(d);
		return err;
	}
	int write_dentry(struct dentry *d, loff_t pos, const bytes &buf, bool sync)
	{
		struct inode *inode = d_inode(d);
		struct file filp = {};
		filp.f_path.dentry = d;
		filp.f_path.mnt = ktest_mount_new(sb, 0);
		filp.f_inode = inode;
		filp.f_mapping = inode->i_map;
		filp.f_op = inode->i_fops;
		filp.f_mode = FMODE_WRITE;
		struct kiocb iocb = {};
		iocb.ki_filp = &filp;
		iocb.ki_pos = pos;
		struct kvec vec = {(void *)buf.data(), buf.size()};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, buf.size());
		ssize_t n = filp.f_op->write_iter(&iocb, &iter);
		int err = n == (ssize_t)buf.size() ? 0 : n < 0 ? (int)n : -EIO;
		if (!err && sync)
			err = filp.f_op->fsync(&filp, 0, LLONG_MAX, 0);
		ktest_mount_free(filp.f_path.mnt);
		return err;
	}
	int truncate(const std::string &name, loff_t size)
	{
		struct dentry *d = at(name);
		struct inode *inode = d_inode(d);
		struct iattr attr = {};
		attr.ia_valid = ATTR_SIZE;
		attr.ia_size = size;
		inode_lock(inode);
		int err = inode->i_op->setattr(&nop_mnt_idmap, d, &attr);
		inode_unlock(inode);
		dput(d);
		return err;
	}

	// ---- The model ----
	// A change the workload made (believed done when the call returned with the power on).
	void changed(const std::string &name, state s)
	{
		if (!may.count(name))
			may[name] = {now.count(name) ? now[name] : std::nullopt};
		may[name].push_back(s);
		now[name] = s;
	}
	// Every path's current state is now the only one it may show.
	void durable_all()
	{
		for (auto &p : now)
			may[p.first] = {p.second};
	}
	void durable(const std::string &name) { may[name] = {now[name]}; }
	bytes cur(const std::string &name) { return now[name] ? *now[name] : bytes(); }
	static bytes with(bytes b, loff_t pos, const bytes &buf)
	{
		if (b.size() < (size_t)pos + buf.size())
			b.resize((size_t)pos + buf.size());
		std::copy(buf.begin(), buf.end(), b.begin() + pos);
		return b;
	}

	// One step: the change applied to the model first (the call may be cut
	// half way), then the call. Returns false once the power is gone.
	bool step(const std::function<int()> &call, const std::function<void()> &model, const std::function<void()> &on_done = nullptr)
	{
		if (power_lost())
			return false;
		model();
		int err = call();
		if (power_lost())
			return false;
		if (first_commit_ops < 0 && info(sb)->cmt_no > cmt_at_start)
			first_commit_ops = vol->flash->op_count - ops_base;
		EXPECT_EQ(err, 0) << log.joined();
		if (on_done)
			on_done();
		return !err;
	}
	bool sync_all()
	{
		return step(
			[&] {
				down_read(&sb->s_umount);
				int err = sync_filesystem(sb);
				up_read(&sb->s_umount);
				return err;
			},
			[] {}, [&] { durable_all(); });
	}

	void workload()
	{
		bytes a = pattern(10000, 1);
		if (!step([&] { return create("a"); }, [&] { changed("a", bytes()); }))
			return;
		if (!step([&] { return write("a", 0, a, true); }, [&] { changed("a", a); }, [&] { durable("a"); }))
			return;
		if (!step([&] { return create("b"); }, [&] { changed("b", bytes()); }))
			return;
		if (!step([&] { return write("b", 0, pattern(3 * 4096 + 17, 2), false); },
			  [&] { changed("b", pattern(3 * 4096 + 17, 2)); }))
			return;
		if (!sync_all())
			return;
		// Overwrite of block 1 of a, never synced until the rename's sync.
		if (!step([&] { return write("a", 4096, pattern(4096, 3), false); },
			  [&] { changed("a", with(cur("a"), 4096, pattern(4096, 3))); }))
			return;
		// Files enough for several commits and, rewritten, garbage collection.
		for (int round = 0; round < 3; round++)
			for (int i = 0; i < 4; i++) {
				std::string name = "big" + std::to_string(i);
				bytes data = pattern(160 * 1024 + i * 1000, (u8)(10 + round * 4 + i));
				if (!round && !step([&] { return create(name); }, [&] { changed(name, bytes()); }))
					return;
				if (!step([&] { return write(name, 0, data, i % 2 == 0); }, [&] { changed(name, data); },
					  [&] {
						  if (i % 2 == 0)
							  durable(name);
					  }))
					return;
				if (i == 3 && !sync_all())
					return;
			}
		// A rename leaving a whiteout in place of the old name.
		if (!step([&] { return rename("a", "a2", RENAME_WHITEOUT); },
			  [&] {
				  changed("a2", now["a"]);
				  changed("a", special);
			  }))
			return;
		if (!sync_all())
			return;
		// An unlinked file held open: an orphan until the last reference goes.
		if (!step([&] { return create("c"); }, [&] { changed("c", bytes()); }))
			return;
		if (!step([&] { return write("c", 0, pattern(9000, 5), true); }, [&] { changed("c", pattern(9000, 5)); },
			  [&] { durable("c"); }))
			return;
		{
			struct dentry *d = at("c");
			open_orphan = igrab(d_inode(d));
			orphan_ino = open_orphan->i_number;
			dput(d);
		}
		if (!step([&] { return unlink("c"); }, [&] { changed("c", std::nullopt); }))
			return;
		if (!sync_all())
			return;
		// Truncation inside a block, and an attribute.
		if (!step([&] { return truncate("b", 5000); }, [&] {
				  bytes b = cur("b");
				  b.resize(5000);
				  changed("b", b);
			  }))
			return;
		if (!step([&] {
				  struct dentry *d = at("a2");
				  int err = vfs_setxattr(&nop_mnt_idmap, d, "user.k", "value", 5, 0);
				  dput(d);
				  return err;
			  },
			  [] {}))
			return;
		if (!sync_all())
			return;
		xattr_durable = true;
		if (!step([&] { return write("b", 100, pattern(300, 6), false); },
			  [&] { changed("b", with(cur("b"), 100, pattern(300, 6))); }))
			return;
	}

	// What a path reads back on the mounted instance.
	state read_back(const std::string &name)
	{
		struct dentry *d = at(name);
		EXPECT_FALSE(IS_ERR(d)) << name;
		if (IS_ERR_OR_NULL(d))
			return std::nullopt;
		if (!d_inode(d)) {
			dput(d);
			return std::nullopt;
		}
		struct inode *inode = d_inode(d);
		state s = S_ISREG(inode->i_mode) ? state(read_file(inode)) : state(special);
		dput(d);
		return s;
	}
	// Each 4096-byte block of got is that block of one of the states, or zeros.
	static bool blocks_of(const bytes &got, const std::vector<state> &states)
	{
		size_t max = 0;
		for (const state &s : states)
			if (s && *s != special)
				max = std::max(max, s->size());
		if (got.size() > max)
			return false;
		for (size_t off = 0; off < got.size(); off += 4096) {
			size_t n = std::min<size_t>(4096, got.size() - off);
			bytes blk(got.begin() + off, got.begin() + off + n);
			bool ok = std::all_of(blk.begin(), blk.end(), [](u8 b) { return !b; });
			for (const state &s : states) {
				if (ok)
					break;
				if (!s || *s == special)
					continue;
				bytes want(n, 0);
				for (size_t i = 0; i < n && off + i < s->size(); i++)
					want[i] = (*s)[off + i];
				ok = want == blk;
			}
			if (!ok)
				return false;
		}
		return true;
	}
	void check_tree(const std::string &where)
	{
		for (auto &p : may) {
			const std::vector<state> &states = p.second;
			state got = read_back(p.first);
			if (states.size() == 1) {
				EXPECT_EQ(got.has_value(), states[0].has_value()) << where << ": " << p.first;
				if (got && states[0])
					EXPECT_TRUE(*got == *states[0]) << where << ": " << p.first << " size " << got->size()
									<< " durable size " << states[0]->size();
				continue;
			}
			if (!got) {
				EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const state &s) { return !s; }))
					<< where << ": " << p.first << " lost";
				continue;
			}
			if (*got == special) {
				EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const state &s) { return s && *s == special; }))
					<< where << ": " << p.first;
				continue;
			}
			EXPECT_TRUE(blocks_of(*got, states)) << where << ": " << p.first << " torn, size " << got->size();
		}
		if (xattr_durable) {
			struct dentry *d = at("a2");
			char value[8] = {};
			EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.k", value, sizeof(value)), 5) << where;
			EXPECT_STREQ(value, "value") << where;
			dput(d);
		}
		if (orphan_ino) {
			struct inode *inode = ubifs_iget(sb, orphan_ino);
			EXPECT_TRUE(IS_ERR(inode)) << where << ": the unlinked inode " << orphan_ino << " survived";
			if (!IS_ERR(inode))
				iput(inode);
		}
	}

	// The strict scan replay tries first reports the damage recovery then
	// repairs; no other error may appear.
	static bool only_scan_errors(const std::string &text)
	{
		static const char *const allowed[] = {"bad node", "garbage", "corruption ", "corrupt empty space",
						      "scanning failed"};
		size_t at = 0;
		while ((at = text.find("UBIFS error", at)) != std::string::npos) {
			size_t end = text.find('\n', at);
			std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
			at += 11;
			if (std::none_of(std::begin(allowed), std::end(allowed),
					 [&](const char *a) { return line.find(a) != std::string::npos; }))
				return false;
		}
		return true;
	}

	// The instance dropped with the power gone (nothing it writes reaches the
	// flash), UBI attached again to the flash as the power left it, and a
	// read-write mount with the checks on.
	void power_on_again(const std::string &where)
	{
		ASSERT_TRUE(power_lost());
		bytes data = vol->flash->contents(), oob = vol->flash->ram.oob;
		if (open_orphan)
			iput(open_orphan);
		open_orphan = nullptr;
		umount(sb);
		sb = nullptr;
		ASSERT_TRUE(vol->flash->contents() == data) << where << ": written with the power gone";
		volumes.clear();
		vol = fresh_volume(&data, &oob);
		ASSERT_FALSE(HasFatalFailure()) << where;

		ubifs_dbg.chk_fs = ubifs_dbg.chk_index = ubifs_dbg.chk_lprops = ubifs_dbg.chk_orph = 1;
		log.clear();
		sb = mount_ubifs_src(this, source(), 0);
		ASSERT_FALSE(IS_ERR(sb)) << where << ": " << PTR_ERR(sb) << "\n" << log.joined();
		EXPECT_TRUE(log.contains("recovery needed")) << where << "\n" << log.joined();
		EXPECT_TRUE(log.contains("recovery completed")) << where;
		EXPECT_TRUE(only_scan_errors(log.joined())) << where << "\n" << log.joined();
		EXPECT_FALSE(log.contains("UBIFS assert failed")) << where << "\n" << log.joined();
		check_tree(where);
		// A commit now runs the properties and index checks over what recovery left.
		EXPECT_EQ(ubifs_run_commit(info(sb)), 0) << where << "\n" << log.joined();
		umount(sb);
		log.clear();
		sb = mount_ubifs_src(this, source(), 0);
		ASSERT_FALSE(IS_ERR(sb)) << where << ": " << PTR_ERR(sb) << "\n" << log.joined();
		EXPECT_FALSE(log.contains("recovery needed")) << where << ": the second mount\n" << log.joined();
		EXPECT_FALSE(log.contains("UBIFS error")) << where << "\n" << log.joined();
		check_tree(where + ", second mount");
		umount(sb);
		sb = nullptr;
		ubifs_dbg.chk_fs = ubifs_dbg.chk_index = ubifs_dbg.chk_lprops = ubifs_dbg.chk_orph = 0;
		volumes.clear();
	}

	// Cuts at every operation of the workload's start, then at stride over the rest.
	void sweep(long first, long cuts_after, size_t erase_cuts)
	{
	// The operations the workload makes when nothing cuts it.
	start();
	ASSERT_FALSE(HasFatalFailure());
	long base = vol->flash->op_count;
	ops_base = erase_base = base;
	cmt_at_start = info(sb)->cmt_no;
	first_commit_ops = -1;
	std::vector<long> erases;
	erase_ops = &erases;
	erase_below = vol->flash->mtd()->erase;
	vol->flash->mtd()->erase = counting_erase;
	workload();
	vol->flash->mtd()->erase = erase_below;
	erase_ops = nullptr;
	long total = vol->flash->op_count - base;
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_GT(total, 20);
	// The whole first commit is cut at every operation.
	ASSERT_GT(first_commit_ops, 0) << "the workload never committed";
	first = std::max(first, first_commit_ops);
	std::erase_if(erases, [&](long op) { return op > total; });
	ASSERT_FALSE(erases.empty()) << "the workload never erased";
	if (open_orphan)
		iput(open_orphan);
	open_orphan = nullptr;
	umount(sb);
	volumes.clear();

	// Every operation of the beginning, then a stride over the rest.
	std::vector<long> points;
	for (long op = 1; op <= std::min(total, first); op++)
		points.push_back(op);
	for (long op = first + 1; op <= total; op += std::max(1L, total / cuts_after))
		points.push_back(op);
	// Half erases: each erase of the workload (one kind of cut is enough, an erase has no prefix).
	std::vector<long> half_erases;
	for (size_t i = 0; i < erases.size(); i += std::max<size_t>(1, erases.size() / erase_cuts))
		half_erases.push_back(erases[i]);
	std::printf("%ld operations, the first commit within the first %ld, %zu erases; %zu cut points, %zu half erases\n",
		    total, first_commit_ops, erases.size(), points.size(), half_erases.size());
	std::vector<std::pair<long, int>> runs;
	for (long op : points)
		for (int kind = 0; kind < 2; kind++)
			runs.push_back({op, kind});
	for (long op : half_erases)
		runs.push_back({op, 2});
	for (auto [op, kind] : runs) {
			std::string where = "cut at operation " + std::to_string(op) + " of " + std::to_string(total) +
					    (kind == 2 ? " (an erase, half done)" : kind ? " with a random tail" : " after a prefix");
			SCOPED_TRACE(where);
			start();
			ASSERT_FALSE(HasFatalFailure());
			vol->flash->cut_at_op = vol->flash->op_count + op;
			vol->flash->cut_prefix = (size_t)(op * 37 % 600);
			vol->flash->cut_random_tail = kind == 1;
			vol->flash->cut_seed = (unsigned int)op;
			orphan_ino = 0;
			// A half-erase run notes its own erases, to show the cut fell on one.
			std::vector<long> run_erases;
			erase_ops = kind == 2 ? &run_erases : nullptr;
			erase_base = vol->flash->op_count;
			erase_below = vol->flash->mtd()->erase;
			vol->flash->mtd()->erase = counting_erase;
			workload();
			vol->flash->mtd()->erase = erase_below;
			erase_ops = nullptr;
			if (!power_lost()) {
				// The workload's flash operations can differ from the uncut run's: the end is past the cut.
				volumes.clear();
				continue;
			}
			if (kind == 2)
				EXPECT_TRUE(std::count(run_erases.begin(), run_erases.end(), op)) << where << ": not an erase";
			power_on_again(where);
			if (HasFailure())
				return;
		}
	}

	// The file system's own power-cut emulation, seeded, over the same
	// workload; where it has not cut by the end, rewrites go on until it does,
	// a second of the clock passing before each (the emulation may wait up
	// to a minute before it cuts).
	void emulated(u64 seed)
	{
		std::string where = "emulated power cut, seed " + std::to_string(seed);
		SCOPED_TRACE(where);
		start();
		ASSERT_FALSE(HasFatalFailure());
		random_seed(seed);
		info(sb)->dbg->tst_rcvry = 1;
		orphan_ino = 0;
		workload();
		for (int round = 0; !power_lost() && round < 3000; round++) {
			ktest_tick(msecs_to_jiffies(1000));
			if (power_lost())
				break;
			std::string name = "big" + std::to_string(round % 4);
			bytes data = pattern(64 * 1024, (u8)(100 + round));
			if (!step([&] { return write(name, 0, data, true); }, [&] { changed(name, with(cur(name), 0, data)); },
				  [&] { durable(name); }))
				break;
		}
		ASSERT_TRUE(power_lost()) << where << ": the emulation never cut\n" << log.joined();
		EXPECT_TRUE(log.contains("========== Power cut emulated ==========")) << where;
		EXPECT_FALSE(vol->flash->power_lost) << where << ": the model cut, not the emulation";
		power_on_again(where);
	}
};

TEST_F(powercut, every_cut_of_the_workload_on_nor_recovers_what_was_synced)
{
	sweep(40, 60, 40);
}

TEST_F(powercut, the_emulated_power_cut_with_ten_seeds_recovers_what_was_synced)
{
	for (u64 seed = 1; seed <= 10 && !HasFailure(); seed++)
		emulated(seed);
}

TEST_F(powercut, every_cut_of_the_workload_on_nand_recovers_what_was_synced)
{
	kind = flash_mtd::NAND;
	eraseblock = 0x20000;
	image = UBIFS_IMAGE_NAND;
	sweep(20, 30, 20);
}

} // namespace

// JFFS2 across power cuts, on NOR (bit-writeable, no buffer) and NAND
// (write buffer): a scripted workload of creates, appends around a page,
// overwrites, truncates, renames, unlinks and syncs is cut at every Nth
// programmed byte and at every erase (before it and half way through). Each
// cut medium must mount, pass the accounting check and hold every call that
// had returned (with its sync) exactly; the call the power went in may show
// its old or its new bytes, never anything else, and a rename never leaves
// neither name. A second cut during the collection passes after the remount
// must be survived the same way. Media written without a cut pass the
// independent jffs2dump check.
#include <cstdio>
#include <functional>
#include <map>

#include "dir_env.h"

#include <zelvo/jiffies.h>

namespace {

using namespace jffs2_dir_env;

using tree = std::map<std::string, std::vector<u8>>;

struct powercut : mounted {
	struct step {
		std::function<int(powercut &)> run;
		std::function<void(tree &)> apply;
		// For a rename: the names one of which must stay.
		std::string from, to;
	};
	std::vector<step> steps;

	void SetUp() override { jiffies = 1; }
	void begin(enum flash_mtd::kind kind)
	{
		// The image's nodes make it a file system from the first cut on: a medium
		// the power left with no node at all is refused at mount, by design.
		flash = std::make_unique<two_parts>(kind, 1u << 20, jffs2_media::read_file(JFFS2_VFS_IMAGE));
		remount_all();
		jffs2_stop_gc_thread(sbi(sb));
	}
	// The stopped system is unmounted while the power is still gone (every
	// write and read fails), then the medium as the power left it is
	// mounted again.
	void power_on_again()
	{
		std::vector<u8> data = flash->flash.ram.data, oob = flash->flash.ram.oob;
		flash->flash.power_lost = true;
		umount(sb);
		sb = nullptr;
		flash->flash.power_lost = false;
		flash->flash.power_budget = -1;
		flash->flash.erase_power_budget = -1;
		flash->flash.cut_mid_erase = false;
		EXPECT_EQ(flash->flash.ram.data, data) << "written with the power gone";
		flash->flash.ram.data = data;
		flash->flash.ram.oob = oob;
		remount_all();
		jffs2_stop_gc_thread(sbi(sb));
	}
	int sync() { return sb->s_op->sync_fs(sb, 1); }
	int fsync(const std::string &path)
	{
		struct dentry *d = walk(path);
		if (IS_ERR(d) || !d_inode(d))
			return -ENOENT;
		struct file f{};
		f.f_inode = d_inode(d);
		f.f_mapping = d_inode(d)->i_map;
		f.f_path = {&mnt, d};
		int ret = d_inode(d)->i_fops->fsync(&f, 0, LLONG_MAX, 0);
		dput(d);
		return ret;
	}
	int truncate(const std::string &path, loff_t size)
	{
		struct dentry *d = walk(path);
		if (IS_ERR(d) || !d_inode(d))
			return -ENOENT;
		struct iattr ia{};
		ia.ia_valid = ATTR_SIZE;
		ia.ia_size = size;
		inode_lock(d_inode(d));
		int ret = notify_change(&nop_mnt_idmap, d, &ia, nullptr);
		inode_unlock(d_inode(d));
		dput(d);
		return ret;
	}
	int put(const std::string &path, loff_t pos, const std::vector<u8> &data)
	{
		long n = write(path, pos, data);
		return n == (long)data.size() ? 0 : (n < 0 ? (int)n : -EIO);
	}

	// The workload; each step's model change is what a completed call leaves.
	void script()
	{
		auto file = [this](std::string path) {
			steps.push_back({[=](powercut &t) { return t.create(path); },
					 [=](tree &m) { m[path] = {}; }, "", ""});
		};
		auto write_at = [this](std::string path, size_t pos, size_t len, u32 seed) {
			auto data = noise(len, seed);
			steps.push_back({[=](powercut &t) { return t.put(path, (loff_t)pos, data); },
					 [=](tree &m) {
						 auto &f = m[path];
						 if (f.size() < pos + len)
							 f.resize(pos + len, 0);
						 std::copy(data.begin(), data.end(), f.begin() + (long)pos);
					 },
					 "", ""});
		};
		auto cut_to = [this](std::string path, size_t size) {
			steps.push_back({[=](powercut &t) { return t.truncate(path, (loff_t)size); },
					 [=](tree &m) { m[path].resize(size, 0); }, "", ""});
		};
		auto rename_to = [this](std::string from, std::string to) {
			steps.push_back({[=](powercut &t) { return t.rename(from, to); },
					 [=](tree &m) {
						 m[to] = m[from];
						 m.erase(from);
					 },
					 from, to});
		};
		auto remove = [this](std::string path) {
			steps.push_back({[=](powercut &t) { return t.unlink(path); }, [=](tree &m) { m.erase(path); },
					 "", ""});
		};
		auto fsync_of = [this](std::string path) {
			steps.push_back({[=](powercut &t) { return t.fsync(path); }, [](tree &) {}, "", ""});
		};

		steps.push_back({[](powercut &t) { return t.mkdir("w"); }, [](tree &) {}, "", ""});
		steps.push_back({[](powercut &t) { return t.mkdir("w/d"); }, [](tree &) {}, "", ""});
		file("w/a");
		write_at("w/a", 0, 4000, 1);
		write_at("w/a", 4000, 4100, 2);
		fsync_of("w/a");
		file("w/d/b");
		write_at("w/d/b", 0, 5000, 3);
		write_at("w/a", 1000, 3000, 4);
		rename_to("w/a", "w/d/c");
		cut_to("w/d/b", 1234);
		file("w/e");
		write_at("w/e", 0, 9000, 5);
		remove("w/d/b");
		write_at("w/d/c", 8100, 4096, 6);
		fsync_of("w/d/c");
		rename_to("w/e", "w/a");
		for (u32 i = 0; i < 6; i++)
			write_at("w/a", 0, 8192, 10 + i);
		write_at("w/a", 20000, 100, 20);
		cut_to("w/d/c", 3000);
		file("w/d/f");
		write_at("w/d/f", 0, 4096 * 3 + 5, 21);
		rename_to("w/d/f", "w/f");
		remove("w/a");
	}

	// What the workload's part of the tree holds: every regular file in w and w/d.
	tree held()
	{
		tree out;
		// w/d is only looked at once w is there.
		for (const std::string &dir : {std::string("w"), std::string("w/d")}) {
			if (!exists(dir))
				break;
			for (auto &name : names(dir)) {
				std::string path = dir + "/" + name;
				struct inode *inode = inode_at(path);
				bool reg = inode && S_ISREG(inode->i_mode);
				if (inode)
					iput(inode);
				if (reg)
					out[path] = read(path);
			}
		}
		return out;
	}

	// The medium after a cut in step at (steps before it done and synced) holds exactly what they left, give or take that step.
	void check(size_t at, const tree &before, const tree &after, const std::string &where)
	{
		SCOPED_TRACE(where);
		for (u32 i = 0; i < sbi(sb)->nr_blocks; i++)
			jffs2_dbg_acct_sanity_check(sbi(sb), &sbi(sb)->blocks[i]);
		tree now = held();
		std::map<std::string, int> all;
		for (const tree *t : {&before, &after, (const tree *)&now})
			for (auto &[k, v] : *t)
				all[k]++;
		for (auto &[path, unused] : all) {
			(void)unused;
			bool in_now = now.count(path), in_before = before.count(path), in_after = after.count(path);
			ASSERT_TRUE(in_now ? (in_before || in_after) : (!in_before || !in_after))
				<< path << " present " << in_now << " at step " << at;
			if (!in_now)
				continue;
			const auto &got = now.at(path);
			static const std::vector<u8> none;
			const auto &old = in_before ? before.at(path) : none;
			const auto &neu = in_after ? after.at(path) : none;
			size_t lo = std::min(old.size(), neu.size()), hi = std::max(old.size(), neu.size());
			ASSERT_TRUE(got.size() >= lo && got.size() <= hi)
				<< path << " size " << got.size() << " not in " << lo << ".." << hi << " at step " << at;
			for (size_t i = 0; i < got.size(); i++) {
				// Past the old end, a byte the cut call did not reach reads as a hole.
				bool ok = (i < old.size() && got[i] == old[i]) || (i < neu.size() && got[i] == neu[i]) ||
					  (i >= old.size() && got[i] == 0);
				ASSERT_TRUE(ok) << path << " byte " << i << " at step " << at;
			}
		}
		if (at < steps.size() && !steps[at].from.empty())
			EXPECT_TRUE(exists(steps[at].from) || exists(steps[at].to)) << "neither name at step " << at;
	}

	// Runs the workload from the start; the step the power went in (steps.size() if none).
	size_t run(std::vector<tree> *states)
	{
		tree m;
		if (states)
			states->assign(1, m);
		for (size_t i = 0; i < steps.size(); i++) {
			if (steps[i].run(*this) || sync())
				return i;
			steps[i].apply(m);
			if (states)
				states->push_back(m);
		}
		return steps.size();
	}

	// Collection passes until the power goes or a number of them ran.
	void collect(int passes)
	{
		for (int i = 0; i < passes && !flash->flash.power_lost; i++)
			if (jffs2_garbage_collect_pass(sbi(sb)) == -EIO && !flash->flash.power_lost)
				break;
	}

	void all_cuts(enum flash_mtd::kind kind)
	{
		script();
		// A run without a cut: the expected trees, the bytes programmed and the erases done.
		begin(kind);
		long start_erases = flash->flash.erases;
		flash->flash.power_budget = 1L << 30;
		std::vector<tree> states;
		ASSERT_EQ(run(&states), steps.size());
		long programmed = (1L << 30) - flash->flash.power_budget;
		long erases = flash->flash.erases - start_erases;
		collect(200);
		long total_erases = flash->flash.erases - start_erases;
		flash->flash.power_budget = -1;
		power_on_again();
		check(steps.size(), states.back(), states.back(), "no cut");
		ASSERT_GT(programmed, 20000);
		ASSERT_GT(total_erases, erases);

		struct cut {
			long bytes, erase;
			bool mid;
		};
		std::vector<cut> cuts;
		for (long b = 1; b < programmed; b += programmed / 40 + 1)
			cuts.push_back({b, -1, false});
		for (long e = 0; e < erases; e++) {
			cuts.push_back({-1, e, false});
			cuts.push_back({-1, e, true});
		}
		for (size_t k = 0; k < cuts.size(); k++) {
			const cut &ct = cuts[k];
			std::string where = ct.bytes >= 0 ? "cut after " + std::to_string(ct.bytes) + " bytes"
							  : std::string(ct.mid ? "cut in" : "cut before") + " erase " +
								    std::to_string(ct.erase);
			SCOPED_TRACE(where);
			log.clear();
			if (sb)
				umount(sb);
			sb = nullptr;
			flash.reset();
			begin(kind);
			flash->flash.power_budget = ct.bytes;
			flash->flash.erase_power_budget = ct.erase;
			flash->flash.cut_mid_erase = ct.mid;
			size_t at = run(nullptr);
			if (at == steps.size()) {
				// The cut falls in erases of collection after the workload.
				collect(200);
			}
			power_on_again();
			const tree &before = states[at];
			const tree &after = states[std::min(at + 1, states.size() - 1)];
			check(at, before, after, where);
			if (HasFatalFailure())
				return;
			// A second cut while the remounted system collects.
			tree now = held();
			flash->flash.power_budget = (long)(k * 997 % 6000) + 1;
			collect(100);
			power_on_again();
			check(steps.size(), now, now, where + ", again in collection");
			if (HasFatalFailure())
				return;
		}
	}

	// The independent checker's verdict on the medium: its complaints.
	std::string jffs2dump_complaints()
	{
		char name[] = "/tmp/jffs2_powercut_XXXXXX";
		int fd = mkstemp(name);
		EXPECT_GE(fd, 0);
		auto bytes = medium();
		EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		::close(fd);
		std::string cmd = std::string(JFFS2DUMP) + " -b -c " + name;
		FILE *p = popen(cmd.c_str(), "r");
		EXPECT_NE(p, nullptr);
		std::string out, line;
		char buf[512];
		size_t nodes = 0;
		while (p && fgets(buf, sizeof(buf), p)) {
			line = buf;
			if (line.find("node at") != std::string::npos)
				nodes++;
			if (line.find("Wrong") != std::string::npos || line.find("rror") != std::string::npos)
				out += line;
		}
		EXPECT_EQ(p ? pclose(p) : -1, 0);
		::unlink(name);
		EXPECT_GT(nodes, 20u) << "the checker saw no nodes";
		return out;
	}

	void clean_medium_passes_the_checker(enum flash_mtd::kind kind)
	{
		script();
		begin(kind);
		ASSERT_EQ(run(nullptr), steps.size());
		collect(200);
		umount(sb);
		sb = nullptr;
		EXPECT_EQ(jffs2dump_complaints(), "");
	}
};

TEST_F(powercut, nor_loses_nothing_committed_at_any_cut) { all_cuts(flash_mtd::NOR); }

TEST_F(powercut, nand_loses_nothing_committed_at_any_cut) { all_cuts(flash_mtd::NAND); }

TEST_F(powercut, media_written_here_pass_the_independent_checker)
{
	clean_medium_passes_the_checker(flash_mtd::NOR);
	flash.reset();
	steps.clear();
	clean_medium_passes_the_checker(flash_mtd::NAND);
}

} // namespace

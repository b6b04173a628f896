/*
 * Shared helpers of the device-tree tests: dtc-made blobs loaded into
 * exactly sized buffers (so that ASan sees any read past the blob's end),
 * the kernel log captured through a console, and the tree's global state
 * put back between tests.
 */
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>

#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/of_tree.h"

#include <libfdt.h>
#include <zelvo/sprintf.h>
#include <zelvo/list.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>

namespace oftest {

using oftree::Blob;
using oftree::MemblockSnapshot;
using oftree::allocations;
using oftree::free_allocations;
using oftree::reset_tree;
using oftree::tree_alloc;
using oftree::unflatten_live;

inline std::vector<uint8_t> read_file(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline Blob load(const char *path) { return Blob::of(read_file(path)); }

// A copy with room to grow, for edits through libfdt; packed afterwards.
inline Blob edit(const Blob &in, const std::function<void(void *)> &fn)
{
	std::vector<uint8_t> buf(in.len + 8192);
	EXPECT_EQ(fdt_open_into(in.data(), buf.data(), (int)buf.size()), 0);
	fn(buf.data());
	EXPECT_EQ(fdt_pack(buf.data()), 0);
	buf.resize(fdt_totalsize(buf.data()));
	return Blob::of(buf);
}

// Edited copies of a board tree, expanded as start-up would and kept while
// the live tree points into them.
struct LiveTrees {
	std::vector<Blob> blobs;
	void expand(const Blob &board, const std::function<void(void *)> &fn)
	{
		Blob b = fn ? edit(board, fn) : Blob::of(board.bytes());
		ASSERT_NE(unflatten_live(b), nullptr);
		blobs.push_back(std::move(b));
	}
	void clear() { blobs.clear(); }
};

/* The kernel log since the last log_capture(), one record per line. */
inline KlogCapture &log_capture_state()
{
	static KlogCapture capture;
	return capture;
}

inline void log_capture() { log_capture_state().clear(); }

inline std::string log_text()
{
	std::string text;
	for (const std::string &t : log_capture_state().texts())
		text += t + "\n";
	return text;
}

// What the kernel's formatting prints for a node ("%pOF") and a physical
// address ("%pa"), so that expected messages follow it exactly.
inline std::string node_text(const struct device_node *np)
{
	char buf[256];
	snprintf(buf, sizeof(buf), "%pOF", np);
	return buf;
}

inline std::string pa_text(phys_addr_t addr)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%pa", &addr);
	return buf;
}

// A node of the live tree by path, failing the test when it is missing.
inline struct device_node *node_at(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

inline bool log_has(const std::string &s) { return log_text().find(s) != std::string::npos; }
inline size_t log_count(const std::string &s)
{
	std::string text = log_text();
	size_t n = 0;
	for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1))
		n++;
	return n;
}

inline std::vector<std::pair<u32, u32>> ranges_of(const memblock_ranges &r)
{
	std::vector<std::pair<u32, u32>> v;
	for (unsigned long i = 0; i < r.cnt; i++)
		if (r.regions[i].size)
			v.push_back({r.regions[i].base, r.regions[i].size});
	return v;
}

inline std::string full_path(const struct device_node *np)
{
	if (!np)
		return "<null>";
	if (!np->parent)
		return "/";
	std::string p;
	for (; np->parent; np = np->parent)
		p = "/" + std::string(np->full_name) + p;
	return p;
}

} // namespace oftest

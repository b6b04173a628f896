/*
 * Device-tree state shared by the device-tree tests and fuzz targets, free
 * of any test framework: exactly sized heap copies of blobs (so that the
 * sanitizer sees a read past the end), the allocator the live tree is
 * expanded with (fresh memory filled with a pattern), the tree's globals
 * put back, and boot memory saved and restored around a scan.
 * Include after the system headers, like every kernel header.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <zelvo/list.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/of_reserved_mem.h>

namespace oftree {

// A blob in a heap buffer of exactly its length (malloc aligns it to at
// least 8 bytes), so that the first byte past its end is a red zone.
struct Blob {
	struct Free {
		void operator()(uint8_t *p) const { std::free(p); }
	};
	std::unique_ptr<uint8_t, Free> buf;
	size_t len = 0;
	void *data() { return buf.get(); }
	const void *data() const { return buf.get(); }
	std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buf.get(), buf.get() + len); }
	static Blob of(const uint8_t *p, size_t n)
	{
		Blob blob;
		blob.len = n;
		blob.buf.reset((uint8_t *)std::malloc(n ? n : 1));
		std::copy(p, p + n, blob.buf.get());
		return blob;
	}
	static Blob of(const std::vector<uint8_t> &b) { return of(b.data(), b.size()); }
};

/* Allocations of the expansion (start, size), freed with reset_tree(). */
inline std::vector<std::pair<void *, size_t>> &allocations()
{
	static std::vector<std::pair<void *, size_t>> v;
	return v;
}

/* Whether [p, p + n) lies inside one of the expansion's allocations. */
inline bool in_allocations(const void *p, size_t n)
{
	for (auto [a, size] : allocations()) {
		const uint8_t *q = (const uint8_t *)p, *start = (const uint8_t *)a;
		if (q >= start && n <= size && (size_t)(q - start) <= size - n)
			return true;
	}
	return false;
}

inline void *tree_alloc(u64 size, u64 align)
{
	void *p = nullptr;
	if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : (size_t)align, (size_t)size))
		return nullptr;
	// Fresh memory is not zero: code must not rely on what it was not promised.
	std::fill_n((uint8_t *)p, (size_t)size, 0xa5);
	allocations().push_back({p, (size_t)size});
	return p;
}

inline void free_allocations()
{
	for (auto [p, size] : allocations())
		std::free(p);
	allocations().clear();
}

/* The live tree's globals, cleared, and its memory freed. */
inline void reset_tree()
{
	of_root = nullptr;
	of_chosen = nullptr;
	of_aliases_node = nullptr;
	of_stdout_node = nullptr;
	of_stdout_options = nullptr;
	std::fill(std::begin(of_phandle_cache), std::end(of_phandle_cache), nullptr);
	INIT_LIST_HEAD(&of_alias_list);
	free_allocations();
}

// Expands a blob into the live tree, as start-up does, with the test's allocator.
inline struct device_node *unflatten_live(const Blob &blob)
{
	reset_tree();
	of_fdt_expand(blob.data(), nullptr, &of_root, tree_alloc, false);
	of_scan_aliases(tree_alloc);
	return of_root;
}

/* Boot memory, saved and put back around a scan. */
struct MemblockSnapshot {
	struct memblock saved;
	std::vector<memblock_range> memory, reserved;
	MemblockSnapshot()
		: saved(memblock),
		  memory(memblock.memory.regions, memblock.memory.regions + memblock.memory.max),
		  reserved(memblock.reserved.regions, memblock.reserved.regions + memblock.reserved.max)
	{
	}
	~MemblockSnapshot()
	{
		std::copy(memory.begin(), memory.end(), saved.memory.regions);
		std::copy(reserved.begin(), reserved.end(), saved.reserved.regions);
		memblock = saved;
	}
};

/* The early scan's state, as before any blob was seen. */
inline void reset_early_scan()
{
	fdt_boot_blob = nullptr;
	fdt_boot_blob_phys = 0;
	fdt_chosen_offset = -1;
	fdt_root_addr_cells = fdt_root_size_cells = 1;
	reserved_mem_count = 0;
}

} // namespace oftree

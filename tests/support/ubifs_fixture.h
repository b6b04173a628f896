/*
 * The flash file system's node layer over a real UBI volume: a flash
 * model (NOR or NAND rules, power cut, operation count) with a ubinize
 * image loaded, UBI attached over it by its own attach code, volume 0
 * opened read-write, and a per-mount record with the volume's geometry,
 * error counters, debug record and the three journal heads' buffers.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/flash_mtd.h"

#include "../../fs/ubifs/ubifs.h"

// UBI in the running system without a device tree: the file systems, the
// disk core, work queues, debugfs, the MTD core, kthreadd and UBI's start-up.
void ubifs_fixture_boot();

// The bytes of a file, or nothing.
std::vector<u8> ubifs_fixture_file(const char *path);

struct ubifs_volume {
	std::unique_ptr<flash_mtd> flash;
	int ubi_num = -1;
	struct ubi_volume_desc *desc = nullptr;
	struct ubifs_info *c = nullptr;
	// The master node's index size (after init_tnc).
	u64 index_size = 0;
	// A LEB-sized scan buffer.
	std::vector<u8> sbuf;

	// A flash of size bytes in eraseblocks of erasesize, holding image (a path, or null: erased).
	ubifs_volume(enum flash_mtd::kind kind, u64 size, u32 erasesize, const char *image = nullptr);
	~ubifs_volume();
	ubifs_volume(const ubifs_volume &) = delete;
	ubifs_volume &operator=(const ubifs_volume &) = delete;

	// Attaches UBI and opens volume 0 read-write; 0 or the error.
	int attach();
	// The per-mount record from the volume; min_io and max_write, when not 0, replace the flash's units.
	void init_info(int min_io = 0, int max_write = 0);
	// Area geometry, fanout and name hash from the superblock in LEB 0.
	void read_superblock_geometry();
	// What the properties tree needs of the superblock (counts, model, watermarks) and the master node
	// in LEB 1 (tree positions, totals), set as mount will set them; calls read_superblock_geometry.
	// The master node, or a zeroed one when it cannot be read.
	struct ubifs_mst_node read_lprops_geometry();
	// The index as mount leaves it: the root branch from the newest master
	// node, the cache empty, the znode sizes from the fanout.
	void init_tnc();
	// What the index changes and commit need, as a read-write mount leaves
	// them: the properties tree for writing, the index from the newest
	// master node with its head and size, the index reservation and the
	// commit buffers; calls init_tnc. With leb_cnt, the file system has
	// grown to that many LEBs, as mount grows it into a larger volume.
	void init_index_commit(int leb_cnt = 0);
	// What a commit and garbage collection need beyond init_index_commit, as a
	// read-write mount leaves them: the master node read, the log with its head
	// after the last reference, the GC LEB taken, the commit state and lock,
	// the list of collected index LEBs and the orphans with their buffer
	// (the area cleared). The properties totals change with the master's
	// growth rule: callers sum them again when they compare.
	void init_rw();
	bool rw = false;
	struct ubifs_wbuf *wbuf(int jhead) { return &c->jheads[jhead].wbuf; }
	// The volume's LEB bytes as UBI reads them.
	std::vector<u8> leb(int lnum, int offs = 0, int len = -1);
};

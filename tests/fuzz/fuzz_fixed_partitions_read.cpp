// The device-tree fixed-partitions reader over any tree: the first node
// compatible with "fixed-partitions" (else the root) becomes the disk's
// node, and the whole scan also matches its "partitions" children to the
// partitions made (from the medium's MBR when the node is no usable table).
//
// Input: a flattened tree (its header's total size is set to the input's).
//
// Invariants: as for every reader; the slots filled run from 1 without a
// gap; the scan's partitions lie inside the disk; nothing is left
// of the tree or the partitions afterwards.
#include "partitions_env.h"
#include "support/of_tree.h"

#include <libfdt.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/unaligned.h>

PARTITIONS_FUZZ_BOOT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64 * 1024)
		return 0;
	fuzz::NoLeaks no_leaks;
	std::vector<uint8_t> bytes(data, data + size);
	if (bytes.size() < sizeof(struct fdt_header))
		bytes.resize(sizeof(struct fdt_header));
	put_unaligned_be32((u32)bytes.size(), &bytes[4]);
	oftree::Blob blob = oftree::Blob::of(bytes);
	if (of_fdt_check_header(blob.data()))
		return 0;
	if (!oftree::unflatten_live(blob)) {
		oftree::reset_tree();
		return 0;
	}
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "fixed-partitions");
	struct device *ddev = disk_to_dev(&partfuzz::disk().disk);
	ddev->of_node = np ? np : of_root;
	// Behind a node that is no usable table, the medium's MBR gives
	// partitions for the node's "partitions" children to name.
	static u8 mbr[512];
	if (!mbr[510]) {
		for (int i = 0; i < 3; i++) {
			mbr[446 + 16 * i + 4] = 0x83;
			put_unaligned_le32(8 + 8 * i, mbr + 446 + 16 * i + 8);
			put_unaligned_le32(8, mbr + 446 + 16 * i + 12);
		}
		put_unaligned_le32(0x1234abcd, mbr + 440);
		mbr[510] = 0x55;
		mbr[511] = 0xaa;
	}
	partfuzz::set_medium(mbr, sizeof(mbr), 512);
	if (partfuzz::run_reader(fixed_partitions_read) == 1) {
		// One slot per child, in order from 1, none empty.
		int n = 1;
		while (n < PARTITION_SLOTS && partfuzz::slots()[n].size)
			n++;
		for (int m = n; m < PARTITION_SLOTS; m++)
			fuzz_check(!partfuzz::slots()[m].size, "slot %d after the empty slot %d", m, n);
	}
	partfuzz::check_scan();
	// The partitions point into the tree: they go first.
	ddev->of_node = nullptr;
	partfuzz::clear_partitions();
	oftree::reset_tree();
	return 0;
}

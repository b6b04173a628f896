// Partitions described by the disk's device-tree node ("fixed-partitions",
// the binding flash partitions use): each child gives a byte range in
// "reg", a "label" and optionally "read-only". Such a table wins over the
// medium's, as this reader runs first.
#include "check.h"

#include <zelvo/of.h>
#include <zelvo/string.h>

// The child's "reg" as an offset and a size in bytes, both multiples of a sector.
static bool fixed_partition_range(struct device_node *child, u64 *offset, u64 *size)
{
	int len, a_cells = of_n_addr_cells(child), s_cells = of_n_size_cells(child);
	const __be32 *reg = (const __be32 *)of_get_property(child, "reg", &len);

	// The counts come from the tree: their sum and the reads below are
	// formed only from sound ones.
	if (!reg || !of_cell_counts_valid(a_cells, s_cells) || len / 4 != a_cells + s_cells)
		return false;
	*offset = of_read_number(reg, a_cells);
	*size = of_read_number(reg + a_cells, s_cells);
	return !(*offset % PARTITION_SECTOR_BYTES) && *size && !(*size % PARTITION_SECTOR_BYTES);
}

int fixed_partitions_read(struct partition_scan_state *state)
{
	struct device_node *np = disk_to_dev(state->disk)->of_node, *child;
	u64 offset, size;
	int slot = 1;

	if (!np || !of_device_is_compatible(np, "fixed-partitions"))
		return 0;
	// One bad child makes the whole table unusable.
	for_each_child_of_node(np, child) {
		if (!fixed_partition_range(child, &offset, &size)) {
			of_node_put(child);
			return -1;
		}
	}
	for_each_child_of_node(np, child) {
		if (slot >= state->limit) {
			of_node_put(child);
			break;
		}
		struct partition_slot *p = &state->slots[slot];
		const char *name;

		fixed_partition_range(child, &offset, &size);
		record_partition(state, slot, offset / PARTITION_SECTOR_BYTES, size / PARTITION_SECTOR_BYTES);
		if (of_property_read_bool(child, "read-only"))
			p->flags |= ADDPART_FLAG_READONLY;
		if (of_property_read_string(child, "label", &name) && of_property_read_string(child, "name", &name))
			name = "";
		strscpy((char *)p->info.volname, name, sizeof(p->info.volname));
		partition_text_append(state, "(%s)", (const char *)p->info.volname);
		slot++;
	}
	partition_text_append(state, "\n");
	return 1;
}

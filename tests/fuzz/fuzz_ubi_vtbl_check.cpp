// UBI's volume-table check over any table bytes.
//
// Input: a flags byte (bit 0: 4 KiB NOR eraseblocks, 23 slots, else
// 64 KiB ones, 128 slots; bit 1: every record gets its right CRC, so that
// the checks behind the CRC are reached), then the table; slots the input
// does not reach hold the empty record.
//
// Invariants: the answer is 0, 1 or -22; 1 only when a record's CRC is
// wrong; 0 only for a table whose used records carry a name of exactly
// name_len bytes (1 to 127), an alignment of 1 or of the I/O unit up to
// the LEB size with its data_pad, a type, an update marker and a size the
// device holds, whose unused records are the empty record, and whose
// names are all different. The check never changes the table.
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "drivers/mtd/ubi/ubi_test.h"

#include <zelvo/errno.h>

using namespace ubitest;

namespace {

std::unique_ptr<device_under_test> devices[2];

device_under_test &device_of(int which)
{
	auto &d = devices[which];
	if (!d) {
		mtd_ram_geometry g = nor_geometry();
		if (which)
			g = {.size = 16 * 0x1000, .erasesize = 0x1000};
		d = std::make_unique<device_under_test>(mtd_ram::NOR, g, which);
		d->ubi->good_peb_count = 16;
		// Sets the geometry and the empty record's CRC; nothing is found.
		struct ubi_attach_info *ai = attach_info_alloc();
		fuzz_check(vtbl_read(d->ubi, ai) == -EINVAL, "vtbl_read found a table on erased flash");
		attach_info_destroy(ai);
	}
	return *d;
}

bool record_ok(const struct ubi_device *ubi, const struct ubi_vtbl_record &r)
{
	int reserved = (int)be32_to_cpu(r.reserved_pebs), alignment = (int)be32_to_cpu(r.alignment);
	int data_pad = (int)be32_to_cpu(r.data_pad), name_len = be16_to_cpu(r.name_len);
	if (!reserved)
		return !memcmp(&r, &vtbl_empty_record, sizeof(r));
	return reserved > 0 && reserved <= ubi->good_peb_count && alignment > 0 && alignment <= ubi->leb_size &&
	       (alignment == 1 || alignment % ubi->min_io_size == 0) && data_pad == ubi->leb_size % alignment &&
	       (r.vol_type == 1 || r.vol_type == 2) && r.upd_marker <= 1 && name_len >= 1 && name_len <= 127 &&
	       strnlen((const char *)r.name, 128) == (size_t)name_len;
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const u8 flags = data[0];
	device_under_test &d = device_of(flags & 1);
	struct ubi_device *ubi = d.ubi;
	data++;
	size--;

	// The table in an exactly sized heap copy.
	const size_t table_size = (size_t)ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE;
	std::unique_ptr<struct ubi_vtbl_record[]> table(new struct ubi_vtbl_record[ubi->vtbl_slots]);
	for (int i = 0; i < ubi->vtbl_slots; i++)
		table[i] = vtbl_empty_record;
	memcpy(table.get(), data, std::min(size, table_size));
	if (flags & 2)
		for (int i = 0; i < ubi->vtbl_slots; i++)
			table[i].crc = cpu_to_be32(vtbl_record_crc(&table[i]));
	std::vector<u8> before((u8 *)table.get(), (u8 *)table.get() + table_size);

	int r = vtbl_check(ubi, table.get());
	fuzz_check(r == 0 || r == 1 || r == -EINVAL, "vtbl_check: %d", r);
	fuzz_check(!memcmp(before.data(), table.get(), table_size), "vtbl_check changed the table");

	bool crc_bad = false;
	for (int i = 0; i < ubi->vtbl_slots; i++)
		crc_bad |= be32_to_cpu(table[i].crc) != vtbl_record_crc(&table[i]);
	fuzz_check((r == 1) == crc_bad || (r == -EINVAL && crc_bad), "vtbl_check: %d with CRCs %s", r,
		   crc_bad ? "bad" : "good");
	if (r)
		return 0;
	std::set<std::string> names;
	for (int i = 0; i < ubi->vtbl_slots; i++) {
		fuzz_check(record_ok(ubi, table[i]), "record %d passed malformed", i);
		if (table[i].reserved_pebs)
			fuzz_check(names.insert((const char *)table[i].name).second, "name of record %d twice", i);
	}
	return 0;
}

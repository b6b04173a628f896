// The PC partition table: four primary entries in sector 0 and a chain of
// extended boot records for the logical partitions (numbered from 5). Each
// partition's UUID is made from the disk signature and its number. GPT
// disks, AIX disks and bare FAT file systems are left alone.
#include "check.h"

#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/unaligned.h>

// A table entry, 16 bytes, little-endian.
struct mbr_entry {
	u8 boot_ind;
	u8 chs_start[3];
	u8 type;
	u8 chs_end[3];
	u8 start[4];
	u8 length[4];
};
static_assert(sizeof(struct mbr_entry) == 16);

// Sector 0 and every extended boot record share this layout.
struct mbr_sector {
	u8 aix_magic[4];
	u8 pad0[10];
	u8 fat_reserved[2];
	u8 fat_count;
	u8 pad1[4];
	u8 fat_media;
	u8 pad2[418];
	u8 disk_signature[4];
	u8 pad3[2];
	struct mbr_entry entries[4];
	u8 signature[2];
};
static_assert(sizeof(struct mbr_sector) == 512);
static_assert(offsetof(struct mbr_sector, fat_reserved) == 14);
static_assert(offsetof(struct mbr_sector, fat_count) == 16);
static_assert(offsetof(struct mbr_sector, fat_media) == 21);
static_assert(offsetof(struct mbr_sector, disk_signature) == 440);
static_assert(offsetof(struct mbr_sector, entries) == 446);
static_assert(offsetof(struct mbr_sector, signature) == 510);

static u32 entry_start(const struct mbr_entry *e) { return get_unaligned_le32(e->start); }
static u32 entry_length(const struct mbr_entry *e) { return get_unaligned_le32(e->length); }

enum {
	MBR_DOS_EXTENDED = 0x05,
	MBR_LINUX_SWAP = 0x82,
	MBR_LINUX_DATA = 0x83,
	MBR_LINUX_EXTENDED = 0x85,
	MBR_LINUX_LVM = 0x8e,
	MBR_WIN98_EXTENDED = 0x0f,
	MBR_DM6 = 0x54,
	MBR_EZD = 0x55,
	MBR_GPT_PROTECTIVE = 0xee,
	MBR_RAID_MEMBER = 0xfd,
};

static bool mbr_is_extended(u8 type) { return (type & 0x7f) == MBR_DOS_EXTENDED || type == MBR_WIN98_EXTENDED; }

static bool mbr_has_signature(const struct mbr_sector *s) { return s->signature[0] == 0x55 && s->signature[1] == 0xaa; }

static bool fat_media_valid(u8 media) { return media == 0xf0 || media >= 0xf8; }

// A FAT file system written straight onto the disk, without a table.
static bool mbr_looks_like_fat(const struct mbr_sector *s)
{
	return get_unaligned_le16(s->fat_reserved) && s->fat_count && fat_media_valid(s->fat_media);
}

static bool aix_type(u8 type)
{
	return mbr_is_extended(type) || type == MBR_LINUX_SWAP || type == MBR_LINUX_DATA || type == MBR_LINUX_LVM ||
	       type == MBR_RAID_MEMBER;
}

// An AIX disk: its magic, no entry of the types that a PC table would
// have, and the volume-group record in sector 7.
static bool mbr_is_aix(struct partition_scan_state *state, const struct mbr_sector *s)
{
	static const u8 magic[4] = { 0xc9, 0xc2, 0xd4, 0xc1 };
	static const u8 lvm[4] = { 0x5f, 0x4c, 0x56, 0x4d };
	struct table_sector handle;

	if (memcmp(s->aix_magic, magic, sizeof(magic)))
		return false;
	for (const struct mbr_entry &e : s->entries)
		if (aix_type(e.type))
			return false;
	const u8 *p = read_table_sector(state, 7, &handle);
	bool aix = p && !memcmp(p, lvm, sizeof(lvm));
	put_table_sector(&handle);
	return aix;
}

static void mbr_set_info(struct partition_scan_state *state, int n, u32 signature)
{
	if (n >= state->limit)
		return;
	struct partition_slot *slot = &state->slots[n];
	snprintf(slot->info.uuid, sizeof(slot->info.uuid), "%08x-%02x", signature, (unsigned int)n);
	slot->info.volname[0] = 0;
	slot->has_info = true;
}

// The logical partitions of the extended partition [first, first + size).
static void mbr_walk_extended(struct partition_scan_state *state, u64 first, u64 size, u32 signature,
			      unsigned int f)
{
	u64 this_sector = first, this_size = size;
	int loops = 0;

	for (;;) {
		struct table_sector handle;

		// A chain that links back into itself ends here.
		if (++loops > 100)
			return;
		if (state->next == state->limit)
			return;
		const struct mbr_sector *s = (const struct mbr_sector *)read_table_sector(state, this_sector, &handle);
		if (!s)
			return;
		if (!mbr_has_signature(s)) {
			put_table_sector(&handle);
			return;
		}
		for (int i = 0; i < 4; i++) {
			const struct mbr_entry *e = &s->entries[i];
			if (!entry_length(e) || mbr_is_extended(e->type))
				continue;
			u64 offset = (u64)entry_start(e) * f, len = (u64)entry_length(e) * f, abs = this_sector + offset;
			// The last two entries must stay inside their record and the extended partition.
			if (i >= 2 && (offset + len > this_size || abs < first || abs + len > first + size))
				continue;
			record_partition(state, state->next, abs, len);
			mbr_set_info(state, state->next, signature);
			if (e->type == MBR_RAID_MEMBER)
				state->slots[state->next].flags = ADDPART_FLAG_RAID;
			loops = 0;
			if (++state->next == state->limit) {
				put_table_sector(&handle);
				return;
			}
		}
		const struct mbr_entry *link = nullptr;
		for (const struct mbr_entry &e : s->entries) {
			if (entry_length(&e) && mbr_is_extended(e.type)) {
				link = &e;
				break;
			}
		}
		if (!link) {
			put_table_sector(&handle);
			return;
		}
		this_sector = first + (u64)entry_start(link) * f;
		this_size = (u64)entry_length(link) * f;
		put_table_sector(&handle);
	}
}

int mbr_read_table(struct partition_scan_state *state)
{
	unsigned int f = partition_sector_factor(state->disk);
	struct table_sector handle;
	int ret = 0;

	const struct mbr_sector *s = (const struct mbr_sector *)read_table_sector(state, 0, &handle);
	if (!s)
		return -1;
	if (mbr_is_aix(state, s)) {
		partition_text_append(state, " [AIX]");
		goto out;
	}
	if (!mbr_has_signature(s))
		goto out;
	for (int i = 0; i < 4; i++) {
		u8 ind = s->entries[i].boot_ind;
		if (ind == 0 || ind == 0x80)
			continue;
		if (i == 0 && mbr_looks_like_fat(s)) {
			partition_text_append(state, "\n");
			ret = 1;
		}
		goto out;
	}
	for (const struct mbr_entry &e : s->entries)
		if (e.type == MBR_GPT_PROTECTIVE)
			goto out;

	{
		u32 signature = get_unaligned_le32(s->disk_signature);
		state->next = 5;
		for (int slot = 1; slot <= 4; slot++) {
			const struct mbr_entry *e = &s->entries[slot - 1];
			if (!entry_length(e))
				continue;
			u64 start = (u64)entry_start(e) * f, size = (u64)entry_length(e) * f;
			if (mbr_is_extended(e->type)) {
				// A small placeholder, so that the extended partition can be found.
				u64 placeholder = f > 2 ? f : 2;
				record_partition(state, slot, start, size < placeholder ? size : placeholder);
				partition_text_append(state, " <");
				mbr_walk_extended(state, start, size, signature, f);
				partition_text_append(state, " >");
				continue;
			}
			record_partition(state, slot, start, size);
			mbr_set_info(state, slot, signature);
			if (e->type == MBR_RAID_MEMBER)
				state->slots[slot].flags = ADDPART_FLAG_RAID;
			else if (e->type == MBR_DM6)
				partition_text_append(state, "[DM]");
			else if (e->type == MBR_EZD)
				partition_text_append(state, "[EZD]");
		}
	}
	partition_text_append(state, "\n");
	ret = 1;
out:
	put_table_sector(&handle);
	return ret;
}

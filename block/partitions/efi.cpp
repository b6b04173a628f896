// GUID partition tables: a protective MBR in block 0, the primary header
// in block 1 and an alternate normally in the last block, each with a
// CRC-protected array of 128-byte entries. Both copies are checked and
// their differences reported; a valid one gives up to 255 partitions with
// their unique GUIDs and names.
#include "check.h"

#include <zelvo/crc32.h>
#include <zelvo/ctype.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

// Set by "gpt": the protective MBR is not required, and a damaged
// primary header no longer hides the alternate.
int gpt_force;

static int gpt_force_setup(char *str)
{
	(void)str;
	// The text after the switch is ignored, so any use of "gpt" turns forcing on.
	gpt_force = 1;
	return 1;
}
boot_switch(gpt, gpt_force_setup);

#define GPT_HEADER_SIGNATURE "EFI PART"
#define GPT_HEADER_MIN_SIZE 92u
// A header with another entry size is refused, which lets the array be indexed directly as struct
// gpt_entry.
#define GPT_ENTRY_SIZE 128u
// 8 MiB, or 65536 entries of 128 bytes: the bound on what a header can make the kernel allocate.
#define GPT_ENTRY_ARRAY_MAX 8388608ull
#define GPT_MAX_ENTRIES_USED 255u

// The header's fields (the rest of its block is reserved), little-endian.
struct gpt_header {
	u8 signature[8];
	u8 revision[4];
	u8 header_size[4];
	// Covers header_size bytes, computed with this field itself set to zero.
	u8 header_crc32[4];
	u8 reserved[4];
	// The block this copy says it lies in, compared with the block it was really read from.
	u8 my_lba[8];
	u8 alternate_lba[8];
	u8 first_usable_lba[8];
	u8 last_usable_lba[8];
	u8 disk_guid[16];
	u8 entries_lba[8];
	u8 num_entries[4];
	u8 entry_size[4];
	u8 entries_crc32[4];
};
// Byte arrays need no alignment and leave no padding, so the struct can be laid straight over a
// block; le32() and le64() do the decoding.
static_assert(sizeof(struct gpt_header) == 92);
static_assert(offsetof(struct gpt_header, header_crc32) == 16);
static_assert(offsetof(struct gpt_header, my_lba) == 24);
static_assert(offsetof(struct gpt_header, disk_guid) == 56);
static_assert(offsetof(struct gpt_header, entries_lba) == 72);
static_assert(offsetof(struct gpt_header, entries_crc32) == 88);

struct gpt_entry {
	u8 type_guid[16];
	u8 unique_guid[16];
	u8 first_lba[8];
	// Inclusive, so the length is last_lba - first_lba + 1.
	u8 last_lba[8];
	u8 attributes[8];
	u8 name[72];
};
static_assert(sizeof(struct gpt_entry) == GPT_ENTRY_SIZE);
static_assert(offsetof(struct gpt_entry, first_lba) == 32);
static_assert(offsetof(struct gpt_entry, name) == 56);

// One record of the protective MBR.
struct gpt_mbr_record {
	u8 boot_indicator;
	u8 start_chs[3];
	u8 os_type;
	u8 end_chs[3];
	u8 starting_lba[4];
	u8 size_in_lba[4];
};
static_assert(sizeof(struct gpt_mbr_record) == 16);

#define GPT_MBR_RECORDS_OFFSET 446
#define GPT_MBR_SIGNATURE_OFFSET 510
#define GPT_PROTECTIVE_TYPE 0xee

// Held in the disk's byte order, so it compares with type_guid by memcmp alone.
static const u8 gpt_raid_type[16] = { 0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
				      0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e };

static u32 le32(const u8 *p) { return get_unaligned_le32(p); }
static u64 le64(const u8 *p) { return get_unaligned_le64(p); }

static u32 gpt_crc32(const void *p, size_t len) { return ~crc32_le(~0u, p, len); }

static unsigned int gpt_block_size(struct gendisk *disk) { return partition_sector_factor(disk) * PARTITION_SECTOR_BYTES; }

// The last logical block; false for a disk smaller than one block.
static bool gpt_last_lba(struct gendisk *disk, u64 *last)
{
	// The capacity counts sectors and a partial block at the end is dropped: 8001 sectors at a
	// factor of 8 make 1000 blocks, the last being 999.
	u64 blocks = get_capacity(disk) / partition_sector_factor(disk);

	if (!blocks)
		return false;
	*last = blocks - 1;
	return true;
}

// Bytes copied from the disk at block lba into buf, up to count.
static size_t gpt_read_lba(struct partition_scan_state *state, u64 lba, u8 *buf, size_t count)
{
	unsigned int f = partition_sector_factor(state->disk);
	// May wrap for a huge lba taken from the disk, but it is not used until lba has been checked
	// against the last block.
	u64 last, n = lba * f;
	size_t done = 0;

	if (!gpt_last_lba(state->disk, &last) || lba > last)
		return 0;
	while (done < count) {
		struct table_sector handle;
		const u8 *p = read_table_sector(state, n++, &handle);
		// A failed sector ends the copy; callers that need the whole range compare the returned
		// count with what they asked for.
		if (!p)
			break;
		size_t chunk = count - done < PARTITION_SECTOR_BYTES ? count - done : PARTITION_SECTOR_BYTES;
		memcpy(buf + done, p, chunk);
		put_table_sector(&handle);
		done += chunk;
	}
	return done;
}

// A header that passed its checks, with its entry array.
struct gpt_copy {
	// The whole logical block, since header_size, and with it the CRC, may reach beyond the 92
	// bytes of known fields.
	u8 *block;
	u8 *entries;
};

static const struct gpt_header *gpt_hdr(const struct gpt_copy *c) { return (const struct gpt_header *)c->block; }

// Also fits a copy that was never filled or only partly, as freeing null does nothing; clearing
// the pointers makes a second call harmless.
static void gpt_copy_free(struct gpt_copy *c)
{
	kfree(c->block);
	kvfree(c->entries);
	c->block = nullptr;
	c->entries = nullptr;
}

// Reads the header at lba, then its entries, checking each value before it sizes or places the
// next read. On success *out receives both buffers and the caller must free them; on failure they
// are freed here and *out is left untouched.
static bool gpt_header_valid(struct partition_scan_state *state, u64 lba, struct gpt_copy *out)
{
	unsigned int bs = gpt_block_size(state->disk);
	u64 last;
	struct gpt_copy c = {};

	if (!gpt_last_lba(state->disk, &last))
		return false;
	c.block = (u8 *)kzalloc(bs, GFP_KERNEL);
	if (!c.block)
		return false;
	struct gpt_header *h = (struct gpt_header *)c.block;
	if (gpt_read_lba(state, lba, c.block, bs) < bs)
		goto invalid;
	if (memcmp(h->signature, GPT_HEADER_SIGNATURE, 8))
		goto invalid;
	{
		u32 size = le32(h->header_size);
		// The lower bound puts every field under the CRC, the upper one keeps the CRC inside the
		// buffer.
		if (size < GPT_HEADER_MIN_SIZE || size > bs)
			goto invalid;
		u32 crc = le32(h->header_crc32);
		// The stored CRC was computed over a zero field, so the field is cleared for the
		// calculation and put back afterwards.
		memset(h->header_crc32, 0, sizeof(h->header_crc32));
		u32 calc = gpt_crc32(h, size);
		put_unaligned_le32(crc, h->header_crc32);
		if (calc != crc)
			goto invalid;
	}
	// An intact header copied to some other block fails on my_lba. The usable range must lie on
	// the disk and must not be reversed.
	if (le64(h->my_lba) != lba || le64(h->first_usable_lba) > last || le64(h->last_usable_lba) > last ||
	    le64(h->last_usable_lba) < le64(h->first_usable_lba) || le32(h->entry_size) != GPT_ENTRY_SIZE)
		goto invalid;
	{
		// In 64 bits: the count is the disk's to choose.
		u64 bytes = (u64)le32(h->num_entries) * GPT_ENTRY_SIZE;
		// 128 entries give 16384 bytes; a count of zero is refused too.
		if (!bytes || bytes > GPT_ENTRY_ARRAY_MAX)
			goto invalid;
		c.entries = (u8 *)kvzalloc((size_t)bytes, GFP_KERNEL);
		if (!c.entries)
			goto invalid;
		if (gpt_read_lba(state, le64(h->entries_lba), c.entries, (size_t)bytes) < bytes)
			goto invalid;
		// Covers all the entries the header counts, including those past the 255 that can become
		// partitions.
		if (gpt_crc32(c.entries, (size_t)bytes) != le32(h->entries_crc32))
			goto invalid;
	}
	*out = c;
	return true;
invalid:
	gpt_copy_free(&c);
	return false;
}

static bool gpt_protective_mbr(struct partition_scan_state *state)
{
	// Zeroed, so that a failed read shows up as a missing signature.
	u8 mbr[PARTITION_SECTOR_BYTES] = {};

	gpt_read_lba(state, 0, mbr, sizeof(mbr));
	if (get_unaligned_le16(mbr + GPT_MBR_SIGNATURE_OFFSET) != 0xaa55)
		return false;
	// Records of other types beside it make a hybrid MBR, accepted as well.
	for (int i = 0; i < 4; i++) {
		const struct gpt_mbr_record *r = (const struct gpt_mbr_record *)(mbr + GPT_MBR_RECORDS_OFFSET) + i;
		// One such record in any of the four places is enough; its size is not looked at.
		if (r->os_type == GPT_PROTECTIVE_TYPE && le32(r->starting_lba) == 1)
			return true;
	}
	return false;
}

static void gpt_warn_numbers(u64 a, u64 b) { pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b); }

// Reports every difference between two valid copies; neither is rejected.
static void gpt_compare(const struct gpt_header *pgpt, const struct gpt_header *agpt, u64 last)
{
	bool differ = false;

	if (le64(pgpt->my_lba) != le64(agpt->alternate_lba)) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		gpt_warn_numbers(le64(pgpt->my_lba), le64(agpt->alternate_lba));
		differ = true;
	}
	// Can differ only when the alternate was found by the forced search: one read through this
	// very field has already matched it.
	if (le64(pgpt->alternate_lba) != le64(agpt->my_lba)) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		gpt_warn_numbers(le64(pgpt->alternate_lba), le64(agpt->my_lba));
		differ = true;
	}
	if (le64(pgpt->first_usable_lba) != le64(agpt->first_usable_lba)) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		gpt_warn_numbers(le64(pgpt->first_usable_lba), le64(agpt->first_usable_lba));
		differ = true;
	}
	if (le64(pgpt->last_usable_lba) != le64(agpt->last_usable_lba)) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		gpt_warn_numbers(le64(pgpt->last_usable_lba), le64(agpt->last_usable_lba));
		differ = true;
	}
	if (memcmp(pgpt->disk_guid, agpt->disk_guid, sizeof(pgpt->disk_guid))) {
		pr_warn("GPT:disk_guids don't match.\n");
		differ = true;
	}
	if (le32(pgpt->num_entries) != le32(agpt->num_entries)) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", le32(pgpt->num_entries),
			le32(agpt->num_entries));
		differ = true;
	}
	if (le32(pgpt->entry_size) != le32(agpt->entry_size)) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n", le32(pgpt->entry_size),
			le32(agpt->entry_size));
		differ = true;
	}
	// Each array has matched its own CRC, so comparing the CRCs stands in for comparing the
	// arrays.
	if (le32(pgpt->entries_crc32) != le32(agpt->entries_crc32)) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			le32(pgpt->entries_crc32), le32(agpt->entries_crc32));
		differ = true;
	}
	// Seen, for example, when a disk has grown: an alternate at block 999 is no longer last once
	// there are 2000 blocks.
	if (le64(pgpt->alternate_lba) != last) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		gpt_warn_numbers(le64(pgpt->alternate_lba), last);
		differ = true;
	}
	if (le64(agpt->my_lba) != last) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		gpt_warn_numbers(le64(agpt->my_lba), last);
		differ = true;
	}
	if (differ)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

static bool guid_is_zero(const u8 *guid)
{
	for (int i = 0; i < 16; i++)
		if (guid[i])
			return false;
	return true;
}

// The name's UTF-16 units reduced to 7-bit characters, unprintable ones shown as "!".
static void gpt_volname(const struct gpt_entry *e, u8 *volname)
{
	for (int i = 0; i < 36; i++) {
		// Only the low byte of each unit is used, less its top bit: 0x00e9 becomes 0x69, "i".
		// Zeros are kept, so they still end the name.
		u8 c = e->name[2 * i] & 0x7f;
		if (c && !isprint(c))
			c = '!';
		volname[i] = c;
	}
	// The terminator is the 37th byte, which volname must have room for.
	volname[36] = 0;
}

// Returns 1 when a table was read and 0 when the disk has no usable one. The headers are checked
// first, then one copy is chosen and its entries recorded.
int gpt_read_table(struct partition_scan_state *state)
{
	struct gendisk *disk = state->disk;
	unsigned int f = partition_sector_factor(disk);
	struct gpt_copy primary = {}, alternate = {};
	bool pvalid, avalid = false;
	u64 last;

	if (!gpt_last_lba(disk, &last))
		return 0;
	if (!gpt_force && !gpt_protective_mbr(state))
		return 0;
	pvalid = gpt_header_valid(state, 1, &primary);
	if (pvalid)
		avalid = gpt_header_valid(state, le64(gpt_hdr(&primary)->alternate_lba), &alternate);
	// Forced search: the last block first, then the place the driver names, if it has one. Without
	// the switch an invalid primary leaves avalid false, and the disk is passed over.
	if (gpt_force && !avalid) {
		avalid = gpt_header_valid(state, last, &alternate);
		sector_t lba;
		if (!avalid && disk->disk_ops->alternative_gpt_sector &&
		    !disk->disk_ops->alternative_gpt_sector(disk, &lba))
			avalid = gpt_header_valid(state, lba, &alternate);
	}
	if (!pvalid && !avalid)
		return 0;
	if (pvalid && avalid)
		gpt_compare(gpt_hdr(&primary), gpt_hdr(&alternate), last);

	struct gpt_copy *use;
	if (pvalid) {
		if (!avalid)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		// A valid primary wins even when gpt_compare() found differences.
		use = &primary;
	} else {
		pr_warn("Primary GPT is invalid, using alternate GPT.\n");
		use = &alternate;
	}

	const struct gpt_header *h = gpt_hdr(use);
	// Entry i becomes partition i + 1 and skipped entries keep their numbers: with only entries 0
	// and 2 in use, the partitions are 1 and 3.
	for (u32 i = 0; i < le32(h->num_entries) && i < GPT_MAX_ENTRIES_USED && (int)i + 1 < state->limit; i++) {
		const struct gpt_entry *e = (const struct gpt_entry *)use->entries + i;
		u64 first = le64(e->first_lba), end = le64(e->last_lba);

		// An entry ending before it starts would wrap into a partition over the whole disk.
		if (guid_is_zero(e->type_guid) || first > last || end > last || end < first)
			continue;
		int n = (int)i + 1;
		struct partition_slot *slot = &state->slots[n];
		// From blocks to sectors: at a factor of 8, blocks 256 to 511 start at sector 2048 and are
		// 2048 sectors long.
		record_partition(state, n, first * f, (end - first + 1) * f);
		if (!memcmp(e->type_guid, gpt_raid_type, sizeof(gpt_raid_type)))
			slot->flags |= ADDPART_FLAG_RAID;
		snprintf(slot->info.uuid, sizeof(slot->info.uuid), "%pUl", e->unique_guid);
		gpt_volname(e, slot->info.volname);
		slot->has_info = true;
	}
	partition_text_append(state, "\n");
	// Only now, as h and e point into these buffers.
	gpt_copy_free(&primary);
	gpt_copy_free(&alternate);
	return 1;
}

/*
 * Attaching: every PEB is read once and sorted by its two headers into
 * volumes (which PEB holds which LEB), free PEBs, PEBs to erase, corrupted
 * PEBs kept for inspection and PEBs of internal volumes left alone. Two
 * PEBs claiming one LEB are resolved by their sequence numbers and, for a
 * copy that may be incomplete, by its data CRC. The scan then decides
 * whether the flash is empty or foreign and hands what it found to the
 * volume table, wear levelling and eraseblock association, in that order.
 */
#include "ubi.h"

#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/byteorder.h>

// Builds a picture of the flash in one ubi_attach_info, which the scan fills and the later attach
// stages read. attach_scan_all runs scan_peb over the PEBs in number order, then averages the
// erase counters, judges the result and fills in lost counters. A PEB's record comes from the slab
// cache and sits in one place at a time, in a volume's LEB tree or on a list. The records belong
// to the ubi_attach_info and go away with it, unless attach_early_get_peb has handed one out. An
// optional self-check compares the finished picture with the flash.
static struct ubi_aeb *aeb_new(struct ubi_attach_info *ai, int pnum, int vol_id, int lnum, int ec)
{
	auto *aeb = (struct ubi_aeb *)kmem_cache_zalloc(ai->aeb_cache, GFP_KERNEL);
	if (!aeb)
		return nullptr;
	aeb->pnum = pnum;
	aeb->vol_id = vol_id;
	aeb->lnum = lnum;
	aeb->ec = ec;
	return aeb;
}

// Unlink the record first: its list or tree links go back to the cache with it.
void aeb_free(struct ubi_attach_info *ai, struct ubi_aeb *aeb) { kmem_cache_free(ai->aeb_cache, aeb); }

static void list_put(struct ubi_aeb *aeb, struct list_head *list, int to_head)
{
	if (to_head)
		list_add(&aeb->link.list, list);
	else
		list_add_tail(&aeb->link.list, list);
}

// Records a PEB that goes into no volume tree. What is not known about it is passed as
// UBI_UNKNOWN; on the free and erase lists a lost counter is later replaced by the mean.
int attach_list_add(struct ubi_attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head,
		    struct list_head *list)
{
	ubi_assert_check(list == &ai->free || list == &ai->erase || list == &ai->preserved);
	struct ubi_aeb *aeb = aeb_new(ai, pnum, vol_id, lnum, ec);
	if (!aeb)
		return -ENOMEM;
	// late_analysis takes this count off the total, so that preserved PEBs don't stop a device
	// from counting as empty.
	if (list == &ai->preserved)
		ai->preserved_count += 1;
	list_put(aeb, list, to_head);
	return 0;
}

// Kept apart from attach_list_add because the count matters: late_analysis refuses the device when
// it grows too high, and it ends up in ubi->corr_peb_count.
static int attach_list_add_corrupted(struct ubi_attach_info *ai, int pnum, int ec)
{
	struct ubi_aeb *aeb = aeb_new(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec);
	if (!aeb)
		return -ENOMEM;
	ai->corrupted_count += 1;
	list_add(&aeb->link.list, &ai->corrupted);
	return 0;
}

// Stores the sequence number, which attach_list_add leaves at zero, and records the LEB number as
// unknown.
static int attach_list_add_fastmap(struct ubi_attach_info *ai, int pnum, const struct ubi_vid_hdr *vid_hdr, int ec)
{
	struct ubi_aeb *aeb = aeb_new(ai, pnum, (int)be32_to_cpu(vid_hdr->vol_id), UBI_UNKNOWN, ec);
	if (!aeb)
		return -ENOMEM;
	aeb->sqnum = be64_to_cpu(vid_hdr->sqnum);
	list_add(&aeb->link.list, &ai->fastmap_pebs);
	return 0;
}

// Larger ids are on the left in this tree, so the search has to branch the same way as
// attach_volume_get. From a node with id 5, looking for 7 goes left and looking for 3 goes right.
// Gives null when the volume has not been met.
struct ubi_attach_volume *attach_volume_find(struct ubi_attach_info *ai, int vol_id)
{
	struct rb_node *p = ai->volumes.node;

	while (p) {
		auto *av = rb_entry(p, struct ubi_attach_volume, rb);
		if (vol_id == av->vol_id)
			return av;
		p = vol_id > av->vol_id ? p->left : p->right;
	}
	return nullptr;
}

/* The volume's record, made from the first VID header met when it is new. */
static struct ubi_attach_volume *attach_volume_get(struct ubi_attach_info *ai, int vol_id,
						   const struct ubi_vid_hdr *vid_hdr)
{
	// p points at the link being followed, not at the node, so after the loop it is the empty slot
	// where a new node belongs.
	struct rb_node **p = &ai->volumes.node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *found = rb_entry(parent, struct ubi_attach_volume, rb);
		if (vol_id == found->vol_id)
			return found;
		p = vol_id > found->vol_id ? &(*p)->left : &(*p)->right;
	}

	auto *av = (struct ubi_attach_volume *)kzalloc(sizeof(struct ubi_attach_volume), GFP_KERNEL);
	if (!av)
		return (struct ubi_attach_volume *)ERR_PTR(-ENOMEM);
	av->vol_id = vol_id;
	av->lebs = RB_ROOT;
	// These values come from whichever PEB of the volume is scanned first. aeb_check_consistent
	// then holds later PEBs to them.
	av->used_ebs = (int)be32_to_cpu(vid_hdr->used_ebs);
	av->data_pad = (int)be32_to_cpu(vid_hdr->data_pad);
	av->compat = vid_hdr->compat;
	av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
	if (vol_id > ai->highest_vol_id)
		ai->highest_vol_id = vol_id;
	rb_link_node(&av->rb, parent, p);
	rb_insert_color(&av->rb, &ai->volumes);
	ai->vols_found += 1;
	return av;
}

// Dissolves a volume. Its PEB records are moved to the erase list, not freed, while av itself is
// freed and must not be used afterwards.
void attach_volume_remove(struct ubi_attach_info *ai, struct ubi_attach_volume *av)
{
	struct rb_node *rb;

	// Asks for the first node afresh on each turn, because erasing a node may rebalance the tree.
	while ((rb = rb_first(&av->lebs))) {
		auto *aeb = rb_entry(rb, struct ubi_aeb, link.rb);
		rb_erase(rb, &av->lebs);
		list_add_tail(&aeb->link.list, &ai->erase);
	}
	rb_erase(&av->rb, &ai->volumes);
	kfree(av);
	ai->vols_found -= 1;
}

/*
 * Which of two copies of one LEB to keep: bit 0 set when the new PEB wins,
 * bit 1 when the winner had bit-flips, bit 2 when a copy with a bad data
 * CRC was met. A newer copy written by copying may have been cut short by
 * a power cut, so only its data CRC can make it win.
 */
static int leb_copies_compare(struct ubi_device *ubi, const struct ubi_aeb *aeb, int pnum,
			      const struct ubi_vid_hdr *vid_hdr)
{
	int err, bitflips = 0, corrupted = 0;
	u64 sqnum2 = be64_to_cpu(vid_hdr->sqnum);
	struct ubi_vid_buf *vidb = nullptr;
	const struct ubi_vid_hdr *vh = vid_hdr;

	// Equal numbers give no way to tell which copy is newer. attach_add_peb has already refused
	// equal non-zero numbers, so from there only two zeros get this far.
	if (sqnum2 == aeb->sqnum) {
		ubi_err(ubi, "unsupported on-flash UBI format");
		return -EINVAL;
	}

	int second_is_newer = sqnum2 > aeb->sqnum;
	// A newer PEB that is not a copy wins without its data being read. With 10 on record and 12 in
	// the new header, the result is 1 if the new header's copy_flag is clear; with the numbers
	// swapped and the record's flag clear, it is 0.
	if (second_is_newer ? !vid_hdr->copy_flag : !aeb->copy_flag)
		return second_is_newer;

	// The recorded PEB is the newer one and has to prove itself. Its record holds neither data
	// size nor CRC, so the VID header is read again, and pnum now names the PEB whose data is
	// checked.
	if (!second_is_newer) {
		pnum = aeb->pnum;
		vidb = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
		if (!vidb)
			return -ENOMEM;
		err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
		if (err == UBI_IO_FIXED_BITFLIPS) {
			bitflips = 1;
		} else if (err) {
			ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum, err);
			// The caller reads a non-negative result as the bit mask, so a positive I/O code has
			// to become a negative error.
			if (err > 0)
				err = -EIO;
			goto out;
		}
		vh = vidb->hdr;
	}

	{
		int len = (int)be32_to_cpu(vh->data_size);
		// peb_buf is shared, so the mutex is held from the read until the CRC has been computed.
		// An early exit in between has to unlock it.
		mutex_lock(&ubi->buf_mutex);
		err = len ? ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len) : 0;
		// Corrected bit-flips and even an ECC error are let through, since the CRC settles whether
		// the data is good.
		if (err && err != UBI_IO_FIXED_BITFLIPS && err != -EBADMSG) {
			mutex_unlock(&ubi->buf_mutex);
			goto out;
		}
		u32 crc = crc32_le(UBI_CRC32_INIT, ubi->peb_buf, (size_t)len);
		mutex_unlock(&ubi->buf_mutex);
		// Bad data turns the verdict round and the older copy wins. Bit-flips noted so far
		// concerned the losing PEB, so they are dropped. For a newer PEB in vid_hdr with a bad
		// CRC, second_is_newer goes from 1 to 0 and the result is 4.
		if (crc != be32_to_cpu(vh->data_crc)) {
			corrupted = 1;
			bitflips = 0;
			second_is_newer = !second_is_newer;
		} else if (err) {
			bitflips = 1;
		}
	}
	// A new PEB that wins after a corrected read gives 1 | 2 = 3.
	err = second_is_newer | bitflips << 1 | corrupted << 2;
out:
	ubi_vid_buf_free(vidb);
	return err;
}

/* A VID header must agree with what its volume's earlier PEBs said. */
static int aeb_check_consistent(struct ubi_device *ubi, int pnum, const struct ubi_vid_hdr *vid_hdr,
				const struct ubi_attach_volume *av)
{
	// With no LEB filed yet, there is nothing earlier to compare with.
	if (!av->leb_count)
		return 0;
	int vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
	if ((int)be32_to_cpu(vid_hdr->vol_id) != av->vol_id)
		ubi_err(ubi, "inconsistent vol_id");
	else if (vol_type != av->vol_type)
		ubi_err(ubi, "inconsistent vol_type");
	else if ((int)be32_to_cpu(vid_hdr->used_ebs) != av->used_ebs)
		ubi_err(ubi, "inconsistent used_ebs");
	else if ((int)be32_to_cpu(vid_hdr->data_pad) != av->data_pad)
		ubi_err(ubi, "inconsistent data_pad");
	else
		return 0;
	ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
	dump_vid_hdr(vid_hdr);
	dump_attach_volume(av);
	return -EINVAL;
}

// Overwrites the record but not its tree links. attach_add_peb can therefore swap the PEB behind
// an LEB in place, because the key, lnum, stays the same.
static void aeb_take(struct ubi_aeb *aeb, int pnum, int ec, const struct ubi_vid_hdr *vid_hdr, int scrub)
{
	aeb->ec = ec;
	aeb->pnum = pnum;
	aeb->vol_id = (int)be32_to_cpu(vid_hdr->vol_id);
	aeb->lnum = (int)be32_to_cpu(vid_hdr->lnum);
	aeb->scrub = scrub ? 1 : 0;
	aeb->copy_flag = vid_hdr->copy_flag ? 1 : 0;
	aeb->sqnum = be64_to_cpu(vid_hdr->sqnum);
}

// Files a PEB with a readable VID header under its volume, creating the volume if needed. An LEB
// not seen before gets a new record. If the LEB is already known, the better copy keeps the record
// and the other PEB goes to the erase list. Returns 0 or a negative error.
int attach_add_peb(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum, int ec,
		   const struct ubi_vid_hdr *vid_hdr, int bitflips)
{
	int vol_id = (int)be32_to_cpu(vid_hdr->vol_id);
	int lnum = (int)be32_to_cpu(vid_hdr->lnum);
	u64 sqnum = be64_to_cpu(vid_hdr->sqnum);
	int err;

	struct ubi_attach_volume *av = attach_volume_get(ai, vol_id, vid_hdr);
	if (IS_ERR(av))
		return (int)PTR_ERR(av);
	// Done before the copies are compared, so the maximum also covers PEBs that lose and are
	// erased.
	if (ai->max_sqnum < sqnum)
		ai->max_sqnum = sqnum;

	struct rb_node **p = &av->lebs.node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *aeb = rb_entry(parent, struct ubi_aeb, link.rb);
		if (lnum != aeb->lnum) {
			p = lnum < aeb->lnum ? &(*p)->left : &(*p)->right;
			continue;
		}

		/* Two PEBs hold this LEB: one of them goes to be erased. */
		if (aeb->sqnum == sqnum && sqnum != 0) {
			ubi_err(ubi, "two LEBs with same sequence number %llu", (unsigned long long)sqnum);
			dump_attach_peb(aeb, 0);
			dump_vid_hdr(vid_hdr);
			return -EINVAL;
		}
		int cmp_res = leb_copies_compare(ubi, aeb, pnum, vid_hdr);
		if (cmp_res < 0)
			return cmp_res;
		// A loser that failed its data CRC goes to the head of the erase list, an ordinary
		// outdated copy to the tail.
		int to_head = cmp_res & 4;
		if (!(cmp_res & 1))
			return attach_list_add(ai, pnum, vol_id, lnum, ec, to_head, &ai->erase);

		err = aeb_check_consistent(ubi, pnum, vid_hdr, av);
		if (err)
			return err;
		// The old PEB must be listed first: aeb_take overwrites the pnum and ec that are passed
		// here.
		err = attach_list_add(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, to_head, &ai->erase);
		if (err)
			return err;
		aeb_take(aeb, pnum, ec, vid_hdr, bitflips || (cmp_res & 2));
		// Two copies of the last LEB can hold different amounts of data, so the size has to follow
		// the winner.
		if (av->highest_lnum == lnum)
			av->last_data_size = (int)be32_to_cpu(vid_hdr->data_size);
		return 0;
	}

	err = aeb_check_consistent(ubi, pnum, vid_hdr, av);
	if (err)
		return err;
	struct ubi_aeb *aeb = (struct ubi_aeb *)kmem_cache_zalloc(ai->aeb_cache, GFP_KERNEL);
	if (!aeb)
		return -ENOMEM;
	aeb_take(aeb, pnum, ec, vid_hdr, bitflips);
	// The comparison is <= because highest_lnum starts at 0; with < a volume whose only LEB is 0
	// would not get its last_data_size.
	if (av->highest_lnum <= lnum) {
		av->highest_lnum = lnum;
		av->last_data_size = (int)be32_to_cpu(vid_hdr->data_size);
	}
	av->leb_count += 1;
	rb_link_node(&aeb->link.rb, parent, p);
	rb_insert_color(&aeb->link.rb, &av->lebs);
	return 0;
}

/*
 * Erase a PEB and give it its new erase counter, before wear levelling
 * exists: for the volume table written during attach.
 */
static int early_erase_peb(struct ubi_device *ubi, int pnum, int ec)
{
	auto *ec_hdr = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_KERNEL);
	if (!ec_hdr)
		return -ENOMEM;
	ec_hdr->ec = cpu_to_be64((u64)ec);
	int err = ubi_io_sync_erase(ubi, pnum, 0);
	// A result of zero or more from the erase counts as success, and the header write then
	// replaces it. The header has to follow the erase, which wipes the old one together with its
	// counter.
	if (err >= 0)
		err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
	kfree(ec_hdr);
	return err;
}

// Gives a PEB that is ready to be written, taken off its list, so the caller now holds the record.
// Free PEBs go first because they need no erase. Failure is an ERR_PTR, not null.
struct ubi_aeb *attach_early_get_peb(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	struct ubi_aeb *aeb, *tmp;

	if (!list_empty(&ai->free)) {
		aeb = list_first_entry(&ai->free, struct ubi_aeb, link.list);
		list_del(&aeb->link.list);
		return aeb;
	}
	/* The erase list is walked from its head, where the PEBs surest to need erasing are. */
	list_for_each_entry_safe(aeb, tmp, &ai->erase, link.list) {
		if (aeb->ec == UBI_UNKNOWN)
			aeb->ec = ai->mean_ec;
		// The value after the erase is what is tested. A PEB at the limit stays on the list and
		// the next one is tried.
		if (aeb->ec + 1 >= UBI_MAX_ERASECOUNTER) {
			ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", aeb->pnum, aeb->ec);
			continue;
		}
		if (early_erase_peb(ubi, aeb->pnum, aeb->ec + 1))
			continue;
		// Raised only once the erase and the header write have worked, so a PEB that failed keeps
		// its old counter and its place on the list.
		aeb->ec += 1;
		list_del(&aeb->link.list);
		return aeb;
	}
	ubi_err(ubi, "no free eraseblocks");
	return (struct ubi_aeb *)ERR_PTR(-ENOSPC);
}

/*
 * A corrupted VID header behind a good EC header: a power cut during an
 * erase leaves no data behind it (or unstable data); anything else may be
 * someone else's data, kept for inspection. 1 when data was found.
 */
static int check_corruption(struct ubi_device *ubi, const struct ubi_vid_hdr *vid_hdr, int pnum)
{
	int err;

	mutex_lock(&ubi->buf_mutex);
	// Clears what an earlier user left in the buffer, so old 0xFF bytes cannot pass for data read
	// from this PEB.
	memset(ubi->peb_buf, 0, (size_t)ubi->leb_size);
	err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
	// Unstable data is taken as the trace of a cut erase: the result is 0 and the PEB goes to be
	// erased.
	if (err == UBI_IO_FIXED_BITFLIPS || err == -EBADMSG) {
		err = 0;
		goto out;
	}
	if (err)
		goto out;
	// Leaves with err still 0, so an empty data area is also reported as no data found.
	if (ubi_all_bytes_are(ubi->peb_buf, 0xFF, ubi->leb_size))
		goto out;

	ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
	ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
	dump_vid_hdr(vid_hdr);
	pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
	ubi_hex_dump(ubi->peb_buf, (size_t)ubi->leb_size);
	err = 1;
out:
	mutex_unlock(&ubi->buf_mutex);
	return err;
}

/* The "EOF" letters a flasher leaves in the EC header padding after the last PEB of an image. */
static bool is_eof_marker(const struct ubi_ec_hdr *ec_hdr) { return !memcmp(ec_hdr->padding1, "EOF", 3); }

// Classifies one PEB and files it. Returns 0 for a bad block too; a negative result stops the
// whole scan. A damaged EC header does not end the work, since the VID header may still be good:
// ec_err remembers the damage and ec stays UBI_UNKNOWN.
static int scan_peb(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum)
{
	struct ubi_ec_hdr *ech = ai->ec_hdr_buf;
	struct ubi_vid_hdr *vidh = ai->vid_buf->hdr;
	int ec = UBI_UNKNOWN, bitflips = 0, ec_err = 0, err;

	err = ubi_io_is_bad(ubi, pnum);
	if (err < 0)
		return err;
	if (err > 0) {
		ai->bad_count += 1;
		return 0;
	}

	// After the marker no more headers are read. If it is found in PEB 100 of 1024, then PEBs 100
	// to 1023, bad blocks aside, count as empty and are listed for erasing with unknown counters.
	if (!ai->eof_found) {
		err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
		if (is_eof_marker(ech)) {
			pr_notice("UBI: EOF marker found, PEBs from %d will be erased\n", pnum);
			ai->eof_found = true;
		}
	}
	if (ai->eof_found) {
		ai->empty_count += 1;
		return attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 1, &ai->erase);
	}
	if (err < 0)
		return err;

	switch (err) {
	case 0:
		break;
	case UBI_IO_FIXED_BITFLIPS:
		bitflips = 1;
		break;
	case UBI_IO_ALL_FF:
	case UBI_IO_ALL_FF_BITFLIPS:
		/* Fresh flash; a bit-flip in it puts it first in line for erasing. */
		ai->empty_count += 1;
		return attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, err == UBI_IO_ALL_FF_BITFLIPS,
				       &ai->erase);
	case UBI_IO_HDR_BAD:
	case UBI_IO_HDR_BAD_ECC:
		// Setting bitflips as well means that an LEB found behind a damaged EC header is filed
		// with its scrub flag set.
		ec_err = err;
		bitflips = 1;
		break;
	default:
		ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
		return -EINVAL;
	}

	if (!ec_err) {
		if (ech->version != UBI_VERSION) {
			ubi_err(ubi, "this UBI version is %d, image version is %d", UBI_VERSION, (int)ech->version);
			return -EINVAL;
		}
		// Compared as 64 bits before it is narrowed to int, so a huge value cannot wrap into a
		// plausible counter.
		u64 ec64 = be64_to_cpu(ech->ec);
		if (ec64 > UBI_MAX_ERASECOUNTER) {
			ubi_err(ubi, "erase counter overflow, max is %d", UBI_MAX_ERASECOUNTER);
			dump_ec_hdr(ech);
			return -EINVAL;
		}
		ec = (int)ec64;
		u32 image_seq = be32_to_cpu(ech->image_seq);
		// Zero means no number. If none is set yet, the first non-zero one becomes the expected
		// one, and PEBs carrying 0 still pass: 0, 7, 0, 7 is accepted, and a 9 after that stops
		// the attach.
		if (!ubi->image_seq) {
			ubi->image_seq = image_seq;
		} else if (image_seq && ubi->image_seq != image_seq) {
			ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", (int)image_seq, pnum,
				(int)ubi->image_seq);
			dump_ec_hdr(ech);
			return -EINVAL;
		}
	}

	err = ubi_io_read_vid_hdr(ubi, pnum, ai->vid_buf, 0);
	if (err < 0)
		return err;
	switch (err) {
	case 0:
		break;
	case UBI_IO_FIXED_BITFLIPS:
		bitflips = 1;
		break;
	case UBI_IO_ALL_FF:
		// A good EC header with nothing behind it makes a PEB ready for use. If the header was
		// damaged or had bit-flips, the PEB is erased first, which gives it a new header.
		if (ec_err || bitflips)
			err = attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
		else
			err = attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 0, &ai->free);
		if (err)
			return err;
		goto adjust_mean_ec;
	case UBI_IO_ALL_FF_BITFLIPS:
		err = attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
		if (err)
			return err;
		goto adjust_mean_ec;
	case UBI_IO_HDR_BAD_ECC:
		// ECC errors in both headers hint at a bad block that is not marked as such. late_analysis
		// weighs this count when it decides whether the flash is empty.
		if (ec_err == UBI_IO_HDR_BAD_ECC)
			ai->maybe_bad_count += 1;
		fallthrough;
	case UBI_IO_HDR_BAD:
		if (ec_err) {
			/* Both headers gone: a cut erase, or a NOR PEB invalidated before its erase. */
			err = attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
		} else {
			// With a good EC header the PEB probably did belong to UBI, so its data area decides
			// between erasing it and keeping it for inspection.
			err = check_corruption(ubi, vidh, pnum);
			if (err < 0)
				return err;
			if (!err)
				err = attach_list_add(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, ec, 1, &ai->erase);
			else
				err = attach_list_add_corrupted(ai, pnum, ec);
		}
		if (err)
			return err;
		goto adjust_mean_ec;
	default:
		ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
		return -EINVAL;
	}

	{
		int vol_id = (int)be32_to_cpu(vidh->vol_id);
		int lnum = (int)be32_to_cpu(vidh->lnum);
		// For an internal volume other than the layout volume, the compat byte stored with it says
		// what to do.
		if (vol_id > UBI_MAX_USER_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
			switch (vidh->compat) {
			case UBI_COMPAT_DELETE:
				ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id,
					lnum);
				// Returns at once, as the preserve case does, so the counters of these PEBs stay
				// out of the mean and the bounds.
				return attach_list_add(ai, pnum, vol_id, lnum, ec, 1, &ai->erase);
			case UBI_COMPAT_RO:
				ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode",
					vol_id, lnum);
				// Goes on after the switch: the PEB is still filed below, but the device becomes
				// read-only.
				ubi->ro_mode = 1;
				break;
			case UBI_COMPAT_PRESERVE:
				ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
				return attach_list_add(ai, pnum, vol_id, lnum, ec, 0, &ai->preserved);
			case UBI_COMPAT_REJECT:
				ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
				return -EINVAL;
			}
		}
		if (ec_err)
			ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
		if (vol_id == UBI_FM_SB_VOLUME_ID || vol_id == UBI_FM_DATA_VOLUME_ID)
			err = attach_list_add_fastmap(ai, pnum, vidh, ec);
		else
			err = attach_add_peb(ubi, ai, pnum, ec, vidh, bitflips);
		if (err)
			return err;
	}

adjust_mean_ec:
	// PEBs with a lost counter are left out, so the mean and both bounds rest on counters that
	// were really read.
	if (!ec_err) {
		ai->ec_total += (u64)ec;
		ai->ec_counted += 1;
		/* The first counted PEB sets both bounds. */
		if (ai->ec_counted == 1 || ec > ai->max_ec)
			ai->max_ec = ec;
		if (ai->ec_counted == 1 || ec < ai->min_ec)
			ai->min_ec = ec;
	}
	return 0;
}

/* Too many corrupted PEBs, or flash that is all empty or unreadable, is refused. */
static int late_analysis(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	// Bad and preserved PEBs say nothing about whether the rest is empty, so they are taken off
	// first.
	int peb_count = ubi->peb_count - ai->bad_count - ai->preserved_count;
	// A twentieth of the PEBs, or 8 when that comes to zero: 1000 PEBs give a limit of 50, while
	// 19 give 19 / 20 = 0 and so 8.
	int max_corr = peb_count / 20 ?: 8;

	if (ai->corrupted_count) {
		struct ubi_aeb *aeb;
		ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corrupted_count);
		pr_err("Corrupted PEBs are:");
		list_for_each_entry(aeb, &ai->corrupted, link.list)
			pr_cont(" %d", aeb->pnum);
		pr_cont("\n");
		if (ai->corrupted_count >= max_corr) {
			ubi_err(ubi, "too many corrupted PEBs, refusing");
			return -EINVAL;
		}
	}

	// True when nothing else was found. With 1000 PEBs, 998 empty and 2 unreadable ones pass as an
	// empty device, while 997 and 3 are refused.
	if (ai->empty_count + ai->maybe_bad_count == peb_count) {
		/* A few unreadable PEBs on fresh flash are bad blocks not yet marked. */
		if (ai->maybe_bad_count <= 2) {
			ai->is_empty = 1;
			ubi_msg(ubi, "empty MTD device detected");
			// Overwrites any number the scan left in image_seq, so the device starts out with one
			// of its own.
			get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
		} else {
			ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
			return -EINVAL;
		}
	}
	return 0;
}

/* Every record whose erase counter was lost gets the mean. */
static void fill_unknown_ec(struct ubi_attach_info *ai)
{
	struct ubi_attach_volume *av;
	struct ubi_aeb *aeb;

	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		av = rb_entry(v, struct ubi_attach_volume, rb);
		for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
			aeb = rb_entry(l, struct ubi_aeb, link.rb);
			if (aeb->ec == UBI_UNKNOWN)
				aeb->ec = ai->mean_ec;
		}
	}
	// The preserved and fastmap lists are not covered; their records keep the counter they were
	// scanned with.
	struct list_head *lists[] = {&ai->free, &ai->corrupted, &ai->erase};
	for (struct list_head *list : lists)
		list_for_each_entry(aeb, list, link.list)
			if (aeb->ec == UBI_UNKNOWN)
				aeb->ec = ai->mean_ec;
}

// The header buffers are not made here but in attach_scan_all. Whatever comes back has to be
// released with attach_info_destroy; null means out of memory.
struct ubi_attach_info *attach_info_alloc(void)
{
	auto *ai = (struct ubi_attach_info *)kzalloc(sizeof(struct ubi_attach_info), GFP_KERNEL);
	if (!ai)
		return nullptr;
	INIT_LIST_HEAD(&ai->corrupted);
	INIT_LIST_HEAD(&ai->free);
	INIT_LIST_HEAD(&ai->erase);
	INIT_LIST_HEAD(&ai->preserved);
	INIT_LIST_HEAD(&ai->fastmap_pebs);
	ai->volumes = RB_ROOT;
	ai->aeb_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(struct ubi_aeb), 0, 0, nullptr);
	if (!ai->aeb_cache) {
		kfree(ai);
		return nullptr;
	}
	return ai;
}

static void free_aeb_list(struct ubi_attach_info *ai, struct list_head *list)
{
	struct ubi_aeb *aeb, *tmp;

	list_for_each_entry_safe(aeb, tmp, list, link.list) {
		list_del(&aeb->link.list);
		aeb_free(ai, aeb);
	}
}

void attach_info_destroy(struct ubi_attach_info *ai)
{
	struct ubi_attach_volume *av, *avn;
	struct ubi_aeb *aeb, *aebn;

	// The records must all be back in the slab cache before the cache is destroyed below.
	struct list_head *lists[] = {&ai->preserved, &ai->erase, &ai->corrupted, &ai->free, &ai->fastmap_pebs};
	for (struct list_head *list : lists)
		free_aeb_list(ai, list);
	// Postorder reaches children before their parent, and the next node is looked up in advance,
	// so nodes can be freed without being erased from the tree.
	rbtree_postorder_for_each_entry_safe(av, avn, &ai->volumes, rb) {
		rbtree_postorder_for_each_entry_safe(aeb, aebn, &av->lebs, link.rb)
			aeb_free(ai, aeb);
		kfree(av);
	}
	kmem_cache_destroy(ai->aeb_cache);
	kfree(ai->ec_hdr_buf);
	ubi_vid_buf_free(ai->vid_buf);
	kfree(ai);
}

// On an error the buffers stay in ai, and the caller's attach_info_destroy frees them. The results
// are copied into ubi only after the checks have passed.
int attach_scan_all(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	int err;

	ai->ec_hdr_buf = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_KERNEL);
	if (!ai->ec_hdr_buf)
		return -ENOMEM;
	ai->vid_buf = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
	if (!ai->vid_buf)
		return -ENOMEM;

	for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
		// Reading a large flash takes long, so other tasks get a chance to run between PEBs.
		cond_resched();
		err = scan_peb(ubi, ai, pnum);
		if (err < 0)
			return err;
	}
	ubi_msg(ubi, "scanning is finished");
	// On blank flash no counter was read; the test avoids dividing by zero and leaves the mean at
	// 0. A total of 30 over 4 PEBs gives 7, rounded down.
	if (ai->ec_counted)
		ai->mean_ec = (int)(ai->ec_total / (u64)ai->ec_counted);

	err = late_analysis(ubi, ai);
	if (err)
		return err;
	// Needs the mean from above and has to come before the self-check, which rejects counters
	// outside min_ec to max_ec. The mean lies within those bounds.
	fill_unknown_ec(ai);
	if (ubi_dbg_chk_gen(ubi)) {
		err = attach_self_check(ubi, ai);
		if (err)
			return err;
	}

	kfree(ai->ec_hdr_buf);
	// Set to null, like vid_buf below, because attach_info_destroy frees both fields again.
	ai->ec_hdr_buf = nullptr;
	ubi_vid_buf_free(ai->vid_buf);
	ai->vid_buf = nullptr;

	ubi->bad_peb_count = ai->bad_count;
	ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
	ubi->corr_peb_count = ai->corrupted_count;
	ubi->max_ec = ai->max_ec;
	ubi->mean_ec = ai->mean_ec;
	return 0;
}

// Runs the whole attach. The ubi_attach_info lives only for the length of this call and is
// destroyed on success as well as on failure, so ubi must not keep pointers into it.
int ubi_attach_scan(struct ubi_device *ubi, int force_scan)
{
	(void)force_scan;
	struct ubi_attach_info *ai = attach_info_alloc();
	if (!ai)
		return -ENOMEM;

	int err = attach_scan_all(ubi, ai);
	if (err)
		goto out_ai;

	err = vtbl_read(ubi, ai);
	if (err)
		goto out_ai;
	err = ubi_wl_init(ubi, ai);
	if (err)
		goto out_vtbl;
	err = eba_init(ubi, ai);
	if (err)
		goto out_wl;
	attach_info_destroy(ai);
	return 0;

// The labels undo the finished stages in reverse order. A failed stage jumps past its own
// clean-up: when eba_init fails, wear levelling is closed first, then the volumes and the volume
// table go.
out_wl:
	wl_close(ubi);
out_vtbl:
	ubi_free_all_volumes(ubi);
	vfree(ubi->vtbl);
	ubi->vtbl = nullptr;
out_ai:
	attach_info_destroy(ai);
	return err;
}

/* ---- Self-check of the attach information (general checks on) ---- */

static int self_check_fail(void)
{
	dump_stack();
	return -EINVAL;
}

/* What every volume record and its PEB records must satisfy on their own. */
static int check_volume_records(struct ubi_device *ubi, struct ubi_attach_info *ai, struct ubi_attach_volume *av)
{
	struct ubi_aeb *aeb = nullptr, *last = nullptr;
	int leb_count = 0;

	// An empty device has no volumes, so reaching this function with the flag set is a
	// contradiction.
	if (ai->is_empty) {
		ubi_err(ubi, "bad is_empty flag");
		goto bad_av;
	}
	if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 || av->used_ebs < 0 ||
	    av->data_pad < 0 || av->last_data_size < 0) {
		ubi_err(ubi, "negative values");
		goto bad_av;
	}
	if (av->vol_id >= UBI_MAX_USER_VOLUMES && av->vol_id < UBI_INTERNAL_VOL_START) {
		ubi_err(ubi, "bad vol_id");
		goto bad_av;
	}
	if (av->vol_id > ai->highest_vol_id) {
		ubi_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
		return self_check_fail();
	}
	if (av->vol_type != UBI_DYNAMIC_VOLUME && av->vol_type != UBI_STATIC_VOLUME) {
		ubi_err(ubi, "bad vol_type");
		goto bad_av;
	}
	if (av->data_pad > ubi->leb_size / 2) {
		ubi_err(ubi, "bad data_pad");
		goto bad_av;
	}

	for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
		cond_resched();
		aeb = rb_entry(l, struct ubi_aeb, link.rb);
		last = aeb;
		leb_count += 1;
		if (aeb->pnum < 0 || aeb->ec < 0) {
			ubi_err(ubi, "negative values");
			goto bad_aeb;
		}
		if (aeb->ec < ai->min_ec) {
			ubi_err(ubi, "bad ai->min_ec (%d), %d found", ai->min_ec, aeb->ec);
			goto bad_aeb;
		}
		if (aeb->ec > ai->max_ec) {
			ubi_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
			goto bad_aeb;
		}
		if (aeb->pnum >= ubi->peb_count) {
			ubi_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_count);
			goto bad_aeb;
		}
		// A static volume knows its LEB count, so with used_ebs 4 the valid numbers are 0 to 3.
		// For a dynamic volume the field has to be 0.
		if (av->vol_type == UBI_STATIC_VOLUME ? aeb->lnum >= av->used_ebs : av->used_ebs != 0) {
			ubi_err(ubi, av->vol_type == UBI_STATIC_VOLUME ? "bad lnum or used_ebs" : "non-zero used_ebs");
			goto bad_aeb;
		}
		if (aeb->lnum > av->highest_lnum) {
			ubi_err(ubi, "incorrect highest_lnum or lnum");
			goto bad_aeb;
		}
	}
	if (av->leb_count != leb_count) {
		ubi_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
		goto bad_av;
	}
	// The tree is walked in rising LEB order, so the last record visited must carry the highest
	// number.
	if (last && last->lnum != av->highest_lnum) {
		aeb = last;
		ubi_err(ubi, "bad highest_lnum");
		goto bad_aeb;
	}
	return 0;

bad_aeb:
	ubi_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
	dump_attach_peb(aeb, 0);
	dump_attach_volume(av);
	return self_check_fail();
bad_av:
	ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
	dump_attach_volume(av);
	return self_check_fail();
}

/* The records must say what the VID headers on the flash say. */
static int check_volume_headers(struct ubi_device *ubi, struct ubi_attach_volume *av, struct ubi_vid_buf *vidb)
{
	struct ubi_vid_hdr *vh = vidb->hdr;
	struct ubi_aeb *last = nullptr;

	for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
		cond_resched();
		auto *aeb = rb_entry(l, struct ubi_aeb, link.rb);
		last = aeb;
		int err = ubi_io_read_vid_hdr(ubi, aeb->pnum, vidb, 1);
		if (err && err != UBI_IO_FIXED_BITFLIPS) {
			ubi_err(ubi, "VID header is not OK (%d)", err);
			// Positive codes describe a damaged header; they become -EIO so that the caller sees a
			// plain error.
			return err > 0 ? -EIO : err;
		}
		int vol_type = vh->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
		if (av->vol_type != vol_type)
			ubi_err(ubi, "bad vol_type");
		else if (aeb->sqnum != be64_to_cpu(vh->sqnum))
			ubi_err(ubi, "bad sqnum %llu", aeb->sqnum);
		else if (av->vol_id != (int)be32_to_cpu(vh->vol_id))
			ubi_err(ubi, "bad vol_id %d", av->vol_id);
		else if (av->compat != vh->compat)
			ubi_err(ubi, "bad compat %d", vh->compat);
		else if (aeb->lnum != (int)be32_to_cpu(vh->lnum))
			ubi_err(ubi, "bad lnum %d", aeb->lnum);
		else if (av->used_ebs != (int)be32_to_cpu(vh->used_ebs))
			ubi_err(ubi, "bad used_ebs %d", av->used_ebs);
		else if (av->data_pad != (int)be32_to_cpu(vh->data_pad))
			ubi_err(ubi, "bad data_pad %d", av->data_pad);
		else
			continue;
		goto bad;
	}
	if (!last)
		return 0;
	// The buffer still holds the header read last, which belongs to the highest LEB. That is the
	// one whose number and data size the volume record keeps.
	if (av->highest_lnum != (int)be32_to_cpu(vh->lnum))
		ubi_err(ubi, "bad highest_lnum %d", av->highest_lnum);
	else if (av->last_data_size != (int)be32_to_cpu(vh->data_size))
		ubi_err(ubi, "bad last_data_size %d", av->last_data_size);
	else
		return 0;
bad:
	ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
	dump_attach_volume(av);
	dump_vid_hdr(vh);
	return self_check_fail();
}

// Checks in three passes: the records among themselves, then the records against the headers on
// flash, then whether each PEB is accounted for. The first failure ends it with a negative error.
int attach_self_check(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	struct ubi_attach_volume *av;
	struct ubi_aeb *aeb;
	int vols_found = 0, err;

	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		cond_resched();
		vols_found += 1;
		err = check_volume_records(ubi, ai, rb_entry(v, struct ubi_attach_volume, rb));
		if (err)
			return err;
	}
	if (vols_found != ai->vols_found) {
		ubi_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
		return self_check_fail();
	}

	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
	if (!vidb)
		return -ENOMEM;
	// One buffer serves all volumes, as each header read overwrites the one before.
	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		err = check_volume_headers(ubi, rb_entry(v, struct ubi_attach_volume, rb), vidb);
		if (err) {
			ubi_vid_buf_free(vidb);
			return err;
		}
	}
	ubi_vid_buf_free(vidb);

	/* Every PEB must be somewhere: bad, in a volume or on a list. */
	u8 *buf = (u8 *)kzalloc((size_t)ubi->peb_count, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// Asks about bad blocks anew, because the scan kept only their number and not which PEBs they
	// were.
	for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
		err = ubi_io_is_bad(ubi, pnum);
		if (err < 0) {
			kfree(buf);
			return err;
		}
		if (err)
			buf[pnum] = 1;
	}
	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		av = rb_entry(v, struct ubi_attach_volume, rb);
		for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l))
			buf[rb_entry(l, struct ubi_aeb, link.rb)->pnum] = 1;
	}
	struct list_head *lists[] = {&ai->free, &ai->corrupted, &ai->erase, &ai->preserved};
	for (struct list_head *list : lists)
		list_for_each_entry(aeb, list, link.list)
			buf[aeb->pnum] = 1;
	err = 0;
	// Goes on after the first gap, so the log names each PEB that is missing before the check
	// fails.
	for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
		if (!buf[pnum]) {
			ubi_err(ubi, "PEB %d is not referred", pnum);
			err = 1;
		}
	}
	kfree(buf);
	return err ? self_check_fail() : 0;
}

/*
 * UBI flash I/O: reads, writes and erases of one physical eraseblock, the
 * erase-counter and volume-identifier headers every PEB carries, the
 * torture test of a suspect PEB and bad-block handling. MTD results are
 * turned into the few codes of ubi.h on which attaching, eraseblock
 * association and wear levelling decide. With the I/O self-checks on,
 * every write is checked before and after it reaches the flash.
 */
#include "ubi.h"

#include <zelvo/crc32.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/byteorder.h>
#include <zelvo/unaligned.h>

/* Failed reads and erases are tried this many times more. */
#define UBI_IO_RETRIES 3

/* The torture test writes and reads back each of these over the whole PEB. */
static const u8 torture_patterns[] = {0xA5, 0x5A, 0x00};

static loff_t peb_addr(const struct ubi_device *ubi, int pnum, int offset)
{
	return (loff_t)pnum * ubi->peb_size + offset;
}

static u32 ec_hdr_crc(const struct ubi_ec_hdr *ec_hdr) { return crc32_le(UBI_CRC32_INIT, ec_hdr, UBI_EC_HDR_SIZE_CRC); }

static u32 vid_hdr_crc(const struct ubi_vid_hdr *vid_hdr)
{
	return crc32_le(UBI_CRC32_INIT, vid_hdr, UBI_VID_HDR_SIZE_CRC);
}

/* With I/O self-checks on: a bad PEB must not be read or written. */
static int peb_not_bad_self_check(struct ubi_device *ubi, int pnum)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	int err = ubi_io_is_bad(ubi, pnum);
	if (!err)
		return 0;
	if (err > 0) {
		ubi_err(ubi, "self-check failed for PEB %d", pnum);
		dump_stack();
		return -EINVAL;
	}
	return err;
}

int ubi_io_read(struct ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
	int err, retries = 0;
	size_t read;

	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	ubi_assert_check(offset >= 0 && offset + len <= ubi->peb_size);
	ubi_assert_check(len > 0);

	err = peb_not_bad_self_check(ubi, pnum);
	if (err)
		return err;

	/*
	 * A driver that claims success without moving any data must not
	 * leave an earlier header or data here to pass as what was read.
	 */
	*(u8 *)buf ^= 0xFF;

	for (;;) {
		read = 0;
		err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, &read, (u8 *)buf);
		if (!err)
			break;
		if (err == -EUCLEAN) {
			ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
			ubi_assert_check(read == (size_t)len);
			return UBI_IO_FIXED_BITFLIPS;
		}
		const char *what = err == -EBADMSG ? " (ECC error)" : "";
		if (retries++ < UBI_IO_RETRIES) {
			ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry",
				 err, what, len, pnum, offset, read);
			yield();
			continue;
		}
		ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err, what, len, pnum,
			offset, read);
		dump_stack();
		/* An ECC error delivers the data; without all of it the data is plain lost. */
		if (err == -EBADMSG && read != (size_t)len) {
			ubi_assert_check(read == (size_t)len);
			return -EIO;
		}
		return err;
	}

	ubi_assert_check(read == (size_t)len);
	if (ubi_dbg_is_bitflip(ubi))
		return UBI_IO_FIXED_BITFLIPS;
	return 0;
}

/*
 * With I/O self-checks on: read the written range back and compare.
 * Returns 0, -22 at a difference, or the read error.
 */
static int write_self_check(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	int err;
	size_t read;
	u8 *back = ubi_read_copy(ubi, pnum, offset, len, &err, &read);
	if (!back) {
		ubi_err(ubi, "cannot allocate memory to check writes");
		return 0;
	}
	for (int i = 0; !err && i < len; i++) {
		if (((const u8 *)buf)[i] == back[i])
			continue;
		ubi_err(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
		ubi_msg(ubi, "data differ at position %d", i);
		ubi_msg(ubi, "hex dump of the original buffer from %d to %d", i, len);
		ubi_hex_dump((const u8 *)buf + i, (size_t)(len - i));
		ubi_msg(ubi, "hex dump of the read buffer from %d to %d", i, len);
		ubi_hex_dump(back + i, (size_t)(len - i));
		dump_stack();
		err = -EINVAL;
	}
	vfree(back);
	return err;
}

u8 *ubi_read_copy(struct ubi_device *ubi, int pnum, int offset, int len, int *err, size_t *read)
{
	u8 *buf = (u8 *)__vmalloc((unsigned long)len, GFP_NOFS);
	if (!buf)
		return nullptr;
	*read = 0;
	*err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, read, buf);
	if (*err == -EUCLEAN)
		*err = 0;
	return buf;
}

int ubi_chk_region_ff(struct ubi_device *ubi, int pnum, int offset, int len)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	int err;
	size_t read;
	u8 *buf = ubi_read_copy(ubi, pnum, offset, len, &err, &read);
	if (!buf) {
		ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
		return 0;
	}
	if (err) {
		ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
			read);
		dump_stack();
	} else if (!ubi_all_bytes_are(buf, 0xFF, len)) {
		ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset,
			len);
		ubi_err(ubi, "self-check failed for PEB %d", pnum);
		ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
		ubi_hex_dump(buf, (size_t)len);
		dump_stack();
		err = -EINVAL;
	}
	vfree(buf);
	return err;
}

int ec_hdr_validate(const struct ubi_device *ubi, const struct ubi_ec_hdr *ec_hdr)
{
	u64 ec = be64_to_cpu(ec_hdr->ec);
	int vid_hdr_offset = (int)be32_to_cpu(ec_hdr->vid_hdr_offset);
	int leb_start = (int)be32_to_cpu(ec_hdr->data_offset);

	if (ec_hdr->version != UBI_VERSION) {
		ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
			UBI_VERSION, (int)ec_hdr->version);
		goto bad;
	}
	if (vid_hdr_offset != ubi->vid_hdr_offset) {
		ubi_err(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
		goto bad;
	}
	if (leb_start != ubi->leb_start) {
		ubi_err(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_start);
		goto bad;
	}
	if (ec > UBI_MAX_ERASECOUNTER) {
		ubi_err(ubi, "bad erase counter %lld", (long long)ec);
		goto bad;
	}
	return 0;

bad:
	ubi_err(ubi, "bad EC header");
	dump_ec_hdr(ec_hdr);
	dump_stack();
	return 1;
}

int vid_hdr_validate(const struct ubi_device *ubi, const struct ubi_vid_hdr *vid_hdr)
{
	int vol_type = vid_hdr->vol_type;
	int copy_flag = vid_hdr->copy_flag;
	int compat = vid_hdr->compat;
	/* Read as signed, so that a huge value shows up as negative. */
	int vol_id = (int)be32_to_cpu(vid_hdr->vol_id);
	int lnum = (int)be32_to_cpu(vid_hdr->lnum);
	int data_size = (int)be32_to_cpu(vid_hdr->data_size);
	int used_ebs = (int)be32_to_cpu(vid_hdr->used_ebs);
	int data_pad = (int)be32_to_cpu(vid_hdr->data_pad);
	int data_crc = (int)be32_to_cpu(vid_hdr->data_crc);

	if (copy_flag != 0 && copy_flag != 1) {
		ubi_err(ubi, "bad copy_flag");
		goto bad;
	}
	if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
		ubi_err(ubi, "negative values");
		goto bad;
	}
	if (vol_id >= UBI_MAX_USER_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
		ubi_err(ubi, "bad vol_id");
		goto bad;
	}
	if (vol_id < UBI_INTERNAL_VOL_START ? compat != 0
					    : compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
						      compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT) {
		ubi_err(ubi, "bad compat");
		goto bad;
	}
	if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
		ubi_err(ubi, "bad vol_type");
		goto bad;
	}
	if (data_pad >= ubi->leb_size / 2) {
		ubi_err(ubi, "bad data_pad");
		goto bad;
	}
	if (data_size > ubi->leb_size) {
		ubi_err(ubi, "bad data_size");
		goto bad;
	}

	if (vol_type == UBI_VID_STATIC) {
		/* Only the last LEB of a static volume may be partly filled. */
		if (used_ebs == 0) {
			ubi_err(ubi, "zero used_ebs");
			goto bad;
		}
		if (data_size == 0) {
			ubi_err(ubi, "zero data_size");
			goto bad;
		}
		if (lnum < used_ebs - 1) {
			/* data_pad is known to be small by now. */
			if (data_size != ubi->leb_size - data_pad) {
				ubi_err(ubi, "bad data_size");
				goto bad;
			}
		} else if (lnum > used_ebs - 1) {
			ubi_err(ubi, "too high lnum");
			goto bad;
		}
	} else if (copy_flag == 1) {
		if (data_size == 0) {
			ubi_err(ubi, "zero data_size of copy");
			goto bad;
		}
		if (used_ebs) {
			ubi_err(ubi, "bad used_ebs");
			goto bad;
		}
	} else {
		if (data_crc) {
			ubi_err(ubi, "non-zero data CRC");
			goto bad;
		}
		if (data_size) {
			ubi_err(ubi, "non-zero data_size");
			goto bad;
		}
		if (used_ebs) {
			ubi_err(ubi, "bad used_ebs");
			goto bad;
		}
	}
	return 0;

bad:
	ubi_err(ubi, "bad VID header");
	dump_vid_hdr(vid_hdr);
	dump_stack();
	return 1;
}

/* What tells the two headers apart for their readers. */
struct hdr_kind {
	u32 magic;
	const char *reader;
	const char *no_hdr_fmt;
	const char *bad_crc_fmt;
	int (*validate)(const struct ubi_device *ubi, const void *hdr);
	void (*dump)(const void *hdr);
};

static const struct hdr_kind ec_kind = {
	UBI_EC_HDR_MAGIC,
	"ubi_io_read_ec_hdr",
	"no EC header found at PEB %d, only 0xFF bytes",
	"bad EC header CRC at PEB %d, calculated %#08x, read %#08x",
	[](const struct ubi_device *ubi, const void *h) { return ec_hdr_validate(ubi, (const struct ubi_ec_hdr *)h); },
	[](const void *h) { dump_ec_hdr((const struct ubi_ec_hdr *)h); },
};

static const struct hdr_kind vid_kind = {
	UBI_VID_HDR_MAGIC,
	"ubi_io_read_vid_hdr",
	"no VID header found at PEB %d, only 0xFF bytes",
	"bad CRC at PEB %d, calculated %#08x, read %#08x",
	[](const struct ubi_device *ubi, const void *h) { return vid_hdr_validate(ubi, (const struct ubi_vid_hdr *)h); },
	[](const void *h) { dump_vid_hdr((const struct ubi_vid_hdr *)h); },
};

/* Both headers keep their magic at the front and their CRC of 60 bytes at the end. */
static int check_read_hdr(struct ubi_device *ubi, int pnum, const void *hdr, int read_err, int verbose,
			  const struct hdr_kind &k)
{
	if (read_err && read_err != UBI_IO_FIXED_BITFLIPS && read_err != -EBADMSG)
		return read_err;

	u32 magic = get_unaligned_be32(hdr);
	if (magic != k.magic) {
		/* Under an uncorrectable ECC error nothing here can be trusted, not even 0xFFs. */
		if (read_err == -EBADMSG)
			return UBI_IO_HDR_BAD_ECC;
		if (ubi_all_bytes_are(hdr, 0xFF, UBI_EC_HDR_SIZE)) {
			if (verbose)
				ubi_warn_from(ubi, k.reader, k.no_hdr_fmt, pnum);
			return read_err ? UBI_IO_ALL_FF_BITFLIPS : UBI_IO_ALL_FF;
		}
		if (verbose) {
			ubi_warn_from(ubi, k.reader, "bad magic number at PEB %d: %08x instead of %08x", pnum, magic,
				      k.magic);
			k.dump(hdr);
		}
		return UBI_IO_HDR_BAD;
	}

	u32 crc = crc32_le(UBI_CRC32_INIT, hdr, UBI_EC_HDR_SIZE_CRC);
	u32 hdr_crc = get_unaligned_be32((const u8 *)hdr + UBI_EC_HDR_SIZE_CRC);
	if (hdr_crc != crc) {
		if (verbose) {
			ubi_warn_from(ubi, k.reader, k.bad_crc_fmt, pnum, crc, hdr_crc);
			k.dump(hdr);
		}
		return read_err ? UBI_IO_HDR_BAD_ECC : UBI_IO_HDR_BAD;
	}

	if (k.validate(ubi, hdr)) {
		ubi_err_from(ubi, k.reader, "validation failed for PEB %d", pnum);
		return -EINVAL;
	}
	/* A good CRC under an ECC error still counts as good data. */
	return read_err ? UBI_IO_FIXED_BITFLIPS : 0;
}

int ubi_io_read_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr, int verbose)
{
	int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
	return check_read_hdr(ubi, pnum, ec_hdr, read_err, verbose, ec_kind);
}

int ubi_io_read_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_buf *vidb, int verbose)
{
	int read_err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset,
				   ubi->vid_hdr_shift + UBI_VID_HDR_SIZE);
	return check_read_hdr(ubi, pnum, vidb->hdr, read_err, verbose, vid_kind);
}

/* With I/O self-checks on: the EC header about to be written must be valid. */
static int ec_hdr_self_check(struct ubi_device *ubi, int pnum, const struct ubi_ec_hdr *ec_hdr)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	if (!ec_hdr_validate(ubi, ec_hdr))
		return 0;
	ubi_err(ubi, "self-check failed for PEB %d", pnum);
	dump_ec_hdr(ec_hdr);
	dump_stack();
	return -EINVAL;
}

/* With I/O self-checks on: the VID header about to be written, or just read, must be valid. */
static int vid_hdr_self_check(struct ubi_device *ubi, int pnum, const struct ubi_vid_hdr *vid_hdr)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	u32 magic = be32_to_cpu(vid_hdr->magic);
	if (magic != UBI_VID_HDR_MAGIC)
		ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum, UBI_VID_HDR_MAGIC);
	else if (!vid_hdr_validate(ubi, vid_hdr))
		return 0;
	ubi_err(ubi, "self-check failed for PEB %d", pnum);
	dump_vid_hdr(vid_hdr);
	dump_stack();
	return -EINVAL;
}

/* With I/O self-checks on: the PEB must already carry a valid EC header. */
static int peb_ec_hdr_self_check(struct ubi_device *ubi, int pnum)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	auto *ec_hdr = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_NOFS);
	if (!ec_hdr)
		return -ENOMEM;

	int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
	if (err && err != UBI_IO_FIXED_BITFLIPS && err != -EBADMSG)
		goto out;

	{
		u32 crc = ec_hdr_crc(ec_hdr);
		u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
		u32 magic = be32_to_cpu(ec_hdr->magic);
		err = 0;
		if (hdr_crc != crc)
			ubi_err(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
		else if (magic != UBI_EC_HDR_MAGIC)
			ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_HDR_MAGIC);
		else if (!ec_hdr_validate(ubi, ec_hdr))
			goto out;
		ubi_err(ubi, "self-check failed for PEB %d", pnum);
		dump_ec_hdr(ec_hdr);
		dump_stack();
		err = -EINVAL;
	}
out:
	kfree(ec_hdr);
	return err;
}

/* With I/O self-checks on: the PEB must already carry a valid VID header. */
static int peb_vid_hdr_self_check(struct ubi_device *ubi, int pnum)
{
	if (!ubi_dbg_chk_io(ubi))
		return 0;
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;

	struct ubi_vid_hdr *vid_hdr = vidb->hdr;
	int err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
	if (err && err != UBI_IO_FIXED_BITFLIPS && err != -EBADMSG)
		goto out;

	{
		u32 crc = vid_hdr_crc(vid_hdr);
		u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
		if (hdr_crc != crc) {
			ubi_err(ubi, "bad VID header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc,
				hdr_crc);
			ubi_err(ubi, "self-check failed for PEB %d", pnum);
			dump_vid_hdr(vid_hdr);
			dump_stack();
			err = -EINVAL;
			goto out;
		}
		err = vid_hdr_self_check(ubi, pnum, vid_hdr);
	}
out:
	ubi_vid_buf_free(vidb);
	return err;
}

int ubi_io_write(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
	int err;
	size_t written = 0;

	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	ubi_assert_check(offset >= 0 && offset + len <= ubi->peb_size);
	ubi_assert_check(offset % ubi->hdrs_min_io_size == 0);
	ubi_assert_check(len > 0 && len % ubi->hdrs_min_io_size == 0);

	if (ubi->ro_mode) {
		ubi_err(ubi, "read-only mode");
		return -EROFS;
	}

	err = peb_not_bad_self_check(ubi, pnum);
	if (err)
		return err;
	/* Flash is only ever programmed once between erases. */
	err = ubi_chk_region_ff(ubi, pnum, offset, len);
	if (err)
		return err;
	if (offset >= ubi->leb_start) {
		/* Data goes only into a PEB whose headers are already in place. */
		err = peb_ec_hdr_self_check(ubi, pnum);
		if (err)
			return err;
		err = peb_vid_hdr_self_check(ubi, pnum);
		if (err)
			return err;
	}

	if (ubi_dbg_is_write_failure(ubi)) {
		ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
		dump_stack();
		return -EIO;
	}

	err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, offset), (size_t)len, &written, (const u8 *)buf);
	if (err) {
		ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
			written);
		dump_stack();
		dump_flash_range(ubi, pnum, offset, len);
		return err;
	}
	ubi_assert_check(written == (size_t)len);

	err = write_self_check(ubi, buf, pnum, offset, len);
	if (err)
		return err;
	/* Writes within a PEB are sequential: everything after this one is still erased. */
	offset += len;
	len = ubi->peb_size - offset;
	if (len)
		err = ubi_chk_region_ff(ubi, pnum, offset, len);
	return err;
}

/* One synchronous erase, retried; the PEB must read back as all 0xFF. */
static int do_sync_erase(struct ubi_device *ubi, int pnum)
{
	int err, retries = 0;
	struct erase_info ei;

	if (ubi->ro_mode) {
		ubi_err(ubi, "read-only mode");
		return -EROFS;
	}
	for (;;) {
		memset(&ei, 0, sizeof(ei));
		ei.addr = (u64)peb_addr(ubi, pnum, 0);
		ei.len = (u64)ubi->peb_size;
		err = mtd_erase(ubi->mtd, &ei);
		if (!err)
			break;
		if (retries++ < UBI_IO_RETRIES) {
			ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
			yield();
			continue;
		}
		ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
		dump_stack();
		return err;
	}

	err = ubi_chk_region_ff(ubi, pnum, 0, ubi->peb_size);
	if (err)
		return err;
	if (ubi_dbg_is_erase_failure(ubi)) {
		ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
		return -EIO;
	}
	return 0;
}

/*
 * Erase the PEB and write each pattern over all of it, reading everything
 * back. Returns the number of patterns when the PEB passed, -5 when it
 * must be bad, or another error.
 */
static int peb_torture(struct ubi_device *ubi, int pnum)
{
	int err;
	u8 *buf = (u8 *)ubi->peb_buf;

	ubi_msg(ubi, "run torture test for PEB %d", pnum);
	mutex_lock(&ubi->buf_mutex);
	for (u8 patt : torture_patterns) {
		err = do_sync_erase(ubi, pnum);
		if (err)
			goto out;
		err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
		if (err)
			goto out;
		if (!ubi_all_bytes_are(buf, 0xFF, ubi->peb_size)) {
			ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
			err = -EIO;
			goto out;
		}

		memset(buf, patt, (size_t)ubi->peb_size);
		err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_size);
		if (err)
			goto out;
		memset(buf, (u8)~patt, (size_t)ubi->peb_size);
		err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
		if (err)
			goto out;
		if (!ubi_all_bytes_are(buf, patt, ubi->peb_size)) {
			ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
			err = -EIO;
			goto out;
		}
	}
	err = (int)ARRAY_SIZE(torture_patterns);
	ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);

out:
	mutex_unlock(&ubi->buf_mutex);
	if (err == UBI_IO_FIXED_BITFLIPS || err == -EBADMSG) {
		/* Fresh data that already needs ECC means the PEB is worn out. */
		ubi_err(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
		err = -EIO;
	}
	return err;
}

/*
 * NOR flash: spoil both magics before an erase, so that a power cut during
 * the erase cannot leave a valid EC header beside a half-erased VID header.
 */
static int nor_erase_prepare(struct ubi_device *ubi, int pnum)
{
	static const u8 zeros[4] = {};
	size_t written;
	int err;
	struct ubi_ec_hdr ec_hdr;
	struct ubi_vid_hdr vid_hdr;
	struct ubi_vid_buf vidb = {&vid_hdr, &vid_hdr};

	err = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
	if (err != UBI_IO_ALL_FF && err != UBI_IO_HDR_BAD && err != UBI_IO_HDR_BAD_ECC) {
		err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, 0), sizeof(zeros), &written, zeros);
		if (err)
			goto error;
	}

	/* The header buffer holds the header alone: no room for a shift. */
	ubi_assert_check(!ubi->vid_hdr_shift);
	err = ubi_io_read_vid_hdr(ubi, pnum, &vidb, 0);
	if (err != UBI_IO_ALL_FF && err != UBI_IO_HDR_BAD && err != UBI_IO_HDR_BAD_ECC) {
		err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, ubi->vid_hdr_aloffset), sizeof(zeros), &written, zeros);
		if (err)
			goto error;
	}
	return 0;

error:
	ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
	dump_flash_range(ubi, pnum, 0, ubi->peb_size);
	return -EIO;
}

int ubi_io_sync_erase(struct ubi_device *ubi, int pnum, int torture)
{
	int err, ret = 0;

	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);

	err = peb_not_bad_self_check(ubi, pnum);
	if (err)
		return err;
	if (ubi->ro_mode) {
		ubi_err(ubi, "read-only mode");
		return -EROFS;
	}

	if (ubi->nor_flash && ubi->mtd->writesize == 1) {
		err = nor_erase_prepare(ubi, pnum);
		if (err)
			return err;
	}
	if (torture) {
		ret = peb_torture(ubi, pnum);
		if (ret < 0)
			return ret;
	}
	err = do_sync_erase(ubi, pnum);
	if (err)
		return err;
	return ret + 1;
}

int ubi_io_is_bad(struct ubi_device *ubi, int pnum)
{
	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	if (!ubi->bad_allowed)
		return 0;
	int ret = mtd_block_isbad(ubi->mtd, peb_addr(ubi, pnum, 0));
	if (ret < 0)
		ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
	return ret;
}

int ubi_io_mark_bad(struct ubi_device *ubi, int pnum)
{
	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	if (ubi->ro_mode) {
		ubi_err(ubi, "read-only mode");
		return -EROFS;
	}
	if (!ubi->bad_allowed)
		return 0;
	int err = mtd_block_markbad(ubi->mtd, peb_addr(ubi, pnum, 0));
	if (err)
		ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
	return err;
}

int ubi_io_write_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr)
{
	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);

	ec_hdr->magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
	ec_hdr->version = UBI_VERSION;
	ec_hdr->vid_hdr_offset = cpu_to_be32((u32)ubi->vid_hdr_offset);
	ec_hdr->data_offset = cpu_to_be32((u32)ubi->leb_start);
	ec_hdr->image_seq = cpu_to_be32(ubi->image_seq);
	ec_hdr->hdr_crc = cpu_to_be32(ec_hdr_crc(ec_hdr));

	int err = ec_hdr_self_check(ubi, pnum, ec_hdr);
	if (err)
		return err;
	if (power_cut_due(ubi, UBI_POWER_CUT_EC))
		return -EROFS;
	return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_alsize);
}

int ubi_io_write_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_buf *vidb)
{
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;

	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);

	int err = peb_ec_hdr_self_check(ubi, pnum);
	if (err)
		return err;

	vid_hdr->magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
	vid_hdr->version = UBI_VERSION;
	vid_hdr->hdr_crc = cpu_to_be32(vid_hdr_crc(vid_hdr));

	err = vid_hdr_self_check(ubi, pnum, vid_hdr);
	if (err)
		return err;
	if (power_cut_due(ubi, UBI_POWER_CUT_VID))
		return -EROFS;
	return ubi_io_write(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}

struct ubi_vid_buf *ubi_vid_buf_alloc(const struct ubi_device *ubi, gfp_t gfp)
{
	auto *vidb = (struct ubi_vid_buf *)kzalloc(sizeof(struct ubi_vid_buf), gfp);
	if (!vidb)
		return nullptr;
	vidb->buffer = kzalloc((size_t)ubi->vid_hdr_alsize, gfp);
	if (!vidb->buffer) {
		kfree(vidb);
		return nullptr;
	}
	vidb->hdr = (struct ubi_vid_hdr *)((u8 *)vidb->buffer + ubi->vid_hdr_shift);
	return vidb;
}

void ubi_vid_buf_free(struct ubi_vid_buf *vidb)
{
	if (!vidb)
		return;
	kfree(vidb->buffer);
	kfree(vidb);
}

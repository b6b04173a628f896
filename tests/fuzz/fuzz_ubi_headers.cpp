// UBI's erase-counter and volume-identifier header readers and validators
// over any header bytes on flash.
//
// Input: a geometry byte (bit 0: NAND-like flash with 512-byte sub-pages,
// else NOR; bits 1-2: the VID header offset, one of four, three of them
// shifted inside their aligned unit on NAND), a flags byte (bit 0: the
// read reports corrected bit-flips, bit 1: an uncorrectable ECC error,
// bit 2: verbose, bit 3: I/O self-checks, bit 4: give both headers their
// right CRC), then up to 64 bytes of the EC header and up to the aligned
// unit of the VID header; the rest of the eraseblock stays erased.
//
// Invariants: each reader answers 0, one of the codes 1 to 5 or -22; 0
// and 5 (and -22) only for a header with its magic and CRC, which the
// validator then accepts (refuses); 1 and 2 only for 64 bytes of 0xFF;
// 2, 4 and 5 only when the read reported an ECC result; the header lands
// at its shift in the unit; the validators answer 0 or 1 on the raw bytes.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "drivers/mtd/ubi/ubi_test.h"

#include <zelvo/errno.h>
#include <zelvo/unaligned.h>

using namespace ubitest;

namespace {

const int PNUM = 1;

struct geometry {
	mtd_ram::chip kind;
	int vid_hdr_offset;
};

const geometry geometries[8] = {
	{mtd_ram::NOR, 0},  {mtd_ram::NAND, 0},   {mtd_ram::NOR, 128},  {mtd_ram::NAND, 520},
	{mtd_ram::NOR, 256}, {mtd_ram::NAND, 572}, {mtd_ram::NOR, 1024}, {mtd_ram::NAND, 1028},
};

std::unique_ptr<device_under_test> devices[8];

device_under_test &device_of(int which)
{
	auto &d = devices[which];
	if (!d) {
		mtd_ram_geometry g = geometries[which].kind == mtd_ram::NOR ? nor_geometry() : nand_geometry();
		g.size = 2ull * g.erasesize;
		d = std::make_unique<device_under_test>(geometries[which].kind, g, which, geometries[which].vid_hdr_offset);
	}
	return *d;
}

bool sealed(const void *hdr, u32 magic)
{
	u32 crc = crc32_le(UBI_CRC32_INIT, hdr, 60);
	return get_unaligned_be32(hdr) == magic && get_unaligned_be32((const u8 *)hdr + 60) == crc;
}

void check_result(int r, const void *hdr, u32 magic, bool ecc_result, bool valid, const char *which)
{
	fuzz_check(r == -EINVAL || (r >= 0 && r <= UBI_IO_FIXED_BITFLIPS), "%s reader: %d", which, r);
	if (r == 0 || r == UBI_IO_FIXED_BITFLIPS)
		fuzz_check(sealed(hdr, magic) && valid, "%s reader: %d for an unsealed or invalid header", which, r);
	if (r == -EINVAL)
		fuzz_check(sealed(hdr, magic) && !valid, "%s reader: -22 for a valid header", which);
	if (r == UBI_IO_ALL_FF || r == UBI_IO_ALL_FF_BITFLIPS)
		fuzz_check(ubi_all_bytes_are(hdr, 0xFF, 64), "%s reader: %d for a written header", which, r);
	if (r == UBI_IO_ALL_FF_BITFLIPS || r == UBI_IO_HDR_BAD_ECC || r == UBI_IO_FIXED_BITFLIPS)
		fuzz_check(ecc_result, "%s reader: %d without an ECC result", which, r);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	device_model_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const int which = data[0] & 7;
	const u8 flags = data[1];
	data += 2;
	size -= 2;
	device_under_test &d = device_of(which);
	struct ubi_device *ubi = d.ubi;

	std::fill(d.flash(PNUM), d.flash(PNUM) + ubi->peb_size, 0xFF);
	d.ram->bitflips.clear();
	d.ram->uncorrectable.clear();
	d.ram->calls.clear();
	ubi->dbg.chk_io = (flags >> 3) & 1;
	const bool nand = d.ram->kind == mtd_ram::NAND;
	const bool bitflips = nand && (flags & 1), ecc_error = nand && (flags & 2);
	const int verbose = (flags >> 2) & 1;

	size_t ec_len = std::min<size_t>(size, UBI_EC_HDR_SIZE);
	memcpy(d.flash(PNUM), data, ec_len);
	size_t vid_len = std::min<size_t>(size - ec_len, (size_t)ubi->vid_hdr_alsize);
	memcpy(d.flash(PNUM, ubi->vid_hdr_aloffset), data + ec_len, vid_len);
	u8 *vid_on_flash = d.flash(PNUM, ubi->vid_hdr_offset);
	if (flags & 0x10) {
		put_unaligned_be32(crc32_le(UBI_CRC32_INIT, d.flash(PNUM), 60), d.flash(PNUM, 60));
		put_unaligned_be32(crc32_le(UBI_CRC32_INIT, vid_on_flash, 60), vid_on_flash + 60);
	}
	if (bitflips)
		d.ram->bitflips[d.page(PNUM)] = 1;
	if (ecc_error)
		d.ram->uncorrectable.insert(d.page(PNUM));

	// The validators on exactly sized copies of the raw headers.
	std::unique_ptr<u8[]> raw_ec(new u8[UBI_EC_HDR_SIZE]), raw_vid(new u8[UBI_VID_HDR_SIZE]);
	memcpy(raw_ec.get(), d.flash(PNUM), UBI_EC_HDR_SIZE);
	memcpy(raw_vid.get(), vid_on_flash, UBI_VID_HDR_SIZE);
	int ec_valid = ec_hdr_validate(ubi, (const struct ubi_ec_hdr *)raw_ec.get());
	int vid_valid = vid_hdr_validate(ubi, (const struct ubi_vid_hdr *)raw_vid.get());
	fuzz_check(ec_valid == 0 || ec_valid == 1, "EC validator: %d", ec_valid);
	fuzz_check(vid_valid == 0 || vid_valid == 1, "VID validator: %d", vid_valid);

	std::unique_ptr<u8[]> ec(new u8[UBI_EC_HDR_SIZE]);
	int r = ubi_io_read_ec_hdr(ubi, PNUM, (struct ubi_ec_hdr *)ec.get(), verbose);
	fuzz_check(!memcmp(ec.get(), raw_ec.get(), UBI_EC_HDR_SIZE) || r < 0, "EC header not read as stored");
	check_result(r, ec.get(), UBI_EC_HDR_MAGIC, bitflips || ecc_error, !ec_valid, "EC");

	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
	fuzz_check(vidb, "no VID buffer");
	fuzz_check((u8 *)vidb->hdr - (u8 *)vidb->buffer == ubi->vid_hdr_shift, "header not at its shift");
	r = ubi_io_read_vid_hdr(ubi, PNUM, vidb, verbose);
	fuzz_check(!memcmp(vidb->hdr, raw_vid.get(), UBI_VID_HDR_SIZE) || r < 0, "VID header not read as stored");
	check_result(r, vidb->hdr, UBI_VID_HDR_MAGIC, bitflips || ecc_error, !vid_valid, "VID");
	ubi_vid_buf_free(vidb);

	// Reading never writes.
	for (const auto &c : d.ram->calls)
		fuzz_check(c.op != "write" && c.op != "write_oob" && c.op != "erase", "a reader called %s", c.op.c_str());
	return 0;
}

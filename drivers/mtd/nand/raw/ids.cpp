// The chips and makers the identification knows: the ID table with its
// full-ID rows (chips whose geometry the extended ID bytes do not tell)
// and its short rows matched on the device byte alone, and the maker
// table with each maker's hooks.
#include "internals.h"

#include <zelvo/mtd/rawnand.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>

// Holds two constant-size lookup tables: one describes chips by their ID bytes, the other maps a
// maker's ID byte to a name and a set of hooks. The chip table is exported as a bare array closed
// by a row with a null name, so code that walks it can stop without knowing its length. The maker
// table stays private and is reached through a lookup function that returns a pointer into it.
// Compile-time checks pin the number of rows in both. The option macros below keep the bus width
// and page class of the short rows consistent.
#define LP_OPTIONS 0
// Rows for 16-bit parts differ from their 8-bit counterparts by this bus flag as well as by the
// device byte. For example, 0xda and 0xca are both 256 MiB, but only 0xca carries the flag.
#define LP_OPTIONS16 (LP_OPTIONS | NAND_BUSWIDTH_16)
// Every small-page row carries this flag, on either bus width, while the rows built with EXT_ID
// never do. A new 512-byte-page row should therefore use one of the SP macros.
#define SP_OPTIONS NAND_NEED_READRDY
#define SP_OPTIONS16 (SP_OPTIONS | NAND_BUSWIDTH_16)

// Full-ID rows: name, ID bytes, page, chip MiB, eraseblock, options, ID
// length, spare, ECC strength and step.
// Short small-page rows: the eraseblock is fixed by the size.
#define SMALL_PAGE(nm, devid, mb, eb, opts) {nm, {0, devid}, 512, mb, eb, opts, 0, 0, {0, 0}}
// Short rows whose page and eraseblock sizes come from the extended ID.
#define EXT_ID(nm, devid, mb, opts) {nm, {0, devid}, 0, mb, 0, opts, 0, 0, {0, 0}}

// Page, eraseblock and spare sizes are in bytes, but chip size is in MiB. Full-ID rows come first
// because their device bytes recur below: 0xde stands in several of them and again in the 8 GiB
// short row, so a scan from the top meets the specific entry first. The ID length must cover the
// bytes that tell two chips apart: the two SanDisk rows agree in five bytes and differ only in the
// sixth, 0x57 against 0x50. Short rows have maker byte 0 and ID length 0, and no device byte
// occurs twice among them.
struct nand_flash_dev nand_flash_ids[] = {
	{"TC58NVG0S3E 1G 3.3V 8-bit", {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00}, 2048, 128, 131072, 0, 8, 64, {1, 512}},
	{"TC58NVG2S0F 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 512, 262144, 0, 8, 224, {4, 512}},
	{"TC58NVG2S0H 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}, 4096, 512, 262144, 0, 8, 256, {8, 512}},
	{"TC58NVG3S0F 8G 3.3V 8-bit", {0x98, 0xd3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08}, 4096, 1024, 262144, 0, 8, 232, {4, 512}},
	{"TC58NVG5D2 32G 3.3V 8-bit", {0x98, 0xd7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00}, 8192, 4096, 1048576, 0, 8, 640, {40, 1024}},
	{"TC58NVG6D2 64G 3.3V 8-bit", {0x98, 0xde, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20}, 8192, 8192, 2097152, 0, 8, 640, {40, 1024}},
	{"SDTNQGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x57}, 16384, 8192, 4194304, 0, 6, 1280, {40, 1024}},
	{"SDTNRGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x50}, 16384, 8192, 4194304, 0, 6, 1280, {40, 1024}},
	{"H27UCG8T2ATR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x94, 0xda, 0x74, 0xc4}, 8192, 8192, 2097152, 0x2000, 6, 640, {40, 1024}},
	{"H27UCG8T2ETR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x14, 0xa7, 0x42, 0x4a}, 16384, 8192, 4194304, 0x2000, 6, 1664, {40, 1024}},
	{"TH58NVG2S3HBAI4 4G 3.3V 8-bit", {0x98, 0xdc, 0x91, 0x15, 0x76}, 2048, 512, 131072, 0, 5, 128, {8, 512}},
	{"TH58NVG3S0HBAI4 8G 3.3V 8-bit", {0x98, 0xd3, 0x91, 0x26, 0x76}, 4096, 1024, 262144, 0, 5, 256, {8, 512}},
	SMALL_PAGE("NAND 4MiB 5V 8-bit", 0x6b, 4, 8192, SP_OPTIONS),
	SMALL_PAGE("NAND 4MiB 3,3V 8-bit", 0xe3, 4, 8192, SP_OPTIONS),
	SMALL_PAGE("NAND 4MiB 3,3V 8-bit", 0xe5, 4, 8192, SP_OPTIONS),
	SMALL_PAGE("NAND 8MiB 3,3V 8-bit", 0xd6, 8, 8192, SP_OPTIONS),
	SMALL_PAGE("NAND 8MiB 3,3V 8-bit", 0xe6, 8, 8192, SP_OPTIONS),
	SMALL_PAGE("NAND 16MiB 1,8V 8-bit", 0x33, 16, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 16MiB 3,3V 8-bit", 0x73, 16, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 16MiB 1,8V 16-bit", 0x43, 16, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 16MiB 3,3V 16-bit", 0x53, 16, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 32MiB 1,8V 8-bit", 0x35, 32, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 32MiB 3,3V 8-bit", 0x75, 32, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 32MiB 1,8V 16-bit", 0x45, 32, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 32MiB 3,3V 16-bit", 0x55, 32, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 64MiB 1,8V 8-bit", 0x36, 64, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 64MiB 3,3V 8-bit", 0x76, 64, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 64MiB 1,8V 16-bit", 0x46, 64, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 64MiB 3,3V 16-bit", 0x56, 64, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 128MiB 1,8V 8-bit", 0x78, 128, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 128MiB 1,8V 8-bit", 0x39, 128, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 128MiB 3,3V 8-bit", 0x79, 128, 16384, SP_OPTIONS),
	SMALL_PAGE("NAND 128MiB 1,8V 16-bit", 0x72, 128, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 128MiB 1,8V 16-bit", 0x49, 128, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 128MiB 3,3V 16-bit", 0x74, 128, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 128MiB 3,3V 16-bit", 0x59, 128, 16384, SP_OPTIONS16),
	SMALL_PAGE("NAND 256MiB 3,3V 8-bit", 0x71, 256, 16384, SP_OPTIONS),
	EXT_ID("NAND 64MiB 1,8V 8-bit", 0xa2, 64, LP_OPTIONS),
	EXT_ID("NAND 64MiB 1,8V 8-bit", 0xa0, 64, LP_OPTIONS),
	EXT_ID("NAND 64MiB 3,3V 8-bit", 0xf2, 64, LP_OPTIONS),
	EXT_ID("NAND 64MiB 3,3V 8-bit", 0xd0, 64, LP_OPTIONS),
	EXT_ID("NAND 64MiB 3,3V 8-bit", 0xf0, 64, LP_OPTIONS),
	EXT_ID("NAND 64MiB 1,8V 16-bit", 0xb2, 64, LP_OPTIONS16),
	EXT_ID("NAND 64MiB 1,8V 16-bit", 0xb0, 64, LP_OPTIONS16),
	EXT_ID("NAND 64MiB 3,3V 16-bit", 0xc2, 64, LP_OPTIONS16),
	EXT_ID("NAND 64MiB 3,3V 16-bit", 0xc0, 64, LP_OPTIONS16),
	EXT_ID("NAND 128MiB 1,8V 8-bit", 0xa1, 128, LP_OPTIONS),
	EXT_ID("NAND 128MiB 3,3V 8-bit", 0xf1, 128, LP_OPTIONS),
	EXT_ID("NAND 128MiB 3,3V 8-bit", 0xd1, 128, LP_OPTIONS),
	EXT_ID("NAND 128MiB 1,8V 16-bit", 0xb1, 128, LP_OPTIONS16),
	EXT_ID("NAND 128MiB 3,3V 16-bit", 0xc1, 128, LP_OPTIONS16),
	EXT_ID("NAND 128MiB 1,8V 16-bit", 0xad, 128, LP_OPTIONS16),
	EXT_ID("NAND 256MiB 1,8V 8-bit", 0xaa, 256, LP_OPTIONS),
	EXT_ID("NAND 256MiB 3,3V 8-bit", 0xda, 256, LP_OPTIONS),
	EXT_ID("NAND 256MiB 1,8V 16-bit", 0xba, 256, LP_OPTIONS16),
	EXT_ID("NAND 256MiB 3,3V 16-bit", 0xca, 256, LP_OPTIONS16),
	EXT_ID("NAND 512MiB 1,8V 8-bit", 0xac, 512, LP_OPTIONS),
	EXT_ID("NAND 512MiB 3,3V 8-bit", 0xdc, 512, LP_OPTIONS),
	EXT_ID("NAND 512MiB 1,8V 16-bit", 0xbc, 512, LP_OPTIONS16),
	EXT_ID("NAND 512MiB 3,3V 16-bit", 0xcc, 512, LP_OPTIONS16),
	EXT_ID("NAND 1GiB 1,8V 8-bit", 0xa3, 1024, LP_OPTIONS),
	EXT_ID("NAND 1GiB 3,3V 8-bit", 0xd3, 1024, LP_OPTIONS),
	EXT_ID("NAND 1GiB 1,8V 16-bit", 0xb3, 1024, LP_OPTIONS16),
	EXT_ID("NAND 1GiB 3,3V 16-bit", 0xc3, 1024, LP_OPTIONS16),
	EXT_ID("NAND 2GiB 1,8V 8-bit", 0xa5, 2048, LP_OPTIONS),
	EXT_ID("NAND 2GiB 3,3V 8-bit", 0xd5, 2048, LP_OPTIONS),
	EXT_ID("NAND 2GiB 1,8V 16-bit", 0xb5, 2048, LP_OPTIONS16),
	EXT_ID("NAND 2GiB 3,3V 16-bit", 0xc5, 2048, LP_OPTIONS16),
	EXT_ID("NAND 4GiB 1,8V 8-bit", 0xa7, 4096, LP_OPTIONS),
	EXT_ID("NAND 4GiB 3,3V 8-bit", 0xd7, 4096, LP_OPTIONS),
	EXT_ID("NAND 4GiB 1,8V 16-bit", 0xb7, 4096, LP_OPTIONS16),
	EXT_ID("NAND 4GiB 3,3V 16-bit", 0xc7, 4096, LP_OPTIONS16),
	EXT_ID("NAND 8GiB 1,8V 8-bit", 0xae, 8192, LP_OPTIONS),
	EXT_ID("NAND 8GiB 3,3V 8-bit", 0xde, 8192, LP_OPTIONS),
	EXT_ID("NAND 8GiB 1,8V 16-bit", 0xbe, 8192, LP_OPTIONS16),
	EXT_ID("NAND 8GiB 3,3V 16-bit", 0xce, 8192, LP_OPTIONS16),
	EXT_ID("NAND 16GiB 1,8V 8-bit", 0x1a, 16384, LP_OPTIONS),
	EXT_ID("NAND 16GiB 3,3V 8-bit", 0x3a, 16384, LP_OPTIONS),
	EXT_ID("NAND 16GiB 1,8V 16-bit", 0x2a, 16384, LP_OPTIONS16),
	EXT_ID("NAND 16GiB 3,3V 16-bit", 0x4a, 16384, LP_OPTIONS16),
	EXT_ID("NAND 32GiB 1,8V 8-bit", 0x1c, 32768, LP_OPTIONS),
	EXT_ID("NAND 32GiB 3,3V 8-bit", 0x3c, 32768, LP_OPTIONS),
	EXT_ID("NAND 32GiB 1,8V 16-bit", 0x2c, 32768, LP_OPTIONS16),
	EXT_ID("NAND 32GiB 3,3V 16-bit", 0x4c, 32768, LP_OPTIONS16),
	EXT_ID("NAND 64GiB 1,8V 8-bit", 0x1e, 65536, LP_OPTIONS),
	EXT_ID("NAND 64GiB 3,3V 8-bit", 0x3e, 65536, LP_OPTIONS),
	EXT_ID("NAND 64GiB 1,8V 16-bit", 0x2e, 65536, LP_OPTIONS16),
	EXT_ID("NAND 64GiB 3,3V 16-bit", 0x4e, 65536, LP_OPTIONS16),
	{nullptr, {}, 0, 0, 0, 0, 0, 0, {0, 0}},
};
// The 88 are 12 full-ID rows, 25 small-page rows and 51 extended-ID rows; the extra one is the
// null-name end row. Adding or removing a chip means changing this count too, or the build stops.
// Only the number is checked, so a wrong field or a misplaced row still compiles.
static_assert(ARRAY_SIZE(nand_flash_ids) == 88 + 1, "the ID table: 88 chips and the end row");
EXPORT_SYMBOL(nand_flash_ids);

namespace {

// Each maker's hooks live in the maker's own file.
const struct nand_manufacturer_desc nand_manufacturers[] = {
	{0x01, "AMD/Spansion", &amd_nand_manuf_ops},
	{0x9b, "ATO", nullptr},
	{0x92, "Eon", nullptr},
	{0xc8, "ESMT", &esmt_nand_manuf_ops},
	{0x04, "Fujitsu", nullptr},
	{0xad, "Hynix", &hynix_nand_manuf_ops},
	{0x89, "Intel", nullptr},
	{0xc2, "Macronix", &macronix_nand_manuf_ops},
	{0x2c, "Micron", &micron_nand_manuf_ops},
	{0x8f, "National", nullptr},
	{0x07, "Renesas", nullptr},
	{0xec, "Samsung", &samsung_nand_manuf_ops},
	{0x45, "SanDisk", &sandisk_nand_manuf_ops},
	{0x20, "ST Micro", nullptr},
	{0x98, "Toshiba", &toshiba_nand_manuf_ops},
	{0xef, "Winbond", nullptr},
};
// Half of the 16 makers have hooks and the other eight carry a null ops pointer: they are known by
// name only. Giving one of them hooks needs an extern declaration in internals.h and a new pointer
// in its row, but leaves this count alone.
static_assert(ARRAY_SIZE(nand_manufacturers) == 16, "the maker table: 16 makers");

} // namespace

// Finds the maker whose ID byte equals id, so 0xad leads to the row with hynix_nand_manuf_ops. The
// result points into the static table: it stays valid as long as this code is loaded and must not
// be freed. A found row may still have null ops, as 0x9b does, so callers have to test that
// pointer apart from the result itself.
const struct nand_manufacturer_desc *nand_get_manufacturer(u8 id)
{
	// The loop variable has to be a reference: the address of a by-value copy would dangle once
	// the function returned. The order of the rows does not affect the answer, since no ID byte is
	// listed twice.
	for (const struct nand_manufacturer_desc &m : nand_manufacturers)
		if (m.id == id)
			return &m;
	// An unlisted ID byte yields null rather than a placeholder row, so the caller must check
	// before reading the name or the hooks.
	return nullptr;
}
EXPORT_SYMBOL(nand_get_manufacturer);

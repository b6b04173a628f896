// What the flash file system's node-layer tests share: the boot, the log
// capture, a volume holding one of the build's images, and node builders.
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ubifs_fixture.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

#include "../../../fs/ubifs/key.h"
#include "../../../fs/ubifs/misc.h"

namespace ubifstest {

struct suite : ::testing::Test {
	static void SetUpTestSuite() { ubifs_fixture_boot(); }
	KlogCapture log;
	void SetUp() override { log.clear(); }
};

// 64 eraseblocks of 128 KiB with 2048-byte pages; 64 of 64 KiB for NOR.
inline std::unique_ptr<ubifs_volume> nand_volume(const char *image = UBIFS_IMAGE_NAND)
{
	auto v = std::make_unique<ubifs_volume>(flash_mtd::NAND, 64 * 0x20000, 0x20000, image);
	EXPECT_EQ(v->attach(), 0);
	return v;
}
inline std::unique_ptr<ubifs_volume> nor_volume(const char *image = UBIFS_IMAGE_NOR)
{
	auto v = std::make_unique<ubifs_volume>(flash_mtd::NOR, 64 * 0x10000, 0x10000, image);
	EXPECT_EQ(v->attach(), 0);
	return v;
}

inline int recorded_count(const char *path)
{
	std::vector<u8> text = ubifs_fixture_file(path);
	return text.empty() ? -1 : std::stoi(std::string(text.begin(), text.end()));
}

inline void seal(std::vector<u8> &n)
{
	auto *ch = (struct ubifs_ch *)n.data();
	ch->crc = cpu_to_le32(crc32_le(0xFFFFFFFF, n.data() + 8, le32_to_cpu(ch->len) - 8));
}

// A node of type and length with a sealed header (sequence number sqnum).
inline std::vector<u8> make_node(int type, int len, u64 sqnum = 5)
{
	std::vector<u8> n((size_t)len, 0);
	auto *ch = (struct ubifs_ch *)n.data();
	ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	ch->sqnum = cpu_to_le64(sqnum);
	ch->len = cpu_to_le32((u32)len);
	ch->node_type = (u8)type;
	seal(n);
	return n;
}

} // namespace ubifstest

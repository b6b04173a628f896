// Vital product data over an EEPROM model behind the VPD capability: the
// size from the tags, the missing EEPROM, the four-byte transactions of
// reads and writes, the flag that never moves, the parsers and checksum,
// reads through function 0, and the disabling quirk.
#include "pci_model_fixture.h"
#include "sim/pci_vpd.h"
#include "support/kboot.h"

#include <zelvo/err.h>
#include <zelvo/slab.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using pcimodel::fm;
// Puts a simulated EEPROM behind a capability at this offset and drives sizing, reads, writes and
// parsing through it. A test attaches the image before the scan, then runs each access in a kernel
// task, because an access waits for the device. The first ordinary read walks the tags and stores
// the size in the device, which then limits later accesses. The returned model lets tests count
// transactions, inspect stored bytes or freeze the flag, and the log of configuration writes shows
// the addresses used.
constexpr unsigned int vpd_at = 0x50;

// Identifier string (0x20 bytes), read-only data (0x40 bytes), end tag.
std::vector<uint8_t> sample_rom()
{
	std::vector<uint8_t> r;
	r.push_back(0x82);
	r.push_back(0x20);
	r.push_back(0x00);
	for (int i = 0; i < 0x20; i++)
		r.push_back((uint8_t)('A' + i % 26));
	r.push_back(0x90);
	r.push_back(0x40);
	r.push_back(0x00);
	// "PN" with 4 bytes, then "RV" filling the rest of the section.
	const char pn[] = {'P', 'N', 4, '1', '2', '3', '4'};
	r.insert(r.end(), pn, pn + sizeof(pn));
	r.push_back('R');
	r.push_back('V');
	// The length covers what is left after the 7 bytes of "PN" and the 3-byte "RV" header: 0x40 -
	// 7 - 3 = 0x36.
	r.push_back((uint8_t)(0x40 - sizeof(pn) - 3));
	size_t rv_data = r.size();
	while (r.size() < 3 + 0x20 + 3 + 0x40)
		r.push_back(0);
	uint8_t sum = 0;
	for (size_t i = 0; i < rv_data; i++)
		sum += r[i];
	// The sum byte is the negative of all bytes before it, so bytes 0 to 0x30 add up to 0 modulo
	// 256.
	r[rv_data] = (uint8_t)-sum;
	r.push_back(0x78);
	// The filler after the end tag is 0xff, which must not count towards the size.
	r.resize(0x100, 0xff);
	return r;
}

class PciVpd : public pcimodel::PciModel {
protected:
	// Runs the body to completion before returning, so lambdas may capture the caller's locals by
	// reference. A failed assertion here leaves only this helper, not the calling test.
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("vpd", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	// Must be called before the scan, since the scan is what discovers the function. The
	// capability is attached before the function is added to the model.
	std::shared_ptr<pci_vpd_model> one(std::vector<uint8_t> rom, u16 vendor = 0x1234, u16 device = 0x0002)
	{
		fm f = pcimodel::endpoint(vendor, device);
		auto m = attach_vpd(f, vpd_at, std::move(rom));
		model.add(0, 0, f);
		return m;
	}
	ssize_t read(struct pci_dev *d, loff_t pos, size_t n, void *buf)
	{
		ssize_t r = 0;
		run_in_task([&] { r = pci_read_vpd(d, pos, n, buf); });
		return r;
	}
};

TEST_F(PciVpd, size_from_tags_and_reads_limited_to_it)
{
	one(sample_rom());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	EXPECT_EQ(d->vpd.cap, vpd_at);
	u8 buf[0x100] = {};
	// The request for 0x100 bytes is cut to the 0x67 that the tags describe, so the last byte
	// returned is the end tag at 0x66.
	EXPECT_EQ(read(d, 0, sizeof(buf), buf), 0x67);
	EXPECT_EQ(d->vpd.len, 0x67u);
	EXPECT_EQ(buf[0], 0x82);
	EXPECT_EQ(buf[0x66], 0x78);
	EXPECT_EQ(read(d, 0x67, 4, buf), 0);
	EXPECT_EQ(read(d, -1, 4, buf), -EINVAL);
	// Beyond the size for callers that know the layout.
	ssize_t r = 0;
	// This call ignores the size from the tags and stops at the 0x8000 address limit: 0x7ffe + 2 =
	// 0x8000, so 2 of the 8 bytes are read.
	run_in_task([&] { r = pci_read_vpd_any(d, 0x7ffe, 8, buf); });
	EXPECT_EQ(r, 2);
}

// The end tag ends the walk even when zeros (small tags of length 0) follow.
TEST_F(PciVpd, the_end_tag_ends_the_size_before_zero_padding)
{
	std::vector<uint8_t> rom = {0x82, 0x04, 0x00, 'a', 'b', 'c', 'd', 0x78};
	rom.resize(0x100, 0x00);
	one(rom);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	u8 buf[0x100];
	// The string takes 3 + 4 bytes and the end tag sits at 7, which gives a size of 8.
	EXPECT_EQ(read(d, 0, sizeof(buf), buf), 8);
	EXPECT_EQ(d->vpd.len, 8u);
}

// The adapters of vendor 0x1425 whose readable length is preset.
TEST_F(PciVpd, preset_lengths_by_device_id)
{
	// The IDs sit on both sides of each limit: 0x0020 has a preset but 0x001f does not, and 0x57ff
	// has one but 0x4800 does not.
	struct {
		u16 device;
		u32 len;
	} cases[] = {
		{0x0020, 8192}, {0x0fe0, 8192}, {0x001f, 0}, {0x1020, 0},
		{0x4000, 2048}, {0x3fff, 0},	{0x4800, 0}, {0x57ff, 2048},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.device);
		one(sample_rom(), 0x1425, c.device);
		scan_and_add();
		// Checked before any read could work out a size from the tags, so 0 means that no preset
		// was applied.
		EXPECT_EQ(found(0, 0)->vpd.len, c.len);
		// Each case needs a fresh bus. The old function is removed between teardown and setup, and
		// the last setup leaves a fixture for the framework's own teardown.
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciVpd, three_bytes_at_6_take_two_transactions)
{
	auto m = one(sample_rom());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	u8 buf[0x100];
	// Sizing costs transactions of its own, so it is done before the counter and write log are
	// cleared.
	ASSERT_EQ(read(d, 0, 1, buf), 1); // size known
	m->transactions = 0;
	model.writes.clear();
	u8 three[3] = {};
	EXPECT_EQ(read(d, 6, 3, three), 3);
	EXPECT_EQ(m->transactions, 2u);
	std::vector<u32> addrs;
	// Offset 2 in the capability holds the address register, so these writes list the dwords
	// requested. Bytes 6 and 7 come from the dword at 4, and byte 8 from the dword at 8.
	for (auto &w : model.writes)
		if (w.where == (int)vpd_at + 2)
			addrs.push_back(w.val);
	EXPECT_EQ(addrs, (std::vector<u32>{4, 8}));
	std::vector<uint8_t> rom = sample_rom();
	EXPECT_EQ(three[0], rom[6]);
	EXPECT_EQ(three[1], rom[7]);
	EXPECT_EQ(three[2], rom[8]);
}

TEST_F(PciVpd, a_missing_eeprom_disables_vpd)
{
	for (uint8_t first : {0xff, 0x00}) {
		SCOPED_TRACE(first);
		std::vector<uint8_t> rom(0x100, first);
		one(rom);
		scan_and_add();
		struct pci_dev *d = found(0, 0);
		KlogCapture log;
		u8 buf[4];
		EXPECT_EQ(read(d, 0, 4, buf), -ENODEV);
		std::string want = std::string("invalid VPD tag ") + (first ? "0xff" : "0x00") +
				   " (size 0) at offset 0; assume missing optional EEPROM";
		EXPECT_TRUE(log.contains(want)) << log.joined();
		// The failed sizing clears the capability offset, so the second read is refused as well.
		EXPECT_EQ(d->vpd.cap, 0);
		EXPECT_EQ(read(d, 0, 4, buf), -ENODEV);
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciVpd, a_tag_past_the_largest_size_ends_it)
{
	std::vector<uint8_t> rom = {0x82, 0x04, 0x00, 'a', 'b', 'c', 'd', 0x90, 0xff, 0x7f};
	rom.resize(0x100, 0);
	one(rom);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	KlogCapture log;
	u8 buf[16];
	// The second tag claims 0x7fff bytes from offset 7, beyond 0x8000, so the size stays at the 7
	// bytes before it. The hint about a missing EEPROM is kept for a bad tag at offset 0.
	EXPECT_EQ(read(d, 0, 16, buf), 7);
	EXPECT_TRUE(log.contains("invalid VPD tag 0x90 (size 32767) at offset 7")) << log.joined();
	EXPECT_FALSE(log.contains("assume missing")) << log.joined();
}

TEST_F(PciVpd, a_last_tag_past_the_largest_size_reads_no_further_than_it)
{
	// A string of 0x0d bytes, then one whose data ends at 0x8000 and whose
	// header puts the end 3 bytes further.
	std::vector<uint8_t> rom(0x8000, 0);
	rom[0] = 0x82;
	rom[1] = 0x0d;
	rom[0x10] = 0x90;
	rom[0x11] = 0xf0;
	rom[0x12] = 0x7f;
	auto m = one(rom);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	u8 buf[8];
	EXPECT_EQ(read(d, 0x7ffc, 8, buf), 4);
	// The first item ends at 3 + 0x0d = 0x10. The second ends at 0x10 + 3 + 0x7ff0 = 0x8003, so
	// the stored size exceeds the address range and reads need their own stop at 0x8000.
	EXPECT_EQ(d->vpd.len, 0x8003u);
	EXPECT_EQ(read(d, 0x8000, 2, buf), 0);
	// The flag is bit 15 of the address register, the same bit as address 0x8000. A read that ran
	// past the limit would set it and look like a write to address 0.
	for (auto &w : model.writes)
		if (w.where == (int)vpd_at + 2)
			EXPECT_FALSE(w.val & PCI_VPD_ADDR_F) << std::hex << w.val;
	ssize_t r = 0;
	u8 data[4] = {};
	run_in_task([&] { r = pci_write_vpd(d, 0x8000, 4, data); });
	EXPECT_EQ(r, -EINVAL);
	(void)m;
}

TEST_F(PciVpd, writes_need_whole_dwords)
{
	auto m = one(sample_rom());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	u8 data[4] = {1, 2, 3, 4};
	ssize_t r = 0;
	// Position 2 is not aligned and the next count of 3 is not a whole dword; both are refused
	// rather than rounded.
	run_in_task([&] { r = pci_write_vpd(d, 2, 4, data); });
	EXPECT_EQ(r, -EINVAL);
	run_in_task([&] { r = pci_write_vpd(d, 4, 3, data); });
	EXPECT_EQ(r, -EINVAL);
	run_in_task([&] { r = pci_write_vpd(d, 0x64, 4, data); });
	EXPECT_EQ(r, -EINVAL) << "past the size 0x67";
	// The range 0x60 to 0x63 lies inside the size, while the one before it would have ended at
	// 0x68.
	run_in_task([&] { r = pci_write_vpd(d, 0x60, 4, data); });
	EXPECT_EQ(r, 4);
	// This replaces the identifier tag itself, so it comes after the writes that depend on the
	// size read from the tags.
	run_in_task([&] { r = pci_write_vpd(d, 0, 4, data); });
	EXPECT_EQ(r, 4) << "position 0 is a dword boundary";
	EXPECT_EQ(m->rom[0x60], 1);
	EXPECT_EQ(m->rom[0x63], 4);
}

TEST_F(PciVpd, a_flag_that_never_moves_times_out)
{
	auto m = one(sample_rom());
	m->stuck = true;
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// A preset size sends the read straight to the data; otherwise sizing would run first and meet
	// the same stuck flag.
	d->vpd.len = 0x67;
	KlogCapture log;
	u8 buf[4];
	unsigned long long t0 = ktest_clock_ns();
	EXPECT_EQ(read(d, 0, 4, buf), -ETIMEDOUT);
	unsigned long long spent = ktest_clock_ns() - t0;
	// The simulated clock must show at least 125 ms of waiting, but less than 160 ms, so one
	// timeout passes and not two.
	EXPECT_GE(spent, 125000000ull);
	EXPECT_LT(spent, 160000000ull);
	EXPECT_TRUE(log.contains("VPD access failed.  This is likely a firmware bug on this device.  Contact the card "
				 "vendor for a firmware update"))
		<< log.joined();
}

TEST_F(PciVpd, alloc_and_parsers)
{
	one(sample_rom());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	unsigned int size = 0;
	void *vpd = nullptr;
	// The buffer is sized from the tags and belongs to the caller, who frees it below.
	run_in_task([&] { vpd = pci_vpd_alloc(d, &size); });
	ASSERT_FALSE(IS_ERR(vpd));
	EXPECT_EQ(size, 0x67u);
	const u8 *b = (const u8 *)vpd;
	unsigned int len = 0;
	EXPECT_EQ(pci_vpd_find_id_string(b, size, &len), 3);
	EXPECT_EQ(len, 0x20u);
	// The result is the offset of the field's data, not of its header: the section data starts at
	// 0x26 and the field header takes 3 bytes.
	EXPECT_EQ(pci_vpd_find_ro_info_keyword(b, size, "PN", &len), 0x26 + 3);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(pci_vpd_find_ro_info_keyword(b, size, "SN", &len), -ENOENT);
	EXPECT_EQ(pci_vpd_check_csum(b, size), 0);
	kfree(vpd);

	// The sum byte off by one, an empty "RV", no "RV", a field past the end.
	std::vector<uint8_t> rom = sample_rom();
	// Cuts off the filler so that the buffer ends exactly at the end tag.
	rom.resize(0x67);
	std::vector<uint8_t> bad = rom;
	// Offset 0x30 is the sum byte; the next two cases change the "RV" length at 0x2f and its first
	// letter at 0x2d.
	bad[0x26 + 7 + 3]++;
	EXPECT_EQ(pci_vpd_check_csum(bad.data(), (unsigned int)bad.size()), -EILSEQ);
	bad = rom;
	bad[0x26 + 7 + 2] = 0;
	EXPECT_EQ(pci_vpd_check_csum(bad.data(), (unsigned int)bad.size()), -EINVAL);
	bad = rom;
	bad[0x26 + 7] = 'X';
	// A missing "RV" gives 1 rather than a negative error, so callers can tell "no checksum" from
	// "bad checksum".
	EXPECT_EQ(pci_vpd_check_csum(bad.data(), (unsigned int)bad.size()), 1);
	// The "PN" data ends at 0x29 + 4 = 0x2d. A buffer of 0x2b bytes cuts it short, while one of
	// 0x2d holds it exactly.
	EXPECT_EQ(pci_vpd_find_ro_info_keyword(rom.data(), 0x26 + 5, "PN", &len), -EINVAL);
	EXPECT_EQ(pci_vpd_find_ro_info_keyword(rom.data(), 0x26 + 7, "PN", &len), 0x26 + 3) << "a field ending at the end fits";
	// An empty field whose header ends the section is found.
	const u8 ro[] = {0x90, 10, 0, 'P', 'N', 4, '1', '2', '3', '4', 'S', 'N', 0};
	// The section holds 7 bytes of "PN" and 3 of "SN", so the data offset is 13, one past the last
	// byte. Callers must check the length before reading there.
	EXPECT_EQ(pci_vpd_find_ro_info_keyword(ro, sizeof(ro), "SN", &len), (int)sizeof(ro));
	EXPECT_EQ(len, 0u);
	// Two bytes cannot hold the 3-byte tag header, so no tag is found.
	EXPECT_EQ(pci_vpd_find_id_string(rom.data(), 2, &len), -ENOENT);
	// The size is clipped to the buffer.
	EXPECT_EQ(pci_vpd_find_id_string(rom.data(), 0x10, &len), 3);
	EXPECT_EQ(len, 0x10u - 3);
}

TEST_F(PciVpd, second_intel_ethernet_function_reads_function_0)
{
	fm f0 = pcimodel::endpoint(0x8086, 0x10c9);
	f0.put8(PCI_HEADER_TYPE, 0x80);
	auto m0 = attach_vpd(f0, vpd_at, sample_rom());
	fm f1 = pcimodel::endpoint(0x8086, 0x10c9);
	// Function 1 gets a blank image, so valid data read through it can only have come from
	// function 0.
	auto m1 = attach_vpd(f1, vpd_at, std::vector<uint8_t>(0x100, 0xff));
	model.add(0, 0, f0);
	model.add(0, 1, f1);
	scan_and_add();
	struct pci_dev *d1 = found(0, 1);
	EXPECT_TRUE(d1->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
	EXPECT_FALSE(found(0, 0)->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
	u8 buf[4] = {};
	EXPECT_EQ(read(d1, 0, 4, buf), 4);
	EXPECT_EQ(buf[0], 0x82);
	EXPECT_EQ(m1->transactions, 0u);
	EXPECT_GT(m0->transactions, 0u);
	// Without its function 0 it has no VPD to reach.
	run_in_task([&] {
		// Device removal must be done with the rescan lock held.
		pci_lock_rescan_remove();
		pci_stop_and_remove_bus_device(found(0, 0));
		pci_unlock_rescan_remove();
	});
	EXPECT_EQ(read(d1, 0, 4, buf), -ENODEV);
	ssize_t w = 0;
	run_in_task([&] { w = pci_write_vpd(d1, 0, 4, buf); });
	EXPECT_EQ(w, -ENODEV);
}

TEST_F(PciVpd, a_different_function_0_keeps_its_own)
{
	fm f0 = pcimodel::endpoint(0x8086, 0x10c9);
	f0.put8(PCI_HEADER_TYPE, 0x80);
	attach_vpd(f0, vpd_at, sample_rom());
	// Only the device ID differs from function 0, which is enough to keep the redirect flag off.
	fm f1 = pcimodel::endpoint(0x8086, 0x10ca);
	attach_vpd(f1, vpd_at, sample_rom());
	model.add(0, 0, f0);
	model.add(0, 1, f1);
	scan_and_add();
	EXPECT_FALSE(found(0, 1)->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
}

TEST_F(PciVpd, the_disable_quirk)
{
	fm f = pcimodel::endpoint(0x1969, 0x1063);
	auto m = attach_vpd(f, vpd_at, sample_rom());
	model.add(0, 0, f);
	// The capture starts before the scan because the message is logged during it.
	KlogCapture log;
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	EXPECT_TRUE(log.contains(
		"[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"))
		<< log.joined();
	EXPECT_EQ(d->vpd.cap, 0) << "never initialised";
	u8 buf[4];
	EXPECT_EQ(read(d, 0, 4, buf), -ENODEV);
	// The device has a valid image, so a count of 0 shows that it was never asked.
	EXPECT_EQ(m->transactions, 0u);
}

TEST_F(PciVpd, the_vpd_file_reads_and_writes)
{
	auto m = one(sample_rom());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	char buf[8] = {};
	ssize_t r = 0;
	// The file's handlers are called directly with position and count; no open file is needed, so
	// null is passed for it.
	run_in_task([&] { r = bin_attr_vpd.read(nullptr, &d->dev.kobj, &bin_attr_vpd, buf, 0, 3); });
	EXPECT_EQ(r, 3);
	EXPECT_EQ((u8)buf[0], 0x82);
	char w[4] = {9, 9, 9, 9};
	run_in_task([&] { r = bin_attr_vpd.write(nullptr, &d->dev.kobj, &bin_attr_vpd, w, 8, 4); });
	EXPECT_EQ(r, 4);
	EXPECT_EQ(m->rom[8], 9);
	EXPECT_EQ(std::string(bin_attr_vpd.attr.name), "vpd");
}

} // namespace

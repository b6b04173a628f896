// The engine core on the register model: commands, reset, serial numbers,
// the baud-rate generators, clock names and the microcode upload.
#include "qe_test.h"
#include "qef_image.h"

#include <zelvo/crc32.h>
#include <zelvo/unaligned.h>

using namespace qetest;
using qef::image;
using qef::reseal;
using qef::ucode;

namespace {

// Drives the engine through its public calls and judges them by the ordered register writes the
// model records, the log text and the return code. A test first builds a device tree with tree(),
// edited where the case needs it, and most then run qe_reset(), which takes the serial numbers
// from that tree. Clearing model->writes after the reset leaves just the writes of the call under
// test. The baud-rate clock and the tree's firmware summary depend on what an earlier call found,
// so those cases go through in_child() to keep one from deciding the next.
struct Qe : QeTest {};

TEST_F(Qe, commands_encode_device_and_protocol)
{
	tree();
	// The reset issues a command of its own, so the loop below clears the recorded writes before
	// each case.
	qe_reset();
	// The place of mcn in the command word depends on the command and device: bit 0 for page
	// assignment, bit 8 for RISC assignment, bit 4 for the USB sub-block and bit 6 otherwise. The
	// first row gives 0x12 | 0x10000 | 0xa0000 | 3 = 0xb0013, the last 0x02 | 0x10000 | 0x02200000
	// | 0x140 = 0x02210142.
	struct {
		u32 cmd, device;
		u8 mcn;
		u32 cecr;
	} cases[] = {
		// Page and RISC assignment name an SNUM at bit 17.
		{QE_ASSIGN_PAGE, 0x05, 3, 0x12 | 0x10000 | 0x05 << 17 | 3},
		{QE_ASSIGN_RISC, 0x0c, 3, 0x10 | 0x10000 | 0x0c << 17 | 3 << 8},
		{0x0a, QE_CR_SUBBLOCK_USB, 2, 0x0a | 0x10000 | 0x03200000 | 2 << 4},
		{0x02, 0x02200000, 5, 0x02 | 0x10000 | 0x02200000 | 5 << 6},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		model->writes.clear();
		// A few busy polls make the call wait for the command to finish; it must still return 1.
		model->cecr_busy_polls = 3;
		EXPECT_EQ(qe_issue_cmd(c.cmd, c.device, c.mcn, 0x1234), 1);
		// The order matters: the data register has to hold its value before the write to CECR
		// starts the command.
		std::vector<qe_model::write> want = {{false, QE_CECDR, 4, 0x1234}, {false, QE_CECR, 4, c.cecr}};
		EXPECT_EQ(model->writes, want);
	}

	model->writes.clear();
	EXPECT_EQ(qe_issue_cmd(QE_RESET, 0x7, 0x7, 0x1234), 1);
	std::vector<qe_model::write> reset = {{false, QE_CECR, 4, 0x80010000}};
	EXPECT_EQ(model->writes, reset) << "a reset carries nothing else";
}

TEST_F(Qe, command_times_out_while_busy)
{
	tree();
	qe_reset();
	// Still busy through every poll but the check after the last.
	model->cecr_busy_polls = 100001;
	model->cecr_reads = 0;
	// The first 100001 reads find the command busy and the final check finds it done, so this is
	// the longest wait that still succeeds.
	EXPECT_EQ(qe_issue_cmd(0x02, 0x02000000, 0, 0), 1);
	// With -1 the model stays busy for good. The call must give up and return 0 after 100002
	// reads: the 100001 that were busy above and the last check.
	model->cecr_busy_polls = -1;
	model->cecr_reads = 0;
	EXPECT_EQ(qe_issue_cmd(0x02, 0x02000000, 0, 0), 0);
	EXPECT_EQ(model->cecr_reads, 100002);
}

TEST_F(Qe, boot_init_resets_engine_and_sdma)
{
	tree([](void *fdt) { fdt_del_node(fdt, qe_node(fdt)); });
	EXPECT_EQ(qe_boot_init(), -ENODEV) << "nothing probes without an engine";
	EXPECT_TRUE(model->writes.empty());

	tree();
	EXPECT_EQ(qe_boot_init(), 0);
	EXPECT_NE(qe_immr, nullptr);
	// The engine reset has to come before any other register write, so it must be the first one
	// recorded.
	EXPECT_EQ(model->writes.front(), (qe_model::write{false, QE_CECR, 4, 0x80010000}));
	u32 sdma = model->reg32(QE_SDEBCR);
	EXPECT_EQ(sdma % 4096, 0u) << "the emergency buffer is 4096-aligned in MURAM";
	EXPECT_EQ(model->reg32(QE_SDMR), 0x80002000u);

	// A second reset keeps the buffer.
	model->set32(QE_SDEBCR, 0);
	// The register was zeroed just above, so finding the old address again proves that the reset
	// wrote it anew and did not allocate a second buffer.
	qe_reset();
	EXPECT_EQ(model->reg32(QE_SDEBCR), sdma);
}

TEST_F(Qe, serial_number_tables)
{
	// A count of -1 stands for a tree without "fsl,qe-num-snums", which falls back to the table of
	// 28. An explicit "fsl,qe-snums" list wins over the count: the last row asks for 76 but gets
	// the three numbers listed.
	struct {
		int count;
		const char *prop;
		std::vector<u8> snums;
		unsigned int want_count;
		u8 last;
	} cases[] = {
		{28, nullptr, {}, 28, 0xe9},
		{46, nullptr, {}, 46, 0x81},
		{76, nullptr, {}, 76, 0xfd},
		{-1, nullptr, {}, 28, 0xe9},
		{76, "fsl,qe-snums", {0x10, 0x22, 0x31}, 3, 0x31},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.want_count);
		tree([&](void *fdt) {
			if (c.count < 0)
				fdt_delprop(fdt, qe_node(fdt), "fsl,qe-num-snums");
			else
				fdt_setprop_u32(fdt, qe_node(fdt), "fsl,qe-num-snums", c.count);
			if (c.prop)
				fdt_setprop(fdt, qe_node(fdt), c.prop, c.snums.data(), (int)c.snums.size());
		});
		qe_reset();
		ASSERT_EQ(qe_get_num_of_snums(), c.want_count);
		// Taking as many numbers as the count promises empties the table, which the -EBUSY check
		// below relies on.
		std::vector<int> got;
		for (unsigned int i = 0; i < c.want_count; i++)
			got.push_back(qe_get_snum());
		EXPECT_EQ(got.front(), c.prop ? 0x10 : 0x04);
		EXPECT_EQ(got.back(), c.last);
		EXPECT_EQ(qe_get_snum(), -EBUSY) << "all taken";
		// With the table empty, got[1] is the one number free again. Handing in 0xff as well must
		// not change what comes out next.
		qe_put_snum(got[1]);
		qe_put_snum(0xff);
		EXPECT_EQ(qe_get_snum(), got[1]) << "a returned SNUM is the first free";
	}

	// An unsupported count is reported and leaves the table as it was.
	tree([](void *fdt) { fdt_setprop_u32(fdt, qe_node(fdt), "fsl,qe-num-snums", 30); });
	qe_reset();
	EXPECT_TRUE(log_has("QE: unsupported value of fsl,qe-num-snums: 30\n"));
	// The refused value is still what the count call returns, although no table of that size was
	// loaded.
	EXPECT_EQ(qe_get_num_of_snums(), 30u);
	EXPECT_EQ(qe_get_num_of_risc(), 1u);
}

TEST_F(Qe, brg_clock_rounding_and_divider)
{
	// Values close to 200000000 are rounded to it: 3 below and 4 above move, while 5 on either
	// side stays exact.
	struct {
		u32 freq, want;
	} clocks[] = {{199999997, 200000000}, {200000005, 200000005}, {200000004, 200000000}, {199999995, 199999995}};
	for (auto &c : clocks) {
		SCOPED_TRACE(c.freq);
		tree([&](void *fdt) { fdt_setprop_u32(fdt, qe_node(fdt), "brg-frequency", c.freq); });
		// The second call must agree with the first. A mismatch yields 0, which no row expects.
		EXPECT_EQ(in_child([] {
				  u32 a = qe_get_brg_clk();
				  return a == qe_get_brg_clk() ? a : 0;
			  }),
			  c.want);
	}

	tree();
	qe_reset();
	// The expected divisors follow from a 200 MHz clock. 200000000 / (9600 * 16) is 1302, stored
	// less one from bit 1 up: 1301 << 1 | 0x10000 = 0x10a2a. At 9600 * 1 the quotient 20833 is too
	// large, so it is divided by 16 to 1302 again and bit 0 is set. 400000000 gives a quotient of
	// 0 and is refused, as are a zero rate or multiplier and generators outside 1 to 16.
	struct {
		int brg;
		unsigned int rate, mult;
		int ret;
		u32 reg;
	} cases[] = {
		{1, 9600, 16, 0, (1302 - 1) << 1 | 0x10000},
		// Above 4096: divided by 16 with the divide-by-16 bit.
		{16, 9600, 1, 0, (1302 - 1) << 1 | 0x10000 | 1},
		{5, 50000, 1, 0, (4000 - 1) << 1 | 0x10000},
		// 166666 / 16 is still beyond the 12-bit field.
		{2, 1200, 1, -EINVAL, 0},
		{2, 0, 16, -EINVAL, 0},
		{2, 9600, 0, -EINVAL, 0},
		{2, 400000000, 1, -EINVAL, 0},
		{0, 9600, 16, -EINVAL, 0},
		{17, 9600, 16, -EINVAL, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.brg << " " << c.rate << " " << c.mult);
		EXPECT_EQ(in_child([&] {
				  model->writes.clear();
				  int ret = qe_setbrg((enum qe_clock)c.brg, c.rate, c.mult);
				  // A refused call must leave the registers alone. If it wrote something, 1 is
				  // returned in place of the error code and the comparison fails.
				  if (ret)
					  return (u32)(model->writes.empty() ? ret : 1);
				  return model->reg32(QE_BRGC(c.brg));
			  }),
			  c.ret ? (u32)c.ret : c.reg);
	}
}

TEST_F(Qe, clock_names)
{
	// Case does not matter. "brgN" maps to N for 1 to 16 and "clkN" to 16 + N for 1 to 24, so
	// "clk24" is 40. Everything else gives 43: numbers out of range, a missing number, trailing
	// characters as in "clk9x", and the empty string.
	struct {
		const char *name;
		int code;
	} cases[] = {
		{"none", 0},      {"NONE", 0},     {"rsync_pin", 41}, {"TSync_Pin", 42}, {"brg1", 1},
		{"BRG16", 16},    {"brg0", 43},    {"brg17", 43},     {"clk1", 17},      {"clk24", 40},
		{"CLK24", 40},    {"clk25", 43},   {"clk0", 43},      {"brg", 43},       {"clk9x", 43},
		{"rsync", 43},    {"", 43},
	};
	for (auto &c : cases)
		EXPECT_EQ(qe_clock_source(c.name), c.code) << c.name;
}

// The result points into the vector's own buffer, so it is valid only while img lives and is not
// resized.
const struct qe_firmware_image *fw(const std::vector<u8> &img)
{
	return (const struct qe_firmware_image *)img.data();
}

// The upload test traces these values: three code words for I-RAM address 0x100, traps 0 and 3 and
// ECCR 0xabc for RISC 0, then trap 1 and ECCR 0x5 for RISC 1.
std::vector<ucode> two_riscs()
{
	// The second RISC runs the first one's code: traps and ECCR only.
	return {{"eth-ucode", {0x11111111, 0x22222222, 0x33333333}, 0x100, {{0, 0x1000}, {3, 0x2000}}, 0xabc, 1, 2, 3},
		{"eth-ucode", {}, 0, {{1, 0x3000}}, 0x5, 0, 0, 0, true}};
}

TEST_F(Qe, firmware_info_from_the_tree_once)
{
	tree([](void *fdt) {
		int f = fdt_add_subnode(fdt, qe_node(fdt), "firmware");
		fdt_setprop_string(fdt, f, "id", "from-the-loader");
		fdt_setprop_u64(fdt, f, "extended-modes", 0x1122334455667788ull);
		// Property cells are big-endian, so the values are converted before they are stored. The
		// last one, 0x40 + 7, is the 0x47 checked below.
		u32 traps[8];
		for (int i = 0; i < 8; i++)
			traps[i] = cpu_to_fdt32(0x40 + i);
		fdt_setprop(fdt, f, "virtual-traps", traps, sizeof(traps));
	});
	// The lookup happens on the first call, so this case and the next each need a state in which
	// nobody has asked yet. The second call must return the same pointer.
	EXPECT_EQ(in_child([] {
			  struct qe_firmware_summary *s = qe_get_firmware_info();
			  return (u32)(s && !strcmp(s->id, "from-the-loader") && s->extended_modes == 0x1122334455667788ull &&
				       s->vtraps[7] == 0x47 && qe_get_firmware_info() == s);
		  }),
		  1u);

	tree();
	// The result is 2 only when both calls return null. A summary from either one gives 1.
	EXPECT_EQ(in_child([] {
			  if (qe_get_firmware_info())
				  return 1u;
			  // Only the first call looks; a later upload is reported.
			  return (u32)(qe_get_firmware_info() == nullptr) + 1;
		  }),
		  2u);
}

TEST_F(Qe, upload_writes_iram_traps_and_eccr)
{
	tree();
	qe_reset();
	auto img = image("demo-firmware", two_riscs(), 0x1021);
	model->writes.clear();
	ASSERT_EQ(qe_upload_firmware(fw(img)), 0);

	// The load address is set once and then advances by 4 with every data word.
	std::vector<std::pair<u32, u32>> iram = {{0x100, 0x11111111}, {0x104, 0x22222222}, {0x108, 0x33333333}};
	EXPECT_EQ(model->iram, iram);
	// The whole sequence is compared, order included. RISC 0 gets its code, then its traps, then
	// ECCR; RISC 1 follows with a trap and ECCR and no I-RAM write. CERCR comes first and is the
	// one 16-bit access.
	std::vector<qe_model::write> want = {
		{false, QE_CERCR, 2, 0x0800},
		{false, QE_IRAM_IADD, 4, 0x80080100},
		{false, QE_IRAM_IDATA, 4, 0x11111111},
		{false, QE_IRAM_IDATA, 4, 0x22222222},
		{false, QE_IRAM_IDATA, 4, 0x33333333},
		{false, QE_IRAM_IREADY, 4, 0x80000000},
		{false, QE_RISC_TRAP(0, 0), 4, 0x1000},
		{false, QE_RISC_TRAP(0, 3), 4, 0x2000},
		{false, QE_RISC_ECCR(0), 4, 0xabc},
		{false, QE_RISC_TRAP(1, 1), 4, 0x3000},
		{false, QE_RISC_ECCR(1), 4, 0x5},
	};
	EXPECT_EQ(model->writes, want);
	EXPECT_TRUE(log_has("qe-firmware: firmware 'demo-firmware' for 4129 V2.1\n"));
	EXPECT_TRUE(log_has("qe-firmware: uploading microcode 'eth-ucode' version 1.2.3\n"));
	EXPECT_EQ(log_count("uploading microcode"), 1u) << "no code, no upload";

	// An upload replaces the summary, so the identifier, modes and traps now come from the image.
	struct qe_firmware_summary *s = qe_get_firmware_info();
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s->id, "demo-firmware");
	EXPECT_EQ(s->extended_modes, 0x0102030405060708ull);
	EXPECT_EQ(s->vtraps[0], 0x100u);
	EXPECT_EQ(s->vtraps[7], 0x107u);

	// Split I-RAM leaves CERCR alone; identifiers that fill their fields
	// are printed only as far as the fields go.
	log_capture();
	model->writes.clear();
	auto ucodes = two_riscs();
	ucodes[0].id = std::string(32, 'u');
	ucodes[0].major = ucodes[0].minor = ucodes[0].revision = 0;
	// The 62-character identifier leaves no room for a terminator in the image. With a model of 0
	// and a version of 0.0.0, the log lines end right after the quoted names.
	img = image(std::string(62, 'f'), ucodes, 0, 1);
	ASSERT_EQ(qe_upload_firmware(fw(img)), 0);
	EXPECT_NE(model->writes.front().offset, (unsigned long)QE_CERCR);
	EXPECT_TRUE(log_has("qe-firmware: firmware '" + std::string(62, 'f') + "'\n"));
	EXPECT_TRUE(log_has("qe-firmware: uploading microcode '" + std::string(32, 'u') + "'\n"));
	// The summary's copy has to be terminated even though the field in the image is not.
	EXPECT_EQ(std::string(qe_get_firmware_info()->id), std::string(62, 'f'));
}

TEST_F(Qe, bad_images_are_refused_untouched)
{
	tree();
	qe_reset();
	auto good = image("demo", two_riscs());
	u32 len = (u32)good.size();
	// Each row damages a copy of one good image and names the single message and error it must
	// cause. The offsets are bytes: the length is at 0, the version at 7, the descriptor count at
	// 71 and the first descriptor at 124. A code offset of len - 8 with 12 bytes of code ends 4
	// bytes past the image; 0xfffffffc + 12 wraps to 8 in 32 bits.
	struct {
		const char *what;
		std::function<void(std::vector<u8> &)> spoil;
		bool reseal;
		const char *text;
		int ret;
	} cases[] = {
		{"magic", [](auto &i) { i[6] = 'X'; }, true, "qe-firmware: not a microcode\n", -EPERM},
		{"version", [](auto &i) { i[7] = 2; }, true, "qe-firmware: unsupported version\n", -EPERM},
		{"no descriptors", [](auto &i) { i[71] = 0; }, true, "qe-firmware: invalid data\n", -EINVAL},
		{"five descriptors", [](auto &i) { i[71] = 5; }, true, "qe-firmware: invalid data\n", -EINVAL},
		{"length 4 short", [&](auto &i) { put_unaligned_be32(len - 4, &i[0]); }, true,
		 "qe-firmware: invalid length\n", -EPERM},
		{"length shorter than its descriptors", [&](auto &i) { put_unaligned_be32(200, &i[0]); }, false,
		 "qe-firmware: invalid length\n", -EPERM},
		// The image ends where its length says, before the descriptors:
		// none of them may be read.
		{"image ends after the header", [](auto &i) {
			 // A buffer of exactly that size, so that a read past it is seen.
			 std::vector<u8>(i.begin(), i.begin() + sizeof(struct qe_firmware_header) + 4).swap(i);
			 put_unaligned_be32((u32)i.size(), &i[0]);
		 }, false, "qe-firmware: invalid length\n", -EPERM},
		// 4 x 0x40000003 wraps to 12 in 32 bits: the same size as 3 words.
		{"word count that wraps", [](auto &i) { put_unaligned_be32(0x40000003, &i[124 + 104]); }, true,
		 "qe-firmware: invalid length\n", -EPERM},
		{"code past the image", [&](auto &i) { put_unaligned_be32(len - 8, &i[124 + 108]); }, true,
		 "qe-firmware: invalid length\n", -EPERM},
		{"code offset near 4 GiB", [](auto &i) { put_unaligned_be32(0xfffffffc, &i[124 + 108]); }, true,
		 "qe-firmware: invalid length\n", -EPERM},
		{"crc", [&](auto &i) { i[len - 1] ^= 1; }, false, "qe-firmware: firmware CRC is invalid\n", -EIO},
		{"code", [&](auto &i) { i[len - 8] ^= 1; }, false, "qe-firmware: firmware CRC is invalid\n", -EIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto img = good;
		c.spoil(img);
		// A fresh CRC lets the image reach the check the row is about instead of failing on the
		// checksum. A length beyond the buffer, or below 4, leaves no place in it for the CRC, so
		// such an image stays unsealed.
		if (c.reseal && get_unaligned_be32(&img[0]) <= img.size() && get_unaligned_be32(&img[0]) >= 4)
			reseal(img);
		log_capture();
		model->writes.clear();
		EXPECT_EQ(qe_upload_firmware(fw(img)), c.ret);
		// Comparing the whole log shows that the first failed check ends the upload without
		// further messages.
		EXPECT_EQ(log_text(), c.text);
		EXPECT_TRUE(model->writes.empty());
		EXPECT_TRUE(model->iram.empty());
	}
	log_capture();
	EXPECT_EQ(qe_upload_firmware(nullptr), -EINVAL);
	EXPECT_EQ(log_text(), "qe-firmware: invalid pointer\n");
}

} // namespace

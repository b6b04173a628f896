// Parallel I/O pins and the UCC and TDM clock multiplexer on the register
// model: the board's pin set-up from "pio-map", the field arithmetic of
// both halves, and the routing tables.
#include "qe_test.h"

// The boards' pin set-up (arch/powerpc/platforms/85xx/common.cpp).
void mpc85xx_qe_par_io_init(void);

using namespace qetest;

namespace {

// Starts every test with a freshly built tree, an engine that has been reset and an empty write
// list, so the writes seen later belong to the test itself. The pin tests still have to call
// mpc85xx_qe_par_io_init() before they use the ports, while the clock routing tests work on the
// engine's registers straight away. Most checks preload a register with ones or zeros and compare
// the whole word, which shows both the new field and that its neighbours kept their bits.
struct QeIo : QeTest {
	void SetUp() override
	{
		QeTest::SetUp();
		tree();
		qe_reset();
		model->writes.clear();
	}
	struct device_node *node(const char *path) { return of_find_node_by_path(path); }
	// Keeps the order of the writes and drops those made to the engine's own registers.
	std::vector<qe_model::write> pio_writes()
	{
		std::vector<qe_model::write> w;
		for (auto &e : model->writes)
			if (e.pio)
				w.push_back(e);
		return w;
	}
};

TEST_F(QeIo, board_pin_setup_from_pio_maps)
{
	// Before the ports are set up, a pin map cannot be applied and the call reports it.
	EXPECT_EQ(par_io_of_config(node("/ucc@2000")), -1);
	EXPECT_TRUE(log_has("par_io not initialized\n"));

	// Pins that are already set up keep their fields.
	model->set_pio32(0, 0x08, 0xffffffff);
	model->set_pio32(1, 0x00, 0x00000001);
	log_capture();
	mpc85xx_qe_par_io_init();
	// Pin n below 16 has its two-bit field at bit 30 - 2n, so pin 3 is at bit 24. Writing 1 into a
	// register of ones clears bit 25 alone, which gives 0xfdffffff.
	EXPECT_EQ(model->pio32(0, 0x08), 0xfdffffffu) << "port 0 pin 3 output: field at bit 24";
	EXPECT_EQ(model->pio32(0, 0x10), 0x01000000u) << "dedicated function 1";
	EXPECT_EQ(model->pio32(0, 0x00), 0u);
	EXPECT_EQ(model->pio32(1, 0x0c), 0x80000000u) << "pin 16: bit 30 of the second register";
	EXPECT_EQ(model->pio32(1, 0x14), 0x80000000u);
	// One-bit registers count from the top: pin 16 is 1 << (31 - 16) = 0x8000. The bit of pin 31,
	// set beforehand, survives.
	EXPECT_EQ(model->pio32(1, 0x00), 0x00008001u) << "open drain at 0x8000";
	EXPECT_EQ(model->pio32(1, 0x08), 0u);
	// The 13-cell map is refused whole.
	EXPECT_EQ(log_text(), "pio-map format wrong!\n");
	EXPECT_EQ(pio_writes().size(), 10u) << "open drain once, direction and assignment twice, per pin";

	// A pin past 31 would shift onto other pins' fields: refused, nothing written.
	model->writes.clear();
	struct device_node *wide = node("/ucc@3000");
	ASSERT_NE(wide, nullptr);
	EXPECT_EQ(par_io_config_pin(0, 40, 1, 0, 1, 0), -EINVAL);
	EXPECT_EQ(par_io_config_pin(0, 32, 1, 0, 1, 0), -EINVAL);
	EXPECT_EQ(par_io_config_pin(7, 3, 1, 0, 1, 0), -EINVAL);
	EXPECT_TRUE(pio_writes().empty());
	// The highest port and pin that are accepted. Pin 31 uses the lowest field of the second
	// register and the lowest open-drain bit.
	EXPECT_EQ(par_io_config_pin(6, 31, 3, 1, 3, 0), 0);
	EXPECT_EQ(model->pio32(6, 0x0c), 3u);
	EXPECT_EQ(model->pio32(6, 0x00), 1u);
}

TEST_F(QeIo, pio_map_errors)
{
	// The ports are set up first so that the calls below get past the "not initialized" check and
	// reach the errors of the map itself.
	mpc85xx_qe_par_io_init();
	log_capture();
	EXPECT_EQ(par_io_of_config(node("/qe@e0100000")), -1);
	EXPECT_EQ(log_text(), "pio-handle not available\n");
	// The fixture's blob is replaced by the edited one and the live tree rebuilt from it, so the
	// next lookup finds the pin node without its map.
	blob = edit(blob, [](void *fdt) {
		fdt_delprop(fdt, fdt_path_offset(fdt, "/par_io@e0200000/ucc_pin@1"), "pio-map");
	});
	ASSERT_NE(unflatten_live(blob), nullptr);
	log_capture();
	EXPECT_EQ(par_io_of_config(node("/ucc@2000")), -1);
	EXPECT_EQ(log_text(), "pio-map is not set!\n");
}

TEST_F(QeIo, data_bits)
{
	mpc85xx_qe_par_io_init();
	model->set_pio32(2, 0x04, 0x00ff0000);
	EXPECT_EQ(par_io_data_set(2, 0, 1), 0);
	EXPECT_EQ(par_io_data_set(2, 15, 0), 0);
	// Pin 0 is the top bit and gets set; pin 15 is 0x00010000 and gets cleared. The other bits
	// keep their preset values.
	EXPECT_EQ(model->pio32(2, 0x04), 0x80fe0000u);
	EXPECT_EQ(par_io_data_set(2, 32, 1), -EINVAL);
	EXPECT_EQ(par_io_data_set(7, 0, 1), -EINVAL);
}

TEST_F(QeIo, ucc_clock_routing)
{
	// The same clock can have a different code on another UCC: CLK16 is 10 for UCC 0 and 11 for
	// UCC 1. A clock that is not wired to the UCC gives -ENOENT, while a bad UCC number or a
	// combined direction gives -EINVAL. Failing rows use a value of 0, so all four registers must
	// stay clear.
	struct {
		unsigned int ucc;
		enum qe_clock clock;
		enum comm_dir dir;
		int ret;
		unsigned int reg;
		u32 value;
	} cases[] = {
		{0, QE_BRG1, COMM_DIR_TX, 0, 0, 1u << 16},
		{0, QE_CLK16, COMM_DIR_RX, 0, 0, 10u << 20},
		{1, QE_CLK16, COMM_DIR_RX, 0, 2, 11u << 20},
		{2, QE_CLK9, COMM_DIR_RX, 0, 0, 5u << 4},
		{4, QE_CLK20, COMM_DIR_TX, 0, 1, 8u << 16},
		{5, QE_CLK21, COMM_DIR_TX, 0, 3, 7u << 16},
		{7, QE_BRG16, COMM_DIR_RX, 0, 3, 4u << 4},
		{0, QE_BRG3, COMM_DIR_RX, -ENOENT, 0, 0},
		{0, QE_CLK_NONE, COMM_DIR_RX, -ENOENT, 0, 0},
		{8, QE_BRG1, COMM_DIR_RX, -EINVAL, 0, 0},
		{0, QE_BRG1, COMM_DIR_RX_AND_TX, -EINVAL, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.ucc << " " << c.clock);
		for (unsigned int m = 0; m < 4; m++)
			model->set32(QE_CMXUCR(m), 0);
		EXPECT_EQ(ucc_set_qe_mux_rxtx(c.ucc, c.clock, c.dir), c.ret);
		for (unsigned int m = 0; m < 4; m++)
			EXPECT_EQ(model->reg32(QE_CMXUCR(m)), m == c.reg ? c.value : 0u) << m;
	}
	// A new clock replaces the old field only.
	model->set32(QE_CMXUCR(2), 0xffffffff);
	// The receive field of UCC 1 is the four bits from bit 20, which go from 0xf to 1.
	EXPECT_EQ(ucc_set_qe_mux_rxtx(1, QE_BRG9, COMM_DIR_RX), 0);
	EXPECT_EQ(model->reg32(QE_CMXUCR(2)), 0xff1fffffu);

	// Grant, breakpoint and TSA bits in the UCC's field group.
	model->set32(QE_CMXUCR(0), 0);
	// UCC 0 and UCC 2 share this register, with the group of UCC 0 sixteen bits higher: its grant
	// bit lands at 0x80000000, while the two flags of UCC 2 stay at 0x4100.
	EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(0, 1, QE_CMXUCR_GRANT), 0);
	EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(2, 1, QE_CMXUCR_TSA | QE_CMXUCR_BKPT), 0);
	EXPECT_EQ(model->reg32(QE_CMXUCR(0)), 0x80004100u);
	EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(0, 0, QE_CMXUCR_GRANT), 0);
	EXPECT_EQ(model->reg32(QE_CMXUCR(0)), 0x4100u);
	EXPECT_EQ(ucc_mux_set_grant_tsa_bkpt(8, 1, QE_CMXUCR_GRANT), -EINVAL);

	// The MII management owner and the fast type.
	model->set32(QE_CMXGCR, 0xffffffff);
	EXPECT_EQ(ucc_set_qe_mux_mii_mng(5), 0);
	// The owner is a three-bit field from bit 12. Storing 5, binary 101, over ones clears bit 13
	// alone.
	EXPECT_EQ(model->reg32(QE_CMXGCR), 0xffffdfffu);
	EXPECT_EQ(ucc_set_qe_mux_mii_mng(8), -EINVAL);
	model->qe.mem[0x3290] = 0xe1;
	EXPECT_EQ(ucc_set_type(3, UCC_SPEED_TYPE_FAST), 0);
	// Bits 0x12 are added to 0xe1, and the top three bits are kept.
	EXPECT_EQ(model->reg8(0x3290), 0xf3);
	EXPECT_EQ(ucc_set_type(8, UCC_SPEED_TYPE_FAST), -EINVAL);
}

TEST_F(QeIo, tdm_clock_and_sync_routing)
{
	// TDMs 0 to 3 use the low register and 4 to 7 the high one. Within a register, receive fields
	// start at bit 28 and transmit fields at bit 12, four bits lower for each further TDM: TDM 5
	// transmits at 12 - 4 = 8. Failing rows name register 0, which matches neither, so both must
	// read 0.
	struct {
		unsigned int tdm;
		enum qe_clock clock;
		enum comm_dir dir;
		int ret;
		unsigned long reg;
		u32 value;
	} clocks[] = {
		{0, QE_BRG3, COMM_DIR_RX, 0, QE_CMXSI1CR_L, 1u << 28},
		{1, QE_CLK5, COMM_DIR_RX, 0, QE_CMXSI1CR_L, 6u << 24},
		{3, QE_CLK15, COMM_DIR_TX, 0, QE_CMXSI1CR_L, 7u << 0},
		{5, QE_CLK24, COMM_DIR_TX, 0, QE_CMXSI1CR_H, 5u << 8},
		{7, QE_CLK3, COMM_DIR_TX, 0, QE_CMXSI1CR_H, 7u << 0},
		{0, QE_CLK4, COMM_DIR_RX, -EINVAL, 0, 0},
		{0, QE_CLK_NONE, COMM_DIR_RX, -EINVAL, 0, 0},
		{8, QE_BRG3, COMM_DIR_RX, -EINVAL, 0, 0},
		{0, QE_BRG3, COMM_DIR_NONE, -EINVAL, 0, 0},
	};
	for (auto &c : clocks) {
		SCOPED_TRACE(testing::Message() << c.tdm << " " << c.clock);
		model->set32(QE_CMXSI1CR_L, 0);
		model->set32(QE_CMXSI1CR_H, 0);
		EXPECT_EQ(ucc_set_tdm_rxtx_clk(c.tdm, c.clock, c.dir), c.ret);
		EXPECT_EQ(model->reg32(QE_CMXSI1CR_L), c.reg == QE_CMXSI1CR_L ? c.value : 0u);
		EXPECT_EQ(model->reg32(QE_CMXSI1CR_H), c.reg == QE_CMXSI1CR_H ? c.value : 0u);
	}

	// Fields are two bits wide, from bit 30 down for receive and from bit 14 down for transmit.
	// TDM 1 receives at bit 28, and code 2 over ones gives 0xefffffff. The sync pins have code 0,
	// which shows up because the register starts as ones. RSYNC is refused for transmit.
	struct {
		unsigned int tdm;
		enum qe_clock clock;
		enum comm_dir dir;
		int ret;
		u32 value;
	} syncs[] = {
		{1, QE_BRG10, COMM_DIR_RX, 0, 0xefffffff},
		{0, QE_RSYNC_PIN, COMM_DIR_RX, 0, 0x3fffffff},
		{0, QE_TSYNC_PIN, COMM_DIR_TX, 0, 0xffff3fff},
		{6, QE_BRG15, COMM_DIR_TX, 0, 0xfffffffb},
		{3, QE_BRG11, COMM_DIR_RX, 0, 0xfeffffff},
		{0, QE_RSYNC_PIN, COMM_DIR_TX, -EINVAL, 0xffffffff},
		{4, QE_BRG9, COMM_DIR_RX, -EINVAL, 0xffffffff},
		{8, QE_BRG9, COMM_DIR_RX, -EINVAL, 0xffffffff},
	};
	for (auto &c : syncs) {
		SCOPED_TRACE(testing::Message() << c.tdm << " " << c.clock);
		// Every other TDM's field stays as it was.
		model->set32(QE_CMXSI1SYR, 0xffffffff);
		EXPECT_EQ(ucc_set_tdm_rxtx_sync(c.tdm, c.clock, c.dir), c.ret);
		EXPECT_EQ(model->reg32(QE_CMXSI1SYR), c.value);
	}
}

} // namespace

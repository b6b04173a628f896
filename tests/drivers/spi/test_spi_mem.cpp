// SPI memory operations on the model controller: the emulated message and
// its expected length, the support test against the device's lines and the
// controller's capabilities, refused stack buffers, status polling, direct
// mappings without a controller engine, and the driver wrapper.
#include "spi_test.h"
#include "support/kwarn.h"

#include <zelvo/spi/spi-mem.h>

using namespace spitest;

namespace {

// Runs SPI memory operations through a model controller and inspects the transfers it recorded in
// xfers. Each test calls start() first, which registers the controller, adds one device answered
// by an echo slave and points mem at it. read_op() supplies a plain read that the tests then
// change, and xfers is cleared wherever one operation is to be looked at alone. TearDown
// unregisters spi before the controller goes, so a test that replaces the device must store the
// new one in spi.
struct SpiMem : SpiTest {
	std::unique_ptr<spi_test_ctrl> m;
	struct spi_device *spi = nullptr;
	struct spi_mem mem = {};
	spi_echo_slave echo;
	u8 *buf = nullptr;

	// ctlr_bits is what the controller offers and mode what the device uses; the two are separate
	// so that a test can let them differ. The size tests pass a small max_transfer.
	void start(u32 ctlr_bits, u32 mode, size_t max_transfer = 0)
	{
		m = model(1, ctlr_bits);
		m->max_transfer = max_transfer;
		ASSERT_EQ(m->register_controller(), 0);
		spi = add(*m, 0, mode);
		ASSERT_NE(spi, nullptr);
		m->slaves[0] = &echo;
		mem.spi = spi;
		mem.name = dev_name(&spi->dev);
		// Allocated rather than placed on the stack, because the memory layer refuses stack
		// buffers for data.
		buf = (u8 *)kzalloc(256, GFP_KERNEL);
	}
	void TearDown() override
	{
		spi_unregister_device(spi);
		m.reset();
		kfree(buf);
	}
	// A one-byte command on one line followed by a data-in phase. Address and dummy stay zero and
	// are therefore left out; a test that adds such a phase sets its byte count and its width
	// together.
	static struct spi_mem_op read_op(u8 opcode, unsigned int nbytes, void *buf, u8 data_width = 1)
	{
		struct spi_mem_op op = {};
		op.cmd.nbytes = 1;
		op.cmd.buswidth = 1;
		op.cmd.opcode = opcode;
		op.data.buswidth = data_width;
		op.data.dir = SPI_MEM_DATA_IN;
		op.data.nbytes = nbytes;
		op.data.buf.in = buf;
		return op;
	}
};

TEST_F(SpiMem, a_read_is_emulated_as_command_address_and_data_transfers)
{
	start(SPI_CPHA, 0);
	struct spi_mem_op op = read_op(0x03, 1, buf);
	op.addr.nbytes = 3;
	op.addr.buswidth = 1;
	op.addr.val = 0x123456;
	ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
	ASSERT_EQ(m->xfers.size(), 3u);
	EXPECT_EQ(m->xfers[0].tx, (std::vector<u8>{0x03}));
	EXPECT_EQ(m->xfers[1].tx, (std::vector<u8>{0x12, 0x34, 0x56})) << "most significant byte first";
	EXPECT_TRUE(m->xfers[2].rx);
	EXPECT_EQ(m->xfers[2].len, 1u);
	EXPECT_EQ(buf[0], 0x03) << "the echo's first byte";
	EXPECT_EQ(stat(spi, "bytes"), 5u) << "1 + 3 + 1 bytes expected and moved";

	// Dummy cycles go out as 0xff marked dummy; a write sends its data.
	m->xfers.clear();
	// Counted in bytes, not cycles. The address from the first read is still set, so the message
	// now has four parts: command, address, dummy and data.
	op.dummy.nbytes = 2;
	op.dummy.buswidth = 1;
	op.data.dir = SPI_MEM_DATA_OUT;
	op.data.nbytes = 2;
	ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
	ASSERT_EQ(m->xfers.size(), 4u);
	EXPECT_EQ(m->xfers[2].tx, (std::vector<u8>{0xff, 0xff}));
	EXPECT_TRUE(m->xfers[2].dummy_data);
	EXPECT_FALSE(m->xfers[3].rx);

	// A message that moved less than the operation is an I/O error.
	m->xfers.clear();
	op = read_op(0x9f, 4, buf);
	// Cuts the read to 2 of its 4 bytes, so 3 bytes move where the operation needs 5.
	m->on_transfer = [](struct spi_transfer *t) {
		if (t->rx_buf)
			t->len = 2;
	};
	EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EIO);
	m->on_transfer = nullptr;
}

TEST_F(SpiMem, operations_are_checked_against_lines_and_capabilities)
{
	// The controller could transmit on four lines, but the device asks for dual receive only.
	// Support follows the device's mode, so the dual address case below is refused.
	start(SPI_RX_DUAL | SPI_TX_QUAD, SPI_RX_DUAL);
	// Each fn turns a valid read into one case. A malformed operation gives -EINVAL; a well-formed
	// one that the lines or capabilities cannot carry gives -ENOTSUPP.
	struct Case {
		const char *what;
		std::function<void(struct spi_mem_op &)> fn;
		int result;
	} cases[] = {
		{"single lines", [](auto &) {}, 0},
		{"dual receive", [](auto &op) { op.data.buswidth = 2; }, 0},
		{"quad receive without 0x800 or 0x4000", [](auto &op) { op.data.buswidth = 4; }, -ENOTSUPP},
		{"dual address without a dual transmit line", [](auto &op) { op.addr.nbytes = 3; op.addr.buswidth = 2; }, -ENOTSUPP},
		{"double-rate command without capabilities", [](auto &op) { op.cmd.dtr = 1; op.cmd.nbytes = 2; }, -ENOTSUPP},
		{"on-chip ECC without capabilities", [](auto &op) { op.data.ecc = 1; }, -ENOTSUPP},
		{"two command bytes at single rate", [](auto &op) { op.cmd.nbytes = 2; }, -ENOTSUPP},
		{"no command width", [](auto &op) { op.cmd.buswidth = 0; }, -EINVAL},
		{"no command bytes", [](auto &op) { op.cmd.nbytes = 0; }, -EINVAL},
		{"address bytes without width", [](auto &op) { op.addr.nbytes = 3; }, -EINVAL},
		{"three lines", [](auto &op) { op.data.buswidth = 3; }, -EINVAL},
		{"sixteen lines", [](auto &op) { op.data.buswidth = 16; }, -EINVAL},
	};
	for (const auto &c : cases) {
		// Built anew for each case, so that changes do not add up.
		struct spi_mem_op op = read_op(0x6b, 4, buf);
		c.fn(op);
		EXPECT_EQ(spi_mem_exec_op(&mem, &op), c.result) << c.what;
		EXPECT_EQ(spi_mem_supports_op(&mem, &op), c.result == 0) << c.what;
	}
	// With the capabilities a double-rate command passes the default test.
	static const struct spi_controller_mem_caps caps = {true, false};
	// The controller keeps a pointer to the capabilities, which is why they are static. The first
	// member allows double rate.
	m->ctlr->mem_caps = &caps;
	struct spi_mem_op op = read_op(0x6b, 4, buf);
	op.cmd.dtr = 1;
	op.cmd.nbytes = 2;
	EXPECT_TRUE(spi_mem_default_supports_op(&mem, &op));
	op.cmd.nbytes = 1;
	EXPECT_FALSE(spi_mem_default_supports_op(&mem, &op)) << "double rate needs a 2-byte command";
	m->ctlr->mem_caps = nullptr;
}

TEST_F(SpiMem, a_buffer_on_the_stack_is_refused_with_one_warning)
{
	ktest_expect_warning("drivers/spi/spi-mem.cpp:");
	start(SPI_CPHA, 0);
	// 1 is neither success nor an error code, so a body that did not run cannot pass for a
	// refusal.
	int results[2] = {1, 1};
	// The buffer has to lie on the stack of the running task, so the operation is issued from
	// inside one.
	struct task_struct *t = ktest_task_create("stackbuf", [&] {
		u8 local[4];
		struct spi_mem_op op = read_op(0x05, sizeof(local), local);
		results[0] = spi_mem_exec_op(&mem, &op);
		// The warning is printed once, but the refusal must hold for each call.
		results[1] = spi_mem_exec_op(&mem, &op);
	});
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(results[0], -EINVAL);
	EXPECT_EQ(results[1], -EINVAL);
	EXPECT_EQ(count_logged("SPI memory data buffer on the stack"), 1);
	// The refusal comes before anything is sent, the command included.
	EXPECT_TRUE(m->xfers.empty());
}

TEST_F(SpiMem, polling_reads_status_until_it_matches_or_time_runs_out)
{
	start(SPI_CPHA, 0);
	struct spi_mem_op op = read_op(0x05, 3, buf);
	// After the operation come mask, expected value, first delay and polling interval in
	// microseconds, and the time limit in milliseconds. The status must be a read of one or two
	// bytes.
	EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x01, 0, 0, 0, 10), -EINVAL) << "3 data bytes";
	op.data.nbytes = 0;
	EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x01, 0, 0, 0, 10), -EINVAL) << "no data";
	op.data.nbytes = 1;
	op.data.dir = SPI_MEM_DATA_OUT;
	EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x01, 0, 0, 0, 10), -EINVAL) << "not a read";

	// The echo answers each read with its opcode 0x05.
	op = read_op(0x05, 1, buf);
	EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x05, 0x05, 0, 100, 10), 0);
	// 0x05 & 0x05 matches at once, and one read is two transfers, command and data.
	EXPECT_EQ(m->xfers.size(), 2u) << "one read";
	m->xfers.clear();
	unsigned long long start_ns = ktime_get_ns();
	int ret = 0;
	// 0x05 & 0x80 is 0 and can never equal 0x80, so polling goes on until the 5 ms are over. It
	// sleeps between reads and therefore runs in a task.
	run([&] { ret = spi_mem_poll_status(&mem, &op, 0x80, 0x80, 20, 1000, 5); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	EXPECT_GE(ktime_get_ns() - start_ns, 5000000u);
	// At two transfers a read, more than four means at least three reads.
	EXPECT_GT(m->xfers.size(), 4u) << "several reads";

	// Two status bytes: the first is the high byte.
	op.data.nbytes = 2;
	// The queued 0x12 is answered first and the echoed opcode 0x05 second, giving 0x1205; the
	// opposite byte order would give 0x0512.
	echo.fifo = {0x12};
	EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0xffff, 0x1205, 0, 0, 10), 0);
}

TEST_F(SpiMem, a_direct_mapping_without_an_engine_is_emulated_and_sized)
{
	start(SPI_CPHA, 0, 32);
	struct spi_mem_dirmap_info info = {};
	// The template has no length and no buffer, since each read of the mapping supplies its own.
	info.op_tmpl = read_op(0x03, 0, nullptr);
	info.op_tmpl.addr.nbytes = 3;
	info.op_tmpl.addr.buswidth = 1;
	info.offset = 0x1000;
	info.length = 0x10000;
	struct spi_mem_dirmap_desc *desc = spi_mem_dirmap_create(&mem, &info);
	ASSERT_FALSE(IS_ERR(desc));
	EXPECT_TRUE(desc->nodirmap);
	// A short count is a normal result: 32 of 100 bytes were read, and a caller wanting the rest
	// has to ask again from the new offset. The address sent is 0x1000 + 0x20 = 0x1020.
	EXPECT_EQ(spi_mem_dirmap_read(desc, 0x20, 100, buf), 32) << "the controller's 32-byte limit";
	ASSERT_EQ(m->xfers.size(), 3u);
	EXPECT_EQ(m->xfers[1].tx, (std::vector<u8>{0x00, 0x10, 0x20})) << "offset plus window start";
	EXPECT_EQ(spi_mem_dirmap_read(desc, 0, 0, buf), 0);
	EXPECT_EQ(spi_mem_dirmap_write(desc, 0, 4, buf), -EINVAL) << "a read window";
	spi_mem_dirmap_destroy(desc);

	struct spi_mem_dirmap_info bad = info;
	bad.op_tmpl.addr.nbytes = 0;
	EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -EINVAL) << "no address";
	bad = info;
	bad.op_tmpl.data.dir = SPI_MEM_NO_DATA;
	EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -EINVAL) << "no data";
	bad = info;
	// Four receive lines are more than this device has. Creating a mapping reports that as
	// -EOPNOTSUPP, whereas executing such an operation gives -ENOTSUPP.
	bad.op_tmpl.data.buswidth = 4;
	EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &bad)), -EOPNOTSUPP) << "a template the device cannot do";

	// The device-managed form goes with its device.
	desc = devm_spi_mem_dirmap_create(&spi->dev, &mem, &info);
	ASSERT_FALSE(IS_ERR(desc));
	// Destroying it early also takes it off the device's list, so it is not released a second time
	// when the device goes.
	devm_spi_mem_dirmap_destroy(&spi->dev, desc);
}

TEST_F(SpiMem, sizing_leaves_room_for_command_and_address)
{
	start(SPI_CPHA, 0, 4);
	struct spi_mem_op op = read_op(0x03, 100, buf);
	op.addr.nbytes = 3;
	op.addr.buswidth = 1;
	EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), 0) << "4 header bytes fit the 4-byte limit";
	// The limit applies to each transfer. Command and address travel apart from the data, so the
	// data may still use all 4 bytes.
	EXPECT_EQ(op.data.nbytes, 4u);
	op.addr.nbytes = 4;
	EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), -EINVAL) << "5 header bytes do not";
}

TEST_F(SpiMem, sizing_without_hooks_keeps_the_message_within_its_limit)
{
	start(SPI_CPHA, 0);
	// Unlike the transfer limit above, this one covers the whole message, so 1 + 3 + 1 header
	// bytes leave 59 for data.
	m->ctlr->max_message_size = [](struct spi_device *) -> size_t { return 64; };
	struct spi_mem_op op = read_op(0x0b, 100, buf);
	op.addr.nbytes = 3;
	op.addr.buswidth = 1;
	op.dummy.nbytes = 1;
	op.dummy.buswidth = 1;
	EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
	EXPECT_EQ(op.data.nbytes, 64u - 5) << "command, address and dummy bytes come off";
	m->ctlr->max_message_size = nullptr;
}

TEST_F(SpiMem, octal_lines_take_quad_phases)
{
	start(SPI_RX_OCTAL | SPI_TX_OCTAL, SPI_RX_OCTAL | SPI_TX_OCTAL);
	// The device declares only octal lines, yet a four-line phase fits on them: data is checked
	// against the receive lines, the address against the transmit lines.
	struct spi_mem_op op = read_op(0x6b, 4, buf, 4);
	EXPECT_TRUE(spi_mem_supports_op(&mem, &op));
	op.addr.nbytes = 3;
	op.addr.buswidth = 4;
	EXPECT_TRUE(spi_mem_supports_op(&mem, &op)) << "quad address on transmit lines";
}

// The callbacks are plain function pointers without captures, so what they see is kept in static
// members.
struct mem_driver {
	struct spi_mem_driver drv = {};
	static inline struct spi_mem *probed;
	static inline int removed;
};

TEST_F(SpiMem, the_driver_wrapper_hands_the_memory_driver_an_spi_mem)
{
	start(SPI_CPHA, 0);
	// The device from start() does not carry the name the driver matches, so it is replaced. The
	// fixture's mem still refers to the old device and is not used in this test.
	spi_unregister_device(spi);
	spi = spi_alloc_device(m->ctlr);
	strscpy(spi->modalias, "memchip", sizeof(spi->modalias));
	ASSERT_EQ(spi_add_device(spi), 0);
	mem_driver md;
	md.drv.spidrv.driver.name = "memchip";
	md.drv.probe = [](struct spi_mem *mem) {
		mem_driver::probed = mem;
		return 0;
	};
	md.drv.remove = [](struct spi_mem *) {
		mem_driver::removed++;
		return 0;
	};
	// Static members outlive a test run, so they are reset before the driver can bind.
	mem_driver::probed = nullptr;
	mem_driver::removed = 0;
	// The device is already waiting, so registering the driver probes it before the call returns.
	ASSERT_EQ(spi_mem_driver_register(&md.drv), 0);
	ASSERT_NE(mem_driver::probed, nullptr);
	EXPECT_EQ(mem_driver::probed->spi, spi);
	EXPECT_STREQ(spi_mem_get_name(mem_driver::probed), dev_name(&spi->dev));
	// The wrapper occupies the SPI device's driver data, so a memory driver must keep its own data
	// in the spi_mem.
	EXPECT_EQ(spi_get_drvdata(spi), mem_driver::probed);
	// The driver structure lives in this function, so it has to be unregistered before the test
	// returns.
	spi_mem_driver_unregister(&md.drv);
	EXPECT_EQ(mem_driver::removed, 1);
}

} // namespace

// SMBus over plain messages on the model adapter: the messages each kind
// becomes, the packet error code on writes and reads (and a wrong one
// refused), block limits both ways, results copied only on success, bounce
// buffers freed on every path, the native operation tried first, the
// client helpers, the device-id read and the emulated block read.
#include "i2c_test.h"

#include <vector>

namespace {

using i2ctest::I2cTest;

// Takes ints and keeps the low eight bits of each, so plain literals and a code computed by crc()
// can be mixed in one list.
std::vector<u8> bytes(std::initializer_list<int> v)
{
	std::vector<u8> out;
	for (int x : v)
		out.push_back((u8)x);
	return out;
}

// Holds one bus with one chip at 0x50 and a client for the same address. xfer() goes straight to
// i2c_smbus_xfer with flags given by the test, while call() runs a client helper, which takes its
// flags from c. What went over the wire is then read from the bus's record through last().
class I2cSmbus : public I2cTest {
protected:
	std::unique_ptr<i2c_test_bus> b;
	i2c_test_chip chip;
	struct i2c_client *c = nullptr;

	void SetUp() override
	{
		I2cTest::SetUp();
		b = bus();
		b->attach(0x50, &chip);
		ASSERT_EQ(b->add(), 0);
		c = client(&b->adap, "chip", 0x50);
		ASSERT_FALSE(IS_ERR(c));
		// Register i holds 0x80 + i in eight bits, so a value tells which register it came from:
		// 0x10 reads 0x90, and 0x80 wraps round to 0x00.
		for (int i = 0; i < 256; i++)
			chip.regs[i] = (u8)(0x80 + i);
	}
	void TearDown() override
	{
		// The client sits on the adapter, so it goes before the bus does.
		i2c_unregister_device(c);
		b.reset();
	}

	// The result starts at 1, which is neither success (0) nor an error (negative), so a body that
	// did not run fails the checks. The lambda captures by reference, so run() has to finish
	// before ret is read.
	int xfer(u16 flags, char rw, u8 command, int size, union smbus_data *data)
	{
		int ret = 1;
		run([&] { ret = i2c_smbus_xfer(&b->adap, 0x50, flags, rw, command, size, data); });
		return ret;
	}
	// One helper call in a kernel thread.
	s32 call(std::function<s32()> fn)
	{
		s32 ret = 1;
		run([&] { ret = fn(); });
		return ret;
	}
	// Needs at least one recorded transfer, since back() on an empty list is undefined. The
	// reference points into the bus's record, so fetch it anew after each transfer instead of
	// keeping it.
	const std::vector<i2c_test_bus::msg_rec> &last() const { return b->transfers.back(); }
	// The expected code, worked out apart from i2c_smbus_pec. Callers list the bytes as they
	// appear on the wire, address bytes included: address 0x50 is 0xa0 when writing and 0xa1 when
	// reading.
	static u8 crc(std::vector<u8> v) { return i2c_test_crc8(0, v.data(), v.size()); }
};

TEST(I2cPec, crc8_of_the_standard_check_strings)
{
	EXPECT_EQ(i2c_smbus_pec(0, (const u8 *)"123456789", 9), 0xf4);
	EXPECT_EQ(i2c_smbus_pec(0, (const u8 *)"abc", 3), 0x5f);
	// With no bytes the seed comes back unchanged, and the null pointer must not be read.
	EXPECT_EQ(i2c_smbus_pec(0, nullptr, 0), 0);
	// Continuing over a split gives the code over the whole.
	EXPECT_EQ(i2c_smbus_pec(i2c_smbus_pec(0, (const u8 *)"1234", 4), (const u8 *)"56789", 5), 0xf4);
	// Since 37 is odd, i * 37 + 11 takes each of the 256 byte values once, so the comparison below
	// covers a whole lookup range, and from a seed other than 0.
	u8 all[256];
	for (int i = 0; i < 256; i++)
		all[i] = (u8)(i * 37 + 11);
	EXPECT_EQ(i2c_smbus_pec(0x5a, all, 256), i2c_test_crc8(0x5a, all, 256));
}

TEST_F(I2cSmbus, each_kind_becomes_its_messages)
{
	union smbus_data d = {};
	struct {
		const char *name;
		char rw;
		int size;
		u16 word;
		// Compared by message index and only for write messages. A process call therefore lists
		// just its first message; its second is a read and is checked by length and direction.
		std::vector<std::vector<u8>> writes; // data of each write message
		// The number of entries is also the number of messages expected, so {1, 1} asks for two
		// messages of one byte each.
		std::vector<u16> lens;		     // length of each message
	} cases[] = {
		{"quick write", SMBUS_WRITE, SMBUS_QUICK, 0, {{}}, {0}},
		{"quick read", SMBUS_READ, SMBUS_QUICK, 0, {}, {0}},
		{"byte write", SMBUS_WRITE, SMBUS_BYTE, 0, {bytes({0x10})}, {1}},
		{"byte read", SMBUS_READ, SMBUS_BYTE, 0, {}, {1}},
		{"byte data write", SMBUS_WRITE, SMBUS_BYTE_DATA, 0x77, {bytes({0x10, 0x77})}, {2}},
		{"byte data read", SMBUS_READ, SMBUS_BYTE_DATA, 0, {bytes({0x10})}, {1, 1}},
		{"word data write", SMBUS_WRITE, SMBUS_WORD_DATA, 0x1234, {bytes({0x10, 0x34, 0x12})}, {3}},
		{"word data read", SMBUS_READ, SMBUS_WORD_DATA, 0, {bytes({0x10})}, {1, 2}},
		{"process call", SMBUS_WRITE, SMBUS_PROC_CALL, 0xbeef, {bytes({0x10, 0xef, 0xbe})}, {3, 2}},
	};
	for (const auto &t : cases) {
		d.word = t.word;
		// word and byte share storage in the union. Setting byte on its own keeps the value sent
		// from depending on the byte order of the machine.
		if (t.size == SMBUS_BYTE_DATA)
			d.byte = (u8)t.word;
		ASSERT_EQ(xfer(0, t.rw, 0x10, t.size, &d), 0) << t.name;
		const auto &m = last();
		ASSERT_EQ(m.size(), t.lens.size()) << t.name;
		for (size_t i = 0; i < m.size(); i++) {
			EXPECT_EQ(m[i].len, t.lens[i]) << t.name << " " << i;
			EXPECT_EQ(m[i].addr, 0x50);
			bool read = m[i].flags & I2C_MSG_READ;
			if (!read && i < t.writes.size())
				EXPECT_EQ(m[i].data, t.writes[i]) << t.name;
		}
		// Reads end in a read message; writes are a single write.
		bool want_read = t.rw == SMBUS_READ || t.size == SMBUS_PROC_CALL;
		// A process call is passed as SMBUS_WRITE yet has to end in a read, which is why the size
		// is looked at as well as the direction.
		EXPECT_EQ((bool)(m.back().flags & I2C_MSG_READ), want_read) << t.name;
	}
	// The results: a byte read from the pointer, a word low byte first.
	chip.regs[0x10] = 0x34;
	chip.regs[0x11] = 0x12;
	ASSERT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_WORD_DATA, &d), 0);
	EXPECT_EQ(d.word, 0x1234);
	// 0x0102 goes out as 02, 01 into registers 0x10 and 0x11. The chip's pointer then stands at
	// 0x12, so the answer is made of 0x92 and 0x93, giving 0x9392.
	d.word = 0x0102;
	ASSERT_EQ(xfer(0, SMBUS_WRITE, 0x10, SMBUS_PROC_CALL, &d), 0);
	EXPECT_EQ(d.word, (u16)(chip.regs[0x13] << 8 | chip.regs[0x12]));
}

TEST_F(I2cSmbus, byte_data_read_with_pec_checks_the_code_over_both_address_bytes)
{
	// Both ends have to agree: this makes the chip send a code, and the client flag below makes
	// the core ask for one.
	chip.pec = true;
	chip.regs[0x21] = 0x5a;
	c->flags |= I2C_CLIENT_WANTS_PEC;
	s32 v = call([&] { return i2c_smbus_read_byte_data(c, 0x21); });
	EXPECT_EQ(v, 0x5a);
	const auto &m = last();
	ASSERT_EQ(m.size(), 2u);
	// The write message carries the command alone. Its bytes are covered by the single code that
	// ends the read, so no code is sent in between.
	EXPECT_EQ(m[0].data, bytes({0x21}));
	EXPECT_EQ(m[0].flags, I2C_CLIENT_WANTS_PEC);
	ASSERT_EQ(m[1].len, 2) << "the data byte and the code";
	// The bytes covered are the write address, the command, the read address and the data, in wire
	// order. Leaving out the repeated address 0xa1 would give another code.
	EXPECT_EQ(m[1].data[1], crc({0xa0, 0x21, 0xa1, 0x5a}));

	// A code off by one bit: -EBADMSG, and the caller's data untouched.
	chip.pec_error = 0x01;
	union smbus_data d;
	// A marker that differs from the register's 0x5a, so a copy made before the code is checked
	// would show.
	d.byte = 0xee;
	EXPECT_EQ(xfer(c->flags, SMBUS_READ, 0x21, SMBUS_BYTE_DATA, &d), -EBADMSG);
	EXPECT_EQ(d.byte, 0xee);
}

TEST_F(I2cSmbus, writes_with_pec_append_the_code_and_two_message_writes_carry_it_into_the_read)
{
	u16 pec = I2C_CLIENT_WANTS_PEC;
	// For a byte write the command is itself the data, so no data pointer is needed and null is
	// passed.
	ASSERT_EQ(xfer(pec, SMBUS_WRITE, 0x42, SMBUS_BYTE, nullptr), 0);
	ASSERT_EQ(last().size(), 1u);
	EXPECT_EQ(last()[0].data, bytes({0x42, crc({0xa0, 0x42})}));

	union smbus_data d;
	// The word goes out low byte first, as 01 02, and the code is taken over the bytes in that
	// order, after the address and the command.
	d.word = 0x0201;
	ASSERT_EQ(xfer(pec, SMBUS_WRITE, 0x30, SMBUS_WORD_DATA, &d), 0);
	EXPECT_EQ(last()[0].data, bytes({0x30, 0x01, 0x02, crc({0xa0, 0x30, 0x01, 0x02})}));

	// A byte read alone: the code covers the read address byte and the byte.
	chip.pec = true;
	// A lone byte read sends no command, so it reads wherever the pointer stands: register 5,
	// which holds 0x85. The length of 2 below is that byte and its code.
	chip.ptr = 0x05;
	ASSERT_EQ(xfer(pec, SMBUS_READ, 0, SMBUS_BYTE, &d), 0);
	EXPECT_EQ(d.byte, 0x85);
	EXPECT_EQ(last()[0].len, 2);

	// The quick kind and I2C blocks never carry one.
	ASSERT_EQ(xfer(pec, SMBUS_WRITE, 0, SMBUS_QUICK, nullptr), 0);
	EXPECT_EQ(last()[0].len, 0);
	// The core asks for no code on an I2C block even with the flag set, so the chip must stop
	// sending one. The flag goes on the client this time because the helper reads it from there.
	chip.pec = false;
	u8 got[32];
	c->flags |= I2C_CLIENT_WANTS_PEC;
	EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data(c, 0x40, 32, got); }), 32);
	ASSERT_EQ(last().size(), 2u);
	EXPECT_EQ(last()[1].len, 32) << "exactly the block, no code";
	// The last of 32 bytes from 0x40 is register 0x5f, which holds 0xdf.
	EXPECT_EQ(got[31], 0x80 + 0x40 + 31);
}

TEST_F(I2cSmbus, block_reads_take_the_count_the_chip_sends_up_to_32)
{
	u8 got[SMBUS_BLOCK_MAX + 2];
	chip.block_count = 32;
	// The helper returns the count and leaves it out of the buffer, so got[0] is already register
	// 0. On the wire the count is a byte of its own, which makes the message 33 long.
	EXPECT_EQ(call([&] { return i2c_smbus_read_block_data(c, 0x00, got); }), 32);
	EXPECT_EQ(got[0], 0x80);
	EXPECT_EQ(got[31], 0x80 + 31);
	EXPECT_EQ(last()[1].flags & I2C_MSG_BLOCK_LEN, I2C_MSG_BLOCK_LEN);
	EXPECT_EQ(last()[1].len, 33);

	// A controller that hands over a count of 33: refused by the core.
	b->lax_block_len = true;
	chip.block_count = 33;
	union smbus_data d;
	// Filled with a marker so the check after the refusal can tell that neither the count nor any
	// data was copied.
	memset(&d, 0xee, sizeof(d));
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x00, SMBUS_BLOCK_DATA, &d), -EPROTO);
	EXPECT_TRUE(logged("Invalid block size returned: 33")) << log.joined();
	EXPECT_EQ(level_of("Invalid block size returned"), 3);
	EXPECT_EQ(d.block[0], 0xee);

	// With PEC, a block process call: the code covers the write and the counted
	// read.
	b->lax_block_len = false;
	chip.block_count = 2;
	chip.pec = true;
	chip.ptr = 0;
	// block[0] is the count in both directions: one byte, 0x99, goes out, and the same place later
	// holds the 2 the chip answers with.
	d.block[0] = 1;
	d.block[1] = 0x99;
	ASSERT_EQ(xfer(I2C_CLIENT_WANTS_PEC, SMBUS_WRITE, 0x07, SMBUS_BLOCK_PROC_CALL, &d), 0);
	ASSERT_EQ(last().size(), 2u);
	EXPECT_EQ(last()[0].data, bytes({0x07, 0x01, 0x99}));
	EXPECT_EQ(last()[1].len, 4) << "count, two bytes and the code";
	EXPECT_EQ(d.block[0], 2);
	// Command 0x07 sets the pointer, then the count 01 and the byte 99 land in registers 7 and 8.
	// The read starts at register 9, which holds 0x89.
	EXPECT_EQ(d.block[1], 0x89) << "from the register after the written ones";
}

TEST_F(I2cSmbus, block_sizes_are_limited_both_ways)
{
	u8 many[40];
	for (int i = 0; i < 40; i++)
		many[i] = (u8)i;
	// The helpers cut a length of 40 down to 32 and succeed. The table below shows the other
	// treatment: i2c_smbus_xfer called directly refuses 33 with -EINVAL.
	EXPECT_EQ(call([&] { return i2c_smbus_write_block_data(c, 0x01, 40, many); }), 0);
	ASSERT_EQ(last()[0].len, 34) << "command, count 32 and 32 bytes";
	EXPECT_EQ(last()[0].data[1], 32);
	EXPECT_EQ(last()[0].data[33], 31);
	EXPECT_EQ(call([&] { return i2c_smbus_write_i2c_block_data(c, 0x01, 40, many); }), 0);
	// An I2C block sends no count byte: the command and 32 bytes make 33, one less than the SMBus
	// block above.
	EXPECT_EQ(last()[0].len, 33);

	union smbus_data d;
	size_t before = b->transfers.size();
	struct {
		char rw;
		int size;
		u8 count;
		int result;
		const char *msg;
	} cases[] = {
		{SMBUS_WRITE, SMBUS_BLOCK_DATA, 33, -EINVAL, "Invalid block write size 33"},
		{SMBUS_WRITE, SMBUS_BLOCK_PROC_CALL, 33, -EINVAL, "Invalid block write size 33"},
		{SMBUS_WRITE, SMBUS_I2C_BLOCK_DATA, 33, -EINVAL, "Invalid block write size 33"},
		{SMBUS_READ, SMBUS_I2C_BLOCK_DATA, 33, -EINVAL, "Invalid block read size 33"},
		{SMBUS_WRITE, SMBUS_BLOCK_DATA, 32, 0, nullptr},
		{SMBUS_READ, SMBUS_I2C_BLOCK_DATA, 32, 0, nullptr},
	};
	for (const auto &t : cases) {
		log.clear();
		// For an I2C block read the count is input too: the caller says how many bytes it wants,
		// so it can be refused before anything is sent.
		d.block[0] = t.count;
		EXPECT_EQ(xfer(0, t.rw, 0x02, t.size, &d), t.result) << t.size << " " << (int)t.count;
		if (t.msg)
			EXPECT_TRUE(logged(t.msg)) << log.joined();
	}
	// The two extra transfers belong to the two rows with a count of 32.
	EXPECT_EQ(b->transfers.size(), before + 2) << "refused sizes reach no controller";
}

TEST_F(I2cSmbus, unsupported_kinds_and_failures_copy_nothing)
{
	union smbus_data d;
	// The kind is printed as a signed number, so -1 has to appear as -1 in the message.
	for (int kind : {6, 9, -1}) {
		log.clear();
		EXPECT_EQ(xfer(0, SMBUS_READ, 0, kind, &d), -EOPNOTSUPP);
		EXPECT_TRUE(logged("Unsupported transaction " + std::to_string(kind))) << log.joined();
		EXPECT_EQ(level_of("Unsupported transaction"), 3);
	}
	d.word = 0xeeee;
	// A word read is two messages. A controller that reports just one of them done counts as a
	// failure, so the caller sees -EIO and keeps its 0xeeee.
	b->short_count = 1;
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_WORD_DATA, &d), -EIO);
	EXPECT_EQ(d.word, 0xeeee);
	b->short_count = -1;
	b->error = -ENXIO;
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_WORD_DATA, &d), -ENXIO);
	// The helper returns data and errors through the same value; a negative result is the error,
	// passed on unchanged.
	EXPECT_EQ(call([&] { return i2c_smbus_read_byte(c); }), -ENXIO);
	EXPECT_EQ(d.word, 0xeeee);
}

TEST_F(I2cSmbus, bounce_buffers_are_freed_on_every_path)
{
	union smbus_data d;
	// The two start out unequal, so the comparison at the end fails if the body never ran.
	unsigned long before = 0, after = 1;
	int r[5] = {};
	// Both counts are taken inside one thread, around the transfers alone, so whatever starting
	// and ending the thread allocates stays out of the comparison. Results are stored and checked
	// afterwards for the same reason.
	run([&] {
		auto x = [&](u16 flags, char rw, int size) {
			return i2c_smbus_xfer(&b->adap, 0x50, flags, rw, 0, size, &d);
		};
		before = ktest_slab_live_objects();
		chip.block_count = 4;
		r[0] = x(0, SMBUS_READ, SMBUS_BLOCK_DATA);
		chip.pec = true;
		chip.pec_error = 1;
		// Fails late, after the controller has filled the buffer, when the code is compared.
		r[1] = x(I2C_CLIENT_WANTS_PEC, SMBUS_READ, SMBUS_BLOCK_DATA);
		chip.block_count = 40;
		r[2] = x(0, SMBUS_READ, SMBUS_BLOCK_DATA);
		b->lax_block_len = true;
		chip.pec = false;
		r[3] = x(0, SMBUS_READ, SMBUS_BLOCK_DATA);
		b->error = -ENXIO;
		d.block[0] = 3;
		// The write path: the controller's error comes back after the buffer has been filled with
		// the three bytes counted by block[0].
		r[4] = x(0, SMBUS_WRITE, SMBUS_I2C_BLOCK_DATA);
		after = ktest_slab_live_objects();
	});
	EXPECT_EQ(r[0], 0);
	EXPECT_EQ(r[1], -EBADMSG);
	EXPECT_EQ(r[2], -EPROTO) << "refused by the controller";
	EXPECT_EQ(r[3], -EPROTO) << "refused by the core";
	EXPECT_EQ(r[4], -ENXIO);
	EXPECT_EQ(after, before);
}

TEST_F(I2cSmbus, only_the_kept_client_flags_reach_the_messages)
{
	union smbus_data d;
	d.byte = 1;
	// 0x90e4 turns into 0x9004: the bits 0x00e0 are dropped. In the second transfer 0x00f0 loses
	// the same bits, which leaves the ten-bit flag alone.
	ASSERT_EQ(xfer(0x90e4, SMBUS_WRITE, 0x01, SMBUS_BYTE_DATA, &d), 0);
	EXPECT_EQ(last()[0].flags, 0x9004);
	i2c_test_chip ten;
	// Ten-bit addresses are a space of their own, so the number 0x50 needs a second chip there to
	// answer the flagged transfer.
	b->attach(0x50, &ten, true);
	ASSERT_EQ(xfer(0x00f0, SMBUS_WRITE, 0x01, SMBUS_BYTE_DATA, &d), 0);
	EXPECT_EQ(last()[0].flags, I2C_MSG_TEN_BIT);
}

TEST_F(I2cSmbus, a_native_operation_goes_first_and_a_declined_kind_is_emulated)
{
	// Static, because the lambda below captures nothing and still has to see each new value.
	static int answer;
	b->native = [](uint16_t, uint16_t, char, uint8_t, int size, union smbus_data *d) -> int {
		if (answer == 0 && size == SMBUS_BYTE_DATA)
			d->byte = 0x42;
		return answer;
	};
	b->build();
	// One retry means at most two attempts, which is what takes native_calls from 2 to 4 in the
	// -EAGAIN step.
	b->adap.retries = 1;
	union smbus_data d;
	answer = 0;
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_BYTE_DATA, &d), 0);
	EXPECT_EQ(d.byte, 0x42);
	EXPECT_EQ(b->native_calls, 1u);
	EXPECT_EQ(b->calls, 0u);

	answer = -EOPNOTSUPP;
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_BYTE_DATA, &d), 0);
	EXPECT_EQ(b->native_calls, 2u);
	EXPECT_EQ(b->calls, 1u) << "emulated";
	// 0x90 is the chip's own register 0x10, so the value came over plain messages and not from the
	// native operation's 0x42.
	EXPECT_EQ(d.byte, 0x90);

	answer = -EAGAIN;
	// -EAGAIN is a result and not a refusal of the kind, so it does not lead to emulation:
	// b->calls is still 1 further down.
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_BYTE_DATA, &d), -EAGAIN);
	EXPECT_EQ(b->native_calls, 4u) << "retried once";

	// Without plain messages a declined kind stays declined.
	b->algo.master_xfer = nullptr;
	answer = -EOPNOTSUPP;
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_BYTE_DATA, &d), -EOPNOTSUPP);
	EXPECT_EQ(b->calls, 1u);

	set_bit(I2C_ADAP_SUSPENDED, &b->adap.locked_flags);
	// Marking the warning as already given keeps this refusal from raising it; the warning itself
	// is tested with the plain transfers.
	set_bit(I2C_ADAP_SUSPEND_WARNED, &b->adap.locked_flags);
	EXPECT_EQ(xfer(0, SMBUS_READ, 0x10, SMBUS_BYTE_DATA, &d), -ESHUTDOWN);
	EXPECT_EQ(b->native_calls, 5u) << "refused before the controller";
	b->adap.locked_flags = 0;
}

TEST_F(I2cSmbus, client_helpers)
{
	chip.regs[0x10] = 0x11;
	chip.regs[0x11] = 0x22;
	EXPECT_EQ(call([&] { return i2c_smbus_read_byte_data(c, 0x10); }), 0x11);
	EXPECT_EQ(call([&] { return i2c_smbus_read_word_data(c, 0x10); }), 0x2211);
	EXPECT_EQ(call([&] { return i2c_smbus_write_byte_data(c, 0x20, 0xab); }), 0);
	EXPECT_EQ(chip.regs[0x20], 0xab);
	EXPECT_EQ(call([&] { return i2c_smbus_write_word_data(c, 0x20, 0xcdef); }), 0);
	EXPECT_EQ(chip.regs[0x20], 0xef);
	EXPECT_EQ(chip.regs[0x21], 0xcd);
	// Writing a lone byte only moves the chip's pointer to 0x10, and the lone read after it
	// fetches that register.
	EXPECT_EQ(call([&] { return i2c_smbus_write_byte(c, 0x10); }), 0);
	EXPECT_EQ(call([&] { return i2c_smbus_read_byte(c); }), 0x11);
	// The probe answers 1 when a chip acknowledges and 0 when none does, as at 0x51, so an empty
	// address is not reported as an error code.
	EXPECT_EQ(call([&] { return i2c_probe_func_quick_read(&b->adap, 0x50); }), 1);
	EXPECT_EQ(call([&] { return i2c_probe_func_quick_read(&b->adap, 0x51); }), 0);
	u8 vals[3] = {};
	EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data(c, 0x10, 2, vals); }), 2);
	EXPECT_EQ(vals[1], 0x22);
	const u8 w[3] = {1, 2, 3};
	EXPECT_EQ(call([&] { return i2c_smbus_write_i2c_block_data(c, 0x30, 3, w); }), 0);
	EXPECT_EQ(chip.regs[0x32], 3);
}

TEST_F(I2cSmbus, the_emulated_block_read_uses_what_the_adapter_can)
{
	u8 vals[32];
	// For five bytes: one block transfer, or two words and a byte (3), or five single bytes (5).
	// Word reads alone are not accepted, and the refusal comes before any transfer.
	struct {
		u32 caps;
		s32 result;
		size_t transfers;
	} cases[] = {
		{I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_I2C_BLOCK | I2C_CAP_SMBUS_READ_BYTE_DATA, 5, 1},
		{I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_BYTE_DATA | I2C_CAP_SMBUS_READ_WORD_DATA, 5, 3},
		{I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_BYTE_DATA, 5, 5},
		{I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_WORD_DATA, -EOPNOTSUPP, 0},
	};
	for (const auto &t : cases) {
		b->caps = t.caps;
		size_t before = b->transfers.size();
		memset(vals, 0, sizeof(vals));
		EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data_or_emulated(c, 0x40, 5, vals); }), t.result);
		EXPECT_EQ(b->transfers.size() - before, t.transfers) << std::hex << t.caps;
		if (t.result > 0)
			for (int i = 0; i < 5; i++)
				EXPECT_EQ(vals[i], 0x80 + 0x40 + i) << i;
	}
	// Registers that read 0 are data like any other.
	memset(&chip.regs[0x60], 0, 5);
	for (u32 caps : {I2C_CAP_SMBUS_READ_BYTE_DATA, I2C_CAP_SMBUS_READ_BYTE_DATA | I2C_CAP_SMBUS_READ_WORD_DATA}) {
		b->caps = I2C_CAP_PLAIN | caps;
		// With the buffer full of 0xee, a 0 at the end must have been stored by the read. The
		// fifth byte is the odd one that word reads leave over.
		memset(vals, 0xee, sizeof(vals));
		EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data_or_emulated(c, 0x60, 5, vals); }), 5);
		EXPECT_EQ(vals[4], 0);
	}
	// Longer than a block: 32.
	b->caps = I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_I2C_BLOCK;
	EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data_or_emulated(c, 0, 40, vals); }), 32);

	// A read error ends the emulation with it.
	b->caps = I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_BYTE_DATA;
	b->error = -ENXIO;
	// The error replaces the count; bytes read before it are not reported as a short result.
	EXPECT_EQ(call([&] { return i2c_smbus_read_i2c_block_data_or_emulated(c, 0, 3, vals); }), -ENXIO);
}

TEST_F(I2cSmbus, the_device_id_address_names_a_chip)
{
	i2c_test_chip id;
	// The chip's register numbers here are commands: the client's address 0x50 shifted left by one
	// gives 0xa0, where the three id bytes are read from.
	b->attach(0x7c, &id);
	// Manufacturer 0xabc, part 0x1a5, revision 5: ab c|d 2d.
	id.regs[0xa0] = 0xab;
	id.regs[0xa1] = 0xcd;
	id.regs[0xa2] = 0x2d;
	struct i2c_chip_identity ident = {};
	ASSERT_EQ(call([&] { return i2c_get_device_id(c, &ident); }), 0);
	EXPECT_EQ(ident.manufacturer_id, 0xabc);
	// The middle field spans two bytes: the low four bits of 0xcd give 0xd << 5 = 0x1a0, and 0x2d
	// >> 3 adds 5, making 0x1a5. The low three bits of 0x2d are the revision, 5.
	EXPECT_EQ(ident.part_id, (0xd << 5) | (0x2d >> 3));
	EXPECT_EQ(ident.die_revision, 5);
	EXPECT_EQ(last()[0].addr, 0x7c);
	EXPECT_EQ(last()[0].data, bytes({0xa0}));
	b->caps = I2C_CAP_PLAIN;
	EXPECT_EQ(call([&] { return i2c_get_device_id(c, &ident); }), -EOPNOTSUPP);
}

} // namespace

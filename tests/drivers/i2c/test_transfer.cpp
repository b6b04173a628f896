// Transfers on a model adapter: the quirk checks in their order and at
// their limits, retries after arbitration loss within the time-out, the
// suspended adapter, atomic mode, one-message client transfers, bounce
// buffers, message tracing, and bus recovery: the generic nine pulses on
// the model's lines and on GPIOs from the tree, and what registration keeps
// of incomplete recovery information.
#include "i2c_test.h"
#include "sim/fake_gpio.h"
#include "support/kwarn.h"

#include <vector>

#include <zelvo/gpio/driver.h>
#include <zelvo/irqflags.h>
#include <zelvo/jump_label.h>
#include <zelvo/kernel.h>

namespace {

using i2ctest::I2cTest;

// One registered bus with two chips, so that a pair of messages can go to the same address or to
// different ones. buf0 holds data to write; buf1 and buf2 receive.
class I2cTransfer : public I2cTest {
protected:
	std::unique_ptr<i2c_test_bus> b;
	i2c_test_chip c50, c51;
	u8 buf0[8] = {1, 2, 3, 4, 5, 6, 7, 8}, buf1[8] = {}, buf2[8] = {};

	void SetUp() override
	{
		I2cTest::SetUp();
		b = bus();
		b->attach(0x50, &c50);
		b->attach(0x51, &c51);
		ASSERT_EQ(b->add(), 0);
	}
	void TearDown() override { b.reset(); }

	// Hands over the caller's array itself, so the messages and their buffers must stay alive
	// until run() returns. The -1 at the start is replaced by a message count or an error.
	int transfer(struct i2c_msg *msgs, int num)
	{
		int ret = -1;
		run([&] { ret = i2c_transfer(&b->adap, msgs, num); });
		return ret;
	}
	// Stores the buffer pointer without copying, so messages built from the same buffer share its
	// bytes.
	static struct i2c_msg msg(u16 addr, u16 flags, u16 len, u8 *buf) { return {addr, flags, len, buf}; }
};

TEST_F(I2cTransfer, quirks_are_checked_in_order_at_their_limits)
{
	struct i2c_adapter_quirks q = {};
	// The adapter keeps a pointer to q, so rewriting q in the loop changes the limits without
	// registering the adapter again.
	b->adap.quirks = &q;
	const u16 W = 0, R = I2C_MSG_READ;
	// A limit of 0 means no limit, as the accepted rows show. I2C_QUIRK_COMBINED sets its own
	// maximum of two messages even with max_num at 0, and the comb limits apply to a pair; a
	// single message under the same flag is held to max_w and max_r.
	struct {
		u64 flags;
		int max_num;
		u16 max_w, max_r, comb1, comb2;
		std::vector<struct i2c_msg> msgs;
		const char *log; // null: accepted
	} cases[] = {
		{I2C_QUIRK_COMBINED,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, W, 1, buf0), msg(0x50, W, 1, buf0), msg(0x50, W, 1, buf0)},
		 "adapter quirk: too many messages (addr 0x0050, size 1, write)"},
		{I2C_QUIRK_COMBINED | I2C_QUIRK_COMB_WRITE_FIRST,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x51, R, 2, buf1), msg(0x50, R, 1, buf2)},
		 "adapter quirk: 1st comb msg must be write (addr 0x0051, size 2, read)"},
		{I2C_QUIRK_COMBINED | I2C_QUIRK_COMB_READ_SECOND,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, W, 1, buf0), msg(0x51, W, 3, buf0)},
		 "adapter quirk: 2nd comb msg must be read (addr 0x0051, size 3, write)"},
		{I2C_QUIRK_COMBINED | I2C_QUIRK_COMB_SAME_ADDR,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, W, 1, buf0), msg(0x51, R, 1, buf1)},
		 "adapter quirk: comb msg only to same addr (addr 0x0050, size 1, "
		 "write)"},
		{I2C_QUIRK_COMBINED,
		 0,
		 0,
		 0,
		 2,
		 0,
		 {msg(0x50, W, 3, buf0), msg(0x50, R, 1, buf1)},
		 "adapter quirk: msg too long (addr 0x0050, size 3, write)"},
		{I2C_QUIRK_COMBINED,
		 0,
		 0,
		 0,
		 0,
		 2,
		 {msg(0x50, W, 1, buf0), msg(0x51, R, 3, buf1)},
		 "adapter quirk: msg too long (addr 0x0051, size 3, read)"},
		// A pair within the combined limits is not held to the single-message
		// ones.
		{I2C_QUIRK_COMBINED, 0, 1, 1, 2, 2, {msg(0x50, W, 2, buf0), msg(0x50, R, 2, buf1)}, nullptr},
		{I2C_QUIRK_COMBINED,
		 0,
		 0,
		 2,
		 0,
		 0,
		 {msg(0x50, R, 3, buf1)},
		 "adapter quirk: msg too long (addr 0x0050, size 3, read)"},
		{0,
		 2,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, W, 1, buf0), msg(0x50, W, 1, buf0), msg(0x50, W, 1, buf0)},
		 "adapter quirk: too many messages (addr 0x0050, size 1, write)"},
		{0, 2, 0, 0, 0, 0, {msg(0x50, W, 1, buf0), msg(0x50, W, 1, buf0)}, nullptr},
		{0, 0, 4, 2, 0, 0, {msg(0x50, W, 4, buf0), msg(0x50, R, 2, buf1)}, nullptr},
		{0, 0, 4, 2, 0, 0, {msg(0x50, W, 5, buf0)}, "adapter quirk: msg too long (addr 0x0050, size 5, write)"},
		{0,
		 0,
		 4,
		 2,
		 0,
		 0,
		 {msg(0x50, W, 1, buf0), msg(0x51, R, 3, buf1)},
		 "adapter quirk: msg too long (addr 0x0051, size 3, read)"},
		{I2C_QUIRK_NO_ZERO_LEN_READ, 0, 0, 0, 0, 0, {msg(0x50, W, 0, buf0)}, nullptr},
		{I2C_QUIRK_NO_ZERO_LEN_READ,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, R, 0, buf1)},
		 "adapter quirk: no zero length (addr 0x0050, size 0, read)"},
		{I2C_QUIRK_NO_ZERO_LEN_WRITE, 0, 0, 0, 0, 0, {msg(0x50, R, 0, buf1)}, nullptr},
		{I2C_QUIRK_NO_ZERO_LEN_WRITE,
		 0,
		 0,
		 0,
		 0,
		 0,
		 {msg(0x50, W, 0, buf0)},
		 "adapter quirk: no zero length (addr 0x0050, size 0, write)"},
	};
	for (auto &c : cases) {
		log.clear();
		// The table has twelve refusals and the limit lets ten messages through, so without a
		// fresh state for each row the last two would log nothing.
		ratelimit_state_init(&i2c_quirk_ratelimit, 5 * HZ, 10);
		q = {c.flags, c.max_num, c.max_w, c.max_r, c.comb1, c.comb2};
		unsigned int calls = b->calls;
		int n = (int)c.msgs.size();
		int ret = transfer(c.msgs.data(), n);
		if (c.log) {
			EXPECT_EQ(ret, -EOPNOTSUPP) << c.log;
			// The check comes before the controller is called, so a refused set is not sent in
			// part.
			EXPECT_EQ(b->calls, calls) << c.log;
			EXPECT_TRUE(logged(c.log)) << c.log << ": " << log.joined();
			EXPECT_EQ(level_of("adapter quirk"), 3);
			// Checking stops at the first broken rule, so one transfer logs one line, naming the
			// message at fault.
			EXPECT_EQ(count_logged("adapter quirk"), 1) << c.log;
		} else {
			EXPECT_EQ(ret, n) << log.joined();
			// The whole set goes down in a single call, however many messages it has.
			EXPECT_EQ(b->calls, calls + 1);
		}
	}
}

TEST_F(I2cTransfer, quirk_messages_are_limited_to_ten_per_500_jiffies)
{
	static const struct i2c_adapter_quirks q = {0, 1, 0, 0, 0, 0};
	b->adap.quirks = &q;
	struct i2c_msg m[2] = {msg(0x50, 0, 1, buf0), msg(0x50, 0, 1, buf0)};
	// All twelve transfers are refused; the limit applies to the log lines and not to the
	// checking.
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(transfer(m, 2), -EOPNOTSUPP);
	EXPECT_EQ(count_logged("adapter quirk: too many messages"), 10);
}

TEST_F(I2cTransfer, arbitration_loss_is_retried_within_the_retries_and_the_time_out)
{
	struct i2c_msg m = msg(0x50, 0, 1, buf0);
	// Two retries come on top of the first attempt, hence three calls.
	b->adap.retries = 2;
	// A negative value makes the model lose arbitration on each attempt; a positive one, used
	// further down, on that many attempts before it succeeds.
	b->eagain = -1;
	EXPECT_EQ(transfer(&m, 1), -EAGAIN);
	EXPECT_EQ(b->calls, 3u);

	// Two jiffies pass per attempt: the second one is already past a time-out
	// of 3.
	b->calls = 0;
	b->adap.retries = 10;
	b->adap.timeout = 3;
	// A jiffy is 10 ms here. After the first attempt 2 jiffies have passed, which is within 3, so
	// another follows; after the second it is 4 and the loop ends, long before the ten retries are
	// used up.
	b->on_xfer = [] { ktest_clock_advance_ns(2 * 10000000ull); };
	EXPECT_EQ(transfer(&m, 1), -EAGAIN);
	EXPECT_EQ(b->calls, 2u);
	// With the hook gone the clock stands still during attempts, so the time-out plays no part in
	// the cases below.
	b->on_xfer = nullptr;

	b->calls = 0;
	b->eagain = 1;
	EXPECT_EQ(transfer(&m, 1), 1) << "a later attempt that succeeds ends the retries";
	EXPECT_EQ(b->calls, 2u);

	b->calls = 0;
	b->adap.retries = -1;
	// The result is 0 and not an error code, so a caller that only looks for negative values would
	// take it as no failure. It has to compare with the number of messages.
	EXPECT_EQ(transfer(&m, 1), 0) << "negative retries: no attempt";
	EXPECT_EQ(b->calls, 0u);

	// Other errors are not retried.
	b->adap.retries = 3;
	b->error = -ENXIO;
	EXPECT_EQ(transfer(&m, 1), -ENXIO);
	EXPECT_EQ(b->calls, 1u);
}

TEST_F(I2cTransfer, refusals_before_the_controller_is_asked)
{
	// Registers the warnings from that source as wanted, since this test provokes them on purpose.
	ktest_expect_warning("drivers/i2c/transfer.cpp:");
	struct i2c_msg m = msg(0x50, 0, 1, buf0);
	// Counted relative to this point, so warnings raised earlier do not matter.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(transfer(nullptr, 1), -EINVAL);
	EXPECT_EQ(transfer(&m, 0), -EINVAL);
	// The null array and the zero count each raise one.
	EXPECT_EQ(ktest_warning_count(), warnings + 2);

	set_bit(I2C_ADAP_SUSPENDED, &b->adap.locked_flags);
	EXPECT_EQ(transfer(&m, 1), -ESHUTDOWN);
	EXPECT_TRUE(logged("Transfer while suspended")) << log.joined();
	EXPECT_EQ(transfer(&m, 1), -ESHUTDOWN);
	// Only the first refusal while suspended adds to the count; the second returns the same error
	// in silence.
	EXPECT_EQ(ktest_warning_count(), warnings + 3) << "warned once";
	EXPECT_EQ(b->calls, 0u);
	// Has to be cleared before the next step, which would otherwise meet the suspended check
	// instead of the absent operation.
	b->adap.locked_flags = 0;

	b->algo.master_xfer = nullptr;
	EXPECT_EQ(transfer(&m, 1), -EOPNOTSUPP);
}

TEST_F(I2cTransfer, atomic_mode_uses_the_atomic_operation_and_never_waits_for_the_lock)
{
	struct i2c_msg m = msg(0x50, 0, 1, buf0);
	unsigned int warnings = ktest_warning_count();
	int ret = 0, held = 0;
	// With hold set, the same thread already owns the bus lock when it starts the transfer.
	// Waiting for the lock would then never end, so the call has to give up at once. The lock is
	// taken while interrupts are still on, because taking it may sleep.
	auto atomic_transfer = [&](bool hold) {
		run([&] {
			if (hold)
				i2c_lock_bus(&b->adap, I2C_LOCK_ONE_SEGMENT);
			enum system_states saved = system_state;
			unsigned long flags;
			// Atomic mode needs both: a system state past normal running and interrupts off. Both
			// are put back inside the thread, before the unlock, since the state is global and
			// would otherwise leak into later tests.
			system_state = SYSTEM_POWER_OFF;
			local_irq_save(flags);
			ret = i2c_transfer(&b->adap, &m, 1);
			local_irq_restore(flags);
			system_state = saved;
			if (hold)
				i2c_unlock_bus(&b->adap, I2C_LOCK_ONE_SEGMENT);
		});
	};
	atomic_transfer(false);
	EXPECT_EQ(ret, 1);
	EXPECT_TRUE(logged("No atomic I2C transfer handler for 'i2c-")) << log.joined();
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(b->calls, 1u) << "the plain operation, having no other";

	// Only counts the call and reports all messages done, so a transfer that takes this path
	// leaves b->calls alone.
	b->algo.master_xfer_atomic = [](struct i2c_adapter *a, struct i2c_msg *msgs, int num) -> int {
		i2c_test_bus::of(a)->atomic_calls++;
		return num;
	};
	log.clear();
	atomic_transfer(false);
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(b->atomic_calls, 1u);
	EXPECT_FALSE(logged("No atomic I2C transfer handler"));
	atomic_transfer(true);
	// The held lock shows up as -EAGAIN, and the unchanged count below shows that the controller
	// was not reached.
	EXPECT_EQ(ret, -EAGAIN);
	EXPECT_EQ(b->atomic_calls, 1u);
	(void)held;

	// Running normally, even with interrupts off, is not atomic mode.
	run([&] {
		EXPECT_FALSE(i2c_in_atomic_xfer_mode());
		enum system_states saved = system_state;
		// The state alone is not enough: with interrupts on the transfer may still sleep, so the
		// normal path has to be kept.
		system_state = SYSTEM_RESTART;
		EXPECT_FALSE(i2c_in_atomic_xfer_mode()) << "interrupts are on";
		system_state = saved;
	});
}

TEST_F(I2cTransfer, client_buffers_are_one_message_with_the_ten_bit_flag)
{
	i2c_test_chip ten;
	// 0x123 does not fit in seven bits, so both the chip and the client have to be marked as
	// ten-bit.
	b->attach(0x123, &ten, true);
	struct i2c_client *c = client(&b->adap, "chip", 0x123, I2C_CLIENT_TEN_BIT);
	ASSERT_FALSE(IS_ERR(c));
	u8 out[3] = {0x10, 0xaa, 0xbb}, in[2] = {};
	int sent = 0, got = 0;
	// The first send writes aa and bb from register 0x10 on, the second only moves the pointer
	// back there, and the receive reads both bytes again.
	run([&] {
		sent = i2c_master_send(c, out, 3);
		u8 reg = 0x10;
		i2c_master_send(c, &reg, 1);
		got = i2c_master_recv(c, in, 2);
	});
	// The helper turns the core's count of one message into the number of bytes, 3.
	EXPECT_EQ(sent, 3);
	EXPECT_EQ(got, 2);
	EXPECT_EQ(in[0], 0xaa);
	EXPECT_EQ(in[1], 0xbb);
	// Each helper call is a transfer of its own; the pointer write and the read after it are not
	// joined into one.
	ASSERT_EQ(b->transfers.size(), 3u);
	EXPECT_EQ(b->transfers[0][0].flags, I2C_MSG_TEN_BIT);
	EXPECT_EQ(b->transfers[2][0].flags, I2C_MSG_TEN_BIT | I2C_MSG_READ);
	b->error = -ENXIO;
	run([&] { sent = i2c_master_send(c, out, 3); });
	EXPECT_EQ(sent, -ENXIO);
	b->error = 0;
	b->adap.retries = -1;
	run([&] { sent = i2c_master_send(c, out, 3); });
	// The 0 for no attempt is passed on as it is and not turned into the byte count.
	EXPECT_EQ(sent, 0) << "nothing attempted";
	// Done here because the fixture's TearDown only drops the bus, and this client belongs to the
	// one test.
	i2c_unregister_device(c);
}

TEST_F(I2cTransfer, bounce_buffers_only_where_needed_and_copied_back_after_reads)
{
	u8 data[4] = {9, 8, 7, 6};
	// The second argument of the get call is a threshold in bytes: these messages of four get a
	// buffer at 4 or 1 and none at 5.
	struct i2c_msg w = msg(0x50, 0, 4, data), r = msg(0x50, I2C_MSG_READ, 4, buf1);
	struct i2c_msg safe = msg(0x50, I2C_MSG_DMA_SAFE | I2C_MSG_READ, 4, buf2);
	struct i2c_msg empty = msg(0x50, I2C_MSG_DMA_SAFE | I2C_MSG_READ, 0, buf2);

	EXPECT_EQ(i2c_get_dma_safe_msg_buf(&w, 5), nullptr) << "shorter than the threshold";
	EXPECT_EQ(i2c_get_dma_safe_msg_buf(&empty, 0), nullptr);
	// A message already marked as fit for DMA gets its own buffer back, without an allocation.
	EXPECT_EQ(i2c_get_dma_safe_msg_buf(&safe, 4), buf2);
	// buf2 is the message's own buffer, an array in the fixture, so putting it back must not free
	// it.
	i2c_put_dma_safe_msg_buf(buf2, &safe, true);

	u8 *wb = i2c_get_dma_safe_msg_buf(&w, 4);
	ASSERT_NE(wb, nullptr);
	EXPECT_NE(wb, data);
	// For a write the bytes are copied in when the buffer is taken, so the controller can send
	// from it straight away.
	EXPECT_EQ(std::vector<u8>(wb, wb + 4), std::vector<u8>(data, data + 4));
	i2c_put_dma_safe_msg_buf(wb, &w, true);

	memset(buf1, 0x55, sizeof(buf1));
	u8 *rb = i2c_get_dma_safe_msg_buf(&r, 1);
	ASSERT_NE(rb, nullptr);
	// A read buffer starts out zeroed; the caller's 0x55 bytes are not copied into it.
	EXPECT_EQ(std::vector<u8>(rb, rb + 4), std::vector<u8>(4, 0));
	memcpy(rb, "abcd", 4);
	i2c_put_dma_safe_msg_buf(rb, &r, false);
	EXPECT_EQ(buf1[0], 0x55) << "nothing transferred, nothing copied";
	// The put above gave the first buffer back, so a new one has to be taken for the successful
	// case.
	rb = i2c_get_dma_safe_msg_buf(&r, 1);
	memcpy(rb, "abcd", 4);
	i2c_put_dma_safe_msg_buf(rb, &r, true);
	EXPECT_EQ(memcmp(buf1, "abcd", 4), 0);
	// Just the four bytes of the message are copied; the next byte keeps its marker.
	EXPECT_EQ(buf1[4], 0x55);
	// A null buffer is accepted, so a caller can hand back whatever the get call returned, even
	// when it got none.
	i2c_put_dma_safe_msg_buf(nullptr, &r, true);
}

TEST_F(I2cTransfer, registered_tracers_log_every_message)
{
	struct i2c_msg m[2] = {msg(0x50, 0, 1, buf0), msg(0x50, I2C_MSG_READ, 2, buf1)};
	// The adapter's number is assigned at registration, so the expected lines are built from it.
	std::string nr = std::to_string(b->adap.nr);
	ASSERT_EQ(transfer(m, 2), 2);
	EXPECT_FALSE(logged("i2c-" + nr + " start"));

	// Registered before static keys are ready: a warning, and the tracer counts
	// all the same.
	bool ready = static_key_initialized;
	unsigned int warnings = ktest_warning_count();
	static_key_initialized = false;
	EXPECT_EQ(i2c_msg_trace_register(), 0);
	// Put back straight after the one call, so the transfers that follow see static keys as ready
	// again.
	static_key_initialized = ready;
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(logged("used before call to jump_label_init()")) << log.joined();
	ASSERT_EQ(transfer(m, 2), 2);
	EXPECT_TRUE(logged("i2c-" + nr + " start #0 a=050 f=0000 l=1")) << log.joined();
	// The number after # is the message's index within the transfer, so the pair logs #0 for the
	// write and #1 for the read.
	EXPECT_TRUE(logged("i2c-" + nr + " start #1 a=050 f=0001 l=2"));
	EXPECT_TRUE(logged("i2c-" + nr + " done #1 a=050 f=0001 l=2"));
	EXPECT_EQ(level_of(" start #0"), 7);
	i2c_msg_trace_unregister();
	log.clear();
	ASSERT_EQ(transfer(m, 2), 2);
	// Removing the last tracer turns the logging off again, not just for new adapters but for this
	// one too.
	EXPECT_FALSE(logged(" start #0"));
}

/* ---- recovery ---- */

class I2cRecovery : public I2cTest {
protected:
	// Returns the bus built but not yet added, so a test can change the recovery information
	// before registration judges it. with_lines has to be set before build().
	std::unique_ptr<i2c_test_bus> lines()
	{
		auto l = bus("recovering");
		l->with_lines = true;
		l->build();
		return l;
	}
	// The data line goes low while the clock is low and rises while the clock is high. That rise
	// is a stop condition, which is why each pulse takes four steps and not two.
	static std::vector<std::string> pulse() { return {"scl 0", "sda 0", "scl 1", "sda 1"}; }
};

TEST_F(I2cRecovery, nine_pulses_with_a_stop_after_each_until_the_data_line_is_free)
{
	auto l = lines();
	ASSERT_EQ(l->add(), 0);
	l->sda_held_pulses = 3;
	int ret = -1;
	run([&] { ret = i2c_recover_bus(&l->adap); });
	EXPECT_EQ(ret, 0);
	// Before any pulse both lines are released once. With three pulses of four steps the list has
	// 14 entries.
	std::vector<std::string> expect = {"scl 1", "sda 1"};
	for (int i = 0; i < 3; i++)
		for (const auto &op : pulse())
			expect.push_back(op);
	EXPECT_EQ(l->line_ops, expect);

	// A chip that never lets go: nine pulses, then -EBUSY.
	l->line_ops.clear();
	l->sda_held_pulses = 100;
	run([&] { ret = i2c_recover_bus(&l->adap); });
	EXPECT_EQ(ret, -EBUSY);
	EXPECT_EQ(l->line_ops.size(), 2u + 9 * 4);
}

TEST_F(I2cRecovery, a_clock_stuck_low_ends_recovery_before_any_pulse)
{
	auto l = lines();
	ASSERT_EQ(l->add(), 0);
	// A clock that stays low after being released cannot be pulsed, so the list must end after the
	// two releases.
	l->scl_stuck_low = true;
	int ret = -1;
	run([&] { ret = i2c_recover_bus(&l->adap); });
	EXPECT_EQ(ret, -EBUSY);
	EXPECT_TRUE(logged("SCL is stuck low, exit recovery")) << log.joined();
	EXPECT_EQ(level_of("SCL is stuck low"), 3);
	EXPECT_EQ(l->line_ops, (std::vector<std::string>{"scl 1", "sda 1"}));
}

TEST_F(I2cRecovery, the_bus_free_test_decides_and_without_one_nine_pulses_count_as_success)
{
	static int answers[3];
	static int asked;
	struct {
		bool with_test;
		int answer;
		int result;
		unsigned int pulses;
	} cases[] = {
		{false, 0, 0, 9},      // no way to tell: success
		{true, 1, 0, 1},       // free at once
		{true, 0, -EBUSY, 9},  // never free
		{true, -EIO, -EIO, 9}, // an error, kept to the end
	};
	for (const auto &c : cases) {
		auto l = lines();
		// With the data line unreadable, get_bus_free is the one remaining way to tell whether the
		// bus is free.
		l->bri.get_sda = nullptr;
		answers[0] = c.answer;
		asked = 0;
		// Named as a function pointer because a lambda and nullptr have no common type for the
		// conditional below.
		int (*free_test)(struct i2c_adapter *) = [](struct i2c_adapter *) -> int {
			asked++;
			return answers[0];
		};
		l->bri.get_bus_free = c.with_test ? free_test : nullptr;
		ASSERT_EQ(l->add(), 0);
		int ret = 1;
		run([&] { ret = i2c_recover_bus(&l->adap); });
		EXPECT_EQ(ret, c.result) << c.answer;
		// The test is asked once after each pulse. An answer of 1 stops after the first, giving 2
		// + 4 = 6 steps; 0 or an error lets all nine run, giving 38.
		EXPECT_EQ(l->line_ops.size(), 2u + 4 * c.pulses) << c.answer;
		EXPECT_EQ(asked, c.with_test ? (int)c.pulses : 0);
	}
}

TEST_F(I2cRecovery, prepare_and_unprepare_bracket_the_pulses)
{
	// The callbacks capture nothing, so they reach the list through a static pointer. Writing into
	// the same list as the line steps is what makes the order visible.
	static std::vector<std::string> *ops;
	auto l = lines();
	ops = &l->line_ops;
	l->bri.prepare_recovery = [](struct i2c_adapter *) { ops->push_back("prepare"); };
	l->bri.unprepare_recovery = [](struct i2c_adapter *) { ops->push_back("unprepare"); };
	ASSERT_EQ(l->add(), 0);
	run([&] { EXPECT_EQ(i2c_recover_bus(&l->adap), 0); });
	ASSERT_GE(l->line_ops.size(), 3u);
	// Preparation comes before even the first release of the clock, and the undoing after the last
	// line step.
	EXPECT_EQ(l->line_ops.front(), "prepare");
	EXPECT_EQ(l->line_ops.back(), "unprepare");
}

TEST_F(I2cRecovery, registration_keeps_only_complete_recovery_information)
{
	auto none = added_bus();
	// With no recovery information at all the call refuses with -EBUSY instead of following a null
	// pointer.
	EXPECT_EQ(i2c_recover_bus(&none->adap), -EBUSY);

	struct {
		const char *name;
		bool get_scl, set_scl, get_sda, set_sda, pinctrl_all;
		const char *msg;
	} cases[] = {
		{"no set_scl", true, false, true, true, false, "Not using recovery: no {get|set}_scl() found"},
		{"no get_scl", false, true, true, true, false, "Not using recovery: no {get|set}_scl() found"},
		{"no sda", true, true, false, false, false, "Not using recovery: either get_sda() or set_sda() needed"},
		{"set_sda only", true, true, false, true, false, nullptr},
		{"get_sda only", true, true, true, false, false, nullptr},
		{"pinctrl", true, true, true, true, true, "using pinctrl states for GPIO recovery"},
	};
	// The checks below need just three distinct addresses that are not null; no recovery is run in
	// this loop.
	static int pins[3];
	for (const auto &c : cases) {
		log.clear();
		auto l = lines();
		if (!c.get_scl)
			l->bri.get_scl = nullptr;
		if (!c.set_scl)
			l->bri.set_scl = nullptr;
		if (!c.get_sda)
			l->bri.get_sda = nullptr;
		if (!c.set_sda)
			l->bri.set_sda = nullptr;
		// One state missing: the pin control is dropped.
		l->bri.pinctrl = (struct pinctrl *)&pins[0];
		l->bri.pins_default = (struct pinctrl_state *)&pins[1];
		l->bri.pins_gpio = c.pinctrl_all ? (struct pinctrl_state *)&pins[2] : nullptr;
		ASSERT_EQ(l->add(), 0) << c.name << ": the adapter registers anyway";
		// Taken from the message text: rows that say "Not using" lose their recovery information,
		// the others keep it.
		bool refused = c.msg && strstr(c.msg, "Not using");
		EXPECT_EQ(l->adap.bus_recovery_info == nullptr, refused) << c.name;
		if (c.msg) {
			EXPECT_TRUE(logged(c.msg)) << c.name << ": " << log.joined();
			EXPECT_EQ(level_of(c.msg), refused ? 3 : 6) << c.name;
		}
		// An incomplete pin control does not cost the adapter its recovery: the pointers are
		// cleared and the line functions stay in use.
		EXPECT_EQ(l->bri.pinctrl != nullptr, c.pinctrl_all) << c.name;
		EXPECT_EQ(l->bri.pins_default != nullptr, c.pinctrl_all) << c.name;
	}

	// No procedure and no GPIOs: dropped without a word.
	auto bare = bus();
	// Built without with_lines, so the recovery information is attached but empty.
	bare->build();
	bare->adap.bus_recovery_info = &bare->bri;
	log.clear();
	ASSERT_EQ(bare->add(), 0);
	EXPECT_EQ(bare->adap.bus_recovery_info, nullptr);
	EXPECT_FALSE(logged("recovery")) << log.joined();

	// A driver's own procedure is kept as it is.
	auto own = bus();
	own->build();
	own->bri.recover_bus = [](struct i2c_adapter *) -> int { return 42; };
	own->adap.bus_recovery_info = &own->bri;
	ASSERT_EQ(own->add(), 0);
	ASSERT_EQ(own->adap.bus_recovery_info, &own->bri);
	// Nothing is filled in beside a driver's own procedure, and its result of 42 comes back
	// unchanged from the call below.
	EXPECT_EQ(own->bri.get_scl, nullptr);
	EXPECT_EQ(i2c_recover_bus(&own->adap), 42);
}

// Adds a GPIO chip with four lines to the recovery fixture, so the line functions can come from
// the device tree instead of from the model bus.
class I2cGpioRecovery : public I2cRecovery {
protected:
	std::unique_ptr<fake_gpio> chip;
	void SetUp() override
	{
		I2cRecovery::SetUp();
		chip = std::make_unique<fake_gpio>("i2c-lines", 4);
		// Ties the chip to its node in the tree; the recovery nodes find their lines through it.
		chip->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@1000"));
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
	}
	// The buses are locals of each test and are gone by now, so their GPIOs have been released
	// before the chip is removed.
	void TearDown() override { gpiochip_remove(&chip->gc); }
};

TEST_F(I2cGpioRecovery, the_tree_s_scl_and_sda_gpios_drive_the_generic_procedure)
{
	auto g = bus("gpio lines");
	g->build();
	g->adap.bus_recovery_info = &g->bri;
	// Set before add(), because registration is when the GPIOs are looked up.
	g->adap.dev.of_node = oftest::node_at("/recovery-gpios");
	ASSERT_EQ(g->add(), 0);
	ASSERT_EQ(g->adap.bus_recovery_info, &g->bri);
	EXPECT_TRUE(logged("using generic GPIOs for recovery")) << log.joined();
	EXPECT_EQ(g->bri.recover_bus, i2c_generic_scl_recovery);
	ASSERT_NE(g->bri.scl_gpiod, nullptr);
	ASSERT_NE(g->bri.sda_gpiod, nullptr);
	EXPECT_NE(g->bri.get_sda, nullptr);
	EXPECT_EQ(g->bri.set_sda, nullptr) << "an input line is only read";
	EXPECT_TRUE(chip->output & 1) << "SCL is an output";
	EXPECT_FALSE(chip->output & 2) << "SDA an input";

	// SCL reads high; SDA low until the clock is first driven low.
	static bool pulsed;
	pulsed = false;
	chip->pad = 1;
	// Lets go of the data line the first time the clock is driven low, so recovery can succeed
	// only by really pulsing through the GPIO.
	chip->on_drive = [this](unsigned int line, int value) {
		if (line == 0 && !value) {
			pulsed = true;
			chip->pad |= 2;
		}
	};
	int ret = -1;
	run([&] { ret = i2c_recover_bus(&g->adap); });
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(pulsed);
	// Without the hook nothing raises the data line any more, which the next run depends on.
	chip->on_drive = nullptr;

	// Held low for good: nine pulses, then -EBUSY.
	chip->pad = 1;
	run([&] { ret = i2c_recover_bus(&g->adap); });
	EXPECT_EQ(ret, -EBUSY);
}

TEST_F(I2cGpioRecovery, gpios_are_taken_only_for_the_generic_procedure)
{
	// A driver's own procedure: the tree's GPIOs stay untaken.
	auto own = bus("own procedure");
	own->build();
	own->bri.recover_bus = [](struct i2c_adapter *) -> int { return 7; };
	own->adap.bus_recovery_info = &own->bri;
	// The same node as in the test above, where both lines were taken, so finding none here is due
	// to the procedure and not to the tree.
	own->adap.dev.of_node = oftest::node_at("/recovery-gpios");
	ASSERT_EQ(own->add(), 0);
	EXPECT_EQ(own->bri.scl_gpiod, nullptr);
	EXPECT_EQ(own->bri.sda_gpiod, nullptr);
	EXPECT_FALSE(logged("using generic GPIOs for recovery"));
	EXPECT_EQ(i2c_recover_bus(&own->adap), 7);
	own->del();

	// The generic procedure named without lines: it gets the tree's GPIOs.
	auto generic = bus("generic procedure");
	generic->build();
	generic->bri.recover_bus = i2c_generic_scl_recovery;
	generic->adap.bus_recovery_info = &generic->bri;
	generic->adap.dev.of_node = oftest::node_at("/recovery-scl-only");
	ASSERT_EQ(generic->add(), 0);
	ASSERT_EQ(generic->adap.bus_recovery_info, &generic->bri);
	EXPECT_NE(generic->bri.scl_gpiod, nullptr);
	EXPECT_EQ(generic->bri.sda_gpiod, nullptr);
	EXPECT_NE(generic->bri.get_scl, nullptr);
	EXPECT_EQ(generic->bri.get_sda, nullptr);
	// Without a data line to test, nine pulses count as success.
	chip->pad = 1 << 2;
	int ret = -1;
	run([&] { ret = i2c_recover_bus(&generic->adap); });
	EXPECT_EQ(ret, 0);
}

TEST_F(I2cGpioRecovery, an_absent_gpio_provider_defers_the_adapter)
{
	auto d = bus("deferred");
	d->build();
	d->adap.bus_recovery_info = &d->bri;
	d->adap.dev.of_node = oftest::node_at("/recovery-deferred");
	// Registration fails as a whole instead of going on without recovery, so the caller can try
	// again once the provider is there.
	EXPECT_EQ(d->add(40), -EPROBE_DEFER);
	// The failed adapter must not be left behind where a lookup by number could find it.
	EXPECT_EQ(i2c_get_adapter(40), nullptr);
	auto again = bus();
	EXPECT_EQ(again->add(40), 0) << "the number was given back";
}

} // namespace

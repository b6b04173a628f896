// Sequence numbers, timestamp offsets and port offsets against libsodium's
// SipHash-2-4 under a key the test fixes, the 64 ns clock, the timestamp
// setting and the 10-second slots of the port seed.
#include <sodium.h>
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>

// Every draw from the pool gives the bytes 0, 1, 2 ...: both keys are 00..0f.
extern "C" void __wrap__Z16get_random_bytesPvj(void *buf, size_t len)
{
	for (size_t i = 0; i < len; i++)
		((u8 *)buf)[i] = (u8)i;
}

namespace {

struct secure_seq_test : ::testing::Test {
	// TCP's start-up is not run here: its default for the setting stands in.
	static void SetUpTestSuite()
	{
		ksock_boot();
		init_net.ipv4.sysctl_tcp_timestamps = 1;
	}
	void TearDown() override { init_net.ipv4.sysctl_tcp_timestamps = 1; }
};

u64 sodium(const std::vector<u8> &bytes)
{
	u8 key[16], out[8];
	for (int i = 0; i < 16; i++)
		key[i] = (u8)i;
	crypto_shorthash_siphash24(out, bytes.data(), bytes.size(), key);
	u64 v;
	memcpy(&v, out, 8);
	return v;
}

// The bytes of each value as the host holds it.
template <typename... T> std::vector<u8> record(const T &...v)
{
	std::vector<u8> out;
	(out.insert(out.end(), (const u8 *)&v, (const u8 *)&v + sizeof(v)), ...);
	return out;
}

const __be32 s6[4] = {0x20010db8, 0, 0, 1}, d6[4] = {0x20010db8, 0, 0, 2};

u32 clock_term() { return (u32)(ktime_get_real_ns() >> 6); }

} // namespace

TEST_F(secure_seq_test, sequence_numbers_are_siphash_of_the_addresses_plus_the_clock)
{
	__be32 s = 0x0a000001, d = 0x0a000002;
	__be16 sp = 0x1234, dp = 0x0050;
	u32 seq = secure_tcp_seq(s, d, sp, dp);
	EXPECT_EQ(seq - clock_term(), (u32)sodium(record(s, d, (u32)sp << 16 | dp)));

	u32 seq6 = secure_tcpv6_seq(s6, d6, sp, dp);
	EXPECT_EQ(seq6 - clock_term(), (u32)sodium(record(s6, d6, sp, dp))) << "the 36-byte record";

	ktest_clock_advance_ns(1000);
	u32 later = secure_tcp_seq(s, d, sp, dp);
	EXPECT_GE(later - seq, 15u) << "1000 / 64 steps";
	EXPECT_LE(later - seq, 16u);
}

TEST_F(secure_seq_test, timestamp_offsets_only_when_timestamps_are_exactly_1)
{
	__be32 s = 0xc0a80001, d = 0xc0a80002;
	EXPECT_EQ(secure_tcp_ts_off(&init_net, s, d), (u32)sodium(record(s, d)));
	EXPECT_EQ(secure_tcpv6_ts_off(&init_net, s6, d6), (u32)sodium(record(s6, d6)));
	for (int setting : {0, 2}) {
		init_net.ipv4.sysctl_tcp_timestamps = setting;
		EXPECT_EQ(secure_tcp_ts_off(&init_net, s, d), 0u) << setting;
		EXPECT_EQ(secure_tcpv6_ts_off(&init_net, s6, d6), 0u) << setting;
	}
}

TEST_F(secure_seq_test, port_offsets_hold_for_a_10_second_slot_of_the_tick_count)
{
	__be32 s = 0x0a000001, d = 0x08080808;
	__be16 dp = 0x0035;
	u32 seed = (u32)(jiffies / 1000);
	EXPECT_EQ(secure_ipv4_port_ephemeral(s, d, dp), sodium(record(s, d, (u32)dp, seed)));
	EXPECT_EQ(secure_ipv6_port_ephemeral(s6, d6, dp), sodium(record(s6, d6, seed, dp))) << "the 38-byte record";

	// To the last tick of the slot, then over its end.
	u64 first = secure_ipv4_port_ephemeral(s, d, dp);
	unsigned long to_end = 999 - jiffies % 1000;
	ktest_tick(to_end);
	EXPECT_EQ(secure_ipv4_port_ephemeral(s, d, dp), first);
	ktest_tick(1);
	EXPECT_NE(secure_ipv4_port_ephemeral(s, d, dp), first);
	EXPECT_EQ(secure_ipv4_port_ephemeral(s, d, dp), sodium(record(s, d, (u32)dp, seed + 1)));
}

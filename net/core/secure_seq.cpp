/*
 * Initial sequence numbers, timestamp offsets and port offsets an off-path
 * attacker cannot predict, yet stable for one address pair: SipHash-2-4 of
 * the addresses and ports under secret keys drawn on first use. Sequence
 * numbers also advance with a 64 ns clock, so they wrap about every 274 s.
 */
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <zelvo/siphash.h>
#include <zelvo/random.h>
#include <zelvo/once.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/string.h>
#include <zelvo/module.h>

// Sequence numbers and port offsets; timestamp offsets have their own key.
static siphash_key_t net_secret;
static siphash_key_t ts_secret;

// Racing first callers (process and softirq) fill each key exactly once.
static void net_secret_init(void) { DO_ONCE(get_random_bytes, &net_secret, sizeof(net_secret)); }
static void ts_secret_init(void) { DO_ONCE(get_random_bytes, &ts_secret, sizeof(ts_secret)); }

// The addresses go into the hashed records by fixed-size copies, which the
// compiler writes inline: a call of the general copy costs more than 16 bytes.

// Two words as one 64-bit word, the first in the lower half.
static u64 siphash_2u32(u32 a, u32 b, const siphash_key_t *key) { return siphash_1u64((u64)b << 32 | a, key); }
static u64 siphash_4u32(u32 a, u32 b, u32 c, u32 d, const siphash_key_t *key)
{
	return siphash_2u64((u64)b << 32 | a, (u64)d << 32 | c, key);
}

static u32 seq_scale(u32 seq)
{
	// One step per 64 ns of real time.
	return seq + (u32)(ktime_get_real_ns() >> 6);
}

static bool ts_offsets_on(const struct net_namespace *net) { return READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1; }

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	net_secret_init();
	u32 hash = (u32)siphash_3u32((u32)saddr, (u32)daddr, (u32)sport << 16 | (u32)dport, &net_secret);
	return seq_scale(hash);
}
EXPORT_SYMBOL(secure_tcp_seq);

u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
	struct {
		u8 saddr[16];
		u8 daddr[16];
		__be16 sport;
		__be16 dport;
	} __attribute__((packed)) combined;
	static_assert(sizeof(combined) == 36);

	__builtin_memcpy(combined.saddr, saddr, 16);
	__builtin_memcpy(combined.daddr, daddr, 16);
	combined.sport = sport;
	combined.dport = dport;
	net_secret_init();
	return seq_scale((u32)__siphash_unaligned(&combined, sizeof(combined), &net_secret));
}
EXPORT_SYMBOL(secure_tcpv6_seq);

u32 secure_tcp_ts_off(const struct net_namespace *net, __be32 saddr, __be32 daddr)
{
	if (!ts_offsets_on(net))
		return 0;
	ts_secret_init();
	return (u32)siphash_2u32((u32)saddr, (u32)daddr, &ts_secret);
}
EXPORT_SYMBOL(secure_tcp_ts_off);

u32 secure_tcpv6_ts_off(const struct net_namespace *net, const __be32 *saddr, const __be32 *daddr)
{
	if (!ts_offsets_on(net))
		return 0;
	u8 combined[32];

	__builtin_memcpy(combined, saddr, 16);
	__builtin_memcpy(combined + 16, daddr, 16);
	ts_secret_init();
	return (u32)__siphash_unaligned(combined, sizeof(combined), &ts_secret);
}
EXPORT_SYMBOL(secure_tcpv6_ts_off);

// Changes every 10 s, so one destination's search start moves over time.
static u32 port_time_seed(void) { return (u32)(jiffies / 1000); }

u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	net_secret_init();
	return siphash_4u32((u32)saddr, (u32)daddr, (u32)dport, port_time_seed(), &net_secret);
}
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);

u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
	struct {
		u8 saddr[16];
		u8 daddr[16];
		u32 seed;
		__be16 dport;
	} __attribute__((packed)) combined;
	static_assert(sizeof(combined) == 38);

	__builtin_memcpy(combined.saddr, saddr, 16);
	__builtin_memcpy(combined.daddr, daddr, 16);
	combined.seed = port_time_seed();
	combined.dport = dport;
	net_secret_init();
	return __siphash_unaligned(&combined, sizeof(combined), &net_secret);
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

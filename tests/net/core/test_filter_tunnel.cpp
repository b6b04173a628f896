// Tunnel key and option helpers on packets whose tunnel information comes
// from a metadata route or from IP and IPv6 tunnel states of a route, and
// on packets a program sets a key on through the shared per-processor
// metadata route.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"

#include <net/bpf_net_progs.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/filter_fwd.h>
#include <net/flow.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/byteorder.h>
#include <zelvo/rcuref.h>

namespace {

inline u64 P(const void *p) { return (u64)(unsigned long)p; }
// Helpers return errors as negative numbers inside a u64, so results are read as signed before
// being compared with an errno.
inline s64 S(u64 v) { return (s64)v; }

// These are in host order, as programs see them. The kernel's key holds them in network order,
// hence the htonl calls around them.
constexpr u32 V4_SRC = 0x0a000001, V4_DST = 0x0a000002;
const u8 V6_SRC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 V6_DST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Flags are assigned here, not added, so a caller that wants extra flags must set them afterwards.
// The IPv4 branch leaves mode as it finds it.
void fill_key(struct ip_tunnel_info *info, bool v6)
{
	// The id is 64 bits wide but a program's record has 32, so reading this one gives the low
	// half, 0x55667788.
	info->key.tun_id = cpu_to_be64(0x1122334455667788ULL);
	info->key.tos = 0x28;
	info->key.ttl = 9;
	info->key.tun_flags = TUNNEL_KEY | TUNNEL_CSUM;
	if (v6) {
		info->mode = IP_TUNNEL_INFO_IPV6;
		memcpy(&info->key.u.ipv6.src, V6_SRC, 16);
		memcpy(&info->key.u.ipv6.dst, V6_DST, 16);
		info->key.label = htonl(0x12345);
	} else {
		info->key.u.ipv4.src = htonl(V4_SRC);
		info->key.u.ipv4.dst = htonl(V4_DST);
	}
}

// Packets made by the helpers below are collected in skbs and released together at the end. They
// carry their tunnel information in a metadata route of their own, in the fixture's single
// tunnel-state route, or in the shared route that setting a key installs.
struct filter_tunnel : skb_leak_checked {
	struct dst_ops ops = {};
	struct dst_entry route = {};
	// This holds a tunnel state with its ip_tunnel_info directly behind it. There is one per
	// fixture, so a second from_state call rewrites what earlier packets routed through it carry.
	alignas(8) u8 state_area[sizeof(struct lwtunnel_state) + sizeof(struct ip_tunnel_info)] = {};
	std::vector<struct sk_buff *> skbs;

	// Without the request below shared() would have no route to return, and the tests call the
	// setters directly.
	static void SetUpTestSuite()
	{
		skb_leak_checked::SetUpTestSuite();
		// The shared route is made once, when a program first asks for the setters.
		ASSERT_EQ(bpf_get_skb_set_tunnel_proto(21), &bpf_skb_set_tunnel_key_proto);
	}
	void TearDown() override
	{
		// Order matters: the packets hold references to metadata routes, so they go first, then
		// the grace period lets the routes be freed, and the base class finishes once that is
		// done.
		for (auto *skb : skbs)
			kfree_skb(skb);
		// Metadata routes go after a grace period.
		rcu_test_end_grace_period();
		skb_leak_checked::TearDown();
	}
	struct sk_buff *packet()
	{
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_put(skb, 64);
		// The fixture now owns the packet. A test that frees one itself must take it out of this
		// list.
		skbs.push_back(skb);
		return skb;
	}
	// A packet carrying a received key in a metadata route of its own.
	struct sk_buff *from_metadata(bool v6, const void *opts = nullptr, u8 optlen = 0)
	{
		struct metadata_dst *md = metadata_dst_alloc(optlen, METADATA_IP_TUNNEL, GFP_KERNEL);
		fill_key(&md->u.tun_info, v6);
		if (optlen) {
			// Options sit immediately after the tunnel info, in the room that metadata_dst_alloc
			// was asked for with optlen.
			memcpy(&md->u.tun_info + 1, opts, optlen);
			md->u.tun_info.options_len = optlen;
			// The length alone is not enough, since a reader reports no options when the flag is
			// missing. It is added after fill_key, which would overwrite it.
			md->u.tun_info.key.tun_flags |= TUNNEL_GENEVE_OPT;
		}
		struct sk_buff *skb = packet();
		// The packet takes over the route's reference, so freeing the packet also releases the
		// route.
		skb_dst_set(skb, &md->dst);
		return skb;
	}
	// A packet routed through a tunnel state of the given type.
	struct sk_buff *from_state(u16 type, bool v6)
	{
		auto *lwt = (struct lwtunnel_state *)state_area;
		lwt->type = type;
		fill_key((struct ip_tunnel_info *)lwt->data, v6);
		route.ops = &ops;
		route.lwt = lwt;
		struct sk_buff *skb = packet();
		// The route is a member of the fixture and not an allocated object, so the packet borrows
		// it without a reference. TearDown frees the packets while the route still exists.
		skb_dst_set_noref(skb, &route);
		return skb;
	}
	// All packets with a set key point at this one object, so its contents are those of the latest
	// set and must be checked before the next one.
	static struct metadata_dst *shared() { return bpf_skb_tunnel_md_dst(); }
};

int get_key(struct sk_buff *skb, void *buf, u32 size, u64 flags)
{
	return (int)S(bpf_skb_get_tunnel_key(P(skb), P(buf), size, flags, 0));
}
int set_key(struct sk_buff *skb, const void *key, u32 size, u64 flags)
{
	return (int)S(bpf_skb_set_tunnel_key(P(skb), P(key), size, flags, 0));
}

bool all(const u8 *p, size_t n, u8 v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

} // namespace

TEST_F(filter_tunnel, reading_refusals_zero_exactly_the_buffer)
{
	// The rows cover a missing tunnel, a bad flag, the wrong address family and bad sizes. In each
	// case the refused read must still zero the requested bytes.
	struct row {
		const char *what;
		int source; // 0 none, 1 IPv4 metadata, 2 IPv6 metadata
		u32 size;
		u64 flags;
		int err;
	} rows[] = {
		{"no tunnel", 0, 44, 0, -EINVAL},
		{"unknown flag", 1, 44, 0x20, -EINVAL},
		{"IPv6 key without the IPv6 flag", 2, 44, 0, -EPROTO},
		{"IPv4 key with the IPv6 flag", 1, 44, 1, -EPROTO},
		{"the oldest size from an IPv6 tunnel", 2, 8, 1, -EINVAL},
		{"a size that is no prefix", 1, 12, 0, -EINVAL},
		{"one byte short of the whole record", 1, 43, 0, -EINVAL},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = r.source == 0 ? packet() : from_metadata(r.source == 2);
		// The buffer is larger than the longest request of 44, so at least 4 bytes of the 0xcc
		// fill remain to reveal a write past the end.
		u8 buf[48];
		memset(buf, 0xcc, sizeof(buf));
		EXPECT_EQ(get_key(skb, buf, r.size, r.flags), r.err) << r.what;
		EXPECT_TRUE(all(buf, r.size, 0)) << r.what;
		EXPECT_TRUE(all(buf + r.size, sizeof(buf) - r.size, 0xcc)) << r.what;
	}
}

TEST_F(filter_tunnel, reads_keys_from_metadata_routes_and_tunnel_states)
{
	// Both sources were filled by the same function, so one set of expectations must hold for the
	// two ways of finding a tunnel.
	for (struct sk_buff *skb : {from_metadata(false), from_state(LWTUNNEL_ENCAP_IP, false)}) {
		struct bpf_tunnel_key k;
		memset(&k, 0xcc, sizeof(k));
		ASSERT_EQ(get_key(skb, &k, sizeof(k), 0), 0);
		EXPECT_EQ(k.tunnel_id, 0x55667788u);
		// Reading takes the receiver's view: the key's source address is the remote end and its
		// destination is the local one.
		EXPECT_EQ(k.remote_ipv4, V4_SRC);
		EXPECT_EQ(k.local_ipv4, V4_DST);
		EXPECT_EQ(k.tunnel_tos, 0x28);
		EXPECT_EQ(k.tunnel_ttl, 9);
		EXPECT_EQ(k.tunnel_flags, 0) << "flags only when asked for";
		EXPECT_EQ(k.tunnel_label, 0u);
		// An IPv4 address fills the first of four words. The other 12 bytes must be zeroed, not
		// left with the 0xcc from before.
		EXPECT_TRUE(all((const u8 *)&k.remote_ipv6[1], 12, 0));
		EXPECT_TRUE(all((const u8 *)&k.local_ipv6[1], 12, 0));
		ASSERT_EQ(get_key(skb, &k, sizeof(k), BPF_F_TUNINFO_FLAGS), 0);
		EXPECT_EQ(k.tunnel_flags, TUNNEL_KEY | TUNNEL_CSUM);
	}
	for (struct sk_buff *skb : {from_metadata(true), from_state(LWTUNNEL_ENCAP_IP6, true)}) {
		struct bpf_tunnel_key k = {};
		ASSERT_EQ(get_key(skb, &k, sizeof(k), BPF_F_TUNINFO_IPV6), 0);
		EXPECT_EQ(memcmp(k.remote_ipv6, V6_SRC, 16), 0);
		EXPECT_EQ(memcmp(k.local_ipv6, V6_DST, 16), 0);
		EXPECT_EQ(k.tunnel_label, 0x12345u);
	}
	// A route whose state is of another kind carries no tunnel.
	u8 buf[44];
	// The state area still holds a filled-in key, so the state's type alone causes this refusal.
	EXPECT_EQ(get_key(from_state(LWTUNNEL_ENCAP_SEG6, false), buf, 44, 0), -EINVAL);
}

TEST_F(filter_tunnel, setting_refusals_leave_the_route)
{
	struct bpf_tunnel_key k = {};
	struct sk_buff *skb = from_metadata(false);
	// Starting from a received tunnel gives the packet a route to lose, so the comparison below
	// would notice a refused set that had dropped it.
	struct dst_entry *before = skb_dst(skb);

	EXPECT_EQ(set_key(skb, &k, 44, 0x20), -EINVAL);
	EXPECT_EQ(set_key(skb, &k, 12, 0), -EINVAL);
	k.tunnel_ext = 1;
	EXPECT_EQ(set_key(skb, &k, 44, 0), -EINVAL);
	// The field is cleared before the next case so that each refusal has a single cause.
	k.tunnel_ext = 0;
	k.tunnel_label = 1;
	EXPECT_EQ(set_key(skb, &k, 44, 0), -EINVAL) << "a label needs IPv6";
	EXPECT_EQ(skb_dst(skb), before);
	// The same label passes once the IPv6 flag is given, and now the packet's old route is
	// replaced by the shared one.
	EXPECT_EQ(set_key(skb, &k, 44, BPF_F_TUNINFO_IPV6), 0);
	EXPECT_EQ(skb_dst(skb), &shared()->dst);
}

TEST_F(filter_tunnel, set_flags_map_onto_tunnel_flags)
{
	// With no flags the result has key, checksum and no-cache. Two flags take something away, the
	// checksum or the key, and two add something, while no-cache stays throughout. The last row
	// combines all four.
	struct row {
		u64 flags;
		u16 tun_flags;
	} rows[] = {
		{0, TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE},
		{BPF_F_ZERO_CSUM_TX, TUNNEL_KEY | TUNNEL_NOCACHE},
		{BPF_F_DONT_FRAGMENT, TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE | TUNNEL_DONT_FRAGMENT},
		{BPF_F_SEQ_NUMBER, TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE | TUNNEL_SEQ},
		{BPF_F_NO_TUNNEL_KEY, TUNNEL_CSUM | TUNNEL_NOCACHE},
		{0x2 | 0x4 | 0x8 | 0x10, TUNNEL_NOCACHE | TUNNEL_DONT_FRAGMENT | TUNNEL_SEQ},
	};
	struct bpf_tunnel_key k = {};
	k.tunnel_id = 42;
	k.remote_ipv4 = V4_DST;
	k.local_ipv4 = V4_SRC;
	for (const row &r : rows) {
		ASSERT_EQ(set_key(packet(), &k, sizeof(k), r.flags), 0);
		const struct ip_tunnel_info &info = shared()->u.tun_info;
		EXPECT_EQ(info.key.tun_flags, r.tun_flags) << r.flags;
		EXPECT_EQ(info.mode, IP_TUNNEL_INFO_TX);
		EXPECT_EQ(info.key.tun_id, cpu_to_be64(42));
		// Setting takes the sender's view, the reverse of reading: remote becomes the destination
		// and local the source.
		EXPECT_EQ(info.key.u.ipv4.dst, htonl(V4_DST));
		EXPECT_EQ(info.key.u.ipv4.src, htonl(V4_SRC));
		EXPECT_EQ(info.key.flow_flags, FLOW_FLAG_ANY_SOURCE);
	}
}

TEST_F(filter_tunnel, set_then_get_round_trips_at_every_size)
{
	struct bpf_tunnel_key k = {};
	k.tunnel_id = 0xabcd;
	k.tunnel_tos = 4;
	k.tunnel_ttl = 60;
	memcpy(k.remote_ipv6, V6_DST, 16);
	memcpy(k.local_ipv6, V6_SRC, 16);
	k.tunnel_label = 0xfffff;
	for (u32 size : {8u, 22u, 24u, 28u, 44u}) {
		for (bool v6 : {false, true}) {
			// An 8-byte record has room for the id and an IPv4 address but not an IPv6 one, so
			// this pair is left out.
			if (v6 && size == 8)
				continue;
			struct bpf_tunnel_key in = k;
			// An IPv4 read returns zeros in the upper address words, so the input must have them
			// too for the comparison to hold. The label is cleared because it is refused without
			// the IPv6 flag.
			if (!v6) {
				memset(&in.remote_ipv6[1], 0, 12);
				memset(&in.local_ipv6[1], 0, 12);
				in.tunnel_label = 0;
			}
			u64 flags = v6 ? BPF_F_TUNINFO_IPV6 : 0;
			struct sk_buff *skb = packet();
			ASSERT_EQ(set_key(skb, &in, size, flags), 0) << size;
			// Reading names the addresses as a receiver does: what was set as remote reads as local.
			struct bpf_tunnel_key sent = {}, want;
			// Copying just size bytes leaves the rest of sent at zero, as the setter should see a
			// short record. At size 8 the local address is not sent, so after the swap the remote
			// address is expected to read back as 0.
			memcpy(&sent, &in, size);
			want = sent;
			memcpy(want.remote_ipv6, sent.local_ipv6, 16);
			memcpy(want.local_ipv6, sent.remote_ipv6, 16);
			u8 out[48];
			memset(out, 0xcc, sizeof(out));
			ASSERT_EQ(get_key(skb, out, size, flags), 0) << size;
			EXPECT_EQ(memcmp(out, &want, size), 0) << size << " v6 " << v6;
			EXPECT_TRUE(all(out + size, sizeof(out) - size, 0xcc)) << "wrote past " << size;
		}
	}
	// Fields past a short record are not read: the label never reaches a 22-byte set.
	k.tunnel_label = 7;
	// With the full 44 bytes this label would be refused, as the IPv6 flag is absent. Success
	// shows that it was not looked at, and the zero source shows the same for the local address.
	ASSERT_EQ(set_key(packet(), &k, 22, 0), 0);
	EXPECT_EQ(shared()->u.tun_info.key.u.ipv4.src, 0u);
	// The label keeps its low 20 bits.
	k.tunnel_label = 0xfff12345;
	ASSERT_EQ(set_key(packet(), &k, 44, BPF_F_TUNINFO_IPV6), 0);
	EXPECT_EQ(shared()->u.tun_info.key.label, htonl(0x12345));
}

TEST_F(filter_tunnel, each_packet_set_holds_its_own_reference)
{
	struct bpf_tunnel_key k = {};
	// The count is read before the packets get a key, so the checks compare differences and do not
	// depend on what else holds the route.
	unsigned int base = rcuref_read(&shared()->dst.refcnt);
	struct sk_buff *one = packet(), *two = packet();

	ASSERT_EQ(set_key(one, &k, 44, 0), 0);
	ASSERT_EQ(set_key(two, &k, 44, 0), 0);
	ASSERT_EQ(set_key(two, &k, 44, 0), 0);
	EXPECT_EQ(rcuref_read(&shared()->dst.refcnt), base + 2) << "a repeated set swaps the reference";
	kfree_skb(one);
	// The packet freed by hand must leave the list or TearDown would free it again. It was created
	// just before the other one, so it is second from the end.
	skbs.erase(skbs.begin() + (long)(skbs.size() - 2));
	EXPECT_EQ(rcuref_read(&shared()->dst.refcnt), base + 1);
}

TEST_F(filter_tunnel, options)
{
	u8 opts[256];
	for (int i = 0; i < 256; i++)
		opts[i] = (u8)(i + 1);
	u8 buf[256];

	// Before a key: refused, also on a packet with a received tunnel.
	EXPECT_EQ(S(bpf_skb_set_tunnel_opt(P(packet()), P(opts), 8, 0, 0)), -EINVAL);
	struct sk_buff *rx = from_metadata(false, opts, 8);
	// This packet has a tunnel, but its route is its own and not the shared one that setting a key
	// installs, so options cannot be written to it.
	EXPECT_EQ(S(bpf_skb_set_tunnel_opt(P(rx), P(opts), 8, 0, 0)), -EINVAL);
	// Reading received options.
	memset(buf, 0xcc, sizeof(buf));
	// Of the 12 bytes asked for, 8 are options and are counted in the result, the next 4 are
	// zeroed, and the rest of the buffer is untouched.
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(rx), P(buf), 12, 0, 0)), 8);
	EXPECT_EQ(memcmp(buf, opts, 8), 0);
	EXPECT_TRUE(all(buf + 8, 4, 0));
	EXPECT_TRUE(all(buf + 12, 4, 0xcc));
	memset(buf, 0xcc, sizeof(buf));
	// Seven bytes cannot hold the 8 saved, and the call gives no partial copy: the buffer is
	// zeroed.
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(rx), P(buf), 7, 0, 0)), -ENOMEM);
	EXPECT_TRUE(all(buf, 7, 0));
	memset(buf, 0xcc, sizeof(buf));
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(from_metadata(false)), P(buf), 8, 0, 0)), -ENOENT) << "no options flag";
	EXPECT_TRUE(all(buf, 8, 0));
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(packet()), P(buf), 8, 0, 0)), -ENOENT);

	// After a key: sizes in fours up to 252.
	struct bpf_tunnel_key k = {};
	struct sk_buff *tx = packet();
	ASSERT_EQ(set_key(tx, &k, 44, 0), 0);
	// 6 is refused for not being a multiple of 4, and 256 is one but is over the limit, so the two
	// errors differ.
	EXPECT_EQ(S(bpf_skb_set_tunnel_opt(P(tx), P(opts), 6, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_skb_set_tunnel_opt(P(tx), P(opts), 256, 0, 0)), -ENOMEM);
	ASSERT_EQ(S(bpf_skb_set_tunnel_opt(P(tx), P(opts), 252, 0, 0)), 0);
	EXPECT_EQ(shared()->u.tun_info.key.tun_flags & TUNNEL_OPTIONS_PRESENT, TUNNEL_OPTIONS_PRESENT);
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(tx), P(buf), 252, 0, 0)), 252);
	EXPECT_EQ(memcmp(buf, opts, 252), 0);
	// No options: the length goes to 0 and no flag is added.
	ASSERT_EQ(set_key(tx, &k, 44, 0), 0);
	ASSERT_EQ(S(bpf_skb_set_tunnel_opt(P(tx), P(opts), 0, 0, 0)), 0);
	EXPECT_EQ(shared()->u.tun_info.key.tun_flags & TUNNEL_OPTIONS_PRESENT, 0);
	EXPECT_EQ(shared()->u.tun_info.options_len, 0);
	// A new key clears the options of the last one.
	ASSERT_EQ(S(bpf_skb_set_tunnel_opt(P(tx), P(opts), 8, 0, 0)), 0);
	ASSERT_EQ(set_key(tx, &k, 44, 0), 0);
	EXPECT_EQ(S(bpf_skb_get_tunnel_opt(P(tx), P(buf), 8, 0, 0)), -ENOENT);
}

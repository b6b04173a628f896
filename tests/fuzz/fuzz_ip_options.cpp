// IPv4 options from the wire and from users. The first byte chooses the
// case: bit 0 a user's bytes (else a received packet's header), bit 1 an
// unprivileged user, bit 2 a local route on the packet; the rest are the
// option bytes (at most 40). What the compiler accepts is echoed into a
// reply that is built into a new header and undone, then the packet is
// source-routed on receive, forwarded and reduced for fragments; a user's
// options are built into a header and undone.
//
// Invariants: the compiler returns 0 or -EINVAL, a failure's pointer names
// a byte of the options; every position recorded names an option of its
// kind inside the options; an echo is 0 or -EINVAL and a reply of at most
// 40 bytes in whole words whose positions hold their kinds; undoing a
// user's options gives back its bytes, slots the compiler claimed for
// this host cleared; nothing is leaked.
#include "fuzz.h"
#include "support/kcred.h"
#include "support/kipv4.h"

#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_namespace_boot();
	// Credentials for the unprivileged user's cases.
	cred_cache_init();
	skb_init();
	struct timespec64 ts = {86400 + 3600, 250000000};
	do_settimeofday64(&ts);
	return 0;
}

namespace {

const __be32 SADDR = htonl(0xc6336407), DADDR = htonl(0xc0000209);

struct ipv4_route local_rt, output_rt;

struct sk_buff *make_packet(const uint8_t *opts, size_t optlen, struct ipv4_route *rt)
{
	struct sk_buff *skb = ktest_ipv4_packet(opts, (unsigned int)optlen, SADDR, DADDR, rt);
	fuzz_check(skb);
	return skb;
}

// Where a 20-byte header would start before stored option bytes: positions index from there.
const u8 *header_base(const u8 *data) { return (const u8 *)((uintptr_t)data - sizeof(struct ipv4_header)); }

// Each recorded position lies inside the options and holds its kind; bytes are indexed from the header start.
void check_positions(const struct ip_options *opt, const u8 *hdr)
{
	auto at = [&](u8 pos, std::initializer_list<u8> kinds) {
		if (!pos)
			return;
		fuzz_check(pos >= 20 && pos < 20 + opt->optlen, "position %u of %u bytes", pos, opt->optlen);
		bool ok = false;
		for (u8 k : kinds)
			ok |= hdr[pos] == k;
		fuzz_check(ok, "kind %u at %u", hdr[pos], pos);
	};
	at(opt->srr, {IP_OPT_LOOSE_ROUTE, IP_OPT_STRICT_ROUTE});
	at(opt->rr, {IP_OPT_RECORD_ROUTE});
	at(opt->ts, {IP_OPT_TIMESTAMP});
	at(opt->router_alert, {IP_OPT_ROUTER_ALERT});
	at(opt->cipso, {IP_OPT_CIPSO});
}

void check_failure(int ret, __be32 info, size_t optlen)
{
	fuzz_check(ret == -EINVAL, "result %d", ret);
	u32 v = ntohl(info);
	fuzz_check((v & 0xffffff) == 0 && (v >> 24) >= 20 && (v >> 24) < 20 + optlen, "pointer %#x", v);
}

// A reply's options built into a header of their own, then undone.
void reply_round(struct ip_options_buf *reply)
{
	fuzz_check(reply->opt.optlen <= IP_OPTIONS_MAX_LEN && !(reply->opt.optlen & 3), "reply of %u bytes",
		   reply->opt.optlen);
	check_positions(&reply->opt, header_base(reply->bytes));
	struct sk_buff *out = make_packet(reply->bytes, reply->opt.optlen, &output_rt);
	ip_options_build(out, &reply->opt, SADDR, &output_rt);
	kfree_skb(out);
	ip_options_undo(&reply->opt);
}

void packet_case(uint8_t mode, const uint8_t *opts, size_t n)
{
	uint8_t padded[IP_OPTIONS_MAX_LEN] = {};
	size_t optlen = (n + 3) & ~3u;
	memcpy(padded, opts, n);
	struct ipv4_route *rt = (mode & 4) ? &local_rt : nullptr;
	struct sk_buff *skb = make_packet(padded, optlen, rt);
	struct ip_options *opt = &ip_cb(skb)->opt;
	__be32 info = 0;

	int ret = __ip_options_compile(&init_net, opt, skb, &info);
	if (ret) {
		check_failure(ret, info, optlen);
		kfree_skb(skb);
		return;
	}
	check_positions(opt, skb_network_header(skb));

	struct ip_options_buf reply;
	ret = ip_options_echo(&init_net, &reply.opt, skb, opt);
	fuzz_check(ret == 0 || ret == -EINVAL, "echo %d", ret);
	if (!ret)
		reply_round(&reply);

	if (opt->srr)
		ip_options_rcv_srr(skb, nullptr);
	if (rt) {
		ip_forward_options(skb);
		check_positions(opt, skb_network_header(skb));
	}
	ip_options_fragment(skb);
	fuzz_check(!opt->rr && !opt->ts, "fragments carry no record route or timestamp");
	kfree_skb(skb);
}

void user_case(uint8_t mode, const uint8_t *opts, size_t n)
{
	as_user who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, (mode & 2) ? 0 : cap(CAP_NET_RAW));
	struct ip_options_record *rec = nullptr;

	int ret = ip_options_get(&init_net, &rec, ukptr_kernel((void *)opts), (int)n);
	if (ret) {
		fuzz_check(ret == -EINVAL && !rec, "result %d", ret);
		return;
	}
	struct ip_options *opt = &rec->opt;
	fuzz_check(opt->optlen == ((n + 3) & ~3u), "%u bytes from %zu", opt->optlen, n);
	check_positions(opt, header_base(opt->data));

	struct sk_buff *out = make_packet(opt->data, opt->optlen, &output_rt);
	ip_options_build(out, opt, DADDR, &output_rt);
	kfree_skb(out);

	// Pointers come back as given; a byte may differ only where the compiler cleared it.
	u8 rr = opt->rr, ts = opt->ts;
	ip_options_undo(opt);
	for (size_t i = 0; i < n; i++) {
		bool pointer = (rr && i == rr - 20u + 2) || (ts && i == ts - 20u + 2);
		fuzz_check(opt->data[i] == opts[i] || (!pointer && opt->data[i] == 0), "byte %zu: %u for %u", i,
			   opt->data[i], opts[i]);
	}
	kfree(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	fuzz::NoLeaks no_leaks;
	local_rt.rt_flags = IPV4_RT_LOCAL;
	local_rt.rt_type = RTN_LOCAL;
	local_rt.rt_is_input = 1;
	output_rt.rt_type = RTN_UNICAST;

	uint8_t mode = data[0];
	size_t n = size - 1 < IP_OPTIONS_MAX_LEN ? size - 1 : IP_OPTIONS_MAX_LEN;
	fuzz::Bytes opts(data + 1, n);
	if (mode & 1)
		user_case(mode, opts.data(), n);
	else
		packet_case(mode, opts.data(), n);
	// The user's credentials go after a grace period.
	rcu_test_end_grace_period();
	return 0;
}

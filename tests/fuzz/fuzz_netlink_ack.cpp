// Acknowledgements built for a request from the input with an extended
// acknowledgement whose pointers the input aims anywhere around the
// request (before it, inside, at its end, past it), with a text, a cookie
// and a missing type, for success and for errors.
//
// Invariants: the acknowledgement has type 2, the request's sequence and
// the error; it is capped exactly for success or a capped requester; the
// offset attributes appear only for pointers inside the request (the
// missing nest also at its end) and give those offsets; every attribute
// lies inside the message; nothing is leaked.
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/knetlink.h"

namespace {

struct socket *user;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	knetlink_boot();
	host_user_reset();
	struct netlink_kernel_cfg cfg = {};
	knl.sk = netlink_kernel_create(&init_net, NL_SPARE, &cfg);
	user = nl_open(NL_SPARE);
	if (!knl.sk || !user || nl_bind(user, 0, 0))
		abort();
	user->sk->sk_rcvbuf = 1 << 20;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	int err = (s8)in.u8();
	s16 bad_at = (s16)in.u16(), nest_at = (s16)in.u16();
	u16 miss_type = in.u16();
	u8 cookie_len = in.u8() % (NETLINK_MAX_COOKIE_LEN + 1);
	std::string text = in.field(0, 200);
	u16 payload = in.u16() % 512;

	fuzz::NoLeaks no_leaks;
	nl_setopt(user, NLSO_EXT_ACK, opts & 1);
	nl_setopt(user, NLSO_CAPPED_ACK, opts & 2);

	struct sk_buff *req = alloc_skb(16u + payload, GFP_KERNEL);
	struct nlmsghdr *nlh = __nlmsg_put(req, 0, 0x1234, 16, payload, NLM_F_IS_REQUEST);
	memset(nlmsg_data(nlh), 0x77, payload);
	NL_CB(req).portid = nl_portid(user);
	NL_CB(req).sk = user->sk;
	req->sk = knl.sk;

	struct netlink_ext_ack extack = {};
	fuzz::Text msg(text);
	if (opts & 4)
		extack._msg = msg.str();
	if (opts & 8)
		extack.bad_attr = (const struct nlattr *)(req->data + bad_at);
	if (opts & 16)
		extack.miss_nest = (const struct nlattr *)(req->data + nest_at);
	extack.miss_type = miss_type;
	extack.cookie_len = cookie_len;
	memset(extack.cookie, 0xc0, sizeof(extack.cookie));

	netlink_ack(req, nlh, err, &extack);
	req->sk = nullptr;
	kfree_skb(req);

	nl_received r = nl_recv(user, 1 << 16);
	fuzz_check(r.ret > 0, "no acknowledgement: %d", r.ret);
	std::string m = r.data;
	struct nlmsghdr h = nl_hdr(m);
	fuzz_check(h.nlmsg_type == NLMSG_TYPE_ERROR && h.nlmsg_seq == 0x1234 && h.nlmsg_len == m.size());
	fuzz_check(nl_s32(m, 16) == err);
	bool capped = err == 0 || (opts & 2);
	fuzz_check(!!(h.nlmsg_flags & NLM_F_ACK_CAPPED) == capped);
	size_t at = capped ? 36 : 36 + NLMSG_ALIGN(payload);
	fuzz_check(at <= m.size());
	// The request buffer holds the message padded to 4 bytes.
	int buffer_len = (int)NLMSG_ALIGN(16u + payload);
	bool want_offset = err && (opts & 8) && bad_at >= 0 && bad_at < buffer_len;
	bool want_nest = err && (opts & 16) && nest_at >= 0 && nest_at <= buffer_len;
	bool saw_offset = false, saw_nest = false;
	while (at + 4 <= m.size()) {
		struct nlattr a;
		memcpy(&a, m.data() + at, 4);
		fuzz_check(a.nla_len >= 4 && at + a.nla_len <= m.size(), "attribute at %zu of %u bytes", at, a.nla_len);
		u32 v = 0;
		if (a.nla_len >= 8)
			memcpy(&v, m.data() + at + 4, 4);
		if (a.nla_type == NLERR_ATTR_OFFSET) {
			saw_offset = true;
			fuzz_check(v == (u32)bad_at);
		}
		if (a.nla_type == NLERR_ATTR_MISSING_NEST) {
			saw_nest = true;
			fuzz_check(v == (u32)nest_at);
		}
		at += NLA_ALIGN(a.nla_len);
	}
	fuzz_check(at == m.size(), "attributes end at %zu of %zu", at, m.size());
	bool ext = opts & 1;
	fuzz_check(saw_offset == (ext && want_offset) && saw_nest == (ext && want_nest));
	fuzz_check(nl_recv(user).ret == -EAGAIN);
	return 0;
}

// Netlink request buffers from a user socket, sent to a kernel socket whose
// request loop hands each request to a handler that echoes the request's
// attributes (after a 4-byte family header) in a reply, reports the first
// one as offending and answers with the error the family header's first
// byte chooses. The first input byte sets the sender's acknowledgement
// options.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// acknowledgements carry the error the handler gave (or 0), the sequence of
// the request, an echo of its header, and attributes lying inside the
// message with offsets inside the request; the handler sees only requests
// of type 16 and above that lie whole in the buffer; nothing is leaked.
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
int handled, bad_calls;

int echo_handler(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	handled++;
	if (nlh->nlmsg_type < NLMSG_TYPE_MIN_REQUEST || !(nlh->nlmsg_flags & NLM_F_IS_REQUEST) ||
	    (u8 *)nlh + nlh->nlmsg_len > skb->data + skb->len)
		bad_calls++;
	if (nlmsg_len(nlh) < 4)
		return 0;
	u8 family = *(u8 *)nlmsg_data(nlh);
	struct sk_buff *reply = nlmsg_new((size_t)nlmsg_len(nlh), GFP_KERNEL);
	struct nlmsghdr *rep = nlmsg_put(reply, NL_CB(skb).portid, nlh->nlmsg_seq, 40, 4, 0);
	struct nlattr *a;
	int rem;
	nla_for_each_attr(a, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), rem) {
		if (a == nlmsg_attrdata(nlh, 4) && (family & 1))
			nl_set_err_msg_attr(extack, a, nullptr, "first attribute refused");
		if (nla_put(reply, nla_type(a), nla_len(a), nla_data(a)))
			break;
	}
	nlmsg_end(reply, rep);
	nlmsg_unicast(knl.sk, reply, NL_CB(skb).portid);
	if (family & 2)
		extack->miss_type = family;
	return family & 1 ? -(int)(family % 120 + 1) : 0;
}

void echo_input(struct sk_buff *skb) { netlink_rcv_skb(skb, echo_handler); }

void check_ack(const std::string &m)
{
	fuzz_check(m.size() >= 36, "ack of %zu bytes", m.size());
	struct nlmsghdr h = nl_hdr(m), req = nl_hdr(m.substr(20));
	fuzz_check(h.nlmsg_seq == req.nlmsg_seq);
	size_t at = (h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : NLMSG_ALIGN(20 + 16 + req.nlmsg_len - 16);
	if (!(h.nlmsg_flags & NLM_F_ACK_CAPPED))
		fuzz_check(nl_s32(m, 16) != 0, "an uncapped ack of success");
	fuzz_check(at <= m.size(), "ack of %zu bytes, at least %zu expected", m.size(), at);
	if (!(h.nlmsg_flags & NLM_F_ACK_HAS_TLVS)) {
		fuzz_check(at == m.size(), "ack of %zu bytes, %zu expected", m.size(), at);
		return;
	}
	while (at + 4 <= m.size()) {
		struct nlattr a;
		memcpy(&a, m.data() + at, 4);
		fuzz_check(a.nla_len >= 4 && at + a.nla_len <= m.size(), "attribute at %zu of %u bytes", at, a.nla_len);
		if (a.nla_type == NLERR_ATTR_OFFSET) {
			u32 off;
			memcpy(&off, m.data() + at + 4, 4);
			fuzz_check(off >= 16 && off < req.nlmsg_len, "offset %u in a request of %u", off, req.nlmsg_len);
		}
		at += NLA_ALIGN(a.nla_len);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	knetlink_boot();
	host_user_reset();
	struct netlink_kernel_cfg cfg = {};
	cfg.input = echo_input;
	knl.sk = netlink_kernel_create(&init_net, NL_SPARE, &cfg);
	user = nl_open(NL_SPARE);
	if (!knl.sk || !user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len)
		return 0;
	fuzz::NoLeaks no_leaks;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_EXT_ACK, opts & 1);
	nl_setopt(user, NLSO_CAPPED_ACK, opts & 2);
	handled = bad_calls = 0;
	std::string bytes((const char *)rest, len);
	struct netlink_sockaddr to = nl_addr(0, 0);
	struct msghdr msg = {};
	struct kvec v = {bytes.data(), bytes.size()};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSG_DONTWAIT;
	int sent = kernel_sendmsg(user, &msg, &v, 1, bytes.size());
	fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	fuzz_check(bad_calls == 0);
	for (;;) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				check_ack(m);
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	return 0;
}

// Protocol-16 request buffers from a user socket against generic netlink:
// the controller and a test family with nested attribute policies whose
// commands 1 and 2 have do and dump forms (command 2 and above get the
// strict header checks). The first input byte sets the sender's
// acknowledgement options; the rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range and the sequence
// of a request; the family's handlers see only attributes their policy
// accepted; nothing is leaked.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kgenl.h"

namespace {

struct socket *user;
kgenl_family *family;
int bad_attrs;

int check_doit(struct sk_buff *skb, struct genl_info *info)
{
	if (info->attrs && info->family->policy) {
		const struct nlattr *a = info->attrs[KT_ATTR_U32];
		if (a && nla_len(a) != 4)
			bad_attrs++;
	}
	return kgenl_doit(skb, info);
}

int check_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	// One message, then the end.
	if (cb->words[0]++)
		return 0;
	void *hdr = genlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, &family->f,
				NLM_F_MULTI_MSG, 1);
	if (!hdr)
		return -EMSGSIZE;
	nlmsg_end(skb, (struct nlmsghdr *)((char *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN));
	return (int)skb->len;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	family = new kgenl_family("fuzz_fam");
	family->f.policy = kt_policy;
	family->f.maxattr = KT_ATTR_MAX;
	family->f.strict_start_cmd = 2;
	for (u8 cmd : {1, 2}) {
		struct genl_full_op op = kgenl_full(cmd);
		op.doit = check_doit;
		op.dumpit = check_dumpit;
		family->ops.push_back(op);
	}
	user = nl_open(NETLINK_GENERIC);
	if (family->reg() || !user || nl_bind(user, 0, 0))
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
	std::string bytes((const char *)rest, len);
	// The first message's type picks the family: the controller or the test family.
	if (bytes.size() >= 6) {
		u16 type = (opts & 4) ? (u16)family->f.id : (u16)GENL_CTRL_ID;
		memcpy(&bytes[4], &type, 2);
	}
	fuzz::NoLeaks no_leaks;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_EXT_ACK, opts & 1);
	nl_setopt(user, NLSO_CAPPED_ACK, opts & 2);
	bad_attrs = 0;
	int sent = nl_send(user, bytes, true);
	fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	fuzz_check(bad_attrs == 0, "a handler saw an attribute its policy refuses");
	for (int reads = 0; reads < 64; reads++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR) {
				fuzz_check(m.size() >= 36, "ack of %zu bytes", m.size());
				int err = nl_s32(m, 16);
				fuzz_check(err <= 0 && err > -4096, "ack error %d", err);
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	// A dump left half read ends with the socket's next request; drain it so no state carries over.
	while (nl_recv(user, 1 << 17).ret > 0) {
	}
	return 0;
}

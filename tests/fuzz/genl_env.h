/*
 * Generic netlink families fuzzed through a user socket: a fuzz input's
 * buffer made to reach one family (every message's type set to its id),
 * and the reading of what comes back, with the checks every such target
 * makes: each buffer a whole chain of messages, each acknowledgement long
 * enough and carrying an error the target accepts. Include after fuzz.h.
 */
#pragma once

#include <functional>
#include <string>

#include "support/kgenl.h"

/* Sets every message's type to the family's id; a length too short or running past the buffer ends the chain. */
inline void genl_fuzz_retype(std::string &bytes, u16 family_id)
{
	for (size_t off = 0; off + 16 <= bytes.size();) {
		u32 mlen;
		memcpy(&mlen, &bytes[off], 4);
		memcpy(&bytes[off + 4], &family_id, 2);
		if (mlen < 16 || mlen > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(mlen);
	}
}

/* Sends the buffer whole with room to spare, extended (opts bit 0) and capped (bit 1) acknowledgements asked for. */
inline void genl_fuzz_send(struct socket *user, const std::string &bytes, u8 opts)
{
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_EXT_ACK, opts & 1);
	nl_setopt(user, NLSO_CAPPED_ACK, opts & 2);
	int sent = nl_send(user, bytes, true);
	fuzz_check(sent == (int)bytes.size() || sent < 0, "sent %d of %zu", sent, bytes.size());
}

/*
 * Reads up to max_reads buffers: each acknowledgement's error must pass
 * error_ok, each of the family's messages goes to check. What a dump left
 * unread is drained, so that no state carries over to the next input.
 */
inline void genl_fuzz_read(struct socket *user, u16 family_id, int max_reads, const std::function<bool(int)> &error_ok,
			   const std::function<void(const std::string &)> &check)
{
	for (int reads = 0; reads < max_reads; reads++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			u16 type = nl_hdr(m).nlmsg_type;
			if (type == NLMSG_TYPE_ERROR) {
				fuzz_check(m.size() >= 36, "ack of %zu bytes", m.size());
				int err = nl_s32(m, 16);
				fuzz_check(error_ok(err), "ack error %d", err);
			} else if (type == family_id) {
				check(m);
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	while (nl_recv(user, 1 << 17).ret > 0) {
	}
}

// Netlink socket options at any level and number, with lengths and values
// from the input, set and read on one socket of a 64-group protocol.
//
// Invariants: results are 0 or a negative errno; a flag reads back as what
// was last set (non-zero as 1); reading a flag writes length 4;
// memberships always write their needed length, copy only whole words
// that fit, and agree with the protocol's listeners for every group.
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
	cfg.groups = 64;
	knl.sk = netlink_kernel_create(&init_net, NL_SPARE, &cfg);
	user = nl_open(NL_SPARE);
	if (!knl.sk || !user)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	static int flags[13] = {};
	if (size > 4096)
		return 0;
	while (in.n) {
		u8 op = in.u8();
		int level = (op & 0x80) ? 269 + (op & 3) : SOL_NETLINK;
		int name = in.u8() % 16;
		int len = (s8)in.u8();
		int val = (int)in.u32() % 80;
		bool set = op & 1;
		if (set) {
			unsigned int ulen = (unsigned int)(len < 0 ? -len : len) % 9;
			int err = nl_setopt(user, name, val, level, ulen);
			fuzz_check(err <= 0 && err >= -4095);
			bool flag = name == NLSO_GROUP_INFO || name == NLSO_BCAST_ERROR || name == NLSO_NO_OVERRUN_ERROR ||
				    name == NLSO_CAPPED_ACK || name == NLSO_EXT_ACK || name == NLSO_STRICT_GET;
			if (level == SOL_NETLINK && flag) {
				fuzz_check(err == 0);
				flags[name] = ulen >= 4 && val != 0;
			}
		} else {
			std::string bytes;
			nl_opt g = nl_getopt(user, name, len, &bytes, level);
			fuzz_check(g.err <= 0 && g.err >= -4095);
			if (level == SOL_NETLINK && name == NLSO_MEMBERSHIPS && len >= 0) {
				// No groups until the first join, then the protocol's 64.
				fuzz_check(g.err == 0 && (g.len == 0 || g.len == 8), "memberships %d, length %d", g.err, g.len);
				for (int w = 0; w < 2; w++) {
					u32 word;
					memcpy(&word, bytes.data() + 4 * w, 4);
					if (len < 4 * (w + 1) || g.len < 4 * (w + 1)) {
						fuzz_check(word == 0x5a5a5a5a, "word %d written into a length of %d", w, len);
						continue;
					}
					for (int b = 0; b < 32; b++)
						fuzz_check(!!(word & (1u << b)) == !!netlink_has_listeners(knl.sk, 32 * w + b + 1));
				}
			}
			if (level == SOL_NETLINK && g.err == 0 && name != NLSO_MEMBERSHIPS) {
				fuzz_check(g.len == 4 && g.val == flags[name], "option %d: %d (%d)", name, g.val, g.len);
			}
		}
	}
	return 0;
}

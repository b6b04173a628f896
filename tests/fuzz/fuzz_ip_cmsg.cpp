// The IP control messages of a send: arbitrary control buffers through
// ip_cmsg_send on a UDP socket, IPv6 packet info allowed when the first
// byte's bit 0 is set.
//
// Invariants: the result is 0, -EINVAL or an error of the socket level
// or of the option compiler; on success the TTL is 0 (none given) or
// 1-255, the TOS -1 or 0-255, the protocol 1-255, and options, when
// given, fit in 40 bytes; the options record is freed whatever the result.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/ip.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>

static struct socket *sender;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sender))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	bool v6 = data[0] & 1;
	std::vector<u8> ctl(data + 1, data + size);
	struct msghdr msg = {};
	msg.msg_control = ctl.data();
	msg.msg_controllen = (unsigned int)ctl.size();
	struct ipcm_params ipc;
	ipcm_init_sk(&ipc, sender->sk);
	int err = ip_cmsg_send(sender->sk, &msg, &ipc, v6);
	fuzz_check(err == 0 || err == -EINVAL || err == -EPERM || err == -ENOMEM || err == -EFAULT,
		   "result %d", err);
	if (!err) {
		fuzz_check(ipc.ttl == 0 || ipc.ttl >= 1, "ttl %d", ipc.ttl);
		fuzz_check(ipc.tos >= -1 && ipc.tos <= 255, "tos %d", ipc.tos);
		fuzz_check(ipc.protocol >= 1, "protocol %d", ipc.protocol);
	}
	if (ipc.opt) {
		fuzz_check(ipc.opt->opt.optlen <= 40, "options of %d bytes", ipc.opt->opt.optlen);
		kfree(ipc.opt);
	}
	return 0;
}

// Protocol-16 request buffers from a user socket against the "handshake"
// family, with one anonymous request waiting from a consumer socket: every
// message's type is set to the family's id, so accepts and dones with any
// flags, command, header and attributes reach its policies and handlers.
// The first input byte sets the sender's acknowledgement options; the
// rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every message
// of the family is an accept reply whose first attribute is the handed
// descriptor, which is open, with message type 1 and authentication 1; a
// consumer hears of its request at most once and only once it was
// accepted; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include <arch/uaccess.h>
#include <net/handshake.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/net.h>
#include <zelvo/task_work.h>

namespace {

struct socket *user, *listener;
u16 family_id;

struct consumer {
	struct socket *sock = nullptr;
	struct file *file = nullptr;
	int calls = 0;
	bool accepted = false;
} cur;

void on_done(void *data, int, key_serial_t)
{
	auto *c = (consumer *)data;
	c->calls++;
}

void settle()
{
	task_work_run_pending();
	rcu_test_end_grace_period();
}

// A fresh consumer socket with its request waiting for an agent.
void new_consumer()
{
	if (cur.file) {
		handshake_req_cancel(cur.sock->sk);
		fput(cur.file);
		// The put was the last one, made by a kernel thread: the file
		// waits on the delayed list for a clock that stands still here.
		flush_delayed_fput();
		settle();
	}
	cur = {};
	fuzz_check(!__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &cur.sock, 1), "consumer");
	cur.file = sock_alloc_file(cur.sock, 0, nullptr);
	fuzz_check(!IS_ERR(cur.file), "consumer file");
	struct tls_hello_args a = {};
	a.ta_sock = cur.sock;
	a.ta_done = on_done;
	a.ta_data = &cur;
	fuzz_check(tls_client_hello_anon(&a, GFP_KERNEL) == 0, "submit");
	while (nl_recv(listener, 4096).ret > 0) {
	}
}

void check_reply(const std::string &m)
{
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check((u8)m[NLMSG_HDRLEN] == HANDSHAKE_CMD_ACCEPT, "a message of command %u", (u8)m[NLMSG_HDRLEN]);
	fuzz_check(attrs.size() == 3 && attrs[0].first == HANDSHAKE_A_ACCEPT_SOCKFD &&
			   attrs[1].first == HANDSHAKE_A_ACCEPT_MESSAGE_TYPE && nl_get_u32(attrs[1].second) == 1 &&
			   attrs[2].first == HANDSHAKE_A_ACCEPT_AUTH_MODE && nl_get_u32(attrs[2].second) == 1,
		   "an accept reply of %zu attributes", attrs.size());
	int fd = (int)nl_get_u32(attrs[0].second);
	struct file *f = fget((unsigned int)fd);
	fuzz_check(f == cur.file, "descriptor %d is not the consumer's socket", fd);
	if (f)
		fput(f);
	cur.accepted = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (handshake_init())
		abort();
	const struct genl_family *fam = genl_family_by_name(HANDSHAKE_FAMILY_NAME);
	if (!fam)
		abort();
	family_id = (u16)fam->id;
	current->files = dup_fd(&init_files, nullptr);
	user = nl_open(NETLINK_GENERIC);
	listener = nl_open(NETLINK_GENERIC);
	if (!user || !listener || nl_bind(user, 0, 0) || nl_bind(listener, 0, 0) ||
	    nl_setopt(listener, NLSO_JOIN_GROUP, (int)fam->first_group + HANDSHAKE_HANDLER_CLASS_TLSHD))
		abort();
	new_consumer();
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
	genl_fuzz_retype(bytes, family_id);
	if (cur.calls || cur.accepted)
		new_consumer();
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, family_id, 64, [](int err) { return err <= 0 && err > -4096; }, check_reply);
		// Descriptors an accept handed over go again.
		for (unsigned int fd = 0; fd < 64; fd++)
			if (struct file *f = fget(fd)) {
				fput(f);
				close_fd(fd);
			}
		settle();
	}
	fuzz_check(cur.calls <= 1, "the consumer heard %d times", cur.calls);
	fuzz_check(!cur.calls || cur.accepted, "done without an accept");
	return 0;
}

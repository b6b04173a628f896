// The key system calls over any commands, ids, lengths and strings: each
// step of the input is an add_key or a keyctl whose arguments are key ids
// (special ids, serials of keys made so far, or any number), lengths, and
// addresses in the simulated user range holding the input's bytes.
//
// Input: steps of [selector, then what the step takes]. Selector bit 7
// clear: keyctl, bits 0-4 the command (31 may be replaced by any 32-bit
// number that follows); set: add_key. Each argument is one byte choosing
// its kind (a special id, a known serial, a user address of a string that
// follows, a small number, or a full 32-bit number that follows).
//
// Invariants: every call answers a serial, a count or a negative error
// number; every key has a serial of at least 3 and a sane state; charges
// never go negative; once the caller's keyrings are dropped and the
// collector has run, nothing the input made is left.
#include "fuzz.h"

#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>

void ktest_sched_boot();

namespace {

std::vector<key_serial_t> serials;
unsigned long user_top;

// The next string of the input, placed in user memory.
unsigned long user_string(fuzz::Input &in)
{
	std::string s = in.field(0, 200);
	if (user_top + s.size() + 1 > HOST_USER_SIZE)
		user_top = 0;
	unsigned long addr = HOST_USER_START + user_top;
	memcpy((void *)addr, s.data(), s.size());
	((char *)addr)[s.size()] = 0;
	user_top += s.size() + 1;
	return addr;
}

unsigned long argument(fuzz::Input &in)
{
	uint8_t sel = in.u8();
	switch (sel % 6) {
	case 0:
		return (unsigned long)(long)-(long)(sel / 6 % 9);
	case 1:
		return serials.empty() ? 0 : (unsigned long)serials[(sel / 6) % serials.size()];
	case 2:
		return user_string(in);
	case 3:
		return sel / 6;
	case 4: {
		// A raw word, as a pointer always one the host can fault on: inside
		// the user range or a small number.
		u32 v = in.u32();
		return v & 1 ? HOST_USER_START + (v >> 1) % HOST_USER_SIZE : (v >> 1) % 0x1000000;
	}
	default:
		// A length reaching past the user range ends in -EFAULT, not a stray access.
		return in.u32() % (2 * HOST_USER_SIZE);
	}
}

void check_result(long r)
{
	fuzz_check(r >= -4095, "result %ld", r);
}

void check_keys()
{
	for (struct rb_node *n = rb_first(&key_serials); n; n = rb_next(n)) {
		struct key *k = rb_entry(n, struct key, serial_node);
		fuzz_check(k->serial >= 3, "serial %d", k->serial);
		fuzz_check(key_read_state(k) <= 1 && key_read_state(k) > -4096, "state %d", key_read_state(k));
	}
	for (struct rb_node *n = rb_first(&key_accounts); n; n = rb_next(n)) {
		struct key_account *a = rb_entry(n, struct key_account, node);
		fuzz_check(a->charged_keys >= 0 && a->charged_bytes >= 0, "uid %u charged %d/%d", a->uid,
			   a->charged_keys, a->charged_bytes);
	}
}

void drain()
{
	// A link pass now, as the collector's timer would ask for later: what
	// an input left to the collector is gone before the leak check.
	key_collector_scan_links();
	for (int i = 0; i < 8; i++) {
		rcu_barrier();
		if (!ktest_run_work())
			break;
	}
	rcu_barrier();
}

// Back to the boot credentials without keyrings, the settings as they were.
void reset(const struct cred *boot)
{
	struct cred *c = prepare_creds();
	for (struct key **k : {&c->session_keyring, &c->process_keyring, &c->thread_keyring, &c->request_key_auth}) {
		key_put(*k);
		*k = nullptr;
	}
	c->request_key_dest = boot->request_key_dest;
	commit_creds(c);
	key_quota_maxkeys = 200;
	key_quota_maxbytes = 20000;
	gc_delay = 300;
	// Root's user and user-session keyrings outlive any one input (an input
	// may link into them, revoke or chown them): unregistered here, they go
	// to the collector and the next lookup makes fresh ones.
	keyring_clear(init_user_ns.user_keyring_register);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_sched_boot();
	local_irq_enable();
	user_ns_cache_init();
	keys_start();
	// Start-up makes the register and root's user keyrings.
	fuzz_check(user_keyrings_get(nullptr, nullptr) == 0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Words taken for user pointers fault outside the user range.
	host_user_strict = true;
	static const char *const types[] = {"user", "logon", "keyring", ".dead", ".request_key_auth", ""};
	fuzz::Input in(data, size);
	const struct cred *boot = get_cred(current_cred());

	host_user_reset();
	serials.clear();
	user_top = 0;
	reset(boot);
	drain();
	{
		fuzz::NoLeaks leaks;
		for (int step = 0; step < 32 && in.n; step++) {
			uint8_t sel = in.u8();
			long r;
			if (sel & 0x80) {
				unsigned long type = sel & 0x40 ? user_string(in)
								: (unsigned long)types[(sel & 7) % 6];
				if (!(sel & 0x40)) {
					size_t len = strlen((const char *)type) + 1;
					memcpy((void *)(HOST_USER_START + HOST_USER_SIZE - 64), (const void *)type, len);
					type = HOST_USER_START + HOST_USER_SIZE - 64;
				}
				unsigned long desc = argument(in), payload = argument(in);
				size_t plen = in.u16() % 0x2000;
				r = key_add_key((const char *)type, (const char *)desc, (const void *)payload, plen,
						(key_serial_t)argument(in));
			} else {
				int cmd = sel & 0x1f;
				if (cmd == 31 && (sel & 0x20))
					cmd = (int)in.u32();
				unsigned long a2 = argument(in), a3 = argument(in), a4 = argument(in), a5 = argument(in);
				r = key_keyctl(cmd, a2, a3, a4, a5);
			}
			check_result(r);
			if (r >= 3)
				serials.push_back((key_serial_t)r);
			check_keys();
		}
		reset(boot);
		drain();
		check_keys();
	}
	put_cred(boot);
	return 0;
}

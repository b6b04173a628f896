// Message queues: the size and type limits, the page-sized blocks of a
// message, the fit test, the search modes, hand-over to waiting receivers,
// sleepers woken by space, removal and signals, the control commands in
// both layouts and the ipc() call's routing.
#include "ipc_env.h"
#include <zelvo/sched/signal.h>

namespace {

class msg : public IpcTest {
protected:
	static int rmid(int id) { return (int)ksys_msgctl(id, IPC_RMID, nullptr, IPC_LAYOUT64); }
	static int set_qbytes(int id, unsigned int qbytes)
	{
		struct msqid_ds64 ds;
		EXPECT_EQ(stat64(id, &ds), 0);
		ds.msg_qbytes = qbytes;
		memcpy(uptr<void>(0xf0000), &ds, sizeof(ds));
		return (int)ksys_msgctl(id, IPC_SET, uptr<void>(0xf0000), IPC_LAYOUT64);
	}
	static unsigned int qnum(int id)
	{
		struct msqid_ds64 ds;
		EXPECT_EQ(stat64(id, &ds), 0);
		return ds.msg_qnum;
	}
	static struct task_struct *task(const char *name, std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create(name, std::move(body));
		ktest_run_tasks();
		return t;
	}
	static void finish(std::initializer_list<struct task_struct *> tasks)
	{
		for (auto *t : tasks)
			ktest_task_finish(t);
	}
	static void interrupt(struct task_struct *t)
	{
		set_tsk_thread_flag(t, _TIF_SIGPENDING);
		wake_up_process(t);
		ktest_run_tasks();
	}
};

} // namespace

TEST_F(msg, size_and_type_limits)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 65536), 0);
	std::string max(ns()->msg_ctlmax, 'm');
	EXPECT_EQ(send(id, 1, max), 0) << "exactly msgmax bytes";
	EXPECT_EQ(send(id, 1, max + "x"), -EINVAL);
	EXPECT_EQ(send(id, 0, "t"), -EINVAL) << "type 0";
	EXPECT_EQ(send(id, -3, "t"), -EINVAL);
	EXPECT_EQ(send(-1, 1, "t"), -EINVAL);
	EXPECT_EQ(ksys_msgsnd(id, uptr<void>(0), (size_t)-1, IPC_NOWAIT), -EINVAL) << "negative size";
	EXPECT_EQ(ksys_msgsnd(id, bad_uptr(), 1, IPC_NOWAIT), -EFAULT);
	EXPECT_EQ(send(id + 1, 1, "t"), -EINVAL) << "no such queue";
	EXPECT_EQ(qnum(id), 1u);
	EXPECT_EQ(ksys_msgrcv(-1, uptr<void>(0), 10, 0, IPC_NOWAIT), -EINVAL);
	EXPECT_EQ(ksys_msgrcv(id, uptr<void>(0), (size_t)-1, 0, IPC_NOWAIT), -EINVAL);
	ASSERT_EQ(send(id, 4, ""), 0);
	EXPECT_EQ(recv(id, 0, 4, IPC_NOWAIT), 0) << "a buffer of 0 bytes takes an empty message";
}

TEST_F(msg, texts_are_split_into_page_blocks_and_come_back_whole)
{
	for (auto c : {std::pair<size_t, unsigned>{4072, 0}, {4073, 1}, {8164, 1}, {8165, 2}}) {
		std::string text(c.first, 0);
		for (size_t i = 0; i < text.size(); i++)
			text[i] = (char)(i * 7 + 3);
		memcpy(uptr<char>(0), text.data(), text.size());
		struct ipc_message *m = ipc_message_load(uptr<void>(0), text.size());
		ASSERT_FALSE(IS_ERR(m));
		EXPECT_EQ(ipc_message_segments(m), c.second) << c.first;
		memset(uptr<char>(0x20000), 0, text.size());
		EXPECT_EQ(ipc_message_store(uptr<void>(0x20000), m, text.size()), 0);
		EXPECT_EQ(std::string(uptr<char>(0x20000), text.size()), text) << c.first;
		EXPECT_EQ(ipc_message_store(bad_uptr(), m, text.size()), -EFAULT);
		if (c.second) {
			// The first block fits before the absent page; a segment does not.
			EXPECT_EQ(ipc_message_store((char __user *)bad_uptr() - 4072, m, text.size()), -EFAULT);
		}
		ipc_message_free(m);
	}
	// A text that runs off the user range: nothing is kept.
	EXPECT_EQ(PTR_ERR(ipc_message_load((void __user *)(HOST_USER_START + HOST_USER_SIZE - 5000), 8000)), -EFAULT);
	ns()->msg_ctlmax = 9000;
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 65536), 0);
	std::string big(8165, 'b');
	big[4072] = 'X';
	big[8164] = 'Z';
	ASSERT_EQ(send(id, 9, big), 0);
	std::string got;
	long type = 0;
	EXPECT_EQ(recv(id, 9000, 0, IPC_NOWAIT, &type, &got), 8165);
	EXPECT_EQ(type, 9);
	EXPECT_EQ(got, big);
}

TEST_F(msg, the_byte_limit_bounds_bytes_and_messages)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 3), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(send(id, 1, ""), 0) << i;
	EXPECT_EQ(send(id, 1, ""), -EAGAIN) << "a fourth empty message";
	int other = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(other, 3), 0);
	EXPECT_EQ(send(other, 1, "abc"), 0);
	EXPECT_EQ(send(other, 1, "a"), -EAGAIN) << "the bytes are used up";
	EXPECT_EQ(send(other, 1, ""), 0) << "while a message still fits";
	EXPECT_EQ(recv(other, 10, 0, IPC_NOWAIT), 3);
	EXPECT_EQ(send(other, 1, "abcd"), -EAGAIN) << "four bytes never fit";
	EXPECT_EQ(ns()->msg_hdrs, 4);
	EXPECT_EQ(ns()->msg_bytes, 0);
}

TEST_F(msg, search_modes)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	const char *texts[] = {"four", "two-a", "three", "two-b"};
	long types[] = {4, 2, 3, 2};
	auto fill = [&] {
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(send(id, types[i], texts[i]), 0);
	};
	auto take = [&](long type, int flags) {
		std::string text;
		long got = 0;
		long n = recv(id, 100, type, flags | IPC_NOWAIT, &got, &text);
		return n < 0 ? std::to_string(n) : std::to_string(got) + ":" + text;
	};
	fill();
	EXPECT_EQ(take(-5, 0), "2:two-a") << "the oldest of the smallest type at most 5";
	EXPECT_EQ(take(-3, 0), "2:two-b");
	EXPECT_EQ(take(-1, 0), "-42");
	EXPECT_EQ(take(3, MSG_NOT_TYPE), "4:four");
	EXPECT_EQ(take(0, 0), "3:three");
	fill();
	EXPECT_EQ(take(3, 0), "3:three");
	EXPECT_EQ(take(2, 0), "2:two-a");
	EXPECT_EQ(take(9, 0), "-42");
	EXPECT_EQ(take(4, MSG_NOT_TYPE), "2:two-b");
	ASSERT_EQ(send(id, 1, "one"), 0);
	EXPECT_EQ(take(LONG_MIN, 0), "1:one") << "the most negative type bounds nothing";
	EXPECT_EQ(take(LONG_MIN, 0), "4:four");
	EXPECT_EQ(take(-1, 0), "-42");
	// A receiver's buffer too short: -7 unless it accepts truncation.
	ASSERT_EQ(send(id, 1, "truncated"), 0);
	EXPECT_EQ(take(0, 0).size(), 11u);
	ASSERT_EQ(send(id, 1, "truncated"), 0);
	EXPECT_EQ(recv(id, 4, 0, IPC_NOWAIT), -E2BIG);
	EXPECT_EQ(qnum(id), 1u) << "the message stays";
	std::string text;
	EXPECT_EQ(recv(id, 4, 0, IPC_NOWAIT | MSG_NOERROR, nullptr, &text), 4);
	EXPECT_EQ(text, "trun");
	EXPECT_EQ(qnum(id), 0u);
}

TEST_F(msg, copying_by_position_is_refused)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	EXPECT_EQ(recv(id, 10, 0, MSG_COPY_AT | IPC_NOWAIT), -ENOSYS);
	EXPECT_EQ(recv(id, 10, 0, MSG_COPY_AT), -EINVAL);
	EXPECT_EQ(recv(id, 10, 0, MSG_COPY_AT | IPC_NOWAIT | MSG_NOT_TYPE), -EINVAL);
}

TEST_F(msg, a_waiting_receiver_is_handed_the_message_or_told_it_is_too_big)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	long small = 1, large = 1, typed = 1, type_large = 0;
	std::string text_large, text_typed;
	auto *a = task("small", [&] { small = recv(id, 10, 0, 0, nullptr, nullptr, 0x10000); });
	auto *b = task("typed", [&] { typed = recv(id, 100, 7, 0, nullptr, &text_typed, 0x20000); });
	auto *c = task("large", [&] { large = recv(id, 100, 0, 0, &type_large, &text_large, 0x30000); });
	EXPECT_FALSE(ktest_task_done(a));
	std::string twenty(20, 'x');
	ASSERT_EQ(send(id, 3, twenty), 0);
	ktest_run_tasks();
	EXPECT_EQ(small, -E2BIG);
	EXPECT_EQ(large, 20);
	EXPECT_EQ(type_large, 3);
	EXPECT_EQ(text_large, twenty);
	EXPECT_FALSE(ktest_task_done(b)) << "type 7 did not match";
	EXPECT_EQ(qnum(id), 0u) << "handed over, never queued";
	struct msqid_ds64 ds;
	ASSERT_EQ(stat64(id, &ds), 0);
	EXPECT_EQ(ds.msg_lrpid, task_tgid_nr(c));
	EXPECT_EQ(ds.msg_lspid, task_tgid_nr(current));
	ASSERT_EQ(send(id, 7, "seven"), 0);
	ktest_run_tasks();
	EXPECT_EQ(typed, 5);
	EXPECT_EQ(text_typed, "seven");
	finish({a, b, c});

	// With no receiver that fits, the message is queued.
	long lone = 1;
	auto *d = task("lone", [&] { lone = recv(id, 10, 0, 0, nullptr, nullptr, 0x10000); });
	ASSERT_EQ(send(id, 3, twenty), 0);
	ktest_run_tasks();
	EXPECT_EQ(lone, -E2BIG);
	EXPECT_EQ(qnum(id), 1u);
	finish({d});
}

TEST_F(msg, senders_sleep_until_space_and_wake_in_turn)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 10), 0);
	ASSERT_EQ(send(id, 1, std::string(10, 'f')), 0);
	long big = 1, small = 1;
	auto *a = task("big", [&] { big = send(id, 2, std::string(8, 'b'), 0, 0x10000); });
	auto *b = task("small", [&] { small = send(id, 3, "ss", 0, 0x20000); });
	EXPECT_FALSE(ktest_task_done(a));
	EXPECT_FALSE(ktest_task_done(b));
	ASSERT_EQ(recv(id, 10, 0, IPC_NOWAIT), 10);
	ktest_run_tasks();
	EXPECT_EQ(big, 0);
	EXPECT_EQ(small, 0);
	EXPECT_EQ(qnum(id), 2u);
	finish({a, b});
}

TEST_F(msg, removal_and_signals_end_sleeps)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 0), 0);
	long sent = 1, got = 1;
	auto *s = task("sender", [&] { sent = send(id, 1, "x", 0, 0x10000); });
	auto *r = task("receiver", [&] { got = recv(id, 10, 5, 0, nullptr, nullptr, 0x20000); });
	EXPECT_FALSE(ktest_task_done(s));
	EXPECT_FALSE(ktest_task_done(r));
	EXPECT_EQ(rmid(id), 0);
	ktest_run_tasks();
	EXPECT_EQ(sent, -EIDRM);
	EXPECT_EQ(got, -EIDRM);
	finish({s, r});

	id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(set_qbytes(id, 0), 0);
	s = task("sender", [&] {
		sent = send(id, 1, "x", 0, 0x10000);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	});
	r = task("receiver", [&] {
		got = recv(id, 10, 5, 0, nullptr, nullptr, 0x20000);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	});
	interrupt(s);
	interrupt(r);
	EXPECT_EQ(sent, -ERESTARTNOHAND);
	EXPECT_EQ(got, -ERESTARTNOHAND);
	finish({s, r});
	ASSERT_EQ(set_qbytes(id, 100), 0);
	ASSERT_EQ(send(id, 5, "later"), 0);
	EXPECT_EQ(qnum(id), 1u) << "the interrupted receiver left the list";
	// Removal frees what was queued.
	EXPECT_EQ(rmid(id), 0);
	EXPECT_EQ(ns()->msg_hdrs, 0);
	EXPECT_EQ(ns()->msg_bytes, 0);
	EXPECT_EQ(rmid(id), -EINVAL);
}

TEST_F(msg, a_change_of_rights_sends_receivers_to_search_again)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	long got = 1;
	auto *r = task("receiver", [&] { got = recv(id, 10, 0, 0, nullptr, nullptr, 0x20000); });
	ASSERT_EQ(set_qbytes(id, 100), 0);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(r)) << "woken with -11, it waits again";
	ASSERT_EQ(send(id, 1, "ok"), 0);
	ktest_run_tasks();
	EXPECT_EQ(got, 2);
	finish({r});
}

TEST_F(msg, set_above_the_namespace_limit_needs_the_resource_capability)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	struct cred *c = prepare_creds();
	c->cap_effective &= ~(1ULL << CAP_SYS_RESOURCE);
	become(c);
	struct msqid_ds64 ds;
	ASSERT_EQ(stat64(id, &ds), 0);
	ds.msg_qbytes = MSGMNB + 1;
	ds.msg_perm.mode = 0666;
	memcpy(uptr<void>(0xf0000), &ds, sizeof(ds));
	EXPECT_EQ(ksys_msgctl(id, IPC_SET, uptr<void>(0xf0000), IPC_LAYOUT64), -EPERM);
	ASSERT_EQ(stat64(id, &ds), 0);
	EXPECT_EQ(ds.msg_qbytes, (unsigned)MSGMNB);
	EXPECT_EQ(ds.msg_perm.mode, 0600u) << "nothing changed";
	EXPECT_EQ(set_qbytes(id, MSGMNB), 0) << "the limit itself";
	EXPECT_EQ(ksys_msgctl(id, IPC_SET, bad_uptr(), IPC_LAYOUT64), -EFAULT);
	EXPECT_EQ(ksys_msgctl(id, 4, uptr<void>(0xf0000), IPC_LAYOUT64), -EINVAL);
	EXPECT_EQ(ksys_msgctl(id, -1, uptr<void>(0xf0000), IPC_LAYOUT64), -EINVAL);
}

TEST_F(msg, legacy_status_clamps_and_the_ipc_call_routes)
{
	ns()->msg_ctlmax = 10000;
	int id = (int)ksys_ipc(13, IPC_PRIVATE, 0600, 0, nullptr, 0);
	ASSERT_GE(id, 0);
	ASSERT_EQ(set_qbytes(id, 100000), 0);
	for (int i = 0; i < 7; i++)
		ASSERT_EQ(ksys_ipc(11, id, 10000, IPC_NOWAIT, put_msg(0, 1, std::string(10000, 'l')), 0), 0);
	ASSERT_EQ(ksys_ipc(14, id, IPC_STAT, 0, uptr<void>(0xf0000), 0), 0);
	struct msqid_ds legacy;
	memcpy(&legacy, uptr<void>(0xf0000), sizeof(legacy));
	EXPECT_EQ(legacy.msg_cbytes, 0xffff);
	EXPECT_EQ(legacy.msg_lcbytes, 70000u);
	EXPECT_EQ(legacy.msg_qnum, 7);
	EXPECT_EQ(legacy.msg_qbytes, 0xffff);
	EXPECT_EQ(legacy.msg_lqbytes, 100000u);
	EXPECT_EQ(legacy.msg_perm.mode, 0600u);
	EXPECT_EQ(legacy.msg_first, 0u);
	// The layout flag picks the current record; msgctl itself refuses it.
	ASSERT_EQ(ksys_ipc(14, id, IPC_STAT | IPC_LAYOUT64, 0, uptr<void>(0xf0000), 0), 0);
	EXPECT_EQ(uptr<struct msqid_ds64>(0xf0000)->msg_cbytes, 70000u);
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)id;
	regs.gpr[4] = IPC_STAT | IPC_LAYOUT64;
	regs.gpr[5] = uaddr(0xf0000);
	EXPECT_EQ(sys_msgctl(&regs), -EINVAL);
	EXPECT_EQ(ksys_ipc(14, id, IPC_SET, 0, bad_uptr(), 0), -EFAULT);
	EXPECT_EQ(ksys_ipc(14, id, IPC_STAT, 0, bad_uptr(), 0), -EFAULT);
	// Legacy IPC_SET: the 16-bit limit, or the 32-bit one when it is 0.
	legacy.msg_qbytes = 0;
	legacy.msg_lqbytes = 90000;
	memcpy(uptr<void>(0xf0000), &legacy, sizeof(legacy));
	ASSERT_EQ(ksys_ipc(14, id, IPC_SET, 0, uptr<void>(0xf0000), 0), 0);
	struct msqid_ds64 ds;
	ASSERT_EQ(stat64(id, &ds), 0);
	EXPECT_EQ(ds.msg_qbytes, 90000u);
	legacy.msg_qbytes = 4000;
	memcpy(uptr<void>(0xf0000), &legacy, sizeof(legacy));
	ASSERT_EQ(ksys_ipc(14, id, IPC_SET, 0, uptr<void>(0xf0000), 0), 0);
	ASSERT_EQ(stat64(id, &ds), 0);
	EXPECT_EQ(ds.msg_qbytes, 4000u);

	// Receives: version 0 through msgrcv_args, other versions directly.
	struct msgrcv_args args = {(unsigned int)uaddr(0x40000), 1};
	memcpy(uptr<void>(0x50000), &args, sizeof(args));
	EXPECT_EQ(ksys_ipc(12, id, 10000, IPC_NOWAIT, uptr<void>(0x50000), 0), 10000);
	EXPECT_EQ(*uptr<s32>(0x40000), 1);
	EXPECT_EQ(ksys_ipc(12, id, 10000, IPC_NOWAIT, nullptr, 0), -EINVAL);
	EXPECT_EQ(ksys_ipc(12, id, 10000, IPC_NOWAIT, bad_uptr(), 0), -EFAULT);
	EXPECT_EQ(ksys_ipc((1 << 16) | 12, id, 10000, IPC_NOWAIT, uptr<void>(0x40000), 2), -ENOMSG);
	EXPECT_EQ(ksys_ipc((1 << 16) | 12, id, 10000, IPC_NOWAIT, uptr<void>(0x40000), 1), 10000);

	EXPECT_EQ(ksys_ipc(5, 0, 0, 0, nullptr, 0), -ENOSYS);
	EXPECT_EQ(ksys_ipc(25, 0, 0, 0, nullptr, 0), -ENOSYS);
	EXPECT_EQ(ksys_ipc((1 << 16) | 21, 0, 0, 0, nullptr, 0), -EINVAL);
	EXPECT_EQ(ksys_ipc(3, 0, 0, 0, nullptr, 0), -EINVAL);
}

TEST_F(msg, limits_and_usage_records)
{
	int a = (int)ksys_msgget(IPC_PRIVATE, 0600);
	int b = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(send(b, 1, "12345"), 0);
	ASSERT_EQ(send(b, 1, "67"), 0);
	ASSERT_EQ(rmid(a), 0);
	struct msg_limits lim;
	EXPECT_EQ(ksys_msgctl(0, IPC_LIMITS, uptr<void>(0xf0000), IPC_LAYOUT64), 1);
	memcpy(&lim, uptr<void>(0xf0000), sizeof(lim));
	EXPECT_EQ(lim.msgpool, 512000);
	EXPECT_EQ(lim.msgmap, 16384);
	EXPECT_EQ(lim.msgmax, 8192);
	EXPECT_EQ(lim.msgmnb, 16384);
	EXPECT_EQ(lim.msgmni, 32000);
	EXPECT_EQ(lim.msgssz, 16);
	EXPECT_EQ(lim.msgtql, 16384);
	EXPECT_EQ(lim.msgseg, 0xffff);
	EXPECT_EQ(ksys_msgctl(0, MSG_USAGE, uptr<void>(0xf0000), IPC_LAYOUT64), 1);
	memcpy(&lim, uptr<void>(0xf0000), sizeof(lim));
	EXPECT_EQ(lim.msgpool, 1) << "queues in use";
	EXPECT_EQ(lim.msgmap, 2) << "messages";
	EXPECT_EQ(lim.msgtql, 7) << "bytes";
	EXPECT_EQ(ksys_msgctl(0, MSG_USAGE, bad_uptr(), IPC_LAYOUT64), -EFAULT);
	ASSERT_EQ(rmid(b), 0);
	EXPECT_EQ(ksys_msgctl(0, IPC_LIMITS, uptr<void>(0xf0000), IPC_LAYOUT64), 0) << "empty: 0";
}

TEST_F(msg, status_needs_read_rights_except_by_index_any)
{
	int id = (int)ksys_msgget(IPC_PRIVATE, 0600);
	ASSERT_EQ(send(id, 1, "x"), 0);
	become(user_cred(1000, 1000));
	struct msqid_ds64 ds;
	EXPECT_EQ(stat64(id, &ds), -EACCES);
	EXPECT_EQ(stat64(0, &ds, MSG_STAT_IDX), -EACCES);
	EXPECT_EQ(stat64(0, &ds, MSG_STAT_IDX_ANY), id);
	EXPECT_EQ(ds.msg_qnum, 1u);
	EXPECT_EQ(send(id, 1, "x"), -EACCES);
	EXPECT_EQ(recv(id, 10, 0, IPC_NOWAIT), -EACCES);
}

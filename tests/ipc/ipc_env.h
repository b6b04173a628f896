/*
 * What the System V IPC tests share: credentials and simulated user memory
 * (cred_env.h), /proc, tasks that sleep in the calls, the start-up of the
 * initial namespace done once, and tables put back empty after each test.
 * Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "../kernel/cred_env.h"
#include "../fs/proc/proc_env.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/msg.h>
#include <zelvo/sem.h>
#include <zelvo/shm.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched/task.h>
#include <uapi/msg.h>

static inline void ipc_test_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	ktest_proc_boot();
	ktest_sched_boot();
	shm_init_ns(&init_ipc_ns);
	ASSERT_EQ(init_mqueue_fs(), 0);
	ASSERT_EQ(ipc_init(), 0);
	// The first mount of /proc starts workers that stay: before any test counts tasks.
	proc_test_read_file("sysvipc/msg");
	cred_test_drain();
}

class IpcTest : public CredTest {
protected:
	static void SetUpTestSuite()
	{
		// The VFS hashes come from boot memory: before anything else boots.
		ktest_proc_boot();
		CredTest::SetUpTestSuite();
		ipc_test_boot();
	}
	void TearDown() override
	{
		ktest_run_tasks();
		if (current->nsproxy != &init_nsproxy) {
			refcount_inc(&init_nsproxy.count);
			task_switch_nsproxy(current, &init_nsproxy);
		}
		// Every test starts from empty tables with the default limits.
		msg_exit_ns(&init_ipc_ns);
		msg_init_ns(&init_ipc_ns);
		sem_exit_ns(&init_ipc_ns);
		sem_init_ns(&init_ipc_ns);
		shm_exit_ns(&init_ipc_ns);
		shm_init_ns(&init_ipc_ns);
		init_ipc_ns.mq_queues_max = 256;
		init_ipc_ns.mq_msg_max = init_ipc_ns.mq_msg_default = 10;
		init_ipc_ns.mq_msgsize_max = init_ipc_ns.mq_msgsize_default = 8192;
		ipc_mni = 32768;
		ipc_mni_shift = 15;
		ipc_min_cycle = 64;
		cred_test_drain();
		ipc_ns_flush_free();
		cred_test_drain();
		CredTest::TearDown();
	}
	// An address in the user range whose page is absent.
	static void __user *bad_uptr()
	{
		host_user_set_pages(uaddr(0xfe000), 4096, HOST_USER_ABSENT);
		return uptr<void>(0xfe000);
	}
	static struct ipc_namespace *ns() { return current->nsproxy->ipc_ns; }
	static struct ipc_ids *msg_table() { return &ns()->ids[IPC_MSG_IDS]; }

	// A message in user memory at off: the type, then the text.
	static void __user *put_msg(unsigned long off, long type, const std::string &text)
	{
		s32 t = (s32)type;
		memcpy(uptr<char>(off), &t, 4);
		memcpy(uptr<char>(off) + 4, text.data(), text.size());
		return uptr<void>(off);
	}
	static long send(int id, long type, const std::string &text, int flags = IPC_NOWAIT, unsigned long off = 0)
	{
		return ksys_msgsnd(id, put_msg(off, type, text), text.size(), flags);
	}
	// Receives into user memory at off; the type and text land in *type and *text.
	static long recv(int id, size_t size, long type, int flags, long *got_type = nullptr,
			 std::string *text = nullptr, unsigned long off = 0x80000)
	{
		long n = ksys_msgrcv(id, uptr<void>(off), size, type, flags);
		if (n >= 0) {
			if (got_type)
				*got_type = *uptr<s32>(off);
			if (text)
				*text = std::string(uptr<char>(off) + 4, (size_t)n);
		}
		return n;
	}
	static int stat64(int id, struct msqid_ds64 *ds, int cmd = IPC_STAT)
	{
		long r = ksys_msgctl(id, cmd, uptr<void>(0xf0000), IPC_LAYOUT64);
		memcpy(ds, uptr<void>(0xf0000), sizeof(*ds));
		return (int)r;
	}
	// The boot task joins a fresh IPC namespace, as unshare(CLONE_NEWIPC) would.
	static int unshare_ipc()
	{
		struct nsproxy *n = nullptr;
		int err = nsproxy_unshare(DUP_NEWIPC, &n, nullptr, nullptr);
		if (!err)
			task_switch_nsproxy(current, n);
		return err;
	}
};

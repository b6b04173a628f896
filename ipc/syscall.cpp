// The multiplexed ipc() call, routing each of its calls to the System V
// entry it names, and the start-up of System V IPC in the initial namespace.
#include <zelvo/msg.h>
#include <zelvo/sem.h>
#include <zelvo/shm.h>
#include <zelvo/syscalls.h>
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

enum {
	IPCOP_SEMOP = 1,
	IPCOP_SEMGET = 2,
	IPCOP_SEMCTL = 3,
	IPCOP_SEMTIMEDOP = 4,
	IPCOP_MSGSND = 11,
	IPCOP_MSGRCV = 12,
	IPCOP_MSGGET = 13,
	IPCOP_MSGCTL = 14,
	IPCOP_SHMAT = 21,
	IPCOP_SHMDT = 22,
	IPCOP_SHMGET = 23,
	IPCOP_SHMCTL = 24,
};

long ksys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void __user *ptr, long fifth)
{
	int version = (int)(call >> 16);
	call &= 0xffff;

	switch (call) {
	case IPCOP_SEMOP:
		return do_semtimedop(first, (struct sembuf __user *)ptr, (unsigned int)second, nullptr);
	case IPCOP_SEMTIMEDOP:
		return compat_ksys_semtimedop(first, (struct sembuf __user *)ptr, (unsigned int)second,
					      (const void __user *)(unsigned long)fifth);
	case IPCOP_SEMGET:
		return ksys_semget(first, (int)second, (int)third);
	case IPCOP_SEMCTL: {
		u32 word;
		if (!ptr)
			return -EINVAL;
		if (copy_from_user(&word, ptr, sizeof(word)))
			return -EFAULT;
		int cmd = (int)third;
		int layout = ipc_parse_layout(&cmd);
		return ksys_semctl(first, (int)second, cmd, word, layout);
	}
	case IPCOP_MSGSND:
		return ksys_msgsnd(first, ptr, (size_t)second, (int)third);
	case IPCOP_MSGRCV:
		if (version == 0) {
			struct msgrcv_args args;
			if (!ptr)
				return -EINVAL;
			if (copy_from_user(&args, ptr, sizeof(args)))
				return -EFAULT;
			return ksys_msgrcv(first, (void __user *)(unsigned long)args.msgp, (size_t)second, args.msgtyp,
					   (int)third);
		}
		return ksys_msgrcv(first, ptr, (size_t)second, fifth, (int)third);
	case IPCOP_MSGGET:
		return ksys_msgget(first, (int)second);
	case IPCOP_MSGCTL: {
		int cmd = (int)second;
		int layout = ipc_parse_layout(&cmd);
		return ksys_msgctl(first, cmd, ptr, layout);
	}
	case IPCOP_SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long raddr;
		long err = do_shmat(first, (char __user *)ptr, (int)second, &raddr);
		if (err)
			return err;
		u32 addr32 = (u32)raddr;
		return copy_to_user((void __user *)third, &addr32, sizeof(addr32)) ? -EFAULT : 0;
	}
	case IPCOP_SHMDT:
		return ksys_shmdt((char __user *)ptr);
	case IPCOP_SHMGET:
		return ksys_shmget(first, (size_t)second, (int)third);
	case IPCOP_SHMCTL: {
		int cmd = (int)second;
		int layout = ipc_parse_layout(&cmd);
		return ksys_shmctl(first, cmd, ptr, layout);
	}
	}
	return -ENOSYS;
}

long sys_semget(struct pt_regs *regs) { return ksys_semget((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5]); }

long sys_semctl(struct pt_regs *regs)
{
	return ksys_semctl((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5], regs->gpr[6], IPC_LAYOUT64);
}

long sys_semtimedop(struct pt_regs *regs)
{
	return ksys_semtimedop((int)regs->gpr[3], (struct sembuf __user *)regs->gpr[4], (unsigned int)regs->gpr[5],
			       (const void __user *)regs->gpr[6]);
}

long sys_shmget(struct pt_regs *regs) { return ksys_shmget((int)regs->gpr[3], (size_t)regs->gpr[4], (int)regs->gpr[5]); }

long sys_shmctl(struct pt_regs *regs)
{
	return ksys_shmctl((int)regs->gpr[3], (int)regs->gpr[4], (void __user *)regs->gpr[5], IPC_LAYOUT64);
}

long sys_shmat(struct pt_regs *regs)
{
	unsigned long raddr;
	long err = do_shmat((int)regs->gpr[3], (char __user *)regs->gpr[4], (int)regs->gpr[5], &raddr);
	if (err)
		return err;
	// An attach address can look like an error number.
	force_successful_syscall_return();
	return (long)raddr;
}

long sys_shmdt(struct pt_regs *regs) { return ksys_shmdt((char __user *)regs->gpr[3]); }

long sys_ipc(struct pt_regs *regs)
{
	return ksys_ipc((unsigned int)regs->gpr[3], (int)regs->gpr[4], regs->gpr[5], regs->gpr[6],
			(void __user *)regs->gpr[7], (long)regs->gpr[8]);
}

static int ipc_ns_init(void)
{
	shm_init_ns(&init_ipc_ns);
	return 0;
}
pure_initcall(ipc_ns_init);

int ipc_init(void)
{
	proc_mkdir("sysvipc", nullptr);
	sem_init_ns(&init_ipc_ns);
	ipc_proc_register("sysvipc/sem", sem_proc_header, IPC_SEM_IDS, sysvipc_sem_proc_show);
	msg_init_ns(&init_ipc_ns);
	ipc_proc_register("sysvipc/msg", msg_proc_header, IPC_MSG_IDS, sysvipc_msg_proc_show);
	ipc_proc_register("sysvipc/shm", shm_proc_header, IPC_SHM_IDS, sysvipc_shm_proc_show);
	if (!setup_ipc_sysctls(&init_ipc_ns)) {
		pr_warn("ipc sysctl registration failed\n");
		return -ENOMEM;
	}
	return 0;
}
device_initcall(ipc_init);

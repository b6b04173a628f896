// Socket-level control messages written into a receive's control buffer.
#include <net/scm.h>
#include <zelvo/socket.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/math64.h>
#include <zelvo/net.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fcntl.h>
#include <zelvo/slab.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/user.h>
#include <zelvo/user_namespace.h>
#include <zelvo/bug.h>
#include <net/af_unix.h>
#include <uapi/socket_numbers.h>

// Moves socket control messages between a control buffer and a scm_cookie, which owns a list of
// files and a pid reference until they are delivered or dropped. On the sending side __scm_send
// walks the buffer, lets scm_fp_copy gather files and scm_check_creds judge claimed ids, and
// releases the whole cookie on an error. On the receiving side scm_recv_unix writes credentials,
// then files, then a pidfd, and gives up the cookie's references. Each message written moves the
// buffer pointer on and shrinks msg_controllen, so successive calls append behind one another.
#define CMSG_HDR_LEN ((unsigned int)sizeof(struct cmsghdr))

// Takes a pid reference that the cookie then owns; scm_recv_unix drops it with put_pid. The real
// uid and gid are recorded, not the effective ones.
void scm_set_current_creds(struct scm_cookie *scm)
{
	const struct cred *cred = current_cred();

	scm->pid = get_task_pid(current, PIDTYPE_TGID);
	scm->creds.pid = (u32)task_tgid_vnr(current);
	scm->creds.uid = cred->uid;
	scm->creds.gid = cred->gid;
}

// Adds one message's files to the cookie's list, creating it when needed, so several SCM_RIGHTS
// messages share one limit. The caller must have checked that len covers the header, or the
// unsigned subtraction would wrap. Files taken before a failure stay counted in the list, and the
// error path of __scm_send releases them.
static int scm_fp_copy(const u8 *cmsg, u32 len, struct scm_fp_list **fplp)
{
	// Leftover bytes that do not fill an int are ignored: with a 12-byte header, a len of 22
	// leaves 10 bytes and gives 2 descriptors.
	int num = (int)((len - CMSG_HDR_LEN) / sizeof(int));
	struct scm_fp_list *fpl = *fplp;

	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	if (!fpl) {
		fpl = (struct scm_fp_list *)kmalloc(sizeof(*fpl), GFP_KERNEL_ACCOUNT);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->count_unix = 0;
		fpl->max = SCM_MAX_FD;
		fpl->inflight = false;
		fpl->dead = false;
		fpl->edges = nullptr;
		INIT_LIST_HEAD(&fpl->vertices);
		fpl->user = nullptr;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int fd = (int)get_unaligned_be32(cmsg + CMSG_HDR_LEN + 4 * i);
		struct file *file = fd < 0 ? nullptr : fget_raw((unsigned int)fd);

		if (!file)
			return -EBADF;
		if (unix_get_socket(file))
			fpl->count_unix++;
		fpl->fp[fpl->count++] = file;
	}
	if (!fpl->user)
		fpl->user = get_uid(current_user());
	return num;
}

// Each claimed id must pass on its own: the pid is the caller's or CAP_SYS_ADMIN is held, the uid
// is the real, effective or saved one or CAP_SETUID is held, and the gid likewise with CAP_SETGID.
// An id without a mapping in the caller's namespace gives -EINVAL before that.
static int scm_check_creds(const struct ucred *creds)
{
	const struct cred *cred = current_cred();
	kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	kgid_t gid = make_kgid(cred->user_ns, creds->gid);

	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	if ((creds->pid == task_tgid_vnr(current) || ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	    ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
	     ns_capable(cred->user_ns, CAP_SETUID)) &&
	    ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
	     ns_capable(cred->user_ns, CAP_SETGID)))
		return 0;
	return -EPERM;
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	const u8 *c = (const u8 *)msg->msg_control;
	unsigned int left = msg->msg_controllen;
	int err;

	while (left >= CMSG_HDR_LEN) {
		u32 len = get_unaligned_be32(c);

		// Preset on every turn, because the bare jumps to error rely on it and an earlier
		// SCM_RIGHTS message leaves a positive count in err.
		err = -EINVAL;
		if (len < CMSG_HDR_LEN || len > left)
			goto error;
		if ((int)get_unaligned_be32(c + 4) != SOL_SOCKET)
			goto next;
		switch ((int)get_unaligned_be32(c + 8)) {
		case SCM_RIGHTS:
			if (!sock->ops || sock->ops->family != AF_UNIX)
				goto error;
			err = scm_fp_copy(c, len, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS: {
			struct ucred creds;

			if (len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			creds.pid = (int)get_unaligned_be32(c + CMSG_HDR_LEN);
			creds.uid = get_unaligned_be32(c + CMSG_HDR_LEN + 4);
			creds.gid = get_unaligned_be32(c + CMSG_HDR_LEN + 8);
			err = scm_check_creds(&creds);
			if (err)
				goto error;
			p->creds.pid = (u32)creds.pid;
			// The lookup is skipped when the cookie already holds this pid. The old reference goes
			// only after the new one is found, so a failed lookup leaves a valid pid for
			// scm_destroy.
			if (!p->pid || pid_vnr(p->pid) != creds.pid) {
				struct pid *pid = find_get_pid(creds.pid);
				err = -ESRCH;
				if (!pid)
					goto error;
				put_pid(p->pid);
				p->pid = pid;
			}
			err = -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), creds.uid);
			kgid_t gid = make_kgid(current_user_ns(), creds.gid);
			if (!uid_valid(uid) || !gid_valid(gid))
				goto error;
			p->creds.uid = uid;
			p->creds.gid = gid;
			break;
		}
		default:
			goto error;
		}
next:
		{
			u32 step = CMSG_ALIGN(len);
			// Leaves the while loop. Comparing before subtracting keeps left from wrapping when
			// the last message comes without its padding.
			if (step >= left)
				break;
			c += step;
			left -= step;
		}
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
error:
	scm_destroy(p);
	return err;
}

// Needs a non-null scm->fp. The cookie lets go of the list first, so it never points at freed
// memory.
void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;

	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	free_uid(fpl->user);
	kfree(fpl);
}

// The copy takes its own reference on each file and on the user, so either list can be destroyed
// first. Null comes back both for a null input and for a failed allocation.
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	if (!fpl)
		return nullptr;
	// Only the used slots are allocated: a list of 3 files gets room for 3 pointers. That is why
	// max is lowered to count below.
	size_t size = offsetof(struct scm_fp_list, fp) + sizeof(fpl->fp[0]) * (size_t)fpl->count;
	struct scm_fp_list *n = (struct scm_fp_list *)kmalloc(size, GFP_KERNEL_ACCOUNT);
	if (!n)
		return nullptr;
	memcpy(n, fpl, size);
	for (int i = 0; i < fpl->count; i++)
		get_file(fpl->fp[i]);
	n->max = n->count;
	n->inflight = false;
	// The byte copy brought over the original's edges pointer and list links, which belong to that
	// list alone, so they start afresh.
	n->edges = nullptr;
	INIT_LIST_HEAD(&n->vertices);
	n->user = get_uid(fpl->user);
	return n;
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	unsigned int left = msg->msg_controllen;
	int fdmax = 0, i = 0;

	if (WARN_ONCE(!msg->msg_control_is_user, "net/core/scm: files passed into a kernel control buffer\n")) {
		// Still release the list, so no file stays referenced.
		__scm_destroy(scm);
		return;
	}
	u8 __user *cm = (u8 __user *)msg->msg_control_user;
	unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	// The test keeps the subtraction from wrapping on a short buffer. With a 12-byte header and 22
	// bytes left, fdmax becomes 2.
	if (left > CMSG_HDR_LEN)
		fdmax = (int)((left - CMSG_HDR_LEN) / sizeof(int));
	if (fdmax > scm->fp->count)
		fdmax = scm->fp->count;
	for (; i < fdmax; i++) {
		int err = receive_fd_user(scm->fp->fp[i], (int __user *)(cm + CMSG_HDR_LEN) + i, o_flags);
		if (err < 0)
			break;
	}
	// The header is written after the descriptors because i, the number really installed, is known
	// only now. With none installed, no message is written and the buffer does not advance.
	if (i > 0) {
		u8 hdr[CMSG_HDR_LEN];
		unsigned int cmlen = CMSG_HDR_LEN + (unsigned int)i * sizeof(int);

		put_unaligned_be32(cmlen, hdr);
		put_unaligned_be32(SOL_SOCKET, hdr + 4);
		put_unaligned_be32(SCM_RIGHTS, hdr + 8);
		if (!copy_to_user(cm, hdr, sizeof(hdr))) {
			unsigned int step = CMSG_ALIGN(cmlen);
			if (step > left)
				step = left;
			msg->msg_control_user = cm + step;
			msg->msg_controllen = left - step;
		}
	}
	if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	// Installed files hold their own references now; the rest close here.
	__scm_destroy(scm);
}

// Truncation sets MSG_CTRUNC and still returns 0; only a failed copy to user memory gives -EFAULT,
// and then the buffer position stays as it was.
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	unsigned int left = msg->msg_controllen;
	u8 hdr[sizeof(struct cmsghdr)];

	if (!msg->msg_control || left < sizeof(struct cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	unsigned int need = (unsigned int)sizeof(struct cmsghdr) + (unsigned int)len;
	// With a 12-byte header, 12 bytes of data and 20 bytes left, need drops to 20 and 8 bytes of
	// data are copied.
	if (left < need) {
		msg->msg_flags |= MSG_CTRUNC;
		need = left;
	}
	unsigned int data_len = need - (unsigned int)sizeof(struct cmsghdr);
	// The header says the length actually written, so a reader never runs past the buffer.
	put_unaligned_be32(need, hdr);
	put_unaligned_be32((u32)level, hdr + 4);
	put_unaligned_be32((u32)type, hdr + 8);
	if (msg->msg_control_is_user) {
		u8 __user *dst = (u8 __user *)msg->msg_control_user;

		check_object_size(data, data_len, true);
		if (!access_ok(dst, need) || copy_to_user(dst, hdr, sizeof(hdr)) ||
		    copy_to_user(dst + sizeof(hdr), data, data_len))
			return -EFAULT;
	} else {
		memcpy(msg->msg_control, hdr, sizeof(hdr));
		memcpy((u8 *)msg->msg_control + sizeof(hdr), data, data_len);
	}
	unsigned int step = CMSG_ALIGN(need);
	// Alignment may carry the step past the end of the buffer, so it is capped and msg_controllen
	// stops at 0.
	if (step > left)
		step = left;
	msg->msg_control = (u8 *)msg->msg_control + step;
	msg->msg_controllen = left - step;
	return 0;
}

void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct scm_timestamping_internal *tss)
{
	u8 buf[48];

	// Three 16-byte pairs fill the 48 bytes; the last has sec at offset 32 and rem at 40, widened
	// with its sign.
	for (int i = 0; i < 3; i++) {
		s32 rem;
		s64 sec = scm_stamp_split(tss->ts[i], &rem);

		put_unaligned_be64((u64)sec, buf + 16 * i);
		put_unaligned_be64((u64)(s64)rem, buf + 16 * i + 8);
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(buf), buf);
}

void put_cmsg_scm_timestamping(struct msghdr *msg, const struct scm_timestamping_internal *tss)
{
	u8 buf[24];

	for (int i = 0; i < 3; i++) {
		s32 rem;
		s64 sec = scm_stamp_split(tss->ts[i], &rem);

		// This layout keeps just the low 32 bits of sec, in pairs of 8 bytes.
		put_unaligned_be32((u32)sec, buf + 8 * i);
		put_unaligned_be32((u32)rem, buf + 8 * i + 4);
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(buf), buf);
}

void scm_recv_unix(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	(void)flags;
	bool passcred = test_bit(SOCK_PASSCRED, &sock->flags);
	bool passpidfd = test_bit(SOCK_PASSPIDFD, &sock->flags);

	if (!msg->msg_control) {
		if (passcred || passpidfd || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (passcred) {
		struct user_namespace *ns = current_user_ns();
		u8 creds[12];

		put_unaligned_be32(scm->creds.pid, creds);
		put_unaligned_be32(from_kuid_munged(ns, scm->creds.uid), creds + 4);
		put_unaligned_be32(from_kgid_munged(ns, scm->creds.gid), creds + 8);
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), creds);
	}
	if (scm->fp)
		scm_detach_fds(msg, scm);
	if (passpidfd) {
		// Checked before the pidfd is prepared, so none is made for a message that would be cut
		// short.
		if (msg->msg_controllen < CMSG_HDR_LEN + sizeof(int)) {
			msg->msg_flags |= MSG_CTRUNC;
		} else if (scm->pid) {
			struct file *pidfd_file = nullptr;
			int pidfd = pidfd_prepare_file(scm->pid, 0, &pidfd_file);
			u8 word[4];

			put_unaligned_be32((u32)pidfd, word);
			// The file is installed only once its number is in the buffer, since an installed
			// descriptor is visible to the whole process. On failure the reserved number and the
			// file are both given back.
			if (put_cmsg(msg, SOL_SOCKET, SCM_PIDFD, sizeof(word), word)) {
				if (pidfd_file) {
					put_unused_fd((unsigned int)pidfd);
					fput(pidfd_file);
				}
			} else if (pidfd_file) {
				fd_install((unsigned int)pidfd, pidfd_file);
			}
		}
	}
	put_pid(scm->pid);
	scm->pid = nullptr;
}

// One round of System V message-queue traffic for the soak: two private
// queues, a child that takes each message from the first and echoes it on
// the second under its reply type, and a parent that sends COUNT messages
// of changing types and sizes (a queue's byte limit is met now and then,
// so both sides block on it) and takes each echo by its type, checking its
// size and bytes. Prints what went wrong and exits 1 on the first fault;
// exits 0 with the queues removed and the child reaped.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_TEXT 4000
#define REPLY 1000

struct msg {
	long type;
	unsigned char text[MAX_TEXT];
};

// The bytes of message i: its number spread over its length, so that a
// message delivered in the wrong order or cut short shows.
static size_t fill(struct msg *m, unsigned i)
{
	size_t len = 1 + (i * 997u) % MAX_TEXT;

	m->type = 1 + i % 7;
	for (size_t k = 0; k < len; k++)
		m->text[k] = (unsigned char)(i * 31u + k);
	return len;
}

static int child(int q, int r, unsigned count)
{
	static struct msg m;

	for (unsigned i = 0; i < count; i++) {
		ssize_t n = msgrcv(q, &m, MAX_TEXT, 0, 0);
		if (n < 0) {
			printf("soak_msgq: child msgrcv %u: %s\n", i, strerror(errno));
			return 1;
		}
		m.type += REPLY;
		if (msgsnd(r, &m, (size_t)n, 0) < 0) {
			printf("soak_msgq: child msgsnd %u: %s\n", i, strerror(errno));
			return 1;
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	static struct msg out, in;
	unsigned count = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 0) : 1000;
	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	int r = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	int bad = 0;

	if (q < 0 || r < 0) {
		printf("soak_msgq: msgget: %s\n", strerror(errno));
		if (q >= 0)
			msgctl(q, IPC_RMID, NULL);
		return 1;
	}
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0) {
		printf("soak_msgq: fork: %s\n", strerror(errno));
		msgctl(q, IPC_RMID, NULL);
		msgctl(r, IPC_RMID, NULL);
		return 1;
	}
	if (pid == 0)
		_exit(child(q, r, count));

	// The sender runs up to eight messages ahead of the echoes; messages i
	// and i+7 share a type, and the older one's echo is the first of it.
	unsigned sent = 0, got = 0;
	while (got < count && !bad) {
		while (sent < count && sent < got + 8) {
			size_t len = fill(&out, sent);
			if (msgsnd(q, &out, len, 0) < 0) {
				printf("soak_msgq: msgsnd %u: %s\n", sent, strerror(errno));
				bad = 1;
				break;
			}
			sent++;
		}
		if (bad)
			break;
		// The echo of the oldest message still out, by its reply type.
		size_t len = fill(&out, got);
		ssize_t n = msgrcv(r, &in, MAX_TEXT, out.type + REPLY, 0);
		if (n < 0) {
			printf("soak_msgq: msgrcv %u: %s\n", got, strerror(errno));
			bad = 1;
		} else if ((size_t)n != len || memcmp(in.text, out.text, len) != 0) {
			printf("soak_msgq: echo %u: %zd bytes, expected %zu, or other bytes\n", got, n, len);
			bad = 1;
		}
		got++;
	}
	if (bad)
		kill(pid, SIGKILL);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid) {
		printf("soak_msgq: waitpid: %s\n", strerror(errno));
		bad = 1;
	} else if (!bad && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
		printf("soak_msgq: child ended with status 0x%x\n", status);
		bad = 1;
	}
	int queues[2] = {q, r};
	for (int k = 0; k < 2; k++) {
		struct msqid_ds ds;
		if (!bad && msgctl(queues[k], IPC_STAT, &ds) == 0 && ds.msg_qnum != 0) {
			printf("soak_msgq: %lu messages left on queue %d\n", (unsigned long)ds.msg_qnum, k);
			bad = 1;
		}
		if (msgctl(queues[k], IPC_RMID, NULL) < 0) {
			printf("soak_msgq: msgctl IPC_RMID: %s\n", strerror(errno));
			bad = 1;
		}
	}
	return bad;
}

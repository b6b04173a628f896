// AF_UNIX names from user mode on the tmpfs root: a stream listener bound
// to /u.sock, a socket with the abstract name "zelvo" and one named
// automatically, which connects to the listener; the listener accepts,
// the client reads the listener's credentials. Then the /proc/net/unix
// lines of the three names, each without its sock address (which the
// pointer-hiding rules may show or hide).
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0

static char text[8192];

static int fail(const char *what, long r)
{
	printf("unix: %s %ld\n", what, r);
	return 1;
}

// The lines of the table whose name is name and whose flags say listening
// or not, each after its "address: ".
static int print_kind(const char *name, int listening)
{
	size_t name_len = strlen(name);
	int found = 0;

	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char *fields = line;
		while (fields < end && *fields != ':')
			fields++;
		// "address: refcount protocol flags ...": the flags start 20 bytes after the colon.
		int is_listener = end - fields > 26 && !strncmp(fields + 20, "00010000", 8);
		if (end - line > (long)name_len + 1 && end[-(long)name_len - 1] == ' ' &&
		    !strncmp(end - name_len, name, name_len) && is_listener == listening) {
			char saved = *end;
			*end = '\0';
			printf("unix: proc %s\n", fields + 2);
			*end = saved;
			found++;
		}
		line = *end ? end + 1 : end;
	}
	return found;
}

// Every line of the table whose name is name: listeners first, so that the
// order does not follow the buckets'.
static int print_lines(const char *name) { return print_kind(name, 1) + print_kind(name, 0); }

int main(void)
{
	struct sockaddr_un path = {AF_UNIX, "/u.sock"}, abstract = {AF_UNIX, "\0zelvo"}, name = {AF_UNIX, ""};
	socklen_t path_len = 2 + sizeof("/u.sock"), abstract_len = 2 + 6, name_len = sizeof(name);
	struct ucred cred;
	socklen_t cred_len = sizeof(cred);
	long r;

	int listener = socket(AF_UNIX, SOCK_STREAM, 0);
	int named = socket(AF_UNIX, SOCK_STREAM, 0);
	int client = socket(AF_UNIX, SOCK_STREAM, 0);
	if (listener < 0 || named < 0 || client < 0)
		return fail("socket", listener < 0 ? listener : named < 0 ? named : client);
	if ((r = bind(listener, (struct sockaddr *)&path, path_len)) || (r = listen(listener, 4)))
		return fail("path bind or listen", r);
	if ((r = bind(named, (struct sockaddr *)&abstract, abstract_len)))
		return fail("abstract bind", r);
	if ((r = bind(client, (struct sockaddr *)&name, 2)) || (r = getsockname(client, (struct sockaddr *)&name, &name_len)))
		return fail("automatic bind", r);
	if (name_len != 8 || name.sun_path[0])
		return fail("automatic name length", name_len);
	if ((r = connect(client, (struct sockaddr *)&path, path_len)))
		return fail("connect", r);
	int accepted = accept4(listener, NULL, NULL, 0);
	if (accepted < 0)
		return fail("accept", accepted);
	if ((r = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len)))
		return fail("SO_PEERCRED", r);

	char auto_name[7] = {'@'};
	memcpy(auto_name + 1, name.sun_path + 1, 5);
	auto_name[6] = '\0';
	printf("unix: path %s abstract @%s auto %s peer uid %d accept ok\n", path.sun_path, abstract.sun_path + 1,
	       auto_name, (int)cred.uid);

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	long fd = syscall(5, "/proc/net/unix", O_RDONLY, 0);
	if (fd < 0)
		return fail("open /proc/net/unix", fd);
	size_t have = 0;
	long n;
	while (have < sizeof(text) - 1 && (n = read((int)fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += (size_t)n;
	close((int)fd);
	text[have] = '\0';
	int lines = print_lines("/u.sock") + print_lines("@zelvo") + print_lines(auto_name);
	return lines == 4 ? 0 : fail("lines", lines);
}

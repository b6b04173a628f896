// Interpreter scripts: a file starting with "#!" names the program that
// runs it, with at most one argument, on its first line.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/string.h>

static bool script_blank(char c) { return c == ' ' || c == '\t'; }
static bool script_terminator(char c) { return script_blank(c) || !c; }

// The first character in [p, end] that is (or is not) a blank.
static char *script_find(char *p, char *end, bool want_blank)
{
	for (; p <= end; p++)
		if (script_blank(*p) == want_blank)
			return p;
	return nullptr;
}

static char *script_find_terminator(char *p, char *end)
{
	for (; p <= end; p++)
		if (script_terminator(*p))
			return p;
	return nullptr;
}

static int load_script(struct binprm *bprm)
{
	char *buf = bprm->buf, *buf_end = bprm->buf + BINPRM_BUF_SIZE - 1;
	char *i_name, *i_sep, *i_arg = nullptr, *i_end;

	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	i_end = (char *)memchr(buf, '\n', BINPRM_BUF_SIZE);
	if (!i_end) {
		// A line longer than the buffer: accepted only when the whole
		// interpreter name fits, the argument is cut at the end.
		char *p = script_find(buf + 2, buf_end, false);
		if (!p)
			return -ENOEXEC;
		if (!script_find_terminator(p, buf_end))
			return -ENOEXEC;
		i_end = buf_end;
	}
	while (i_end > buf + 2 && script_blank(i_end[-1]))
		i_end--;
	i_name = script_find(buf + 2, i_end, false);
	if (!i_name || i_name == i_end)
		return -ENOEXEC;
	i_sep = script_find_terminator(i_name, i_end);
	if (i_sep && *i_sep)
		i_arg = script_find(i_sep, i_end, false);
	if (i_arg == i_end)
		i_arg = nullptr;

	// The name the script was found by will be gone once the old image is.
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	int ret = remove_arg_zero(bprm);
	if (ret)
		return ret;
	ret = copy_string_kernel(bprm->interp, bprm);
	if (ret < 0)
		return ret;
	bprm->argc++;
	*i_end = 0;
	if (i_arg) {
		*i_sep = 0;
		ret = copy_string_kernel(i_arg, bprm);
		if (ret < 0)
			return ret;
		bprm->argc++;
	} else if (i_sep) {
		*i_sep = 0;
	}
	ret = copy_string_kernel(i_name, bprm);
	if (ret)
		return ret;
	bprm->argc++;
	ret = bprm_change_interp(i_name, bprm);
	if (ret < 0)
		return ret;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->interpreter = file;
	return 0;
}

static struct binfmt script_format = {
	.load_binary = load_script,
};

int init_script_binfmt(void)
{
	// Scripts are tried before every other format, whatever the link order.
	__register_binfmt(&script_format, 1);
	return 0;
}
core_initcall(init_script_binfmt);

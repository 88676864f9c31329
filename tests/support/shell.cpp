/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace qova::test {

ShellResult RunShell(const std::string &command)
{
	ShellResult r;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		r.out.append(buf, n);
	int status = pclose(p);
	// A shell ended by a signal has no exit code and gives -1.
	r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::string Shell(const std::string &command)
{
	return RunShell(command).out;
}

} // namespace qova::test

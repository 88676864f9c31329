/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/control.h"

#include <sys/auxv.h>
#include <unistd.h>

#include "internal/api.h"
#include "internal/paths.h"

namespace qova {

namespace {

/*
 * What a set-id caller hands the control script: a fixed PATH and nothing
 * else, so neither QOVATC_* overrides nor the caller's PATH choose what
 * runs with the caller's privileges.
 */
char kSafePath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char *kCleanEnvironment[] = {kSafePath, nullptr};

/*
 * The platform's exec passes the process environment on; for the length
 * of one call the process environment is the clean one. The library has no
 * threads of its own, and the caller's own environment is back on return.
 */
int ExecWith(char **env, const char *script, const char *verb, const char *arg)
{
	char **saved = environ;
	environ = env;
	int r = MOKUCExec(script, verb, arg, nullptr, nullptr);
	environ = saved;
	return r;
}

} // namespace

int RunControlScript(const char *verb, const char *arg)
{
	return RunControlScript(verb, arg, getauxval(AT_SECURE) != 0);
}

int RunControlScript(const char *verb, const char *arg, bool setId)
{
	char script[kPathMax];
	/* a root so long that the path does not fit cannot name the script */
	if (!SystemPath(script, sizeof script, "/usr/qova/bin/qovatc_common"))
		return -1;
	if (setId)
		return ExecWith(kCleanEnvironment, script, verb, arg);
	return MOKUCExec(script, verb, arg, nullptr, nullptr);
}

} // namespace qova

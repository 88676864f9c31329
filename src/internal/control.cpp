/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/control.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

/*
 * A set-id caller with the effective uid 0 runs the script as root in full.
 * sh (dash, and bash without -p) drops to the real ids when they differ from
 * the effective ones, and the script would then apply nothing. For the
 * length of one call the real uid and gid are the effective ones; the
 * caller's are back on return. Only root can set them back, so nothing is
 * changed for another effective uid. The ids are the process's, shared by
 * its threads; they gain no privilege by it, as the effective ids stay.
 */
class RealIdsAsEffective {
public:
	RealIdsAsEffective()
	{
		uid_t euid = 0, suid = 0;
		gid_t egid = 0, sgid = 0;
		if (getresuid(&ruid_, &euid, &suid) != 0 || getresgid(&rgid_, &egid, &sgid) != 0)
			return;
		if (euid != 0 || (ruid_ == euid && rgid_ == egid))
			return;
		int saved = errno;
		if (setresgid(egid, static_cast<gid_t>(-1), static_cast<gid_t>(-1)) == 0) {
			if (setresuid(euid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0)
				changed_ = true;
			else
				setresgid(rgid_, static_cast<gid_t>(-1), static_cast<gid_t>(-1));
		}
		errno = saved;
	}
	~RealIdsAsEffective()
	{
		if (!changed_)
			return;
		int saved = errno;
		/* the uid first: setting the gid back needs the privilege the effective uid 0 gives */
		if (setresuid(ruid_, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0 ||
		    setresgid(rgid_, static_cast<gid_t>(-1), static_cast<gid_t>(-1)) != 0)
			abort(); /* a caller left with other real ids than its own must not go on */
		errno = saved;
	}
	RealIdsAsEffective(const RealIdsAsEffective &) = delete;
	RealIdsAsEffective &operator=(const RealIdsAsEffective &) = delete;

private:
	uid_t ruid_ = 0;
	gid_t rgid_ = 0;
	bool changed_ = false;
};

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
	if (setId) {
		RealIdsAsEffective ids;
		return ExecWith(kCleanEnvironment, script, verb, arg);
	}
	return MOKUCExec(script, verb, arg, nullptr, nullptr);
}

} // namespace qova

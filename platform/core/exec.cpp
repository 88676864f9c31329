/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Program execution without a shell. A close-on-exec pipe carries the errno
 * of a failed exec back to the parent, so "cannot start" is never mistaken
 * for an exit status such as 127.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_exec";

/* Only async-signal-safe calls: the caller may have other threads. */
[[noreturn]] void Child(const char *prog, char *const argv[], int report)
{
	/* a descriptor the caller forgot to mark close-on-exec stays out */
	if (close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
		for (int fd = 3; fd < 65536; fd++)
			if (fd != report)
				fcntl(fd, F_SETFD, FD_CLOEXEC);
	}
	/* the program starts with default signal handling, as from init */
	struct sigaction dfl{};
	dfl.sa_handler = SIG_DFL;
	for (int sig = 1; sig < NSIG; sig++)
		sigaction(sig, &dfl, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);

	execv(prog, argv);
	int err = errno;
	ssize_t ignored = write(report, &err, sizeof err);
	(void)ignored;
	_exit(127);
}

} // namespace

extern "C" {

/* -1: the program could not be started (or waited for); -2: it died from a signal. */
int MOKUCExec(const char *prog, const char *arg1, const char *arg2, const char *arg3,
	      const char *arg4)
{
	if (!prog || !*prog) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	const char *argv[6] = {prog, nullptr, nullptr, nullptr, nullptr, nullptr};
	const char *args[4] = {arg1, arg2, arg3, arg4};
	for (int i = 0; i < 4 && args[i]; i++)
		argv[i + 1] = args[i];

	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		QOVA_PERR(kErrOpen);
		return -1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		close(pipefd[0]);
		close(pipefd[1]);
		QOVA_PERR(kErrNoMemory);
		errno = saved;
		return -1;
	}
	if (pid == 0) {
		close(pipefd[0]);
		Child(prog, const_cast<char *const *>(argv), pipefd[1]);
	}
	close(pipefd[1]);

	int exec_errno = 0;
	ssize_t got;
	do
		got = read(pipefd[0], &exec_errno, sizeof exec_errno);
	while (got < 0 && errno == EINTR);
	close(pipefd[0]);

	int status = 0;
	pid_t done;
	do
		done = waitpid(pid, &status, 0);
	while (done < 0 && errno == EINTR);

	if (got > 0) {
		QOVA_PERR(kErrOpen);
		errno = exec_errno;
		return -1;
	}
	if (done != pid)
		return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return -2;
}

}

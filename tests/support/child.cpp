/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace qova::test {

std::optional<std::string> ReportFromChild(const std::function<std::string()> &body)
{
	int pipefd[2];
	if (pipe(pipefd) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return std::nullopt;
	}
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		close(pipefd[0]);
		close(pipefd[1]);
		return std::nullopt;
	}
	if (pid == 0) {
		close(pipefd[0]);
		std::string report = body();
		ssize_t done = write(pipefd[1], report.data(), report.size());
		// A short or failed write becomes status 1, and _exit keeps the child from running the
		// exit handlers inherited from the test process.
		_exit(done == static_cast<ssize_t>(report.size()) ? 0 : 1);
	}
	// While the parent held this end open, the read loop would never see end of file.
	close(pipefd[1]);
	std::string report;
	char buf[4096];
	ssize_t got;
	while ((got = read(pipefd[0], buf, sizeof buf)) > 0)
		report.append(buf, static_cast<size_t>(got));
	close(pipefd[0]);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid) {
		ADD_FAILURE() << "waitpid: " << strerror(errno);
		return std::nullopt;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		ADD_FAILURE() << "the child failed; it reported:\n" << report;
		return std::nullopt;
	}
	return report;
}

} // namespace qova::test

/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "consumers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fs.h"
#include "shell.h"

extern char **environ;

namespace qova::test {
namespace {

const char *ToolName(Consumer which)
{
	return which == Consumer::kIptables ? "iptables-legacy-restore"
					    : "ip6tables-legacy-restore";
}

/* The tools live in sbin, which is often not on a test runner's PATH. */
std::string FindProgram(const std::string &name)
{
	// PATH is put in front, so its entries win over these fixed directories.
	std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
	if (const char *path = getenv("PATH"))
		dirs = std::string(path) + ":" + dirs;
	size_t pos = 0;
	while (pos <= dirs.size()) {
		size_t end = dirs.find(':', pos);
		if (end == std::string::npos)
			end = dirs.size();
		std::string dir = dirs.substr(pos, end - pos);
		pos = end + 1;
		// An empty entry, as in "a::b", is skipped rather than read as the current directory.
		if (dir.empty())
			continue;
		std::string full = dir + "/" + name;
		if (access(full.c_str(), X_OK) == 0)
			return full;
	}
	return "";
}

/* Runs argv with stdin from inPath and stderr into errPath. */
int Spawn(const std::vector<std::string> &args, const std::string &inPath,
	  const std::string &errPath)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	// The argument pointers borrow from args, which outlives the spawn; argv[0] must be a full
	// path because posix_spawn does not search PATH.
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0)
		return -1;
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	// Death by a signal gives -1, the same value as a failed start, so zero always means a normal
	// exit with success.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ConsumerResult RunTool(Consumer which, const std::string &text)
{
	std::string unshare = FindProgram("unshare");
	std::string tool = FindProgram(ToolName(which));
	if (unshare.empty() || tool.empty())
		return {-1, "tool not found"};
	TempDir dir;
	WriteFile(dir / "in", text);
	int status = Spawn({unshare, "-n", tool, "--test"}, dir / "in", dir / "err");
	// The error file is missing when the spawn failed before opening it, and ReadFile would fail
	// the test for that.
	std::string err = FileExists(dir / "err") ? ReadFile(dir / "err") : "";
	return {status, err};
}

} // namespace

std::string ConsumerUnavailable(Consumer which)
{
	/* One probe per tool and process: an empty table must be accepted. */
	static std::map<Consumer, std::string> cache;
	// Reasons for failure are cached as well as successes, so a missing tool is not probed again.
	auto it = cache.find(which);
	if (it != cache.end())
		return it->second;
	std::string why;
	if (FindProgram("unshare").empty())
		why = "unshare not found; cannot make a private network namespace";
	else if (FindProgram(ToolName(which)).empty())
		why = std::string(ToolName(which)) + " not found (Debian package iptables)";
	else {
		// Finding both programs is not enough: making a network namespace may be forbidden, which
		// only a real run shows.
		ConsumerResult r = RunTool(which, MangleTable(""));
		if (r.status != 0)
			why = std::string(ToolName(which)) +
			      " cannot run in a private network namespace here: " + r.err;
	}
	cache[which] = why;
	return why;
}

ConsumerResult RunConsumer(Consumer which, const std::string &text)
{
	return RunTool(which, text);
}

void ExpectConsumerTakes(Consumer which, const std::string &table, const std::string &what)
{
	std::string why = ConsumerUnavailable(which);
	if (!why.empty()) {
		GTEST_LOG_(INFO) << "not checked by the consumer: " << why;
		return;
	}
	ConsumerResult r = RunConsumer(which, table);
	EXPECT_EQ(r.status, 0) << what << " refused:\n" << r.err << "\n" << table;
}

std::string TcBatch(const std::string &script)
{
	std::string batch;
	std::istringstream in(script);
	bool any = false;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("######## End of ", 0) == 0 && any) {
			batch += "qdisc del dev lo root\n";
			any = false;
		}
		if (line.rfind("tc qdisc add ", 0) != 0 && line.rfind("tc class add ", 0) != 0)
			continue;
		std::istringstream words(line.substr(3));
		std::string out, word, prev;
		while (words >> word) {
			if (prev == "dev")
				word = "lo";
			else if (word == "sfq" || word == "fq_codel" || word == "cake")
				word = "pfifo";
			else if (word == "besteffort" && prev == "pfifo")
				continue;
			out += (out.empty() ? "" : " ") + word;
			prev = word;
		}
		batch += out + "\n";
		any = true;
	}
	return batch;
}

std::string TcApply(const std::string &batch)
{
	TempDir dir;
	WriteFile(dir / "batch", batch);
	// The batch path reaches the inner shell as $0, which spares a second level of quoting. A new
	// namespace starts with lo down, hence the ip command.
	std::string out = Shell("unshare -n sh -c 'ip link set lo up && exec tc -batch \"$0\"' '" +
				dir / "batch" + "' 2>&1; echo rc=$?");
	// The output must be exactly "rc=0", so a warning from tc counts as a refusal even when its
	// status is zero.
	return out == "rc=0\n" ? "" : out;
}

std::string TcUnavailable()
{
	/* one probe per process: a root, a class and a leaf on lo */
	static const std::string why = [] {
		// The chain of && prints 0 only when all three programs are found.
		if (Shell("command -v tc >/dev/null && command -v ip >/dev/null && "
			  "command -v unshare >/dev/null; echo $?") != "0\n")
			return std::string("tc, ip or unshare not found");
		std::string err = TcApply("qdisc add dev lo root handle 11: htb default 500 r2q 1\n"
					  "class add dev lo parent 11: classid 11:1 htb rate 8kbps ceil 8kbps quantum 2048\n"
					  "qdisc add dev lo parent 11:1 handle 1001: pfifo\n");
		return err.empty() ? std::string() : "tc cannot shape lo in a private namespace: " + err;
	}();
	return why;
}

std::string MangleTable(const std::string &body)
{
	// COMMIT follows body directly, so a body that is not empty must end in a newline.
	return "*mangle\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:FORWARD ACCEPT\n"
	       ":OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n" +
	       body + "COMMIT\n";
}

} // namespace qova::test

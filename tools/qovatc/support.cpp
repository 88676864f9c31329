/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Files, processes and the catalogue, as the tool needs them. */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "firewall_tc_rule_dump/internal.h"
#include "internal/log.h"
#include "root.h"

extern char **environ;

namespace cli {

// Sorts the words into positionals, valued options and flags. Names are matched with their dashes,
// exactly as listed in valued and flags, so "-x" and "--x" are different options. An option given
// twice keeps its last value. Anything unlisted throws UsageError, so a constructed object holds
// known names only.
Args::Args(std::vector<std::string> words, std::vector<std::string> valued,
	   std::vector<std::string> flags)
{
	bool only_positional = false;
	for (size_t i = 0; i < words.size(); i++) {
		const std::string &w = words[i];
		// A lone "-" is too short to be an option and stays a positional. After "--" every word is
		// one, even if it starts with a dash.
		if (only_positional || w.size() < 2 || w[0] != '-' || w == "-") {
			positional_.push_back(w);
			continue;
		}
		if (w == "--") {
			only_positional = true;
			continue;
		}
		std::string name = w, value;
		bool inline_value = false;
		// Splits at the first '=' only: "--a=b=c" gives the name "--a" and the value "b=c".
		size_t eq = w.find('=');
		if (eq != std::string::npos) {
			name = w.substr(0, eq);
			value = w.substr(eq + 1);
			inline_value = true;
		}
		if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
			if (!inline_value) {
				if (i + 1 >= words.size())
					throw UsageError{"option " + name + " needs a value"};
				// Takes the next word whatever it looks like, so a value may start with '-'.
				// Advancing i keeps the loop from reading it again as an option.
				value = words[++i];
			}
			values_[name] = value;
		} else if (std::find(flags.begin(), flags.end(), name) != flags.end() && !inline_value) {
			flags_[name] = true;
		} else {
			throw UsageError{"unknown option " + w};
		}
	}
}

std::optional<std::string> Args::Value(const std::string &name) const
{
	auto it = values_.find(name);
	if (it == values_.end())
		return std::nullopt;
	return it->second;
}

bool Args::Flag(const std::string &name) const
{
	return flags_.count(name) != 0;
}

std::string Root(const char *abs)
{
	return qova::RootPath(abs);
}

std::string DefaultRulesDir()
{
	return Root("/etc/tc");
}

bool Exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::optional<std::string> ReadWhole(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	/* what "<< rdbuf()" gives, read straight into the text */
	std::string text;
	char buf[1 << 16];
	for (std::streamsize n; (n = in.rdbuf()->sgetn(buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	if (in.bad())
		return std::nullopt;
	return text;
}

// A directory that cannot be opened gives the same empty list as one without rule files.
std::vector<std::string> AdaptersIn(const std::string &dir)
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name;
		// The length test drops a file called just ".conf", which would give an empty adapter
		// name; "eth0.conf" gives "eth0".
		if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".conf") != 0)
			continue;
		struct stat st;
		if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		out.push_back(name.substr(0, name.size() - 5));
	}
	closedir(d);
	// readdir returns entries in no set order; sorting makes the result repeatable.
	std::sort(out.begin(), out.end());
	return out;
}

bool RouterTopology()
{
	return qova::IsRouterTopology();
}

// Follows the lookup of execvp: a name with a slash is tested as it stands, others are tried in
// each PATH directory.
bool OnPath(const std::string &program)
{
	if (program.find('/') != std::string::npos)
		return access(program.c_str(), X_OK) == 0;
	const char *path = getenv("PATH");
	std::istringstream dirs(path ? path : "/usr/bin:/bin");
	std::string dir;
	while (std::getline(dirs, dir, ':')) {
		// An empty PATH element means the current directory, so ":/bin" tries "./" first.
		std::string full = (dir.empty() ? "." : dir) + "/" + program;
		struct stat st;
		// Directories can pass the X_OK test as well, hence the check for a regular file.
		if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
			return true;
	}
	return false;
}

RunResult Run(const std::vector<std::string> &argv)
{
	return Run(argv, nullptr);
}

/*
 * The program's standard input is a socket when input is given, so that
 * one that stops reading early ends the sending (MSG_NOSIGNAL) rather than
 * the tool.
 */
RunResult Run(const std::vector<std::string> &argv, const std::string *input)
{
	RunResult r;
	if (argv.empty() || !OnPath(argv[0])) {
		r.found = false;
		return r;
	}
	int out[2], err[2], in[2] = {-1, -1};
	if (pipe2(out, O_CLOEXEC) != 0)
		return r;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return r;
	}
	if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
		for (int fd : {out[0], out[1], err[0], err[1]})
			close(fd);
		return r;
	}
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		if (input) {
			dup2(in[1], STDIN_FILENO);
		} else {
			/* close-on-exec: the program gets it as its stdin only */
			int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
			if (devnull >= 0)
				dup2(devnull, STDIN_FILENO);
		}
		execvp(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (input)
		close(in[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		if (input)
			close(in[0]);
		return r;
	}
	pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input ? in[0] : -1, POLLOUT, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	size_t sent = 0;
	if (input && input->empty()) {
		close(in[0]);
		fds[2].fd = -1;
	}
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 3, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
			ssize_t n = send(fds[2].fd, input->data() + sent, input->size() - sent,
					 MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n > 0)
				sent += static_cast<size_t>(n);
			if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == input->size()) {
				/* all of it, or a reader that is gone */
				close(fds[2].fd);
				fds[2].fd = -1;
			}
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	for (pollfd &p : fds)
		if (p.fd >= 0)
			close(p.fd);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

namespace {

/* Every distinct message of the library in this run, in the order they first came. */
struct Message {
	std::string text;
	int times = 0;
	size_t last = 0; /* the number of the latest arrival */
};
struct Received {
	std::vector<Message> messages;
	size_t arrivals = 0;
	bool verbose = false;
	bool system_log = false;
};
Received g_received;

void Take(int priority, const char *message) noexcept
{
	try {
		size_t now = g_received.arrivals++;
		for (Message &m : g_received.messages)
			if (m.text == message) {
				m.times++;
				m.last = now;
				return; /* said once: a message that repeats adds nothing */
			}
		g_received.messages.push_back({message, 1, now});
		if (g_received.verbose)
			fprintf(stderr, "qovatc: %s\n", message);
		if (g_received.system_log)
			syslog(priority, "%s", message);
	} catch (...) {
		/* out of memory: the message is lost, the run goes on */
	}
}

} // namespace

void LibraryMessagesTo(bool verbose, bool system_log)
{
	g_received.verbose = verbose;
	g_received.system_log = system_log;
	qova::LogSinkSet(Take);
}

LogCapture::LogCapture() : from_(g_received.arrivals) {}

namespace {

/*
 * A message whose meaning the tool knows, said in its words with the
 * library's own text after it; others as they are.
 */
std::string Meaning(const Message &m)
{
	std::string text = m.times > 1 ? m.text + ", " + std::to_string(m.times) + " times" : m.text;
	/* the dump asks for the topology per rule; the file is optional */
	if (m.text.find("Failed to get [support_net_topology] info from [/etc/qovainfo.conf]") != std::string::npos)
		return std::string("note: /etc/qovainfo.conf ") +
		       (Exists(Root("/etc/qovainfo.conf")) ? "cannot be read" : "is missing (it is optional)") +
		       ": the system is not taken as a router, so no upload rules are compiled (" + text + ")";
	return m.times > 1 ? m.text + " (" + std::to_string(m.times) + " times)" : m.text;
}

} // namespace

std::vector<std::string> LogCapture::Finish()
{
	std::vector<std::string> lines;
	for (const Message &m : g_received.messages)
		if (m.last >= from_)
			lines.push_back(Meaning(m));
	return lines;
}

} // namespace cli

/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "cli_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

extern char **environ;

namespace qova::test {

CliResult RunCli(const std::string &root, const std::vector<std::string> &args,
		 const std::map<std::string, std::string> &env)
{
	return RunCliAs(-1, root, args, env);
}

bool CanExecuteAs(int uid, const std::string &path)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
		    setuid(static_cast<uid_t>(uid)) != 0)
			_exit(2);
		_exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CliResult RunCliAs(int uid, const std::string &root, const std::vector<std::string> &args,
		   const std::map<std::string, std::string> &env)
{
	CliResult r;
	std::vector<std::string> argv = {QOVATC_CLI, "--root", root};
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<std::string> envs;
	for (char **e = environ; *e; e++) {
		std::string kv = *e;
		std::string name = kv.substr(0, kv.find('='));
		if (name == "QOVATC_ROOT" || env.count(name))
			continue;
		envs.push_back(kv);
	}
	for (const auto &[name, value] : env)
		if (value != "\x01")
			envs.push_back(name + "=" + value);

	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	std::vector<char *> cargv, cenv;
	for (std::string &a : argv)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);
	for (std::string &e : envs)
		cenv.push_back(e.data());
	cenv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
		dup2(devnull, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
				 setuid(static_cast<uid_t>(uid)) != 0))
			_exit(125);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(126);
	}
	close(out[1]);
	close(err[1]);
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open_fds = 2;
	while (open_fds > 0 && poll(fds, 2, 60000) > 0) {
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else {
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
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

CliSystem::CliSystem()
{
	Write("/etc/qovainfo.conf", "support_net_topology=\"no\"\nnet_topology=\"bridge\"\n");
	Write("/etc.defaults/qovainfo.conf", "support_wireless=\"no\"\n");
	Write("/etc/qova/network.conf",
	      "[eth0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
	      "[eth1]\n\tup=yes\n"
	      "[eth2]\n\tup=no\n");
	// The entry with usable=no lets tests cover a service that is known but not usable.
	Write("/etc/qova/services.conf",
	      "[http]\n\tprotocol=1\n\tports=80\n"
	      "[cifs]\n\tprotocol=1\n\tports=139,445\n"
	      "[nfs]\n\tprotocol=3\n\tports=111,2049\n"
	      "[legacy]\n\tprotocol=1\n\tports=99\n\tusable=no\n");
	MakeDirs(*this / "/etc/tc");
}

void CliSystem::Write(const std::string &abs, const std::string &content, int mode) const
{
	WriteFile(*this / abs, content, mode);
}

std::string CliSystem::Read(const std::string &abs) const
{
	return ReadFile(*this / abs);
}

bool CliSystem::Exists(const std::string &abs) const
{
	return FileExists(*this / abs);
}

void CliSystem::Remove(const std::string &abs) const
{
	EXPECT_EQ(unlink((*this / abs).c_str()), 0) << abs << ": " << strerror(errno);
}

} // namespace qova::test

/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/bridge_port.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/api.h"
#include "internal/paths.h"
#include "internal/raii.h"

namespace qova {
namespace {

constexpr const char kNetworkFile[] = "/etc/qova/network.conf";

} // namespace

std::string BridgeOfPort(const std::string &dev)
{
	if (dev.empty() || dev.find('/') != std::string::npos || dev == "." || dev == "..")
		return "";
	char conf[kPathMax];
	struct stat st{};
	if (SystemPath(conf, sizeof conf, kNetworkFile) &&
	    (stat(conf, &st) == 0 || errno != ENOENT)) {
		/* a described system: its file says what the stand-in says */
		SzHashPtr pairs(MOKUCSzHashAlloc(16));
		if (!pairs)
			return "";
		int n = MOKUCFileGetSection(conf, dev.c_str(), InOut(pairs));
		const char *master = n > 0 ? MOKUCSzHashGetValue(pairs.get(), "master") : nullptr;
		return master && strcmp(master, dev.c_str()) != 0 ? master : "";
	}
	char target[PATH_MAX];
	std::string link = "/sys/class/net/" + dev + "/master";
	ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
	if (len <= 0)
		return "";
	target[len] = '\0';
	const char *base = strrchr(target, '/');
	return base ? base + 1 : target;
}

} // namespace qova

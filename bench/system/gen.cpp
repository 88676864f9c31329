/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace qova::bench {
namespace {

constexpr const char kServices[] =
	"[http]\n\tprotocol=1\n\tports=80\n\tusable=yes\n"
	"[https]\n\tprotocol=1\n\tports=443\n\tusable=yes\n"
	"[dns]\n\tprotocol=3\n\tports=53\n\tusable=yes\n"
	"[ssh]\n\tprotocol=1\n\tports=22\n\tusable=yes\n"
	"[ftp]\n\tprotocol=1\n\tports=20-21\n\tusable=yes\n"
	"[cifs]\n\tprotocol=3\n\tports=137-139,445\n\tusable=yes\n"
	"[nfs]\n\tprotocol=3\n\tports=111,2049,20048\n\tusable=yes\n"
	"[sip]\n\tprotocol=2\n\tports=5060-5061\n\tusable=yes\n"
	"[rtp]\n\tprotocol=2\n\tports=10000-20000\n\tusable=yes\n"
	"[media]\n\tprotocol=3\n\tports=1900,5353,8000-8100,9000-9100\n\tusable=yes\n"
	"[mail]\n\tprotocol=1\n\tports=25,110,143,465,587,993,995\n\tusable=yes\n"
	"[games]\n\tprotocol=3\n\tports=3074,3478-3480,27000-27031,27036,4380\n\tusable=yes\n";

// Each name here needs its section in kServices. Ports picks an entry with i % 5, so that divisor
// must follow the number of lists.
constexpr const char *kServiceLists[] = {"http,https,dns", "cifs,nfs", "media,sip",
					 "mail,ssh,ftp", "games,rtp,dns"};

/* A port list of `singles` ports and `ranges` ranges (a range takes two of 15 slots). */
std::string PortList(int singles, int ranges, int base)
{
	std::string out;
	for (int i = 0; i < singles; i++) {
		if (!out.empty())
			out += ',';
		out += std::to_string(base + i * 7);
	}
	// Each range puts a comma before itself, so singles must be at least 1. With base 1024 the
	// first two ranges are 2024-2044 and 2064-2085; the growing length stays inside the step of 40
	// for up to 20 ranges.
	for (int i = 0; i < ranges; i++) {
		int start = base + 1000 + i * 40;
		out += ',';
		out += std::to_string(start) + '-' + std::to_string(start + 20 + i);
	}
	return out;
}

std::string Source(int kind, int i)
{
	// The divisors keep the octets valid: kind 1 with i = 7 gives 192.168.8.9.
	switch (kind) {
	case 0:
		return "all";
	case 1:
		return "192.168." + std::to_string(i % 200 + 1) + "." + std::to_string(i % 250 + 2);
	case 2:
		return "10.1." + std::to_string(i % 250) + ".10-10.1." + std::to_string(i % 250) + ".90";
	case 3:
		return "172.16." + std::to_string(i % 250) + ".0/24";
	default:
		return "2001:db8:" + std::to_string(i % 9000 + 1) + "::/48";
	}
}

std::string Ports(int kind, int i)
{
	// base lies in 1024..21023, so the highest port, the end of kind 3's tenth range, is at most
	// 22412.
	int base = 1024 + (i * 13) % 20000;
	switch (kind) {
	case 0:
		return "ALL::src";
	case 1:
		return "SELF:80,443," + std::to_string(base) + "-" + std::to_string(base + 80) + ":dest";
	case 2:
		/* 20 slots: two chunks */
		return "SELF:" + PortList(10, 5, base) + ":dest";
	case 3:
		/* 40 slots: three chunks */
		return "SELF:" + PortList(20, 10, base) + ":src";
	case 4:
		return std::string("SYS:") + kServiceLists[i % 5] + ":dest";
	default:
		return "SELF:" + std::to_string(base) + ":dest";
	}
}

bool WriteFile(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// close may change errno, so the write's error is kept for the caller's message; a
			// write that returned 0 may have set none, hence EIO.
			int saved = errno;
			close(fd);
			errno = saved ? saved : EIO;
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return close(fd) == 0;
}

std::string Iface(int k)
{
	return "eth" + std::to_string(k);
}

} // namespace

std::string RuleFileText(int rules, int seed, int rate_divisor)
{
	std::string out;
	out.reserve(static_cast<size_t>(rules) * 160);
	for (int i = 0; i < rules; i++) {
		int n = i + seed;
		int kind = n % 6;
		int source = (n / 6 + seed) % 5;
		int protocol = (n / 2 + seed) % 3 + 1;
		/* half the rules with a maximum, small enough for the share of the others */
		int maxrate = n % 2 ? (1000 + (n % 7) * 100) / rate_divisor : 0;
		char head[32];
		snprintf(head, sizeof head, "[RULE_%05d]\n", i + 1);
		out += head;
		out += "\tports=" + Ports(kind, n) + "\n";
		out += "\tenabled=1\n";
		out += "\tprotocol=" + std::to_string(protocol) + "\n";
		out += "\tminrate=" + std::to_string(10 + n % 50) + "\n";
		out += "\tmaxrate=" + std::to_string(maxrate) + "\n";
		out += "\tsource=" + Source(source, n) + "\n";
		out += "\tip_direction=" + std::to_string(n % 3 ? 1 : 0) + "\n";
	}
	return out;
}

bool WriteSystem(const std::string &root, int interfaces, int rules, int rate_divisor)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	fs::remove_all(root, ec);
	for (const char *dir : {"/etc/qova", "/etc/tc", "/etc.defaults"}) {
		fs::create_directories(root + dir, ec);
		if (ec) {
			errno = ec.value();
			return false;
		}
	}
	std::string network;
	for (int k = 0; k < interfaces; k++) {
		char section[128];
		snprintf(section, sizeof section,
			 "[eth%d]\n\tup=yes\n\taddress=10.%d.0.1\n\tnetmask=255.255.255.0\n", k, k);
		network += section;
	}
	/* the LAN bridge: "all" of the upload rule becomes its subnet */
	network += "[lbr0]\n\tup=yes\n\taddress=192.168.1.1\n\tnetmask=255.255.255.0\n"
		   "\tbridge=yes\n\tinfo=no\n\tenum=no\n";
	if (!WriteFile(root + "/etc/qova/network.conf", network) ||
	    !WriteFile(root + "/etc/qova/services.conf", kServices) ||
	    !WriteFile(root + "/etc/qovainfo.conf",
		       "support_net_topology=\"yes\"\nnet_topology=\"router\"\n") ||
	    !WriteFile(root + "/etc.defaults/qovainfo.conf", "support_wireless=\"no\"\n") ||
	    !WriteFile(root + "/etc/tc/upload.conf",
		       "[RULE_00001]\n\tports=SELF:80,443:dest\n\tenabled=1\n\tprotocol=1\n"
		       "\tminrate=100\n\tmaxrate=1000\n\tsource=all\n\tip_direction=1\n"))
		return false;
	for (int k = 0; k < interfaces; k++)
		if (!WriteFile(root + "/etc/tc/" + Iface(k) + ".conf", RuleFileText(rules, k, rate_divisor)))
			return false;
	return true;
}

std::vector<std::string> InputFiles(const std::string &root, int interfaces)
{
	std::vector<std::string> out = {root + "/etc/qova/network.conf",
					root + "/etc/qova/services.conf",
					root + "/etc/qovainfo.conf",
					root + "/etc.defaults/qovainfo.conf",
					root + "/etc/tc/upload.conf"};
	for (int k = 0; k < interfaces; k++)
		out.push_back(root + "/etc/tc/" + Iface(k) + ".conf");
	return out;
}

} // namespace qova::bench

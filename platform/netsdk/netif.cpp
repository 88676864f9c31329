/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Network interfaces, from one of two sources. When /etc/qova/network.conf
 * exists under the root, its sections describe the interfaces, one each, in
 * file order; the keys are all optional:
 *   up=yes|no       (default yes)    address=, netmask=  (IPv4 texts)
 *   info=yes|no     (default yes: listed by MOKUNetGetInterfaceInfo)
 *   enum=yes|no     (default yes: listed by MOKUNetInterfaceEnum)
 *   bridge=yes|no   (default no: listed by MOKUNetEnumBridge)
 *   pppoe=yes|no    (default no: the first such one is the PPPoE interface)
 *   master=NAME     (the bridge this interface is a port of, as sysfs's
 *                    "master" link tells it; NAME is then listed as a bridge)
 * An interface the file does not name is down and has no information. A
 * yes/no value that is neither keeps the default; an address or netmask that
 * is not an IPv4 text counts as absent. Otherwise the live system is asked:
 * the non-loopback interfaces in index order, bridges by their sysfs
 * directory, PPPoE as the first up point-to-point interface named ppp*.
 *
 * The callers' selection values (8, 1, 3) ask for the ordinary lists; the
 * stand-in has no other kind and ignores them.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "root.h"
#include "standin_support.h"

namespace {

using qova::standin::HashOwner;
using qova::standin::ListOwner;
using qova::standin::YesNo;

constexpr const char kSource[] = "qova_netsdk";
using qova::standin::kErrNoMemory;
using qova::standin::kErrOpen;
using qova::standin::kErrParam;
constexpr size_t kMaxName = 15; /* IFNAMSIZ - 1 */

struct Interface {
	std::string name;
	bool up = false;
	std::string ip, mask; /* empty: none */
	bool info = true, enumerate = true, bridge = false, pppoe = false;
	std::string master; /* the bridge it is a port of, or empty */
};

struct Fd {
	int fd;
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

/* The canonical text of an IPv4 address, or empty. */
std::string Ipv4(const char *text)
{
	in_addr addr{};
	char out[INET_ADDRSTRLEN];
	if (!text || inet_pton(AF_INET, text, &addr) != 1 ||
	    !inet_ntop(AF_INET, &addr, out, sizeof out))
		return std::string();
	return out;
}

std::string ConfigPath()
{
	return qova::RootPath("/etc/qova/network.conf");
}

/* The interfaces of network.conf; nullopt when it cannot be read. */
std::optional<std::vector<Interface>> FromFile(const std::string &path)
{
	ListOwner names{MOKUCSzListAlloc(32)};
	HashOwner pairs{MOKUCSzHashAlloc(16)};
	if (!names.list || !pairs.hash)
		return std::nullopt;
	if (MOKUCFileEnumSection(path.c_str(), &names.list) < 0)
		return std::nullopt;
	std::vector<Interface> out;
	for (int i = 0; i < names.list->nItem; i++) {
		const char *name = MOKUCSzListGet(names.list, i);
		size_t len = strlen(name);
		if (len == 0 || len > kMaxName)
			continue;
		if (std::any_of(out.begin(), out.end(),
				[&](const Interface &e) { return e.name == name; }))
			continue;
		MOKUCHashRemoveAll(pairs.hash);
		if (MOKUCFileGetSection(path.c_str(), name, &pairs.hash) < 0)
			return std::nullopt;
		auto get = [&](const char *key) { return MOKUCSzHashGetValue(pairs.hash, key); };
		Interface e;
		e.name = name;
		e.up = YesNo(get("up"), true);
		e.ip = Ipv4(get("address"));
		e.mask = Ipv4(get("netmask"));
		e.info = YesNo(get("info"), true);
		e.enumerate = YesNo(get("enum"), true);
		e.bridge = YesNo(get("bridge"), false);
		e.pppoe = YesNo(get("pppoe"), false);
		if (const char *master = get("master"))
			e.master = master;
		out.push_back(std::move(e));
	}
	return out;
}

int64_t Nanos(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool SameFile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       Nanos(a.st_mtim) == Nanos(b.st_mtim) && Nanos(a.st_ctim) == Nanos(b.st_ctim);
}

/*
 * The interfaces of the last reading of path, reused while the file is the
 * same, unchanged file and was read a safe margin after its last change
 * (file times come from a coarse clock, as the section files know): a dump
 * asks for the interfaces several times per interface it compiles.
 */
std::optional<std::vector<Interface>> FromFileKept(const std::string &path)
{
	struct Kept {
		bool valid = false;
		std::string path;
		struct stat st;
		timespec read_at;
		std::vector<Interface> list;
	};
	thread_local Kept kept;
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	struct stat st{};
	bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
	if (regular && kept.valid && kept.path == path && SameFile(kept.st, st)) {
		bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
		int64_t margin = coarse ? INT64_C(2000000000) : INT64_C(50000000);
		int64_t changed = std::max(Nanos(st.st_mtim), Nanos(st.st_ctim));
		if (changed + margin < Nanos(kept.read_at))
			return kept.list;
	}
	std::optional<std::vector<Interface>> list = FromFile(path);
	kept.valid = false;
	if (list && regular) {
		kept.path = path;
		kept.st = st;
		kept.read_at = now;
		kept.list = *list;
		kept.valid = true;
	}
	return list;
}

/* Live state of one interface through an AF_INET socket of this namespace. */
std::optional<Interface> Live(int sock, const char *name, short *flags_out)
{
	ifreq req{};
	if (strlen(name) > kMaxName)
		return std::nullopt;
	memcpy(req.ifr_name, name, strlen(name) + 1);
	if (ioctl(sock, SIOCGIFFLAGS, &req) != 0)
		return std::nullopt;
	short flags = req.ifr_flags;
	Interface e;
	e.name = name;
	e.up = (flags & IFF_UP) != 0;
	char text[INET_ADDRSTRLEN];
	if (ioctl(sock, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
		auto *sin = reinterpret_cast<sockaddr_in *>(&req.ifr_addr);
		if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
			e.ip = text;
		if (ioctl(sock, SIOCGIFNETMASK, &req) == 0) {
			sin = reinterpret_cast<sockaddr_in *>(&req.ifr_netmask);
			if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
				e.mask = text;
		}
	}
	std::string bridge = "/sys/class/net/" + e.name + "/bridge";
	struct stat st{};
	e.bridge = stat(bridge.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	e.pppoe = e.up && (flags & IFF_POINTOPOINT) && e.name.compare(0, 3, "ppp") == 0;
	if (flags_out)
		*flags_out = flags;
	return e;
}

/* The non-loopback interfaces of the live system in index order. */
std::optional<std::vector<Interface>> FromSystem()
{
	Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
	if (sock.fd < 0)
		return std::nullopt;
	struct if_nameindex *all = if_nameindex();
	if (!all)
		return std::nullopt;
	std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex *)> owner(all, if_freenameindex);
	std::vector<std::pair<unsigned, std::string>> order;
	for (struct if_nameindex *p = all; p->if_index != 0 && p->if_name; p++)
		order.emplace_back(p->if_index, p->if_name);
	std::sort(order.begin(), order.end());
	std::vector<Interface> out;
	for (const auto &[index, name] : order) {
		short flags = 0;
		std::optional<Interface> e = Live(sock.fd, name.c_str(), &flags);
		/* gone since the listing, or loopback: not an interface to shape */
		if (!e || (flags & IFF_LOOPBACK))
			continue;
		out.push_back(std::move(*e));
	}
	return out;
}

std::optional<std::vector<Interface>> All()
{
	std::string path = ConfigPath();
	if (MOKUCFileExist(path.c_str()))
		return FromFileKept(path);
	return FromSystem();
}

/* One interface by name: nullopt when unknown (or on failure). */
std::optional<Interface> One(const char *name)
{
	if (!name || !*name || strlen(name) > kMaxName)
		return std::nullopt;
	std::string path = ConfigPath();
	if (MOKUCFileExist(path.c_str())) {
		std::optional<std::vector<Interface>> all = FromFileKept(path);
		if (!all)
			return std::nullopt;
		for (Interface &e : *all)
			if (e.name == name)
				return std::move(e);
		return std::nullopt;
	}
	Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
	if (sock.fd < 0)
		return std::nullopt;
	return Live(sock.fd, name, nullptr);
}

void Fill(QOVA_NET_IF_INFO *rec, const Interface &e)
{
	memset(rec, 0, sizeof *rec);
	snprintf(rec->szName, sizeof rec->szName, "%s", e.name.c_str());
	snprintf(rec->szIP, sizeof rec->szIP, "%s", e.ip.c_str());
	snprintf(rec->szMask, sizeof rec->szMask, "%s", e.mask.c_str());
	rec->isUp = e.up ? 1 : 0;
}

/*
 * body(interfaces) with every interface; -1 with the error recorded when
 * they cannot be read or memory runs out.
 */
template <class F> int WithAll(F body)
{
	try {
		std::optional<std::vector<Interface>> all = All();
		if (!all) {
			MOKUCErrSetEx(kErrOpen, kSource, __LINE__);
			return -1;
		}
		return body(*all);
	} catch (...) {
		MOKUCErrSetEx(kErrNoMemory, kSource, __LINE__);
		return -1;
	}
}

int List(QOVA_NET_IF_INFO *info, int count, bool Interface::*listed)
{
	if (count < 0 || (count > 0 && !info)) {
		MOKUCErrSetEx(kErrParam, kSource, __LINE__);
		return -1;
	}
	return WithAll([&](const std::vector<Interface> &all) {
		int n = 0;
		for (const Interface &e : all) {
			if (n == count)
				break;
			if (e.*listed)
				Fill(&info[n++], e);
		}
		return n;
	});
}

} // namespace

extern "C" {

int MOKUNetGetInterfaceInfo(QOVA_NET_IF_INFO *info, int count, int selection)
{
	(void)selection;
	return List(info, count, &Interface::info);
}

int MOKUNetInterfaceEnum(QOVA_NET_IF_INFO *info, int count, int selection)
{
	(void)selection;
	return List(info, count, &Interface::enumerate);
}

int MOKUNetEnumBridge(PMOKUC_SZLIST *list, int selection)
{
	(void)selection;
	if (!list || !*list) {
		MOKUCErrSetEx(kErrParam, kSource, __LINE__);
		return -1;
	}
	return WithAll([&](const std::vector<Interface> &all) {
		const int before = (*list)->nItem;
		int n = 0;
		for (const Interface &e : all) {
			/* a bridge that has ports is a bridge, whatever its own section says */
			bool has_ports = std::any_of(all.begin(), all.end(),
						     [&](const Interface &p) { return p.master == e.name; });
			if (!e.bridge && !has_ports)
				continue;
			if (MOKUCSzListPush(list, e.name.c_str()) < 0) {
				while ((*list)->nItem > before)
					MOKUCSzListRemove(*list, (*list)->nItem - 1);
				return -1;
			}
			n++;
		}
		return n;
	});
}

/*
 * 1 up, 0 down or unknown, -1 when network.conf is there but cannot be
 * read: a file that cannot be read says nothing about the interface.
 */
int QOVANetIsIFUp(const char *ifname)
{
	try {
		std::string path = ConfigPath();
		struct stat st{};
		if (stat(path.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
			MOKUCErrSetEx(kErrOpen, kSource, __LINE__);
			return -1;
		}
		if (MOKUCFileExist(path.c_str()) && ifname && *ifname && strlen(ifname) <= kMaxName &&
		    !FromFileKept(path)) {
			MOKUCErrSetEx(kErrOpen, kSource, __LINE__);
			return -1;
		}
		std::optional<Interface> e = One(ifname);
		return e && e->up ? 1 : 0;
	} catch (...) {
		MOKUCErrSetEx(kErrNoMemory, kSource, __LINE__);
		return -1;
	}
}

/* Succeeds only with both an IPv4 address and a netmask. */
int QOVANetIFGetInfoEx(const char *ifname, QOVA_NET_IF_INFO *info, int flags)
{
	(void)flags;
	if (!ifname || !info) {
		MOKUCErrSetEx(kErrParam, kSource, __LINE__);
		return -1;
	}
	try {
		std::optional<Interface> e = One(ifname);
		if (!e || e->ip.empty() || e->mask.empty())
			return -1;
		Fill(info, *e);
		return 0;
	} catch (...) {
		MOKUCErrSetEx(kErrNoMemory, kSource, __LINE__);
		return -1;
	}
}

int QOVAPPPoeIntfGet(char *buf, int size)
{
	if (!buf || size <= 0) {
		MOKUCErrSetEx(kErrParam, kSource, __LINE__);
		return -1;
	}
	try {
		std::optional<std::vector<Interface>> all = All();
		if (!all)
			return -1;
		for (const Interface &e : *all) {
			if (!e.pppoe)
				continue;
			/* a name that does not fit is refused, never cut */
			if (e.name.size() >= static_cast<size_t>(size))
				return -1;
			memcpy(buf, e.name.c_str(), e.name.size() + 1);
			return 0;
		}
		return -1;
	} catch (...) {
		MOKUCErrSetEx(kErrNoMemory, kSource, __LINE__);
		return -1;
	}
}

}

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One owner type per C resource. Every list, hash, stream and record that a
 * call makes for itself is held by one of these, so every return path
 * releases it; a temporary file is an AtomicFile (atomic_file.h).
 */
#ifndef QOVA_INTERNAL_RAII_H
#define QOVA_INTERNAL_RAII_H

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include "internal/api.h"

namespace qova {

template <auto Fn> struct Deleter {
	template <class T> void operator()(T *p) const
	{
		if (p)
			Fn(p);
	}
};

using FilePtr = std::unique_ptr<FILE, Deleter<fclose>>;
using DirPtr = std::unique_ptr<DIR, Deleter<closedir>>;
using CharPtr = std::unique_ptr<char, Deleter<free>>;
using SzListPtr = std::unique_ptr<MOKUC_SZLIST, Deleter<MOKUCSzListFree>>;
using SzHashPtr = std::unique_ptr<MOKUC_SZHASH, Deleter<MOKUCSzHashFree>>;
using ServicesPtr =
	std::unique_ptr<QOVA_FW_SERVICES, Deleter<QOVAFwServiceFree>>;
using RulesPtr = std::unique_ptr<QOVA_FW_RULES, Deleter<QOVAFwTcBufRulesFree>>;
using RuleSetPtr = std::unique_ptr<QOVA_FW_TC_ADAPTER_RULES,
				   Deleter<QOVAFwTcRulesFreeByAdapter>>;
using IptRulePtr = std::unique_ptr<QOVA_FW_TC_IPTABLES_RULE,
				   Deleter<QOVAFwTcBufIptablesRuleFree>>;
using ClassPtr = std::unique_ptr<QOVA_FW_TC_CLASS, Deleter<QOVAFwTcClassFree>>;
using QdiscPtr = std::unique_ptr<QOVA_FW_TC_QDISC, Deleter<QOVAFwTcQdiscFree>>;

/* A file descriptor. */
class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

/*
 * For the platform calls that take the address of a list, hash or buffer
 * and may move it (MOKUCSzListPush(&list, ...)): the owner lends its pointer
 * for the one call and takes back whatever the call leaves there, also when
 * the call fails.
 *
 *	int rc = MOKUCSzListPush(InOut(list), text);
 */
template <class Owner> class InOutPtr {
public:
	explicit InOutPtr(Owner &owner) : owner_(owner), raw_(owner.release()) {}
	InOutPtr(const InOutPtr &) = delete;
	InOutPtr &operator=(const InOutPtr &) = delete;
	~InOutPtr() { owner_.reset(raw_); }
	operator typename Owner::pointer *() { return &raw_; }

private:
	Owner &owner_;
	typename Owner::pointer raw_;
};

template <class Owner> InOutPtr<Owner> InOut(Owner &owner)
{
	return InOutPtr<Owner>(owner);
}

} // namespace qova

#endif

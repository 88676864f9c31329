/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "internal/adapter_section.h"
#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/rule_store.h"

QOVA_SOURCE("firewall_tc_rule_open");

/*
 * Starts a temporary "<dir>/<adapter>.conf.tmp.XXXXXX", unique to this
 * writer, and hands out a stream on it. The rule directory is created, one
 * level only, with mode 0644 when missing. The store lock is taken
 * exclusively here and held until close, so no other writer, the tool's
 * edits included, changes a rule file meanwhile. The rule file itself is
 * not touched until close; its [ADAPTER] sections are copied to the top
 * of the new one.
 */
extern "C" FILE *QOVAFwTcRuleOpen(const char *dir, const char *adapter)
{
	return QOVA_GUARD(static_cast<FILE *>(nullptr), [&]() -> FILE * {
		char tmpl[qova::kPathMax];
		if (!dir || !qova::ValidAdapterName(adapter) ||
		    !qova::ComposePath(tmpl, sizeof tmpl, "%s/%s.conf.tmp.XXXXXX", dir, adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return nullptr;
		}
		if (mkdir(dir, 0644) != 0 && errno != EEXIST) {
			QLOG("Failed to mkdir %s, errno=%m", dir);
			return nullptr;
		}
		if (qova::RuleDirRefused(dir))
			return nullptr;
		auto lock = std::make_unique<qova::StoreLock>();
		if (!lock->Acquire(qova::LockMode::kExclusive)) {
			QLOG("Failed to lock the rules of %s, errno=%m", adapter);
			return nullptr;
		}
		/* under the lock no other process writes: what is left is a dead writer's */
		qova::SequencesPrune();
		qova::RemoveStaleTemporaries(dir, adapter);
		/* created exclusively under a fresh name, close-on-exec */
		qova::AtomicFile file;
		if (!file.CreateUnique(tmpl)) {
			QLOG("Failed to fopen %s, errno=%m", tmpl);
			return nullptr;
		}
		/* a new rule file gets the mode of any new file; close keeps an old one's */
		mode_t mask = umask(0);
		umask(mask);
		if (fchmod(fileno(file.stream()), 0666 & ~mask) != 0) {
			QLOG("Failed to fopen %s, errno=%m", file.path().c_str());
			return nullptr;
		}
		/* the settings of the adapter outlive every rewrite of its rules */
		char path[qova::kPathMax];
		if (!qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter) ||
		    !qova::AdapterSectionsCopy(path, file.stream()))
			return nullptr;
		qova::Sequence seq;
		seq.fp = file.stream();
		seq.tmp = file.path();
		seq.lock = std::move(lock);
		qova::SequenceBegin(std::move(seq));
		return file.Release();
	});
}

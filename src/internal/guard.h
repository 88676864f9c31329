/* No exception crosses the C ABI: a throw becomes the documented failure. */
#ifndef QOVA_INTERNAL_GUARD_H
#define QOVA_INTERNAL_GUARD_H

#include <new>
#include <syslog.h>

namespace qova {

template <class R, class F> R Guard(R failure, F &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		syslog(LOG_ERR, "qovatc: out of memory");
	} catch (...) {
		syslog(LOG_ERR, "qovatc: internal error");
	}
	return failure;
}

} // namespace qova

#endif

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The owners of C resources: a platform call may move what it is lent. */
#include <gtest/gtest.h>

#include <string>

#include "internal/raii.h"

namespace {

/* Pushes past the list's first allocation, so the platform has to move it. */
TEST(InOut, OwnerTakesBackTheMovedList)
{
	qova::SzListPtr list(MOKUCSzListAlloc(1));
	ASSERT_TRUE(list);
	for (int i = 0; i < 100; i++)
		ASSERT_GE(MOKUCSzListPush(qova::InOut(list), std::to_string(i).c_str()), 0);
	ASSERT_TRUE(list);
	EXPECT_EQ(list->nItem, 100);
	EXPECT_GE(list->nAlloc, 100);
	EXPECT_STREQ(MOKUCSzListGet(list.get(), 99), "99");
}

/* A refused call leaves the owner with what it had. */
TEST(InOut, OwnerKeepsItsPointerWhenTheCallFails)
{
	qova::SzListPtr list(MOKUCSzListAlloc(4));
	ASSERT_GE(MOKUCSzListPush(qova::InOut(list), "a"), 0);
	PMOKUC_SZLIST before = list.get();
	EXPECT_LT(MOKUCSzListPush(qova::InOut(list), nullptr), 0);
	EXPECT_EQ(list.get(), before);
	EXPECT_EQ(list->nItem, 1);
}

/* The lent pointer may also be replaced outright, and the old one released by the callee. */
TEST(InOut, OwnerTakesAReplacement)
{
	qova::CharPtr buf(static_cast<char *>(malloc(2)));
	buf.get()[0] = '\0';
	int size = 2;
	qova::SzListPtr list(MOKUCSzListAlloc(4));
	for (const char *item : {"alpha", "beta", "gamma"})
		ASSERT_GE(MOKUCSzListPush(qova::InOut(list), item), 0);
	ASSERT_GE(MOKUCSzListJoin(list.get(), ",", qova::InOut(buf), &size), 0);
	EXPECT_STREQ(buf.get(), "alpha,beta,gamma");
	EXPECT_GE(size, 17);
}

} // namespace

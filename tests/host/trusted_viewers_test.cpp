/*
 * Tests TrustedViewers. Add and Remove first pass the new list to the save callback, and a change
 * whose save fails returns an error and leaves the list as it was. Change listeners fire only for
 * kept changes. The list takes at most kLimit entries, each with its own id.
 */
#include "host/trusted_viewers.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::host {
namespace {

TEST(TrustedViewersTest, EveryChangeIsKeptBeforeItCounts) {
  std::vector<TrustedViewer> saved;
  bool refuse_saving = false;
  int changes = 0;
  TrustedViewers trusted({}, [&](const std::vector<TrustedViewer>& list) -> Result<void> {
    if (refuse_saving) return Fail("disk full");
    saved = list;
    return {};
  });
  trusted.OnChange([&] { ++changes; });

  auto first = trusted.Add("办公室电脑");
  ASSERT_TRUE(first);
  // Every pairing gets a generated secret of size 32, which SecretOf returns by id.
  EXPECT_EQ(first->secret.size(), 32u);
  EXPECT_EQ(saved, trusted.List());
  EXPECT_EQ(trusted.SecretOf(first->id), first->secret);

  refuse_saving = true;
  // The refusal comes from the save callback failing, not from the list.
  EXPECT_FALSE(trusted.Add("家里的电脑")) << "a pairing the host could not keep is never handed out";
  EXPECT_FALSE(trusted.Remove(first->id));
  EXPECT_EQ(trusted.List().size(), 1u) << "nor is a removal that was not kept";
  refuse_saving = false;

  ASSERT_TRUE(trusted.Remove(first->id));
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(trusted.SecretOf(first->id));
  // Only the successful Add and Remove notified the listener; the two refused changes did not.
  EXPECT_EQ(changes, 2);
}

TEST(TrustedViewersTest, TheListIsBoundedAndPairingsAreDistinct) {
  // With no save callback, Add still succeeds, so the limit can be tested without storage.
  TrustedViewers trusted({}, nullptr);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < TrustedViewers::kLimit; ++i) {
    auto added = trusted.Add("viewer");
    ASSERT_TRUE(added);
    ids.insert(added->id);
  }
  EXPECT_EQ(ids.size(), TrustedViewers::kLimit);
  auto refused = trusted.Add("one more");
  ASSERT_FALSE(refused);
  // The refusal's message must contain this fixed phrase.
  EXPECT_NE(refused.error().message().find("受信任设备已达上限"), std::string::npos);
}

}  // namespace
}  // namespace qv::host

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// The standard's own examples, so no expected digest comes from the code
// under test: one block, the empty message, a message that spills into a
// second block (448 bits), and a long one.
struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, StandardVectorsInOneGo) {
  for (const auto& v : kVectors) EXPECT_EQ(HexEncode(Sha256(AsBytes(v.message))), v.digest) << v.name;
}

// Pieces of uneven sizes, so that they straddle the 64-byte blocks.
TEST(Sha256Test, StandardVectorsInPieces) {
  const size_t sizes[] = {1, 55, 64, 100, 4096};
  for (const auto& v : kVectors) {
    Sha256Hasher hasher;
    const auto data = AsBytes(v.message);
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
      hasher.Update(data.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(HexEncode(hasher.Finish()), v.digest) << v.name;
  }
}

TEST(Sha256Test, StandardVectorsOfFiles) {
  test::TempDir dir;
  for (const auto& v : kVectors) {
    const std::string path = dir / "message";
    ASSERT_TRUE(WriteFileAtomic(path, v.message, ".m-", ".tmp"));
    auto digest = HashFile(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->sha256, v.digest) << v.name;
    EXPECT_EQ(digest->size, static_cast<int64_t>(v.message.size())) << v.name;
  }
}

}  // namespace
}  // namespace qv

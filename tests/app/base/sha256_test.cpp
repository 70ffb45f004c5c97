#include "app/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace app::base {
namespace {

// The FIPS 180-4 examples, and lengths around the padding boundaries (55, 56 and 64 bytes need one,
// two and two final blocks), checked against values computed with sha256sum.
TEST(Sha256Test, MatchesTheStandardsExamplesAndPaddingBoundaries) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.size() << " bytes";
    // Fed in pieces that straddle the 64-byte blocks in every way, the digest is the same.
    for (std::size_t piece : {1, 7, 63, 64, 65, 1000}) {
      Sha256Stream stream;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        stream.Update(std::string_view(c.input).substr(at, piece));
      }
      EXPECT_EQ(DigestHex(stream.Finish()), c.hex) << c.input.size() << " bytes by " << piece;
    }
  }
}

}  // namespace
}  // namespace app::base

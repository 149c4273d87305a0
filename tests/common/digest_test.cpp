/*
 * Checks SHA-256 digests, computed in one call and fed byte by byte, against fixed vectors, and
 * the hex form against a few chosen bytes.
 */
#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(Digest, KnownVectorsAndStreamingAgree) {
  struct Case {
    std::string input;
    std::string sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
    // The same bytes fed one at a time.
    Sha256 streamed;
    // The empty input skips this loop, so its case checks finishing a hasher that was never
    // updated.
    for (char ch : c.input) streamed.update(std::string_view(&ch, 1));
    EXPECT_EQ(streamed.finish_hex(), c.sha256) << c.input;
  }
}

TEST(Digest, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // 0x0f must come out as 0f, since a dropped zero would shift the pairs after it.
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>{}), "");
}

}  // namespace
}  // namespace vx

// Accept-Encoding negotiation: weights, identity, `*`, refusals, the server's order on ties.
#include "platform/web/content_coding.h"

#include <gtest/gtest.h>

#include <vector>

namespace asp::web {
namespace {

constexpr ContentCoding kIdentity = ContentCoding::Identity;
constexpr ContentCoding kGzip = ContentCoding::Gzip;
constexpr ContentCoding kZstd = ContentCoding::Zstd;

TEST(ContentCodingTest, ChoosesAsAcceptEncodingWeighs) {
  // List order is the server's preference and decides between equal weights: "gzip, zstd" yields
  // zstd from `both` but gzip from `gzipFirst`.
  const std::vector<ContentCoding> both{kZstd, kGzip};
  const std::vector<ContentCoding> gzipFirst{kGzip, kZstd};
  const std::vector<ContentCoding> gzipOnly{kGzip};
  struct Case {
    const char* header;  // nullptr: no Accept-Encoding at all
    const std::vector<ContentCoding>* offered;
    ContentCoding coding;
    bool identityAcceptable;
  };
  // A named entry takes precedence over `*` wherever it stands in the header. In "*;q=0.5, gzip"
  // gzip weighs 1 and zstd takes 0.5 from `*`, so gzip wins although `both` lists zstd first. In
  // "zstd;q=0, *" zstd stays refused and `*` admits gzip.
  const Case cases[] = {
      {nullptr, &both, kIdentity, true},
      {"", &both, kIdentity, true},
      {"gzip", &both, kGzip, true},
      {"zstd", &both, kZstd, true},
      {"gzip, zstd", &both, kZstd, true},
      {"gzip, zstd", &gzipFirst, kGzip, true},
      {"gzip;q=0.5, zstd;q=0.500", &both, kZstd, true},
      {"gzip;q=1, zstd;q=0.5", &both, kGzip, true},
      {"gzip ; q=0.8 , zstd;Q=0.9", &both, kZstd, true},
      {"GZIP", &both, kGzip, true},
      {"x-gzip", &both, kGzip, true},
      {"deflate, gzip;q=1.0, br", &both, kGzip, true},
      {"br, deflate", &both, kIdentity, true},
      {"zstd", &gzipOnly, kIdentity, true},
      {"zstd, gzip;q=0.1", &gzipOnly, kGzip, true},
      {"gzip;q=0", &both, kIdentity, true},
      {"gzip;q=0.000, zstd;q=0.001", &both, kZstd, true},
      {"*", &both, kZstd, true},
      {"*;q=0.5, gzip", &both, kGzip, true},
      {"zstd;q=0, *", &both, kGzip, true},
      // Identity competes by its weight; an unnamed one is below every weighed coding.
      {"identity;q=1, gzip;q=0.5", &both, kIdentity, true},
      {"identity, gzip", &both, kGzip, true},
      {"identity", &both, kIdentity, true},
      // Refusals of identity: by name, or by `*` without a more specific entry.
      {"identity;q=0", &both, kIdentity, false},
      {"identity;q=0, gzip", &both, kGzip, false},
      {"*;q=0", &both, kIdentity, false},
      {"*;q=0, identity", &both, kIdentity, true},
      {"*;q=0, gzip;q=0", &both, kIdentity, false},
      {"gzip, *;q=0", &both, kGzip, false},
      // Elements that cannot be read count for nothing; the first of two for one coding counts.
      {"gzip;q=2", &both, kIdentity, true},
      {"gzip;q=1.001", &both, kIdentity, true},
      {"gzip;q=.5", &both, kIdentity, true},
      {"gzip;q=0.5x", &both, kIdentity, true},
      {"gzip;q=0.1234", &both, kIdentity, true},
      {"gzip;q=0.", &both, kIdentity, true},
      {"zstd;q=0, zstd", &both, kIdentity, true},
      {"gzip, zstd;q=0, zstd", &both, kGzip, true},
      {"gzip;level=9", &both, kGzip, true},
      {" ,, gzip ,,", &both, kGzip, true},
      {"identity;q=bad", &both, kIdentity, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // An absent header goes in as nullopt and an empty one as an empty view, so the two stay
    // separate inputs even though both rows expect plain identity.
    const CodingChoice choice = chooseCoding(
        c.header ? std::optional<std::string_view>(c.header) : std::nullopt, *c.offered);
    EXPECT_EQ(choice.coding, c.coding);
    // The coding alone cannot show a refusal: "gzip;q=0" and "identity;q=0" both give Identity,
    // but only the second makes identity unacceptable, leaving nothing that may be sent.
    EXPECT_EQ(choice.identityAcceptable, c.identityAcceptable);
  }
}

// Matching ignores case and takes the x-gzip alias, but does not trim: "gzip " names nothing here,
// while the header "gzip ; q=0.8" above is understood, so blanks must be removed before the
// lookup.
TEST(ContentCodingTest, TokensNameTheirCodings) {
  struct Case {
    const char* token;
    std::optional<ContentCoding> coding;
  };
  const Case cases[] = {
      {"gzip", kGzip},      {"x-gzip", kGzip},  {"Zstd", kZstd},         {"identity", kIdentity},
      {"br", std::nullopt}, {"", std::nullopt}, {"gzip ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(codingOfToken(c.token), c.coding);
  }
  // The way back gives one spelling per coding, so x-gzip returns as "gzip". Identity has an empty
  // token.
  EXPECT_EQ(codingToken(kGzip), "gzip");
  EXPECT_EQ(codingToken(kZstd), "zstd");
  EXPECT_EQ(codingToken(kIdentity), "");
}

}  // namespace
}  // namespace asp::web

/*
 * Checks the rules for asset names, digests and recorded uploads, and the handling of image
 * references in Markdown. A name is accepted once by validate_asset_name and then yields its
 * content type. Scanning a document gives byte ranges of `./name` destinations outside code.
 * Finding, rewriting and restoring are tested against the same kinds of text, with restore and
 * rewrite expected to undo each other when their maps agree.
 */
#include "veltrax-plugin-api/asset.hpp"

#include <gtest/gtest.h>

namespace veltrax::api {
namespace {

// Requires a name the validator accepts, since the result is unwrapped without a check.
AssetName asset_name(std::string text) {
  return validate_asset_name(std::move(text)).value();
}

// Extensions match in any letter case and the last dot decides, so a.b.png is a png. Letters
// outside ASCII are allowed, and .jpg and .jpeg share one type.
TEST(AssetName, AcceptsBareImageFileNamesUnchanged) {
  const std::pair<std::string_view, AssetContentType> cases[] = {
      {"x.png", AssetContentType::png},     {"Photo.JPEG", AssetContentType::jpeg},
      {"a.b.png", AssetContentType::png},   {"x.PNG", AssetContentType::png},
      {"shot.jpg", AssetContentType::jpeg}, {"anim.gif", AssetContentType::gif},
      {"pic.webp", AssetContentType::webp}, {"Ölbild.png", AssetContentType::png},
  };
  for (const auto& [text, type] : cases) {
    const auto accepted = validate_asset_name(std::string(text));
    // Stops here on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(accepted.has_value()) << text;
    // The name keeps its spelling: Photo.JPEG is not lowered even though its extension was matched
    // without regard to case.
    EXPECT_EQ(display_asset_name(*accepted), text);
    EXPECT_EQ(asset_content_type(*accepted), type) << text;
  }
}

TEST(AssetName, RefusesWithTheFirstBrokenRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\" is empty"},
      {"a/b.png", "\"a/b.png\" has a directory in it"},
      {"a\\b.png", "\"a\\\\b.png\" has a directory in it"},
      {"../x.png", "\"../x.png\" has a directory in it"},
      {"a..png", "\"a..png\" contains `..`"},
      {"my photo.png", "\"my photo.png\" contains whitespace or a control character"},
      {"no\u00a0break.png", "\"no\\u{a0}break.png\" contains whitespace or a control character"},
      {"x\x7f.png", "\"x\\u{7f}.png\" contains whitespace or a control character"},
      {"tab\t.png", "\"tab\\t.png\" contains whitespace or a control character"},
      {"x(1).png", "\"x(1).png\" contains a parenthesis or an angle bracket"},
      {"<x>.png", "\"<x>.png\" contains a parenthesis or an angle bracket"},
      {".png", "\".png\" does not end in an accepted image extension after a non-empty stem"},
      {"photo.", "\"photo.\" does not end in an accepted image extension after a non-empty stem"},
      {"photo.svg",
       "\"photo.svg\" does not end in an accepted image extension after a non-empty stem"},
      {"x.png.txt",
       "\"x.png.txt\" does not end in an accepted image extension after a non-empty stem"},
  };
  for (const auto& [text, message] : cases) {
    const auto refused = validate_asset_name(std::string(text));
    ASSERT_FALSE(refused.has_value()) << text;
    // The copy to std::string is needed because a string_view cannot be joined to a literal with
    // +.
    EXPECT_EQ(refused.error(),
              "the asset name " + std::string(message) +
                  "; an asset is a bare file name ending in .png, .jpg, .jpeg, .gif or .webp");
  }
}

TEST(AssetDigest, NewPayloadCarriesItsDigestAndType) {
  const AssetPayload payload = new_asset_payload(asset_name("x.jpeg"), "abc");
  // This is the well-known SHA-256 test value for "abc", so it checks the hash itself and not just
  // agreement between two calls.
  EXPECT_EQ(payload.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_sha256_hex(payload.sha256));
  EXPECT_EQ(payload.content_type, AssetContentType::jpeg);
  EXPECT_EQ(payload.bytes, "abc");
  EXPECT_FALSE(is_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // One digit short and, below, one too many: 63 and 65 characters are both refused.
  EXPECT_FALSE(is_sha256_hex(payload.sha256.substr(1)));
  EXPECT_FALSE(is_sha256_hex(payload.sha256 + "0"));
}

TEST(AssetUploads, ReuseOnlyTheSameNameAndDigest) {
  const AssetUploads uploads{{asset_name("x.png"), AssetUpload{"aa", "https://u/x"}}};
  // The lookup compares digests as plain text and does not check their form, so the short "aa"
  // serves. A miss in either part gives null, and names differing only in letter case are
  // different assets.
  const std::string* url = recorded_upload_url(uploads, asset_name("x.png"), "aa");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(*url, "https://u/x");
  EXPECT_EQ(recorded_upload_url(uploads, asset_name("x.png"), "ab"), nullptr);
  EXPECT_EQ(recorded_upload_url(uploads, asset_name("X.png"), "aa"), nullptr);
}

// One document and the destinations expected from it, in order of appearance and with repeats
// kept.
struct ScanCase {
  std::string_view content;
  std::vector<std::string_view> destinations;
};

TEST(AssetReferences, ScanFindsInlineImagesOutsideCode) {
  // A reference needs `./` directly after the parenthesis, a valid bare name, then optional spaces
  // or tabs and a title on one line. This is narrower than Markdown: angle-bracket and
  // reference-style images are left alone. Backslashes count in pairs, so `\\![a]` is an image and
  // `\![a]` is not. Some code spans run over a line break inside a quote or list item, so lines
  // cannot be judged separately.
  const ScanCase cases[] = {
      {"![a](./x.png)", {"./x.png"}},
      {"![a](./x.png \"t\")", {"./x.png"}},
      {"![a](./x.png 't')", {"./x.png"}},
      {"![a](./x.png (t))", {"./x.png"}},
      {"![a](./x.png )", {"./x.png"}},
      {"![a](./x.png\t\"t \\\" q\" )", {"./x.png"}},
      {"![a](./x.png) ![b](./x.png)", {"./x.png", "./x.png"}},
      {"\\\\![a](./x.png)", {"./x.png"}},
      {"text ![](./y.gif) more", {"./y.gif"}},
      // Not references.
      {"![a](<./x.png>)", {}},
      {"![a][r]\n\n[r]: ./x.png", {}},
      {"[a](./x.png)", {}},
      {"![a]( ./x.png)", {}},
      {"![a](./x.png", {}},
      {"![a](./x.png\n)", {}},
      {"![a\nb](./x.png)", {}},
      {"\\![a](./x.png)", {}},
      {"![a](./sub/x.png)", {}},
      {"![a](./x.svg)", {}},
      {"![a](x.png)", {}},
      {"![a](./x.png\"t\")", {}},
      {"![a](./x.png \"t)", {}},
      {"![a](./x.png \"t\nu\")", {}},
      {"![a](./x.png \"t\\\nu\")", {}},
      {"![a](./x.png (t\\\nu))", {}},
      {"![a](./x.png (t\\(u))", {"./x.png"}},
      {"![a](./x.png (t(u)))", {}},
      {"![a](./x.png \"t\" x)", {}},
      {"![a] (./x.png)", {}},
      {"![a](./x.png\u00a0)", {}},
      {"![a](", {}},
      // Code spans and blocks hide images.
      {"`![a](./x.png)`", {}},
      {"``![a](./x.png)`` ![b](./y.png)", {"./y.png"}},
      {"```\n![a](./x.png)\n```\n", {}},
      {"para\n\n    ![a](./x.png)\n", {}},
      {"> q `co\n> de ![a](./x.png)` ![b](./y.png)\n", {"./y.png"}},
      {"- i `one\n  ![a](./x.png)` ![b](./y.png)\n", {"./y.png"}},
      {"![a](`./x.png`)", {}},
      {"`a ![b](`./x.png)", {}},
      {"![`a](./x.png`)", {}},
  };
  for (const ScanCase& c : cases) {
    std::vector<std::string_view> found;
    for (const AssetReference& reference : scan_asset_references(c.content)) {
      // The offsets are bytes into the content and the end is exclusive, so end minus begin is the
      // length.
      found.push_back(c.content.substr(reference.begin, reference.end - reference.begin));
      // The range covers the `./` prefix, while the name leaves it out.
      EXPECT_EQ("./" + reference.name.text(), found.back());
    }
    EXPECT_EQ(found, c.destinations) << c.content;
  }
}

TEST(AssetReferences, ScanReportsDestinationOffsets) {
  const auto references = scan_asset_references("see ![a](./x.png \"t\")");
  ASSERT_EQ(references.size(), 1u);
  // `see ` takes 4 bytes and `![a](` 5, so the destination starts at 9; the 7 bytes of ./x.png end
  // it at 16, before the title.
  EXPECT_EQ(references[0].begin, 9u);
  EXPECT_EQ(references[0].end, 16u);
}

TEST(AssetReferences, FindKeepsFirstReferences) {
  // Repeats collapse to the first mention and the order is that of the text, so b.png stays ahead
  // of a.png.
  EXPECT_EQ(find_asset_references("![a](./b.png) ![b](./a.png) ![c](./b.png)"),
            (std::vector<AssetName>{asset_name("b.png"), asset_name("a.png")}));
  EXPECT_TRUE(find_asset_references("no images here").empty());
}

TEST(AssetReferences, RewritePointsOnlyMappedNamesAtTheirUrls) {
  const std::map<AssetName, std::string> urls{{asset_name("x.png"), "https://cdn/x"}};
  // Only the destination is replaced: the title stays, both mentions of x.png change, and y.png is
  // untouched for want of a URL.
  EXPECT_EQ(rewrite_asset_references("![a](./x.png \"t\") ![b](./y.png) ![c](./x.png)", urls),
            "![a](https://cdn/x \"t\") ![b](./y.png) ![c](https://cdn/x)");
  EXPECT_EQ(rewrite_asset_references("`![a](./x.png)`", urls), "`![a](./x.png)`");
  EXPECT_EQ(rewrite_asset_references("", urls), "");
}

TEST(AssetReferences, RestorePointsUploadedUrlsBackAtTheirAssets) {
  const std::map<std::string, AssetName> names{{"https://cdn/x", asset_name("x.png")}};
  // Only images outside code are restored. The plain link and the code span keep the same URL, and
  // an unknown URL stays as it is.
  EXPECT_EQ(
      restore_asset_references("![a](https://cdn/x \"t\") ![b](https://cdn/y) [c](https://cdn/x) "
                               "`![d](https://cdn/x)` ![e](https://cdn/x)",
                               names),
      "![a](./x.png \"t\") ![b](https://cdn/y) [c](https://cdn/x) `![d](https://cdn/x)` "
      "![e](./x.png)");
  // What restore gives back, rewrite points at the URLs again.
  const std::string stored = "Look: ![a](https://cdn/x)\n";
  EXPECT_EQ(rewrite_asset_references(restore_asset_references(stored, names),
                                     {{asset_name("x.png"), "https://cdn/x"}}),
            stored);
}

// A NUL byte, which the Markdown parser reads as a wider character, moves no
// code range over an image.
TEST(AssetReferences, ANulByteMovesNoCodeOverAnImage) {
  // The length is passed because construction from a plain literal would stop at the first NUL.
  // Markdown replaces a NUL with U+FFFD, three bytes in UTF-8, so three of them could shift later
  // offsets by 6. The code span at bytes 5 to 7 would then land on 11 to 13, inside the image at 9
  // to 21.
  const std::string content = std::string("a\0\0\0 `c` ![p](./p.png) `d`\n", 27);
  EXPECT_EQ(find_asset_references(content), (std::vector<AssetName>{asset_name("p.png")}));
  // The opposite case: the span after the NUL really does cover the image, so it must still hide
  // it.
  EXPECT_EQ(find_asset_references(std::string("\0`![q](./q.png)`", 16)), std::vector<AssetName>{});
}

}  // namespace
}  // namespace veltrax::api

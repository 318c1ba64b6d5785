/*
 * Tests how ParseFirst treats the first document and what follows it, how Int decodes through Map,
 * and how Encode round-trips a tree and keeps its bounds, each on small texts parsed in the test.
 */
#include "yamldoc/yamldoc.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::yamldoc {
namespace {

// Records a test failure but returns nullptr instead of aborting, so each caller asserts on the
// pointer before using it.
const Node* MustParse(const Result<Document>& doc) {
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? doc->root() : nullptr;
}

TEST(YamlDocTest, FirstDocumentAndWhatFollows) {
  const struct {
    std::string text;
    bool more;
  } cases[] = {
      {"a: 1\n", false},
      {"a: 1\n...\n", false},
      {"a: 1\n---\nb: 2\n", true},
      {"a: 1\n--- [\n", true},  // garbage after the first document
      {"---\n", false},
  };
  // In "a: 1\n--- [\n" the bracket is an error after the first document ended, so the parse
  // succeeds with more(). "---\n" is an empty document, whose root is still non-null.
  for (const auto& c : cases) {
    Result<Document> doc = ParseFirst(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error() << ": " << c.text;
    EXPECT_EQ(doc->more(), c.more) << c.text;
    EXPECT_NE(doc->root(), nullptr);
  }
  // An empty text holds no document at all, which gives the EOF error. An unclosed list inside the
  // first document fails with the parser's own line-numbered message.
  Result<Document> empty = ParseFirst("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF");
  Result<Document> bad = ParseFirst("a: [1\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, 11), "yaml: line ");
}

TEST(YamlDocTest, Int) {
  const struct {
    std::string text;
    int want;
    std::string err;
  } cases[] = {
      {"v: 8443", 8443, ""},
      {"v: -1", -1, ""},
      {"v: +7", 7, ""},
      {"v:", 0, ""},
      {"v: 2147483647", 2147483647, ""},
      {"v: -2147483648", -2147483647 - 1, ""},
      {"v: 2147483648", 0, R"(yaml: line 1: cannot decode "2147483648" as an integer)"},
      {"v: 0x10", 0, R"(yaml: line 1: cannot decode "0x10" as an integer)"},
      {"v: 1.5", 0, R"(yaml: line 1: cannot decode "1.5" as an integer)"},
      {"v: '-'", 0, R"(yaml: line 1: cannot decode "-" as an integer)"},
      {"v: [1]", 0, "yaml: line 1: want an integer, found a list"},
  };
  for (const auto& c : cases) {
    Result<Document> doc = ParseFirst(c.text);
    const Node* root = MustParse(doc);
    ASSERT_NE(root, nullptr);
    int got = 0;
    Decoder d;
    // Every key is accepted, and Found turns Int's error into the Result<bool> that Map expects,
    // so a bad value fails the whole Map.
    Error e = d.Map(root, "the test", [&](std::string_view, const Node* v) -> Result<bool> {
      return Decoder::Found(d.Int(v, &got));
    });
    // An empty err column means success, and only then is the decoded value compared.
    EXPECT_EQ(e ? e.message() : "", c.err) << c.text;
    if (!e) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(YamlDocTest, EncodeWritesTheTreeAgain) {
  const std::string text =
      "# a comment\n"
      "names: &n [A, 'B', \"C D\"]\n"
      "again: *n\n"
      "empty: {}\n"
      "none: ~\n"
      "quoted: 'yes'\n"
      "nested: {k: [1, {x: y}]}\n";
  Result<Document> doc = ParseFirst(text);
  const Node* root = MustParse(doc);
  ASSERT_NE(root, nullptr);
  Result<std::string> out = Encode(root);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->back(), '\n');
  EXPECT_EQ(out->find('#'), std::string::npos) << *out;
  // Anchors, aliases and comments must not survive, so the alias is written out in full.
  EXPECT_EQ(out->find_first_of("&*"), std::string::npos) << *out;

  // Read back, the tree is the same: compare the encodings of both.
  Result<Document> again = ParseFirst(*out);
  const Node* root2 = MustParse(again);
  ASSERT_NE(root2, nullptr);
  // The two encodings are compared rather than the trees: if the second parse read any value
  // differently, the texts would differ.
  Result<std::string> out2 = Encode(root2);
  ASSERT_TRUE(out2.ok());
  EXPECT_EQ(*out2, *out);
  // A text that looks like a boolean or null stays a text.
  ASSERT_EQ(root2->kind, Node::kMap);
  // 'yes' was quoted in the source, so the encoder must keep it a text that reads back as yes, and
  // ~ must come back as a null node.
  for (std::size_t i = 0; i + 1 < root2->items.size(); i += 2) {
    if (root2->items[i]->value == "quoted") {
      EXPECT_EQ(root2->items[i + 1]->kind, Node::kScalar);
      EXPECT_EQ(root2->items[i + 1]->value, "yes");
    }
    if (root2->items[i]->value == "none") {
      EXPECT_EQ(root2->items[i + 1]->kind, Node::kNull);
    }
  }
}

TEST(YamlDocTest, EncodeBounds) {
  // A node inside itself.
  Result<Document> cycle = ParseFirst("&a [*a]\n");
  const Node* root = MustParse(cycle);
  ASSERT_NE(root, nullptr);
  Result<std::string> out = Encode(root);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "yaml: nested deeper than 64");

  // Deep without aliases.
  Result<Document> deep = ParseFirst(std::string(65, '[') + std::string(65, ']') + "\n");
  root = MustParse(deep);
  ASSERT_NE(root, nullptr);
  out = Encode(root);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "yaml: nested deeper than 64");
  Result<Document> deepEnough = ParseFirst(std::string(64, '[') + std::string(64, ']') + "\n");
  root = MustParse(deepEnough);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(Encode(root).ok());

  // Nine levels of ten aliases each: 10^9 leaves from a few lines.
  std::string text = "a0: &a0 [x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  Result<Document> bomb = ParseFirst(text);
  root = MustParse(bomb);
  ASSERT_NE(root, nullptr);
  out = Encode(root);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "yaml: the tree takes more than 1 MiB to write out");
}

}  // namespace
}  // namespace kiv::yamldoc

// YAML documents as small trees, decoded strictly and re-encoded.
//
// The policy and the host part are YAML; both are read the same way: the
// first document of the text becomes a tree (ParseFirst), the records are
// filled from it through a Decoder that refuses keys they do not declare,
// keys given twice and values of the wrong kind, and only then is the rest
// of the text looked at (Document::more). A part keeps its policy as a
// sub-tree and writes it out again with Encode.
//
// Aliases are kept as second pointers to their anchored node, so a small
// text can name the same nodes very many times (or a node inside itself):
// the Decoder counts every node it visits and Encode bounds what it writes.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace kiv::yamldoc {

struct Node {
  enum Kind { kNull, kScalar, kSeq, kMap };
  Kind kind = kNull;
  std::string value;         // scalars: the text, quotes and escapes resolved
  int line = 0;              // 1-based line of the node in the text
  std::vector<Node*> items;  // sequences: elements; mappings: key, value, key, value...
};

// "null", "text", "list", "mapping".
const char* KindName(Node::Kind k);

// The first document of a text, with the nodes it owns.
class Document {
 public:
  // The document's top node (a null node for an empty document).
  const Node* root() const { return root_; }
  // Something other than a clean end follows the first document: a second
  // document, or text the parser could not take.
  bool more() const { return more_; }

 private:
  friend Result<Document> ParseFirst(std::string_view text);
  std::vector<std::unique_ptr<Node>> arena_;
  const Node* root_ = nullptr;
  bool more_ = false;
};

// Parses the first document of text. Errors: the parser's own, as
// "yaml: line %d, column %d: <reason>", and "EOF" for a text that holds no
// document at all. An error after the first document has ended is not an
// error here but more() of the result.
Result<Document> ParseFirst(std::string_view text);

// Strict decoding of a tree into records. Every error reads
// "yaml: line %d: ...".
class Decoder {
 public:
  // Nodes visited before decoding gives up on a text whose aliases repeat
  // the same nodes without end; a text of a few hundred KiB has far fewer
  // nodes than this without aliases.
  static constexpr std::size_t kMaxVisits = 4 * 65536;

  // Counts one visit: "yaml: line %d: document contains excessive aliasing"
  // once the budget is spent.
  Error Visit(const Node* n);

  // "yaml: line %d: want <what>, found a <kind>".
  static Error Want(const Node* n, std::string_view what);

  // A mapping whose keys f knows: f(key, value) returns true for a key it
  // took, false for one it does not declare ("unknown key %q in <what>"),
  // or an error. A key given twice: "key %q given twice in <what>". Null is
  // the empty mapping.
  template <class F>
  Error Map(const Node* n, std::string_view what, F&& f) {
    if (Error e = Visit(n)) return e;
    if (n->kind == Node::kNull) return Error();
    if (n->kind != Node::kMap) return Want(n, "a mapping for " + std::string(what));
    std::set<std::string> seen;
    for (std::size_t i = 0; i + 1 < n->items.size(); i += 2) {
      const Node* k = n->items[i];
      const Node* v = n->items[i + 1];
      if (Error e = Visit(k)) return e;
      if (k->kind != Node::kScalar) return Want(k, "a text key");
      if (!seen.insert(k->value).second)
        return Errorf("yaml: line {}: key {} given twice in {}", k->line, Quote(k->value), what);
      Result<bool> known = f(k->value, v);
      if (!known.ok()) return known.error();
      if (!*known)
        return Errorf("yaml: line {}: unknown key {} in {}", k->line, Quote(k->value), what);
    }
    return Error();
  }

  // A text; null is the empty text.
  Error String(const Node* n, std::string* out);
  // true or false in the spellings YAML 1.1 allows (true, yes, on, y...);
  // null is false. "cannot decode %q as true or false".
  Error Bool(const Node* n, bool* out);
  // A whole number in decimal, with an optional sign, that fits an int;
  // null is 0. "cannot decode %q as an integer".
  Error Int(const Node* n, int* out);
  // A list of texts; null is the empty list.
  Error Strings(const Node* n, std::vector<std::string>* out);

  // The result of a field decoder for Map: true when e is empty.
  static Result<bool> Found(Error e) {
    if (e) return e;
    return true;
  }

 private:
  std::size_t visits_ = 0;
};

// Bounds of Encode: the depth of the tree, and the size of what it writes
// (counted as each scalar, its indentation and its line end).
inline constexpr int kMaxEncodeDepth = 64;
inline constexpr std::size_t kMaxEncodeSize = 1 << 20;

// The tree under n written out again as YAML in block style, ending in a
// line feed; null writes as "~". Only the tree counts: comments, quoting
// styles, tags and anchors of the original text are gone, aliases are
// written out in full. Errors:
//   "yaml: nested deeper than 64"    (a node inside itself, too)
//   "yaml: the tree takes more than 1 MiB to write out"
Result<std::string> Encode(const Node* n);

}  // namespace kiv::yamldoc

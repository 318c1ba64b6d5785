/*
 * Reads the first YAML document of a text into a tree of Nodes, decodes nodes into plain values
 * strictly, and writes a tree back out as YAML. ParseFirst feeds yaml-cpp's event parser into
 * Builder, which allocates every node in the Document's arena and links each alias to its anchored
 * node. It then feeds one more document to Discard, only to set more(). A Decoder's methods share
 * one visit counter, so a whole decode draws on a single budget. Encoder walks a tree into a
 * YAML::Emitter, counting depth and written size as it goes.
 */
#include "yamldoc/yamldoc.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/null.h>
#include <yaml-cpp/parser.h>

#include <climits>
#include <exception>
#include <map>
#include <sstream>

namespace kiv::yamldoc {

namespace {

// Builds the tree from the parser's events. Nodes live in the document's
// arena, so an alias is a second pointer to its anchored node (cycles
// included) and nothing is copied or leaked.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(std::vector<std::unique_ptr<Node>>* arena) : arena_(arena) {}

  Node* root() const { return root_; }
  // The whole document was delivered (the parser may still look ahead).
  bool ended() const { return ended_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  // This only marks that the first document was delivered whole; ParseFirst reads the mark when
  // the parser throws.
  void OnDocumentEnd() override { ended_ = true; }
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { Add(New(Node::kNull, m, a)); }
  // The anchored node itself is added, so one Node can sit in several items lists, or inside
  // itself.
  void OnAlias(const YAML::Mark&, YAML::anchor_t a) override {
    auto it = anchors_.find(a);
    // The parser refuses an unknown anchor before it reports the alias.
    Add(it == anchors_.end() ? New(Node::kNull, YAML::Mark::null_mark(), 0) : it->second);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                const std::string& value) override {
    Node* n = New(Node::kScalar, m, a);
    n->value = value;
    Add(n);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    Node* n = New(Node::kSeq, m, a);
    Add(n);
    stack_.push_back(n);
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a,
                  YAML::EmitterStyle::value) override {
    Node* n = New(Node::kMap, m, a);
    Add(n);
    stack_.push_back(n);
  }
  void OnMapEnd() override { Pop(); }

 private:
  Node* New(Node::Kind k, const YAML::Mark& m, YAML::anchor_t a) {
    arena_->push_back(std::make_unique<Node>());
    Node* n = arena_->back().get();
    n->kind = k;
    n->line = m.line >= 0 ? m.line + 1 : 0;
    // A later node with the same anchor id replaces the entry, so aliases after it reach the newer
    // node.
    if (a != YAML::NullAnchor) anchors_[a] = n;
    return n;
  }
  void Add(Node* n) {
    if (stack_.empty()) {
      // Outside any collection, only the first node becomes the root; later top-level nodes are
      // made but not linked.
      if (root_ == nullptr) root_ = n;
      return;
    }
    stack_.back()->items.push_back(n);
  }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }

  std::vector<std::unique_ptr<Node>>* arena_;
  Node* root_ = nullptr;
  bool ended_ = false;
  std::vector<Node*> stack_;
  std::map<YAML::anchor_t, Node*> anchors_;
};

// Takes the events of a document and keeps nothing.
class Discard : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::string ParserError(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

class Encoder {
 public:
  Error Write(const Node* n, int depth) {
    // Encode passes 1 for the root, so a chain of 64 nested lists is written and 65 fail. A node
    // inside itself recurses until it reaches this bound.
    if (depth > kMaxEncodeDepth) return Errorf("yaml: nested deeper than {}", kMaxEncodeDepth);
    // size_ grows over the whole walk, and aliased nodes count again wherever they appear. For
    // example, the scalar abc at depth 3 adds 3 + 6 + 2 = 11.
    size_ += n->value.size() + 2 * static_cast<std::size_t>(depth) + 2;
    if (size_ > kMaxEncodeSize) return Error::New("yaml: the tree takes more than 1 MiB to write out");
    switch (n->kind) {
      case Node::kNull:
        out_ << YAML::Null;
        break;
      case Node::kScalar:
        out_ << n->value;
        break;
      case Node::kSeq:
        out_ << YAML::BeginSeq;
        for (const Node* item : n->items)
          if (Error e = Write(item, depth + 1)) return e;
        out_ << YAML::EndSeq;
        break;
      case Node::kMap:
        out_ << YAML::BeginMap;
        // Items are taken in key, value pairs; a lone trailing item is not written.
        for (std::size_t i = 0; i + 1 < n->items.size(); i += 2) {
          out_ << YAML::Key;
          if (Error e = Write(n->items[i], depth + 1)) return e;
          out_ << YAML::Value;
          if (Error e = Write(n->items[i + 1], depth + 1)) return e;
        }
        out_ << YAML::EndMap;
        break;
    }
    if (!out_.good()) return Error::New("yaml: " + out_.GetLastError());
    return Error();
  }

  std::string Text() const { return std::string(out_.c_str(), out_.size()) + "\n"; }

 private:
  YAML::Emitter out_;
  std::size_t size_ = 0;
};

}  // namespace

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::kNull:
      return "null";
    case Node::kScalar:
      return "text";
    case Node::kSeq:
      return "list";
    case Node::kMap:
      return "mapping";
  }
  return "value";
}

Result<Document> ParseFirst(std::string_view text) {
  Document doc;
  std::istringstream in{std::string(text)};
  Builder builder(&doc.arena_);
  std::unique_ptr<YAML::Parser> parser;
  // The parser looks at the next token once a document is complete, so
  // garbage after the first document may stop it here already; that is
  // told apart from an error inside the document.
  try {
    parser = std::make_unique<YAML::Parser>(in);
    // false means the text held no document at all.
    if (!parser->HandleNextDocument(builder)) return Error::New("EOF");
  } catch (const YAML::Exception& e) {
    // Without the end event, the error lies inside the first document and fails the parse. After
    // the end event, the error only follows the document and becomes more().
    if (!builder.ended()) return Error::New(ParserError(e));
    doc.more_ = true;
  } catch (const std::exception& e) {
    if (!builder.ended()) return Error::New(std::string("yaml: ") + e.what());
    doc.more_ = true;
  }
  if (!doc.more_) {
    // After a clean first document, one more is read and thrown away; true, or a parse error,
    // means something follows.
    try {
      Discard discard;
      doc.more_ = parser->HandleNextDocument(discard);
    } catch (const std::exception&) {
      doc.more_ = true;
    }
  }
  doc.root_ = builder.root();
  // A first document that produced no node still gets a null root, so root() is never null on
  // success.
  if (doc.root_ == nullptr) {
    doc.arena_.push_back(std::make_unique<Node>());
    doc.root_ = doc.arena_.back().get();
  }
  // Moving the document keeps node pointers valid, because each node is its own heap allocation
  // owned by a unique_ptr.
  return doc;
}

Error Decoder::Visit(const Node* n) {
  // visits_ is never reset, so every call on one Decoder draws on the same budget, with aliased
  // nodes counted each time they are reached.
  if (++visits_ > kMaxVisits)
    return Errorf("yaml: line {}: document contains excessive aliasing", n->line);
  return Error();
}

Error Decoder::Want(const Node* n, std::string_view what) {
  return Errorf("yaml: line {}: want {}, found a {}", n->line, what, KindName(n->kind));
}

Error Decoder::String(const Node* n, std::string* out) {
  if (Error e = Visit(n)) return e;
  if (n->kind == Node::kNull) {
    out->clear();
    return Error();
  }
  if (n->kind != Node::kScalar) return Want(n, "a text");
  *out = n->value;
  return Error();
}

Error Decoder::Bool(const Node* n, bool* out) {
  if (Error e = Visit(n)) return e;
  if (n->kind == Node::kNull) {
    *out = false;
    return Error();
  }
  if (n->kind != Node::kScalar) return Want(n, "true or false");
  // Matching is exact, so tRue or a value with spaces fails. Quoting makes no difference, since
  // only the resolved text is kept.
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                      "y",    "Y",    "on",   "On",  "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                       "n",     "N",     "off",   "Off", "OFF"};
  for (const char* t : kTrue) {
    if (n->value != t) continue;
    *out = true;
    return Error();
  }
  for (const char* f : kFalse) {
    if (n->value != f) continue;
    *out = false;
    return Error();
  }
  return Errorf("yaml: line {}: cannot decode {} as true or false", n->line, Quote(n->value));
}

Error Decoder::Int(const Node* n, int* out) {
  if (Error e = Visit(n)) return e;
  if (n->kind == Node::kNull) {
    *out = 0;
    return Error();
  }
  if (n->kind != Node::kScalar) return Want(n, "an integer");
  std::string_view s = n->value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  bool ok = !s.empty();
  for (char c : s) {
    // Testing v before multiplying keeps it under about 2.2e10, so long long cannot overflow
    // however many digits follow. For example, 214748364800 stops at its eleventh digit.
    if (c < '0' || c > '9' || v > INT_MAX) {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  // Negating last lets -2147483648 through: v reaches 2147483648, which becomes INT_MIN and
  // passes, while 2147483648 itself fails below. A bare sign leaves s empty and ok false.
  if (negative) v = -v;
  if (!ok || v > INT_MAX || v < INT_MIN)
    return Errorf("yaml: line {}: cannot decode {} as an integer", n->line, Quote(n->value));
  *out = static_cast<int>(v);
  return Error();
}

Error Decoder::Strings(const Node* n, std::vector<std::string>* out) {
  if (Error e = Visit(n)) return e;
  out->clear();
  if (n->kind == Node::kNull) return Error();
  if (n->kind != Node::kSeq) return Want(n, "a list");
  for (const Node* item : n->items) {
    out->emplace_back();
    if (Error e = String(item, &out->back())) return e;
  }
  return Error();
}

Result<std::string> Encode(const Node* n) {
  try {
    Encoder enc;
    if (Error e = enc.Write(n, 1)) return e;
    return enc.Text();
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace kiv::yamldoc

// A small reader of the XML our SVG writer produces (elements, attributes,
// text), so tests can look at a picture's structure instead of its bytes.
#ifndef TESTS_PICTURES_XML_TREE_H
#define TESTS_PICTURES_XML_TREE_H

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xmltest {

// An element of the parsed tree. The root that Parse returns has an empty name and holds the top
// elements as its children. Children are owned through unique_ptr, while parent is a non-owning
// back pointer that Parse uses to climb out of an element at its closing tag.
struct Node {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<std::unique_ptr<Node>> children;
  std::string text;  // character data directly inside, entities decoded
  const Node *parent = nullptr;

  // A missing key gives the empty string, so this cannot tell an absent attribute from an empty
  // one; Has can.
  std::string Attr(const std::string &key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? "" : it->second;
  }
  bool Has(const std::string &key) const { return attrs.count(key) != 0; }
  // Every element below (depth first) for which pred holds.
  void Find(const std::function<bool(const Node &)> &pred, std::vector<const Node *> *out) const {
    // Each child is tested before its own descendants, so out ends up in document order. The node
    // it is called on is never tested, only what lies below it.
    for (const auto &c : children) {
      if (pred(*c)) out->push_back(c.get());
      c->Find(pred, out);
    }
  }
  // With attr empty, any element of that name matches. Otherwise the attribute must equal value;
  // because Attr returns "" when the key is absent, asking for value "" also matches elements that
  // lack attr.
  std::vector<const Node *> All(const std::string &element, const std::string &attr = "",
                                const std::string &value = "") const {
    std::vector<const Node *> out;
    Find([&](const Node &n) { return n.name == element && (attr.empty() || n.Attr(attr) == value); }, &out);
    return out;
  }
  // This builds the whole match list and then takes its first entry, the earliest in document
  // order, or nullptr when nothing matches.
  const Node *First(const std::string &element, const std::string &attr = "", const std::string &value = "") const {
    auto all = All(element, attr, value);
    return all.empty() ? nullptr : all[0];
  }
  // All text inside, children included.
  std::string AllText() const {
    // The node's own text comes first and then each child's, so text is not interleaved:
    // <t>a<b>x</b>c</t> gives "acx".
    std::string s = text;
    for (const auto &c : children) s += c->AllText();
    return s;
  }
};

// Copies characters through and turns the five named entities into their characters. i jumps to
// the ';', and the loop's ++i steps past it. For example, "a&lt;b" becomes "a<b".
inline std::string Decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    const std::string e = s.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    i = semi;
  }
  return out;
}

// Parses a document; returns a root whose children are the top elements, or
// nullptr when the text is not well formed.
inline std::unique_ptr<Node> Parse(const std::string &doc) {
  // cur is the element that is open; text and new elements go into it. A closing tag moves cur
  // back to its parent, so cur is the root again only when every element has been closed.
  auto root = std::make_unique<Node>();
  Node *cur = root.get();
  size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      const size_t lt = doc.find('<', i);
      // Everything up to the next '<' is decoded and added to cur's text, including whitespace
      // between tags.
      cur->text += Decode(doc.substr(i, lt == std::string::npos ? std::string::npos : lt - i));
      if (lt == std::string::npos) break;
      i = lt;
      continue;
    }
    // Processing instructions and declarations are skipped up to the first '>' and add nothing to
    // the tree.
    if (doc.compare(i, 2, "<?") == 0 || doc.compare(i, 2, "<!") == 0) {
      const size_t gt = doc.find('>', i);
      if (gt == std::string::npos) return nullptr;
      i = gt + 1;
      continue;
    }
    if (doc.compare(i, 2, "</") == 0) {
      const size_t gt = doc.find('>', i);
      if (gt == std::string::npos) return nullptr;
      // A closing tag must name the element that is open. A closing tag while cur is the root has
      // nothing to close, and both cases make the document not well formed.
      if (doc.substr(i + 2, gt - i - 2) != cur->name || cur->parent == nullptr) return nullptr;
      // parent is stored as const, but every node in the tree is owned non-const by it, so
      // dropping const here is needed to keep appending to the parent.
      cur = const_cast<Node *>(cur->parent);
      i = gt + 1;
      continue;
    }
    // The element's name runs from just after '<' up to whitespace, '>' or '/'.
    size_t j = i + 1;
    while (j < doc.size() && !std::isspace(static_cast<unsigned char>(doc[j])) && doc[j] != '>' && doc[j] != '/') ++j;
    auto node = std::make_unique<Node>();
    node->name = doc.substr(i + 1, j - i - 1);
    node->parent = cur;
    bool selfClosing = false;
    while (j < doc.size()) {
      while (j < doc.size() && std::isspace(static_cast<unsigned char>(doc[j]))) ++j;
      if (doc[j] == '>') {
        ++j;
        break;
      }
      if (doc.compare(j, 2, "/>") == 0) {
        selfClosing = true;
        j += 2;
        break;
      }
      // An attribute must be written as key="value" with double quotes. The key is everything from
      // j to '=', so spaces around '=' would become part of the key.
      const size_t eq = doc.find('=', j);
      if (eq == std::string::npos || doc[eq + 1] != '"') return nullptr;
      const size_t close = doc.find('"', eq + 2);
      if (close == std::string::npos) return nullptr;
      node->attrs[doc.substr(j, eq - j)] = Decode(doc.substr(eq + 2, close - eq - 2));
      j = close + 1;
    }
    // The raw pointer is taken before the move, so that cur can descend into the new element. Only
    // an element that is not self-closing becomes the open one.
    Node *raw = node.get();
    cur->children.push_back(std::move(node));
    if (!selfClosing) cur = raw;
    i = j;
  }
  // Any element left open at the end makes the document not well formed.
  if (cur != root.get()) return nullptr;
  return root;
}

}  // namespace xmltest

#endif  // TESTS_PICTURES_XML_TREE_H

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/flat_set.hpp>

#include "base/utils/null_mutex.h"
#include "base/utils/typed_value.h"
#include "pathindex/wildcard_match.h"
#include "device/path_tokens.h"
#include "device/tokens_vector.h"

namespace tolva {

struct IncludeHiddenTag {};
struct RecursiveTag {};
struct MatchWildcardsTag {};
using IncludeHidden = utils::TypedValue<bool, IncludeHiddenTag>;
using Recursive = utils::TypedValue<bool, RecursiveTag>;
using MatchWildcards = utils::TypedValue<bool, MatchWildcardsTag>;

// The erase callback of every caller: nothing to do when a node goes.
struct DoNothing {
  template <class Node>
  void operator()(Node const&) const noexcept {}
};

// One node of a PathIndex: a path prefix with its payload. Children are owned,
// at most one per token, and kept in byte order of their tokens; a node never
// moves while it lives.
template <class T>
class PathIndexNode {
 public:
  // Byte-wise, case-sensitive; a prefix sorts first. Works on tokens directly,
  // so a lookup needs no copy.
  struct LexicalOrder {
    using is_transparent = void;
    static std::string_view text(std::unique_ptr<PathIndexNode> const& node) {
      return node->tokens.lastToken().get();
    }
    static std::string_view text(PathTokenView const& token) { return token.get(); }
    static std::string_view text(PathToken const& token) { return token.get(); }
    template <class A, class B>
    bool operator()(A const& a, B const& b) const {
      return text(a) < text(b);  // std::string_view compares as unsigned bytes
    }
  };
  using Children = boost::container::flat_set<std::unique_ptr<PathIndexNode>, LexicalOrder>;

  static std::unique_ptr<PathIndexNode> makeNode(std::uint32_t id, TokensVector const& parentTokens,
                                                 PathTokenView token) {
    auto node = std::make_unique<PathIndexNode>();
    node->id = id;
    node->tokens = TokensVector(parentTokens, token);
    return node;
  }

  std::pair<PathIndexNode&, bool> addChild(std::uint32_t id, PathTokenView token) {
    auto candidate = makeNode(id, tokens, token);
    auto [position, inserted] = children.insert(std::move(candidate));
    if (inserted) {
      (*position)->parent = this;
    }
    return {**position, inserted};
  }

  // The child with exactly this token, hidden or not.
  PathIndexNode* child(PathTokenView token) const {
    auto const found = children.find(token);
    return found == children.end() ? nullptr : found->get();
  }

  std::vector<std::reference_wrapper<PathIndexNode>> allChildren(IncludeHidden includeHidden) const {
    std::vector<std::reference_wrapper<PathIndexNode>> result;
    for (auto const& c : children) {
      if (includeHidden.get() || !c->hidden) result.emplace_back(*c);
    }
    return result;
  }

  std::vector<std::reference_wrapper<PathIndexNode>> wildcardMatching(PathTokenView pattern,
                                                                      IncludeHidden includeHidden) const {
    std::vector<std::reference_wrapper<PathIndexNode>> result;
    for (auto const& c : children) {
      if ((includeHidden.get() || !c->hidden) && detail::wildcardMatch(pattern.get(), c->tokens.lastToken().get())) {
        result.emplace_back(*c);
      }
    }
    return result;
  }

  PathIndexNode* parent = nullptr;
  Children children;
  std::uint32_t id = 0;
  TokensVector tokens;
  bool hidden = false;
  T payload{};
};

// A trie keyed by node-path tokens. Used by one owner on one thread; a visitor
// must not add or erase nodes of the index it traverses.
template <class T>
class PathIndex {
 public:
  using Node = PathIndexNode<T>;
  using Tokens = std::span<std::string_view const>;

  PathIndex() : root_(std::make_unique<Node>()) { root_->id = takeId(); }

  Node& root() { return *root_; }
  Node const& root() const { return *root_; }

  // The deepest node of the path, created with its missing prefixes; inserted
  // tells whether that node is new. Every token takes an id. A node made
  // earlier as the prefix of a longer path comes back with inserted false and
  // its payload untouched: a user that attaches a payload on first use looks at
  // the payload, not at inserted. A path without tokens gives the root.
  std::pair<Node&, bool> addPath(std::string_view path) {
    Node* node = root_.get();
    bool inserted = false;
    for (auto token : tokenizePath(path)) {
      auto added = node->addChild(takeId(), PathTokenView(token));
      node = &added.first;
      inserted = added.second;
    }
    return {*node, inserted};
  }

  // The node of exactly this path (no wildcards), or null.
  Node* find(std::string_view path) const {
    Node* result = nullptr;
    doFullMatch(*root_, path, [&result](Node& n) { result = &n; }, IncludeHidden(true), MatchWildcards(false));
    return result;
  }

  // Removes every node the path matches at full depth (wildcards on), each with
  // its sub-tree. Parents stay, also when left without children.
  template <class OnErase = DoNothing>
  void erase(std::string_view path, OnErase onErase = {}) {
    std::vector<Node*> matched;
    doFullMatch(*root_, path, [&matched](Node& n) { matched.push_back(&n); }, IncludeHidden(true),
                MatchWildcards(true));
    for (auto* node : matched) {
      eraseNode(*node, onErase);
    }
  }

  // Visits the nodes along every route that matches the tokens, depth first in
  // token order, each before its children; with recursive, also everything
  // below the nodes of the last token. A visitor returning false stops the
  // descent below the node it was given.
  template <class N, class V>
  static void doMatch(N& node, Tokens tokens, V&& visitor, IncludeHidden includeHidden, Recursive recursive,
                      MatchWildcards matchWildcards) {
    if (tokens.empty()) {
      if (recursive.get()) {
        doMatchAll(node, visitor, includeHidden);
      }
      return;
    }
    // Plain variables rather than a structured binding: the lambda below
    // captures them, which older compilers refuse for bindings.
    std::string_view const token = tokens.front();
    Tokens const rest = tokens.subspan(1);
    auto visit = [&](Node& candidate) {
      if (descend(visitor, candidate)) {
        doMatch(candidate, rest, visitor, includeHidden, recursive, matchWildcards);
      }
    };
    if (matchWildcards.get() && token.find('*') != std::string_view::npos) {
      for (Node& candidate : node.wildcardMatching(PathTokenView(token), includeHidden)) {
        visit(candidate);
      }
    } else if (Node* candidate = node.child(PathTokenView(token))) {
      visit(*candidate);
    }
  }

  template <class N, class V>
  static void doMatchAll(N& node, V&& visitor, IncludeHidden includeHidden) {
    for (Node& c : node.allChildren(includeHidden)) {
      if (descend(visitor, c)) {
        doMatchAll(c, visitor, includeHidden);
      }
    }
  }

  // Calls f on the nodes at exactly the path's depth that match it token by token.
  template <class N, class F>
  static void doFullMatch(N& node, std::string_view path, F&& f, IncludeHidden includeHidden,
                          MatchWildcards matchWildcards) {
    auto const tokens = tokenizePath(path);
    auto const depth = tokens.size();
    doMatch(
        node, Tokens(tokens),
        [&f, depth](Node& c) {
          if (c.tokens.size() == depth) f(c);
          return c.tokens.size() < depth;
        },
        includeHidden, Recursive(false), matchWildcards);
  }

 private:
  template <class V>
  static bool descend(V& visitor, Node& node) {
    if constexpr (std::is_void_v<std::invoke_result_t<V&, Node&>>) {
      visitor(node);
      return true;
    } else {
      return visitor(node);
    }
  }

  template <class OnErase>
  static void eraseNode(Node& node, OnErase& onErase) {
    while (!node.children.empty()) {
      eraseNode(**node.children.begin(), onErase);
    }
    onErase(node);
    auto& siblings = node.parent->children;
    siblings.erase(siblings.find(node.tokens.lastToken()));
  }

  std::uint32_t takeId() {
    std::lock_guard lock(idLock_);
    return nextId_++;
  }

  utils::detail::NullMutex idLock_;
  std::uint32_t nextId_ = 0;
  std::unique_ptr<Node> root_;
};

}  // namespace tolva

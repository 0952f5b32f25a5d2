#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/utils/clonable.h"
#include "base/utils/shared_maker.h"
#include "base/utils/typed_value.h"

namespace tolva {
namespace {

class Widget : public SharedMaker<Widget>, public std::enable_shared_from_this<Widget> {
 public:
  explicit Widget(int value) : value(value) {}
  void init() override { selfSeenInInit = shared_from_this().get() == this; }
  int value;
  bool selfSeenInInit = false;
};

class Hidden : public SharedMaker<Hidden> {
  friend class SharedMaker<Hidden>;
  Hidden() = default;
};

TEST(SharedMaker, ConstructsThenInitsInsideSharedPointer) {
  auto widget = Widget::makeShared(7);
  EXPECT_EQ(widget->value, 7);
  EXPECT_TRUE(widget->selfSeenInInit);
  EXPECT_NE(Hidden::makeShared(), nullptr);
}

struct Shape : utils::Clonable<Shape> {
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
  std::unique_ptr<Shape> doClone() const override { return std::make_unique<Square>(*this); }
};

TEST(Clonable, CopiesThroughBase) {
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  auto copy = shape->clone();
  EXPECT_NE(copy.get(), shape.get());
  EXPECT_EQ(copy->sides(), 4);
}

struct NameTag {};
struct OtherTag {};
using Name = utils::TypedValue<std::string, NameTag>;

TEST(TypedValue, BehavesLikeHeldValueButKeepsTagsApart) {
  Name const a("a");
  Name const b("b");
  EXPECT_EQ(a.get(), "a");
  EXPECT_TRUE(a < b);
  EXPECT_EQ(a, Name("a"));
  std::map<Name, int> ordered{{b, 2}, {a, 1}};
  EXPECT_EQ(ordered.begin()->first, a);
  std::unordered_set<Name> hashed{a, Name("a"), b};
  EXPECT_EQ(hashed.size(), 2u);
  static_assert(!std::is_convertible_v<std::string, Name>, "construction must be explicit");
  static_assert(!std::is_convertible_v<Name, utils::TypedValue<std::string, OtherTag>>);
}

}  // namespace
}  // namespace tolva

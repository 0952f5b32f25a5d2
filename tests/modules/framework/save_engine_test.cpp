// The save engine module: its read-only state parameters.
#include <gmock/gmock.h>

#include "modules/framework/save_engine.h"
#include "modules/framework/save_fixture.h"

namespace tolva::testing {
namespace {

class SaveEngineTest : public SessionFolderTest {
 protected:
  void TearDown() override {
    // Stopped, so that its thread is joined here: let go running, the engine
    // would end on its own thread, detached, perhaps while the program exits.
    if (engine) engine->stop();
    engine.reset();
    SessionFolderTest::TearDown();
  }

  std::shared_ptr<SaveEngine> engine;
};

TEST_F(SaveEngineTest, ReportsItsInitialStateReadOnly) {
  engine = SaveEngine::makeShared(carrier, *session, dir(), std::string("session_1"));
  engine->start();
  EXPECT_EQ(engine->listNodes("saveEngine/*", 0),
            (std::vector<std::string>{"saveEngine/directory", "saveEngine/fileformat", "saveEngine/queuedchunks",
                                      "saveEngine/savedbytes"}));
  EXPECT_EQ(engine->getInt("savedbytes"), 0);
  EXPECT_EQ(engine->getInt("queuedchunks"), 0);
  EXPECT_EQ(engine->getInt("saveEngine/fileformat"), 0);
  EXPECT_EQ(engine->getString("directory"), path("session_1"));
  for (auto const* name : {"savedbytes", "queuedchunks", "fileformat"}) {
    try {
      engine->set(name, std::int64_t{5});
      ADD_FAILURE() << name << " was set";
    } catch (QXAPIException const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Path ") + name + " is read-only.");
    }
  }
  EXPECT_THROW(engine->set("directory", std::string("/elsewhere")), QXAPIException);
  EXPECT_EQ(engine->getInt("savedbytes"), 0);
  EXPECT_EQ(engine->progress(), 0.0);
  // Nothing is created on disk for a save that never comes.
  EXPECT_TRUE(entriesOf(path("session_1")).empty());
}

TEST_F(SaveEngineTest, WithoutSessionDirectoryTheDirectoryIsTheBase) {
  engine = SaveEngine::makeShared(carrier, *session, dir(), std::string());
  engine->start();
  std::string directory = engine->getString("directory");
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  EXPECT_EQ(directory, dir());
  engine->stop();
  engine->start();
  EXPECT_EQ(engine->getInt("queuedchunks"), 0);
}

}  // namespace
}  // namespace tolva::testing

// Parameter sets, gets, reads, the event-wise read and the listing of a module.

#include <tuple>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/client_exceptions.h"
#include "module_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva::testing {
namespace {

using ModuleAccess = ModuleFixture;

// Returns the text of a QXAPIException, or an empty string when the call succeeds. An exception of
// another type is not caught here and ends the calling test as a failure.
std::string failure(std::function<void()> const& call) {
  try {
    call();
  } catch (QXAPIException const& e) {
    return e.what();
  }
  return "";
}

// Catches the common base Exception, so a QXAPIException (0x8000 below) and the more specific
// refusals go through the same helper. 0 means nothing was thrown, so a row expecting a nonzero
// code also fails if its call succeeds.
int code(std::function<void()> const& call) {
  try {
    call();
  } catch (Exception const& e) {
    return e.code().value();
  }
  return 0;
}

TEST_F(ModuleAccess, ASetIsSeenByTheNextGetWhateverTheCaseOrPrefix) {
  module->set("m/X", 2.9);
  EXPECT_EQ(module->getDouble("/m/x"), 2.9);
  EXPECT_EQ(module->xMember, 2.9);
  // An integer get of a double truncates towards zero, so 2.9 gives 2 and not 3.
  EXPECT_EQ(module->getInt("x"), 2);
  module->set("x", std::int64_t{7});
  EXPECT_EQ(module->getDouble("x"), 7.0);
  module->set("x", -2.9);  // clamped to 0
  EXPECT_EQ(module->getDouble("x"), 0.0);
  // This parameter has no lower limit of 0, so the sign survives: -2.9 truncates towards zero to
  // -2, where rounding down would give -3.
  module->set("level", -2.9);
  EXPECT_EQ(module->getInt("level"), -2);
  module->set("count", -2.9);
  EXPECT_EQ(module->getInt("count"), -2);
  module->set("device", std::string("dev1234"));
  EXPECT_EQ(module->getString("m/device"), "dev1234");
  // A string is accepted for this integer parameter because it is one of its option keywords; the
  // get returns the option's number.
  module->set("save/fileformat", std::string("hdf5"));
  EXPECT_EQ(module->getInt("m/save/fileformat"), 4);
  auto const vector = module->getVector("vec");
  EXPECT_EQ(vector.elementType, QXVET_DOUBLE);
}

TEST_F(ModuleAccess, RefusedSetsNameThePathAndQueueNothing) {
  // An empty text means that only the code is checked. Each call with a text runs twice, once for
  // the text and once for the code, so a refusal must come out the same when repeated.
  struct Case {
    std::function<void()> call;
    std::string text;
    int code;
  } const cases[] = {
      {[&] { module->set("m/nothing", 1.0); }, "Path m/nothing not found.", 0x8000},
      {[&] { module->set("", 1.0); }, "Path  not found.", 0x8000},
      {[&] { module->set("result", 1.0); }, "Path result is read-only.", 0x8000},
      {[&] { module->set("x", std::string("5")); }, "Path x is not a string parameter.", 0x8000},
      {[&] { module->set("save/fileformat", std::string("tiff")); }, "", 0x4005},
      {[&] { module->getInt("nothing"); }, "", 0x4003},
      {[&] { module->getDouble(""); }, "", 0x4003},
      {[&] { module->getComplex("x"); }, "Illegal data type during processsing of get command.", 0x8000},
      {[&] { module->getString("x"); }, "Illegal data type during processsing of get command.", 0x8000},
  };
  for (auto const& c : cases) {
    if (!c.text.empty()) EXPECT_EQ(failure(c.call), c.text);
    EXPECT_EQ(code(c.call), c.code) << c.text;
    // A throwing operation leaves the API mutex free for other threads.
    EXPECT_TRUE(module->apiMutexFree()) << c.text;
  }
  // A node lookup answers an unknown or empty path with an empty tree, whereas the typed gets
  // above throw 0x4003 for the same paths.
  EXPECT_TRUE(module->getNodes("nothing").empty());
  EXPECT_TRUE(module->getNodes("").empty());
  // Empty paths name no parameter: ignored by subscriptions, listed as nothing.
  module->subscribe("");
  module->unsubscribe("");
  EXPECT_TRUE(module->listNodes("", 0).empty());
  CoreNodeTree tree;
  // A complete read pass after all the refusals, followed by an ordinary set of x, shows that no
  // refused value is still waiting to be applied.
  module->readNodes(tree);
  module->set("x", 3.0);
  EXPECT_EQ(module->getDouble("x"), 3.0);
  EXPECT_EQ(module->xMember, 3.0);
}

// A keyword names the option of the parameter whether or not the module's
// name stands in front of the path.
TEST_F(ModuleAccess, KeywordsResolveWithAndWithoutTheModulesName) {
  // From the second row on, the expected number differs from the one the row before left behind
  // (1, then 4, then 0), so a set that was silently ignored would show up.
  for (auto const& [path, keyword, value] : {std::tuple{"save/fileformat", "csv", 1L},
                                             std::tuple{"m/save/fileformat", "hdf5", 4L},
                                             std::tuple{"/m/SAVE/FILEFORMAT", "mat", 0L}}) {
    module->set(path, std::string(keyword));
    EXPECT_EQ(module->getInt("save/fileformat"), value) << path;
  }
}

TEST_F(ModuleAccess, NonFiniteNumbersOnEveryKind) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  // NaN passes the limits of x unchanged, while infinity is clamped to the upper limit of 10.
  module->set("x", nan);
  EXPECT_TRUE(std::isnan(module->getDouble("x")));
  // NaN has no integer value, so the get throws instead of returning an arbitrary number.
  EXPECT_THROW(module->getInt("x"), QXTypeMismatchException);
  module->set("x", inf);
  EXPECT_EQ(module->getDouble("x"), 10.0);
  // The set itself refuses a NaN for an integer: nothing is left for the module's thread to refuse later.
  try {
    module->set("count", nan);
    FAIL() << "NaN accepted";
  } catch (QXTypeMismatchException const& e) {
    EXPECT_STREQ(e.what(), "Cannot set a NaN to a Integer (64 bit) module parameter for the node /count.");
  }
  // The refused set leaves the earlier value of 3 in place.
  EXPECT_EQ(module->getInt("count"), 3);
  module->set("count", -inf);
  // Infinity, unlike NaN, is accepted for an integer and saturates at the end of the 64-bit range.
  EXPECT_EQ(module->getInt("count"), std::numeric_limits<std::int64_t>::min());
  // The elements of a vector are not held to the NaN rule for integers: the set goes through and
  // the node can still be read.
  module->set("vec", CoreVectorData(std::vector<double>{nan, 1.0}));
  EXPECT_TRUE(module->getNodes("vec").contains("/vec"));
}

TEST_F(ModuleAccess, WildcardGetsAndReadPasses) {
  // In a get the star crosses slashes, so the nested /save/fileformat matches too. The keys come
  // back without the module's name.
  auto const all = module->getNodes("m/*");
  EXPECT_TRUE(all.contains("/x") && all.contains("/device") && all.contains("/save/fileformat"));
  CoreNodeTree first;
  module->readNodes(first);
  EXPECT_EQ(first.size(), module->paramMap().size());
  for (auto const* path : {"/x", "/result"}) {
    EXPECT_EQ(dynamic_cast<QxData<CoreDouble> const&>(*first.at(path)).getLast().timestamp, 1U) << path;
  }
  CoreNodeTree second;
  module->readNodes(second);
  // A pass returns only what changed since the one before, so a second pass with no set in between
  // is empty.
  EXPECT_TRUE(second.empty());
  module->set("x", 5.0);
  // The device is changed after it was unsubscribed, so the third pass carries x alone.
  module->unsubscribe("m/device");
  module->set("device", std::string("dev1"));
  CoreNodeTree third;
  module->readNodes(third);
  EXPECT_EQ(third.size(), 1U);
  EXPECT_TRUE(third.contains("/x"));
  // Expressions with characters no parameter path has name nothing; they
  // are not patterns of their own ("?" would make the x optional).
  for (auto const* bad : {"m/(*", "m/x?*", "m/[*"}) {
    EXPECT_TRUE(module->getNodes(bad).empty()) << bad;
    EXPECT_NO_THROW(module->unsubscribe(bad)) << bad;
  }
  // The malformed expressions above unsubscribed nothing, so /count keeps its subscription.
  EXPECT_TRUE(module->paramMap().at("/count")->hasSubscribers());
  module->subscribe("m/dev*");  // a parameter wildcard: no handshake
  std::uint64_t stamp = 0;
  // Both stamps are 0, so the true answer comes from the parameters having something unread, not
  // from a change of the stamp.
  EXPECT_TRUE(module->getTimeStampImpl(stamp, 0));
}

// The poll's stamp is the device time of the newest result: one older than
// the caller's (the device clock was set back) is news, not a step back.
TEST_F(ModuleAccess, TheTimestampPollReportsEveryChangeOfTheStamp) {
  struct Case {
    std::uint64_t caller, module;
    bool changed;
  };
  CoreNodeTree parameters;  // a fresh module's parameters count as changed until read
  module->readNodes(parameters);
  // Stamps are compared for being different, not for being later: 6000 against 500 counts as
  // changed and moves the caller back to 500. Asking again with the adopted stamp then reports
  // nothing.
  for (auto const [caller, moduleStamp, changed] :
       {Case{0, 0, false}, Case{5, 9, true}, Case{9, 9, false}, Case{6000, 500, true}}) {
    std::uint64_t stamp = caller;
    EXPECT_EQ(module->getTimeStampImpl(stamp, moduleStamp), changed) << caller << " -> " << moduleStamp;
    EXPECT_EQ(stamp, moduleStamp);
    EXPECT_FALSE(module->getTimeStampImpl(stamp, moduleStamp)) << "asked again at " << moduleStamp;
  }
}

TEST_F(ModuleAccess, EventWiseReadWalksTheCacheInPathOrder) {
  std::string path = "start";
  QXValueType_enum type{};
  std::size_t count = 0;
  // Before anything has been cached, both the step and the look at the current node are refused.
  EXPECT_THROW(module->selectNextNode(path, type, count), ApiNotFoundException);
  EXPECT_EQ(code([&] { module->currentNode(); }), 0x4003);
  // Here the empty path caches every parameter, although it names nothing in getNodes and
  // listNodes.
  module->readAndCache("");
  std::vector<std::string> seen;
  std::vector<int> types;
  // The end of the walk is signalled only by the exception, so the loop has no other way out.
  for (;;) {
    try {
      module->selectNextNode(path, type, count);
    } catch (ApiNotFoundException const&) {
      break;
    }
    seen.push_back(path);
    types.push_back(type);
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(module->currentNode()->first, path);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/count", "/device", "/level", "/result", "/save/fileformat", "/vec", "/x"}));
  // Types in the order of the paths above: 2 for /count and /save/fileformat, 7 for /device, 1 for
  // /level, /result and /x, and 67 for /vec.
  EXPECT_EQ(types, (std::vector<int>{2, 7, 1, 1, 2, 67, 1}));
  EXPECT_THROW(module->selectNextNode(path, type, count), ApiNotFoundException);  // past the end, still
  // Filling the cache again replaces its content and restarts the walk, so the next step succeeds
  // although the last one ran past the end.
  module->readAndCache("x");
  module->selectNextNode(path, type, count);
  EXPECT_EQ(path, "/x");
  // A timestamped double reports 32.
  module->readCacheWith("/t", std::make_shared<QxData<CoreDouble>>(true, CoreDouble(1.0)));
  module->selectNextNode(path, type, count);
  EXPECT_EQ(type, 32);
}

// Listing works on the parameter list alone: a module named sweep with a few
// of the sweeper's parameters.
TEST(ModuleListing, ByPathExpression) {
  // The capture has to exist before the listings run, because the checks below look for a message
  // they log.
  LogCapture log;
  using List = std::vector<std::string>;
  // The flag at the end of each entry marks a read-only parameter: /stop has it and is listed
  // below with "Read" alone.
  ModuleNodeProps const props("sweep", {{"/device", "String", false},
                                        {"/save/fileformat", "Integer (64 bit)", false},
                                        {"/settling/time", "Double", false},
                                        {"/start", "Double", false},
                                        {"/stop", "Double", true}});
  // With flag 0 the module's bare name matches no parameter; with flag 1 it lists everything
  // beneath it, nested paths included.
  EXPECT_EQ(props.listNodes("sweep", 0), List{});
  EXPECT_EQ(props.listNodes("sweep", 1), (List{"sweep/device", "sweep/save/fileformat", "sweep/settling/time",
                                               "sweep/start", "sweep/stop"}));
  // With flag 0 the star stays within one level, so the save and settling parameters are left out.
  // Results keep the prefix the caller wrote.
  EXPECT_EQ(props.listNodes("sweep/*", 0), (List{"sweep/device", "sweep/start", "sweep/stop"}));
  EXPECT_EQ(props.listNodes("/*", 0), (List{"/device", "/start", "/stop"}));
  EXPECT_EQ(props.listNodes("/start", 0), List{"/start"});
  // Matching ignores case, but the path is returned as the caller spelled it.
  EXPECT_EQ(props.listNodes("sweep/START", 0), List{"sweep/START"});
  EXPECT_EQ(props.listNodes("sweep/settling", 0), List{});
  EXPECT_EQ(props.listNodes("sweep/settling", 1), List{"sweep/settling/time"});
  EXPECT_EQ(props.listNodes("/a?", 0), List{});
  // Without a star the text simply matches nothing and logs nothing. This check must precede the
  // next listing, whose message would stay in the capture.
  EXPECT_FALSE(logged(log, "Invalid path expression in listNodes(). Returning empty node list."));
  EXPECT_EQ(props.listNodes("/a?*", 0), List{});
  EXPECT_TRUE(logged(log, "Invalid path expression in listNodes(). Returning empty node list."));

  auto const json = props.listNodesJson("save/fileformat", 0);
  // The parameter is declared as a 64-bit integer; having keywords makes the listing call it
  // enumerated and add its options. Slashes inside JSON strings are escaped.
  EXPECT_NE(json.find("\"Type\": \"Integer (enumerated)\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"0\": \"\\\"mat\\\": MATLAB\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Node\": \"save\\/fileformat\""), std::string::npos) << json;
  auto const start = props.listNodesJson("sweep/start", 0);
  EXPECT_NE(start.find("\"Properties\": \"Read, Write\""), std::string::npos) << start;
  EXPECT_NE(start.find("\"Type\": \"Double\""), std::string::npos) << start;
  EXPECT_NE(props.listNodesJson("stop", 0).find("\"Properties\": \"Read\""), std::string::npos);
  // No match still yields a valid, empty JSON object.
  EXPECT_EQ(props.listNodesJson("nothing", 0), "{\n}\n");
}

TEST_F(ModuleAccess, ListingGoesThroughTheModulesParameters) {
  // The nested save/fileformat is missing because flag 0 lists one level only, unlike the same
  // expression in getNodes.
  EXPECT_EQ(module->listNodes("m/*", 0), (std::vector<std::string>{"m/count", "m/device", "m/level", "m/result",
                                                                   "m/vec", "m/x"}));
  auto const plain = module->listNodesJson("x", 0);
  // A parameter without a unit or description gets placeholder texts, not missing fields.
  EXPECT_NE(plain.find("\"Unit\": \"None\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"Description\": \"[empty]\""), std::string::npos) << plain;
}

TEST(LocalPath, ModuleNameRemovedOnceLowerCasedWithLeadingSlash) {
  EXPECT_EQ(getLocalPath("sweep", "sweep/Start"), "/start");
  EXPECT_EQ(getLocalPath("sweep", "/sweep/start"), "/start");
  EXPECT_EQ(getLocalPath("sweep", "start"), "/start");
  // The name is removed only when a slash follows it, so a path equal to the module's name is
  // taken as a parameter.
  EXPECT_EQ(getLocalPath("sweep", "sweep"), "/sweep");
  EXPECT_EQ(getLocalPath("sweep", ""), "/");
}

}  // namespace
}  // namespace tolva::testing
